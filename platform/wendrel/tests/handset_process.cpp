/*
 * Gives the tests a private set of folders, a simulated handset in a separate process, and a
 * recording computer side to talk to it. Sandbox points the environment at its folders, so it must
 * exist before a Handset is started or the library looks for a folder. Handset turns its options
 * into a command line, starts the simulator and normally waits for its ready file; the state
 * helpers then edit the property list the two share. Computer owns one connection whose callbacks
 * all end in record(), which keeps the events in order and notes calls that come on the wrong
 * thread or inside a request.
 */
#include "handset_process.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "comando_host.hpp"
#include "win32_env.hpp"
#include "zo/ZoProcessInfo.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoRunLoop.hpp"
#include "zo/ZoThread.hpp"
#include "zo/ZoUserDefaults.hpp"

namespace wrtest {

using namespace zo;
using namespace wendrel;

// The variables belong to the whole process, so with two sandboxes alive the later one decides.
// The XDG folders come into play when a test unsets the more specific variable. The device, lock
// and log folders are only named here, since some tests create them with modes of their own.
Sandbox::Sandbox() {
    ::setenv("WENDREL_DEVICE_DIR", path("devices").c_str(), 1);
    ::setenv("WENDREL_LOCK_DIR", path("locks").c_str(), 1);
    ::setenv("WENDREL_LOG_DIR", path("logs").c_str(), 1);
    ::setenv("ZO_PREFERENCES_DIR", path("prefs").c_str(), 1);
    ::setenv("ZO_DISTRIBUTED_NOTIFICATION_DIR", teste::pastaDeNotificacoes().string().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", path("runtime").c_str(), 1);
    ::setenv("XDG_STATE_HOME", path("state").c_str(), 1);
    // Private, as the stand-ins ask of their folders.
    std::filesystem::create_directory(path("runtime"));
    std::filesystem::permissions(path("runtime"), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Preferences are kept per domain, not per folder: what an earlier
    // folder gave must not answer here.
    ZoPreferences::dropCaches();
}

Sandbox::~Sandbox() {
    // Changes not yet written outlive dropCaches: written here, into this
    // sandbox, they reach no later one.
    ZoPreferences::synchronizeAll();
    ZoPreferences::dropCaches();
}

void useLocalLink(HandsetOptions& options, const Sandbox& box, const std::string& name) {
#ifdef _WIN32
    (void)box;
    (void)name;
    // An empty socket path makes Handset choose TCP, and port 0 lets the system pick a free port,
    // so handsets do not compete for one.
    options.unixPath.clear();
    options.tcp = "127.0.0.1:0";
#else
    options.unixPath = box.path(name);
#endif
}

void makeLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
    // The link is made by a shell on the host, which is why a failure is seen as an exit status
    // and turned into an exception here.
    if (teste::rodarNoHost("ln -s '" + target + "' '" + link + "'").status != 0)
        throw std::runtime_error("cannot make the link " + link);
#else
    std::filesystem::create_symlink(target, link);
#endif
}

bool linksAreHidden() {
#ifdef _WIN32
    // Wine's ntdll exports this function and Windows' own does not, so its presence tells the two
    // apart at run time.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

Handset::Handset(const Sandbox& box, HandsetOptions options) : options_(std::move(options)) {
    static int serial = 0;
    // The process number separates test programs running at the same time and the counter
    // separates handsets within one, so no two share a state, journal or ready file.
    const std::string tag = std::to_string(ZoProcessInfo::processInfo()->processIdentifier()) + "-" + std::to_string(++serial);
    state_ = box.path("handset-state-" + tag + ".plist");
    journal_ = box.path("handset-journal-" + tag + ".txt");
    ready_ = box.path("handset-ready-" + tag);
    deviceDir_ = box.deviceDir();
    std::vector<std::string> args = {"/usr/bin/python3", std::string(QUIRAL_SOURCE_DIR) + "/tests/sim/handset/handset.py",
                                     "--device-dir", deviceDir_, "--udid", options_.udid, "--name", options_.name,
                                     "--state", state_, "--journal", journal_, "--ready-file", ready_};
    // One link is chosen, in the order socket, dial, TCP. With all three empty the simulator gets
    // the fixed TCP address given here.
    if (!options_.unixPath.empty()) args.insert(args.end(), {"--unix", options_.unixPath});
    else if (!options_.dial.empty()) args.insert(args.end(), {"--dial", options_.dial});
    else args.insert(args.end(), {"--tcp", options_.tcp.empty() ? "127.0.0.2:6666" : options_.tcp});
    if (options_.unpaired) args.push_back("--unpaired");
    if (options_.locked) args.push_back("--locked");
    // The crash tree and the pairing are passed as a pair; if either is empty, neither option is
    // given.
    if (!options_.crashTree.empty() && !options_.pairing.empty())
        args.insert(args.end(), {"--crash-tree", options_.crashTree, "--pairing", options_.pairing});
    // Zero means not set: the option is left out and the simulator uses its own value.
    if (options_.libraryVersion) args.insert(args.end(), {"--library-version", std::to_string(options_.libraryVersion)});
    // A host program (under Wine too), each argument quoted for its shell.
    std::string command;
    for (const std::string& a : args) {
        std::string quoted = "'";
        // A single quote cannot be escaped inside single quotes, so it closes the quoted part,
        // adds an escaped quote and opens a new part: a'b becomes 'a'\''b'.
        for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    pid_ = teste::iniciarNoHost(command);
    if (pid_ <= 0) throw std::runtime_error("cannot start the simulated handset");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(ready_)) {
        // Checked on every round, so a simulator that fails early is reported at once and not
        // after the full 20 seconds.
        if (!alive()) throw std::runtime_error("the simulated handset ended at start");
        if (std::chrono::steady_clock::now() > deadline && options_.dial.empty())
            throw std::runtime_error("the simulated handset did not start");
        // Waiting for the ready file here would block the test before it could start listening. A
        // dialling handset is therefore only checked for being alive, and its readiness is left to
        // the test.
        if (!options_.dial.empty()) break;  // it dials once the computer listens
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Handset::~Handset() {
    if (alive()) stop();
}

bool Handset::alive() const { return teste::vivoNoHost(pid_); }

void Handset::stop() {
    // Asks for an ordinary end, whereas kill() passes true to force it. Both then forget the
    // process number, so it is not used for a later process.
    teste::terminarNoHost(pid_);
    pid_ = -1;
}

void Handset::kill() {
    teste::terminarNoHost(pid_, true);
    pid_ = -1;
}

// Reads the file afresh on each call, so a later call sees what the simulator has added. A file
// not yet written gives an empty string.
std::string Handset::journal() const {
    std::ifstream f(journal_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Handset::entryPath() const { return deviceDir_ + "/" + options_.udid + ".plist"; }

Ref<ZoDictionary> readState(const std::string& path) {
    // Asks for mutable containers at every depth, because editState and child() change nested
    // dictionaries in place.
    Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithContentsOfFile(
        ZoStr(path), ZoPropertyListMutableContainersAndLeaves, nullptr);
    auto dict = cast<ZoDictionary>(plist);
    // A missing file, or one that holds no dictionary, counts as an empty state, so a test can
    // edit the state before the simulator has written any.
    return dict ? dict : Ref<ZoDictionary>(ZoMutableDictionary::dictionary());
}

void editState(const std::string& path, const std::function<void(ZoMutableDictionary*)>& change) {
    Ref<ZoDictionary> state = readState(path);
    auto mutableState = cast<ZoMutableDictionary>(state);
    // Reached when the state read is not a mutable dictionary; the change then works on a copy.
    if (!mutableState) mutableState = ZoMutableDictionary::dictionaryWithDictionary(state);
    change(mutableState);
    // Beside the file and renamed over it: the simulator never reads half a file.
    const std::string tmp = path + ".edit";
    if (!ZoPropertyListSerialization::writePropertyListToFile(mutableState, ZoStr(tmp), ZoPropertyListXMLFormat_v1_0,
                                                              true, nullptr))
        throw std::runtime_error("cannot write the handset state");
    // Replacing the file: Windows' rename refuses an existing target.
    std::error_code ec;
    // The overload with an error code does not throw, which leaves room for the check below.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        // Under load Wine can report a failure (seen: error 8, not enough
        // memory) for a rename it has made. Nothing but this rename takes the
        // temporary file away, so one that is gone has replaced the state.
        std::error_code gone;
        if (std::filesystem::symlink_status(tmp, gone).type() != std::filesystem::file_type::not_found) {
            std::filesystem::remove(tmp, gone);
            throw std::runtime_error("cannot replace the handset state: " + ec.message());
        }
    }
}

// Returns the dictionary under the key, creating it if it is missing or if something else is
// stored there. The parent owns the result, so the pointer is good only while the parent keeps it.
ZoMutableDictionary* child(ZoMutableDictionary* parent, const char* key) {
    auto* d = cast<ZoMutableDictionary>(parent->objectForKey(key));
    if (!d) {
        auto fresh = ZoMutableDictionary::dictionary();
        parent->setObject(fresh, key);
        d = fresh.get();
    }
    return d;
}

ZoMutableDictionary* dataClass(ZoMutableDictionary* state, const char* name) {
    // Creates both levels as needed: for a name N the result sits at DataClasses, then N.
    return child(child(state, "DataClasses"), name);
}

ZoMutableDictionary* script(ZoMutableDictionary* state) { return child(state, "Script"); }

// ---- the computer side ----

namespace {

// The context is the Computer that its constructor passed when it created the connection.
Computer* self(WendrelConnectionRef c) { return static_cast<Computer*>(WRGetWendrelConnectionContext(c)); }
std::string text(ZoString* s) { return s ? s->utf8() : std::string("(none)"); }

// The entries are matched to the structure's fields by position, so their order must follow its
// declaration. The lambdas capture nothing, which lets them become plain function pointers, and
// they find their object through the connection.
const WendrelConnectionCallbacks kCallbacks = {
    [](WendrelConnectionRef c) { self(c)->record("incoming"); },
    [](WendrelConnectionRef c) { self(c)->record("connected"); },
    [](WendrelConnectionRef c, ZoString* r) { self(c)->record("failed:" + text(r)); },
    [](WendrelConnectionRef c, ZoString* r) { self(c)->record("acceptFailed:" + text(r)); },
    [](WendrelConnectionRef c, ZoString* r) { self(c)->record("disconnected:" + text(r)); },
    [](WendrelConnectionRef c) { self(c)->record("lost"); },
    [](WendrelConnectionRef c, ZoDictionary* m) {
        // Stored before record() runs, so an onEvent hook already finds the message in the list.
        self(c)->messages.push_back(m);
        self(c)->record("message");
    },
    [](WendrelConnectionRef c, ZoString* r) { self(c)->record("ping:" + text(r)); },
    nullptr,
    [](WendrelConnectionRef c, ZoData* d, ZoDictionary* i) {
        self(c)->pieces.emplace_back(d, i);
        self(c)->record("filePiece");
    },
    [](WendrelConnectionRef c, ZoNumber* p) { self(c)->record("progress:" + std::to_string(p ? p->intValue() : -1)); },
    [](WendrelConnectionRef c) { self(c)->record("ready"); },
};

// A copy with one entry cleared, for connections that must have no file handler. It is built when
// the program starts and relies on kCallbacks being defined above it in the same file.
const WendrelConnectionCallbacks kCallbacksWithoutFiles = [] {
    WendrelConnectionCallbacks t = kCallbacks;
    t.filePiece = nullptr;
    return t;
}();

int32_t handleProtocol(WendrelConnectionRef c, ZoArray* message) {
    Computer* me = self(c);
    me->protocol.push_back(message);
    me->record("protocol:" + text(cast<ZoString>(message->objectAtIndex(0))));
    // The test chooses the answer through this field, so one handler serves both accepted and
    // refused messages.
    return me->handlerAnswer;
}

}  // namespace

Computer::Computer(bool withProtocol, bool fileHandler) {
    // Set before the connection exists, so record() has a thread to compare with from the first
    // callback on.
    thread = ZoThread::currentThread();
    Ref<ZoString> reason;
    const WendrelConnectionCallbacks* table = fileHandler ? &kCallbacks : &kCallbacksWithoutFiles;
    const int32_t s = withProtocol ? _WRCreateWendrelConnectionForComputer(1, table, this, &connection, nullptr,
                                                                           handleProtocol, 100, &reason)
                                   : WRCreateWendrelConnectionForComputer(1, table, this, &connection, &reason);
    if (s != 0) throw std::runtime_error("cannot create a connection");
}

Computer::~Computer() {
    if (connection) WRDeleteWendrelConnection(connection, nullptr);
}

// Both flags stay set once raised, so a test can check them at the end. The hook runs last and
// therefore sees the new event in the list.
void Computer::record(const std::string& event) {
    if (insideCall) reentered = true;
    if (ZoThread::currentThread() != thread) wrongThread = true;
    events.push_back(event);
    if (onEvent) onEvent(*this);
}

// Compares whole strings, so an event that carries a reason matches only with its exact text, such
// as "failed:(none)" for a null reason.
bool Computer::has(const std::string& event) const {
    for (auto& e : events)
        if (e == event) return true;
    return false;
}

bool Computer::runUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ZoRunLoop::currentRunLoop()->runInMode(ZoDefaultRunLoopMode, 0.05, true);
    }
    return true;
}

int32_t Computer::send(const char* name, std::vector<ZoObject*> params) {
    // While this is set, any callback that arrives marks the computer as reentered: events belong
    // to the run loop, not to the middle of a call.
    insideCall = true;
    Ref<ZoString> reason;
    int32_t s = _WRRequestWrite(connection, ZoStr(name), static_cast<int32_t>(params.size()), params.data(), &reason);
    // The read is requested only if the write was accepted, so the status is that of the first
    // step to fail.
    if (s == 0) s = _WRRequestRead(connection, &reason);
    insideCall = false;
    return s;
}

int32_t Computer::connectToDevice(const std::string& udid) {
    insideCall = true;
    WRDeviceRef device = WRDeviceGetWithUDID(ZoStr(udid));
    Ref<ZoString> reason;
    auto options = ZoMutableDictionary::dictionary();
    options->setObject(ZoNumber::numberWithBool(false), "TimeoutConnection");
    // An unknown UDID gives no device, and the error is then made here without calling the
    // connection.
    const int32_t s = device ? WRConnectToServiceOnDeviceWithOptions(connection, device, ZoStr("com.ostrel.sorrindel"),
                                                                     options, &reason)
                             : kWRErrorNoDevice;
    insideCall = false;
    return s;
}

}  // namespace wrtest
