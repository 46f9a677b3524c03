// Stand-ins until the service families land: each registers its rows with
// factories of the row's object name that answer through the stub handler,
// so the registry's order is already the final one.
#include "host/log.h"
#include "kernel/kernel.h"
#include "services/services.h"
#include "services/sm/sm.h"

volatile u32 present_count = 0;
HostLock present_lock;

namespace {

IpcService* stand_in(const char* object) { return ipc_service_create(object, ipc_stub_handler, 0); }

// am's queue, until am lands.
HostLock applet_lock = {PTHREAD_MUTEX_INITIALIZER};
u32 applet_queue[64];
u32 applet_head = 0, applet_length = 0;

}  // namespace

IpcService* applet_oe_open_service() { return stand_in("appletOE"); }
IpcService* applet_ae_open_service() { return stand_in("appletAE"); }
IpcService* set_open_service() { return stand_in("set"); }
IpcService* set_sys_open_service() { return stand_in("set:sys"); }
IpcService* time_open_service() { return stand_in("time"); }
IpcService* acc_open_service() { return stand_in("acc:u0"); }
IpcService* apm_open_service() { return stand_in("apm"); }
IpcService* ro_open_service() { return stand_in("ldr:ro"); }
IpcService* lm_open_service() { return stand_in("lm"); }
IpcService* pctl_open_service() { return stand_in("pctl"); }
IpcService* nifm_open_service() { return stand_in("nifm"); }
IpcService* friend_open_service() { return stand_in("friend"); }
IpcService* ns_open_service() { return stand_in("ns"); }
IpcService* bsd_open_service() { return stand_in("bsd"); }
IpcService* ssl_open_service() { return stand_in("ssl"); }
IpcService* prepo_open_service() { return stand_in("prepo"); }
IpcService* psm_open_service() { return stand_in("psm"); }
IpcService* fatal_open_service() { return stand_in("fatal:u"); }
IpcService* csrng_open_service() { return stand_in("csrng"); }
IpcService* mm_open_service() { return stand_in("mm:u"); }
IpcService* nfp_open_service() { return stand_in("nfp:user"); }
IpcService* caps_open_service() { return stand_in("caps"); }
IpcService* bcat_open_service() { return stand_in("bcat"); }
IpcService* aoc_open_service() { return stand_in("aoc:u"); }
IpcService* irs_open_service() { return stand_in("irs"); }
IpcService* mii_open_service() { return stand_in("mii:u"); }
IpcService* ldn_open_service() { return stand_in("ldn:u"); }
IpcService* ectx_open_service() { return stand_in("ectx:aw"); }
IpcService* spl_open_service() { return stand_in("spl:"); }
IpcService* ngc_open_service() { return stand_in("ngc:u"); }

void hid_init() {
  sm_register_service("hid", [] { return stand_in("hid"); });
  sm_register_service("hid:sys", [] { return stand_in("hid:sys"); });
}

void fs_register_services() {
  sm_register_service("fsp-srv", [] { return stand_in("fsp-srv"); });
  for (const char* name : {"fsp-pr", "fsp-ldr"}) sm_register_service(name, [] { return stand_in("fsp-pr"); });
}

void vi_init() {
  for (const char* name : {"vi:u", "vi:s", "vi:m"}) sm_register_service(name, [] { return stand_in("vi"); });
}

void nvdrv_init() {
  for (const char* name : {"nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"})
    sm_register_service(name, [] { return stand_in("nvdrv"); });
}

void pl_register_services() {
  for (const char* name : {"pl:u", "pl:s"}) sm_register_service(name, [] { return stand_in("pl:u"); });
}

void fs_romfs_init() {}
void hid_update(const ControllerState&) {}
void vi_vsync_tick() {}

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
