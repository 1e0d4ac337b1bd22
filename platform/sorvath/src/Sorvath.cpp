/*
 * Turns a request message into one blocking libcurl transfer and serves the answer from memory. A
 * stream takes its own copy of the message when it is created; TQReadStreamOpen then runs the
 * whole exchange, while two callbacks gather the body and the status line in the stream.
 * TQReadStreamRead only copies out of that buffer, so network errors surface in the open. A proxy
 * has to be set before the open, and the system's settings apply only when a caller passes them
 * on. Messages and streams are separate heap objects, each freed by its own call.
 */
#include "sorvath/Sorvath.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "zo/ZoString.hpp"

#include <strings.h>

#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>
#endif

namespace sorvath {

using namespace zo;

// Serves both directions: a request fills the fields down to body, while a response made by
// TQReadStreamCopyResponseHeader carries just status and statusLine.
struct TQHTTPMessage {
    std::string method, url, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user, password;
    bool authenticate = false;
    std::string body;
    long status = 0;
    std::string statusLine;
};

// Good for one transfer, as opened is never reset. The read position at stays within answer, and
// an error domain other than 0 marks a failed transfer.
struct TQReadStream {
    TQHTTPMessage request;
    std::string proxy, noProxy;
    bool opened = false;
    std::string answer;
    std::size_t at = 0;
    TQStreamError error;
    bool haveResponse = false;
    long status = 0;
    std::string statusLine;
};

namespace {

// Accepts positive numbers only: "15" gives 15, while "0", "-5" and "abc" give the fallback. This
// matters for the stall limit, which libcurl would switch off at 0.
long setting(const char* name, long fallback) {
    const char* t = std::getenv(name);
    if (!t || !*t) return fallback;
    const long v = std::strtol(t, nullptr, 10);
    return v > 0 ? v : fallback;
}

// Lets libcurl parse the URL without guessing, so text with no scheme, such as "host/path", is
// refused along with schemes other than the two.
bool httpURL(const std::string& url) {
    CURLU* u = curl_url();
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            ok = (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0) && *host;
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

// Must return the full byte count, since libcurl aborts the transfer on any other number.
size_t onBody(char* data, size_t size, size_t n, void* user) {
    static_cast<TQReadStream*>(user)->answer.append(data, size * n);
    return size * n;
}

// Called for each header line, of which only status lines are kept. An exchange can bring several,
// for instance an interim 100 before the 200; each replaces the one before, so the last stands.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<TQReadStream*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        s->statusLine = line;
        s->haveResponse = true;
    }
    return size * n;
}

std::once_flag gInit;

}  // namespace

TQHTTPMessageRef TQHTTPMessageCreateRequest(const char* method, const char* url, const char* httpVersion) {
    if (!method || !url || !*method || !httpURL(url)) return nullptr;
    auto* m = new TQHTTPMessage();
    m->method = method;
    m->url = url;
    m->version = httpVersion ? httpVersion : "HTTP/1.1";
    return m;
}

void TQHTTPMessageRelease(TQHTTPMessageRef message) { delete message; }

// Replaces a field whatever its letter case, so the list holds at most one entry per name. A null
// value just removes it. The loop has to stop after the erase, which invalidates its iterator.
void TQHTTPMessageSetHeaderFieldValue(TQHTTPMessageRef m, const char* field, const char* value) {
    if (!m || !field) return;
    for (auto it = m->headers.begin(); it != m->headers.end(); ++it) {
        if (strcasecmp(it->first.c_str(), field) == 0) {
            m->headers.erase(it);
            break;
        }
    }
    if (value) m->headers.emplace_back(field, value);
}

// Only stores the credentials; libcurl builds the header from them during the open. A refused call
// leaves the message as it was.
bool TQHTTPMessageAddAuthentication(TQHTTPMessageRef m, const char* user, const char* password, const char* scheme) {
    if (!m || !user || !password || !scheme || strcasecmp(scheme, "Basic") != 0) return false;
    m->user = user;
    m->password = password;
    m->authenticate = true;
    return true;
}

void TQHTTPMessageSetBody(TQHTTPMessageRef m, const std::string& bytes) {
    if (m) m->body = bytes;
}

long TQHTTPMessageGetResponseStatusCode(TQHTTPMessageRef r) { return r ? r->status : 0; }
std::string TQHTTPMessageCopyResponseStatusLine(TQHTTPMessageRef r) { return r ? r->statusLine : std::string(); }

// Windows' Internet settings: the proxy for https ("host:port" for every
// scheme, or "https=host:port" among others) and the bypass list, whose
// "<local>" entry libcurl has no form for.
std::string sorvathProxyForHttps(const std::string& list) {
    // Without an equals sign the text is a single proxy meant for every scheme.
    if (list.find('=') == std::string::npos) return list;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find_first_of("; ", at);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(at, end - at);
        // "http=a:80;https=b:443" gives "b:443". An "https=" with nothing behind it is passed
        // over.
        if (entry.size() > 6 && strncasecmp(entry.c_str(), "https=", 6) == 0) return entry.substr(6);
        at = end + 1;
    }
    return {};
}

// Turns "<local>;*.corp;10.*" into "*.corp,10.*". Doubled separators give empty entries, which are
// dropped so that no stray commas appear.
std::string sorvathBypassList(const std::string& list) {
    std::string out;
    std::size_t at = 0;
    while (at <= list.size()) {
        std::size_t end = list.find_first_of("; ", at);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(at, end - at);
        if (!entry.empty() && strcasecmp(entry.c_str(), "<local>") != 0) {
            if (!out.empty()) out += ',';
            out += entry;
        }
        at = end + 1;
    }
    return out;
}

