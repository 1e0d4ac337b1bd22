// The crash-report copier as a Windows program under Wine: PXCrashReportTool.exe
// (the loader) beside PXCrashReportTool_main.dll in a staged folder, started
// as a parent starts it, against the simulated handset's device-link
// crash-report service (loopback TCP) and the crash-report server over TLS,
// both host programs. The forms the server keeps are read back with
// Python's email parser on the host.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comando_host.hpp"
#include "filho.hpp"
#include "handset_process.hpp"
#include "os/pipe_nomeado.hpp"
#include "os/sistema.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zo;

const char* const kUDID = "feedc0de0123456789abcdef0123456789abcdef";
const wchar_t* const kSettingsKey = L"SOFTWARE\\Ostrel Inc.\\Parvex Crash Reporter";

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string hostQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string reportPlist(const std::string& name, const std::string& description) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(name), "name");
    d->setObject(ZoStr("109"), "bug_type");
    d->setObject(ZoStr(description), "description");
    d->setObject(ZoStr("Quillo OS 4.0"), "os_version");
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(d, ZoPropertyListXMLFormat_v1_0, 0, nullptr);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

void setSetting(HKEY key, const wchar_t* name, const std::string& value) {
    const std::wstring wide(value.begin(), value.end());
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class CrashTool : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PARVEX_APPDATA_DIR", box.path("appdata").c_str(), 1);
        ::setenv("CRASHCOPY_TIME_SCALE", "0.2", 1);
        ::setenv("CRASHCOPY_RESTORE_LOG", box.path("RestoreLog").c_str(), 1);
        ::unsetenv("https_proxy");
        root = fs::path(box.path("appdata")) / "Logs" / "CrashReporter" / "Parvex";
        // The launcher, its body, the runtime DLL and the loader's support
        // libraries in one folder, as they ship.
        app = fs::path(box.path("app"));
        fs::create_directories(app);
        for (const char* built : {CRASHCOPY_LAUNCHER, CRASHCOPY_BODY, CRASHCOPY_ZO, CRASHCOPY_VERDAL,
                                  CRASHCOPY_RARAREDARIR, CRASHCOPY_JORV})
            fs::copy_file(fs::absolute(built), app / fs::path(built).filename());
        launcher = app / "PXCrashReportTool.exe";
        ::setenv("RARAREDARIR_DUMP_DIR", box.path("dumps").c_str(), 1);
        ::setenv("JORV_CAPTURE_FILE", box.path("jorv.log").c_str(), 1);
        // Wine's crash debugger stays out of a crash.
        ::setenv("WINEDEBUG", "-all", 1);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
    }
    void TearDown() override {
        // The tool's own log tells why, when something failed.
        std::error_code ec;
        if (HasFailure())
            for (auto& e : fs::directory_iterator(box.path("logs"), ec)) std::cerr << slurp(e.path());
        if (server > 0) teste::terminarNoHost(server);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
    }

    // The server over TLS with an openssl-made CA, and the deployment
    // settings in the registry naming it.
    void startServer() {
        const std::string pki = box.path("pki");
        fs::create_directories(pki);
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_EQ(teste::rodarNoHost("cd " + hostQuoted(pki) + " && openssl req -x509" + ec +
                                     "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestRoot 2>/dev/null && openssl req" +
                                     ec + "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
                                          "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req "
                                          "-in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                                          "-days 2 -extfile san.ext 2>/dev/null")
                      .status,
                  0);
        ::setenv("SORVATH_CA_FILE", (pki + "\\ca.pem").c_str(), 1);
        const std::string portFile = box.path("server.port");
        server = teste::iniciarNoHost("/usr/bin/python3 " + hostQuoted(std::string(QUIRAL_SOURCE_DIR) +
                                                                       "/tests/sim/crashserver/crashserver.py") +
                                      " --record " + hostQuoted(box.path("record")) + " --answer 200 --port-file " +
                                      hostQuoted(portFile) + " --cert " + hostQuoted(pki + "\\server.pem") + " --key " +
                                      hostQuoted(pki + "\\server.key"));
        ASSERT_GT(server, 0);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(portFile) && !slurp(portFile).empty(); }, 60));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        setSetting(key, L"SubmissionURL", "https://127.0.0.1:" + slurp(portFile) + "/convert.jsp");
        setSetting(key, L"SubmissionUser", "reporter");
        setSetting(key, L"SubmissionPassword", "s3cret");
        RegCloseKey(key);
    }
    std::size_t received() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(box.path("record"), ec))
            if (e.path().extension() == ".req") ++n;
        return n;
    }
    // "<app_name>|<description>|<authorization>" of each form, sorted.
    std::string forms() const {
        const std::string script =
            "import base64,email,email.policy,os,sys\n"
            "d=sys.argv[1]\n"
            "out=[]\n"
            "for n in sorted(os.listdir(d)):\n"
            "  raw=open(os.path.join(d,n),'rb').read()\n"
            "  head,body=raw.split(b'\\r\\n\\r\\n',1)\n"
            "  lines=head.decode('latin-1').split('\\r\\n')[1:]\n"
            "  h=dict(l.split(': ',1) for l in lines)\n"
            "  m=email.message_from_bytes(('Content-Type: '+h['Content-Type']+'\\r\\n\\r\\n').encode()+body,"
            "policy=email.policy.HTTP)\n"
            "  f={p.get_param('name',header='content-disposition'):p.get_payload(decode=True).decode() for p in "
            "m.iter_parts()}\n"
            "  out.append(f.get('app_name','')+'|'+f.get('page_source','')+'|'+h.get('Authorization',''))\n"
            "print(';'.join(sorted(out)))\n";
        const std::string file = box.path("forms.py");
        spit(file, script);
        auto r = teste::rodarNoHost("/usr/bin/python3 " + hostQuoted(file) + " " + hostQuoted(box.path("record")));
        std::string out = r.saida;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    std::set<std::string> localFiles(const fs::path& folder) const {
        std::set<std::string> out;
        std::error_code ec, gone;
        // The submission child may remove a file while this walks: names
        // are made without asking the file system again.
        for (auto& e : fs::recursive_directory_iterator(folder, ec))
            if (e.is_regular_file(gone)) out.insert(e.path().lexically_relative(folder).generic_string());
        return out;
    }

    // The device-link handset's crash-report service holds two logs, one in
    // a sub-folder.
    void giveTwoLogs(wrtest::Handset& handset) {
        wrtest::editState(handset.statePath(), [&](ZoMutableDictionary* state) {
            auto cr = ZoMutableDictionary::dictionary();
            auto list = ZoMutableArray::array();
            auto add = [&](const std::string& name, const std::string& data) {
                auto d = ZoMutableDictionary::dictionary();
                d->setObject(ZoStr(name), "Name");
                d->setObject(ZoData::dataWithBytes(data.data(), data.size()), "Data");
                list->addObject(d);
            };
            add("Notes-1.plist", reportPlist("Notes", "Thread 0 crashed\nat 0x1"));
            add("Panics/Calendar-2.plist", reportPlist("Calendar", "Thread 1 crashed"));
            cr->setObject(list, "Logs");
            cr->setObject(
                ZoDictionary::dictionaryWithPairs({{ZoStr("SysInfoMachineConfigKey").get(), ZoStr("Simulated,7").get()}}),
                "SystemInfo");
            state->setObject(cr, "CrashReports");
        });
    }

    wrtest::Sandbox box;
    fs::path root, app, launcher;
    long server = -1;
};

