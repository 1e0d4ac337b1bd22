// The UI manager end to end: the simulated UI host (tests/sim/uihost) loads
// TresselUI and answers; the simulated server (tests/sim/tresselserver)
// keeps the framework's state and sends the UI-handling messages over the
// object connection. What the host got is checked with plistlib.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <thread>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "comando_host.hpp"
#include "filho.hpp"
#include "pasta_temp.hpp"

namespace {

// Client identifiers, which also name the text files the alert recorder leaves in the alerts
// folder.
const char* const kA = "com.ostrel.A";
const char* const kB = "com.example.B";
const char* const kC = "com.example.C";

// A child process found by its path relative to the built programs. line() takes the next line of
// its output and wait() gives its exit status.
class Program : public teste::Filho {
public:
    Program(const char* relative, std::vector<std::string> args) : Filho(teste::programa(relative), args) {}
    std::string line() { return linha(); }
    int wait() { return esperar(); }
};

struct Ran {
    int status;
    std::vector<std::string> lines;
};

// The error_code overload keeps a failed lookup from throwing, so a path that can't be examined
// counts as absent.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Polls every 20 milliseconds and gives up with false after 60 seconds. The condition is tested
// before the deadline, so one that already holds returns at once, and the steady clock is not
// disturbed by changes to the system time.
bool waitUntil(const std::function<bool()>& done) {
    // Generous: this is for "it happens", on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool waitForFile(const std::string& path) { return waitUntil([&] { return exists(path); }); }

// Counts matches that don't overlap, since each search resumes after the whole previous match:
// "aa" occurs twice in "aaaa". The text sought must not be empty, or the position would never
// advance.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Gives each test its own folder tree and points the environment at it. The host and server
// processes inherit these variables, which is how they find the same framework state and the same
// connection names.
class UIManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"root", "out", "out2", "alerts"}) std::filesystem::create_directories(dir_ / d);
        ::setenv("TRESSEL_ROOT", (dir_ / "root").string().c_str(), 1);
        ::setenv("ZO_CONNECTION_DIR", (dir_ / "names").string().c_str(), 1);
        ::setenv("ZO_DISTRIBUTED_NOTIFICATION_DIR", (dir_ / "notes").string().c_str(), 1);
        ::setenv("TRESSEL_TEST_ALERT_DIR", (dir_ / "alerts").string().c_str(), 1);
        ::setenv("TRESSEL_LOG_LEVEL", "0", 1);
        // The bytes needn't be a real image. They only have to come back unchanged as the client's
        // image in the conflict versions.
        teste::escreverArquivo(dir_ / "alpha.png", "PNG-bytes-of-alpha");
        // Setup runs as a child process, so it has to come after the environment is set. A failed
        // setup stops the test here instead of letting it fail later for unclear reasons.
        const Ran setup = server({"setup", (dir_ / "alpha.png").string(),
                                  teste::programa("tests/sim/tresselserver/syncui_alert_recorder").string()});
        ASSERT_EQ(setup.status, 0);
    }

    // Runs one server command to its end. The output is read up to the first empty line before the
    // exit status is collected, so a child with much to print isn't left blocked on a full pipe.
    // Commands that print nothing give an empty list.
    Ran server(std::vector<std::string> args) {
        Program p("tests/sim/tresselserver/syncui_tresselserver", std::move(args));
        Ran r;
        for (std::string l = p.line(); !l.empty(); l = p.line()) r.lines.push_back(l);
        r.status = p.wait();
        return r;
    }

    // A host with the script's extra entries (XML plist text of key/value pairs).
    std::unique_ptr<Program> host(const std::string& extra, const std::string& out = "out", const std::string& log = "host.log") {
        // The extra text is pasted into the dictionary as it stands, so it must be well-formed
        // plist XML made of key and value pairs. TRESSELUI_PATH has to be set before the tests
        // run, as the result of getenv goes straight into a path.
        const std::string script = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                   "<key>Library</key><string>" + std::filesystem::absolute(std::getenv("TRESSELUI_PATH")).string() + "</string>"
                                   "<key>Out</key><string>" + (dir_ / out).string() + "</string>"
                                   "<key>Log</key><string>" + (dir_ / log).string() + "</string>" + extra + "</dict></plist>";
        // The script is named after the output folder, so a second host with its own folder
        // doesn't overwrite the script of the first.
        const auto path = dir_ / (out + "-script.plist");
        teste::escreverArquivo(path, script);
        return std::make_unique<Program>("tests/sim/uihost/syncui_uihost", std::vector<std::string>{path.string()});
    }

    // Gives an empty string while the log doesn't exist yet, which lets a polling condition count
    // occurrences before the host has written anything.
    std::string log(const std::string& name = "host.log") { return exists((dir_ / name).string()) ? teste::lerArquivo(dir_ / name) : ""; }

    // A Python check of the output folder: prints what the test compares.
    std::string python(const std::string& body) {
        // The folder travels over standard input instead of being pasted into the Python source,
        // so its characters need no quoting. The body can call load() with a bare file name, and
        // only the default "out" folder is reachable this way.
        return teste::rodarPython("import plistlib, sys, os\nout = sys.stdin.read().strip()\n"
                                  "def load(n):\n    with open(os.path.join(out, n), 'rb') as f:\n        return plistlib.load(f)\n" +
                                      body,
                                  teste::caminhoNoHost(dir_ / "out"));
    }

    // Prints the answer the server saved, in Python's notation: a list appears as
    // ['com.example.B'], and no answer as the word nil. print adds the newline the expectations
    // end with.
    std::string answer(const std::string& file) {
        return teste::rodarPython("import plistlib, sys\nv = plistlib.load(open(sys.stdin.read().strip(), 'rb'))\nprint(v)\n",
                                  teste::caminhoNoHost(dir_ / file));
    }

    teste::PastaTemp dir_;
};

