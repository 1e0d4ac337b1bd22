/*
 * Turns one entity's records into the shape a phone accepts, using steps chosen by the phone's
 * formatting descriptions. Creation reads those descriptions once and stores prepared calls, all
 * aimed at one FormattingMethods object, along with field formatters and limits per type.
 * formatRecord then runs a record through these stages in a fixed order, and a null result at the
 * end means the record is rejected. canAppendAndFormatSubRecord wraps that with pre-filtering and
 * a count per type, and formatAssembledRecord does the last pass on the whole object. An optional
 * helper can step in at several of these points, so it has to be set before formatting starts to
 * have its say.
 */
#include "shaping/EntityFormatter.hpp"

#include "base/QLOLog.hpp"
#include "engine/TQPhone.hpp"
#include "shaping/GenericDataClass.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace shaping {

ZO_DEFINE_CLASS(EntityFormatter, ZoObject)

namespace {

// The phone description makes formatters by class name, through these
// messages of the class table.
[[maybe_unused]] const bool kMessages = [] {
    ZoClass* cls = EntityFormatter::staticClass();
    cls->addMethod("initWithPhone:entityName:", [](ZoObject*, ZoObject* phone, ZoObject* entityName) {
        // A phone argument of another class becomes null in the cast, and initBase then builds a
        // bare formatter with no description rather than failing.
        return Ref<ZoObject>(EntityFormatter::initWithPhone(dynamic_cast<engine::TQPhone*>(phone), cast<ZoString>(entityName)));
    });
    cls->addMethod("setHelper:", [](ZoObject* self, ZoObject* helper, ZoObject*) {
        // A helper that is not an EntityFormatterDelegate arrives as null, which clears the
        // current helper.
        if (auto* formatter = dynamic_cast<EntityFormatter*>(self))
            formatter->setHelper(dynamic_cast<EntityFormatterDelegate*>(helper));
        return Ref<ZoObject>();
    });
    return true;
}();

// Being noreturn lets callers use a pointer straight after testing it, with no second branch for
// the failed case.
[[noreturn]] void invalid(const ZoString* reason) {
    QLO_LOG("%@", reason);
    ZoException::raise(ZoInvalidArgumentException, "%@", reason);
}

// Keys of the phone's formatting description. Each is optional: an absent one leaves its stage or
// limit out, or selects the default formatting class.
const ZoConstantString kFormatterClass("FormatterClass");
const ZoConstantString kFieldFormatting("FieldFormatting");
const ZoConstantString kRecordFormatting("RecordFormatting");
const ZoConstantString kPreFiltering("PreFiltering");
const ZoConstantString kGlobalFormatting("GlobalFormatting");
const ZoConstantString kTypeKey("TypeKey");
const ZoConstantString kMaxNumberPerType("MaxNumberPerType");
const ZoConstantString kMaxNumber("MaxNumber");

// The standard formatting of eight entities.
const char* standardOperationFor(const ZoString* entity) {
    struct Row {
        const ZoConstantString* entity;
        const char* operation;
    };
    static const Row rows[] = {
        {&HarloEntity_Calendars_Event, "standardFormatEvent:"},
        {&HarloEntity_Calendars_Task, "standardFormatTask:"},
        {&HarloEntity_Calendars_Recurrence, "standardFormatRecurrence:"},
        {&HarloEntity_Contacts_Contact, "standardFormatContact:"},
        {&HarloEntity_Contacts_StreetAddress, "standardFormatStreetAddresses:"},
        {&HarloEntity_Contacts_URL, "standardFormatURL:"},
        {&HarloEntity_Contacts_EmailAddress, "standardFormatEMail:"},
        {&HarloEntity_Contacts_PhoneNumber, "standardFormatPhoneNumber:"},
    };
    // A null result means the entity has no standard step, and formatRecord then skips that stage.
    for (const auto& r : rows)
        if (entity->isEqualToString(r.entity->get())) return r.operation;
    return nullptr;
}

// "$name" is the service's value under name (a string element only).
Ref<ZoObject> substituted(ZoObject* value, services::QLOActiveService* service) {
    auto* text = cast<ZoString>(value);
    // With "$limit" the service is asked for "limit". If it has no such value, the text "$limit"
    // itself is passed on, so the number and boolean conversions see the raw text.
    if (!text || !service || !text->hasPrefix(std::string_view("$"))) return Ref<ZoObject>(value);
    auto name = text->substringFromIndex(1);
    Ref<ZoObject> found = service->objectForKey(name);
    if (!found) {
        QLO_LOG("the ivar %@ is not defined", name.get());
        return Ref<ZoObject>(value);
    }
    return found;
}

bool booleanOf(ZoObject* v) {
    if (auto* n = cast<ZoNumber>(v)) return n->boolValue();
    if (auto* s = cast<ZoString>(v)) return s->boolValue();
    return false;
}

// A value that is neither a number nor a string counts as 0. For MaxNumber that falls below the
// minimum of 1 and raises.
ZoInteger integerOf(ZoObject* v) {
    if (auto* n = cast<ZoNumber>(v)) return n->integerValue();
    if (auto* s = cast<ZoString>(v)) return s->integerValue();
    return 0;
}

}  // namespace

