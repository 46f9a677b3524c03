#pragma once
// An oracle for block-linear surfaces that shares no code with the runtime:
// the published bit-interleave patterns of RGBA8 surfaces. Pixel (x, y) lies
// at byte 4 * (deposit(x, X) | deposit(y, Y)), where deposit spreads the bits
// of a coordinate, lowest first, over the set bits of its pattern.
#include "host/types.h"

struct BlockLinearPattern {
  u32 width;   // pixels
  u32 height;  // rows
  u32 bh;      // log2 of the block height in GOBs
  u64 x_pattern;
  u64 y_pattern;
};

inline constexpr BlockLinearPattern rgba8_block_linear_patterns[] = {
    {64, 64, 3, 0b0000110001001011, 0b0000001110110100},
    {256, 256, 4, 0b0111100001001011, 0b1000011110110100},
};

inline u64 bit_deposit(u64 value, u64 pattern) {
  u64 result = 0;
  for (u64 bit = 1; pattern; bit <<= 1) {
    const u64 lowest = pattern & (~pattern + 1);
    if (value & bit) result |= lowest;
    pattern &= pattern - 1;
  }
  return result;
}

// Byte offset of RGBA8 pixel (x, y) in the pattern's surface.
inline u64 rgba8_block_linear_offset(const BlockLinearPattern& p, u32 x, u32 y) {
  return 4 * (bit_deposit(x, p.x_pattern) | bit_deposit(y, p.y_pattern));
}
