// caps: captures, taken and dropped.
#include "services/system/system.h"

IpcService* caps_open_service() { return ipc_service_create("caps", caps_handler, 0); }
u32 caps_handler(IpcService*, IpcRequest*) { return 0; }
