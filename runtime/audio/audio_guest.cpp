/*
 * Walks the guest memory regions under an address range and answers whether all of it is mapped
 * with the wanted permissions.
 */
#include "audio/audio.h"

#include "core/memory.h"

bool audio_guest_range_mapped(u64 address, u64 size, u32 wanted) {
  // Comparing size with the space left keeps address + size from wrapping; a size of 0 then passes
  // without a region being queried.
  if (address == 0 || address >= guest_space_size || size > guest_space_size - address) return false;
  const u64 end = address + size;
  u64 at = address;
  while (at < end) {
    const MemoryRegion r = mem_query(at);
    if ((r.permission & wanted) != wanted || at < r.base || at - r.base >= r.size) return false;
    at = r.base + r.size;
  }
  return true;
}
