// The compute, inline-to-memory and 2D engines: launches with and without
// the renderer, the diagnostic dumps, uploads through the other engines, and
// the 2D engine's blits on the CPU and through the renderer.
#include <string>

#include "gpu/command_fixture.h"
#include "core/settings.h"
#include "host/paths.h"
#include "support/block_linear_oracle.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace {

// Each number is the subchannel given as the first argument of a pushbuffer write, and it decides
// which engine receives the method. The same method number therefore means different things in
// different helpers.
constexpr u32 sub_compute = 1, sub_i2m = 2, sub_2d = 3;
// The offsets serve two views of one memory: added to gpu_base they are what the engine sees,
// added to arena_base they are what the test reads and writes. A new area has to keep clear of
// these 1 MiB steps.
constexpr u64 qmd_area = surface_area;              // QMDs, 256 bytes each
constexpr u64 code_area = surface_area + 0x100000;  // the code base
constexpr u64 cb_area = surface_area + 0x200000;

using ComputeEngine = GpuCommandTest;

// A QMD at qmd_area + 256 * index with its program at code base + offset.
void put_qmd(u32 index, u32 program_offset, u32 cb_mask = 0) {
  // 64 words make the 256 bytes of one QMD, and words not set below stay zero. The sizes chosen
  // here come back in the diagnostic log: words 12 and 13 give grid 4x2x1, words 18 and 19 give
  // block 64x1x1, and 0x400 gives 1024 shared bytes.
  u32 qmd[64] = {};
  qmd[8] = program_offset;
  qmd[12] = 4;
  qmd[13] = 2 | 1u << 16;
  qmd[17] = 0x400;
  qmd[18] = 64u << 16;
  qmd[19] = 1 | 1u << 16;
  qmd[20] = cb_mask;
  const u64 cb = gpu_base + cb_area;
  qmd[29] = static_cast<u32>(cb);
  // The upper address bits and the buffer size share this word, with the size starting at bit 15.
  // The size decides how long the saved cbuf file is, which the diagnostics test expects to be 256
  // bytes.
  qmd[30] = static_cast<u32>(cb >> 32) | 0x100u << 15;  // 256 bytes
  std::memcpy(mem_host_pointer(arena_base + qmd_area + 256 * index), qmd, sizeof qmd);
}

// Builds the commands only; put_qmd must have filled the slot before they are submitted. The QMD
// address is written in units of 256 bytes, so adding the index steps one slot: with the area at
// 0x400200000, index 1 gives 0x4002001. The write to 0xAF comes last because it performs the
// launch with the registers set before it.
Pushbuffer launch(u32 index) {
  Pushbuffer pb;
  const u64 code = gpu_base + code_area;
  pb.incrementing(sub_compute, 0x582, {static_cast<u32>(code >> 32), static_cast<u32>(code)});
  pb.incrementing(sub_compute, 0xAD, {static_cast<u32>((gpu_base + qmd_area) / 256 + index)});
  return pb.incrementing(sub_compute, 0xAF, {0});
}

// The same QMD is launched twice, so the only difference between the halves is the renderer. The
// launch counter must rise both times, while a dispatch is recorded only once the renderer is up.
TEST_F(ComputeEngine, LaunchesCountAndReachTheRenderer) {
  put_qmd(0, 0x300);
  submit(launch(0));
  EXPECT_EQ(gpu_counters.compute_launches.load(), 1u);
  EXPECT_EQ(recorded.dispatches, 0u);

  renderer_up();
  submit(launch(0));
  EXPECT_EQ(gpu_counters.compute_launches.load(), 2u);
  EXPECT_EQ(recorded.launches, 1u);
  ASSERT_EQ(recorded.dispatches, 1u);
  EXPECT_EQ(recorded.dispatch_code_base, gpu_base + code_area);
  EXPECT_EQ(recorded.dispatch_qmd_word8, 0x300u);
}

