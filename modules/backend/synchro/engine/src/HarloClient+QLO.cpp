#include "engine/HarloClient+QLO.hpp"

#include <mutex>

#include "base/QLOAssert.hpp"
#include "base/QLOLog.hpp"
#include "tressel/HarloSchema.hpp"
#include "zo/ZoDictionary.hpp"

using namespace zo;

namespace engine {

namespace {

// Entity name -> attribute name -> default, built once and only read after.
ZoDictionary* defaultValues() {
    static std::once_flag once;
    static ZoDictionary* sDefaultValues = nullptr;
    std::call_once(once, [] {
        auto* schema = tressel::HarloSchema::standardSchema();
        auto table = ZoMutableDictionary::dictionary();
        auto dataClasses = schema->dataClassNames();
        for (const auto& dc : *dataClasses) {
            auto entities = schema->entityNamesInDataClassName(static_cast<ZoString*>(dc.get()));
            for (const auto& name : *entities) {
                auto* entity = schema->entityNamed(static_cast<ZoString*>(name.get()));
                auto values = ZoMutableDictionary::dictionary();
                for (const auto& a : entity->attributes())
                    if (a.defaultValue) values->setObject(a.defaultValue, a.name);
                if (values->count() != 0) table->setObject(values, name.get());
            }
        }
        sDefaultValues = static_ref_cast<ZoDictionary>(table->copy()).leak();  // kept for the process
    });
    return sDefaultValues;
}

}  // namespace

Ref<ZoObject> defaultValueForAttribute(const ZoString* attributeName, const ZoString* entityName) {
    ZoDictionary* table = defaultValues();
    // Field names come from the phone's formatting description too: an empty
    // one is logged and has no default rather than stopping the host.
    if (!attributeName || attributeName->length() == 0 || !entityName || entityName->length() == 0) {
        QLO_LOG("condition \"%s\" failed", !attributeName || attributeName->length() == 0 ? "attribute" : "entityName");
        return nullptr;
    }
    auto* values = cast<ZoDictionary>(table->objectForKey(entityName));
    ZoObject* value = values ? values->objectForKey(attributeName) : nullptr;
    QLO_LOG("got %@ for %@ in %@", value, attributeName, entityName);
    if (!value)
        QLO_LOG("hum, request on a property where we did not set the default values: %@ %@", attributeName, entityName);
    return value;
}

}  // namespace engine
