/*
 * Turns MAPI calls into requests over one shared binding and decodes the replies. A call checks
 * its required pointers, writes its arguments in a fixed order, sends them under a procedure
 * number and reads the outputs, followed by the result code where there is one. Outputs are built
 * in locals and reach the caller after the whole reply has been decoded, so an exception leaves
 * the caller's variables as they were. A failure code from the other side is an ordinary return
 * value, and the outputs are handed over with it.
 */
#include "common/KTRpcInterface.hpp"

#include <cstdlib>

// Must be set before a call is made; invoke throws an invalid-binding error while it is null.
KTRpcBinding* KTRpcImplicitHandle = nullptr;

namespace {

std::vector<std::uint8_t> invoke(std::uint32_t procedure, const KTWireWriter& in) {
  if (!KTRpcImplicitHandle) throw KTRpcException(KT_RPC_S_INVALID_BINDING);
  return KTRpcImplicitHandle->call(procedure, in.data());
}

// For pointers that may not be null. They carry no presence marker on the wire, unlike the
// optional ones, so a null could not be expressed.
void ref(const void* p) {
  if (!p) throw KTRpcException(KT_RPC_X_NULL_REF_POINTER);
}

long result(KTWireReader& r) {
  // Going through the 32-bit signed type keeps failure codes negative even where long has 64 bits:
  // 0x80004005 must not become a large positive number.
  long v = static_cast<LONG>(r.u32());
  r.end();
  return v;
}

// Yields null when the marker says nothing follows. If reading throws, the block is freed here,
// and the caller's variable is still null when its cleanup runs.
template <class T>
T* readUnique(KTWireReader& r) {
  if (!r.presence()) return nullptr;
  auto* v = static_cast<T*>(KTRpcAlloc(sizeof(T)));
  try {
    KTRpcRead(r, *v);
  } catch (...) {
    std::free(v);
    throw;
  }
  return v;
}

template <class T>
void freeUnique(T* v) {
  if (!v) return;
  // The contents go first, because the pointers to them lie in the block freed next.
  KTRpcFreeContents(*v);
  std::free(v);
}

// Decodes a reply; on a malformed one frees whatever it made.
template <class F, class C>
long decode(const std::vector<std::uint8_t>& reply, F&& f, C&& cleanup) {
  KTWireReader r(reply.data(), reply.size());
  try {
    f(r);
    // Read inside the try, so a reply that breaks off at the result code also frees the outputs
    // already made. For this, f has to store what it allocates where cleanup can see it.
    return result(r);
  } catch (...) {
    cleanup();
    throw;
  }
}

}  // namespace

// The marker is written even for null, which tells the reader whether an array follows.
void KTRpcWriteUniqueTags(KTWireWriter& w, const KTRpcPropTagArray* tags) {
  w.presence(tags);
  if (tags) KTRpcWrite(w, *tags);
}
void KTRpcWriteUniqueRows(KTWireWriter& w, const KTRpcRowSet* rows) {
  w.presence(rows);
  if (rows) KTRpcWrite(w, *rows);
}
void KTRpcWriteUniqueAccountValue(KTWireWriter& w, const KTRpcAcctVariant* value) {
  w.presence(value);
  if (value) KTRpcWrite(w, *value);
}

void KTRpcPing() {
  KTWireWriter in;
  auto reply = invoke(KTRpcProcPing, in);
  // No outputs and no result code are expected, so the reply is ended without reading anything.
  KTWireReader(reply.data(), reply.size()).end();
}

void KTRpcStopServer() {
  KTWireWriter in;
  auto reply = invoke(KTRpcProcStopServer, in);
  KTWireReader(reply.data(), reply.size()).end();
}

long KTRpcLoadMapiLibrary() {
  KTWireWriter in;
  auto reply = invoke(KTRpcProcLoadMapiLibrary, in);
  KTWireReader r(reply.data(), reply.size());
  return result(r);
}

void KTRpcUnloadMapiLibrary() {
  KTWireWriter in;
  auto reply = invoke(KTRpcProcUnloadMapiLibrary, in);
  KTWireReader(reply.data(), reply.size()).end();
}

