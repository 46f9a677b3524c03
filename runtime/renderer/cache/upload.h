#pragma once
// Memory textures from guest memory: every layer and level read, rearranged
// from block-linear or pitch-linear rows into tight rows, converted or
// decoded on the CPU where the format asks, and handed to GL. GPU thread.
#include "host/types.h"

struct Surface;

// User data of the deswizzle row callback: one level, all its slices.
struct DeswizzleJob {
  u8* dst;        // tight image, row_bytes per row
  const u8* src;  // the level's block-linear bytes
  u64 src_size;
  u32 row_bytes;
  u32 rows_per_slice;
  u32 block_height_log2;  // as the level's size used it
  u32 block_depth_log2;   // shrunk for the level
};

// Row r of the tight image is row r mod rows_per_slice of slice r /
// rows_per_slice. A 16-byte piece that would end past src_size is skipped.
void textures_deswizzle_rows(void* job, u32 first, u32 end);

// Truncating conversions of the R11G11B10 look-up tables (no rounding;
// NaN reads 0, infinity 65504).
u16 textures_float_to_half(float value);
float textures_small_float_to_float(u32 value, u32 mantissa_bits);

// Uploads all layers and levels of a memory texture from guest memory. Binds
// its texture on the active unit; leaves unpack alignment 1, row length 0.
void textures_upload(Surface* s);

// A level whose tight or source size passes this is skipped as out of memory.
inline constexpr u64 textures_upload_level_cap = 1ull << 30;

// Tests: the dump switch, dump number and log counters at their start.
void textures_upload_reset_for_test();