// ---- Creation ----

Ref<EntityFormatter> EntityFormatter::initWithPhone(engine::TQPhone* phone, const ZoString* entityName) {
    auto f = make<EntityFormatter>();
    // Null is returned only for a missing entity name; a faulty description raises an exception
    // instead.
    if (!f->initBase(phone, entityName)) return nullptr;
    return f;
}

bool EntityFormatter::initBase(engine::TQPhone* phone, const ZoString* entityName) {
    if (!entityName) return false;
    QLO_LOG("call with entityName = %@", entityName);
    _entityName = cast<ZoString>(entityName->copy());
    _supportedAttributes = ZoSet::set();
    // Without a phone the supported set stays empty, so formatRecord would strip each key from a
    // record at its last step.
    if (!phone) {
        _formatter = FormattingMethods::initWithDictionary(nullptr, entityName, nullptr, nullptr);
        return true;
    }
    ZoDictionary* description = phone->formattingDescriptionForEntity(entityName);
    services::QLOActiveService* service = phone->syncService();
    tressel::HarloClient* client = phone->syncClient();
    if (Ref<ZoArray> keys = phone->allKeysForEntity(entityName)) _supportedAttributes = ZoSet::setWithArray(keys);

    // Only the formatting operations' own class or a registered subclass.
    ZoObject* named = description ? description->objectForKey(kFormatterClass.get()) : nullptr;
    // A class name that is absent or not a string falls back to FormattingMethods.
    Ref<ZoString> className = cast<ZoString>(named) ? Ref<ZoString>(cast<ZoString>(named)) : ZoStr("FormattingMethods");
    ZoClass* cls = ZoClass::classNamed(className->utf8());
    if (!cls || !cls->isSubclassOfClass(FormattingMethods::staticClass()) || !cls->canCreateInstances())
        invalid(ZoString::stringWithFormat("cannot find the formatting class %@", className.get()));
    // This object has to exist before the steps below, because each prepared call takes it as its
    // target.
    _formatter = cast<FormattingMethods>(cls->createInstance());
    if (!_formatter) invalid(ZoString::stringWithFormat("cannot find the formatting class %@", className.get()));
    _formatter->setUp(description, entityName, service, client);

    if (auto* typeKey = description ? cast<ZoString>(description->objectForKey(kTypeKey.get())) : nullptr) setTypeKey(typeKey);

    // Order decides which source wins. The field formatters read here can replace the type key set
    // just above, while MaxNumber and MaxNumberPerType further down replace the limits they set.
    if (ZoDictionary* fields = phone->formattingDescriptionV2ForEntity(entityName)) {
        _fieldToFormatterv2 = ZoMutableDictionary::dictionary();
        for (auto& e : fields->entries()) {
            auto* properties = cast<ZoDictionary>(e.value.get());
            auto* name = cast<ZoString>(e.key.get());
            // An entry whose key is not a string or whose value is not a dictionary is skipped,
            // not refused.
            if (!properties || !name) continue;
            QLO_LOG("got for %@\n%@", name, properties);
            auto formatter = QLOSyncStringFieldFormatter::initWithProperties(properties, entityName, name, this);
            _setupWithFieldFormatter(formatter);
            _fieldToFormatterv2->setObject(formatter, name);
        }
    }

    // Done before the early return below, so an entity without a description still gets its
    // standard step. A missing operation is only logged here, whereas invocationForSelector raises
    // for one.
    if (const char* standard = standardOperationFor(entityName)) {
        _standardFormatting = ZoPreparedCall::callWithTarget(_formatter, standard);
        if (!_standardFormatting) QLO_LOG("no standard formatting %s yet for %@", standard, entityName);
    }
    if (!description) return true;

    // Each call is kept under its field name; formatRecord later passes the field's value as
    // parameter 0.
    if (auto* fields = cast<ZoDictionary>(description->objectForKey(kFieldFormatting.get())))
        for (auto& e : fields->entries()) _fieldToInvocation->setObject(_invocationFromObject(e.value, service), e.key);

    if (ZoObject* max = description->objectForKey(kMaxNumber.get())) {
        // MaxNumber may be written as a "$" name and is resolved once, at creation, so a later
        // change in the service has no effect on this formatter.
        ZoInteger value = integerOf(substituted(max, service));
        if (value < 1)
            invalid(ZoString::stringWithFormat("MaxNumber should be strictly positive.  Currently, it is %d", static_cast<int>(value)));
        _maxRecords = static_cast<std::int32_t>(value);
        QLO_LOG("maxnumber for this entity is %d", _maxRecords);
    }
    if (auto* perType = cast<ZoDictionary>(description->objectForKey(kMaxNumberPerType.get()))) {
        auto table = ZoMutableDictionary::dictionary();
        // These limits are neither resolved through "$" nor range checked here. A limit of 0 or
        // less makes canAppendAndFormatSubRecord refuse that type.
        for (auto& e : perType->entries()) table->setObject(ZoNumber::numberWithLongLong(integerOf(e.value)), e.key);
        _numberPerType = table;
    }
    if (ZoObject* post = description->objectForKey(kRecordFormatting.get())) {
        _postProcessing = _invocationFromObject(post, service);
        QLO_LOG("postprocessing = %@", _postProcessing.get());
    }
    if (ZoObject* pre = description->objectForKey(kPreFiltering.get())) {
        // Pre-filters are given as one operation name or a list of names. Unlike field and record
        // formatting, they cannot carry arguments.
        if (auto* name = cast<ZoString>(pre)) {
            QLO_LOG("prefiltering with method name %@", name);
            _preFiltering = invocationForSelector(name);
        } else if (auto* list = cast<ZoArray>(pre)) {
            auto calls = ZoMutableArray::array();
            for (const auto& element : *list) {
                auto* name = cast<ZoString>(element.get());
                if (!name) invalid(ZoString::stringWithFormat("The object %@ does not describe a proper invocation", element.get()));
                calls->addObject(invocationForSelector(name));
            }
            QLO_LOG("invocations are: %@", calls.get());
            _preFiltering = invocationForSelector(ZoStr("onObject:subRecord:doInvocations:"));
            // Parameters 0 and 1 stay open for the master record and the sub-record, which are
            // supplied at each invocation; only the list of calls is fixed now.
            _preFiltering->bind(2, ZoArgument::of(calls));
        } else {
            // Another kind of value is logged and leaves pre-filtering off, without raising.
            QLO_LOG("what is it: %@", pre);
        }
        if (_preFiltering) QLO_LOG("prefiltering with %@", _preFiltering.get());
    }
    // Only a plain operation name is accepted; a value of another kind is passed over silently.
    if (auto* global = cast<ZoString>(description->objectForKey(kGlobalFormatting.get()))) {
        QLO_LOG("global formatting with %@", global);
        _globalProcessing = invocationForSelector(global);
        QLO_LOG("global processing with %@", _globalProcessing.get());
    }
    return true;
}