long KTRpcOlkGetConcreteAccountHelper(const WCHAR* profileName, ULONG sessionId, ULONG* helperId) {
  ref(profileName);
  ref(helperId);
  KTWireWriter in;
  in.wstring(profileName);
  in.u32(sessionId);
  auto reply = invoke(KTRpcProcOlkGetConcreteAccountHelper, in);
  ULONG id = 0;
  // A plain number allocates nothing, hence the empty cleanup.
  long hr = decode(reply, [&](KTWireReader& r) { id = r.u32(); }, [] {});
  *helperId = id;
  return hr;
}

long KTRpcMAPIPropGetProps(ULONG id, const KTRpcPropTagArray* tags, ULONG flags, ULONG tagCount, ULONG* valueCount,
                           KTRpcPropValue** values) {
  ref(tags);
  ref(valueCount);
  ref(values);
  KTWireWriter in;
  in.u32(id);
  KTRpcWrite(in, *tags);
  in.u32(flags);
  in.u32(tagCount);
  auto reply = invoke(KTRpcProcMAPIPropGetProps, in);
  ULONG count = 0;
  KTRpcPropValue* got = nullptr;
  long hr = decode(
      reply,
      [&](KTWireReader& r) {
        count = r.u32();
        // Sized by the tag count, whatever the value count says.
        got = KTRpcReadValuesOrNone(r, tagCount);
      },
      [&] { KTRpcFreeValues(got, tagCount); });
  *valueCount = count;
  *values = got;
  return hr;
}

long KTRpcMAPIPropSetProps(ULONG id, ULONG valueCount, const KTRpcPropValue* values) {
  ref(values);
  KTWireWriter in;
  in.u32(id);
  // The count goes out twice, as the argument and again ahead of the array. Two values are sent as
  // id, 2, 2, value, value.
  in.u32(valueCount);
  in.u32(valueCount);
  for (ULONG i = 0; i < valueCount; ++i) KTRpcWrite(in, values[i]);
  auto reply = invoke(KTRpcProcMAPIPropSetProps, in);
  return decode(reply, [](KTWireReader&) {}, [] {});
}

long KTRpcMAPIPropGetIDsFromNames(ULONG id, ULONG nameCount, KTRpcNameID* const* names, ULONG flags,
                                  KTRpcPropTagArray** tags) {
  ref(names);
  ref(tags);
  KTWireWriter in;
  in.u32(id);
  in.u32(nameCount);
  in.u32(nameCount);
  for (ULONG i = 0; i < nameCount; ++i) {
    // Single entries may be null. The names {A, null} are sent as id, 2, 2, present, A, absent,
    // flags.
    in.presence(names[i]);
    if (names[i]) KTRpcWrite(in, *names[i]);
  }
  in.u32(flags);
  auto reply = invoke(KTRpcProcMAPIPropGetIDsFromNames, in);
  KTRpcPropTagArray* got = nullptr;
  long hr = decode(reply, [&](KTWireReader& r) { got = readUnique<KTRpcPropTagArray>(r); }, [&] { freeUnique(got); });
  *tags = got;
  return hr;
}

long KTRpcMsgStoreGetReceiveFolder(ULONG id, const WCHAR* messageClass, ULONG flags, ULONG* cbEntryID,
                                   BYTE** entryID, WCHAR** explicitClass) {
  ref(cbEntryID);
  ref(entryID);
  ref(explicitClass);
  KTWireWriter in;
  in.u32(id);
  // A null message class is allowed and travels as an absent marker.
  in.presence(messageClass);
  if (messageClass) in.wstring(messageClass);
  in.u32(flags);
  auto reply = invoke(KTRpcProcMsgStoreGetReceiveFolder, in);
  ULONG cb = 0;
  BYTE* eid = nullptr;
  WCHAR* cls = nullptr;
  long hr = decode(
      reply,
      [&](KTWireReader& r) {
        // The length comes before the bytes and is needed to read them; it is passed on even when
        // the entry ID is absent.
        cb = r.u32();
        if (r.presence()) eid = r.bytes(cb);
        if (r.presence()) cls = r.wstring();
      },
      [&] {
        // If reading the class fails, the entry ID already exists and must be freed. On success
        // both blocks, allocated for std::free, belong to the caller.
        std::free(eid);
        std::free(cls);
      });
  *cbEntryID = cb;
  *entryID = eid;
  *explicitClass = cls;
  return hr;
}

