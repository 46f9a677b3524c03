// One submission that uses every engine the way the sample game's does:
// binds the five classes, sets a 1280x720 block-linear render target and
// clears it, clears it again through a macro, writes a pattern with I2M,
// copies it into the target with DMA, blits a region out with 2D, launches a
// compute job and releases three semaphores. The frame is checked by
// deswizzling it.
#include <vector>

#include "command_fixture.h"

namespace {

constexpr u64 fb_area = 0x400000;  // 1280 x 720 RGBA8, block height 16 rows x 8
constexpr u64 pattern_area = 0x800000;
constexpr u64 blit_area = 0x900000;
constexpr u64 qmd_area = 0xA00000;
constexpr u32 width = 1280, height = 720, bh = 4;
constexpr u32 pattern_w = 16, pattern_h = 8, pattern_x = 64, pattern_y = 32;
constexpr u32 blit_w = 32, blit_h = 16, blit_x = 56, blit_y = 28;

u32 hi(u64 offset) { return static_cast<u32>((gpu_base + offset) >> 32); }
u32 lo(u64 offset) { return static_cast<u32>(gpu_base + offset); }
u32 pattern_value(u32 x, u32 y) { return 0xFF000000 | y << 8 | x; }

using FrameCommands = GpuCommandTest;

TEST_F(FrameCommands, EveryEngineInOneSubmission) {
  Pushbuffer pb;
  // Bindings, as a new channel has them anyway.
  const u32 classes[] = {0xB197, 0xB1C0, 0xA140, 0x902D, 0xB0B5};
  for (u32 sub = 0; sub < 5; sub++) pb.incrementing(sub, 0, {classes[sub]});
  // Render target 0, one target, clear to (1, 0.5, 0, 1).
  pb.raw({0x20060200, hi(fb_area), lo(fb_area), width, height, 0xD5, bh << 4});
  pb.raw({0x80010487});
  pb.raw({0x20040360, 0x3F800000, 0x3F000000, 0x00000000, 0x3F800000});
  pb.raw({0x803C0674});
  // Macro 1: four colour words to 0x360-0x363, then the clear word to 0x674.
  const std::vector<u32> macro = {
      0x1 | 2u << 4 | 0x1360u << 14,        // method 0x360, increment 1
      0x1 | 3u << 4 | 1u << 8 | 1u << 11,   // send r1; r1 = next
      0x1 | 3u << 4 | 1u << 8 | 1u << 11,
      0x1 | 3u << 4 | 1u << 8 | 1u << 11,
      0x1 | 4u << 4 | 1u << 11,             // send r1
      0x1 | 2u << 4 | 0x674u << 14,         // method 0x674
      0x1 | 4u << 4 | 0x3Cu << 14 | 1u << 7,  // send 0x3C; exit
      0x1,
  };
  pb.incrementing(0, 0x45, {0x40});
  for (u32 w : macro) pb.non_incrementing(0, 0x46, {w});
  pb.incrementing(0, 0x47, {1, 0x40});
  pb.non_incrementing(0, 0xE00 + 2 * 1, {0, 0x3F000000, 0x3F800000, 0x3F800000});  // (0, 0.5, 1, 1)
  // The pattern, 16 x 8 pixels in rows of 64 bytes, through I2M.
  pb.incrementing(2, 0x60, {pattern_w * 4, pattern_h, hi(pattern_area), lo(pattern_area), pattern_w * 4});
  pb.incrementing(2, 0x6C, {1});
  pb.words.push_back(gpu_method_header(3, 2, 0x6D, pattern_w * pattern_h));
  for (u32 y = 0; y < pattern_h; y++)
    for (u32 x = 0; x < pattern_w; x++) pb.words.push_back(pattern_value(x, y));
  // DMA: the pattern into the target at (64, 32), 4-byte elements.
  pb.incrementing(4, 0x100, {hi(pattern_area), lo(pattern_area), hi(fb_area), lo(fb_area), pattern_w * 4, 0,
                             pattern_w, pattern_h});
  pb.incrementing(4, 0x1C2, {3u << 16, bh << 4, width, height, 1, 0, pattern_y << 16 | pattern_x});
  pb.incrementing(4, 0x90, {hi(sem_area + 32), lo(sem_area + 32), 0xD0A});
  pb.incrementing(4, 0xC0, {1u << 3 | 1u << 7 | 1u << 9 | 1u << 10});  // semaphore 1, pitch source, lines, remap
  // 2D: a 32 x 16 region around the pattern's corner into a pitch buffer.
  pb.incrementing(3, 0x80, {0xD5, 1, 0, 1, 0, blit_w * 4, blit_w, blit_h, hi(blit_area), lo(blit_area)});
  pb.incrementing(3, 0x8C, {0xD5, 0, bh << 4, 1, 0, 0, width, height, hi(fb_area), lo(fb_area)});
  pb.incrementing(3, 0x223, {1});
  pb.incrementing(3, 0x22C, {0, 0, blit_w, blit_h, 0, 1, 0, 1, 0, blit_x, 0, blit_y});
  // One compute job.
  pb.incrementing(1, 0xAD, {static_cast<u32>((gpu_base + qmd_area) >> 8)}).incrementing(1, 0xAF, {0});
  // A report and the host semaphore.
  pb.incrementing(0, 0x6C0, {hi(sem_area + 16), lo(sem_area + 16), 0x5EE, 1u << 4});
  pb.raw({0x20040004, hi(sem_area), lo(sem_area), 0x12345678, 0x01000002});

  nvdrv_syncpoint_set_for_test(40, 0);
  const std::vector<u32>& words = pb.words;
  std::memcpy(guest(arena_base + cmd_area), words.data(), words.size() * 4);
  const u64 entry = gpfifo_entry(gpu_base + cmd_area, static_cast<u32>(words.size()));
  gpu_submit(&entry, 1, 40, 1, -1, 0);

  EXPECT_EQ(nvdrv_syncpoint_read(40), 1u);
  EXPECT_EQ(word_at(sem_area), 0x12345678u);
  EXPECT_EQ(word_at(sem_area + 16), 0x5EEu);
  EXPECT_EQ(word_at(sem_area + 32), 0xD0Au);
  EXPECT_EQ(gpu_counters.compute_launches.load(), 1u);
  EXPECT_EQ(gpu_counters.dma_launches.load(), 1u);

  // The frame: the macro's colour, with the pattern at (64, 32).
  std::vector<u32> frame(width * height);
  gpu_deswizzle(reinterpret_cast<u8*>(frame.data()), width * 4, guest(arena_base + fb_area), width * 4, height, bh);
  auto expected = [](u32 x, u32 y) {
    const bool in_pattern = x >= pattern_x && x < pattern_x + pattern_w && y >= pattern_y && y < pattern_y + pattern_h;
    return in_pattern ? pattern_value(x - pattern_x, y - pattern_y) : 0xFFFF8000u;
  };
  u32 wrong = 0;
  for (u32 y = 0; y < height; y++)
    for (u32 x = 0; x < width; x++)
      if (frame[y * width + x] != expected(x, y) && wrong++ < 8)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << frame[y * width + x];
  EXPECT_EQ(wrong, 0u);
  for (u32 y = 0; y < blit_h; y++)
    for (u32 x = 0; x < blit_w; x++)
      ASSERT_EQ(word_at(blit_area + y * blit_w * 4 + x * 4), expected(blit_x + x, blit_y + y)) << x << "," << y;
}

}  // namespace
