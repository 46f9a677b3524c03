// bsd: sockets, none of which can be made.
#include "services/system/system.h"

namespace {

constexpr u32 socket_errno = 106;  // what every other call sets as its error number

}  // namespace

IpcService* bsd_open_service() { return ipc_service_create("bsd", bsd_handler, 0); }

u32 bsd_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // RegisterClient
      hle_push_u32(r, 0);
      return 0;
    case 1:  // StartMonitoring
      return 0;
    default:
      hle_push_u32(r, 0xFFFFFFFF);  // -1
      hle_push_u32(r, socket_errno);
      return 0;
  }
}
