// One mail-store scenario through Feltrix's exports against the fake MAPI,
// run directly, through the helper of the same kind, and through the 64-bit
// helper when the fake refuses this process: the same results and out
// values, the same dump, nothing left alive.
#include <cinttypes>
#include <cstdio>

#include "comando_host.hpp"
#include "feltrix_host.hpp"
#include "filho.hpp"
#include "library/Feltrix.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// A wide literal of MAPI's WCHAR (wchar_t on Windows, char16_t here).
#ifdef _WIN32
#define W_(s) L##s
#else
#define W_(s) u##s
#endif

namespace {

using namespace feltrix_host;

// The one list of exports the scenario uses. It is expanded once to declare the fields of Api and
// again to look up each symbol, so a name added here gets both. Each name must be declared by the
// library's header, since the field takes its type from there.
#define EXPORTS(X)                                                                                                 \
  X(KTCMAPIInitialize) X(KTCMAPIUninitialize) X(KTCMAPILogonEx) X(KTCMAPIAdminProfiles) X(KTCOlkGetAccountManager) \
  X(KTCOlkGetConcreteAccountHelper) X(KTUnknownAddRef) X(KTUnknownRelease) X(KTMAPISessionGetMsgStoresTable)       \
  X(KTMAPISessionOpenMsgStore) X(KTMAPISessionOpenAddressBook) X(KTMAPISessionOpenEntry) X(KTMAPISessionLogoff)    \
  X(KTMAPIPropSaveChanges) X(KTMAPIPropGetProps) X(KTMAPIPropOpenProperty) X(KTMAPIPropSetProps)                   \
  X(KTMAPIPropDeleteProps) X(KTMAPIPropGetIDsFromNames) X(KTMsgStoreCompareEntryIDs) X(KTMsgStoreOpenEntry)        \
  X(KTMsgStoreGetReceiveFolder) X(KTAddrBookOpenEntry) X(KTAddrBookCompareEntryIDs) X(KTAddrBookCreateOneOff)      \
  X(KTAddrBookGetPAB) X(KTMAPIContainerGetContentsTable) X(KTMAPIContainerGetHierarchyTable)                       \
  X(KTMAPIContainerOpenEntry) X(KTMAPIFolderCreateMessage) X(KTMAPIFolderCopyMessages)                             \
  X(KTMAPIFolderDeleteMessages) X(KTMAPIFolderCreateFolder) X(KTMAPIFolderCopyFolder) X(KTMAPIFolderDeleteFolder)  \
  X(KTMessageGetAttachmentTable) X(KTMessageOpenAttach) X(KTMessageCreateAttach) X(KTMessageDeleteAttach)          \
  X(KTMessageGetRecipientTable) X(KTMAPITableSetColumns) X(KTMAPITableQueryColumns) X(KTMAPITableGetRowCount)      \
  X(KTMAPITableQueryRows) X(KTProfAdminGetProfileTable) X(KTOlkConcreteAccountHelperQueryAbstractInterface)        \
  X(KTOlkAccountManagerInit) X(KTOlkAccountManagerFindAccount) X(KTOlkAccountManagerDeleteAccount)                 \
  X(KTOlkAccountManagerEnumerateAccounts) X(KTOlkEnumGetCount) X(KTOlkEnumReset) X(KTOlkEnumGetNext)               \
  X(KTOlkAccountGetProp) X(KTOlkAccountSetProp) X(KTOlkAccountFreeMemory) X(KTOlkAccountSaveChanges)               \
  X(KTStreamRead) X(KTStreamStat) X(KTFreeProws) X(KTCoTaskMemFree) X(KTMAPIFreeSPropValueArrayBuffer)             \
  X(KTMAPIFreeENTRYIDBuffer) X(KTMAPIFreeSPropTagArrayBuffer) X(KTMAPIFreeWSTRBuffer)

// One function pointer for each export, null until the lookup fills it. The types come from the
// real declarations, so a changed signature shows up when the scenario is compiled.
struct Api {
#define FIELD(name) decltype(&::name) name = nullptr;
  EXPORTS(FIELD)
#undef FIELD
};

// Two lowercase digits a byte, in memory order. With n at 0 the pointer is not read, so an empty
// binary value gives an empty string.
std::string hexOf(const void* p, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    s += b;
  }
  return s;
}

// Keeps ASCII and turns every other unit into '?', so the lines stay plain text whatever the width
// of WCHAR. A null pointer gives "(null)", which keeps it apart from an empty string.
std::string utf8(const WCHAR* w) {
  if (!w) return "(null)";
  std::string s;
  for (; *w; ++w) s += *w < 0x80 ? static_cast<char>(*w) : '?';
  return s;
}

std::string guidOf(const GUID& g) { return hexOf(&g, sizeof g); }

// One property as text: the whole tag in eight uppercase hex digits, '=', then the value. A
// PT_LONG of 5 with ID 0x6002 gives "60020003=5". Rows and property lists are built from these
// pieces, and entryOf reads them back, so the form of the tag must not change on its own.
std::string show(const SPropValue& v) {
  char head[32];
  std::snprintf(head, sizeof head, "%08X=", static_cast<unsigned>(v.ulPropTag));
  std::string s = head;
  const _PV& m = v.Value;
  // Puts a multiple value in brackets with commas between the items: the shorts 1 and -2 give
  // "[1,-2]", and no items give "[]".
  auto list = [&](ULONG n, auto&& one) {
    s += "[";
    for (ULONG i = 0; i < n; ++i) s += (i ? "," : "") + one(i);
    s += "]";
  };
  // The type is the low half of the tag and decides which member of the union holds the value;
  // reading another member would give garbage or follow a bad pointer.
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_I2: case PT_BOOLEAN: s += std::to_string(m.i); break;
    // An error value prints as a signed number: 0x8004010F comes out as -2147221233, the text the
    // test looks for later.
    case PT_LONG: case PT_ERROR: case PT_NULL: case PT_OBJECT: s += std::to_string(m.l); break;
    case PT_R4: s += std::to_string(m.flt); break;
    case PT_DOUBLE: case PT_APPTIME: s += std::to_string(m.dbl); break;
    case PT_CURRENCY: case PT_I8: s += std::to_string(m.li.QuadPart); break;
    // High half first, then the low half, both in decimal: the time 0x01D2A3B4, 0x89ABCDEF gives
    // "30581684:2309737967".
    case PT_SYSTIME: s += std::to_string(m.ft.dwHighDateTime) + ":" + std::to_string(m.ft.dwLowDateTime); break;
    case PT_STRING8: s += m.lpszA ? m.lpszA : "(null)"; break;
    case PT_UNICODE: s += utf8(m.lpszW); break;
    case PT_BINARY: s += hexOf(m.bin.lpb, m.bin.cb); break;
    case PT_CLSID: s += guidOf(*m.lpguid); break;
    case PT_MV_I2: list(m.MVi.cValues, [&](ULONG i) { return std::to_string(m.MVi.lpi[i]); }); break;
    case PT_MV_LONG: list(m.MVl.cValues, [&](ULONG i) { return std::to_string(m.MVl.lpl[i]); }); break;
    case PT_MV_R4: list(m.MVflt.cValues, [&](ULONG i) { return std::to_string(m.MVflt.lpflt[i]); }); break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      list(m.MVdbl.cValues, [&](ULONG i) { return std::to_string(m.MVdbl.lpdbl[i]); });
      break;
    // Times in a multiple value are read as 64-bit integers, through the same member the scenario
    // uses to set them, so they print as one number and not as the two halves of a single time.
    case PT_MV_CURRENCY: case PT_MV_I8: case PT_MV_SYSTIME:
      list(m.MVli.cValues, [&](ULONG i) { return std::to_string(m.MVli.lpli[i].QuadPart); });
      break;
    case PT_MV_STRING8: list(m.MVszA.cValues, [&](ULONG i) { return std::string(m.MVszA.lppszA[i]); }); break;
    case PT_MV_UNICODE: list(m.MVszW.cValues, [&](ULONG i) { return utf8(m.MVszW.lppszW[i]); }); break;
    case PT_MV_BINARY:
      list(m.MVbin.cValues, [&](ULONG i) { return hexOf(m.MVbin.lpbin[i].lpb, m.MVbin.lpbin[i].cb); });
      break;
    case PT_MV_CLSID: list(m.MVguid.cValues, [&](ULONG i) { return guidOf(m.MVguid.lpguid[i]); }); break;
    default: s += "?"; break;
  }
  return s;
}

