/*
 * Builds texture headers from plain numbers and runs texture cache tests against a GL context and
 * flat GPU memory. A test fills in a Tic, and lookup packs it into header words and hands them to
 * the cache, which returns a Surface; read_rgba then fetches its texels from the driver. The
 * caches, hooks, scratch failure switch and counters are global state. They are therefore reset
 * both before and after each test, and the memory must be set up before the first lookup.
 */
#pragma once
// Texture headers and a GL fixture over flat GPU memory for the texture
// cache and upload tests.
#include <gtest/gtest.h>

#include <vector>

#include "gl/gl_api.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/textures.h"
#include "renderer/cache/upload.h"
#include "support/gl_context.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"

namespace textest {

// The format code takes the low seven bits and the type of the red component starts at bit 7,
// where 2 is unorm.
inline constexpr u32 rgba8 = 0x08 | 2u << 7;  // unorm red
inline constexpr u32 r8 = 0x1D | 2u << 7;

struct Tic {
  u64 address;
  u32 width, height;
  u32 depth = 1;
  u32 type = 1;
  u32 word0 = rgba8;
  u32 levels = 1;
  u32 bh = 0;
  u32 bd = 0;
  bool block_linear = true;
  u32 pitch = 0;
  bool srgb = false;

  // Sizes and level counts are stored less one, so none of them may be 0 here: the subtraction
  // would wrap and spill into neighbouring fields.
  TicEntry entry() const {
    TicEntry t = {};
    t.words[0] = word0;
    t.words[1] = static_cast<u32>(address);
    // The address is split into 32 low bits here and 16 high bits in the next word.
    t.words[2] = static_cast<u32>(address >> 32) & 0xFFFF;
    t.words[2] |= (block_linear ? 3u : 1u) << 21;
    // Word 3 holds either the block shape or the pitch in units of 32 bytes. A pitch that is no
    // multiple of 32 loses the remainder.
    t.words[3] = block_linear ? (bh << 3 | bd << 6) : pitch / 32;
    t.words[3] |= (levels - 1) << 28;
    t.words[4] = (width - 1) | u32{srgb} << 22 | type << 23;
    t.words[5] = (height - 1) | (depth - 1) << 16;
    return t;
  }
};

class TexturesGl : public testing::Test {
 protected:
  static void SetUpTestSuite() { ready = testgl::renderer_objects_up(); }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_TRUE(flatmem::setup());
    reset();
    // These two are set here from the driver, as the code under test reaches them through
    // gpu_optional.
    gpu_optional.copy_image_sub_data = testgl::fn<PFNGLCOPYIMAGESUBDATAPROC>("glCopyImageSubData");
    gpu_optional.clear_tex_image = testgl::fn<PFNGLCLEARTEXIMAGEPROC>("glClearTexImage");
  }
  void TearDown() override {
    // Runs after a skip too, when there is no context for the resets to work with.
    if (!ready) return;
    reset();
    flatmem::teardown();
  }
  static void reset() {
    gpu_surface_table_reset_for_test();
    textures_cache_reset_for_test();
    textures_upload_reset_for_test();
    textures_derived_reset_for_test();
    textures_set_cache_hooks({});
    gpu_scratch_fail_for_test(0);
    renderer_counters = {};
  }
  static std::vector<u32> read_rgba(GLenum target, GLuint texture, u32 level, u64 texels) {
    std::vector<u32> out(texels);
    // A single cube face can be read but not bound, so the bind uses the cube map target and the
    // read keeps the face.
    const bool face = target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
    gl_api.glBindTexture(face ? GL_TEXTURE_CUBE_MAP : target, texture);
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_api.glGetTexImage(target, static_cast<GLint>(level), GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }
  // The header lives only for the duration of this call.
  static Surface* lookup(const Tic& t) {
    const TicEntry e = t.entry();
    return textures_get_for_tic(&e);
  }
  static bool ready;
};
inline bool TexturesGl::ready = false;

// Places texel (x, y, z) of a row_bytes-wide image at its block-linear spot.
inline u64 bl_offset(u32 x_bytes, u32 y, u32 z, u32 row_bytes, u32 rows, u32 bh, u32 bd) {
  return gpu_block_linear_offset(x_bytes, y, z, row_bytes, rows, bh, bd);
}

}  // namespace textest