struct Line {
    std::vector<std::string> args;
    int code;
    const char* out;
};

TEST_F(CrashTool, TheLauncherStartsTheBodyWhichReadsItsCommandLine) {
    const Line lines[] = {
        {{}, 1, "Error: invalid arguments to PXCrashReportTool"},
        {{"--pipe"}, 1, "Target not specified. Exiting."},
        {{"--submit"}, 1, "Target not specified. Exiting."},
        {{"-x", "--other"}, 1, "Target not specified. Exiting."},
        {{"--submit", ""}, -1, ""},
    };
    for (const Line& l : lines) {
        teste::Filho tool(launcher, l.args);
        const std::string out = tool.linha();
        EXPECT_EQ(tool.esperar(), l.code) << testing::PrintToString(l.args);
        EXPECT_EQ(out, l.out) << testing::PrintToString(l.args);
    }
}

TEST_F(CrashTool, TheSubmissionChildPostsADeviceFolderAndEmptiesIt) {
    startServer();
    const fs::path folder = root / "Pocket";
    spit(folder / "Notes-1.plist", reportPlist("Notes", "Thread 0 crashed"));
    spit(folder / "sub" / "Mail-2.plist", reportPlist("Mail", "Thread 3 crashed"));
    spit(folder / ".Vespel" / "kept.plist", reportPlist("Hidden", "never sent"));
    teste::Filho tool(launcher, {"--submit", "Pocket"});
    EXPECT_EQ(tool.esperar(), 0);
    EXPECT_EQ(received(), 2u);
    EXPECT_EQ(forms(), "Mail|Thread 3 crashed|Basic cmVwb3J0ZXI6czNjcmV0;Notes|Thread 0 crashed|Basic cmVwb3J0ZXI6czNjcmV0");
    EXPECT_EQ(localFiles(folder), (std::set<std::string>{".Vespel/kept.plist"}));
}

