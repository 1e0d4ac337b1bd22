// The backup tool as a parent application meets it: the real launcher
// beside its body (and the loader's support libraries) in a staged folder,
// a child on the process link of this parent (a named pipe on Windows, a
// local message socket elsewhere: the length and the body as two messages),
// against the simulated handset's backup service (a host program; under
// Wine reached over loopback TCP). The parent writes and reads the framing
// itself; the backup tree and the handset's state are read by a Python
// oracle (plistlib, hashlib).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "comando_host.hpp"
#include "filho.hpp"
#include "staged_tool.hpp"
#include "handset_process.hpp"
#include "os/pipe_nomeado.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zo;

// Starts the staged launcher as a child process, talks to it over a pipe and then checks what it
// left behind. The fixture prepares a sandbox, the installed tool and a handset filled with three
// known files; a Parent opens the pipe, launches the tool and trades property lists with it.
// Results are judged from the replies, from the backup folder and from the handset's files, the
// last two read by the Python script. The sandbox's environment must be set before the handset and
// the tool start. A Parent must be closed before its collected output is complete.
const char* const kUDID = "SIM00000000000000000000000000000000000B1";

// Domain and path are kept apart although the key joins them with a hyphen, because a domain may
// hold hyphens itself: "AppDomain-com.ostrel.game-Documents/save" could not be split at the first
// one.
struct File {
    std::string domain, path, data;
};

// key -> domain, relative path, data; what the oracle answers, data in hex.
using Files = std::map<std::string, std::vector<std::string>>;

// Lower case, as Python's bytes.hex() writes it, so the two texts compare equal. The loop variable
// is unsigned because a byte such as 0xAB could be negative as a plain char and index outside the
// digits; here it gives digits[10] and digits[11], "ab".
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Built on the first call and shared from then on, so the handset's contents and the expected
// results come from the same table.
const std::map<std::string, File>& handsetFiles() {
    static const std::map<std::string, File> files = [] {
        std::string notes, photo;
        for (int i = 0; i < 50; ++i) notes += "notes of the handset\n";
        // 64 rounds of the 256 byte values make 16384 bytes with zeros, line ends and high bytes
        // among them; a transfer that treated the data as text or stopped at a zero would change
        // them.
        for (int i = 0; i < 64; ++i)
            for (int b = 0; b < 256; ++b) photo.push_back(static_cast<char>(b));
        return std::map<std::string, File>{
            {"HomeDomain-Library/Notes/notes.db", {"HomeDomain", "Library/Notes/notes.db", notes}},
            {"HomeDomain-Media/photo.jpg", {"HomeDomain", "Media/photo.jpg", photo}},
            {"AppDomain-com.ostrel.game-Documents/save", {"AppDomain-com.ostrel.game", "Documents/save", "level 7"}},
        };
    }();
    return files;
}

// Has the shape the oracle gives to "Files" for the backup tree and for the device alike, key to
// [domain, path, hex], so one table checks a backup and a restore.
Files expected() {
    Files out;
    for (auto& [k, f] : handsetFiles()) out[k] = {f.domain, f.path, hex(f.data)};
    return out;
}

// The backup tree, the handset's state and its entry, read as a third party
// would.
const char* const kOracle = R"(
import hashlib, json, os, plistlib, sys
req = json.load(sys.stdin)
out = {}
if req["what"] == "tree":
    base = req["path"]
    if not os.path.exists(os.path.join(base, "Manifest.plist")):
        out = {"Manifest": False}
    else:
        snap = {}
        for dirpath, _, names in os.walk(base):
            for n in names:
                p = os.path.join(dirpath, n)
                with open(p, "rb") as f:
                    snap[os.path.relpath(p, base)] = f.read()
        manifest = plistlib.loads(snap["Manifest.plist"])
        files = {}
        good = True
        for key, e in manifest["Files"].items():
            data = snap.get(e["Digest"])
            good = good and data is not None and hashlib.sha1(data).hexdigest() == e["Digest"]
            files[key] = [e["Domain"], e["RelativePath"], data.hex() if data is not None else ""]
        digests = {e["Digest"] for e in manifest["Files"].values()}
        out = {"Manifest": True, "Files": files, "DigestsMatch": good,
               "Others": sorted(set(snap) - digests - {"Manifest.plist", "Status.plist", "Info.plist"}),
               "Success": plistlib.loads(snap["Status.plist"]).get("Backup Success") is True,
               "UDID": plistlib.loads(snap["Info.plist"]).get("Unique Identifier")}
