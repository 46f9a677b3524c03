// nfp and nfc: an NFC reader with no tag ever near it.
#include <atomic>

#include "core/memory.h"
#include "kernel/kernel.h"
#include "services/system/system.h"

namespace {

// The IUser object's 32 bytes. Guest threads may share one object, so
// every field is reached atomically.
struct NfpUser {
  u32 initialised;
  // Set only while initialised is 1; Initialize and Finalize both clear it.
  u32 detecting;
  KernelEvent* events[3];  // activate, deactivate, availability change; one reference each
};
// Two 4-byte flags and three 8-byte pointers make 8 + 24 = 32 bytes with no padding.
static_assert(sizeof(NfpUser) == 32);

constexpr u32 device_state_unavailable = 6;

NfpUser* user_of(IpcService* s) { return static_cast<NfpUser*>(s->state); }
u32 load(u32& field) { return std::atomic_ref<u32>(field).load(std::memory_order_relaxed); }
void store(u32& field, u32 value) { std::atomic_ref<u32>(field).store(value, std::memory_order_relaxed); }

// The slot's event, made on its first request.
KernelEvent* slot_event(NfpUser* user, u32 slot) {
  std::atomic_ref<KernelEvent*> ref(user->events[slot]);
  // Acquire pairs with the release in the exchange below, so a thread that sees the pointer also
  // sees a fully built event.
  KernelEvent* event = ref.load(std::memory_order_acquire);
  if (event) return event;
  KernelEvent* made = kernel_event_create("nfp", 0);
  // This reference belongs to the slot. It keeps the event alive when the game closes its handles,
  // until destroy_user drops it.
  kernel_object_retain(&made->header);
  if (ref.compare_exchange_strong(event, made, std::memory_order_acq_rel)) return made;
  // The failed exchange has loaded the winner's pointer into event, so the loser drops its own and
  // both threads return the same one.
  kernel_object_release(&made->header);  // another thread's came first
  return event;
}

void destroy_user(IpcService* s) {
  for (KernelEvent* event : user_of(s)->events)
    if (event) kernel_object_release(&event->header);
}

u32 list_devices(IpcRequest* r, NfpUser* user) {
  u64 address, size;
  ipc_get_out_buffer(r, 0, &address, &size);
  // One device entry takes 8 bytes. Without room for it, or before Initialize, the answer is a
  // count of zero with success.
  if (!load(user->initialised) || !address || size <= 7) {
    hle_push_u32(r, 0);
    return 0;
  }
  const u64 device = 0;
  // The entry is written before the count is pushed, so a bad address never comes with a count of
  // 1.
  if (!ipc_copy_to_guest(address, &device, sizeof device)) return result_invalid_address;
  hle_push_u32(r, 1);
  return 0;
}

}  // namespace

IpcService* nfp_open_service() { return ipc_service_create("nfp:user", nfp_handler, 0); }

IpcService* nfp_user_create() {
  IpcService* s = ipc_service_create("IUser", nfp_user_handler, sizeof(NfpUser));
  // Without this hook the slots' references would outlive the object.
  s->destroy = destroy_user;
  return s;
}

u32 nfp_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 0) return ipc_answer_empty(service, r);
  ipc_push_out_object(r, nfp_user_create());  // CreateUserInterface
  return 0;
}

u32 nfp_user_handler(IpcService* service, IpcRequest* r) {
  NfpUser* user = user_of(service);
  const u32 c = r->command;
  switch (c) {
    case 0:  // Initialize
      store(user->initialised, 1);
      store(user->detecting, 0);
      return 0;
    case 1:  // Finalize
      store(user->initialised, 0);
      store(user->detecting, 0);
      return 0;
    case 2:  // ListDevices
      return list_devices(r, user);
    case 3:  // StartDetection
    case 4:  // StopDetection
      // Before Initialize the request is ignored but still succeeds. Otherwise command 3 stores 1
      // and command 4 stores 0.
      if (load(user->initialised)) store(user->detecting, c == 3);
      return 0;
    case 17:  // AttachActivateEvent
    case 18:  // AttachDeactivateEvent
    case 23:  // AttachAvailabilityChangeEvent
      // Commands 17, 18 and 23 map to slots 0, 1 and 2. Repeated requests get new handles to the
      // same event.
      ipc_push_copy_handle(r, hle_handle_create(&slot_event(user, c == 23 ? 2 : c - 17)->header));
      return 0;
    case 19:  // GetState
      hle_push_u32(r, load(user->initialised));
      return 0;
    case 20:  // GetDeviceState
      // An initialised reader reports 0 when idle and 1 when detecting, and it stays at 1 because
      // no tag is ever found.
      hle_push_u32(r, load(user->initialised) ? load(user->detecting) : device_state_unavailable);
      return 0;
    case 21:
    case 22:
      hle_push_u32(r, 0);
      return 0;
    default:
      // Commands 5 to 16 and 24 fail for want of a device; other unlisted ones succeed without
      // data.
      return (c >= 5 && c <= 16) || c == 24 ? nfp_result_no_device : 0;
  }
}