TEST_F(CrashTool, TheCommandLineCopiesFromTheHandsetAndItsChildSubmits) {
    startServer();
    wrtest::HandsetOptions o;
    o.udid = kUDID;
    o.name = "Office Quillo";
    wrtest::useLocalLink(o, box, "handset.sock");
    wrtest::Handset handset(box, o);
    giveTwoLogs(handset);
    teste::Filho tool(launcher, {"-t", kUDID});
    EXPECT_EQ(tool.esperar(), 0);
    const std::string journal = handset.journal();
    EXPECT_NE(journal.find("crash mark Notes-1.plist\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("crash mark Panics/Calendar-2.plist\n"), std::string::npos) << journal;
    // The detached submission child posts both and leaves the folder with
    // the text forms of the reports only.
    EXPECT_TRUE(waitUntil([&] { return received() >= 2; }, 120)) << received();
    const fs::path folder = root / "Office Quillo";
    EXPECT_TRUE(waitUntil([&] { return localFiles(folder).size() == 2; }, 60));
    EXPECT_EQ(forms(),
              "Calendar|Thread 1 crashed|Basic cmVwb3J0ZXI6czNjcmV0;Notes|Thread 0 crashed\nat 0x1|Basic cmVwb3J0ZXI6czNjcmV0");
    EXPECT_EQ(localFiles(folder), (std::set<std::string>{"Notes-1.crash", "Panics/Calendar-2.crash"}));
    // The text form, byte for byte (no "\r" added).
    EXPECT_EQ(slurp(folder / "Notes-1.crash"), "Thread 0 crashed\nat 0x1");
    EXPECT_EQ(received(), 2u);
}

// The link's framing, written and read here: a 4-byte little-endian length,
// then the XML property list, as two pipe messages.
Ref<ZoDictionary> ask(os::PipeNomeado* link, ZoDictionary* request, std::vector<Ref<ZoDictionary>>* statuses = nullptr) {
    Ref<ZoData> data = ZoPropertyListSerialization::dataWithPropertyList(request, ZoPropertyListXMLFormat_v1_0, 0, nullptr);
    const std::uint32_t n = static_cast<std::uint32_t>(data->length());
    const char head[4] = {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
    int e = 0;
    if (os::escreverMensagem(link, head, 4, &e) != 4) return nullptr;
    if (os::escreverMensagem(link, data->bytes(), data->length(), &e) != long(data->length())) return nullptr;
    std::vector<char> buf(4u * 1024 * 1024 + 16);
    // Status messages may come first: the reply is the one without a state.
    for (;;) {
        if (os::esperarMensagem(link, 60000, &e) != 1 || os::lerMensagem(link, buf.data(), buf.size(), &e) != 4)
            return nullptr;
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        const long want = b[0] | b[1] << 8 | b[2] << 16 | static_cast<long>(b[3]) << 24;
        if (os::esperarMensagem(link, 60000, &e) != 1) return nullptr;
        const long got = os::lerMensagem(link, buf.data(), buf.size(), &e);
        if (got != want) return nullptr;
        Ref<ZoDictionary> d = cast<ZoDictionary>(ZoPropertyListSerialization::propertyListWithData(
            ZoData::dataWithBytes(buf.data(), static_cast<std::size_t>(got)), ZoPropertyListImmutable, nullptr, nullptr));
        if (!d || !d->objectForKey("CrashLogCopyState")) return d;
        if (statuses) statuses->push_back(d);
    }
}

// The client's end once it connects; none when it did not within the time
// (a client of our own then ends the wait).
os::PipeNomeado* acceptWithin(os::PipeNomeado* listen, const std::string& name, int seconds) {
    std::atomic<bool> done{false};
    os::PipeNomeado* got = nullptr;
    std::thread waiter([&] {
        int e = 0;
        got = os::aceitarPipe(listen, &e);
        done = true;
    });
    waitUntil([&] { return done.load(); }, seconds);
    os::PipeNomeado* unblock = nullptr;
    if (!done) {
        int e = 0;
        unblock = os::abrirPipe(name, &e);
    }
    waiter.join();
    if (!unblock) return got;
    os::fecharPipe(unblock);
    if (got) os::fecharPipe(got);
    return nullptr;
}

Ref<ZoDictionary> request(const char* name, const char* target) {
    auto d = ZoMutableDictionary::dictionary();
    d->setObject(ZoStr(name), "QVRRequestKey");
    auto keys = ZoMutableArray::array();
    keys->addObject(ZoStr("target"));
    d->setObject(keys, "QVRMessageSignatureKey");
    d->setObject(ZoStr(target), "target");
    return d;
}

TEST_F(CrashTool, ItServesItsParentOverANamedPipe) {
    static int serial = 0;
    const std::string name = "crashtool-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++serial);
    int e = 0;
    os::PipeNomeado* listen = os::criarPipe(name, &e);
    ASSERT_NE(listen, nullptr) << e;
    teste::Filho tool(launcher, {"--pipe", name});
    os::PipeNomeado* link = acceptWithin(listen, name, 60);
    ASSERT_NE(link, nullptr);
    Ref<ZoDictionary> reply = ask(link, request("QVRCopyCrashReportPath", "localhost"));
    ASSERT_TRUE(reply);
    auto* path = cast<ZoString>(reply->objectForKey("CrashLogPath"));
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(path->utf8()).lexically_normal(), (root / "Avelo-localhos").lexically_normal());  // the name and 8 characters of the target
    reply = ask(link, request("QVRGetNumberOfCrashReportsToSubmit", "localhost"));
    ASSERT_TRUE(reply);
    auto* count = cast<ZoNumber>(reply->objectForKey("TotalCrashLogsToSubmit"));
    ASSERT_TRUE(count);
    EXPECT_EQ(count->intValue(), 0);
    reply = ask(link, request("QVRCancelCopySubmitCrashReportsRequest", "nobody"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->count(), 0u);
    os::fecharPipe(link);
    os::fecharPipe(listen);
    EXPECT_EQ(tool.esperar(), 0);
}

// The parent's whole round over the pipe: connect, count, copy (with the
// status messages), submit through the detached child, disconnect; then a
// second tool finds nothing new to copy or send.
TEST_F(CrashTool, ItCopiesAndSubmitsForItsParentOverANamedPipe) {
    startServer();
    wrtest::HandsetOptions o;
    o.udid = kUDID;
    o.name = "Office Quillo";
    wrtest::useLocalLink(o, box, "handset.sock");
    wrtest::Handset handset(box, o);
    giveTwoLogs(handset);
    const fs::path folder = root / "Office Quillo";
    const auto complete = [](ZoDictionary* reply) {
        auto* done = reply ? cast<ZoNumber>(reply->objectForKey("QVRCrashReportCopyRequestComplete")) : nullptr;
        return done && done->boolValue() && reply->count() == 1;
    };
    const auto number = [](ZoDictionary* reply, const char* key) {
        auto* n = reply ? cast<ZoNumber>(reply->objectForKey(key)) : nullptr;
        return n ? n->intValue() : -1000;
    };
    static int serial = 0;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "crashcopy-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++serial);
        int e = 0;
        os::PipeNomeado* listen = os::criarPipe(name, &e);
        ASSERT_NE(listen, nullptr) << e;
        teste::Filho tool(launcher, {"--pipe", name});
        os::PipeNomeado* link = acceptWithin(listen, name, 60);
        ASSERT_NE(link, nullptr);
        if (round == 1) {
            EXPECT_TRUE(complete(ask(link, request("QVRConnectToCrashReportCopyTargetRequest", kUDID))));
            EXPECT_EQ(number(ask(link, request("QVRGetNumberOfCrashReportsRequest", kUDID)), "TotalCrashLogs"), 2);
            std::vector<Ref<ZoDictionary>> statuses;
            EXPECT_TRUE(complete(ask(link, request("QVRCopyCrashReportsRequest", kUDID), &statuses)));
            // Each copied log counted, in order, up to two.
            std::vector<int> counts;
            bool said = false;
            for (auto& st : statuses) {
                counts.push_back(number(st, "CurrentCrashLogNumber"));
                auto* text = cast<ZoString>(st->objectForKey("CrashLogCopyStateString"));
                said = said || (text && text->utf8() == "Copying diagnostic log 2 of 2");
            }
            ASSERT_FALSE(counts.empty());
            EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << testing::PrintToString(counts);
            EXPECT_EQ(counts.back(), 2);
            EXPECT_TRUE(said);
            // Each log and its text form.
            EXPECT_EQ(localFiles(folder), (std::set<std::string>{"Notes-1.crash", "Notes-1.plist", "Panics/Calendar-2.crash",
                                                                 "Panics/Calendar-2.plist"}));
            EXPECT_EQ(number(ask(link, request("QVRGetNumberOfCrashReportsToSubmit", kUDID)), "TotalCrashLogsToSubmit"), 2);
            EXPECT_TRUE(complete(ask(link, request("QVRSubmitCrashReportsRequest", kUDID))));
            // The detached child posts both and takes their property lists away.
            EXPECT_TRUE(waitUntil([&] { return received() >= 2 && localFiles(folder).size() == 2; }, 120))
                << received() << " " << testing::PrintToString(localFiles(folder));
            EXPECT_TRUE(complete(ask(link, request("QVRDisconnectFromCrashReportCopyTargetRequest", kUDID))));
        } else {
            EXPECT_EQ(number(ask(link, request("QVRGetNumberOfCrashReportsRequest", kUDID)), "TotalCrashLogs"), 0);
            EXPECT_TRUE(complete(ask(link, request("QVRCopySubmitCrashReportsRequest", kUDID))));
        }
        os::fecharPipe(link);
        os::fecharPipe(listen);
        EXPECT_EQ(tool.esperar(), 0);
    }
    EXPECT_EQ(forms(),
              "Calendar|Thread 1 crashed|Basic cmVwb3J0ZXI6czNjcmV0;Notes|Thread 0 crashed\nat 0x1|Basic cmVwb3J0ZXI6czNjcmV0");
    EXPECT_EQ(localFiles(folder), (std::set<std::string>{"Notes-1.crash", "Panics/Calendar-2.crash"}));
    EXPECT_EQ(slurp(folder / "Notes-1.crash"), "Thread 0 crashed\nat 0x1");
    const std::string journal = handset.journal();
    EXPECT_NE(journal.find("crash mark Notes-1.plist\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("crash mark Panics/Calendar-2.plist\n"), std::string::npos) << journal;
}

// A restore log its parent names, through the pipe: the file is posted;
// a path that is no file of ours is refused, nothing posted.
TEST_F(CrashTool, ItSubmitsARestoreLogItsParentNamesOverANamedPipe) {
    startServer();
    spit(box.path("restore.log"), "restore went wrong\n");
    fs::create_directories(box.path("a-folder"));
    static int serial = 0;
    const std::string name = "crashrestore-" + std::to_string(os::idProcesso()) + "-" + std::to_string(++serial);
    int e = 0;
    os::PipeNomeado* listen = os::criarPipe(name, &e);
    ASSERT_NE(listen, nullptr) << e;
    teste::Filho tool(launcher, {"--pipe", name});
    os::PipeNomeado* link = acceptWithin(listen, name, 60);
    ASSERT_NE(link, nullptr);
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {{box.path("restore.log"), true}, {box.path("no-such.log"), false}, {box.path("a-folder"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto d = ZoMutableDictionary::dictionary();
        d->setObject(ZoStr("QVRSubmitRestoreLogRequest"), "QVRRequestKey");
        auto keys = ZoMutableArray::array();
        keys->addObject(ZoStr("p"));
        keys->addObject(ZoStr("o"));
        d->setObject(keys, "QVRMessageSignatureKey");
        d->setObject(ZoStr(c.path), "p");
        d->setObject(ZoDictionary::dictionary(), "o");
        Ref<ZoDictionary> reply = ask(link, d);
        ASSERT_TRUE(reply);
        auto* done = cast<ZoNumber>(reply->objectForKey("QVRCrashReportCopyRequestComplete"));
        auto* status = cast<ZoNumber>(reply->objectForKey("QVRCrashReportCopyStatus"));
        ASSERT_TRUE(done && status);
        EXPECT_TRUE(done->boolValue());
        EXPECT_EQ(status->boolValue(), c.accepted);
    }
    os::fecharPipe(link);
    os::fecharPipe(listen);
    EXPECT_EQ(tool.esperar(), 0);
    EXPECT_EQ(received(), 1u);
    EXPECT_EQ(forms(), "QuilloRestore|restore went wrong\n|Basic cmVwb3J0ZXI6czNjcmV0");
}

// Current handsets: the file-conduit road over the secure services (TLS
// over loopback TCP, an openssl-made pairing).
TEST_F(CrashTool, TheFileConduitRoadCopiesFromTheHandset) {
    startServer();
    const std::string pairing = box.path("pairing");
    fs::create_directories(pairing);
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string cmd = "cd " + hostQuoted(pairing) + " && openssl req -x509" + ec +
                      "-keyout ca.key -out ca.pem -days 2 -subj /CN=PairingRoot 2>/dev/null";
    for (const std::string w : {"host", "device"})
        cmd += " && openssl req" + ec + "-keyout " + w + ".key -out " + w + ".csr -subj /CN=" + w +
               " 2>/dev/null && openssl x509 -req -in " + w + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
               w + ".pem -days 2 2>/dev/null";
    ASSERT_EQ(teste::rodarNoHost(cmd).status, 0);
    const fs::path tree = box.path("tree");
    spit(tree / "Notes-1.plist", reportPlist("Notes", "Thread 0 crashed\nat 0x1"));
    spit(tree / "Panics" / "Calendar-2.ips", "panic text\n");
    wrtest::HandsetOptions o;
    o.udid = kUDID;
    o.name = "Field Quillo";
    o.tcp = "127.0.0.1:0";
    o.crashTree = teste::caminhoNoHost(tree);
    o.pairing = teste::caminhoNoHost(pairing);
    wrtest::Handset handset(box, o);
    teste::Filho tool(launcher, {"-t", kUDID});
    EXPECT_EQ(tool.esperar(), 0);
    const fs::path folder = root / "Field Quillo";
    // This handset's generation submits over the air: the report's text
    // form stays, its property list goes, nothing is posted from here.
    EXPECT_EQ(localFiles(folder), (std::set<std::string>{"Notes-1.crash", "Panics/Calendar-2.ips"}))
        << handset.journal();
    EXPECT_EQ(slurp(folder / "Notes-1.crash"), "Thread 0 crashed\nat 0x1");
    EXPECT_EQ(slurp(folder / "Panics" / "Calendar-2.ips"), "panic text\n");
    EXPECT_NE(handset.journal().find("conduit Rename ./Notes-1.plist"), std::string::npos) << handset.journal();
    EXPECT_EQ(received(), 0u);
}

TEST_F(CrashTool, TheRestoreLogTargetSubmitsTheRestoreLog) {
    startServer();
    spit(box.path("RestoreLog"), "restore went wrong\n");
    teste::Filho tool(launcher, {"--target=RestoreLogs"});
    EXPECT_EQ(tool.esperar(), 0);
    EXPECT_EQ(received(), 1u);
    EXPECT_EQ(forms(), "QuilloRestore|restore went wrong\n|Basic cmVwb3J0ZXI6czNjcmV0");
}

}  // namespace
