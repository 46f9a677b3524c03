// The service object, its commands, the file table and the buffering of
// every ioctl on its way to a device.
#include <algorithm>
#include <memory>
#include <new>

#include "gpu/nvdrv/nvdrv.h"
#include "gpu/nvdrv/nvdrv_internal.h"
#include "gpu/syncpoints.h"
#include "host/log.h"

// Carries nvdrv commands from the IPC request to a device and back. Opening a path claims a slot
// in the file table, and its index is the fd. An ioctl finds the slot, copies the game's input
// into a zeroed local buffer, lets dispatch pass it to the device of that kind, then copies the
// same buffer out and pushes the result word. A slot's kind says whether it is in use, so it is
// stored last on open. This lock is not held across dispatch, because devices take it themselves.
HostLock nvdrv_lock = {PTHREAD_MUTEX_INITIALIZER};

namespace {

NvdrvFile files[nvdrv_file_count];

// cmd ^ (kind << 28) of every ioctl logged so far (under nvdrv_lock).
constexpr u32 log_filter_capacity = 256;
u32 logged_ioctls[log_filter_capacity];
u32 logged_ioctl_count = 0;
std::atomic<u32> bad_buffer_lines{0};

struct PathKind {
  const char* path;
  u32 kind;
};
constexpr PathKind device_paths[] = {
    {"/dev/nvmap", nvdrv_kind_nvmap},           {"/dev/nvhost-as-gpu", nvdrv_kind_as_gpu},
    {"/dev/nvhost-ctrl", nvdrv_kind_ctrl},       {"/dev/nvhost-ctrl-gpu", nvdrv_kind_ctrl_gpu},
    {"/dev/nvhost-gpu", nvdrv_kind_channel},     {"/dev/nvhost-nvdec", nvdrv_kind_nvdec},
    {"/dev/nvhost-vic", nvdrv_kind_vic},
};

u32 kind_of_path(const char* path) {
  // Whole strings are compared: "/dev/nvhost-ctrl" is also the start of "/dev/nvhost-ctrl-gpu", so
  // a prefix match could pick the wrong device.
  for (const PathKind& p : device_paths)
    if (std::strcmp(path, p.path) == 0) return p.kind;
  return nvdrv_kind_other;
}

void open_file(IpcRequest* r) {
  // At most 63 bytes are read into the zeroed array, so the string is terminated even when the
  // game's is not.
  char path[64] = {};
  u64 address, size;
  ipc_get_in_buffer(r, 0, &address, &size);
  // An unreadable path stays empty: it opens as an unknown device.
  if (!ipc_copy_from_guest(path, address, std::min<u64>(size, sizeof path - 1))) path[0] = 0;
  const u32 kind = kind_of_path(path);
  // Stays -1 when slots 1 to 255 are all taken. As an unsigned fd that lies past the table, so an
  // ioctl on it answers nv_result_not_open.
  i32 fd = -1;
  host_lock(&nvdrv_lock);
  for (u32 i = 1; i < nvdrv_file_count; i++) {
    NvdrvFile& f = files[i];
    if (f.kind.load(std::memory_order_relaxed) != nvdrv_kind_free) continue;
    f.syncpoint.store(0, std::memory_order_relaxed);
    f.user_data = 0;
    std::memset(f.classes, 0, sizeof f.classes);
    f.class_count = 0;
    // Stored last and with release: a thread that sees the new kind through nvdrv_file also sees
    // the fields cleared above, not those of the slot's previous user.
    f.kind.store(kind, std::memory_order_release);
    fd = static_cast<i32>(i);
    break;
  }
  host_unlock(&nvdrv_lock);
  log_printf(1, "nvdrv: open %s -> %d\n", path, fd);
  ipc_push_u32(r, static_cast<u32>(fd));
  ipc_push_u32(r, 0);
}

void log_first_sight(u32 cmd, u32 kind, const IpcRequest* r, u64 in_size, u64 out_size, u64 extra_size) {
  // Kinds go up to 8 and fit in the top four bits, so the same command on two devices gives two
  // keys: 0xC0180006 on kind 2 becomes 0xE0180006.
  const u32 key = cmd ^ (kind << 28);
  bool fresh = false;
  host_lock(&nvdrv_lock);
  // With 256 keys stored, a new ioctl is neither added nor logged.
  if (std::find(logged_ioctls, logged_ioctls + logged_ioctl_count, key) == logged_ioctls + logged_ioctl_count &&
      logged_ioctl_count < log_filter_capacity) {
    logged_ioctls[logged_ioctl_count++] = key;
    fresh = true;
  }
  host_unlock(&nvdrv_lock);
  if (fresh)
    log_printf(1, "nvdrv: ioctl %08x (disp %d, ipc %u, in %llu out %llu extra %llu)\n", cmd, static_cast<int>(kind),
               r->command, static_cast<unsigned long long>(in_size), static_cast<unsigned long long>(out_size),
               static_cast<unsigned long long>(extra_size));
}

void log_bad_buffer(u32 cmd, u64 address, u64 size) {
  if (nv_log_first(bad_buffer_lines, 8))
    log_printf(0, "nvdrv: ioctl %08x: its buffer at %llx (%llu bytes) is not guest memory\n", cmd,
               static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
}

u32 dispatch(NvdrvFile* file, u32 kind, u32 cmd, u8* buffer, u64 s, u64 in_size, NvExtraBuffer extra, u32 command) {
  const NvExtraBuffer none = {0, 0};
  // Only command 12 names an extra range for output. For command 11 it is input, so the devices
  // that write to it are given none; the channel device, which reads its entries from there, gets
  // either.
  const NvExtraBuffer out_extra = command == 12 && extra.address ? extra : none;
  // Inline lists can run past the size encoded in the command, so the devices that take them are
  // told of the whole input.
  const u64 wide = std::max(in_size, s);
  switch (kind) {
    case nvdrv_kind_nvmap:
      return nvmap_ioctl(cmd, buffer, s);
    case nvdrv_kind_as_gpu:
      return nvdrv_as_gpu_ioctl(cmd, buffer, wide, out_extra);
    case nvdrv_kind_ctrl:
      return nvdrv_ctrl_ioctl(cmd, buffer, s);
    case nvdrv_kind_ctrl_gpu:
      return nvdrv_ctrl_gpu_ioctl(cmd, buffer, s, out_extra);
    case nvdrv_kind_channel:
      return nvdrv_channel_ioctl(file, cmd, buffer, wide, extra.address ? extra : none);
    case nvdrv_kind_nvdec:
    case nvdrv_kind_vic:
      return video_channel_ioctl(kind == nvdrv_kind_vic, cmd, buffer, wide);
    default:
      log_printf(0, "nvdrv: ioctl %x to unknown device\n", cmd);
      return nv_result_ok;
  }
}

void ioctl(IpcRequest* r) {
  const u32 fd = hle_read_u32(r, 0);
  const u32 cmd = hle_read_u32(r, 4);
  u64 in_address, in_size, out_address, out_size;
  ipc_get_in_buffer(r, 0, &in_address, &in_size);
  ipc_get_out_buffer(r, 0, &out_address, &out_size);
  NvExtraBuffer extra = {0, 0};
  if (r->command == 11) ipc_get_in_buffer(r, 1, &extra.address, &extra.size);
  if (r->command == 12) ipc_get_out_buffer(r, 1, &extra.address, &extra.size);

  // Bits 16 to 29 of the command hold the argument size: 0xC0180006 gives 0x18, or 24 bytes. When
  // they are 0, the larger of the two buffers counts.
  u64 s = (cmd >> 16) & 0x3FFF;
  if (s == 0) s = std::max(in_size, out_size);
  NvdrvFile* file = nvdrv_file(fd);
  if (!file) {
    ipc_push_u32(r, nv_result_not_open);
    return;
  }
  const u32 kind = file->kind.load(std::memory_order_acquire);

  // Held as u64 so that channel submissions can read their entries in place.
  u64 length = std::min(std::max({in_size, out_size, s}), nvdrv_ioctl_max_bytes);
  u64 on_stack[nvdrv_ioctl_stack_bytes / 8];
  std::unique_ptr<u64[]> on_heap;
  u8* buffer;
  if (length <= nvdrv_ioctl_stack_bytes) {
    // A short request still gets the full 16 KiB, zeroed, so an argument the game left out reads
    // as 0.
    length = nvdrv_ioctl_stack_bytes;
    std::memset(on_stack, 0, sizeof on_stack);
    buffer = reinterpret_cast<u8*>(on_stack);
  } else {
    // Rounded up to whole u64s, so 0x4001 becomes 0x4008. The empty parentheses in the allocation
    // below zero the array, as the memset does for the stack buffer.
    length = (length + 7) & ~7ull;
    on_heap.reset(new (std::nothrow) u64[length / 8]());
    if (!on_heap) {
      ipc_push_u32(r, nv_result_no_memory);
      return;
    }
    buffer = reinterpret_cast<u8*>(on_heap.get());
  }

  if (in_address && !ipc_copy_from_guest(buffer, in_address, std::min(length, in_size))) {
    // The device never acts on arguments that could not be read.
    log_bad_buffer(cmd, in_address, in_size);
    ipc_push_u32(r, nv_result_refused);
    return;
  }
  // Devices use these sizes as bounds on the buffer, so both are cut to its length before
  // dispatch.
  in_size = std::min(in_size, length);
  s = std::min(s, length);
  log_first_sight(cmd, kind, r, in_size, out_size, extra.size);

  const u32 result = dispatch(file, kind, cmd, buffer, s, in_size, extra, r->command);
  // The device has already acted by now, so a failed copy out is only logged and its result is
  // still sent.
  if (out_address && !ipc_copy_to_guest(out_address, buffer, std::min(length, out_size)))
    log_bad_buffer(cmd, out_address, out_size);
  ipc_push_u32(r, result);
}

void close_file(IpcRequest* r) {
  const u32 fd = hle_read_u32(r, 0);
  // Closing only frees the slot; GPU mappings and nvmap handles made through it stay. An fd past
  // the table is ignored and also answers 0.
  if (fd < nvdrv_file_count) files[fd].kind.store(nvdrv_kind_free, std::memory_order_release);
  ipc_push_u32(r, 0);
}

void query_event(IpcRequest* r) {
  const u32 id = hle_read_u32(r, 4);
  KernelEvent* event;
  // An id names a slot either with 1 in its top four bits or as a plain small number.
  // nvdrv_slot_event keeps the low six bits, so 0x10000005 and 5 give the same event.
  if (id >> 28 == 1 || id < nv_event_slot_count) {
    event = nvdrv_slot_event(id, "nv event");
  } else {
    // Never signalled; the handle holds its only reference.
    event = kernel_event_create("nv query", 0);
  }
  ipc_push_copy_handle(r, hle_handle_create(&event->header));
  ipc_push_u32(r, 0);
}

// The syncpoint code holds events as void pointers and reaches the kernel through these two.
void event_signal(void* event) { kernel_event_signal(static_cast<KernelEvent*>(event)); }
void event_clear(void* event) { kernel_event_clear(static_cast<KernelEvent*>(event)); }

}  // namespace

KernelEvent* nvdrv_slot_event(u32 slot, const char* name) {
  host_lock(&nvdrv_lock);
  // Lookup and creation share one hold of the lock, otherwise two threads could each create an
  // event for the slot and wait on different ones.
  auto* event = static_cast<KernelEvent*>(nvdrv_event_get(slot));
  if (!event) {
    event = kernel_event_create(name, 0);
    // Taken for the slot, because later callers are handed this same pointer.
    kernel_object_retain(&event->header);
    nvdrv_event_set(slot, event);
  }
  host_unlock(&nvdrv_lock);
  return event;
}

NvdrvFile* nvdrv_file(u32 fd) {
  if (fd >= nvdrv_file_count || files[fd].kind.load(std::memory_order_acquire) == nvdrv_kind_free) return nullptr;
  return &files[fd];
}

u32 nvdrv_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:
      open_file(r);
      break;
    case 1:
    case 11:
    case 12:
      ioctl(r);
      break;
    case 2:
      close_file(r);
      break;
    case 4:
      query_event(r);
      break;
    case 3:
    case 5:
    case 6:
    case 8:
    case 9:
    case 10:
    case 13:
      // These commands do nothing here and answer only a result word of 0.
      ipc_push_u32(r, 0);
      break;
    default:
      return ipc_stub_handler(service, r);
  }
  return 0;
}

IpcService* nvdrv_open_service() { return ipc_service_create("nvdrv", nvdrv_handler, 0); }

void nvdrv_init() {
  nvdrv_events_set_ops({.signal = event_signal, .clear = event_clear});
  for (const char* name : {"nvdrv", "nvdrv:a", "nvdrv:s", "nvdrv:t"}) sm_register_service(name, nvdrv_open_service);
}

void nvdrv_reset_for_test() {
  host_lock(&nvdrv_lock);
  for (NvdrvFile& f : files) {
    f.kind.store(nvdrv_kind_free, std::memory_order_relaxed);
    f.syncpoint.store(0, std::memory_order_relaxed);
    f.user_data = 0;
    f.class_count = 0;
  }
  logged_ioctl_count = 0;
  // Released before the device resets, since nvdrv_as_reset_for_test takes the same lock and would
  // wait on itself.
  host_unlock(&nvdrv_lock);
  bad_buffer_lines.store(0, std::memory_order_relaxed);
  nvmap_reset_for_test();
  nvdrv_as_reset_for_test();
  nvdrv_ctrl_reset_for_test();
  video_reset_for_test();
  nvdrv_syncpoints_reset_for_test();
  nvdrv_events_set_ops({.signal = event_signal, .clear = event_clear});
}
