/*
 * Turns a command line into one sync, or one clearing, of a device's data classes for a target.
 * SorrindelMain registers the data class handlers, lets parseArgs fill a RunSettings, turns away
 * incomplete settings with status 1 and hands the rest to ConnectAndSyncDevice. Around that call
 * it may request a reset of the data classes and post "Starting" and "Finished" notifications. An
 * armed ResetGuard withdraws the reset request when SorrindelMain returns, whether or not the sync
 * threw. Exceptions from the reset and sync steps are logged and still end in status 0.
 */
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "synctool/BookmarksDataClassHandler.hpp"
#include "synctool/CalendarsDataClassHandler.hpp"
#include "synctool/ContactsDataClassHandler.hpp"
#include "synctool/MailAccountsDataClassHandler.hpp"
#include "synctool/SyncLog.hpp"
#include "synctool/SyncTool.hpp"
#include "tressel/HarloManager.hpp"
#include "tressel/HarloSchemaNames.hpp"
#include "zo/ZoDistributedNotificationCenter.hpp"
#include "zo/ZoLog.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace synctool {

using zo::cast;
using zo::ZoMutableArray;
using zo::ZoMutableDictionary;
using zo::ZoMutableSet;
using zo::ZoStr;

bool gConnectionFlag = true;

namespace {

// The leading decimal integer: optional sign, digits up to the first other
// character; no digits gives 0.
long long leadingInteger(const char* text) {
    const char* p = text;
    bool negative = false;
    // The sign is tested and stepped over in one expression, so "-1" gives -1 and "+12ab" gives
    // 12.
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Past 922337203685477579 a further digit could overflow, so the remaining digits are
        // dropped and the value so far is returned.
        if (value > (__LONG_LONG_MAX__ - 9) / 10) break;
        value = value * 10 + (*p - '0');
    }
    return negative ? -value : value;
}

Ref<ZoArray> split(const char* text) { return ZoStr(text)->componentsSeparatedByString(ZoStr(",")); }

// Maps entity names to the data classes that own them. The set folds entities of one data class
// into a single name, and an entity without a data class is skipped, so the result can be shorter
// than the list given.
Ref<ZoArray> dataClassNamesForEntityNames(const char* text) {
    auto names = ZoMutableSet::set();
    auto* manager = tressel::HarloManager::sharedManager();
    auto entities = split(text);
    for (zo::ZoUInteger i = 0; i < entities->count(); ++i) {
        auto name = manager->dataClassNameForEntityName(cast<ZoString>(entities->objectAtIndex(i)));
        if (name) names->addObject(name);
    }
    return names->allObjects();
}

void postStatus(const ZoString* target, const char* state) {
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoStr(state), SyncStateKey);
    zo::ZoDistributedNotificationCenter::defaultCenter()->postNotificationName(SyncStatusChangedNotification, target,
                                                                               info);
}

// Takes the reset request back on every way out of the run.
struct ResetGuard {
    // Bare pointers: the RunSettings they come from is declared before the guard in SorrindelMain
    // and so outlives it.
    const ZoString* target;
    const ZoArray* names;
    bool armed = false;
    ~ResetGuard() {
        if (!armed) return;
        SYNC_LOG(5,
                 "Clearing Reset for dataclasses in case something went wrong - to ensure dataclasses aren't stuck "
                 "in reset to bite an unsuspecting user on the next sync");
        // A destructor is noexcept by default, so an exception let out of here would end the
        // process.
        try {
            SetShouldReplaceClientRecordsForClientAndDataClasses(target, names, false);
        } catch (...) {
            SYNC_LOG(3, "Exception clearing the reset request");
        }
    }
};

