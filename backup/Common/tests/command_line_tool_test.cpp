// The backup tool from its command line, as a user meets it: the real
// launcher beside its body (and the loader's support libraries) in a staged
// folder, against the simulated handset's backup service (a host program;
// on Windows, under Wine, reached over loopback TCP). The backup tree and
// the handset's state are read by a Python oracle (plistlib, hashlib): the
// test shares no reader with the tool.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comando_host.hpp"
#include "filho.hpp"
#include "staged_tool.hpp"
#include "handset_process.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoData.hpp"

#ifndef _WIN32
// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the tool runs
// with the test's own environment.
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zo;

// One identifier serves as the simulated handset's own, as the --source and --target of the runs,
// and as the name of the backup folder under root.
const char* const kUDID = "SIM00000000000000000000000000000000000B1";

// The data is raw bytes in handsetFiles() but hex digits in anything that comes from filesOf() or
// inHex(), so compare only two values of the same form. The defaulted equality is what lets
// EXPECT_EQ compare whole maps.
struct File {
    std::string domain, path, data;
    bool operator==(const File&) const = default;
};
using Files = std::map<std::string, File>;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The table is built once and shared by the tests, so a test that wants other files copies it
// first. Each key is the domain, a hyphen and the path, the same key the backup's manifest is
// expected to use.
const Files& handsetFiles() {
    static const Files files = [] {
        std::string photo;
        // 64 rounds of all 256 byte values make 16384 bytes, so zero bytes, CR and LF must all
        // come through unchanged.
        for (int i = 0; i < 64; ++i)
            for (int b = 0; b < 256; ++b) photo.push_back(static_cast<char>(b));
        return Files{
            {"HomeDomain-Library/Notes/notes.db",
             {"HomeDomain", "Library/Notes/notes.db", repeat("notes of the handset\n", 50)}},
            {"HomeDomain-Media/photo.jpg", {"HomeDomain", "Media/photo.jpg", photo}},
            {"AppDomain-com.ostrel.game-Documents/save", {"AppDomain-com.ostrel.game", "Documents/save", "level 7"}},
        };
    }();
    return files;
}

// Lower case digits, two for each byte, match what Python's bytes.hex() gives. The loop variable
// is unsigned because a negative char shifted right would index before the table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Binary mode keeps CR LF as written. A file that cannot be opened reads as an empty string, so a
// test that cares whether it exists has to ask that separately.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Reads the backup tree, the handset's state and its entry the way a third
// party would.
const char* const kOracle = R"(
import hashlib, json, os, plistlib, sys
req = json.load(sys.stdin)
out = {}
if req["what"] == "tree":
    base = req["path"]
    snap = {}
    for dirpath, _, names in os.walk(base):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                snap[os.path.relpath(p, base)] = f.read()
    manifest = plistlib.loads(snap["Manifest.plist"])
    files = {}
    for key, e in manifest["Files"].items():
        data = snap.get(e["Digest"])
        files[key] = {"Domain": e["Domain"], "RelativePath": e["RelativePath"],
                      "Data": data.hex() if data is not None else None,
                      "DigestMatches": data is not None and hashlib.sha1(data).hexdigest() == e["Digest"]}
    digests = {e["Digest"] for e in manifest["Files"].values()}
    out = {"Files": files,
           "Others": sorted(set(snap) - digests - {"Manifest.plist", "Status.plist", "Info.plist"}),
           "Success": plistlib.loads(snap["Status.plist"]).get("Backup Success") is True,
           "UDID": plistlib.loads(snap["Info.plist"]).get("Unique Identifier")}
elif req["what"] == "device":
    with open(req["path"], "rb") as f:
        backup = plistlib.load(f).get("Backup", {})
    out = {"Files": {k: {"Domain": v["Domain"], "RelativePath": v["RelativePath"], "Data": v["Data"].hex()}
                     for k, v in backup.get("Files", {}).items()},
           "Password": backup.get("Password")}
