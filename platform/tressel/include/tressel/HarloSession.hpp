#pragma once
// A sync session of one client over some entities: negotiation, push,
// mingle (on a framework thread), pull with the client's answers, commit.
// The truth file changes only when the session commits
// (clientCommittedAcceptedChanges, finishSyncing), each time in one
// transaction applied onto the truth as it then stands; a cancel, an
// expired lease or a dead process keeps nothing.
//
// Callbacks (the begin's and the prepare's) come once, through the main
// thread's run loop in the common modes, or straight from the framework's
// thread when callsBackFromFrameworkThread is set (for hosts whose main
// run loop does not turn).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tressel/HarloClient.hpp"
#include "tressel/HarloRecordSnapshot.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoDictionary.hpp"

namespace tressel {

// Raised by every call of a cancelled session but isCancelled.
extern const zo::ZoConstantString HarloSessionCancelledException;

enum HarloChangeType : zo::ZoInteger {
    HarloChangeTypeAdd = 1,
    HarloChangeTypeModify = 2,
    HarloChangeTypeDelete = 3,
};

// One change to pull: the record in the client's identifiers (none for a
// deletion) and, under HarloChangePropertyNameKey, the properties it changes.
class HarloChange : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloChange)
public:
    HarloChange() = default;
    zo::ZoInteger type() const { return type_; }
    zo::ZoDictionary* record() const { return record_; }
    zo::ZoString* recordIdentifier() const { return recordIdentifier_; }
    zo::ZoArray* changes() const { return changes_; }
    zo::Ref<zo::ZoString> description() const override;

private:
    friend class HarloSession;
    friend class HarloChangeEnumerator;
    friend struct HarloSessionImpl;
    zo::ZoInteger type_ = HarloChangeTypeAdd;
    zo::Ref<zo::ZoDictionary> record_;
    zo::Ref<zo::ZoString> recordIdentifier_;
    zo::Ref<zo::ZoArray> changes_;
    // The framework's side.
    zo::Ref<zo::ZoString> truthIdentifier_;
    zo::Ref<zo::ZoString> entityName_;
    zo::Ref<zo::ZoDictionary> pulled_;  // what it offers, in truth identifiers
    std::int64_t sequence_ = 0;
    bool answered_ = false;
};

class HarloSession;

// The changes of some entities, in order; changes that arrive during the
// pull (a record lost with replace) are met before the end.
class HarloChangeEnumerator : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloChangeEnumerator)
public:
    HarloChangeEnumerator() = default;
    // None at the end.
    zo::Ref<HarloChange> nextObject();
    zo::Ref<zo::ZoArray> allObjects();

private:
    friend class HarloSession;
    zo::Ref<HarloSession> session_;
    zo::Ref<zo::ZoSet> entities_;
    size_t next_ = 0;
};

struct HarloSessionImpl;

class HarloSession : public zo::ZoObject {
    ZO_DECLARE_CLASS(HarloSession)
public:
    enum State : int { Negotiating, Pushing, Mingling, Pulling, Finished, Cancelled };
    using BeginCallback = std::function<void(HarloClient* client, HarloSession* session)>;
    using PrepareCallback = std::function<void(HarloClient* client, HarloSession* session)>;

    HarloSession();
    ~HarloSession() override;

    // Begins of this client still in flight in this process call back with
    // no session.
    static void cancelPreviousBeginSessionWithClient(HarloClient* client);
    // Asks for a session in the background; the target is sent the selector
    // with the client and the session, or none when the client is unknown,
    // syncing is disabled, or another living process (or this one) holds a
    // session of it. A session of a dead process is dropped. Raises only for
    // a fault of the plan.
    static void beginSessionInBackgroundWithClient(HarloClient* client, const zo::ZoArray* entityNames,
                                                   zo::ZoObject* target, std::string_view selector);
    static void beginSessionInBackgroundWithClient(HarloClient* client, const zo::ZoArray* entityNames,
                                                   BeginCallback callback);

