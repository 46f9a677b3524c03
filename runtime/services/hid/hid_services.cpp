// The "hid" and "hid:sys" services and the objects they hand out.
#include <cstring>

#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "services/hid/hid.h"
#include "services/hid/hid_internal.h"

namespace {

// Answers the game's hid commands by number: hid_handler first screens out those whose reply is
// empty or a single zero byte, then switches over the rest and leaves unmatched ones to
// ipc_stub_handler. Command 0 hands out an object whose own command 0 gives a handle to the shared
// memory hid_update fills. The style set, style events and kept values live in hid_state and are
// changed under its lock. hid_init ties this together and registers the services last.
constexpr u32 npad_id_handheld = 32;
constexpr u32 npad_id_other = 16;

bool between(u32 command, u32 low, u32 high) { return command >= low && command <= high; }

// Commands the game sends at start-up whose answer carries nothing.
bool answers_nothing(u32 c) {
  // hid_handler asks this before its own switch, so a command listed here never reaches a case
  // there; to give one a real answer, remove it from this list too.
  switch (c) {
    case 1: case 11: case 21: case 31: case 32: case 51: case 56: case 60: case 61: case 91: case 107:
    case 109: case 201: case 204: case 206: case 207: case 209: case 210: case 212: case 1002: case 1004:
    // Configuration the runtime has no use for.
    case 69: case 70: case 72: case 80: case 81: case 83: case 85: case 87: case 89:
      return true;
    default:
      // Both ends of each range are included.
      return between(c, 63, 67) || between(c, 74, 78) || between(c, 102, 104) || between(c, 122, 126) ||
             between(c, 130, 132) || between(c, 300, 317);
  }
}

// The result is always a valid index into style_events: 32 gives 8, 16 gives 9, and any other id
// is cut to its low three bits, so 11 gives 3.
u32 style_event_index(u32 npad_id) {
  if (npad_id == npad_id_handheld) return 8;
  if (npad_id == npad_id_other) return 9;
  return npad_id & 7;
}

// The event of an index, created, retained and signaled on the first request.
KernelEvent* acquire_style_event(u32 index) {
  // Lookup and creation share one locked section, so two threads asking first at the same time get
  // the same event.
  host_lock(&hid_state.lock);
  KernelEvent* event = hid_state.style_events[index];
  const bool created = !event;
  if (created) {
    event = kernel_event_create("npad style", 0);
    // The table's own reference, which keeps the event alive for hid_configure_npad even after the
    // game closes its handle.
    kernel_object_retain(&event->header);
    hid_state.style_events[index] = event;
  }
  host_unlock(&hid_state.lock);
  if (created) kernel_event_signal(event);
  return event;
}

// The value is the u64 at byte 8 of the command's input. `slot` must be 0 to 2, the size of
// hid_state.kept.
void keep(u32 slot, const IpcRequest* r) {
  host_lock(&hid_state.lock);
  hid_state.kept[slot] = hle_read_u64(r, 8);
  host_unlock(&hid_state.lock);
}

u64 kept(u32 slot) {
  host_lock(&hid_state.lock);
  const u64 value = hid_state.kept[slot];
  host_unlock(&hid_state.lock);
  return value;
}

// Each call makes a fresh event and keeps no pointer to it, so nothing here can signal it later.
void push_new_event(IpcRequest* r, const char* name) {
  ipc_push_copy_handle(r, hle_handle_create(&kernel_event_create(name, 0)->header));
}

}  // namespace

