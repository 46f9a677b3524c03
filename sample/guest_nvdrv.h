#pragma once
// The GPU's encodings as the game's libraries write them: nvdrv's ioctl
// command words, GPU method headers and GPFIFO entries, and where a pixel
// lies in a block-linear surface; the nvmap buffer a game makes.
#include <cstring>

#include "steps.h"

namespace sample {

// The ioctl command word: direction, argument size, group and number.
constexpr u32 nv_cmd(u32 direction, u32 group, u32 nr, u32 size) {
  return direction << 30 | size << 16 | group << 8 | nr;
}
// GPU method headers (mode 1 incrementing, 3 non-incrementing, 4 immediate)
// and GPFIFO entries.
constexpr u32 method_header(u32 mode, u32 sub, u32 method, u32 count) {
  return mode << 29 | count << 16 | sub << 13 | method;
}
constexpr u64 gpfifo_entry(u64 va, u32 words) { return (va & 0xFFFFFFFFFCull) | static_cast<u64>(words) << 42; }
constexpr u32 hi(u64 va) { return static_cast<u32>(va >> 32); }
constexpr u32 lo(u64 va) { return static_cast<u32>(va); }

// Byte offset of byte column x, row y in a block-linear surface of
// `row_bytes` bytes per row: GOBs of 64 bytes by 8 rows, 2^block_height
// GOBs to a block, blocks row by row.
constexpr u64 block_linear(u32 x, u32 y, u32 row_bytes, u32 block_height) {
  const u32 gob_rows = 8u << block_height;
  const u64 gobs_wide = (row_bytes + 63) / 64;
  const u64 block = (y / gob_rows) * gobs_wide + x / 64;
  const u32 gx = x % 64, gy = y % 8;
  const u64 in_gob = (gx >> 5) << 8 | (gy >> 1) << 6 | ((gx >> 4) & 1) << 5 | (gy & 1) << 4 | (gx & 15);
  return block * 512 * (1u << block_height) + ((y / 8) % (1u << block_height)) * 512 + in_gob;
}

// nvmap Create, Alloc over `address` and GetId, each through
// `ioctl`(fd, cmd, size) with its arguments at guest address `args`: the
// handle, which GetId answers as its id; 0 on any failure.
template <class Ioctl>
u32 nvmap_buffer(GuestContext* ctx, Ioctl ioctl, u64 args, u32 nvmap_fd, u32 size, u64 address, u32 alignment) {
  u8* a = guest(ctx, args);
  const auto put = [a](u32 at, u32 v) { std::memcpy(a + at, &v, 4); };
  const auto get = [a](u32 at) {
    u32 v;
    std::memcpy(&v, a + at, 4);
    return v;
  };
  std::memset(a, 0, 32);
  put(0, size);
  if (ioctl(nvmap_fd, nv_cmd(3, 1, 1, 8), 8) != 0) return 0;
  const u32 handle = get(4);
  std::memset(a, 0, 32);
  put(0, handle);
  put(12, alignment);
  put(24, lo(address));
  put(28, hi(address));
  if (ioctl(nvmap_fd, nv_cmd(3, 1, 4, 32), 32) != 0) return 0;
  std::memset(a, 0, 8);
  put(4, handle);
  if (ioctl(nvmap_fd, nv_cmd(3, 1, 14, 8), 8) != 0 || get(0) != handle) return 0;
  return handle;
}

}  // namespace sample
