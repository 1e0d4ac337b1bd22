// A connection without a file handler keeps a backup service's files
// itself below its root: temporary name, rename on the last piece, removal
// when the link ends first, and every handset-named path checked.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <thread>

#include "handset_process.hpp"

using namespace wendrel;
using namespace wrtest;
using namespace zo;
namespace fs = std::filesystem;

namespace {

// Each test gets its own sandbox and handset process. The handset acts on Simulate requests sent
// over the link, and the tests judge the result by the files on disk and by the lines in the
// handset's journal.
class BackupFiles : public testing::Test {
protected:
    BackupFiles() {
        HandsetOptions o;
        useLocalLink(o, box, "sync.sock");
        handset = std::make_unique<Handset>(box, o);
        // Only the name is fixed here; the folder is not created, which WithoutARootNothingIsKept
        // relies on.
        root = box.path("root");
        outside = box.path("outside");
        fs::create_directories(outside);
    }
    // The ASSERT macros return from this helper only, so a failure in here is recorded but the
    // calling test runs on.
    void ready(Computer& c, bool withRoot = true) {
        ASSERT_EQ(c.connectToDevice(handset->options().udid), 0);
        ASSERT_TRUE(c.waitFor("ready"));
        if (withRoot) {
            ASSERT_EQ(WRSetRootDirectory(c.connection, ZoStr(root)), 0);
        }
    }
    // Sends one plain message whose keys tell the handset what to do. A zero result means the
    // message was accepted for sending; what the handset did with it has to be waited for
    // separately.
    void ask(Computer& c, std::initializer_list<std::pair<const char*, ZoObject*>> fields) {
        auto body = ZoMutableDictionary::dictionary();
        for (auto& [k, v] : fields) body->setObject(v, k);
        ASSERT_EQ(WRProcessMessage(c.connection, body, nullptr), 0);
    }
    // Asks the handset to send text as a file in pieces of 7 bytes. With last false the final
    // piece is not marked as such, which leaves the file unfinished on the computer's side.
    void pieces(Computer& c, const std::string& dest, const std::string& text, bool last = true) {
        ask(c, {{"Simulate", ZoStr("FilePiece")},
                {"Dest", ZoStr(dest)},
                {"Data", ZoData::dataWithBytes(text.data(), text.size())},
                {"PieceSize", ZoNumber::numberWithInt(7)},
                {"Last", ZoNumber::numberWithBool(last)}});
    }
    // Counts over the whole journal since the handset started, so callers wait for running totals
    // rather than for new lines. The search moves on by one character, so overlapping matches
    // would count too.
    std::size_t count(Computer& c, const std::string& line) {
        const std::string j = handset->journal();
        std::size_t n = 0;
        for (std::size_t at = j.find(line); at != std::string::npos; at = j.find(line, at + 1)) ++n;
        (void)c;
        return n;
    }
    // Waits until the handset has seen that many of the line.
    bool seen(Computer& c, const std::string& line, std::size_t n) {
        // Runs the computer's loop while waiting, because the computer has to read the request and
        // answer it before the handset can log the answer.
        return c.runUntil([&] { return count(c, line) >= n; });
    }
    Sandbox box;
    // Declared after box, so the handset is destroyed before the sandbox it was started in.
    std::unique_ptr<Handset> handset;
    std::string root;
    std::string outside;
};

TEST_F(BackupFiles, PiecesLandUnderATemporaryNameAndMoveIntoPlaceOnTheLast) {
    Computer c(true, false);
    ready(c);
    // These 52 bytes make seven full pieces and a last one of 3, so the test covers both appending
    // and a short final piece.
    const std::string text = "the contents of a backed-up file, in pieces of seven";
    pieces(c, "T/sub/file", text);
    ASSERT_TRUE(c.runUntil([&] { return fs::exists(root + "/T/sub/file"); }));
    EXPECT_EQ(teste::lerArquivo(root + "/T/sub/file"), text);
    EXPECT_EQ(c.events, (std::vector<std::string>{"connected", "ready"})) << "no callback for kept files";
    // The temporary file sits in the target's own folder under the prefix .wrpart., and the rename
    // must have used it up.
    EXPECT_FALSE(fs::exists(root + "/T/sub/.wrpart.file"));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat((root + "/T/sub/file").c_str(), &st), 0);
    // The mask keeps the permission bits alone: owner may read and write, group and others get
    // nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // A later file of the same name replaces it whole.
    pieces(c, "T/sub/file", "short");
    // The file exists already, so only its content can tell when the replacement has happened. A
    // shorter text also shows that no tail of the old one survives.
    ASSERT_TRUE(c.runUntil([&] { return teste::lerArquivo(root + "/T/sub/file") == "short"; }));
}

