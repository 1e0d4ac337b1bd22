/*
 * Runs the tool either as a process-link child or from the command line, and both ways lead to the
 * same action functions. A child request names its operation and carries a signature, an array of
 * keys under which the arguments lie in the same dictionary. The _process functions check the key
 * count, pick arguments by position and return a code that goes into the reply. The command line
 * scans its settings, fills in missing identifiers, runs one action and reduces its code to 0 or
 * 1.
 */
#include "DNMain.hpp"

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "DNActions.hpp"
#include "DNBackupChoice.hpp"
#include "DNCommandLine.hpp"
#include "DNLog.hpp"
#include "DNProcessLinkProgressDelegate.hpp"
#include "parvex/QVRNames.hpp"
#include "parvex/QVRProcessLink.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoNumber.hpp"

namespace dunmarch {

using namespace zo;

namespace {

// Argument i: the request's value under signature entry i.
ZoObject* argument(const ZoDictionary* request, const ZoArray* signature, ZoUInteger i) {
    // A value is found in two steps: entry i of the signature gives the key, and the request gives
    // the value under it. An index past the end or an entry that is not a string answers null.
    auto* key = i < signature->count() ? cast<ZoString>(signature->objectAtIndex(i)) : nullptr;
    return key ? request->objectForKey(key) : nullptr;
}

ZoString* stringArgument(const ZoDictionary* r, const ZoArray* s, ZoUInteger i) { return cast<ZoString>(argument(r, s, i)); }

bool signatureFits(const ZoArray* signature, ZoUInteger count, const char* text) {
    // The count must match exactly, so a request with extra keys is turned away like one with too
    // few.
    if (signature->count() == count) return true;
    DNLog(3, "%s", text);
    return false;
}

bool truthOf(const ZoObject* o) {
    if (auto* n = cast<const ZoNumber>(o)) return n->boolValue();
    if (auto* s = cast<const ZoString>(o)) return s->boolValue();
    return false;
}

Ref<ZoString> optionalText(const std::optional<std::string>& s) { return s ? ZoStr(*s) : nullptr; }

}  // namespace

std::int32_t DNMain(int argc, char** argv) {
    try {
        // With --pipe alone argc is 2 and the command line handles it; with words after the name
        // the child is entered and refuses them.
        if (argc >= 3 && std::strcmp(argv[1], "--pipe") == 0) return runProcessLinkChild(argc, argv);
        return runCommandLine(argc, argv);
    } catch (const std::exception& e) {
        // An internal fault: the tool's own programming error, never input.
        std::fprintf(stderr, "OstrelDunmarch: %s\n", e.what());
        return 1;
    }
}

std::int32_t runProcessLinkChild(int argc, char** argv) {
    if (argc != 3) {
        DNLog(3, "Invalid arguments");
        return 1;
    }
    // Results of requests travel in the replies, so the exit code stays 0 even when an action
    // failed.
    parvex::QVRProcessLinkRunChild(argv[2], handleProcessLinkRequest, nullptr);
    return 0;
}

// No reply means the message could not be read or its name is unknown; an empty dictionary means
// success. Other codes go back under errorCode: a backup request with two keys, for example,
// answers -2.
Ref<ZoDictionary> handleProcessLinkRequest(ZoDictionary* request, void*) {
    auto* name = request ? cast<ZoString>(request->objectForKey(parvex::QVRRequestKey.get())) : nullptr;
    if (!name) {
        DNLog(3, "Request name missing from message");
        return nullptr;
    }
    auto* signature = cast<ZoArray>(request->objectForKey(parvex::QVRMessageSignatureKey.get()));
    if (!signature) {
        DNLog(3, "Signature missing from message");
        return nullptr;
    }
    std::int32_t code = 0;
    if (name->isEqualToString(parvex::QVRBackupRequest.get())) code = _processBackupRequest(request, signature);
    else if (name->isEqualToString(parvex::QVRRestoreWithApplicationsRequest.get())) code = _processRestoreRequest(request, signature);
    else if (name->isEqualToString(parvex::QVRChangeBackupPassword.get())) code = _processChangePasswordRequest(request, signature);
    else if (name->isEqualToString(parvex::QVREnableCloudBackup.get())) code = _processEnableCloudBackupRequest(request, signature);
    else if (name->isEqualToString(parvex::QVREraseDeviceRequest.get())) code = _processEraseDeviceRequest(request, signature);
    else {
        DNLog(3, "Unrecognized request name: %s", name->UTF8String());
        return nullptr;
    }
    if (code == 0) return ZoDictionary::dictionary();
    return ZoDictionary::dictionaryWithPairs({{ZoStr("errorCode").get(), ZoNumber::numberWithInt(code).get()}});
}

std::int32_t _processBackupRequest(const ZoDictionary* r, const ZoArray* s) {
    if (!signatureFits(s, 3, "Unexpected backup request message signature")) return -2;
    // A new delegate for each request starts with 0 as its last value sent, so an earlier
    // request's progress cannot hold back this one's messages. The raw pointer passed on is valid
    // only until this function returns.
    auto delegate = DNProcessLinkProgressDelegate::processLinkProgressDelegate();
    return _backup(argument(r, s, 0), stringArgument(r, s, 1), cast<ZoDictionary>(argument(r, s, 2)), delegate.get());
}

std::int32_t _processRestoreRequest(const ZoDictionary* r, const ZoArray* s) {
    if (!signatureFits(s, 5, "Unexpected restore request message signature")) return -2;
    auto delegate = DNProcessLinkProgressDelegate::processLinkProgressDelegate();
    // The third key names the source backup, the second the target device.
    return _restore(argument(r, s, 0), stringArgument(r, s, 2), stringArgument(r, s, 1),
                    cast<ZoArray>(argument(r, s, 3)), cast<ZoDictionary>(argument(r, s, 4)), delegate.get());
}

// The keys stand in the order target, old password, new password.
std::int32_t _processChangePasswordRequest(const ZoDictionary* r, const ZoArray* s) {
    if (!signatureFits(s, 3, "Unexpected change backup password request message signature")) return -2;
    return _changePassword(stringArgument(r, s, 0), stringArgument(r, s, 1), stringArgument(r, s, 2));
}

std::int32_t _processEnableCloudBackupRequest(const ZoDictionary* r, const ZoArray* s) {
    if (!signatureFits(s, 2, "Unexpected enable cloud backup request message signature")) return -2;
    return _setCloudBackupEnabled(stringArgument(r, s, 0), truthOf(argument(r, s, 1)));
}

std::int32_t _processEraseDeviceRequest(const ZoDictionary* r, const ZoArray* s) {
    if (!signatureFits(s, 1, "Unexpected erase request message signature")) return -2;
    auto delegate = DNProcessLinkProgressDelegate::processLinkProgressDelegate();
    return _eraseDevice(stringArgument(r, s, 0), delegate.get());
}

std::int32_t runCommandLine(int argc, char** argv) {
    DNCommandLineSettings s;
    if (std::optional<int> done = DNScanCommandLine(argc, argv, s, std::cin, std::cout)) return *done;
    // Closes the output file on each return below, and also when an exception unwinds to DNMain;
    // stdout is left open.
    struct CloseOutput {
        std::FILE* f;
        ~CloseOutput() {
            if (f && f != stdout) std::fclose(f);
        }
    } closeOutput{s.output};

    wendrel::WREnsureDirectoryExists(backupRootDirectory());
    if (s.action == 0) {
        DNLog(3, "No action specified on command-line");
        return 1;
    }
    // The device identifier must read as -1; another number ends the run before an action starts.
    if (DNIntegerValue(ZoStr(s.deviceIdentifier)) != -1) {
        DNLog(3, "Only a korrin device identifier is supported");
        return 1;
    }
    Ref<ZoString> source = optionalText(s.sourceIdentifier);
    Ref<ZoString> target = optionalText(s.targetIdentifier);
    // The source is settled before the target, because both the need for a target and the choice
    // of one take the source as input.
    if (!source && _isSourceIdentifierRequired(s.action)) {
        source = _chooseSourceIdentifier(std::cin, std::cout);
        if (!source) return 1;
    }
    if (!target && _isTargetIdentifierRequired(s.action, source)) {
        if (!source) {
            DNLog(3, "A target identifier of a device must be specified with --target");
            return 1;
        }
        target = _chooseTargetIdentifier(source);
        if (!target) return 1;
    }
    Ref<ZoString> password = optionalText(s.password);
    Ref<ZoString> oldPassword = optionalText(s.oldPassword);
    Ref<ZoString> path = optionalText(s.relativePath);
    Ref<ZoString> domain = ZoStr(s.domainName);
    Ref<ZoString> device = ZoStr(s.deviceIdentifier);
    std::int32_t c = 0;
    switch (s.action) {
    case DNActionBackup:
        c = _backup(device, target, nullptr, nullptr);
        // The placeholder is written only after a backup that answered 0, and its own result does
        // not change the exit code.
        if (c == 0 && s.createInfo) _createPlaceholderInfo(target);
        break;
    // The braces keep options inside this case; without them the later labels would jump past its
    // initialization, which C++ forbids.
    case DNActionRestore: {
        Ref<ZoDictionary> options =
            password ? ZoDictionary::dictionaryWithPairs({{ZoStr("Password").get(), password.get()}}) : nullptr;
        c = _restore(device, source, target, nullptr, options, nullptr);
        break;
    }
    case DNActionChangePassword: c = _changePassword(target, oldPassword, password); break;
    case DNActionExtract: c = _extract(source, target, domain, path, password); break;
    case DNActionRemove: c = _remove(source, target, domain, path); break;
    case DNActionCreateInfo: c = _printFilename(domain, path, s.output); break;
    case DNActionInfo: c = _info(source, target, s.output); break;
    case DNActionList: c = _list(source, target, s.output); break;
    case DNActionCloudBackup: c = _setCloudBackupEnabled(target, s.cloudBackupState); break;
    case DNActionErase: c = _eraseDevice(target, nullptr); break;
    default: break;
    }
    // -31 is the wrong-password answer; like the other non-zero codes it still ends as exit code
    // 1.
    if (c == -31 && !s.noPrompt)
        DNLog(3, "Invalid password. Please specify the correct password with the --password option.");
    return c == 0 ? 0 : 1;
}

}  // namespace dunmarch
