// The render scale on llvmpipe: targets re-created at a new scale with their
// contents (a bilinear model for colour, texel for texel for integer and
// depth), the one-pixel and discarded rules, derived records dropped and made
// again, the uniform block, and the live change at the frame end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/render_scale.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/textures.h"
#include "renderer/cache/views.h"
#include "renderer/cache/writeback.h"
#include "support/block_linear_oracle.h"
#include "support/gl_context.h"
#include "support/gpu_flat_memory.h"
#include "support/log_capture.h"
#include "support/renderer_objects.h"

namespace {

constexpr u32 rgba8 = 0xD5, rgba8ui = 0xD9, r32f = 0xE5, d32f = 0x0A, d24s8 = 0x14;
constexpr u32 pitch_linear = 0x1000;  // no seed from memory

// Leaves the texture bound to GL_TEXTURE_2D, as read and upload do, so a caller that relies on an
// earlier binding has to bind again.
GLint level_size(u32 texture, GLenum which) {
  GLint v = 0;
  gl_api.glBindTexture(GL_TEXTURE_2D, texture);
  testgl::fn<PFNGLGETTEXLEVELPARAMETERIVPROC>("glGetTexLevelParameteriv")(GL_TEXTURE_2D, 0, which, &v);
  return v;
}

template <class T>
std::vector<T> read(u32 texture, u32 w, u32 h, GLenum format, GLenum type, u32 per_texel = 1) {
  // The size of T times per_texel must equal the bytes of one (format, type) pixel, or GL writes
  // past the end. RGBA8 can be read as u8 with four per texel or as u32 with one.
  std::vector<T> out(size_t{w} * h * per_texel);
  gl_api.glBindTexture(GL_TEXTURE_2D, texture);
  // With a pack buffer bound, GL would take the pointer as an offset into that buffer instead of
  // writing to the vector.
  gl_api.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl_api.glGetTexImage(GL_TEXTURE_2D, 0, format, type, out.data());
  return out;
}

// Fills the whole texture at its current scale, so the data must cover the scaled size, not the
// nominal one. The row length is reset because a value left by other code would skew the rows.
void upload(const Surface* s, GLenum format, GLenum type, const void* data) {
  gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  gl_api.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl_api.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl_api.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(gpu_surface_scaled_width(s)),
                         static_cast<GLsizei>(gpu_surface_scaled_height(s)), format, type, data);
}

