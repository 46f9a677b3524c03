// The 3D engine: draw batching and what hands a batched draw on, macro
// uploads and calls, report semaphores, inline uploads, CPU clears, constant
// buffers and syncpoint increments, with and without the renderer.
#include <chrono>
#include <string>

#include "gpu/command_fixture.h"
#include "support/block_linear_oracle.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
// Flags of the draw begin at 0x586. Bit 26 moves the instance counter on by one, bit 27 leaves it
// where it is, and a begin with neither sets it back to 0.
constexpr u32 next_instance = 1u << 26;
constexpr u32 continue_instance = 1u << 27;
constexpr u32 triangles = 4;

// Sets the vertex range, opens the draw with its topology and flags, and closes it. The write to
// 0x585 makes the draw pending; it reaches the renderer only when something later hands it on,
// such as the end of the submission.
Pushbuffer& draw(Pushbuffer& pb, u32 first, u32 count, u32 begin_flags = 0) {
  return pb.incrementing(0, 0x35D, {first, count})
      .incrementing(0, 0x586, {triangles | begin_flags})
      .immediate(0, 0x585, 0);
}

using Maxwell3dDraws = GpuCommandTest;

TEST_F(Maxwell3dDraws, RepeatedInstancedDrawsBecomeOne) {
  renderer_up();
  Pushbuffer pb;
  draw(pb, 0, 3);
  draw(pb, 0, 3, next_instance);
  draw(pb, 0, 3, next_instance);
  draw(pb, 3, 3, next_instance);  // another range
  submit(pb);
  ASSERT_EQ(recorded.draws.size(), 2u);
  GpuChannel* c = channel();
  // The last field is the instance counter plus one. The first three draws have counters 0, 1 and
  // 2 and become one draw ending at 3; the fourth has another range and counter 3, so it stands
  // alone and ends at 4.
  EXPECT_EQ(recorded.draws[0], (RecordedDraw{c, 0, triangles, 0, 3, 0, 0, 3}));
  EXPECT_EQ(recorded.draws[1], (RecordedDraw{c, 0, triangles, 3, 3, 0, 0, 4}));
  EXPECT_EQ(gpu_counters.merged_draws.load(), 2u);
  EXPECT_EQ(recorded.counted_draws, 0u) << "the renderer counts its own";
  // The vertex count is consumed by the draw, so a close without a new count does not repeat it.
  EXPECT_EQ(c->maxwell3d[0x35E], 0u);
}

TEST_F(Maxwell3dDraws, IndexedDrawsAndTheInstanceCounter) {
  renderer_up();
  Pushbuffer pb;
  // The index base is signed, so 0xFFFFFFFE is recorded as -2, and 7 is the base instance. The
  // range goes to 0x5F7 and 0x5F8 instead of the vertex registers, which is what makes the draw
  // indexed.
  pb.incrementing(0, 0x50D, {0xFFFFFFFE, 7}).incrementing(0, 0x5F7, {10, 6});
  pb.incrementing(0, 0x586, {triangles | next_instance}).immediate(0, 0x585, 0);
  submit(pb);
  GpuChannel* c = channel();
  ASSERT_EQ(recorded.draws.size(), 1u);
  EXPECT_EQ(recorded.draws[0], (RecordedDraw{c, 1, triangles, 10, 6, -2, 7, 2}));
  EXPECT_EQ(c->maxwell3d[0x5F8], 0u);

  // Bit 26 counts up, bit 27 alone keeps the count, neither resets it.
  submit(Pushbuffer().incrementing(0, 0x586, {next_instance}).incrementing(0, 0x586, {continue_instance}));
  // The draw above left the counter at 1 and the submission did not reset it. The first begin
  // raises it to 2 and the second keeps it.
  EXPECT_EQ(gpu_instance_counter, 2u);
  submit(Pushbuffer().incrementing(0, 0x586, {0}));
  EXPECT_EQ(gpu_instance_counter, 0u);
}

