#pragma once
// "apm", "apm:p" and "apm:am": the performance mode, which follows the
// `docked` setting at each call.
#include "ipc/ipc.h"

IpcService* apm_open_service();
u32 apm_handler(IpcService* service, IpcRequest* request);
u32 apm_session_handler(IpcService* service, IpcRequest* request);
