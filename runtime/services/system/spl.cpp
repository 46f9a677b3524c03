// spl: the security monitor's config and fixed "random" bytes.
#include "core/memory.h"
#include "services/system/system.h"

namespace {

// Fixed on purpose: runs repeat byte for byte.
constexpr u8 random_byte = 0x5A;

}  // namespace

IpcService* spl_open_service() { return ipc_service_create("spl:", spl_handler, 0); }

u32 spl_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetConfig
      hle_push_u64(r, 0);
      return 0;
    case 7: {  // GetRandomBytes
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      return ipc_fill_guest(address, size, random_byte) ? 0 : result_invalid_address;
    }
    default:
      return 0;
  }
}
