// com.ostrel.Outlook.isRegistered: Outlook's contacts, calendars, mail
// accounts and notes.
#include <atomic>

#include "common.hpp"
#include "os/shell.hpp"
#include "registration/isRegistered.h"

using namespace registration;

namespace {

const bool g_registered = registerImage("com.ostrel.Outlook.isRegistered");

const char* const kOwn = "com.ostrel.Outlook";
const char* const kClasses[] = {kContacts, kCalendars, kMailAccounts, kNotes, nullptr};

// IsWow64Process, looked up once and kept (a concurrent first call at worst
// looks it up twice).
std::atomic<bool> g_lookedUp{false};
std::atomic<os::FuncaoWow64> g_isWow64{nullptr};

bool underWow64() {
    if (!g_lookedUp.load()) {
        g_isWow64.store(os::procurarIsWow64Process());
        g_lookedUp.store(true);
    }
    os::FuncaoWow64 f = g_isWow64.load();
    bool wow64 = false;
    return f && f(&wow64) && wow64;
}

bool readAppPath(registry::View view) {
    WStr path;
    std::uint32_t size = 0;
    return readDefaultText(registry::localMachine(), RW("Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE"),
                           260, path, true, view, &size) &&
           size > 0;
}

bool outlookInstalled() {
    if (readAppPath(registry::View::Default)) return true;
    return underWow64() && readAppPath(registry::View::Key64);
}

}  // namespace

extern "C" {

int applicationForIdentifierIsDefaultApplicationForDataClassWithName(const char* clientIdentifier,
                                                                      const char* dataClassName) {
    (void)g_registered;
    if (!beginsWith(clientIdentifier, kOwn) || !dataClassName) return 0;
    if (sameText(dataClassName, kContacts)) return fileTypeOpensWith(RW(".vcf"), RW("OUTLOOK.EXE")) ? 2 : 1;
    if (sameText(dataClassName, kCalendars)) return fileTypeOpensWith(RW(".ics"), RW("OUTLOOK.EXE")) ? 2 : 1;
    if (sameText(dataClassName, kMailAccounts)) return defaultMailClientIs(RW("OUTLOOK.EXE")) ? 2 : 1;
    if (sameText(dataClassName, kNotes)) return 1;
    return 0;
}

int clientWithIdentifierHasContainersForDataClassWithName(const char*, const char*) { return 1; }

const char* const* dataClassNamesInstalledForClientWithIdentifier(const char* clientIdentifier) {
    if (!beginsWith(clientIdentifier, kOwn) || !outlookInstalled()) return nullptr;
    return kClasses;
}

}  // extern "C"
