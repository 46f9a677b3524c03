// pctl: parental controls, with no restriction set.
#include "services/system/system.h"

// Answers parental control queries with constants through one stateless object made by the root
// handler. Commands are grouped by reply width, so a new one must join the group whose size its
// caller reads.
IpcService* pctl_open_service() { return ipc_service_create("pctl", pctl_handler, 0); }

u32 pctl_handler(IpcService* service, IpcRequest* r) {
  if (r->command > 1) return ipc_answer_empty(service, r);
  // CreateService, CreateServiceWithoutInitialize
  ipc_push_out_object(r, ipc_service_create("IParentalControlService", pctl_parental_control_service_handler, 0));
  return 0;
}

u32 pctl_parental_control_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 1018:
    case 1065:
      hle_push_u8(r, 1);
      return 0;
    case 1031:
    case 1403:
    case 1453:
    case 1473:
      hle_push_u8(r, 0);
      return 0;
    case 1032:
    case 1039:
      hle_push_u32(r, 0);
      return 0;
    case 1432:
    case 1433:
    case 1434:
    case 1457:
      // Nothing signals this event afterwards, so a wait on it lasts until the caller gives up.
      system_push_new_event(r, "pctl ev");
      return 0;
    default:
      return 0;
  }
}