// Saving is keyed on the program, not on the launch. The first program becomes c01, and the loop
// adds 39 distinct ones at 0x1000 * i, so i = 31 fills c32 and i = 32 finds the limit reached.
TEST_F(ComputeEngine, DiagnosticsSaveEachProgramOnceAndAtMost32) {
  HostTestDir dir;
  char saved_dir[sizeof exe_dir];
  // exe_dir and settings.diag are globals shared with other tests. They are copied here and put
  // back at the end, and in between the captures land in the temporary directory.
  std::memcpy(saved_dir, exe_dir, sizeof exe_dir);
  std::snprintf(exe_dir, sizeof exe_dir, "%s", dir.path.c_str());
  const i32 saved_diag = settings.diag;
  settings.diag = 1;
  // The pattern starts at the code base plus 0x100, the offset put_qmd is given below. Finding
  // 0xC0 as the first byte of the saved code proves that the dump starts at the program and not at
  // the code base.
  for (u32 i = 0; i < 16; i++) guest(arena_base + code_area + 0x100)[i] = static_cast<u8>(0xC0 + i);
  for (u32 i = 0; i < 256; i++) guest(arena_base + cb_area)[i] = static_cast<u8>(i);

  LogCapture log;
  put_qmd(0, 0x100, 1);
  submit(launch(0));
  submit(launch(0));  // the same program again
  // Comparing the whole text also shows that the second launch logged nothing, since a second line
  // would make the strings differ.
  EXPECT_EQ(log.text(), "compute 1: grid 4x2x1, block 64x1x1, shared 1024 bytes, cbufs 01 (saved in captures/compute)\n");
  const std::string qmd = host_test_read_file(dir / "captures/compute/c01_qmd.bin");
  ASSERT_EQ(qmd.size(), 256u);
  EXPECT_EQ(std::memcmp(qmd.data(), guest(arena_base + qmd_area), 256), 0);
  const std::string code = host_test_read_file(dir / "captures/compute/c01_cs.bin");
  ASSERT_EQ(code.size(), 0x10000u);
  EXPECT_EQ(static_cast<u8>(code[0]), 0xC0);
  EXPECT_EQ(static_cast<u8>(code[15]), 0xCF);
  const std::string cb = host_test_read_file(dir / "captures/compute/c01_cb0.bin");
  ASSERT_EQ(cb.size(), 256u);
  EXPECT_EQ(static_cast<u8>(cb[255]), 255);
  EXPECT_EQ(host_test_read_file(dir / "captures/compute/c02_qmd.bin"), "<missing>");

  // Slot 0 already holds the first program, so the loop starts at 1. The mask is left at its
  // default of 0, which is why c02 has no cbuf file.
  for (u32 i = 1; i < 40; i++) {
    put_qmd(i, 0x1000 * i);
    submit(launch(i));
  }
  EXPECT_NE(host_test_read_file(dir / "captures/compute/c32_cs.bin"), "<missing>");
  EXPECT_EQ(host_test_read_file(dir / "captures/compute/c33_qmd.bin"), "<missing>");
  EXPECT_EQ(host_test_read_file(dir / "captures/compute/c02_cb0.bin"), "<missing>") << "not in the mask";
  settings.diag = saved_diag;
  std::memcpy(exe_dir, saved_dir, sizeof exe_dir);
}

TEST_F(ComputeEngine, UploadsAndReportsThroughComputeAndI2M) {
  const u64 va = gpu_base + surface_area;
  Pushbuffer pb;
  for (u32 sub : {sub_compute, sub_i2m}) {
    const u64 to = va + (sub == sub_compute ? 0 : 16);
    // Four registers from 0x60: 8 bytes per line, 1 line, then the address with its high word
    // first. The two engines write 16 bytes apart, so an upload that went to the wrong engine's
    // address would show up.
    pb.incrementing(sub, 0x60, {8, 1, static_cast<u32>(to >> 32), static_cast<u32>(to)});
    // The write to 0x6C has to come before the data, which is fed through the single register
    // 0x6D. The values carry the subchannel: compute sends 0x101 and 0x102, the other engine 0x201
    // and 0x202.
    pb.incrementing(sub, 0x6C, {1}).non_incrementing(sub, 0x6D, {sub * 0x100 + 1, sub * 0x100 + 2});
  }
  const u64 report = va + 64;
  pb.incrementing(sub_compute, 0x6C0, {static_cast<u32>(report >> 32), static_cast<u32>(report), 0x77, 1u << 4});
  submit(pb);
  EXPECT_EQ(word_at(surface_area), 0x101u);
  EXPECT_EQ(word_at(surface_area + 4), 0x102u);
  EXPECT_EQ(word_at(surface_area + 16), 0x201u);
  EXPECT_EQ(word_at(surface_area + 20), 0x202u);
  EXPECT_EQ(word_at(surface_area + 64), 0x77u);
  // Both uploads wrote 8 to their own register 0x60. A zero here shows that the value did not leak
  // into the 3D engine's registers on the same channel.
  EXPECT_EQ(channel()->maxwell3d[0x60], 0u) << "the 3D engine's block is its own";
}

