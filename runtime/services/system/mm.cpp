// mm:u: multimedia clock requests, always granted.
#include "services/system/system.h"

IpcService* mm_open_service() { return ipc_service_create("mm:u", mm_handler, 0); }

u32 mm_handler(IpcService*, IpcRequest* r) {
  if (r->command == 4 || r->command == 6) hle_push_u32(r, 1);
  return 0;
}