// Builds the block MAPI expects for a list of tags: the count, then the tags, all ULONGs. Two tags
// A and B give {2, A, B}. A vector is used because the length of the list varies.
struct Tags {
  std::vector<ULONG> block;
  explicit Tags(std::initializer_list<ULONG> tags) : block(1 + tags.size()) {
    block[0] = static_cast<ULONG>(tags.size());
    std::copy(tags.begin(), tags.end(), block.begin() + 1);
  }
  // The pointer leads into the vector, so the Tags object must outlive the call it is passed to.
  SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(block.data()); }
};

constexpr GUID kSet = {0x00020329, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr ULONG PR_OTHER = PROP_TAG(PT_BOOLEAN, 0x0004);  // an account value of a fourth type
constexpr ULONG PR_ACCT_BLOB = PROP_TAG(PT_BINARY, 0x0003);

// Runs the calls and writes each result and out value as a line of text. The lines of the
// different modes are compared whole, so object IDs, which need not agree between modes, are kept
// out of them; a new step should record only what must be the same everywhere.
class Scenario {
 public:
  explicit Scenario(Api& a) : a_(a) {}
  std::vector<std::string> out;

  void note(const std::string& what, long long v) { out.push_back(what + " " + std::to_string(v)); }
  void note(const std::string& what, const std::string& v) { out.push_back(what + " " + v); }
  // Eight uppercase hex digits, so a failed logon reads "LogonEx nobody 80040111". The checks at
  // the end search for exactly this form.
  void hr(const std::string& what, HRESULT h) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(h));
    out.push_back(what + " " + b);
  }

  // Every row of a table, a page of `page` rows at a time, until a page
  // comes back empty.
  std::vector<std::string> rows(ULONG table, LONG page, std::initializer_list<ULONG> columns = {}) {
    std::vector<std::string> got;
    // With no columns given the table keeps its own set, which the next call then reports.
    if (columns.size()) {
      Tags t(columns);
      hr("SetColumns", a_.KTMAPITableSetColumns(table, t.get(), 0));
    }
    SPropTagArray* cols = nullptr;
    hr("QueryColumns", a_.KTMAPITableQueryColumns(table, 0, &cols));
    if (cols) note("columns", static_cast<long long>(cols->cValues));
    a_.KTMAPIFreeSPropTagArrayBuffer(cols);
    ULONG count = 0;
    hr("GetRowCount", a_.KTMAPITableGetRowCount(table, 0, &count));
    note("rows", count);
    // The end of the table is seen only by asking once more: two rows read one at a time take
    // three calls, the last giving an empty set. A call that gives no set at all also ends the
    // loop.
    for (;;) {
      SRowSet* set = nullptr;
      hr("QueryRows", a_.KTMAPITableQueryRows(table, page, 0, &set));
      if (!set) break;
      // Kept apart because the set is freed before the loop decides whether to go on.
      ULONG n = set->cRows;
      for (ULONG r = 0; r < n; ++r) {
        std::string line;
        for (ULONG c = 0; c < set->aRow[r].cValues; ++c) line += show(set->aRow[r].lpProps[c]) + ";";
        got.push_back(line);
        out.push_back("row " + line);
      }
      // An empty set is a block too, so it is freed before the loop is left.
      a_.KTFreeProws(set);
      if (n == 0) break;
    }
    return got;
  }

  // Reads the given tags and returns them in the form show() gives, a ';' after each. Count and
  // pointer start at zero, so a call that fails and sets nothing gives an empty string.
  std::string props(ULONG id, std::initializer_list<ULONG> tags) {
    Tags t(tags);
    ULONG count = 0;
    SPropValue* values = nullptr;
    hr("GetProps", a_.KTMAPIPropGetProps(id, t.get(), 0, &count, &values));
    std::string s;
    for (ULONG i = 0; i < count; ++i) s += show(values[i]) + ";";
    // The free needs the number of values as well as the pointer, so the count must be the one the
    // call returned.
    a_.KTMAPIFreeSPropValueArrayBuffer(values, count);
    note("props", s);
    return s;
  }

  std::vector<std::uint8_t> entryOf(const std::string& row) {
    // The row's PR_ENTRYID column comes first: "0FFF0102=<hex>;".
    std::vector<std::uint8_t> b;
    // The tag is searched for, so the column may stand anywhere in the row, and the text of
    // props() works as well. Without it the result is empty.
    std::size_t at = row.find("0FFF0102=");
    if (at == std::string::npos) return b;
    std::size_t end = row.find(';', at);
    // Starts nine characters on, past "0FFF0102=", and takes two digits a byte up to the ';'.
    // "0FFF0102=0aff;" gives the bytes 0x0A and 0xFF.
    for (std::size_t i = at + 9; i + 1 < end; i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(row.substr(i, 2), nullptr, 16)));
    return b;
  }
  // Points into the caller's vector, which must stay alive and unchanged during the call.
  ENTRYID* e(std::vector<std::uint8_t>& b) { return reinterpret_cast<ENTRYID*>(b.data()); }
  ULONG cb(const std::vector<std::uint8_t>& b) { return static_cast<ULONG>(b.size()); }

  // Gives an ID back until the count reported is 0, so references gained along the way are dropped
  // too. The limit of ten keeps a count that never falls from looping for ever; the last count is
  // recorded, and anything but 0 shows in the line.
  void release(ULONG id, const char* what) {
    ULONG last = 1;
    for (int i = 0; i < 10 && last != 0; ++i) last = a_.KTUnknownRelease(id);
    note(std::string("released ") + what, last);
  }

  void run();

 private:
  Api& a_;
};

