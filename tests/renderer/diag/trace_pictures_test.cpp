// The frame trace's pictures on llvmpipe: thumbnails and texture pictures of
// known clears read back from their files, the GL state they hand back to
// the draw path (seen through the recording GlApi), level statistics, the
// read-back helpers, the PPM writer, and a traced clear's record.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "support/gl_recorder.h"
#include "trace_fixture.h"

namespace {

using flatmem::flat_va;

// A colour target of one clear colour (RGBA8 bytes).
Surface* cleared_target(u64 address, u32 width, u32 height, const u8 rgba[4]) {
  // The target must exist before it can be cleared, and the clear goes through the optional entry
  // point that TracePictures::SetUp loads, so this helper only works inside that fixture.
  Surface* s = gpu_rt_get(address, width, height, fmt_rgba8, layout_pitch, 0);
  gpu_optional.clear_tex_image(s->gl_texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  return s;
}

// Adds what the picture tests need to TraceTest: a texture clear that writes known contents
// without any draw, and a check that a written PPM is one flat colour with its alpha beside it.
class TracePictures : public TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be asked for here before an
    // entry point is loaded from a context that may not exist.
    if (IsSkipped()) return;
    gpu_optional.clear_tex_image = testgl::fn<PFNGLCLEARTEXIMAGEPROC>("glClearTexImage");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there may be no GL functions to call.
    if (testgl::renderer_objects_up()) {
      // A test that stops halfway may leave discard on, and GL would then drop the draws and
      // clears of whatever runs next.
      gl_api.glDisable(GL_RASTERIZER_DISCARD);
    }
    TraceTest::TearDown();
  }
  // Every byte of the picture's colour half and of its alpha half.
  static void expect_picture(const std::string& ppm, u32 width, u32 height, const u8 rgba[4]) {
    // The image is twice as wide as the picture because the alpha half sits to the right of the
    // colour half: a 256 x 144 thumbnail has the header "P6\n512 144\n255\n".
    const std::string header = "P6\n" + std::to_string(2 * width) + " " + std::to_string(height) + "\n255\n";
    // These assertions leave only this helper, so the calling test carries on with its remaining
    // checks.
    ASSERT_EQ(ppm.rfind(header, 0), 0u) << ppm.substr(0, 20);
    // Six bytes per picture pixel, three of colour and three of alpha; 256 x 144 gives 221184
    // after the header. The size is settled before the loop reads through the raw pointer.
    ASSERT_EQ(ppm.size(), header.size() + size_t{width} * height * 6);
    const u8* p = reinterpret_cast<const u8*>(ppm.data() + header.size());
    for (u32 y = 0; y < height; y++)
      for (u32 x = 0; x < 2 * width; x++) {
        const u8* texel = p + (size_t{y} * 2 * width + x) * 3;
        for (int c = 0; c < 3; c++) {
          // Left of the middle each channel has its own value; from the middle on, all three
          // repeat alpha, so an alpha of 128 shows as mid grey.
          const u8 want = x < width ? rgba[c] : rgba[3];
          ASSERT_EQ(texel[c], want) << "at " << x << "," << y << " channel " << c;
        }
      }
  }
};

