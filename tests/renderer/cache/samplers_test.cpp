// Sampler objects from sampler headers, recorded through the GlApi fake and
// read back from the driver; past 1024 headers the GL object count stays
// bounded.
#include <gtest/gtest.h>

#include <cstring>

#include "gl/gl_api.h"
#include "renderer/cache/samplers.h"
#include "renderer/cache/textures.h"
#include "support/gl_recorder.h"
#include "support/renderer_objects.h"

namespace {

TEST(Samplers, WrapModesAndKey) {
  // Codes 4 and 6 give the same GL modes as 2 and 3, and 7 the same as 5, so the eight codes name
  // only five modes.
  const u32 want[8] = {GL_REPEAT,          GL_MIRRORED_REPEAT,      GL_CLAMP_TO_EDGE,   GL_CLAMP_TO_BORDER,
                       GL_CLAMP_TO_EDGE,   GL_MIRROR_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, GL_MIRROR_CLAMP_TO_EDGE};
  for (u32 code = 0; code < 8; code++) EXPECT_EQ(gl_sampler_wrap_mode(code), want[code]) << code;
  // A code past the table falls back to repeat.
  EXPECT_EQ(gl_sampler_wrap_mode(9), static_cast<u32>(GL_REPEAT));
  const u32 zero[8] = {};
  // FNV-1a over whole words: eight rounds of the prime from the basis.
  u32 h = 0x811c9dc5u;
  // XOR with a zero word changes nothing, so only the multiplications remain.
  for (int i = 0; i < 8; i++) h *= 16777619u;
  EXPECT_EQ(textures_sampler_key(zero), h);
  const u32 one[8] = {1};
  // The 1 enters before the first multiplication. The seven zero words after it add one
  // multiplication apiece, which makes eight in all.
  EXPECT_EQ(textures_sampler_key(one), ((0x811c9dc5u ^ 1u) * 16777619u) * 16777619u * 16777619u * 16777619u *
                                           16777619u * 16777619u * 16777619u * 16777619u);
}

class SamplersGl : public testing::Test {
 protected:
  static void SetUpTestSuite() { ready = testgl::renderer_objects_up(); }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    textures_samplers_reset_for_test();
  }
  // GoogleTest runs TearDown even after a skip in SetUp, so the cache is reset only when a context
  // came up.
  void TearDown() override {
    glrec::restore();
    if (ready) textures_samplers_reset_for_test();
  }
  static GLint parameter_i(GLuint s, GLenum p) {
    GLint v = 0;
    testgl::fn<PFNGLGETSAMPLERPARAMETERIVPROC>("glGetSamplerParameteriv")(s, p, &v);
    return v;
  }
  // The query can write up to four floats for some parameters, hence the array. Only the first is
  // returned.
  static float parameter_f(GLuint s, GLenum p) {
    GLfloat v[4] = {};
    testgl::fn<PFNGLGETSAMPLERPARAMETERFVPROC>("glGetSamplerParameterfv")(s, p, v);
    return v[0];
  }
  static bool ready;
};
bool SamplersGl::ready = false;

