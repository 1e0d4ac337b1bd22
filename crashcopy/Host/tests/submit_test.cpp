// Submitting a device folder's reports to tests/sim/crashserver, a real
// TLS server on 127.0.0.1 with an openssl-made CA; the forms it received
// are read back with Python's email parser.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "CrashReportCopierWR.hpp"
#include "CrashReportSubmission.hpp"
#include "handset_process.hpp"
#include "report_root.hpp"
#include "zo/ZoDate.hpp"
#include "zo/ZoNumber.hpp"
#include "zo/ZoPropertyList.hpp"
#include "zo/ZoUserDefaults.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zo;
using namespace crashcopy;

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

std::string waitForFile(const fs::path& p) {
    for (int i = 0; i < 800 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return slurp(p);
}

class Submit : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PARVEX_APPDATA_DIR", box.path("appdata").c_str(), 1);
        ::setenv("REGISTRY_DIR", box.path("registry").c_str(), 1);
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
        ::setenv("SORVATH_STALL_SECONDS", "60", 1);
        const std::string d = box.path("pki");
        fs::create_directories(d);
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        ASSERT_EQ(std::system(("cd '" + d + "' && openssl req -x509" + ec +
                               "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestRoot 2>/dev/null && openssl req" + ec +
                               "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
                               "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && openssl x509 -req "
                               "-in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
                               "-extfile san.ext 2>/dev/null")
                                  .c_str()),
                  0);
        ::setenv("SORVATH_CA_FILE", (d + "/ca.pem").c_str(), 1);
        fs::remove_all(folder());
    }
    void TearDown() override {
        for (pid_t p : children) {
            ::kill(p, SIGTERM);
            int st = 0;
            ::waitpid(p, &st, 0);
        }
        ZoPreferences::setAppValue(ZoStr("tolvicSubmissionURL"), nullptr, ZoStr("com.ostrel.MirraneCrashReporter"));
        ZoPreferences::setAppValue(ZoStr("CrashCopySaveMIMECrashLogs"), nullptr, ZoStr("com.ostrel.MirraneCrashReporter"));
        ZoPreferences::setAppValue(ZoStr("SaveCrashPlists"), nullptr, ZoStr("com.ostrel.MirraneCrashReporter"));
        ZoPreferences::appSynchronize(ZoStr("com.ostrel.MirraneCrashReporter"));
        crashcopytest::removeReportRootFolder(crashReportSavePath()->utf8());
    }
    // A server answering as scripted; its URL ("https://127.0.0.1:port/convert.jsp").
    std::string start(const char* answer, const std::string& record = "record", bool plain = false) {
        const std::string portFile = box.path(record + ".port");
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(QUIRAL_SOURCE_DIR) + "/tests/sim/crashserver/crashserver.py",
                                         "--record", box.path(record), "--answer", answer, "--port-file", portFile};
        if (plain) args.push_back("--plain");
        else args.insert(args.end(), {"--cert", box.path("pki/server.pem"), "--key", box.path("pki/server.key")});
        children.push_back(spawn(args));
        port = waitForFile(portFile);
        return std::string(plain ? "http" : "https") + "://127.0.0.1:" + port + "/convert.jsp";
    }
    // The deployment settings in the registry stand-in's store.
    void configure(const std::string& url, const std::string& user = "reporter", const std::string& password = "s3cret",
                   const std::string& powerLogs = "") {
        std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel Inc.\\Parvex Crash Reporter]\r\n"
                           "\"SubmissionURL\"=\"" + url + "\"\r\n";
        if (!user.empty()) text += "\"SubmissionUser\"=\"" + user + "\"\r\n";
        if (!password.empty()) text += "\"SubmissionPassword\"=\"" + password + "\"\r\n";
        if (!powerLogs.empty()) text += "\"PowerLogDestination\"=\"" + powerLogs + "\"\r\n";
        spit(box.path("registry") + "/HKEY_LOCAL_MACHINE.reg", text + "\r\n");
    }
    static void reporterPreference(const char* key, ZoObject* value) {
        ZoPreferences::setAppValue(ZoStr(key), value, ZoStr("com.ostrel.MirraneCrashReporter"));
        ZoPreferences::appSynchronize(ZoStr("com.ostrel.MirraneCrashReporter"));
    }
    Ref<CrashReportCopierWR> copier(const char* deviceName = "Pocket") {
        auto c = make<CrashReportCopierWR>();
        EXPECT_TRUE(c->initWithTarget(nullptr, nullptr, nullptr));
        c->_setDeviceName(ZoStr(deviceName));
        return c;
    }
    // The root is kept for the process, as the copier keeps it.
    fs::path folder(const char* deviceName = "Pocket") { return fs::path(crashReportSavePath()->utf8()) / deviceName; }
    // A report as the post-processing leaves it.
    fs::path report(const std::string& name, std::initializer_list<std::pair<const char*, ZoObject*>> entries,
                    const char* deviceName = "Pocket") {
        auto d = ZoMutableDictionary::dictionary();
        for (auto& [k, v] : entries) d->setObject(v, k);
        const fs::path p = folder(deviceName) / name;
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(ZoPropertyListSerialization::writePropertyListToFile(d, ZoStr(p.string()),
                                                                         ZoPropertyListXMLFormat_v1_0, true, nullptr));
        return p;
    }
    fs::path plainReport(const std::string& name, const char* app = "Notes") {
        return report(name, {{"os_version", ZoStr("Quillo OS 9.1")},
                             {"bug_type", ZoStr("109")},
                             {"name", ZoStr(app)},
                             {"description", ZoStr("Thread 0 crashed")}});
    }
    int requests(const std::string& record = "record") {
        int n = 0;
        while (fs::exists(fs::path(box.path(record)) / (std::to_string(n + 1) + ".req"))) ++n;
        return n;
    }
    std::string raw(int n, const std::string& record = "record") {
        return slurp(fs::path(box.path(record)) / (std::to_string(n) + ".req"));
    }
    // The form of request n, parsed: the header lines named, then
    // "name=value" lines, values decoded.
    std::string form(int n, const std::string& record = "record") {
        const std::string script = box.path("parse.py");
        std::ofstream(script) << "import email,email.parser,sys\n"
                                 "raw=open(sys.argv[1],'rb').read()\n"
                                 "head,body=raw.split(b'\\r\\n\\r\\n',1)\n"
                                 "lines=head.decode('latin-1').split('\\r\\n')\n"
                                 "h=email.parser.BytesHeaderParser().parsebytes(b'\\r\\n'.join(l.encode('latin-1') for l in lines[1:])+b'\\r\\n\\r\\n')\n"
                                 "m=email.message_from_bytes(b'Content-Type: '+h['Content-Type'].encode()+b'\\r\\n\\r\\n'+body)\n"
                                 "assert m.is_multipart() and not m.defects, m.defects\n"
                                 "for p in m.get_payload():\n"
                                 "    v=p.get_payload(decode=True).decode('utf-8')\n"
                                 "    print(p.get_param('name', header='content-disposition') + '=' + repr(v) + "
                                 "(' b64' if p.get('Content-Transfer-Encoding') else ''))\n";
        return run("/usr/bin/python3 '" + script + "' '" + box.path(record) + "/" + std::to_string(n) + ".req'");
    }
    wrtest::Sandbox box;
    std::vector<pid_t> children;
    std::string port;
};

