// nvmap: buffer objects that describe guest memory the game allocated, and
// the lookups vi and the video channels make by handle or id.
#include "gpu/nvdrv/nvdrv.h"
#include "gpu/nvdrv/nvdrv_internal.h"
#include "host/log.h"

namespace {

// The fields the lookups read are atomic: vi and the video channels read
// records another guest thread may be filling.
struct NvmapHandle {
  std::atomic<u32> size;
  u32 alignment;
  u32 heap_mask;
  u32 flags;
  u8 kind;
  std::atomic<u64> guest_address;
  std::atomic<u32> id;
  // Stored last with release in create and loaded with acquire by the lookups, so a reader on
  // another thread that sees 1 also sees the size and id stored before it.
  std::atomic<u32> valid;
};

NvmapHandle handles[nvmap_handle_count];
std::atomic<u32> next_handle{1};

constexpr u32 last_handle = nvmap_handle_count - 1;

// Hands out slots 1, 2, 3 and so on under nvdrv_lock, so two callers cannot take the same one.
// Answers 0 when every slot from 1 up is still valid, which Create turns into a refusal; slot 0 is
// never handed out.
u32 create(u32 size) {
  host_lock(&nvdrv_lock);
  u32 h = next_handle.load(std::memory_order_relaxed);
  if (h < nvmap_handle_count) {
    next_handle.store(h + 1, std::memory_order_relaxed);
  } else {
    // Slots are reused only once the counter has handed out every one.
    h = 0;
    // !h ends the scan at the first free slot, so the lowest freed handle is reused first.
    for (u32 i = 1; i <= last_handle && !h; i++)
      if (!handles[i].valid.load(std::memory_order_relaxed)) h = i;
  }
  if (h) {
    NvmapHandle& n = handles[h];
    n.alignment = n.heap_mask = n.flags = 0;
    n.kind = 0;
    // The address stays 0 until Alloc stores one, and the video code reads 0 as no buffer.
    // Clearing it also keeps a reused slot from answering its previous owner's address.
    n.guest_address.store(0, std::memory_order_relaxed);
    n.size.store(size, std::memory_order_relaxed);
    n.id.store(h, std::memory_order_relaxed);
    n.valid.store(1, std::memory_order_release);
  }
  host_unlock(&nvdrv_lock);
  return h;
}

}  // namespace

// Looks only at the range, not at valid: a freed handle keeps answering its last address until
// create reuses the slot.
u64 nvmap_handle_address(u32 handle) {
  return handle < nvmap_handle_count ? handles[handle].guest_address.load(std::memory_order_relaxed) : 0;
}

u32 nvmap_handle_size(u32 handle) {
  return handle < nvmap_handle_count ? handles[handle].size.load(std::memory_order_relaxed) : 0;
}

u32 nvmap_handle_valid(u32 handle) {
  return handle < nvmap_handle_count ? handles[handle].valid.load(std::memory_order_acquire) : 0;
}

u32 nvmap_handle_from_id(u32 id) {
  // Slots at or past the counter were never handed out, so the walk skips them. The counter stops
  // at nvmap_handle_count, after which every slot from 1 up is tested.
  const u32 end = next_handle.load(std::memory_order_relaxed);
  for (u32 h = 1; h < end && h < nvmap_handle_count; h++)
    if (handles[h].valid.load(std::memory_order_acquire) && handles[h].id.load(std::memory_order_relaxed) == id)
      return h;
  return 0;
}

u32 nvmap_handle_by_id(u32 value) {
  if (const u32 h = nvmap_handle_from_id(value)) return h;
  // No valid record carries this id, so the number itself is taken as a handle, with only its
  // range checked.
  return value <= last_handle ? value : 0;
}

u64 nvmap_address_by_id(u32 value) { return nvmap_handle_address(nvmap_handle_by_id(value)); }

u32 nvmap_ioctl(u32 cmd, u8* b, u64) {
  switch (cmd & 0xFF) {
    case 1: {  // Create
      const u32 h = create(nv_get32(b, 0));
      if (!h) return nv_result_refused;
      nv_put32(b, 4, h);
      return nv_result_ok;
    }
    case 3: {  // FromId
      const u32 h = nvmap_handle_from_id(nv_get32(b, 0));
      if (!h) return nv_result_refused;
      nv_put32(b, 4, h);
      return nv_result_ok;
    }
    case 4: {  // Alloc
      const u32 h = nv_get32(b, 0);
      // Slot 0 must stay empty, because the lookups use 0 for not found.
      if (h == 0 || h > last_handle) return nv_result_refused;
      NvmapHandle& n = handles[h];
      n.heap_mask = nv_get32(b, 4);
      n.flags = nv_get32(b, 8);
      n.alignment = nv_get32(b, 12);
      n.kind = b[16];
      n.guest_address.store(nv_get64(b, 24), std::memory_order_relaxed);
      if (log_level() >= 2)
        log_printf(2, "nvmap alloc h=%u size=%x addr=%llx\n", h, n.size.load(std::memory_order_relaxed),
                   static_cast<unsigned long long>(n.guest_address.load(std::memory_order_relaxed)));
      return nv_result_ok;
    }
    case 5: {  // Free
      const u32 h = nv_get32(b, 0);
      if (h == 0 || h > last_handle) return nv_result_ok;
      NvmapHandle& n = handles[h];
      // The answer is taken from the record before it is given up; once valid is 0, create may
      // refill the slot.
      nv_put64(b, 8, n.guest_address.load(std::memory_order_relaxed));
      nv_put32(b, 16, n.size.load(std::memory_order_relaxed));
      nv_put32(b, 20, n.flags);
      n.valid.store(0, std::memory_order_release);
      return nv_result_ok;
    }
    case 9: {  // Param
      const u32 h = nv_get32(b, 0);
      // Unlike Alloc, handle 0 passes here: its record is all zero, so its size reads 0 and its
      // alignment 0x1000.
      if (h > last_handle) return nv_result_refused;
      const NvmapHandle& n = handles[h];
      u32 value = 0;
      switch (nv_get32(b, 4)) {
        case 1:
          value = n.size.load(std::memory_order_relaxed);
          break;
        case 2:
          value = n.alignment ? n.alignment : 0x1000;
          break;
        case 4:
          value = 0x40000000;
          break;
        case 5:
          value = n.kind;
          break;
        default:
          break;
      }
      nv_put32(b, 8, value);
      return nv_result_ok;
    }
    case 14: {  // GetId
      const u32 h = nv_get32(b, 4);
      nv_put32(b, 0, h <= last_handle ? handles[h].id.load(std::memory_order_relaxed) : 0);
      return nv_result_ok;
    }
    default:
      log_printf(0, "nvmap ioctl %x\n", cmd);
      return nv_result_ok;
  }
}

void nvmap_reset_for_test() {
  host_lock(&nvdrv_lock);
  for (NvmapHandle& n : handles) {
    n.size.store(0, std::memory_order_relaxed);
    n.alignment = n.heap_mask = n.flags = 0;
    n.kind = 0;
    n.guest_address.store(0, std::memory_order_relaxed);
    n.id.store(0, std::memory_order_relaxed);
    n.valid.store(0, std::memory_order_relaxed);
  }
  next_handle.store(1, std::memory_order_relaxed);
  host_unlock(&nvdrv_lock);
}
