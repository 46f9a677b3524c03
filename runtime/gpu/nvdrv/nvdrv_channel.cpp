// The GPU channel device: GPFIFO submissions on the channel's syncpoint,
// engine classes and the game's user data.
#include <algorithm>
#include <new>
#include <vector>

#include "gpu/nvdrv/nvdrv.h"
#include "gpu/nvdrv/nvdrv_internal.h"
#include "gpu/syncpoints.h"
#include "host/log.h"

namespace {

// The file's syncpoint, allocated on first need; two threads racing on a new
// channel agree on one.
u32 channel_syncpoint(NvdrvFile* file) {
  u32 id = file->syncpoint.load(std::memory_order_acquire);
  if (id) return id;
  const u32 fresh = nvdrv_syncpoint_alloc();
  return file->syncpoint.compare_exchange_strong(id, fresh, std::memory_order_acq_rel) ? fresh : id;
}

u32 submit(NvdrvFile* file, u8* b, const u64* entries, u32 count) {
  const u32 id = channel_syncpoint(file);
  const u32 fence = nvdrv_submit_gpfifo(id, entries, count, nv_get32(b, 12), nv_get32(b, 16), nv_get32(b, 20));
  nv_put32(b, 16, id);
  nv_put32(b, 20, fence);
  return nv_result_ok;
}

// Entries inline, from +24 (the buffer is made of u64s, so they are read in place).
u32 submit_inline(NvdrvFile* file, u8* b, u64 size) {
  const u64 room = size > 24 ? (size - 24) / 8 : 0;
  const u32 count = static_cast<u32>(std::min<u64>(nv_get32(b, 8), room));
  return submit(file, b, reinterpret_cast<const u64*>(b + 24), count);
}

// Entries in the extra buffer; ones that cannot be read are not run, but the
// increments still come, so the game's fence is reached.
u32 submit_extra(NvdrvFile* file, u8* b, NvExtraBuffer extra) {
  const u64 count = std::min<u64>({nv_get32(b, 8), extra.size / 8, nvdrv_ioctl_max_bytes / 8});
  std::vector<u64> entries;
  try {
    entries.resize(count);
  } catch (const std::bad_alloc&) {
    return nv_result_no_memory;
  }
  if (!ipc_copy_from_guest(entries.data(), extra.address, count * 8)) entries.clear();
  return submit(file, b, entries.data(), static_cast<u32>(entries.size()));
}

}  // namespace

u32 nvdrv_channel_ioctl(NvdrvFile* file, u32 cmd, u8* b, u64 size, NvExtraBuffer extra) {
  switch (cmd & 0xFF) {
    case 8:
      return submit_inline(file, b, size);
    case 27:
      return submit_extra(file, b, extra);
    case 9: {  // AllocObjCtx
      const u32 engine_class = nv_get32(b, 0);
      if (file->class_count < 8) file->classes[file->class_count++] = engine_class;
      nv_put64(b, 8, engine_class);
      return nv_result_ok;
    }
    case 20:  // SetUserData
      file->user_data = nv_get64(b, 0);
      return nv_result_ok;
    case 21:  // GetUserData
      nv_put64(b, 0, file->user_data);
      return nv_result_ok;
    case 22:
      std::memset(b, 0, size);
      return nv_result_ok;
    case 26: {
      const u32 id = channel_syncpoint(file);
      nv_put32(b, 24, id);
      nv_put32(b, 28, nvdrv_syncpoint_read(id));
      return nv_result_ok;
    }
    case 1:
    case 3:
    case 10:
    case 11:
    case 12:
    case 13:
    case 23:
    case 29:
      return nv_result_ok;
    default:
      log_printf(0, "gpu channel ioctl %x\n", cmd);
      return nv_result_ok;
  }
}