TEST_F(UIManagerTest, ASecondHostGetsNoManagerAndGoesOn) {
    auto first = host("");
    ASSERT_EQ(first->line(), "ready");
    // Both hosts inherit the same connection folder, so they compete for one name. The separate
    // output folder and log keep the second host's messages apart from the first's.
    auto second = host("", "out2", "second.log");
    EXPECT_EQ(second->line(), "no manager");
    EXPECT_EQ(second->wait(), 0);
    EXPECT_NE(log("second.log").find("nil != pDefaultUIManager"), std::string::npos) << log("second.log");
    // The first one still serves.
    ASSERT_EQ(server({"alert", "good", (dir_ / "a.plist").string()}).status, 0);
    // A script without an Answers list makes the host answer no.
    EXPECT_EQ(first->line(), "alert 1 no");
}

TEST_F(UIManagerTest, AnAlertOverTwoEntitiesOfOneClassIsAnsweredAsTheHostSays) {
    // The answers are used up in order: the first alert gets yes and the second no. A yes reaches
    // the server as a list holding the client's identifier, a no as nil.
    auto h = host("<key>Answers</key><array><true/><false/></array>");
    ASSERT_EQ(h->line(), "ready");
    ASSERT_EQ(server({"alert", "good", (dir_ / "yes.plist").string()}).status, 0);
    EXPECT_EQ(h->line(), "alert 1 yes");
    EXPECT_EQ(answer("yes.plist"), "['com.example.B']\n");
    ASSERT_EQ(server({"alert", "good", (dir_ / "no.plist").string()}).status, 0);
    EXPECT_EQ(h->line(), "alert 2 no");
    EXPECT_EQ(answer("no.plist"), "nil\n");

    // Contexts of the wrong shape are declined without asking the host.
    for (const char* shape : {"two", "types", "lists", "dictionary"}) {
        SCOPED_TRACE(shape);
        const std::string file = std::string(shape) + ".plist";
        ASSERT_EQ(server({"alert", shape, (dir_ / file).string()}).status, 0);
        EXPECT_EQ(answer(file), "nil\n");
    }
    // A third alert would have left this file, so its absence shows that none of the four shapes
    // reached the host's callback. The log accounts for all four: one wrong count, two wrong
    // contexts and one wrong request.
    EXPECT_FALSE(exists((dir_ / "out" / "alert-3.plist").string()));
    EXPECT_NE(log().find("Can't handle an airbag context with non-1 count of 2"), std::string::npos);
    EXPECT_EQ(occurrences(log(), "an airbag context of the wrong shape"), 2u);
    EXPECT_EQ(occurrences(log(), "an airbag request of the wrong shape"), 1u);

    // Three changes are expected, two additions and one modification, and the delete count is left
    // out rather than given as zero. The details follow the order of the identifiers: n1 is new
    // and has only a new value, while c1 carries both the old "Ann" and the new "Anne". The phone
    // entry under n1 has no identity line of its own.
    EXPECT_EQ(python(R"(
a = load('alert-1.plist')
print(a['QVRClientIdentifier'], a['QVRClientLocalizedDisplayName'])
print(sorted(a['QVRChanges']))
s = a['QVRChanges']['com.ostrel.Contacts']
print(s['QVRLocalizedDataClassName'], s['QVRChangeIdentifiers'], s['QVRDCAAddCount'], s['QVRDCAModifyCount'],
      'QVRDCADeleteCount' in s)
print(load('early-details.plist'))
d = load('details-1.plist')
print(len(d))
n1 = d[0]
print(sorted(n1), n1['QVRDataClassName'])
new = n1['QVRChangeNewValue']
print(new['QVRChangeIdentityStringFirstLine'], new['QVREntityName'])
print(sorted(p['QVRChangePropertyLabel'] for p in new['QVRChangeChangedProperties']), new['QVRChangeDisplayProperties'])
print(sorted(set(p['QVRChangePropertyType'] for p in new['QVRChangeChangedProperties'])))
child = new['QVRChangeAddedSubentities'][0]
print('QVRChangeIdentityStringFirstLine' in child, sorted(p['QVRChangePropertyValue'] for p in child['QVRChangeChangedProperties']))
c1 = d[1]
print(sorted(c1))
print([p['QVRChangePropertyValue'] for p in c1['QVRChangeOldValue']['QVRChangeChangedProperties']],
      [p['QVRChangePropertyValue'] for p in c1['QVRChangeNewValue']['QVRChangeChangedProperties']])
)"),
              "com.example.B Beta\n"
              "['com.ostrel.Contacts']\n"
              "Contacts ['n1', 'c1', 'np1'] 2 1 False\n"
              "[]\n"
              "3\n"
              "['QVRChangeNewValue', 'QVRDataClassName'] Contacts\n"
              "Nina, Novak Contact\n"
              "['First Name: ', 'Last Name: '] []\n"
              "[2]\n"
              "False ['555 0101', 'Mobile']\n"
              "['QVRChangeNewValue', 'QVRChangeOldValue', 'QVRDataClassName']\n"
              "['Ann'] ['Anne']\n");
}

