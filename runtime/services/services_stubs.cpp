// Stand-ins until the service families land: each registers its rows with
// factories of the row's object name that answer through the stub handler,
// so the registry's order is already the final one.
#include "host/log.h"
#include "kernel/kernel.h"
#include "services/services.h"
#include "services/sm/sm.h"

namespace {

IpcService* stand_in(const char* object) { return ipc_service_create(object, ipc_stub_handler, 0); }

// am's queue, until am lands.
HostLock applet_lock = {PTHREAD_MUTEX_INITIALIZER};
u32 applet_queue[64];
u32 applet_head = 0, applet_length = 0;

}  // namespace

IpcService* applet_oe_open_service() { return stand_in("appletOE"); }
IpcService* applet_ae_open_service() { return stand_in("appletAE"); }
IpcService* ro_open_service() { return stand_in("ldr:ro"); }

void fs_register_services() {
  sm_register_service("fsp-srv", [] { return stand_in("fsp-srv"); });
  for (const char* name : {"fsp-pr", "fsp-ldr"}) sm_register_service(name, [] { return stand_in("fsp-pr"); });
}

void nvdrv_init() {
  for (const char* name : {"nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"})
    sm_register_service(name, [] { return stand_in("nvdrv"); });
}

void fs_romfs_init() {}

void applet_push_message(u32 message) {
  host_lock(&applet_lock);
  if (applet_length < sizeof applet_queue / sizeof applet_queue[0])
    applet_queue[(applet_head + applet_length++) % (sizeof applet_queue / sizeof applet_queue[0])] = message;
  host_unlock(&applet_lock);
  if (hle_event_applet_msg) kernel_event_signal(hle_event_applet_msg);
}

bool applet_pop_message(u32* message) {
  host_lock(&applet_lock);
  const bool any = applet_length > 0;
  if (any) {
    *message = applet_queue[applet_head];
    applet_head = (applet_head + 1) % (sizeof applet_queue / sizeof applet_queue[0]);
    applet_length--;
  }
  host_unlock(&applet_lock);
  return any;
}
