// The DMA copy engine: the five copy cases against the block-linear oracle,
// origins, layers and slices, the completion semaphore, hostile line sizes,
// the renderer's flushes, and every case run again without the fast path
// giving the same bytes.
#include <cstdlib>
#include <string>

#include "gpu/command_fixture.h"
#include "support/block_linear_oracle.h"
#include "support/log_capture.h"

namespace {

constexpr u32 sub_dma = 4;
constexpr u64 src_area = surface_area;             // 1 MiB each
constexpr u64 dst_area = surface_area + 0x100000;
constexpr u64 dst2_area = surface_area + 0x200000;
// At 4 bytes per pixel a row is 256 bytes, or four GOBs. Block height 3 means 8 GOBs, or 64 rows,
// so the picture is one row of four 4096-byte blocks, 16 KiB in all.
const BlockLinearPattern& bl = rgba8_block_linear_patterns[0];  // 64 x 64 RGBA8, bh 3

// Bits of the launch word at 0xC0. A side without its pitch bit is block-linear, so 0 for both
// bits means a copy between two block-linear surfaces.
constexpr u32 pitch_source = 1u << 7, pitch_destination = 1u << 8, multi_line = 1u << 9, remap = 1u << 10;
// The component size is stored less one, from bit 16, and the number of components less one, from
// bit 20. A low field of 0 takes the data from the source; 4 takes the constant instead.
constexpr u32 four_bytes = 3u << 16;  // one component of 4 bytes: bpe 4

// The bh and bd fields are powers of two: bh 3 is 8 GOBs and bd 2 is 4 slices. The width and x
// count elements when the copy uses remap and bytes when it does not, so 64 pixels are 64 in one
// case and 256 in the other.
struct BlockSide {
  u32 bh = 0, bd = 0, width = 0, height = 0, depth = 1, layer = 0, x = 0, y = 0;
};

// The defaults describe one line with no data, so a test names only what it needs. The length
// follows the same rule as the block sides: elements with remap, bytes without.
struct DmaCopy {
  u64 src = 0, dst = 0;  // offsets from gpu_base
  u32 src_pitch = 0, dst_pitch = 0, length = 0, lines = 1;
  u32 flags = 0;  // layouts, multi-line, remap; bits 3-4 the semaphore type
  u32 components = 0, constant = 0;
  BlockSide src_block = {}, dst_block = {};
};

// Writes every register a copy reads, including those the layout ignores, so that nothing from an
// earlier copy in the same test carries over. The flags go to 0xC0 last because that write starts
// the copy.
Pushbuffer dma(const DmaCopy& c) {
  Pushbuffer pb;
  const u64 s = gpu_base + c.src, d = gpu_base + c.dst;
  pb.incrementing(sub_dma, 0x100, {static_cast<u32>(s >> 32), static_cast<u32>(s), static_cast<u32>(d >> 32),
                                   static_cast<u32>(d), c.src_pitch, c.dst_pitch, c.length, c.lines});
  pb.incrementing(sub_dma, 0x1C0, {c.constant, 0, c.components});
  // The destination's registers begin at 0x1C3 and the source's at 0x1CA, six each in the same
  // order. The origin packs y above x: (3, 5) becomes 0x50003.
  for (auto [first, b] : {std::pair{0x1C3u, c.dst_block}, std::pair{0x1CAu, c.src_block}})
    pb.incrementing(sub_dma, first, {b.bh << 4 | b.bd << 8, b.width, b.height, b.depth, b.layer, b.y << 16 | b.x});
  return pb.incrementing(sub_dma, 0xC0, {c.flags});
}

// Reads through memcpy, so offsets need not be multiples of 4; the pitch test reads at byte 10.
u32 word(u64 offset) {
  u32 v;
  std::memcpy(&v, mem_host_pointer(arena_base + offset), 4);
  return v;
}
void put(u64 offset, u32 v) { std::memcpy(mem_host_pointer(arena_base + offset), &v, 4); }
// Covers all three 1 MiB areas, the source included, so pictures must be drawn after it. The 0xEE
// filler shows which bytes a copy left alone.
void clear_areas() { std::memset(mem_host_pointer(arena_base + surface_area), 0xEE, 0x300000); }

// Pixel (x, y) of a pitch-linear picture of 64-pixel rows at `area`.
u32 pitch_pixel(u64 area, u32 x, u32 y) { return word(area + y * 256 + x * 4); }
u32 bl_pixel(u64 area, u32 x, u32 y) { return word(area + rgba8_block_linear_offset(bl, x, y)); }
// The row is counted from 1, so no pixel is 0 and a zeroed destination cannot pass for a copied
// one. Pixel (0, 0) is 0x10000 and (63, 63) is 0x40003F.
u32 value_of(u32 x, u32 y) { return 0x10000 * (y + 1) + x; }

void pitch_picture(u64 area) {
  for (u32 y = 0; y < 64; y++)
    for (u32 x = 0; x < 64; x++) put(area + y * 256 + x * 4, value_of(x, y));
}
void bl_picture(u64 area) {
  for (u32 y = 0; y < 64; y++)
    for (u32 x = 0; x < 64; x++) put(area + rgba8_block_linear_offset(bl, x, y), value_of(x, y));
}

// The width is in pixels, so this side fits only copies with remap and 4-byte elements. A byte
// copy must give 256 and a byte x, as the first layout case does.
BlockSide whole_bl(u32 x = 0, u32 y = 0) { return {bl.bh, 0, bl.width, bl.height, 1, 0, x, y}; }

using DmaEngine = GpuCommandTest;

TEST_F(DmaEngine, PitchCopiesAndFills) {
  clear_areas();
  for (u32 i = 0; i < 64; i++) put(src_area + 4 * i, 0x100 + i);
  // One line: both pitches are ignored, exactly the length moves.
  submit(dma({.src = src_area, .dst = dst_area, .src_pitch = 7, .dst_pitch = 9, .length = 10, .lines = 5,
              .flags = pitch_source | pitch_destination}));
  EXPECT_EQ(word(dst_area), 0x100u);
  EXPECT_EQ(word(dst_area + 4), 0x101u);
  // Ten bytes are two words and the first two bytes of 0x102. In little-endian order those are 02
  // and 01, below two bytes of filler.
  EXPECT_EQ(word(dst_area + 8), 0xEEEE0102u);
  EXPECT_EQ(word(dst_area + 10), 0xEEEEEEEEu);
  // Several lines at their pitches.
  submit(dma({.src = src_area, .dst = dst_area + 0x100, .src_pitch = 16, .dst_pitch = 32, .length = 8, .lines = 3,
              .flags = pitch_source | pitch_destination | multi_line}));
  // The source pitch of 16 bytes is four words, so line i starts at value 0x100 + 4 * i. Each line
  // moves two words, and the third must still be filler.
  for (u32 i = 0; i < 3; i++) {
    EXPECT_EQ(word(dst_area + 0x100 + 32 * i), 0x100 + 4 * i);
    EXPECT_EQ(word(dst_area + 0x104 + 32 * i), 0x101 + 4 * i);
    EXPECT_EQ(word(dst_area + 0x108 + 32 * i), 0xEEEEEEEEu);
  }
  // Constant fill: four elements of one 4-byte component, two lines.
  submit(dma({.src = src_area, .dst = dst_area + 0x200, .dst_pitch = 32, .length = 4, .lines = 2,
              .flags = pitch_source | pitch_destination | multi_line | remap, .components = four_bytes | 4,
              .constant = 0x3F800000}));
  for (u32 line = 0; line < 2; line++) {
    // Four elements of 4 bytes fill 16 bytes of each line, which is why the filler has to begin
    // again at 0x210.
    for (u32 i = 0; i < 4; i++) EXPECT_EQ(word(dst_area + 0x200 + 32 * line + 4 * i), 0x3F800000u);
    EXPECT_EQ(word(dst_area + 0x210 + 32 * line), 0xEEEEEEEEu);
  }
}

TEST_F(DmaEngine, CompletionSemaphores) {
  gpu_counters.time_base = 1 << 20;
  const u64 sem = gpu_base + sem_area;
  // The type sits at bit 3 of the launch word. Type 1 writes the payload alone, type 2 adds a
  // timestamp 8 bytes on, and types 0 and 3 write nothing. Each pass refills the 16 bytes so that
  // an earlier release cannot satisfy a later check.
  for (u32 type : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(type);
    std::memset(guest(arena_base + sem_area), 0xEE, 16);
    Pushbuffer pb;
    pb.incrementing(sub_dma, 0x90, {static_cast<u32>(sem >> 32), static_cast<u32>(sem), 0xABCD});
    pb.incrementing(sub_dma, 0xC0, {type << 3 | pitch_source | pitch_destination});
    submit(pb);
    EXPECT_EQ(word_at(sem_area), type == 1 || type == 2 ? 0xABCDu : 0xEEEEEEEEu);
    // Even the release with a timestamp leaves the second word as it was, unlike the 3D engine's
    // 16-byte release, which sets it to 0.
    EXPECT_EQ(word_at(sem_area + 4), 0xEEEEEEEEu);
    if (type == 2)
      EXPECT_EQ(dword_at(sem_area + 8), (1ull << 12) * 384 / 625);
    else
      EXPECT_EQ(dword_at(sem_area + 8), 0xEEEEEEEEEEEEEEEEull);
  }
}

// Copies between pitch-linear and block-linear pictures, checked against
// the oracle, from unaligned origins (pixel 3 starts at byte 12: pieces of 4,
// then 16 bytes).
struct LayoutCase {
  const char* what;
  DmaCopy copy;
  bool dst_block_linear;
  // Destination pixel (x, y) holds source pixel (x + dx, y + dy) inside the
  // rectangle [x0, x0 + w) x [y0, y0 + h); everything else is untouched.
  u32 x0, y0, w, h;
  // The source origin less the destination origin, in pixels. In the first case the source starts
  // at pixel (1, 2) and lands at (3, 5), giving -2 and -3; the last case goes from (5, 7) to (22,
  // 3), giving -17 and 4.
  i32 dx, dy;
};

std::vector<LayoutCase> layout_cases() {
  return {
      {"pitch to block-linear, as bytes",
       {.src = src_area + 2 * 256 + 4, .dst = dst_area, .src_pitch = 256, .length = 10 * 4, .lines = 4,
        .flags = pitch_source | multi_line, .dst_block = {bl.bh, 0, 256, 64, 1, 0, 12, 5}},
       true, 3, 5, 10, 4, -2, -3},
      {"pitch to block-linear, as 4-byte elements",
       {.src = src_area, .dst = dst_area, .src_pitch = 256, .length = 10, .lines = 4,
        .flags = pitch_source | multi_line | remap, .components = four_bytes, .dst_block = whole_bl(3, 5)},
       true, 3, 5, 10, 4, -3, -5},
      {"block-linear to pitch",
       {.src = src_area, .dst = dst_area + 256, .dst_pitch = 256, .length = 7, .lines = 9,
        .flags = pitch_destination | multi_line | remap, .components = four_bytes, .src_block = whole_bl(30, 40)},
       false, 0, 1, 7, 9, 30, 39},
      {"block-linear to block-linear at other origins",
       {.src = src_area, .dst = dst_area, .length = 13, .lines = 6, .flags = multi_line | remap,
        .components = four_bytes, .src_block = whole_bl(5, 7), .dst_block = whole_bl(22, 3)},
       true, 22, 3, 13, 6, -17, 4},
  };
}

class DmaLayouts : public GpuCommandTest {
 protected:
  // Draws the source in the layout the flags announce, so one set of expected values serves every
  // case. Clearing first removes the previous case's result.
  void run_case(const LayoutCase& c) {
    clear_areas();
    if (c.copy.flags & pitch_source)
      pitch_picture(src_area);
    else
      bl_picture(src_area);
    submit(dma(c.copy));
  }
};

TEST_F(DmaLayouts, CopiesMatchTheOracle) {
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.what);
    run_case(c);
    // Every pixel of the picture is read, not just the rectangle, so a write that strays outside
    // it fails too.
    for (u32 y = 0; y < 64; y++) {
      for (u32 x = 0; x < 64; x++) {
        const bool inside = x >= c.x0 && x < c.x0 + c.w && y >= c.y0 && y < c.y0 + c.h;
        // The offsets are signed and the coordinates unsigned. The sum wraps to the right value: 3
        // plus -2 is 1.
        const u32 want = inside ? value_of(x + c.dx, y + c.dy) : 0xEEEEEEEE;
        const u32 got = c.dst_block_linear ? bl_pixel(dst_area, x, y) : pitch_pixel(dst_area, x, y);
        ASSERT_EQ(got, want) << x << "," << y;
      }
    }
  }
}