// A framebuffer blit with GL_LINEAR from sw x sh to dw x dh, RGBA8: each
// destination centre sampled bilinearly with the edges clamped.
std::vector<u8> bilinear(const std::vector<u8>& src, int sw, int sh, int dw, int dh) {
  std::vector<u8> out(size_t(dw) * dh * 4);
  for (int y = 0; y < dh; y++) {
    // Maps the centre of a destination texel to source texel coordinates. From 16 to 32, column 1
    // gives 1.5 * 16 / 32 - 0.5 = 0.25: three quarters of texel 0 and one quarter of texel 1.
    const double v = (y + 0.5) * sh / dh - 0.5;
    const int y0 = static_cast<int>(std::floor(v));
    const double fy = v - y0;
    for (int x = 0; x < dw; x++) {
      const double u = (x + 0.5) * sw / dw - 0.5;
      // Column 0 gives -0.25 when doubling. floor makes that texel -1 with fraction 0.75, where a
      // plain cast would give 0 and a negative weight; the clamp in at() then turns -1 into the
      // edge texel.
      const int x0 = static_cast<int>(std::floor(u));
      const double fx = u - x0;
      for (int c = 0; c < 4; c++) {
        const auto at = [&](int xx, int yy) {
          xx = std::clamp(xx, 0, sw - 1);
          yy = std::clamp(yy, 0, sh - 1);
          return static_cast<double>(src[(size_t(yy) * sw + xx) * 4 + c]);
        };
        const double top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
        const double bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
        out[(size_t(y) * dw + x) * 4 + c] = static_cast<u8>(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return out;
}

// Compares byte by byte and stops at the first one that is off by more than the tolerance. The
// texel number in the message assumes four bytes per texel.
testing::AssertionResult within(const std::vector<u8>& actual, const std::vector<u8>& expected, int tolerance) {
  if (actual.size() != expected.size()) return testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < actual.size(); i++)
    if (std::abs(int(actual[i]) - int(expected[i])) > tolerance)
      return testing::AssertionFailure() << "byte " << i << " (texel " << i / 4 << "): " << int(actual[i])
                                         << " instead of " << int(expected[i]);
  return testing::AssertionSuccess();
}

// The value at (x, y) of a picture magnified by `k` by repeating texels.
template <class T>
std::vector<T> repeated(const std::vector<T>& src, u32 w, u32 h, u32 k, u32 per_texel = 1) {
  // Integer division picks the source texel: with k = 2, columns 4 and 5 both come from column 2.
  std::vector<T> out(size_t{w} * k * h * k * per_texel);
  for (u32 y = 0; y < h * k; y++)
    for (u32 x = 0; x < w * k; x++)
      for (u32 c = 0; c < per_texel; c++)
        out[(size_t{y} * w * k + x) * per_texel + c] = src[(size_t{y / k} * w + x / k) * per_texel + c];
  return out;
}

// Equal words; with a tolerance, packed depth-stencil words whose stencil
// byte is equal and whose 24-bit depths differ by at most that.
testing::AssertionResult same(const std::vector<u32>& actual, const std::vector<u32>& expected, int tolerance) {
  if (actual.size() != expected.size()) return testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < actual.size(); i++) {
    const u32 a = actual[i], e = expected[i];
    // The depth is in the upper 24 bits and the stencil in the low byte. After the shift both
    // depths fit in an int, so their difference cannot overflow.
    const bool ok = tolerance ? (a & 0xFF) == (e & 0xFF) && std::abs(int(a >> 8) - int(e >> 8)) <= tolerance : a == e;
    if (!ok) return testing::AssertionFailure() << "texel " << i << ": " << std::hex << a << " instead of " << e;
  }
  return testing::AssertionSuccess();
}

// Kept at namespace scope so that the hook lambdas, which capture nothing, can reach them. SetUp
// clears them for each test.
int state_invalidations = 0, fbo_invalidations = 0, lookup_clears = 0, unit_resets = 0;
std::vector<std::pair<u32, u32>> replaced;

class RenderScaleGl : public testing::Test {
 protected:
  static void SetUpTestSuite() { ready = testgl::renderer_objects_up(); }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(flatmem::setup());
    // Saved before anything is overwritten, in the order in which the members of saved_settings
    // are declared.
    saved_settings = {settings.resolution, settings.dynamic_resolution, settings.dynamic_resolution_min};
    saved_max = gpu_max_texture_size;
    settings.resolution = 1.0f;
    settings.dynamic_resolution = 0;
    // The live change does nothing without image copies, so the entry point is put in place here;
    // one test takes it away for a single step.
    gpu_optional.copy_image_sub_data = testgl::fn<PFNGLCOPYIMAGESUBDATAPROC>("glCopyImageSubData");
    gpu_optional.texture_view = testgl::fn<PFNGLTEXTUREVIEWPROC>("glTextureView");
    // The tables are emptied before the counters are cleared and the hooks installed, so the
    // counts hold only what the test itself causes.
    reset();
    state_invalidations = fbo_invalidations = lookup_clears = unit_resets = 0;
    replaced.clear();
    gpu_surface_set_draw_hooks({.state_invalidate = [] { state_invalidations++; },
                                .fbo_memo_invalidate = [] { fbo_invalidations++; }});
    textures_set_cache_hooks({.reset_units = [] { unit_resets++; }, .lookup_memo_clear = [] { lookup_clears++; }});
    gpu_render_scale_set_hooks({.texture_replaced = [](u32 o, u32 n) { replaced.emplace_back(o, n); },
                                .performance_line = nullptr});
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp. Nothing was saved then, and going on would write
    // zeros over the settings.
    if (!ready) return;
    // The surfaces hold addresses in the flat memory, so they go before that memory is torn down.
    reset();
    gpu_surface_set_draw_hooks({});
    textures_set_cache_hooks({});
    gpu_render_scale_set_hooks({});
    settings.resolution = saved_settings.resolution;
    settings.dynamic_resolution = saved_settings.dynamic;
    settings.dynamic_resolution_min = saved_settings.minimum;
    gpu_max_texture_size = saved_max;
    flatmem::teardown();
  }
  static void reset() {
    gpu_surface_table_reset_for_test();
    textures_derived_reset_for_test();
    gpu_render_scale_reset_for_test();
  }
  // Makes or finds a target at an offset into the flat memory. The pitch-linear mode keeps it from
  // being seeded from there, so tests supply the contents with upload.
  static Surface* target(u32 address_offset, u32 w, u32 h, u32 code, i32 depth = 0) {
    return gpu_rt_get(flatmem::flat_va + address_offset, w, h, code, pitch_linear, depth);
  }

  struct {
    float resolution;
    i32 dynamic;
    float minimum;
  } saved_settings{};
  u32 saved_max = 0;
  static inline bool ready = false;
};

TEST_F(RenderScaleGl, ColourTargetGoesUpAndBackBilinearly) {
  Surface* s = target(0, 16, 8, rgba8);
  std::vector<u8> pattern(16 * 8 * 4);
  // A fixed seed gives the same picture on each run, so a failure can be repeated.
  std::mt19937 random(30);
  for (u8& b : pattern) b = static_cast<u8>(random());
  upload(s, GL_RGBA, GL_UNSIGNED_BYTE, pattern.data());
  const u32 before = s->write_count;
  // A swizzle the binding left on the texture, as its record says.
  const GLint swizzle[4] = {GL_BLUE, GL_GREEN, GL_RED, GL_ONE};
  // The swizzle has to be in the record and on the texture alike. The call below reaches the right
  // texture because upload left it bound.
  for (int i = 0; i < 4; i++) s->swizzle[i] = static_cast<u32>(swizzle[i]);
  gl_api.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);

  // The return value is the number of targets that were re-created.
  EXPECT_EQ(gpu_set_render_scale(2.0f), 1);
  GLint kept[4] = {};
  // The texture is bound anew from the record, since the scale change may have given the surface
  // another GL name.
  gl_api.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  gl_api.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, kept);
  EXPECT_TRUE(std::equal(kept, kept + 4, swizzle));
  EXPECT_EQ(s->scale, 2.0f);
  EXPECT_EQ(level_size(s->gl_texture, GL_TEXTURE_WIDTH), 32);
  EXPECT_EQ(level_size(s->gl_texture, GL_TEXTURE_HEIGHT), 16);
  // The change counts as one write to the surface, so whoever compares write_count sees new
  // contents.
  EXPECT_EQ(s->write_count, before + 1);
  const std::vector<u8> up = bilinear(pattern, 16, 8, 32, 16);
  // glGetTexImage returns the stored components without applying the swizzle, so the plain pattern
  // is the right reference.
  EXPECT_TRUE(within(read<u8>(s->gl_texture, 32, 16, GL_RGBA, GL_UNSIGNED_BYTE, 4), up, 2));

  EXPECT_EQ(gpu_set_render_scale(1.0f), 1);
  EXPECT_EQ(level_size(s->gl_texture, GL_TEXTURE_WIDTH), 16);
  // The reference is the model run twice, not the texels read back at scale 2. The errors of both
  // blits can add up, hence the wider tolerance.
  EXPECT_TRUE(within(read<u8>(s->gl_texture, 16, 8, GL_RGBA, GL_UNSIGNED_BYTE, 4), bilinear(up, 32, 16, 16, 8), 3));
  EXPECT_EQ(gpu_render_scale_current(), 1.0f);
}