TEST_F(UIManagerTest, ConflictsWinnersAndOneShotSync) {
    const std::string gate = (dir_ / "gate").string();
    // The round names two winners and starts at conflict 3. Conflicts are numbered from 0 with the
    // three contacts first, so the winners fall on 3 and 4, the two bookmarks. SyncTimes asks for
    // the sync twice, to show further down that only one plan results.
    auto h = host("<key>ConflictsGate</key><string>" + gate +
                  "</string><key>Rounds</key><array>"
                  "<dict><key>Winners</key><array><string>com.example.B</string><string>com.example.B</string></array>"
                  "<key>Start</key><integer>3</integer><key>SyncTimes</key><integer>2</integer></dict>"
                  "</array>");
    ASSERT_EQ(h->line(), "ready");
    ASSERT_EQ(server({"conflicts"}).status, 0);
    // The server is not held while the host's callback runs.
    const Ran note = server({"note"});
    // The gate file doesn't exist yet, so the host's callback is still blocked when the server
    // process has already finished. If the message waited for the callback, the call above would
    // never return.
    EXPECT_EQ(note.status, 0);
    EXPECT_EQ(note.lines, std::vector<std::string>{"sent"});
    EXPECT_EQ(h->line(), "conflicts 1 waiting");
    teste::escreverArquivo(gate, "go");
    EXPECT_EQ(h->line(), "conflicts 1 done");

    // The index of each data class is the position of its first conflict: contacts fill 0 to 2 and
    // bookmarks 3 and 4. Each conflict has two versions, and the number after each client is its
    // count of keys. Only com.ostrel.A has a fourth, the image given at setup.
    EXPECT_EQ(python(R"(
c = load('conflicts-1.plist')
print(len(c['QVRChangeIdentifiers']), len(set(c['QVRChangeIdentifiers'])))
for name, e in sorted(c['QVRConflictDataClassIndicies'].items()):
    print(name, e['QVRLocalizedDataClassName'], e['QVRConflictDataClassIndex'])
print(c['QVRConflictSimilarConflictRanges'])
v = load('versions-1.plist')
print(len(v))
for versions in v:
    print(' '.join('%s:%d' % (x['QVRClientIdentifier'], len(x)) for x in sorted(versions, key=lambda x: x['QVRClientIdentifier'])))
a = [x for versions in v for x in versions if x['QVRClientIdentifier'] == 'com.ostrel.A'][0]
print(list(a), a['QVRClientImage'], a['QVRClientLocalizedDisplayName'])
)"),
              "5 5\n"
              "com.ostrel.Bookmarks Bookmarks 3\n"
              "com.ostrel.Contacts Contacts 0\n"
              "[0, 0, 0, 4, 4]\n"
              "5\n"
              "com.example.B:3 com.ostrel.A:4\n"
              "com.example.C:3 com.ostrel.A:4\n"
              "com.example.B:3 com.example.C:3\n"
              "com.example.B:3 com.ostrel.A:4\n"
              "com.example.B:3 com.ostrel.A:4\n"
              "['QVRClientLocalizedDisplayName', 'QVRClientIdentifier', 'QVRConflictValue', 'QVRClientImage'] "
              "b'PNG-bytes-of-alpha' Alpha\n");

    // The winners went to the framework, and one one-shot group of the
    // clients in those conflicts' trees was asked for, once.
    const Ran state = server({"state"});
    ASSERT_EQ(state.status, 0);
    // The three contact conflicts stay without a winner. The versions of both bookmark conflicts
    // come from com.example.B and com.ostrel.A, so just those two are in the plan, and the exact
    // comparison allows a single plan line although the sync was asked for twice.
    EXPECT_EQ(state.lines, (std::vector<std::string>{"conflict c1 -", "conflict c2 -", "conflict c3 -",
                                                     "conflict b1 com.example.B", "conflict b2 com.example.B",
                                                     "plan HarloPlanStatusPending com.example.B,com.ostrel.A"}));
    for (const char* id : {kA, kB}) {
        const std::string file = (dir_ / "alerts" / (std::string(id) + ".txt")).string();
        // The recorder runs in a process of its own and may finish after the state command, so its
        // file is waited for.
        ASSERT_TRUE(waitForFile(file)) << file;
        EXPECT_EQ(teste::lerArquivo(file), std::string("--sync ") + id + "\n");
    }
    // com.example.C appears only in contact conflicts, so it must not be started. This is looked
    // at last, once both expected clients have left their files.
    EXPECT_FALSE(exists((dir_ / "alerts" / (std::string(kC) + ".txt")).string()));

    // Two conflicts-changed notifications, then the next round: one reload,
    // and the identifiers from before it name nothing.
    const size_t heard = occurrences(log(), "received HarloConflictsChangedNotification");
    // Earlier steps have logged this notification too, so the wait is for two more than were heard
    // before. Both must have arrived before the next round starts, or a late one could mark the
    // model as changed again.
    ASSERT_EQ(server({"post", "2"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return occurrences(log(), "received HarloConflictsChangedNotification") >= heard + 2; }));
    const size_t reloads = occurrences(log(), "conflicts model reloaded");
    ASSERT_EQ(server({"note"}).status, 0);
    // The gate file from the first round is still there, so the second round passes it without
    // anything being written here.
    EXPECT_EQ(h->line(), "conflicts 2 waiting");
    EXPECT_EQ(h->line(), "conflicts 2 done");
    EXPECT_EQ(occurrences(log(), "conflicts model reloaded"), reloads + 1);
    // The identifiers kept from the first round find nothing after the reload. Three conflicts are
    // left of the five, since the two bookmarks now have winners.
    EXPECT_EQ(python("print(load('stale-2.plist'), len(load('conflicts-2.plist')['QVRChangeIdentifiers']))\n"), "[] 3\n");
}

