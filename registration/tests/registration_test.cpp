// The five plug-ins as their outside caller drives them: each loaded as a
// shared library and its three functions looked up by name. One table of
// registry and file-system state -> answers runs here over the registry
// stand-in and under Wine over Wine's registry.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jorv/jorv.h"
#include "os/shell.hpp"
#include "os/sistema.hpp"
#include "pasta_temp.hpp"
#include "registry/registry.hpp"

#ifdef _WIN32
#include <windows.h>
#define RW(s) L##s
#else
#include <dlfcn.h>
#define RW(s) u##s
#endif

namespace {

namespace fs = std::filesystem;
using WStr = registry::WString;

// ---- loading, as the outside caller does ----

using DefaultFn = int (*)(const char*, const char*);
using ContainersFn = int (*)(const char*, const char*);
using ListFn = const char* const* (*)(const char*);

#ifdef _WIN32
const char* const kSuffix = ".dll";
#else
const char* const kSuffix = ".so";
#endif

fs::path buildFolder() {
    auto [folder, e] = os::pastaDoExecutavel();
    return os::caminhoDe(folder);
}

struct Plugin {
    void* handle = nullptr;
    DefaultFn isDefault = nullptr;
    ContainersFn hasContainers = nullptr;
    ListFn installed = nullptr;

    // Loads a fresh copy, so state a plug-in keeps (what it once found)
    // never carries over from another row.
    Plugin(const std::string& name, const fs::path& copyFolder) {
        fs::path original = buildFolder() / (name + kSuffix);
        fs::create_directories(copyFolder);
        fs::path copy = copyFolder / original.filename();
        fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
#ifdef _WIN32
        HMODULE m = LoadLibraryW(copy.wstring().c_str());
        handle = m;
        if (!m) return;
        isDefault = reinterpret_cast<DefaultFn>(reinterpret_cast<void*>(
            GetProcAddress(m, "applicationForIdentifierIsDefaultApplicationForDataClassWithName")));
        hasContainers = reinterpret_cast<ContainersFn>(reinterpret_cast<void*>(
            GetProcAddress(m, "clientWithIdentifierHasContainersForDataClassWithName")));
        installed = reinterpret_cast<ListFn>(
            reinterpret_cast<void*>(GetProcAddress(m, "dataClassNamesInstalledForClientWithIdentifier")));
#else
        handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        isDefault = reinterpret_cast<DefaultFn>(
            dlsym(handle, "applicationForIdentifierIsDefaultApplicationForDataClassWithName"));
        hasContainers =
            reinterpret_cast<ContainersFn>(dlsym(handle, "clientWithIdentifierHasContainersForDataClassWithName"));
        installed = reinterpret_cast<ListFn>(dlsym(handle, "dataClassNamesInstalledForClientWithIdentifier"));
#endif
    }
    ~Plugin() {
#ifdef _WIN32
        if (handle) FreeLibrary(static_cast<HMODULE>(handle));
#else
        if (handle) dlclose(handle);
#endif
    }
    bool ok() const { return handle && isDefault && hasContainers && installed; }
};

// ---- registry and file-system state that undoes itself ----

struct Change {
    registry::Key root;
    WStr path;
    registry::View view;
    bool createdKey;
    bool hadValue;
    std::uint32_t oldType;
    std::string oldBytes;
};

class State {
public:
    ~State() { undo(); }

