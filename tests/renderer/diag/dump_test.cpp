// The render-target dump: which targets it lists, how it measures and shrinks
// them, and on llvmpipe what it reads back of known clears; and the
// diagnostics mode's stamps and saved programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <GL/glcorearb.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_channel.h"
#include "renderer/cache/formats.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/dump.h"
#include "renderer/draw/targets.h"
#include "shaders/cache.h"
#include "support/gpu_flat_memory.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"
#include "support/renderer_objects.h"

namespace {

// Runs in a scratch folder: the dump writes into "captures" there.
class InScratchFolder : public testing::Test {
 protected:
  // Saves the old folder before leaving it, because TearDown goes back there. The asserts stop a
  // test whose folder change failed from writing its captures somewhere else.
  void SetUp() override {
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Sets the dump number and the saved-program count back to nothing. Later tests rely on this:
    // one expects its first dump to be called "dump 1", another counts saved programs from 0.
    gpu_dump_reset_for_test();
  }
  void TearDown() override {
    EXPECT_EQ(chdir(previous), 0);
    gpu_dump_reset_for_test();
  }
  HostTestDir dir;
  char previous[4096] = {};
};

// A table of plain records in chains of the test's choosing.
struct FakeTable {
  std::unique_ptr<SurfaceTable> table = std::make_unique<SurfaceTable>();
  // The chains hold raw pointers to these records. Each record has its own heap allocation, so
  // those pointers stay valid when the vector grows.
  std::vector<std::unique_ptr<Surface>> records;