// Rethrows the saved exception to sort it by type. ZoRaised carries its own name and reason, and
// an empty string stands in for a missing name; other exceptions get a fixed name, with what() as
// the reason where there is one.
std::string exceptionName(std::exception_ptr raised, Ref<ZoString>* reason) {
    try {
        std::rethrow_exception(raised);
    } catch (const zo::ZoRaised& r) {
        *reason = r.exception()->reason();
        return r.exception()->name() ? r.exception()->name()->utf8() : "";
    } catch (const std::exception& e) {
        *reason = ZoStr(e.what());
        return "std::exception";
    } catch (...) {
        *reason = ZoStr("unknown exception");
        return "unknown";
    }
}

}  // namespace

void printUsage() {
    auto name = zo::ZoProcessInfo::processInfo()->processName()->utf8();
    std::fprintf(stderr,
                 "Usage:\n%s --device device_identifier --target target_identifier [--entitynames name[,name,...]] "
                 "[--reset]\n%s --device device_identifier --target target_identifier [--dataclassnames "
                 "name[,name,...]] [--reset]\n",
                 name.c_str(), name.c_str());
}

void registerDataClassHandlers() {
    DataClassHandler::registerDataClassHandlerClass(BookmarksDataClassHandler::staticClass(),
                                                    tressel::HarloDataClass_Bookmarks);
    DataClassHandler::registerDataClassHandlerClass(CalendarsDataClassHandler::staticClass(),
                                                    tressel::HarloDataClass_Calendars);
    DataClassHandler::registerDataClassHandlerClass(ContactsDataClassHandler::staticClass(),
                                                    tressel::HarloDataClass_Contacts);
    DataClassHandler::registerDataClassHandlerClass(MailAccountsDataClassHandler::staticClass(),
                                                    ZoStr("com.ostrel.MailAccounts"));
}

// Returns false just for --help, which ends the run with status 0. Options are applied in order,
// so a later --dataclassnames or --entitynames replaces an earlier one, and --sync and --target
// overwrite each other's target.
bool parseArgs(int argc, char** argv, RunSettings& s) {
    static const option options[] = {
        {"clear", no_argument, nullptr, 'c'},        {"device", required_argument, nullptr, 'd'},
        {"dataclassnames", required_argument, nullptr, 'D'}, {"entitynames", required_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},         {"direct", no_argument, nullptr, 'i'},
        {"quiet", no_argument, nullptr, 'q'},        {"reset", no_argument, nullptr, 'r'},
        {"sync", required_argument, nullptr, 's'},   {"target", required_argument, nullptr, 't'},
        {nullptr, 0, nullptr, 0}};
    // With opterr at 0 and the leading colon in the option string, getopt_long prints nothing
    // itself; it returns '?' or ':' and the default case passes over both.
    opterr = 0;
    optind = 0;  // restart the scan (glibc re-initialises at 0)
    int c;
    while ((c = getopt_long(argc, argv, ":cd:D:e:hiqrs:t:", options, nullptr)) != -1) {
        switch (c) {
        case 'c': s.clear = true; s.quiet = true; break;
        case 'd':
            s.runRequested = true;
            s.deviceIdentifier = ZoNumber::numberWithLongLong(leadingInteger(optarg));
            break;
        case 'D': s.dataClassNames = split(optarg); break;
        case 'e': s.dataClassNames = dataClassNamesForEntityNames(optarg); break;
        case 'h': printUsage(); return false;
        case 'i': gConnectionFlag = false; break;
        case 'q': s.quiet = true; break;
        case 'r': s.reset = true; break;
        case 's': {
            auto client = ZoStr(optarg);
            // The preference turns off --sync invocations alone. The process ends here, before a
            // reset or sync has begun.
            if (zo::ZoUserDefaults::standardUserDefaults()->boolForKey("DisableAlertTool")) {
                SYNC_LOG(5, "Alert tool syncs disabled for %@", client.get());
                std::exit(0);
            }
            s.runRequested = true;
            // The target is what follows the last dot: "com.example.abc" gives "abc". That has 3
            // characters and not 40, so the device is set to 0; a 40-character target gets -1.
            auto parts = client->componentsSeparatedByString(ZoStr("."));
            s.targetIdentifier = cast<ZoString>(parts->lastObject());
            s.deviceIdentifier = ZoNumber::numberWithInt(s.targetIdentifier->length() == 40 ? -1 : 0);
            s.quiet = true;
            SYNC_LOG(5, "Alert tool invoked for client %@, target id %@, device id set to %@", client.get(),
                     s.targetIdentifier.get(), s.deviceIdentifier.get());
            break;
        }
        case 't': s.runRequested = true; s.targetIdentifier = ZoStr(optarg); break;
        default: break;  // unknown option or missing argument: ignored
        }
    }
    return true;
}

