#pragma once
// The conduit's record filters: what a sync client's filters may keep away
// from the phone. The framework keeps them as keyed archives, decodes them
// and asks them on its own threads, so every filter is immutable after it
// is made, except the contact global group filter's list of contacts that
// came from the phone, which it keeps under a lock of its own.
//
// Filters that depend on a running sync (the global-container, global
// group and old-event filters) keep only the client identifier and look
// the running conduit manager up at each decision; with no sync of that
// client running they decide as with no manager.
//
// Two filters are equal to nothing, themselves included: filters go in
// lists, never in hashed sets.

#include <mutex>
#include <vector>

#include "tressel/HarloFiltering.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoCoder.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace engine {
class SyncConduitManager;
}

namespace shaping {

// The filter classes and the value classes their archives hold, as the
// framework's restricted decoding is given them.
std::vector<zo::ZoClass*> QLOSyncFilterClasses();

// ---- The common base and its generic subclasses ----

class QLOSyncFilterCommon : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncFilterCommon)
public:
    QLOSyncFilterCommon() = default;
    // None: no entity; a list: kept; anything else: a one-element list.
    static zo::Ref<QLOSyncFilterCommon> initWithEntityNames(zo::ZoObject* entityNames);

    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    // Exactly the same class and the same entities in the same order.
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override { return _entities; }
    // Raises "NotImplementedInSubClass".
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

protected:
    void setEntityNames(zo::ZoObject* entityNames);
    // The "%s on %@\n%@" line of every decision; answers the verdict.
    bool logged(bool verdict, const zo::ZoString* identifier, const zo::ZoDictionary* record) const;
    zo::Ref<zo::ZoString> baseDescription() const { return QLOSyncFilterCommon::description(); }

    zo::Ref<zo::ZoArray> _entities;
};

class QLOSyncFilterByContainer : public QLOSyncFilterCommon {
    ZO_DECLARE_CLASS(QLOSyncFilterByContainer)
public:
    QLOSyncFilterByContainer() = default;
    static zo::Ref<QLOSyncFilterByContainer> initWithEntityNamesBackRelationKeyParentId(zo::ZoObject* entityNames,
                                                                                      const zo::ZoString* backRel,
                                                                                      const zo::ZoString* parentId);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    // Never, not even the receiver itself.
    bool isEqual(const zo::ZoObject*) const override { return false; }
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoString> _backRel;
    zo::Ref<zo::ZoString> _parentId;
};

class QLOSyncFilterHasRelation : public QLOSyncFilterCommon {
    ZO_DECLARE_CLASS(QLOSyncFilterHasRelation)
public:
    QLOSyncFilterHasRelation() = default;
    static zo::Ref<QLOSyncFilterHasRelation> initWithEntityNamesRelationKey(zo::ZoObject* entityNames,
                                                                            const zo::ZoString* relationKey);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoString> _relationKey;
};

class QLOSyncFilterByID : public QLOSyncFilterCommon {
    ZO_DECLARE_CLASS(QLOSyncFilterByID)
public:
    QLOSyncFilterByID() = default;
    static zo::Ref<QLOSyncFilterByID> initWithEntityNamesIdsToFilter(zo::ZoObject* entityNames,
                                                                     const zo::ZoSet* idsToFilter);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoSet> _idsToFilter;
};

class QLOSyncFilterRefuseAll : public QLOSyncFilterCommon {
    ZO_DECLARE_CLASS(QLOSyncFilterRefuseAll)
public:
    QLOSyncFilterRefuseAll() = default;
    static zo::Ref<QLOSyncFilterRefuseAll> initWithEntityNames(zo::ZoObject* entityNames);
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
};

class QLOSyncFilterByGlobalContainer : public QLOSyncFilterCommon {
    ZO_DECLARE_CLASS(QLOSyncFilterByGlobalContainer)
public:
    QLOSyncFilterByGlobalContainer() = default;
    static zo::Ref<QLOSyncFilterByGlobalContainer> initWithEntityNamesBackRelationKeyParentIdWithClientID(
        zo::ZoObject* entityNames, const zo::ZoString* backRel, const zo::ZoString* parentId,
        const zo::ZoString* clientID);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    // Reads the archive only, on the calling thread: the manager is looked
    // up at each decision.
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoString> _backRel;
    zo::Ref<zo::ZoString> _parentId;
    zo::Ref<zo::ZoString> _clientID;
};

// ---- Contact filters ----

class QLOSyncFilterEmptyContact : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncFilterEmptyContact)
public:
    QLOSyncFilterEmptyContact() = default;
    void encodeWithCoder(zo::ZoCoder*) const override {}
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
};

// Kept so that archives of an earlier version still decode: accepts
// everything.
class QLOSyncContactGroupFilter : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncContactGroupFilter)
public:
    QLOSyncContactGroupFilter() = default;
    void encodeWithCoder(zo::ZoCoder*) const override {}
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject*) const override { return false; }
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;
};