Ref<ZoPreparedCall> EntityFormatter::invocationForSelector(const ZoString* name) {
    // An unknown operation raises, so callers can bind arguments to the result without a null
    // test.
    auto call = ZoPreparedCall::callWithTarget(_formatter, name->utf8());
    if (!call)
        invalid(ZoString::stringWithFormat("cannot find method signature for \"-[%@ %@]\"", ZoStr(_formatter->className()).get(), name));
    return call;
}

Ref<ZoPreparedCall> EntityFormatter::invocationFromDescription(ZoObject* description, services::QLOActiveService* service) {
    // A lone name is taken without checking how many parameters the operation has.
    if (auto* name = cast<ZoString>(description)) return invocationForSelector(name);
    auto* list = cast<ZoArray>(description);
    if (!list || list->count() == 0 || !cast<ZoString>(list->objectAtIndex(0)))
        invalid(ZoString::stringWithFormat("The object %@ does not describe a proper invocation", description));
    auto* name = cast<ZoString>(list->objectAtIndex(0));
    auto call = invocationForSelector(name);
    // The name in slot 0 stands in for parameter 0, the value supplied at invocation, so list
    // index and parameter index line up. For [name, 20] the count is 2: the operation must take
    // two parameters, and 20 is bound to parameter 1.
    if (call->numberOfParameters() != list->count())
        invalid(ZoString::stringWithFormat("not enough argument for method %@", name));
    for (ZoUInteger i = 1; i < list->count(); ++i) {
        ZoObject* element = list->objectAtIndex(i);
        // The operation's own signature decides the conversion, so the same text can end up as an
        // object, a boolean or an integer.
        switch (call->kindOfParameter(i)) {
        case ZoParameterObject: call->bind(i, ZoArgument::of(element)); break;  // as written, "$" kept
        case ZoParameterBoolean: call->bind(i, ZoArgument::ofBool(booleanOf(substituted(element, service)))); break;
        case ZoParameterInteger: call->bind(i, ZoArgument::ofInteger(integerOf(substituted(element, service)))); break;
        default: invalid(ZoStr("this method signature is not correct"));
        }
    }
    // Checking the bound arguments now makes a bad description fail at creation instead of in the
    // middle of formatting records.
    if (const char* refusal = call->refusalOfBoundArguments())
        invalid(ZoString::stringWithFormat("%@: %s", name, refusal));
    return call;
}