// Needs no GL context: the writer takes plain RGBA bytes, so this is a bare TEST with a temporary
// directory.
TEST(TracePpm, ColourThenAlphaBesideIt) {
  HostTestDir dir;
  const u8 pixel[4] = {10, 20, 30, 40};
  gl_write_ppm_rgba((dir / "one.ppm").c_str(), pixel, 1, 1);
  // The length is 11 header bytes plus 6 of pixels: 10, 20, 30 and then alpha 40 (0x28) three
  // times.
  EXPECT_EQ(host_test_read_file(dir / "one.ppm"), std::string("P6\n2 1\n255\n\x0A\x14\x1E\x28\x28\x28", 17));
  // Rows keep their order; the alpha half follows each row's colour.
  const u8 two_rows[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  gl_write_ppm_rgba((dir / "rows.ppm").c_str(), two_rows, 1, 2);
  EXPECT_EQ(host_test_read_file(dir / "rows.ppm"), std::string("P6\n2 2\n255\n\1\2\3\4\4\4\5\6\7\x08\x08\x08", 23));
  gl_write_ppm_rgba((dir / "missing/x.ppm").c_str(), pixel, 1, 1);  // nothing, no crash
}

// Follows one target through a trace. Each call to gpu_trace_next_number uses up a number whether
// or not a file results, which is why the names jump from d0001 to d0003.
TEST_F(TracePictures, AThumbnailIsWrittenOnceUntilTheTargetChanges) {
  const u8 red[4] = {255, 0, 0, 128}, green[4] = {0, 255, 0, 255};
  Surface* s = cleared_target(flat_va, 128, 64, red);
  start_trace();
  char name[32];
  gpu_trace_next_number();
  gpu_trace_thumbnail(s, name);
  EXPECT_STREQ(name, "d0001.ppm");
  gpu_trace_next_number();
  gpu_trace_thumbnail(s, name);
  EXPECT_STREQ(name, "(no change)");
  // This clear goes straight to GL and touches no bookkeeping field of the surface, so the change
  // has to be found in the pixels themselves.
  gpu_optional.clear_tex_image(s->gl_texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, green);
  gpu_trace_next_number();
  gpu_trace_thumbnail(s, name);
  EXPECT_STREQ(name, "d0003.ppm");
  gpu_trace_thumbnail(nullptr, name);
  EXPECT_STREQ(name, "-");
  end_trace();
  // The 128 x 64 target comes out as 256 x 144, the same size the 64 x 32 target gets further
  // down.
  expect_picture(file("d0001.ppm"), 256, 144, red);
  expect_picture(file("d0003.ppm"), 256, 144, green);
  EXPECT_FALSE(exists("d0002.ppm"));
  // Only files count towards the image total; the unchanged thumbnail and the null surface added
  // nothing.
  EXPECT_EQ(frame_trace.images, 2);

  // A new trace writes each target's first thumbnail again.
  start_trace();
  // No number has been taken since the restart, so the name uses 0. The target is still the green
  // of d0003.ppm, yet it is written, so what an earlier trace saw does not carry over.
  gpu_trace_thumbnail(s, name);
  EXPECT_STREQ(name, "d0000.ppm");
  end_trace();
}

// In each refused case the name becomes "-" and not "(no change)", which is kept for a target that
// could have been pictured.
TEST_F(TracePictures, DepthIntegerAndPastTheImageLimitGetNoThumbnail) {
  const u8 grey[4] = {9, 9, 9, 9};
  Surface* colour = cleared_target(flat_va, 64, 64, grey);
  Surface* depth = gpu_rt_get(flat_va + 0x100000, 64, 64, fmt_d24s8, layout_pitch, 1);
  Surface* integer = gpu_rt_get(flat_va + 0x200000, 64, 64, fmt_rgba8ui, layout_pitch, 0);
  start_trace();
  char name[32];
  for (Surface* s : {depth, integer}) {
    gpu_trace_thumbnail(s, name);
    EXPECT_STREQ(name, "-");
  }
  // The counter is set straight to its limit instead of writing that many files. The colour target
  // would otherwise qualify, so the limit alone explains the refusal.
  frame_trace.images = trace_max_images;
  gpu_trace_thumbnail(colour, name);
  EXPECT_STREQ(name, "-");
  end_trace();
}

// Scissor and rasterizer discard as they were, every colour channel written
// for the blit, and the draw path's memo invalid afterwards.
TEST_F(TracePictures, ThumbnailsAndPicturesHandTheStateBack) {
  const u8 blue[4] = {0, 0, 255, 255};
  Surface* s = cleared_target(flat_va, 64, 32, blue);
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "scissor and discard on" : "off");
    // Both passes expect d0001.ppm from the same blue target, so the trace's numbering and the
    // thumbnail hash kept on the surface both go back to their starting values.
    trace_reset_for_test();
    s->trace_thumbnail_hash = 0;
    start_trace();
    const auto set = [on](GLenum cap) { on ? gl_api.glEnable(cap) : gl_api.glDisable(cap); };
    set(GL_SCISSOR_TEST);
    set(GL_RASTERIZER_DISCARD);
    // Starts with every channel masked off, so the glColorMaski(0,1,1,1,1) looked for below can
    // only come from the thumbnail code.
    gl_api.glColorMaski(0, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gpu_state_memo.valid = 1;
    // Installed after the state is set up and removed before the queries, so the list holds
    // nothing but the thumbnail's own calls.
    glrec::install();
    char name[32];
    gpu_trace_next_number();
    gpu_trace_thumbnail(s, name);
    const std::vector<std::string> calls = glrec::calls;
    glrec::restore();
    // The colour mask was changed for the blit, so a memo still marked valid would describe state
    // that GL no longer has.
    EXPECT_EQ(gpu_state_memo.valid, 0);
    EXPECT_EQ(gl_api.glIsEnabled(GL_SCISSOR_TEST), on);
    EXPECT_EQ(gl_api.glIsEnabled(GL_RASTERIZER_DISCARD), on);
    // Gives the position of the first matching call, or the length of the list when there is none;
    // a missing call therefore fails the "before the blit" checks instead of passing them.
    const auto at = [&calls](const std::string& call) {
      return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    // Searches from the blit onwards, so a call made while preparing the blit is not taken for the
    // restoring one.
    const auto after = [&](const std::string& call, long blit) {
      const auto i = std::find(calls.begin() + blit, calls.end(), call);
      return i != calls.end();
    };
    const auto blit = std::find_if(calls.begin(), calls.end(),
                                   [](const std::string& c) { return c.rfind("glBlitFramebuffer(", 0) == 0; }) -
                      calls.begin();
    // The recorder prints enums in decimal: 3089 is GL_SCISSOR_TEST, 35977 GL_RASTERIZER_DISCARD
    // and 36160 GL_FRAMEBUFFER.
    EXPECT_LT(at("glDisable(3089)"), blit);
    EXPECT_LT(at("glDisable(35977)"), blit);
    EXPECT_LT(at("glColorMaski(0,1,1,1,1)"), blit);
    EXPECT_EQ(after("glEnable(3089)", blit), on);
    EXPECT_EQ(after("glEnable(35977)", blit), on);
    // The last call shows the order of the hand-back: the draw framebuffer is bound again first
    // and discard is enabled after it, if it was on.
    EXPECT_EQ(calls.back(), on ? "glEnable(35977)" : "glBindFramebuffer(36160," +
                                                         std::to_string(gpu_objects.draw_framebuffer) + ")");
    expect_picture(file("d0001.ppm"), 256, 144, blue);

    // The end of frame's picture of the same target as a texture.
    ASSERT_EQ(trace_texture_index(s), 0);
    set(GL_SCISSOR_TEST);
    set(GL_RASTERIZER_DISCARD);
    // Marked valid again so that the zero checked below must come from end_trace and not from the
    // thumbnail before it.
    gpu_state_memo.valid = 1;
    end_trace();
    EXPECT_EQ(gpu_state_memo.valid, 0);
    EXPECT_EQ(gl_api.glIsEnabled(GL_SCISSOR_TEST), on);
    EXPECT_EQ(gl_api.glIsEnabled(GL_RASTERIZER_DISCARD), on);
    // A texture picture keeps the texture's own 64 x 32, unlike the thumbnail of the same surface,
    // and its name carries index, address, size and format key.
    expect_picture(file("tex000_4000000_64x32_fd5_rt.ppm"), 64, 32, blue);
    const std::vector<std::string> got = lines();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[1], "tex #0 4000000 64x32x1 fmt=d5 target=de1 levels=1 rt=1");
    EXPECT_EQ(got[2], "   texel0=(0,0,1,1) mean=(0,0,1,1)");
    gl_api.glDisable(GL_SCISSOR_TEST);
    gl_api.glDisable(GL_RASTERIZER_DISCARD);
    gl_api.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // The second pass writes the same file names; without the removal, files left by the first
    // could satisfy its checks.
    std::filesystem::remove_all(dir / "captures");
  }
}