#ifdef _WIN32
namespace {

std::string utf8Of(const wchar_t* w) {
    if (!w) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so 1 is an empty text and 0 a failed conversion.
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

Ref<ZoDictionary> SorvathCopyProxiesFromIE() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return nullptr;
    const std::string proxy = sorvathProxyForHttps(utf8Of(config.lpszProxy));
    const std::string bypass = sorvathBypassList(utf8Of(config.lpszProxyBypass));
    // WinHTTP leaves these strings to the caller to free. They are released only after both lists
    // were copied, and ahead of the early return below.
    for (wchar_t* w : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
        if (w) GlobalFree(w);
    if (proxy.empty()) return nullptr;
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(proxy), "HTTPSProxy");
    if (!bypass.empty()) d->setObject(ZoStr(bypass), "NoProxy");
    return d;
}
#else
// An empty variable counts as unset, and without a proxy the bypass list is not reported either.
Ref<ZoDictionary> SorvathCopyProxiesFromIE() {
    const char* proxy = std::getenv("https_proxy");
    if (!proxy || !*proxy) return nullptr;
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(proxy), "HTTPSProxy");
    if (const char* no = std::getenv("no_proxy"); no && *no) d->setObject(ZoStr(no), "NoProxy");
    return d;
}
#endif

TQReadStreamRef TQReadStreamCreateForHTTPRequest(TQHTTPMessageRef request) {
    if (!request) return nullptr;
    auto* s = new TQReadStream();
    // A copy, so the caller may change or release the message afterwards without touching the
    // stream.
    s->request = *request;
    return s;
}

// Replaces both settings at once: a null dictionary or entry clears what an earlier call set.
void TQReadStreamSetHTTPProxy(TQReadStreamRef s, const ZoDictionary* proxies) {
    if (!s) return;
    auto* p = proxies ? cast<ZoString>(proxies->objectForKey("HTTPSProxy")) : nullptr;
    auto* n = proxies ? cast<ZoString>(proxies->objectForKey("NoProxy")) : nullptr;
    s->proxy = p ? p->utf8() : "";
    s->noProxy = n ? n->utf8() : "";
}

bool TQReadStreamOpen(TQReadStreamRef s) {
    if (!s || s->opened) return false;
    // Set before anything can fail, so a failed open cannot be tried again on the same stream.
    s->opened = true;
    // Global setup must happen once per process, even when several threads open their first stream
    // together.
    std::call_once(gInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (!c) {
        s->error = {1, CURLE_FAILED_INIT};
        return false;
    }
    curl_easy_setopt(c, CURLOPT_URL, s->request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SORVATH_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
#ifdef _WIN32
    // OpenSSL has no roots of its own there: the system's store.
    else curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // Only the stream's own proxy property: never the environment behind it.
    curl_easy_setopt(c, CURLOPT_PROXY, s->proxy.c_str());
    if (!s->noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, s->noProxy.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, setting("SORVATH_CONNECT_SECONDS", 30));
    // Fewer than 1 byte per second over the whole stall time ends the transfer with a timeout
    // error.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, setting("SORVATH_STALL_SECONDS", 60));
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Changes only the method's word in the request line; whether a body is sent depends on the
    // options below.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s->request.method.c_str());
    // A POST comes here even with an empty body, so that it is sent as a real POST of length 0.
    // libcurl does not copy the bytes, which stay alive in the stream, and the explicit size lets
    // them contain zeros.
    if (s->request.method == "POST" || !s->request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, s->request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->request.body.size()));
    }
    if (s->request.authenticate) {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(c, CURLOPT_USERNAME, s->request.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, s->request.password.c_str());
    }
    // A field name with nothing after the colon tells libcurl to leave out the header it would
    // otherwise add itself.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    for (auto& [k, v] : s->request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, s);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, s);
    const CURLcode r = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    s->status = code;
    // The list is not copied by libcurl either, so it may go only once the transfer is over.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // A broken transfer drops the partial body and the header, leaving just the error code. An
    // HTTP status such as 404 is not a failure here: the open returns true and the caller checks
    // the status.
    if (r != CURLE_OK) {
        s->error = {1, static_cast<long>(r)};
        s->answer.clear();
        s->haveResponse = false;
        return false;
    }
    return true;
}

// Gives -1 before an open or after a failed one. For a 10-byte answer read 4 bytes at a time it
// returns 4, 4, 2 and then 0. A null buffer or a length below 1 also gives 0, which looks the same
// as the end.
long TQReadStreamRead(TQReadStreamRef s, void* buffer, long length) {
    if (!s || !s->opened || s->error.domain != 0) return -1;
    if (!buffer || length <= 0) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(length), s->answer.size() - s->at);
    std::memcpy(buffer, s->answer.data() + s->at, n);
    s->at += n;
    return static_cast<long>(n);
}

TQStreamError TQReadStreamGetError(TQReadStreamRef s) { return s ? s->error : TQStreamError{1, CURLE_BAD_FUNCTION_ARGUMENT}; }

// Builds a new message on each call, which stays valid after the stream is closed.
TQHTTPMessageRef TQReadStreamCopyResponseHeader(TQReadStreamRef s) {
    if (!s || !s->haveResponse) return nullptr;
    auto* m = new TQHTTPMessage();
    m->status = s->status;
    m->statusLine = s->statusLine;
    return m;
}

void TQReadStreamClose(TQReadStreamRef s) { delete s; }

}  // namespace sorvath
