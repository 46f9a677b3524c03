// apm: the performance mode and its sessions.
#include "services/apm/apm.h"

#include <atomic>

#include "core/settings.h"

namespace {

// GetPerformanceConfiguration's answer.
constexpr u32 performance_configuration = 0x20003;

}  // namespace

IpcService* apm_open_service() { return ipc_service_create("apm", apm_handler, 0); }

u32 apm_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // OpenSession
      // Each OpenSession creates a new object, whose commands go to apm_session_handler.
      ipc_push_out_object(r, ipc_service_create("apm:ISession", apm_session_handler, 0));
      return 0;
    case 1:  // GetPerformanceMode: 0 handheld, 1 docked
      // The setting is passed on unconverted, so it must already hold 0 or 1. Relaxed order is
      // enough because no other data is read on the strength of this value.
      hle_push_u32(r, static_cast<u32>(std::atomic_ref<i32>(settings.docked).load(std::memory_order_relaxed)));
      return 0;
    case 6:  // IsCpuOverclockEnabled
      hle_push_u8(r, 0);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 apm_session_handler(IpcService*, IpcRequest* r) {
  // Other commands succeed with no output, their input unread.
  if (r->command == 1) hle_push_u32(r, performance_configuration);
  return 0;
}
