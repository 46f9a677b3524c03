// Block-linear layout: known offsets, the published RGBA8 patterns, the
// permutation property and swizzle round trips against guard pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "gpu/gpu_memory.h"
#include "support/block_linear_oracle.h"
#include "support/guarded_buffer.h"

namespace {

TEST(GpuBlockLinear, KnownOffsets) {
  struct Case {
    u32 x, y, bh;
    u64 offset;
  };
  // A surface 256 bytes wide and 64 rows high.
  const Case cases[] = {
      {16, 0, 4, 32}, {0, 1, 4, 16},  {32, 0, 4, 256}, {0, 2, 4, 64},
      {0, 8, 4, 512}, {64, 0, 4, 8192}, {0, 8, 0, 2048}, {64, 0, 0, 512},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_block_linear_offset(c.x, c.y, 0, 256, 64, c.bh, 0), c.offset)
        << "x " << c.x << " y " << c.y << " bh " << c.bh;
}

TEST(GpuBlockLinear, MatchesPublishedRgba8Patterns) {
  for (const BlockLinearPattern& p : rgba8_block_linear_patterns) {
    SCOPED_TRACE(testing::Message() << p.width << "x" << p.height << " bh " << p.bh);
    const u32 row_bytes = p.width * 4;
    // Every pixel through the offset function...
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++)
        ASSERT_EQ(gpu_block_linear_offset(x * 4, y, 0, row_bytes, p.height, p.bh, 0),
                  rgba8_block_linear_offset(p, x, y))
            << "pixel " << x << "," << y;
    // ...and through the swizzle: each pixel carries its own index.
    std::vector<u32> linear(p.width * p.height);
    std::iota(linear.begin(), linear.end(), 0u);
    std::vector<u8> tiled(gpu_block_linear_size(row_bytes, p.height, p.bh));
    ASSERT_EQ(tiled.size(), u64{row_bytes} * p.height);
    gpu_swizzle(tiled.data(), reinterpret_cast<const u8*>(linear.data()), row_bytes, row_bytes, p.height, p.bh);
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++) {
        u32 pixel;
        std::memcpy(&pixel, tiled.data() + rgba8_block_linear_offset(p, x, y), 4);
        ASSERT_EQ(pixel, y * p.width + x) << "pixel " << x << "," << y;
      }
  }
}

TEST(GpuBlockLinear, PiecesOfA720pSurfaceCoverItOnce) {
  // 1280x720 RGBA8 with 16-GOB blocks: 720 rows pad to 768.
  constexpr u32 row_bytes = 1280 * 4;
  constexpr u32 rows = 720;
  constexpr u64 padded = 3'932'160;
  ASSERT_EQ(gpu_block_linear_size(row_bytes, rows, 4), padded);
  std::vector<bool> used(padded / 16);
  u64 pieces = 0;
  for (u32 y = 0; y < rows; y++)
    for (u32 x = 0; x < row_bytes; x += 16) {
      const u64 offset = gpu_block_linear_offset(x, y, 0, row_bytes, rows, 4, 0);
      ASSERT_EQ(offset % 16, 0u);
      ASSERT_LT(offset, padded);
      ASSERT_FALSE(used[offset / 16]) << "piece " << x << "," << y << " lands twice at " << offset;
      used[offset / 16] = true;
      pieces++;
    }
  EXPECT_EQ(pieces, 230'400u);
}

TEST(GpuBlockLinear, SlicesOfAVolumeCoverItOnce) {
  // 128 bytes x 24 rows x 6 slices, blocks of 2 GOBs x 2 slices: rows pad to
  // 32, slices to 6 (3 slice-blocks).
  constexpr u32 width = 128, height = 24, depth = 6, bh = 1, bd = 1;
  constexpr u64 padded = 2 * 4 * 512 * 6;  // GOB columns x GOB rows x GOB x slices
  std::vector<bool> used(padded);
  for (u32 z = 0; z < depth; z++)
    for (u32 y = 0; y < height; y++)
      for (u32 x = 0; x < width; x++) {
        const u64 offset = gpu_block_linear_offset(x, y, z, width, height, bh, bd);
        ASSERT_LT(offset, padded);
        ASSERT_FALSE(used[offset]) << x << "," << y << "," << z;
        used[offset] = true;
      }
  // Slice 1 of a block follows its slice 0: two GOBs further.
  EXPECT_EQ(gpu_block_linear_offset(0, 0, 1, width, height, bh, bd), 1024u);
  // The next slice-block follows every block of the first.
  EXPECT_EQ(gpu_block_linear_offset(0, 0, 2, width, height, bh, bd), 2u * 2 * 2 * 2 * 512);
}

// The swizzle as the layout defines it: 16-byte pieces placed one by one.
std::vector<u8> swizzle_by_offsets(const u8* src, u64 pitch, u32 row_bytes, u32 rows, u32 bh) {
  std::vector<u8> out(gpu_block_linear_size(row_bytes, rows, bh), 0xEE);
  for (u32 y = 0; y < rows; y++)
    for (u32 x = 0; x < row_bytes; x += 16)
      std::memcpy(out.data() + gpu_block_linear_offset(x, y, 0, row_bytes, rows, bh, 0), src + y * pitch + x,
                  std::min(16u, row_bytes - x));
  return out;
}

TEST(GpuBlockLinear, SwizzleRoundTripsOddSizesInsideTheirBuffers) {
  struct Case {
    u32 row_bytes, rows, bh;
    u64 pitch;
  };
  const Case cases[] = {
      {1, 1, 0, 1},      {3, 1, 4, 3},      {15, 9, 0, 15},    {17, 7, 1, 20},  {100, 13, 2, 100},
      {64, 8, 0, 64},    {65, 9, 3, 65},    {191, 33, 5, 200}, {1000, 70, 4, 1000}, {4100, 3, 2, 4100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row_bytes << " bytes x " << c.rows << " rows, bh " << c.bh);
    const u64 linear_size = c.pitch * (c.rows - 1) + c.row_bytes;
    const u64 tiled_size = gpu_block_linear_size(c.row_bytes, c.rows, c.bh);
    GuardedBuffer src(linear_size, GuardedBuffer::guard_after);
    GuardedBuffer tiled(tiled_size, GuardedBuffer::guard_after);
    GuardedBuffer back(linear_size, GuardedBuffer::guard_after);
    for (u64 i = 0; i < linear_size; i++) src.data()[i] = static_cast<u8>(i * 7 + i / 251);
    std::memset(tiled.data(), 0xEE, tiled_size);
    std::memset(back.data(), 0, linear_size);

    gpu_swizzle(tiled.data(), src.data(), c.pitch, c.row_bytes, c.rows, c.bh);
    const std::vector<u8> want = swizzle_by_offsets(src.data(), c.pitch, c.row_bytes, c.rows, c.bh);
    ASSERT_EQ(std::memcmp(tiled.data(), want.data(), tiled_size), 0);

    gpu_deswizzle(back.data(), c.pitch, tiled.data(), c.row_bytes, c.rows, c.bh);
    for (u32 y = 0; y < c.rows; y++)
      ASSERT_EQ(std::memcmp(back.data() + y * c.pitch, src.data() + y * c.pitch, c.row_bytes), 0) << "row " << y;
    // The pitch's gap stays untouched.
    for (u32 y = 0; y + 1 < c.rows; y++)
      for (u64 x = c.row_bytes; x < c.pitch; x++) ASSERT_EQ(back.data()[y * c.pitch + x], 0) << "row " << y;
  }
}

}  // namespace
