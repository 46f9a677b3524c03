// The memory kernel calls: the heap grown, written, shrunk and given back;
// permissions and attributes of one heap page; the heap mapped into the
// alias region and back; physical memory mapped and unmapped.
#include "steps.h"

namespace sample {
namespace {

// The alias region's start, the same in both address-space layouts.
constexpr u64 alias_address = 0x300000000;
constexpr u64 heap_step = 0x200000;  // heap sizes go in 2 MiB steps

// SetHeapSize (size in x1), answering the heap's address in x1.
bool heap_set(GuestContext* ctx, u64 size) {
  return call(ctx, svc_set_heap_size, 0, size) == 0 && ctx->x[1] == heap_address;
}
u8 heap_byte(u32 i) { return static_cast<u8>(i * 31 + 7); }

void step_heap(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 size = 2 * heap_step;
  if (!check(ctx, {{heap_set(ctx, size), "SetHeapSize 0x400000: heap at 0x100000000"}})) return;
  u8* heap = guest(ctx, heap_address);
  for (u32 i = 0; i < size; i++) heap[i] = heap_byte(i);
  if (!check(ctx, {{bytes_match(ctx, heap_address, size, heap_byte), "heap written and read back"},
                   {query_is(ctx, heap_address, type_normal, perm_rw), "QueryMemory heap: normal, read-write"}}))
    return;
  // Shrinking gives the upper half back; growing again brings it in zeroed.
  const bool regrown = heap_set(ctx, heap_step) && heap_set(ctx, size);
  if (!check(ctx, {{regrown && bytes_match(ctx, heap_address, heap_step, heap_byte) &&
                        all_zero(ctx, heap_address + heap_step, heap_step),
                    "heap shrunk and grown again: lower half kept, upper half zeroed"}}))
    return;
  next_step(ctx, pc);
}

void step_heap_permission(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  // A page in the middle of the heap changes alone: the heap splits around it.
  const u64 page = heap_address + 0x1000;
  if (!check(ctx, {{call(ctx, svc_set_memory_permission, page, 0x1000, perm_r) == 0 &&
                        query_is(ctx, page, type_normal, perm_r) && query_is(ctx, heap_address, type_normal, perm_rw) &&
                        query_is(ctx, page + 0x1000, type_normal, perm_rw),
                    "SetMemoryPermission: one heap page read-only"},
                   {call(ctx, svc_set_memory_permission, page, 0x1000, perm_rw) == 0 &&
                        query_is(ctx, page, type_normal, perm_rw),
                    "SetMemoryPermission: read-write again"},
                   {call(ctx, svc_set_memory_attribute, page, 0x1000, attr_uncached, attr_uncached) == 0 &&
                        query_is(ctx, page, type_normal, perm_rw, attr_uncached),
                    "SetMemoryAttribute: one heap page uncached"},
                   {call(ctx, svc_set_memory_attribute, page, 0x1000, attr_uncached, 0) == 0 &&
                        query_is(ctx, page, type_normal, perm_rw),
                    "SetMemoryAttribute: cached again"}}))
    return;
  next_step(ctx, pc);
}

void step_map_memory(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 size = 0x10000;
  if (!check(ctx, {{call(ctx, svc_map_memory, alias_address, heap_address, size) == 0,
                    "MapMemory heap into the alias region"}}))
    return;
  if (!check(ctx, {{bytes_match(ctx, alias_address, size, heap_byte), "MapMemory: the alias holds the heap's bytes"},
                   {query_is(ctx, alias_address, type_normal, perm_rw), "QueryMemory alias: normal, read-write"},
                   {query_is(ctx, heap_address, type_normal, perm_none, attr_locked),
                    "QueryMemory MapMemory source: locked, no access"}}))
    return;
  const u8 written = static_cast<u8>(~heap_byte(5));
  guest(ctx, alias_address)[5] = written;
  if (!check(ctx,
             {{call(ctx, svc_unmap_memory, alias_address, heap_address, size) == 0, "UnmapMemory the alias"},
              {guest(ctx, heap_address)[5] == written, "UnmapMemory: the heap holds what the alias was given"},
              {query_is(ctx, heap_address, type_normal, perm_rw), "QueryMemory MapMemory source: read-write again"},
              {query_is(ctx, alias_address, type_free, perm_none), "QueryMemory alias: free again"}}))
    return;
  // A source running past the guest space's end is answered with an error,
  // and nothing is mapped.
  if (!check(ctx, {{call(ctx, svc_map_memory, alias_address, guest_space_end - 0x1000, 0x2000) != 0 &&
                        query_is(ctx, alias_address, type_free, perm_none),
                    "MapMemory from past the guest space refused"}}))
    return;
  next_step(ctx, pc);
}

// MapPhysicalMemory in the alias region: normal read-write pages, zeroed.
bool physical_mapped(GuestContext* ctx, u64 address, u32 size) {
  return call(ctx, svc_map_physical_memory, address, size) == 0 && query_is(ctx, address, type_normal, perm_rw) &&
         all_zero(ctx, address, size);
}
bool physical_unmapped(GuestContext* ctx, u64 address, u32 size) {
  return call(ctx, svc_unmap_physical_memory, address, size) == 0 && query_is(ctx, address, type_free, perm_none);
}

void step_physical_memory(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 address = alias_address + 0x1000000;
  const u32 size = 0x20000;
  if (!check(ctx, {{physical_mapped(ctx, address, size),
                    "MapPhysicalMemory in the alias region: normal, read-write, zeroed"}}))
    return;
  guest(ctx, address)[0] = 0x5A;
  guest(ctx, address)[size - 1] = 0xA5;
  // Unmapped pages give their bytes up: mapped again, they read as zero.
  if (!check(ctx, {{physical_unmapped(ctx, address, size), "UnmapPhysicalMemory: free again"},
                   {physical_mapped(ctx, address, size) && physical_unmapped(ctx, address, size),
                    "MapPhysicalMemory again: what was written is gone"}}))
    return;
  next_step(ctx, pc);
}

void step_heap_release(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!check(ctx, {{heap_set(ctx, 0) && query_is(ctx, heap_address, type_free, perm_none),
                    "SetHeapSize 0: the heap is free"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_heap, step_heap_permission, step_map_memory, step_physical_memory,
                               step_heap_release};

}  // namespace

constinit const StepGroup memory_steps = step_group(steps);

}  // namespace sample
