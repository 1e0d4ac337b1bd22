#include "shaping/EntityFormatter.hpp"

#include "engine/TQPhone.hpp"
#include "shaping/GenericDataClass.hpp"

using namespace zo;

namespace shaping {

ZO_DEFINE_CLASS(EntityFormatter, ZoObject)

namespace {
// The phone description makes formatters by class name, through these
// messages of the class table.
[[maybe_unused]] const bool kMessages = [] {
    ZoClass* cls = EntityFormatter::staticClass();
    cls->addMethod("initWithPhone:entityName:", [](ZoObject*, ZoObject* phone, ZoObject* entityName) {
        return Ref<ZoObject>(EntityFormatter::initWithPhone(dynamic_cast<engine::TQPhone*>(phone), cast<ZoString>(entityName)));
    });
    cls->addMethod("setHelper:", [](ZoObject* self, ZoObject* helper, ZoObject*) {
        if (auto* formatter = dynamic_cast<EntityFormatter*>(self))
            formatter->setHelper(dynamic_cast<EntityFormatterDelegate*>(helper));
        return Ref<ZoObject>();
    });
    return true;
}();
}  // namespace

Ref<EntityFormatter> EntityFormatter::initWithPhone(engine::TQPhone* phone, const ZoString* entityName) {
    auto f = make<EntityFormatter>();
    if (!f->initBase(phone, entityName)) return nullptr;
    return f;
}

bool EntityFormatter::initBase(engine::TQPhone*, const ZoString* entityName) {
    if (!entityName) return false;
    _entityName = cast<ZoString>(entityName->copy());
    return true;
}

Ref<ZoMutableDictionary> EntityFormatter::formatRecord(ZoMutableDictionary* record) { return Ref<ZoMutableDictionary>(record); }

Ref<ZoMutableDictionary> EntityFormatter::standardFormatOnRecord(ZoMutableDictionary* record) {
    return Ref<ZoMutableDictionary>(record);
}

Ref<ZoMutableDictionary> EntityFormatter::canAppendAndFormatSubRecord(ZoMutableDictionary* subRecord, GenericDataClass*,
                                                                      ZoMutableDictionary*, Ref<ZoObject>*) {
    return Ref<ZoMutableDictionary>(subRecord);
}

void EntityFormatter::formatAssembledRecord(GenericDataClass* object) {
    if (_helper) _helper->formatAssembledRecord(object);
}

Ref<ZoString> EntityFormatter::description() const {
    return ZoString::stringWithFormat("[%@-%p:%@]", ZoStr(className()).get(), static_cast<const void*>(this),
                                      _entityName.get());
}

}  // namespace shaping