long KTRpcAddrBookGetPAB(ULONG id, ULONG* cbEntryID, BYTE** entryID) {
  ref(cbEntryID);
  ref(entryID);
  KTWireWriter in;
  in.u32(id);
  auto reply = invoke(KTRpcProcAddrBookGetPAB, in);
  ULONG cb = 0;
  BYTE* eid = nullptr;
  long hr = decode(
      reply,
      [&](KTWireReader& r) {
        cb = r.u32();
        if (r.presence()) eid = r.bytes(cb);
      },
      [&] { std::free(eid); });
  *cbEntryID = cb;
  *entryID = eid;
  return hr;
}

long KTRpcMAPITableQueryColumns(ULONG id, ULONG flags, KTRpcPropTagArray** columns) {
  ref(columns);
  KTWireWriter in;
  in.u32(id);
  in.u32(flags);
  auto reply = invoke(KTRpcProcMAPITableQueryColumns, in);
  KTRpcPropTagArray* got = nullptr;
  long hr = decode(reply, [&](KTWireReader& r) { got = readUnique<KTRpcPropTagArray>(r); }, [&] { freeUnique(got); });
  *columns = got;
  return hr;
}

long KTRpcMAPITableQueryRows(ULONG id, LONG rowCount, ULONG flags, KTRpcRowSet** rows) {
  ref(rows);
  KTWireWriter in;
  in.u32(id);
  // The cast keeps the bit pattern, so a negative count survives: -10 travels as 0xFFFFFFF6.
  in.u32(static_cast<std::uint32_t>(rowCount));
  in.u32(flags);
  auto reply = invoke(KTRpcProcMAPITableQueryRows, in);
  KTRpcRowSet* got = nullptr;
  long hr = decode(reply, [&](KTWireReader& r) { got = readUnique<KTRpcRowSet>(r); }, [&] { freeUnique(got); });
  *rows = got;
  return hr;
}

long KTRpcOlkAccountGetProp(ULONG id, ULONG property, KTRpcAcctVariant** value) {
  ref(value);
  KTWireWriter in;
  in.u32(id);
  in.u32(property);
  auto reply = invoke(KTRpcProcOlkAccountGetProp, in);
  KTRpcAcctVariant* got = nullptr;
  long hr = decode(reply, [&](KTWireReader& r) { got = readUnique<KTRpcAcctVariant>(r); }, [&] { freeUnique(got); });
  *value = got;
  return hr;
}

long KTRpcOlkAccountSetProp(ULONG id, ULONG property, const KTRpcAcctVariant* value) {
  // The value is written without a presence marker, unlike in KTRpcWriteUniqueAccountValue, so
  // null is refused here.
  ref(value);
  KTWireWriter in;
  in.u32(id);
  in.u32(property);
  KTRpcWrite(in, *value);
  auto reply = invoke(KTRpcProcOlkAccountSetProp, in);
  return decode(reply, [](KTWireReader&) {}, [] {});
}

long KTRpcStreamStat(ULONG id, KTRpcStatStg* statistics, ULONG flags) {
  ref(statistics);
  KTWireWriter in;
  in.u32(id);
  in.u32(flags);
  auto reply = invoke(KTRpcProcStreamStat, in);
  // Zeroed so that the cleanup finds null pointers if reading stops early. The final assignment
  // copies the structure, and what it points to then belongs to the caller.
  KTRpcStatStg got{};
  long hr = decode(reply, [&](KTWireReader& r) { KTRpcRead(r, got); }, [&] { KTRpcFreeContents(got); });
  *statistics = got;
  return hr;
}
