// The service manager and the fallback for names nobody serves.
#include "services/sm/sm.h"

#include <cstring>

#include "host/log.h"

KernelEvent* hle_event_applet_msg = nullptr;
KernelEvent* hle_event_launchable = nullptr;
KernelEvent* hle_event_res_change = nullptr;
KernelEvent* hle_event_audio_renderer = nullptr;

namespace {

constexpr u32 generic_name_size = 16;

// The 8-byte name at the start of the request's data, always terminated.
void service_name(const IpcRequest* r, char (&name)[9]) {
  std::memset(name, 0, sizeof name);
  for (u32 i = 0; i < 8; i++) name[i] = static_cast<char>(hle_read_u8(r, i));
}

u32 get_service_handle(IpcRequest* r) {
  char name[9];
  service_name(r, name);
  IpcService* service = sm_create_service(name);
  if (!service) {
    log_printf(0, "sm: service '%s' does not exist in Ambrelune: using a stub\n", name);
    service = hle_generic_service(name);
  }
  log_printf(1, "sm: GetServiceHandle(%s)\n", name);
  ipc_push_move_handle(r, ipc_session_create(service));
  return 0;
}

}  // namespace

IpcService* sm_open_service() { return ipc_service_create("sm:", sm_handler, 0); }

// TIPC requests carry the same command ids and the name at the same place.
u32 sm_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // Initialize
    case 2:  // RegisterService
    case 3:  // UnregisterService
    case 4:  // DetachClient
      return 0;
    case 1:
      return get_service_handle(r);
    default:
      return ipc_stub_handler(service, r);
  }
}

IpcService* hle_generic_service(const char* name) {
  IpcService* s = ipc_service_create(nullptr, hle_generic_handler, generic_name_size);
  char* kept = static_cast<char*>(s->state);
  std::strncpy(kept, name, generic_name_size - 1);
  s->name = kept;
  return s;
}

u32 hle_generic_handler(IpcService* service, IpcRequest* r) {
  if (ipc_stub_should_log(service->name, r->command))
    log_printf(0, "  [not implemented] %s cmd %u -> ok\n", service->name, r->command);
  return 0;
}
