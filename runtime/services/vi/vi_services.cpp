// vi's services: the display services, the layers and the binder driver that
// carries the buffer queue's transactions.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/settings.h"
#include "host/log.h"
#include "services/vi/vi.h"
#include "services/vi/vi_internal.h"

// Answers the guest's display requests and passes its buffer-queue parcels on. A guest starts at
// vi_handler, gets the application display service from it, and through that reaches the system,
// manager and binder services. The binder path copies a parcel in, runs vi_transact_parcel and
// copies the reply out. The handlers share vi_state and the display size, which vi_init sets up
// before it registers the service names.
ViState vi_state;
u32 vi_display_width = 1280;
u32 vi_display_height = 720;

namespace {

constexpr u64 stray_layer_first = 200;
constexpr u64 managed_layer_first = 100;
constexpr u64 image_map_max = 0x4000000;
constexpr u64 write_tracking_step = 0x10000;
constexpr u32 native_window_cleared = 256;
// A request parcel is small; what lies past this reads as 0.
constexpr u64 request_parcel_max = 0x100000;

// Taking an id is one atomic step, so concurrent requests cannot receive the same one.
std::atomic<u64> stray_layers{stray_layer_first};
std::atomic<u64> managed_layers{managed_layer_first};

IpcService* make(const char* name, IpcHandler handler) { return ipc_service_create(name, handler, 0); }

// Each call creates a new handle to the same event object.
void push_event(IpcRequest* r, KernelEvent* event) { ipc_push_copy_handle(r, hle_handle_create(&event->header)); }

// Output buffer 0, the first `size` bytes of it zeroed (at most its size),
// then `bytes` over its start. False when the buffer cannot be reached.
bool write_out_buffer(IpcRequest* r, u64 clear, const void* bytes, u64 size) {
  u64 address = 0, capacity = 0;
  ipc_get_out_buffer(r, 0, &address, &capacity);
  // A request without an output buffer counts as success, so the command still sends the rest of
  // its reply.
  if (!address) return true;
  // The capacity wins over both sizes: a 96-byte record for a 64-byte buffer is cut to its first
  // 64 bytes.
  std::vector<u8> image(std::min(std::max(clear, size), capacity), 0);
  std::memcpy(image.data(), bytes, std::min<u64>(size, image.size()));
  return ipc_copy_to_guest(address, image.data(), image.size());
}

u32 list_displays(IpcRequest* r) {
  // The zeroed record ends the 7-byte name for free. The three 64-bit values start at byte 72 and
  // fill the record exactly, 72 + 24 = 96.
  u8 record[96] = {};
  std::memcpy(record, "Default", 7);
  record[64] = 1;
  const u64 values[3] = {1, vi_display_width, vi_display_height};  // layer count, width, height
  std::memcpy(record + 72, values, sizeof values);
  if (!write_out_buffer(r, 0, record, sizeof record)) return result_invalid_address;
  hle_push_u64(r, 1);
  return 0;
}

// Serves both layer kinds; they differ only in that a stray layer's new id goes into the reply
// ahead of the parcel size.
u32 open_layer(IpcRequest* r, bool stray) {
  u8 parcel[vi_native_window_size];
  vi_native_window_parcel(parcel);
  if (stray) hle_push_u64(r, stray_layers.fetch_add(1));
  if (!write_out_buffer(r, native_window_cleared, parcel, sizeof parcel)) return result_invalid_address;
  hle_push_u64(r, vi_native_window_size);
  return 0;
}

u32 clear_image_map(IpcRequest* r) {
  u64 address = 0, size = 0;
  ipc_get_out_buffer(r, 0, &address, &size);
  // A missing, empty or oversized buffer is left alone and the command still succeeds; only a
  // failed guest access returns an error.
  if (address && size >= 1 && size <= image_map_max) {
    const bool cleared = ipc_with_guest_buffer(
        address, size, [](u8* host, u64 n, void*) { std::memset(host, 0, n); }, nullptr);
    if (!cleared) return result_invalid_address;
    // The renderer reloads surfaces that lie in memory written behind its back.
    if (PageWrittenHook hook = write_tracking_page_written) {
      for (u64 at = 0; at < size; at += write_tracking_step) hook(address + at);
      // The steps start at the address itself, which need not be aligned, so the last block could
      // be missed. For 0x18000 and size 0x10000 the loop reports only 0x18000, while the last
      // byte, 0x27FFF, lies in the next 64 KiB block.
      hook(address + size - 1);
    }
  }
  hle_push_u64(r, 0);
  hle_push_u64(r, 0);
  return 0;
}

// Rounds the row of 4-byte pixels up to 64 bytes, the height to 128 lines and the total to 128
// KiB. 1280x720 gives 5120 * 768 = 3932160, already a multiple. A zero or oversized side falls
// back to 4096, which rounds up to 131072.
u32 image_required_memory(IpcRequest* r) {
  const u64 w = hle_read_u64(r, 0), h = hle_read_u64(r, 8);
  u64 size = 4096;
  if (w && h && w <= vi_max_frame_side && h <= vi_max_frame_side) size = ((4 * w + 63) & ~63ull) * ((h + 127) & ~127ull);
  hle_push_u64(r, (size + 0x1FFFF) & ~0x1FFFFull);
  hle_push_u64(r, 4096);
  return 0;
}

u32 transact(IpcRequest* r) {
  const u32 code = hle_read_u32(r, 4);  // the binder id at 0 is always the one layer's
  u64 in_address = 0, in_size = 0, out_address = 0, out_size = 0;
  ipc_get_in_buffer(r, 0, &in_address, &in_size);
  ipc_get_out_buffer(r, 0, &out_address, &out_size);
  std::vector<u8> request(std::min(in_size, request_parcel_max));
  if (!ipc_copy_from_guest(request.data(), in_address, request.size())) return result_invalid_address;
  u8 reply[2048 + 16];
  // Without an output buffer the capacity passed is 0. The transaction has already run when the
  // reply is copied, so an error from that copy does not undo it.
  const u32 written = vi_transact_parcel(code, request.data(), request.size(), reply, out_address ? out_size : 0);
  if (written && !ipc_copy_to_guest(out_address, reply, written)) return result_invalid_address;
  return 0;
}

}  // namespace

