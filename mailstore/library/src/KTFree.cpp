// The free functions: MAPI's or COM's own in direct mode, the heap's for the
// copies made in helper mode.
#include <cstdlib>

#include "KTLibraryState.hpp"
#include "common/KTConvert.hpp"
#include "common/KTMapiLoader.hpp"
#include "library/Feltrix.hpp"

namespace {

// Read at every free, so a block must go back under the mode it was made in: a heap copy handed to
// MAPI, or the reverse, would reach the wrong allocator.
bool helper() { return KTLibrary().helperMode; }

ULONG freeBlock(void* block) {
  if (!helper()) return KTCallMAPIFreeBuffer(block);
  std::free(block);
  return 0;
}

}  // namespace

// The count is passed on only in helper mode; in direct mode the array goes back to MAPI by its
// pointer alone.
extern "C" ULONG KTMAPIFreeSPropValueArrayBuffer(SPropValue* values, ULONG count) {
  if (!helper()) return KTCallMAPIFreeBuffer(values);
  KTFreeCopiedValues(values, count);
  return 0;
}

extern "C" ULONG KTMAPIFreeENTRYIDBuffer(ENTRYID* entryID) { return freeBlock(entryID); }
extern "C" ULONG KTMAPIFreeSPropTagArrayBuffer(SPropTagArray* tags) { return freeBlock(tags); }
extern "C" ULONG KTMAPIFreeWSTRBuffer(WCHAR* text) { return freeBlock(text); }

extern "C" void KTFreeProws(SRowSet* rows) {
  if (!helper()) return KTCallFreeProws(rows);
  KTFreeCopiedRows(rows);
}

extern "C" void KTCoTaskMemFree(void* block) {
  if (!helper()) return CoTaskMemFree(block);
  std::free(block);
}

// These overloads pick the exported function by pointer type; names with C linkage can't be
// overloaded, so each export has its own.
ULONG KTMAPIFreeBuffer(ENTRYID* entryID) { return KTMAPIFreeENTRYIDBuffer(entryID); }
ULONG KTMAPIFreeBuffer(SPropTagArray* tags) { return KTMAPIFreeSPropTagArrayBuffer(tags); }
ULONG KTMAPIFreeBuffer(WCHAR* text) { return KTMAPIFreeWSTRBuffer(text); }
ULONG KTMAPIFreeBuffer(SPropValue* values, ULONG count) { return KTMAPIFreeSPropValueArrayBuffer(values, count); }
