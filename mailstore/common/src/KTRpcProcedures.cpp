/*
 * Turns remote MAPI and account-manager calls into numbered procedure calls over the binding in
 * KTRpcImplicitHandle. A wrapper checks its required pointers, encodes its arguments in wire order
 * through In and hands the bytes to send; outs, none or the wrapper itself then decodes the reply.
 * Two kinds of failure stay apart: null required pointers, transport trouble and malformed replies
 * throw KTRpcException, while the remote routine's own result, where it has one, is the return
 * value. The binding must be set before the first call.
 */
#include "common/KTRpcProcedures.hpp"

#include <cstdlib>
#include <initializer_list>

namespace {

// Guards pointers that may not be null. It runs before send, so a bad argument never reaches the
// server.
void ref(const void* p) {
  if (!p) throw KTRpcException(KT_RPC_X_NULL_REF_POINTER);
}

// The request body being built. The methods return *this so that a wrapper can chain its
// arguments, and the order of the chain is the order on the wire. A temporary In() lives until the
// full expression ends, which covers the send inside outs or none.
struct In {
  KTWireWriter w;
  In& u(ULONG v) {
    w.u32(v);
    return *this;
  }
  In& guid(const GUID* g) {  // [unique]
    w.presence(g);
    if (g) w.guid(*g);
    return *this;
  }
  // Writes no presence word, unlike guid(), so swapping one for the other changes the layout the
  // server has to read.
  In& refGuid(const GUID* g) {
    ref(g);
    w.guid(*g);
    return *this;
  }
  // Callers put cb on the wire with u() first, and w.bytes writes it again as the array's own
  // count. With cb 2 and a non-null p the wire holds 2, 1, 2 and the two bytes; with a null p it
  // holds cb and 0.
  In& bytes(ULONG cb, const BYTE* p) {  // [unique] cb bytes
    w.presence(p);
    if (p) w.bytes(p, cb);
    return *this;
  }
  // A null p is refused even when cb is 0.
  In& refBytes(ULONG cb, const BYTE* p) {
    ref(p);
    w.bytes(p, cb);
    return *this;
  }
  In& wstr(const WCHAR* s) {  // [unique]
    w.presence(s);
    if (s) w.wstring(s);
    return *this;
  }
  In& refWstr(const WCHAR* s) {
    ref(s);
    w.wstring(s);
    return *this;
  }
};

std::vector<std::uint8_t> send(std::uint32_t procedure, const In& in) {
  if (!KTRpcImplicitHandle) throw KTRpcException(KT_RPC_S_INVALID_BINDING);
  return KTRpcImplicitHandle->call(procedure, in.w.data());
}

// A reply of plain 32-bit outs then the result; the outs are written only
// when the whole reply reads.
long outs(std::uint32_t procedure, const In& in, std::initializer_list<ULONG*> out) {
  // All out pointers are checked before sending, so a null one cannot leave the remote call done
  // and its answer lost.
  for (ULONG* o : out) ref(o);
  auto reply = send(procedure, in);
  KTWireReader r(reply.data(), reply.size());
  std::vector<ULONG> got;
  // The values wait in got because a short reply can still throw here or at end(). For two outs
  // the reply is 12 bytes: first out, second out, result.
  for (std::size_t i = 0; i < out.size(); ++i) got.push_back(r.u32());
  // The cast through LONG keeps the sign where long is 64 bits wide: 0x80004005 becomes
  // -2147467259, not a large positive number.
  long result = static_cast<LONG>(r.u32());
  r.end();
  std::size_t i = 0;
  for (ULONG* o : out) *o = got[i++];
  return result;
}

// For procedures with no result at all: the reply body must be empty, and a single stray byte
// throws.
void none(std::uint32_t procedure, const In& in) {
  auto reply = send(procedure, in);
  KTWireReader(reply.data(), reply.size()).end();
}

}  // namespace

void KTRpcSetMAPICrashRecoveryOnSignalEnabled(LONG enabled) { none(4, In().u(static_cast<ULONG>(enabled))); }

