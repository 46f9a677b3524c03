// ns: application management, answered by empty interfaces.
#include "services/system/system.h"

IpcService* ns_open_service() { return ipc_service_create("ns", ns_handler, 0); }

u32 ns_handler(IpcService*, IpcRequest* r) {
  const u32 c = r->command;
  if (c == 7988 || c == 7989 || c == 7991 || (c >= 7994 && c <= 7999))
    ipc_push_out_object(r, hle_empty_service("ns:sub"));
  return 0;
}