TEST_F(SamplersGl, HeaderFieldsBecomeParameters) {
  // A compare_func of -1 means the function is not checked for that row.
  struct Case {
    u32 w0, w1, w2;
    GLint mag, min, wrap_s, wrap_t, wrap_r, compare_mode, compare_func;
    float aniso, min_lod, max_lod, bias;
  };
  // LOD and bias fields count in 1/256 steps. In the second row 0x100 gives a minimum LOD of 1.0
  // and 0xF00 a maximum of 15.0. In the third, -128 cut to 13 bits gives a bias of -0.5, and 4 at
  // bit 20 gives 2^4 = 16 for the anisotropy.
  const Case cases[] = {
      {0, 0, 0, GL_NEAREST, GL_NEAREST, GL_REPEAT, GL_REPEAT, GL_REPEAT, GL_NONE, -1, 1.0f, 0, 0, 0},
      {1 | 2 << 3 | 3 << 6, 2 | 2 << 4 | 3 << 6, 0x100 | 0xF00u << 12, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR,
       GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_BORDER, GL_NONE, -1, 1.0f, 1.0f, 15.0f, 0},
      {5 | 1u << 9 | 3u << 10 | 4u << 20, 2 << 4 | 2 << 6 | (0x1FFFu & static_cast<u32>(-128)) << 12, 0x080,
       GL_NEAREST, GL_LINEAR_MIPMAP_NEAREST, GL_MIRROR_CLAMP_TO_EDGE, GL_REPEAT, GL_REPEAT, GL_COMPARE_REF_TO_TEXTURE,
       GL_LEQUAL, 16.0f, 0.5f, 0, -0.5f},
      {7u << 10, 3 << 6 | 0x100u << 12, 0, GL_NEAREST, GL_NEAREST_MIPMAP_LINEAR, GL_REPEAT, GL_REPEAT, GL_REPEAT, GL_NONE,
       -1, 1.0f, 0, 0, 1.0f},  // a function without the enable bit is not set
  };
  for (const Case& c : cases) {
    SamplerRequest r = {{c.w0, c.w1, c.w2, 0, 0, 0, 0, 0}, 0};
    const float border[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // The border colour fills words 4 to 7 as raw float bits, so it is copied and not converted.
    std::memcpy(r.words + 4, border, sizeof border);
    const GLuint s = textures_sampler_get(&r);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(parameter_i(s, GL_TEXTURE_MAG_FILTER), c.mag) << c.w1;
    EXPECT_EQ(parameter_i(s, GL_TEXTURE_MIN_FILTER), c.min) << c.w1;
    EXPECT_EQ(parameter_i(s, GL_TEXTURE_WRAP_S), c.wrap_s);
    EXPECT_EQ(parameter_i(s, GL_TEXTURE_WRAP_T), c.wrap_t);
    EXPECT_EQ(parameter_i(s, GL_TEXTURE_WRAP_R), c.wrap_r);
    EXPECT_EQ(parameter_i(s, GL_TEXTURE_COMPARE_MODE), c.compare_mode);
    if (c.compare_func >= 0) {
      EXPECT_EQ(parameter_i(s, GL_TEXTURE_COMPARE_FUNC), c.compare_func);
    }
    EXPECT_EQ(parameter_f(s, 0x84FE), c.aniso);
    EXPECT_EQ(parameter_f(s, GL_TEXTURE_MIN_LOD), c.min_lod);
    EXPECT_EQ(parameter_f(s, GL_TEXTURE_MAX_LOD), c.max_lod);
    EXPECT_EQ(parameter_f(s, GL_TEXTURE_LOD_BIAS), c.bias);
    GLfloat got[4] = {};
    testgl::fn<PFNGLGETSAMPLERPARAMETERFVPROC>("glGetSamplerParameterfv")(s, GL_TEXTURE_BORDER_COLOR, got);
    // The bytes are compared, so the colour must come back from the driver without any rounding.
    EXPECT_EQ(std::memcmp(got, border, sizeof got), 0);
    EXPECT_EQ(textures_sampler_get(&r), s) << "the same header shares its sampler";
  }
  // The skip flag makes another sampler.
  SamplerRequest plain = {{0, 2, 0, 0, 0, 0, 0, 0}, 0};
  // Both requests hold the same eight words, so only the flag can tell them apart.
  SamplerRequest skip = plain;
  skip.skip_srgb_decode = 1;
  const GLuint a = textures_sampler_get(&plain), b = textures_sampler_get(&skip);
  EXPECT_NE(a, b);
  EXPECT_EQ(parameter_i(b, 0x8A48), 0x8A4A);
}

TEST_F(SamplersGl, PastTheRememberedOnesTheObjectCountStaysBounded) {
  // Static, because the hook is a lambda without captures and could not reach a local variable.
  static int resets = 0;
  textures_set_cache_hooks({.reset_units = [] { resets++; }});
  glrec::install();
  // Word 2 differs in each round, so these are 1024 distinct headers and none can share a sampler.
  for (u32 i = 0; i < 1024; i++) {
    SamplerRequest r = {{0, 0, i, 0, 0, 0, 0, 0}, 0};
    ASSERT_NE(textures_sampler_get(&r), 0u);
  }
  EXPECT_EQ(glrec::count("glGenSamplers("), 1024);
  // The 1025th and later still work; repeats of an overflow header are found.
  SamplerRequest extra = {{0, 2, 5000, 0, 0, 0, 0, 0}, 0};
  const GLuint s = textures_sampler_get(&extra);
  EXPECT_NE(s, 0u);
  EXPECT_EQ(textures_sampler_get(&extra), s);
  EXPECT_EQ(parameter_i(s, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
  for (u32 i = 0; i < 2000; i++) {
    // 10000 and up meets neither the first 1024 values nor 5000, so each request needs a new
    // sampler.
    SamplerRequest r = {{0, 0, 10000 + i, 0, 0, 0, 0, 0}, 0};
    ASSERT_NE(textures_sampler_get(&r), 0u);
  }
  // Every overflow sampler past 256 deletes the oldest, which forgets the
  // unit memos; the names the driver still knows stay bounded.
  const int made = glrec::count("glGenSamplers(");
  EXPECT_EQ(made, 1024 + 1 + 2000);
  // 2001 overflow samplers were made and 256 may stay, so 1745 were deleted with one reset apiece.
  EXPECT_EQ(resets, 1 + 2000 - 256);
  const auto is_sampler = testgl::fn<PFNGLISSAMPLERPROC>("glIsSampler");
  int live = 0;
  // Walks the low names and asks the driver itself, since the recorder's log only shows what was
  // requested. 3025 samplers were made here, well under 8000.
  for (GLuint name = 1; name < 8000; name++) live += is_sampler(name) ? 1 : 0;
  EXPECT_LE(live, 1024 + 256 + 8) << "live GL samplers";
  // The remembered ones still hit.
  glrec::calls.clear();
  SamplerRequest first = {{0, 0, 0, 0, 0, 0, 0, 0}, 0};
  textures_sampler_get(&first);
  EXPECT_EQ(glrec::count("glGenSamplers("), 0);
  // Takes the counting hook out again, because neither SetUp nor TearDown of this fixture touches
  // the hooks.
  textures_set_cache_hooks({});
}

}  // namespace