// Integer colour and depth are copied with GL_NEAREST: at 2 every texel is
// repeated, and back at 1 the picture is the one it started as.
TEST_F(RenderScaleGl, IntegerAndDepthTargetsKeepTheirValues) {
  struct Case {
    const char* name;
    u32 code;
    i32 depth;
    GLenum format, type;
  };
  const Case cases[] = {
      {"RGBA8UI", rgba8ui, 0, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE},
      {"D32F", d32f, 1, GL_DEPTH_COMPONENT, GL_FLOAT},
      {"D24S8 (depth and stencil)", d24s8, 1, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one address and differ in format, so the surface of the previous case is
    // removed first.
    reset();
    Surface* s = target(0, 16, 8, c.code, c.depth);
    std::vector<u32> values(16 * 8);
    for (u32 i = 0; i < values.size(); i++) {
      // Runs from 0.01 to 127 / 200 + 0.01 = 0.645, inside the depth range, so nothing is clamped.
      const float depth = static_cast<float>(i) / 200.0f + 0.01f;
      // D24S8 gets its depth in the upper 24 bits, at most 127 * 104729 = 13300583, and a stencil
      // that differs between all 128 texels because 37 is odd.
      if (c.code == d32f) std::memcpy(&values[i], &depth, 4);
      else if (c.code == d24s8) values[i] = (i * 104729u % 0xFFFFFFu) << 8 | (i * 37 & 0xFF);
      else values[i] = i * 0x01030507u;
    }
    upload(s, c.format, c.type, values.data());
    // llvmpipe blits depth through floats: a 24-bit depth may move by one
    // each way.
    const int depth_tolerance = c.code == d24s8 ? 1 : 0;
    ASSERT_EQ(gpu_set_render_scale(2.0f), 1);
    EXPECT_TRUE(same(read<u32>(s->gl_texture, 32, 16, c.format, c.type), repeated(values, 16, 8, 2), depth_tolerance));
    ASSERT_EQ(gpu_set_render_scale(1.0f), 1);
    // The picture has been through two blits by now, so the allowed drift is doubled. It stays
    // zero for the other two formats, which must match exactly.
    EXPECT_TRUE(same(read<u32>(s->gl_texture, 16, 8, c.format, c.type), values, 2 * depth_tolerance));
  }
}

TEST_F(RenderScaleGl, OnePixelAndUnadoptableTargetsStayWhereTheyAre) {
  Surface* thin = target(0, 1, 64, rgba8);
  Surface* flat = target(0x10000, 64, 1, rgba8);
  Surface* live = target(0x20000, 16, 8, rgba8);
  Surface* adoptable = target(0x30000, 16, 8, rgba8);
  Surface* lost = target(0x40000, 16, 8, rgba8);
  // A different size at the same address discards the first and keeps
  // its address for a later bind.
  target(0x30000, 8, 8, rgba8);
  ASSERT_EQ(adoptable->gpu_address, surface_discarded);
  ASSERT_NE(adoptable->former_address, 0u);
  // Discarded outright rather than displaced by another target; the scale change is expected to
  // leave this one alone.
  gpu_rt_discard(lost);
  const u32 thin_texture = thin->gl_texture, lost_texture = lost->gl_texture;

  EXPECT_EQ(gpu_set_render_scale(2.0f), 3);  // live, adoptable, and the 8 x 8
  EXPECT_EQ(thin->scale, 1.0f);
  EXPECT_EQ(flat->scale, 1.0f);
  EXPECT_EQ(thin->gl_texture, thin_texture);
  EXPECT_EQ(level_size(thin->gl_texture, GL_TEXTURE_HEIGHT), 64);
  EXPECT_EQ(live->scale, 2.0f);
  EXPECT_EQ(adoptable->scale, 2.0f);
  EXPECT_EQ(lost->scale, 1.0f);
  EXPECT_EQ(lost->gl_texture, lost_texture);
  // A new target is made at the new scale, a one-pixel one is not.
  EXPECT_EQ(target(0x50000, 10, 10, rgba8)->scale, 2.0f);
  // One pixel in either direction is enough to keep scale 1.
  EXPECT_EQ(target(0x60000, 1, 10, rgba8)->scale, 1.0f);

  EXPECT_EQ(gpu_set_render_scale(2.0f), 0);  // the same scale does nothing
  // These are the three from before and the new 10 x 10 target. The one-pixel ones were at scale 1
  // all along and are not counted.
  EXPECT_EQ(gpu_set_render_scale(1.0f), 4);
  EXPECT_EQ(thin->gl_texture, thin_texture);
}

TEST_F(RenderScaleGl, DerivedRecordsAreDroppedAndMadeAgainAtTheNewSize) {
  Surface* s = target(0, 16, 8, rgba8);
  std::vector<u32> pattern(16 * 8);
  // Seen as bytes on a little-endian machine, the left eight columns are opaque red and the right
  // eight opaque green.
  for (u32 i = 0; i < pattern.size(); i++) pattern[i] = 0xFF000000u | (i % 16 < 8 ? 0x0000FFu : 0x00FF00u);
  upload(s, GL_RGBA, GL_UNSIGNED_BYTE, pattern.data());
  // A result other than the surface itself means that a separate crop record exists, which the
  // scale change then has to drop.
  ASSERT_NE(gpu_rt_crop_view(s, 8, 4), s);
  ASSERT_NE(textures_view(s, GL_TEXTURE_2D_ARRAY), 0u);
  Surface* shadow = target(0x10000, 16, 8, r32f);
  ASSERT_NE(gpu_shadow_depth_copy(shadow), 0u);
  const u32 old_texture = s->gl_texture;
  // Taken before the change, since a raised epoch is how holders of older lookups can tell that
  // the surfaces have moved on.
  const u32 epoch = surface_table.surface_epoch;

  // Only the two targets are counted; the crop, the array view and the depth copy made from them
  // are not.
  ASSERT_EQ(gpu_set_render_scale(2.0f), 2);
  EXPECT_EQ(s->crop_copy, nullptr);
  EXPECT_EQ(s->view_texture, 0u);
  EXPECT_EQ(shadow->depth_copy, 0u);
  EXPECT_EQ(shadow->depth_copy_state, 0);
  EXPECT_GT(surface_table.surface_epoch, epoch);
  // The hooks are checked for at least one call, because how often they run for two targets is not
  // part of the rule.
  EXPECT_GE(fbo_invalidations, 1);
  EXPECT_GE(state_invalidations, 1);
  EXPECT_GE(lookup_clears, 1);
  EXPECT_GE(unit_resets, 1);
  // The hook gets the old and the new texture name as a pair, so that references to the old name
  // can be exchanged.
  EXPECT_NE(std::find(replaced.begin(), replaced.end(), std::make_pair(old_texture, s->gl_texture)), replaced.end());

  // Made again from the new storage: the crop at twice its size, holding
  // the left (red) half.
  Surface* crop = gpu_rt_crop_view(s, 8, 4);
  ASSERT_NE(crop, s);
  EXPECT_EQ(level_size(crop->gl_texture, GL_TEXTURE_WIDTH), 16);
  EXPECT_EQ(level_size(crop->gl_texture, GL_TEXTURE_HEIGHT), 8);
  const std::vector<u32> texels = read<u32>(crop->gl_texture, 16, 8, GL_RGBA, GL_UNSIGNED_BYTE);
  // Texel (3, 5) of the crop at scale 2 lies over texel (1, 2) of the original picture, well
  // inside the red half.
  EXPECT_EQ(texels[5 * 16 + 3], 0xFF0000FFu);
  const u32 copy = gpu_shadow_depth_copy(shadow);
  ASSERT_NE(copy, 0u);
  EXPECT_EQ(level_size(copy, GL_TEXTURE_WIDTH), 32);
  GLenum error;
  while ((error = gl_api.glGetError()) != GL_NO_ERROR) ADD_FAILURE() << "GL error " << std::hex << error;
}

TEST_F(RenderScaleGl, UniformBlockHoldsTheScaleAtTheLastBinding) {
  GLint bindings = 0;
  gl_api.glGetIntegerv(GL_MAX_UNIFORM_BUFFER_BINDINGS, &bindings);
  const auto check = [&](float s) {
    GLint bound = 0;
    auto get_indexed = testgl::fn<PFNGLGETINTEGERI_VPROC>("glGetIntegeri_v");
    // Asks for the buffer at the indexed binding point, the last one the driver offers, and not
    // for the general uniform buffer binding.
    get_indexed(GL_UNIFORM_BUFFER_BINDING, static_cast<GLuint>(bindings - 1), &bound);
    ASSERT_NE(bound, 0);
    // Filled with -1, which none of the expected values is, so a part that was not read back
    // cannot pass.
    float block[4] = {-1, -1, -1, -1};
    gl_api.glBindBuffer(GL_UNIFORM_BUFFER, static_cast<GLuint>(bound));
    gl_api.glGetBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof block, block);
    // The block holds the inverse scale twice, then the scale, then zero: 0.5, 0.5, 2, 0 for a
    // scale of 2.
    EXPECT_FLOAT_EQ(block[0], 1.0f / s);
    EXPECT_FLOAT_EQ(block[1], 1.0f / s);
    EXPECT_FLOAT_EQ(block[2], s);
    EXPECT_EQ(block[3], 0.0f);
    EXPECT_EQ(gpu_render_scale_applied(), s);
  };
  gpu_render_scale_ubo_update(2.0f);
  EXPECT_EQ(gpu_shader_options.target.render_scale_binding, bindings - 1);
  check(2.0f);
  // A scale change writes the block whatever the draws last bound.
  gpu_set_render_scale(1.5f);
  check(1.5f);
  gpu_render_scale_ubo_update(1.0f);
  check(1.0f);
}