long KTRpcMAPIInitialize(const MAPIINIT_0* init) {
  ref(init);
  // In is a named variable here because KTRpcWrite appends to its writer directly and cannot be
  // part of a chain.
  In in;
  KTRpcWrite(in.w, *init);
  // With no outs the reply is just the four-byte result.
  return outs(5, in, {});
}

void KTRpcMAPIUninitialize() { none(6, In()); }
void KTRpcMAPICrashRecovery(ULONG flags) { none(7, In().u(flags)); }

long KTRpcMAPILogonEx(ULONG uiParam, const WCHAR* profile, const WCHAR* password, ULONG flags, ULONG* sessionId) {
  return outs(8, In().u(uiParam).wstr(profile).wstr(password).u(flags), {sessionId});
}

long KTRpcMAPIAdminProfiles(ULONG flags, ULONG* adminId) { return outs(9, In().u(flags), {adminId}); }
long KTRpcOlkGetAccountManager(ULONG* managerId) { return outs(11, In(), {managerId}); }
long KTRpcUnknownAddRef(ULONG id) { return outs(12, In().u(id), {}); }
long KTRpcUnknownRelease(ULONG id) { return outs(13, In().u(id), {}); }

long KTRpcMAPISessionGetMsgStoresTable(ULONG id, ULONG flags, ULONG* tableId) {
  return outs(14, In().u(id).u(flags), {tableId});
}

long KTRpcMAPISessionOpenMsgStore(ULONG id, ULONG uiParam, ULONG cbEntryID, const BYTE* entryID, const GUID* iface,
                                  ULONG flags, ULONG* storeId) {
  // The entry ID is required here, so it goes without a presence word; KTRpcOpenEntry sends its
  // entry ID as an optional one.
  return outs(15, In().u(id).u(uiParam).u(cbEntryID).refBytes(cbEntryID, entryID).guid(iface).u(flags), {storeId});
}

long KTRpcMAPISessionOpenAddressBook(ULONG id, ULONG uiParam, const GUID* iface, ULONG flags, ULONG* addrBookId) {
  return outs(16, In().u(id).u(uiParam).guid(iface).u(flags), {addrBookId});
}

long KTRpcOpenEntry(std::uint32_t procedure, ULONG id, ULONG cbEntryID, const BYTE* entryID, const GUID* iface,
                    ULONG flags, ULONG* objectType, ULONG* objectId) {
  // These four procedures share one argument and reply layout, so the caller picks the number.
  // Another number would send bytes laid out for a different routine, hence the check before
  // anything is encoded.
  if (procedure != 17 && procedure != 26 && procedure != 28 && procedure != 34)
    throw KTRpcException(KT_RPC_S_PROCNUM_OUT_OF_RANGE);
  return outs(procedure, In().u(id).u(cbEntryID).bytes(cbEntryID, entryID).guid(iface).u(flags),
              {objectType, objectId});
}

long KTRpcMAPISessionLogoff(ULONG id, ULONG uiParam, ULONG flags, ULONG reserved) {
  return outs(18, In().u(id).u(uiParam).u(flags).u(reserved), {});
}

long KTRpcMAPIPropSaveChanges(ULONG id, ULONG flags) { return outs(19, In().u(id).u(flags), {}); }

long KTRpcMAPIPropOpenProperty(ULONG id, ULONG tag, const GUID* iface, ULONG options, ULONG flags, ULONG* objectId) {
  // The interface GUID is mandatory for this call, while the other wrappers that take one accept
  // null.
  return outs(21, In().u(id).u(tag).refGuid(iface).u(options).u(flags), {objectId});
}

long KTRpcMAPIPropDeleteProps(ULONG id, const KTRpcPropTagArray* tags) {
  ref(tags);
  In in;
  in.u(id);
  KTRpcWrite(in.w, *tags);
  return outs(23, in, {});
}