using Fermi2d = GpuCommandTest;

constexpr u64 src_area = surface_area;
constexpr u64 dst_area = surface_area + 0x100000;
// 1.0 in the 32.32 fixed-point form of the blit registers, so n * fixed_one is a whole step or
// origin n and fixed_one / 2 is a half.
constexpr i64 fixed_one = 1ll << 32;

Pushbuffer& surface(Pushbuffer& pb, u32 first, u32 format, bool linear, u32 bh, u32 pitch, u32 width, u32 height,
                    u64 offset) {
  // The ten registers have the same order for both surfaces; callers pass 0x8C for the source and
  // 0x80 for the destination. The pitch matters for linear surfaces, and the block height, shifted
  // to bit 4, for block-linear ones, so the unused one can be 0.
  const u64 va = gpu_base + offset;
  return pb.incrementing(sub_2d, first, {format, linear ? 1u : 0u, bh << 4, 1, 0, pitch, width, height,
                                         static_cast<u32>(va >> 32), static_cast<u32>(va)});
}

// Destination rectangle, steps and source origin in 32.32, low word first;
// the write of 0x237 starts the blit.
Pushbuffer& blit(Pushbuffer& pb, u32 x0, u32 y0, u32 w, u32 h, i64 du_dx, i64 dv_dy, i64 sx, i64 sy, bool corner) {
  // A step of 0.5 is 0x80000000 in the low word and 0 in the high word; an origin of 20 is 0 and
  // 20. The shift is done on the unsigned value so that a negative number keeps its bit pattern.
  auto lo = [](i64 v) { return static_cast<u32>(v); };
  auto hi = [](i64 v) { return static_cast<u32>(static_cast<u64>(v) >> 32); };
  // The sampling origin must be set before the run below, because that run's twelve values cover
  // 0x22C to 0x237 and its last word starts the blit.
  pb.incrementing(sub_2d, 0x223, {corner ? 1u : 0u});
  return pb.incrementing(sub_2d, 0x22C,
                         {x0, y0, w, h, lo(du_dx), hi(du_dx), lo(dv_dy), hi(dv_dy), lo(sx), hi(sx), lo(sy), hi(sy)});
}

// A pitch-linear source whose pixel (x, y) holds y << 16 | x, 64 pixels wide.
void fill_source() {
  for (u32 y = 0; y < 16; y++)
    for (u32 x = 0; x < 64; x++) {
      // Each pixel names its own position, so a wrong result tells which source pixel was read.
      // Pixel (4, 1) holds 0x10004.
      const u32 v = y << 16 | x;
      std::memcpy(mem_host_pointer(arena_base + src_area + y * 256 + x * 4), &v, 4);
    }
}

// Rows are taken as 256 bytes apart, so a test using this must give its destination surface a
// pitch of 256.
u32 dst_pixel(u32 x, u32 y) {
  u32 v;
  std::memcpy(&v, mem_host_pointer(arena_base + dst_area + y * 256 + x * 4), 4);
  return v;
}

