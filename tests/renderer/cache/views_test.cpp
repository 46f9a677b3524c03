// Views, placeholders, colour look-up tables and depth copies on llvmpipe;
// the image tables.
#include <cmath>

#include "renderer/cache/views.h"
#include "support/log_capture.h"
#include "textures_fixture.h"

namespace {

using textest::Tic;
using textest::TexturesGl;

TEST(ImageTables, FormatClassAndLevel) {
  EXPECT_EQ(textures_image_format(GL_SRGB8_ALPHA8), static_cast<u32>(GL_RGBA8));
  EXPECT_EQ(textures_image_format(GL_R11F_G11F_B10F), static_cast<u32>(GL_R11F_G11F_B10F));
  EXPECT_EQ(textures_image_format(GL_RGB10_A2UI), static_cast<u32>(GL_RGB10_A2UI));
  // A result of 0 means the format cannot be bound as an image: 16-bit packed colour and depth
  // have no image format to stand in for them.
  EXPECT_EQ(textures_image_format(GL_RGB565), 0u);
  EXPECT_EQ(textures_image_format(GL_DEPTH_COMPONENT32F), 0u);
  // The class goes by how a texel's bits are split, not by its size. RGBA8, RG16 and R32F all take
  // 32 bits, yet they are classes 2, 3 and 0.
  EXPECT_EQ(textures_image_class(GL_SRGB8_ALPHA8), 2u);
  EXPECT_EQ(textures_image_class(GL_RG16), 3u);
  EXPECT_EQ(textures_image_class(GL_RGBA16F), 1u);
  EXPECT_EQ(textures_image_class(GL_R32F), 0u);
  Surface s = {};
  s.levels = 4;
  s.gl_target = GL_TEXTURE_2D_ARRAY;
  // The level sits in the low four bits of word 7. The surface has 4 levels, so 0 to 3 are
  // accepted and anything else falls back to level 0, as does a null surface.
  u32 words[8] = {0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(textures_image_level(words, &s), 2u);
  EXPECT_EQ(textures_image_level(words, nullptr), 0u);
  words[7] = 4;
  EXPECT_EQ(textures_image_level(words, &s), 0u) << "past the level count";
  words[7] = 0xF2;  // only bits 0-3
  EXPECT_EQ(textures_image_level(words, &s), 2u);
  // The switches are read from the environment at each call, so they take effect without a reset.
  // This one keeps the level for plain 2D surfaces and drops it for the array set up above.
  setenv("ABL_IMG_LEVEL_2D_ONLY", "1", 1);
  EXPECT_EQ(textures_image_level(words, &s), 0u);
  s.gl_target = GL_TEXTURE_2D;
  EXPECT_EQ(textures_image_level(words, &s), 2u);
  unsetenv("ABL_IMG_LEVEL_2D_ONLY");
  setenv("ABL_NO_IMG_LEVEL", "1", 1);
  EXPECT_EQ(textures_image_level(words, &s), 0u);
  unsetenv("ABL_NO_IMG_LEVEL");
}

class ViewsGl : public TexturesGl {
 protected:
  void SetUp() override {
    TexturesGl::SetUp();
    // A return inside the base SetUp only comes back here, so the flag has to be checked again
    // before GL is used.
    if (!ready) return;
    textures_views_reset_for_test();
    // Set again for each test, because the array test clears the pointer at its end to play a
    // driver without texture views.
    gpu_optional.texture_view = testgl::fn<PFNGLTEXTUREVIEWPROC>("glTextureView");
  }
  void TearDown() override {
    if (ready) textures_views_reset_for_test();
    // The scale outlives a test, and the depth copy test raises it to 2.
    gpu_render_scale_set_for_test(1.0f);
    TexturesGl::TearDown();
  }
};

TEST_F(ViewsGl, ViewsOfArraysAndCubes) {
  const u64 a = flatmem::flat_va;
  // Each layer is filled with its own number plus one, so a texel tells which layer a view shows.
  // A layer takes 64 * 64 * 4 = 16384 bytes; texel i = 4096 is the first of layer 1 and holds
  // 0xFF000002.
  for (u32 i = 0; i < 64 * 64 * 6; i++) {
    const u32 v = 0xFF000000u | (i / 4096 + 1);
    std::memcpy(flatmem::host(a) + gpu_block_linear_offset((i % 64) * 4, (i / 64) % 64, 0, 256, 64, 3, 0) +
                    (i / 4096) * 16384,
                &v, 4);
  }
  Surface* array = lookup({.address = a, .width = 64, .height = 64, .depth = 6, .type = 5, .bh = 3});
  ASSERT_NE(array, nullptr);
  const u32 as_2d = textures_view(array, GL_TEXTURE_2D);
  ASSERT_NE(as_2d, 0u);
  EXPECT_EQ(textures_view(array, GL_TEXTURE_2D), as_2d) << "kept while the target fits";
  EXPECT_EQ(read_rgba(GL_TEXTURE_2D, as_2d, 0, 64 * 64)[99], 0xFF000001u) << "layer 0";
  const u32 as_cube = textures_view(array, GL_TEXTURE_CUBE_MAP);
  ASSERT_NE(as_cube, 0u);
  EXPECT_EQ(array->view_target, static_cast<u32>(GL_TEXTURE_CUBE_MAP));
  // Face 5 of the cube is layer 5 of the array, hence the value 6.
  EXPECT_EQ(read_rgba(GL_TEXTURE_CUBE_MAP_POSITIVE_X + 5, as_cube, 0, 64 * 64)[7], 0xFF000006u);
  // GL does not allow a 3D view of a 2D array, so the answer is 0 and not a GL error.
  EXPECT_EQ(textures_view(array, GL_TEXTURE_3D), 0u);
  Surface* flat = lookup({.address = a + 0x100000, .width = 64, .height = 64});
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(textures_view(flat, GL_TEXTURE_CUBE_MAP), 0u) << "a cube needs 6 layers";
  EXPECT_NE(textures_view(flat, GL_TEXTURE_2D_ARRAY), 0u);
  // The surface holds a cube view at this point, so an array view would have to be made anew,
  // which cannot be done without the function.
  gpu_optional.texture_view = nullptr;
  EXPECT_EQ(textures_view(array, GL_TEXTURE_2D_ARRAY), 0u);
}

TEST_F(ViewsGl, PlaceholdersAreEmptyAndMadeOnce) {
  for (GLenum target : {GL_TEXTURE_2D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_CUBE_MAP, GL_TEXTURE_CUBE_MAP_ARRAY}) {
    const u32 p = textures_placeholder(target);
    ASSERT_NE(p, 0u) << target;
    EXPECT_EQ(textures_placeholder(target), p);
    // The count of texels to read back: one for each layer of a 1x1 image, and six for a cube
    // array, whose layers GL returns together.
    const u32 layers = target == GL_TEXTURE_2D ? 1 : target == GL_TEXTURE_2D_ARRAY ? 1 : 6;
    // glGetTexImage takes a single face and not the whole cube target, so one face is read for the
    // cube.
    const GLenum read = target == GL_TEXTURE_CUBE_MAP ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + 3 : target;
    const std::vector<u32> got = read_rgba(read, p, 0, target == GL_TEXTURE_CUBE_MAP ? 1 : layers);
    for (u32 v : got) EXPECT_EQ(v, 0u) << target;
  }
  EXPECT_EQ(textures_placeholder(GL_TEXTURE_3D), 0u);
}

TEST_F(ViewsGl, ColourLookUpTables) {
  LogCapture log;
  // With no surface there is nothing to describe, so the log line shows zeros for the size,
  // address and format.
  const u32 identity = textures_lut_placeholder(nullptr);
  ASSERT_NE(identity, 0u);
  EXPECT_NE(log.text().find("gpu: 3D texture (color LUT) 0x0x0 at 0 (fmt 0) has no data: using a identity LUT"),
            std::string::npos)
      << log.text();
  std::vector<float> lut(32 * 32 * 32 * 4);
  gl_api.glBindTexture(GL_TEXTURE_3D, identity);
  gl_api.glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_FLOAT, lut.data());
  // Red runs fastest, then green, then blue, with four floats to a texel: at(10, 20, 30) starts at
  // float ((30 * 32 + 20) * 32 + 10) * 4 = 125480.
  const auto at = [&](u32 r, u32 g, u32 b) { return &lut[((b * 32 + g) * 32 + r) * 4]; };
  EXPECT_NEAR(at(31, 0, 0)[0], 1.0f, 1e-3);
  // The 32 entries of an axis run from 0 to 1 inclusive, so entry 20 holds 20/31 and not 20/32.
  EXPECT_NEAR(at(10, 20, 30)[1], 20.0f / 31, 1e-3);
  EXPECT_NEAR(at(10, 20, 30)[2], 30.0f / 31, 1e-3);
  EXPECT_EQ(at(5, 5, 5)[3], 1.0f);
  EXPECT_EQ(textures_lut_placeholder(nullptr), identity);
  EXPECT_EQ(occurrences(log.text(), "color LUT"), 1) << "once per address";

  // A 16-cube float table with the switch: sRGB to linear, at its own size.
  setenv("ABL_LUT_LINEAR", "1", 1);
  // The reset comes before the next request, so that nothing kept from the identity half can
  // answer for it.
  textures_views_reset_for_test();
  Surface* tex = lookup({.address = flatmem::flat_va, .width = 16, .height = 16, .depth = 16, .type = 2,
                         .word0 = 0x21 | 0xFFFu << 7});
  ASSERT_NE(tex, nullptr);
  const u32 linear = textures_lut_placeholder(tex);
  unsetenv("ABL_LUT_LINEAR");
  std::vector<float> small(16 * 16 * 16 * 4);
  gl_api.glBindTexture(GL_TEXTURE_3D, linear);
  gl_api.glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_FLOAT, small.data());
  const float c = 8.0f / 15;
  // Texel (8, 0, 0) has red 8/15 = 0.533, which is on the power part of the sRGB curve and becomes
  // about 0.246.
  EXPECT_NEAR(small[8 * 4], std::pow((c + 0.055f) / 1.055f, 2.4f), 2e-3);
  EXPECT_NE(log.text().find("using a neutral sRGB->linear LUT"), std::string::npos);
}