elif req["what"] == "device":
    with open(req["path"], "rb") as f:
        backup = plistlib.load(f).get("Backup", {})
    out = {"Files": {k: [v["Domain"], v["RelativePath"], v["Data"].hex()] for k, v in backup.get("Files", {}).items()},
           "Password": backup.get("Password")}
elif req["what"] == "cloud":
    with open(req["path"], "rb") as f:
        domain = plistlib.load(f)["Domains"]["com.ostrel.mobile.backup"]
    out = {"Cloud": domain.get("CloudBackupEnabled")}
print(json.dumps(out))
)";

// The request goes to the script as JSON on its standard input and the printed answer is parsed
// back. Output that is no JSON makes the parse throw, which fails the test at once.
json oracle(const char* what, const std::string& path) {
    return json::parse(teste::rodarPython(kOracle, json{{"what", what}, {"path", teste::caminhoNoHost(path)}}.dump()));
}

// Only what the requests here carry: numbers, texts, truth values, arrays
// and dictionaries of them.
Ref<ZoObject> plistValue(const json& v) {
    // A truth value has to become a boolean number: the same request with an integer 1 would carry
    // a different property list type.
    if (v.is_boolean()) return ZoNumber::numberWithBool(v.get<bool>());
    if (v.is_number_integer()) return ZoNumber::numberWithLongLong(v.get<long long>());
    if (v.is_string()) return ZoStr(v.get<std::string>());
    if (v.is_array()) {
        auto a = ZoMutableArray::array();
        for (auto& e : v) a->addObject(plistValue(e).get());
        return a;
    }
    // What is left is taken as an object and converted member by member, so {"o": {"Password":
    // "x"}} keeps its nesting and an empty object becomes an empty dictionary.
    auto d = ZoMutableDictionary::dictionary();
    for (auto& [k, e] : v.items()) d->setObject(plistValue(e).get(), k);
    return d;
}

// A reply as JSON, for comparing: numbers, texts, truth values, dictionaries.
json asJson(ZoObject* o) {
    // The boolean question comes first because JSON true and 1 do not compare equal. Other numbers
    // are read as whole ones.
    if (auto* n = cast<ZoNumber>(o)) return n->isBoolean() ? json(n->boolValue()) : json(n->longLongValue());
    if (auto* s = cast<ZoString>(o)) return s->utf8();
    // An object of a kind not handled here, such as an array, also ends up as this empty object.
    json out = json::object();
    if (auto* d = cast<ZoDictionary>(o)) {
        Ref<ZoArray> keys = d->allKeys();
        for (ZoUInteger i = 0; i < keys->count(); ++i) {
            auto* k = cast<ZoString>(keys->objectAtIndex(i));
            out[k->utf8()] = asJson(d->objectForKey(k));
        }
    }
    return out;
}

