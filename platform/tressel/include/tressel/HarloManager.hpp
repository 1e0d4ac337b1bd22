#pragma once
// The framework's process-wide manager: schema look-ups, the truth, and the
// registered clients. The truth lives in one SQLite file under the truth
// root (TRESSEL_ROOT, else the per-user data folder), opened on first use.

#include <memory>
#include <mutex>

#include "tressel/HarloClient.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "tressel/HarloSchema.hpp"
#include "tressel/HarloTruth.hpp"
#include "zo/ZoData.hpp"

namespace tressel {

class HarloManager : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloManager)
public:
    HarloManager() = default;
    static HarloManager* sharedManager();

    HarloSchema* schema() const { return schema_; }
    // The truth file's truth, unless a test put another in its place (an
    // empty in-memory one when the file cannot be opened).
    zo::Ref<HarloTruth> truth();
    // Tests put an in-memory truth in place; none goes back to the file.
    void setTruth(HarloTruth* truth);
    // The truth file of this process, opened on first use; null (error
    // filled) when it cannot be opened or is of a format this framework
    // does not read.
    std::shared_ptr<db::Database> database(zo::Ref<zo::ZoError>* error = nullptr);
    // Closes the truth file; the next use opens it again (under the truth
    // root as it is then). For tests.
    void closeTruth();

    // Name lists in schema order; none for a name the schema does not know.
    zo::Ref<zo::ZoArray> allDataClassNames() const;
    zo::Ref<zo::ZoArray> entityNamesInDataClassName(const zo::ZoString* dataClassName) const;
    zo::Ref<zo::ZoArray> attributeNamesOnEntityName(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoArray> relationshipNamesOnEntityName(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoString> dataClassNameForEntityName(const zo::ZoString* entityName) const;
    // Raises ZoInvalidArgumentException for an unknown data class.
    zo::Ref<zo::ZoString> displayNameForDataClassName(const zo::ZoString* dataClassName) const;

    // The truth's records of those entities, in truth identifiers.
    zo::Ref<HarloRecordSnapshot> snapshotOfRecordsInTruthWithEntityNames(const zo::ZoArray* entityNames);
    // The same in the identifiers the client knows them by (the records it
    // does not hold under the framework's).
    zo::Ref<HarloRecordSnapshot> snapshotOfRecordsInTruthWithEntityNamesUsingIdentifiersForClient(
        const zo::ZoArray* entityNames, HarloClient* client);

    // Clients. A description is a property list: "DisplayName" and, under
    // HarloClientEntitiesKey, entity name -> the properties the client holds
    // (an empty list: every property of the entity). Registering again
    // takes the new description and keeps the client's values and records.
    // None for a description that does not read (logged); raises
    // HarloTruthException when the truth file cannot be opened.
    zo::Ref<HarloClient> clientWithIdentifier(const zo::ZoString* identifier);
    zo::Ref<HarloClient> registerClientWithIdentifier(const zo::ZoString* identifier,
                                                      const zo::ZoString* descriptionFilePath);
    // Forgets the client with its values, mapping and session.
    void unregisterClient(HarloClient* client);
    zo::Ref<zo::ZoArray> allClients();

    // Syncing as a whole: while disabled no session begins.
    bool isEnabled();
    void setEnabled(bool enabled);
    // Forgets the truth's records and every client's mapping, waits, last
    // sync dates and replace flags; clients stay registered.
    void resetSyncData();

    // Running sessions and pending one-shot groups (HarloSyncPlan); a
    // session whose process is gone ends here (its end is posted).
    zo::Ref<zo::ZoArray> allSyncPlans();
    // Those clients (HarloClient) sync once: a pending plan, and each
    // client's alert tool started, detached, with "--sync <client id>".
    // Without entity names: each client's enabled ones.
    void setOneShotSyncGroupWithClients(const zo::ZoArray* clients, const zo::ZoArray* entityNames = nullptr);

    // Application providers per data class: descriptions with the
    // HarloProvider...Key keys; one may be designated per data class.
    zo::Ref<zo::ZoDictionary> availableApplicationProviders();
    void addApplicationProvider(const zo::ZoDictionary* description, const zo::ZoString* dataClassName);
    zo::Ref<zo::ZoString> designatedProviderNameForDataClassName(const zo::ZoString* dataClassName);
    void setDesignatedProviderName(const zo::ZoString* providerName, const zo::ZoString* dataClassName);

    // ---- Schema queries for showing records ----
    // None for names the schema does not know.
    zo::Ref<zo::ZoString> displayNameForEntityName(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoString> displayNameForPropertyName(const zo::ZoString* propertyName, const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoString> displayNameForEnumValue(const zo::ZoString* value, const zo::ZoString* attributeName,
                                                  const zo::ZoString* entityName) const;
    // One of the HarloDataType... names; none for relationships and unknown names.
    zo::Ref<zo::ZoString> dataTypeForPropertyName(const zo::ZoString* propertyName, const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoArray> identityKeysForEntityName(const zo::ZoString* entityName) const;
    // The to-one relationship that leads a sub-record to the record it
    // belongs to (a phone number's "contact", an event's "calendar"); none
    // for a top-level entity.
    zo::Ref<zo::ZoString> parentRelationshipNameForEntityName(const zo::ZoString* entityName) const;
    // The relationships of the target entity that lead back along a
    // relationship (a contact's "phone numbers" for a number's "contact").
    zo::Ref<zo::ZoArray> inverseRelationshipNamesForRelationshipName(const zo::ZoString* relationshipName,
                                                                      const zo::ZoString* entityName,
                                                                      const zo::ZoString* targetEntityName) const;
    bool isToOneRelationshipName(const zo::ZoString* relationshipName, const zo::ZoString* entityName) const;
    // Every relationship a record of the entity is shown with: its own and
    // the lists that lead to its sub-records.
    zo::Ref<zo::ZoArray> displayRelationshipNamesOnEntityName(const zo::ZoString* entityName) const;
    // The UI helper class the schema names for an entity, or for one of its
    // properties; none by default. A name is only a name: the UI library
    // makes only registered helper classes.
    zo::Ref<zo::ZoString> uiHelperClassNameForEntityName(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoString> uiHelperClassNameForPropertyName(const zo::ZoString* propertyName,
                                                           const zo::ZoString* entityName) const;
    // Schemas of tests name helpers (null property: the entity's; null class: none).
    void setUIHelperClassName(const zo::ZoString* className, const zo::ZoString* entityName,
                              const zo::ZoString* propertyName = nullptr);
    // The image of a data class, or none.
    zo::Ref<zo::ZoData> imageForDataClassName(const zo::ZoString* dataClassName) const;
    void setImageForDataClassName(zo::ZoData* image, const zo::ZoString* dataClassName);
    // Whether the framework can be used now: the truth file opens (reason
    // filled otherwise).
    bool isAvailable(zo::Ref<zo::ZoString>* reason);

    // ---- Conflicts and record views ----
    class HZDConflictManager* defaultConflictManager();
    // The truth's records of those entities (every entity for none).
    zo::Ref<class HarloRecordView> viewOfTruthWithEntityNames(const zo::ZoArray* entityNames);
    // The truth's records with this client's side of every unresolved
    // conflict applied.
    zo::Ref<class HarloRecordView> viewOfRecordsApplyingConflictsForClientWithIdentifier(const zo::ZoString* clientIdentifier);
    // The client's store as a held-back alert sees it: its held-back
    // changes, else the truth's record under the identity-matched
    // identifier (client identifier -> truth identifier), else the truth's.
    zo::Ref<class HarloRecordView> viewOfClientStoreWithIdentifier(const zo::ZoString* clientIdentifier,
                                                                   const zo::ZoDictionary* identityMatchedRecordIdMap,
                                                                   const zo::ZoArray* entityNames);

private:
    zo::Ref<zo::ZoMutableDictionary> uiHelpers_ = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> images_ = zo::ZoMutableDictionary::dictionary();
    zo::Ref<HarloSchema> schema_;
    zo::Ref<HarloTruth> truth_;        // a test's, when set
    zo::Ref<HarloTruth> fileTruth_;
    std::shared_ptr<db::Database> db_;
    mutable std::mutex lock_;
};

}  // namespace tressel
