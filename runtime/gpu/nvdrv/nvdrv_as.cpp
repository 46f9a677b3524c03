// The address-space device: GPU virtual addresses reserved and mapped onto
// nvmap buffers.
#include <algorithm>
#include <new>
#include <vector>

#include "gpu/gpu_memory.h"
#include "gpu/nvdrv/nvdrv.h"
#include "gpu/nvdrv/nvdrv_internal.h"
#include "host/log.h"

namespace {

// Serves the ioctls that reserve GPU addresses, put nvmap buffers behind them and take them away
// again. nvdrv_as_gpu_ioctl picks a handler by the low byte of the command; handlers read their
// arguments at fixed offsets and write answers into the same buffer. map_buffer_ex maps first and
// then records the range, because unmap_buffer is given only an address and must find the size in
// the table. remap counts in big pages, so its units depend on what initialize_ex last stored. The
// table is reached under nvdrv_lock, which is dropped before a GPU mapping changes.
struct AsMapping {
  u64 va;
  u64 size;
  u32 handle;
  u64 buffer_offset;
};

// Under nvdrv_lock. Grows as needed, so every mapping can be undone.
std::vector<AsMapping> mappings;
// Starts at 64 KB pages and holds only 16 or 17, since initialize_ex stores nothing else.
std::atomic<u32> big_page_shift{16};
std::atomic<u32> remap_lines{0};

u32 big_page_size() { return 1u << big_page_shift.load(std::memory_order_relaxed); }

void record(const AsMapping& m) {
  host_lock(&nvdrv_lock);
  try {
    // The GPU mapping is already in place here. An entry lost for want of memory would leave a
    // range that unmap_buffer could not find, so that failure is fatal.
    mappings.push_back(m);
  } catch (const std::bad_alloc&) {
    fatal_error("Out of memory for the GPU buffer mappings.");
  }
  host_unlock(&nvdrv_lock);
}

// The handle's buffer from `offset` at va; a guest range that is not mapped
// guest memory is refused with a log line.
bool map_handle(u64 va, u32 handle, u64 offset, u64 size) {
  const u64 address = nvmap_handle_address(handle);
  const u32 buffer_size = nvmap_handle_size(handle);
  if (gpu_mmu_map_handle(va, address, buffer_size, offset, size) == 0) return true;
  log_printf(0, "as map: nvmap handle %u (guest %llx, %x bytes, offset %llx) is not in mapped guest memory\n", handle,
             static_cast<unsigned long long>(address), buffer_size, static_cast<unsigned long long>(offset));
  return false;
}

u32 alloc_space(u8* b) {
  const u32 pages = nv_get32(b, 0);
  const u32 page_size = nv_get32(b, 4);
  const u32 flags = nv_get32(b, 8);
  // Widened before the multiply: 0x10000 pages of 0x10000 bytes are 4 GiB, which would wrap to 0
  // in 32 bits.
  const u64 size = static_cast<u64>(pages) * page_size;
  // With bit 0 clear, the field at +16 brings an alignment in and takes the chosen address out;
  // the larger of that alignment and the page size counts. With bit 0 set the field is left as the
  // game wrote it.
  if (!(flags & 1)) nv_put64(b, 16, gpu_mmu_alloc_va(size, std::max<u64>(page_size, nv_get64(b, 16))));
  if (log_level() >= 2)
    log_printf(2, "as alloc_space %llx size %llx\n", static_cast<unsigned long long>(nv_get64(b, 16)),
               static_cast<unsigned long long>(size));
  return nv_result_ok;
}

u32 unmap_buffer(u8* b) {
  const u64 va = nv_get64(b, 0);
  bool found = false;
  u64 size = 0;
  host_lock(&nvdrv_lock);
  for (size_t i = 0; i < mappings.size(); i++) {
    // Only the exact start of a mapping matches. An address inside one, or an unknown one, changes
    // nothing and still answers ok.
    if (mappings[i].va != va) continue;
    size = mappings[i].size;
    // The table has no order, so the last entry fills the gap and nothing has to be shifted.
    mappings[i] = mappings.back();
    mappings.pop_back();
    found = true;
    break;
  }
  host_unlock(&nvdrv_lock);
  if (found) gpu_mmu_unmap(va, size);
  return nv_result_ok;
}

u32 map_buffer_ex(u8* b, u64 ioctl_size) {
  const u32 flags = nv_get32(b, 0);
  const u32 kind = nv_get32(b, 4);
  const u32 handle = nv_get32(b, 8);
  const u32 page_size = nv_get32(b, 12);
  const u64 buffer_offset = nv_get64(b, 16);
  const u64 mapping_size = nv_get64(b, 24);
  u64 offset = nv_get64(b, 32);
  if ((flags & 0x100) && handle == 0) return nv_result_ok;
  if (handle < nvmap_handle_count && nvmap_handle_valid(handle)) {
    // A mapping size of 0 stands for the whole buffer size, even with a buffer offset: a
    // 0x20000-byte buffer from offset 0x8000 maps 0x18000 bytes, and the last 0x8000 of the range
    // end up unmapped.
    const u64 size = mapping_size ? mapping_size : nvmap_handle_size(handle);
    // With flag 0x100 the field at +32 is the GPU address to map over. No address is allocated and
    // no entry is recorded.
    if (flags & 0x100) return map_handle(offset, handle, buffer_offset, size) ? nv_result_ok : nv_result_refused;
    // Bit 0 set keeps the address the game asked for. Otherwise one is allocated, aligned to the
    // page size or to 64 KiB when that is 0.
    if (!(flags & 1)) offset = gpu_mmu_alloc_va(size, page_size ? page_size : 0x10000);
    if (!map_handle(offset, handle, buffer_offset, size)) return nv_result_refused;
    record({offset, size, handle, buffer_offset});
    nv_put64(b, 32, offset);
    if (log_level() >= 2)
      log_printf(2, "as map h=%u cpu=%llx gva=%llx size=%llx\n", handle,
                 static_cast<unsigned long long>(nvmap_handle_address(handle) + buffer_offset),
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
    return nv_result_ok;
  }
  log_printf(0, "as map: invalid nvmap handle %u flags=%x kind=%x psz=%x boff=%llx msize=%llx off=%llx n=%u\n",
             handle, flags, kind, page_size, static_cast<unsigned long long>(buffer_offset),
             static_cast<unsigned long long>(mapping_size), static_cast<unsigned long long>(offset),
             static_cast<u32>(ioctl_size));
  return nv_result_refused;
}

struct VaRegion {
  u64 offset;
  u32 page_size;
  // Written out so that `pages` lies at +16 without hidden padding; the record is copied to the
  // game byte for byte.
  u32 zero;
  u64 pages;
};
static_assert(sizeof(VaRegion) == 24);

u32 get_va_regions(u8* b, NvExtraBuffer extra) {
  const VaRegion regions[2] = {{0x4000000, 0x1000, 0, 0x3FFBFFF}, {0x400000000, big_page_size(), 0, 0x1BFFF}};
  // The answer is 2 x 24 = 48 bytes. It goes inline from +16 and, when the game gave an extra
  // buffer, there too, cut to that buffer's size.
  nv_put32(b, 8, sizeof regions);
  std::memcpy(b + 16, regions, sizeof regions);
  if (extra.address) ipc_copy_to_guest(extra.address, regions, std::min<u64>(extra.size, sizeof regions));
  return nv_result_ok;
}

u32 initialize_ex(const u8* b) {
  const u32 field = nv_get32(b, 8);
  // A field of 0 selects 128 KB. A size other than 0x10000 or 0x20000 leaves the stored shift as
  // it was.
  const u32 size = field ? field : 0x20000;
  if (size == 0x10000) big_page_shift.store(16, std::memory_order_relaxed);
  if (size == 0x20000) big_page_shift.store(17, std::memory_order_relaxed);
  log_printf(1, "nvdrv: GPU address space init (big page field %x) -> %u KB big pages\n", field,
             big_page_size() / 1024);
  return nv_result_ok;
}

u32 remap(const u8* b, u64 size) {
  const u32 shift = big_page_shift.load(std::memory_order_relaxed);
  u32 result = nv_result_ok;
  // Entries are 20 bytes and a shorter tail is ignored: 50 bytes hold two entries.
  for (u64 at = 0; at + 20 <= size; at += 20) {
    const u32 handle = nv_get32(b, at + 4);
    // The fields count big pages, so 3 means 0x30000 bytes at shift 16 and 0x60000 at shift 17.
    // They are widened first, as the shift could push bits out of 32.
    const u64 buffer_offset = static_cast<u64>(nv_get32(b, at + 8)) << shift;
    const u64 va = static_cast<u64>(nv_get32(b, at + 12)) << shift;
    const u64 bytes = static_cast<u64>(nv_get32(b, at + 16)) << shift;
    if (nv_log_first(remap_lines, 4))
      log_printf(1, "nvdrv: remap handle %u: %llx bytes at gpu %llx (big page %u KB)\n", handle,
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(va), (1u << shift) / 1024);
    // Handle 0 unmaps the range. A refused entry does not stop the loop: the other entries still
    // take effect, and only the final answer tells of it.
    if (handle == 0)
      gpu_mmu_unmap(va, bytes);
    else if (handle < nvmap_handle_count && !map_handle(va, handle, buffer_offset, bytes))
      result = nv_result_refused;
  }
  return result;
}

}  // namespace

u32 nvdrv_big_page_shift() { return big_page_shift.load(std::memory_order_relaxed); }

u64 nvdrv_as_mapping_count() {
  host_lock(&nvdrv_lock);
  const u64 n = mappings.size();
  host_unlock(&nvdrv_lock);
  return n;
}

u32 nvdrv_as_gpu_ioctl(u32 cmd, u8* b, u64 size, NvExtraBuffer extra) {
  switch (cmd & 0xFF) {
    case 1:  // BindChannel
      return nv_result_ok;
    case 2:
      return alloc_space(b);
    case 3:  // FreeSpace: the addresses are not given back
      gpu_mmu_unmap(nv_get64(b, 0), static_cast<u64>(nv_get32(b, 8)) * nv_get32(b, 12));
      return nv_result_ok;
    case 5:
      return unmap_buffer(b);
    case 6:
      return map_buffer_ex(b, size);
    case 8:
      return get_va_regions(b, extra);
    case 9:
      return initialize_ex(b);
    case 20:
      return remap(b, size);
    default:
      // Unknown commands answer ok with the buffer untouched, so the log line is the only trace of
      // them.
      log_printf(0, "as ioctl %x\n", cmd);
      return nv_result_ok;
  }
}

void nvdrv_as_reset_for_test() {
  host_lock(&nvdrv_lock);
  mappings.clear();
  host_unlock(&nvdrv_lock);
  big_page_shift.store(16, std::memory_order_relaxed);
  remap_lines.store(0, std::memory_order_relaxed);
}