// The condition is tried before the clock is looked at, so it gets at least one try even with zero
// seconds, and one more after the last sleep. The steady clock keeps a change of the system time
// from stretching or cutting the wait.
bool waitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The parent's end of a process link to one tool process, and the tool's
// standard output, read as it comes (a full pipe would stop the tool).
class Parent {
public:
    // The pipe is made before the tool is started, so that it is there when the child connects. If
    // that fails, no child exists, connected() stays false and close() answers -1.
    Parent(const fs::path& launcher, const std::string& name) {
        int e = 0;
        listen_ = os::criarPipe(name, &e);
        if (!listen_) {
            ADD_FAILURE() << "cannot make the pipe " << name << ": " << e;
            return;
        }
        tool_ = std::make_unique<teste::Filho>(launcher, std::vector<std::string>{"--pipe", name});
        // Runs beside the test until close() sets ended_. The lines "a", "", "b" are stored as
        // "a\n\nb\n", while empty lines after the last text are dropped, since they cannot be told
        // from the end.
        reader_ = std::thread([this] {
            // "" is an empty line or the end: empty lines count only once
            // a line follows them.
            std::size_t empty = 0;
            for (;;) {
                std::string line = tool_->linha();
                if (line.empty()) {
                    // Before ended_ is set, an empty answer counts as a blank line and the loop
                    // asks again. close() sets it after the process has been waited for, so the
                    // end of the output is then recognised.
                    if (ended_) break;
                    ++empty;
                    continue;
                }
                // output() may copy the text from the test's thread while lines are still
                // arriving.
                std::lock_guard<std::mutex> g(lock_);
                output_.append(empty, '\n');
                output_ += line + "\n";
                empty = 0;
            }
        });
        // The accept, with a deadline: a client of our own ends the wait.
        std::atomic<bool> done{false};
        // The accept blocks, so it gets a thread of its own. That thread writes link_ and holds
        // references to locals of this constructor; the join below must come before link_ is read
        // and before the constructor returns.
        std::thread waiter([&] {
            int err = 0;
            link_ = os::aceitarPipe(listen_, &err);
            done = true;
        });
        waitUntil([&] { return done.load(); }, 60);
        os::PipeNomeado* unblock = nullptr;
        // Sixty seconds without a connection: connecting to our own pipe lets the accept return,
        // without which the join would wait for good.
        if (!done) unblock = os::abrirPipe(name, &e);
        waiter.join();
        // A client of our own means that the deadline passed, so whatever link was accepted is
        // dropped. The null link_ is what makes connected() false.
        if (unblock) {
            os::fecharPipe(unblock);
            if (link_) os::fecharPipe(link_);
            link_ = nullptr;
            ADD_FAILURE() << "the tool did not connect";
        }
    }
    // A test left early by a failed ASSERT still ends its child here, and the reader is joined;
    // destroying a running std::thread would terminate the whole test program.
    ~Parent() { close(); }

    // To be asserted before the first request: send() and read() use the link without looking at
    // it.
    bool connected() const { return link_ != nullptr; }

    // The length, then the XML property list: two messages.
    void send(const json& request) {
        Ref<ZoObject> d = plistValue(request);
        Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(d, ZoPropertyListXMLFormat_v1_0, 0, nullptr);
        const std::uint32_t n = static_cast<std::uint32_t>(data->length());
        // Lowest byte first, whatever the machine's own order: a list of 300 bytes, 0x12C, is
        // announced as 2C 01 00 00.
        const char head[4] = {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
        int e = 0;
        // A failed ASSERT leaves this function alone, not the test, so ask() goes on to read().
        ASSERT_EQ(os::escreverMensagem(link_, head, 4, &e), 4) << e;
        ASSERT_EQ(os::escreverMensagem(link_, data->bytes(), data->length(), &e), long(data->length())) << e;
    }

    // One message from the tool; null when the link ended or nothing came.
    std::unique_ptr<json> read(int seconds = 60) {
        std::vector<char> buf(os::kMaiorMensagemPipe + 16);
        int e = 0;
        if (os::esperarMensagem(link_, seconds * 1000, &e) != 1) return nullptr;
        const long head = os::lerMensagem(link_, buf.data(), buf.size(), &e);
        // A length of zero is the end of the link and gives null without a test failure; other
        // sizes than four bytes are reported.
        if (head == 0) return nullptr;
        EXPECT_EQ(head, 4);
        if (head != 4) return nullptr;
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        // The reverse of the framing in send(): 2C 01 00 00 is 44 + 256 = 300. The bytes are read
        // as unsigned, since a negative one would spoil the sum.
        const long want = b[0] | b[1] << 8 | b[2] << 16 | static_cast<long>(b[3]) << 24;
        if (os::esperarMensagem(link_, seconds * 1000, &e) != 1) return nullptr;
        const long got = os::lerMensagem(link_, buf.data(), buf.size(), &e);
        // The body has to arrive as a single message of just the announced length; a shorter or
        // longer one is not pieced together but reported and given up.
        EXPECT_EQ(got, want);
        if (got != want) return nullptr;
        Ref<ZoObject> plist = ZoPropertyListSerialization::propertyListWithData(
            ZoData::dataWithBytes(buf.data(), static_cast<std::size_t>(got)), ZoPropertyListImmutable, nullptr, nullptr);
        EXPECT_TRUE(cast<ZoDictionary>(plist));
        return std::make_unique<json>(asJson(plist));
    }

    // A missing reply stays JSON null, which differs from the empty object, so comparing with
    // kNothing also catches a tool that said nothing. The status values stand in order of arrival.
    struct Answer {
        json reply;  // null when none came
        std::vector<long long> status;
    };
    // The reply, and the progress messages that came before it.
    Answer ask(const std::string& name, const std::vector<std::string>& keys, json values = json::object()) {
        values["QVRRequestKey"] = name;
        values["QVRMessageSignatureKey"] = keys;
        Answer a;
        send(values);
        for (;;) {
            auto m = read();
            if (!m) return a;
            // Progress is recognised by having the percentage as its sole entry. The first message
            // of another shape ends the exchange, so an error dictionary is a reply as well.
            if (m->size() == 1 && m->contains("QVRBackupPercentageKey")) {
                a.status.push_back((*m)["QVRBackupPercentageKey"].get<long long>());
                continue;
            }
            a.reply = *m;
            return a;
        }
    }

    // Ends the link; the tool's exit code.
    int close() {
        if (!tool_) return -1;
        if (link_) os::fecharPipe(link_);
        if (listen_) os::fecharPipe(listen_);
        link_ = listen_ = nullptr;
        int code = tool_->esperar();
        ended_ = true;
        if (reader_.joinable()) reader_.join();
        tool_.reset();
        return code;
    }

    // While the tool runs this is whatever has come so far; after close() the reader has been
    // joined and the text is final.
    std::string output() {
        std::lock_guard<std::mutex> g(lock_);
        return output_;
    }

private:
    os::PipeNomeado* listen_ = nullptr;
    os::PipeNomeado* link_ = nullptr;
    std::unique_ptr<teste::Filho> tool_;
    std::thread reader_;
    std::atomic<bool> ended_{false};
    std::mutex lock_;
    std::string output_;
};

// Each test gets its own sandbox, tool and handset. The handset is declared after the box and so
// is destroyed before the folder it works in.
class ToolProcessLink : public ::testing::Test {
protected:
    // sandboxTool() sets environment variables, which child processes take over when they start;
    // it has to come before the handset and any tool.
    void SetUp() override {
        root = dntest::sandboxTool(box);
        stage();
        startHandset();
    }

