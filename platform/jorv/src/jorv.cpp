/*
 * Turns each call of the C interface into one record: the text is formatted, loses one final line
 * feed, and goes either to the capture sink or to the system's backend. The sink and its context
 * are process-wide and guarded by one mutex; clients and message records have no lock of their
 * own. Opening a client only fills in its names and options, and closing it lets the backend
 * release what delivery opened.
 */
#include "jorv/jorv.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "backend.hpp"

struct jorv_msg_s {
    uint32_t type = 0;
    std::map<std::string, std::string> keys;
};

namespace {

// Allocated once and never deleted, so a line logged from a static destructor at exit still finds
// a live mutex.
std::mutex& sinkLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
jorv_sink_fn g_sink = nullptr;
void* g_sinkContext = nullptr;

void emit(jorv_client_s& c, int level, std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    jorv_record r{c.sender.c_str(), c.facility.c_str(), level, text.c_str(), jorv_backend::processId()};
    {
        // The sink runs with the lock held, so once jorv_set_capture returns the old sink is no
        // longer running and its context can go. A sink must not call jorv_log or
        // jorv_set_capture, which take this same non-recursive lock. The record's pointers last
        // only for the call.
        std::lock_guard<std::mutex> g(sinkLock());
        if (g_sink) {
            g_sink(&r, g_sinkContext);
            return;
        }
    }
    jorv_backend::deliver(c, r);
}

}  // namespace

extern "C" {

jorv_client_t jorv_open(const char* sender, const char* facility, uint32_t options) {
    auto* c = new jorv_client_s;
    c->sender = sender && *sender ? sender : jorv_backend::programName();
    c->facility = facility && *facility ? facility : "user";
    c->options = options;
    return c;
}

void jorv_close(jorv_client_t client) {
    if (!client) return;
    jorv_backend::closeClient(*client);
    delete client;
}

jorv_msg_t jorv_new(uint32_t type) {
    auto* m = new jorv_msg_s;
    m->type = type;
    return m;
}

void jorv_free(jorv_msg_t msg) { delete msg; }

int jorv_set(jorv_msg_t msg, const char* key, const char* value) {
    if (!msg || !key) return -1;
    if (value) msg->keys[key] = value;
    else msg->keys.erase(key);
    return 0;
}

const char* jorv_get(jorv_msg_t msg, const char* key) {
    if (!msg || !key) return nullptr;
    auto it = msg->keys.find(key);
    return it == msg->keys.end() ? nullptr : it->second.c_str();
}

int jorv_log(jorv_client_t client, jorv_msg_t msg, int level, const char* format, ...) {
    if (!format || level < 0 || level > 7) return -1;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass only measures and uses up ap, hence the copy for the second. "hello" gives 5:
    // the buffer grows to 6 for the terminator and is cut back to 5.
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, ap2);
        text.resize(static_cast<std::size_t>(n));
    }
    va_end(ap2);
    jorv_client_s local;
    jorv_client_s& c = client ? *client : local;
    if (!client) {
        local.sender = jorv_backend::programName();
        local.facility = "user";
    }
    if (msg) {
        auto it = msg->keys.find("Sender");
        // An open client keeps its own sender; the key counts only when there is no client.
        if (it != msg->keys.end() && !client) local.sender = it->second;
    }
    emit(c, level, std::move(text));
    // Delivery may have opened a socket in the temporary client, and its struct has no destructor
    // to close it.
    if (!client) jorv_backend::closeClient(local);
    return 0;
}

int jorv_log_async_safe(jorv_client_t client, int level, const char* message) {
    if (!client || !message || level < 0 || level > 7) return -1;
    return jorv_backend::deliverAsyncSafe(client, level, message);
}

void jorv_set_capture(jorv_sink_fn sink, void* context) {
    std::lock_guard<std::mutex> g(sinkLock());
    g_sink = sink;
    g_sinkContext = context;
}

}  // extern "C"