TEST_F(RenderScaleGl, StartUpAndLiveChangeFollowTheSettings) {
  {
    settings.resolution = 2.0f;
    LogCapture log;
    gpu_render_scale_setup();
    EXPECT_EQ(gpu_render_scale_current(), 2.0f);
    EXPECT_EQ(gpu_render_scale_applied(), 2.0f);
    EXPECT_NE(log.text().find("internal resolution x2.00\n"), std::string::npos) << log.text();
  }
  {
    // Setting up at scale 1 is the normal case and must not write the resolution line.
    settings.resolution = 1.0f;
    LogCapture log;
    gpu_render_scale_setup();
    EXPECT_EQ(log.text().find("internal resolution"), std::string::npos) << log.text();
  }
  // Of these two only the first can be scaled, which is why the expected lines below speak of one
  // render target.
  target(0, 16, 8, rgba8);
  target(0x10000, 1, 64, rgba8);
  struct Step {
    const char* name;
    float resolution;
    i32 dynamic;
    bool copy_image;
    float scale_after;
    const char* line;  // null: nothing logged
  };
  // The steps build on each other, each starting at the scale the previous one left: the last goes
  // from 150% to 50% because 1.5 is still in force. The three quiet steps at the start must leave
  // the scale at 1.
  const Step steps[] = {
      {"1.005 is within 1%", 1.005f, 0, true, 1.0f, nullptr},
      {"dynamic resolution owns the scale", 1.5f, 1, true, 1.0f, nullptr},
      {"no image copies, no change", 1.5f, 0, false, 1.0f, nullptr},
      {"1.5 re-creates the scaled target", 1.5f, 0, true, 1.5f, "gpu: internal resolution 100% -> 150% (1 render targets)\n"},
      {"a repeat changes nothing", 1.5f, 0, true, 1.5f, nullptr},
      {"0.5", 0.5f, 0, true, 0.5f, "gpu: internal resolution 150% -> 50% (1 render targets)\n"},
  };
  const auto copy = gpu_optional.copy_image_sub_data;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    settings.resolution = step.resolution;
    settings.dynamic_resolution = step.dynamic;
    // Taking the entry point away stands for a driver without image copies. The saved pointer puts
    // it back for the next step and after the loop.
    gpu_optional.copy_image_sub_data = step.copy_image ? copy : nullptr;
    LogCapture log;
    gpu_render_scale_live_change();
    EXPECT_EQ(gpu_render_scale_current(), step.scale_after);
    if (step.line) {
      EXPECT_NE(log.text().find(step.line), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text().find("internal resolution"), std::string::npos) << log.text();
    }
  }
  gpu_optional.copy_image_sub_data = copy;
}