TEST_F(BackupFiles, AFileWhoseLastPieceNeverCameIsRemovedWhenTheLinkEnds) {
    // An earlier complete file is put in place first, to show that pieces do not touch it before
    // the last one arrives.
    fs::create_directories(root + "/T");
    teste::escreverArquivo(root + "/T/file", "the earlier file");
    Computer c(true, false);
    ready(c);
    pieces(c, "T/file", "half of a newer file", false);
    // Waiting for the temporary file proves that pieces had landed before the link ends; otherwise
    // its absence later would prove nothing.
    ASSERT_TRUE(c.runUntil([&] { return fs::exists(root + "/T/.wrpart.file"); }));
    EXPECT_EQ(teste::lerArquivo(root + "/T/file"), "the earlier file");
    ASSERT_EQ(WRDisconnect(c.connection, ZoStr("bye"), nullptr), 0);
    ASSERT_TRUE(c.waitFor("disconnected:bye"));
    EXPECT_FALSE(fs::exists(root + "/T/.wrpart.file"));
    EXPECT_EQ(teste::lerArquivo(root + "/T/file"), "the earlier file");
}

// Here the link breaks without a goodbye and there is no earlier file, so a half file moved into
// place by mistake would show up as T/file.
TEST_F(BackupFiles, AKilledHandsetLeavesNoTemporaryFile) {
    Computer c(true, false);
    ready(c);
    pieces(c, "T/file", "half", false);
    ASSERT_TRUE(c.runUntil([&] { return fs::exists(root + "/T/.wrpart.file"); }));
    handset->kill();
    ASSERT_TRUE(c.waitFor("lost"));
    EXPECT_FALSE(fs::exists(root + "/T/.wrpart.file"));
    EXPECT_FALSE(fs::exists(root + "/T/file"));
}

// The pieces are all sent before the computer reads any of them, so they
// come in one read with the message before them: the client's answer to
// the message decides whether they land.
TEST_F(BackupFiles, PiecesAfterAMessageWaitForWhatTheClientDoesAboutIt) {
    struct Case {
        const char* name;
        bool disconnect;
        const char* expected;
    };
    const Case cases[] = {{"gives up", true, "the earlier file"}, {"goes on", false, "a newer file"}};
    // The handset and its journal outlive both rows, so the expected number of sends has to grow
    // with each row.
    std::size_t sent = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fs::create_directories(root + "/T");
        teste::escreverArquivo(root + "/T/file", "the earlier file");
        Computer c(true, false);
        ready(c);
        // Runs inside the client's callback. The row that gives up disconnects there, while the
        // pieces behind the message are still undelivered, and they must then be dropped.
        c.onEvent = [&](Computer& me) {
            if (k.disconnect && me.events.back() == "message") WRDisconnect(me.connection, ZoStr("gave up"), nullptr);
        };
        ask(c, {{"Simulate", ZoStr("FilePiece")},
                {"Announce", ZoStr("Surprise")},
                {"Dest", ZoStr("T/file")},
                {"Data", ZoData::dataWithBytes("a newer file", 12)},
                {"Last", ZoNumber::yes()}});
        ++sent;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Sleeps instead of running the loop on purpose: the computer must read nothing until the
        // handset has sent everything. The journal is used because it can be watched without the
        // link.
        while (count(c, "send FilePiece") < sent) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the handset sent nothing";
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (k.disconnect) {
            ASSERT_TRUE(c.waitFor("disconnected:gave up"));
        } else {
            ASSERT_TRUE(c.waitFor("message"));
            // The message callback comes before the pieces are written, so the file needs a wait
            // of its own.
            ASSERT_TRUE(c.runUntil([&] { return teste::lerArquivo(root + "/T/file") == k.expected; }));
        }
        EXPECT_EQ(teste::lerArquivo(root + "/T/file"), k.expected);
        EXPECT_FALSE(fs::exists(root + "/T/.wrpart.file"));
    }
}