Ref<ZoPreparedCall> EntityFormatter::_invocationFromObject(ZoObject* description, services::QLOActiveService* service) {
    if (cast<ZoString>(description)) return invocationFromDescription(description, service);
    // An array here is a list of descriptions, not one description. A single operation with an
    // argument must therefore be nested, as in [[name, 20]]; a flat [name, 20] would treat 20 as a
    // description of its own and raise.
    auto* list = cast<ZoArray>(description);
    if (!list) invalid(ZoStr("Not implemented yet"));
    auto calls = ZoMutableArray::array();
    for (const auto& element : *list) calls->addObject(invocationFromDescription(element, service));
    // One call needs no chain and is returned directly. An empty list still gives a chain, with no
    // calls in it.
    if (calls->count() == 1) return Ref<ZoPreparedCall>(cast<ZoPreparedCall>(calls->objectAtIndex(0)));
    auto chain = invocationForSelector(ZoStr("_catenateInvocation:invocations:"));
    chain->bind(1, ZoArgument::of(calls));
    return chain;
}

void EntityFormatter::setHelper(EntityFormatterDelegate* helper) {
    // Setting the same helper again does nothing, so the hand-over below happens once per change.
    // Null just detaches the current one.
    if (helper == _helper) return;
    _helper = helper;
    if (!_helper) return;
    _helper->setFormattingMethods(_formatter);
    // The helper is told about this formatter only when a table of field formatters exists at this
    // moment.
    if (_fieldToFormatterv2) _helper->willBeUsedByEntityFormatter(this);
}

void EntityFormatter::_setupWithFieldFormatter(QLOSyncStringFieldFormatter* formatter) {
    switch (formatter->filteringType()) {
    // The field becomes the type key and each value its mapping accepts gets a limit of 1. With
    // Home and Work accepted, the table is {Home: 1, Work: 1}, and a second Home sub-record in the
    // same master record is refused.
    case FilteringPerSubType: {
        setTypeKey(formatter->fieldName());
        auto table = ZoMutableDictionary::dictionary();
        if (QLOSyncMapping* mapping = formatter->fieldMapper()) {
            Ref<ZoArray> values = mapping->allAcceptableValues();
            for (const auto& v : *values) table->setObject(ZoNumber::numberWithInt(1), v);
        } else {
            QLO_LOG("no mapper, check the plistv2");
        }
        // Without a mapping the table is empty rather than null, and an empty table makes
        // canAppendAndFormatSubRecord refuse each sub-record.
        _numberPerType = table;
        break;
    }
    // If several fields carry this kind of limit, the last one visited wins.
    case FilteringMaxPerRecord: _maxRecords = formatter->maxSubRecord(); break;
    default: break;
    }
}

Ref<ZoObject> EntityFormatter::truncateString(ZoObject* value, std::int32_t length, const ZoString* field, const ZoString* entity) {
    // The helper replaces the default cut only if it says it answers this request.
    if (_helper && _helper->answersTruncateString()) return _helper->truncateString(value, length, field, entity);
    return FormattingMethods::cut(value, length, nullptr);
}

Ref<ZoObject> EntityFormatter::preFormatField(ZoObject* value, const ZoString* field, const ZoString* entity) {
    if (_helper && _helper->answersPreFormatField()) return _helper->preFormatField(value, field, entity);
    return Ref<ZoObject>(value);
}

