// ssl: contexts that do nothing.
#include "services/system/system.h"

// Creates a new empty context object for command 0 and passes other commands to the shared empty
// answer.
IpcService* ssl_open_service() { return ipc_service_create("ssl", ssl_handler, 0); }

u32 ssl_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 0) return ipc_answer_empty(service, r);
  ipc_push_out_object(r, hle_empty_service("ISslContext"));  // CreateContext
  return 0;
}