TEST_F(DmaLayouts, ARoundTripThroughBlockLinear) {
  clear_areas();
  pitch_picture(src_area);
  submit(dma({.src = src_area, .dst = dst_area, .src_pitch = 256, .length = 64, .lines = 64,
              .flags = pitch_source | multi_line | remap, .components = four_bytes, .dst_block = whole_bl()}));
  submit(dma({.src = dst_area, .dst = dst2_area, .dst_pitch = 256, .length = 64, .lines = 64,
              .flags = pitch_destination | multi_line | remap, .components = four_bytes, .src_block = whole_bl()}));
  EXPECT_EQ(std::memcmp(guest(arena_base + src_area), guest(arena_base + dst2_area), 64 * 256), 0);
  // Two wrong mappings that undo each other would still return the original picture. Looking at
  // one pixel of the middle surface through the oracle rules that out.
  EXPECT_EQ(bl_pixel(dst_area, 63, 63), value_of(63, 63));
}

TEST_F(DmaLayouts, SlicesAndLayers) {
  // Depth 4 with 4 slices per block: slice 2 of GOB row 0 is GOB 2 * 8 of the
  // block (8 GOBs high), at 2 * 8 * 512 bytes.
  clear_areas();
  put(src_area, 0x1111);
  put(src_area + 4, 0x2222);
  BlockSide slices = whole_bl();
  // With more than one slice, the layer number selects a slice inside the block. The expected
  // offset is 2 * 8 * 512 = 8192 bytes.
  slices.depth = 4;
  slices.bd = 2;
  slices.layer = 2;
  submit(dma({.src = src_area, .dst = dst_area, .length = 2, .flags = pitch_source | remap, .components = four_bytes,
              .dst_block = slices}));
  EXPECT_EQ(word(dst_area + 2 * 8 * 512), 0x1111u);
  EXPECT_EQ(word(dst_area + 2 * 8 * 512 + 4), 0x2222u);
  EXPECT_EQ(word(dst_area), 0xEEEEEEEEu);

  // Depth 1 with layer 2: two layers of 256 bytes x 64 rows further on.
  BlockSide layers = whole_bl();
  // The same layer number now counts whole surfaces of 16 KiB, so the data lands at 32768. It goes
  // to the third area, where the first copy has written nothing.
  layers.layer = 2;
  submit(dma({.src = src_area, .dst = dst2_area, .length = 2, .flags = pitch_source | remap,
              .components = four_bytes, .dst_block = layers}));
  EXPECT_EQ(word(dst2_area + 2 * 256 * 64), 0x1111u);
  EXPECT_EQ(word(dst2_area), 0xEEEEEEEEu);
}