TEST_F(Fermi2d, ScaledBlitsSampleNearest) {
  struct Case {
    const char* what;
    i64 du_dx;
    i64 sx;
    bool corner;
    // The source columns expected in destination pixels 1 to 3. For a step of 0.5 from 3 the
    // positions are 3, 3.5 and 4, and dropping the fraction gives 3, 3, 4.
    u32 columns[3];
  };
  const Case cases[] = {
      {"scale 1 from the centre: the start -0.5 is raised to 0", fixed_one, 0, false, {0, 1, 2}},
      {"scale 2 from the corner", 2 * fixed_one, 0, true, {0, 2, 4}},
      {"scale 2 from the centre starts half a step in", 2 * fixed_one, 0, false, {0, 2, 4}},
      {"scale 0.5 from the corner at 3", fixed_one / 2, 3 * fixed_one, true, {3, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill_source();
    std::memset(guest(arena_base + dst_area), 0xEE, 0x1000);
    Pushbuffer pb;
    surface(pb, 0x8C, 0xD5, true, 0, 256, 64, 16, src_area);
    surface(pb, 0x80, 0xD5, true, 0, 256, 64, 16, dst_area);
    // The rectangle is 3 x 2 pixels at (1, 2), away from the edges so that its neighbours can be
    // checked. The vertical step is 1 in every case, so destination rows 2 and 3 take source rows
    // 0 and 1.
    blit(pb, 1, 2, 3, 2, c.du_dx, fixed_one, c.sx, 0, c.corner);
    submit(pb);
    for (u32 j = 0; j < 3; j++) {
      EXPECT_EQ(dst_pixel(1 + j, 2), c.columns[j]) << j;
      EXPECT_EQ(dst_pixel(1 + j, 3), 1u << 16 | c.columns[j]) << j;
    }
    EXPECT_EQ(dst_pixel(0, 2), 0xEEEEEEEEu);
    EXPECT_EQ(dst_pixel(4, 2), 0xEEEEEEEEu);
    EXPECT_EQ(dst_pixel(1, 4), 0xEEEEEEEEu);
  }
}

TEST_F(Fermi2d, BytesPerPixelComeFromTheSourceFormat) {
  // Walks all 256 values, so a format added to the wrong group is caught as well as a missing one.
  // Whatever no condition names must come out as 4 bytes.
  for (u32 f = 0; f < 0x100; f++) {
    u32 want = 4;
    if (f == 0xC0 || f == 0xC1 || (f >= 0xC3 && f <= 0xC7)) want = 16;
    if (f == 0xCB || f == 0xCC || f == 0xCE) want = 8;
    if (f == 0xE8 || (f >= 0xEA && f <= 0xEC) || f == 0xF3 || f == 0xF8 || f == 0xFE || f == 0xFF) want = 1;
    EXPECT_EQ(gpu_fermi2d_bytes_per_pixel(f), want) << std::hex << f;
  }
  // 0xCA is an 8-byte format for clears but copies 4 bytes here.
  fill_source();
  std::memset(guest(arena_base + dst_area), 0xEE, 0x1000);
  Pushbuffer pb;
  surface(pb, 0x8C, 0xCA, true, 0, 256, 64, 16, src_area);
  surface(pb, 0x80, 0xD5, true, 0, 256, 64, 16, dst_area);
  blit(pb, 0, 0, 2, 1, fixed_one, fixed_one, 0, 0, true);
  submit(pb);
  EXPECT_EQ(dst_pixel(0, 0), 0u);
  // With 8-byte pixels this word would be the upper half of the first pixel either way, so the
  // check that tells the sizes apart is the next one: two pixels of 4 bytes end at byte 8, where
  // 8-byte pixels would reach byte 16.
  EXPECT_EQ(dst_pixel(1, 0), 1u);
  EXPECT_EQ(dst_pixel(2, 0), 0xEEEEEEEEu);
}

TEST_F(Fermi2d, BlockLinearSourceToPitchMatchesTheOracle) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];  // 64 x 64, bh 3
  for (u32 y = 0; y < p.height; y++)
    for (u32 x = 0; x < p.width; x++) {
      const u32 v = y << 16 | x;
      std::memcpy(guest(arena_base + src_area + rgba8_block_linear_offset(p, x, y)), &v, 4);
    }
  Pushbuffer pb;
  surface(pb, 0x8C, 0xD5, false, p.bh, 0, p.width, p.height, src_area);
  surface(pb, 0x80, 0xD5, true, 0, 256, 64, 64, dst_area);
  // Starts at source pixel (8, 20), which is neither at a block's start nor a GOB's. The 16
  // columns cover bytes 32 to 95 of a row and so cross the 64-byte GOB edge, and rows 20 to 59
  // cross several GOB rows.
  blit(pb, 0, 0, 16, 40, fixed_one, fixed_one, 8 * fixed_one, 20 * fixed_one, true);
  submit(pb);
  for (u32 i = 0; i < 40; i++)
    for (u32 j = 0; j < 16; j++) ASSERT_EQ(dst_pixel(j, i), (20 + i) << 16 | (8 + j)) << j << "," << i;
}