// A target made at scale 2 over block-linear memory holds each texel as a
// 2 x 2 block, and a flush gives the memory back byte for byte; so does a
// reload after the CPU wrote the memory.
TEST_F(RenderScaleGl, MemoryGoesIntoAScaledTargetAndComesBackUnchanged) {
  const BlockLinearPattern& p = rgba8_block_linear_patterns[0];  // 64 x 64
  const u64 a = flatmem::flat_va + 0x10000;
  std::vector<u32> picture(size_t{p.width} * p.height);
  std::mt19937 random(7);
  // Puts new random texels into the emulated memory at their block-linear offsets and keeps the
  // same picture in row order for comparison. The generator carries on between calls, so the
  // second picture differs from the first.
  const auto write = [&] {
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++) {
        picture[y * p.width + x] = static_cast<u32>(random());
        std::memcpy(flatmem::host(a) + rgba8_block_linear_offset(p, x, y), &picture[y * p.width + x], 4);
      }
  };
  // The inverse of write: gathers the texels from their block-linear offsets back into row order.
  const auto memory = [&] {
    std::vector<u32> out(picture.size());
    for (u32 y = 0; y < p.height; y++)
      for (u32 x = 0; x < p.width; x++)
        std::memcpy(&out[y * p.width + x], flatmem::host(a) + rgba8_block_linear_offset(p, x, y), 4);
    return out;
  };
  // The memory must be filled and the scale set before the target is made, because it takes both
  // on creation.
  write();
  gpu_render_scale_set_for_test(2.0f);
  Surface* s = gpu_rt_get(a, p.width, p.height, rgba8, p.bh << 4, 0);
  ASSERT_EQ(s->scale, 2.0f);
  EXPECT_EQ(read<u32>(s->gl_texture, 2 * p.width, 2 * p.height, GL_RGBA, GL_UNSIGNED_BYTE),
            repeated(picture, p.width, p.height, 2));
  // The memory is cleared so that the comparison can only succeed if the flush wrote the picture
  // back in full.
  std::memset(flatmem::host(a), 0, 64 * 64 * 4);
  gpu_rt_flush_to_memory(a);
  EXPECT_EQ(memory(), picture);

  write();
  // The CPU's new picture has to replace the old texels in the existing texture, again as 2 x 2
  // blocks.
  gpu_rt_reload_from_memory(a);
  EXPECT_EQ(read<u32>(s->gl_texture, 2 * p.width, 2 * p.height, GL_RGBA, GL_UNSIGNED_BYTE),
            repeated(picture, p.width, p.height, 2));
  std::memset(flatmem::host(a), 0, 64 * 64 * 4);
  gpu_rt_flush_to_memory(a);
  EXPECT_EQ(memory(), picture);
}

