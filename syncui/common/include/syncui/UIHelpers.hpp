/*
 * Defines the types through which a record, a property or a relationship becomes display text.
 * HelperMessage names a call, HarloUIHelper has one virtual method for each message, and
 * HelperCallContext carries a message with its arguments and the functions that make the call.
 * HarloUIHelperProxy is the interface callers hold, HarloConcreteUIHelperProxy adds the lookup
 * dictionaries and helper references, and DefaultUIHelper builds text without knowing the schema's
 * own helpers. Helpers hand back plain objects while the proxy's text methods return attributed
 * strings, so a class check has to lie between the two.
 */
#pragma once
// Record display helpers: the helper protocol that schemas' helper classes
// answer, the shared proxy that finds helpers, calls them under guard and
// falls back to the default helper, and the default helper, which shows any
// record from the schema's display names and data types.
#include <functional>

#include "tressel/HarloRecordGraph.hpp"
#include "zo/ZoAttributedString.hpp"
#include "zo/ZoDictionary.hpp"

namespace syncui {

using tressel::HarloRecordGraphNode;

// The messages of the protocol. "Old" forms fill an out-argument and answer
// a boolean; "new" forms answer the result (null: none).
enum class HelperMessage {
    // Each message pairs with one virtual method of HarloUIHelper, so a new one needs an
    // enumerator here, a method there and a matching answers result in the helpers that handle it.
    IdentityOld,         // identityString:forRecordNode:withComparisonNodes:
    // The new form gets records as dictionaries plus the text attributes to use; the old form gets
    // graph nodes and no attributes.
    IdentityNew,         // attributedStringForIdentityPropertiesWithNames:inRecord:comparisonRecords:firstLineAttributes:secondLineAttributes:
    RelationshipIdentityOld,  // relationshipIdentityString:forRecordNode:withComparisonNodes:
    RecordOld,           // attributedString:forRecordNode:withComparisonNodes:
    OrderedNamesOld,     // orderedPropertyNames:forPropertyNames:forRecordNode:withComparisonNodes:
    PropertyOld,         // attributedString:forRecordNode:propertyName:withComparisonNodes:
    DependentOld,        // attributedString:forRecordNode:dependentPropertyNames:withComparisonNodes:
    PropertiesNew,       // attributedStringForPropertiesWithNames:inRecord:comparisonRecords:defaultAttributes:
    LabelOld,            // attributedStringLabel:forRecordNode:propertyName:withComparisonNodes:
};

// A UI helper. Results are objects: the proxy checks their class.
class HarloUIHelper : public zo::ZoObject {
    // Every method has a body that gives no result, so a subclass overrides just the ones it
    // supports. It must override answers to match, because the base denies every message.
    ZO_DECLARE_CLASS(HarloUIHelper)
public:
    HarloUIHelper() = default;
    // Which messages this helper answers.
    virtual bool answers(HelperMessage) const { return false; }