TEST_F(Maxwell3dDraws, WithoutARendererDrawsAreCounted) {
  Pushbuffer pb;
  draw(pb, 0, 3);
  draw(pb, 0, 3, next_instance);
  draw(pb, 9, 3);
  submit(pb);
  // Three draws were sent, but the first two batch into one even without a renderer, so two are
  // counted.
  EXPECT_EQ(recorded.counted_draws, 2u);
  // Up, but without a draw entry: still counted.
  recorded.active = 1;
  GpuRendererHooks h = recording_renderer();
  h.draw = nullptr;
  gpu_set_renderer_hooks(h);
  Pushbuffer more;
  submit(draw(more, 0, 3));
  EXPECT_EQ(recorded.counted_draws, 3u);
}

// A draw is pending; writes come; then an identical instanced draw. When a
// write handed the draw on, the renderer gets two draws, else one.
TEST_F(Maxwell3dDraws, WhichWritesHandTheDrawOn) {
  struct Case {
    const char* what;
    // Method and value pairs, each sent as its own write between the two draws. Plain registers
    // hand the draw on only when their value changes, while methods that act, such as the uploads,
    // clears and reports, do so even with an unchanged 0. Draw ranges may change, because only
    // their values at the next draw matter.
    std::vector<std::pair<u32, u32>> writes;
    bool flushes;
  };
  const Case cases[] = {
      {"an unchanged ordinary register", {{0x70, 0}}, false},
      {"a changed ordinary register", {{0x70, 5}}, true},
      {"vertex and index ranges, changed and back", {{0x35D, 7}, {0x35D, 0}, {0x5F7, 1}, {0x5F7, 0}, {0x5F8, 0}}, false},
      {"a draw begin with bit 26", {{0x586, triangles | next_instance}}, false},
      {"a draw begin without bit 26", {{0x586, triangles | next_instance}, {0x586, triangles}}, true},
      {"MME code upload, unchanged", {{0x45, 0}}, true},
      {"MME start table", {{0x48, 0}}, true},
      {"inline upload", {{0x6C, 0}}, true},
      {"syncpoint register", {{0xB2, 0}}, true},
      {"clear", {{0x674, 0}}, true},
      {"report", {{0x6C3, 3}}, true},
      {"constant-buffer data", {{0x8F3, 0}}, true},
      {"constant-buffer bind", {{0x924, 0}}, true},
      {"the register after a bind", {{0x925, 0}}, false},
      {"a macro method", {{0xE01, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases depend on registers starting at 0. Without the reset the 5 that one case leaves in
    // register 0x70 would change what a later write means.
    gpu_command_reset_for_test();
    recorded = RendererRecord();
    renderer_up();
    Pushbuffer pb;
    draw(pb, 0, 3);
    for (auto [method, value] : c.writes) pb.incrementing(0, method, {value});
    draw(pb, 0, 3, next_instance);
    submit(pb);
    EXPECT_EQ(recorded.draws.size(), c.flushes ? 2u : 1u);
  }
}

TEST_F(Maxwell3dDraws, TheDrawIsHandedOnBeforeTheWriteIsStored) {
  // The recorder notes this register's value at the moment a draw arrives. It must see the old 0,
  // because the draw was issued before the 5 and has to use the state of that time.
  recorded.watch = 0x70;
  renderer_up();
  Pushbuffer pb;
  draw(pb, 0, 3).incrementing(0, 0x70, {5});
  submit(pb);
  ASSERT_EQ(recorded.draws.size(), 1u);
  EXPECT_EQ(recorded.watched_at_draw[0], 0u);
}

TEST_F(Maxwell3dDraws, AnotherChannelsWriteHandsTheDrawOn) {
  renderer_up();
  GpuChannel* a = channel(1);
  GpuChannel* b = channel(2);
  // The methods are called directly, since a submission would hand the draw on at its end and
  // leave nothing pending to look at.
  gpu_maxwell3d_method(a, 0x35E, 3, 1);
  gpu_maxwell3d_method(a, 0x585, 0, 1);
  EXPECT_TRUE(gpu_draw_pending());
  // The value is an unchanged 0, which would leave the draw pending had it come from channel a.
  // Coming from another channel is enough to hand it on, and the draw keeps channel a as its
  // owner.
  gpu_maxwell3d_method(b, 0x70, 0, 1);
  EXPECT_FALSE(gpu_draw_pending());
  ASSERT_EQ(recorded.draws.size(), 1u);
  EXPECT_EQ(recorded.draws[0].channel, a);
}

using Maxwell3dMacros = GpuCommandTest;

// Uploads code at word 0 and macro 2's start through the methods.
Pushbuffer& upload_macro(Pushbuffer& pb, const std::vector<u32>& code) {
  // Each pointer must be set before its data: 0x45 places the code and 0x46 advances it by one per
  // word, then 0x47 selects the start-table entry that 0x48 fills.
  pb.incrementing(0, 0x45, {0});
  for (u32 word : code) pb.incrementing(0, 0x46, {word});
  return pb.incrementing(0, 0x47, {2}).incrementing(0, 0x48, {0});
}

TEST_F(Maxwell3dMacros, ParametersGatherUntilTheLastWordOfTheBatch) {
  // Macro 2 sends r1 and the next two parameters to the constant-buffer data.
  const std::vector<u32> code = {
      0x1 | 2u << 4 | 0x8E4u << 14,          // method 0x8E4
      0x1 | 4u << 4 | 1u << 11,              // send r1
      0x1 | 3u << 4 | 2u << 8,               // r2 = next; send 0
      0x1 | 3u << 4 | 3u << 8,               // r3 = next; send 0
      0x1 | 4u << 4 | 2u << 11,              // send r2
      0x1 | 4u << 4 | 3u << 11 | 1u << 7,    // send r3, exit
      0x1,
  };
  Pushbuffer pb;
  upload_macro(pb, code);
  pb.address(0, 0x8E1, gpu_base + surface_area).incrementing(0, 0x8E3, {0});
  // Method 0xE05 belongs to macro 2, as each macro has two methods from 0xE00. The three words
  // come in one batch, so the macro runs once with all of them; the two immediates below are
  // batches of their own.
  pb.non_incrementing(0, 0xE05, {0xA, 0xB, 0xC});  // one call, three parameters
  pb.immediate(0, 0xE05, 1).immediate(0, 0xE05, 2);  // two calls, one each
  submit(pb);
  GpuChannel* c = channel();
  EXPECT_EQ(c->mme_code_pointer, code.size());
  EXPECT_EQ(c->mme_start[2], 0u);
  // The offset register moves on by 4 with every data word, so dividing it by 4 gives the number
  // of words the macro sent.
  std::vector<u32> sent(c->maxwell3d[0x8E3] / 4);
  std::memcpy(sent.data(), guest(arena_base + surface_area), sent.size() * 4);
  // Each call sends five words: r1, a 0 for each of the two fetches, then r2 and r3. The first
  // call gives A, 0, 0, B, C. The calls with one parameter find nothing more to fetch and send 0
  // for r2 and r3.
  EXPECT_EQ(sent, (std::vector<u32>{0xA, 0, 0, 0xB, 0xC, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0}));
}

TEST_F(Maxwell3dMacros, UploadAddressesWrap) {
  Pushbuffer pb;
  // 0x1FFF is the last of the 0x2000 code words, so the second word must land at 0 and not behind
  // the array.
  pb.incrementing(0, 0x45, {0x1FFF}).incrementing(0, 0x46, {7}).incrementing(0, 0x46, {8});
  // The start index is cut to eight bits, so 0x1FF selects entry 0xFF, and the next write wraps to
  // entry 0.
  pb.incrementing(0, 0x47, {0x1FF}).non_incrementing(0, 0x48, {5, 6});
  submit(pb);
  GpuChannel* c = channel();
  EXPECT_EQ(c->mme_code[0x1FFF], 7u);
  EXPECT_EQ(c->mme_code[0], 8u);
  EXPECT_EQ(c->mme_start[0xFF], 5u);
  EXPECT_EQ(c->mme_start[0], 6u);
}

using Maxwell3dReports = GpuCommandTest;

// The fourth register, 0x6C3, triggers the report, so the address and payload have to precede it.
// Its value packs the operation in the low bits, the counter type from bit 23 and further options
// between and above them.
Pushbuffer report(u64 offset, u32 payload, u32 value) {
  Pushbuffer pb;
  const u64 va = gpu_base + offset;
  return pb.incrementing(0, 0x6C0, {static_cast<u32>(va >> 32), static_cast<u32>(va), payload, value});
}

TEST_F(Maxwell3dReports, CountersAfterTenDraws) {
  std::memset(guest(arena_base + sem_area), 0xEE, 64);
  gpu_counters.time_base = 1 << 20;
  Pushbuffer pb;
  // No draw has the instance flag, so each begins anew and none are merged. Ten draws of 3
  // vertices make the 30 expected below.
  for (u32 i = 0; i < 10; i++) draw(pb, 0, 3);
  pb.append(report(sem_area, 0, 2 | 1u << 23));                  // type 1, 16 bytes
  pb.append(report(sem_area + 32, 0, 2 | 1u << 23 | 1u << 28));  // 4 bytes
  submit(pb);
  EXPECT_EQ(dword_at(sem_area), 30u);
  EXPECT_EQ(dword_at(sem_area + 8), (1ull << 12) * 384 / 625);
  EXPECT_EQ(word_at(sem_area + 32), 30u);
  EXPECT_EQ(word_at(sem_area + 36), 0xEEEEEEEEu);

  LogCapture log;
  // All four reports write the same word, so the 1000 read afterwards comes from the last one,
  // type 21. Type 0 is asked again on its own to show that it gives 0.
  for (u32 type : {0u, 5u, 2u, 21u}) submit(report(sem_area + 48, 0, 2 | type << 23 | 1u << 28));
  EXPECT_EQ(word_at(sem_area + 48), 1000u);
  submit(report(sem_area + 48, 0, 2 | 0u << 23 | 1u << 28));
  EXPECT_EQ(word_at(sem_area + 48), 0u);
  const std::string text = log.text();
  const std::string line = "gpu: the game reads occlusion queries (counter 2)\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and last match being the same position means that the word occurs once, although the
  // counters were read several times.
  EXPECT_EQ(text.find("occlusion"), text.rfind("occlusion")) << "once";
}

TEST_F(Maxwell3dReports, ReleasesAndReductions) {
  std::memset(guest(arena_base + sem_area), 0xEE, 64);
  gpu_counters.time_base = 1 << 20;
  submit(report(sem_area, 0x1234, 0));                  // 16 bytes
  submit(report(sem_area + 32, 0x5678, 1u << 4));       // 4 bytes
  EXPECT_EQ(word_at(sem_area), 0x1234u);
  // The 16-byte release stores the payload as 64 bits, so the word above it becomes 0. Bit 4
  // selects the short form, which leaves its neighbours alone.
  EXPECT_EQ(word_at(sem_area + 4), 0u);
  EXPECT_EQ(dword_at(sem_area + 8), (1ull << 12) * 384 / 625);
  EXPECT_EQ(word_at(sem_area + 32), 0x5678u);
  EXPECT_EQ(word_at(sem_area + 36), 0xEEEEEEEEu);

  // Bits 9-11 pick add, min, max, increment, decrement, and, or, xor; 10
  // is above the operand 3, so increment wraps to 0 and decrement to 3.
  const u32 want[8] = {13, 3, 10, 0, 3, 2, 11, 9};
  for (u32 i = 0; i < 8; i++) {
    // The reduction replaces the word it reads, so 10 is put back before every operation. Bit 3
    // turns the release into a reduction.
    put_word(sem_area, 10);
    submit(report(sem_area, 3, 1u << 3 | i << 9));
    EXPECT_EQ(word_at(sem_area), want[i]) << i;
  }
  put_word(sem_area, 10);
  // Bit 17 makes the comparison signed. 0xFFFFFFFF is then -1 and smaller than 10; compared as
  // unsigned numbers, 10 would stay.
  submit(report(sem_area, 0xFFFFFFFF, 1u << 3 | 1u << 9 | 1u << 17));
  EXPECT_EQ(word_at(sem_area), 0xFFFFFFFFu) << "signed minimum";
}

TEST_F(Maxwell3dReports, AnAcquireGivesUpSilentlyAfterOneSecond) {
  put_word(sem_area, 4);
  LogCapture log;
  auto start = Clock::now();
  submit(report(sem_area, 4, 1));
  // The bound is below the one-second limit, so an acquire that ran into the limit could not pass
  // as one that was met.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900)) << "met at once";
  start = Clock::now();
  // The word holds 4 and nothing changes it, so waiting for 5 can end only through the time limit.
  // The submission returns all the same.
  submit(report(sem_area, 5, 1));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(log.text().find("waits"), std::string::npos);
}

using Maxwell3dUpload = GpuCommandTest;

Pushbuffer upload(u32 line_length, u32 lines, u64 va, u32 pitch, u32 block, u32 width, u32 height, u32 x, u32 y,
                  u32 linear, const std::vector<u32>& data) {
  Pushbuffer pb;
  // Thirteen registers run from 0x60 to 0x6C, so the layout flag is the last word and starts the
  // upload. The data must follow it, one write to 0x6D for each word.
  pb.incrementing(0, 0x60, {line_length, lines, static_cast<u32>(va >> 32), static_cast<u32>(va), pitch, block,
                            width, height, 0, 0, x, y, linear});
  for (u32 w : data) pb.incrementing(0, 0x6D, {w});
  return pb;
}

TEST_F(Maxwell3dUpload, LinearLinesAtTheirPitch) {
  std::memset(guest(arena_base + surface_area), 0xEE, 64);
  const u64 mark = gpu_write_generation();
  // Two lines of 8 bytes take four words, so the 99 has no place left to go. The pitch of 16
  // leaves an 8-byte gap after each line.
  submit(upload(8, 2, gpu_base + surface_area, 16, 0, 0, 0, 0, 0, 1, {1, 2, 3, 4, 99}));
  EXPECT_EQ(word_at(surface_area), 1u);
  EXPECT_EQ(word_at(surface_area + 4), 2u);
  EXPECT_EQ(word_at(surface_area + 8), 0xEEEEEEEEu);
  EXPECT_EQ(word_at(surface_area + 16), 3u);
  EXPECT_EQ(word_at(surface_area + 20), 4u);
  EXPECT_EQ(word_at(surface_area + 24), 0xEEEEEEEEu) << "surplus words are ignored";
  EXPECT_EQ(gpu_written_since(mark, gpu_base + surface_area, 32), 1);

  // One line of 6 bytes: the last word gives two of its bytes.
  submit(upload(6, 1, gpu_base + surface_area + 32, 0, 0, 0, 0, 0, 0, 1, {0x44332211, 0xCCBBAA99}));
  EXPECT_EQ(word_at(surface_area + 32), 0x44332211u);
  // Six bytes end in the middle of the second word. Its two low bytes, 99 and AA, are stored, and
  // the filler above them survives.
  EXPECT_EQ(word_at(surface_area + 36), 0xEEEEAA99u);
}

TEST_F(Maxwell3dUpload, BlockLinearMatchesTheOracle) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];  // 64 x 64, bh 3
  std::memset(guest(arena_base + surface_area), 0xEE, p.width * p.height * 4);
  // A 5 x 3 pixel rectangle at pixel (3, 5): pieces do not start on 16 bytes.
  std::vector<u32> pixels;
  for (u32 y = 0; y < 3; y++)
    for (u32 x = 0; x < 5; x++) pixels.push_back(0x1000 + y * 16 + x);
  // Widths and x are in bytes here and y in rows, so pixel (3, 5) is given as 12 and 5, and the
  // 64-pixel surface as 256 bytes wide.
  submit(upload(5 * 4, 3, gpu_base + surface_area, 0, p.bh << 4, p.width * 4, p.height, 3 * 4, 5, 0, pixels));
  for (u32 y = 0; y < p.height; y++) {
    for (u32 x = 0; x < p.width; x++) {
      const bool inside = x >= 3 && x < 8 && y >= 5 && y < 8;
      const u32 want = inside ? 0x1000 + (y - 5) * 16 + (x - 3) : 0xEEEEEEEE;
      ASSERT_EQ(word_at(surface_area + rgba8_block_linear_offset(p, x, y)), want) << x << "," << y;
    }
  }
}

TEST_F(Maxwell3dUpload, SizesAbove256MiBAreRefusedEvenWhenTheyWrapIn32Bits) {
  std::memset(guest(arena_base + surface_area), 0xEE, 16);
  LogCapture log;
  // 0x10000 x 0x10001 is 0x1_0001_0000: 0x10000 in 32 bits.
  submit(upload(0x10000, 0x10001, gpu_base + surface_area, 0x10000, 0, 0, 0, 0, 0, 1, {1, 2, 3, 4}));
  EXPECT_EQ(word_at(surface_area), 0xEEEEEEEEu);
  // The full 64-bit product is logged, which shows that the limit was tested before the size could
  // be cut to 65536 and accepted.
  EXPECT_EQ(log.text(), "gpu: inline upload of 4295032832 bytes is above 256 MiB; its data is ignored\n");
}

using Maxwell3dClear = GpuCommandTest;

// The clear colour registers take the bits of 32-bit floats; these are 0.5 and 1.0.
constexpr u32 half = 0x3F000000, one = 0x3F800000;

// Render target 0 at surface_area and the clear colour (1, 0.5, 0, 1).
Pushbuffer& target(Pushbuffer& pb, u32 width, u32 height, u32 format, u32 tile, u64 offset = surface_area) {
  const u64 va = gpu_base + offset;
  // Only state is set here, and the caller adds the write to 0x674 that clears. For a linear
  // target, marked by bit 12 of the tile word, the width is the pitch in bytes; for a block-linear
  // one it is in pixels.
  return pb.incrementing(0, 0x200, {static_cast<u32>(va >> 32), static_cast<u32>(va), width, height, format, tile})
      .incrementing(0, 0x360, {one, half, 0, one});
}

TEST_F(Maxwell3dClear, LinearTargets) {
  struct Case {
    u32 format;
    u32 pixel;
  };
  // The colour gives the bytes FF, 80, 00 and FF, with 0.5 rounded up to 0x80. Format 0xD5 stores
  // red in the lowest byte, giving 0xFF0080FF; the other two store blue there, giving 0xFFFF8000.
  const Case cases[] = {{0xD5, 0xFF0080FF}, {0xCF, 0xFFFF8000}, {0xD0, 0xFFFF8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::memset(guest(arena_base + surface_area), 0xEE, 0x1000);
    Pushbuffer pb;
    // 3 pixels of a 64-byte pitch, 2 rows.
    target(pb, 64, 2, c.format, 1u << 12).incrementing(0, 0x674, {0x3C});
    submit(pb);
    // Sixteen pixels fill the 64-byte row. A third row is read as well, to catch a clear that runs
    // past the height of 2.
    for (u32 y = 0; y < 3; y++)
      for (u32 x = 0; x < 16; x++)
        EXPECT_EQ(word_at(surface_area + y * 64 + x * 4), y < 2 ? c.pixel : 0xEEEEEEEE) << x << "," << y;
  }
  // Other sizes clear to zeros.
  std::memset(guest(arena_base + surface_area), 0xEE, 0x1000);
  Pushbuffer pb;
  // Format 0xC0 has 16 bytes per pixel, for which the colour is not converted. The row's 64 bytes
  // become 0 and the clear still stops at its end.
  target(pb, 64, 1, 0xC0, 1u << 12).incrementing(0, 0x674, {0x3C});
  submit(pb);
  EXPECT_EQ(word_at(surface_area + 60), 0u);
  EXPECT_EQ(word_at(surface_area + 64), 0xEEEEEEEEu);
}

TEST_F(Maxwell3dClear, BytesPerPixel) {
  for (u32 f = 0; f < 0x100; f++) {
    u32 want = 4;
    if (f == 0xC0) want = 16;
    if (f == 0xC6 || f == 0xC8 || f == 0xCA || f == 0xCB || f == 0xCC || f == 0xCE) want = 8;
    if ((f >= 0xDA && f <= 0xDE) || f == 0xE9) want = 2;
    if (f == 0xE8 || f == 0xF3) want = 1;
    EXPECT_EQ(gpu_clear_bytes_per_pixel(f), want) << std::hex << f;
  }
}

TEST_F(Maxwell3dClear, BlockLinearTargetMatchesTheOracle) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];  // 64 x 64, bh 3
  std::memset(guest(arena_base + surface_area), 0xEE, p.width * p.height * 4);
  Pushbuffer pb;
  // A 40 x 30 target inside the pattern's surface: 160 bytes of each row,
  // part of GOB column 2 and none of column 3.
  target(pb, 40, 30, 0xD5, p.bh << 4).incrementing(0, 0x674, {0x3C});
  submit(pb);
  for (u32 y = 0; y < 64; y++) {
    for (u32 x = 0; x < 64; x++) {
      // Within one block row the layout does not depend on the width.
      const bool inside = x < 40 && y < 30;
      // The oracle is asked with the pattern's width of 64 although the target is 40 wide. Both
      // lie in a single row of blocks, so the offsets agree.
      ASSERT_EQ(word_at(surface_area + rgba8_block_linear_offset(p, x, y)), inside ? 0xFF0080FFu : 0xEEEEEEEEu)
          << x << "," << y;
    }
  }
}

