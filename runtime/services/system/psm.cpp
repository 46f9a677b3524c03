// psm: the PC's battery as the console's.
#include "host/host.h"
#include "services/system/system.h"

// Reports the host's battery level and power source, read anew for each query, and opens sessions
// whose state-change event is never signaled here.
IpcService* psm_open_service() { return ipc_service_create("psm", psm_handler, 0); }

u32 psm_handler(IpcService*, IpcRequest* r) {
  // If host_battery_status leaves these alone, the game sees a full battery on mains power.
  i32 percent = 100, on_ac = 1;
  switch (r->command) {
    case 0:  // GetBatteryChargePercentage
      host_battery_status(&percent, &on_ac);
      hle_push_u32(r, static_cast<u32>(percent));
      return 0;
    case 1:  // GetChargerType
      host_battery_status(&percent, &on_ac);
      // Any nonzero value becomes 1.
      hle_push_u32(r, on_ac ? 1 : 0);
      return 0;
    case 4:
    case 5:
      hle_push_u8(r, 0);
      return 0;
    case 7:  // OpenSession
      ipc_push_out_object(r, ipc_service_create("IPsmSession", psm_session_handler, 0));
      return 0;
    default:
      return 0;
  }
}

u32 psm_session_handler(IpcService*, IpcRequest* r) {
  if (r->command == 0) system_push_new_event(r, "psm");  // BindStateChangeEvent
  return 0;
}