    // The key's default value, as raw bytes of a type.
    void raw(registry::Key root, const WStr& path, std::uint32_t type, const std::string& bytes,
             registry::View view = registry::View::Default) {
        Change c{root, path, view, false, false, 0, {}};
        // Each missing key on the way is made (and later removed) one by one.
        std::size_t pos = 0;
        for (;;) {
            pos = path.find(RW('\\'), pos + 1);
            WStr part = path.substr(0, pos);
            registry::Key k = nullptr;
            if (registry::openKey(root, part.c_str(), &k, view) == registry::kSuccess) {
                registry::closeKey(k);
            } else {
                ASSERT_EQ(registry::createKey(root, part.c_str(), &k, view), registry::kSuccess);
                registry::closeKey(k);
                changes_.push_back({root, part, view, true, false, 0, {}});
            }
            if (pos == WStr::npos) break;
        }
        registry::Key k = nullptr;
        ASSERT_EQ(registry::createKey(root, path.c_str(), &k, view), registry::kSuccess);
        std::uint32_t size = 0;
        if (registry::queryValue(k, nullptr, &c.oldType, nullptr, &size) == registry::kSuccess) {
            c.hadValue = true;
            c.oldBytes.resize(size);
            registry::queryValue(k, nullptr, &c.oldType, c.oldBytes.data(), &size);
        }
        changes_.push_back(c);
        EXPECT_EQ(registry::setValue(k, nullptr, type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
                  registry::kSuccess);
        registry::closeKey(k);
    }

    void text(registry::Key root, const WStr& path, const WStr& value, registry::View view = registry::View::Default) {
        WStr t = value;
        t.push_back(0);
        raw(root, path, registry::kTypeString, bytes(t), view);
    }
    // The key with no default value.
    void key(registry::Key root, const WStr& path) {
        raw(root, path, registry::kTypeString, bytes(WStr(1, 0)));
        registry::Key k = nullptr;
        ASSERT_EQ(registry::createKey(root, path.c_str(), &k), registry::kSuccess);
        registry::deleteValue(k, nullptr);
        registry::closeKey(k);
    }

    // A file below a shell folder (a real library, so the system's loader
    // takes it as a data file).
    void file(int shellFolder, const std::string& relative) {
        auto [folder, e] = os::pastaShell(shellFolder);
        ASSERT_FALSE(e);
        fs::path p = os::caminhoDe(folder);
        fs::create_directories(p);  // a fresh machine root has none
        fs::path rel = os::caminhoDe(relative);
        for (const auto& piece : rel) {
            p /= piece;
            if (piece == rel.filename()) break;
            if (!fs::exists(p)) {
                fs::create_directory(p);
                files_.push_back(p);
            }
        }
        fs::copy_file(buildFolder() / (std::string("com.ostrel.IE.isRegistered") + kSuffix), p,
                      fs::copy_options::overwrite_existing);
        files_.push_back(p);
    }

    void undo() {
        for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
            if (it->createdKey) {
                registry::deleteKey(it->root, it->path.c_str(), it->view);
                continue;
            }
            registry::Key k = nullptr;
            if (registry::createKey(it->root, it->path.c_str(), &k, it->view) != registry::kSuccess) continue;
            if (it->hadValue)
                registry::setValue(k, nullptr, it->oldType, it->oldBytes.data(),
                                   static_cast<std::uint32_t>(it->oldBytes.size()));
            else
                registry::deleteValue(k, nullptr);
            registry::closeKey(k);
        }
        changes_.clear();
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
            std::error_code ec;
            fs::remove(*it, ec);
        }
        files_.clear();
    }

    static std::string bytes(const WStr& s) {
        std::string b;
        for (auto c : s) b += static_cast<char>(c & 0xFF), b += static_cast<char>((c >> 8) & 0xFF);
        return b;
    }

private:
    std::vector<Change> changes_;
    std::vector<fs::path> files_;
};

// ---- the states the rows are made of ----

const WStr kAppPath = RW("Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE");
const WStr kOutlookExe = RW("\"C:\\Program Files\\Microsoft Office\\root\\Office16\\OUTLOOK.EXE\"");

using Setup = std::function<void(State&)>;

void outlookInstalled(State& s) { s.text(registry::localMachine(), kAppPath, kOutlookExe); }

void opensWith(State& s, const WStr& extension, const WStr& progId, const WStr& command) {
    s.text(registry::classesRoot(), extension, progId);
    s.text(registry::classesRoot(), progId + RW("\\shell\\open\\command"), command);
}

void mailClient(State& s, const WStr& name, const WStr& command) {
    s.text(registry::localMachine(), RW("SOFTWARE\\Clients\\Mail"), name);
    s.text(registry::localMachine(), RW("SOFTWARE\\Clients\\Mail\\") + name + RW("\\shell\\open\\command"), command);
}

void outlookEverywhere(State& s) {
    outlookInstalled(s);
    opensWith(s, RW(".vcf"), RW("Outlook.File.vcf.15"), kOutlookExe + RW(" /v \"%1\""));
    opensWith(s, RW(".ics"), RW("Outlook.File.ics.15"), kOutlookExe + RW(" /ical \"%1\""));
    mailClient(s, RW("Microsoft Outlook"), kOutlookExe + RW(" -c IPM.Note /m \"%1\""));
}

