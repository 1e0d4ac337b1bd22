#pragma once
// The HTTP library stand-in, over libcurl: request messages with header
// fields, Basic authentication and a body, and a read stream that sends
// one and gives the answer. Only http and https; certificates and host
// names are always checked (the system's CAs, plus SORVATH_CA_FILE when
// set); redirects are never followed; no "Expect" header. A connect takes
// at most SORVATH_CONNECT_SECONDS (30), and SORVATH_STALL_SECONDS (60)
// without a byte is a read error.
#include <string>

#include "zo/ZoDictionary.hpp"

namespace sorvath {

struct TQHTTPMessage;
using TQHTTPMessageRef = TQHTTPMessage*;
struct TQReadStream;
using TQReadStreamRef = TQReadStream*;

struct TQStreamError {
    long domain = 0;  // 0 none, 1 the transfer library's codes
    long error = 0;
};

// A request for an http or https URL; none for any other URL or method.
TQHTTPMessageRef TQHTTPMessageCreateRequest(const char* method, const char* url, const char* httpVersion);
void TQHTTPMessageRelease(TQHTTPMessageRef message);
void TQHTTPMessageSetHeaderFieldValue(TQHTTPMessageRef message, const char* field, const char* value);
// Scheme "Basic" only; false otherwise.
bool TQHTTPMessageAddAuthentication(TQHTTPMessageRef message, const char* user, const char* password,
                                    const char* scheme);
void TQHTTPMessageSetBody(TQHTTPMessageRef message, const std::string& bytes);
// Of a response: its status code and status line ("HTTP/1.1 200 OK").
long TQHTTPMessageGetResponseStatusCode(TQHTTPMessageRef response);
std::string TQHTTPMessageCopyResponseStatusLine(TQHTTPMessageRef response);

// The system's proxy settings ({"HTTPSProxy", "NoProxy"}); none without: on
// Linux "https_proxy" and "no_proxy" of the environment, on Windows the
// user's Internet settings (never the environment).
zo::Ref<zo::ZoDictionary> SorvathCopyProxiesFromIE();
// The forms of Windows' Internet settings in libcurl's: the https proxy of a
// proxy list ("" when it names none) and a bypass list.
std::string sorvathProxyForHttps(const std::string& list);
std::string sorvathBypassList(const std::string& list);

TQReadStreamRef TQReadStreamCreateForHTTPRequest(TQHTTPMessageRef request);
// Without a proxy property the stream goes straight to the server.
void TQReadStreamSetHTTPProxy(TQReadStreamRef stream, const zo::ZoDictionary* proxies);
// Sends the request and takes the answer; false on failure (see the error).
bool TQReadStreamOpen(TQReadStreamRef stream);
// Bytes of the answer's body: 0 at its end, below 0 on error.
long TQReadStreamRead(TQReadStreamRef stream, void* buffer, long length);
TQStreamError TQReadStreamGetError(TQReadStreamRef stream);
// The answer's header, none before one came (release it).
TQHTTPMessageRef TQReadStreamCopyResponseHeader(TQReadStreamRef stream);
void TQReadStreamClose(TQReadStreamRef stream);

}  // namespace sorvath
