// prepo: play reports, taken and dropped.
#include "services/system/system.h"

IpcService* prepo_open_service() { return ipc_service_create("prepo", prepo_handler, 0); }
u32 prepo_handler(IpcService*, IpcRequest*) { return 0; }
