// Stands in for the sync UI host: takes the per-user launched mutex at
// start, the initialized one after a scripted delay (or never), and keeps
// both until it is killed. It forms the names on its own: "%@.%u" of the
// base name and the low 32 bits of a 64-bit FNV-1a over the user name's
// UTF-16 units.
//
// Settings (environment):
//   VESTRANE_SIM_LOG       a file that gets "start <pid> <path>" per start and
//                          "second <pid>" when the host was running already
//   VESTRANE_SIM_INIT_MS   milliseconds before "initialized"; "never"
//   VESTRANE_SIM_LIFE_MS   how long it stays at most (default 120000)
//   ZO_USER_NAME           the user name, as for every party
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "os/mutex_nomeado.hpp"
#include "os/sistema.hpp"
#include "zo/ZoUser.hpp"

namespace {

std::u16string perUser(const char* base) {
    const zo::Ref<zo::ZoString> user = zo::ZoUserName();
    std::uint64_t h = 1469598103934665603ull;
    for (char16_t c : user->u16()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    std::string name = std::string(base) + "." + std::to_string(static_cast<std::uint32_t>(h));
    return std::u16string(name.begin(), name.end());
}

void note(const std::string& line) {
    std::string file = os::variavel("VESTRANE_SIM_LOG");
    if (file.empty()) return;
    std::ofstream(os::caminhoDe(file), std::ios::app) << line << "\n" << std::flush;
}

long setting(const char* name, long fallback) {
    std::string v = os::variavel(name);
    if (v.empty()) return fallback;
    if (v == "never") return -1;
    return std::strtol(v.c_str(), nullptr, 10);
}

}  // namespace

int main() {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto life = milliseconds(setting("VESTRANE_SIM_LIFE_MS", 120000));
    auto [folder, e] = os::pastaDoExecutavel();
    const std::string pid = std::to_string(os::idProcesso());

    bool existed = false;
    os::MutexNomeado* launched = os::criarMutex(perUser("com.ostrel.Vestrane.launched"), &existed);
    if (!launched) return 2;
    if (existed) {
        note("second " + pid);
        os::fecharMutex(launched);
        return 0;
    }
    note("start " + pid + " " + folder);

    const long initMs = setting("VESTRANE_SIM_INIT_MS", 0);
    os::MutexNomeado* initialized = nullptr;
    while (steady_clock::now() - start < life) {
        if (!initialized && initMs >= 0 && steady_clock::now() - start >= milliseconds(initMs)) {
            initialized = os::criarMutex(perUser("com.ostrel.Vestrane.initialized"), &existed);
            note("initialized " + pid);
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return 0;
}
