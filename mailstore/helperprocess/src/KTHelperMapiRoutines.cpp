// The routines of procedures 8, 9, 11 and 14 to 63: the wire's in
// parameters to MAPI's shapes, the in-process operation the library runs in
// direct mode, then MAPI's results copied into wire shapes and MAPI's own
// buffers given back at once.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "KTHelperRoutines.hpp"
#include "common/KTConvert.hpp"
#include "common/KTDirect.hpp"
#include "common/KTMapiLoader.hpp"
#include "common/KTRpcInterface.hpp"

namespace {

struct Heap {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Heap>;

// Reads the in parameters in wire order and owns the blocks they take. The operation gets plain
// pointers into these, which stay valid until the dispatcher returns or an exception leaves it.
struct Args {
  KTWireReader& r;
  std::vector<void*> blocks;  // what the in parameters took, freed after the call
  ~Args() {
    for (void* b : blocks) std::free(b);
  }
  ULONG u() { return r.u32(); }
  GUID* guid() {  // [unique]
    if (!r.presence()) return nullptr;
    auto* g = static_cast<GUID*>(KTRpcAlloc(sizeof(GUID)));
    // Recorded before it is filled, so a throw while reading the GUID still frees the block.
    blocks.push_back(g);
    *g = r.guid();
    return g;
  }
  GUID* refGuid() {
    auto* g = static_cast<GUID*>(KTRpcAlloc(sizeof(GUID)));
    blocks.push_back(g);
    *g = r.guid();
    return g;
  }
  // The size is a separate field that the caller has read earlier. An absent pointer gives null,
  // and no bytes are then taken from the wire.
  ENTRYID* bytes(ULONG cb) {  // [unique]
    if (!r.presence()) return nullptr;
    return refBytes(cb);
  }
  // For parameters without a presence marker. Using this where the wire has one, or the other way
  // round, would shift every field that follows.
  ENTRYID* refBytes(ULONG cb) {
    BYTE* b = r.bytes(cb);
    blocks.push_back(b);
    return reinterpret_cast<ENTRYID*>(b);
  }
  // Like guid() and bytes(), gives null for an absent string, and that null is handed on to the
  // operation.
  WCHAR* wstr() {  // [unique]
    if (!r.presence()) return nullptr;
    return refWstr();
  }
  WCHAR* refWstr() {
    WCHAR* s = r.wstring();
    blocks.push_back(s);
    return s;
  }
  // Called after the last in parameter and before the operation, so an exception from it leaves
  // with nothing carried out.
  void end() { r.end(); }
};

// Writes the out values first and the HRESULT last, the order that the replies here share. A
// failed call still sends its values, which the callers set to 0 beforehand, so the reply keeps
// its shape.
void outs(KTWireWriter& w, std::initializer_list<ULONG> values, HRESULT hr) {
  for (ULONG v : values) w.u32(v);
  w.u32(static_cast<std::uint32_t>(hr));
}

// A wire tag array read whole, and MAPI's block made from it (count and
// tags, count x 4 + 4 bytes).
struct Tags {
  KTRpcPropTagArray wire{0, nullptr};
  SPropTagArray* mapi = nullptr;
  explicit Tags(KTWireReader& r) {
    KTRpcRead(r, wire);
    mapi = KTFromWireTags(&wire);
  }
  // Two separate blocks hang on this object: what the wire array holds, and the copy made for
  // MAPI.
  ~Tags() {
    KTRpcFreeContents(wire);
    std::free(mapi);
  }
};

// Null stays null, so the reply can tell "no array" from an array with no tags.
KTRpcPropTagArray* wireTagsFrom(const SPropTagArray* tags) {
  if (!tags) return nullptr;
  auto* w = static_cast<KTRpcPropTagArray*>(KTRpcAlloc(sizeof(KTRpcPropTagArray)));
  *w = KTToWireTags(tags);
  return w;
}

// The contents go first, since they are reached through the block itself. Null is allowed.
void freeWireTags(KTRpcPropTagArray* t) {
  if (t) KTRpcFreeContents(*t);
  std::free(t);
}

// Makes an array of exactly room values, whatever MAPI returned. With count 2 and room 5, entries
// 0 and 1 are copied and 2 to 4 are filled as errors; with count 5 and room 2, the last three are
// left out.
KTRpcPropValue* wireValuesFrom(const SPropValue* values, ULONG count, ULONG room) {
  if (!values) return nullptr;
  // Room for at least one value, so an empty result still has a pointer of its own and is not
  // mistaken for a null one.
  auto* w = static_cast<KTRpcPropValue*>(KTRpcAlloc(sizeof(KTRpcPropValue) * (room ? room : 1)));
  ULONG i = 0;
  for (; i < count && i < room; ++i) KTCopyToWire(values[i], w[i]);
  // A short answer is padded with "not found", the only value a missing tag has.
  for (; i < room; ++i) {
    w[i].ulPropTag = w[i].ulType = PT_ERROR;
    w[i].Value.x = MAPI_E_NOT_FOUND;
  }
  return w;
}

KTRpcRowSet* wireRowsFrom(const SRowSet* rows) {
  if (!rows) return nullptr;
  auto* w = static_cast<KTRpcRowSet*>(KTRpcAlloc(sizeof(KTRpcRowSet)));
  try {
    // The array is allocated before cRows is set: if this throws, the clean-up below does not see
    // a row count without rows.
    if (rows->cRows) w->aRow = static_cast<KTRpcRow*>(KTRpcAlloc(sizeof(KTRpcRow) * rows->cRows));
    w->cRows = rows->cRows;
    for (ULONG i = 0; i < rows->cRows; ++i) {
      const SRow& row = rows->aRow[i];
      w->aRow[i].ulAdrEntryPad = row.ulAdrEntryPad;
      // A row without properties counts as empty, whatever its cValues says.
      ULONG n = row.lpProps ? row.cValues : 0;
      // Count and room are the same here, so a row is neither padded nor cut.
      w->aRow[i].lpProps = wireValuesFrom(row.lpProps, n, n);
      w->aRow[i].cValues = n;
    }
  } catch (...) {
    // Releases the rows copied so far and then the set, before the exception goes on to the
    // caller, who still has to free MAPI's rows.
    KTRpcFreeContents(*w);
    std::free(w);
    throw;
  }
  return w;
}

// Size, presence marker, bytes: the same order in which the in parameters are read. Without an
// entry the size is sent as 0 even if cb holds something else, so size and bytes agree.
void writeEntry(KTWireWriter& w, ULONG cb, ENTRYID* entry) {
  if (entry) {
    w.u32(cb);
    w.presence(entry);
    w.bytes(reinterpret_cast<BYTE*>(entry), cb);
  } else {
    w.u32(0);
    w.presence(nullptr);
  }
}

void openEntry(std::uint32_t procedure, Args& a, KTWireWriter& out) {
  // Declarators in one statement are evaluated from left to right, so their order here is the
  // order on the wire. Reads placed straight into a call's argument list would have no fixed
  // order.
  ULONG id = a.u(), cb = a.u();
  ENTRYID* entry = a.bytes(cb);
  GUID* iface = a.guid();
  ULONG flags = a.u();
  a.end();
  ULONG type = 0, object = 0;
  HRESULT hr;
  switch (procedure) {
    case 17: hr = KTMAPISessionOpenEntry_Direct(id, cb, entry, iface, flags, &type, &object); break;
    case 26: hr = KTMsgStoreOpenEntry_Direct(id, cb, entry, iface, flags, &type, &object); break;
    case 28: hr = KTAddrBookOpenEntry_Direct(id, cb, entry, iface, flags, &type, &object); break;
    // The dispatcher sends only 17, 26, 28 and 34 here, so this is 34. A number added there
    // without a case here would land on the container's operation.
    default: hr = KTMAPIContainerOpenEntry_Direct(id, cb, entry, iface, flags, &type, &object); break;
  }
  outs(out, {type, object}, hr);
}

void table(std::uint32_t procedure, Args& a, KTWireWriter& out) {
  ULONG id = a.u(), flags = a.u();
  a.end();
  ULONG table = 0;
  HRESULT hr;
  switch (procedure) {
    case 14: hr = KTMAPISessionGetMsgStoresTable_Direct(id, flags, &table); break;
    case 32: hr = KTMAPIContainerGetContentsTable_Direct(id, flags, &table); break;
    case 33: hr = KTMAPIContainerGetHierarchyTable_Direct(id, flags, &table); break;
    case 41: hr = KTMessageGetAttachmentTable_Direct(id, flags, &table); break;
    case 45: hr = KTMessageGetRecipientTable_Direct(id, flags, &table); break;
    // Reached for 50 alone, by the dispatcher's list of cases.
    default: hr = KTProfAdminGetProfileTable_Direct(id, flags, &table); break;
  }
  outs(out, {table}, hr);
}

// Each entry is preceded by its own size, so the second size can be read only after the first
// entry's bytes. Anything but 25 is taken as the address book's comparison, which is 29.
void compare(std::uint32_t procedure, Args& a, KTWireWriter& out) {
  ULONG id = a.u(), cb1 = a.u();
  ENTRYID* e1 = a.bytes(cb1);
  ULONG cb2 = a.u();
  ENTRYID* e2 = a.bytes(cb2);
  ULONG flags = a.u();
  a.end();
  ULONG result = 0;
  HRESULT hr = procedure == 25 ? KTMsgStoreCompareEntryIDs_Direct(id, cb1, e1, cb2, e2, flags, &result)
                               : KTAddrBookCompareEntryIDs_Direct(id, cb1, e1, cb2, e2, flags, &result);
  outs(out, {result}, hr);
}

// Holds an account value in MAPI's shape for the length of one call. The wire form is needed only
// during the conversion and is released inside the constructor on both paths.
struct AccountValue {
  ACCT_VARIANT value;
  DWORD made = 0;  // what the copy holds, by the wire's own type
  explicit AccountValue(KTWireReader& r) {
    std::memset(&value, 0, sizeof value);
    KTRpcAcctVariant wire{};
    KTRpcRead(r, wire);
    try {
      KTFromWireAccountValue(&wire, &value);
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the wire's contents
      // have to be freed here.
      KTRpcFreeContents(wire);
      throw;
    }
    // Set only after the conversion has succeeded; until then it is 0.
    made = wire.dwType;
    KTRpcFreeContents(wire);
  }
  ~AccountValue() {
    // Only strings and binaries have a block of their own. Other types sit in the value itself,
    // and freeing them would treat a number as a pointer.
    if (made == PT_UNICODE) std::free(value.Val.pwsz);
    if (made == PT_BINARY) std::free(value.Val.bin.pb);
  }
};

}  // namespace

// Returns true once a reply has been written, and false for a number it does not serve. Failures
// of an operation travel as the HRESULT in the reply, while exceptions from reading or copying
// pass to the caller.
bool KTHelperMapiDispatch(std::uint32_t procedure, KTWireReader& in, KTWireWriter& out) {
  Args a{in, {}};
  switch (procedure) {
    case 8: {
      ULONG ui = a.u();
      // Profile and password are optional, and an absent one reaches the logon as null.
      WCHAR* profile = a.wstr();
      WCHAR* password = a.wstr();
      ULONG flags = a.u();
      a.end();
      ULONG session = 0;
      HRESULT hr = KTCMAPILogonEx_Direct(ui, profile, password, flags, &session);
      outs(out, {session}, hr);
      return true;
    }
    case 9: {
      ULONG flags = a.u();
      a.end();
      ULONG admin = 0;
      HRESULT hr = KTCMAPIAdminProfiles_Direct(flags, &admin);
      outs(out, {admin}, hr);
      return true;
    }
    case 11: {
      a.end();
      ULONG manager = 0;
      HRESULT hr = KTCOlkGetAccountManager_Direct(&manager);
      outs(out, {manager}, hr);
      return true;
    }
    case 14: case 32: case 33: case 41: case 45: case 50:
      table(procedure, a, out);
      return true;
    case 15: {
      ULONG id = a.u(), ui = a.u(), cb = a.u();
      // The entry carries no presence marker here, unlike the one in openEntry.
      ENTRYID* entry = a.refBytes(cb);
      GUID* iface = a.guid();
      ULONG flags = a.u();
      a.end();
      ULONG store = 0;
      HRESULT hr = KTMAPISessionOpenMsgStore_Direct(id, ui, cb, entry, iface, flags, &store);
      outs(out, {store}, hr);
      return true;
    }
    case 16: {
      ULONG id = a.u(), ui = a.u();
      GUID* iface = a.guid();
      ULONG flags = a.u();
      a.end();
      ULONG book = 0;
      HRESULT hr = KTMAPISessionOpenAddressBook_Direct(id, ui, iface, flags, &book);
      outs(out, {book}, hr);
      return true;
    }
    case 17: case 26: case 28: case 34:
      openEntry(procedure, a, out);
      return true;
    case 18: {
      ULONG id = a.u(), ui = a.u(), flags = a.u(), reserved = a.u();
      a.end();
      outs(out, {}, KTMAPISessionLogoff_Direct(id, ui, flags, reserved));
      return true;
    }
    case 19: {
      ULONG id = a.u(), flags = a.u();
      a.end();
      outs(out, {}, KTMAPIPropSaveChanges_Direct(id, flags));
      return true;
    }
    case 20: {
      ULONG id = a.u();
      // Reads straight from the reader that a refers to as well, so it takes its place in the wire
      // order between id and flags.
      Tags tags(in);
      ULONG flags = a.u(), tagCount = a.u();
      a.end();
      // The reply holds tag-count entries, so the counts must agree.
      if (tagCount != tags.wire.cValues) {
        // A refusal still has the full reply shape of count, absent values and HRESULT, so the
        // other side can read it like any other answer.
        out.u32(0);
        out.presence(nullptr);
        out.u32(static_cast<std::uint32_t>(E_INVALIDARG));
        return true;
      }
      ULONG count = 0;
      SPropValue* values = nullptr;
      HRESULT hr = KTMAPIPropGetProps_Direct(id, tags.mapi, flags, &count, &values);
      KTRpcPropValue* wire = nullptr;
      try {
        wire = wireValuesFrom(values, count, tagCount);
      } catch (...) {
        // MAPI's buffer must go back on this path too, since nothing else holds it.
        KTCallMAPIFreeBuffer(values);
        throw;
      }
      // The values have been copied by now, so MAPI's buffer need not wait until the reply is
      // written.
      KTCallMAPIFreeBuffer(values);
      // With 3 tags and a count of 2, the reply says 2 but carries three values, the last one "not
      // found". A count of 5 would be sent as 3.
      ULONG sent = count < tagCount ? count : tagCount;
      out.u32(wire ? sent : 0);
      KTRpcWriteValues(out, wire, tagCount);
      // Frees by the size the array was made with, not by the count that was sent.
      KTRpcFreeValues(wire, tagCount);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    case 21: {
      ULONG id = a.u(), tag = a.u();
      // The interface id is required here and is read without a presence marker.
      GUID* iface = a.refGuid();
      ULONG options = a.u(), flags = a.u();
      a.end();
      ULONG object = 0;
      HRESULT hr = KTMAPIPropOpenProperty_Direct(id, tag, iface, options, flags, &object);
      outs(out, {object}, hr);
      return true;
    }
    case 22: {
      ULONG id = a.u(), count = a.u();
      // Comes before the allocation that is sized by count, so a count refused here costs no
      // memory.
      in.expectCount(count, 12);
      KTRpcPropValue* wire = static_cast<KTRpcPropValue*>(KTRpcAlloc(sizeof(KTRpcPropValue) * (count ? count : 1)));
      // Counts the values read completely. If the third one throws, read is 2 and only the first
      // two are freed.
      ULONG read = 0;
      try {
        for (; read < count; ++read) KTRpcRead(in, wire[read]);
        // Inside the try, because a throw at this point must release the values as well.
        a.end();
      } catch (...) {
        KTRpcFreeValues(wire, read);
        throw;
      }
      SPropValue* values = nullptr;
      try {
        values = KTFromWireValues(wire, count);
      } catch (...) {
        KTRpcFreeValues(wire, count);
        throw;
      }
      // The wire values go before the operation runs, so the converted values may not point into
      // them.
      KTRpcFreeValues(wire, count);
      HRESULT hr = KTMAPIPropSetProps_Direct(id, count, values);
      // Needed whether or not the operation succeeded, as the converted values belong to this
      // routine.
      KTFreeCopiedValues(values, count);
      outs(out, {}, hr);
      return true;
    }
    case 23: {
      ULONG id = a.u();
      Tags tags(in);
      a.end();
      outs(out, {}, KTMAPIPropDeleteProps_Direct(id, tags.mapi));
      return true;
    }
    case 24: {
      ULONG id = a.u(), count = a.u();
      in.expectCount(count, 4);
      // Starts out all null, so freeNames can skip the names that were absent or not reached
      // before an exception.
      std::vector<KTRpcNameID*> wire(count, nullptr);
      auto freeNames = [&] {
        for (KTRpcNameID* n : wire)
          if (n) {
            KTRpcFreeContents(*n);
            std::free(n);
          }
      };
      std::vector<MAPINAMEID> names(count);
      std::vector<MAPINAMEID*> pointers(count, nullptr);
      ULONG flags = 0;
      try {
        for (ULONG i = 0; i < count; ++i) {
          // An absent name keeps its place: first and third present give pointers of {name, null,
          // name}, and the positions in the answer still fit the request.
          if (!in.presence()) continue;
          // Stored in the vector before it is filled, so freeNames also covers a name whose
          // reading fails halfway.
          wire[i] = static_cast<KTRpcNameID*>(KTRpcAlloc(sizeof(KTRpcNameID)));
          KTRpcRead(in, *wire[i]);
          // GUID and string are borrowed from the wire name and not copied. That is why freeNames
          // must wait until the operation has returned.
          names[i].lpguid = wire[i]->lpguid;
          names[i].ulKind = wire[i]->ulKind;
          // The kind says which member of the union holds the name, a number or a string.
          if (names[i].ulKind == MNID_ID) names[i].Kind.lID = wire[i]->Kind.lID;
          else names[i].Kind.lpwstrName = wire[i]->Kind.lpwstrName;
          // The address stays good because names got its full size at the start and does not grow.
          pointers[i] = &names[i];
        }
        flags = a.u();
        a.end();
      } catch (...) {
        freeNames();
        throw;
      }
      SPropTagArray* tags = nullptr;
      // With no names the operation gets an explicit null, since data() of an empty vector may or
      // may not be null.
      HRESULT hr = KTMAPIPropGetIDsFromNames_Direct(id, count, count ? pointers.data() : nullptr, flags, &tags);
      freeNames();
      KTRpcPropTagArray* w = nullptr;
      try {
        w = wireTagsFrom(tags);
      } catch (...) {
        KTCallMAPIFreeBuffer(tags);
        throw;
      }
      KTCallMAPIFreeBuffer(tags);
      KTRpcWriteUniqueTags(out, w);
      freeWireTags(w);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    case 25: case 29:
      compare(procedure, a, out);
      return true;
    case 27: {
      ULONG id = a.u();
      WCHAR* cls = a.wstr();
      ULONG flags = a.u();
      a.end();
      ULONG cb = 0;
      ENTRYID* entry = nullptr;
      WCHAR* explicitClass = nullptr;
      HRESULT hr = KTMsgStoreGetReceiveFolder_Direct(id, cls, flags, &cb, &entry, &explicitClass);
      // Writes straight from MAPI's buffer without a copy, so the buffers are given back only
      // after the last write.
      writeEntry(out, cb, entry);
      out.presence(explicitClass);
      if (explicitClass) out.wstring(explicitClass);
      KTCallMAPIFreeBuffer(entry);
      KTCallMAPIFreeBuffer(explicitClass);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    // The two share their reply, an entry id and the HRESULT. Only 30 has strings and flags on the
    // wire, so 31 must not try to read them.
    case 30: case 31: {
      ULONG id = a.u();
      WCHAR *name = nullptr, *type = nullptr, *address = nullptr;
      ULONG flags = 0;
      if (procedure == 30) {
        name = a.refWstr();
        type = a.refWstr();
        address = a.refWstr();
        flags = a.u();
      }
      a.end();
      ULONG cb = 0;
      ENTRYID* entry = nullptr;
      HRESULT hr = procedure == 30 ? KTAddrBookCreateOneOff_Direct(id, name, type, address, flags, &cb, &entry)
                                   : KTAddrBookGetPAB_Direct(id, &cb, &entry);
      writeEntry(out, cb, entry);
      KTCallMAPIFreeBuffer(entry);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    case 35: {
      ULONG id = a.u();
      GUID* iface = a.guid();
      ULONG flags = a.u();
      a.end();
      ULONG message = 0;
      HRESULT hr = KTMAPIFolderCreateMessage_Direct(id, iface, flags, &message);
      outs(out, {message}, hr);
      return true;
    }
    case 36: case 37: {
      ULONG id = a.u();
      SBinaryArray list{0, nullptr};
      KTRpcRead(in, list);
      // Releases the entry list on every way out from here, also when a later parameter fails to
      // read.
      struct Free {
        SBinaryArray& l;
        ~Free() { KTRpcFreeContents(l); }
      } hold{list};
      GUID* iface = nullptr;
      ULONG destination = 0;
      // Only the copy sends an interface and a destination, and they stand between the list and
      // the three numbers that both procedures have.
      if (procedure == 36) {
        iface = a.guid();
        destination = a.u();
      }
      ULONG ui = a.u(), progress = a.u(), flags = a.u();
      a.end();
      HRESULT hr = procedure == 36
                       ? KTMAPIFolderCopyMessages_Direct(id, &list, iface, destination, ui, progress, flags)
                       : KTMAPIFolderDeleteMessages_Direct(id, &list, ui, progress, flags);
      outs(out, {}, hr);
      return true;
    }
    case 38: {
      ULONG id = a.u(), type = a.u();
      // The name is required and the comment optional, hence the two different readers.
      WCHAR* name = a.refWstr();
      WCHAR* comment = a.wstr();
      GUID* iface = a.guid();
      ULONG flags = a.u();
      a.end();
      ULONG folder = 0;
      HRESULT hr = KTMAPIFolderCreateFolder_Direct(id, type, name, comment, iface, flags, &folder);
      outs(out, {folder}, hr);
      return true;
    }
    case 39: {
      ULONG id = a.u(), cb = a.u();
      ENTRYID* entry = a.bytes(cb);
      GUID* iface = a.guid();
      ULONG destination = a.u();
      WCHAR* name = a.wstr();
      ULONG ui = a.u(), progress = a.u(), flags = a.u();
      a.end();
      outs(out, {}, KTMAPIFolderCopyFolder_Direct(id, cb, entry, iface, destination, name, ui, progress, flags));
      return true;
    }
    case 40: {
      ULONG id = a.u(), cb = a.u();
      ENTRYID* entry = a.bytes(cb);
      ULONG ui = a.u(), progress = a.u(), flags = a.u();
      a.end();
      outs(out, {}, KTMAPIFolderDeleteFolder_Direct(id, cb, entry, ui, progress, flags));
      return true;
    }
    case 42: {
      ULONG id = a.u(), number = a.u();
      GUID* iface = a.guid();
      ULONG flags = a.u();
      a.end();
      ULONG attach = 0;
      HRESULT hr = KTMessageOpenAttach_Direct(id, number, iface, flags, &attach);
      outs(out, {attach}, hr);
      return true;
    }
    case 43: {
      ULONG id = a.u();
      GUID* iface = a.guid();
      ULONG flags = a.u();
      a.end();
      ULONG number = 0, attach = 0;
      HRESULT hr = KTMessageCreateAttach_Direct(id, iface, flags, &number, &attach);
      // The attachment's number goes out before the opened object.
      outs(out, {number, attach}, hr);
      return true;
    }
    case 44: {
      ULONG id = a.u(), number = a.u(), ui = a.u(), progress = a.u(), flags = a.u();
      a.end();
      outs(out, {}, KTMessageDeleteAttach_Direct(id, number, ui, progress, flags));
      return true;
    }
    case 46: {
      ULONG id = a.u();
      Tags tags(in);
      ULONG flags = a.u();
      a.end();
      outs(out, {}, KTMAPITableSetColumns_Direct(id, tags.mapi, flags));
      return true;
    }
    case 47: {
      ULONG id = a.u(), flags = a.u();
      a.end();
      SPropTagArray* columns = nullptr;
      HRESULT hr = KTMAPITableQueryColumns_Direct(id, flags, &columns);
      KTRpcPropTagArray* w = nullptr;
      try {
        // The same pattern as in 24: copy the tags, give MAPI's array back on both paths, then
        // write the copy.
        w = wireTagsFrom(columns);
      } catch (...) {
        KTCallMAPIFreeBuffer(columns);
        throw;
      }
      KTCallMAPIFreeBuffer(columns);
      KTRpcWriteUniqueTags(out, w);
      freeWireTags(w);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    case 48: {
      ULONG id = a.u(), flags = a.u();
      a.end();
      ULONG count = 0;
      HRESULT hr = KTMAPITableGetRowCount_Direct(id, flags, &count);
      outs(out, {count}, hr);
      return true;
    }
    case 49: {
      ULONG id = a.u();
      // The row count is signed in MAPI, where a negative one reads backwards. It crosses the wire
      // as 32 bits, so 0xFFFFFFFF turns back into -1 here.
      LONG count = static_cast<LONG>(a.u());
      ULONG flags = a.u();
      a.end();
      SRowSet* rows = nullptr;
      HRESULT hr = KTMAPITableQueryRows_Direct(id, count, flags, &rows);
      KTRpcRowSet* w = nullptr;
      try {
        w = wireRowsFrom(rows);
      } catch (...) {
        KTCallFreeProws(rows);
        throw;
      }
      // A row set needs the FreeProws call, because each row's properties are an allocation of
      // their own that freeing the outer block would miss.
      KTCallFreeProws(rows);
      KTRpcWriteUniqueRows(out, w);
      // The contents may be freed only if there is a set; the free() after it accepts null.
      if (w) KTRpcFreeContents(*w);
      std::free(w);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    case 52: {
      ULONG id = a.u(), helper = a.u(), flags = a.u();
      a.end();
      outs(out, {}, KTOlkAccountManagerInit_Direct(id, helper, flags));
      return true;
    }
    case 53: {
      ULONG id = a.u(), property = a.u();
      // Read between the property and the end of the parameters. Its destructor frees the
      // converted value after the reply is written.
      AccountValue value(in);
      a.end();
      ULONG account = 0;
      HRESULT hr = KTOlkAccountManagerFindAccount_Direct(id, property, &value.value, &account);
      outs(out, {account}, hr);
      return true;
    }
    case 54: {
      ULONG id = a.u(), number = a.u();
      a.end();
      outs(out, {}, KTOlkAccountManagerDeleteAccount_Direct(id, number));
      return true;
    }
    case 55: {
      ULONG id = a.u();
      // Category and type are both optional filters and may arrive as null.
      GUID* category = a.guid();
      GUID* type = a.guid();
      ULONG flags = a.u();
      a.end();
      ULONG enumerator = 0;
      HRESULT hr = KTOlkAccountManagerEnumerateAccounts_Direct(id, category, type, flags, &enumerator);
      outs(out, {enumerator}, hr);
      return true;
    }
    case 56: {
      ULONG id = a.u();
      a.end();
      ULONG count = 0;
      HRESULT hr = KTOlkEnumGetCount_Direct(id, &count);
      outs(out, {count}, hr);
      return true;
    }
    case 57: {
      ULONG id = a.u();
      a.end();
      outs(out, {}, KTOlkEnumReset_Direct(id));
      return true;
    }
    case 58: {
      ULONG id = a.u();
      a.end();
      ULONG account = 0;
      HRESULT hr = KTOlkEnumGetNext_Direct(id, &account);
      outs(out, {account}, hr);
      return true;
    }
    case 59: {
      ULONG id = a.u(), property = a.u();
      a.end();
      ACCT_VARIANT value;
      // If the call fails without touching the value, its type stays 0. That is neither a string
      // nor a binary, so nothing is freed below.
      std::memset(&value, 0, sizeof value);
      HRESULT hr = KTOlkAccountGetProp_Direct(id, property, &value);
      KTRpcAcctVariant w{};
      bool held = value.dwType == PT_UNICODE || value.dwType == PT_BINARY;
      // Taken before the conversion, so both paths can release it. For other types this pointer
      // means nothing, and held keeps it from being used.
      BYTE* block = value.dwType == PT_UNICODE ? reinterpret_cast<BYTE*>(value.Val.pwsz) : value.Val.bin.pb;
      try {
        w = KTToWireAccountValue(&value);
      } catch (...) {
        if (held && block) KTOlkAccountFreeMemory_Direct(id, block);
        throw;
      }
      // The block came from the account, so it goes back through that same account and not through
      // free().
      if (held && block) KTOlkAccountFreeMemory_Direct(id, block);
      KTRpcWriteUniqueAccountValue(out, &w);
      KTRpcFreeContents(w);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    case 60: {
      ULONG id = a.u(), property = a.u();
      AccountValue value(in);
      a.end();
      outs(out, {}, KTOlkAccountSetProp_Direct(id, property, &value.value));
      return true;
    }
    case 61: {
      ULONG id = a.u(), flags = a.u();
      a.end();
      outs(out, {}, KTOlkAccountSaveChanges_Direct(id, flags));
      return true;
    }
    case 62: {
      ULONG id = a.u(), count = a.u();
      a.end();
      // The buffer travels back whole, so its size is bounded as a frame.
      if (count > KTRpcMaxMessage / 2) throw KTRpcException(KT_RPC_X_BAD_STUB_DATA);
      // Zeroed, so what lies beyond the bytes read goes out as zeros and not as old memory. At
      // least one byte keeps data() usable when count is 0.
      std::vector<BYTE> buffer(count ? count : 1, 0);
      ULONG read = 0;
      HRESULT hr = KTStreamRead_Direct(id, buffer.data(), count, &read);
      // Keeps the reported length within the buffer, whatever the stream says.
      if (read > count) read = count;
      // All count bytes are sent, not just those read. With count 100 and 40 read, the reply holds
      // 100 bytes, then 40, then the HRESULT.
      out.bytes(buffer.data(), count);
      outs(out, {read}, hr);
      return true;
    }
    case 63: {
      ULONG id = a.u(), flags = a.u();
      a.end();
      // Zeroed, so a failed call that leaves it alone sends zeros and a null name.
      STATSTG s{};
      HRESULT hr = KTStreamStat_Direct(id, &s, flags);
      KTRpcStatStg w{};
      w.type = s.type;
      w.cbSize = s.cbSize.QuadPart;
      // A file time goes out as its two 32-bit halves, the low one first.
      w.mtime = {static_cast<LONG>(s.mtime.dwLowDateTime), static_cast<LONG>(s.mtime.dwHighDateTime)};
      w.ctime = {static_cast<LONG>(s.ctime.dwLowDateTime), static_cast<LONG>(s.ctime.dwHighDateTime)};
      w.atime = {static_cast<LONG>(s.atime.dwLowDateTime), static_cast<LONG>(s.atime.dwHighDateTime)};
      w.grfMode = s.grfMode;
      w.grfLocksSupported = s.grfLocksSupported;
      w.clsid = s.clsid;
      w.grfStateBits = s.grfStateBits;
      w.reserved = s.reserved;
      w.pwcsName = s.pwcsName;  // COM's block, written then given back
      KTRpcWrite(out, w);
      // Only after the write, since w merely borrows the name. For the same reason w's contents
      // are not freed like other wire values.
      CoTaskMemFree(s.pwcsName);
      out.u32(static_cast<std::uint32_t>(hr));
      return true;
    }
    default:
      // Nothing has been read or written at this point, so the caller can still deal with the
      // request. A number without a case, such as 51, ends here too.
      return false;
  }
}
