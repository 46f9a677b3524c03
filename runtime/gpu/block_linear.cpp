// Block-linear surfaces: GOBs of 64 bytes x 8 rows stacked into blocks.
// Within a GOB the 16-byte x 2-row sectors lie in a Z order.
#include <algorithm>
#include <cstring>

#include "gpu/gpu_memory.h"

namespace {

constexpr u64 gob_bytes = 512;

// Offset of byte (x, y) inside its GOB.
u64 in_gob_offset(u32 x, u32 y) {
  return ((x >> 5) << 8) + ((y >> 1) << 6) + (((x & 31) >> 4) << 5) + ((y & 1) << 4) + (x & 15);
}

u64 blocks_per_column(u32 rows, u32 bh) {
  const u64 block_gobs = 1ull << bh;
  return ((static_cast<u64>(rows) + 7) / 8 + block_gobs - 1) / block_gobs;
}

// Where row y starts (x = 0) in a 2D surface of gobs_per_row GOB columns.
u64 row_offset(u32 y, u64 gobs_per_row, u32 bh) {
  const u64 gob_row = y >> 3;
  const u64 block_row = gob_row >> bh;
  return (block_row * gobs_per_row << bh) * gob_bytes + (gob_row & ((1ull << bh) - 1)) * gob_bytes +
         in_gob_offset(0, y & 7);
}

// Calls move(linear column, block-linear offset, bytes) for the 16-byte
// pieces of one row from column x on.
template <typename Move>
void for_each_piece(u32 x, u32 row_bytes, u64 row_base, u64 gob_stride, Move move) {
  for (; x < row_bytes; x += 16)
    move(x, row_base + (x >> 6) * gob_stride + in_gob_offset(x & 63, 0), std::min(16u, row_bytes - x));
}

// Piece i of a GOB's 512 bytes comes from row r and 16-byte column k of its
// 64 x 8 bytes: offset bit 4 is row bit 0, bit 5 column bit 0, bits 6-7 row
// bits 1-2, bit 8 column bit 1.
constexpr u32 gob_piece_row(u32 i) { return ((i >> 2) & 3) * 2 + (i & 1); }
constexpr u32 gob_piece_column(u32 i) { return ((i >> 4) & 1) * 2 + ((i >> 1) & 1); }

}  // namespace

u64 gpu_block_linear_offset(u32 x, u32 y, u32 z, u32 width, u32 height, u32 bh, u32 bd) {
  const u64 gobs_per_row = (static_cast<u64>(width) + 63) >> 6;
  const u64 block_height = 1ull << bh;
  const u64 block_depth = 1ull << bd;
  const u64 block = ((z / block_depth) * blocks_per_column(height, bh) + (y >> 3) / block_height) * gobs_per_row +
                    (x >> 6);
  return block * (gob_bytes * block_height * block_depth) +
         ((z % block_depth) * block_height + (y >> 3) % block_height) * gob_bytes + in_gob_offset(x & 63, y & 7);
}

u64 gpu_block_linear_size(u32 row_bytes, u32 rows, u32 bh) {
  const u64 gobs_per_row = (static_cast<u64>(row_bytes) + 63) >> 6;
  return gobs_per_row * (blocks_per_column(rows, bh) << bh) * gob_bytes;
}

// Row by row, so the linear side is written in sequence.
void gpu_deswizzle(u8* dst, u64 dst_pitch, const u8* src, u32 row_bytes, u32 rows, u32 bh) {
  const u64 gobs_per_row = (static_cast<u64>(row_bytes) + 63) >> 6;
  const u64 gob_stride = gob_bytes << bh;
  for (u32 y = 0; y < rows; y++) {
    u8* line = dst + y * dst_pitch;
    const u64 row_base = row_offset(y, gobs_per_row, bh);
    u32 x = 0;
    // The four pieces of a GOB's row lie 0, 32, 256 and 288 bytes in.
    for (; row_bytes - x >= 64; x += 64) {
      const u8* gob = src + row_base + (x >> 6) * gob_stride;
      std::memcpy(line + x, gob, 16);
      std::memcpy(line + x + 16, gob + 32, 16);
      std::memcpy(line + x + 32, gob + 256, 16);
      std::memcpy(line + x + 48, gob + 288, 16);
    }
    for_each_piece(x, row_bytes, row_base, gob_stride,
                   [&](u32 px, u64 offset, u32 n) { std::memcpy(line + px, src + offset, n); });
  }
}

// GOB by GOB where 8 rows and 64 bytes are there, so the block-linear side is
// written in sequence; the right edge and the last rows piece by piece.
void gpu_swizzle(u8* dst, const u8* src, u64 src_pitch, u32 row_bytes, u32 rows, u32 bh) {
  const u64 gobs_per_row = (static_cast<u64>(row_bytes) + 63) >> 6;
  const u64 gob_stride = gob_bytes << bh;
  const u32 whole_columns = row_bytes / 64;
  u32 y = 0;
  for (; rows - y >= 8; y += 8) {
    const u8* lines = src + y * src_pitch;
    const u64 row_base = row_offset(y, gobs_per_row, bh);
    for (u32 gx = 0; gx < whole_columns; gx++) {
      u8* gob = dst + row_base + gx * gob_stride;
      const u8* block = lines + gx * 64;
      for (u32 i = 0; i < 32; i++)
        std::memcpy(gob + i * 16, block + gob_piece_row(i) * src_pitch + gob_piece_column(i) * 16, 16);
    }
    for (u32 r = 0; r < 8; r++)
      for_each_piece(whole_columns * 64, row_bytes, row_offset(y + r, gobs_per_row, bh), gob_stride,
                     [&](u32 x, u64 offset, u32 n) { std::memcpy(dst + offset, lines + r * src_pitch + x, n); });
  }
  for (; y < rows; y++)
    for_each_piece(0, row_bytes, row_offset(y, gobs_per_row, bh), gob_stride,
                   [&](u32 x, u64 offset, u32 n) { std::memcpy(dst + offset, src + y * src_pitch + x, n); });
}
