// The loader as its hosts start it: a copy named Probe.exe in a staged
// folder beside the test body Probe_main.so, the support libraries staged
// beside it, in an SDK tree, in a folder the registry names, or left out.
// Each run is a real process with an environment of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pasta_temp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds how one launcher process ended and what it wrote. `status` is the raw word from `waitpid`,
// so exit codes and signals must be read through the two helpers, which can't both be true. Only
// the low eight bits of an exit code survive: 2147483647 is 0x7FFFFFFF and reads back as 255. The
// initial -1 satisfies neither helper on Linux.
struct Result {
    int status = -1;
    std::string out, err;
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Puts the byte order mark FF FE first, then two bytes for each UTF-16 unit, low byte before high,
// so "A" becomes 41 00. Surrogate pairs need no special care because they go through unit by unit.
std::string Utf16le(const std::u16string& s) {
    std::string r = "\xFF\xFE";
    for (char16_t c : s) r += static_cast<char>(c & 0xFF), r += static_cast<char>(c >> 8);
    return r;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `SetUp` stages only the launcher and its body, so a test first chooses where support libraries
// go and edits `env`. It then calls `Run` and judges the `Result` together with `Capture` and
// `Ran`. Files persist between several runs of one test, so a test that loops over cases must
// remove whatever its next checks depend on.
struct Launch : testing::Test {
    teste::PastaTemp tmp;
    fs::path app, launcher;
    // This is the child's whole environment. Nothing is inherited from the test process, so
    // erasing a key here really leaves that variable unset.
    std::map<std::string, std::string> env;

    void SetUp() override {
        app = tmp / "app";
        fs::create_directories(app);
        launcher = app / "Probe.exe";
        fs::copy_file(ZV_LOADER, launcher);
        fs::copy_file(ZV_PROBE_BODY, app / "Probe_main.so");
        // The folders and files named here are not created by `SetUp`, so finding one after a run
        // means something in that run or the test itself made it. Exit code 3 is chosen apart from
        // 0, from the 255 of a refused start and from the 126 and 127 that `Run` uses, so it can
        // only be the body's own result.
        env = {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (tmp / "home").string()},
            {"XDG_CONFIG_HOME", (tmp / "config").string()},
            {"XDG_DATA_HOME", (tmp / "data").string()},
            {"REGISTRY_DIR", (tmp / "registry").string()},
            {"JORV_CAPTURE_FILE", (tmp / "jorv.log").string()},
            {"JORV_SOCKET_PATH", (tmp / "no-syslog").string()},
            {"RARAREDARIR_DUMP_DIR", (tmp / "dumps").string()},
            {"logZVLoader", "yes"},
            {"PROBE_MARKER", (tmp / "marker").string()},
            {"PROBE_EXIT", "3"},
            // The loader's own crash handling is what is tested.
            {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0"},
        };
    }

    // A false flag only skips the copy and does not remove a library already in `dir`. Overwriting
    // is allowed because a folder may be staged again.
    void StageSupport(const fs::path& dir, bool verdal = true, bool crashDumps = true, bool jorv = true) {
        fs::create_directories(dir);
        if (verdal) fs::copy_file(ZV_VERDAL, dir / "Verdal.so", fs::copy_options::overwrite_existing);
        if (crashDumps) fs::copy_file(ZV_RARAREDARIR, dir / "RARaredArir.so", fs::copy_options::overwrite_existing);
        if (jorv) fs::copy_file(ZV_JORV, dir / "Jorv.so", fs::copy_options::overwrite_existing);
    }

    // `keys` is everything after the header: sections and values with CRLF line ends. All the keys
    // a test needs go into one call as joined text.
    void SeedRegistry(const std::u16string& keys) {
        fs::create_directories(tmp / "registry");
        teste::escreverArquivo(tmp / "registry" / "HKEY_LOCAL_MACHINE.reg",
                               Utf16le(u"Windows Registry Editor Version 5.00\r\n\r\n" + keys));
    }

    // Starts the program with fork and `execve`, waits for it to end and collects its two output
    // streams. An empty `program` means the staged launcher. The full program path becomes
    // `argv[0]`, which is why tests expect it at the front of the body's output.
    Result Run(const std::vector<std::string>& args = {}, fs::path program = {}) {
        if (program.empty()) program = launcher;
        std::vector<std::string> argStore{program.string()};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<std::string> envStore;
        for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
        // The pointer arrays are built only after both string stores are complete. A later
        // `push_back` on a store could move its strings and leave these pointers dangling. Both
        // arrays end in a null pointer because `execve` finds their length that way.
        std::vector<char*> argv, envp;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Output goes to files and not pipes, so a child that writes a lot can't block while the
        // parent is only polling. The same two files serve each run and are truncated when the
        // child opens them.
        const fs::path out = tmp / "stdout", err = tmp / "stderr";
        pid_t pid = fork();
        if (pid == 0) {
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);  // the crashes leave no core files
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Descriptors 1 and 2 stay open across `execve`, so the launcher and the body it loads
            // both write into the files.
            dup2(o, 1);
            dup2(e, 2);
            if (chdir(tmp.caminho().c_str()) != 0) _exit(126);
            execve(program.c_str(), argv.data(), envp.data());
            // Reached only if `execve` failed. `_exit` ends the forked copy without running the
            // test process's exit handlers or flushing its buffered output a second time.
            _exit(127);
        }
        Result r;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        // With `WNOHANG` a return of 0 means the child is still running, so the loop can watch the
        // deadline between polls.
        while (waitpid(pid, &r.status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                // The blocking wait reaps the killed child and stores its status, so the result
                // reads as killed by SIGKILL and whatever it had written is still returned.
                waitpid(pid, &r.status, 0);
                ADD_FAILURE() << "the launcher did not end";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        r.out = teste::lerArquivo(out);
        r.err = teste::lerArquivo(err);
        return r;
    }

    // A missing capture file reads as an empty string. Checks that a text is absent therefore also
    // pass when nothing was logged at all, so they mean most beside a check for text that must be
    // there.
    std::string Capture() { return fs::exists(tmp / "jorv.log") ? teste::lerArquivo(tmp / "jorv.log") : std::string(); }
    // The body writes the marker before it looks at `PROBE_ACTION`, so a main that throws or
    // crashes still counts as having run. `Run` does not delete the marker: a test that expects no
    // run after a successful one must remove it first.
    bool Ran() { return fs::exists(tmp / "marker"); }
};

TEST_F(Launch, TheBodysCodeIsTheExitCodeAndTheEndsBannerFollows) {
    StageSupport(app);
    Result r = Run();
    EXPECT_TRUE(r.exited(3)) << r.status << r.err;
    EXPECT_TRUE(Ran());
    const std::string log = Capture();
    // In the capture file a line feed inside a message appears as a backslash and the letter n,
    // while tabs stay as they are. Hence the doubled backslash in front of each n here.
    const auto begins = log.find("\\n\t==================\\n\t Probe.exe begins\\n\t==================");
    const auto returned = log.find("|called main from DLL; it returned 3\n");
    const auto ends = log.find("\\n\t================\\n\t Probe.exe ends\\n\t================");
    ASSERT_NE(begins, std::string::npos) << log;
    ASSERT_NE(returned, std::string::npos) << log;
    ASSERT_NE(ends, std::string::npos) << log;
    EXPECT_LT(begins, returned);
    EXPECT_LT(returned, ends);
    EXPECT_TRUE(Has(log, "5|ZVLoader|Probe.exe|loaded _main DLL\n"));
}

TEST_F(Launch, ArgumentsArriveByteForByte) {
    StageSupport(app);
    // The list covers an empty argument, control characters, bytes that are not valid UTF-8,
    // something that looks like an option and something that looks like a format string.
    const std::vector<std::string> args = {"plain", "with blank", "", "tab\tand\nline", "\xc3\xbc\xff\xfe", "--pipe", "%s%S"};
    Result r = Run(args);
    EXPECT_TRUE(r.exited(3)) << r.err;
    // The zero is added as a character; appending the string literal "\0" would add nothing. The
    // body writes `strlen + 1` bytes per argument, so the empty argument shows up as a lone zero
    // byte.
    std::string expected = launcher.string() + '\0';
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(r.out, expected);
}

TEST_F(Launch, WithoutConfigurationEverythingIsAnnouncedButNoValue) {
    StageSupport(app);
    // This value appears nowhere else in the run, so finding it in the log or on standard error
    // can only mean the variable's value was printed.
    env["ZV_SECRET"] = "hunter2";
    Result r = Run({"one", "two"});
    EXPECT_TRUE(r.exited(3));
    const std::string log = Capture();
    // The launcher is a direct child of this process, so the parent it reports must be our own
    // pid. The quoted name is that of the test executable, and renaming that target breaks this
    // line.
    EXPECT_TRUE(Has(log, "|parent process: " + std::to_string(getpid()) + " \"zvloader_run_test\"\n")) << log;
    EXPECT_TRUE(Has(log, "|main thread "));
    EXPECT_TRUE(Has(log, "|command line: " + launcher.string() + " one two\n"));
    for (const char* name : {"PATH", "ZV_SECRET", "logZVLoader", "PROBE_EXIT"})
        EXPECT_TRUE(Has(log, std::string("|") + name + "=\n")) << name;
    // Values hold credentials: none reaches the log.
    EXPECT_FALSE(Has(log + r.err, "hunter2"));
    EXPECT_FALSE(Has(log, "/usr/bin:/bin"));
    // Parent, main thread, command line and environment, in that order.
    EXPECT_LT(log.find("parent process"), log.find("main thread"));
    EXPECT_LT(log.find("main thread"), log.find("command line"));
    EXPECT_LT(log.find("command line"), log.find("|PATH="));
}

TEST_F(Launch, OnlyTheFirstConfigurationVariableCounts) {
    StageSupport(app);
    // `announced` and `silent` list texts that must and must not be in the capture. An empty
    // `perTool` differs from a null one: in the second case the variable is set to nothing, yet it
    // still hides the global `Announce=parent`. The last case shows two `Announce` entries in one
    // value adding up.
    struct Case {
        const char* perTool;  // null: not set
        const char* global;
        std::vector<std::string> announced, silent;
        bool globalRead;
    } cases[] = {
        {"log=success", "Announce=parent", {}, {"parent process", "main thread", "command line", "|PATH="}, false},
        {"", "Announce=parent", {}, {"parent process", "main thread", "command line"}, false},
        {nullptr, "Announce=command", {"command line"}, {"parent process", "main thread", "|PATH="}, true},
        {"Announce=main-thread;Announce=parent", nullptr, {"main thread", "parent process"}, {"command line"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perTool ? c.perTool : "(no per-tool variable)");
        // Without this the `silent` checks would find announcements left by the case before. The
        // two erasures below are needed for the same reason, because `env` lasts through the whole
        // loop.
        fs::remove(tmp / "jorv.log");
        env.erase("Probe.exe.zvLoaderConfig");
        env.erase("com.ostrel.global.zvLoaderConfig");
        // This tests the pointer, not the text, so an empty string still sets the variable.
        if (c.perTool) env["Probe.exe.zvLoaderConfig"] = c.perTool;
        if (c.global) env["com.ostrel.global.zvLoaderConfig"] = c.global;
        Result r = Run();
        EXPECT_TRUE(r.exited(3));
        const std::string log = Capture();
        for (const auto& a : c.announced) EXPECT_TRUE(Has(log, a)) << a;
        for (const auto& s : c.silent) EXPECT_FALSE(Has(log, s)) << s;
        EXPECT_TRUE(Has(r.err, "ZVLoader checking for parameters in environment variable \"Probe.exe.zvLoaderConfig\"\n"));
        // Checks both directions: the global variable is mentioned when the per-tool one is unset,
        // and is not mentioned when the per-tool one is set, even if empty.
        EXPECT_EQ(Has(r.err, "environment variable \"com.ostrel.global.zvLoaderConfig\""), c.globalRead);
    }
}

TEST_F(Launch, WithoutTheSwitchNothingIsWrittenAnywhere) {
    StageSupport(app);
    env.erase("logZVLoader");
    // Dumps are asked for and all support libraries are present, so the silence checked below
    // comes from the missing `logZVLoader` alone.
    env["RARAREDARIR_MINIDUMPS"] = "yes";
    Result r = Run({"x"});
    EXPECT_TRUE(r.exited(3));
    EXPECT_EQ(r.err, "");
    // Standard output holds just what the body prints, its arguments with their zero bytes, and
    // nothing from the launcher.
    EXPECT_EQ(r.out, launcher.string() + '\0' + "x" + '\0');
    EXPECT_FALSE(fs::exists(tmp / "jorv.log"));
    EXPECT_FALSE(fs::exists(tmp / "dumps"));
    EXPECT_FALSE(fs::exists(tmp / "registry"));
    EXPECT_FALSE(fs::exists(tmp / "home"));
}

TEST_F(Launch, EarlyMessagesGoToTheDebuggerOutputLaterOnesToTheSystemLog) {
    StageSupport(app);
    // Logging is switched on by this value as well as by the "yes" from `SetUp`.
    env["logZVLoader"] = "t";
    Result r = Run();
    EXPECT_TRUE(r.exited(3));
    // Line feeds added where missing, never doubled.
    EXPECT_TRUE(Has(r.err, "ZVLoader starting as Probe.exe\nZVLoader checking for parameters in environment variable "
                           "\"Probe.exe.zvLoaderConfig\"\nZVLoader checking"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "adjusted loader search path\n"));
    EXPECT_FALSE(Has(r.err, "begins"));
    const std::string log = Capture();
    EXPECT_TRUE(Has(log, "Probe.exe begins"));
    EXPECT_FALSE(Has(log, "starting as"));
    EXPECT_FALSE(Has(log, "adjusted loader search path"));
}

TEST_F(Launch, WithoutTheSystemLogLibraryMessagesGoToTheDebuggerOutput) {
    // The last flag leaves out `Jorv.so`. The banner then reaches standard error with real line
    // feeds, unlike its escaped form in the capture file.
    StageSupport(app, true, true, false);
    Result r = Run();
    EXPECT_TRUE(r.exited(3));
    EXPECT_TRUE(Has(r.err, "\n\t==================\n\t Probe.exe begins\n\t==================\n"));
    EXPECT_TRUE(Has(r.err, "called main from DLL; it returned 3\n"));
    EXPECT_FALSE(fs::exists(tmp / "jorv.log"));
}

// Where the support libraries are looked for.
TEST_F(Launch, TheSupportFolderIsChosenInOrder) {
    const fs::path sdk = tmp / "sdk";
    const fs::path sdkLibs = sdk / "Program Files/Common Files/Ostrel/Tarnwick";
    const fs::path twk = tmp / "twk", install = tmp / "install";
    // All three folders get a complete set of libraries, so a run can succeed from any of them.
    // Only the path in the launcher's own message tells which one was chosen.
    StageSupport(sdkLibs);
    StageSupport(twk);
    StageSupport(install);
    // Each section ends with a blank line, so the two texts can be joined into one registry file.
    const std::u16string tarnwick = u"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n\"InstallDir\"=\"" +
                                    std::u16string(install.u16string()) + u"\"\r\n\r\n";
    const std::u16string selvane = u"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Selvane]\r\n\"TWKInstallDir\"=\"" +
                                   std::u16string(twk.u16string()) + u"\"\r\n\r\n";
    // Together the cases fix the order. A `Verdal.so` file beside the launcher wins even with the
    // SDK set, and the SDK wins over the registry. `TWKInstallDir` counts only with `Parvex.so`
    // beside the launcher, and `InstallDir` is used otherwise. A folder named `Verdal.so` does not
    // count as the file, as the second and sixth cases show.
    struct Case {
        const char* what;
        bool verdalFile, verdalFolder, sdkSet, parvex;
        std::u16string registry;
        fs::path chosen;  // empty: the start-up fails
        std::string failure;
    } cases[] = {
        {"Verdal beside as a file", true, false, true, true, tarnwick + selvane, app, ""},
        {"a folder named Verdal.so, the SDK", false, true, true, false, tarnwick, sdkLibs, ""},
        {"no Verdal, the SDK", false, false, true, false, u"", sdkLibs, ""},
        {"Parvex beside with TWKInstallDir", false, false, false, true, tarnwick + selvane, twk, ""},
        {"Parvex beside without TWKInstallDir", false, false, false, true, tarnwick, install, ""},
        {"no Parvex: InstallDir", false, true, false, false, tarnwick + selvane, install, ""},
        {"InstallDir missing", false, false, false, true, u"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n",
         {}, "caught C++ exception: Win32 error 2 occurred on line "},
        {"no install key at all", false, false, false, false, u"", {},
         "caught C++ exception: Win32 error 2 opening registry key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Either a file or a folder of this name may be left from an earlier case, and
        // `remove_all` handles both as well as neither. The marker has to go too, or `Ran` would
        // be true in the failing cases at the end.
        fs::remove_all(app / "Verdal.so");
        fs::remove_all(app / "Parvex.so");
        fs::remove_all(tmp / "registry");
        fs::remove(tmp / "marker");
        if (c.verdalFile) StageSupport(app);
        if (c.verdalFolder) fs::create_directories(app / "Verdal.so");
        // An empty file is enough here, since the choice of folder turns on its presence.
        if (c.parvex) teste::escreverArquivo(app / "Parvex.so", "");
        if (!c.registry.empty()) SeedRegistry(c.registry);
        if (c.sdkSet) env["TarnwickSDK"] = sdk.string();
        else env.erase("TarnwickSDK");
        // An absent file counts as empty text, so a registry file that appears with content during
        // the run also fails the comparison below.
        const std::string before = fs::exists(tmp / "registry") ? teste::lerArquivo(tmp / "registry/HKEY_LOCAL_MACHINE.reg") : "";
        Result r = Run();
        if (c.chosen.empty()) {
            EXPECT_TRUE(r.exited(255)) << r.status;  // 2147483647, as a Linux parent sees it
            EXPECT_TRUE(Has(r.err, c.failure)) << r.err;
            EXPECT_FALSE(Ran());
        } else {
            EXPECT_TRUE(r.exited(3)) << r.err;
            EXPECT_TRUE(Has(r.err, "called SetDllDirectoryW successfully with path " + c.chosen.string() + "\n")) << r.err;
            EXPECT_TRUE(Ran());
        }
        // Looking for the folders writes nothing into the registry.
        const std::string after = fs::exists(tmp / "registry") ? teste::lerArquivo(tmp / "registry/HKEY_LOCAL_MACHINE.reg") : "";
        EXPECT_EQ(after, before);
    }
}

TEST_F(Launch, VerdalsRefusalStopsTheStart) {
    StageSupport(app);
    // The last entry matches `Probe.exe` despite the blanks around it and the different capitals,
    // while the comment line and the other name have no effect on it.
    teste::escreverArquivo(app / "Verdal.denylist", "# refused\nOther.exe\n  probe.EXE  \n");
    Result r = Run();
    EXPECT_TRUE(r.exited(255));
    EXPECT_TRUE(Has(r.err, "caught C++ exception: this version of this EXE has been blacklisted by Verdal\n")) << r.err;
    EXPECT_FALSE(Ran());
    // The refusal comes before the opening banner, so no "begins" may be in the log.
    EXPECT_FALSE(Has(Capture(), "begins"));

    // With only another program's name listed the same folder starts normally, which shows that
    // the matching entry caused the refusal.
    teste::escreverArquivo(app / "Verdal.denylist", "Other.exe\n");
    EXPECT_TRUE(Run().exited(3));
}

TEST_F(Launch, AMissingGateIsARefusal) {
    const fs::path install = tmp / "install";
    SeedRegistry(u"[HKEY_LOCAL_MACHINE\\Software\\Ostrel Inc.\\Tarnwick]\r\n\"InstallDir\"=\"" +
                 std::u16string(install.u16string()) + u"\"\r\n");
    // Verdal beside the launcher or on PATH does not count: only the chosen folder.
    StageSupport(install, false, true, true);
    StageSupport(tmp / "elsewhere");
    env["PATH"] = (tmp / "elsewhere").string() + ":/usr/bin:/bin";
    env["LD_LIBRARY_PATH"] = (tmp / "elsewhere").string();
    Result r = Run();
    EXPECT_TRUE(r.exited(255));
    EXPECT_TRUE(Has(r.err, "failed to load " + (install / "Verdal.so").string() + "\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "caught C++ exception: Win32 error 2 occurred on line "));
    EXPECT_FALSE(Ran());

    // A library without the gate's export refuses too.
    fs::copy_file(ZV_JORV, install / "Verdal.so");
    r = Run();
    EXPECT_TRUE(r.exited(255));
    EXPECT_TRUE(Has(r.err, "caught C++ exception: Win32 error 2 occurred on line ")) << r.err;
    EXPECT_FALSE(Ran());
}

TEST_F(Launch, BodiesThatCannotRun) {
    StageSupport(app);
    // `body` has three meanings: null stages nothing, an empty string stages a text file that is
    // not a library, and anything else is the path of a library to copy. The two cases with odd
    // launcher names stage a working body, so only the name can be what stops them.
    struct Case {
        const char* what;
        std::string launcherName;
        const char* body;  // staged as Probe_main.so; null: none
        std::string message;
    } cases[] = {
        {"no body", "Probe.exe", nullptr, "failed to load DLL at " + (app / "Probe_main.so").string() + "\n"},
        {"no main", "Probe.exe", ZV_NO_MAIN_BODY, "caught C++ exception: Win32 error 2 occurred on line "},
        {"not a library", "Probe.exe", "", "caught C++ exception: Win32 error 8 occurred on line "},
        {"wrong extension", "Probe.bin", ZV_PROBE_BODY, "pathname has wrong extension?! " + (app / "Probe.bin").string()},
        {"no extension", "Probe", ZV_PROBE_BODY, "pathname has no extension?! " + (app / "Probe").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(app / "Probe_main.so");
        if (c.body && *c.body) fs::copy_file(c.body, app / "Probe_main.so");
        if (c.body && !*c.body) teste::escreverArquivo(app / "Probe_main.so", "not an ELF file");
        const fs::path program = app / c.launcherName;
        // `Probe.exe` is already there from `SetUp`; the other names are copied the first time a
        // case needs them.
        if (!fs::exists(program)) fs::copy_file(ZV_LOADER, program);
        fs::remove(tmp / "jorv.log");
        Result r = Run({}, program);
        EXPECT_TRUE(r.exited(255)) << r.status;
        // Depending on how far the start got, a message goes to the system log or to standard
        // error, so both are searched as one text.
        EXPECT_TRUE(Has(Capture() + r.err, c.message)) << Capture() << r.err;
        EXPECT_FALSE(Ran());
    }
}

TEST_F(Launch, AnExtensionInCapitalsStillFindsTheBody) {
    StageSupport(app);
    // A rename leaves no `Probe.exe` behind, while the body keeps its name `Probe_main.so`.
    fs::rename(launcher, app / "Probe.EXE");
    env["Probe.EXE.zvLoaderConfig"] = "log=success";
    Result r = Run({}, app / "Probe.EXE");
    EXPECT_TRUE(r.exited(3)) << r.err;
    EXPECT_TRUE(Ran());
    EXPECT_FALSE(Has(Capture(), "parent process"));  // its own variable, with its own name
}

TEST_F(Launch, AMainThatThrowsIsCaughtAndLogged) {
    StageSupport(app);
    env["PROBE_ACTION"] = "throw";
    Result r = Run();
    EXPECT_TRUE(r.exited(255));
    const std::string log = Capture();
    EXPECT_TRUE(Has(log, "|caught C++ exception: probe threw\n")) << log;
    // The closing banner still follows an exception that was caught. After a crash it does not, as
    // the next test checks.
    EXPECT_TRUE(Has(log, "Probe.exe ends"));
}

TEST_F(Launch, CrashesAreReportedThenTheSystemsOwnHandlingFollows) {
    StageSupport(app);
    // `signal` must be what finally ends the process: the launcher writes its report, but the
    // crash is not turned into an ordinary exit code. The third case repeats the null write
    // without dumps, to show that the report does not depend on them.
    struct Case {
        const char* action;
        bool dumps;
        int signal;
        std::string line;
    } cases[] = {
        {"null", true, SIGSEGV,
         "EXCEPTION_ACCESS_VIOLATION: The thread tried to read from or write to a virtual address for which it does not "
         "have the appropriate access."},
        {"divide", true, SIGFPE,
         "EXCEPTION_INT_DIVIDE_BY_ZERO: The thread tried to divide an integer value by an integer divisor of zero."},
        {"null", false, SIGSEGV, "EXCEPTION_ACCESS_VIOLATION: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.action) + (c.dumps ? " with dumps" : " without dumps"));
        fs::remove(tmp / "jorv.log");
        // Clears earlier dumps, so the search below can only find files from this run.
        fs::remove_all(tmp / "dumps");
        env["PROBE_ACTION"] = c.action;
        if (c.dumps) env["RARAREDARIR_MINIDUMPS"] = "yes";
        else env.erase("RARAREDARIR_MINIDUMPS");
        Result r = Run();
        EXPECT_TRUE(r.killedBy(c.signal)) << r.status;
        EXPECT_TRUE(Ran());
        const std::string log = Capture();
        EXPECT_TRUE(Has(log, "|" + c.line)) << log;
        EXPECT_TRUE(Has(log, " Probe.exe thread ")) << log;
        EXPECT_TRUE(Has(log, " crashes\\n\t")) << log;
        EXPECT_FALSE(Has(log, "Probe.exe ends"));
        EXPECT_EQ(Has(log, "|Creating Crash Dump.\n"), c.dumps);
        EXPECT_EQ(Has(log, "|Copying Jorv Logs.\n"), c.dumps);
        if (!c.dumps) {
            EXPECT_FALSE(fs::exists(tmp / "dumps"));
            // With dumps off there is no folder, and `directory_iterator` would throw on a missing
            // one.
            continue;
        }
        std::string record, copy;
        for (const auto& e : fs::directory_iterator(tmp / "dumps")) {
            const std::string name = e.path().filename().string();
            // The size check comes first so that `substr` can't start before the name's beginning.
            // It asks for more than the six characters of the suffix, so a file named just
            // ".crash" would not match.
            if (name.size() > 6 && name.substr(name.size() - 6) == ".crash") record = teste::lerArquivo(e.path());
            if (name.size() > 9 && name.substr(name.size() - 9) == ".jorv.log") copy = teste::lerArquivo(e.path());
        }
        // `rfind` with position 0 looks only at the start of the text. For the null write the
        // record must therefore begin with "signal 11 (", and for the division with "signal 8 ("
        // on Linux.
        EXPECT_EQ(record.rfind("signal " + std::to_string(c.signal) + " (", 0), 0u) << record;
        EXPECT_TRUE(Has(record, "\n--- memory map\n"));
        EXPECT_TRUE(Has(record, "/Probe_main.so\n"));
        EXPECT_TRUE(Has(copy, "Probe.exe begins"));
    }
}

TEST_F(Launch, ABreakBeforeMainOnlyWhenAskedFor) {
    StageSupport(app);
    // The break comes after main has been found in the body and before it is called: the log has
    // the lookup message, but there is no marker. The second run shows that the value 1 does not
    // ask for it.
    env["Probe.exe.zvLoaderConfig"] = "DebugBreakBeforeMain=YES";
    Result r = Run();
    EXPECT_TRUE(r.killedBy(SIGTRAP)) << r.status;
    EXPECT_FALSE(Ran());
    EXPECT_TRUE(Has(Capture(), "|got main function from DLL\n"));

    env["Probe.exe.zvLoaderConfig"] = "DebugBreakBeforeMain=1";
    r = Run();
    EXPECT_TRUE(r.exited(3));
    EXPECT_TRUE(Ran());
}

TEST_F(Launch, AnOwnPathThatWouldFillTheBufferIsRefused) {
    // Each round adds 22 characters, a separator and a 21-character name, until the folder path
    // has at least 260. "/Probe.exe" adds ten more. Many short folders are used because a single
    // name of that length would exceed the usual 255-byte limit on file names.
    fs::path deep = app;
    while (deep.string().size() < 260) deep /= "folder-of-some-length";
    fs::create_directories(deep);
    // Libraries and body are all in place, so the length of the path is the only thing that can
    // stop this start.
    StageSupport(deep);
    fs::copy_file(ZV_LOADER, deep / "Probe.exe");
    fs::copy_file(ZV_PROBE_BODY, deep / "Probe_main.so");
    Result r = Run({}, deep / "Probe.exe");
    EXPECT_TRUE(r.exited(255));
    EXPECT_TRUE(Has(r.err, "caught C++ exception: Win32 error 36 occurred on line ")) << r.err;
    EXPECT_FALSE(Ran());
}

TEST_F(Launch, WithoutTheCrashDumpLibraryTheStartGoesOn) {
    // The second flag leaves out `RARaredArir.so`. Dumps are still asked for below, so the missing
    // dump line is due to the library and not to the setting, while the exception text is logged
    // without it.
    StageSupport(app, true, false, true);
    env["RARAREDARIR_MINIDUMPS"] = "yes";
    env["PROBE_ACTION"] = "null";
    Result r = Run();
    EXPECT_TRUE(r.killedBy(SIGSEGV));
    const std::string log = Capture();
    EXPECT_TRUE(Has(log, "|failed to load RARaredArir\n")) << log;
    EXPECT_TRUE(Has(log, "EXCEPTION_ACCESS_VIOLATION"));
    EXPECT_FALSE(Has(log, "Creating Crash Dump."));
}

}  // namespace