class QLOSyncContactGlobalGroupFilter : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncContactGlobalGroupFilter)
public:
    QLOSyncContactGlobalGroupFilter() = default;
    static zo::Ref<QLOSyncContactGlobalGroupFilter> initWithClientIdentifierAllowedGroups(
        const zo::ZoString* clientIdentifier, const zo::ZoSet* allowedGroups);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    // The same class and allowed groups; the client identifier is not compared.
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    // The contacts that came from the phone in the running sync, or none.
    zo::Ref<zo::ZoSet> contactsFromPhone(engine::SyncConduitManager* manager);

    zo::Ref<zo::ZoString> _clientIdentifier;
    zo::Ref<zo::ZoSet> _allowedGroups;
    // Taken from a running manager's published list, and taken again when
    // a later sync publishes another one.
    std::mutex _notToFilerLock;
    zo::Ref<zo::ZoSet> _notToFiler;
    zo::Ref<zo::ZoObject> _notToFilerSource;
    bool _notToFilerLoaded = false;
};

// ---- Event and task filters ----

class QLOSyncFilterBrokenEvent : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncFilterBrokenEvent)
public:
    QLOSyncFilterBrokenEvent() = default;
    void encodeWithCoder(zo::ZoCoder*) const override {}
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
};

class QLOSyncEventFilterWindow : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncEventFilterWindow)
public:
    QLOSyncEventFilterWindow() = default;
    // At least one bound (a broken invariant otherwise); none is unbounded.
    static zo::Ref<QLOSyncEventFilterWindow> initWithStartDateEndDate(const zo::ZoDate* startDate,
                                                                      const zo::ZoDate* endDate);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    // An archive without either bound refuses everything.
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoDate> _startDate;
    zo::Ref<zo::ZoDate> _endDate;
};

class QLOSynctFilterOldEvent : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSynctFilterOldEvent)
public:
    QLOSynctFilterOldEvent() = default;
    // Both are needed (a broken invariant otherwise).
    static zo::Ref<QLOSynctFilterOldEvent> initWithDateClientId(const zo::ZoDate* date, const zo::ZoString* clientId);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    // An archive without reference date refuses everything.
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    // Never equal when the receiver has no client identifier (an archive of
    // an earlier version).
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoDate> _referenceDate;
    zo::Ref<zo::ZoString> _clientId;
};

class QLOSyncTaskFilterCompleted : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncTaskFilterCompleted)
public:
    QLOSyncTaskFilterCompleted() = default;
    // A date is needed (a broken invariant otherwise).
    static zo::Ref<QLOSyncTaskFilterCompleted> initWithDate(const zo::ZoDate* date);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    // An archive without date refuses everything.
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoDate> _date;
};

class QLOSyncEventFilterAllDay : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncEventFilterAllDay)
public:
    QLOSyncEventFilterAllDay() = default;
    void encodeWithCoder(zo::ZoCoder*) const override {}
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
};

// ---- Field-value filters ----

class QLOSyncMalformedEmailFilter : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncMalformedEmailFilter)
public:
    QLOSyncMalformedEmailFilter() { _setup(); }
    void encodeWithCoder(zo::ZoCoder*) const override {}
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;

private:
    void _setup();
    zo::Ref<zo::ZoCharacterSet> _characterSetForbidden;
};

class QLOSyncFaxFilter : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncFaxFilter)
public:
    QLOSyncFaxFilter() = default;
    void encodeWithCoder(zo::ZoCoder*) const override {}
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
};

class QLOSyncMotorolaPhoneFilter : public tressel::HarloFiltering {
    ZO_DECLARE_CLASS(QLOSyncMotorolaPhoneFilter)
public:
    QLOSyncMotorolaPhoneFilter();
    // The set, as one object without a key.
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    // A missing object, or one that is no character set, builds the set anew.
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool isEqual(const zo::ZoObject* other) const override;
    zo::ZoUInteger hash() const override;
    zo::Ref<zo::ZoArray> supportedEntityNames() const override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;

private:
    zo::Ref<zo::ZoCharacterSet> _junkCharacterSet;
};

class QLOSyncExcludeRecordValueFilter : public QLOSyncFilterCommon {
    ZO_DECLARE_CLASS(QLOSyncExcludeRecordValueFilter)
public:
    QLOSyncExcludeRecordValueFilter() = default;
    // The table is kept, not copied; it is walked in its stored order.
    static zo::Ref<QLOSyncExcludeRecordValueFilter> initWithEntityNamesValuesForKeys(zo::ZoObject* entityNames,
                                                                                     zo::ZoDictionary* valuesForKeys);
    void encodeWithCoder(zo::ZoCoder* coder) const override;
    // An archive without table refuses everything.
    zo::Ref<zo::ZoObject> initWithCoder(zo::ZoCoder* coder) override;
    bool shouldApplyRecord(zo::ZoDictionary* record, zo::ZoString* recordIdentifier) override;
    zo::Ref<zo::ZoString> description() const override;

private:
    zo::Ref<zo::ZoDictionary> _valuesForKeys;
};

}  // namespace shaping