u32 vi_handler(IpcService* service, IpcRequest* r) {
  if (r->command > 3) return ipc_stub_handler(service, r);
  // GetDisplayService and its variants
  ipc_push_out_object(r, make("IApplicationDisplayService", vi_application_display_service_handler));
  return 0;
}

u32 vi_application_display_service_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 100:  // GetRelayService
    case 103:  // GetIndirectDisplayTransactionService
      ipc_push_out_object(r, make("IHOSBinderDriver", vi_hos_binder_driver_handler));
      return 0;
    case 101:
      ipc_push_out_object(r, make("ISystemDisplayService", vi_system_display_service_handler));
      return 0;
    case 102:
      ipc_push_out_object(r, make("IManagerDisplayService", vi_manager_display_service_handler));
      return 0;
    case 1000:
      return list_displays(r);
    // Both commands return display id 1; a requested name is not looked at.
    case 1010:  // OpenDisplay
    case 1011:  // OpenDefaultDisplay
      hle_push_u64(r, 1);
      return 0;
    // These succeed without doing anything, since no open or closed state is kept here for
    // displays or layers.
    case 1020:  // CloseDisplay
    case 1101:  // SetDisplayEnabled
    case 2021:  // CloseLayer
    case 2031:  // DestroyStrayLayer
    case 2101:  // SetLayerScalingMode
      return 0;
    case 1102:  // GetDisplayResolution
      hle_push_u64(r, vi_display_width);
      hle_push_u64(r, vi_display_height);
      return 0;
    case 2020:  // OpenLayer
      return open_layer(r, false);
    case 2030:  // CreateStrayLayer
      return open_layer(r, true);
    case 2102:  // ConvertScalingMode
      // Mode 2 becomes 1 and every other mode becomes 0.
      hle_push_u64(r, hle_read_u32(r, 0) == 2 ? 1 : 0);
      return 0;
    case 2450:  // GetIndirectLayerImageMap
    case 2451:  // GetIndirectLayerImageCropMap
      return clear_image_map(r);
    case 2460:  // GetIndirectLayerImageRequiredMemoryInfo
      return image_required_memory(r);
    case 5202:  // GetDisplayVsyncEvent
    case 5203:  // GetDisplayVsyncEventForDebug
      push_event(r, vi_state.vsync);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

