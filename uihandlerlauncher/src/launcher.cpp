#include "VestraneDll.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/mutex_nomeado.hpp"
#include "os/processo.hpp"
#include "os/sistema.hpp"
#include "os/shell.hpp"
#include "registry/registry.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoUser.hpp"

#ifdef _WIN32
#define RW(s) L##s
#else
#define RW(s) u##s
#endif

namespace {

zo::ZoString* immortal(const char* text) {
    zo::Ref<zo::ZoString> s = zo::ZoString::stringWithUTF8String(text);
    return s.leak();  // kept for the life of the library
}

constexpr std::size_t kNameBytes = 520;     // the buffer, zero-filled
constexpr std::size_t kNameMaxBytes = 518;  // what may be written: a terminator always stays
constexpr double kMaxWaitSeconds = 30.0;

double timeScale() {
    if (const char* v = std::getenv("VESTRANE_TIME_SCALE"); v && *v) {
        char* end = nullptr;
        double s = std::strtod(v, &end);
        if (end && *end == 0 && s > 0) return s;
    }
    return 1.0;
}

// "%@.%u" of the base name and the low 32 bits of the user name's hash, as
// UTF-16LE in a zero-filled 520-byte buffer (cut after 259 units). A lone
// surrogate, which no encoder takes, becomes "?".
std::u16string sharedMutexName(const zo::ZoString* baseName) {
    const auto hash = static_cast<unsigned>(zo::ZoUserName()->hash() & 0xFFFFFFFFu);
    // "%@.%u", put together unit by unit: a round trip through UTF-8 would
    // turn a lone surrogate into a replacement character first.
    const std::string number = "." + std::to_string(hash);
    std::u16string units = baseName->u16();
    units.append(number.begin(), number.end());
    unsigned char buffer[kNameBytes] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < units.size() && n + 2 <= kNameMaxBytes; ++i) {
        char16_t c = units[i];
        bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
        if (high) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                if (n + 4 > kNameMaxBytes) break;  // the pair does not fit whole
                buffer[n++] = c & 0xFF, buffer[n++] = c >> 8;
                c = units[++i];
            } else {
                c = u'?';
            }
        } else if (low) {
            c = u'?';
        }
        buffer[n++] = c & 0xFF, buffer[n++] = c >> 8;
    }
    std::u16string out;
    for (std::size_t i = 0; i + 1 < kNameBytes && (buffer[i] || buffer[i + 1]); i += 2)
        out.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
    return out;
}

// The install folder: "InstallDir" of the Selvane key, the common program
// files folder's "ostrel\selvane" when the key is missing, and none when the
// key opens but the value cannot be read.
bool installFolder(std::string& folder) {
    folder.clear();
    registry::Key key = nullptr;
    if (registry::openKeyForQuery(registry::localMachine(), RW("SOFTWARE\\Ostrel Inc.\\Selvane"), &key) !=
        registry::kSuccess) {
        auto [common, err] = os::pastaShell(os::kPastaProgramasComuns);
        if (err || common.empty()) return false;
        folder = common + os::caminhoNaMaquina("\\ostrel\\selvane");
        return true;
    }
    registry::WChar buffer[kNameBytes / sizeof(registry::WChar)] = {};
    std::uint32_t size = sizeof buffer;
    std::uint32_t type = 0;
    registry::Status st = registry::queryValue(key, RW("InstallDir"), &type, buffer, &size);
    registry::closeKey(key);
    if (st != registry::kSuccess || (type != registry::kTypeString && type != registry::kTypeExpandString))
        return false;
    std::size_t units = size / sizeof(registry::WChar);
    // A value need not end with its terminator: only a terminator is dropped,
    // and one that fills the buffer with none cannot be read.
    if (units > 0 && buffer[units - 1] == 0) --units;
    else if (units == std::size(buffer)) return false;
    std::size_t end = 0;
    while (end < units && buffer[end] != 0) ++end;
    zo::Ref<zo::ZoString> text =
        zo::ZoString::stringWithU16(std::u16string(buffer, buffer + end));
    folder = text->utf8();
    return !folder.empty();
}

std::string hostPath() {
    std::string folder;
    if (installFolder(folder)) {
        std::string candidate = folder;
        if (candidate.back() != '\\' && candidate.back() != '/') candidate += os::caminhoNaMaquina("\\");
        candidate += "Vestrane.exe";
        std::error_code ec;
        std::filesystem::path p = os::caminhoDe(candidate);
        // Only an absolute path is started: never a program found elsewhere.
        if (p.is_absolute() && std::filesystem::is_regular_file(p, ec)) return candidate;
    }
    return os::caminhoNaMaquina("C:\\Program Files\\Common Files\\Ostrel\\Selvane\\Vestrane.exe");
}

}  // namespace

extern "C" {

zo::ZoString* kUIHandlerLaunched = immortal("com.ostrel.Vestrane.launched");
zo::ZoString* kUIHandlerInitialized = immortal("com.ostrel.Vestrane.initialized");

bool _checkExistenceOfSharedMutexWithName(zo::ZoString* baseName) {
    if (!baseName) return false;
    os::MutexNomeado* m = os::abrirMutex(sharedMutexName(baseName));
    if (!m) return false;
    os::fecharMutex(m);
    return true;
}

bool _createSharedMutexWithName(zo::ZoString* baseName, VestraneMutexHandle* handle) {
    if (handle) *handle = nullptr;
    if (!baseName) return false;
    bool existed = false;
    os::MutexNomeado* m = os::criarMutex(sharedMutexName(baseName), &existed);
    if (!m) return false;
    if (existed) {
        os::fecharMutex(m);
        return false;
    }
    if (handle) {
        *handle = m;
    } else {
        // Nobody can release it: it stays owned and open while we run.
        static std::mutex lock;
        static auto* unclaimed = new std::vector<os::MutexNomeado*>;
        std::lock_guard<std::mutex> l(lock);
        unclaimed->push_back(m);
    }
    return true;
}

bool _releaseSharedMutex(VestraneMutexHandle handle) {
    if (!handle) return false;
    auto* m = static_cast<os::MutexNomeado*>(handle);
    if (!os::liberarMutex(m)) return false;
    os::fecharMutex(m);
    return true;
}

int launchUIHandler() {
    zo::ZoLog("I'm inside the launchUIHandler() function.  About to launch Vestrane.exe...");
    if (_checkExistenceOfSharedMutexWithName(kUIHandlerLaunched)) {
        zo::ZoLog("The mutex has already been created (meaning, the helper process is already running...)");
        return kUIHandlerReady;
    }
    std::string path = hostPath();
    zo::ZoLog("About to launch Vestrane.exe at path: '%@'", zo::ZoString::stringWithUTF8String(path).get());
    os::Comando cmd;
    cmd.programa = path;
    cmd.desacoplado = true;
    cmd.saida = os::Saida::nula();
    {
        auto [process, err] = os::Processo::iniciar(cmd);
        if (err) {
            zo::ZoLog("Could not launch Vestrane.exe: %@",
                      zo::ZoString::stringWithUTF8String(err.mensagem()).get());
            return kUIHandlerNotStarted;
        }
        // No handle kept: the host goes on by itself.
    }
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(kMaxWaitSeconds * timeScale());
    for (;;) {
        if (_checkExistenceOfSharedMutexWithName(kUIHandlerInitialized)) return kUIHandlerReady;
        if (std::chrono::steady_clock::now() - start > limit) {
            zo::ZoLog("Max wait for kUIHandlerInitialized mutex creation exceeded... bailing...");
            return kUIHandlerTimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // extern "C"
