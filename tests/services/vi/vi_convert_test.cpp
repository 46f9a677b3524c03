// The frame converter: pixel formats, pitch and block-linear gathering
// against an oracle that shares no code with the runtime, and frames whose
// buffers are too small or too large.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "services/vi/vi.h"
#include "support/block_linear_oracle.h"
#include "support/guarded_buffer.h"
#include "support/log_capture.h"

namespace {

u32 convert_one(u32 format, u32 pixel) {
  u8 source[4];
  std::memcpy(source, &pixel, 4);
  u32 out = 0xDEADBEEF;
  vi_convert_frame_from(source, sizeof source, 1, 1, 4, 0, 0, format, &out);
  return out;
}

}  // namespace

TEST(ViConvert, PixelFormats) {
  const struct {
    u32 format, pixel, out;
  } cases[] = {
      {4, 0xF800, 0xFF0000FF},  // RGB 565: red
      {4, 0x001F, 0xFFFF0000},  // blue
      {4, 0x07E0, 0xFF00FF00},  // green, 6 bits
      {4, 0x0821, 0xFF080408},  // the lowest bit of each: 5-bit 1 is 8, 6-bit 1 is 4
      {6, 0xF800, 0xFF0000FF},  // RGBA 5551: red
      {6, 0x07C0, 0xFF00FF00},  // green at 6-10
      {6, 0x003E, 0xFFFF0000},  // blue at 1-5
      {6, 0x0001, 0xFF000000},  // bit 0 ignored
      {7, 0xF000, 0xFF0000FF},  // RGBA 4444: red
      {7, 0x1230, 0xFF332211},  // x * 17
      {7, 0x000F, 0xFF000000},  // alpha ignored
      {5, 0x11223344, 0x11443322},  // BGRA: bytes 0 and 2 swapped
      {1, 0x11223344, 0x11223344},  // RGBA 8888 as it is
      {99, 0x11223344, 0x11223344},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_one(c.format, c.pixel), c.out) << c.format << " " << std::hex << c.pixel;
}

TEST(ViConvert, PitchRowsStartEveryPitchBytes) {
  // 3 x 2 RGB 565 pixels, rows 16 bytes apart with filler between.
  std::vector<u8> source(32, 0xAA);
  const u16 row0[3] = {0xF800, 0x07E0, 0x001F}, row1[3] = {0x0000, 0xFFFF, 0xF800};
  std::memcpy(source.data(), row0, 6);
  std::memcpy(source.data() + 16, row1, 6);
  u32 out[6];
  vi_convert_frame_from(source.data(), source.size(), 3, 2, 16, 1, 0, 4, out);
  const u32 expected[6] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0xFF000000, 0xFFFFFFFF, 0xFF0000FF};
  for (int i = 0; i < 6; i++) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(ViConvert, BlockLinearFramesMatchTheOracle) {
  for (const BlockLinearPattern& p : rgba8_block_linear_patterns) {
    SCOPED_TRACE(p.width);
    std::vector<u8> source(u64{p.width} * p.height * 4);
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++) {
        const u32 v = x | y << 16;
        std::memcpy(source.data() + rgba8_block_linear_offset(p, x, y), &v, 4);
      }
    std::vector<u32> out(u64{p.width} * p.height);
    for (const u32 layout : {2u, 3u}) {
      std::fill(out.begin(), out.end(), 0xDEADBEEF);
      vi_convert_frame_from(source.data(), source.size(), p.width, p.height, 0, layout, p.bh, 1, out.data());
      for (u32 y = 0; y < p.height; y++)
        for (u32 x = 0; x < p.width; x++) ASSERT_EQ(out[u64{y} * p.width + x], (x | y << 16)) << x << "," << y;
    }
  }
}

// The source ends against a guard page: reads stop at its last byte and the
// pixels beyond are black.
TEST(ViConvert, ReadsStopAtTheEndOfTheBuffer) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[1];
  const u64 full = u64{p.width} * p.height * 4;
  GuardedBuffer source(full / 2 + 100, GuardedBuffer::guard_after);
  std::vector<u8> image(full);
  for (u32 y = 0; y < p.height; y++)
    for (u32 x = 0; x < p.width; x++) {
      const u32 v = 0xFF000000 | x | y << 8;
      std::memcpy(image.data() + rgba8_block_linear_offset(p, x, y), &v, 4);
    }
  source.fill(image.data(), source.size());
  std::vector<u32> out(u64{p.width} * p.height, 0xDEADBEEF);
  vi_convert_frame_from(source.data(), source.size(), p.width, p.height, 0, 3, p.bh, 1, out.data());
  for (u32 y = 0; y < p.height; y++)
    for (u32 x = 0; x < p.width; x++) {
      const u64 at = rgba8_block_linear_offset(p, x, y);
      // Inside the buffer a pixel is read whole when its 16-byte piece is.
      const u32 expected = (at & ~15ull) + 16 <= source.size() ? (0xFF000000 | x | y << 8) : 0;
      ASSERT_EQ(out[u64{y} * p.width + x], expected) << x << "," << y;
    }

  // Pitch rows the same: 5 rows of 64 bytes from 200 bytes.
  GuardedBuffer rows(200, GuardedBuffer::guard_after);
  std::memset(rows.data(), 0x11, 200);
  std::vector<u32> pitch_out(16 * 5, 0xDEADBEEF);
  vi_convert_frame_from(rows.data(), rows.size(), 16, 5, 64, 1, 0, 1, pitch_out.data());
  for (u32 i = 0; i < 16 * 5; i++) ASSERT_EQ(pitch_out[i], i < 50 ? 0x11111111u : 0u) << i;
}

TEST(ViConvert, OversizedFramesAreBlackWithoutAnAllocation) {
  LogCapture log;
  u8 source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const struct {
    u32 width, height, bhl;
  } cases[] = {{8193, 1, 0}, {1, 8193, 0}, {2, 2, 32}};
  for (const auto& c : cases) {
    std::vector<u32> out(u64{c.width} * c.height, 0xDEADBEEF);
    vi_convert_frame_from(source, sizeof source, c.width, c.height, 64, 3, c.bhl, 1, out.data());
    for (const u32 v : out) ASSERT_EQ(v, 0u);
  }
  EXPECT_NE(log.text().find("vi: presenting black frame; temporary 8193x1 conversion buffer allocation failed\n"),
            std::string::npos)
      << log.text();
}