// Commands not listed succeed with an empty reply here, unlike in the application service, which
// sends them to ipc_stub_handler.
u32 vi_system_display_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 1200:
      hle_push_u64(r, 1);
      break;
    case 1202:
    case 1203:
      hle_push_u64(r, vi_display_width);
      hle_push_u64(r, vi_display_height);
      break;
    // The sizes are 32-bit here, while the resolution commands push 64-bit values; the refresh
    // rate goes out as the raw bytes of a float.
    case 3200: {  // GetDisplayMode
      const float refresh = 60.0f;
      hle_push_u32(r, vi_display_width);
      hle_push_u32(r, vi_display_height);
      hle_push_bytes(r, &refresh, 4);
      hle_push_u32(r, 0);
      break;
    }
    default:
      break;
  }
  return 0;
}

u32 vi_manager_display_service_handler(IpcService*, IpcRequest* r) {
  if (r->command == 2010) hle_push_u64(r, managed_layers.fetch_add(1));  // CreateManagedLayer
  return 0;
}

u32 vi_hos_binder_driver_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // TransactParcel
    case 3:  // TransactParcelAuto
      return transact(r);
    case 1:  // AdjustRefcount
      return 0;
    case 2:  // GetNativeHandle
      push_event(r, vi_state.buffer);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

IpcService* vi_open_service() { return make("vi", vi_handler); }

KernelEvent* vi_vsync_event() { return vi_state.vsync; }
KernelEvent* vi_buffer_event() { return vi_state.buffer; }

// The null check lets ticks arrive before vi_init or after a test reset.
void vi_signal_vsync() {
  if (vi_state.vsync) kernel_event_signal(vi_state.vsync);
}

void vi_set_hooks(const ViHooks& hooks) { vi_state.hooks = hooks; }
// Call this before vi_init to keep a custom platform, with every function set: vi_init fills in
// the defaults only when host_now is null, and the presentation code does not test the members.
void vi_set_platform(const ViPlatform& platform) { vi_state.platform = platform; }

void vi_init() {
  host_cond_init(&vi_state.buffer_cond);
  if (!vi_state.platform.host_now) vi_state.platform = vi_default_platform();
  vi_state.vsync = kernel_event_create("vsync", 0);
  vi_state.buffer = kernel_event_create("buffer", 0);
  // Starts signalled, so a guest that waits before its first dequeue does not block.
  kernel_event_signal(vi_state.buffer);
  // The extra references keep the pointers in vi_state valid when the guest closes its handles.
  kernel_object_retain(&vi_state.vsync->header);
  kernel_object_retain(&vi_state.buffer->header);
  const bool docked = settings.docked != 0;
  vi_display_width = docked ? 1920 : 1280;
  vi_display_height = docked ? 1080 : 720;
  // Registered last, so a client that opens a service finds the events and the display size in
  // place.
  for (const char* name : {"vi:u", "vi:s", "vi:m"}) sm_register_service(name, vi_open_service);
}

// Clears the slots under their lock and puts ids, size, crop and presentation state back to their
// start values. The events stay null until vi_init runs again, and the default platform set here
// is then kept.
void vi_reset_for_test() {
  host_lock(&vi_state.lock);
  for (VideoBufferSlot& s : vi_state.slots) s = VideoBufferSlot{};
  host_unlock(&vi_state.lock);
  vi_state.vsync = vi_state.buffer = nullptr;
  vi_state.hooks = ViHooks{};
  vi_state.platform = vi_default_platform();
  stray_layers = stray_layer_first;
  managed_layers = managed_layer_first;
  vi_display_width = 1280;
  vi_display_height = 720;
  vi_crop_reset();
  vi_present_reset();
}