// Both sides are halved together until neither exceeds 512. 1100 x 600 passes through 550 x 300 to
// 275 x 150, 512 x 513 becomes 256 x 256 with the odd row rounded away, and 512 x 40 stays as it
// is.
TEST_F(TracePictures, LargeTexturesArePicturedAtMost512OnEachSide) {
  struct Case {
    u32 width, height, picture_width, picture_height;
  };
  const u8 white[4] = {255, 255, 255, 255};
  u64 address = flat_va;
  start_trace();
  for (const Case c : {Case{1100, 600, 275, 150}, Case{512, 513, 256, 256}, Case{512, 40, 512, 40}}) {
    trace_texture_index(cleared_target(address, c.width, c.height, white));
    // The largest case holds 1100 * 600 * 4 = 2640000 bytes, which fits in the 4 MiB step, so the
    // targets do not overlap.
    address += 0x400000;
  }
  end_trace();
  address = flat_va;
  int i = 0;
  // The same cases in the same order as above, since a file name is made from both the texture's
  // index and its address.
  for (const Case c : {Case{1100, 600, 275, 150}, Case{512, 513, 256, 256}, Case{512, 40, 512, 40}}) {
    char name[96];
    std::snprintf(name, sizeof name, "tex%03d_%llx_%ux%u_fd5_rt.ppm", i++, static_cast<unsigned long long>(address),
                  c.width, c.height);
    expect_picture(file(name), c.picture_width, c.picture_height, white);
    address += 0x400000;
  }
}

