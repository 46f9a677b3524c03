// The format tables against Mesa as referee: every listed render-target and
// texture format gets storage and takes one texel (or one block) with no GL
// error, its integer flag agrees with the driver's red type, and the bytes
// agree with the GL format and type; then the mapping rules as one table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "renderer/cache/formats.h"
#include "renderer/cache/gl_shared.h"
#include "support/gl_context.h"
#include "support/log_capture.h"

namespace {

// Bytes of one pixel handed over as (format, type), 0 when unknown here.
u32 pixel_bytes(u32 format, u32 type) {
  // Packed types hold all components of a pixel in one word, so the size follows from the type
  // alone and the format is ignored. This has to come first, because the lookup below would take
  // such a type as unknown and return 0.
  switch (type) {
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_5_6_5_REV:
    case GL_UNSIGNED_SHORT_1_5_5_5_REV:
    case GL_UNSIGNED_SHORT_4_4_4_4_REV:
      return 2;
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
    case GL_UNSIGNED_INT_24_8:
      return 4;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
      return 8;
    default:
      break;
  }
  // For the other types this is the size of one component, multiplied by the component count of
  // the format: GL_RGBA with GL_SHORT gives 4 * 2 = 8. A pair that ends in 0 fails the comparison
  // in check_on_driver against any non-zero block size.
  u32 size = 0;
  switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE: size = 1; break;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT: size = 2; break;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT: size = 4; break;
    default: return 0;
  }
  switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_DEPTH_COMPONENT: return size;
    case GL_RG:
    case GL_RG_INTEGER: return 2 * size;
    case GL_RGB: return 3 * size;
    case GL_RGBA:
    case GL_RGBA_INTEGER: return 4 * size;
    default: return 0;
  }
}

class FormatsGl : public testing::Test {
 protected:
  // Runs once for the suite. The entry points are loaded only if there is a context, and SetUp
  // skips the tests when either step failed.
  static void SetUpTestSuite() { ready = testgl::context_ready() && gl_load_entry_points(testgl::proc) == 1; }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    // GL keeps an error until it is read, so anything left by earlier work is drained here;
    // otherwise the first check of the test would report it as its own.
    while (gl_api.glGetError() != GL_NO_ERROR) {
    }
  }
  void TearDown() override {
    // These switches and the environment variable are process-wide and change what the format
    // functions return, so they go back to the defaults before the next test.
    snorm_as_half = 0;
    astc_supported = 0;
    unsetenv("ABL_ASTC_CPU");
  }

  // Storage of one block (or texel), one upload, no GL error; the integer
  // flag against the driver's red type.
  static void check_on_driver(const FormatInfo& f, const std::string& what) {
    SCOPED_TRACE(what);
    const GlApi& gl = gl_api;
    const auto level_parameter = testgl::fn<PFNGLGETTEXLEVELPARAMETERIVPROC>("glGetTexLevelParameteriv");
    GLuint t = 0;
    gl.glGenTextures(1, &t);
    gl.glBindTexture(GL_TEXTURE_2D, t);
    // Block-compressed storage is made exactly one block large. ASTC decoded on the CPU ends up in
    // an uncompressed texture, so a single texel is enough there although the record still carries
    // the block size.
    const GLsizei w = f.compressed && !f.astc_on_cpu ? f.block_width : 1;
    const GLsizei h = f.compressed && !f.astc_on_cpu ? f.block_height : 1;
    gl.glTexStorage2D(GL_TEXTURE_2D, 1, f.internal_format, w, h);
    EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "storage";
    // Zero bytes to upload from, with room to spare: an RGBA32F texel or an ASTC block takes 16.
    const std::vector<u8> bytes(64, 0);
    gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (f.compressed && !f.astc_on_cpu) {
      // ASTC for the driver keeps the RGBA pair of its CPU path.
      const bool astc = f.internal_format >= 0x93B0 && f.internal_format <= 0x93DD;
      EXPECT_EQ(f.gl_format, astc ? static_cast<u32>(GL_RGBA) : 0u);
      gl.glCompressedTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, f.internal_format, f.block_bytes, bytes.data());
      EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "block upload";
      // The level is one block in size, so the image size reported by the driver is the size of a
      // block.
      GLint size = 0;
      level_parameter(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
      EXPECT_EQ(size, f.block_bytes);
    } else {
      gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, f.gl_format, f.gl_type, bytes.data());
      EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "texel upload";
      // With CPU decoding block_bytes describes the ASTC source block, 16 bytes, while the upload
      // is RGBA8 at 4 bytes a texel, so the two are not comparable.
      if (!f.astc_on_cpu) {
        EXPECT_EQ(pixel_bytes(f.gl_format, f.gl_type), f.block_bytes);
      }
    }
    // A depth texture has no red component whose type could be compared with the integer flag.
    if (!f.is_depth) {
      GLint red_type = 0;
      level_parameter(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_TYPE, &red_type);
      EXPECT_EQ(f.is_integer != 0, red_type == GL_INT || red_type == GL_UNSIGNED_INT) << std::hex << red_type;
    }
    EXPECT_EQ(f.conversion, 0);
    gl.glDeleteTextures(1, &t);
  }

  static bool ready;
};
bool FormatsGl::ready = false;