TEST_F(Submit, AFolderIsPostedFormByFormAndEmptied) {
    const std::string url = start("200");
    configure(url);
    reporterPreference("CrashCopySaveMIMECrashLogs", ZoNumber::numberWithBool(true));
    const fs::path a = report("a.plist", {{"SysInfoOSVersionKey", ZoStr("Quillo OS 4.0")},
                                          {"bug_type", ZoNumber::numberWithInt(109)},
                                          {"name", ZoStr("Caf\xc3\xa9")},
                                          {"system_ID", ZoStr("SYS-1")},
                                          {"description", ZoStr("line 1\nline 2")},
                                          {"host_os_version", ZoStr("OS:Windows;OSBuild:5;OSMajorVersion:6;OSMinorVersion:1;")}});
    spit(folder() / "a.crash", "kept");
    spit(folder() / "SystemLog-1.plist", "gone");
    spit(folder() / ".Vespel/hidden.plist", "never");
    auto c = copier();
    const double before = ZoDate::timeIntervalSinceReferenceDateNow();
    EXPECT_EQ(c->getNumberOfCrashReportsToSubmit(), 1);
    EXPECT_FALSE(fs::exists(folder() / "SystemLog-1.plist"));
    EXPECT_EQ(c->submitCrashReports(), 0);
    const double after = ZoDate::timeIntervalSinceReferenceDateNow();
    ASSERT_EQ(requests(), 1);
    EXPECT_EQ(form(1),
              "os_version='Quillo OS 4.0'\n"
              "crc_version='2.0'\n"
              "host_os_version='OS:Windows;OSBuild:5;OSMajorVersion:6;OSMinorVersion:1;'\n"
              "bug_type='109'\n"
              "app_name='Café' b64\n"
              "page_source='System ID: SYS-1\\nline 1\\nline 2' b64\n");
    const std::string r = raw(1);
    EXPECT_EQ(r.rfind("POST /convert.jsp HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(r.find("Authorization: Basic cmVwb3J0ZXI6czNjcmV0\r\n"), std::string::npos);
    EXPECT_EQ(r.find("Expect"), std::string::npos);
    // The boundary's time lies in the run.
    const std::size_t at = r.find("boundary=\"Ostrel-Multipart-Form-Message-");
    ASSERT_NE(at, std::string::npos);
    const double t = std::strtod(r.c_str() + at + 40, nullptr);
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after + 1);
    // The kept form is what the server got.
    EXPECT_EQ(slurp(a.string() + ".iph"), r.substr(r.find("\r\n\r\n") + 4));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(folder() / "a.crash"));
    EXPECT_EQ(c->submittedLogs(), 1);
    // A second round has nothing to send.
    EXPECT_EQ(c->submitCrashReports(), 0);
    EXPECT_EQ(requests(), 1);
}