  // Puts a record at the head of the given chain, so two records in one chain would be found in
  // reverse order of adding. The tests use one chain per record, which makes the chain index the
  // order of discovery.
  Surface* add(u32 chain, u32 used_frame, i32 target = 1, u8 depth = 0, u8 integer = 0) {
    records.push_back(std::make_unique<Surface>());
    Surface* s = records.back().get();
    // The size is read after the push, so the first record gets 0x1000 and the third 0x3000: no
    // two share an address.
    s->gpu_address = 0x1000 * records.size();
    s->used_frame = used_frame;
    s->is_render_target = target;
    s->format.is_depth = depth;
    s->format.is_integer = integer;
    s->next = table->chains[chain];
    table->chains[chain] = s;
    return s;
  }
};

// Reduces a selection to its used frames, which is enough to tell the records apart where a test
// gives each target a different frame.
std::vector<u32> used_frames(Surface* const* list, u32 count) {
  std::vector<u32> out;
  for (u32 i = 0; i < count; i++) out.push_back(list[i]->used_frame);
  return out;
}

TEST(DumpSelect, TwentyTargetsGiveTheSixteenUsedLast) {
  FakeTable t;
  // Discovery runs chain by chain; used frames 20 down to 1.
  for (u32 i = 0; i < 20; i++) t.add(i, 20 - i);
  // The three records that must be left out carry the newest frames of all. If one of the filters
  // let its record through, it would push out the target of frame 5 and the list would differ.
  t.add(30, 99, 0);        // a texture
  t.add(31, 98, 1, 1);     // depth
  t.add(32, 97, 1, 0, 1);  // integer
  Surface* list[gpu_dump_targets_max];
  const u32 n = gpu_dump_select(*t.table, list);
  ASSERT_EQ(n, 16u);
  // The first 16 found (20..5) stay: none of the later ones is newer.
  std::vector<u32> expected;
  // Chain 0 holds frame 20 and chain 15 frame 5, so the list comes out in the order of discovery.
  // Chains 16 to 19 hold frames 4 to 1, each older than the oldest one listed.
  for (u32 f = 20; f >= 5; f--) expected.push_back(f);
  EXPECT_EQ(used_frames(list, n), expected);
}

TEST(DumpSelect, ANewerCandidateReplacesTheOldestAndATieKeepsTheListedOne) {
  FakeTable t;
  // Fills the list with frame 10, except for slots 3 and 9, which share the oldest frame, 1.
  for (u32 i = 0; i < 16; i++) t.add(i, i == 3 || i == 9 ? 1 : 10);
  // Found first after the list is full. Its frame 1 equals the oldest listed frame but is not
  // newer, so nothing is replaced. Frame 11 then takes slot 3, which leaves slot 9 as the only
  // frame 1 for frame 12 to take.
  Surface* tie = t.add(20, 1);
  Surface* newer = t.add(21, 11);
  Surface* newest = t.add(22, 12);
  Surface* list[gpu_dump_targets_max];
  ASSERT_EQ(gpu_dump_select(*t.table, list), 16u);
  // The first oldest (slot 3) went to the newer one, slot 9 to the newest.
  EXPECT_EQ(list[3], newer);
  EXPECT_EQ(list[9], newest);
  // The count of 16 asserted above fills the list, so the loop reads no unset slot.
  for (Surface* s : list) EXPECT_NE(s, tie);
}

// The expected step is the width divided by 480, rounded up, and both sides are then divided by
// it, rounding down. For 481 wide the step is 2 and the picture 240 wide; for 8192 it is 18,
// giving 455.
TEST(DumpPictureSize, StepsKeepThePictureAtMost480Wide) {
  struct Case {
    u32 w, h, step, pw, ph;
  } cases[] = {
      {1920, 1080, 4, 480, 270}, {479, 100, 1, 479, 100}, {480, 270, 1, 480, 270},
      {481, 10, 2, 240, 5},      {1, 1, 1, 1, 1},         {8192, 8192, 18, 455, 455},
  };
  for (const Case& c : cases) {
    const DumpPicture p = gpu_dump_picture_size(c.w, c.h);
    EXPECT_EQ(p.step, c.step) << c.w << "x" << c.h;
    EXPECT_EQ(p.width, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.ph) << c.w << "x" << c.h;
  }
}

TEST(DumpPixelStats, ASumOfTwelveIsBlack) {
  // The colour sums are 12, 13, 0 and 350, so the second and fourth pixels count as non-black.
  // Alpha has no part in this: the first pixel is black with alpha 255. The channel sums still
  // include the black pixels, as in 4 + 5 + 0 + 200 = 209 for red.
  const u8 pixels[] = {4, 4, 4, 255, 5, 4, 4, 0, 0, 0, 0, 1, 200, 100, 50, 7};
  const DumpPixelStats s = gpu_dump_pixel_stats(pixels, 4);
  EXPECT_EQ(s.non_black, 2u);
  EXPECT_EQ(s.sum[0], 209u);
  EXPECT_EQ(s.sum[1], 108u);
  EXPECT_EQ(s.sum[2], 58u);
  EXPECT_EQ(s.sum[3], 263u);
}

TEST_F(InScratchFolder, ThePictureIsFlippedAndDropsAlpha) {
  // Read-back rows start at the bottom: row 0 is the picture's last row.
  const u8 pixels[] = {1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9, 9,  // bottom
                       10, 11, 12, 9, 13, 14, 15, 9, 16, 17, 18, 9};
  ASSERT_EQ(gpu_dump_write_picture("p.ppm", pixels, 3, 2), 1);
  EXPECT_EQ(host_test_read_file(dir / "p.ppm"),
            std::string("P6\n3 2\n255\n") + std::string("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12", 9) +
                std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9));
  // 960 wide takes every second pixel of every second row, from the top.
  std::vector<u8> wide(960 * 4 * 4);
  // Only the red byte is set, and it wraps at 256. The columns checked below are 0 and 2, where
  // the value stays small enough to name both row and column.
  for (u32 y = 0; y < 4; y++)
    for (u32 x = 0; x < 960; x++) wide[(y * 960 + x) * 4] = static_cast<u8>(x + y * 16);
  ASSERT_EQ(gpu_dump_write_picture("w.ppm", wide.data(), 960, 4), 1);
  const std::string w = host_test_read_file(dir / "w.ppm");
  const std::string header = "P6\n480 2\n255\n";
  // The step of 2 applies to the rows as well, so the four rows become two: source row 3 first,
  // then row 1.
  ASSERT_EQ(w.size(), header.size() + 480 * 2 * 3);
  EXPECT_EQ(w.substr(0, header.size()), header);
  EXPECT_EQ(static_cast<u8>(w[header.size()]), 3 * 16);                 // row 3, column 0
  EXPECT_EQ(static_cast<u8>(w[header.size() + 3]), 3 * 16 + 2);         // row 3, column 2
  EXPECT_EQ(static_cast<u8>(w[header.size() + 480 * 3]), 1 * 16);       // row 1, column 0
  // The folder does not exist, so the file cannot be opened and the writer answers 0.
  EXPECT_EQ(gpu_dump_write_picture("missing/x.ppm", pixels, 3, 2), 0);
}

