#pragma once
// The GL format record of every render target and texture, and the two
// mappings from guest format codes to it. GPU thread only.
#include "host/types.h"

// block_bytes, block_width and block_height describe the guest's data even
// where the GL storage differs (ASTC decoded to RGBA8, SNORM targets stored
// as half floats). block_bytes 0 marks a texture format nobody knows.
struct FormatInfo {
  u32 internal_format;
  u32 gl_format;  // 0 for compressed formats
  u32 gl_type;    // 0 for compressed formats
  u8 block_bytes;
  u8 block_width;
  u8 block_height;
  u8 compressed;
  u8 is_depth;
  u8 is_integer;
  u8 astc_on_cpu;
  u8 conversion;  // the upload's CPU conversion; 0 for none
};

// The fillers; each returns `out`.
FormatInfo* gpu_format_info_color(FormatInfo* out, u32 internal_format, u32 gl_format, u32 gl_type, u32 bytes);
FormatInfo* gpu_format_info_depth(FormatInfo* out, u32 internal_format, u32 gl_format, u32 gl_type, u32 bytes);
// A 4 x 4 block format the driver receives compressed.
FormatInfo* textures_format_compressed(FormatInfo* out, u32 internal_format, u32 bytes_per_block);
// ASTC decoded on the CPU into RGBA8.
FormatInfo* textures_format_astc(FormatInfo* out, u32 block_width, u32 block_height);

// A Maxwell colour or depth target format code as the guest wrote it. An
// unknown code is RGBA8 and logged on every call.
FormatInfo* gpu_rt_format_info(FormatInfo* out, u32 code);
// A texture header's word 0 (bits 0-6 format, 7-9 red component type) and
// its sRGB flag. An unknown code gives block_bytes 0, logged once for at
// most four codes.
FormatInfo* textures_format_from_tic(FormatInfo* out, u32 word0, i32 srgb);

// 1 for the signed-integer colour formats (GL_R8I ... GL_RGBA32I).
i32 gpu_format_is_signed_int(u32 internal_format);

// Tests: the memory of logged texture codes empty again.
void textures_format_reset_for_test();