TEST_F(UIManagerTest, TheRefusedDialogsAnswerAsTheyMustAndTheHostGoesOn) {
    auto h = host("");
    ASSERT_EQ(h->line(), "ready");
    ASSERT_EQ(server({"dialogs", (dir_ / "dialogs.plist").string()}).status, 0);
    // "sent" marks a call that expects no answer, so it doesn't tell whether any method ran; the
    // log is checked for that. The anchor mismatch dialog is called again at the very end to show
    // that the host still answers after the refusals.
    EXPECT_EQ(teste::rodarPython(R"(
import plistlib, sys
for row in plistlib.load(open(sys.stdin.read().strip(), 'rb')):
    print(row['Selector'].split(':')[0], row['Answer'])
)",
                                 teste::caminhoNoHost(dir_ / "dialogs.plist")),
              "runResolvePushersDialog nil\n"
              "runDatabaseRebuildNotice sent\n"
              "runSyncAnchorMismatchDialog 3\n"
              "runFirstSyncDialog nil\n"
              "runFirstSyncDialog nil\n"
              "runAccountExpiredDialog sent\n"
              "runLoginFailureDialog sent\n"
              "runInconsistentDataDialogForDataclasses False\n"
              "runInternalInconsistentDataDialogForDataclasses sent\n"
              "runInternalInconsistentDataDialogForDataclasses sent\n"
              "runLockFailureDialogForDataclasses sent\n"
              "runUnregisteredClientDialog False\n"
              "runInvalidClientVersionDialog sent\n"
              "runQuotaExceededDialog sent\n"
              "runNetworkErrorDialog sent\n"
              "conflictInformation error 2\n"
              "syncConflictSelections sent\n"
              "runSyncAnchorMismatchDialog 3\n");
    const std::string text = log();
    for (const char* refusal : {"cowardly refusing to run resolve pushers dialog", "cowardly refusing to run rebuild database notice",
                                "cowardly refusing to run first sync Dialog", "cowardly refusing to sync status Dialog"})
        EXPECT_NE(text.find(refusal), std::string::npos) << refusal;
    // Rows 11, 12 and 17 reach no method; the unlisted ones are refused.
    EXPECT_EQ(occurrences(text, "nothing answers runInternalInconsistentDataDialogForDataclasses:"), 2u);
    EXPECT_EQ(occurrences(text, "nothing answers runNetworkErrorDialog"), 1u);
    // These are conflictInformation and syncConflictSelections. The first expects a result, so its
    // caller sees an error, while the second is refused with nothing but the log to show it.
    EXPECT_EQ(occurrences(text, "which the protocol does not list"), 2u);
}

