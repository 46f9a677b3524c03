// ldn: local wireless, answered by an empty interface.
#include "services/system/system.h"

IpcService* ldn_open_service() { return ipc_service_create("ldn:u", ldn_handler, 0); }

u32 ldn_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 0) return ipc_answer_empty(service, r);
  ipc_push_out_object(r, hle_empty_service("IUserLocalCommunicationService"));  // CreateUserLocalCommunicationService
  return 0;
}
