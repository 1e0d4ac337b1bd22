// The decoder of the interface's types against any bytes: the first byte
// picks the type, the rest is its encoding. Whatever it reads is freed; a
// refusal is an RPC exception and nothing else.
#include <cstddef>
#include <cstdint>

#include "common/KTConvert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  KTWireReader r(data + 1, size - 1);
  try {
    switch (data[0] % 7) {
      case 0: {
        KTRpcPropValue v{};
        KTRpcRead(r, v);
        SPropValue m{};
        KTCopyFromWire(v, m);
        KTFreeCopiedValue(m);
        KTRpcFreeContents(v);
        break;
      }
      case 1: {
        KTRpcRowSet v{};
        KTRpcRead(r, v);
        SRowSet* rows = KTFromWireRows(&v);
        KTFreeCopiedRows(rows);
        KTRpcFreeContents(v);
        break;
      }
      case 2: {
        KTRpcNameID v{};
        KTRpcRead(r, v);
        KTRpcFreeContents(v);
        break;
      }
      case 3: {
        KTRpcAcctVariant v{};
        KTRpcRead(r, v);
        ACCT_VARIANT a{};
        KTFromWireAccountValue(&v, &a);
        if (a.dwType == PT_UNICODE) std::free(a.Val.pwsz);
        if (a.dwType == PT_BINARY) std::free(a.Val.bin.pb);
        KTRpcFreeContents(v);
        break;
      }
      case 4: {
        KTRpcStatStg v{};
        KTRpcRead(r, v);
        KTRpcFreeContents(v);
        break;
      }
      case 5: {
        SBinaryArray v{};
        KTRpcRead(r, v);
        KTRpcFreeContents(v);
        break;
      }
      default: {
        std::uint32_t n = r.u32();
        KTRpcPropValue* v = KTRpcReadValuesOrNone(r, n > 64 ? 64 : n);
        KTRpcFreeValues(v, n > 64 ? 64 : n);
        break;
      }
    }
  } catch (const KTRpcException&) {
  }
  return 0;
}