// Goes through the interface in one fixed order, since later steps use what earlier ones made or
// changed. The fatal checks on the number of rows leave the function at once, so that the rows
// used next do exist; the caller then reports the failure.
void Scenario::run() {
  MAPIINIT_0 init{0, 0};
  hr("Initialize", a_.KTCMAPIInitialize(&init));
  ULONG session = 0;
  WCHAR profile[] = W_("Outlook");
  hr("LogonEx", a_.KTCMAPILogonEx(0, profile, nullptr, MAPI_UNICODE, &session));
  WCHAR nobody[] = W_("Nobody");
  // A marker: a refused logon must leave it at 77.
  ULONG none = 77;
  hr("LogonEx nobody", a_.KTCMAPILogonEx(0, nobody, nullptr, MAPI_UNICODE, &none));
  note("no session", none);

  // Stores.
  ULONG stores = 0;
  hr("GetMsgStoresTable", a_.KTMAPISessionGetMsgStoresTable(session, 0, &stores));
  // One row a page, so that fetching across several calls is tried as well as the rows themselves.
  auto storeRows = rows(stores, 1, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_DEFAULT_STORE});
  release(stores, "stores table");
  ASSERT_EQ(storeRows.size(), 2u);
  std::vector<std::uint8_t> storeEid = entryOf(storeRows[0]);
  ULONG store = 0;
  hr("OpenMsgStore", a_.KTMAPISessionOpenMsgStore(session, 0, cb(storeEid), e(storeEid), nullptr, MAPI_MODIFY, &store));
  props(store, {PR_DISPLAY_NAME_W, PR_OBJECT_TYPE, PR_DEFAULT_STORE, PROP_TAG(PT_LONG, 0x6666)});

  // Receive folder, with and without the explicit class.
  WCHAR noteClass[] = W_("IPM.Note.Custom");
  ULONG inboxCb = 0;
  ENTRYID* inboxEid = nullptr;
  WCHAR* explicitClass = nullptr;
  hr("GetReceiveFolder", a_.KTMsgStoreGetReceiveFolder(store, noteClass, MAPI_UNICODE, &inboxCb, &inboxEid, &explicitClass));
  // Both outs are written down before they are freed. The entry ID is kept a little longer because
  // the inbox is opened with it.
  note("receive folder", hexOf(inboxEid, inboxCb) + " " + utf8(explicitClass));
  a_.KTMAPIFreeWSTRBuffer(explicitClass);
  ULONG calCb = 0;
  ENTRYID* calEid = nullptr;
  WCHAR calClass[] = W_("IPM.Appointment");
  // Here the caller does not ask for the explicit class and passes null for that out.
  hr("GetReceiveFolder calendar", a_.KTMsgStoreGetReceiveFolder(store, calClass, MAPI_UNICODE, &calCb, &calEid, nullptr));
  note("calendar folder", hexOf(calEid, calCb));
  a_.KTMAPIFreeENTRYIDBuffer(calEid);
  ULONG type = 0, inbox = 0;
  hr("OpenEntry inbox", a_.KTMsgStoreOpenEntry(store, inboxCb, inboxEid, nullptr, MAPI_MODIFY, &type, &inbox));
  note("inbox type", type);
  a_.KTMAPIFreeENTRYIDBuffer(inboxEid);
  ULONG same = 0;
  // A copy at another address, so the two IDs compared have equal bytes but are not the same
  // pointer.
  std::vector<std::uint8_t> storeEid2 = storeEid;
  hr("CompareEntryIDs", a_.KTMsgStoreCompareEntryIDs(store, cb(storeEid), e(storeEid), cb(storeEid2), e(storeEid2), 0, &same));
  note("same", same);

  // The hierarchy below the root, paged a row at a time to an empty page.
  ULONG root = 0;
  // An entry ID of size 0 and a null pointer asks the store for its root folder.
  hr("OpenEntry root", a_.KTMsgStoreOpenEntry(store, 0, nullptr, nullptr, MAPI_MODIFY, &type, &root));
  ULONG hierarchy = 0;
  hr("GetHierarchyTable", a_.KTMAPIContainerGetHierarchyTable(root, 0, &hierarchy));
  auto folders = rows(hierarchy, 1);
  release(hierarchy, "hierarchy");
  ASSERT_EQ(folders.size(), 3u);
  // The third row is taken as the archive, so this relies on the order of folders in the test
  // data.
  std::vector<std::uint8_t> archiveEid = entryOf(folders[2]);
  ULONG archive = 0;
  hr("OpenEntry archive", a_.KTMAPIContainerOpenEntry(root, cb(archiveEid), e(archiveEid), nullptr, MAPI_MODIFY, &type, &archive));

  // Contents, two rows a page.
  ULONG contents = 0;
  hr("GetContentsTable", a_.KTMAPIContainerGetContentsTable(inbox, 0, &contents));
  // Two rows a page over three messages: pages of 2, 1 and 0 rows, so a page that is only partly
  // full must not be taken for the end.
  auto messages = rows(contents, 2, {PR_ENTRYID, PR_SUBJECT_W, PR_MESSAGE_CLASS_W, PR_BODY_W});
  release(contents, "contents");
  ASSERT_EQ(messages.size(), 3u);

  // The first message: recipients, its attachment's bytes through a stream.
  std::vector<std::uint8_t> m1 = entryOf(messages[0]);
  ULONG message = 0;
  // Opened through the session, while the folders were opened through the store and a container:
  // each has its own export.
  hr("OpenEntry message", a_.KTMAPISessionOpenEntry(session, cb(m1), e(m1), nullptr, 0, &type, &message));
  note("message type", type);
  ULONG recipients = 0;
  hr("GetRecipientTable", a_.KTMessageGetRecipientTable(message, 0, &recipients));
  rows(recipients, 10);
  release(recipients, "recipients");
  ULONG attachments = 0;
  hr("GetAttachmentTable", a_.KTMessageGetAttachmentTable(message, 0, &attachments));
  rows(attachments, 10);
  release(attachments, "attachments");
  ULONG attach = 0;
  hr("OpenAttach", a_.KTMessageOpenAttach(message, 0, nullptr, 0, &attach));
  ULONG stream = 0;
  hr("OpenProperty stream", a_.KTMAPIPropOpenProperty(attach, PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &stream));
  // Smaller than the content, which is read in parts: 5 bytes give "hello", the next call asks for
  // 8 and gets the 6 of " world", and the third gets 0.
  char buffer[8] = {};
  ULONG read = 0;
  hr("Read", a_.KTStreamRead(stream, buffer, 5, &read));
  // Built from the count read, because the stream puts no terminator after the bytes.
  note("read", std::string(buffer, read));
  hr("Read rest", a_.KTStreamRead(stream, buffer, 8, &read));
  note("read", std::string(buffer, read));
  hr("Read end", a_.KTStreamRead(stream, buffer, 8, &read));
  note("read", read);
  STATSTG stat{};
  hr("Stat", a_.KTStreamStat(stream, &stat, STATFLAG_DEFAULT));
  note("stat", utf8(stat.pwcsName) + " " + std::to_string(stat.cbSize.QuadPart) + " " + std::to_string(stat.type) + " " +
                   std::to_string(stat.mtime.dwLowDateTime));
  // The name in the result was allocated for the caller and is freed with the COM task allocator's
  // export.
  a_.KTCoTaskMemFree(stat.pwcsName);
  STATSTG unnamed{};
  // A pointer that is not null and is never followed. With STATFLAG_NONAME the call must overwrite
  // it with null, which a field that began as null could not show.
  unnamed.pwcsName = reinterpret_cast<WCHAR*>(1);
  hr("Stat no name", a_.KTStreamStat(stream, &unnamed, STATFLAG_NONAME));
  note("stat name", unnamed.pwcsName ? "set" : "null");
  release(stream, "stream");
  release(attach, "attach");

  // A new message with a value of every type, read back with one missing.
  ULONG created = 0;
  hr("CreateMessage", a_.KTMAPIFolderCreateMessage(inbox, nullptr, 0, &created));
  // The property values below point into these arrays, so they must stay in place until SetProps
  // has returned.
  std::int16_t shorts[] = {1, -2};
  LONG longs[] = {3, 4, 5};
  float floats[] = {1.5f};
  double doubles[] = {2.25, -3.5};
  LARGE_INTEGER bigs[] = {{}, {}};
  bigs[0].QuadPart = 1234567890123LL;
  bigs[1].QuadPart = -7;
  char s1[] = "alpha", s2[] = "beta";
  char* strings[] = {s1, s2};
  WCHAR w1[] = W_("gamma"), w2[] = W_("delta"), w3[] = W_("epsilon");
  WCHAR* wides[] = {w1, w2, w3};
  BYTE b1[] = {1, 2, 3}, b2[] = {4};
  SBinary bins[] = {{3, b1}, {1, b2}};
  GUID guids[] = {kSet, IID_IStream};
  GUID clsid = kSet;
  FILETIME when{0x89ABCDEFu, 0x01D2A3B4u};
  char narrowText[] = "narrow";
  WCHAR wideText[] = W_("A subject");
  BYTE blob[] = {0xde, 0xad, 0xbe, 0xef};
  // One place for each call of at() below, indexes 0 to 24. A new type needs the size raised as
  // well.
  std::vector<SPropValue> values(25);
  // Sets the tag and hands back the union beside it, so each line below gives type, ID and value
  // together. The member written must be the one that fits the type.
  auto at = [&](std::size_t i, ULONG type, ULONG id) -> _PV& {
    values[i].ulPropTag = PROP_TAG(type, id);
    return values[i].Value;
  };
  at(0, PT_I2, 0x6001).i = -12;
  at(1, PT_LONG, 0x6002).l = 5;
  at(2, PT_R4, 0x6003).flt = 0.25f;
  at(3, PT_DOUBLE, 0x6004).dbl = 3.125;
  at(4, PT_CURRENCY, 0x6005).li.QuadPart = 150000;
  at(5, PT_APPTIME, 0x6006).dbl = 44000.5;
  at(6, PT_BOOLEAN, 0x6007).i = 1;
  at(7, PT_I8, 0x6008).li.QuadPart = -9000000000LL;
  at(8, PT_STRING8, 0x6009).lpszA = narrowText;
  // ID 0x0037 is the subject. The copy of this message in the archive is later listed by that
  // property.
  at(9, PT_UNICODE, 0x0037).lpszW = wideText;
  at(10, PT_SYSTIME, 0x600A).ft = when;
  at(11, PT_CLSID, 0x600B).lpguid = &clsid;
  at(12, PT_BINARY, 0x600C).bin = {4, blob};
  at(13, PT_MV_I2, 0x600D).MVi = {2, shorts};
  at(14, PT_MV_LONG, 0x600E).MVl = {3, longs};
  at(15, PT_MV_R4, 0x600F).MVflt = {1, floats};
  at(16, PT_MV_DOUBLE, 0x6010).MVdbl = {2, doubles};
  at(17, PT_MV_CURRENCY, 0x6011).MVli = {2, bigs};
  at(18, PT_MV_APPTIME, 0x6012).MVdbl = {2, doubles};
  at(19, PT_MV_SYSTIME, 0x6013).MVli = {2, bigs};
  at(20, PT_MV_BINARY, 0x6014).MVbin = {2, bins};
  at(21, PT_MV_STRING8, 0x6015).MVszA = {2, strings};
  at(22, PT_MV_UNICODE, 0x6016).MVszW = {3, wides};
  at(23, PT_MV_CLSID, 0x6017).MVguid = {2, guids};
  at(24, PT_MV_I8, 0x6018).MVli = {2, bigs};
  hr("SetProps", a_.KTMAPIPropSetProps(created, static_cast<ULONG>(values.size()), values.data()));
  {
    // Room for the count, the 25 tags and one more: 27 numbers, with block[0] at 26.
    std::vector<ULONG> block(1 + values.size() + 1);
    block[0] = static_cast<ULONG>(values.size() + 1);
    for (std::size_t i = 0; i < values.size(); ++i) block[1 + i] = values[i].ulPropTag;
    // The missing value must come back as an error in its own place while the others are still
    // returned: tag 6099000A with 0x8004010F, and 00040380, a warning, for the whole call.
    block[1 + values.size()] = PROP_TAG(PT_LONG, 0x6099);  // never set
    ULONG count = 0;
    SPropValue* back = nullptr;
    hr("GetProps all types",
       a_.KTMAPIPropGetProps(created, reinterpret_cast<SPropTagArray*>(block.data()), 0, &count, &back));
    note("count", count);
    for (ULONG i = 0; i < count; ++i) {
      out.push_back("value " + show(back[i]));
      // The last entry was never set, so there is nothing to compare it with; its line is only
      // recorded.
      if (i < values.size()) {
        EXPECT_EQ(show(back[i]), show(values[i])) << i;
      }
    }
    a_.KTMAPIFreeSPropValueArrayBuffer(back, count);
  }
  // Listed in the opposite order to the one they were set in. The read that follows asks for both
  // again together with 0x6003, which was not deleted.
  Tags deleted({PROP_TAG(PT_LONG, 0x6002), PROP_TAG(PT_I2, 0x6001)});
  hr("DeleteProps", a_.KTMAPIPropDeleteProps(created, deleted.get()));
  props(created, {PROP_TAG(PT_LONG, 0x6002), PROP_TAG(PT_I2, 0x6001), PROP_TAG(PT_R4, 0x6003)});
  hr("SaveChanges", a_.KTMAPIPropSaveChanges(created, 0));

  // Named properties: made, found again, one unknown, and a name without
  // its property set refused.
  GUID set = kSet;
  WCHAR nameText[] = W_("Colour");
  MAPINAMEID byId{&set, MNID_ID, {}}, byName{&set, MNID_STRING, {}}, unknown{&set, MNID_ID, {}};
  byId.Kind.lID = 0x8101;
  byName.Kind.lpwstrName = nameText;
  unknown.Kind.lID = 0x9999;
  MAPINAMEID* names[] = {&byId, &byName};
  // The first pass may create the names; the second, with flags 0, can only look them up, so it
  // depends on the first having made them.
  for (ULONG flags : {ULONG{MAPI_CREATE}, ULONG{0}}) {
    SPropTagArray* tags = nullptr;
    hr("GetIDsFromNames", a_.KTMAPIPropGetIDsFromNames(created, 2, names, flags, &tags));
    if (tags) note("named", std::to_string(tags->aulPropTag[0]) + "," + std::to_string(tags->aulPropTag[1]));
    a_.KTMAPIFreeSPropTagArrayBuffer(tags);
  }
  MAPINAMEID* unknownNames[] = {&unknown};
  SPropTagArray* tags = nullptr;
  // Without MAPI_CREATE an unknown name is not made: the call gives the warning 00040380, and a
  // tag list may still come back, which is then recorded and freed.
  hr("GetIDsFromNames unknown", a_.KTMAPIPropGetIDsFromNames(created, 1, unknownNames, 0, &tags));
  if (tags) note("named", static_cast<long long>(tags->aulPropTag[0]));
  a_.KTMAPIFreeSPropTagArrayBuffer(tags);
  MAPINAMEID noSet{nullptr, MNID_ID, {}};
  // A good name goes first, to show that one bad entry refuses the whole call with 80070057.
  MAPINAMEID* noSetNames[] = {&byId, &noSet};
  // The old list has just been freed. Clearing the pointer makes the line after the call tell what
  // this call did with it.
  tags = nullptr;
  hr("GetIDsFromNames no set", a_.KTMAPIPropGetIDsFromNames(created, 2, noSetNames, MAPI_CREATE, &tags));
  note("tags", tags ? "set" : "null");
  // Says it is named by a string but has a null one, which must be refused in the same way.
  MAPINAMEID noName{&set, MNID_STRING, {}};
  MAPINAMEID* noNameNames[] = {&noName};
  hr("GetIDsFromNames no name", a_.KTMAPIPropGetIDsFromNames(created, 1, noNameNames, MAPI_CREATE, &tags));
  // Here the entry itself is null and not one of its fields.
  MAPINAMEID* withNull[] = {&byId, nullptr};
  hr("GetIDsFromNames null entry", a_.KTMAPIPropGetIDsFromNames(created, 2, withNull, MAPI_CREATE, &tags));

  // An attachment on the new message, then deleted again.
  ULONG number = 0, newAttach = 0;
  hr("CreateAttach", a_.KTMessageCreateAttach(created, nullptr, 0, &number, &newAttach));
  note("attach number", number);
  WCHAR file[] = W_("b.bin");
  SPropValue attachValues[2] = {};
  attachValues[0].ulPropTag = PR_ATTACH_FILENAME_W;
  attachValues[0].Value.lpszW = file;
  attachValues[1].ulPropTag = PR_ATTACH_DATA_BIN;
  attachValues[1].Value.bin = {4, blob};
  hr("SetProps attach", a_.KTMAPIPropSetProps(newAttach, 2, attachValues));
  hr("SaveChanges attach", a_.KTMAPIPropSaveChanges(newAttach, 0));
  release(newAttach, "new attach");
  ULONG second = 0, secondAttach = 0;
  // This attachment is released without being saved. Its number is then deleted twice, so the
  // lines hold the result for both attempts.
  hr("CreateAttach 2", a_.KTMessageCreateAttach(created, nullptr, 0, &second, &secondAttach));
  release(secondAttach, "second attach");
  hr("DeleteAttach", a_.KTMessageDeleteAttach(created, second, 0, 0, 0));
  hr("DeleteAttach again", a_.KTMessageDeleteAttach(created, second, 0, 0, 0));
  hr("SaveChanges message", a_.KTMAPIPropSaveChanges(created, 0));
  // Read after the save, because the entry ID is what the copy and the delete below use to name
  // the message.
  std::string createdProps = props(created, {PR_ENTRYID});
  std::vector<std::uint8_t> createdEid = entryOf(createdProps);
  release(created, "created message");

  // Copy the new message to the archive, then delete both it and m2 from
  // the inbox (m2 twice: the second time it is gone).
  SBinary one{cb(createdEid), createdEid.data()};
  SBinaryArray list{1, &one};
  hr("CopyMessages", a_.KTMAPIFolderCopyMessages(inbox, &list, nullptr, archive, 0, 0, 0));
  std::vector<std::uint8_t> m2 = entryOf(messages[1]);
  SBinary two[] = {{cb(createdEid), createdEid.data()}, {cb(m2), m2.data()}};
  SBinaryArray both{2, two};
  hr("DeleteMessages", a_.KTMAPIFolderDeleteMessages(inbox, &both, 0, 0, 0));
  // The same list again, when both messages have gone: the expected result is 00040680, a warning
  // of partial completion and not an error.
  hr("DeleteMessages again", a_.KTMAPIFolderDeleteMessages(inbox, &both, 0, 0, 0));
  std::vector<std::uint8_t> m3 = entryOf(messages[2]);
  SBinary three{cb(m3), m3.data()};
  SBinaryArray moved{1, &three};
  // The same export as the copy; the MESSAGE_MOVE flag is what makes it take the message out of
  // the inbox.
  hr("MoveMessages", a_.KTMAPIFolderCopyMessages(inbox, &moved, nullptr, archive, 0, 0, MESSAGE_MOVE));

  // Folders: made, copied with a new name, deleted (refused while it holds a
  // message), a second one of the same name refused.
  WCHAR projects[] = W_("Projects"), comment[] = W_("work");
  ULONG folder = 0, again = 0;
  hr("CreateFolder", a_.KTMAPIFolderCreateFolder(root, FOLDER_GENERIC, projects, comment, nullptr, 0, &folder));
  // The name is taken, so this is refused with 80040604, and the value of again is recorded to
  // show what the failed call left there.
  hr("CreateFolder again", a_.KTMAPIFolderCreateFolder(root, FOLDER_GENERIC, projects, nullptr, nullptr, 0, &again));
  note("again", again);
  ULONG inside = 0;
  // Puts a message in the folder so that the first delete, with flags 0, is refused with 8004060A.
  // The second passes the flags for messages and subfolders and may remove it.
  hr("CreateMessage inside", a_.KTMAPIFolderCreateMessage(folder, nullptr, 0, &inside));
  hr("SaveChanges inside", a_.KTMAPIPropSaveChanges(inside, 0));
  release(inside, "inside");
  std::string folderProps = props(folder, {PR_ENTRYID, PR_DISPLAY_NAME_W, PR_COMMENT_W, PR_CONTENT_COUNT});
  std::vector<std::uint8_t> folderEid = entryOf(folderProps);
  WCHAR copyName[] = W_("Projects copy");
  // Copied before the delete, while the folder still has its message. The new name, "Projects
  // copy", is looked for in the dump at the end.
  hr("CopyFolder", a_.KTMAPIFolderCopyFolder(root, cb(folderEid), e(folderEid), nullptr, archive, copyName, 0, 0, COPY_SUBFOLDERS));
  hr("DeleteFolder refused", a_.KTMAPIFolderDeleteFolder(root, cb(folderEid), e(folderEid), 0, 0, 0));
  hr("DeleteFolder", a_.KTMAPIFolderDeleteFolder(root, cb(folderEid), e(folderEid), 0, 0, DEL_MESSAGES | DEL_FOLDERS));
  release(folder, "deleted folder");
  ULONG archiveContents = 0;
  hr("GetContentsTable archive", a_.KTMAPIContainerGetContentsTable(archive, 0, &archiveContents));
  // Read after the copy, the move and the folder work, so the rows show what these left in the
  // archive.
  rows(archiveContents, 5, {PR_SUBJECT_W, PR_MESSAGE_CLASS_W});
  release(archiveContents, "archive contents");
  ULONG archiveHierarchy = 0;
  hr("GetHierarchyTable archive", a_.KTMAPIContainerGetHierarchyTable(archive, 0, &archiveHierarchy));
  rows(archiveHierarchy, 5, {PR_DISPLAY_NAME_W, PR_CONTENT_COUNT});
  release(archiveHierarchy, "archive hierarchy");

  // Address book.
  ULONG book = 0;
  hr("OpenAddressBook", a_.KTMAPISessionOpenAddressBook(session, 0, nullptr, 0, &book));
  ULONG pabCb = 0;
  ENTRYID* pab = nullptr;
  hr("GetPAB", a_.KTAddrBookGetPAB(book, &pabCb, &pab));
  ULONG container = 0;
  hr("OpenEntry pab", a_.KTAddrBookOpenEntry(book, pabCb, pab, nullptr, 0, &type, &container));
  note("pab type", type);
  // Freed once the container is open, since the entry ID is not used again.
  a_.KTMAPIFreeENTRYIDBuffer(pab);
  ULONG people = 0;
  hr("GetContentsTable pab", a_.KTMAPIContainerGetContentsTable(container, 0, &people));
  rows(people, 10);
  release(people, "people");
  WCHAR who[] = W_("Eve"), smtp[] = W_("SMTP"), address[] = W_("eve@example.test");
  ULONG oneOffCb = 0;
  ENTRYID* oneOff = nullptr;
  hr("CreateOneOff", a_.KTAddrBookCreateOneOff(book, who, smtp, address, 0, &oneOffCb, &oneOff));
  // Neither 0 nor 1, so an out the call did not write can be told from either answer.
  ULONG equal = 9;
  hr("CompareEntryIDs ab", a_.KTAddrBookCompareEntryIDs(book, oneOffCb, oneOff, oneOffCb, oneOff, 0, &equal));
  note("equal", equal);
  ULONG user = 0;
  // The entry ID was made by the address book a moment ago and is not in any table; opening it
  // must give an object with the name and address passed in.
  hr("OpenEntry one-off", a_.KTAddrBookOpenEntry(book, oneOffCb, oneOff, nullptr, 0, &type, &user));
  note("user type", type);
  a_.KTMAPIFreeENTRYIDBuffer(oneOff);
  props(user, {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W, PR_ADDRTYPE_W, PR_OBJECT_TYPE});
  release(user, "one-off user");
  release(container, "pab");
  release(book, "address book");

  // Profiles.
  ULONG admin = 0;
  hr("AdminProfiles", a_.KTCMAPIAdminProfiles(0, &admin));
  ULONG profiles = 0;
  hr("GetProfileTable", a_.KTProfAdminGetProfileTable(admin, 0, &profiles));
  rows(profiles, 10);
  release(profiles, "profiles");
  release(admin, "profile admin");

  // Accounts.
  ULONG helper = 0, helperAgain = 0;
  hr("GetConcreteAccountHelper", a_.KTCOlkGetConcreteAccountHelper(profile, session, &helper));
  // Must give the same ID as the helper it was asked on. This may add a reference, which is why
  // only helper is released at the end: release() goes on until the count is 0.
  hr("QueryAbstractInterface", a_.KTOlkConcreteAccountHelperQueryAbstractInterface(helper, &helperAgain));
  note("same helper", helper == helperAgain);
  ULONG manager = 0;
  hr("GetAccountManager", a_.KTCOlkGetAccountManager(&manager));
  ULONG early = 0;
  // Called too early on purpose: the manager has not been given its helper yet, and the result
  // must be alike in every mode.
  hr("EnumerateAccounts before Init", a_.KTOlkAccountManagerEnumerateAccounts(manager, nullptr, nullptr, 0, &early));
  hr("Init", a_.KTOlkAccountManagerInit(manager, helperAgain, 0));
  ULONG accounts = 0;
  hr("EnumerateAccounts", a_.KTOlkAccountManagerEnumerateAccounts(manager, nullptr, nullptr, 0, &accounts));
  ULONG count = 0;
  hr("GetCount", a_.KTOlkEnumGetCount(accounts, &count));
  note("accounts", count);
  // Two passes over one enumeration, with a reset between them. The account renamed in the first
  // is read again in the second, so the lines also show whether the change was kept.
  for (int pass = 0; pass < 2; ++pass) {
    // S_FALSE is the normal end; the limit of five stops an enumeration that never gives it.
    for (int i = 0; i < 5; ++i) {
      ULONG account = 0;
      HRESULT got = a_.KTOlkEnumGetNext(accounts, &account);
      hr("GetNext", got);
      if (got == S_FALSE) break;
      // One account in the data fails with 8000FFFF and gives no ID. The pass goes on to the next
      // one, so an error must not end the enumeration.
      if (!account) continue;
      ACCT_VARIANT v{};
      hr("GetProp name", a_.KTOlkAccountGetProp(account, PROP_ACCT_NAME, &v));
      note("name", std::to_string(v.dwType) + " " + utf8(v.Val.pwsz));
      // The string belongs to the account's own allocator and is freed through the account, after
      // the line above has recorded it.
      hr("FreeMemory", a_.KTOlkAccountFreeMemory(account, reinterpret_cast<BYTE*>(v.Val.pwsz)));
      ACCT_VARIANT idv{};
      hr("GetProp id", a_.KTOlkAccountGetProp(account, PROP_ACCT_ID, &idv));
      note("id", std::to_string(idv.dwType) + " " + std::to_string(idv.Val.dw));
      ACCT_VARIANT bv{};
      hr("GetProp blob", a_.KTOlkAccountGetProp(account, PR_ACCT_BLOB, &bv));
      note("blob", std::to_string(bv.dwType) + " " + hexOf(bv.Val.bin.pb, bv.Val.bin.cb));
      hr("FreeMemory", a_.KTOlkAccountFreeMemory(account, bv.Val.bin.pb));
      ACCT_VARIANT ov{};
      hr("GetProp other", a_.KTOlkAccountGetProp(account, PR_OTHER, &ov));
      // Only the type is recorded: PT_BOOLEAN, which is 11. The string, number and binary cases
      // above have their own members to print.
      note("other type", ov.dwType);
      ACCT_VARIANT missing{};
      hr("GetProp missing", a_.KTOlkAccountGetProp(account, PROP_TAG(PT_LONG, 0x0777), &missing));
      // Done in the first pass only and for account 2, so that the second pass has both changed
      // and unchanged accounts to read.
      if (pass == 0 && idv.Val.dw == 2) {
        WCHAR renamed[] = W_("Family mail");
        ACCT_VARIANT nv{};
        nv.dwType = PT_UNICODE;
        nv.Val.pwsz = renamed;
        hr("SetProp", a_.KTOlkAccountSetProp(account, PROP_ACCT_NAME, &nv));
        hr("SaveChanges account", a_.KTOlkAccountSaveChanges(account, 0));
      }
      release(account, "account");
    }
    hr("Reset", a_.KTOlkEnumReset(accounts));
  }
  release(accounts, "enumeration");
  ACCT_VARIANT key{};
  key.dwType = PT_LONG;
  key.Val.dw = 2;
  ULONG found = 0;
  // Finds the account by the number 2 and must see the new name, "Family mail", through a fresh
  // ID.
  hr("FindAccount", a_.KTOlkAccountManagerFindAccount(manager, PROP_ACCT_ID, &key, &found));
  ACCT_VARIANT fv{};
  hr("GetProp found", a_.KTOlkAccountGetProp(found, PROP_ACCT_NAME, &fv));
  note("found", utf8(fv.Val.pwsz));
  a_.KTOlkAccountFreeMemory(found, reinterpret_cast<BYTE*>(fv.Val.pwsz));
  release(found, "found account");
  WCHAR work[] = W_("Work mail");
  ACCT_VARIANT byText{};
  byText.dwType = PT_UNICODE;
  byText.Val.pwsz = work;
  ULONG work1 = 0;
  // The same search with a string as the key, so both kinds of key cross the interface.
  hr("FindAccount by name", a_.KTOlkAccountManagerFindAccount(manager, PROP_ACCT_NAME, &byText, &work1));
  release(work1, "work account");
  // Takes away account 1; the second attempt must give 800C8101. The dump is checked afterwards
  // for "Work mail", which must be gone.
  hr("DeleteAccount", a_.KTOlkAccountManagerDeleteAccount(manager, 1));
  hr("DeleteAccount again", a_.KTOlkAccountManagerDeleteAccount(manager, 1));
  release(manager, "account manager");
  release(helper, "account helper");

  // Stale and unknown IDs.
  ULONG untouched = 55;
  // The ID of the stores table was released near the start, so using it again must give 80070057
  // and leave the out at 55.
  hr("stale table", a_.KTMAPISessionGetMsgStoresTable(stores, 0, &untouched));
  hr("unknown", a_.KTMAPIPropSaveChanges(54321, 0));
  note("untouched", untouched);

  // Logs off while folders, the store and a message are still held. Their IDs must still be
  // releasable afterwards, and the session's own count must reach 0 as well.
  hr("Logoff", a_.KTMAPISessionLogoff(session, 0, 0, 0));
  release(archive, "archive");
  release(root, "root");
  release(inbox, "inbox");
  release(store, "store");
  release(message, "message");
  release(session, "session");
  a_.KTCMAPIUninitialize();
}

