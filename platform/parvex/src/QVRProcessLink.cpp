/*
 * Carries property-list dictionaries between a parent and a child process over a named pipe, each
 * as two messages: a four-byte length, then the body, written as XML. _writeDictionary and
 * _readDictionary do the framing; the loop in QVRProcessLinkRunChild reads a request, hands it to
 * the callback and writes back the reply, one request at a time. Status messages share that pipe
 * through gChildPipe, which holds no pipe until the loop's has opened. Failures are printed to
 * standard output, as are message bodies from trace level 7 up, after password values have been
 * replaced.
 */
#include "parvex/QVRProcessLink.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "os/pipe_nomeado.hpp"
#include "parvex/QVRNames.hpp"
#include "zo/ZoArray.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace parvex {

using namespace zo;

struct QVRPipe {
    os::PipeNomeado* end = nullptr;
    // Replies and status messages come from different threads: a length and
    // its body must go out together.
    std::mutex writeLock;
};

namespace {

std::mutex gPrintLock;
// Atomic because the loop's thread stores it while other threads may already be sending status
// messages.
std::atomic<QVRPipeHandle> gChildPipe{QVRInvalidPipeHandle};

constexpr int kUnread = -1000;
std::atomic<int> gTraceLevel{kUnread};

constexpr int kBodyTraceLevel = 7;

void print(const char* format, auto... args) { QVRProcessLinkPrint(ZoString::stringWithFormat(format, args...)); }

// Matches anywhere in the key and in any case, so "BackupPassword" counts. A key that is no string
// arrives here as null and does not match.
bool namesPassword(const ZoString* key) {
    return key && key->lowercaseString()->utf8().find("password") != std::string::npos;
}

Ref<ZoString> redacted() { return ZoStr("<redacted>"); }

// Passwords never reach standard output, which others may read.
Ref<ZoData> redactedBody(const ZoData* body) {
    Ref<ZoObject> plist;
    try {
        plist = ZoPropertyListSerialization::propertyListWithData(body, ZoPropertyListImmutable);
    } catch (const ZoRaised&) {
        // A body that can't be parsed can't be searched for passwords either, so trace gets null
        // and prints only its byte count.
        return nullptr;
    }
    if (!plist) return nullptr;
    try {
        return ZoPropertyListSerialization::dataWithPropertyList(QVRRedactedForTrace(plist.get()).get(),
                                                                 ZoPropertyListXMLFormat_v1_0);
    } catch (const ZoRaised&) {
        return nullptr;
    }
}

// The level is tested first, so that below it no body is parsed and serialized again just for
// tracing.
void trace(const char* tag, const char* action, const ZoData* body) {
    if (QVRProcessLinkTraceLevel() < kBodyTraceLevel) return;
    if (!body) {
        print("%s %s Null data", tag, action);
        return;
    }
    Ref<ZoData> shown = redactedBody(body);
    if (!shown) {
        print("%s %s: <%lu bytes that are no property list>", tag, action, static_cast<unsigned long>(body->length()));
        return;
    }
    Ref<ZoString> text = ZoString::stringWithBytes(shown->bytes(), shown->length(), ZoUTF8StringEncoding);
    print("%s %s:\n%@", tag, action, text ? text.get() : ZoStr("<not UTF-8>").get());
}

}  // namespace

// Builds a redacted copy by recursion through arrays and dictionaries and leaves the input
// unchanged, as it is the message still being sent or handled. Other values are shared, not
// copied.
Ref<ZoObject> QVRRedactedForTrace(const ZoObject* plist) {
    if (auto* array = dynamic_cast<const ZoArray*>(plist)) {
        auto out = ZoMutableArray::array();
        for (ZoUInteger i = 0; i < array->count(); ++i) out->addObject(QVRRedactedForTrace(array->objectAtIndex(i)));
        return out;
    }
    auto* dict = dynamic_cast<const ZoDictionary*>(plist);
    if (!dict) return Ref<ZoObject>(const_cast<ZoObject*>(plist));
    // A password change names its argument keys itself: the second and third.
    Ref<ZoMutableArray> hidden = ZoMutableArray::array();
    auto* name = dynamic_cast<ZoString*>(dict->objectForKey(QVRRequestKey.get()));
    auto* signature = dynamic_cast<ZoArray*>(dict->objectForKey(QVRMessageSignatureKey.get()));
    // With the signature [A, B, C, D], indexes 1 and 2 hide the values of B and C, whatever those
    // keys are called. A shorter signature ends the loop early.
    if (name && signature && name->isEqualToString(QVRChangeBackupPassword.get()))
        for (ZoUInteger i = 1; i < 3 && i < signature->count(); ++i) hidden->addObject(signature->objectAtIndex(i));
    auto out = ZoMutableDictionary::dictionary();
    Ref<ZoArray> keys = dict->allKeys();
    for (ZoUInteger i = 0; i < keys->count(); ++i) {
        ZoObject* key = keys->objectAtIndex(i);
        ZoObject* value = dict->objectForKey(key);
        if (namesPassword(dynamic_cast<ZoString*>(key)) || hidden->containsObject(key))
            out->setObject(redacted(), key);
        else
            out->setObject(QVRRedactedForTrace(value), key);
    }
    return out;
}

