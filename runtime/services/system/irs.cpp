// irs: an IR camera whose memory never changes.
#include "kernel/kernel.h"
#include "services/system/system.h"

namespace {

constexpr u64 irs_memory_size = 0x8000;

}  // namespace

IpcService* irs_open_service() { return ipc_service_create("irs", irs_handler, 0); }

u32 irs_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 303:
    case 304:
      // A new block per request, owned by its handle alone.
      ipc_push_copy_handle(r, hle_handle_create(&kernel_shmem_create(irs_memory_size, "irs")->header));
      return 0;
    case 311:  // GetNpadIrCameraHandle
      hle_push_u32(r, 0);
      return 0;
    default:
      return 0;
  }
}
