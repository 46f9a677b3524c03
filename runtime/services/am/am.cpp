// am: the application proxy, its interfaces, the message queue and storages.
#include "services/am/am.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/memory.h"
#include "core/settings.h"
#include "host/log.h"
#include "kernel/kernel.h"
#include "services/acc/acc.h"
#include "services/set/set.h"
#include "services/sm/sm.h"
#include "services/system/system.h"

namespace {

// Guarded by kernel_lock, so the event is cleared in the same step that
// empties the queue.
u32 message_queue[applet_message_capacity];
// Entries 0 to message_count - 1 are live, oldest first; what lies beyond is stale and never read.
u32 message_count = 0;
std::atomic<u32> deliveries_logged{0};

std::atomic<u64> next_layer_id{1};
// Set by the first request that takes the preselected user, so the parameter is handed out once
// per run.
std::atomic<bool> launch_parameter_given{false};

constexpr u32 preselected_user_magic = 0xC79497CA;
constexpr u64 preselected_user_size = 136;
constexpr u32 am_language_count = 15;  // set's first 15 codes, in its order

// The setting is a plain i32, so atomic_ref makes this one read atomic without changing its type.
// Relaxed order is enough because no other data is read on the strength of it.
i32 docked_now() { return std::atomic_ref<i32>(settings.docked).load(std::memory_order_relaxed); }

// Accepts every command with success and no data, for interfaces whose calls need no answer here.
u32 silent_handler(IpcService*, IpcRequest*) { return 0; }

// Frees the byte buffer only; the AppletStorageData around it is the service's own state block.
void storage_destroy(IpcService* service) { std::free(static_cast<AppletStorageData*>(service->state)->bytes); }

// Holding a reference keeps the storage and its bytes alive while an accessor exists, even after
// the game has closed the storage itself.
struct AccessorState {
  IpcService* storage;  // one reference
};
// Gives back the reference taken in applet_storage_handler; the two must stay paired.
void accessor_destroy(IpcService* service) { ipc_service_release(static_cast<AccessorState*>(service->state)->storage); }

// A new zeroed storage of the size at input 0, or the bounds result.
u32 push_new_storage(IpcRequest* r) {
  IpcService* storage = applet_storage_create(hle_read_u64(r, 0));
  if (!storage) return applet_result_out_of_bounds;
  ipc_push_out_object(r, storage);
  return 0;
}

}  // namespace

void applet_push_message(u32 message) {
  host_lock(&kernel_lock);
  // A full queue drops the new message and keeps the 16 older ones.
  if (message_count < applet_message_capacity) message_queue[message_count++] = message;
  host_unlock(&kernel_lock);
  if (hle_event_applet_msg) kernel_event_signal(hle_event_applet_msg);
}

bool applet_pop_message(u32* message, i32* left) {
  host_lock(&kernel_lock);
  const bool any = message_count > 0;
  if (any) {
    *message = message_queue[0];
    // Shifts the rest down by one. The count is lowered first, so with 3 queued this moves 2
    // entries, 8 bytes; memmove is needed because the ranges overlap.
    std::memmove(message_queue, message_queue + 1, --message_count * sizeof message_queue[0]);
  }
  // Runs for a failed pop too, so an event that is set while the queue is empty gets cleared by
  // the next attempt. It stays set while messages remain, which tells the game to come back.
  if (message_count == 0 && hle_event_applet_msg) hle_event_applet_msg->signaled = 0;
  if (left) *left = static_cast<i32>(message_count);
  host_unlock(&kernel_lock);
  return any;
}