long KTRpcCompareEntryIDs(std::uint32_t procedure, ULONG id, ULONG cb1, const BYTE* entryID1, ULONG cb2,
                          const BYTE* entryID2, ULONG flags, ULONG* result) {
  // Both procedures compare two optional entry IDs, each sent as size, presence word and counted
  // bytes.
  if (procedure != 25 && procedure != 29) throw KTRpcException(KT_RPC_S_PROCNUM_OUT_OF_RANGE);
  return outs(procedure, In().u(id).u(cb1).bytes(cb1, entryID1).u(cb2).bytes(cb2, entryID2).u(flags), {result});
}

long KTRpcAddrBookCreateOneOff(ULONG id, const WCHAR* name, const WCHAR* addressType, const WCHAR* address,
                               ULONG flags, ULONG* cbEntryID, BYTE** entryID) {
  ref(cbEntryID);
  ref(entryID);
  // Not done through outs, because the reply carries a byte array: size, presence word, counted
  // bytes, then the result.
  auto reply = send(30, In().u(id).refWstr(name).refWstr(addressType).refWstr(address).u(flags));
  KTWireReader r(reply.data(), reply.size());
  ULONG cb = 0;
  BYTE* eid = nullptr;
  try {
    cb = r.u32();
    // bytes() checks that the array's own count equals cb and returns a new block, or null when cb
    // is 0. On success the caller owns it and releases it with std::free.
    if (r.presence()) eid = r.bytes(cb);
    long result = static_cast<LONG>(r.u32());
    r.end();
    *cbEntryID = cb;
    *entryID = eid;
    return result;
  } catch (...) {
    // The result or the end check can fail after the array was allocated; the caller's outs are
    // still untouched then, so the block has no other owner.
    std::free(eid);
    throw;
  }
}

long KTRpcGetTable(std::uint32_t procedure, ULONG id, ULONG flags, ULONG* tableId) {
  // The procedures here take an object id and flags and give back a table id; 14 is also what
  // KTRpcMAPISessionGetMsgStoresTable sends.
  if (procedure != 14 && procedure != 32 && procedure != 33 && procedure != 41 && procedure != 45 && procedure != 50)
    throw KTRpcException(KT_RPC_S_PROCNUM_OUT_OF_RANGE);
  return outs(procedure, In().u(id).u(flags), {tableId});
}

long KTRpcMAPIFolderCreateMessage(ULONG id, const GUID* iface, ULONG flags, ULONG* messageId) {
  return outs(35, In().u(id).guid(iface).u(flags), {messageId});
}

long KTRpcMAPIFolderCopyMessages(ULONG id, const SBinaryArray* messages, const GUID* iface, ULONG destinationId,
                                 ULONG uiParam, ULONG progressId, ULONG flags) {
  ref(messages);
  In in;
  in.u(id);
  KTRpcWrite(in.w, *messages);
  // The remaining arguments must follow the message array, so the chain resumes only after
  // KTRpcWrite.
  in.guid(iface).u(destinationId).u(uiParam).u(progressId).u(flags);
  return outs(36, in, {});
}

long KTRpcMAPIFolderDeleteMessages(ULONG id, const SBinaryArray* messages, ULONG uiParam, ULONG progressId,
                                   ULONG flags) {
  ref(messages);
  In in;
  in.u(id);
  KTRpcWrite(in.w, *messages);
  in.u(uiParam).u(progressId).u(flags);
  return outs(37, in, {});
}

long KTRpcMAPIFolderCreateFolder(ULONG id, ULONG folderType, const WCHAR* name, const WCHAR* comment,
                                 const GUID* iface, ULONG flags, ULONG* folderId) {
  // The name is required, the comment may be null.
  return outs(38, In().u(id).u(folderType).refWstr(name).wstr(comment).guid(iface).u(flags), {folderId});
}

long KTRpcMAPIFolderCopyFolder(ULONG id, ULONG cbEntryID, const BYTE* entryID, const GUID* iface,
                               ULONG destinationId, const WCHAR* newName, ULONG uiParam, ULONG progressId,
                               ULONG flags) {
  // A null newName is sent as absent, which the server can tell from an empty string.
  return outs(39,
              In().u(id).u(cbEntryID).bytes(cbEntryID, entryID).guid(iface).u(destinationId).wstr(newName).u(uiParam)
                  .u(progressId).u(flags),
              {});
}