    // The base returns false and leaves the out-argument untouched, so read a result from an
    // old-form method only after it returned true.
    virtual bool identityString(zo::Ref<zo::ZoObject>*, HarloRecordGraphNode*, zo::ZoSet*) { return false; }
    // The arguments are, in order, the names, the record, the comparison records, the first-line
    // attributes and the second-line attributes. Three of them share the dictionary type, so a
    // swap compiles unnoticed.
    virtual zo::Ref<zo::ZoObject> attributedStringForIdentityPropertiesWithNames(zo::ZoArray*, zo::ZoDictionary*,
                                                                                 zo::ZoArray*, zo::ZoDictionary*,
                                                                                 zo::ZoDictionary*) {
        return nullptr;
    }
    virtual bool relationshipIdentityString(zo::Ref<zo::ZoObject>*, HarloRecordGraphNode*, zo::ZoSet*) { return false; }
    virtual bool attributedStringForRecordNodeWithComparisonNodes(zo::Ref<zo::ZoObject>*, HarloRecordGraphNode*,
                                                                  zo::ZoSet*) {
        return false;
    }
    virtual bool orderedPropertyNames(zo::Ref<zo::ZoObject>*, zo::ZoArray*, HarloRecordGraphNode*, zo::ZoSet*) {
        return false;
    }
    virtual bool attributedStringForRecordNodePropertyNameWithComparisonNodes(zo::Ref<zo::ZoObject>*,
                                                                              HarloRecordGraphNode*, zo::ZoString*,
                                                                              zo::ZoSet*) {
        return false;
    }
    virtual bool attributedStringForRecordNodeDependentPropertyNamesWithComparisonNodes(zo::Ref<zo::ZoObject>*,
                                                                                        HarloRecordGraphNode*,
                                                                                        zo::ZoArray*, zo::ZoSet*) {
        return false;
    }
    // The first dictionary is the record and the second the default attributes; the compiler
    // cannot tell them apart.
    virtual zo::Ref<zo::ZoObject> attributedStringForPropertiesWithNames(zo::ZoArray*, zo::ZoDictionary*, zo::ZoArray*,
                                                                         zo::ZoDictionary*) {
        return nullptr;
    }
    virtual bool attributedStringLabel(zo::Ref<zo::ZoObject>*, HarloRecordGraphNode*, zo::ZoString*, zo::ZoSet*) {
        return false;
    }
};

// Declared early because the abstract proxy's sharedProxy returns a pointer to this class, which
// itself derives from the abstract proxy and so must be defined after it.
class HarloConcreteUIHelperProxy;

// One guarded call of a helper.
struct HelperCallContext {
    // The object members are counted references, so the helper and the arguments stay alive as
    // long as the context does, even if the proxy drops its own reference during the call.
    zo::Ref<HarloUIHelper> helper;
    // The default is a real message, not a "none" value, so code that builds a context for another
    // call must set this.
    HelperMessage selector = HelperMessage::IdentityOld;
    // Helper results are typed as plain objects, so the wanted class travels with the call: an
    // attributed string for the text messages, an array for the ordering message.
    zo::ZoClass* expectedClass = nullptr;
    zo::Ref<zo::ZoString> entityName;
    zo::Ref<HarloRecordGraphNode> node;
    zo::Ref<zo::ZoSet> comparisonNodes;
    // The three name members serve different messages: one property for PropertyOld and LabelOld,
    // a group for DependentOld, and the list to sort for OrderedNamesOld.
    zo::Ref<zo::ZoString> propertyName;
    zo::Ref<zo::ZoArray> dependentPropertyNames;
    zo::Ref<zo::ZoArray> propertyNamesToOrder;
    // The call itself, and the one the default helper gets on fallback.
    std::function<zo::Ref<zo::ZoObject>(HarloUIHelper*, HelperCallContext&)> call;
    // Both functions take the same context by reference, so whatever the first call changes in it
    // is seen by the fallback. An empty std::function throws std::bad_function_call when invoked.
    std::function<zo::Ref<zo::ZoObject>(HarloUIHelper*, HelperCallContext&)> fallback;
};

// The abstract proxy: every method only says to use the concrete one.
class HarloUIHelperProxy : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloUIHelperProxy)
public:
    HarloUIHelperProxy() = default;
    // Making the proxy class gives a concrete proxy.
    static zo::Ref<HarloUIHelperProxy> alloc();
    // The process's shared (concrete) proxy.
    static HarloConcreteUIHelperProxy* sharedProxy();

    virtual zo::Ref<HarloUIHelper> uiHelperForClassName(const zo::ZoString* className);
    virtual zo::Ref<HarloUIHelper> uiHelperForEntityName(const zo::ZoString* entityName);
    // Property first, entity second: both are strings, so a swapped call compiles and looks up the
    // wrong thing.
    virtual zo::Ref<HarloUIHelper> uiHelperForPropertyName(const zo::ZoString* propertyName, const zo::ZoString* entityName);
    virtual zo::Ref<HarloUIHelper> uiHelperForPropertyNames(const zo::ZoArray* propertyNames, const zo::ZoString* entityName);
    virtual zo::Ref<zo::ZoAttributedString> identityStringForRecordNode(HarloRecordGraphNode* node, zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoAttributedString> identityStringIgnoringDefaultUIHelperForRecordNode(HarloRecordGraphNode* node,
                                                                                             zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoAttributedString> relationshipIdentityStringForRecordNode(HarloRecordGraphNode* node,
                                                                                  zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoAttributedString> attributedStringForRecordNode(HarloRecordGraphNode* node, zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoArray> orderedPropertyNamesForPropertyNames(const zo::ZoArray* names, HarloRecordGraphNode* node,
                                                                      zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoAttributedString> attributedStringForRecordNodePropertyName(HarloRecordGraphNode* node,
                                                                                    const zo::ZoString* propertyName,
                                                                                    zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoAttributedString> attributedStringForRecordNodeDependentPropertyNames(
        HarloRecordGraphNode* node, const zo::ZoArray* names, zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoAttributedString> attributedStringLabelForRecordNode(HarloRecordGraphNode* node,
                                                                             const zo::ZoString* propertyName,
                                                                             zo::ZoSet* comparison);
    virtual zo::Ref<zo::ZoDictionary> identityStringFirstLineAttributes();
    virtual zo::Ref<zo::ZoDictionary> identityStringSecondLineAttributes();
    virtual zo::Ref<zo::ZoAttributedString> identitySeparatorAttributedString();
    virtual zo::Ref<zo::ZoDictionary> labelTextAttributes();
    virtual zo::Ref<zo::ZoAttributedString> labelTextSeparator();
    virtual zo::Ref<zo::ZoDictionary> normalTextAttributes();
    virtual zo::Ref<zo::ZoDictionary> changedTextAttributes();
    virtual zo::Ref<zo::ZoObject> changedTextColor();
    virtual zo::Ref<zo::ZoAttributedString> childNodeSeparatorAttributedString();
    virtual zo::Ref<zo::ZoString> removeLabelObject();
    virtual zo::Ref<zo::ZoObject> bundleCallWrapper(HelperCallContext& context);
    virtual zo::Ref<zo::ZoObject> bundleCallWrapperIgnoringDefaultUIHelper(HelperCallContext& context);
};

// A forward declaration is enough for the accessors below. The member that holds the default
// helper is typed as the base class HarloUIHelper, so turning it back into a DefaultUIHelper needs
// the full definition and cannot be done inline here.
class DefaultUIHelper;

// Overrides every virtual method of the abstract proxy; a method added there needs an override
// here too, or the shared proxy gets the abstract body.
class HarloConcreteUIHelperProxy : public HarloUIHelperProxy {
    ZO_DECLARE_CLASS(HarloConcreteUIHelperProxy)
public:
    HarloConcreteUIHelperProxy();
    // Every class lookup answers the test helper.
    static zo::Ref<HarloConcreteUIHelperProxy> initWithTestUIHelper(HarloUIHelper* helper);

    // Returns a borrowed pointer. Take a Ref to keep the helper beyond a later setDefaultUIHelper.
    DefaultUIHelper* defaultUIHelper() const;
    void setDefaultUIHelper(DefaultUIHelper* helper);

    zo::Ref<HarloUIHelper> uiHelperForClassName(const zo::ZoString* className) override;
    zo::Ref<HarloUIHelper> uiHelperForEntityName(const zo::ZoString* entityName) override;
    zo::Ref<HarloUIHelper> uiHelperForPropertyName(const zo::ZoString* propertyName, const zo::ZoString* entityName) override;
    zo::Ref<HarloUIHelper> uiHelperForPropertyNames(const zo::ZoArray* propertyNames, const zo::ZoString* entityName) override;
    zo::Ref<zo::ZoAttributedString> identityStringForRecordNode(HarloRecordGraphNode* node, zo::ZoSet* comparison) override;
    zo::Ref<zo::ZoAttributedString> identityStringIgnoringDefaultUIHelperForRecordNode(HarloRecordGraphNode* node,
                                                                                     zo::ZoSet* comparison) override;
    zo::Ref<zo::ZoAttributedString> relationshipIdentityStringForRecordNode(HarloRecordGraphNode* node,
                                                                          zo::ZoSet* comparison) override;
    zo::Ref<zo::ZoAttributedString> attributedStringForRecordNode(HarloRecordGraphNode* node, zo::ZoSet* comparison) override;
    zo::Ref<zo::ZoArray> orderedPropertyNamesForPropertyNames(const zo::ZoArray* names, HarloRecordGraphNode* node,
                                                              zo::ZoSet* comparison) override;
    zo::Ref<zo::ZoAttributedString> attributedStringForRecordNodePropertyName(HarloRecordGraphNode* node,
                                                                            const zo::ZoString* propertyName,
                                                                            zo::ZoSet* comparison) override;
    zo::Ref<zo::ZoAttributedString> attributedStringForRecordNodeDependentPropertyNames(HarloRecordGraphNode* node,
                                                                                      const zo::ZoArray* names,
                                                                                      zo::ZoSet* comparison) override;
    zo::Ref<zo::ZoAttributedString> attributedStringLabelForRecordNode(HarloRecordGraphNode* node,
                                                                     const zo::ZoString* propertyName,
                                                                     zo::ZoSet* comparison) override;
    // Null means that this class supplies no attributes for the line, so callers must accept a
    // null dictionary here and from the other style getters.
    zo::Ref<zo::ZoDictionary> identityStringFirstLineAttributes() override { return nullptr; }
    // Goes through the virtual normalTextAttributes, so a subclass that overrides only that method
    // also changes the second identity line. In this class both are null.
    zo::Ref<zo::ZoDictionary> identityStringSecondLineAttributes() override { return normalTextAttributes(); }
    zo::Ref<zo::ZoAttributedString> identitySeparatorAttributedString() override { return nullptr; }
    zo::Ref<zo::ZoDictionary> labelTextAttributes() override { return nullptr; }
    zo::Ref<zo::ZoAttributedString> labelTextSeparator() override;
    zo::Ref<zo::ZoDictionary> normalTextAttributes() override { return nullptr; }
    zo::Ref<zo::ZoDictionary> changedTextAttributes() override { return nullptr; }
    // The changed-text attributes and this colour are separate overrides, so a subclass that wants
    // changed values to stand out has to keep the two in agreement itself.
    zo::Ref<zo::ZoObject> changedTextColor() override { return nullptr; }
    zo::Ref<zo::ZoAttributedString> childNodeSeparatorAttributedString() override;
    zo::Ref<zo::ZoString> removeLabelObject() override;
    zo::Ref<zo::ZoObject> bundleCallWrapper(HelperCallContext& context) override;
    zo::Ref<zo::ZoObject> bundleCallWrapperIgnoringDefaultUIHelper(HelperCallContext& context) override;

private:
    // Success is reported apart from the result, because null is a valid answer of the new-form
    // messages ("none") and so cannot by itself signal a failed call.
    bool guardedCall(HelperCallContext& context, zo::Ref<zo::ZoObject>* result);
    // Receives only the node and the comparison set, so the caller still has to fill in the
    // selector, the expected class, any names and the two functions.
    HelperCallContext context(HarloRecordGraphNode* node, zo::ZoSet* comparison);
    // These dictionaries belong to the instance, so a proxy made with a test helper shares no
    // entries with the process's shared proxy.
    zo::Ref<zo::ZoMutableDictionary> helpersByClassName_ = zo::ZoMutableDictionary::dictionary();
    zo::Ref<zo::ZoMutableDictionary> helpersByEntity_ = zo::ZoMutableDictionary::dictionary();
    // The property lookup takes the entity as well, since two entities can have a property of the
    // same name with different helpers; entries here must keep such properties apart.
    zo::Ref<zo::ZoMutableDictionary> helpersByProperty_ = zo::ZoMutableDictionary::dictionary();
    // This reference and the two after it have no initializer, so each is null until the
    // constructor or later code sets it. A null test helper is the normal state outside tests.
    zo::Ref<HarloUIHelper> defaultHelper_;
    zo::Ref<HarloUIHelper> testHelper_;
    zo::Ref<zo::ZoAttributedString> childSeparator_;
};

class DefaultUIHelper : public HarloUIHelper {
    ZO_DECLARE_CLASS(DefaultUIHelper)
public:
    DefaultUIHelper() = default;
    static DefaultUIHelper* sharedInstance();
    // This class overrides the seven old-form methods and neither of the new-form ones. Answering
    // true for IdentityNew or PropertiesNew would lead callers to the base bodies, which return
    // null.
    bool answers(HelperMessage m) const override;

    bool identityString(zo::Ref<zo::ZoObject>* out, HarloRecordGraphNode* node, zo::ZoSet* comparison) override;
    bool relationshipIdentityString(zo::Ref<zo::ZoObject>* out, HarloRecordGraphNode* node, zo::ZoSet* comparison) override;
    bool attributedStringForRecordNodeWithComparisonNodes(zo::Ref<zo::ZoObject>* out, HarloRecordGraphNode* node,
                                                          zo::ZoSet* comparison) override;
    bool orderedPropertyNames(zo::Ref<zo::ZoObject>* out, zo::ZoArray* names, HarloRecordGraphNode* node,
                              zo::ZoSet* comparison) override;
    bool attributedStringForRecordNodePropertyNameWithComparisonNodes(zo::Ref<zo::ZoObject>* out,
                                                                      HarloRecordGraphNode* node,
                                                                      zo::ZoString* propertyName,
                                                                      zo::ZoSet* comparison) override;
    bool attributedStringForRecordNodeDependentPropertyNamesWithComparisonNodes(zo::Ref<zo::ZoObject>* out,
                                                                                HarloRecordGraphNode* node,
                                                                                zo::ZoArray* names,
                                                                                zo::ZoSet* comparison) override;
    bool attributedStringLabel(zo::Ref<zo::ZoObject>* out, HarloRecordGraphNode* node, zo::ZoString* propertyName,
                               zo::ZoSet* comparison) override;

    // The schema's identity keys of the entity.
    zo::Ref<zo::ZoSet> identityKeysForEntityName(const zo::ZoString* entityName);

    // Passed to valueText for each value, so the same value can appear plain in one text and
    // marked as an identifier or as changed in another.
    enum class Style { Normal, Identifier, Changed };
    // The text of one value of a property (null: nothing to show).
    zo::Ref<zo::ZoAttributedString> valueText(zo::ZoObject* value, const zo::ZoString* propertyName,
                                              const zo::ZoString* entityName, Style style);

private:
    // The keys arrive as an ordered array, while identityKeysForEntityName gives a set, so
    // identity keys need to be put in order before they get here.
    zo::Ref<zo::ZoAttributedString> keyedBody(HarloRecordGraphNode* node, const zo::ZoArray* keys,
                                              zo::ZoSet* comparison, const zo::ZoAttributedString* joiner);
    zo::Ref<zo::ZoAttributedString> relationshipText(HarloRecordGraphNode* node, const zo::ZoString* relationship,
                                                     zo::ZoSet* comparison);
    // Narrows relationshipText to one kind of change. The change type is a plain int, so the
    // compiler does not check that a caller passes a meaningful value.
    zo::Ref<zo::ZoAttributedString> relationshipTextForChangeType(HarloRecordGraphNode* node,
                                                                  const zo::ZoString* relationship, int changeType,
                                                                  zo::ZoSet* comparison);
};

// Categories on base classes.
zo::ZoObject* firstObject(const zo::ZoArray* array);
// "a", "a and b", "a, b and c" (the default string for none).
zo::Ref<zo::ZoString> displayStringsWithDefaultString(const zo::ZoArray* array, const zo::ZoString* defaultString);
// Raises ZoInvalidArgumentException for elements that are no (attributed) text.
zo::Ref<zo::ZoAttributedString> componentsJoinedByAttributedString(const zo::ZoArray* array,
                                                                   const zo::ZoAttributedString* separator);
// A free function, because C++ cannot add a method to ZoObject from outside its class.
zo::Ref<zo::ZoString> hzd_description(const zo::ZoObject* object);

}  // namespace syncui