IpcService* applet_storage_create(u64 size, const void* bytes, u64 length) {
  // The size is the game's: never more than its whole memory.
  if (size > mem_total_size()) {
    log_printf(0, "applet: storage of %llu bytes refused\n", static_cast<unsigned long long>(size));
    return nullptr;
  }
  // calloc may return null for a size of 0, which would look like a failure, so an empty storage
  // still gets one byte. Its recorded size remains 0.
  u8* buffer = static_cast<u8*>(std::calloc(size ? size : 1, 1));
  if (!buffer) {
    log_printf(0, "applet: storage of %llu bytes refused\n", static_cast<unsigned long long>(size));
    return nullptr;
  }
  // Copies the smaller of the two lengths, so a source longer than the storage is cut and a
  // shorter one leaves zeros behind it.
  if (bytes) std::memcpy(buffer, bytes, length < size ? length : size);
  IpcService* storage = ipc_service_create("IStorage", applet_storage_handler, sizeof(AppletStorageData));
  // Set together with the state, since the hook frees the buffer that the state points to; from
  // here on the service owns it.
  storage->destroy = storage_destroy;
  *static_cast<AppletStorageData*>(storage->state) = {buffer, size};
  return storage;
}

AppletStorageData* applet_storage_data(IpcService* object) {
  // The handler pointer serves as the type tag: state may be cast to AppletStorageData only when
  // this exact handler is installed.
  if (!object || object->handler != applet_storage_handler) return nullptr;
  return static_cast<AppletStorageData*>(object->state);
}

IpcService* applet_oe_open_service() { return ipc_service_create("appletOE", applet_oe_handler, 0); }
IpcService* applet_ae_open_service() { return ipc_service_create("appletAE", applet_oe_handler, 0); }

u32 applet_oe_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 0) return ipc_stub_handler(service, r);
  ipc_push_out_object(r, ipc_service_create("IApplicationProxy", applet_application_proxy_handler, 0));
  return 0;
}

// Each call makes a fresh object of the requested interface. These are created with no state of
// their own, so what they share lives in this file's globals and in the settings.
u32 applet_application_proxy_handler(IpcService* service, IpcRequest* r) {
  IpcService* object = nullptr;
  switch (r->command) {
    case 0:
      object = ipc_service_create("ICommonStateGetter", applet_common_state_getter_handler, 0);
      break;
    case 1:
      object = ipc_service_create("ISelfController", applet_self_controller_handler, 0);
      break;
    case 2:
      object = ipc_service_create("IWindowController", applet_window_controller_handler, 0);
      break;
    case 3:
      object = ipc_service_create("IAudioController", applet_audio_controller_handler, 0);
      break;
    case 4:
      object = ipc_service_create("IDisplayController", silent_handler, 0);
      break;
    case 10:
      object = hle_empty_service("IProcessWindingController");
      break;
    case 11:
      object = ipc_service_create("ILibraryAppletCreator", applet_library_applet_creator_handler, 0);
      break;
    case 20:
      object = ipc_service_create("IApplicationFunctions", applet_application_functions_handler, 0);
      break;
    case 1000:
      object = ipc_service_create("IDebugFunctions", silent_handler, 0);
      break;
    default:
      return ipc_stub_handler(service, r);
  }
  ipc_push_out_object(r, object);
  return 0;
}

