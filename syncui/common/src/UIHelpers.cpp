/*
 * Builds the styled text that describes records and their changed properties. A proxy method packs
 * its arguments into a HelperCallContext, looks up a helper by entity or property name, and runs
 * it through a guarded call that contains exceptions and checks the class of the result; where
 * that fails, a default helper usually supplies the text. The default helper calls back into the
 * shared proxy for nested records, labels and text attributes, so custom helpers also shape parts
 * of a default text. Helpers that were found are cached in the proxy.
 */
#include "syncui/UIHelpers.hpp"

#include "syncui/Guard.hpp"
#include "syncui/LogCategories.hpp"
#include "syncui/Strings.hpp"
#include "tressel/HZDLog.hpp"
#include "tressel/HarloManager.hpp"
#include "zo/ZoColor.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoNull.hpp"
#include "zo/ZoNumber.hpp"

using namespace zo;
using namespace tressel;

namespace syncui {

ZO_DEFINE_CLASS(HarloUIHelper, ZoObject)
ZO_DEFINE_CLASS(HarloUIHelperProxy, ZoObject)
ZO_DEFINE_CLASS(HarloConcreteUIHelperProxy, HarloUIHelperProxy)
ZO_DEFINE_CLASS(DefaultUIHelper, HarloUIHelper)

namespace {

using AS = ZoAttributedString;
using MAS = ZoMutableAttributedString;

Ref<AS> text(const ZoString* s, const ZoDictionary* attributes = nullptr) {
    return AS::attributedStringWithString(s, attributes);
}
Ref<AS> text(const char* s, const ZoDictionary* attributes = nullptr) { return text(ZoStr(s), attributes); }

// The default helper's nested calls go to this shared instance even when the outer call came
// through another proxy. A test helper set with initWithTestUIHelper is therefore not consulted
// for those nested parts.
HarloConcreteUIHelperProxy* proxy() { return HarloUIHelperProxy::sharedProxy(); }

// The new-form helper messages take records instead of graph nodes, so the comparison set is
// converted here. A null set gives an empty array, and members that are not graph nodes are
// dropped.
Ref<ZoArray> recordsOf(const ZoSet* nodes) {
    auto out = ZoMutableArray::array();
    if (nodes)
        nodes->forEach([&](ZoObject* n) {
            if (auto* node = cast<HarloRecordGraphNode>(n)) out->addObject(node->record());
        });
    return out;
}

// The abstract methods log through this and then return null, so a call that lands on the abstract
// class is reported without stopping the program.
void logAbstract(const char* method) {
    ZoLog("HarloUIHelperProxy %s - This should not be called on HarloUIHelperProxy, but rather on its concrete "
          "subclass, HarloConcreteUIHelperProxy",
          method);
}

}  // namespace

// ---- HarloUIHelperProxy (abstract) ----

Ref<HarloUIHelperProxy> HarloUIHelperProxy::alloc() { return make<HarloConcreteUIHelperProxy>(); }

// The function-local static is initialised once, on the first call. Every caller gets the same
// object, so its helper caches and its default helper are shared across the process.
HarloConcreteUIHelperProxy* HarloUIHelperProxy::sharedProxy() {
    static HarloConcreteUIHelperProxy* const shared = make<HarloConcreteUIHelperProxy>().leak();
    return shared;
}

Ref<HarloUIHelper> HarloUIHelperProxy::uiHelperForClassName(const ZoString*) { logAbstract("uiHelperForClassName"); return nullptr; }
Ref<HarloUIHelper> HarloUIHelperProxy::uiHelperForEntityName(const ZoString*) { logAbstract("uiHelperForEntityName"); return nullptr; }
Ref<HarloUIHelper> HarloUIHelperProxy::uiHelperForPropertyName(const ZoString*, const ZoString*) { logAbstract("uiHelperForPropertyName"); return nullptr; }
Ref<HarloUIHelper> HarloUIHelperProxy::uiHelperForPropertyNames(const ZoArray*, const ZoString*) { logAbstract("uiHelperForPropertyNames"); return nullptr; }
Ref<AS> HarloUIHelperProxy::identityStringForRecordNode(HarloRecordGraphNode*, ZoSet*) { logAbstract("identityStringForRecordNode"); return nullptr; }
Ref<AS> HarloUIHelperProxy::identityStringIgnoringDefaultUIHelperForRecordNode(HarloRecordGraphNode*, ZoSet*) { logAbstract("identityStringIgnoringDefaultUIHelperForRecordNode"); return nullptr; }
Ref<AS> HarloUIHelperProxy::relationshipIdentityStringForRecordNode(HarloRecordGraphNode*, ZoSet*) { logAbstract("relationshipIdentityStringForRecordNode"); return nullptr; }
Ref<AS> HarloUIHelperProxy::attributedStringForRecordNode(HarloRecordGraphNode*, ZoSet*) { logAbstract("attributedStringForRecordNode"); return nullptr; }
Ref<ZoArray> HarloUIHelperProxy::orderedPropertyNamesForPropertyNames(const ZoArray*, HarloRecordGraphNode*, ZoSet*) { logAbstract("orderedPropertyNamesForPropertyNames"); return nullptr; }
Ref<AS> HarloUIHelperProxy::attributedStringForRecordNodePropertyName(HarloRecordGraphNode*, const ZoString*, ZoSet*) { logAbstract("attributedStringForRecordNode"); return nullptr; }
Ref<AS> HarloUIHelperProxy::attributedStringForRecordNodeDependentPropertyNames(HarloRecordGraphNode*, const ZoArray*, ZoSet*) { logAbstract("attributedStringForRecordNode"); return nullptr; }
Ref<AS> HarloUIHelperProxy::attributedStringLabelForRecordNode(HarloRecordGraphNode*, const ZoString*, ZoSet*) { logAbstract("attributedStringLabelForRecordNode"); return nullptr; }
Ref<ZoDictionary> HarloUIHelperProxy::identityStringFirstLineAttributes() { logAbstract("identityStringFirstLineAttributes"); return nullptr; }
Ref<ZoDictionary> HarloUIHelperProxy::identityStringSecondLineAttributes() { logAbstract("identityStringSecondLineAttributes"); return nullptr; }
Ref<AS> HarloUIHelperProxy::identitySeparatorAttributedString() { logAbstract("identitySeparatorAttributedString"); return nullptr; }
Ref<ZoDictionary> HarloUIHelperProxy::labelTextAttributes() { logAbstract("labelTextAttributes"); return nullptr; }
Ref<AS> HarloUIHelperProxy::labelTextSeparator() { logAbstract("labelTextSeparator"); return nullptr; }
Ref<ZoDictionary> HarloUIHelperProxy::normalTextAttributes() { logAbstract("normalTextAttributes"); return nullptr; }
Ref<ZoDictionary> HarloUIHelperProxy::changedTextAttributes() { logAbstract("changedTextAttributes"); return nullptr; }
Ref<ZoObject> HarloUIHelperProxy::changedTextColor() { logAbstract("changedTextColor"); return nullptr; }
Ref<AS> HarloUIHelperProxy::childNodeSeparatorAttributedString() { logAbstract("childNodeSeparatorAttributedString"); return nullptr; }
Ref<ZoString> HarloUIHelperProxy::removeLabelObject() { logAbstract("removeLabelObject"); return nullptr; }
Ref<ZoObject> HarloUIHelperProxy::bundleCallWrapper(HelperCallContext&) { logAbstract("bundleCallWrapper"); return nullptr; }
Ref<ZoObject> HarloUIHelperProxy::bundleCallWrapperIgnoringDefaultUIHelper(HelperCallContext&) { logAbstract("bundleCallWrapperIgnoringDefaultUIHelper"); return nullptr; }

// ---- HarloConcreteUIHelperProxy: finding helpers ----

HarloConcreteUIHelperProxy::HarloConcreteUIHelperProxy() : defaultHelper_(DefaultUIHelper::sharedInstance()) {}

// Only the class lookup is replaced: it yields the given helper whatever class name was
// configured. The guarded call and the fallback to the default helper still apply, so a test
// helper that throws is handled like any other. With a null helper the proxy behaves normally.
Ref<HarloConcreteUIHelperProxy> HarloConcreteUIHelperProxy::initWithTestUIHelper(HarloUIHelper* helper) {
    auto p = make<HarloConcreteUIHelperProxy>();
    p->testHelper_ = helper;
    return p;
}

// The cast holds because the constructor and setDefaultUIHelper both store a DefaultUIHelper.
DefaultUIHelper* HarloConcreteUIHelperProxy::defaultUIHelper() const { return static_cast<DefaultUIHelper*>(defaultHelper_.get()); }
void HarloConcreteUIHelperProxy::setDefaultUIHelper(DefaultUIHelper* helper) {
    // Null restores the shared instance. This keeps defaultHelper_ non-null, which
    // bundleCallWrapper depends on because it calls the fallback without a check.
    defaultHelper_ = helper ? helper : DefaultUIHelper::sharedInstance();
}

// Gives one helper instance per class name, made on first request. Entities and properties that
// name the same class share that instance, so any state a helper keeps is shared between them too.
Ref<HarloUIHelper> HarloConcreteUIHelperProxy::uiHelperForClassName(const ZoString* className) {
    // This comes before the null check on purpose of order: the entity and property lookups pass a
    // null class name in test mode and still expect the test helper back.
    if (testHelper_) {
        HZDLog(kUIHelperProxyCategory, HZDLogWarning, "Using HarloUIHelperProxy in test mode, returning UIHelper %@ instead of %@",
               testHelper_.get(), className);
        return testHelper_;
    }
    if (!className) return nullptr;
    // An entry has two meanings: ZoNull records an earlier failure, and anything else is a helper.
    // The static_cast relies on this method storing nothing but those two.
    if (ZoObject* cached = helpersByClassName_->objectForKey(className))
        return cached == ZoNull::null() ? nullptr : Ref<HarloUIHelper>(static_cast<HarloUIHelper*>(cached));
    Ref<HarloUIHelper> made;
    try {
        // Only a registered class that is a UI helper is made: a schema's
        // text never chooses code outside the registry.
        ZoClass* cls = ZoClass::classNamed(className->utf8());
        if (cls && cls->isSubclassOfClass(HarloUIHelper::staticClass()) && cls->canCreateInstances())
            made = cast<HarloUIHelper>(cls->createInstance());
    } catch (const std::exception&) {
        HZDLog(kUIHelperProxyCategory, HZDLogError,
               "Exception thrown while trying to alloc/init instance of UIHelper object of class: %@  Please file a bug "
               "against the owner of this SyncSchema.",
               className);
        made = nullptr;
    }
    if (made) {
        helpersByClassName_->setObject(made, const_cast<ZoString*>(className));
        HZDLog(kUIHelperProxyCategory, HZDLogInfo, "Successfully created uiHelper: %@", made.get());
        return made;
    }
    HZDLog(kUIHelperProxyCategory, HZDLogError,
           "Failed to alloc/init instance of UIHelper object of class: %@  I will not try again until next launch.  "
           "Please file a bug against the owner of this SyncSchema.",
           className);
    // Remembering the failure means a broken class is tried and logged once, instead of on each
    // lookup. Later calls return null from the cache check above.
    helpersByClassName_->setObject(ZoNull::null(), const_cast<ZoString*>(className));
    return nullptr;
}

// Goes from entity name to configured class name to helper. Only hits enter helpersByEntity_, so
// an entity without a helper asks the manager again each time. When helpers are disabled the
// answer is null even in test mode, and callers then end up with the default helper.
Ref<HarloUIHelper> HarloConcreteUIHelperProxy::uiHelperForEntityName(const ZoString* entityName) {
    if (!entityName || HZDShouldDisableUIHelpers()) return nullptr;
    if (auto* cached = cast<HarloUIHelper>(helpersByEntity_->objectForKey(entityName))) return cached;
    Ref<ZoString> className;
    try {
        className = HarloManager::sharedManager()->uiHelperClassNameForEntityName(entityName);
    } catch (const std::exception&) {
        HZDLog(kUIHelperProxyCategory, HZDLogError, "failed to look up UIHelper for entityName: %@  (exception = %@)",
               entityName, caughtException().get());
        className = nullptr;
    }
    // The condition groups as (className || testHelper_) ? ... : nullptr. A failed or empty lookup
    // normally stops here, but in test mode it still goes on to fetch the test helper.
    Ref<HarloUIHelper> helper = className || testHelper_ ? uiHelperForClassName(className) : nullptr;
    if (helper) {
        helpersByEntity_->setObject(helper, const_cast<ZoString*>(entityName));
        HZDLog(kUIHelperProxyCategory, HZDLogInfo, "Successfully found uiHelper: %@ for entity: %@", helper.get(), entityName);
    }
    return helper;
}

// A null property name falls back to the entity's helper. A property that merely has no helper of
// its own does not: it yields null, and the default helper is used even if the entity has a custom
// one.
Ref<HarloUIHelper> HarloConcreteUIHelperProxy::uiHelperForPropertyName(const ZoString* propertyName,
                                                                       const ZoString* entityName) {
    if (HZDShouldDisableUIHelpers()) return nullptr;
    if (!propertyName) return uiHelperForEntityName(entityName);
    if (!entityName) return nullptr;
    // The key joins both names, so property "phone" on entity "Contact" is stored as
    // "Contact:phone" and does not collide with "phone" on another entity.
    auto key = ZoString::stringWithFormat("%@:%@", entityName, propertyName);
    if (auto* cached = cast<HarloUIHelper>(helpersByProperty_->objectForKey(key))) return cached;
    Ref<ZoString> className;
    try {
        className = HarloManager::sharedManager()->uiHelperClassNameForPropertyName(propertyName, entityName);
    } catch (const std::exception&) {
        HZDLog(kUIHelperProxyCategory, HZDLogError,
               "failed to look up UIHelper for attributeName: %@ on entityName: %@  (exception = %@)", propertyName,
               entityName, caughtException().get());
        className = nullptr;
    }
    Ref<HarloUIHelper> helper = className || testHelper_ ? uiHelperForClassName(className) : nullptr;
    if (helper) {
        helpersByProperty_->setObject(helper, key);
        HZDLog(kUIHelperProxyCategory, HZDLogInfo, "Successfully found uiHelper: %@ for attributeName: %@ on entityName: %@",
               helper.get(), propertyName, entityName);
    }
    return helper;
}

// The first name, in array order, that has a helper decides for the whole group, and helpers of
// later names are not looked up. An element that is not a string becomes a null property name,
// which asks for the entity's helper instead.
Ref<HarloUIHelper> HarloConcreteUIHelperProxy::uiHelperForPropertyNames(const ZoArray* names, const ZoString* entityName) {
    if (!names || names->count() == 0 || HZDShouldDisableUIHelpers()) return nullptr;
    for (const auto& n : *names)
        if (auto helper = uiHelperForPropertyName(cast<ZoString>(n.get()), entityName)) return helper;
    return nullptr;
}

// ---- The guarded call ----

bool HarloConcreteUIHelperProxy::guardedCall(HelperCallContext& c, Ref<ZoObject>* result) {
    *result = nullptr;
    // False means the result is unusable and the caller should turn to its fallback: no helper, a
    // message the helper does not answer, an exception, or an object of the wrong class. True can
    // still come with a null result, because a helper that deliberately answers null is taken at
    // its word and not replaced by the default.
    if (!c.helper || !c.helper->answers(c.selector)) return false;
    try {
        *result = c.call(c.helper, c);
    } catch (const std::exception&) {
        // Only exceptions derived from std::exception are contained here. Anything else that is
        // thrown passes on to the caller.
        Ref<ZoException> e = caughtException();
        HZDLog(kUIHelperProxyCategory, HZDLogError,
               "UIHelper \"%s\" for entity \"%@\" threw an exception using default ui helper instead!  (Exception: %@ : %@)",
               c.helper->className().c_str(), c.entityName.get(), e->name(), e.get());
        *result = nullptr;
        return false;
    }
    // A null result skips the class check, and a null expectedClass turns it off. The label method
    // uses the latter, since its helpers may answer with plain or attributed text.
    if (*result && c.expectedClass && !(*result)->isKindOfClass(c.expectedClass)) {
        HZDLog(kUIHelperProxyCategory, HZDLogError,
               "UIHelper \"%s\" for entity \"%@\" returned object: %@ of class: %s (expected class: %s), using default "
               "ui helper instead!",
               c.helper->className().c_str(), c.entityName.get(), result->get(), (*result)->className().c_str(),
               c.expectedClass->name().c_str());
        *result = nullptr;
        return false;
    }
    return true;
}

// The context is changed on the way: after a fallback c.helper is the default helper, and callers
// that log c.helper afterwards name that one. The fallback itself runs unguarded, so an exception
// from the default helper reaches the caller and the class of its result is not checked.
Ref<ZoObject> HarloConcreteUIHelperProxy::bundleCallWrapper(HelperCallContext& c) {
    Ref<ZoObject> result;
    if (guardedCall(c, &result)) return result;
    c.helper = defaultHelper_;
    // A separate fallback is needed when c.call sends a new-form message, because DefaultUIHelper
    // answers only the old forms. Without one, the same call is simply repeated on the default
    // helper.
    auto& fallback = c.fallback ? c.fallback : c.call;
    return fallback(c.helper, c);
}

Ref<ZoObject> HarloConcreteUIHelperProxy::bundleCallWrapperIgnoringDefaultUIHelper(HelperCallContext& c) {
    // No default text is ever substituted on this path. Having no helper, having the default as
    // the helper, a failed call and a helper that answered null all look the same to the caller:
    // null.
    if (!c.helper || c.helper == defaultHelper_) return nullptr;
    Ref<ZoObject> result;
    return guardedCall(c, &result) ? result : nullptr;
}

// Fills in what the proxy's text methods have in common. Attributed text is the expected class
// unless a method overrides it. A null node leaves the entity name null, so entity lookups find no
// helper and the call goes to the default one.
HelperCallContext HarloConcreteUIHelperProxy::context(HarloRecordGraphNode* node, ZoSet* comparison) {
    HelperCallContext c;
    c.node = node;
    c.comparisonNodes = comparison;
    c.entityName = node ? node->entityName() : nullptr;
    c.expectedClass = AS::staticClass();
    return c;
}

// ---- Proxy texts ----

namespace {
// Old-form messages hand back their text through an out parameter. The bool they return is ignored
// here, so a helper that leaves the parameter alone counts as having answered null. The function
// takes everything from the context, so it can serve both as the call and as the fallback.
Ref<ZoObject> oldIdentity(HarloUIHelper* h, HelperCallContext& c) {
    Ref<ZoObject> out;
    h->identityString(&out, c.node, c.comparisonNodes);
    return out;
}
}  // namespace

// The new form is used whenever the entity's helper answers it. If that call fails, the next stop
// is the default helper's old form; the same helper's old form is not tried.
Ref<AS> HarloConcreteUIHelperProxy::identityStringForRecordNode(HarloRecordGraphNode* node, ZoSet* comparison) {
    auto c = context(node, comparison);
    c.helper = uiHelperForEntityName(c.entityName);
    bool newForm = c.helper && c.helper->answers(HelperMessage::IdentityNew);
    // The selector and c.call have to name the same form, because guardedCall tests the one and
    // then runs the other. A mismatch would let a helper be sent a message it does not answer.
    c.selector = newForm ? HelperMessage::IdentityNew : HelperMessage::IdentityOld;
    // The attributes are fetched from this proxy first and captured by value, so the references
    // stay held for as long as the stored call exists.
    Ref<ZoDictionary> first = identityStringFirstLineAttributes(), second = identityStringSecondLineAttributes();
    if (newForm)
        c.call = [first, second](HarloUIHelper* h, HelperCallContext& cc) {
            return h->attributedStringForIdentityPropertiesWithNames(nullptr, cc.node ? cc.node->record() : nullptr,
                                                                     recordsOf(cc.comparisonNodes), first, second);
        };
    else c.call = oldIdentity;
    c.fallback = oldIdentity;
    return cast<AS>(bundleCallWrapper(c));
}

// Chooses between the two forms like identityStringForRecordNode but sets no fallback. A null
// answer lets DefaultUIHelper::relationshipIdentityString see that no custom identity text is
// available.
Ref<AS> HarloConcreteUIHelperProxy::identityStringIgnoringDefaultUIHelperForRecordNode(HarloRecordGraphNode* node,
                                                                                     ZoSet* comparison) {
    auto c = context(node, comparison);
    c.helper = uiHelperForEntityName(c.entityName);
    bool newForm = c.helper && c.helper->answers(HelperMessage::IdentityNew);
    c.selector = newForm ? HelperMessage::IdentityNew : HelperMessage::IdentityOld;
    Ref<ZoDictionary> first = identityStringFirstLineAttributes(), second = identityStringSecondLineAttributes();
    if (newForm)
        c.call = [first, second](HarloUIHelper* h, HelperCallContext& cc) {
            return h->attributedStringForIdentityPropertiesWithNames(nullptr, cc.node ? cc.node->record() : nullptr,
                                                                     recordsOf(cc.comparisonNodes), first, second);
        };
    else c.call = oldIdentity;
    return cast<AS>(bundleCallWrapperIgnoringDefaultUIHelper(c));
}

Ref<AS> HarloConcreteUIHelperProxy::relationshipIdentityStringForRecordNode(HarloRecordGraphNode* node, ZoSet* comparison) {
    auto c = context(node, comparison);
    // Without an entity name no helper is called at all, not even the default one.
    if (!c.entityName) return AS::attributedStringWithString(nullptr);
    // The order of preference is the helper's own relationship text, then the first line of its
    // identity text, which DefaultUIHelper::relationshipIdentityString extracts. If neither is
    // available the result is null.
    c.helper = uiHelperForEntityName(c.entityName);
    c.selector = HelperMessage::RelationshipIdentityOld;
    c.call = [](HarloUIHelper* h, HelperCallContext& cc) {
        Ref<ZoObject> out;
        h->relationshipIdentityString(&out, cc.node, cc.comparisonNodes);
        return out;
    };
    return cast<AS>(bundleCallWrapper(c));
}

// Produces the text of a whole record. It is also the recursive step: DefaultUIHelper calls it
// again for each child node of a relationship, so a child of another entity can be described by
// that entity's helper.
Ref<AS> HarloConcreteUIHelperProxy::attributedStringForRecordNode(HarloRecordGraphNode* node, ZoSet* comparison) {
    auto c = context(node, comparison);
    c.helper = uiHelperForEntityName(c.entityName);
    c.selector = HelperMessage::RecordOld;
    c.call = [](HarloUIHelper* h, HelperCallContext& cc) {
        Ref<ZoObject> out;
        h->attributedStringForRecordNodeWithComparisonNodes(&out, cc.node, cc.comparisonNodes);
        return out;
    };
    return cast<AS>(bundleCallWrapper(c));
}

// Lets the entity's helper choose the display order while making sure no requested name is lost.
// For names a, b, c and a helper that answers c, a, the result is c, a, b. Names the helper adds
// are kept, and a null answer leaves the original order, because every name is then appended in
// turn.
Ref<ZoArray> HarloConcreteUIHelperProxy::orderedPropertyNamesForPropertyNames(const ZoArray* names,
                                                                              HarloRecordGraphNode* node,
                                                                              ZoSet* comparison) {
    auto c = context(node, comparison);
    c.helper = uiHelperForEntityName(c.entityName);
    c.selector = HelperMessage::OrderedNamesOld;
    // This replaces the attributed-text default from context; otherwise guardedCall would reject
    // every array as the wrong class.
    c.expectedClass = ZoArray::staticClass();
    c.propertyNamesToOrder = names ? ZoArray::arrayWithArray(names) : ZoArray::array();
    c.call = [](HarloUIHelper* h, HelperCallContext& cc) {
        Ref<ZoObject> out;
        h->orderedPropertyNames(&out, cc.propertyNamesToOrder, cc.node, cc.comparisonNodes);
        return out;
    };
    Ref<HarloUIHelper> asked = c.helper;
    auto got = cast<ZoArray>(bundleCallWrapper(c));
    auto ordered = got ? ZoMutableArray::arrayWithArray(got) : ZoMutableArray::array();
    if (names)
        for (const auto& n : *names)
            if (!ordered->containsObject(n.get())) {
                HZDLog(kUIHelperProxyCategory, HZDLogWarning, "UIHelper returned orderedPropertyNames w/o property: %s/%@, adding to end.",
                       c.helper ? c.helper->className().c_str() : "(null)", n.get());
                ordered->addObject(n.get());
            }
    return ordered;
}

Ref<AS> HarloConcreteUIHelperProxy::attributedStringForRecordNodePropertyName(HarloRecordGraphNode* node,
                                                                            const ZoString* propertyName,
                                                                            ZoSet* comparison) {
    auto c = context(node, comparison);
    c.propertyName = propertyName ? ZoString::stringWithString(propertyName) : nullptr;
    // The lookup is by property, so a helper configured only for the entity is not asked unless
    // the property name is null.
    c.helper = uiHelperForPropertyName(c.propertyName, c.entityName);
    bool newForm = c.helper && c.helper->answers(HelperMessage::PropertiesNew);
    c.selector = newForm ? HelperMessage::PropertiesNew : HelperMessage::PropertyOld;
    // The old form captures nothing and reads its arguments from the context, which lets it act as
    // the call for older helpers and as the fallback for newer ones.
    auto old = [](HarloUIHelper* h, HelperCallContext& cc) {
        Ref<ZoObject> out;
        h->attributedStringForRecordNodePropertyNameWithComparisonNodes(&out, cc.node, cc.propertyName, cc.comparisonNodes);
        return out;
    };
    Ref<ZoDictionary> normal = normalTextAttributes();
    if (newForm)
        c.call = [normal](HarloUIHelper* h, HelperCallContext& cc) {
            // The new-form message takes a list of names, so a single property travels as a list
            // of one. Groups of dependent properties use the same message with the full list.
            return h->attributedStringForPropertiesWithNames(ZoArray::arrayWithObject(cc.propertyName),
                                                             cc.node ? cc.node->record() : nullptr,
                                                             recordsOf(cc.comparisonNodes), normal);
        };
    else c.call = old;
    c.fallback = old;
    return cast<AS>(bundleCallWrapper(c));
}

// Asks for one text that covers several properties together. The default helper answers null to
// this, so without a custom helper for one of the names the group has no text and keyedBody leaves
// it out.
Ref<AS> HarloConcreteUIHelperProxy::attributedStringForRecordNodeDependentPropertyNames(HarloRecordGraphNode* node,
                                                                                      const ZoArray* names,
                                                                                      ZoSet* comparison) {
    auto c = context(node, comparison);
    c.dependentPropertyNames = names ? ZoArray::arrayWithArray(names) : ZoArray::array();
    c.helper = uiHelperForPropertyNames(c.dependentPropertyNames, c.entityName);
    bool newForm = c.helper && c.helper->answers(HelperMessage::PropertiesNew);
    c.selector = newForm ? HelperMessage::PropertiesNew : HelperMessage::DependentOld;
    auto old = [](HarloUIHelper* h, HelperCallContext& cc) {
        Ref<ZoObject> out;
        h->attributedStringForRecordNodeDependentPropertyNamesWithComparisonNodes(&out, cc.node, cc.dependentPropertyNames,
                                                                                  cc.comparisonNodes);
        return out;
    };
    Ref<ZoDictionary> normal = normalTextAttributes();
    if (newForm)
        c.call = [normal](HarloUIHelper* h, HelperCallContext& cc) {
            return h->attributedStringForPropertiesWithNames(cc.dependentPropertyNames, cc.node ? cc.node->record() : nullptr,
                                                             recordsOf(cc.comparisonNodes), normal);
        };
    else c.call = old;
    c.fallback = old;
    return cast<AS>(bundleCallWrapper(c));
}

// Returns the label shown before a property's value. Labels accept more kinds of answer than the
// other texts, so the result is checked in this method and not in guardedCall.
Ref<AS> HarloConcreteUIHelperProxy::attributedStringLabelForRecordNode(HarloRecordGraphNode* node,
                                                                     const ZoString* propertyName, ZoSet* comparison) {
    auto c = context(node, comparison);
    c.propertyName = propertyName ? ZoString::stringWithString(propertyName) : nullptr;
    c.helper = uiHelperForPropertyName(c.propertyName, c.entityName);
    c.selector = HelperMessage::LabelOld;
    c.call = [](HarloUIHelper* h, HelperCallContext& cc) {
        Ref<ZoObject> out;
        h->attributedStringLabel(&out, cc.node, cc.propertyName, cc.comparisonNodes);
        return out;
    };
    // A helper may answer the marker (as plain or attributed text): no label.
    c.expectedClass = nullptr;
    // There are four outcomes: the marker gives a text without a label, attributed text passes
    // through, null stays null, and any other object is logged and replaced by the default
    // helper's label.
    Ref<ZoObject> got = bundleCallWrapper(c);
    Ref<ZoString> marker = removeLabelObject();
    // The whole text must equal the marker. A label that merely contains it is treated as an
    // ordinary answer.
    if (auto* s = cast<ZoString>(got.get()); s && s->isEqualToString(marker)) return AS::attributedStringWithString(nullptr);
    if (auto* a = cast<AS>(got.get()); a && a->string()->isEqualToString(marker)) return AS::attributedStringWithString(nullptr);
    if (got && !cast<AS>(got.get())) {
        HZDLog(kUIHelperProxyCategory, HZDLogError,
               "UIHelper \"%s\" for entity \"%@\" returned object: %@ of class: %s (expected class: %s), using default "
               "ui helper instead!",
               c.helper ? c.helper->className().c_str() : "(null)", c.entityName.get(), got.get(), got->className().c_str(),
               AS::staticClass()->name().c_str());
        // This also catches a plain string that is not the marker. The default helper is called
        // directly because the guarded call has already finished and counted the answer as a
        // success.
        Ref<ZoObject> out;
        defaultHelper_->attributedStringLabel(&out, node, c.propertyName, comparison);
        return cast<AS>(out);
    }
    return cast<AS>(got);
}

// The separator is looked up in the host program's main bundle, unlike the library texts that go
// through localized().
Ref<AS> HarloConcreteUIHelperProxy::labelTextSeparator() { return text(hostLocalized(": "), labelTextAttributes()); }

Ref<AS> HarloConcreteUIHelperProxy::childNodeSeparatorAttributedString() {
    // The separator is made once and the same object is handed to each caller, so callers must
    // append it and not alter it.
    if (!childSeparator_) childSeparator_ = text("\n");
    return childSeparator_;
}

Ref<ZoString> HarloConcreteUIHelperProxy::removeLabelObject() {
    // This is a signal and not display text. A helper returns it to suppress a label, and
    // attributedStringLabelForRecordNode recognises it by comparison, so the two sides depend on
    // the exact wording and it must not be localized.
    return ZoStr("REMOVE_LABEL_ONLY_USE_THIS_IN_SPECIAL_CASES_APPROVED_BY_HI");
}

// ---- DefaultUIHelper ----

DefaultUIHelper* DefaultUIHelper::sharedInstance() {
    static DefaultUIHelper* const shared = make<DefaultUIHelper>().leak();
    return shared;
}

// Refusing the two new forms makes the proxy choose the old ones if this helper is ever the one it
// looks up. The dependent-properties message counts as answered although its text is null.
bool DefaultUIHelper::answers(HelperMessage m) const {
    return m != HelperMessage::IdentityNew && m != HelperMessage::PropertiesNew;
}

// An exception and a missing key list both end in an empty set, so callers need no null check.
Ref<ZoSet> DefaultUIHelper::identityKeysForEntityName(const ZoString* entityName) {
    Ref<ZoArray> keys;
    try {
        keys = HarloManager::sharedManager()->identityKeysForEntityName(entityName);
    } catch (const std::exception&) {
        HZDLog(kUIHelperCategory, HZDLogError, "Failed to look up identity keys for entityName: %@ (exception = %@)",
               entityName, caughtException().get());
        keys = nullptr;
    }
    if (!keys) {
        HZDLog(kUIHelperCategory, HZDLogWarning, "Failed to get identityKeys for entityName: %@", entityName);
        return ZoSet::set();
    }
    return ZoSet::setWithArray(keys);
}

// Writes a heading followed by the property texts, in one of two shapes. A nested node gets a
// short identity on one line, while a top-level node gets its full identity and the identity
// separator. A null node takes the second shape and has no body.
bool DefaultUIHelper::attributedStringForRecordNodeWithComparisonNodes(Ref<ZoObject>* out, HarloRecordGraphNode* node,
                                                                       ZoSet* comparison) {
    auto* p = proxy();
    auto result = MAS::attributedString();
    HarloRecordGraphNode* top = node ? node->topLevelParentNode() : nullptr;
    if (top && top != node) {
        Ref<AS> identity = p->relationshipIdentityStringForRecordNode(node, comparison);
        // Only the characters are taken over. The changed-text style that
        // relationshipIdentityString applies is replaced by the normal one here.
        if (identity) result->appendString(identity->string(), p->normalTextAttributes());
        result->appendString(ZoStr("\n"));
    } else {
        if (Ref<AS> identity = p->identityStringForRecordNode(node, comparison)) result->appendAttributedString(identity);
        result->appendString(ZoStr("\n"));
        if (Ref<AS> sep = p->identitySeparatorAttributedString()) result->appendAttributedString(sep);
    }
    if (node)
        if (Ref<AS> body = keyedBody(node, node->displayKeys(), comparison, text("\n")))
            result->appendAttributedString(body);
    if (out) *out = result;
    return true;
}

// Joins the values of the identity keys into one line. With the values "Lunch" and "Cafe" and an
// untranslated separator this gives "Lunch, Cafe". The entity name is stored among a record's keys
// and is filtered out, because it is not a value to show.
bool DefaultUIHelper::identityString(Ref<ZoObject>* out, HarloRecordGraphNode* node, ZoSet*) {
    auto* p = proxy();
    Ref<AS> separator = text(localized(", "), p->identityStringFirstLineAttributes());
    Ref<ZoString> entity = node ? node->entityName() : nullptr;
    auto keys = ZoMutableArray::array();
    if (node) {
        Ref<ZoArray> identity = node->identityKeys();
        for (const auto& k : *identity)
            if (!cast<ZoString>(k.get())->isEqualToString(HarloRecordEntityNameKey)) keys->addObject(k.get());
        // A record with no usable identity key is described by all its plain properties instead.
        // Relationships are left out, and so are the properties the node excludes.
        if (keys->count() == 0) {
            auto relationships = node->relationshipNames();
            auto plain = ZoMutableArray::array();
            Ref<ZoArray> all = node->record()->allKeys();
            for (const auto& k : *all)
                if (!cast<ZoString>(k.get())->isEqualToString(HarloRecordEntityNameKey) &&
                    !relationships->containsObject(k.get()))
                    plain->addObject(k.get());
            keys->setArray(node->propertiesByExcludingExcludedPropertiesFromProperties(plain));
        }
    }
    // Sorting by key makes the text independent of the order in which the record lists its keys.
    // The casts here and in the loop below rely on each key being a string.
    keys->sortUsingComparator([](ZoObject* a, ZoObject* b) { return static_cast<ZoString*>(a)->compare(static_cast<ZoString*>(b)); });
    auto parts = ZoMutableArray::array();
    for (const auto& k : *keys) {
        auto* key = static_cast<ZoString*>(k.get());
        ZoObject* value = node->record()->objectForKey(key);
        if (!value) continue;  // an identity key the record lacks shows nothing
        Ref<AS> t = valueText(value, key, entity, Style::Identifier);
        // Values without text, such as colours, are dropped before joining. Otherwise they would
        // leave two separators side by side.
        if (t && t->length()) parts->addObject(t);
    }
    Ref<AS> joined = componentsJoinedByAttributedString(parts, separator);
    // When nothing could be shown, a placeholder stands in so that the identity line is not blank.
    if (joined->length() == 0) joined = text(localized("<empty>"), p->identityStringFirstLineAttributes());
    if (out) *out = joined;
    return true;
}

// Uses only an identity from a custom helper. Without one the result is null, and the caller's
// heading stays empty instead of repeating a default identity for each nested record.
bool DefaultUIHelper::relationshipIdentityString(Ref<ZoObject>* out, HarloRecordGraphNode* node, ZoSet* comparison) {
    auto* p = proxy();
    Ref<AS> identity = p->identityStringIgnoringDefaultUIHelperForRecordNode(node, comparison);
    if (!identity) {
        if (out) *out = nullptr;
        return false;
    }
    // Only the first line is kept, so an identity of "Lunch\nMonday" becomes "Lunch" and fits
    // within the text of another record.
    Ref<ZoString> firstLine = cast<ZoString>(firstObject(identity->string()->componentsSeparatedByString(ZoStr("\n"))));
    if (out) *out = text(firstLine ? firstLine.get() : ZoString::empty(), p->changedTextAttributes());
    return true;
}

bool DefaultUIHelper::orderedPropertyNames(Ref<ZoObject>* out, ZoArray* names, HarloRecordGraphNode*, ZoSet*) {
    if (out) *out = names ? ZoArray::arrayWithArray(names) : ZoArray::array();
    return true;
}

bool DefaultUIHelper::attributedStringForRecordNodePropertyNameWithComparisonNodes(Ref<ZoObject>* out,
                                                                                   HarloRecordGraphNode* node,
                                                                                   ZoString* property, ZoSet* comparison) {
    Ref<AS> result;
    if (node && property) {
        // A relationship is expanded into the texts of its child records, while any other property
        // becomes a single value. The changed style is chosen here only for plain values, since
        // relationshipText sets its own styles.
        if (node->relationshipNames()->containsObject(property)) {
            result = relationshipText(node, property, comparison);
        } else {
            Style style = node->changedKeys()->containsObject(property) ? Style::Changed : Style::Normal;
            Ref<AS> t = valueText(node->record()->objectForKey(property), property, node->entityName(), style);
            // A value without text gives an empty string here and not null. Callers such as
            // keyedBody therefore test the length as well as the pointer.
            auto m = MAS::attributedString();
            if (t && t->length()) m->appendAttributedString(t);
            result = m;
        }
    }
    if (out) *out = result;
    return true;
}

// Null tells keyedBody that the group has no text. The names are then not marked as covered, so
// those that appear in the list themselves can still be shown one by one.
bool DefaultUIHelper::attributedStringForRecordNodeDependentPropertyNamesWithComparisonNodes(Ref<ZoObject>* out,
                                                                                             HarloRecordGraphNode*,
                                                                                             ZoArray*, ZoSet*) {
    if (out) *out = nullptr;
    return false;
}

// Takes the display name, else the raw property name, else a placeholder, and adds the separator.
// A display name of "Phone" with an untranslated separator gives "Phone: ". A failed lookup is
// logged and does not stop the label.
bool DefaultUIHelper::attributedStringLabel(Ref<ZoObject>* out, HarloRecordGraphNode* node, ZoString* property, ZoSet*) {
    auto* p = proxy();
    Ref<ZoString> entity = node ? node->entityName() : nullptr;
    Ref<ZoString> name;
    try {
        name = HarloManager::sharedManager()->displayNameForPropertyName(property, entity);
        if (!name) {
            HZDLog(kUIHelperCategory, HZDLogWarning,
                   "DefaultUIHelper - Warning: Key \"%@\" of entity type: \"%@\" is missing a display name!.", property,
                   entity.get());
            name = property;
        }
    } catch (const std::exception&) {
        HZDLog(kUIHelperCategory, HZDLogError,
               "failed to look up displayName for propertyName: %@ on entityName: %@ (exception = %@)", property,
               entity.get(), caughtException().get());
        name = property;
    }
    // This is reached by a null property without a display name and also by a display name that is
    // present but empty.
    if (!name || name->length() == 0) name = localized("<unlabeled>");
    auto label = MAS::attributedStringWithString(name, p->labelTextAttributes());
    if (Ref<AS> sep = p->labelTextSeparator()) label->appendAttributedString(sep);
    if (out) *out = label;
    return true;
}

// Turns one value into text in the style asked for. A null return means the value has no text form
// at all, while an absent value gives a visible placeholder. The data type only refines the
// result, so when the lookup fails the value is still shown through its description.
Ref<AS> DefaultUIHelper::valueText(ZoObject* value, const ZoString* property, const ZoString* entity, Style style) {
    auto* p = proxy();
    Ref<ZoString> type;
    try {
        type = HarloManager::sharedManager()->dataTypeForPropertyName(property, entity);
        if (!type)
            HZDLog(kUIHelperCategory, HZDLogWarning,
                   "No data type returned for property \"%@\" on entity \"%@\", displaying on blind faith...", property, entity);
    } catch (const std::exception&) {
        HZDLog(kUIHelperCategory, HZDLogError, "failed to look up type for propertyName: %@ on entityName: %@ (exception = %@)",
               property, entity, caughtException().get());
        type = nullptr;
    }
    // This test comes before the check for absent values, so a colour property without a value is
    // left out and not shown as "<empty>".
    if (cast<ZoColor>(value) || (type && type->isEqualToString(HarloDataTypeColor))) return nullptr;
    Ref<ZoDictionary> attributes = style == Style::Identifier ? p->identityStringFirstLineAttributes()
                                   : style == Style::Changed  ? p->changedTextAttributes()
                                                              : p->normalTextAttributes();
    // A value can be absent in two ways, as a null pointer or as the ZoNull object, and both get
    // the placeholder.
    if (!value || value == ZoNull::null()) {
        HZDLog(kUIHelperCategory, HZDLogInfo, "Asked to display nil value for \"%@\" on \"%@\", that seems odd.", property, entity);
        return text(localized("<empty>"), attributes);
    }
    Ref<ZoString> shown;
    // The declared type and the actual class must agree. A property declared boolean that holds a
    // string, for example, falls through to the plain description instead of being converted.
    if (type && type->isEqualToString(HarloDataTypeBoolean) && cast<ZoNumber>(value)) {
        shown = localized(cast<ZoNumber>(value)->boolValue() ? "YES" : "NO");
    } else if (type && type->isEqualToString(HarloDataTypeEnum) && cast<ZoString>(value)) {
        try {
            shown = HarloManager::sharedManager()->displayNameForEnumValue(cast<ZoString>(value), property, entity);
        } catch (const std::exception&) {
            HZDLog(kUIHelperCategory, HZDLogError,
                   "failed to look up displayName for enumValue: %@ for attributeName: %@ on entityName: %@ (exception = %@)",
                   value, property, entity, caughtException().get());
            shown = nullptr;
        }
        // An enum value without a display name is shown as it is stored.
        if (!shown) shown = cast<ZoString>(value);
    } else {
        shown = hzd_description(value);
    }
    return text(shown, attributes);
}

// Builds the lines for a set of properties in the order the proxy returns. Properties without text
// are skipped, and the joiner is put only between pieces, so a skipped one leaves no gap. The
// result is null when nothing was added.
Ref<AS> DefaultUIHelper::keyedBody(HarloRecordGraphNode* node, const ZoArray* keys, ZoSet* comparison, const AS* joiner) {
    auto* p = proxy();
    Ref<ZoArray> ordered = p->orderedPropertyNamesForPropertyNames(keys, node, comparison);
    auto body = MAS::attributedString();
    bool any = false;
    // Holds the names already shown as part of a group. If "start" depends on "start" and "end"
    // and the group yields text, a later "end" is passed over and "title" comes next.
    auto covered = ZoMutableSet::set();
    auto append = [&](const AS* t) {
        // Only the joiner's characters are used. Its own attributes are replaced by the normal
        // text style.
        if (any) body->appendString(joiner->string(), p->normalTextAttributes());
        body->appendAttributedString(t);
        any = true;
    };
    for (const auto& k : *ordered) {
        auto* key = cast<ZoString>(k.get());
        if (!key || covered->containsObject(key)) continue;
        Ref<AS> t;
        Ref<ZoArray> dependencies = node->dependentPropertyNamesForPropertyName(key);
        if (dependencies && dependencies->count()) {
            t = p->attributedStringForRecordNodeDependentPropertyNames(node, dependencies, comparison);
            if (t && t->length()) covered->addObjectsFromArray(dependencies);
        } else {
            t = p->attributedStringForRecordNodePropertyName(node, key, comparison);
        }
        if (t && t->length()) append(t);
        else
            HZDLog(kConflictResolver, HZDLogDebug, "Ignoring conflicting property: %@, no string (%@) returned from plugins.",
                   key, t.get());
    }
    Ref<ZoString> helperClass;
    try {
        helperClass = HarloManager::sharedManager()->uiHelperClassNameForEntityName(node->entityName());
    } catch (const std::exception&) {
        helperClass = nullptr;
    }
    // Changed relationships are listed as a label followed by "changed" only when no helper class
    // is configured for the entity. The test looks at the configured name, so an entity whose
    // helper class could not be created does not get this list. A failed lookup counts as none
    // configured.
    if (!helperClass) {
        Ref<ZoArray> changedRelationships = node->changedRelationshipNames();
        for (const auto& r : *changedRelationships) {
            auto line = MAS::attributedString();
            if (Ref<AS> label = p->attributedStringLabelForRecordNode(node, static_cast<ZoString*>(r.get()), comparison))
                line->appendAttributedString(label);
            line->appendString(localized("changed"), p->changedTextAttributes());
            append(line);
        }
    }
    return any ? Ref<AS>(body) : nullptr;
}

// Joins up to three sections, for modified, added and deleted children in that order. Sections
// that come back null leave no line break behind. When all three are null the result is an empty
// text, not a null one.
Ref<AS> DefaultUIHelper::relationshipText(HarloRecordGraphNode* node, const ZoString* relationship, ZoSet* comparison) {
    auto* p = proxy();
    auto out = MAS::attributedString();
    bool any = false;
    for (int type : {HarloChangeTypeModify, HarloChangeTypeAdd, HarloChangeTypeDelete}) {
        Ref<AS> t = relationshipTextForChangeType(node, relationship, type, comparison);
        if (!t) continue;
        if (any) out->appendString(ZoStr("\n"), p->normalTextAttributes());
        out->appendAttributedString(t);
        any = true;
    }
    return out;
}

// Describes the children of a relationship that share one kind of change: a label such as "Added
// ...", then the text of each child. Without such children the result is null, apart from one case
// where an unchanged to-one relationship shows the record it points to.
Ref<AS> DefaultUIHelper::relationshipTextForChangeType(HarloRecordGraphNode* node, const ZoString* relationship,
                                                       int changeType, ZoSet* comparison) {
    auto* p = proxy();
    Ref<ZoArray> children = node->childNodesForRelationship(relationship, changeType);
    if (children->count() == 0) {
        bool toOne = false;
        try {
            toOne = HarloManager::sharedManager()->isToOneRelationshipName(relationship, node->entityName());
        } catch (const std::exception&) {
        }
        // The caller asks for each kind of change in turn, so this case is tied to the modify
        // pass. Tested in all three passes, the target would appear three times. The other two
        // kinds must be empty as well, because their children get sections of their own.
        if (changeType == HarloChangeTypeModify && toOne &&
            node->childNodesForRelationship(relationship, HarloChangeTypeAdd)->count() == 0 &&
            node->childNodesForRelationship(relationship, HarloChangeTypeDelete)->count() == 0) {
            // The property holds a list of record identifiers, which the node's record view
            // resolves to nodes. The last identifier that resolves wins: for r1 and r2 with a node
            // only for r1, the answer is r1. A missing or empty list, or a node without a record
            // view, gives null.
            auto targetOf = [&](HarloRecordGraphNode* n) -> Ref<HarloRecordGraphNode> {
                auto* ids = n ? cast<ZoArray>(n->record()->objectForKey(relationship)) : nullptr;
                if (!ids || ids->count() == 0 || !n->recordView()) return nullptr;
                Ref<ZoDictionary> nodes = n->recordView()->recordGraphNodesForRecordIdentifiers(ids);
                Ref<HarloRecordGraphNode> last;
                for (const auto& id : *ids)
                    if (auto* t = cast<HarloRecordGraphNode>(nodes->objectForKey(id.get()))) last = t;
                return last;
            };
            Ref<HarloRecordGraphNode> target = targetOf(node);
            if (!target) return nullptr;
            // The comparison nodes are followed along the same relationship, so the target is
            // compared with the other versions' targets and not with their parents.
            auto others = ZoMutableSet::set();
            if (comparison)
                comparison->forEach([&](ZoObject* o) {
                    if (auto t = targetOf(cast<HarloRecordGraphNode>(o))) others->addObject(t);
                });
            return p->relationshipIdentityStringForRecordNode(target, others);
        }
        return nullptr;
    }
    Ref<ZoString> parentRelationship;
    auto labelFor = [&]() {
        Ref<AS> label = p->attributedStringLabelForRecordNode(node, relationship, comparison);
        const char* format = changeType == HarloChangeTypeAdd ? "Added %@" : changeType == HarloChangeTypeDelete ? "Deleted %@" : "Modified %@";
        // The label's plain text fills the format, so "Phone: " on an added child gives "Added
        // Phone: ". A suppressed or null label leaves that place empty.
        Ref<ZoString> filled = ZoString::stringWithFormat(localized(format), label ? label->string().get() : ZoString::empty());
        auto m = MAS::attributedStringWithString(ZoStr("\n"));
        m->appendString(filled, p->labelTextAttributes());
        return m;
    };
    auto out = labelFor();
    auto texts = ZoMutableArray::array();
    for (const auto& c : *children) {
        auto* child = static_cast<HarloRecordGraphNode*>(c.get());
        // Gathers the counterparts of this child from the comparison nodes, matched by record
        // identifier. All three kinds of change are searched, so a child modified here can be
        // compared with the same record deleted elsewhere. Nodes without an identifier match
        // nothing.
        auto same = ZoMutableSet::set();
        if (comparison)
            comparison->forEach([&](ZoObject* o) {
                auto* other = cast<HarloRecordGraphNode>(o);
                if (!other) return;
                for (int t : {HarloChangeTypeAdd, HarloChangeTypeModify, HarloChangeTypeDelete}) {
                    Ref<ZoArray> others = other->childNodesForRelationship(relationship, t);
                    for (const auto& oc : *others) {
                        auto* n = static_cast<HarloRecordGraphNode*>(oc.get());
                        if (n->recordIdentifier() && child->recordIdentifier() &&
                            n->recordIdentifier()->isEqualToString(child->recordIdentifier()))
                            same->addObject(n);
                    }
                }
            });
        try {
            parentRelationship = HarloManager::sharedManager()->parentRelationshipNameForEntityName(child->entityName());
        } catch (const std::exception&) {
            parentRelationship = nullptr;
        }
        // The child is already listed under its parent, so the link back is removed from its
        // display keys. This must happen before the child's text is built, because that text is
        // made from those keys. It alters the node itself, and the shorter list stays in place
        // after this call.
        if (parentRelationship && child->displayKeys()->containsObject(parentRelationship)) {
            auto keys = ZoMutableArray::arrayWithArray(child->displayKeys());
            keys->removeObject(parentRelationship);
            child->setDisplayKeys(keys);
        }
        // Going through the proxy lets a helper for the child's entity take over. With the default
        // helper the call comes back to this code for the child's own relationships, one level
        // deeper.
        Ref<AS> t = p->attributedStringForRecordNode(child, same);
        if (t && t->length()) texts->addObject(t);
    }
    if (texts->count()) {
        out->appendString(ZoStr("\n"));
        bool first = true;
        for (const auto& t : *texts) {
            // Nothing precedes the first child. Between two children come a line break and the
            // child separator; as that separator is itself "\n", one blank line appears between
            // them.
            if (!first) {
                out->appendString(ZoStr("\n"), p->normalTextAttributes());
                if (Ref<AS> sep = p->childNodeSeparatorAttributedString()) out->appendAttributedString(sep);
            }
            out->appendAttributedString(static_cast<AS*>(t.get()));
            first = false;
        }
    } else {
        // There are children, but none of them gave any text. The placeholder follows the label on
        // the same line, in the changed style if the relationship is among the node's changed
        // keys.
        bool changed = node->changedKeys()->containsObject(relationship);
        out->appendString(localized("<empty>"), changed ? p->changedTextAttributes() : p->normalTextAttributes());
    }
    return out;
}

// ---- Categories ----

ZoObject* firstObject(const ZoArray* array) { return array ? array->firstObject() : nullptr; }

// Lists the items' descriptions as a phrase. Untranslated, two items give "A and B" and three give
// "A, B and C". One item is returned alone, and an empty or null array returns the default, which
// may itself be null.
Ref<ZoString> displayStringsWithDefaultString(const ZoArray* array, const ZoString* defaultString) {
    ZoUInteger n = array ? array->count() : 0;
    if (n == 0) return const_cast<ZoString*>(defaultString);
    auto item = [&](ZoUInteger i) { return (*array)[i]->description(); };
    if (n == 1) return item(0);
    Ref<ZoString> andFormat = hostLocalized("%@ and %@");
    if (n == 2) return ZoString::stringWithFormat(andFormat, item(0).get(), item(1).get());
    auto head = ZoMutableArray::array();
    // Stops one short of the end, because the last item goes into the "and" format separately.
    for (ZoUInteger i = 0; i + 1 < n; ++i) head->addObject(item(i));
    Ref<ZoString> joined = head->componentsJoinedByString(hostLocalized(", "));
    return ZoString::stringWithFormat(andFormat, joined.get(), item(n - 1).get());
}

// Accepts plain and attributed strings mixed, and raises an invalid-argument exception for
// anything else. A null array gives an empty text, and a null separator joins the pieces directly.
// Empty pieces still get their separators, so callers that do not want that must filter first, as
// identityString does.
Ref<AS> componentsJoinedByAttributedString(const ZoArray* array, const AS* separator) {
    auto out = MAS::attributedString();
    bool first = true;
    if (array)
        for (const auto& o : *array) {
            Ref<AS> piece;
            if (auto* a = cast<AS>(o.get())) piece = a;
            else if (auto* s = cast<ZoString>(o.get())) piece = text(s);
            else
                ZoException::raise(ZoInvalidArgumentException, "%@ only works with arrays of ZoString or ZoAttributedString values.",
                                   ZoStr("componentsJoinedByAttributedString:").get());
            if (!first && separator) out->appendAttributedString(separator);
            out->appendAttributedString(piece);
            first = false;
        }
    return out;
}

// Gives printable text for any value, null included. Binary data is summarised by its size and not
// by its content, so 12 bytes read "Data with length 12" when untranslated.
Ref<ZoString> hzd_description(const ZoObject* object) {
    if (!object) return ZoStr("(null)");
    if (auto* d = dynamic_cast<const ZoData*>(object)) {
        Ref<ZoString> format = localized("Data with length %d");
        if (!format) return ZoStr("bugger all");
        // The length is cast to int to match the %d in the format, since a variadic argument of
        // another width would be misread.
        return ZoString::stringWithFormat(format, static_cast<int>(d->length()));
    }
    return object->description();
}

}  // namespace syncui