// One scenario run in this process, its lines written to a file.
void runScenario(int (*load)(int), void (*unload)(), Api& api, int direct, const fs::path& lines) {
  std::ofstream out(lines);
  // A failed load is written as a line of its own, which the test looks for, since the file is how
  // the child reports to its parent.
  if (load(direct) != 1) {
    out << "load failed\n";
    return;
  }
  Scenario s(api);
  s.run();
  for (auto& l : s.out) out << l << "\n";
  // Failed checks in the child are not counted in the parent, so a line stands for them. Without a
  // failure nothing is written.
  out << (::testing::Test::HasFailure() ? "child failures\n" : "");
  // Unloaded before the leak check, so that memory the library gives back here is not reported as
  // lost.
  unload();
#if defined(__SANITIZE_ADDRESS__)
  // A forked child ends without the exit-time leak check: run it here.
  if (__lsan_do_recoverable_leak_check()) out << "leaks\n";
#endif
  out.close();
}

class MailStoreScenario : public FeltrixHost {
 protected:
  void SetUp() override {
    FeltrixHost::SetUp();
    setString("Software\\Ostrel\\FakeMapi", "Fixture", FIXTURE);
    registry::Key k = nullptr;
    // Registers the fake under the class ID the library asks COM for, so that creating the account
    // manager loads the fake's DLL.
    ASSERT_EQ(registry::createKey(registry::classesRoot(),
                                  W_("CLSID\\{ED475410-B0D6-11D2-8C3B-00104B2A6676}\\InprocServer32"), &k),
              0);
    registry::WString v = w((tmp_ / "machine" / "Office" / "fakemapi.dll").string());
    // A null name sets the key's default value, the path of the DLL. The size is in bytes and
    // counts the terminator, hence the added 1 and the multiplication.
    ASSERT_EQ(registry::setValue(k, nullptr, registry::kTypeString, v.c_str(),
                                 static_cast<std::uint32_t>((v.size() + 1) * sizeof(registry::WChar))),
              0);
    // Any apartment may create and call it directly (no marshalling).
    registry::WString both = W_("Both");
    ASSERT_EQ(registry::setValue(k, W_("ThreadingModel"), registry::kTypeString, both.c_str(),
                                 static_cast<std::uint32_t>((both.size() + 1) * sizeof(registry::WChar))),
              0);
    registry::closeKey(k);
#if defined(__SANITIZE_ADDRESS__)
    // The helpers' reports go to files here, which must stay absent.
    std::string options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setEnv("ASAN_OPTIONS", (options + ":log_path=" + (tmp_ / "asan").string()).c_str());
#endif
  }

