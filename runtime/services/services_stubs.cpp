// Stand-ins until the service families land: each registers its rows with
// factories of the row's object name that answer through the stub handler,
// so the registry's order is already the final one.
#include "host/log.h"
#include "kernel/kernel.h"
#include "services/services.h"
#include "services/sm/sm.h"

namespace {

IpcService* stand_in(const char* object) { return ipc_service_create(object, ipc_stub_handler, 0); }

}  // namespace

void nvdrv_init() {
  for (const char* name : {"nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"})
    sm_register_service(name, [] { return stand_in("nvdrv"); });
}
