// Feltrix's dynamic symbols (Windows: its export table), demangled,
// against the list of its exports: nothing missing, and no function of the
// libraries linked into it.
#include <gtest/gtest.h>

#ifdef _WIN32
#include "comando_host.hpp"
#endif

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Compares what the built library exports with two hand-kept tables: free functions as demangled
// signatures, and wrapper classes with their methods. Each platform branch supplies a way to list
// the symbols and a spelled() that turns a table entry into that platform's type names; the test
// then collects all symbols in one set and the free functions in another. The function table is
// checked in both directions, so a missing name fails and so does an extra one that has no leading
// underscore. The class table is checked for presence alone. A newly exported free function
// therefore needs an entry here.
const std::set<std::string> kPlain = {
    "KTLoadMapiLibrary", "KTUnloadMapiLibrary", "KTReallyUnloadMapiLibrary", "KTSetMAPICrashRecoveryOnSignalEnabled",
    "KTSetForcedCrashOnInternalFailureEnabled", "KTCMAPIInitialize", "KTCMAPIUninitialize", "KTMAPICrashRecovery",
    "KTCMAPILogonEx", "KTCMAPIAdminProfiles", "KTCOlkGetConcreteAccountHelper", "KTCOlkGetAccountManager",
    "KTUnknownAddRef", "KTUnknownRelease", "KTMAPISessionGetMsgStoresTable", "KTMAPISessionOpenMsgStore",
    "KTMAPISessionOpenAddressBook", "KTMAPISessionOpenEntry", "KTMAPISessionLogoff", "KTMAPIPropSaveChanges",
    "KTMAPIPropGetProps", "KTMAPIPropOpenProperty", "KTMAPIPropSetProps", "KTMAPIPropDeleteProps",
    "KTMAPIPropGetIDsFromNames", "KTMsgStoreCompareEntryIDs", "KTMsgStoreOpenEntry", "KTMsgStoreGetReceiveFolder",
    "KTAddrBookOpenEntry", "KTAddrBookCompareEntryIDs", "KTAddrBookCreateOneOff", "KTAddrBookGetPAB",
    "KTMAPIContainerGetContentsTable", "KTMAPIContainerGetHierarchyTable", "KTMAPIContainerOpenEntry",
    "KTMAPIFolderCreateMessage", "KTMAPIFolderCopyMessages", "KTMAPIFolderDeleteMessages", "KTMAPIFolderCreateFolder",
    "KTMAPIFolderCopyFolder", "KTMAPIFolderDeleteFolder", "KTMessageGetAttachmentTable", "KTMessageOpenAttach",
    "KTMessageCreateAttach", "KTMessageDeleteAttach", "KTMessageGetRecipientTable", "KTMAPITableSetColumns",
    "KTMAPITableQueryColumns", "KTMAPITableGetRowCount", "KTMAPITableQueryRows", "KTProfAdminGetProfileTable",
    "KTOlkConcreteAccountHelperQueryAbstractInterface", "KTOlkAccountManagerInit", "KTOlkAccountManagerFindAccount",
    "KTOlkAccountManagerDeleteAccount", "KTOlkAccountManagerEnumerateAccounts", "KTOlkEnumGetCount", "KTOlkEnumReset",
    "KTOlkEnumGetNext", "KTOlkAccountGetProp", "KTOlkAccountSetProp", "KTOlkAccountFreeMemory",
    "KTOlkAccountSaveChanges", "KTStreamRead", "KTStreamStat", "KTFreeProws", "KTCoTaskMemFree",
    "KTMAPIFreeSPropValueArrayBuffer", "KTMAPIFreeENTRYIDBuffer", "KTMAPIFreeSPropTagArrayBuffer",
    "KTMAPIFreeWSTRBuffer", "KTMAPIInitialize", "KTMAPIUninitialize",
    // C++: the overloads and the entry points taking wrappers.
    "KTMAPIFreeBuffer(ENTRYID*)", "KTMAPIFreeBuffer(SPropTagArray*)", "KTMAPIFreeBuffer(char16_t*)",
    "KTMAPIFreeBuffer(SPropValue*, unsigned int)",
    "KTMAPILogonEx(unsigned long, char16_t*, char16_t*, unsigned int, KTMAPISession**)",
    "KTMAPIAdminProfiles(unsigned int, KTProfAdmin**)",
    "KTOlkGetConcreteAccountHelper(char16_t*, KTMAPISession*, KTOlkConcreteAccountHelper**)",
    "KTOlkGetAccountManager(KTOlkAccountManager**)"};

