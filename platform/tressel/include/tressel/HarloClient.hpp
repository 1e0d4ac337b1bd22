#pragma once
// A registered sync client. Everything it knows lives in the truth file, so
// every process sees the same client: what it holds of each entity (from its
// description), which entities are enabled, replace flags, last sync dates,
// its filters (archived) and its values, which are written at once, outside
// any session.

#include <functional>
#include <memory>

#include "tressel/HarloFiltering.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

namespace db {
class Database;
}

class HarloClient : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloClient)
public:
    HarloClient() = default;
    static zo::Ref<HarloClient> clientWithIdentifier(std::shared_ptr<db::Database> database,
                                                     const zo::ZoString* identifier);

    zo::ZoString* clientIdentifier() const { return identifier_; }
    // False once the client was unregistered.
    bool isRegistered() const;

    zo::Ref<zo::ZoString> displayName() const;
    void setDisplayName(const zo::ZoString* name);

    // Entity names of the description, in its order.
    zo::Ref<zo::ZoArray> supportedEntityNames() const;
    // The properties the client holds of an entity; none for an entity it
    // does not support.
    zo::Ref<zo::ZoArray> propertiesForEntityName(const zo::ZoString* entityName) const;
    zo::Ref<zo::ZoArray> enabledEntityNames() const;
    bool isEnabledForEntityName(const zo::ZoString* entityName) const;
    // Only supported entities can be enabled.
    void setEnabled(bool enabled, const zo::ZoArray* entityNames);
    // While set, the next sessions of those entities answer replace-all YES;
    // a finished session clears it.
    void setShouldReplaceClientRecords(bool replace, const zo::ZoArray* entityNames);
    bool shouldReplaceClientRecordsForEntityName(const zo::ZoString* entityName) const;
    // When a session of the entity last finished; none before the first.
    zo::Ref<zo::ZoDate> lastSyncDateForEntityName(const zo::ZoString* entityName) const;

    // Client values, kept across processes and runs; a value must be a
    // property list, and none removes the key.
    zo::Ref<zo::ZoObject> objectForKey(const zo::ZoString* key) const;
    void setObject(zo::ZoObject* value, const zo::ZoString* key);

    // The filters, decoded from their archive: none when the client has
    // none, and none (logged) when one is of a class this process cannot
    // decode.
    zo::Ref<zo::ZoArray> filters() const;
    // Each element must be a HarloFiltering; an empty list or none removes
    // the filters.
    void setFilters(const zo::ZoArray* filters);
    // The archived filters as stored, and their decoding (error filled when
    // they do not decode here).
    zo::Ref<zo::ZoArray> decodedFilters(zo::Ref<zo::ZoError>* error) const;

    // Settings of the client, seen by every process: the tool that starts
    // its syncs, its image, its type (HarloClientType...) and the types of
    // clients it syncs with (all, unless switched off).
    zo::Ref<zo::ZoString> alertToolPath() const;
    void setAlertToolPath(const zo::ZoString* path);
    zo::Ref<zo::ZoString> imagePath() const;
    void setImagePath(const zo::ZoString* path);
    zo::Ref<zo::ZoString> clientType() const;
    void setClientType(const zo::ZoString* type);
    bool shouldSynchronizeWithClientsOfType(const zo::ZoString* type) const;
    void setShouldSynchronize(bool should, const zo::ZoString* clientType);

    zo::Ref<zo::ZoString> description() const override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;

    // The stored state as a dictionary (read afresh), and its replacement.
    zo::Ref<zo::ZoDictionary> state() const;
    const std::shared_ptr<db::Database>& database() const { return db_; }

private:
    void changeState(const std::function<void(zo::ZoMutableDictionary*)>& change);
    std::shared_ptr<db::Database> db_;
    zo::Ref<zo::ZoString> identifier_;
};

// Keys of the stored client state.
namespace clientstate {
inline constinit const zo::ZoConstantString DisplayName{"DisplayName"};
inline constinit const zo::ZoConstantString DescriptionPath{"DescriptionPath"};
inline constinit const zo::ZoConstantString Entities{"Entities"};
inline constinit const zo::ZoConstantString Enabled{"Enabled"};
inline constinit const zo::ZoConstantString Replace{"Replace"};
inline constinit const zo::ZoConstantString LastSync{"LastSync"};
inline constinit const zo::ZoConstantString Filters{"Filters"};
}  // namespace clientstate

}  // namespace tressel
