// The log client in real processes: a copy of the probe host named as the
// mail-store's host program, its folders moved into a temporary tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "os/processo.hpp"
#include "pasta_temp.hpp"

namespace fs = std::filesystem;

namespace {

// What one finished run left behind. The error text stays empty when waiting for the process gave
// no error, so the tests assert on it before they trust the log.
struct Outcome {
  std::string output;  // standard output and error (the debugger output)
  std::string error;
};

// The fixture holds one temporary tree with its own copy of the probe. Data, registry and mutex
// folders all point into that tree, so a test finds just the log files that it or its own probes
// made.
class JorvClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    // The new file name matters: the tests expect the program name, the variable
    // "Carvolet.exe.log" and the text "[Carvolet KTLog]" to follow from it.
    fs::copy_file(JORV_PROBE, tmp_ / "bin" / "Carvolet.exe");
    // TZ is fixed to the zone that the Python snippets set too; otherwise the times in names and
    // lines could not be compared with theirs.
    env_ = {{"XDG_DATA_HOME", (tmp_ / "data").string()},
            {"REGISTRY_DIR", (tmp_ / "registry").string()},
            {"OS_MUTEX_DIR", (tmp_ / "mutex").string()},
            {"TZ", "America/Sao_Paulo"}};
  }
  fs::path logs() const { return tmp_ / "data" / "Ostrel Computer" / "Logs"; }

  // Returns while the probe still runs, which lets a test act between two of its log lines.
  // Entries of extra are laid over env_ and win where the names are equal.
  std::unique_ptr<os::Processo> start(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extra = {}) {
    os::Comando c;
    c.programa = (tmp_ / "bin" / "Carvolet.exe").string();
    c.args = args;
    c.saida = os::Saida::capturar();
    c.ambienteExtra = env_;
    for (auto& [k, v] : extra) c.ambienteExtra[k] = v;
    auto [p, err] = os::Processo::iniciar(c);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_FALSE(err) << err.mensagem();
    // p is a structured binding, which a return statement does not move by itself, and a
    // unique_ptr cannot be copied.
    return std::move(p);
  }
  Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    auto p = start(args, extra);
    Outcome r;
    // The callback appends the output piece by piece, so a text may arrive split and is searched
    // only after the process has ended.
    os::Erro e = p->esperar(os::Contexto::fundo(), [&](std::string_view s) { r.output += s; });
    if (e) r.error = e.mensagem();
    return r;
  }
  // A missing folder gives an empty list, so a test can poll before the client has made it.
  // Sorting is needed since a directory iterator promises no order.
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    if (!fs::exists(logs())) return v;
    for (auto& e : fs::directory_iterator(logs())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // For tests that expect a single log file. Another count is recorded as a failure, but the first
  // file's text is still returned so that later messages have something to show.
  std::string only() const {
    auto v = files();
    EXPECT_EQ(v.size(), 1u);
    return v.empty() ? "" : teste::lerArquivo(logs() / v[0]);
  }

  teste::PastaTemp tmp_;
  std::map<std::string, std::string> env_;
};

std::string python(const std::string& script, const std::string& input) { return teste::rodarPython(script, input); }

TEST_F(JorvClient, FileNameAndLinePrefixAgainstPythonsTime) {
  auto before = std::chrono::system_clock::now();
  Outcome r = run({"ktlog", "2", "hello"});
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.error, "") << r.output;
  auto v = files();
  ASSERT_EQ(v.size(), 1u);
  // Every name the clock could have given between the two instants.
  long t0 = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // Both casts cut to whole seconds. A run from 100.9 to 101.2 gives t0 = 100 and t1 = 101, and
  // the script's range(a, b+1) then yields both names.
  long t1 = std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count();
  std::string names = python(
      "import os,sys,time\nos.environ['TZ']='America/Sao_Paulo'\ntime.tzset()\n"
      "a,b=map(int,sys.stdin.read().split())\n"
      "print(' '.join('jorv.'+time.strftime('%H%M%S_%d%b%y',time.localtime(t))+'.log' for t in range(a,b+1)))\n",
      std::to_string(t0) + " " + std::to_string(t1));
  EXPECT_NE(names.find(v[0]), std::string::npos) << v[0] << " not in " << names;
  std::string text = teste::lerArquivo(logs() / v[0]);
  std::smatch m;
  // regex_match must cover the whole text, so this also proves that the file holds exactly one
  // line. Group 1 takes the number before the @, group 2 the time.
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d+) @ ([^\]]+)\] \[Carvolet KTLog\] \|Info\| hello\r\n)")))
      << text;
  // The time text reads back with strptime and falls within the run.
  std::string when = python(
      "import os,sys,time\nos.environ['TZ']='America/Sao_Paulo'\ntime.tzset()\n"
      "print(int(time.mktime(time.strptime(sys.stdin.read(),'%a %b %d %H:%M:%S %Y'))))\n",
      m[2].str());
  // The line's time has whole seconds, like t0 and t1, so the bounds are inclusive.
  long w = std::stol(when);
  EXPECT_GE(w, t0);
  EXPECT_LE(w, t1);
  // A shape such as "Mon Jan 05 14:03:09 2026" has 3+1+3+1+2+1+8+1+4 = 24 characters, so the day
  // must be padded to two places.
  EXPECT_EQ(m[2].str().size(), 24u);
  // The debugger output carries the line without process id and time.
  EXPECT_NE(r.output.find("[Carvolet KTLog] |Info| hello\n"), std::string::npos) << r.output;
  // The test sets neither variable, yet both lookups must be announced, the program's own and the
  // common one.
  EXPECT_NE(r.output.find("Jorv checking for logging parameters in environment variable \"Carvolet.exe.log\"\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("Jorv checking for logging parameters in environment variable \"jorv.log\"\n"),
            std::string::npos);
}