// Each wrapper class with the methods it adds.
const std::map<std::string, std::vector<std::string>> kClasses = {
    {"KTUnknown", {"AddRef", "Release"}},
    {"KTMAPISession", {"GetMsgStoresTable", "OpenMsgStore", "OpenAddressBook", "OpenEntry", "Logoff"}},
    {"KTMAPIProp", {"SaveChanges", "GetProps", "OpenProperty", "SetProps", "DeleteProps", "GetIDsFromNames"}},
    {"KTMsgStore", {"CompareEntryIDs", "OpenEntry", "GetReceiveFolder"}},
    {"KTAddrBook", {"OpenEntry", "CompareEntryIDs", "CreateOneOff", "GetPAB"}},
    {"KTMAPIContainer", {"GetContentsTable", "GetHierarchyTable", "OpenEntry"}},
    {"KTMAPIFolder", {"CreateMessage", "CopyMessages", "DeleteMessages", "CreateFolder", "CopyFolder", "DeleteFolder"}},
    {"KTMessage", {"GetAttachmentTable", "OpenAttach", "CreateAttach", "DeleteAttach", "GetRecipientTable"}},
    {"KTAttach", {}},
    {"KTMAPITable", {"SetColumns", "QueryColumns", "GetRowCount", "QueryRows"}},
    {"KTProfAdmin", {"GetProfileTable"}},
    {"KTMAPIProgress", {}},
    {"KTOlkAccountHelper", {}},
    {"KTOlkConcreteAccountHelper", {"QueryAbstractInterface", "GetConcreteAccountHelper"}},
    {"KTOlkAccountManager", {"Init", "FindAccount", "DeleteAccount", "EnumerateAccounts"}},
    {"KTOlkEnum", {"GetCount", "Reset", "GetNext"}},
    {"KTOlkAccount", {"GetPropW", "SetPropW", "FreeMemory", "SaveChanges"}},
    {"KTStream", {"Read", "Stat"}}};

#ifdef _WIN32
// A name of the list as Windows spells its types (ULONG is a long there,
// ULONG_PTR a long long, WCHAR a wchar_t).
std::string spelled(std::string s) {
  // Replaces all occurrences, resuming after the inserted text so that a replacement is not
  // scanned again.
  auto replace = [&](const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  };
  // Tied to the function's name because here unsigned long stands for a pointer-sized integer. The
  // entry "KTMAPILogonEx(unsigned long, char16_t*, char16_t*, unsigned int, ..." comes out as
  // "KTMAPILogonEx(unsigned long long, wchar_t*, wchar_t*, unsigned long, ...".
  replace("KTMAPILogonEx(unsigned long,", "KTMAPILogonEx(unsigned long long,");
  replace("unsigned int", "unsigned long");
  replace("char16_t", "wchar_t");
  return s;
}