TEST_F(FormatsGl, EveryRenderTargetRowIsCreatableAndTakesATexel) {
  u32 listed = 0;
  // The second pass walks the same codes with signed normalized formats stored as half floats.
  // Only the first adds to the count, so a code is not counted twice.
  for (int half = 0; half < 2; half++) {
    snorm_as_half = half;
    for (u32 code = 0; code < 0x100; code++) {
      // A fresh capture for each code, because the log line is what tells an unlisted code apart:
      // the record alone looks valid, as 0xE1 comes back as plain RGBA8.
      LogCapture log;
      FormatInfo f;
      gpu_rt_format_info(&f, code);
      if (!log.text().empty()) continue;
      listed += half == 0;
      check_on_driver(f, "rt code " + std::to_string(code) + (half ? " as half" : ""));
      EXPECT_EQ(f.block_width, 1);
      EXPECT_EQ(f.compressed, 0);
    }
  }
  // Without this total the test would also pass if the loop had skipped every code.
  EXPECT_EQ(listed, 55u);
}

TEST_F(FormatsGl, EveryTextureRowIsCreatableAndTakesATexelOrABlock) {
  u32 listed = 0;
  for (int astc = 0; astc < 2; astc++) {
    astc_supported = astc;
    // Ten bits of the word matter: the low seven are the format code and the three above them
    // choose the component type. Code 7 is RGBA8 with type 7 (0x387) and RGBA8UI with type 4
    // (0x207).
    for (u32 word = 0; word < 0x400; word++) {
      for (i32 srgb = 0; srgb < 2; srgb++) {
        FormatInfo f;
        {
          LogCapture quiet;
          textures_format_from_tic(&f, word, srgb);
        }
        // A block size of zero marks a code without a table row; there is nothing to create for
        // it.
        if (f.block_bytes == 0) continue;
        // A code comes up in many words and in four passes, so it is counted only for component
        // type 0, linear colour and no driver ASTC.
        listed += astc == 0 && srgb == 0 && (word >> 7) == 0;
        check_on_driver(f, "tic word " + std::to_string(word) + (srgb ? " srgb" : "") + (astc ? " astc" : ""));
      }
    }
  }
  // Codes with a table row (the ASTC codes among them).
  EXPECT_EQ(listed, 55u);
}

struct RtCase {
  u32 code;
  i32 half;
  u32 internal_format, gl_format, gl_type, bytes;
};