void defaultBrowser(State& s, const WStr& name) {
    s.text(registry::currentUser(), RW("SOFTWARE\\Clients\\StartMenuInternet"), name);
}

void browserInstalled(State& s, const WStr& name) {
    s.text(registry::localMachine(), RW("SOFTWARE\\Clients\\StartMenuInternet\\") + name, name);
}

#ifdef _WIN32
const char* const kWab = "system\\wab32.dll";
const char* const kSpamFilter = "Windows Mail\\OESpamFilter.dll";
const char* const kMsimn = "Outlook Express\\msimn.exe";
#else
const char* const kWab = "system/wab32.dll";
const char* const kSpamFilter = "Windows Mail/OESpamFilter.dll";
const char* const kMsimn = "Outlook Express/msimn.exe";
#endif

// The data classes each row asks about, in this order.
const char* const kClasses[] = {"com.ostrel.Contacts",  "com.ostrel.Calendars",       "com.ostrel.MailAccounts",
                                "com.ostrel.Notes",     "com.ostrel.Bookmarks",       "com.ostrel.Bookmarks.Extra",
                                "com.ostrel.Contacts.Extra", nullptr};
constexpr std::size_t kColumns = std::size(kClasses);
using Answers = std::array<int, kColumns>;
using List = std::optional<std::vector<std::string>>;

const List kNone = std::nullopt;
const List kOutlookList = std::vector<std::string>{"com.ostrel.Contacts", "com.ostrel.Calendars",
                                                   "com.ostrel.MailAccounts", "com.ostrel.Notes"};
const List kBookmarksList = std::vector<std::string>{"com.ostrel.Bookmarks"};
const List kContactsList = std::vector<std::string>{"com.ostrel.Contacts"};
const List kMailList = std::vector<std::string>{"com.ostrel.MailAccounts"};

constexpr Answers kZeros{0, 0, 0, 0, 0, 0, 0, 0};
constexpr Answers kOnes{1, 1, 1, 1, 1, 1, 1, 1};

struct Row {
    const char* name;
    const char* plugin;
    const char* identifier;
    Setup setup;
    Answers isDefault;
    Answers containers;
    List installed;
    const char* wow64 = nullptr;  // the stand-in's WOW64 setting (Linux only)
};