// Reads the preference on first use and caches it, so later changes go unseen by the running
// process. A number or a string will do: "7" gives 7, and text without leading digits gives 0. A
// stored -1000 equals kUnread and would be read again on each call.
int QVRProcessLinkTraceLevel() {
    int level = gTraceLevel.load(std::memory_order_relaxed);
    if (level != kUnread) return level;
    level = 0;
    Ref<ZoObject> v = ZoPreferences::copyAppValue(ZoStr("ProcessLinkLog"), ZoStr("com.ostrel.Wendrel"));
    if (auto* n = cast<ZoNumber>(v.get())) level = static_cast<int>(n->longLongValue());
    else if (auto* s = cast<ZoString>(v.get())) level = std::atoi(s->UTF8String());
    gTraceLevel.store(level, std::memory_order_relaxed);
    return level;
}

void QVRProcessLinkPrint(const ZoString* line) {
    std::string text = line ? line->utf8() : std::string("(null)");
    text += '\n';
    // One write of the whole line, newline included, under the lock keeps lines from different
    // threads apart.
    std::lock_guard<std::mutex> g(gPrintLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

QVRPipeHandle QVROpenPipe(const char* name, int* error) {
    int e = 0;
    os::PipeNomeado* end = os::abrirPipe(name ? name : "", &e);
    if (!end) {
        if (error) *error = e;
        return QVRInvalidPipeHandle;
    }
    auto* p = new QVRPipe;
    p->end = end;
    return p;
}

// Frees the handle as well as the pipe end, so no thread may still be reading or writing through
// it.
void QVRClosePipe(QVRPipeHandle pipe) {
    if (!pipe) return;
    os::fecharPipe(pipe->end);
    delete pipe;
}

namespace {
// A negative timeout skips the wait and lets the read itself block. Otherwise seconds become
// milliseconds: 0.5 waits 500. Only a result of 0 counts as a timeout; a failed wait returns true,
// so that the read that follows reports the error.
bool arrives(QVRPipeHandle pipe, double timeout, bool* timedOut) {
    if (timeout < 0) return true;
    int e = 0;
    if (os::esperarMensagem(pipe->end, static_cast<int>(timeout * 1000), &e) != 0) return true;
    if (timedOut) *timedOut = true;
    return false;
}
}  // namespace

// Returns null on every failure; timedOut, cleared first, tells a timeout from the rest. The
// timeout applies to the length and the body separately, so a call can wait nearly twice as long.
// No lock is taken here: two threads reading one pipe could take each other's length or body.
Ref<ZoDictionary> _readDictionary(QVRPipeHandle pipe, const char* tag, double timeout, bool* timedOut) {
    if (timedOut) *timedOut = false;
    if (!pipe) {
        print("%s: Bad file handle passed to _readDictionary: %p", tag, static_cast<void*>(pipe));
        return nullptr;
    }
    unsigned char head[4];
    int e = 0;
    if (!arrives(pipe, timeout, timedOut)) {
        print("%s: No length for data within %g s", tag, timeout);
        return nullptr;
    }
    long n = os::lerMensagem(pipe->end, head, sizeof head, &e);
    if (n != 4) {
        print("%s: Can't read length for data, error code %d", tag, n < 0 ? e : 0);
        return nullptr;
    }
    // Lowest byte first, as _writeDictionary sends it: 44, 1, 0, 0 gives 44 + 256 = 300. The casts
    // come before the shifts because a byte promoted to int could overflow when shifted by 24.
    std::uint32_t length = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 | std::uint32_t(head[2]) << 16 |
                           std::uint32_t(head[3]) << 24;
    if (length > QVRMaxBodyLength) {
        // Not allocated: a length is outside input.
        print("%s: Can't read data (length %u above %u)", tag, unsigned(length), unsigned(QVRMaxBodyLength));
        return nullptr;
    }
    std::vector<std::uint8_t> bytes(length);
    // A zero length has no second message to wait for. It leaves plist null and ends below as
    // "Can't create dictionary".
    if (length > 0) {
        if (!arrives(pipe, timeout, timedOut)) {
            print("%s: No data within %g s", tag, timeout);
            return nullptr;
        }
        n = os::lerMensagem(pipe->end, bytes.data(), bytes.size(), &e);
        if (n != long(length)) {
            print("%s: Can't read data", tag);
            return nullptr;
        }
    }
    Ref<ZoData> data = ZoData::dataWithVector(std::move(bytes));
    if (!data) {
        print("%s: Can't create data for read bytes", tag);
        return nullptr;
    }
    trace(tag, "read", data);
    Ref<ZoObject> plist;
    if (data->length() > 0) {
        try {
            plist = ZoPropertyListSerialization::propertyListWithData(data, ZoPropertyListImmutable);
        } catch (const ZoRaised&) {
            plist = nullptr;
        }
    }
    Ref<ZoDictionary> dict = cast<ZoDictionary>(plist);
    if (!dict) {
        print("%s: Can't create dictionary from data", tag);
        return nullptr;
    }
    return dict;
}

// Returns 0 once both messages are out. -1 means that the length was not sent whole, or that
// nothing was tried; -2 means that the length went out but its body failed, leaving the peer
// expecting one.
int _writeDictionary(QVRPipeHandle pipe, const ZoDictionary* dictionary, const char* tag) {
    if (!pipe) {
        print("%s: Bad file handle passed to _writeDictionary: %p", tag, static_cast<void*>(pipe));
        return -1;
    }
    Ref<ZoData> body;
    if (dictionary) {
        try {
            body = ZoPropertyListSerialization::dataWithPropertyList(dictionary, ZoPropertyListXMLFormat_v1_0);
        } catch (const ZoRaised&) {
            body = nullptr;
        }
    }
    if (!body) {
        print("%s: Can't create XML data for bytes to write", tag);
        return -1;
    }
    // Checked before the cast to 32 bits and before anything is sent, since the reader refuses
    // longer bodies by the same limit.
    if (body->length() > QVRMaxBodyLength) {
        print("%s: Can't write data of %lu bytes (above %u)", tag, static_cast<unsigned long>(body->length()),
              unsigned(QVRMaxBodyLength));
        return -1;
    }
    const auto length = static_cast<std::uint32_t>(body->length());
    const unsigned char head[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    std::lock_guard<std::mutex> g(pipe->writeLock);
    int e = 0;
    if (os::escreverMensagem(pipe->end, head, sizeof head, &e) != 4) {
        print("%s: Can't write length for data", tag);
        return -1;
    }
    // Takes gPrintLock while writeLock is held. Code holding gPrintLock must therefore never write
    // to a pipe, or the two could deadlock.
    trace(tag, "sending", body);
    if (os::escreverMensagem(pipe->end, body->bytes(), body->length(), &e) != long(length)) {
        print("%s: Can't write data", tag);
        return -2;
    }
    return 0;
}

// The signature lists the argument keys in call order, which QVRRedactedForTrace relies on. A key
// with a null value is listed but gets no entry: {A, x}, {B, null} gives the signature [A, B] and
// a value for A alone.
Ref<ZoDictionary> _createDictionaryWithRequestAndArgKeysAndValues(
    const ZoString* requestName, std::initializer_list<std::pair<const ZoString*, ZoObject*>> args) {
    Ref<ZoMutableDictionary> request = ZoMutableDictionary::dictionary();
    Ref<ZoMutableArray> signature = ZoMutableArray::array();
    request->setObject(const_cast<ZoString*>(requestName), QVRRequestKey.get());
    int index = 0;
    for (const auto& [key, value] : args) {
        if (!key) {
            print("Missing key at index %d building process link request dictionary for %@", index, requestName);
        } else {
            signature->addObject(const_cast<ZoString*>(key));
            if (value) request->setObject(value, const_cast<ZoString*>(key));
        }
        // Counts skipped null keys too, so the printed index is the position in the caller's list.
        ++index;
    }
    request->setObject(signature, QVRMessageSignatureKey.get());
    return request;
}

void QVRProcessLinkRunChild(const char* pipeName, QVRRequestCallback callback, void* context) {
    int error = 0;
    QVRPipeHandle pipe = QVROpenPipe(pipeName, &error);
    if (!pipe) {
        print("Couldn't connect to parent pipe %s, error %d", pipeName, error);
        return;
    }
    gChildPipe = pipe;
    // Message read mode is the pipe's only mode here.
    for (;;) {
        Ref<ZoDictionary> request = _readDictionary(pipe, "Child");
        // Null covers a closed pipe as well as a malformed request; either ends the loop.
        if (!request) return;
        Ref<ZoDictionary> reply = callback(request, context);
        request = nullptr;
        // A null reply sends nothing, so a request may go unanswered.
        if (reply && _writeDictionary(pipe, reply, "Child") != 0) {
            print("%s: Couldn't write response, exiting...", "Child");
            return;
        }
    }
}

int QVRProcessLinkSendMessageToParent(const ZoDictionary* message) {
    return _writeDictionary(gChildPipe, message, "Child");
}

}  // namespace parvex