TEST_F(Fermi2d, OnlyTheLastOriginRegisterStartsABlit) {
  fill_source();
  std::memset(guest(arena_base + dst_area), 0xEE, 0x1000);
  Pushbuffer pb;
  surface(pb, 0x8C, 0xD5, true, 0, 256, 64, 16, src_area);
  surface(pb, 0x80, 0xD5, true, 0, 256, 64, 16, dst_area);
  // Eleven values fill 0x22C to 0x236 and stop one short of the trigger. The 5 is the low word of
  // the source x, a tiny fraction, so the column sampled is still 0.
  pb.incrementing(sub_2d, 0x223, {1}).incrementing(sub_2d, 0x22C, {0, 0, 1, 1, 0, 1, 0, 1, 5, 0, 0});
  submit(pb);
  EXPECT_EQ(dst_pixel(0, 0), 0xEEEEEEEEu) << "0x236 alone";
  // The registers keep their values between submissions, so this one write completes the blit. It
  // stores the 0 that a trigger based on changed values would ignore.
  submit(Pushbuffer().incrementing(sub_2d, 0x237, {0}));
  EXPECT_EQ(dst_pixel(0, 0), 0u) << "0x237 with nothing changed";
}

TEST_F(Fermi2d, TheRectangleStopsAtTheDestination) {
  fill_source();
  std::memset(guest(arena_base + dst_area), 0xEE, 0x2000);
  Pushbuffer pb;
  surface(pb, 0x8C, 0xD5, true, 0, 256, 64, 16, src_area);
  surface(pb, 0x80, 0xD5, true, 0, 256, 4, 2, dst_area);  // 4 x 2 pixels in rows of 256 bytes
  // In 32 bits 2 + 0xFFFFFFFF wraps to 1, so an end computed that way would lie before the start.
  // Clipping to the 4 x 2 surface leaves only pixels (2, 1) and (3, 1).
  blit(pb, 2, 1, 0xFFFFFFFF, 0xFFFFFFFF, fixed_one, fixed_one, 0, 0, true);
  submit(pb);
  EXPECT_EQ(dst_pixel(2, 1), 0u);
  EXPECT_EQ(dst_pixel(3, 1), 1u);
  EXPECT_EQ(dst_pixel(4, 1), 0xEEEEEEEEu);
  EXPECT_EQ(dst_pixel(2, 2), 0xEEEEEEEEu);
}

TEST_F(Fermi2d, OfferedToTheRendererFirst) {
  renderer_up();
  // An answer of 1 means that the renderer took the blit. The engine must then leave guest memory
  // alone and flush nothing, which the untouched 0xEE bytes and the empty list show.
  recorded.blit_answer = 1;
  fill_source();
  std::memset(guest(arena_base + dst_area), 0xEE, 0x1000);
  Pushbuffer pb;
  surface(pb, 0x8C, 0xD5, true, 0, 256, 64, 16, src_area);
  surface(pb, 0x80, 0xD5, true, 0, 256, 64, 16, dst_area);
  blit(pb, 0, 0, 2, 1, fixed_one, fixed_one, 4 * fixed_one, 0, true);
  submit(pb);
  EXPECT_EQ(recorded.blits, 1u);
  EXPECT_EQ(dst_pixel(0, 0), 0xEEEEEEEEu);
  EXPECT_TRUE(recorded.flushes.empty());

  // Declined: both surfaces flushed, copied here, the destination reloaded.
  recorded.blit_answer = 0;
  submit(Pushbuffer().incrementing(sub_2d, 0x237, {0}));
  EXPECT_EQ(recorded.blits, 2u);
  EXPECT_EQ(dst_pixel(0, 0), 4u);
  EXPECT_EQ(recorded.flushes, (std::vector<u64>{gpu_base + src_area, gpu_base + dst_area}));
  // Only the destination is reloaded, since the copy on the CPU changed nothing in the source.
  EXPECT_EQ(recorded.reloads, (std::vector<u64>{gpu_base + dst_area}));
}

}  // namespace
