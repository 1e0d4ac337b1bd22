/*
 * Log messages go to the installed sink, or to the platform log when there is none, and an
 * exception thrown on the way is swallowed. A failed assertion skips the sink: it writes to the
 * platform log, then raises. The two collection helpers share no state with the logging.
 */
#include "BaseShim.hpp"

#include <mutex>

#include "zo/ZoData.hpp"
#include "zo/ZoException.hpp"

namespace formats::shim {

namespace {
std::mutex sinkLock;
LogSink& sinkRef() {
    static LogSink sink;
    return sink;
}
}  // namespace

std::atomic<int>& logLevel() {
    static std::atomic<int> level{0};
    return level;
}

void setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> g(sinkLock);
    sinkRef() = std::move(sink);
}

void logString(const zo::ZoString* message) noexcept {
    try {
        LogSink sink;
        {
            // The sink is copied under the lock and called after its release, so a sink that logs
            // or calls setLogSink itself does not deadlock.
            std::lock_guard<std::mutex> g(sinkLock);
            sink = sinkRef();
        }
        if (sink) sink(message);
        else zo::ZoLogString(message);
    } catch (...) {
    }
}

void assertionFailed(const zo::ZoString* message) {
    zo::ZoLogString(message);
    zo::ZoException::raise(zo::ZoInternalInconsistencyException, "%@", message);
}

zo::Ref<zo::ZoObject> deepMutableCopy(const zo::ZoObject* object) {
    if (!object) return nullptr;
    if (auto* d = dynamic_cast<const zo::ZoDictionary*>(object)) {
        auto out = zo::ZoMutableDictionary::dictionaryWithCapacity(d->count());
        d->forEach([&](zo::ZoObject* k, zo::ZoObject* v) { out->setObject(deepMutableCopy(v), k); });
        return out;
    }
    if (auto* a = dynamic_cast<const zo::ZoArray*>(object)) {
        auto out = zo::ZoMutableArray::arrayWithCapacity(a->count());
        for (const auto& v : *a) out->addObject(deepMutableCopy(v));
        return out;
    }
    if (dynamic_cast<const zo::ZoString*>(object) || dynamic_cast<const zo::ZoData*>(object)) return object->mutableCopy();
    return object->copy();
}

zo::Ref<zo::ZoMutableDictionary> invertDico(const zo::ZoDictionary* dico) {
    auto out = zo::ZoMutableDictionary::dictionary();
    // Equal values collapse into one key: {a: x, b: x} gives a single entry for x, holding
    // whichever key was visited last.
    if (dico) dico->forEach([&](zo::ZoObject* k, zo::ZoObject* v) { out->setObject(k, v); });
    return out;
}

}  // namespace formats::shim