u32 applet_common_state_getter_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:
      ipc_push_copy_handle(r, hle_handle_create(&hle_event_applet_msg->header));
      return 0;
    case 1: {
      u32 message = 0;
      i32 left = 0;
      // The pop has already cleared the event when it finds the queue empty, so this result and
      // the event agree.
      if (!applet_pop_message(&message, &left)) return applet_result_no_message;
      // Only the first 16 deliveries are logged; the counter goes on rising after that.
      if (deliveries_logged.fetch_add(1, std::memory_order_relaxed) < 16)
        log_printf(1, "applet: message %u delivered (%d left)\n", message, left);
      hle_push_u32(r, message);
      return 0;
    }
    case 5:
      // The same setting is answered in two widths, one byte here and four bytes for command 6.
      hle_push_u8(r, static_cast<u8>(docked_now()));
      return 0;
    case 6:
      hle_push_u32(r, static_cast<u32>(docked_now()));
      return 0;
    case 8:
    case 100:
      hle_push_u8(r, 0);
      return 0;
    case 9:  // the game is always in focus
      hle_push_u8(r, 1);
      return 0;
    case 13:
      system_push_new_event(r, "sleep lock");
      return 0;
    case 60:
    case 62: {
      // Read once, so width and height belong together: two reads around a change could pair 1920
      // with 720.
      const bool docked = docked_now() != 0;
      hle_push_u32(r, docked ? 1920 : 1280);
      hle_push_u32(r, docked ? 1080 : 720);
      return 0;
    }
    case 61:
    case 63:
      ipc_push_copy_handle(r, hle_handle_create(&hle_event_res_change->header));
      return 0;
    case 300:
      hle_push_u32(r, 0);
      return 0;
    case 400:
    case 401:
    case 403:
      system_push_new_event(r, "csg ev");
      return 0;
    case 10:
    case 11:
    case 12:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 55:
    case 59:
    case 66:
    case 67:
    case 68:
    case 900:
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 applet_self_controller_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:
      kernel_exit_process(0);
    case 9:
      ipc_push_copy_handle(r, hle_handle_create(&hle_event_launchable->header));
      return 0;
    case 40:
      // fetch_add returns the value before the addition, so the first layer id is 1 and concurrent
      // callers never get the same one.
      hle_push_u64(r, next_layer_id.fetch_add(1, std::memory_order_relaxed));
      return 0;
    case 41:
    case 90:
      hle_push_u64(r, 0);
      return 0;
    case 44:
      hle_push_u64(r, 1);
      hle_push_u64(r, 2);
      return 0;
    case 63:
      hle_push_u32(r, 0);
      return 0;
    case 69:
      hle_push_u8(r, 0);
      return 0;
    case 91:
      system_push_new_event(r, "suspend");
      return 0;
    case 62:
    case 100:
    case 110:
    case 120:
      return 0;
    default:
      return ipc_answer_empty(service, r);
  }
}

u32 applet_window_controller_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 1:  // GetAppletResourceUserId
      hle_push_u64(r, 0x1234);
      return 0;
    case 10:
    case 11:
    case 12:
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 applet_audio_controller_handler(IpcService*, IpcRequest* r) {
  const float one = 1.0f;
  // Command 1 answers one float and command 2 answers two, all at full volume. The second push
  // below supplies the extra one; other commands succeed without data.
  if (r->command == 1 || r->command == 2) hle_push_bytes(r, &one, sizeof one);
  if (r->command == 2) hle_push_bytes(r, &one, sizeof one);
  return 0;
}