TEST_F(FormatsGl, RenderTargetEdgeCases) {
  // With half set, only the storage changes: 0xF4 moves from R8_SNORM to R16F but is still
  // uploaded as signed bytes, one per texel. 0xE1 has no row and gets the RGBA8 fallback.
  const RtCase cases[] = {
      {0xD5, 0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
      {0xCF, 0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
      {0xD0, 0, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
      {0xF4, 1, GL_R16F, GL_RED, GL_BYTE, 1},
      {0xF4, 0, GL_R8_SNORM, GL_RED, GL_BYTE, 1},
      {0xC7, 1, GL_RGBA16F, GL_RGBA, GL_SHORT, 8},
      {0xE1, 0, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4},
  };
  for (const RtCase& c : cases) {
    SCOPED_TRACE(c.code);
    snorm_as_half = c.half;
    FormatInfo f;
    gpu_rt_format_info(&f, c.code);
    EXPECT_EQ(f.internal_format, c.internal_format);
    EXPECT_EQ(f.gl_format, c.gl_format);
    EXPECT_EQ(f.gl_type, c.gl_type);
    EXPECT_EQ(f.block_bytes, c.bytes);
  }
  FormatInfo a, b;
  gpu_rt_format_info(&a, 0xCF);
  gpu_rt_format_info(&b, 0xD5);
  // memcmp looks at any padding as well as the fields, so both codes have to fill the whole record
  // identically.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  FormatInfo d;
  gpu_rt_format_info(&d, 0x19);
  EXPECT_EQ(d.is_depth, 1);
  EXPECT_EQ(d.is_integer, 0);

  LogCapture log;
  // Unsupported render-target codes are logged on every call, unlike texture codes, which are
  // logged once.
  for (int i = 0; i < 3; i++) gpu_rt_format_info(&a, 0xE1);
  EXPECT_EQ(occurrences(log.text(), "gpu: unsupported render target format e1\n"), 3);
}

struct TicCase {
  u32 word;
  i32 srgb;
  i32 astc;
  const char* astc_cpu;
  u32 internal_format;
  u8 is_integer, astc_on_cpu;
};

TEST_F(FormatsGl, TextureEdgeCases) {
  // The sRGB flag matters only where an sRGB variant exists: RGBA8 changes, while RGBA8UI, signed
  // RGTC1, signed BPTC float and R8 stay as they are. ASTC goes to the driver only when it is
  // supported and ABL_ASTC_CPU is not set to 1; for 0x44 that gives 0x93B7, and 0x93D7 with sRGB.
  const TicCase cases[] = {
      {0x387, 0, 0, nullptr, GL_RGBA8, 0, 0},
      {0x387, 1, 0, nullptr, GL_SRGB8_ALPHA8, 0, 0},
      {0x207, 0, 0, nullptr, GL_RGBA8UI, 1, 0},
      {0x207, 1, 0, nullptr, GL_RGBA8UI, 1, 0},
      {0x381, 0, 0, nullptr, GL_RGBA32F, 0, 0},
      {0x101, 0, 0, nullptr, GL_RGBA32I, 1, 0},
      {0x44, 0, 1, nullptr, 0x93B7, 0, 0},
      {0x44, 1, 1, nullptr, 0x93D7, 0, 0},
      {0x44, 0, 1, "1", GL_RGBA8, 0, 1},
      {0x44, 1, 0, nullptr, GL_SRGB8_ALPHA8, 0, 1},
      {0x57, 0, 1, nullptr, 0x93B9, 0, 0},  // 10x6: index 9 of the driver's list
      {0x27 | 1 << 7, 1, 0, nullptr, GL_COMPRESSED_SIGNED_RED_RGTC1, 0, 0},
      {0x24, 1, 0, nullptr, 0x8C4D /* sRGB DXT1 */, 0, 0},
      {0x10, 1, 0, nullptr, GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT, 0, 0},
      {0x1C | 7 << 7, 1, 0, nullptr, GL_R8, 0, 0},
      {0x09 | 3 << 7, 0, 0, nullptr, GL_RGB10_A2, 0, 0},
  };
  for (const TicCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " srgb " << c.srgb);
    astc_supported = c.astc;
    if (c.astc_cpu) {
      setenv("ABL_ASTC_CPU", c.astc_cpu, 1);
    } else {
      unsetenv("ABL_ASTC_CPU");
    }
    FormatInfo f;
    textures_format_from_tic(&f, c.word | 0xFFFFFC00u, c.srgb);  // bits above 9 are ignored
    EXPECT_EQ(f.internal_format, c.internal_format);
    EXPECT_EQ(f.is_integer, c.is_integer);
    EXPECT_EQ(f.astc_on_cpu, c.astc_on_cpu);
  }
  // Even when decoded on the CPU, the record keeps the 8 x 8 block of 16 bytes that the source
  // data has.
  FormatInfo f;
  astc_supported = 1;
  setenv("ABL_ASTC_CPU", "1", 1);
  textures_format_from_tic(&f, 0x44, 0);
  EXPECT_EQ(f.block_width, 8);
  EXPECT_EQ(f.block_height, 8);
  EXPECT_EQ(f.block_bytes, 16);
}

TEST_F(FormatsGl, UnlistedTextureCodesAreLoggedOnceForAtMostFour) {
  // The memory of logged codes outlives a test, and the walk over all words above may already have
  // filled its four places.
  textures_format_reset_for_test();
  LogCapture log;
  // The second round repeats the same codes and must not add a line. Code 58 comes fifth, after
  // the four places are taken, so it is not logged at all.
  for (int round = 0; round < 2; round++) {
    for (u32 code : {0x05u, 0x0Du, 0x22u, 0x23u, 0x58u}) {
      FormatInfo f;
      textures_format_from_tic(&f, code, 0);
      EXPECT_EQ(f.block_bytes, 0);
    }
  }
  const std::string text = log.text();
  for (const char* code : {"5", "d", "22", "23"})
    EXPECT_EQ(occurrences(text, std::string("gpu: unsupported texture format ") + code + " (ignored)\n"), 1);
  EXPECT_EQ(occurrences(text, "unsupported texture format 58"), 0);
}

// Needs no GL context, so it stands outside the fixture and also runs where the others are
// skipped.
TEST(Formats, SignedIntegerFormats) {
  u32 signed_count = 0;
  for (u32 code = 0; code < 0x100; code++) {
    FormatInfo f;
    LogCapture quiet;
    gpu_rt_format_info(&f, code);
    if (!quiet.text().empty()) continue;
    // The expected answer is derived from the upload type: an integer format counts as signed when
    // its type is none of the unsigned ones.
    const bool is_signed = f.is_integer && f.gl_type != GL_UNSIGNED_BYTE && f.gl_type != GL_UNSIGNED_SHORT &&
                           f.gl_type != GL_UNSIGNED_INT && f.gl_type != GL_UNSIGNED_INT_2_10_10_10_REV;
    EXPECT_EQ(gpu_format_is_signed_int(f.internal_format), is_signed ? 1 : 0) << std::hex << code;
    signed_count += is_signed;
  }
  EXPECT_EQ(signed_count, 10u);  // nine formats, RGBA32I under two codes
  EXPECT_EQ(gpu_format_is_signed_int(GL_RGBA8), 0);
}

}  // namespace
