// ngc:u: a word filter that finds nothing to mask.
#include "core/memory.h"
#include "services/system/system.h"

IpcService* ngc_open_service() { return ipc_service_create("ngc:u", ngc_handler, 0); }

u32 ngc_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetContentVersion
      hle_push_u32(r, 1);
      return 0;
    case 1:  // Check
      hle_push_u32(r, 0);
      return 0;
    case 2: {  // Mask: the text back as it came
      u64 in, in_size, out, out_size;
      ipc_get_in_buffer(r, 0, &in, &in_size);
      ipc_get_out_buffer(r, 0, &out, &out_size);
      if (in && out && !ipc_move_in_guest(out, in, in_size < out_size ? in_size : out_size))
        return result_invalid_address;
      hle_push_u32(r, 0);
      return 0;
    }
    default:
      return 0;
  }
}