class DumpGl : public InScratchFolder {
 protected:
  void SetUp() override {
    if (!testgl::renderer_objects_up()) GTEST_SKIP() << "no OpenGL 4.3 context";
    InScratchFolder::SetUp();
    // The dump test lists the global surface table, so a surface left by another test would add
    // lines and shift the numbers in the file names.
    gpu_surface_table_reset_for_test();
  }
  void TearDown() override {
    gpu_surface_table_reset_for_test();
    InScratchFolder::TearDown();
  }
  // A 2D RGBA8 render target cleared to the colour.
  static Surface* target(u64 address, u32 w, u32 h, const float colour[4], u32 used) {
    FormatInfo f;
    gpu_rt_format_info(&f, 0xD5);
    Surface* s = gpu_surface_create(address, w, h, 1, 1, GL_TEXTURE_2D, &f, 0xD5, 0, 0, 0, 0, 1);
    s->used_frame = used;
    static const auto clear = testgl::fn<PFNGLCLEARTEXIMAGEPROC>("glClearTexImage");
    // Fills the texture directly, without a framebuffer, so the known colour does not depend on
    // the attachment path that the dump uses to read it back.
    clear(s->gl_texture, 0, GL_RGBA, GL_FLOAT, colour);
    return s;
  }
};

TEST_F(DumpGl, KnownClearsReadBackAsTheirAverageAndPicture) {
  const float red[4] = {1, 0, 0, 1}, black[4] = {0, 0, 0, 0};
  target(0x10000, 64, 32, red, 3);
  target(0x20000, 960, 16, black, 2);
  // A layered target cannot be attached as a 2D texture.
  FormatInfo f;
  gpu_rt_format_info(&f, 0xD5);
  Surface* layered = gpu_surface_create(0x30000, 16, 16, 2, 1, GL_TEXTURE_2D_ARRAY, &f, 0xD5, 0, 0, 0, 0, 1);
  layered->used_frame = 1;
  // This number comes back in the header line of the dump.
  surface_table.frame_counter = 41;
  LogCapture log;
  gpu_dump_render_targets();
  const std::string text = log.text();
  EXPECT_NE(text.find("---- render targets (dump 1, frame 41) ----\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  rt 10000 64x32 fmt=d5 used=3  average color=(255,0,0,a255)  non-black=100%\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  rt 20000 960x16 fmt=d5 used=2  average color=(0,0,0,a0)  non-black=0%\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  rt 30000 16x16 fmt=d5: cannot be read\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--------------------------------------------\n"), std::string::npos);
  // The layered target is reported as unreadable, and even that must leave no GL error behind for
  // later calls to find.
  EXPECT_EQ(gl_api.glGetError(), static_cast<GLenum>(GL_NO_ERROR));

  // Files are named by list order, which is the table's chain order.
  Surface* list[gpu_dump_targets_max];
  // Repeats the selection on the unchanged table to learn which index each target had in its file
  // name.
  const u32 n = gpu_dump_select(surface_table, list);
  ASSERT_EQ(n, 3u);
  for (u32 i = 0; i < n; i++) {
    if (list[i]->gpu_address == 0x30000) continue;
    char name[96];
    std::snprintf(name, sizeof name, "captures/rt_1_%02u_%llx_%ux%u.ppm", i,
                  static_cast<unsigned long long>(list[i]->gpu_address), list[i]->width, list[i]->height);
    const std::string picture = host_test_read_file(dir / name);
    if (list[i]->gpu_address == 0x10000) {
      ASSERT_EQ(picture.size(), std::string("P6\n64 32\n255\n").size() + 64 * 32 * 3) << name;
      // The last pixel is enough here, since the whole target was cleared to one colour.
      EXPECT_EQ(picture.substr(picture.size() - 3), std::string("\xff\x00\x00", 3));
    } else {
      // At 960x16 the step is 2, which gives 480x8. The header compared is 13 bytes long.
      EXPECT_EQ(picture.substr(0, 13), "P6\n480 8\n255\n") << name;
    }
  }
  gpu_dump_render_targets();
  EXPECT_EQ(gpu_dump_number(), 2u);
}

