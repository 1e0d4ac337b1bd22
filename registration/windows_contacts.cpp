// com.ostrel.WindowsContacts.isRegistered: Windows Contacts' contacts.
#include <atomic>
#include <string>

#include "common.hpp"
#include "os/shell.hpp"
#include "registration/isRegistered.h"

using namespace registration;

namespace {

const bool g_registered = registerImage("com.ostrel.WindowsContacts.isRegistered");

const char* const kOwn = "com.ostrel.WindowsContacts";
// The null entry marks the end of the list, so a new class name goes before it. The array has
// static storage, so the pointer handed out below stays valid after the call.
const char* const kClasses[] = {kContacts, nullptr};

#ifdef _WIN32
const char* const kWabPath = "\\system\\wab32";
#else
const char* const kWabPath = "/system/wab32";
#endif

void log(const char* text) { logNotice(nullptr, "WindowsContactsIsRegistered", text); }

// Asked on every call until it has once been found, then kept.
std::atomic<bool> g_present{false};

// Proves presence by loading the DLL as data and releasing it at once. Every failure returns false
// without touching g_present, so the next call probes again.
bool present() {
    if (g_present.load()) return true;
    auto [common, err] = os::pastaShell(os::kPastaProgramasComuns);
    if (err || common.empty()) {
        log("could not obtain path to common program files");
        return false;
    }
    std::string wab;
    if (!joinBounded(wab, {common, kWabPath})) {
        log("could not concatenate WAB DLL path to path to common program files");
        return false;
    }
    os::ArquivoDados* data = os::carregarComoDados(wab);
    if (!data) {
        log("could not load WAB DLL");
        return false;
    }
    // A failed release also counts as absent, even though the load succeeded.
    if (!os::liberarDados(data)) {
        log("could not free WAB DLL");
        return false;
    }
    // Nothing sets this back to false, so a later removal goes unnoticed while the process runs.
    // Threads racing through the probe can only store the same value.
    g_present.store(true);
    return true;
}

// The null test comes first, so a null identifier costs no disk probe and never reaches
// beginsWith.
bool own(const char* clientIdentifier) { return clientIdentifier && present() && beginsWith(clientIdentifier, kOwn); }

}  // namespace

extern "C" {

int applicationForIdentifierIsDefaultApplicationForDataClassWithName(const char* clientIdentifier,
                                                                      const char* dataClassName) {
    (void)g_registered;
    if (!own(clientIdentifier)) return 0;
    // For contacts the answer is 2 when .vcf files open with wab.exe and 1 when they don't;
    // another class name gives 0.
    if (sameText(dataClassName, kContacts)) return fileTypeOpensWith(RW(".vcf"), RW("wab.exe")) ? 2 : 1;
    return 0;
}

int clientWithIdentifierHasContainersForDataClassWithName(const char*, const char*) { return 1; }

const char* const* dataClassNamesInstalledForClientWithIdentifier(const char* clientIdentifier) {
    return own(clientIdentifier) ? kClasses : nullptr;
}

}  // extern "C"