long KTRpcMAPIFolderDeleteFolder(ULONG id, ULONG cbEntryID, const BYTE* entryID, ULONG uiParam, ULONG progressId,
                                 ULONG flags) {
  return outs(40, In().u(id).u(cbEntryID).bytes(cbEntryID, entryID).u(uiParam).u(progressId).u(flags), {});
}

long KTRpcMessageOpenAttach(ULONG id, ULONG number, const GUID* iface, ULONG flags, ULONG* attachId) {
  return outs(42, In().u(id).u(number).guid(iface).u(flags), {attachId});
}

long KTRpcMessageCreateAttach(ULONG id, const GUID* iface, ULONG flags, ULONG* number, ULONG* attachId) {
  // The list order is the reply order: attachment number first, then the object id.
  return outs(43, In().u(id).guid(iface).u(flags), {number, attachId});
}

long KTRpcMessageDeleteAttach(ULONG id, ULONG number, ULONG uiParam, ULONG progressId, ULONG flags) {
  return outs(44, In().u(id).u(number).u(uiParam).u(progressId).u(flags), {});
}

long KTRpcMAPITableSetColumns(ULONG id, const KTRpcPropTagArray* columns, ULONG flags) {
  ref(columns);
  In in;
  in.u(id);
  KTRpcWrite(in.w, *columns);
  in.u(flags);
  return outs(46, in, {});
}

long KTRpcMAPITableGetRowCount(ULONG id, ULONG flags, ULONG* count) { return outs(48, In().u(id).u(flags), {count}); }

long KTRpcOlkConcreteAccountHelperQueryAbstractInterface(ULONG id, ULONG* helperId) {
  return outs(51, In().u(id), {helperId});
}

long KTRpcOlkAccountManagerInit(ULONG id, ULONG helperId, ULONG flags) {
  return outs(52, In().u(id).u(helperId).u(flags), {});
}

long KTRpcOlkAccountManagerFindAccount(ULONG id, ULONG property, const KTRpcAcctVariant* value, ULONG* accountId) {
  ref(value);
  In in;
  in.u(id).u(property);
  // Throws for a variant type that has no wire form, before anything is sent.
  KTRpcWrite(in.w, *value);
  return outs(53, in, {accountId});
}

long KTRpcOlkAccountManagerDeleteAccount(ULONG id, ULONG number) { return outs(54, In().u(id).u(number), {}); }

long KTRpcOlkAccountManagerEnumerateAccounts(ULONG id, const GUID* category, const GUID* type, ULONG flags,
                                             ULONG* enumId) {
  return outs(55, In().u(id).guid(category).guid(type).u(flags), {enumId});
}

long KTRpcOlkEnumGetCount(ULONG id, ULONG* count) { return outs(56, In().u(id), {count}); }
long KTRpcOlkEnumReset(ULONG id) { return outs(57, In().u(id), {}); }
long KTRpcOlkEnumGetNext(ULONG id, ULONG* accountId) { return outs(58, In().u(id), {accountId}); }
long KTRpcOlkAccountSaveChanges(ULONG id, ULONG flags) { return outs(61, In().u(id).u(flags), {}); }

long KTRpcStreamRead(ULONG id, BYTE* buffer, ULONG byteCount, ULONG* bytesRead) {
  ref(buffer);
  ref(bytesRead);
  auto reply = send(62, In().u(id).u(byteCount));
  KTWireReader r(reply.data(), reply.size());
  // The reply holds the full byteCount bytes however many were read, so a count that differs from
  // the request is malformed. Nothing is allocated if this throws, which is why it stands outside
  // the try.
  BYTE* got = r.bytes(byteCount);
  try {
    ULONG read = r.u32();
    long result = static_cast<LONG>(r.u32());
    r.end();
    // The caller's buffer is touched only once the whole reply has been checked. With byteCount 0,
    // got is null and the copy is skipped.
    if (byteCount) std::memcpy(buffer, got, byteCount);
    std::free(got);
    *bytesRead = read;
    return result;
  } catch (...) {
    std::free(got);
    throw;
  }
}