TEST_F(DmaLayouts, TheSlowPathGivesTheSameBytes) {
  std::vector<std::vector<u8>> fast;
  for (const LayoutCase& c : layout_cases()) {
    run_case(c);
    const u8* d = guest(arena_base + dst_area);
    // Keeps 128 KiB from the destination's start, more than the 16 KiB picture, so stray writes
    // behind it are compared as well.
    fast.emplace_back(d, d + 0x20000);
  }
  setenv("ABL_DMA_SLOW", "1", 1);
  // The setting is held after it is first read, so changing the environment has no effect without
  // this reset. The same rule explains the last check, where the fast path stays off although the
  // variable is gone.
  gpu_command_reset_for_test();  // the switch is read again
  size_t i = 0;
  for (const LayoutCase& c : layout_cases()) {
    SCOPED_TRACE(c.what);
    run_case(c);
    EXPECT_EQ(std::memcmp(guest(arena_base + dst_area), fast[i++].data(), 0x20000), 0);
  }
  unsetenv("ABL_DMA_SLOW");
  EXPECT_EQ(dma_fast_pointer(gpu_base + dst_area, 256, 64, 3, 0, 0, nullptr), nullptr) << "read once";
}

TEST_F(DmaLayouts, FastPointers) {
  u64 size = 0;
  EXPECT_EQ(dma_fast_pointer(gpu_base + dst_area, 256, 64, 3, 0, 0, &size), guest(arena_base + dst_area));
  EXPECT_EQ(size, 256u * 64);
  // Rows round up to 64 bytes and to whole blocks; slices to whole slice blocks.
  EXPECT_NE(dma_fast_pointer(gpu_base + dst_area, 100, 65, 3, 5, 1, &size), nullptr);
  // 100 bytes round up to 128, and 65 rows to two blocks of 64. Slice number 5 in blocks of two
  // slices needs three blocks, so six slices of 16384 bytes give 98304.
  EXPECT_EQ(size, 128u * 128 * 2 * 3);
  EXPECT_EQ(dma_fast_pointer(gpu_base + dst_area, 0, 64, 3, 0, 0, &size), nullptr) << "empty";
  EXPECT_EQ(dma_fast_pointer(gpu_base + dst_area, 0x100000, 0x1000, 0, 0, 0, &size), nullptr) << "above 256 MiB";
  // Only 4 KiB are left before the end of the mapping, while the surface needs 16 KiB. The whole
  // range has to be mapped for a direct pointer, not only its start.
  EXPECT_EQ(dma_fast_pointer(gpu_base + arena_size - 0x1000, 256, 64, 3, 0, 0, &size), nullptr) << "past the mapping";
  EXPECT_EQ(dma_fast_pointer(gpu_base, ~0ull, ~0u, 15, ~0u, 15, &size), nullptr) << "sizes that overflow";
}