elif req["what"] == "cloud":
    with open(req["path"], "rb") as f:
        domain = plistlib.load(f)["Domains"]["com.ostrel.mobile.backup"]
    out = {"Cloud": domain.get("CloudBackupEnabled")}
print(json.dumps(out))
)";

// The request goes to the script as JSON on its standard input, with the path first turned into
// the form the host's Python can open. Parsing throws if the answer is not JSON, which fails the
// test.
json ask(const char* what, const std::string& path) {
    return json::parse(teste::rodarPython(kOracle, json{{"what", what}, {"path", teste::caminhoNoHost(path)}}.dump()));
}

// The files as the oracle reads them: digests checked, data in hex.
std::map<std::string, File> filesOf(const json& answer, bool checkDigests) {
    std::map<std::string, File> out;
    for (auto& [key, e] : answer["Files"].items()) {
        // Only the "tree" answer carries DigestMatches. For a "device" answer the flag must be
        // false, since the key is not there to be read.
        if (checkDigests) {
            EXPECT_TRUE(e["DigestMatches"].get<bool>()) << key;
        }
        // The script answers null when the manifest names a digest with no file behind it. The
        // marker is not valid hex, so such an entry cannot pass for an empty file or match an
        // expected one.
        out[key] = {e["Domain"].get<std::string>(), e["RelativePath"].get<std::string>(),
                    e["Data"].is_string() ? e["Data"].get<std::string>() : std::string("(missing)")};
    }
    return out;
}

// Brings the expected files into the form filesOf() returns, keys unchanged, so that the two maps
// can be compared directly.
std::map<std::string, File> inHex(const Files& files) {
    std::map<std::string, File> out;
    for (auto& [k, f] : files) out[k] = {f.domain, f.path, hex(f.data)};
    return out;
}


// The code stays -1 when the tool could not be started. The two texts are the raw bytes written,
// so line ends still need text() before a comparison.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Each test gets its own sandbox, staged tool and handset process. A test sets the handset's state
// with setFiles(), runs the tool to its end with tool(), and then looks at the results through the
// Python script or the handset's journal, never through the tool's own word alone.
class ToolCommandLine : public ::testing::Test {
protected:
    // The order matters: the link options are filled in before the handset is made from them, and
    // the files are set last because setFiles() edits the state file of an existing handset.
    void SetUp() override {
        root = dntest::sandboxTool(box);
        stage();
        wrtest::HandsetOptions o;
        o.udid = kUDID;
        wrtest::useLocalLink(o, box, "handset.sock");
        handset = std::make_unique<wrtest::Handset>(box, o);
        setFiles(handsetFiles());
    }

    // The tool as it is installed.
    void stage() {
        app = box.path("app");
        dntest::stageTool(app);
    }