// Past GL_MAX_TEXTURE_SIZE the target keeps its texture, its scale and its
// contents; the others still change.
TEST_F(RenderScaleGl, TargetPastTheTextureLimitKeepsItsStorage) {
  Surface* big = target(0, 40, 8, rgba8);
  Surface* small = target(0x10000, 16, 8, rgba8);
  std::vector<u32> pattern(40 * 8);
  for (u32 i = 0; i < pattern.size(); i++) pattern[i] = 0xFF000000u | i;
  upload(big, GL_RGBA, GL_UNSIGNED_BYTE, pattern.data());
  const u32 texture = big->gl_texture;
  // At scale 2 the big target would need 80 texels across, past the limit of 64, while the small
  // one needs 32. The limit is lowered after both exist, and TearDown restores it.
  gpu_max_texture_size = 64;
  LogCapture log;
  EXPECT_EQ(gpu_set_render_scale(2.0f), 1);
  EXPECT_EQ(big->gl_texture, texture);
  EXPECT_EQ(big->scale, 1.0f);
  EXPECT_EQ(small->scale, 2.0f);
  // The size and the texels must both be untouched, so the refusal has to come before anything is
  // written to the old texture.
  EXPECT_EQ(read<u32>(big->gl_texture, 40, 8, GL_RGBA, GL_UNSIGNED_BYTE), pattern);
  EXPECT_NE(log.text().find("stays at 100%"), std::string::npos) << log.text();
  // Going back leaves it alone and brings the other one back.
  EXPECT_EQ(gpu_set_render_scale(1.0f), 1);
  EXPECT_EQ(big->gl_texture, texture);
  EXPECT_EQ(small->scale, 1.0f);
}

}  // namespace