TEST_F(DmaLayouts, DirectWritesAreRecorded) {
  // The hook is a plain function pointer, so the lambda cannot capture anything; static storage
  // lets it reach the list. The hook is global and is cleared after the copy.
  static std::vector<u64> pages;
  pages.clear();
  write_tracking_page_written = [](u64 guest_address) { pages.push_back(guest_address); };
  const u64 mark = gpu_write_generation();
  // A 512 x 128 RGBA8 destination: 256 KiB, four 64 KiB steps.
  submit(dma({.src = src_area, .dst = dst_area, .src_pitch = 256, .length = 4, .lines = 1,
              .flags = pitch_source | remap, .components = four_bytes, .dst_block = {4, 0, 512, 128, 1, 0, 0, 0}}));
  write_tracking_page_written = nullptr;
  const u64 g = arena_base + dst_area;
  // Only 16 bytes are copied, yet the whole surface is reported: 512 * 4 * 128 is 0x40000 bytes,
  // in steps of 0x10000. The addresses are the guest's, not the GPU's.
  EXPECT_EQ(pages, (std::vector<u64>{g, g + 0x10000, g + 0x20000, g + 0x30000}));
  EXPECT_EQ(gpu_written_since(mark, gpu_base + dst_area + 0x30000, 16), 1);
}