TEST_F(Maxwell3dClear, APartlyMappedBlockLinearTarget) {
  // Only the first 8 KiB of the surface are mapped: the pixels there are
  // cleared, the rest of the surface's guest memory is not reached.
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];
  constexpr u64 va = 0x600000000;
  // 0x2000 bytes are two of the surface's four blocks, each 64 bytes wide and 64 rows high. So the
  // pixels with x below 32 are mapped and the rest are not.
  ASSERT_EQ(gpu_mmu_map(va, arena_base + surface_area, 0x2000), 0);
  std::memset(guest(arena_base + surface_area), 0xEE, p.width * p.height * 4);
  Pushbuffer pb;
  // The helper adds gpu_base to its offset, so it is subtracted here to arrive at the separate
  // address.
  target(pb, 64, 64, 0xD5, p.bh << 4, va - gpu_base).incrementing(0, 0x674, {0x3C});
  submit(pb);
  for (u32 y = 0; y < 64; y++) {
    for (u32 x = 0; x < 64; x++) {
      const u64 offset = rgba8_block_linear_offset(p, x, y);
      ASSERT_EQ(word_at(surface_area + offset), offset < 0x2000 ? 0xFF0080FFu : 0xEEEEEEEEu) << x << "," << y;
    }
  }
}

TEST_F(Maxwell3dClear, WhatIsNotCleared) {
  struct Case {
    const char* what;
    u32 width, height, value;
  };
  // In the clear value bits 2 to 5 name the colour components, which makes 0x3C all four, and the
  // bits from 6 name the render target. Each case breaks one condition and keeps the others valid.
  const Case cases[] = {
      {"no colour component", 64, 2, 0x03},
      {"another render target", 64, 2, 0x3C | 1u << 6},
      {"zero width", 0, 2, 0x3C},
      // 65536 x 65537 is 65536 in 32 bits; in 64 bits it is far beyond the mapping.
      {"a size that wraps in 32 bits", 0x10000, 0x10001, 0x3C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(guest(arena_base + surface_area), 0xEE, 0x20000);
    Pushbuffer pb;
    target(pb, c.width, c.height, 0xD5, 1u << 12).incrementing(0, 0x674, {c.value});
    submit(pb);
    // A size that wrapped to 65536 would be small enough to clear, and it would start at this
    // word.
    EXPECT_EQ(word_at(surface_area), 0xEEEEEEEEu);
    EXPECT_EQ(word_at(surface_area + 0x10000), 0xEEEEEEEEu);
  }
}

TEST_F(Maxwell3dClear, HostileBlockLinearSizesAreClipped) {
  // At most 16384 pixels of each row are cleared.
  std::memset(guest(arena_base + surface_area), 0xEE, 0x100000);
  const auto start = Clock::now();
  Pushbuffer pb;
  // A tile word of 0 is block-linear with blocks one GOB high. The width would be about 4 billion
  // pixels, so the time limit below fails if the loop really walks them.
  target(pb, 0xFFFFFFFF, 1, 0xD5, 0).incrementing(0, 0x674, {0x3C});
  submit(pb);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  const u64 row_bytes = 16384 * 4;
  EXPECT_EQ(word_at(surface_area + gpu_block_linear_offset(row_bytes - 4, 0, 0, row_bytes, 1, 0, 0)), 0xFF0080FFu);
  // One row of pixels still takes a whole row of GOBs: 65536 bytes times 8 rows is 512 KiB, inside
  // the 1 MiB of filler. The first word after it must be untouched.
  EXPECT_EQ(word_at(surface_area + gpu_block_linear_size(row_bytes, 1, 0)), 0xEEEEEEEEu);
}

TEST_F(Maxwell3dClear, TheRendererClears) {
  renderer_up();
  std::memset(guest(arena_base + surface_area), 0xEE, 64);
  Pushbuffer pb;
  target(pb, 64, 1, 0xD5, 1u << 12).incrementing(0, 0x674, {0x3C});
  submit(pb);
  ASSERT_EQ(recorded.clears.size(), 1u);
  EXPECT_EQ(recorded.clears[0], (RecordedCall{channel(), 0x3C, 0}));
  // The renderer accepted the clear, so the engine must not write guest memory too.
  EXPECT_EQ(word_at(surface_area), 0xEEEEEEEEu);
  // Up, but without a clear entry: the CPU path.
  GpuRendererHooks h = recording_renderer();
  h.clear = nullptr;
  gpu_set_renderer_hooks(h);
  // The target and colour are still in the registers from the first submission, so the clear alone
  // is enough.
  submit(Pushbuffer().incrementing(0, 0x674, {0x3C}));
  EXPECT_EQ(word_at(surface_area), 0xFF0080FFu);
}

using Maxwell3dConstants = GpuCommandTest;

TEST_F(Maxwell3dConstants, DataAppendsAndBindsReachTheRenderer) {
  Pushbuffer pb;
  pb.incrementing(0, 0x8E0, {0x100}).address(0, 0x8E1, gpu_base + surface_area).incrementing(0, 0x8E3, {8});
  pb.incrementing(0, 0x8E4, {1, 2, 3});  // three data registers in a row
  pb.incrementing(0, 0x904, {0x21});
  submit(pb);
  EXPECT_EQ(word_at(surface_area + 8), 1u);
  EXPECT_EQ(word_at(surface_area + 12), 2u);
  EXPECT_EQ(word_at(surface_area + 16), 3u);
  // The offset began at 8 and moved on by 4 for each of the three words, giving 20. The next data
  // would append there.
  EXPECT_EQ(channel()->maxwell3d[0x8E3], 20u);
  EXPECT_TRUE(recorded.binds.empty());

  renderer_up();
  Pushbuffer binds;
  // Each stage's bind register is 8 after the one before, from 0x904 to 0x924. The slot number in
  // bits 4 and up repeats the stage, so a mixed-up pair would be noticed.
  for (u32 stage = 0; stage < 5; stage++) binds.incrementing(0, 0x904 + 8 * stage, {stage << 4 | 1});
  submit(binds);
  ASSERT_EQ(recorded.binds.size(), 5u);
  for (u32 stage = 0; stage < 5; stage++)
    EXPECT_EQ(recorded.binds[stage], (RecordedCall{channel(), stage, stage << 4 | 1}));
}

TEST_F(Maxwell3dConstants, SyncpointIncrements) {
  // Bit 20 asks for the increment and the low bits name the syncpoint. The second write names 26
  // without that bit, so its counter stays at 0.
  submit(Pushbuffer().incrementing(0, 0xB2, {1u << 20 | 25}).incrementing(0, 0xB2, {26}));
  EXPECT_EQ(nvdrv_syncpoint_read(25), 1u);
  EXPECT_EQ(nvdrv_syncpoint_read(26), 0u);
}

}  // namespace