TEST_F(TracePictures, ArraysGetLevelAndLayerStatistics) {
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  // The format key 0x108 given here is what appears as fmt=108 in the record and as f108 in the
  // file name; as this is no render target, the name has no "_rt".
  Surface* s =
      gpu_surface_create(flat_va + 0x800000, 4, 4, 2, 1, GL_TEXTURE_2D_ARRAY, &rgba8, 0x108, 0, 0, 0, 16, 0);
  std::vector<u8> texels(4 * 4 * 4 * 2, 0x80);
  // One layer is 4 * 4 * 4 = 64 bytes, so layer 0 stays 0x80 and layer 1 becomes 0xFF.
  std::fill(texels.begin() + 64, texels.end(), 0xFF);
  gl_api.glBindTexture(GL_TEXTURE_2D_ARRAY, s->gl_texture);
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl_api.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, 0, 4, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
  start_trace();
  ASSERT_EQ(trace_texture_index(s), 0);
  end_trace();
  // 0x80 / 255 is 0.502 and layer 1 is 1, so the level's mean is (0.502 + 1) / 2 = 0.751 while
  // each layer line shows its own value.
  const std::vector<std::string> want = {
      "==== end of frame. textures used: 1 ====",
      "tex #0 4800000 4x4x2 fmt=108 target=8c1a levels=1 rt=0",
      "   mip 0: mean=(0.751,0.751,0.751) max=1",
      "     layer 0: mean=0.502 min=0.502 max=0.502",
      "     layer 1: mean=1 min=1 max=1",
  };
  EXPECT_EQ(lines(), want);
  const u8 half[4] = {0x80, 0x80, 0x80, 0x80};
  expect_picture(file("tex000_4800000_4x4_f108.ppm"), 4, 4, half);  // layer 0
}