// Supported here means that a field formatter exists for the name. It is a different test from
// _supportedAttributes, which decides the keys that survive formatRecord.
bool EntityFormatter::fieldIsSupported(const ZoString* field) const { return fieldFormatterForFieldName(field) != nullptr; }

QLOSyncStringFieldFormatter* EntityFormatter::fieldFormatterForFieldName(const ZoString* field) const {
    return _fieldToFormatterv2 && field ? cast<QLOSyncStringFieldFormatter>(_fieldToFormatterv2->objectForKey(field)) : nullptr;
}

void EntityFormatter::setFieldFormatter(QLOSyncStringFieldFormatter* formatter, const ZoString* field) {
    if (!field) return;
    if (!_fieldToFormatterv2) _fieldToFormatterv2 = ZoMutableDictionary::dictionary();
    // Passing a null formatter removes the field's entry.
    if (formatter) _fieldToFormatterv2->setObject(formatter, const_cast<ZoString*>(field));
    else _fieldToFormatterv2->removeObjectForKey(field);
}

QLOSyncMapping* EntityFormatter::mapperForFieldName(const ZoString* field) const {
    QLOSyncStringFieldFormatter* formatter = fieldFormatterForFieldName(field);
    return formatter ? formatter->fieldMapper() : nullptr;
}

void EntityFormatter::setTypeKey(const ZoString* key) { _typeKey = key ? cast<ZoString>(key->copy()) : nullptr; }

void EntityFormatter::setNumberPerType(const ZoDictionary* table) {
    // A null table lifts the limits per type altogether, unlike an empty one.
    _numberPerType = table ? cast<ZoDictionary>(table->copy()) : nullptr;
}

// ---- Formatting ----

Ref<ZoMutableDictionary> EntityFormatter::formatRecord(ZoMutableDictionary* input) {
    // The caller's dictionary itself is edited from here on, so it may already be changed when the
    // record ends up rejected.
    Ref<ZoMutableDictionary> record(input);
    if (!record) return nullptr;
    // A separate key list is needed because the loop adds and removes entries. Fields that have a
    // call but are absent from the record are added too, so that the call can supply a value for
    // them.
    auto keys = ZoMutableArray::arrayWithArray(record->allKeys());
    for (auto& e : _fieldToInvocation->entries())
        if (!keys->containsObject(e.key)) keys->addObject(e.key);
    for (const auto& key : *keys) {
        // The helper's hook runs before the configured call, which therefore works on the hook's
        // result. A null at the end removes the field.
        Ref<ZoObject> value = preFormatField(record->objectForKey(key.get()), cast<ZoString>(key.get()), _entityName);
        if (auto* call = cast<ZoPreparedCall>(_fieldToInvocation->objectForKey(key.get()))) value = call->invokeWith(value);
        if (value) record->setObject(value, key);
        else record->removeObjectForKey(key.get());
    }
    // A step may return a mutable dictionary, used as it is, or a fixed one, copied so that later
    // steps can edit it. Other results count as a rejection.
    auto asRecord = [](const Ref<ZoObject>& o) -> Ref<ZoMutableDictionary> {
        if (auto* m = cast<ZoMutableDictionary>(o.get())) return Ref<ZoMutableDictionary>(m);
        if (auto* d = cast<ZoDictionary>(o.get())) return ZoMutableDictionary::dictionaryWithDictionary(d);
        return nullptr;
    };
    if (_postProcessing) record = asRecord(_postProcessing->invokeWith(record));
    // This walks the formatters, not the record, so a formatter also runs for a field the record
    // lacks and can fill it in or reject the whole record.
    if (record && _fieldToFormatterv2)
        for (auto& e : _fieldToFormatterv2->entries()) {
            auto* formatter = cast<QLOSyncStringFieldFormatter>(e.value.get());
            bool reject = false;
            Ref<ZoObject> value = formatter->formatField(record->objectForKey(e.key.get()), &reject);
            if (reject) {
                record = nullptr;
                break;
            }
            if (value) record->setObject(value, e.key);
            else record->removeObjectForKey(e.key.get());
        }
    if (record && _standardFormatting) record = asRecord(_standardFormatting->invokeWith(record));
    if (record && _helper) {
        // The helper sees the record after the other stages and may return a different one, or
        // null to reject it.
        record = _helper->formatRecord(record);
        QLO_LOG("helper returns:%@", record.get());
    }
    // Filtering comes last so that keys added by earlier stages or by the helper are also checked
    // against what the phone supports.
    if (record) onlyKeepTresselKey(record);
    else QLO_LOG("Somehow, the record has been rejected");
    return record;
}