int SorrindelMain(int argc, char** argv) {
    wendrel::WRSetProcessName(zo::ZoProcessInfo::processInfo()->processName());
    wendrel::WRSetLogDirectoryName(ZoStr("Sorrindel"));

    // Volatile makes the loop below read the variable afresh, so that the debugger's assignment
    // ends it. The printed gdb command uses the variable's name, so the two must change together.
    volatile bool WaitForDebugger = zo::ZoUserDefaults::standardUserDefaults()->boolForKey("WaitForDebugger");
    if (WaitForDebugger) {
        zo::ZoLog(
            "==============================================\nWaiting for debugger. Start gdb and run these commands "
            "to attach:\nattach %d\nup 3\nset WaitForDebugger = 0\n==============================================\n",
            static_cast<int>(getpid()));
        while (WaitForDebugger) sleep(1);
    }

    registerDataClassHandlers();

    RunSettings s;
    if (!parseArgs(argc, argv, s)) return 0;
    if (!s.runRequested) {
        printUsage();
        return 0;
    }
    if (!s.targetIdentifier) {
        SYNC_LOG(3, "You must specify a target id to sync");
        printUsage();
        return 1;
    }
    // Tests for the object, not its number: --device 0 passes, while --target on its own stops
    // here.
    if (!s.deviceIdentifier) {
        SYNC_LOG(3, "You must specify a device id to sync");
        printUsage();
        return 1;
    }
    if (s.clear && !s.dataClassNames) {
        SYNC_LOG(3, "You must specify data classes when you specify remove");
        printUsage();
        return 1;
    }
    auto joined = s.dataClassNames ? s.dataClassNames->componentsJoinedByString(ZoStr(",")) : ZoStr("(null)");
    SYNC_LOG(5, "*** %@ %@with device %@, target %@, dataclasses %@",
             ZoStr(s.clear ? "Clearing data classes" : "Syncing").get(), ZoStr(s.quiet ? "quietly " : "").get(),
             s.deviceIdentifier.get(), s.targetIdentifier.get(), joined.get());

    // Declared outside the try block, so the request is withdrawn after the catch below has
    // logged.
    ResetGuard guard{s.targetIdentifier, s.dataClassNames};
    try {
        if (s.reset) {
            // Unlike --clear, a reset without data classes is logged and the sync goes on without
            // it.
            if (!s.dataClassNames) {
                SYNC_LOG(3, "You must specify data classes when you specify reset");
            } else {
                SYNC_LOG(5, "Resetting");
                // Armed before the call, so a request that was set in part before an exception is
                // withdrawn too.
                guard.armed = true;
                SetShouldReplaceClientRecordsForClientAndDataClasses(s.targetIdentifier, s.dataClassNames, true);
            }
        }
        if (!s.quiet) postStatus(s.targetIdentifier, "Starting");
        ConnectAndSyncDevice(s.deviceIdentifier, s.targetIdentifier, s.dataClassNames, s.quiet, s.clear);
        // Not reached when the sync throws, so a listener then sees "Starting" without "Finished".
        if (!s.quiet) postStatus(s.targetIdentifier, "Finished");
    } catch (...) {
        Ref<ZoString> reason;
        auto name = exceptionName(std::current_exception(), &reason);
        SYNC_LOG(3, "Exception %@ configuring sync session: %@", ZoStr(name).get(), reason.get());
    }
    return 0;
}

}  // namespace synctool
