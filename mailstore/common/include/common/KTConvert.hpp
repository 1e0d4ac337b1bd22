#pragma once
// The copies between the caller's MAPI shapes and the wire shapes, each in
// plain heap blocks (malloc/free), and the frees of those copies. Values
// are copied by their type (the low 16 bits of the tag); a type without a
// wire arm is copied as its tag alone, and the codec then refuses it.
#include "common/KTRpcWire.hpp"

// Caller's shapes to wire shapes (made before a procedure, freed after).
KTRpcPropTagArray KTToWireTags(const SPropTagArray* tags);
KTRpcPropValue* KTToWireValues(const SPropValue* values, ULONG count);
KTRpcNameID** KTToWireNames(MAPINAMEID* const* names, ULONG count);
void KTFreeWireNames(KTRpcNameID** names, ULONG count);
SBinaryArray KTCopyBinaryArray(const SBinaryArray* list);  // a deep copy
void KTFreeBinaryArray(SBinaryArray& list);
KTRpcAcctVariant KTToWireAccountValue(const ACCT_VARIANT* value);

// Wire shapes to the caller's (made after a procedure; the caller frees
// them through the library's free functions).
SPropValue* KTFromWireValues(const KTRpcPropValue* values, ULONG count);
// GetProps' reply: its array is sized by the tag count, so a larger value
// count in the reply is cut to it (*count says how many were made).
SPropValue* KTFromWireGetPropsValues(const KTRpcPropValue* values, ULONG replyCount, ULONG tagCount, ULONG* count);
SPropTagArray* KTFromWireTags(const KTRpcPropTagArray* tags);
SRowSet* KTFromWireRows(const KTRpcRowSet* rows);
void KTFromWireAccountValue(const KTRpcAcctVariant* wire, ACCT_VARIANT* value);

// The frees of the helper-mode copies.
void KTFreeCopiedValue(SPropValue& value);
void KTFreeCopiedValues(SPropValue* values, ULONG count);
void KTFreeCopiedRows(SRowSet* rows);

// MAPI property value <-> wire value, one each (the helper's converters).
void KTCopyToWire(const SPropValue& from, KTRpcPropValue& to);
void KTCopyFromWire(const KTRpcPropValue& from, SPropValue& to);