u32 hid_handler(IpcService* service, IpcRequest* r) {
  const u32 c = r->command;
  if (answers_nothing(c)) return 0;
  if (between(c, 133, 138) || c == 400 || c == 1003) {
    hle_push_u8(r, 0);
    return 0;
  }
  switch (c) {
    case 0:  // CreateAppletResource
      // Every call makes a new object, but all of them lead to the same shared memory.
      ipc_push_out_object(r, ipc_service_create("IAppletResource", hid_applet_resource_handler, 0));
      return 0;
    case 40:  // AcquireXpadIdEventHandle
      push_new_event(r, "xpad id");
      return 0;
    case 55:
    case 59:
      hle_push_u64(r, 0);
      return 0;
    case 58:
    case 62:
      // Rings the runtime never fills.
      ipc_push_copy_handle(r, hle_handle_create(&kernel_shmem_create(0x1000, "hid lifo")->header));
      return 0;
    case 68:
    case 82:
    case 205:
    case 211:
      hle_push_u8(r, 1);
      return 0;
    case 71:
    case 73:
    case 79:
    case 84:
    case 86:
    case 88:
      hle_push_u32(r, 0);
      hle_push_u32(r, 0);
      return 0;
    case 100: {  // SetSupportedNpadStyleSet
      const u32 styles = hle_read_u32(r, 0);
      host_lock(&hid_state.lock);
      hid_state.style_set = styles;
      // The lock must be released before hid_configure_npad, which takes it again: a default
      // pthread mutex is not recursive, so the thread would deadlock.
      host_unlock(&hid_state.lock);
      hid_configure_npad();
      return 0;
    }
    case 101:  // GetSupportedNpadStyleSet
      hle_push_u32(r, hid_supported_style_set());
      return 0;
    case 106:  // AcquireNpadStyleSetUpdateEventHandle
      // Repeated requests return handles to the same event. A later style change signals only the
      // one at index 0.
      ipc_push_copy_handle(r, hle_handle_create(&acquire_style_event(style_event_index(hle_read_u32(r, 0)))->header));
      return 0;
    case 108: {  // GetPlayerLedPattern
      const u32 id = hle_read_u32(r, 0);
      // One bit per player: id 3 gives 8. Ids from 8 up, the handheld's 32 included, give 0, which
      // also keeps the shift in range.
      hle_push_u64(r, id < 8 ? 1ull << id : 0);
      return 0;
    }
    case 120:  // SetNpadJoyHoldType
    case 127:
    case 1000:  // SetNpadCommunicationMode
      // Setter and getter must pick the same slot: 120 and 121 use 0, 127 and 128 use 1, 1000 and
      // 1001 use 2.
      keep(c == 120 ? 0 : c == 127 ? 1 : 2, r);
      return 0;
    case 121:
    case 128:
    case 1001:
      hle_push_u64(r, kept(c == 121 ? 0 : c == 128 ? 1 : 2));
      return 0;
    case 129:
    case 208:
      hle_push_u32(r, 0);
      return 0;
    case 200: {  // GetVibrationDeviceInfo
      const u32 handle = hle_read_u32(r, 0);
      hle_push_u32(r, 1);
      // Bits 16 to 23 of the handle decide: 0x00010003 gives 2, 0x00000003 gives 1.
      hle_push_u32(r, (handle >> 16) & 0xFF ? 2 : 1);
      return 0;
    }
    case 202: {  // GetActualVibrationValue
      const float value[] = {0.0f, 160.0f, 0.0f, 320.0f};
      hle_push_bytes(r, value, sizeof value);
      return 0;
    }
    case 203:  // CreateActiveVibrationDeviceList
      ipc_push_out_object(
          r, ipc_service_create("IActiveVibrationDeviceList", hid_active_vibration_device_list_handler, 0));
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 hid_applet_resource_handler(IpcService* service, IpcRequest* r) {
  // The handle below dereferences hid_state.shmem, so hid_init must have stored it; that is why
  // the service is registered only afterwards.
  if (r->command != 0) return ipc_stub_handler(service, r);
  // GetSharedMemoryHandle
  ipc_push_copy_handle(r, hle_handle_create(&hid_state.shmem->header));
  return 0;
}

u32 hid_active_vibration_device_list_handler(IpcService*, IpcRequest*) { return 0; }
// Every command succeeds with an empty reply, whatever it asks for.
u32 hid_sys_handler(IpcService*, IpcRequest*) { return 0; }

IpcService* hid_open_service() { return ipc_service_create("hid", hid_handler, 0); }
IpcService* hid_sys_open_service() { return ipc_service_create("hid:sys", hid_sys_handler, 0); }

// Only looks up, unlike acquire_style_event, so asking never creates an event; an index out of
// range also gives null.
KernelEvent* hid_npad_style_event(u32 index) {
  if (index >= hid_npad_count) return nullptr;
  host_lock(&hid_state.lock);
  KernelEvent* event = hid_state.style_events[index];
  host_unlock(&hid_state.lock);
  return event;
}

void hid_init() {
  SharedMemory* shmem = kernel_shmem_create(hid_shared_memory_size, "hid");
  // hid_state's own reference, so the block outlives any handle the game closes.
  kernel_object_retain(&shmem->header);
  kernel_shmem_set_writer_lock(shmem, &hid_state.lock);
  host_lock(&hid_state.lock);
  hid_state.shmem = shmem;
  host_unlock(&hid_state.lock);
  // Has to follow the store of shmem, or npad 0's fields would not be written. No style event
  // exists yet, so nothing is signaled.
  hid_configure_npad();
  const ControllerState idle{};
  // With two samples the rings already hold a newest entry and one before it when the game first
  // looks.
  hid_update(idle);
  hid_update(idle);
  sm_register_service("hid", hid_open_service);
  sm_register_service("hid:sys", hid_sys_open_service);
}

void hid_reset_for_test() {
  host_lock(&hid_state.lock);
  // Pointers are dropped without releasing their references. With shmem null, hid_update does
  // nothing, so the next hid_init starts again at sample 1.
  hid_state.shmem = nullptr;  // kept by the kernel's objects of the test, if any
  hid_state.samples = 0;
  hid_state.style_set = 0x7F;
  for (KernelEvent*& e : hid_state.style_events) e = nullptr;
  for (u64& v : hid_state.kept) v = 0;
  host_unlock(&hid_state.lock);
}
