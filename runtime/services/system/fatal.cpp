// fatal:u: the game's own fatal error ends the program.
#include "host/log.h"
#include "services/system/system.h"

IpcService* fatal_open_service() { return ipc_service_create("fatal:u", fatal_handler, 0); }

u32 fatal_handler(IpcService*, IpcRequest* r) { fatal_error("The game called fatal:u (code %x)", hle_read_u32(r, 0)); }