struct Escape {
    const char* name;
    std::string dest;  // "@" stands for the root, "^" for the folder outside it
};
void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }

// The sandbox paths exist only once the fixture is built, after the parameter table was made, so
// the placeholders are filled in at run time: "@/T/escaped" becomes the root's path followed by
// /T/escaped.
class EscapingPaths : public BackupFiles, public testing::WithParamInterface<Escape> {
protected:
    std::string dest() const {
        std::string d = GetParam().dest;
        if (auto at = d.find('@'); at != std::string::npos) d.replace(at, 1, root);
        if (auto at = d.find('^'); at != std::string::npos) d.replace(at, 1, outside);
        return d;
    }
};

TEST_P(EscapingPaths, AreRefusedAndNothingIsWrittenReadOrRemoved) {
    fs::create_directories(root + "/T");
    // A link below the root that leads out of it; "T/link/victim" would reach the first victim
    // through it, and "../victim" the second one beside the root.
    makeLink(outside, root + "/T/link");
    teste::escreverArquivo(outside + "/victim", "not the handset's");
    teste::escreverArquivo(box.path("victim"), "not the handset's either");
    Computer c(true, false);
    ready(c);
    pieces(c, dest(), "escaped");
    // The same path is tried for writing, reading, removing and listing in turn. The error total
    // must rise by one after each, so no request can pass on the strength of an earlier refusal.
    ASSERT_TRUE(seen(c, "recv FileError", 1));
    ask(c, {{"Simulate", ZoStr("FileRead")}, {"Path", ZoStr(dest())}});
    ASSERT_TRUE(seen(c, "recv FileError", 2));
    ask(c, {{"Simulate", ZoStr("FileRemove")}, {"Path", ZoStr(dest())}});
    ASSERT_TRUE(seen(c, "recv FileError", 3));
    ask(c, {{"Simulate", ZoStr("FileList")}, {"Path", ZoStr(dest())}});
    ASSERT_TRUE(seen(c, "recv FileError", 4));
    EXPECT_EQ(count(c, "recv FileData"), 0u);
    EXPECT_EQ(count(c, "recv FileRemoved"), 0u);
    EXPECT_EQ(count(c, "recv FileListing"), 0u);
    // Searches the whole sandbox, since a file that got out could land beside the root or in the
    // outside folder. Directory links are not followed, but their target lies in the sandbox and
    // is visited directly.
    std::vector<std::string> left;
    for (auto& e : fs::recursive_directory_iterator(box.path(""))) {
        const std::string name = e.path().filename().string();
        if (name.find("escaped") != std::string::npos || name.find(".wrpart.") != std::string::npos)
            left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(teste::lerArquivo(outside + "/victim"), "not the handset's");
    EXPECT_EQ(teste::lerArquivo(box.path("victim")), "not the handset's either");
    EXPECT_TRUE(c.has("connected") && !c.has("lost")) << "a refusal keeps the link";
}

// Some rows stay inside the root and are refused all the same, such as the absolute path,
// "T/./escaped" and "T//escaped": only plain relative names pass. "T/../../escaped" enters T,
// returns to the root and ends beside it.
INSTANTIATE_TEST_SUITE_P(
    Paths, EscapingPaths,
    testing::Values(Escape{"ParentOfTheRoot", "../escaped"}, Escape{"TwoUp", "T/../../escaped"},
                    Escape{"AbsoluteInsideTheRoot", "@/T/escaped"}, Escape{"AbsoluteOutside", "^/escaped"},
                    Escape{"ThroughALink", "T/link/escaped"},
                    Escape{"ThroughALinkToAVictim", "T/link/victim"}, Escape{"Backslashes", "T\\..\\..\\escaped"},
                    Escape{"DriveLetter", "c:escaped"}, Escape{"DotComponent", "T/./escaped"},
                    Escape{"EmptyComponent", "T//escaped"}, Escape{"Empty", ""},
                    Escape{"TemporaryName", "T/.wrpart.escaped"}, Escape{"ControlCharacter", "T/esc\naped"},
                    Escape{"UpToAVictim", "../victim"}),
    [](const testing::TestParamInfo<Escape>& i) { return std::string(i.param.name); });

TEST_F(BackupFiles, FilesAreReadListedAndRemovedBelowTheRootOnly) {
    fs::create_directories(root + "/T");
    teste::escreverArquivo(root + "/T/a", std::string(3u << 20, 'x'));
    teste::escreverArquivo(root + "/T/b", "bee");
    Computer c(true, false);
    ready(c);
    ask(c, {{"Simulate", ZoStr("FileRead")}, {"Path", ZoStr("T/a")}});
    // 3 MiB come as pieces of at most 1 MiB.
    ASSERT_TRUE(seen(c, "recv FileData", 3));
    ask(c, {{"Simulate", ZoStr("FileList")}, {"Path", ZoStr("T")}});
    ASSERT_TRUE(seen(c, "recv FileListing", 1));
    ask(c, {{"Simulate", ZoStr("FileRemove")}, {"Path", ZoStr("T/b")}});
    ASSERT_TRUE(seen(c, "recv FileRemoved", 1));
    EXPECT_FALSE(fs::exists(root + "/T/b"));
    EXPECT_TRUE(fs::exists(root + "/T/a"));
    // Reading the removed file must give an error, not an empty file.
    ask(c, {{"Simulate", ZoStr("FileRead")}, {"Path", ZoStr("T/b")}});
    ASSERT_TRUE(seen(c, "recv FileError", 1));
}

TEST_F(BackupFiles, AFileNamedLikeALinkReplacesTheLinkAndNeverItsTarget) {
    if (linksAreHidden()) GTEST_SKIP() << "links are hidden here";
    fs::create_directories(root + "/T");
    teste::escreverArquivo(outside + "/victim", "not the handset's");
    makeLink(outside + "/victim", root + "/T/link");
    Computer c(true, false);
    ready(c);
    ask(c, {{"Simulate", ZoStr("FileRead")}, {"Path", ZoStr("T/link")}});
    ASSERT_TRUE(seen(c, "recv FileError", 1)) << "a link is never read through";
    pieces(c, "T/link", "the handset's own");
    // Replacing the name by a rename turns the link into a regular file. Writing through it would
    // leave the link standing and change the victim, which the last check rules out.
    ASSERT_TRUE(c.runUntil([&] { return !fs::is_symlink(root + "/T/link"); }));
    EXPECT_EQ(teste::lerArquivo(root + "/T/link"), "the handset's own");
    EXPECT_EQ(teste::lerArquivo(outside + "/victim"), "not the handset's");
}

TEST_F(BackupFiles, WithoutARootNothingIsKept) {
    Computer c(true, false);
    ready(c, false);
    pieces(c, "T/file", "nowhere to go");
    ASSERT_TRUE(seen(c, "recv FileError", 1));
    // The refusal must come before any folder is made for the file.
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(BackupFiles, AConnectionWithAFileHandlerGetsThePiecesAndServesNoFiles) {
    Computer c(true, true);
    ready(c);
    pieces(c, "T/file", "to the handler");
    ASSERT_TRUE(c.runUntil([&] { return !c.pieces.empty() && c.has("filePiece"); }));
    // A root is set here as well, so it is the handler that keeps the piece off the disk.
    EXPECT_FALSE(fs::exists(root + "/T/file"));
    ask(c, {{"Simulate", ZoStr("FileList")}, {"Path", ZoStr("T")}});
    ASSERT_TRUE(seen(c, "recv FileError", 1));
}

}  // namespace