TEST_F(Submit, TheCredentialGoesOnlyToItsOwnServerOverHttps) {
    const std::string secure = start("200");
    const std::string securePort = port;
    const std::string plain = start("200", "plain", true);
    port = securePort;
    struct Case {
        const char* what;
        std::string configured, chosen;
        const char* record;
        bool credential;
    } cases[] = {
        {"the default itself", secure, "", "record", true},
        {"the default named again", secure, secure, "record", true},
        {"another name for the host", secure, "https://localhost:" + port + "/convert.jsp", "record", false},
        {"plain http", plain, "", "plain", false},
        {"a user name in the URL", secure, "https://someone:pw@127.0.0.1:" + port + "/x", "record", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.configured);
        reporterPreference("tolvicSubmissionURL", c.chosen.empty() ? nullptr : ZoStr(c.chosen).get());
        plainReport("r.plist");
        const int before = requests(c.record);
        EXPECT_EQ(copier()->submitCrashReports(), 0);
        ASSERT_EQ(requests(c.record), before + 1);
        const std::string r = raw(before + 1, c.record);
        EXPECT_EQ(r.find("Basic cmVwb3J0ZXI6czNjcmV0") != std::string::npos, c.credential) << r.substr(0, 400);
    }
}

TEST_F(Submit, NoUserinfoReachesALogLine) {
    const std::string url = start("200");
    configure(url);
    reporterPreference("tolvicSubmissionURL", ZoStr("https://someone:pw@127.0.0.1:" + port + "/convert.jsp"));
    plainReport("r.plist");
    const std::string errFile = box.path("stderr");
    fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    EXPECT_EQ(copier()->submitCrashReports(), 0);
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    const std::string err = slurp(errFile);
    EXPECT_NE(err.find("Destination URL: https://127.0.0.1:" + port + "/convert.jsp"), std::string::npos) << err;
    EXPECT_NE(err.find("Submission accepted by server"), std::string::npos);
    std::string logs;
    std::error_code ec;
    for (fs::recursive_directory_iterator e(box.path("logs"), ec), end; !ec && e != end; e.increment(ec))
        if (e->is_regular_file()) logs += slurp(e->path());
    EXPECT_EQ((err + logs).find("someone"), std::string::npos);
    EXPECT_EQ((err + logs).find("s3cret"), std::string::npos);
}

TEST_F(Submit, RefusalsAndNetworkFaultsKeepTheReport) {
    struct Case {
        const char* answer;
        bool knownCA;
        int code;
        int received;
    } cases[] = {
        {"201", true, 3, 1},
        {"302", true, 3, 1},
        {"200", false, 2, 0},
        {"stall", true, 2, 1},
    };
    ::setenv("SORVATH_STALL_SECONDS", "1", 1);
    const std::string ca = box.path("pki/ca.pem");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string record = "record" + std::to_string(++n);
        configure(start(c.answer, record));
        if (c.knownCA) ::setenv("SORVATH_CA_FILE", ca.c_str(), 1);
        else ::unsetenv("SORVATH_CA_FILE");
        const fs::path r = plainReport("r.plist");
        EXPECT_EQ(submitCrashReportFile(ZoStr(r.string()), nullptr, false), c.code);
        EXPECT_EQ(copier()->submitCrashReports(), 1);
        EXPECT_TRUE(fs::exists(r));
        EXPECT_EQ(requests(record), 2 * c.received);
    }
}

