/*
 * Translates guest format codes into the GL formats and block sizes that the caches allocate and
 * upload with. Render target codes go through a flat table, texture codes through a switch that
 * also looks at the component type and the sRGB flag. Both end in the small builders that fill a
 * FormatInfo from scratch. Unlisted codes are logged and fall back to RGBA8, so callers get a
 * filled record in either case. ASTC starts out as a CPU decode and is changed to the driver's own
 * format when that is supported.
 */
#include "renderer/cache/formats.h"

#include <GL/glcorearb.h>

#include <cstdlib>

#include "host/log.h"
#include "renderer/cache/gl_shared.h"

namespace {

// The ASTC enums of GL_KHR_texture_compression_astc_ldr, 4x4 first.
constexpr u32 gl_astc_rgba_4x4 = 0x93B0;
// The sRGB enums follow the same footprint order as the linear ones, so one index serves both
// bases.
constexpr u32 gl_astc_srgb_4x4 = 0x93D0;
// GL_EXT_texture_sRGB's S3TC enums, absent from the core header.
constexpr u32 gl_srgb_alpha_dxt1 = 0x8C4D;
constexpr u32 gl_srgb_alpha_dxt3 = 0x8C4E;
constexpr u32 gl_srgb_alpha_dxt5 = 0x8C4F;

// One render target code with its GL formats; gpu_rt_format_info searches the rows by code.
struct RtRow {
  u8 code;
  // 1 sends the row to gpu_format_info_depth, which does not look at snorm_half.
  u8 depth;
  // Bytes per pixel.
  u8 bytes;
  u32 internal_format;
  u32 gl_format;
  u32 gl_type;
  u32 snorm_half;  // the internal format while SNORM targets are stored as half floats
};

// Several codes share a GL format, such as 0xCF and 0xD5 with GL_RGBA8, so a code cannot be found
// back from its internal format.
constexpr RtRow rt_rows[] = {
    {0x0A, 1, 4, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 0},
    {0x13, 1, 2, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 0},
    {0x14, 1, 4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0},
    {0x15, 1, 4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0},
    {0x16, 1, 4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0},
    {0x18, 1, 4, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 0},
    {0x19, 1, 8, GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 0},
    {0xC0, 0, 16, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0},
    {0xC1, 0, 16, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 0},
    {0xC2, 0, 16, GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 0},
    {0xC3, 0, 16, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0},
    {0xC4, 0, 16, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 0},
    {0xC5, 0, 16, GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 0},
    {0xC6, 0, 8, GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 0},
    {0xC7, 0, 8, GL_RGBA16_SNORM, GL_RGBA, GL_SHORT, GL_RGBA16F},
    {0xC8, 0, 8, GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 0},
    {0xC9, 0, 8, GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 0},
    {0xCA, 0, 8, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 0},
    {0xCB, 0, 8, GL_RG32F, GL_RG, GL_FLOAT, 0},
    {0xCC, 0, 8, GL_RG32I, GL_RG_INTEGER, GL_INT, 0},
    {0xCD, 0, 8, GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 0},
    {0xCE, 0, 8, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 0},
    {0xCF, 0, 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {0xD0, 0, 4, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {0xD1, 0, 4, GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 0},
    {0xD2, 0, 4, GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 0},
    {0xD5, 0, 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {0xD6, 0, 4, GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    {0xD7, 0, 4, GL_RGBA8_SNORM, GL_RGBA, GL_BYTE, GL_RGBA16F},
    {0xD8, 0, 4, GL_RGBA8I, GL_RGBA_INTEGER, GL_BYTE, 0},
    {0xD9, 0, 4, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 0},
    {0xDA, 0, 4, GL_RG16, GL_RG, GL_UNSIGNED_SHORT, 0},
    {0xDB, 0, 4, GL_RG16_SNORM, GL_RG, GL_SHORT, GL_RG16F},
    {0xDC, 0, 4, GL_RG16I, GL_RG_INTEGER, GL_SHORT, 0},
    {0xDD, 0, 4, GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT, 0},
    {0xDE, 0, 4, GL_RG16F, GL_RG, GL_HALF_FLOAT, 0},
    {0xE0, 0, 4, GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 0},
    {0xE3, 0, 4, GL_R32I, GL_RED_INTEGER, GL_INT, 0},
    {0xE4, 0, 4, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 0},
    {0xE5, 0, 4, GL_R32F, GL_RED, GL_FLOAT, 0},
    {0xE8, 0, 2, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 0},
    {0xE9, 0, 2, GL_RGB5_A1, GL_RGBA, GL_UNSIGNED_SHORT_1_5_5_5_REV, 0},
    {0xEA, 0, 2, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 0},
    {0xEB, 0, 2, GL_RG8_SNORM, GL_RG, GL_BYTE, GL_RG16F},
    {0xEC, 0, 2, GL_RG8I, GL_RG_INTEGER, GL_BYTE, 0},
    {0xED, 0, 2, GL_RG8UI, GL_RG_INTEGER, GL_UNSIGNED_BYTE, 0},
    {0xEE, 0, 2, GL_R16, GL_RED, GL_UNSIGNED_SHORT, 0},
    {0xEF, 0, 2, GL_R16_SNORM, GL_RED, GL_SHORT, GL_R16F},
    {0xF0, 0, 2, GL_R16I, GL_RED_INTEGER, GL_SHORT, 0},
    {0xF1, 0, 2, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 0},
    {0xF2, 0, 2, GL_R16F, GL_RED, GL_HALF_FLOAT, 0},
    {0xF3, 0, 1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 0},
    {0xF4, 0, 1, GL_R8_SNORM, GL_RED, GL_BYTE, GL_R16F},
    {0xF5, 0, 1, GL_R8I, GL_RED_INTEGER, GL_BYTE, 0},
    {0xF6, 0, 1, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 0},
};
// A row lost or doubled in an edit stops the build here.
static_assert(sizeof rt_rows / sizeof rt_rows[0] == 55);

// GL wants the _INTEGER transfer formats for integer textures, so the transfer format alone tells
// them apart.
bool integer_format(u32 gl_format) {
  return gl_format == GL_RGBA_INTEGER || gl_format == GL_RG_INTEGER || gl_format == GL_RED_INTEGER;
}

// (format code + 1) of the unlisted texture codes logged so far.
u32 logged_texture_codes[4] = {};

// Logs a code once. The slots fill from the front, and code + 1 keeps code 0 apart from an empty
// slot: code 5 is stored as 6. When the four slots are taken by other codes, a new one passes
// without a line.
void log_unlisted_texture_code(u32 code) {
  for (u32& slot : logged_texture_codes) {
    if (slot == code + 1) return;
    if (slot == 0) {
      slot = code + 1;
      log_printf(0, "gpu: unsupported texture format %x (ignored)\n", code);
      return;
    }
  }
}

// The red component types that choose a variant.
constexpr u32 type_snorm = 1, type_sint = 3, type_uint = 4, type_float = 7;

// An ASTC texture code with its block size in texels.
struct AstcFootprint {
  u8 code, width, height;
};
// These rows follow the guest codes, which differ from the driver's order: 5x5 comes second here,
// 5x4 there. Hence the second table below.
constexpr AstcFootprint astc_codes[] = {
    {0x40, 4, 4},  {0x41, 5, 5},  {0x42, 6, 6},  {0x44, 8, 8},   {0x45, 10, 10}, {0x46, 12, 12}, {0x50, 5, 4},
    {0x51, 6, 5},  {0x52, 8, 6},  {0x53, 10, 8}, {0x54, 12, 10}, {0x55, 8, 5},   {0x56, 10, 5},  {0x57, 10, 6},
};
// The driver's footprints in the order of its enums.
constexpr u8 gl_astc_footprints[14][2] = {{4, 4},  {5, 4},  {5, 5},  {6, 5},   {6, 6},   {8, 5},   {8, 6},
                                          {8, 8},  {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// The table of texture codes; false for an unlisted one.
bool texture_row(FormatInfo* out, u32 f, u32 t, i32 srgb) {
  FormatInfo* o = out;
  const auto color = [&](u32 i, u32 fmt, u32 type, u32 bytes) { gpu_format_info_color(o, i, fmt, type, bytes); };
  const auto depth = [&](u32 i, u32 fmt, u32 type, u32 bytes) { gpu_format_info_depth(o, i, fmt, type, bytes); };
  // An i_srgb of 0 means there is no sRGB variant; the linear format is then used even when sRGB
  // was asked for.
  const auto packed = [&](u32 i, u32 i_srgb, u32 bytes) {
    textures_format_compressed(o, srgb && i_srgb ? i_srgb : i, bytes);
  };
  switch (f) {
    // The last branch takes the remaining types, so here they become signed integers, type 3 among
    // them.
    case 0x01:
      if (t == type_uint) color(GL_RGBA32UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 16);
      else if (t == type_float) color(GL_RGBA32F, GL_RGBA, GL_FLOAT, 16);
      else color(GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, 16);
      return true;
    case 0x02: color(GL_RGB32F, GL_RGB, GL_FLOAT, 12); return true;
    // Here the remaining types become normalized unsigned values instead.
    case 0x03:
      if (t == type_snorm) color(GL_RGBA16_SNORM, GL_RGBA, GL_SHORT, 8);
      else if (t == type_sint) color(GL_RGBA16I, GL_RGBA_INTEGER, GL_SHORT, 8);
      else if (t == type_uint) color(GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, 8);
      else if (t == type_float) color(GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 8);
      else color(GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, 8);
      return true;
    case 0x04:
      if (t == type_uint) color(GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 8);
      else if (t == type_float) color(GL_RG32F, GL_RG, GL_FLOAT, 8);
      else color(GL_RG32I, GL_RG_INTEGER, GL_INT, 8);
      return true;
    case 0x06: packed(GL_COMPRESSED_RGB8_ETC2, GL_COMPRESSED_SRGB8_ETC2, 8); return true;
    case 0x07:
    case 0x08:
      // The sRGB flag counts just in the last, normalized branch; the signed and integer variants
      // ignore it.
      if (t == type_snorm) color(GL_RGBA8_SNORM, GL_RGBA, GL_BYTE, 4);
      else if (t == type_sint) color(GL_RGBA8I, GL_RGBA_INTEGER, GL_BYTE, 4);
      else if (t == type_uint) color(GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, 4);
      else color(srgb ? GL_SRGB8_ALPHA8 : GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
      return true;
    // Anything but an unsigned integer type is read as normalized.
    case 0x09:
      if (t == type_uint) color(GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 4);
      else color(GL_RGB10_A2, GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, 4);
      return true;
    case 0x0A:
      packed(GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, GL_COMPRESSED_SRGB8_PUNCHTHROUGH_ALPHA1_ETC2, 8);
      return true;
    case 0x0B: packed(GL_COMPRESSED_RGBA8_ETC2_EAC, GL_COMPRESSED_SRGB8_ALPHA8_ETC2_EAC, 16); return true;
    case 0x0C:
      if (t == type_snorm) color(GL_RG16_SNORM, GL_RG, GL_SHORT, 4);
      else if (t == type_sint) color(GL_RG16I, GL_RG_INTEGER, GL_SHORT, 4);
      else if (t == type_uint) color(GL_RG16UI, GL_RG_INTEGER, GL_UNSIGNED_SHORT, 4);
      else if (t == type_float) color(GL_RG16F, GL_RG, GL_HALF_FLOAT, 4);
      else color(GL_RG16, GL_RG, GL_UNSIGNED_SHORT, 4);
      return true;
    case 0x0E:
    case 0x29:
    case 0x2A:
    // The four codes share one layout here, so they cannot be told apart afterwards.
    case 0x2B: depth(GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 4); return true;
    case 0x0F:
      if (t == type_uint) color(GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 4);
      else if (t == type_float) color(GL_R32F, GL_RED, GL_FLOAT, 4);
      else color(GL_R32I, GL_RED_INTEGER, GL_INT, 4);
      return true;
    case 0x10: packed(GL_COMPRESSED_RGB_BPTC_SIGNED_FLOAT, 0, 16); return true;
    case 0x11: packed(GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT, 0, 16); return true;
    case 0x12: color(GL_RGBA4, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4_REV, 2); return true;
    case 0x13:
    case 0x14: color(GL_RGB5_A1, GL_RGBA, GL_UNSIGNED_SHORT_1_5_5_5_REV, 2); return true;
    // Differs from 0x16 by the packing alone: _REV puts red in the lowest bits, the plain type in
    // the highest.
    case 0x15: color(GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5_REV, 2); return true;
    case 0x16: color(GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 2); return true;
    case 0x17: packed(GL_COMPRESSED_RGBA_BPTC_UNORM, GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM, 16); return true;
    case 0x18:
      if (t == type_snorm) color(GL_RG8_SNORM, GL_RG, GL_BYTE, 2);
      else if (t == type_sint) color(GL_RG8I, GL_RG_INTEGER, GL_BYTE, 2);
      else if (t == type_uint) color(GL_RG8UI, GL_RG_INTEGER, GL_UNSIGNED_BYTE, 2);
      else color(GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 2);
      return true;
    case 0x19:
      // Single-channel EAC has a signed variant but no sRGB one, hence the 0.
      packed(t == type_snorm ? GL_COMPRESSED_SIGNED_R11_EAC : GL_COMPRESSED_R11_EAC, 0, 8);
      return true;
    case 0x1A:
      packed(t == type_snorm ? GL_COMPRESSED_SIGNED_RG11_EAC : GL_COMPRESSED_RG11_EAC, 0, 16);
      return true;
    case 0x1B:
      if (t == type_snorm) color(GL_R16_SNORM, GL_RED, GL_SHORT, 2);
      else if (t == type_sint) color(GL_R16I, GL_RED_INTEGER, GL_SHORT, 2);
      else if (t == type_uint) color(GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 2);
      else if (t == type_float) color(GL_R16F, GL_RED, GL_HALF_FLOAT, 2);
      else color(GL_R16, GL_RED, GL_UNSIGNED_SHORT, 2);
      return true;
    case 0x1C:
    case 0x1D:
      if (t == type_snorm) color(GL_R8_SNORM, GL_RED, GL_BYTE, 1);
      else if (t == type_sint) color(GL_R8I, GL_RED_INTEGER, GL_BYTE, 1);
      else if (t == type_uint) color(GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE, 1);
      else color(GL_R8, GL_RED, GL_UNSIGNED_BYTE, 1);
      return true;
    case 0x20: color(GL_RGB9_E5, GL_RGB, GL_UNSIGNED_INT_5_9_9_9_REV, 4); return true;
    case 0x21: color(GL_R11F_G11F_B10F, GL_RGB, GL_UNSIGNED_INT_10F_11F_11F_REV, 4); return true;
    case 0x24:
      // The RGBA variant keeps DXT1's one-bit alpha; a 4x4 block takes 8 bytes, half of what DXT3
      // and DXT5 take.
      packed(GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, gl_srgb_alpha_dxt1, 8);
      return true;
    case 0x25:
      packed(GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, gl_srgb_alpha_dxt3, 16);
      return true;
    case 0x26:
      packed(GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, gl_srgb_alpha_dxt5, 16);
      return true;
    case 0x27:
      packed(t == type_snorm ? GL_COMPRESSED_SIGNED_RED_RGTC1 : GL_COMPRESSED_RED_RGTC1, 0, 8);
      return true;
    case 0x28:
      packed(t == type_snorm ? GL_COMPRESSED_SIGNED_RG_RGTC2 : GL_COMPRESSED_RG_RGTC2, 0, 16);
      return true;
    case 0x2F: depth(GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 4); return true;
    case 0x30: depth(GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 8); return true;
    case 0x3A: depth(GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, 2); return true;
    // Signed normalized whatever component type the texture names.
    case 0x73: color(GL_RGBA16_SNORM, GL_RGBA, GL_SHORT, 8); return true;
    default: break;
  }
  // Reached by codes that the switch does not list. Each footprint found here starts as a CPU
  // decode.
  for (const AstcFootprint& a : astc_codes) {
    if (a.code == f) {
      textures_format_astc(out, a.width, a.height);
      return true;
    }
  }
  return false;
}

}  // namespace

// Clears the record first, so nothing from an earlier format stays behind. A block of 1x1 texels
// lets the block arithmetic work on uncompressed formats too, with block_bytes as the texel size.
FormatInfo* gpu_format_info_color(FormatInfo* out, u32 internal_format, u32 gl_format, u32 gl_type, u32 bytes) {
  *out = {};
  out->internal_format = internal_format;
  out->gl_format = gl_format;
  out->gl_type = gl_type;
  out->block_bytes = static_cast<u8>(bytes);
  out->block_width = 1;
  out->block_height = 1;
  out->is_integer = integer_format(gl_format) ? 1 : 0;
  return out;
}

// Fills the record as a color format, then marks it as depth.
FormatInfo* gpu_format_info_depth(FormatInfo* out, u32 internal_format, u32 gl_format, u32 gl_type, u32 bytes) {
  gpu_format_info_color(out, internal_format, gl_format, gl_type, bytes);
  out->is_depth = 1;
  out->is_integer = 0;
  return out;
}

// For the formats with 4x4 blocks. gl_format and gl_type stay 0, as compressed uploads name just
// the internal format; 8 bytes a block are 4 bits a texel, 16 bytes are 8.
FormatInfo* textures_format_compressed(FormatInfo* out, u32 internal_format, u32 bytes_per_block) {
  *out = {};
  out->internal_format = internal_format;
  out->block_bytes = static_cast<u8>(bytes_per_block);
  out->block_width = 4;
  out->block_height = 4;
  out->compressed = 1;
  return out;
}

// Describes both sides of a CPU decode: the GL fields are those of the decoded RGBA8 texels, the
// block fields those of the guest data. An ASTC block has 16 bytes at every footprint, so a larger
// one means fewer bits a texel.
FormatInfo* textures_format_astc(FormatInfo* out, u32 block_width, u32 block_height) {
  *out = {};
  out->internal_format = GL_RGBA8;
  out->gl_format = GL_RGBA;
  out->gl_type = GL_UNSIGNED_BYTE;
  out->block_bytes = 16;
  out->block_width = static_cast<u8>(block_width);
  out->block_height = static_cast<u8>(block_height);
  out->compressed = 1;
  out->astc_on_cpu = 1;
  return out;
}

// Returns out in each case. An unlisted code is logged at each call and treated as RGBA8 with 4
// bytes a pixel.
FormatInfo* gpu_rt_format_info(FormatInfo* out, u32 code) {
  for (const RtRow& r : rt_rows) {
    if (r.code != code) continue;
    if (r.depth) return gpu_format_info_depth(out, r.internal_format, r.gl_format, r.gl_type, r.bytes);
    // While snorm_as_half is set, a row with a half-float replacement uses it as storage: 0xD7
    // becomes GL_RGBA16F instead of GL_RGBA8_SNORM. The transfer format, type and guest byte count
    // stay those of the row.
    gpu_format_info_color(out, r.snorm_half && snorm_as_half ? r.snorm_half : r.internal_format, r.gl_format,
                          r.gl_type, r.bytes);
    return out;
  }
  log_printf(0, "gpu: unsupported render target format %x\n", code);
  return gpu_format_info_color(out, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
}

// Takes the format code from bits 0-6 and the red component type from bits 7-9. Example: 0x38F
// holds code 0x0F and type 7, which gives GL_R32F.
FormatInfo* textures_format_from_tic(FormatInfo* out, u32 word0, i32 srgb) {
  const u32 f = word0 & 0x7F;
  const u32 t = (word0 >> 7) & 7;
  if (!texture_row(out, f, t, srgb)) {
    gpu_format_info_color(out, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
    // A block size of 0 marks the unlisted code while the GL fields stay usable. Code that divides
    // by block_bytes must test it first, as gpu_rt_width_compatible does.
    out->block_bytes = 0;
    log_unlisted_texture_code(f);
    return out;
  }
  if (out->astc_on_cpu) {
    // textures_format_astc knows nothing of sRGB, so the decoded texels get their sRGB storage
    // here.
    if (srgb) out->internal_format = GL_SRGB8_ALPHA8;
    // Read on every call so a test or a bug hunt can switch it at run time.
    if (astc_supported && !std::getenv("ABL_ASTC_CPU")) {
      // The position in the footprint table is the distance from the 4x4 enum: 8x5 is entry 5, so
      // 0x93B5, or 0x93D5 for sRGB.
      for (u32 i = 0; i < 14; i++) {
        if (gl_astc_footprints[i][0] == out->block_width && gl_astc_footprints[i][1] == out->block_height) {
          out->internal_format = (srgb ? gl_astc_srgb_4x4 : gl_astc_rgba_4x4) + i;
          // The blocks can now go to the driver undecoded; block size and the compressed mark stay
          // as they were.
          out->astc_on_cpu = 0;
          break;
        }
      }
    }
  }
  // Block-compressed formats have a gl_format of 0 and so count as not integer.
  out->is_integer = integer_format(out->gl_format) ? 1 : 0;
  return out;
}

// Tells signed integer formats from the rest; unsigned integer, normalized and float formats give
// 0.
i32 gpu_format_is_signed_int(u32 internal_format) {
  switch (internal_format) {
    case GL_R8I:
    case GL_R16I:
    case GL_R32I:
    case GL_RG8I:
    case GL_RG16I:
    case GL_RG32I:
    case GL_RGBA8I:
    case GL_RGBA16I:
    case GL_RGBA32I:
      return 1;
    default:
      return 0;
  }
}

// Empties the slots, so codes seen before are logged once more.
void textures_format_reset_for_test() {
  for (u32& slot : logged_texture_codes) slot = 0;
}
