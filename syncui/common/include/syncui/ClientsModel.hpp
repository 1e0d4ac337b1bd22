#pragma once
// The framework's registered clients and the data classes they share, for
// list views: one object per client, one per data class, and the shared
// model with the lists and the client-by-data-class associations. Each list
// is replaced whole, and its observers are told.
#include "tressel/HarloManager.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace syncui {

class DataClassObject;

class ClientObject : public zo::ZoObject {
    ZO_DECLARE_CLASS(ClientObject)
public:
    ClientObject() = default;
    // From the framework's client, or from the identifier alone when the
    // framework does not know it (an unregistered client). A null
    // identifier is a caller's fault (the assertion handler raises).
    static zo::Ref<ClientObject> clientWithIdentifier(const zo::ZoString* identifier);
    static zo::Ref<ClientObject> clientWithHarloClient(tressel::HarloClient* client);
    static zo::Ref<ClientObject> initWithHarloClient(tressel::HarloClient* client);
    static zo::Ref<ClientObject> initWithClientIdentifier(const zo::ZoString* identifier);

    zo::ZoString* clientIdentifier() const { return identifier_; }
    tressel::HarloClient* harloClient() const { return client_; }
    // The framework's name; "This Computer" for an unregistered client.
    zo::Ref<zo::ZoString> displayName() const;
    // Computed on first use.
    zo::Ref<zo::ZoArray> dataClasses();
    zo::Ref<zo::ZoSet> disabledDataClasses();
    zo::Ref<zo::ZoString> dataClassesString();
    bool clientWasUnregistered() const { return !client_; }
    void reloadDataClasses();

    zo::Ref<zo::ZoString> description() const override;
    // Keys this object does not define are read from the framework client.
    zo::Ref<zo::ZoObject> valueForUndefinedKey(const zo::ZoString* key) const override;

private:
    zo::Ref<tressel::HarloClient> client_;
    zo::Ref<zo::ZoString> identifier_;
    zo::Ref<zo::ZoArray> dataClasses_;
    zo::Ref<zo::ZoSet> disabledDataClasses_;
};

class DataClassObject : public zo::ZoObject {
    ZO_DECLARE_CLASS(DataClassObject)
public:
    DataClassObject() = default;
    static zo::Ref<DataClassObject> dataClassWithName(zo::ZoObject* name);
    // Null for no name; a name that is not a text is logged and kept.
    static zo::Ref<DataClassObject> initWithName(zo::ZoObject* name);

    zo::ZoString* name() const { return cast<zo::ZoString>(name_.get()); }
    // The framework's display name, fetched once; the name when it has none.
    zo::Ref<zo::ZoString> displayName();
    // From the shared clients model, by name.
    zo::Ref<zo::ZoArray> clients() const;
    zo::Ref<zo::ZoArray> clientsForDisplay() const;
    zo::Ref<zo::ZoString> clientsString() const;
    zo::Ref<zo::ZoArray> entities() const;

    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoObject> name_;
    zo::Ref<zo::ZoString> displayName_;
};

class ClientsModel : public zo::ZoObject {
    ZO_DECLARE_CLASS(ClientsModel)
public:
    ClientsModel() = default;
    // Made (and loaded) on first use; never destroyed.
    static ClientsModel* sharedInstance();

    void reloadClientsFromServer();
    bool showSingletonClients() const { return showSingletonClients_; }
    // Sets the flag and reloads.
    void setShowSingletonClients(bool show);

    zo::Ref<zo::ZoArray> clients() const { return clients_; }
    void setClients(zo::ZoArray* clients);
    zo::Ref<zo::ZoArray> clientsForDisplay() const { return clientsForDisplay_; }
    zo::Ref<zo::ZoArray> usedDataClasses() const { return usedDataClasses_; }
    zo::Ref<zo::ZoArray> usedDataClassesForDisplay() const { return usedDataClassesForDisplay_; }
    // Null when no client syncs the data class.
    zo::Ref<zo::ZoArray> clientsWithDataClass(const zo::ZoString* dataClassName) const;
    zo::Ref<zo::ZoArray> clientsForDisplayWithDataClass(const zo::ZoString* dataClassName) const;

    // "showSingletonClients" set to no value is false.
    void setNilValueForKey(const zo::ZoString* key) override;

private:
    void replace(zo::Ref<zo::ZoArray>& field, zo::ZoArray* value, const char* key);
    void replace(zo::Ref<zo::ZoDictionary>& field, zo::ZoDictionary* value, const char* key);
    zo::Ref<zo::ZoArray> clients_ = zo::ZoArray::array();
    zo::Ref<zo::ZoArray> clientsForDisplay_ = zo::ZoArray::array();
    zo::Ref<zo::ZoDictionary> clientsWithDataClass_ = zo::ZoDictionary::dictionary();
    zo::Ref<zo::ZoDictionary> clientsForDisplayWithDataClass_ = zo::ZoDictionary::dictionary();
    zo::Ref<zo::ZoArray> usedDataClasses_ = zo::ZoArray::array();
    zo::Ref<zo::ZoArray> usedDataClassesForDisplay_ = zo::ZoArray::array();
    bool showSingletonClients_ = false;
};

// Framework categories.
// The maker's clients: the identifier begins with "com.ostrel.".
bool isOstrelClient(const tressel::HarloClient* client);
// Two different clients have an enabled entity in common.
bool canSync(tressel::HarloManager* manager);

}  // namespace syncui