// The export table's names, demangled on the host.
std::vector<std::string> exportedNames() {
  // sed keeps the lines from the name table's heading to the next blank line, awk drops that
  // heading and takes the third column, and c++filt demangles the result.
  teste::SaidaHost r = teste::rodarNoHost(std::string("'") + OBJDUMP + "' -p '" + teste::caminhoNoHost(FELTRIX_DLL) +
                                          "' | sed -n '/Ordinal\\/Name Pointer/,/^$/p' | awk 'NR>1 && NF>=3 {print $3}' | c++filt");
  EXPECT_EQ(r.status, 0) << r.saida;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.saida.size()) {
    std::size_t end = r.saida.find('\n', start);
    // Output without a final newline still yields its last line: end becomes the size, and start
    // then passes it and ends the loop.
    if (end == std::string::npos) end = r.saida.size();
    std::string l = r.saida.substr(start, end - start);
    // A carriage return left on the name would make the exact lookups in the sets fail.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(l);
    start = end + 1;
  }
  return lines;
}
#else
// The table is already written with the type names nm prints here, so entries pass through
// unchanged.
std::string spelled(std::string s) { return s; }

// Gives the command's standard output as lines without their endings. If popen fails the result is
// empty, the same as for a command that prints nothing; the test's assertion on an empty list
// stops on both.
std::vector<std::string> symbols(const std::string& command) {
  std::vector<std::string> lines;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  ::pclose(p);
  return lines;
}
#endif

TEST(FeltrixExports, AreTheListedOnesAndNoOthers) {
  std::set<std::string> functions, all;
#ifdef _WIN32
  auto lines = exportedNames();
  // A shell pipeline's status is by default that of its last command, so an empty list is checked
  // here as well as the status.
  ASSERT_FALSE(lines.empty());
  for (auto& name : lines) {
    all.insert(name);
    // Names with "::" belong to classes and are checked by prefix further down. This listing has
    // no symbol type, so type information and vtables, which are not functions, are told apart by
    // how their demangled names begin.
    if (name.find("::") == std::string::npos && name.rfind("typeinfo", 0) != 0 && name.rfind("vtable", 0) != 0)
      functions.insert(name);
  }
#else
  // "<address> <type> <name>", defined symbols only.
  auto lines = symbols(std::string("nm -D --defined-only -C '") + FELTRIX_DLL + "'");
  ASSERT_FALSE(lines.empty());
  for (auto& l : lines) {
    // In "0000000000001a20 T KTFreeProws" the first space is at 16, the type at 17 and the name
    // starts at 19. The length test keeps both reads inside the line.
    std::size_t a = l.find(' ');
    if (a == std::string::npos || a + 3 > l.size()) continue;
    char type = l[a + 1];
    std::string name = l.substr(a + 3);
    all.insert(name);
    // T marks a global symbol in the code section. Vtables and type information carry other
    // letters, so no test on their names is needed here; weak functions stay in "all" without
    // having to be listed.
    if (type == 'T' && name.find("::") == std::string::npos) functions.insert(name);
  }
#endif
  // Translated once, so that both comparisons below use the platform's spelling.
  std::set<std::string> listed;
  for (auto& name : kPlain) listed.insert(spelled(name));
  for (auto& name : listed) EXPECT_TRUE(functions.count(name)) << "missing " << name;
  for (auto& name : functions) {
    if (name.rfind("_", 0) == 0) continue;  // the linker's own (_init, _fini)
    EXPECT_TRUE(listed.count(name)) << "not an export: " << name;
  }
  for (auto& [cls, methods] : kClasses) {
    // These names have no parameter list and are matched whole. For a class with an empty method
    // list, such as KTAttach, these two are the entire check.
    EXPECT_TRUE(all.count("typeinfo for " + cls)) << cls;
    EXPECT_TRUE(all.count("vtable for " + cls)) << cls;
    for (auto& m : methods) {
      // The open parenthesis ends the method's name, so a longer name with the same beginning does
      // not count. Parameters are not compared: one overload of "KTMsgStore::OpenEntry(" is
      // enough.
      std::string prefix = cls + "::" + m + "(";
      bool found = false;
      for (auto& s : all) found = found || s.rfind(prefix, 0) == 0;
      EXPECT_TRUE(found) << "missing " << prefix;
    }
  }
}

}  // namespace
