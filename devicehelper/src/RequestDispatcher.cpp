/*
 * Turns a request dictionary from the parent into a handler call and a reply. The message callback
 * picks the table, lets pending run loop work go first and guards the handling against raised
 * exceptions. The handling looks up the name, follows the message's signature array to collect the
 * arguments by position, checks them against the types listed in the table and calls the handler.
 * Arguments that are absent or of the wrong type reach the handler as null, and a request that
 * yields no reply is answered with an empty dictionary.
 */
#include "devicehelper/RequestDispatcher.hpp"

#include <cstdio>

#include "parvex/QVRNames.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoRunLoop.hpp"

namespace devicehelper {

using namespace zo;
using namespace parvex;
using wendrel::_WRLog;

namespace {

// Limits the keys in a message's signature; the longest row of the helper's request table, begin
// sync, uses all six.
constexpr std::size_t kMaxArguments = 6;

bool hasType(const ZoObject* v, ArgType t) {
    switch (t) {
        case ArgType::Any: return true;
        case ArgType::String: return cast<const ZoString>(v) != nullptr;
        // Any number passes as a boolean, so 1 is read as true; the reverse is refused under
        // Number.
        case ArgType::Boolean: return cast<const ZoNumber>(v) != nullptr;
        // A boolean is no count or threshold.
        case ArgType::Number: {
            auto* n = cast<const ZoNumber>(v);
            return n && !n->isBoolean();
        }
        case ArgType::Array: return cast<const ZoArray>(v) != nullptr;
        case ArgType::Dictionary: return cast<const ZoDictionary>(v) != nullptr;
    }
    return false;
}

}  // namespace

const char* ArgTypeName(ArgType t) {
    switch (t) {
        case ArgType::Any: return "any";
        case ArgType::String: return "string";
        case ArgType::Boolean: return "boolean";
        case ArgType::Number: return "number";
        case ArgType::Array: return "array";
        case ArgType::Dictionary: return "dictionary";
    }
    return "?";
}

ZoString* RequestArguments::string(std::size_t i) const { return cast<ZoString>(object(i)); }
ZoNumber* RequestArguments::number(std::size_t i) const { return cast<ZoNumber>(object(i)); }
// An empty result tells the handler that the argument was absent, so it can pick its own default
// instead of reading false.
std::optional<bool> RequestArguments::boolean(std::size_t i) const {
    if (auto* n = number(i)) return n->boolValue();
    return std::nullopt;
}
ZoArray* RequestArguments::array(std::size_t i) const { return cast<ZoArray>(object(i)); }
ZoDictionary* RequestArguments::dictionary(std::size_t i) const { return cast<ZoDictionary>(object(i)); }

const RequestEntry* LookUpRequest(const RequestTable& table, const ZoString* name) {
    if (!name) return nullptr;
    auto it = table.find(name->utf8());
    return it == table.end() ? nullptr : &it->second;
}

Ref<ZoDictionary> _handleMessage(ZoDictionary* request, const RequestTable& table) {
    auto* name = cast<ZoString>(request->objectForKey(QVRRequestKey.get()));
    if (!name) {
        _WRLog(__FILE__, __func__, 6, "No name in message: %@", request);
        return nullptr;
    }
    _WRLog(__FILE__, __func__, 5, "Handling message name: %@", name);
    const RequestEntry* entry = LookUpRequest(table, name);
    if (!entry) {
        _WRLog(__FILE__, __func__, 5, "No function for %@ in message: %@", name, request);
        return nullptr;
    }
    auto* given = cast<ZoArray>(request->objectForKey(QVRMessageSignatureKey.get()));
    if (!given) {
        _WRLog(__FILE__, __func__, 5, "No signature for %@ in message: %@", name, request);
        return nullptr;
    }
    // A copy, so the keys added below do not change the request.
    Ref<ZoMutableArray> signature = ZoMutableArray::arrayWithArray(given);
    std::size_t n = signature->count();
    // Older parents leave the later arguments out.
    if (n == 2 && name->isEqualToString(QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest.utf8())) {
        _WRLog(__FILE__, __func__, 5,
               "Parent with old API for %@ called function with 2 args - setting count to 3 and passing nil for alert "
               "tool path",
               name);
        // Only the key is added. If the request holds nothing under it, the argument becomes null
        // like any other absent value.
        signature->addObject(QVRSyncToolPathKey.get());
        n = 3;
    } else if (n == 3 && name->isEqualToString(QVRBeginSyncRequest.utf8())) {
        _WRLog(__FILE__, __func__, 5,
               "Parent with old API for %@ called function with 3 args - setting count to 5 and passing nil for data "
               "class names and reset",
               name);
        signature->addObject(QVRDataClassNamesKey.get());
        signature->addObject(QVRResetDataClassesKey.get());
        // The row for this request has six arguments; the sixth, clear, is not covered by these
        // five keys and stays null, which _sync reads as false.
        n = 5;
    }
    if (n > kMaxArguments) {
        std::fprintf(stderr, "Too many args: %lu, message name %s\n", static_cast<unsigned long>(n),
                     name->UTF8String());
        return nullptr;
    }
    // Sized by the table row, not by the message. With a row of two strings, a signature of four
    // keys has its last two ignored, and a signature of one key leaves values[1] null.
    std::vector<Ref<ZoObject>> values(entry->arguments.size());
    for (std::size_t i = 0; i < values.size() && i < n; ++i) {
        ZoObject* key = signature->objectAtIndex(i);
        ZoObject* v = key ? request->objectForKey(key) : nullptr;
        if (v && !hasType(v, entry->arguments[i])) {
            _WRLog(__FILE__, __func__, 4, "Argument %@ of %@ is not a %s, taken as absent", key, name,
                   ArgTypeName(entry->arguments[i]));
            v = nullptr;
        }
        values[i] = v;
    }
    Ref<ZoDictionary> reply = entry->handler(RequestArguments(std::move(values)));
    _WRLog(__FILE__, __func__, 5, "Finished handling message name: %@", name);
    return reply;
}

Ref<ZoDictionary> _messageCallback(ZoDictionary* request, void* context) {
    // The context pointer is cast unchecked, so it must be null or point to a RequestTable.
    const RequestTable& table = context ? *static_cast<const RequestTable*>(context) : HelperRequestTable();
    _WRLog(__FILE__, __func__, 7, "Child handling request: %@", request);
    Ref<ZoDictionary> reply;
    // The run loop pass is inside the try, so an exception from pending work also ends this
    // request, before its handler is reached.
    try {
        // Work pending on this thread (notifications, timers) runs first.
        ZoRunLoop::currentRunLoop()->runModeBeforeDate(ZoDefaultRunLoopMode, ZoDate::date());
        reply = _handleMessage(request, table);
    } catch (const ZoRaised& r) {
        ZoException* e = r.exception();
        ZoLog("Exception %@ while handling message: %@.\nMessage: %@", e ? e->name() : nullptr,
              e ? e->reason().get() : nullptr, request);
        reply = nullptr;
    } catch (const std::exception& e) {
        ZoLog("Exception %s while handling message: %s.\nMessage: %@", "std::exception", e.what(), request);
        reply = nullptr;
    }
    if (!reply) reply = ZoDictionary::dictionary();
    _WRLog(__FILE__, __func__, 5, "Child sending response: %@", reply.get());
    return reply;
}

}  // namespace devicehelper