    // The handset's files (and password), before or between runs.
    void setFiles(const Files& files, const char* password = nullptr) {
        // The whole "Backup" entry is replaced, so files not in the argument disappear from the
        // handset, and so does an earlier password unless it is given again. A null password
        // leaves the key out, which the script reports as null.
        wrtest::editState(handset->statePath(), [&](ZoMutableDictionary* s) {
            auto backup = ZoMutableDictionary::dictionary();
            auto table = ZoMutableDictionary::dictionary();
            for (auto& [key, f] : files) {
                auto e = ZoMutableDictionary::dictionary();
                e->setObject(ZoStr(f.domain), "Domain");
                e->setObject(ZoStr(f.path), "RelativePath");
                e->setObject(ZoData::dataWithBytes(f.data.data(), f.data.size()), "Data");
                table->setObject(e, ZoStr(key));
            }
            backup->setObject(table, "Files");
            if (password) backup->setObject(ZoStr(password), "Password");
            s->setObject(backup, "Backup");
        });
    }
    // Runs the tool once and waits for it. Its three standard streams are files in the sandbox
    // rather than pipes, so a long output cannot block the tool while the test is only waiting.
    // Each call overwrites the files of the one before.
    Outcome tool(const std::vector<std::string>& args, const std::string& input = "") {
        const fs::path in = box.path("stdin"), out = box.path("stdout"), err = box.path("stderr");
        std::ofstream(in, std::ios::binary) << input;
        Outcome r;
        const fs::path launcher = app / "OstrelDunmarch.exe";
#ifdef _WIN32
        // CreateProcessW may write into the command line, so it is built in a string of our own.
        // The program's name comes first, as the tool expects its options from the second argument
        // on.
        std::wstring cmd = teste::citado(launcher.wstring());
        for (const auto& a : args) cmd += L" " + teste::citado(teste::largo(a));
        // The handles must be inheritable, and CreateProcessW must also be told to inherit;
        // without both, the child could not use them as its standard streams.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE hin = CreateFileW(in.c_str(), GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, nullptr);
        HANDLE hout = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        HANDLE herr = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = hin;
        si.hStdOutput = hout;
        si.hStdError = herr;
        PROCESS_INFORMATION pi{};
        const std::wstring cwd = fs::path(box.path("")).wstring();
        const BOOL started =
            CreateProcessW(launcher.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi);
        // The child has its own copies by now. Ours are closed whether or not it started, so that
        // no handle of the test still holds the files when they are read back.
        CloseHandle(hin);
        CloseHandle(hout);
        CloseHandle(herr);
        if (!started) {
            ADD_FAILURE() << "cannot start the tool: " << GetLastError();
            return r;
        }
        // After 120 seconds the tool is ended by force, and the second wait makes sure it is
        // really gone before its output is read. The recorded failure stands whatever the exit
        // code.
        if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, INFINITE);
            ADD_FAILURE() << "the tool did not end";
        }
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        // An exit code above the range of int turns negative: 0xC0000005, an access violation, is
        // seen as -1073741819 and so never matches an expected 0 or 1.
        r.code = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
#else
        std::vector<std::string> all = {launcher.string()};
        all.insert(all.end(), args.begin(), args.end());
        // These pointers lead into the strings of all, which must not change until the spawn has
        // been made.
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions are carried out in the order they are added, so the three files are opened
        // before the change of folder below.
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, box.path("").c_str());
        pid_t pid = -1;
        // posix_spawn returns the error number itself instead of setting errno, hence the check of
        // rc.
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start the tool: " << rc;
            return r;
        }
        int st = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // With WNOHANG the call returns 0 as long as the tool runs, so this looks again every 10
        // milliseconds until it ends or the deadline passes. After a kill, the blocking waitpid
        // collects the process so that st is valid.
        while (::waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &st, 0);
                ADD_FAILURE() << "the tool did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A tool ended by a signal gets 128 plus the signal's number, as in a shell: SIGKILL, 9,
        // gives 137, which cannot be taken for the tool's own 0 or 1.
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
#endif
        // Read only now that the process has ended, when nothing more can be written.
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    Outcome backup() { return tool({"--backup", "--target", kUDID}); }

    std::string folder() const { return root + "/" + kUDID; }

    // The backup folder holds exactly these files, by digest, and a
    // finished backup's three property lists.
    void expectBackupOf(const Files& files) {
        // The script looks up each digest as a file name directly in the backup folder. "Others"
        // is what remains after those files and the three property lists, so it must be empty:
        // data left over from an earlier backup would show up there.
        const json tree = ask("tree", folder());
        EXPECT_EQ(filesOf(tree, true), inHex(files));
        EXPECT_EQ(tree["Others"], json::array());
        EXPECT_TRUE(tree["Success"].get<bool>());
        EXPECT_EQ(tree["UDID"], kUDID);
    }

    std::map<std::string, File> deviceFiles() { return filesOf(ask("device", handset->statePath()), false); }
    // JSON null when the handset has no password, otherwise the string.
    json devicePassword() { return ask("device", handset->statePath())["Password"]; }

    std::vector<std::string> journal() {
        std::vector<std::string> lines;
        std::istringstream s(handset->journal());
        for (std::string line; std::getline(s, line);) lines.push_back(line);
        return lines;
    }

    // Members are destroyed in reverse order, so the handset goes before the sandbox that holds
    // its socket and state. Keep it declared after box.
    wrtest::Sandbox box;
    fs::path app;
    std::string root;
    std::unique_ptr<wrtest::Handset> handset;
};

