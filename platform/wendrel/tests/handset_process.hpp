#pragma once
// Test support: the simulated handset (tests/sim/handset) as a real
// process, its state file, and a computer side that records what a
// Wendrel connection reports.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pasta_temp.hpp"
#include "wendrel/Wendrel.hpp"
#include "zo/ZoDictionary.hpp"

namespace wrtest {

// Points every folder of the stand-ins into a fresh temporary folder.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string deviceDir() const { return path("devices"); }

private:
    teste::PastaTemp dir_;
};

struct HandsetOptions {
    std::string udid = "SIM0000000000000000000000000000000000001";
    std::string name = "Simulated Handset";
    std::string unixPath;  // serve on AF_UNIX
    std::string tcp;       // or on TCP host[:port]
    std::string dial;      // or dial a listening computer host:port
    bool unpaired = false;
    bool locked = false;
    int libraryVersion = 0;
    // With both: the crash-report mover and file-conduit services beside it
    // (serving crashTree), with the pairing folder's certificates.
    std::string crashTree;
    std::string pairing;
};

// The service's link for a test: a local socket in the sandbox, or on
// Windows (whose programs cannot reach the host's local sockets) TCP on a
// loopback port the system picks.
void useLocalLink(HandsetOptions& options, const Sandbox& box, const std::string& name);

// A symbolic link at `link` to `target` (on Windows made by the host,
// since Wine cannot make one).
void makeLink(const std::string& target, const std::string& link);
// Under Wine the host's links look like what they lead to (and Wine makes
// none of its own), so a program there cannot be shown one.
bool linksAreHidden();

class Handset {
public:
    // Starts the simulator and waits until its entry is written.
    Handset(const Sandbox& box, HandsetOptions options);
    ~Handset();
    Handset(const Handset&) = delete;
    Handset& operator=(const Handset&) = delete;

    const HandsetOptions& options() const { return options_; }
    std::string statePath() const { return state_; }
    std::string journal() const;
    std::string entryPath() const;
    long pid() const { return pid_; }  // on the host
    bool alive() const;
    // Ends it as a detach (SIGTERM) or by force (SIGKILL); waits for it.
    void stop();
    void kill();

private:
    HandsetOptions options_;
    std::string state_;
    std::string journal_;
    std::string ready_;
    long pid_ = -1;
    std::string deviceDir_;
};

// The state file: read, changed by the callable, written back.
void editState(const std::string& path, const std::function<void(zo::ZoMutableDictionary*)>& change);
zo::Ref<zo::ZoDictionary> readState(const std::string& path);
// The dictionary under key in a state or entry dictionary (made when missing).
zo::ZoMutableDictionary* child(zo::ZoMutableDictionary* parent, const char* key);
// A data class's dictionary in the state (made when missing).
zo::ZoMutableDictionary* dataClass(zo::ZoMutableDictionary* state, const char* name);
zo::ZoMutableDictionary* script(zo::ZoMutableDictionary* state);

// One event a connection reported: "connected", "ready", "failed:<reason>",
// "disconnected:<reason>", "lost", "message", "ping", "protocol:<name>"...
struct Computer {
    // Without a file handler the library keeps a backup service's files.
    explicit Computer(bool protocol = true, bool fileHandler = true);
    ~Computer();
    wendrel::WendrelConnectionRef connection = nullptr;
    std::vector<std::string> events;
    std::vector<zo::Ref<zo::ZoArray>> protocol;       // protocol messages in order
    std::vector<zo::Ref<zo::ZoDictionary>> messages;  // plain messages in order
    std::vector<std::pair<zo::Ref<zo::ZoData>, zo::Ref<zo::ZoDictionary>>> pieces;  // file pieces in order
    // Set around each call into the library: a callback seeing it set came
    // from inside the call.
    bool insideCall = false;
    bool reentered = false;
    bool wrongThread = false;
    // What the protocol handler answers (-1 drops).
    int32_t handlerAnswer = 0;
    // Called after each event is recorded.
    std::function<void(Computer&)> onEvent;

    bool has(const std::string& event) const;
    // Turns the run loop until the predicate holds or the time is up.
    bool runUntil(const std::function<bool()>& done, double seconds = 10);
    bool waitFor(const std::string& event, double seconds = 10) {
        return runUntil([&] { return has(event); }, seconds);
    }
    // Sends [name, params...] (null pointers travel as absent).
    int32_t send(const char* name, std::vector<zo::ZoObject*> params);
    // Connects to the sync service of the device with that UDID.
    int32_t connectToDevice(const std::string& udid);
    void record(const std::string& event);
    const void* thread = nullptr;
};

}  // namespace wrtest
