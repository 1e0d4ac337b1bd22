#pragma once
// The client side of the interface's procedures, sent over the implicit
// binding handle. Out structures come back in malloc'ed blocks that the
// caller owns (KTRpcFree... in KTRpcWire.hpp). Every procedure raises
// KTRpcException: a [ref] parameter given null (1780) and a value of a type
// without an arm (1733) before anything is sent; a gone server (1722); a
// malformed reply (1783).
#include "common/KTRpcRuntime.hpp"

// The implicit binding handle (none until StartClient makes it).
extern KTRpcBinding* KTRpcImplicitHandle;

enum KTRpcProcedure : std::uint32_t {
  KTRpcProcPing = 0,
  KTRpcProcStopServer = 1,
  KTRpcProcLoadMapiLibrary = 2,
  KTRpcProcUnloadMapiLibrary = 3,
  KTRpcProcMAPIPropGetProps = 20,
  KTRpcProcMAPIPropSetProps = 22,
  KTRpcProcMAPIPropGetIDsFromNames = 24,
  KTRpcProcMsgStoreGetReceiveFolder = 27,
  KTRpcProcAddrBookGetPAB = 31,
  KTRpcProcOlkGetConcreteAccountHelper = 10,
  KTRpcProcMAPITableQueryColumns = 47,
  KTRpcProcMAPITableQueryRows = 49,
  KTRpcProcOlkAccountGetProp = 59,
  KTRpcProcOlkAccountSetProp = 60,
  KTRpcProcStreamStat = 63,
};

void KTRpcPing();
void KTRpcStopServer();
long KTRpcLoadMapiLibrary();
void KTRpcUnloadMapiLibrary();
long KTRpcOlkGetConcreteAccountHelper(const WCHAR* profileName, ULONG sessionId, ULONG* helperId);
long KTRpcMAPIPropGetProps(ULONG id, const KTRpcPropTagArray* tags, ULONG flags, ULONG tagCount, ULONG* valueCount,
                           KTRpcPropValue** values);
long KTRpcMAPIPropSetProps(ULONG id, ULONG valueCount, const KTRpcPropValue* values);
long KTRpcMAPIPropGetIDsFromNames(ULONG id, ULONG nameCount, KTRpcNameID* const* names, ULONG flags,
                                  KTRpcPropTagArray** tags);
long KTRpcMsgStoreGetReceiveFolder(ULONG id, const WCHAR* messageClass, ULONG flags, ULONG* cbEntryID,
                                   BYTE** entryID, WCHAR** explicitClass);
long KTRpcAddrBookGetPAB(ULONG id, ULONG* cbEntryID, BYTE** entryID);
long KTRpcMAPITableQueryColumns(ULONG id, ULONG flags, KTRpcPropTagArray** columns);
long KTRpcMAPITableQueryRows(ULONG id, LONG rowCount, ULONG flags, KTRpcRowSet** rows);
long KTRpcOlkAccountGetProp(ULONG id, ULONG property, KTRpcAcctVariant** value);
long KTRpcOlkAccountSetProp(ULONG id, ULONG property, const KTRpcAcctVariant* value);
long KTRpcStreamStat(ULONG id, KTRpcStatStg* statistics, ULONG flags);

// Runs f; answers the code of the RPC exception it raised, or 0. Every
// other exception counts as a failed call (1726).
template <class F>
unsigned long KTRpcGuard(F&& f) {
  try {
    f();
    return 0;
  } catch (const KTRpcException& e) {
    return e.code() ? e.code() : 1726;
  } catch (...) {
    return 1726;
  }
}

// The reply bodies, for servers: what each procedure's out parameters and
// result look like on the wire.
void KTRpcWriteUniqueTags(KTWireWriter& w, const KTRpcPropTagArray* tags);
void KTRpcWriteUniqueRows(KTWireWriter& w, const KTRpcRowSet* rows);
void KTRpcWriteUniqueAccountValue(KTWireWriter& w, const KTRpcAcctVariant* value);
