/*
 * Carries sync messages between a computer and a device. On the way out, the request functions
 * give a message name and parameters to send, which writes them, usually asks for the next read,
 * and then records the new state on the connection. On the way in, _SyncHandleIncomingMessage,
 * registered when the connection is created, finds the name in a table, checks the parameters and
 * calls the matching entry of the caller's callback table. It finds that table through the
 * protocol context that SDCreateConnection allocates and SDDeleteConnection frees. The context
 * keeps a pointer to the table, so the table must outlive the connection.
 */
#include "synctool/SyncWendrelConnection.hpp"

#include <cstring>
#include <string_view>

#include "zo/ZoException.hpp"

namespace synctool {

using namespace wendrel;
using zo::cast;
using zo::ZoConstantString;
using zo::ZoStr;

const ZoConstantString SDNoDeviceAnchor{"---"};
const ZoConstantString SDDataClassCleared{"---DATACLASS_CLEARED---"};
const ZoConstantString HostVersion{"HostVersion"};
const ZoConstantString SDSyncTypeFast{"SDSyncTypeFast"};
const ZoConstantString SDSyncTypeSlow{"SDSyncTypeSlow"};
const ZoConstantString SDSyncTypeReset{"SDSyncTypeReset"};
const ZoConstantString SyncWendrelEntityNamesKey{"SyncWendrelEntityNamesKey"};
const ZoConstantString SyncWendrelAllRecordsOfPulledEntityTypeSentKey{"SyncWendrelAllRecordsOfPulledEntityTypeSentKey"};
const ZoConstantString SDDeviceInfoPeerIdentifier{"SDDeviceInfoPeerIdentifier"};

#define SD_LOG(level, ...) ::wendrel::_WRLog(__FILE__, __func__, level, __VA_ARGS__)

int32_t SDCreateConnection(int32_t flag, const SyncWendrelCallbacks* callbacks, void* context,
                           WendrelConnectionRef* connection, Ref<ZoString>* error) {
    if (!callbacks || !connection) return WRSetStatus(error, kWRErrorInvalidArgument, ZoStr("No callbacks given"));
    // The caller's table goes in by address, twice, because the incoming handler picks between a
    // common and a computer table and here one table plays both parts.
    auto* protocol = new SyncWendrelProtocolContext{callbacks, nullptr, callbacks};
    int32_t status = _WRCreateWendrelConnectionForComputer(flag, &callbacks->connection, context, connection, protocol,
                                                           _SyncHandleIncomingMessage, kSyncWendrelProtocolVersion,
                                                           error);
    // On failure there is no connection through which SDDeleteConnection could later reach the
    // context, so it is freed here.
    if (status != 0) delete protocol;
    return status;
}

int32_t SDDeleteConnection(WendrelConnectionRef connection, Ref<ZoString>* error) {
    // The context is reachable only through the connection, so the pointer has to be fetched
    // before the connection is deleted. It is freed after that call returns, because the incoming
    // handler reads it. Deleting a null context does nothing.
    auto* protocol = static_cast<SyncWendrelProtocolContext*>(WRGetWendrelConnectionProtocolContext(connection));
    int32_t status = WRDeleteWendrelConnection(connection, error);
    delete protocol;
    return status;
}

namespace {

// Returns true when the call is refused, with the reason already stored in error. A null
// connection is refused in the same way, which keeps send from dereferencing it.
bool refuseOnDevice(WendrelConnectionRef connection, const char* function, Ref<ZoString>* error) {
    if (connection && connection->isComputer) return false;
    WRSetStatus(error, kWRErrorNotAllowed, ZoString::stringWithFormat("%s: Device cannot call this method", function));
    return true;
}

// Returns the first nonzero status and leaves connection->state as it was in that case. The state
// changes after the write, and the read if one is wanted, have both been accepted.
int32_t send(WendrelConnectionRef connection, const char* name, std::initializer_list<const ZoObject*> params,
             int32_t state, bool readAfter, Ref<ZoString>* error) {
    std::vector<ZoObject*> list;
    // Null parameters are kept, so the later ones hold their positions. The list has plain
    // pointers without ownership, so the caller's objects must live until the write call returns.
    for (auto* p : params) list.push_back(const_cast<ZoObject*>(p));
    int32_t status = _WRRequestWrite(connection, ZoStr(name), static_cast<int32_t>(list.size()), list.data(), error);
    if (status != 0) return status;
    if (readAfter) {
        // Asks for the next incoming message, since these requests expect the device to answer.
        status = _WRRequestRead(connection, error);
        if (status != 0) return status;
    }
    connection->state = state;
    return 0;
}

}  // namespace

// Expands to the whole body of a request function: the refusal check, then a return of send. It
// uses the local names connection and error, so both must exist under those names where it is
// used, and code placed after it would not run.
#define SD_REQUEST(function, name, state, ...)                              \
    if (refuseOnDevice(connection, function, error)) return kWRErrorNotAllowed; \
    return send(connection, name, {__VA_ARGS__}, state, true, error)

int32_t SDSyncDataClassWithDevice(WendrelConnectionRef connection, const ZoString* dataClass,
                                  const ZoString* lastDeviceAnchor, const ZoString* nextComputerAnchor,
                                  const ZoNumber* version, const ZoDictionary* info, Ref<ZoString>* error) {
    SD_REQUEST("SDSyncDataClassWithDevice", "SDMessageSyncDataClassWithDevice", kSDStateSyncDataClass, dataClass,
               lastDeviceAnchor, nextComputerAnchor, version, info);
}
int32_t SDClearAllRecordsOnDevice(WendrelConnectionRef connection, const ZoString* dataClass,
                                  const ZoString* resetAnchor, Ref<ZoString>* error) {
    SD_REQUEST("SDClearAllRecordsOnDevice", "SDMessageClearAllRecordsOnDevice", kSDStateClearAllRecords, dataClass,
               resetAnchor);
}
int32_t SDGetChangesFromDevice(WendrelConnectionRef connection, const ZoString* dataClass, Ref<ZoString>* error) {
    SD_REQUEST("SDGetChangesFromDevice", "SDMessageGetChangesFromDevice", kSDStateGetChanges, dataClass);
}
int32_t SDGetAllRecordsFromDevice(WendrelConnectionRef connection, const ZoString* dataClass, Ref<ZoString>* error) {
    SD_REQUEST("SDGetAllRecordsFromDevice", "SDMessageGetAllRecordsFromDevice", kSDStateGetAllRecords, dataClass);
}
// The same message name can also arrive from the device, with the same four parameters in this
// order. A change here must be matched in the layouts table of the incoming handler.
int32_t SDProcessChanges(WendrelConnectionRef connection, const ZoString* dataClass, const ZoDictionary* changes,
                         const ZoNumber* moreComing, const ZoDictionary* info, Ref<ZoString>* error) {
    SD_REQUEST("SDProcessChanges", "SDMessageProcessChanges", kSDStateProcessChanges, dataClass, changes, moreComing,
               info);
}
int32_t SDAcknowledgeChangesFromDevice(WendrelConnectionRef connection, const ZoString* dataClass,
                                       Ref<ZoString>* error) {
    SD_REQUEST("SDAcknowledgeChangesFromDevice", "SDMessageAcknowledgeChangesFromDevice", kSDStateAcknowledgeChanges,
               dataClass);
}
int32_t SDFinishSessionOnDevice(WendrelConnectionRef connection, const ZoString* dataClass, Ref<ZoString>* error) {
    SD_REQUEST("SDFinishSessionOnDevice", "SDMessageFinishSessionOnDevice", kSDStateFinishSession, dataClass);
}
int32_t SDCancelSession(WendrelConnectionRef connection, const ZoString* dataClass, const ZoString* reason,
                        Ref<ZoString>* error) {
    // Cancelling skips the computer-side check of the other requests, so the null test is made
    // here before send touches the connection. No read is requested afterwards, because no answer
    // is awaited.
    if (!connection) return WRSetStatus(error, kWRErrorInvalidArgument, ZoStr("No connection"));
    return send(connection, "SDMessageCancelSession", {dataClass, reason}, kSDStateCancelSession, false, error);
}

namespace {

// Changes and Mapping are both dictionaries with text keys. Mapping also requires text values,
// while Changes accepts values of whatever kind.
enum class Kind { Text, Number, Boolean, Dictionary, Changes, Mapping };

// Checks one parameter; none (absent) always passes.
const char* check(ZoObject* value, Kind kind) {
    if (!value) return nullptr;
    switch (kind) {
        case Kind::Text:
            return cast<ZoString>(value) ? nullptr : "a text";
        case Kind::Number: {
            auto* n = cast<ZoNumber>(value);
            // Booleans are ZoNumber objects too, so they are told apart explicitly: YES is refused
            // where a number is wanted, and the number 1 is refused where a boolean is wanted.
            return n && !n->isBoolean() ? nullptr : "a number";
        }
        case Kind::Boolean: {
            auto* n = cast<ZoNumber>(value);
            return n && n->isBoolean() ? nullptr : "a boolean";
        }
        case Kind::Dictionary:
            return cast<ZoDictionary>(value) ? nullptr : "a dictionary";
        case Kind::Changes:
        case Kind::Mapping: {
            auto* d = cast<ZoDictionary>(value);
            if (!d) return "a dictionary";
            const char* problem = nullptr;
            d->forEachUnsafe([&](ZoObject* k, ZoObject* v) {
                // The callback cannot stop the iteration, so later entries are skipped once a
                // problem is found and the first one is reported.
                if (problem) return;
                if (!cast<ZoString>(k)) problem = "a dictionary keyed by record identifiers";
                else if (kind == Kind::Mapping && !cast<ZoString>(v)) problem = "a dictionary of record identifiers";
            });
            return problem;
        }
    }
    return nullptr;
}

// One row per known message. The name must match exactly, including case, and params gives the
// kinds from message position 1 onwards.
struct Layout {
    const char* name;
    std::vector<Kind> params;
};

// A position past the end of the message gives null, which check accepts, so a sender may leave
// off trailing parameters.
ZoObject* param(const ZoArray* message, zo::ZoUInteger index) {
    return index < message->count() ? _WRGetParameterAtIndex(message, index) : nullptr;
}

}  // namespace

int32_t _SyncHandleIncomingMessage(WendrelConnectionRef connection, ZoArray* message) {
    // An empty message, or one whose first item is not a text, is treated like a null message.
    ZoString* name = message && message->count() > 0 ? cast<ZoString>(message->objectAtIndex(0)) : nullptr;
    if (!name) {
        SD_LOG(4, "_SyncHandleIncomingMessage called with NULL message!");
        return -1;
    }
    auto* protocol =
        connection ? static_cast<SyncWendrelProtocolContext*>(WRGetWendrelConnectionProtocolContext(connection))
                   : nullptr;
    const SyncWendrelCallbacks* common = protocol ? protocol->commonCallbacks : nullptr;
    const SyncWendrelCallbacks* computer = protocol ? protocol->computerCallbacks : nullptr;

    // The row index is the message's identity below: the switch and the tests for 7, 12 and 13 use
    // it. Inserting or reordering rows means renumbering them all. An empty kind list marks a
    // request that goes to the device and is refused here, so a message without parameters cannot
    // be accepted through this table.
    static const Layout layouts[] = {
        {"SDMessageSyncDataClassWithDevice", {}},
        {"SDMessageSyncDataClassWithComputer",
         {Kind::Text, Kind::Text, Kind::Text, Kind::Text, Kind::Number, Kind::Dictionary}},
        {"SDMessageRefuseToSyncDataClassWithComputer", {Kind::Text, Kind::Text}},
        {"SDMessageClearAllRecordsOnDevice", {}},
        {"SDMessageDeviceWillClearAllRecords", {Kind::Text}},
        {"SDMessageGetChangesFromDevice", {}},
        {"SDMessageGetAllRecordsFromDevice", {}},
        {"SDMessageProcessChanges", {Kind::Text, Kind::Changes, Kind::Boolean, Kind::Dictionary}},
        {"SDMessageAcknowledgeChangesFromDevice", {}},
        {"SDMessageDeviceReadyToReceiveChanges", {Kind::Text}},
        {"SDMessageRemapRecordIdentifiers", {Kind::Text, Kind::Mapping}},
        {"SDMessageFinishSessionOnDevice", {}},
        {"SDMessageDeviceFinishedSession", {Kind::Text}},
        {"SDMessageCancelSession", {Kind::Text, Kind::Text}},
    };
    const std::string text = name->utf8();
    int row = -1;
    for (int i = 0; i < int(std::size(layouts)); ++i) {
        if (text == layouts[i].name) {
            row = i;
            break;
        }
    }
    // Unknown names and the device's own requests reach nothing.
    if (row < 0 || layouts[row].params.empty()) return -1;

    // Slots are numbered like the message, with p[0] left unused for the name. A six-parameter row
    // gets seven slots; if the message holds just the name and a data class, p[1] is set and p[2]
    // to p[6] stay null. Items beyond the row's parameters are ignored.
    std::vector<ZoObject*> p(layouts[row].params.size() + 1, nullptr);
    for (size_t i = 1; i < p.size(); ++i) p[i] = param(message, i);
    const bool processChanges = row == 7;
    // The flag is read again with NO as its fallback when the message reaches position 3. A
    // shorter message leaves it null, and the dispatch below supplies NO.
    if (processChanges && message->count() > 3) {
        p[3] = _WRGetParameterAtIndexWithDefaultValue(message, 3, ZoNumber::no());
    }

    // Rows 7 and 13, changes and cancellation, come from the common table, the others from the
    // computer table.
    const SyncWendrelCallbacks* table = row == 7 || row == 13 ? common : computer;
    // This runs before the parameter checks, so without the entry the message gets its own log
    // line and the malformed hook is not called. It also lets case 12 call the entry without
    // testing it again.
    if (row == 12 && (!computer || !computer->deviceFinishedSession)) {
        SD_LOG(3, "_SyncHandleIncomingMessage called with an unexpected SDMessageDeviceFinishedSession message");
        return -1;
    }
    if (!table) return -1;

    // The first bad parameter ends the handling, so no callback sees a partly valid message. With
    // the number 1 where the second text belongs, the problem reads "parameter 2 of
    // SDMessageSyncDataClassWithComputer is not a text". The hook gets a null data class if p[1]
    // is itself not a text.
    for (size_t i = 1; i < p.size(); ++i) {
        if (const char* wanted = check(p[i], layouts[row].params[i - 1])) {
            auto problem = ZoString::stringWithFormat("parameter %d of %@ is not %s", int(i), name, wanted);
            SD_LOG(3, "Malformed message from device: %@", problem.get());
            if (table->malformedMessage) table->malformedMessage(connection, name, cast<ZoString>(p[1]), problem);
            return -1;
        }
    }

    // The unchecked casts hold because the loop above has matched every non-null slot to its kind.
    // Null slots pass through as null, so callbacks must expect missing parameters.
    auto S = [&](size_t i) { return static_cast<ZoString*>(p[i]); };
    auto D = [&](size_t i) { return static_cast<ZoDictionary*>(p[i]); };
    auto N = [&](size_t i) { return static_cast<ZoNumber*>(p[i]); };
    switch (row) {
        case 1:
            if (!table->syncDataClass) return -1;
            table->syncDataClass(connection, S(1), S(2), S(3), S(4), N(5), D(6));
            return 0;
        case 2:
            if (!table->refuseToSyncDataClass) return -1;
            table->refuseToSyncDataClass(connection, S(1), S(2));
            return 0;
        case 4:
            if (!table->deviceWillClearAllRecords) return -1;
            table->deviceWillClearAllRecords(connection, S(1));
            return 0;
        case 7:
            if (!table->processChanges) return -1;
            table->processChanges(connection, S(1), D(2), N(3) ? N(3) : ZoNumber::no(), D(4));
            return 0;
        case 9:
            if (!table->deviceReadyToReceiveChanges) return -1;
            table->deviceReadyToReceiveChanges(connection, S(1));
            return 0;
        case 10:
            if (!table->remapRecordIdentifiers) return -1;
            table->remapRecordIdentifiers(connection, S(1), D(2));
            return 0;
        case 12:
            table->deviceFinishedSession(connection, S(1));
            return 0;
        case 13:
            if (!table->cancelSession) return -1;
            table->cancelSession(connection, S(1), S(2));
            return 0;
    }
    // Each row with parameters has a case above, so this is reached if a new row is added without
    // one.
    return -1;
}

}  // namespace synctool