TEST_F(TracePictures, ReadBacksGiveTheTexelsOrRefuse) {
  const u8 colour[4] = {51, 102, 153, 204};
  Surface* s = cleared_target(flat_va, 4, 2, colour);
  // Filled with -1, which no RGBA8 texel can give, so an untouched element would show.
  std::vector<float> floats(4 * 2 * 4, -1.0f);
  ASSERT_EQ(trace_read_texture(s, 4, 2, 1, floats.data()), 1);
  // 51 / 255 is 0.2, the first texel's red; element 31 is the alpha of the eighth and last texel,
  // 204 / 255 = 0.8.
  EXPECT_FLOAT_EQ(floats[0], 0.2f);
  EXPECT_FLOAT_EQ(floats[31], 0.8f);

  // A depth texture is no colour attachment: refused, the buffer zeroed.
  Surface* depth = gpu_rt_get(flat_va + 0x100000, 4, 2, fmt_d32f, layout_pitch, 1);
  std::fill(floats.begin(), floats.end(), -1.0f);
  EXPECT_EQ(trace_read_texture(depth, 4, 2, 1, floats.data()), 0);
  EXPECT_TRUE(std::all_of(floats.begin(), floats.end(), [](float f) { return f == 0.0f; }));

  std::vector<u8> bytes(4 * 2 * 4, 0xEE);
  gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  ASSERT_EQ(gl_get_texture_image(GL_TEXTURE_2D, GL_RGBA, GL_UNSIGNED_BYTE, bytes.size(), bytes.data()), 1);
  EXPECT_EQ(std::memcmp(bytes.data(), colour, 4), 0);
  // Too small a buffer is a GL error: 0, and nothing but zeros.
  std::fill(bytes.begin(), bytes.end(), 0xEE);
  // Only 8 of the 32 bytes are offered. Those 8 come back as zeros, and the byte after them keeps
  // its 0xEE, so the clearing stops at the size given.
  EXPECT_EQ(gl_get_texture_image(GL_TEXTURE_2D, GL_RGBA, GL_UNSIGNED_BYTE, 8, bytes.data()), 0);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 8, [](u8 b) { return b == 0; }));
  EXPECT_EQ(bytes[8], 0xEE);
}

// The clear path reaches the trace through these hooks, while the draw record is made by calling
// gpu_trace_draw directly. Both take numbers from the same sequence.
TEST_F(TracePictures, ATracedClearTakesTheNextNumberAndShowsItsResult) {
  gpu_draw_set_trace_hooks({.history_add = gpu_rt_history_add,
                            .draw = gpu_trace_draw,
                            .next_number = gpu_trace_next_number,
                            .thumbnail = gpu_trace_thumbnail});
  one_target();
  clear_colour(0.0f, 1.0f, 0.0f, 1.0f);
  gpu_clear(channel.get(), 0x3C);  // not traced: no number used
  start_trace();
  gpu_clear(channel.get(), 0x3C);
  gpu_clear(channel.get(), 0x01);  // depth only: no thumbnail
  ShaderEntry* vertex = entry(0x1111, 0);
  ShaderEntry* fragment = entry(0x2222, 4);
  // This only records a draw; no GL draw is issued, so the target still holds the green of clear
  // #1 when its result is taken.
  gpu_trace_draw(channel.get(), vertex, fragment, flat_va + 0x300000, 0, 1, 4, 300, 1);
  end_trace();
  gpu_draw_set_trace_hooks({});
  const std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 4u);
  // rfind with position 0 tests for a prefix, so the rest of the line after "rect=off" is left
  // open.
  EXPECT_EQ(got[0].rfind(
                "#1 CLEAR rt0 4000000 mask=3c color=(0.00,1.00,0.00,1.00) depth=0 z=0 ch=0 layer=0 flags=0 rect=off ", 0),
            0u)
      << got[0];
  EXPECT_EQ(got[1], "  result: d0001.ppm");
  EXPECT_EQ(got[2].rfind("#2 CLEAR rt0 4000000 mask=1 ", 0), 0u) << got[2];
  EXPECT_EQ(got[3], "#3 DRAW vs=0000000000001111 fs=0000000000002222 count=300 inst=1 topo=4 idx=1");
  // The target matches the thumbnail already written for clear #1, so the draw gets no picture of
  // its own.
  EXPECT_EQ(got[got.size() - 2], "  result rt0: (no change)");
  const u8 green[4] = {0, 255, 0, 255};
  expect_picture(file("d0001.ppm"), 256, 144, green);
}

}  // namespace