void EntityFormatter::onlyKeepTresselKey(ZoMutableDictionary* record) const {
    auto keys = record->allKeys();
    // A null set is treated like an empty one: no key is kept.
    for (const auto& key : *keys)
        if (!_supportedAttributes || !_supportedAttributes->containsObject(key.get())) record->removeObjectForKey(key.get());
}

Ref<ZoMutableDictionary> EntityFormatter::standardFormatOnRecord(ZoMutableDictionary* record) {
    if (!record || !_standardFormatting) return Ref<ZoMutableDictionary>(record);
    Ref<ZoObject> out = _standardFormatting->invokeWith(record);
    // Only a mutable dictionary is accepted here. A fixed one gives null, whereas formatRecord
    // would copy it and go on.
    if (auto* m = cast<ZoMutableDictionary>(out.get())) return Ref<ZoMutableDictionary>(m);
    return nullptr;
}

Ref<ZoMutableDictionary> EntityFormatter::canAppendAndFormatSubRecord(ZoMutableDictionary* subRecord, GenericDataClass* masterRecord,
                                                                      ZoMutableDictionary* typesInRecord, Ref<ZoObject>* effectiveType) {
    // Null tells the caller not to append the sub-record. typesInRecord holds the running counts
    // for one master record, so the same dictionary must be passed for each of its sub-records.
    Ref<ZoMutableDictionary> sub(subRecord);
    if (_preFiltering && sub) {
        Ref<ZoObject> filtered = _preFiltering->invokeWith(masterRecord, sub);
        sub = cast<ZoMutableDictionary>(filtered.get()) ? Ref<ZoMutableDictionary>(cast<ZoMutableDictionary>(filtered.get())) : nullptr;
    }
    if (sub) sub = formatRecord(sub);
    if (!sub) return nullptr;
    Ref<ZoObject> label;
    if (_typeKey) {
        // The label is read after formatRecord has dropped unsupported keys, so a type key outside
        // the supported attributes gives no label, and the limit table then refuses the
        // sub-record.
        label = sub->objectForKey(_typeKey.get());
        if (!label) QLO_LOG("record %@ has no %@ value", sub.get(), _typeKey.get());
        // This is set before the limits are tested, so the caller can receive a type, or null,
        // even when the sub-record is refused.
        if (effectiveType) *effectiveType = label;
    }
    // With no table there is no limit per type, and nothing is counted.
    if (!_numberPerType) return sub;
    // A missing label and a label absent from the table are handled alike: the sub-record is
    // refused.
    auto* max = label ? cast<ZoNumber>(_numberPerType->objectForKey(label.get())) : nullptr;
    if (!max) {
        QLO_LOG("mapping may be incorrect because %@ is not an acceptable label for the device\n%@", label.get(), _numberPerType.get());
        return nullptr;
    }
    if (max->integerValue() <= 0) {
        QLO_LOG("hum, plist may be incorrect");
        return nullptr;
    }
    auto* count = typesInRecord ? cast<ZoNumber>(typesInRecord->objectForKey(label.get())) : nullptr;
    ZoInteger n = count ? count->integerValue() : 0;
    // With a limit of 2 and a count of 1, 1 is below 2, so the sub-record is accepted and the
    // count becomes 2; the next of that type meets 2 >= 2 and is refused. Without typesInRecord
    // the count is taken as 0 each time.
    if (n >= max->integerValue()) return nullptr;
    if (typesInRecord) typesInRecord->setObject(ZoNumber::numberWithLongLong(n + 1), label);
    return sub;
}

void EntityFormatter::formatAssembledRecord(GenericDataClass* object) {
    // The call's result is ignored, so a global operation has an effect only by changing the
    // object itself. The helper comes second and sees those changes.
    if (_globalProcessing) _globalProcessing->invokeWith(object);
    if (_helper) _helper->formatAssembledRecord(object);
}

void EntityFormatter::_setSnapShot(tressel::HarloRecordSnapshot* snapshot) {
    // The snapshot goes to the object that all prepared calls target, so the formatting operations
    // can reach it without an extra parameter.
    if (_formatter) _formatter->_setSnapShot(snapshot);
}

void EntityFormatter::awakeFromSynchronization() {
    if (_formatter) _formatter->awakeFromSynchronization();
}

Ref<ZoString> EntityFormatter::description() const {
    return ZoString::stringWithFormat("[%@-%p:%@]", ZoStr(className()).get(), static_cast<const void*>(this), _entityName.get());
}

}  // namespace shaping