// What the tool wrote as text, its line ends as this system's programs
// write text (CR LF on Windows) made plain.
std::string text(const std::string& out) {
    // Only a CR directly before an LF is dropped; a lone CR stays and would make the comparison
    // fail.
    std::string t;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) t += out[i];
    return t;
}

// A path as the tool names it: on Windows either separator.
std::string plainPath(std::string p) {
#ifdef _WIN32
    // Elsewhere a backslash is an ordinary character in a file name, so it is changed on Windows
    // only.
    std::replace(p.begin(), p.end(), '\\', '/');
#endif
    return p;
}

TEST_F(ToolCommandLine, BackupTwiceKeepsOneTreeOfDigestNamedFiles) {
    ASSERT_EQ(backup().code, 0);
    expectBackupOf(handsetFiles());
    Files changed = handsetFiles();
    // New contents mean a new digest and so a new file name. The old photo's file must be gone
    // after the second backup, as must the one of the save erased below.
    changed["HomeDomain-Media/photo.jpg"].data = "a new photo";
    changed.erase("AppDomain-com.ostrel.game-Documents/save");
    setFiles(changed);
    const auto before = journal();
    // The journal runs on over both backups, so this count is taken off the later one: with 10
    // before and 14 in the end, the second backup sent 4.
    const auto piecesBefore = std::count(before.begin(), before.end(), "send FilePiece");
    ASSERT_EQ(backup().code, 0);
    expectBackupOf(changed);
    // The second backup sent only what was new (and the property lists).
    const auto lines = journal();
    const auto piecesAfter = std::count(lines.begin(), lines.end(), "send FilePiece") - piecesBefore;
    EXPECT_GT(piecesAfter, 0);
    EXPECT_LT(piecesAfter, piecesBefore);
}

TEST_F(ToolCommandLine, RestoreGivesTheHandsetTheBackup) {
    ASSERT_EQ(backup().code, 0);
    // The handset now holds a single unrelated file. The comparison after the restore therefore
    // shows both that the three files came back and that "x" did not stay.
    setFiles({{"x", {"HomeDomain", "x", "other"}}});
    const Outcome r = tool({"--restore", "--source", kUDID, "--target", kUDID});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(deviceFiles(), inHex(handsetFiles()));
}

TEST_F(ToolCommandLine, ListAndInfoWriteTheContentsTheDeviceGives) {
    ASSERT_EQ(backup().code, 0);
    Outcome r = tool({"--list", "--source", kUDID, "--target", kUDID});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> expected;
    for (auto& [k, f] : handsetFiles()) expected.push_back(f.domain + ":" + f.path);
    // The map is ordered by keys with a hyphen after the domain, while the lines have a colon
    // there, so they are sorted again as the text they are.
    std::sort(expected.begin(), expected.end());
    std::string lines;
    for (auto& e : expected) lines += e + "\n";
    EXPECT_EQ(text(r.out), lines);
    const std::string listing = box.path("info.txt");
    r = tool({"--info", "--source", kUDID, "--target", kUDID, "--output", listing});
    EXPECT_EQ(r.code, 0) << r.err;
    // With --output the contents go to the file and nothing may reach standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(text(slurp(listing)).find(std::string("Unique Identifier: ") + kUDID + "\n"), std::string::npos)
        << slurp(listing);
}