TEST_F(UIManagerTest, AHostWithoutCallbacksDeclinesAlertsAndCallsNothing) {
    // This host never registers its callbacks and prints nothing after "ready". The test therefore
    // relies on the saved answers and the log, as waiting for another line would block.
    auto h = host("<key>Register</key><false/>");
    ASSERT_EQ(h->line(), "ready");
    ASSERT_EQ(server({"alert", "good", (dir_ / "a.plist").string()}).status, 0);
    EXPECT_EQ(answer("a.plist"), "nil\n");
    ASSERT_EQ(server({"conflicts"}).status, 0);
    ASSERT_EQ(server({"note"}).status, 0);
    // Still serving after both.
    ASSERT_EQ(server({"alert", "good", (dir_ / "b.plist").string()}).status, 0);
    EXPECT_EQ(answer("b.plist"), "nil\n");
    const std::string text = log();
    // One message for each of the two alerts. Both were answered nil by the manager itself, which
    // is why no alert file may exist either.
    EXPECT_EQ(occurrences(text, "came before the host registered its callback"), 2u);
    EXPECT_NE(text.find("_conflictsCallback hasn't been set"), std::string::npos);
    EXPECT_FALSE(exists((dir_ / "out" / "alert-1.plist").string()));
}

TEST_F(UIManagerTest, WinnerListsOfDifferentLengthsCommitNothing) {
    // Pair makes the host pass two conflicts, numbers 3 and 4, together with a list of only one
    // winner. No gate is given, so the first line after "ready" is already "done".
    auto h = host("<key>Rounds</key><array><dict><key>Winners</key><array><string>com.example.B</string></array>"
                  "<key>Start</key><integer>3</integer><key>Pair</key><integer>2</integer></dict></array>");
    ASSERT_EQ(h->line(), "ready");
    ASSERT_EQ(server({"conflicts"}).status, 0);
    ASSERT_EQ(server({"note"}).status, 0);
    EXPECT_EQ(h->line(), "conflicts 1 done");
    EXPECT_NE(log().find("1 winners for 2 conflicts"), std::string::npos);
    const Ran state = server({"state"});
    // The whole call is dropped: even b1, which had a winner to go with it, stays undecided. The
    // exact list also rules out a plan line, so no sync was asked for.
    EXPECT_EQ(state.lines, (std::vector<std::string>{"conflict c1 -", "conflict c2 -", "conflict c3 -", "conflict b1 -",
                                                     "conflict b2 -"}));
}

}  // namespace
