/*
 * Formats synchronisation records by handing each one to a formatter chosen by its entity name.
 * Setup asks the client's phone for its supported entities and builds an EntityFormatter for each,
 * with a helper where the phone has one. A record's entity name key later selects the formatter,
 * which works on a deep copy of the record. A record without a formatter passes through as it
 * came.
 */
#include "shaping/QLOSyncFormatter.hpp"

#include "base/QLOLog.hpp"
#include "base/ZoCollections_QLO.hpp"
#include "engine/TQPhone.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(QLOSyncFormatter, ZoObject)

Ref<QLOSyncFormatter> QLOSyncFormatter::initWithClient(tressel::HarloClient* client, tressel::HarloRecordSnapshot* snapshot) {
    if (!client) return nullptr;
    QLO_LOG("heho %@ %@", client->clientIdentifier(), client->displayName().get());
    auto phone = engine::TQPhone::initWithClient(client);
    if (!phone) return nullptr;
    auto f = make<QLOSyncFormatter>();
    f->_client = client;
    f->_phone = phone;
    f->_snapShot = snapshot;
    Ref<ZoArray> entities = phone->supportedEntityNames();
    f->_entities = entities ? static_ref_cast<ZoArray>(entities->copy()) : ZoArray::array();
    for (const auto& e : *f->_entities) {
        auto* entity = cast<ZoString>(e.get());
        if (!entity) continue;
        // The try sits inside the loop so that one entity's failure does not cost the others their
        // formatters. A raise before setObject leaves the entity without a formatter, while a
        // raise from awakeFromSynchronization leaves the formatter registered.
        try {
            auto formatter = EntityFormatter::initWithPhone(phone, entity);
            if (!formatter) continue;
            formatter->_setSnapShot(snapshot);
            auto* helper = dynamic_cast<EntityFormatterDelegate*>(phone->canonicalHelperForEntity(entity));
            if (helper)
                formatter->setHelper(helper);
            else
                QLO_LOG("no helper for %@", entity);
            f->_formatters->setObject(formatter, entity);
            formatter->awakeFromSynchronization();
        } catch (const ZoRaised& raised) {
            QLO_LOG("some methods are not in the bundle: %@", raised.exception()->reason());
        }
    }
    return f;
}

EntityFormatter* QLOSyncFormatter::formatterForEntity(const ZoString* entity) const {
    return entity ? cast<EntityFormatter>(_formatters->objectForKey(entity)) : nullptr;
}

Ref<ZoDictionary> QLOSyncFormatter::formattedRecordForRecord(const ZoDictionary* record, const ZoString* identifier) {
    QLO_LOG("ask to format %@\n%@", identifier, record);
    if (!record) return nullptr;
    auto* entity = cast<ZoString>(record->objectForKey(tressel::HarloRecordEntityNameKey.get()));
    EntityFormatter* formatter = formatterForEntity(entity);
    if (!formatter) {
        QLO_LOG("no formatter!!");
        // The caller gets its own record object back here, not a copy, so changing the result
        // changes the input.
        return Ref<ZoDictionary>(const_cast<ZoDictionary*>(record));
    }
    auto copy = cast<ZoMutableDictionary>(base::deepMutableCopy(record));
    try {
        Ref<ZoMutableDictionary> result = formatter->formatRecord(copy);
        QLO_LOG("result is\n%@", result.get());
        return result;
    } catch (const ZoRaised& raised) {
        QLO_LOG("exception %@", raised.exception()->reason());
        // After a failure the record still goes on, with whatever changes the formatter had made
        // to the copy by then.
        return copy;
    }
}

}  // namespace shaping
