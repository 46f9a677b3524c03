#pragma once
// The texture decode pool: row loops of texture uploads (deswizzle, ASTC and
// BCn decodes) run on the calling GPU thread and up to 15 workers. One
// caller at a time; the workers start with the first use and live on.
#include "host/types.h"

// One CPU decode of a texture level.
struct TextureDecodeJob {
  const u8* blocks;  // row after row of blocks, tightly packed
  u32* out;          // RGBA8, width x height, red in the lowest byte
  u32 width;
  u32 height;
  u32 block_width;
  u32 block_height;
  u32 bcn_format;  // textures_decode_bcn code 2-8; 0 for ASTC
  u32 bytes_per_block;
};

using TextureRowCallback = void (*)(void* user_data, u32 first, u32 end);

// Runs callback over rows [0, n) and returns when all are done: on the pool
// when it has workers and n >= threshold, else once on the caller.
void textures_decode_parallel(TextureRowCallback callback, void* user_data, u32 n, u32 threshold);
// Rows are block rows (footprint high, or 4 texels for BCn).
void textures_decode_astc_rows(void* job, u32 first, u32 end);
void textures_decode_bcn_rows(void* job, u32 first, u32 end);

// The workers the pool has (0 before its first use).
i32 textures_decode_workers();
// Workers wanted for `cpus` logical processors and ABL_DECODE_THREADS's text
// (null when unset).
i32 textures_decode_workers_wanted(i32 cpus, const char* threads_switch);