TEST_F(Submit, TenMebibytesAreSentOneByteMoreIsRefused) {
    configure(start("200"));
    // An XML plist padded to an exact size with the description.
    auto sized = [&](const char* name, std::size_t size) {
        const std::string head =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "<key>bug_type</key><string>109</string>\n<key>description</key><string>";
        const std::string tail = "</string>\n</dict>\n</plist>\n";
        spit(folder() / name, head + std::string(size - head.size() - tail.size(), 'x') + tail);
    };
    sized("exact.plist", 10485760);
    sized("over.plist", 10485761);
    auto c = copier();
    EXPECT_EQ(c->getNumberOfCrashReportsToSubmit(), 1);
    EXPECT_FALSE(fs::exists(folder() / "over.plist"));
    EXPECT_EQ(c->submitCrashReports(), 0);
    EXPECT_EQ(requests(), 1);
    EXPECT_FALSE(fs::exists(folder() / "exact.plist"));
}

TEST_F(Submit, UnreadableReportsGiveFour) {
    configure(start("200"));
    const fs::path noBug = report("nobug.plist", {{"description", ZoStr("d")}});
    const fs::path noText = report("notext.plist", {{"bug_type", ZoStr("109")}});
    spit(folder() / "broken.plist", "<plist><dict><key>");
    for (const auto& p : {noBug, noText, folder() / "broken.plist", folder() / "missing.plist"})
        EXPECT_EQ(submitCrashReportFile(ZoStr(p.string()), nullptr, false), 4) << p;
    EXPECT_EQ(copier()->submitCrashReports(), 3);
    EXPECT_EQ(requests(), 0);
}

TEST_F(Submit, DeviceTextCannotMakeAFieldOfItsOwn) {
    configure(start("200"));
    plainReport("r.plist", "App\r\n--Ostrel-Multipart-Form-Message-1\r\nContent-Disposition: form-data; "
                           "name=\"bug_type\"\r\n\r\n999");
    EXPECT_EQ(copier()->submitCrashReports(), 0);
    const std::string f = form(1);
    EXPECT_NE(f.find("bug_type='109'\napp_name='App\\r\\n--Ostrel"), std::string::npos) << f;
    EXPECT_EQ(f.find("999'\n"), f.find("999'\n"));
    EXPECT_EQ(f.find("bug_type='999'"), std::string::npos);
}

TEST_F(Submit, NoDefaultURLSendsNothing) {
    plainReport("r.plist");
    EXPECT_EQ(submitCrashReportFile(ZoStr((folder() / "r.plist").string()), nullptr, false), 2);
}