TEST_F(DmaEngine, LinesAbove256MiBAreSkipped) {
  clear_areas();
  LogCapture log;
  // 0x10000000 elements of 16 bytes: 4 GiB, 0 in 32 bits.
  submit(dma({.src = src_area, .dst = dst_area, .length = 0x10000000, .flags = pitch_source | pitch_destination | remap,
              .components = 3u << 16 | 3u << 20}));
  EXPECT_EQ(word(dst_area), 0xEEEEEEEEu);
  EXPECT_NE(log.text().find("dma: a line of 4294967296 bytes is above 256 MiB; copy skipped\n"), std::string::npos)
      << log.text();
  // A refused copy still counts as a launch.
  EXPECT_EQ(gpu_counters.dma_launches.load(), 1u);
}

TEST_F(DmaEngine, TheRendererKeepsItsTargetsInStep) {
  renderer_up();
  clear_areas();
  submit(dma({.src = src_area, .dst = dst_area, .length = 8, .flags = pitch_source | pitch_destination}));
  // Both sides are flushed, source first, although the copy only writes the destination. The
  // reload covers the destination alone.
  EXPECT_EQ(recorded.flushes, (std::vector<u64>{gpu_base + src_area, gpu_base + dst_area}));
  EXPECT_EQ(recorded.reloads, (std::vector<u64>{gpu_base + dst_area}));
  ASSERT_EQ(recorded.trace.size(), 1u);
  EXPECT_EQ(recorded.trace[0], "DMA lin 400200000 -> lin 400300000 len=8 lines=1 remap=0\n");
}

TEST_F(DmaEngine, TheFirstLaunchesAreLogged) {
  LogCapture log;
  submit(dma({.src = src_area, .dst = dst_area, .src_pitch = 256, .length = 10, .lines = 4,
              .flags = pitch_source | multi_line | remap, .components = four_bytes, .dst_block = whole_bl(3, 5)}));
  // The length is logged in bytes, 10 elements of 4, while the block width stays in elements. The
  // launch word 0x680 is 0x80 for the pitch source, 0x200 for several lines and 0x400 for remap.
  EXPECT_EQ(log.text(),
            "dma: lin->bl src=400200000 dst=400300000 pitch 256/0 len=40 lines=4 multi=1 remap=1(30000) "
            "dst[bh=3 w=64 h=64 d=1 l=0 o=50003] src[bh=0 w=0 h=0 o=0] launch=680\n");
}

}  // namespace