  // The sanitizer adds a process ID to the path it is given, so the reports are found by how their
  // names begin.
  std::vector<std::string> sanitizerReports() {
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(tmp_ / ""))
      if (e.path().filename().string().rfind("asan", 0) == 0) found.push_back(teste::lerArquivo(e.path()));
    return found;
  }

  // Runs the scenario in a child of its own (each load decides the mode
  // once per process), its lines and dump written beside the others.
  std::vector<std::string> runIn(const std::string& name, int direct) {
    std::string dump = (tmp_ / (name + ".dump.json")).string();
    // Set anew for each run, so that every mode leaves its dump in a file of its own.
    setString("Software\\Ostrel\\FakeMapi", "Dump", dump);
    fs::path lines = tmp_ / (name + ".lines");
#ifdef _WIN32
    // No fork: this program again, running only the child's case.
    setEnv("SCENARIO_CHILD_DLL", (tmp_ / "lib" / "Feltrix.dll").string().c_str());
    setEnv("SCENARIO_CHILD_MODE", direct ? "1" : "0");
    setEnv("SCENARIO_CHILD_LINES", lines.string().c_str());
    int status = -1;
    {
      teste::Filho child(teste::estePrograma(), {"--gtest_filter=MailStoreScenarioChild.Runs"});
      own_.insert(static_cast<int>(child.pid()));
      while (!child.linha().empty()) {
      }
      status = child.esperar();
    }
    setEnv("SCENARIO_CHILD_DLL", nullptr);
    EXPECT_EQ(status, 0) << name;
#else
    // The library is opened and its symbols found inside the child, so the parent's process stays
    // without it and the next mode starts afresh.
    int status = inChild([&] {
      open();
      Api api;
// Casts each symbol to the type of the field it goes into, so name and type both come from the
// list.
#define FIND(fn) api.fn = reinterpret_cast<decltype(api.fn)>(symbolOf(handle_, #fn));
      EXPORTS(FIND)
#undef FIND
      runScenario(f_.load, f_.unload, api, direct, lines);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " " << status;
#endif
    // A child that died early leaves a short or absent file, which gives few lines or none; the
    // comparison and the size check then fail.
    std::vector<std::string> got;
    std::ifstream in(lines);
    for (std::string l; std::getline(in, l);) got.push_back(l);
    return got;
  }

  std::string dumpOf(const std::string& name) { return teste::lerArquivo(tmp_ / (name + ".dump.json")); }

  // Python's json: the dumps hold the same content, and nothing is left.
  void sameDumps(const std::vector<std::string>& names) {
    // Compares parsed content, so the order of keys and the spacing do not matter. With the dumps
    // equal, checking the first for live objects and unfreed buffers covers the others.
    std::string cmd = "/usr/bin/python3 -c 'import json,sys\n"
                      "d=[json.load(open(p)) for p in sys.argv[1:]]\n"
                      "assert all(x==d[0] for x in d), \"dumps differ\"\n"
                      "assert d[0][\"alive\"]==[], d[0][\"alive\"]\n"
                      "assert d[0][\"outstandingBuffers\"]==0, d[0][\"outstandingBuffers\"]\n"
                      "assert d[0][\"outstandingAccountBlocks\"]==0\n'";
    for (auto& n : names) cmd += " '" + teste::caminhoNoHost(tmp_ / (n + ".dump.json")) + "'";
    teste::SaidaHost r = teste::rodarNoHost(cmd);
    EXPECT_EQ(r.status, 0) << r.saida << dumpOf(names[0]);
  }
};

TEST_F(MailStoreScenario, DirectAndBothHelpersGiveTheSameResultsAndDump) {
  auto direct = runIn("direct", 1);
  // Three runs that all stopped early could still agree with each other, so the first must be of a
  // real length.
  ASSERT_GT(direct.size(), 100u);
  EXPECT_EQ(std::count(direct.begin(), direct.end(), "child failures"), 0);
  auto helper = runIn("helper", 0);
  // The fake refuses this program as a library of the other kind: a direct
  // load then falls to the 64-bit helper.
  setString("Software\\Ostrel\\FakeMapi", "RefuseHosts", TEST_PROGRAM);
  // Asks for a direct load, as the first run did; only the setting above sends it another way.
  auto other = runIn("other", 1);
  EXPECT_EQ(helper, direct);
  EXPECT_EQ(other, direct);
  sameDumps({"direct", "helper", "other"});
  EXPECT_EQ(sanitizerReports(), std::vector<std::string>{});
  for (auto& l : direct) EXPECT_NE(l, "leaks");
  EXPECT_EQ(log().find("|Error|"), std::string::npos) << log();
  auto lines = journal();
  int helpers64 = 0;
  for (auto& l : lines)
    if (l.find("refused " TEST_PROGRAM) != std::string::npos) ++helpers64;
  // Exactly one refusal: it proves that the third run did try this process first, and that the
  // runs before it were not refused.
  EXPECT_EQ(helpers64, 1);

  // A few results read plainly, so that a scenario that fails alike in every
  // mode still shows.
  auto has = [&](const std::string& line) { return std::find(direct.begin(), direct.end(), line) != direct.end(); };
  EXPECT_TRUE(has("LogonEx 00000000"));
  EXPECT_TRUE(has("LogonEx nobody 80040111"));
  EXPECT_TRUE(has("no session 77"));
  EXPECT_TRUE(has("read hello"));
  EXPECT_TRUE(has("read  world"));
  EXPECT_TRUE(has("read 0"));
  EXPECT_TRUE(has("stat name null"));
  EXPECT_TRUE(has("GetProps all types 00040380"));
  // The tag keeps the ID 6099 but its type is now 000A, an error, and the number is 0x8004010F
  // printed as signed.
  EXPECT_TRUE(has("value 6099000A=-2147221233"));
  EXPECT_TRUE(has("GetIDsFromNames no set 80070057"));
  EXPECT_TRUE(has("GetIDsFromNames no name 80070057"));
  EXPECT_TRUE(has("GetIDsFromNames null entry 80070057"));
  EXPECT_TRUE(has("GetIDsFromNames unknown 00040380"));
  EXPECT_TRUE(has("DeleteFolder refused 8004060A"));
  EXPECT_TRUE(has("CreateFolder again 80040604"));
  EXPECT_TRUE(has("DeleteMessages again 00040680"));
  EXPECT_TRUE(has("GetNext 8000FFFF"));
  EXPECT_TRUE(has("GetNext 00000001"));
  EXPECT_TRUE(has("other type 11"));
  EXPECT_TRUE(has("found Family mail"));
  EXPECT_TRUE(has("DeleteAccount again 800C8101"));
  EXPECT_TRUE(has("stale table 80070057"));
  EXPECT_TRUE(has("unknown 80070057"));
  EXPECT_TRUE(has("untouched 55"));
  EXPECT_TRUE(has("released session 0"));
  EXPECT_TRUE(has("same helper 1"));
  for (auto& l : direct) EXPECT_NE(l, "load failed");

  // One dump is enough here, since sameDumps() has already found the three equal. It shows the
  // state after the run: the copied folder and the new name are there and the deleted account is
  // not.
  std::string dump = dumpOf("direct");
  EXPECT_NE(dump.find("Projects copy"), std::string::npos);
  EXPECT_NE(dump.find("Family mail"), std::string::npos);
  EXPECT_EQ(dump.find("Work mail"), std::string::npos);
}

#ifdef _WIN32
// The child's side of runIn (this program started again): nothing unless
// the parent named the library.
TEST(MailStoreScenarioChild, Runs) {
  // In an ordinary run of all the tests the variable is unset and this case skips itself.
  const char* dll = std::getenv("SCENARIO_CHILD_DLL");
  if (!dll || !*dll) GTEST_SKIP() << "started by MailStoreScenario only";
  // A caller of the account manager has COM set up, as the sync client has.
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  HMODULE h = ::LoadLibraryW(fs::path(dll).wstring().c_str());
  ASSERT_NE(h, nullptr);
  auto load = reinterpret_cast<int (*)(int)>(symbolOf(h, "KTLoadMapiLibrary"));
  auto unload = reinterpret_cast<void (*)()>(symbolOf(h, "KTUnloadMapiLibrary"));
  ASSERT_TRUE(load && unload);
  Api api;
#define FIND(fn) api.fn = reinterpret_cast<decltype(api.fn)>(symbolOf(h, #fn));
  EXPORTS(FIND)
#undef FIND
  runScenario(load, unload, api, std::atoi(std::getenv("SCENARIO_CHILD_MODE")), std::getenv("SCENARIO_CHILD_LINES"));
}
#endif

}  // namespace