std::vector<Row> rows() {
    const char* O = "com.ostrel.Outlook.isRegistered";
    const char* C = "com.ostrel.WindowsContacts.isRegistered";
    const char* R = "com.ostrel.Ravell.isRegistered";
    const char* M = "com.ostrel.WindowsMail.isRegistered";
    const char* I = "com.ostrel.IE.isRegistered";
    auto nothing = [](State&) {};
    std::vector<Row> r = {
        // Outlook: default tests per class, installation only for the list.
        {"outlook absent", O, "com.ostrel.Outlook", nothing, {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kNone},
        {"outlook installed, default for nothing", O, "com.ostrel.Outlook", outlookInstalled,
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList},
        {"outlook default for all", O, "com.ostrel.Outlook", outlookEverywhere, {2, 2, 2, 1, 0, 0, 0, 0}, kOnes,
         kOutlookList},
        {"an identifier beginning with outlook's", O, "com.ostrel.OutlookBeta", outlookEverywhere,
         {2, 2, 2, 1, 0, 0, 0, 0}, kOnes, kOutlookList},
        {"another identifier", O, "com.ostrel.Outloo", outlookEverywhere, kZeros, kOnes, kNone},
        {"no identifier", O, nullptr, outlookEverywhere, kZeros, kOnes, kNone},
        {"a lower-case outlook.exe", O, "com.ostrel.Outlook",
         [](State& s) {
             outlookInstalled(s);
             opensWith(s, RW(".vcf"), RW("Outlook.File.vcf.15"), RW("\"c:\\office\\outlook.exe\" /v \"%1\""));
         },
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList},
        {"app path as a number", O, "com.ostrel.Outlook",
         [](State& s) { s.raw(registry::localMachine(), kAppPath, registry::kTypeDword, std::string("\1\0\0\0", 4)); },
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kNone},
        {"app path unterminated, filling the buffer", O, "com.ostrel.Outlook",
         [](State& s) {
             s.raw(registry::localMachine(), kAppPath, registry::kTypeString, State::bytes(WStr(260, RW('a'))));
         },
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kNone},
        {"app path unterminated but shorter than the buffer", O, "com.ostrel.Outlook",
         [](State& s) {
             s.raw(registry::localMachine(), kAppPath, registry::kTypeString, State::bytes(WStr(RW("C:\\o.exe"))));
         },
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList},
        {"vcf type unterminated, filling the buffer", O, "com.ostrel.Outlook",
         [](State& s) {
             outlookInstalled(s);
             WStr progId(260, RW('P'));
             s.raw(registry::classesRoot(), RW(".vcf"), registry::kTypeString, State::bytes(progId));
         },
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList},
        {"an over-long program identifier", O, "com.ostrel.Outlook",
         [](State& s) {
             outlookInstalled(s);
             opensWith(s, RW(".vcf"), WStr(250, RW('P')), kOutlookExe);
         },
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList},
        {"a long program identifier that fits", O, "com.ostrel.Outlook",
         [](State& s) {
             outlookInstalled(s);
             opensWith(s, RW(".vcf"), WStr(200, RW('P')), kOutlookExe);
         },
         {2, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList},
        {"mail client unterminated, filling the buffer", O, "com.ostrel.Outlook",
         [](State& s) {
             mailClient(s, RW("Microsoft Outlook"), kOutlookExe);
             s.raw(registry::localMachine(), RW("SOFTWARE\\Clients\\Mail"), registry::kTypeString,
                   State::bytes(WStr(260, RW('M'))));
         },
         {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kNone},

        // Windows Contacts: nothing is its own while its library is absent.
        {"windows contacts absent", C, "com.ostrel.WindowsContacts", nothing, kZeros, kOnes, kNone},
        {"windows contacts absent, default for vcf", C, "com.ostrel.WindowsContacts",
         [](State& s) { opensWith(s, RW(".vcf"), RW("vcard_wab_auto_file"), RW("\"C:\\wab.exe\" /vcard \"%1\"")); },
         kZeros, kOnes, kNone},
        {"windows contacts present", C, "com.ostrel.WindowsContacts", [](State& s) { s.file(43, kWab); },
         {1, 0, 0, 0, 0, 0, 0, 0}, kOnes, kContactsList},
        {"windows contacts present and default", C, "com.ostrel.WindowsContactsX",
         [](State& s) {
             s.file(43, kWab);
             opensWith(s, RW(".vcf"), RW("vcard_wab_auto_file"), RW("\"C:\\wab.exe\" /vcard \"%1\""));
         },
         {2, 0, 0, 0, 0, 0, 0, 0}, kOnes, kContactsList},
        {"windows contacts present, another identifier", C, "com.ostrel.Windows",
         [](State& s) { s.file(43, kWab); }, kZeros, kOnes, kNone},

        // Ravell.
        {"ravell absent", R, "com.ostrel.Ravell", nothing, {0, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0},
         kNone},
        {"ravell installed and default", R, "com.ostrel.Ravell",
         [](State& s) {
             browserInstalled(s, RW("Ravell.exe"));
             defaultBrowser(s, RW("Ravell.exe"));
         },
         {0, 0, 0, 0, 2, 2, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, kBookmarksList},
        {"ravell's debug build installed and default", R, "com.ostrel.RavellNightly",
         [](State& s) {
             browserInstalled(s, RW("Ravell_debug.exe"));
             defaultBrowser(s, RW("Ravell_debug.exe"));
         },
         {0, 0, 0, 0, 2, 2, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, kBookmarksList},
        {"\"Ravell.exe \" with a trailing blank", R, "com.ostrel.Ravell",
         [](State& s) {
             browserInstalled(s, RW("Ravell.exe"));
             defaultBrowser(s, RW("Ravell.exe "));
         },
         {0, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, kBookmarksList},
        {"ravell's key without a default value", R, "com.ostrel.Ravell",
         [](State& s) { s.key(registry::localMachine(), RW("SOFTWARE\\Clients\\StartMenuInternet\\Ravell.exe")); },
         {0, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, kNone},
        {"ravell, another identifier", R, "com.ostrel.Ravel",
         [](State& s) {
             browserInstalled(s, RW("Ravell.exe"));
             defaultBrowser(s, RW("Ravell.exe"));
         },
         kZeros, kZeros, kNone},

        // Windows Mail: its identifier exactly, while one of its files is there.
        {"windows mail absent", M, "com.ostrel.WindowsMail", nothing, kZeros, kOnes, kNone},
        {"windows mail present", M, "com.ostrel.WindowsMail", [](State& s) { s.file(38, kSpamFilter); },
         {0, 0, 1, 0, 0, 0, 0, 0}, kOnes, kMailList},
        {"outlook express present and default", M, "com.ostrel.WindowsMail",
         [](State& s) {
             s.file(38, kMsimn);
             mailClient(s, RW("Outlook Express"), RW("\"C:\\Program Files\\Outlook Express\\msimn.exe\" /mailurl:%1"));
         },
         {0, 0, 2, 0, 0, 0, 0, 0}, kOnes, kMailList},
        {"windows mail, an identifier beginning with its own", M, "com.ostrel.WindowsMailX",
         [](State& s) { s.file(38, kSpamFilter); }, kZeros, kOnes, kNone},

        // Internet Explorer never answers 1.
        {"ie installed, not default", I, "com.ostrel.IE",
         [](State& s) {
             browserInstalled(s, RW("IEXPLORE.EXE"));
             defaultBrowser(s, RW("Ravell.exe"));
         },
         kZeros, kZeros, kBookmarksList},
        {"ie installed and default", I, "com.ostrel.IE",
         [](State& s) {
             browserInstalled(s, RW("IEXPLORE.EXE"));
             defaultBrowser(s, RW("IEXPLORE.EXE"));
         },
         {0, 0, 0, 0, 2, 2, 0, 0}, kZeros, kBookmarksList},
        {"ie default, not installed", I, "com.ostrel.IE11", [](State& s) { defaultBrowser(s, RW("IEXPLORE.EXE")); },
         {0, 0, 0, 0, 2, 2, 0, 0}, kZeros, kNone},
    };
#ifndef _WIN32
    // A 64-bit process under wine64 is never under WOW64: these rows need the
    // stand-in's setting.
    auto only64 = [](State& s) {
        s.text(registry::localMachine(), kAppPath, kOutlookExe, registry::View::Key64);
    };
    r.push_back({"outlook only in the 64-bit view, under WOW64", O, "com.ostrel.Outlook", only64,
                 {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList, "1"});
    r.push_back({"outlook only in the 64-bit view, not under WOW64", O, "com.ostrel.Outlook", only64,
                 {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList, "0"});
    r.push_back({"outlook only in the 32-bit half, under WOW64", O, "com.ostrel.Outlook",
                 [](State& s) { s.text(registry::localMachine(), kAppPath, kOutlookExe, registry::View::Key32); },
                 {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kOutlookList, "1"});
    r.push_back({"outlook only in the 64-bit view, the WOW64 question failing", O, "com.ostrel.Outlook", only64,
                 {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kNone, "fail"});
    r.push_back({"outlook only in the 64-bit view, no WOW64 question", O, "com.ostrel.Outlook", only64,
                 {1, 1, 1, 1, 0, 0, 0, 0}, kOnes, kNone, "none"});
#endif
    return r;
}

std::string show(const char* s) { return s ? s : "(null)"; }

List listOf(const char* const* l) {
    if (!l) return std::nullopt;
    std::vector<std::string> v;
    for (; *l; ++l) v.push_back(*l);
    return v;
}

struct Registration : testing::Test {
    teste::PastaTemp tmp;
    void SetUp() override {
#ifndef _WIN32
        setenv("REGISTRY_DIR", (tmp / "store").c_str(), 1);
        setenv("OS_MACHINE_ROOT", (tmp / "C").c_str(), 1);
#endif
    }
    void TearDown() override {
#ifndef _WIN32
        unsetenv("REGISTRY_DIR");
        unsetenv("OS_MACHINE_ROOT");
        unsetenv("REGISTRY_WOW64");
#endif
        jorv_set_capture(nullptr, nullptr);
    }
};

TEST_F(Registration, StateGivesTheThreeAnswers) {
    int n = 0;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
#ifndef _WIN32
        if (row.wow64) setenv("REGISTRY_WOW64", row.wow64, 1);
        else unsetenv("REGISTRY_WOW64");
#endif
        State state;
        row.setup(state);
        Plugin p(row.plugin, tmp / ("row" + std::to_string(++n)));
        ASSERT_TRUE(p.ok()) << row.plugin;
        for (std::size_t i = 0; i < kColumns; ++i) {
            SCOPED_TRACE(show(kClasses[i]));
            EXPECT_EQ(p.isDefault(row.identifier, kClasses[i]), row.isDefault[i]);
            EXPECT_EQ(p.hasContainers(row.identifier, kClasses[i]), row.containers[i]);
        }
        const char* const* first = p.installed(row.identifier);
        EXPECT_EQ(listOf(first), row.installed);
        // The same constant list every time.
        EXPECT_EQ(p.installed(row.identifier), first);
    }
}

TEST_F(Registration, PresenceOnceFoundIsKept) {
    struct Case {
        const char* plugin;
        const char* identifier;
        int shellFolder;
        const char* file;
    } cases[] = {
        {"com.ostrel.WindowsContacts.isRegistered", "com.ostrel.WindowsContacts", 43, kWab},
        {"com.ostrel.WindowsMail.isRegistered", "com.ostrel.WindowsMail", 38, kSpamFilter},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        Plugin p(c.plugin, tmp / ("kept" + std::to_string(++n)));
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.installed(c.identifier), nullptr);
        {
            State state;
            state.file(c.shellFolder, c.file);
            EXPECT_NE(p.installed(c.identifier), nullptr);
        }
        EXPECT_NE(p.installed(c.identifier), nullptr) << "found once, kept";
    }
}

struct Line {
    std::string sender, facility, message;
    int level;
};

void capture(const jorv_record* r, void* context) {
    static_cast<std::vector<Line>*>(context)->push_back(
        {show(r->sender), show(r->facility), show(r->message), r->level});
}

TEST_F(Registration, LogLinesGoToTheSystemLog) {
    std::vector<Line> lines;
    jorv_set_capture(&capture, &lines);
    const std::string f1 = "applicationForIdentifierIsDefaultApplicationForDataClassWithName: ";
    const std::string f2 = "clientWithIdentifierHasContainersForDataClassWithName: ";
    const std::string f3 = "dataClassNamesInstalledForClientWithIdentifier: ";
    struct Case {
        const char* name;
        std::function<void(Plugin&)> call;
        std::vector<std::string> messages;
    } ravell[] = {
        {"f1 other client", [](Plugin& p) { p.isDefault("com.ostrel.IE", "com.ostrel.Bookmarks"); },
         {f1 + "client identifier unrecognized"}},
        {"f1 other class", [](Plugin& p) { p.isDefault("com.ostrel.Ravell", "com.ostrel.Contacts"); },
         {f1 + "data class unrecognized"}},
        {"f1 not default", [](Plugin& p) { p.isDefault("com.ostrel.Ravell", "com.ostrel.Bookmarks"); },
         {f1 + "returning 1"}},
        {"f2 other client", [](Plugin& p) { p.hasContainers(nullptr, "com.ostrel.Bookmarks"); },
         {f2 + "client identifier unrecognized"}},
        {"f2 other class", [](Plugin& p) { p.hasContainers("com.ostrel.Ravell", "com.ostrel.Bookmarks.Extra"); },
         {f2 + "data class unrecognized"}},
        {"f2 own class", [](Plugin& p) { p.hasContainers("com.ostrel.Ravell", "com.ostrel.Bookmarks"); }, {}},
        {"f3 other client", [](Plugin& p) { p.installed("com.ostrel.Outlook"); },
         {f3 + "client identifier unrecognized"}},
        {"f3 not installed", [](Plugin& p) { p.installed("com.ostrel.Ravell"); }, {f3 + "app not installed"}},
    };
    Plugin r("com.ostrel.Ravell.isRegistered", tmp / "ravell");
    ASSERT_TRUE(r.ok());
    for (const Case& c : ravell) {
        SCOPED_TRACE(c.name);
        lines.clear();
        c.call(r);
        ASSERT_EQ(lines.size(), c.messages.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].message, c.messages[i]);
            EXPECT_EQ(lines[i].sender, "com.ostrel.Ravell.isRegistered");
            EXPECT_EQ(lines[i].level, JORV_LEVEL_NOTICE);
        }
    }
    {
        State state;
        browserInstalled(state, RW("Ravell.exe"));
        defaultBrowser(state, RW("Ravell.exe"));
        lines.clear();
        EXPECT_EQ(r.isDefault("com.ostrel.Ravell", "com.ostrel.Bookmarks"), 2);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, f1 + "returning 2");
    }

    // The two presence tests log their failures under their facilities.
    Plugin c("com.ostrel.WindowsContacts.isRegistered", tmp / "contacts");
    ASSERT_TRUE(c.ok());
    lines.clear();
    EXPECT_EQ(c.installed("com.ostrel.WindowsContacts"), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "could not load WAB DLL");
    EXPECT_EQ(lines[0].facility, "WindowsContactsIsRegistered");
    EXPECT_EQ(lines[0].level, JORV_LEVEL_NOTICE);

    // Outlook and Internet Explorer say nothing; Windows Mail only when its
    // folder or paths fail.
    for (const char* quiet :
         {"com.ostrel.Outlook.isRegistered", "com.ostrel.IE.isRegistered", "com.ostrel.WindowsMail.isRegistered"}) {
        Plugin q(quiet, tmp / quiet);
        ASSERT_TRUE(q.ok());
        lines.clear();
        for (const char* id : {"com.ostrel.Outlook", "com.ostrel.IE", "com.ostrel.WindowsMail", "x"})
            for (const char* dc : kClasses) {
                q.isDefault(id, dc);
                q.hasContainers(id, dc);
                q.installed(id);
            }
        EXPECT_TRUE(lines.empty()) << quiet << ": " << lines.front().message;
    }
}

#ifndef _WIN32
TEST_F(Registration, OverLongFolderPathsMakeThePresenceTestsFalse) {
    std::vector<Line> lines;
    jorv_set_capture(&capture, &lines);
    // Room for the folder, not for what is joined to it.
    std::string root = (tmp / std::string(215, 'r')).string();
    setenv("OS_MACHINE_ROOT", root.c_str(), 1);
    State state;
    state.file(43, kWab);
    state.file(38, kSpamFilter);
    struct Case {
        const char* plugin;
        const char* identifier;
        const char* facility;
        std::vector<std::string> messages;
    } cases[] = {
        {"com.ostrel.WindowsContacts.isRegistered", "com.ostrel.WindowsContacts", "WindowsContactsIsRegistered",
         {"could not concatenate WAB DLL path to path to common program files"}},
        {"com.ostrel.WindowsMail.isRegistered", "com.ostrel.WindowsMail", "com.ostrel.WindowsMail.isRegistered",
         {"could not concatenate relative path onto full path", "could not concatenate relative path onto full path"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        Plugin p(c.plugin, tmp / ("long-" + std::string(c.facility)));
        ASSERT_TRUE(p.ok());
        lines.clear();
        EXPECT_EQ(p.installed(c.identifier), nullptr);
        ASSERT_EQ(lines.size(), c.messages.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].message, c.messages[i]);
            EXPECT_EQ(lines[i].facility, c.facility);
        }
    }
}
#endif

TEST_F(Registration, TheImageIsRegisteredWithARuntimeInTheProcessOnly) {
    // No runtime yet: loading and calling work, nothing is registered.
    {
        Plugin p("com.ostrel.IE.isRegistered", tmp / "before");
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.installed("com.ostrel.IE"), nullptr);
    }
#ifdef _WIN32
    HMODULE runtime = LoadLibraryW(os::caminhoDe(FAKE_RUNTIME).wstring().c_str());
    ASSERT_NE(runtime, nullptr);
    auto count = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(runtime, "fakeRuntimeImageCount")));
    auto image = reinterpret_cast<const char* (*)(int)>(reinterpret_cast<void*>(GetProcAddress(runtime, "fakeRuntimeImage")));
#else
    void* runtime = dlopen(FAKE_RUNTIME, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(runtime, nullptr) << dlerror();
    auto count = reinterpret_cast<int (*)()>(dlsym(runtime, "fakeRuntimeImageCount"));
    auto image = reinterpret_cast<const char* (*)(int)>(dlsym(runtime, "fakeRuntimeImage"));
#endif
    ASSERT_TRUE(count && image);
    ASSERT_EQ(count(), 0);
    const char* plugins[] = {"com.ostrel.Outlook.isRegistered", "com.ostrel.WindowsContacts.isRegistered",
                             "com.ostrel.Ravell.isRegistered", "com.ostrel.WindowsMail.isRegistered",
                             "com.ostrel.IE.isRegistered"};
    int n = 0;
    for (const char* name : plugins) {
        Plugin p(name, tmp / ("with-runtime" + std::to_string(n)));
        ASSERT_TRUE(p.ok());
        ASSERT_EQ(count(), ++n);
        EXPECT_STREQ(image(n - 1), name);
    }
}

}  // namespace
