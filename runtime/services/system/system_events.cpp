// The events the small services hand out.
#include "kernel/kernel.h"
#include "services/system/system.h"

void system_push_new_event(IpcRequest* r, const char* name, bool signaled) {
  KernelEvent* event = kernel_event_create(name, 0);
  if (signaled) kernel_event_signal(event);
  // The handle holds the only reference: closing it frees the event.
  ipc_push_copy_handle(r, hle_handle_create(&event->header));
}