TEST_F(JorvClient, ASecondProcessAppendsToTheFirstOnesFile) {
  fs::path go = tmp_ / "go";
  // The probe works through its arguments in order: it logs "one", then polls for the go file, and
  // logs "three" only once that exists. It is therefore still alive when the second process runs.
  auto first = start({"ktlog", "2", "one", "waitfile", go.string(), "ktlog", "2", "three"});
  // Waits at most 500 x 10 ms = 5 s for the first file, and the assertion below reports a timeout.
  for (int i = 0; i < 500 && files().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(files().size(), 1u);
  // Another second of the clock would give a new name, were it made anew.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Outcome second = run({"ktlog", "2", "two"});
  ASSERT_EQ(second.error, "");
  // Releases the first probe. Empty content is enough, since waitfile only asks whether the path
  // exists.
  teste::escreverArquivo(go, "");
  ASSERT_FALSE(first->esperar(os::Contexto::fundo()));
  std::string text = only();
  auto one = text.find("] |Info| one\r\n"), two = text.find("] |Info| two\r\n"), three = text.find("] |Info| three\r\n");
  ASSERT_NE(one, std::string::npos) << text;
  ASSERT_NE(two, std::string::npos) << text;
  ASSERT_NE(three, std::string::npos) << text;
  // The order of the positions shows that "two" was added between the first process's lines and
  // that "three" did not overwrite it.
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  // After both ended, the next process starts a file of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // File names differ by the second, so without the pause before this the new name could equal the
  // old one and the count would stay at 1.
  ASSERT_EQ(run({"ktlog", "2", "four"}).error, "");
  EXPECT_EQ(files().size(), 2u);
}

// One row of the table below: where settings are put, and what must then be seen in the file name,
// the log lines and the debugger output.
struct ConfigCase {
  const char* name;
  std::map<std::string, std::string> env;  // "HKCU:" / "HKLM:" prefix puts it in the registry
  std::string filePrefix;                  // the log file's name up to its time
  // Each text must fill the line from the last "] " to its end, so a KTLog line is given with its
  // level and a client line as bare text.
  std::vector<std::string> kept, dropped;  // texts of the lines below
  std::string notice;                      // on the debugger output
};

// Found by GoogleTest through the parameter's type, so a failing case is printed by name and not
// as raw bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class JorvConfig : public JorvClient, public ::testing::WithParamInterface<ConfigCase> {};

// Writes a complete .reg text with one key and one value. The value goes in unescaped, so it must
// hold no quote or backslash, and one case should give at most one value per hive.
void putRegistry(const fs::path& folder, const std::string& hive, const std::string& key, const std::string& name,
                 const std::string& value) {
  fs::create_directories(folder);
  std::string file = hive == "HKCU" ? "HKEY_CURRENT_USER.reg" : "HKEY_LOCAL_MACHINE.reg";
  std::string root = hive == "HKCU" ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
  teste::escreverArquivo(folder / file, "Windows Registry Editor Version 5.00\r\n\r\n[" + root + "\\" + key +
                                            "]\r\n\"" + name + "\"=\"" + value + "\"\r\n");
}

TEST_P(JorvConfig, SourcesAndFilters) {
  const ConfigCase& c = GetParam();
  std::map<std::string, std::string> extra;
  for (auto& [k, v] : c.env) {
    // rfind with position 0 tests for a prefix only. The five characters of "HKCU:" or "HKLM:" are
    // then cut off by substr(5).
    if (k.rfind("HKCU:", 0) == 0)
      putRegistry(tmp_ / "registry", "HKCU", "Environment", k.substr(5), v);
    else if (k.rfind("HKLM:", 0) == 0)
      putRegistry(tmp_ / "registry", "HKLM", "System\\CurrentControlSet\\Control\\Session Manager\\Environment",
                  k.substr(5), v);
    else
      extra[k] = v;
  }
  // Four lines that differ in their keys: "plain" comes from the front end, "facility-x" has only
  // a Facility, "sender-other" only a Sender, and "both" has the two. Each filter can thus be told
  // by which lines survive.
  Outcome r = run({"ktlog", "2", "plain", "client", "X", "-", "facility-x", "client", "-", "Other", "sender-other",
               "client", "X", "Other", "both"},
              extra);
  ASSERT_EQ(r.error, "") << r.output;
  auto v = files();
  ASSERT_EQ(v.size(), 1u) << r.output;
  EXPECT_EQ(v[0].rfind(c.filePrefix, 0), 0u) << v[0];
  // For "jorv.140309_05Jan26.log" and the prefix "jorv." the pattern sees "140309_05Jan26.log".
  EXPECT_TRUE(std::regex_match(v[0].substr(c.filePrefix.size()), std::regex(R"(\d{6}_\d{2}[A-Z][a-z]{2}\d{2}\.log)")))
      << v[0];
  std::string text = teste::lerArquivo(logs() / v[0]);
  for (auto& k : c.kept) EXPECT_NE(text.find("] " + k + "\r\n"), std::string::npos) << k << "\n" << text;
  for (auto& d : c.dropped) {
    EXPECT_EQ(text.find("] " + d + "\r\n"), std::string::npos) << d << "\n" << text;
    // A filtered line must be missing from the debugger output as well as from the file.
    EXPECT_EQ(r.output.find("] " + d + "\n"), std::string::npos) << d;
  }
  if (!c.notice.empty()) {
    EXPECT_NE(r.output.find(c.notice), std::string::npos) << r.output;
  }
}

// The file name prefix shows which setting took effect: destination=file in the program's own
// variable gives "Carvolet.exe.", anything else here "jorv.". In EnvironmentBeforeRegistry the
// name stays "jorv.", so the registry's destination was not used once the environment had the
// variable. The case names become test names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, JorvConfig,
    ::testing::Values(
        ConfigCase{"Default", {}, "jorv.", {"|Info| plain", "facility-x", "sender-other", "both"}, {}, ""},
        ConfigCase{"ProgramVariableWithFacility",
                   {{"Carvolet.exe.log", "destination=file;Facility=X"}},
                   "Carvolet.exe.",
                   {"facility-x", "both"},
                   {"|Info| plain", "sender-other"},
                   ""},
        ConfigCase{"SenderOnlyFiltersButNamesNoFile",
                   {{"Carvolet.exe.log", "Sender=Other"}},
                   "jorv.",
                   {"sender-other", "both"},
                   {"|Info| plain", "facility-x"},
                   ""},
        ConfigCase{"JorvVariable", {{"jorv.log", "DESTINATION=File;facility=X"}}, "jorv.", {"facility-x", "both"},
                   {"|Info| plain"}, ""},
        ConfigCase{"UserRegistry",
                   {{"HKCU:Carvolet.exe.log", "destination=file;Sender=Other"}},
                   "Carvolet.exe.",
                   {"sender-other", "both"},
                   {"|Info| plain", "facility-x"},
                   ""},
        ConfigCase{"MachineRegistry",
                   {{"HKLM:Carvolet.exe.log", "destination=file;Facility=X"}},
                   "Carvolet.exe.",
                   {"facility-x", "both"},
                   {"|Info| plain"},
                   ""},
        ConfigCase{"EnvironmentBeforeRegistry",
                   {{"Carvolet.exe.log", "Facility=X"}, {"HKCU:Carvolet.exe.log", "destination=file"}},
                   "jorv.",
                   {"facility-x"},
                   {"|Info| plain"},
                   ""},
        ConfigCase{"InvalidPair", {{"Carvolet.exe.log", "destination=file;a=b=c"}}, "Carvolet.exe.",
                   {"|Info| plain"}, {}, "Jorv ignoring invalid key/value pair a=b=c\n"},
        ConfigCase{"UnknownDestination", {{"Carvolet.exe.log", "destination=syslog"}}, "jorv.", {"|Info| plain"}, {},
                   "Jorv ignoring unknown destination syslog\n"},
        ConfigCase{"UnknownKey", {{"Carvolet.exe.log", "destination=file;Level=3"}}, "Carvolet.exe.",
                   {"|Info| plain"}, {}, "Jorv ignoring unknown/unsupported key/value pair Level=3\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JorvClient, NonAsciiAndCaretAreEscapedOnlyForTheDebugger) {
  Outcome r = run({"wide", "caf\xC3\xA9 ^ \xF0\x9F\x98\x80\tend"});
  ASSERT_EQ(r.error, "");
  // The escapes are UTF-16 units. The face is U+1F600: less 0x10000 it is 0xF600, which splits
  // into D83D and DE00. The caret itself becomes ^005E so that it cannot be taken for an escape,
  // while the tab passes unchanged.
  EXPECT_NE(r.output.find("] |Info| caf^00E9 ^005E ^D83D^DE00\tend\n"), std::string::npos) << r.output;
  EXPECT_NE(only().find("] |Info| caf\xC3\xA9 ^ \xF0\x9F\x98\x80\tend\r\n"), std::string::npos);
}

TEST_F(JorvClient, EightOldFilesArePrunedToTheFourNewest) {
  fs::create_directories(logs());
  // Made oldest first; their names sort in another order, so only the
  // creation times can tell which are old.
  std::vector<std::string> made = {"jorv.h.log", "jorv.g.log", "jorv.f.log", "jorv.e.log",
                                   "jorv.d.log", "jorv.c.log", "jorv.b.log", "jorv.a.log"};
  // The write times run from an hour ago in steps of a minute, and the files are also created 20
  // ms apart, so both kinds of time rank jorv.a.log as the newest.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (size_t i = 0; i < made.size(); ++i) {
    teste::escreverArquivo(logs() / made[i], "old\r\n");
    fs::last_write_time(logs() / made[i], base + std::chrono::minutes(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Lacks the "jorv." prefix, so the pruning must leave it alone.
  teste::escreverArquivo(logs() / "other.log", "kept\r\n");
  Outcome r = run({"ktlog", "2", "fresh"});
  ASSERT_EQ(r.error, "");
  auto v = files();
  // Names a to d were made last and are the four newest. The running probe's own file comes on top
  // of these.
  std::vector<std::string> expected = {"jorv.a.log", "jorv.b.log", "jorv.c.log", "jorv.d.log", "other.log"};
  std::vector<std::string> olds;
  std::string own;
  for (auto& f : v) {
    // "jorv.a.log" and its like have exactly 10 characters; a name with a time in it is longer,
    // which singles out the new file.
    if (f.size() == 10 || f == "other.log") olds.push_back(f);
    else own = f;
  }
  EXPECT_EQ(olds, expected);
  EXPECT_NE(teste::lerArquivo(logs() / own).find("fresh"), std::string::npos);
}

TEST_F(JorvClient, LinesEndInCarriageReturnLineFeed) {
  Outcome r = run({"ktlog", "0", "a", "ktlog", "1", "b", "ktlog", "2", "multi\nline"});
  ASSERT_EQ(r.error, "");
  std::string text = only();
  size_t lf = 0, crlf = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lf;
      if (i > 0 && text[i - 1] == '\r') ++crlf;
    }
  }
  // Three messages give four lines, since the break inside "multi\nline" must be turned into CR LF
  // too.
  EXPECT_EQ(lf, 4u);
  EXPECT_EQ(crlf, lf);
  // Together with the counts above this rules out a carriage return standing alone or doubled.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 4);
}

// The front end.
TEST_F(JorvClient, KTLogWarningPrefixNoDebugLineAndTheFacility) {
  // The facility argument affects only what follows it, so "careful" still carries the default
  // text and "bad" the new one. Levels 3 and 7 lie above the threshold in force and must leave no
  // line.
  Outcome r = run({"ktlog", "1", "careful", "ktlog", "3", "hidden", "facility", "Carvolet:Feltrix", "ktlog", "0", "bad",
               "ktlog", "7", "odd"});
  ASSERT_EQ(r.error, "");
  std::string text = only();
  EXPECT_NE(text.find("] [Carvolet KTLog] |Warning| careful\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("] [Carvolet:Feltrix KTLog] |Error| bad\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("odd"), std::string::npos);  // above the threshold too
}

TEST_F(JorvClient, NamesAsTheProgramSeesThem) {
  Outcome r = run({"name"});
  ASSERT_EQ(r.error, "");
  EXPECT_NE(r.output.find("program=Carvolet.exe\n"), std::string::npos) << r.output;
  // Only the prefix is compared, because the rest of the name depends on the clock.
  EXPECT_NE(r.output.find("file=jorv."), std::string::npos);
}

}  // namespace