TEST_F(Submit, ASecondSubmitterOfTheDeviceGivesWay) {
    configure(start("200"));
    plainReport("r.plist");
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string holder = std::string(QUIRAL_BUILD_DIR) + "/platform/wendrel/wendrel_lock_holder";
    std::vector<char*> argv = {const_cast<char*>(holder.c_str()), const_cast<char*>("Pocket"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, holder.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char said[32] = {};
    ASSERT_GT(::read(fromChild[0], said, sizeof said - 1), 0);
    ASSERT_EQ(std::string(said), "locked\n");
    EXPECT_EQ(copier()->submitCrashReports(), 0);
    EXPECT_EQ(requests(), 0);
    ::close(toChild[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ::close(fromChild[0]);
    EXPECT_EQ(copier()->submitCrashReports(), 0);
    EXPECT_EQ(requests(), 1);
}

TEST_F(Submit, LockNamesAreBare) {
    for (const char* name : {"..", ".", "a/b", "..\\x"}) {
        auto c = copier(name);
        const std::string lock = c->_submissionLockName()->utf8();
        EXPECT_EQ(lock.find('/'), std::string::npos) << lock;
        EXPECT_NE(lock[0], '.') << lock;
    }
}

TEST_F(Submit, TheRestoreLogIsSentWithItsHeader) {
    configure(start("200"));
    const fs::path log = box.path("RestoreLog");
    spit(log, "restore step 1\nrestore step 2 \xff\n");
    auto options = ZoMutableDictionary::dictionary();
    options->setObject(ZoStr("5.0"), "restore_payload_version");
    options->setObject(ZoNumber::numberWithInt(14), "restore_error");
    auto c = copier("RestoreLogs");
    EXPECT_TRUE(c->submitRestoreLogAtPath(ZoStr(log.string()), options));
    ASSERT_EQ(requests(), 1);
    const std::string f = form(1);
    EXPECT_NE(f.find("bug_type='194'\napp_name='QuilloRestore'\nrestore_payload_version='5.0'\nrestore_error='14'\n"
                     "page_source='restore step 1\\nrestore step 2 \xef\xbf\xbd\\n' b64\n"),
              std::string::npos)
        << f;
    EXPECT_NE(f.find("crc_version='2.0'"), std::string::npos);
    EXPECT_FALSE(fs::exists(log.string() + ".ips"));
    // The header's name comes from the options when they give one.
    options->setObject(ZoStr("Other"), "name");
    EXPECT_TRUE(c->submitRestoreLogAtPath(ZoStr(log.string()), options));
    EXPECT_NE(form(2).find("app_name='Other'"), std::string::npos);
}

TEST_F(Submit, TheRestoreLogIsNeverReadThroughALink) {
    configure(start("200"));
    const fs::path secret = box.path("secret");
    spit(secret, "private\n");
    const fs::path link = box.path("RestoreLog");
    fs::create_symlink(secret, link);
    fs::create_directories(box.path("fifo-dir"));
    const std::string fifo = box.path("fifo-dir/RestoreLog");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto c = copier("RestoreLogs");
    EXPECT_FALSE(c->submitRestoreLogAtPath(ZoStr(link.string()), nullptr));
    EXPECT_FALSE(c->submitRestoreLogAtPath(ZoStr(fifo), nullptr));
    EXPECT_FALSE(c->submitRestoreLogAtPath(ZoStr(box.path("absent")), nullptr));
    EXPECT_EQ(requests(), 0);
}

TEST_F(Submit, TheProxyCarriesTheFormUnlessBypassed) {
    configure(start("200"));
    const std::string portFile = box.path("proxy.port"), log = box.path("proxy.log");
    children.push_back(spawn({"/usr/bin/python3", std::string(QUIRAL_SOURCE_DIR) + "/tests/sim/crashserver/connect_proxy.py",
                              "--port-file", portFile, "--log", log}));
    const std::string proxyPort = waitForFile(portFile);
    ::setenv("https_proxy", ("http://127.0.0.1:" + proxyPort).c_str(), 1);
    plainReport("r.plist");
    EXPECT_EQ(copier()->submitCrashReports(), 0);
    EXPECT_EQ(slurp(log), "127.0.0.1:" + port + "\n");
    EXPECT_EQ(requests(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    plainReport("r.plist");
    EXPECT_EQ(copier()->submitCrashReports(), 0);
    EXPECT_EQ(slurp(log), "127.0.0.1:" + port + "\n");
    EXPECT_EQ(requests(), 2);
    ::unsetenv("https_proxy");
    ::unsetenv("no_proxy");
}

TEST_F(Submit, PowerLogsGoByRsyncWhenSwitchedOn) {
    const fs::path destination = box.path("incoming");
    fs::create_directories(destination);
    configure(start("200"), "reporter", "s3cret", destination.string() + "/");
    spit(folder() / "small.powerlog", std::string(1023, 'p'));
    spit(folder() / "big.powerlog", std::string(4096, 'q'));
    auto c = copier();
    EXPECT_EQ(c->getNumberOfCrashReportsToSubmit(), 0);
    c->setShouldSubmitPowerLogs(true);
    EXPECT_EQ(c->getNumberOfCrashReportsToSubmit(), 2);
    EXPECT_EQ(c->submitCrashReports(), 0);
    EXPECT_EQ(slurp(folder() / ".small.powerlog_submitted").rfind("SKIPPED - Too small.  Date skipped: ", 0), 0u);
    EXPECT_EQ(slurp(folder() / ".big.powerlog_submitted").rfind("Submitted on ", 0), 0u);
    EXPECT_EQ(slurp(destination / "big.powerlog"), std::string(4096, 'q'));
    EXPECT_FALSE(fs::exists(destination / "small.powerlog"));
    EXPECT_EQ(c->submittedLogs(), 1);
    EXPECT_EQ(c->getNumberOfCrashReportsToSubmit(), 0);
    EXPECT_EQ(requests(), 0);
}

}  // namespace
