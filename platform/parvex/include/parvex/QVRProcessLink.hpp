#pragma once
// The process link: a parent and the child tool it started talk over one
// named pipe the parent creates. Every message is a 4-byte little-endian
// length and then an XML property list whose root is a dictionary, written
// as two pipe messages. The child serves one request at a time and answers
// each with one reply; status messages may go out meanwhile.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "zo/Ref.hpp"
#include "zo/ZoDictionary.hpp"
#include "zo/ZoString.hpp"

namespace parvex {

struct QVRPipe;  // one end of a link, with the lock its writers share
using QVRPipeHandle = QVRPipe*;
inline constexpr QVRPipeHandle QVRInvalidPipeHandle = nullptr;

// Bodies above this are refused both ways.
inline constexpr std::uint32_t QVRMaxBodyLength = 4u * 1024 * 1024;

// Answers the reply to write, or none for no reply.
using QVRRequestCallback = zo::Ref<zo::ZoDictionary> (*)(zo::ZoDictionary* request, void* context);

// Opens an existing pipe (message mode); invalid with the system error.
QVRPipeHandle QVROpenPipe(const char* name, int* error);
void QVRClosePipe(QVRPipeHandle pipe);

// Opens the pipe and serves requests until a read or a reply fails.
void QVRProcessLinkRunChild(const char* pipeName, QVRRequestCallback callback, void* context);
// A status message on the child's pipe: 0, -1 or -2 as _writeDictionary.
int QVRProcessLinkSendMessageToParent(const zo::ZoDictionary* message);

// One message: the dictionary, or none when it cannot be read or parsed, is
// longer than QVRMaxBodyLength, or its root is no dictionary.
// With a time-out (seconds, negative: none) each of the two messages must
// come within it, else none with *timedOut set.
zo::Ref<zo::ZoDictionary> _readDictionary(QVRPipeHandle pipe, const char* tag, double timeout = -1,
                                          bool* timedOut = nullptr);
// 0; -1 for a bad handle, no XML, a body above QVRMaxBodyLength or a failed
// length; -2 for a failed body. Length and body go under the pipe's lock.
int _writeDictionary(QVRPipeHandle pipe, const zo::ZoDictionary* dictionary, const char* tag);

// A request: the name, the keys in order as the signature, an entry for
// each key with a value. A pair without a key is skipped (warned).
zo::Ref<zo::ZoDictionary> _createDictionaryWithRequestAndArgKeysAndValues(
    const zo::ZoString* requestName, std::initializer_list<std::pair<const zo::ZoString*, zo::ZoObject*>> args);

// A copy fit for a trace: every value under a key that names a password,
// and the passwords of a QVRChangeBackupPassword request, read "<redacted>".
zo::Ref<zo::ZoObject> QVRRedactedForTrace(const zo::ZoObject* plist);

// One trace or error line on standard output ("%@" objects, "%s" texts).
void QVRProcessLinkPrint(const zo::ZoString* line);
// ProcessLinkLog of "com.ostrel.Wendrel", read once (0 when unset).
int QVRProcessLinkTraceLevel();

}  // namespace parvex