    // The tool as it is installed.
    void stage() {
        app = box.path("app");
        // The copying fails on a file that already exists, so a sandbox can be staged once.
        dntest::stageTool(app);
    }

    // A fresh handset holding the files, with the edits of its state and of
    // the entry it announced applied.
    void startHandset(const std::function<void(ZoMutableDictionary*)>& extra = nullptr,
                      const std::function<void(ZoMutableDictionary*)>& entry = nullptr) {
        // The old handset is gone before the next one starts. SetUp has already started one, so a
        // test calling this again replaces it; the counter gives the new one a fresh socket name.
        handset.reset();
        wrtest::HandsetOptions o;
        o.udid = kUDID;
        wrtest::useLocalLink(o, box, "handset-" + std::to_string(++handsets) + ".sock");
        handset = std::make_unique<wrtest::Handset>(box, o);
        wrtest::editState(handset->statePath(), [&](ZoMutableDictionary* s) {
            auto backup = ZoMutableDictionary::dictionary();
            auto table = ZoMutableDictionary::dictionary();
            for (auto& [key, f] : handsetFiles()) {
                auto e = ZoMutableDictionary::dictionary();
                e->setObject(ZoStr(f.domain), "Domain");
                e->setObject(ZoStr(f.path), "RelativePath");
                e->setObject(ZoData::dataWithBytes(f.data.data(), f.data.size()), "Data");
                table->setObject(e, ZoStr(key));
            }
            backup->setObject(table, "Files");
            s->setObject(backup, "Backup");
            // Runs after the files are in place, so a test's edit can add to them or override
            // them. The announced entry is a separate file and is edited afterwards.
            if (extra) extra(s);
        });
        if (entry) wrtest::editState(handset->entryPath(), entry);
    }

    // The process id keeps test programs running side by side apart, and the counter separates the
    // parents within one, as in "dnlink-4711-2".
    std::unique_ptr<Parent> parent() {
        static int serial = 0;
        return std::make_unique<Parent>(app / "OstrelDunmarch.exe", "dnlink-" + std::to_string(os::idProcesso()) + "-" +
                                                                        std::to_string(++serial));
    }

