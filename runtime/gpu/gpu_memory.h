#pragma once
// GPU memory: the 40-bit GPU virtual address space mapped onto guest memory
// in 4 KiB pages, its accessors, the block-linear surface layout and the
// write log.
//
// Map and unmap take the map lock; translation and the accessors take none
// (page tables are never freed and every entry is one atomic word).
#include "host/types.h"

inline constexpr u64 gpu_va_space_size = 1ull << 40;
inline constexpr u64 gpu_page_size = 0x1000;
inline constexpr u64 gpu_va_first = 0x400000000ull;  // where the bump allocator starts
inline constexpr u64 gpu_va_min_align = 0x10000;

// One mapped range: [va, va + size) onto [guest_address, guest_address + size).
struct GpuMappedRange {
  u64 va;
  u64 guest_address;
  u64 size;
};

// ---- The address space ----

// The guest address of a GPU address, 0 when its page is unmapped.
u64 gpu_mmu_translate(u64 va);
// Maps [va, va + size) onto guest memory, replacing what the range covered.
// The range is cut at the end of the 40-bit space. The guest range must be
// mapped guest memory, else nothing changes: 0, or -1 refused.
i32 gpu_mmu_map(u64 va, u64 guest_address, u64 size);
// Unmaps [va, va + size), cut at the end of the 40-bit space.
void gpu_mmu_unmap(u64 va, u64 size);
// Maps the part of a buffer [buffer_address, + buffer_size) from `offset` on
// that exists (the size rounded up to pages) and unmaps the rest of
// [va, va + size). 0, or -1 when the buffer's guest range is refused.
i32 gpu_mmu_map_handle(u64 va, u64 buffer_address, u64 buffer_size, u64 offset, u64 size);
// A fresh range of GPU addresses, aligned to at least 64 KiB (align is 0 or a
// power of two). Never given back.
u64 gpu_mmu_alloc_va(u64 size, u64 align);
// Guest memory [guest_address, + size) is going away: every GPU page onto it
// is unmapped. Guest memory calls this through its release hook, under the
// region lock.
void gpu_mmu_release_guest(u64 guest_address, u64 size);

// The recorded ranges, for reports and tests (a copy, in no fixed order).
u64 gpu_mmu_ranges(GpuMappedRange* out, u64 capacity);

// ---- Accessors ----

// Unmapped pages read as zeros.
void gpu_read(u64 va, void* dst, u64 size);
// Unmapped pages are skipped. Records the write in the write log.
void gpu_write(u64 va, const void* src, u64 size);
// The host address of [va, va + size) when every page is mapped and the
// pages lie one after another in guest memory; else null. Size 0 gives the
// address of a mapped va.
u8* gpu_pointer(u64 va, u64 size);
u32 gpu_read32(u64 va);
void gpu_write32(u64 va, u32 value);
void gpu_write64(u64 va, u64 value);

// ---- Block-linear layout ----
// GOBs of 64 bytes x 8 rows, in blocks 1 GOB wide, 2^bh GOBs high and 2^bd
// slices deep, laid out row by row. bh and bd are below 32.

// Byte offset of byte column x, row y, slice z in a surface of `width` bytes
// by `height` rows.
u64 gpu_block_linear_offset(u32 x, u32 y, u32 z, u32 width, u32 height, u32 bh, u32 bd);
// Block-linear (src, at least the padded surface) to pitch-linear rows.
void gpu_deswizzle(u8* dst, u64 dst_pitch, const u8* src, u32 row_bytes, u32 rows, u32 bh);
// Pitch-linear rows to block-linear (dst, at least the padded surface).
void gpu_swizzle(u8* dst, const u8* src, u64 src_pitch, u32 row_bytes, u32 rows, u32 bh);
// Bytes of a 2D block-linear surface, padded to whole GOB columns and blocks.
u64 gpu_block_linear_size(u32 row_bytes, u32 rows, u32 bh);

// ---- Write log ----
// Written by the thread that processes command streams and read there too.

// The mark a reader keeps.
u64 gpu_write_generation();
void gpu_mark_written(u64 va, u64 size);
// 1 when [va, va + size) may have been written after the mark; never 0 when
// it was.
i32 gpu_written_since(u64 generation, u64 va, u64 size);

// Tests only: no ranges, no page entries, the allocator and the write log
// back at their start.
void gpu_memory_reset_for_test();
void gpu_write_log_reset_for_test();