TEST_F(ToolCommandLine, ExtractWithAWrongPasswordExtractsNothing) {
    // The password is set before the backup is made, so the extraction below has to supply it.
    setFiles(handsetFiles(), "secret");
    ASSERT_EQ(backup().code, 0);
    const std::string extracted = root + "/notes.db";
    Outcome r = tool({"--extract", "Library/Notes/notes.db", "--source", kUDID, "--target", kUDID, "--password", "wrong"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.find("File(s) extracted"), std::string::npos) << r.out;
    // Checked before the second run, which writes to this same path.
    EXPECT_FALSE(fs::exists(extracted));
    // The password from standard input, off the command line.
    r = tool({"--extract", "Library/Notes/notes.db", "--source", kUDID, "--target", kUDID, "-P", "-"}, "secret\n");
    // The same request works with the right password, so the refusal above came from the password
    // and not from the path or the folders.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(plainPath(text(r.out)), "File(s) extracted to " + plainPath(extracted) + "\n");
    EXPECT_EQ(slurp(extracted), handsetFiles().at("HomeDomain-Library/Notes/notes.db").data);
}

TEST_F(ToolCommandLine, RemoveTakesAFileOutOfTheBackup) {
    ASSERT_EQ(backup().code, 0);
    // The removal must take out both the manifest's entry and the data file: a file left behind
    // would turn up in "Others".
    ASSERT_EQ(tool({"--remove", "Media/photo.jpg", "--source", kUDID, "--target", kUDID}).code, 0);
    Files rest = handsetFiles();
    rest.erase("HomeDomain-Media/photo.jpg");
    expectBackupOf(rest);
}

TEST_F(ToolCommandLine, PasswordChangeCloudSwitchAndErase) {
    // The fixture sets no password, so the old one is given as empty.
    EXPECT_EQ(tool({"--change", "", "--password", "first", "--target", kUDID}).code, 0);
    EXPECT_EQ(devicePassword(), "first");
    // The refused change must leave "first" in force, which the next change shows by succeeding
    // with it as the old password.
    EXPECT_EQ(tool({"--change", "wrong", "--password", "second", "--target", kUDID}).code, 1);
    EXPECT_EQ(tool({"-C", "-", "-P", "-", "--target", kUDID}, "first\nsecond\n").code, 0);
    EXPECT_EQ(devicePassword(), "second");
    const std::string entry = handset->entryPath();
    EXPECT_EQ(tool({"--cloud", "ON", "--target", kUDID}).code, 0);
    // The switch is read from the handset's entry file, not its state file. It is tested in both
    // directions, as one alone could pass on a value that was already there.
    EXPECT_EQ(ask("cloud", entry)["Cloud"], true);
    EXPECT_EQ(tool({"--cloud", "off", "--target", kUDID}).code, 0);
    EXPECT_EQ(ask("cloud", entry)["Cloud"], false);
    EXPECT_EQ(tool({"--erase", "--target", kUDID}).code, 0);
    // The script also answers with no files when the whole "Backup" entry is gone, so either form
    // of an erased handset passes.
    EXPECT_TRUE(deviceFiles().empty());
}

TEST_F(ToolCommandLine, RefusalsBeforeAnyDeviceIsAsked) {
    // Each list has to end with 1, whether the cause is an unknown option, a wrong value, an
    // unusable target or no action at all.
    const std::vector<std::vector<std::string>> cases = {
        {"-t", "X", "-b"},
        {"-N", "-b", "--target", kUDID},
        {"--cloud", "maybe", "--target", kUDID},
        {"--root", "/tmp", "-b"},
        {"--device", "7", "-b", "--target", kUDID},
        {"--backup", "--target", "../elsewhere"},
        {},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (auto& a : args) shown += a + " ";
        EXPECT_EQ(tool(args).code, 1) << shown;
    }
    EXPECT_TRUE(fs::is_directory(root)) << "the backup root is made even without an action";
    EXPECT_FALSE(fs::exists(box.path("appdata") + "/Sorrindel/elsewhere"));
    const auto lines = journal();
    // The handset is running during these cases, so a backup request that got through would be in
    // its journal.
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "request Backup"), lines.end());
}

}  // namespace
