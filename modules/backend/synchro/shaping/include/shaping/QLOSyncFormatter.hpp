#pragma once
// Formats single records of a sync client for an outside caller, with the
// formatting descriptions the client keeps (the phone description stored
// in its properties). An entity whose description cannot be read gets no
// formatter; the others still work.

#include "shaping/EntityFormatter.hpp"
#include "tressel/HarloClient.hpp"
#include "tressel/HarloRecordSnapshot.hpp"

namespace shaping {

class QLOSyncFormatter : public zo::ZoObject {
    ZO_DECLARE_CLASS(QLOSyncFormatter)
public:
    QLOSyncFormatter() = default;
    // None (logged) when the client holds no phone description.
    static zo::Ref<QLOSyncFormatter> initWithClient(tressel::HarloClient* client, tressel::HarloRecordSnapshot* snapshot);
    zo::ZoArray* supportedEntityNames() const { return _entities; }
    // The formatted record; none when formatting rejects it; the record as
    // given for an entity without formatter.
    zo::Ref<zo::ZoDictionary> formattedRecordForRecord(const zo::ZoDictionary* record, const zo::ZoString* identifier);
    EntityFormatter* formatterForEntity(const zo::ZoString* entity) const;

private:
    zo::Ref<tressel::HarloRecordSnapshot> _snapShot;
    zo::Ref<tressel::HarloClient> _client;
    // Holds the transformers, which the entity formatters use unretained.
    zo::Ref<zo::ZoObject> _phone;
    zo::Ref<zo::ZoMutableDictionary> _formatters = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoArray> _entities;
};

}  // namespace shaping