u32 applet_library_applet_creator_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:
    case 3:
      // The applet id is at input offset 0 and its mode at 4. The command number is passed on for
      // the log only.
      ipc_push_out_object(r, applet_library_applet_create(hle_read_u32(r, 0), hle_read_u32(r, 4), r->command));
      return 0;
    case 10:
    case 11:  // the transfer memory is not read
      return push_new_storage(r);
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 applet_application_functions_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 1: {
      // The order of the two tests matters: asking for a kind other than 2 stops before the
      // exchange and so does not use up the parameter. The exchange lets exactly one caller
      // through, later ones get "no data".
      if (hle_read_u32(r, 0) != 2 || launch_parameter_given.exchange(true)) return applet_result_no_data;
      u8 bytes[preselected_user_size] = {};
      const u32 head[2] = {preselected_user_magic, 1};
      // Layout of the 136 bytes: the magic at 0, the value 1 at 4, the user id at 8 to 23, zeros
      // from 24 on.
      std::memcpy(bytes, head, sizeof head);
      std::memcpy(bytes + 8, acc_user_id, sizeof acc_user_id);
      ipc_push_out_object(r, applet_storage_create(sizeof bytes, bytes, sizeof bytes));
      return 0;
    }
    case 10:
      return push_new_storage(r);
    case 20:
    case 25:
      hle_push_u64(r, 0);
      return 0;
    case 21: {
      const i32 language = std::atomic_ref<i32>(settings.language).load(std::memory_order_relaxed);
      // Brings any setting into 0 to 14: 16 becomes 1, and -1 stays -1 until 15 is added below,
      // giving 14. The cast to i32 matters, because an unsigned remainder would turn -1 into 0.
      const i32 m = language % static_cast<i32>(am_language_count);
      hle_push_u64(r, set_language_code(static_cast<u32>(m < 0 ? m + static_cast<i32>(am_language_count) : m)));
      return 0;
    }
    case 23: {
      // The initializer fills 5 characters and the language zeroes the other 11, so the full 16
      // bytes can be sent.
      u8 version[16] = {'1', '.', '0', '.', '0'};
      hle_push_bytes(r, version, sizeof version);
      return 0;
    }
    case 26:
      hle_push_u64(r, 0x4000000);
      hle_push_u64(r, 0x4000000);
      return 0;
    case 40:
    case 170:
      hle_push_u8(r, 0);
      return 0;
    case 50:
      hle_push_u64(r, 0x1111222233334444);
      hle_push_u64(r, 0x5555666677778888);
      return 0;
    case 110:
      hle_push_u32(r, 0);
      return 0;
    case 130:
    case 140:
    case 150:
    case 160:
    case 210:
      system_push_new_event(r, "appfn ev");
      return 0;
    case 141:
    case 151:
      return applet_result_no_data;
    case 22:
    case 27:
    case 28:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 60:
    case 61:
    case 66:
    case 67:
    case 68:
    case 90:
    case 100:
    case 101:
    case 120:
    case 124:
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 applet_storage_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 0 && r->command != 1) return ipc_stub_handler(service, r);
  IpcService* accessor = ipc_service_create("IStorageAccessor", applet_storage_accessor_handler, sizeof(AccessorState));
  // Taken before the pointer is stored, so the accessor never holds a storage it does not own a
  // share of. accessor_destroy drops it.
  ipc_service_retain(service);
  static_cast<AccessorState*>(accessor->state)->storage = service;
  accessor->destroy = accessor_destroy;
  ipc_push_out_object(r, accessor);
  return 0;
}

u32 applet_storage_accessor_handler(IpcService* service, IpcRequest* r) {
  // Never null here: the accessor is only created by applet_storage_handler, which stores its own
  // service.
  const AppletStorageData* data = applet_storage_data(static_cast<AccessorState*>(service->state)->storage);
  const u64 offset = hle_read_u64(r, 0);
  u64 address = 0, size = 0;
  switch (r->command) {
    case 0:
      hle_push_u64(r, data->size);
      return 0;
    case 10:  // Write: the whole buffer must fit
      ipc_get_in_buffer(r, 0, &address, &size);
      // Written as a subtraction because offset + size could wrap around in 64 bits. The first
      // test guarantees that size - offset does not go below zero. For a storage of 136 bytes and
      // offset 100, up to 36 bytes are accepted; 37 are refused and nothing is written.
      if (offset > data->size || data->size - offset < size) return applet_result_out_of_bounds;
      return ipc_copy_from_guest(data->bytes + offset, address, size) ? 0 : applet_result_out_of_bounds;
    case 11: {  // Read: as much as the storage has from the offset
      ipc_get_out_buffer(r, 0, &address, &size);
      if (offset > data->size) return applet_result_out_of_bounds;
      // A short read is not an error: with 136 bytes stored, offset 100 and a buffer of 64, 36
      // bytes are copied. An offset equal to the size passes the test above and copies none.
      const u64 n = size < data->size - offset ? size : data->size - offset;
      return ipc_copy_to_guest(address, data->bytes + offset, n) ? 0 : applet_result_out_of_bounds;
    }
    default:
      return ipc_stub_handler(service, r);
  }
}

void applet_reset_for_test() {
  host_lock(&kernel_lock);
  // Resetting the count is enough to empty the queue, since entries past it are never read.
  message_count = 0;
  host_unlock(&kernel_lock);
  deliveries_logged = 0;
  next_layer_id = 1;
  launch_parameter_given = false;
}