TEST_F(ViewsGl, ADepthCopyAtRenderScaleTwoReadsTheStoredLevel) {
  gpu_render_scale_set_for_test(2.0f);
  // The scale has to be set before the target is made, since the storage is sized then: 32x16
  // becomes 64x32.
  Surface* rt = gpu_rt_get(flatmem::flat_va, 32, 16, 0xE5, 0x1000, 0);
  ASSERT_EQ(gpu_surface_scaled_width(rt), 64u);
  std::vector<float> values(64 * 32);
  // The values lie above, below and inside the depth range in turn, so the copy must clamp 1.5 to
  // 1 and -1 to 0 and keep 0.25. Index 5 would be 0.25 but for the NaN put there next.
  for (u32 i = 0; i < values.size(); i++) values[i] = i % 3 == 0 ? 1.5f : i % 3 == 1 ? -1.0f : 0.25f;
  values[5] = NAN;
  gl_api.glBindTexture(GL_TEXTURE_2D, rt->gl_texture);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 64, 32, GL_RED, GL_FLOAT, values.data());
  LogCapture log;
  const u32 copy = gpu_shadow_depth_copy(rt);
  ASSERT_NE(copy, 0u);
  EXPECT_NE(log.text().find("gpu: 32x16 R32F render target read by a shadow sampler: using a depth copy"),
            std::string::npos);
  std::vector<float> depth(64 * 32);
  gl_api.glBindTexture(GL_TEXTURE_2D, copy);
  gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
  EXPECT_EQ(depth[0], 1.0f);
  EXPECT_EQ(depth[1], 0.0f);
  EXPECT_EQ(depth[2], 0.25f);
  EXPECT_EQ(depth[5], 0.0f) << "NaN reads 0";
  // Index 2045 is in the last row of the 64x32 level and 2045 % 3 = 2, so 0.25 is expected. A copy
  // of only 32x16 would not reach it.
  EXPECT_EQ(depth[64 * 32 - 3], 0.25f) << "the whole stored level";
  EXPECT_EQ(gpu_shadow_depth_copy(rt), copy);
  // Not for other formats.
  Surface* colour = gpu_rt_get(flatmem::flat_va + 0x10000, 32, 16, 0xD5, 0x1000, 0);
  EXPECT_EQ(gpu_shadow_depth_copy(colour), 0u);
}

}  // namespace
