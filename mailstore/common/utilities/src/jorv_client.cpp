/*
 * Turns a formatted message into one line for the debugger output and, when a log file name is
 * set, for a shared per-user file. Set-up in initialise must succeed before a line is written: it
 * reads the configuration into the filters, then agrees on a file name with other processes
 * through a named mutex and a registry value. After that a message passes through the filters, the
 * one-time clean-up of old logs, the timestamp and writeLine. These steps share a single State
 * object, which is created on first use and kept for the rest of the process. Failures travel as
 * exceptions, which jorvOpenClient and jorvNewMessage turn into a null result and jorvLog lets
 * through.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "os/ambiente.hpp"
#include "os/mutex_nomeado.hpp"
#include "os/sistema.hpp"
#include "registry/registry.hpp"
#include "utilities/jorv_client.hpp"

namespace {

using registry::WChar;
using registry::WString;

// Copies unit by unit because the registry's string type and KTWString may be built on different
// character types.
WString toReg(const std::string& s) {
  KTWString w = KTWideFromUtf8(s);
  return WString(w.begin(), w.end());
}

// The attribute lets the compiler check callers' arguments as for printf, so wide texts are
// converted to UTF-8 before they are passed here.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  auto r = KTVFormat(format, ap);
  va_end(ap);
  if (!r) throw jorvFormatException();
  return *r;
}

void debugOut(const std::string& text) { os::saidaDepurador(text); }

[[noreturn]] void raise(const std::string& message) { throw jorvException(message); }

// The named-mutex wrapper: created owned; remembers owning and creating.
class NamedMutex {
 public:
  // A mutex that did not exist before is owned from creation, so created_ and owned_ start out
  // equal. If creation fails, the constructor throws with no handle to close.
  explicit NamedMutex(const std::u16string& name) {
    bool existed = false;
    handle_ = os::criarMutex(name, &existed);
    if (!handle_) raise(fmt("Win32 error %u attempting to create mutex %s", unsigned(os::ultimoErro()), KTUtf8FromWide(KTWString(name.begin(), name.end())).c_str()));
    created_ = !existed;
    owned_ = !existed;
  }
  // Ownership still held is given up before the handle is closed, so a process waiting on the same
  // name can go on even when an exception ended the work early.
  ~NamedMutex() {
    if (owned_) os::liberarMutex(handle_);
    if (handle_ && !os::fecharMutex(handle_)) debugOut(fmt("Win32 error %u attempting to close mutex\n", unsigned(os::ultimoErro())));
  }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  bool created() const { return created_; }
  bool wait() {
    os::Espera e = os::esperarMutex(handle_);
    // An abandoned mutex counts as acquired: its previous owner ended without releasing it, but
    // ownership has still passed to this caller and must be released later.
    if (e != os::Espera::Adquirido && e != os::Espera::Abandonado) return false;
    owned_ = true;
    return true;
  }
  void release() {
    if (!os::liberarMutex(handle_)) raise(fmt("Win32 error %u releasing mutex", unsigned(os::ultimoErro())));
    // Cleared after a successful release, so that the destructor does not release a second time.
    owned_ = false;
  }

 private:
  os::MutexNomeado* handle_ = nullptr;
  bool created_ = false;
  bool owned_ = false;
};

// The registry-key wrapper: a sub-key is opened by creating it.
class RegKey {
 public:
  RegKey(registry::Key root, const std::string& sub) {
    WString w = toReg(sub);
    registry::Status s = registry::createKey(root, w.c_str(), &key_);
    if (s != registry::kSuccess) raise(fmt("Win32 error %u creating registry key", unsigned(s)));
  }
  ~RegKey() {
    if (key_) registry::closeKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  registry::Key get() const { return key_; }
  // Closes early so that a failure can be raised, which the destructor does not do. The key is set
  // to null before the check, so the destructor will not close it again.
  void close() {
    registry::Status s = registry::closeKey(key_);
    key_ = nullptr;
    if (s != registry::kSuccess) raise(fmt("Win32 error %u closing registry key", unsigned(s)));
  }

 private:
  registry::Key key_ = nullptr;
};

// A string value of at most limit bytes. Missing: none with *status 2.
// A value without a terminator is taken as terminated within its size.
std::optional<std::string> readString(registry::Key key, const std::string& name, std::uint32_t limit,
                                      registry::Status* status) {
  WString w = toReg(name);
  // The two spare zero bytes leave room for one more UTF-16 unit after a value that fills the
  // whole limit.
  std::vector<unsigned char> buf(limit + 2, 0);
  std::uint32_t type = 0, size = limit;
  *status = registry::queryValue(key, w.c_str(), &type, buf.data(), &size);
  if (*status != registry::kSuccess) return std::nullopt;
  if (type != registry::kTypeString && type != registry::kTypeExpandString) {
    *status = 13;  // ERROR_INVALID_DATA
    // Status 13 differs from "not found", so callers raise for a value of the wrong type instead
    // of moving on to the next source.
    return std::nullopt;
  }
  // The size comes back in bytes; an odd last byte is dropped by the division. The scan below
  // stops at the first zero unit or at the end of the value, whichever comes first.
  std::size_t units = size / sizeof(WChar);
  const auto* p = reinterpret_cast<const WChar*>(buf.data());
  std::size_t n = 0;
  while (n < units && p[n]) ++n;
  KTWString t(p, p + n);
  return KTUtf8FromWide(t);
}

struct ExistingLogFileInfo {
  os::Instante creationTime;
  std::string fileName;
  // Orders by creation time, then by name. The first element of a set is therefore the oldest
  // file, and two files created at the same instant remain separate entries.
  bool operator<(const ExistingLogFileInfo& o) const {
    if (creationTime != o.creationTime) return creationTime < o.creationTime;
    if (fileName == o.fileName) return false;
    return fileName < o.fileName;
  }
};

struct State {
  std::set<std::string> facilityFilter;
  std::set<std::string> senderFilter;
  std::string programName;
  KTWString logFileName;
  // Kept open after set-up, not just while the name is chosen: as long as some process holds the
  // mutex, a newcomer finds it existing and takes over the published file name.
  std::unique_ptr<NamedMutex> fileNameMutex;
  // -1 until the first line goes to the file; the descriptor then stays open for later lines.
  int fd = -1;
  // For each ASCII code, whether the debugger output must show it as "^" and four hex digits.
  // Filled in by initialise.
  bool escape[128] = {};
  bool initialised = false;
  std::atomic<bool> firstLogDone{false};
  // Guards the opening of the file and the writes to it, so lines from different threads of this
  // process do not mix.
  std::mutex fileLock;
};

std::mutex g_initLock;
std::atomic<State*> g_state{nullptr};

// Creates the shared State without a lock. If two threads race, one exchange succeeds; the loser
// deletes its own copy and uses the winner's, which the failed exchange has stored in expected.
// The object is not freed afterwards, so references to it stay valid.
State& state() {
  State* s = g_state.load();
  if (s) return *s;
  auto* fresh = new State;
  State* expected = nullptr;
  if (!g_state.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

// Changes ASCII letters alone, so the result does not depend on the locale and UTF-8 bytes pass
// unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Parses "key=value;..."; answers whether the file destination was named.
bool parseConfiguration(State& st, const std::string& text) {
  bool file = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    // The last item needs no semicolon: the end of the text closes it, and the test at the bottom
    // of the loop then stops.
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      // An item must hold exactly one "=", so "Facility=a=b" is reported and skipped while the
      // rest is still read. Spaces are not trimmed and become part of the key or value.
      if (eq == std::string::npos || item.find('=', eq + 1) != std::string::npos) {
        debugOut(fmt("Jorv ignoring invalid key/value pair %s\n", item.c_str()));
      } else {
        // Keys are compared without regard to case, but a facility or sender keeps its case
        // because the filters later look for an exact match.
        std::string key = lower(item.substr(0, eq)), value = item.substr(eq + 1);
        if (key == "destination") {
          if (lower(value) == "file") file = true;
          else debugOut(fmt("Jorv ignoring unknown destination %s\n", value.c_str()));
        } else if (key == "facility") {
          st.facilityFilter.insert(value);
        } else if (key == "sender") {
          st.senderFilter.insert(value);
        } else {
          debugOut(fmt("Jorv ignoring unknown/unsupported key/value pair %s\n", item.c_str()));
        }
      }
    }
    if (end == text.size()) break;
  }
  return file;
}

// Looks in the environment, then the user's registry key, then the machine's; the first source
// that holds the name is used. A missing value leads to the next source, while any other registry
// error is raised. False means either that no value was found or that the value did not name the
// file destination.
bool readConfigurationVariable(State& st, const std::string& name) {
  debugOut(fmt("Jorv checking for logging parameters in environment variable \"%s\"\n", name.c_str()));
  if (auto v = os::lerVariavel(name)) return parseConfiguration(st, *v);
  registry::Status s = 0;
  std::optional<std::string> value;
  {
    RegKey user(registry::currentUser(), "Environment");
    value = readString(user.get(), name, 1000, &s);
    if (!value && s != registry::kFileNotFound)
      raise(fmt("Win32 error %u obtaining backup environment value from user registry key", unsigned(s)));
  }
  if (!value) {
    // The machine key is opened rather than created, unlike the user key above, so a missing key
    // simply counts as a missing value.
    registry::Key machine = nullptr;
    WString sub = toReg("System\\CurrentControlSet\\Control\\Session Manager\\Environment");
    s = registry::openKey(registry::localMachine(), sub.c_str(), &machine);
    if (s == registry::kSuccess) {
      value = readString(machine, name, 1000, &s);
      registry::closeKey(machine);
    }
    if (!value && s != registry::kFileNotFound)
      raise(fmt("Win32 error %u obtaining backup environment value from system registry key", unsigned(s)));
  }
  if (!value) return false;
  return parseConfiguration(st, *value);
}

// Puts the local time before the last dot-separated part: "jorv.log" gives
// "jorv.HHMMSS_ddMonYY.log" and "a.exe.log" gives "a.exe.HHMMSS_ddMonYY.log". Empty parts are
// dropped, and a name with a single part gets ".log" as its ending.
std::string makeLogFileName(const std::string& logName) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= logName.size()) {
    std::size_t dot = logName.find('.', start);
    if (dot == std::string::npos) dot = logName.size();
    if (dot > start) parts.push_back(logName.substr(start, dot - start));
    start = dot + 1;
  }
  std::tm tm{};
  char when[64] = "";
  if (!os::horaLocal(std::time(nullptr), &tm) || std::strftime(when, sizeof when, "%H%M%S_%d%b%y", &tm) == 0)
    raise("unable to format the log file time");
  std::string name = parts.empty() ? "" : parts.front();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) name += "." + parts[i];
  name += ".";
  name += when;
  if (parts.size() > 1) name += "." + parts.back();
  else name += ".log";
  return name;
}

// Agrees with the other processes on one file name. The process that creates the mutex chooses the
// name and stores it in the registry while it owns the mutex; the others wait for the mutex and
// then read the stored name. The mutex name includes the log name and the user, so different
// programs' logs and different users do not share a file.
void registerLogFileName(State& st, const std::string& logName) {
  int e = 0;
  std::string user = os::nomeUsuario(&e);
  if (user.empty()) raise(fmt("Win32 error %u attempting to get user name", unsigned(e)));
  if (user.size() > 257) user.resize(257);
  RegKey key(registry::currentUser(), "Software\\Ostrel Inc.\\Jorv\\filenames");
  std::string name = fmt("com.ostrel.jorv_%s_filename_%s", logName.c_str(), user.c_str());
  if (auto family = os::nomeFamiliaPacote()) {
    KTWString f(family->begin(), family->end());
    name = fmt("%s_%s", name.c_str(), KTUtf8FromWide(f).c_str());
  }
  KTWString wname = KTWideFromUtf8(name);
  // Dropped first because set-up may run again after a failure: with the old handle still open,
  // this process would find its own mutex existing and expect a file name that may not have been
  // stored.
  st.fileNameMutex.reset();
  st.fileNameMutex = std::make_unique<NamedMutex>(std::u16string(wname.begin(), wname.end()));
  WString valueName = toReg(logName);
  if (st.fileNameMutex->created()) {
    std::string file = makeLogFileName(logName);
    // The stored size counts bytes and includes the terminator, hence the added one.
    WString w = toReg(file);
    registry::Status s = registry::setValue(key.get(), valueName.c_str(), registry::kTypeString, w.c_str(),
                                            static_cast<std::uint32_t>((w.size() + 1) * sizeof(WChar)));
    if (s != registry::kSuccess) raise(fmt("Win32 error %u setting registry key", unsigned(s)));
    st.logFileName = KTWideFromUtf8(file);
    // Released only after the value is stored; a waiting process would otherwise read a missing or
    // older name.
    st.fileNameMutex->release();
  } else {
    if (!st.fileNameMutex->wait()) raise("unable to obtain fileNameMutex");
    registry::Status s = 0;
    auto v = readString(key.get(), logName, 520, &s);
    if (!v) raise(fmt("Win32 error %u obtaining filename value from registry key", unsigned(s)));
    st.logFileName = KTWideFromUtf8(*v);
    // The mutex is released but stays open, which keeps its name in existence for processes that
    // start later.
    st.fileNameMutex->release();
  }
  key.close();
}

// Runs under g_initLock and returns at once after the first success. The flag is set last, so an
// exception leaves it false and the next call tries the whole set-up again.
void initialise() {
  State& st = state();
  std::lock_guard<std::mutex> g(g_initLock);
  if (st.initialised) return;
  int e = 0;
  std::string path = os::caminhoExecutavel(&e);
  if (path.empty()) raise(fmt("Win32 error %u attempting to obtain the path to its host process", unsigned(e)));
  std::size_t sep = path.rfind(os::separadorPastas());
  if (sep == std::string::npos) raise("poorly formed path to host process");
  st.programName = path.substr(sep + 1);
  std::string first = st.programName + ".log";
  std::string logName;
  if (readConfigurationVariable(st, first)) {
    logName = first;
  } else {
    // The program's own variable has priority over "jorv.log". When neither names the file
    // destination, that destination is set here. Filters collected from the first variable stay in
    // force when the second one is read.
    if (!readConfigurationVariable(st, "jorv.log")) parseConfiguration(st, "Destination=file");
    logName = "jorv.log";
  }
  registerLogFileName(st, logName);
  // Printable ASCII, tab and line feed pass unchanged. "^" is escaped although printable, since it
  // introduces an escape and would otherwise be ambiguous.
  for (int c = 0; c < 128; ++c) st.escape[c] = !((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n') || c == '^';
  st.initialised = true;
}

std::string logFolder() {
  auto base = os::pastaDadosRoaming();
  if (!base) raise("found no value for environment variable APPDATA");
  std::string sep(1, os::separadorPastas());
  return *base + sep + "Ostrel Computer" + sep + "Logs";
}

// Creates each missing directory from the top down. A leading separator or a drive such as "C:" is
// taken as the starting point and not created, while the first part of a relative path is. Doubled
// and trailing separators yield empty parts, which are skipped.
void createDirectories(const std::string& path) {
  if (path.empty()) raise("can't create directories along empty path");
  char sep = os::separadorPastas();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  std::string current;
  auto make = [&](const std::string& dir) {
    std::error_code ec;
    std::filesystem::path p = os::caminhoDe(dir);
    // A false result with no error, or with file_exists, means that something already has this
    // name, perhaps made by another process a moment ago. The status check then makes sure it is a
    // directory and not a file.
    if (std::filesystem::create_directory(p, ec)) return;
    if (ec && ec != std::errc::file_exists) raise(fmt("errno %d attempting to mkdir %s", ec.value(), dir.c_str()));
    auto status = std::filesystem::status(p, ec);
    if (ec) raise(fmt("errno %d attempting to stat %s", ec.value(), dir.c_str()));
    if (!std::filesystem::is_directory(status)) raise(fmt("did not find a directory at %s", dir.c_str()));
  };
  std::size_t i = 0;
  const std::string& head = parts[0];
  if (head.empty()) {
    current = std::string(1, sep);  // a path from the root
  } else if (head.size() == 2 && head[1] == ':' && std::isalpha(static_cast<unsigned char>(head[0]))) {
    current = head;
  } else {
    current = head;
    make(current);
  }
  for (i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    // The test avoids a doubled separator right after the root.
    if (!current.empty() && current.back() != sep) current += sep;
    current += parts[i];
    make(current);
  }
}

// Called with fileLock held. If opening fails, fd stays -1, so the next message tries again.
void openLogFile(State& st) {
  if (st.fd >= 0) return;
  std::string folder = logFolder();
  createDirectories(folder);
  std::string path = folder + os::separadorPastas() + KTUtf8FromWide(st.logFileName);
  auto [fd, err] = os::abrirParaAcrescentar(path, 0600);
  if (err) raise(fmt("errno %d attempting to open %s", os::ultimoErro(), path.c_str()));
  st.fd = fd;
  debugOut(fmt("Jorv logging to file \"%s\"\n", path.c_str()));
}

// One line to the debugger output (fd -1, escaped) or to the file (CR LF).
void writeLine(State& st, std::string text, int fd) {
  if (text.empty()) return;
  if (text.back() != '\n') text += '\n';
  if (fd < 0) {
    // Escapes work on UTF-16 units, so an accented "é" becomes "^00E9" and a character outside the
    // basic plane becomes two escapes, one for each surrogate.
    KTWString units = KTWideFromUtf8(text);
    std::string out;
    for (KTWChar u : units) {
      auto c = static_cast<char16_t>(u);
      if (c < 128 && !st.escape[c]) out += static_cast<char>(c);
      else out += fmt("^%04X", unsigned(c));
    }
    debugOut(out);
    return;
  }
  // The line is built whole and handed over in one call. A carriage return is put before each line
  // feed, including those inside the message.
  std::string crlf;
  crlf.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (os::escreverTudo(fd, crlf)) raise(fmt("errno %d attempting write file %d", os::ultimoErro(), fd));
}

// Declared early because the clean-up below reports its own failures as log lines.
void jorvLogInternal(jorvClient* client, jorvMessage* message, const std::string& text);

// Deletes the oldest shared logs until few enough remain. A missing folder means there is nothing
// to clean.
void cleanUpOldLogs(State& st) {
  auto base = os::pastaDadosRoaming();
  if (!base) return;
  std::string sep(1, os::separadorPastas());
  std::string folder = *base + sep + "Ostrel Computer" + sep + "Logs";
  std::error_code ec;
  std::filesystem::directory_iterator it(os::caminhoDe(folder), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    raise(fmt("FindFirstFile failed with error %lu against %s\\jorv.*.log", static_cast<unsigned long>(ec.value()),
              folder.c_str()));
  }
  std::set<ExistingLogFileInfo> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = os::textoDe(it->path().filename());
    // Nine characters is the least that holds both the prefix "jorv." and the ending ".log"
    // without overlap, so a plain "jorv.log" is not counted.
    if (name.size() < 9 || name.compare(0, 5, "jorv.") != 0 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    auto when = os::tempoCriacao(folder + sep + name);
    if (!when) continue;  // gone meanwhile
    if (!files.insert({*when, name}).second) raise("unable to insert existing log file info");
  }
  if (ec) raise(fmt("FindNextFile failed with error %lu", static_cast<unsigned long>(ec.value())));
  // With a file name set, one place fewer is kept, because this step runs before the process opens
  // its own log file.
  std::size_t keep = st.logFileName.empty() ? 5 : 4;
  while (files.size() > keep) {
    const ExistingLogFileInfo& oldest = *files.begin();
    std::string path = folder + sep + oldest.fileName;
    std::error_code rm;
    if (!std::filesystem::remove(os::caminhoDe(path), rm) || rm) {
      // A fresh client and message are used because the caller still holds the locks of its own.
      // The nested call does not clean up again, since firstLogDone is already set.
      jorvClient jc;
      jc.facility = "Jorv";
      jc.sender = "Jorv";
      jorvMessage m;
      try {
        jorvLogInternal(&jc, &m, fmt("Win32 error %u attempting to delete file at path %s\n", unsigned(rm.value()), path.c_str()));
      } catch (...) {
      }
    }
    // Erased even when the deletion failed, so the loop moves on to the next oldest file and ends.
    files.erase(files.begin());
  }
}

// Lets one thread per process through. Across processes, the creator of the mutex cleans up while
// the others wait for it to finish; in both cases the destructor of m gives up ownership on
// return.
void firstLog(State& st) {
  bool expected = false;
  if (!st.firstLogDone.compare_exchange_strong(expected, true)) return;
  NamedMutex m(u"com.ostrel.jorv.OnFirstLog");
  if (m.created()) {
    cleanUpOldLogs(st);
  } else if (!m.wait()) {
    raise("unable to obtain onFirstLogMutex");
  }
}

void jorvLogInternal(jorvClient* client, jorvMessage* message, const std::string& text) {
  State& st = state();
  // Takes both locks together without risk of deadlock. They are held until the line is written,
  // so facility, sender and values cannot change under way by code that honours them.
  std::scoped_lock locks(client->lock, message->lock);
  std::string facility = client->facility, sender = client->sender;
  if (auto f = message->values.find("Facility"); f != message->values.end()) facility = f->second;
  if (auto s = message->values.find("Sender"); s != message->values.end()) sender = s->second;
  // An empty filter lets everything through. A rejected message returns here, before the clean-up
  // and before a log file is opened.
  if (!st.facilityFilter.empty() && !st.facilityFilter.count(facility)) return;
  if (!st.senderFilter.empty() && !st.senderFilter.count(sender)) return;
  firstLog(st);
  std::string line = fmt("[%s %s] %s", facility.c_str(), sender.c_str(), text.c_str());
  if (!st.logFileName.empty()) {
    std::tm tm{};
    char when[64] = "";
    // The day space-padded by hand: Windows' strftime has no "%e".
    char day[4] = "";
    if (!os::horaLocal(std::time(nullptr), &tm) || std::snprintf(day, sizeof day, "%2d", tm.tm_mday) != 2 ||
        std::strftime(when, sizeof when, ("%a %b " + std::string(day) + " %H:%M:%S %Y").c_str(), &tm) == 0)
      raise(fmt("errno %d attempting to create timestamp string", os::ultimoErro()));
    std::string fileLine = fmt("[%d @ %s] %s", os::idProcesso(), when, line.c_str());
    std::lock_guard<std::mutex> g(st.fileLock);
    openLogFile(st);
    writeLine(st, fileLine, st.fd);
  }
  writeLine(st, line, -1);
}

}  // namespace

// The text also goes to the debugger output on construction, so an exception leaves a trace even
// if a caller swallows it. An empty message is replaced by "unknown".
jorvException::jorvException(const std::string& message) {
  std::string m = message.empty() ? "unknown" : message;
  char buf[64];
  (void)buf;
  text_ = "Jorv exception: " + m + "\n";
  debugOut("Jorv created exception: " + m + "\n");
}

extern "C" void jorv_bogus_stack_trace_entry() {}

// Set-up errors end here as a null result instead of an exception. A null facility leaves the
// default text of jorvClient in place.
jorvClient* jorvOpenClient(const char* facility) {
  jorvClient* c = nullptr;
  try {
    initialise();
    c = new jorvClient;
    c->sender = "KTLog";
    if (facility) c->facility = facility;
  } catch (const std::exception& e) {
    debugOut(e.what());
    c = nullptr;
  } catch (...) {
    debugOut(jorvException().description());
    c = nullptr;
  }
  jorv_bogus_stack_trace_entry();
  return c;
}

jorvMessage* jorvNewMessage() {
  jorvMessage* m = nullptr;
  try {
    m = new jorvMessage;
  } catch (const std::exception& e) {
    debugOut(e.what());
  } catch (...) {
    debugOut(jorvException().description());
  }
  jorv_bogus_stack_trace_entry();
  return m;
}

void jorvLogV(jorvClient* client, jorvMessage* message, int, const char* format, va_list args) {
  // Repeated for each message, so logging also works when no client was opened; after the first
  // success it costs one lock and a test.
  initialise();
  jorvMessage temporaryMessage;
  jorvClient temporaryClient;
  temporaryClient.facility = "Jorv";
  temporaryClient.sender = state().programName;
  auto text = KTVFormat(format, args);
  if (!text) throw jorvFormatException();
  // A null client logs as facility "Jorv" with the program name as sender, and a null message
  // stands for one without values.
  jorvLogInternal(client ? client : &temporaryClient, message ? message : &temporaryMessage, *text);
  jorv_bogus_stack_trace_entry();
}

void jorvLog(jorvClient* client, jorvMessage* message, int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  try {
    jorvLogV(client, message, level, format, ap);
  } catch (...) {
    // va_end must also run when logging throws, so the exception is caught, the list closed and
    // the same exception passed on.
    va_end(ap);
    throw;
  }
  va_end(ap);
}

// Accepts null, as delete does. The caller must make sure that no thread is still logging with the
// client, because its lock is destroyed with it.
void jorvFreeClient(jorvClient* client) {
  delete client;
  jorv_bogus_stack_trace_entry();
}

void jorvFreeMessage(jorvMessage* message) {
  delete message;
  jorv_bogus_stack_trace_entry();
}

// Empty until set-up has run.
std::string jorvProgramName() { return state().programName; }
KTWString jorvLogFileName() { return state().logFileName; }