    // Callbacks straight from the framework's thread instead of the main run loop.
    static void setCallsBackFromFrameworkThread(bool direct);
    static bool callsBackFromFrameworkThread();
    // How long a session lives without a call (ping renews it); 120 s.
    static void setLeaseDuration(double seconds);
    static double leaseDuration();

    HarloClient* client() const;
    zo::ZoArray* entityNames() const;
    State state() const;

    // Negotiation.
    bool shouldPushChangesForEntityName(const zo::ZoString* entityName);
    bool shouldPullChangesForEntityName(const zo::ZoString* entityName);
    bool shouldPushAllRecordsForEntityName(const zo::ZoString* entityName);
    bool shouldReplaceAllRecordsOnClientForEntityName(const zo::ZoString* entityName);
    void clientWantsToPushAllRecordsForEntityNames(const zo::ZoArray* entityNames);
    // The client holds nothing of those entities any more.
    void clientDidResetEntityNames(const zo::ZoArray* entityNames);

    // Push. A push after the mingle raises ZoInternalInconsistencyException.
    void pushChangesFromRecord(const zo::ZoDictionary* record, const zo::ZoString* recordIdentifier);
    // The defaulted properties only fill a value the truth lacks.
    void pushChangesFromRecordWithIdentifierWithDefaultedPropertyValues(const zo::ZoDictionary* record,
                                                                        const zo::ZoString* recordIdentifier,
                                                                        const zo::ZoArray* defaultedProperties);
    void deleteRecordWithIdentifier(const zo::ZoString* recordIdentifier);
    // Old -> new identifiers of records the client holds or was offered;
    // unknown ones are ignored, a new identifier already in use raises
    // ZoInvalidArgumentException. An empty map opens the push.
    void clientChangedRecordIdentifiers(const zo::ZoDictionary* identifierMap);

    // Mingles on a framework thread, then calls back with the session, or
    // none when the mingle failed or the session was cancelled.
    void prepareToPullChangesInBackgroundForEntityNames(const zo::ZoArray* entityNames, zo::ZoObject* target,
                                                        std::string_view selector);
    void prepareToPullChangesInBackgroundForEntityNames(const zo::ZoArray* entityNames, PrepareCallback callback);
    // The records of the session's entities as the session sees them, in the
    // client's identifiers (records it does not hold under the framework's).
    zo::Ref<HarloRecordSnapshot> snapshotOfRecordsInTruth();
    zo::Ref<HarloChangeEnumerator> changeEnumeratorForEntityNames(const zo::ZoArray* entityNames);

    // Answers.
    void clientAcceptedChangesForRecordWithIdentifier(const zo::ZoString* recordIdentifier,
                                                      const zo::ZoDictionary* formattedRecord,
                                                      const zo::ZoString* newRecordIdentifier);
    void clientRefusedChangesForRecordWithIdentifier(const zo::ZoString* recordIdentifier);
    // With replace the record comes back in this sync's pull; without, it
    // is not offered again until it changes.
    void clientLostRecordWithIdentifier(const zo::ZoString* recordIdentifier, bool shouldReplaceOnNextSync);
    zo::Ref<zo::ZoObject> clientInfoForRecordWithIdentifier(const zo::ZoString* recordIdentifier);
    void setClientInfo(zo::ZoObject* info, const zo::ZoString* recordIdentifier);

    // End.
    void clientCommittedAcceptedChanges();
    void finishSyncing();
    void cancelSyncing();
    bool isCancelled() const;
    void ping();

    zo::Ref<zo::ZoString> description() const override;

    // The framework's own side of the session.
    HarloSessionImpl* impl() const { return d_.get(); }

private:
    friend class HarloChangeEnumerator;
    friend struct HarloSessionImpl;
    std::unique_ptr<HarloSessionImpl> d_;
};

}  // namespace tressel
