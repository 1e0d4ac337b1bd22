// com.ostrel.WindowsMail.isRegistered: Windows Mail's (or Outlook
// Express's) mail accounts.
#include <atomic>
#include <string>

#include "common.hpp"
#include "os/shell.hpp"
#include "registration/isRegistered.h"

using namespace registration;

namespace {

const bool g_registered = registerImage("com.ostrel.WindowsMail.isRegistered");

const char* const kOwn = "com.ostrel.WindowsMail";
const char* const kClasses[] = {kMailAccounts, nullptr};

#ifdef _WIN32
// Either file is enough. They are tried in this order, and the search stops at the first hit.
const char* const kMarkers[] = {"\\Windows Mail\\OESpamFilter.dll", "\\Outlook Express\\msimn.exe"};
#else
const char* const kMarkers[] = {"/Windows Mail/OESpamFilter.dll", "/Outlook Express/msimn.exe"};
#endif

void log(const char* text) { logNotice(nullptr, "com.ostrel.WindowsMail.isRegistered", text); }

// Asked on every call until it has once been found, then kept.
std::atomic<bool> g_present{false};

// Joins the program files folder with each marker in turn and searches for the result. Only a hit
// is remembered; a miss or a failed folder lookup leaves g_present false, so the next call
// searches again.
bool present() {
    if (g_present.load()) return true;
    auto [folder, err] = os::pastaShell(os::kPastaProgramas);
    if (err || folder.empty()) {
        log("could not obtain path to folder");
        return false;
    }
    for (const char* marker : kMarkers) {
        std::string path;
        if (!joinBounded(path, {folder, marker})) {
            log("could not concatenate relative path onto full path");
            // A path that can't be built rules out this marker only; the next one still gets its
            // turn.
            continue;
        }
        os::BuscaArquivo* found = os::buscarArquivo(path);
        if (!found) continue;
        // The search has already succeeded here, so a failed close is logged but doesn't change
        // the answer.
        if (!os::fecharBusca(found)) log("could not close file search handle");
        g_present.store(true);
        return true;
    }
    return false;
}

// While absent its identifier is the empty text, which no identifier equals.
bool own(const char* clientIdentifier) { return clientIdentifier && present() && sameText(clientIdentifier, kOwn); }

}  // namespace

extern "C" {

int applicationForIdentifierIsDefaultApplicationForDataClassWithName(const char* clientIdentifier,
                                                                      const char* dataClassName) {
    (void)g_registered;
    if (!own(clientIdentifier)) return 0;
    // With the program present, mail accounts give 2 if msimn.exe is the default mail client, else
    // 1. The test names msimn.exe even when presence was proved by OESpamFilter.dll.
    if (sameText(dataClassName, kMailAccounts)) return defaultMailClientIs(RW("msimn.exe")) ? 2 : 1;
    return 0;
}

// Both arguments are ignored, so the answer is 1 even for a foreign or null identifier.
int clientWithIdentifierHasContainersForDataClassWithName(const char*, const char*) { return 1; }

// Null means the identifier is not this one or the program was not found; otherwise the caller
// gets the static list and must not free it.
const char* const* dataClassNamesInstalledForClientWithIdentifier(const char* clientIdentifier) {
    return own(clientIdentifier) ? kClasses : nullptr;
}

}  // extern "C"
