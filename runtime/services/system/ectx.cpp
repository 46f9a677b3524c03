// ectx: error context, taken and dropped.
#include "services/system/system.h"

IpcService* ectx_open_service() { return ipc_service_create("ectx:aw", ectx_handler, 0); }
u32 ectx_handler(IpcService*, IpcRequest*) { return 0; }
