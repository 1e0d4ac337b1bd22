// The helper's routines of the MAPI and account procedures against any
// request body, with no MAPI loaded and an empty object table: whatever a
// routine reads is freed, a refusal is an RPC exception and nothing else.
// The first byte picks the procedure (8 to 63).
#include <cstddef>
#include <cstdint>
#include <new>

#include "KTHelperRoutines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t procedure = 8 + data[0] % 56;
  // The account manager's creation reads the registry: not here.
  if (procedure == 11) return 0;
  KTWireReader in(data + 1, size - 1);
  KTWireWriter out;
  try {
    KTHelperMapiDispatch(procedure, in, out);
  } catch (const KTRpcException&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