    // The body is raw XML placed inside the dict, so the caller writes keys and values as
    // elements. The file should be there before the tool is started.
    void prefs(const std::string& domain, const std::string& body) {
        fs::create_directories(box.path("prefs"));
        teste::escreverArquivo(fs::path(box.path("prefs")) / (domain + ".plist"),
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>" + body +
                                   "</dict>\n</plist>\n");
    }

    std::string folder() const { return root + "/" + kUDID; }
    json device() { return oracle("device", handset->statePath()); }

    void expectBackupOfTheHandset() {
        const json tree = oracle("tree", folder());
        // Without a manifest the oracle answers this one key, and looking up an absent key in a
        // const json is undefined, so the checks below must not be reached.
        ASSERT_TRUE(tree["Manifest"].get<bool>());
        EXPECT_EQ(tree["Files"], json(expected()));
        EXPECT_TRUE(tree["DigestsMatch"].get<bool>());
        // Files that are neither one of the three property lists nor named by a digest in the
        // manifest would be leftovers of the transfer.
        EXPECT_EQ(tree["Others"], json::array());
        EXPECT_TRUE(tree["Success"].get<bool>());
        EXPECT_EQ(tree["UDID"], kUDID);
    }

    wrtest::Sandbox box;
    fs::path app;
    std::string root;
    int handsets = 0;
    std::unique_ptr<wrtest::Handset> handset;
};

// The empty dictionary: the reply to a request that succeeded, and also an options argument with
// nothing in it.
const json kNothing = json::object();

TEST_F(ToolProcessLink, BackupSendsRoundedProgressAndRestoreFollows) {
    startHandset([](ZoMutableDictionary* s) {
        auto steps = ZoMutableArray::array();
        // Rounded these are 0, 1, 0, 2 and 100. The first does not rise above zero and the third
        // falls back, which leaves 1, 2 and 100 as messages.
        for (double v : {0.2, 0.7, 0.4, 1.6, 99.5}) steps->addObject(ZoNumber::numberWithDouble(v));
        auto fault = ZoMutableDictionary::dictionary();
        fault->setObject(ZoStr("progress"), "Do");
        fault->setObject(steps, "Steps");
        auto faults = ZoMutableArray::array();
        faults->addObject(fault);
        wrtest::script(s)->setObject(faults, "BackupFaults");
    });
    auto p = parent();
    ASSERT_TRUE(p->connected());
    auto a = p->ask("QVRBackupRequest", {"d", "t", "o"}, {{"d", -1}, {"t", kUDID}, {"o", kNothing}});
    EXPECT_EQ(a.reply, kNothing);
    EXPECT_EQ(a.status, (std::vector<long long>{1, 2, 100}));
    expectBackupOfTheHandset();
    // Empties the handset first, so the files found on it after the restore must have come from
    // the backup.
    wrtest::editState(handset->statePath(), [](ZoMutableDictionary* s) {
        wrtest::child(s, "Backup")->setObject(ZoMutableDictionary::dictionary(), "Files");
    });
    // Here "d" is the text "-1" where the backup sent a number, and "a" is in the signature
    // without a value; both are accepted.
    a = p->ask("QVRRestoreWithApplicationsRequest", {"d", "t", "s", "a", "o"},
               {{"d", "-1"}, {"t", kUDID}, {"s", kUDID}, {"o", kNothing}});
    EXPECT_EQ(a.reply, kNothing);
    EXPECT_EQ(device()["Files"], json(expected()));
    EXPECT_EQ(p->close(), 0);
}

TEST_F(ToolProcessLink, SignaturesNamesAndDeviceIdentifiers) {
    auto p = parent();
    ASSERT_TRUE(p->connected());
    // The signature names "x", and the request is refused with -2.
    EXPECT_EQ(p->ask("QVREraseDeviceRequest", {"t", "x"}, {{"t", kUDID}}).reply, json({{"errorCode", -2}}));
    // An unknown name gets no reply; the next request is still served.
    p->send({{"QVRRequestKey", "QVRNoSuchRequest"}, {"QVRMessageSignatureKey", json::array()}});
    // Had the unknown request been answered, that reply would be read here in place of this one.
    // The refusal comes from "d" being 3: with -1 the same signature goes through.
    EXPECT_EQ(p->ask("QVRBackupRequest", {"d", "t", "o"}, {{"d", 3}, {"t", kUDID}}).reply, json({{"errorCode", -2}}));
    // No old password is passed, as the handset has none yet.
    EXPECT_EQ(p->ask("QVRChangeBackupPassword", {"t", "o", "n"}, {{"t", kUDID}, {"n", "pw"}}).reply, kNothing);
    EXPECT_EQ(device()["Password"], "pw");
    EXPECT_EQ(p->ask("QVREnableCloudBackup", {"t", "e"}, {{"t", kUDID}, {"e", true}}).reply, kNothing);
    EXPECT_EQ(oracle("cloud", handset->entryPath())["Cloud"], true);
    // Leaving "e" out counts as false: the setting was true a moment ago and is now switched off.
    EXPECT_EQ(p->ask("QVREnableCloudBackup", {"t", "e"}, {{"t", kUDID}}).reply, kNothing);
    EXPECT_EQ(oracle("cloud", handset->entryPath())["Cloud"], false);
    EXPECT_EQ(p->close(), 0);
}

TEST_F(ToolProcessLink, TracesOfTheLinkNeverShowAPassword) {
    // Written before the tool starts, so that the tracing is on from the first request.
    prefs("com.ostrel.Wendrel", "<key>ProcessLinkLog</key><integer>7</integer>");
    auto p = parent();
    ASSERT_TRUE(p->connected());
    EXPECT_EQ(p->ask("QVRChangeBackupPassword", {"t", "o", "n"}, {{"t", kUDID}, {"n", "hush-new"}}).reply, kNothing);
    EXPECT_EQ(p->ask("QVRChangeBackupPassword", {"t", "o", "n"}, {{"t", kUDID}, {"o", "hush-new"}, {"n", "hush-2"}}).reply,
              kNothing);
    // This password sits one level down, inside the options. The reply is left unchecked because
    // the trace is what matters here.
    p->ask("QVRRestoreWithApplicationsRequest", {"d", "t", "s", "a", "o"},
           {{"d", -1}, {"t", kUDID}, {"s", kUDID}, {"o", {{"Password", "hush-3"}}}});
    // Closing first makes the collected output complete before it is searched.
    EXPECT_EQ(p->close(), 0);
    const std::string out = p->output();
    // Proves that tracing took place; an empty output would pass the search for passwords below.
    // The marker is sought with escaped angle brackets because the trace holds it as XML text.
    EXPECT_NE(out.find("Child read:"), std::string::npos) << out;
    EXPECT_NE(out.find("&lt;redacted&gt;"), std::string::npos) << out;
    for (const char* secret : {"hush-new", "hush-2", "hush-3"}) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    // The replacement in the trace must not reach the request itself: the handset got the real
    // passwords.
    EXPECT_EQ(device()["Password"], "hush-2");
}

TEST_F(ToolProcessLink, WhatTheHandsetAnnouncesAndItsLock) {
    // The returned function keeps a bare pointer, so the version objects are held by the two
    // references below for as long as the cases run.
    const auto version = [](ZoObject* v) {
        return [v](ZoMutableDictionary* entry) { wrtest::child(wrtest::child(entry, "Domains"), "com.ostrel.mobile.backup")->setObject(v, "Version"); };
    };
    Ref<ZoNumber> one = ZoNumber::numberWithInt(1);
    Ref<ZoString> many = ZoStr("many");
    // One edit for the handset's state and one for its announced entry; a null function means no
    // edit.
    struct Case {
        const char* what;
        std::function<void(ZoMutableDictionary*)> state, entry;
        int code;
    } cases[] = {
        {"backup version 1", nullptr, version(one), -43},
        {"a version that is no number", nullptr, version(many), -19},
        {"locked", [](ZoMutableDictionary* s) { wrtest::script(s)->setObject(ZoNumber::numberWithBool(true), "Locked"); },
         nullptr, -35},
    };
    // The cases share one backup folder, so a manifest written by one would also show up in the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startHandset(c.state, c.entry);
        auto p = parent();
        ASSERT_TRUE(p->connected());
        EXPECT_EQ(p->ask("QVRBackupRequest", {"d", "t", "o"}, {{"d", -1}, {"t", kUDID}}).reply,
                  json({{"errorCode", c.code}}));
        EXPECT_EQ(p->close(), 0);
        // The refusal has to come before a manifest is written, not just be reported afterwards.
        EXPECT_FALSE(oracle("tree", folder())["Manifest"].get<bool>());
    }
}

}  // namespace