// ---- Diagnostics mode ----

class DiagWriters : public InScratchFolder {
 protected:
  void SetUp() override {
    InScratchFolder::SetUp();
    ASSERT_TRUE(flatmem::setup());
    channel = std::make_unique<GpuChannel>();
    // With register 0x850 at 1 the fragment stage is on, and 0x851 holds the program's offset from
    // the code base. The pattern is written at that same offset, so a saved file matches it only
    // if the code was read from base plus offset.
    channel->maxwell3d[0x850] = 1;
    channel->maxwell3d[0x851] = 0x100;
    // The program's code: a pattern at code base + 0x100.
    for (u32 i = 0; i < gpu_diag_code_bytes; i++) pattern.push_back(static_cast<char>(i * 7));
    gpu_write(flatmem::flat_va + 0x100, pattern.data(), pattern.size());
    gpu_draw_targets = {};
  }
  void TearDown() override {
    // The targets point at surfaces that are locals of the test body and are gone by now, so the
    // global must not keep them.
    gpu_draw_targets = {};
    flatmem::teardown();
    InScratchFolder::TearDown();
  }
  // Plays one draw with a single colour target. Of the shader entry only the key is filled in.
  void draw_into(Surface* s, u64 key) {
    gpu_draw_targets.colour[0] = s;
    gpu_draw_targets.colour_count = 1;
    ShaderEntry fragment = {};
    fragment.key = key;
    gpu_diag_rt_writers(channel.get(), &fragment, flatmem::flat_va);
  }
  static std::string saved(u64 key) {
    char name[64];
    std::snprintf(name, sizeof name, "captures/rtw/sh_%016llx_fs.bin", static_cast<unsigned long long>(key));
    return name;
  }
  std::unique_ptr<GpuChannel> channel;
  std::string pattern;
};

TEST_F(DiagWriters, SixtyFourProgramsAreSavedAndThe65thOnlyStamped) {
  Surface small = {}, layered = {}, big = {};
  // Exactly 256 on both sides, the largest size whose programs are still saved.
  small.width = small.height = 256;
  small.gpu_address = 0x7000;
  small.layered_view = &layered;
  big.width = 257;
  big.height = 16;
  surface_table.frame_counter = 12;
  LogCapture log;
  for (u64 key = 1; key <= 65; key++) {
    draw_into(&small, key);
    draw_into(&small, key);  // a second draw saves nothing more
  }
  EXPECT_EQ(gpu_diag_saved_count(), gpu_diag_saved_max);
  // The line is logged only with a save, so neither the repeated draws nor the 65th program adds
  // one.
  EXPECT_EQ(occurrences(log.text(), "diag: fs "), 64);
  EXPECT_NE(log.text().find("diag: fs 0000000000000001 writes 256x256 RT 7000 (frame 12)\n"), std::string::npos);
  EXPECT_EQ(host_test_read_file(dir / saved(64)), pattern);
  EXPECT_EQ(host_test_read_file(dir / saved(65)), "<missing>");
  // The stamp names the last writer, saved or not, and the layered view gets the same stamp as its
  // surface.
  EXPECT_EQ(small.writer_shader, 65u);
  EXPECT_EQ(small.writer_frame, 12u);
  EXPECT_EQ(layered.writer_shader, 65u);
  // A target above 256 on a side is stamped, never saved.
  gpu_dump_reset_for_test();
  draw_into(&big, 99);
  EXPECT_EQ(big.writer_shader, 99u);
  EXPECT_EQ(gpu_diag_saved_count(), 0u);
  // Nor is a program drawn with the fragment stage off.
  channel->maxwell3d[0x850] = 0;
  // Key 100 is new and the target small enough, so only the stage register can prevent the save.
  // The stamp is still made.
  draw_into(&small, 100);
  EXPECT_EQ(small.writer_shader, 100u);
  EXPECT_EQ(gpu_diag_saved_count(), 0u);
}

}  // namespace
