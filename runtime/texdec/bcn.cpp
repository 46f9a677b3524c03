/*
 * Expands BC1-BC7 blocks into 8-bit texels. textures_decode_bcn picks an image decoder by format
 * code, decode_image walks the blocks in row order, a block decoder fills a 16-texel tile, and
 * textures_copy_block clips that tile into the image. BC3, BC4 and BC5 are put together from the
 * BC1 colour decoder and the one-lane alpha decoder. BC6H and BC7 pull their fields through
 * BitStream, so the order of the take calls is the bit layout itself. BC2 writes red lowest; the
 * others write blue lowest and are swapped in a last pass over the output.
 */
#include "texdec/bcn.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace {

using std::uint8_t;
using std::uint16_t;
using std::uint32_t;
using std::uint64_t;

inline uint32_t load16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }

inline uint32_t load32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift; p[3] << 24 as a plain int could run into
  // the sign bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load64(const uint8_t* p) {
  return static_cast<uint64_t>(load32(p)) | static_cast<uint64_t>(load32(p + 4)) << 32;
}

inline uint32_t pack_argb(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return a << 24 | r << 16 | g << 8 | b;
}

// The block's 128 bits read from the lowest bit up.
struct BitStream {
  // Together a 128-bit window: the next unread bit is bit 0 of lo, and zeros enter at the top of
  // hi as bits are consumed.
  uint64_t lo, hi;

  explicit BitStream(const uint8_t* block) : lo(load64(block)), hi(load64(block + 8)) {}

  // Returns the next n bits, first bit read in bit 0. The result holds 32 bits, so n must stay
  // within 0..32.
  uint32_t take(int n) {
    // Fields a mode lacks are read with width 0. Without this exit, hi << 64 below would be an
    // undefined shift.
    if (n == 0) return 0;
    const uint32_t v = static_cast<uint32_t>(lo & ((uint64_t{1} << n) - 1));
    lo = (lo >> n) | (hi << (64 - n));
    hi >>= n;
    return v;
  }
};

// Rounds up without computing texels + 3, which could overflow near the largest int: 5 texels give
// 1 + 1 = 2 blocks, 8 give 2 + 0.
inline std::size_t blocks_across(int texels) { return static_cast<std::size_t>(texels / 4 + (texels % 4 != 0)); }

// Walks the image block by block through a 16-texel tile.
template <std::size_t BlockBytes, typename Decode>
inline void decode_image(const uint8_t* blocks, int width, int height, uint32_t* out, Decode decode) {
  // A negative size would turn into a huge block count once cast to size_t.
  if (width <= 0 || height <= 0) return;
  const std::size_t across = blocks_across(width), down = blocks_across(height);
  uint32_t tile[16];
  for (std::size_t by = 0; by < down; ++by) {
    for (std::size_t bx = 0; bx < across; ++bx) {
      decode(blocks, tile);
      // The tile is decoded in full even at the right and bottom edges; the copy drops the texels
      // outside. bx * 4 and by * 4 stay below width and height, so the casts to int lose nothing.
      textures_copy_block(tile, static_cast<int>(bx * 4), static_cast<int>(by * 4), width, height, out);
      blocks += BlockBytes;
    }
  }
}

// ---- BC1-BC5 ------------------------------------------------------------

inline uint32_t replicate5(uint32_t v) { return v << 3 | v >> 2; }
// The top bits are repeated at the bottom so that the full range is reached: 63 becomes 252 | 3 =
// 255, and 32 becomes 128 | 2 = 130.
inline uint32_t replicate6(uint32_t v) { return v << 2 | v >> 4; }

// The eight values of an alpha block, already moved to the lane at `shift`.
inline void alpha_palette(const uint8_t* block, int shift, uint32_t* value) {
  const uint32_t a0 = block[0], a1 = block[1];
  value[0] = a0;
  value[1] = a1;
  // The order of the endpoints selects the palette: six blends when a0 is larger, otherwise four
  // blends plus fixed 0 and 255. Equal endpoints take the second form.
  if (a0 > a1) {
    // Truncating division: 255 and 0 give 255 * 6 / 7 = 218 for entry 2.
    for (uint32_t i = 1; i <= 6; ++i) value[i + 1] = (a0 * (7 - i) + a1 * i) / 7;
  } else {
    // Endpoints 0 and 255 give 51, 102, 153 and 204 in entries 2 to 5.
    for (uint32_t i = 1; i <= 4; ++i) value[i + 1] = (a0 * (5 - i) + a1 * i) / 5;
    value[6] = 0;
    value[7] = 255;
  }
  // Shifting the eight entries once here leaves only a mask and an OR for each texel.
  for (int i = 0; i < 8; ++i) value[i] <<= shift;
}

inline void bc4_block(const uint8_t* block, uint32_t* tile) {
  // Starts from opaque black, because the alpha decoder replaces just the red lane at bit 16;
  // green and blue stay 0.
  for (int i = 0; i < 16; ++i) tile[i] = 0xFF000000u;
  textures_bc_alpha_block(block, tile, 16);
}

inline void bc5_block(const uint8_t* block, uint32_t* tile) {
  for (int i = 0; i < 16; ++i) tile[i] = 0xFF000000u;
  // The first 8 bytes go to red and the next 8 to green. Blue keeps the 0 from the fill and is not
  // derived from the other two.
  textures_bc_alpha_block(block, tile, 16);
  textures_bc_alpha_block(block + 8, tile, 8);
}

// ---- shared BC6H/BC7 tables ----------------------------------------------

// Two-subset partitions: bit i gives the subset of texel i.
constexpr uint16_t kPartitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80,
    0xE800, 0xFFE8, 0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310,
    0x3100, 0x8CCE, 0x088C, 0x3110, 0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA,
    0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696, 0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC,
    0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720, 0xC936, 0x936C, 0x39C6,
    0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22,
};

// Three-subset partitions: bits 2i..2i+1 give the subset of texel i.
constexpr uint32_t kPartitions3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0,
    0x5A5A5050, 0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4,
    0xA9A59450, 0x2A0A4250, 0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454,
    0x6A6A4040, 0xA4A45000, 0x1A1A0500, 0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400,
    0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200, 0xA9A58000, 0x5090A0A8, 0xA8A09050,
    0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50, 0x500AA550, 0xAAAA4444,
    0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600, 0xAA444444,
    0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44,
    0x2A4A5254,
};

// Anchor texel of subset 1 in the two-subset partitions.
constexpr uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8,  2,  2,  8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15,
};

// Anchor texels of subsets 1 and 2 in the three-subset partitions.
constexpr uint8_t kAnchor3a[64] = {
    3,  3,  15, 15, 8,  3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,  3,  3,  8,  15, 3,  3,
    6,  10, 5,  8,  8,  6,  8,  5,  15, 15, 8,  15, 3,  5,  6,  10, 8,  15, 15, 3,  15, 5,
    15, 15, 15, 15, 3,  15, 5,  5,  5,  8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3,
};
// Read with the same partition number as kAnchor3a. Partition 0 gives 3 and 15, so texels 0, 3 and
// 15 are the ones whose index is a bit short.
constexpr uint8_t kAnchor3b[64] = {
    15, 8,  8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8,  3,  15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6,  6,  8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Blend weights in 64ths. Each table runs from 0 to 64, so the first and last index reproduce the
// endpoints exactly.
constexpr uint8_t kWeights2[4] = {0, 21, 43, 64};
constexpr uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Only widths 2, 3 and 4 have a table; any other value would silently get the 4-bit one.
inline const uint8_t* weights_for(int bits) {
  return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4;
}

// The 32 rounds to nearest: 0 and 255 at weight 21 give (5355 + 32) >> 6 = 84. Serves 8-bit and
// 16-bit endpoints alike, as 65535 * 64 + 32 still fits in 32 bits.
inline uint32_t interpolate(uint32_t e0, uint32_t e1, uint32_t w) { return (e0 * (64 - w) + e1 * w + 32) >> 6; }

// ---- BC6H -----------------------------------------------------------------

// Endpoint fields: channel * 4 + (w, x, y, z), w and x being region 0's
// endpoints and y and z region 1's.
enum : uint8_t { RW, RX, RY, RZ, GW, GX, GY, GZ, BW, BX, BY, BZ };

// A run of header bits, field[a:b] in the usual notation: the stream holds
// bit b first and walks towards bit a (so [10:15] is stored reversed).
struct Bc6Run {
  uint8_t field, a, b;
};

// One header layout. The decoder replays runs in order, so their sequence matters as much as their
// ranges.
struct Bc6Mode {
  uint8_t regions;      // 0 marks a reserved mode
  bool transformed;     // x, y, z are signed deltas from w
  uint8_t precision;    // endpoint bits
  // When transformed is false these are the widths of plain endpoint values, not of deltas.
  uint8_t delta[3];     // bits of the x, y, z fields per channel
  // Needed to stop the walk: unused entries of runs are zero, which would otherwise read as bit 0
  // of RW.
  uint8_t run_count;
  Bc6Run runs[24];
};

constexpr Bc6Mode kBc6Reserved = {0, false, 0, {0, 0, 0}, 0, {}};

// bc6_mode finds entries by position, so they cannot be reordered: two modes with 2-bit codes,
// eight more two-region modes with 5-bit codes, then the four one-region modes.
constexpr Bc6Mode kBc6Modes[14] = {
    {2, true, 10, {5, 5, 5}, 19,
     {{GY, 4, 4}, {BY, 4, 4}, {BZ, 4, 4}, {RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 4, 0},
      {GZ, 4, 4}, {GY, 3, 0}, {GX, 4, 0}, {BZ, 0, 0}, {GZ, 3, 0}, {BX, 4, 0}, {BZ, 1, 1},
      {BY, 3, 0}, {RY, 4, 0}, {BZ, 2, 2}, {RZ, 4, 0}, {BZ, 3, 3}}},
    {2, true, 7, {6, 6, 6}, 23,
     {{GY, 5, 5}, {GZ, 4, 4}, {GZ, 5, 5}, {RW, 6, 0}, {BZ, 0, 0}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 6, 0},
      {BY, 5, 5}, {BZ, 2, 2}, {GY, 4, 4}, {BW, 6, 0}, {BZ, 3, 3}, {BZ, 5, 5}, {BZ, 4, 4}, {RX, 5, 0},
      {GY, 3, 0}, {GX, 5, 0}, {GZ, 3, 0}, {BX, 5, 0}, {BY, 3, 0}, {RY, 5, 0}, {RZ, 5, 0}}},
    {2, true, 11, {5, 4, 4}, 18,
     {{RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 4, 0}, {RW, 10, 10}, {GY, 3, 0}, {GX, 3, 0},
      {GW, 10, 10}, {BZ, 0, 0}, {GZ, 3, 0}, {BX, 3, 0}, {BW, 10, 10}, {BZ, 1, 1}, {BY, 3, 0},
      {RY, 4, 0}, {BZ, 2, 2}, {RZ, 4, 0}, {BZ, 3, 3}}},
    {2, true, 11, {4, 5, 4}, 20,
     {{RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 3, 0}, {RW, 10, 10}, {GZ, 4, 4}, {GY, 3, 0},
      {GX, 4, 0}, {GW, 10, 10}, {GZ, 3, 0}, {BX, 3, 0}, {BW, 10, 10}, {BZ, 1, 1}, {BY, 3, 0},
      {RY, 3, 0}, {BZ, 0, 0}, {BZ, 2, 2}, {RZ, 3, 0}, {GY, 4, 4}, {BZ, 3, 3}}},
    {2, true, 11, {4, 4, 5}, 20,
     {{RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 3, 0}, {RW, 10, 10}, {BY, 4, 4}, {GY, 3, 0},
      {GX, 3, 0}, {GW, 10, 10}, {BZ, 0, 0}, {GZ, 3, 0}, {BX, 4, 0}, {BW, 10, 10}, {BY, 3, 0},
      {RY, 3, 0}, {BZ, 1, 1}, {BZ, 2, 2}, {RZ, 3, 0}, {BZ, 4, 4}, {BZ, 3, 3}}},
    {2, true, 9, {5, 5, 5}, 19,
     {{RW, 8, 0}, {BY, 4, 4}, {GW, 8, 0}, {GY, 4, 4}, {BW, 8, 0}, {BZ, 4, 4}, {RX, 4, 0},
      {GZ, 4, 4}, {GY, 3, 0}, {GX, 4, 0}, {BZ, 0, 0}, {GZ, 3, 0}, {BX, 4, 0}, {BZ, 1, 1},
      {BY, 3, 0}, {RY, 4, 0}, {BZ, 2, 2}, {RZ, 4, 0}, {BZ, 3, 3}}},
    {2, true, 8, {6, 5, 5}, 19,
     {{RW, 7, 0}, {GZ, 4, 4}, {BY, 4, 4}, {GW, 7, 0}, {BZ, 2, 2}, {GY, 4, 4}, {BW, 7, 0},
      {BZ, 3, 3}, {BZ, 4, 4}, {RX, 5, 0}, {GY, 3, 0}, {GX, 4, 0}, {BZ, 0, 0}, {GZ, 3, 0},
      {BX, 4, 0}, {BZ, 1, 1}, {BY, 3, 0}, {RY, 5, 0}, {RZ, 5, 0}}},
    {2, true, 8, {5, 6, 5}, 21,
     {{RW, 7, 0}, {BZ, 0, 0}, {BY, 4, 4}, {GW, 7, 0}, {GY, 5, 5}, {GY, 4, 4}, {BW, 7, 0},
      {GZ, 5, 5}, {BZ, 4, 4}, {RX, 4, 0}, {GZ, 4, 4}, {GY, 3, 0}, {GX, 5, 0}, {GZ, 3, 0},
      {BX, 4, 0}, {BZ, 1, 1}, {BY, 3, 0}, {RY, 4, 0}, {BZ, 2, 2}, {RZ, 4, 0}, {BZ, 3, 3}}},
    {2, true, 8, {5, 5, 6}, 21,
     {{RW, 7, 0}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 7, 0}, {BY, 5, 5}, {GY, 4, 4}, {BW, 7, 0},
      {BZ, 5, 5}, {BZ, 4, 4}, {RX, 4, 0}, {GZ, 4, 4}, {GY, 3, 0}, {GX, 4, 0}, {BZ, 0, 0},
      {GZ, 3, 0}, {BX, 5, 0}, {BY, 3, 0}, {RY, 4, 0}, {BZ, 2, 2}, {RZ, 4, 0}, {BZ, 3, 3}}},
    {2, false, 6, {6, 6, 6}, 23,
     {{RW, 5, 0}, {GZ, 4, 4}, {BZ, 0, 0}, {BZ, 1, 1}, {BY, 4, 4}, {GW, 5, 0}, {GY, 5, 5}, {BY, 5, 5},
      {BZ, 2, 2}, {GY, 4, 4}, {BW, 5, 0}, {GZ, 5, 5}, {BZ, 3, 3}, {BZ, 5, 5}, {BZ, 4, 4}, {RX, 5, 0},
      {GY, 3, 0}, {GX, 5, 0}, {GZ, 3, 0}, {BX, 5, 0}, {BY, 3, 0}, {RY, 5, 0}, {RZ, 5, 0}}},
    {1, false, 10, {10, 10, 10}, 6,
     {{RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 9, 0}, {GX, 9, 0}, {BX, 9, 0}}},
    {1, true, 11, {9, 9, 9}, 9,
     {{RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 8, 0}, {RW, 10, 10}, {GX, 8, 0}, {GW, 10, 10},
      {BX, 8, 0}, {BW, 10, 10}}},
    {1, true, 12, {8, 8, 8}, 9,
     {{RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 7, 0}, {RW, 10, 11}, {GX, 7, 0}, {GW, 10, 11},
      {BX, 7, 0}, {BW, 10, 11}}},
    {1, true, 16, {4, 4, 4}, 9,
     {{RW, 9, 0}, {GW, 9, 0}, {BW, 9, 0}, {RX, 3, 0}, {RW, 10, 15}, {GX, 3, 0}, {GW, 10, 15},
      {BX, 3, 0}, {BW, 10, 15}}},
};

// Each mode's header fills the bits before the partition (two regions) or
// the indices (one region).
constexpr bool bc6_modes_fill_their_headers() {
  // Evaluated at compile time through the static_assert below. It proves bit counts and coverage,
  // but not that the runs stand in the right order.
  for (int m = 0; m < 14; ++m) {
    const Bc6Mode& mode = kBc6Modes[m];
    // The count starts with the mode code itself, 2 bits for the first two entries and 5 for the
    // rest.
    int bits = m < 2 ? 2 : 5;
    for (int r = 0; r < mode.run_count; ++r) {
      const Bc6Run& run = mode.runs[r];
      bits += (run.a >= run.b ? run.a - run.b : run.b - run.a) + 1;
    }
    // Two regions: 77 header bits + 5 partition bits + 46 index bits (16 * 3 less two anchors) =
    // 128. One region: 65 + 63 (16 * 4 less one anchor) = 128.
    if (bits != (mode.regions == 2 ? 77 : 65)) return false;
    // Every bit of every field exactly once: w has the endpoint precision,
    // the other fields their channel's delta bits.
    uint32_t seen[12] = {};
    for (int r = 0; r < mode.run_count; ++r) {
      const Bc6Run& run = mode.runs[r];
      const int low = run.a < run.b ? run.a : run.b, high = run.a < run.b ? run.b : run.a;
      for (int b = low; b <= high; ++b) {
        if (seen[run.field] >> b & 1) return false;
        seen[run.field] |= 1u << b;
      }
    }
    for (int f = 0; f < 12; ++f) {
      const int e = f % 4;
      // One-region modes get width 0 for y and z, so a run that names either of them fails the
      // check.
      const int width = e == 0 ? mode.precision : e < mode.regions * 2 ? mode.delta[f / 4] : 0;
      if (seen[f] != (1u << width) - 1) return false;
    }
  }
  return true;
}
static_assert(bc6_modes_fill_their_headers());

// The mode of a block from its 5 low bits (2 bits when those are 00 or 01).
inline const Bc6Mode& bc6_mode(uint32_t bits) {
  switch (bits & 3) {
    case 0: return kBc6Modes[0];
    case 1: return kBc6Modes[1];
    // bits must be at most 31. Here bits >> 2 is 0..7, which reaches entries 2 to 9.
    case 2: return kBc6Modes[2 + (bits >> 2)];  // 00010 ... 11110: modes 3-10
    default: {
      const uint32_t index = bits >> 2;  // 00011, 00111, 01011, 01111: modes 11-14
      return index < 4 ? kBc6Modes[10 + index] : kBc6Reserved;
    }
  }
}

// Widens an unsigned endpoint of the given width to 16 bits. Zero and the largest value are pinned
// to the ends of the range; the rest land mid-step: 512 at 10 bits gives (0x2000000 + 0x8000) >>
// 10 = 0x8020.
inline uint32_t bc6_unquantize(uint32_t v, int bits) {
  if (bits >= 15) return v;
  if (v == 0) return 0;
  if (v == (1u << bits) - 1) return 0xFFFF;
  return ((v << 16) + 0x8000) >> bits;
}

// round(255 x value) of the positive half floats below 1.0, exactly:
// value = significand x 2^-shift.
struct HalfToUnorm8 {
  // One entry per half float from 0 up to 1.0 (0x3C00); the last entry also serves everything
  // above 1.0.
  uint8_t value[0x3C01];
  constexpr HalfToUnorm8() : value() {
    for (uint32_t h = 0; h < 0x3C00; ++h) {
      const uint32_t exponent = h >> 10, mantissa = h & 0x3FF;
      // Normal values carry an implicit leading 1 in bit 10; subnormals (exponent 0) do not, and
      // share the scale of exponent 1.
      const uint32_t significand = exponent ? (mantissa | 0x400) : mantissa;
      const uint32_t shift = exponent ? 25 - exponent : 24;
      // Adding half of the divisor rounds to nearest. For 0.5 (0x3800) the significand is 1024 and
      // the shift 11, so (261120 + 1024) >> 11 = 128.
      value[h] = static_cast<uint8_t>((255 * significand + (1u << (shift - 1))) >> shift);
    }
    value[0x3C00] = 255;
  }
};
constexpr HalfToUnorm8 kHalfToUnorm8;

// A positive half float (at most 0x7BFF) to 8 bits, 1.0 and above clamped to 255.
inline uint32_t half_to_unorm8(uint32_t h) { return kHalfToUnorm8.value[h < 0x3C00 ? h : 0x3C00]; }

// ---- BC7 ------------------------------------------------------------------

struct Bc7Mode {
  // Zero means that a mode has no such field. Colour and alpha widths exclude the p-bit, which is
  // appended later as the lowest bit.
  uint8_t subsets, partition_bits, rotation_bits, selector_bits, colour_bits, alpha_bits;
  // endpoint_pbits is one extra bit per endpoint, shared_pbits one per subset. index2_bits is
  // nonzero only where colour and alpha have separate indices.
  uint8_t endpoint_pbits, shared_pbits, index_bits, index2_bits;
};

// Indexed by mode number. The widths of a row must use up the block: mode 6 has 7 mode bits, 2 * 4
// * 7 = 56 endpoint bits, 2 p-bits and 16 * 4 - 1 = 63 index bits, 128 in all.
constexpr Bc7Mode kBc7Modes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Repeats the top bits below the value. bits must be 4..8, since a smaller width makes the second
// shift negative; 5-bit 31 becomes 248 | 7 = 255.
inline uint32_t expand_bits(uint32_t v, int bits) { return (v << (8 - bits) | v >> (2 * bits - 8)) & 0xFF; }

}  // namespace

void textures_copy_block(const uint32_t* tile, int x, int y, int width, int height, uint32_t* out) {
  const int cols = width - x < 4 ? width - x : 4;
  const int rows = height - y < 4 ? height - y : 4;
  if (cols <= 0 || rows <= 0) return;
  // The offset is computed in size_t because y * width can exceed an int on large images.
  uint32_t* dst = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x;
  // Whole tiles are split off so that their copy has a constant size of 16 bytes.
  if (cols == 4) {
    for (int r = 0; r < rows; ++r, dst += width) std::memcpy(dst, tile + r * 4, 16);
  } else {
    for (int r = 0; r < rows; ++r, dst += width) std::memcpy(dst, tile + r * 4, static_cast<std::size_t>(cols) * 4);
  }
}

void textures_bc1_block(const uint8_t* block, uint32_t* tile) {
  const uint32_t c0 = load16(block), c1 = load16(block + 2);
  const uint32_t r0 = replicate5(c0 >> 11), g0 = replicate6(c0 >> 5 & 63), b0 = replicate5(c0 & 31);
  const uint32_t r1 = replicate5(c1 >> 11), g1 = replicate6(c1 >> 5 & 63), b1 = replicate5(c1 & 31);
  uint32_t colour[4];
  colour[0] = pack_argb(r0, g0, b0, 255);
  colour[1] = pack_argb(r1, g1, b1, 255);
  // The packed 16-bit words are compared, not the colours channel by channel, and equal words fall
  // into the three-colour case.
  if (c0 > c1) {
    colour[2] = pack_argb((2 * r0 + r1) / 3, (2 * g0 + g1) / 3, (2 * b0 + b1) / 3, 255);
    colour[3] = pack_argb((r0 + 2 * r1) / 3, (g0 + 2 * g1) / 3, (b0 + 2 * b1) / 3, 255);
  } else {
    // Three-colour mode; the fourth colour is opaque black.
    colour[2] = pack_argb((r0 + r1) >> 1, (g0 + g1) >> 1, (b0 + b1) >> 1, 255);
    colour[3] = 0xFF000000u;
  }
  const uint32_t indices = load32(block + 4);
  // Two bits per texel, with texel 0 in the lowest pair.
  for (int i = 0; i < 16; ++i) tile[i] = colour[indices >> (2 * i) & 3];
}

void textures_bc2_block(const uint8_t* block, uint32_t* tile) {
  const uint32_t c0 = load16(block + 8), c1 = load16(block + 10);
  // Scaled rather than bit-replicated expansion, and always four colours.
  const uint32_t r0 = (c0 >> 11) * 255 / 31, g0 = (c0 >> 5 & 63) * 255 / 63, b0 = (c0 & 31) * 255 / 31;
  // The results differ slightly from replicate5: a 5-bit 8 gives 2040 / 31 = 65 here but 66 there,
  // so the two expansions are not interchangeable.
  const uint32_t r1 = (c1 >> 11) * 255 / 31, g1 = (c1 >> 5 & 63) * 255 / 63, b1 = (c1 & 31) * 255 / 31;
  // Red in the lowest byte: this path is not swapped afterwards.
  const uint32_t colour[4] = {
      r0 | g0 << 8 | b0 << 16,
      r1 | g1 << 8 | b1 << 16,
      (2 * r0 + r1) / 3 | (2 * g0 + g1) / 3 << 8 | (2 * b0 + b1) / 3 << 16,
      (r0 + 2 * r1) / 3 | (g0 + 2 * g1) / 3 << 8 | (b0 + 2 * b1) / 3 << 16,
  };
  const uint32_t indices = load32(block + 12);
  const uint64_t alpha = load64(block);
  for (int i = 0; i < 16; ++i) {
    // Multiplying by 17 repeats the 4-bit alpha in both halves of the byte, 0xA to 0xAA. The
    // palette words leave the top byte clear, so it can be ORed in.
    const uint32_t a = static_cast<uint32_t>(alpha >> (4 * i) & 15) * 17;
    tile[i] = colour[indices >> (2 * i) & 3] | a << 24;
  }
}

void textures_bc_alpha_block(const uint8_t* block, uint32_t* tile, int shift) {
  uint32_t value[8];
  alpha_palette(block, shift, value);
  const uint32_t keep = ~(0xFFu << shift);
  // Dropping the two endpoint bytes leaves 48 bits, exactly sixteen 3-bit indices.
  const uint64_t indices = load64(block) >> 16;
  for (int i = 0; i < 16; ++i) tile[i] = (tile[i] & keep) | value[indices >> (3 * i) & 7];
}

void textures_bc6h_block(const uint8_t* block, uint32_t* tile) {
  BitStream bits(block);
  // Only a peek at the first byte. The mode bits are consumed later, once it is known whether
  // there are 2 or 5 of them.
  const uint32_t low = block[0] & 31;
  const Bc6Mode& mode = bc6_mode(low);
  if (mode.regions == 0) {
    // Reserved modes: 16 texels of transparent black, like BC7's modeless blocks.
    for (int i = 0; i < 16; ++i) tile[i] = 0;
    return;
  }
  // For the 2-bit codes, the other three peeked bits already belong to header fields and must stay
  // in the stream.
  bits.take((low & 3) < 2 ? 2 : 5);

  // Must start at zero, because the runs OR their pieces in and some modes split one field over
  // several runs.
  uint32_t field[12] = {};
  for (int r = 0; r < mode.run_count; ++r) {
    const Bc6Run& run = mode.runs[r];
    if (run.a >= run.b) {
      field[run.field] |= bits.take(run.a - run.b + 1) << run.b;
    } else {
      // Reversed run: for [10:15] the first bit read becomes bit 15 and the last bit 10.
      for (int bit = run.b; bit >= run.a; --bit) field[run.field] |= bits.take(1) << bit;
    }
  }
  const int regions = mode.regions;
  const int precision = mode.precision;
  // With one region, partition 0 keeps the table lookup further down in range; its result is then
  // ignored.
  const uint32_t partition = regions == 2 ? bits.take(5) : 0;

  // Endpoints as 16-bit values: [region * 2 + end][channel].
  uint32_t endpoint[4][3];
  const uint32_t mask = (1u << precision) - 1;
  for (int c = 0; c < 3; ++c) {
    const uint32_t w = field[c * 4];
    endpoint[0][c] = bc6_unquantize(w, precision);
    for (int e = 1; e < regions * 2; ++e) {
      uint32_t v = field[c * 4 + e];
      if (mode.transformed) {
        const int delta_bits = mode.delta[c];
        const uint32_t sign = 1u << (delta_bits - 1);
        // Flipping and then subtracting the sign bit extends it: a 5-bit 31 becomes 15 - 16 = -1.
        // The sum wraps within the endpoint width, so w = 0 at 10 bits gives 1023. This has to
        // happen before unquantizing, since deltas are in quantized units.
        v = (w + ((v ^ sign) - sign)) & mask;  // sign-extended delta from w
      }
      endpoint[e][c] = bc6_unquantize(v, precision);
    }
  }

  const int index_bits = regions == 2 ? 3 : 4;
  const uint8_t* weights = weights_for(index_bits);
  const int count = 1 << index_bits;
  // Every colour a texel can take, converted once: [region][index].
  uint32_t palette[2][16];
  for (int r = 0; r < regions; ++r) {
    for (int i = 0; i < count; ++i) {
      uint32_t out[3];
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = interpolate(endpoint[r * 2][c], endpoint[r * 2 + 1][c], weights[i]);
        // Scaling by 31/64 takes 0xFFFF to 0x7BFF, the largest finite half float, so no infinity
        // or NaN can come out.
        out[c] = half_to_unorm8(v * 31 >> 6);
      }
      palette[r][i] = pack_argb(out[0], out[1], out[2], 255);
    }
  }

  const uint32_t shape = kPartitions2[partition];
  const int anchor = regions == 2 ? kAnchor2[partition] : 0;
  for (int i = 0; i < 16; ++i) {
    // The top index bit of an anchor texel is implied to be 0 and is not stored. Reading the full
    // width here would shift every later index.
    const int n = (i == 0 || i == anchor) ? index_bits - 1 : index_bits;
    const int region = regions == 2 ? (shape >> i & 1) : 0;
    tile[i] = palette[region][bits.take(n)];
  }
}

void textures_bc7_block(const uint8_t* block, uint32_t* tile) {
  // The mode is the position of the lowest set bit of this byte. Zero has no such bit, and
  // __builtin_ctz(0) is undefined.
  if (block[0] == 0) {
    for (int i = 0; i < 16; ++i) tile[i] = 0;
    return;
  }
  const int mode_index = __builtin_ctz(block[0]);
  const Bc7Mode& mode = kBc7Modes[mode_index];
  BitStream bits(block);
  // Skips the zeros and the set bit that ends them: 0x40 in the first byte is mode 6 and uses 7
  // bits.
  bits.take(mode_index + 1);
  const uint32_t partition = bits.take(mode.partition_bits);
  const uint32_t rotation = bits.take(mode.rotation_bits);
  const uint32_t selector = bits.take(mode.selector_bits);

  const int ends = mode.subsets * 2;
  uint32_t endpoint[6][4];
  // Endpoints are stored channel by channel: every red, then every green, then every blue, with
  // alpha last.
  for (int c = 0; c < 3; ++c)
    for (int e = 0; e < ends; ++e) endpoint[e][c] = bits.take(mode.colour_bits);
  for (int e = 0; e < ends; ++e) endpoint[e][3] = bits.take(mode.alpha_bits);

  int colour_bits = mode.colour_bits, alpha_bits = mode.alpha_bits;
  if (mode.endpoint_pbits || mode.shared_pbits) {
    uint32_t pbit[6];
    if (mode.endpoint_pbits) {
      for (int e = 0; e < ends; ++e) pbit[e] = bits.take(1);
    } else {
      // A shared p-bit is copied to both endpoints of its subset, so the code below need not tell
      // the two kinds apart.
      for (int s = 0; s < mode.subsets; ++s) pbit[s * 2] = pbit[s * 2 + 1] = bits.take(1);
    }
    for (int e = 0; e < ends; ++e)
      for (int c = 0; c < 4; ++c) endpoint[e][c] = endpoint[e][c] << 1 | pbit[e];
    // The widths grow along with the values, or expand_bits would scale wrongly. An alpha width of
    // 0 stays 0, as it marks a mode without alpha.
    ++colour_bits;
    if (alpha_bits) ++alpha_bits;
  }
  for (int e = 0; e < ends; ++e) {
    for (int c = 0; c < 3; ++c) endpoint[e][c] = expand_bits(endpoint[e][c], colour_bits);
    // Without stored alpha the slot holds just 0 or a stray p-bit, so it is replaced by opaque
    // 255.
    endpoint[e][3] = alpha_bits ? expand_bits(endpoint[e][3], alpha_bits) : 255;
  }

  uint32_t subset_of[16];
  // 16 matches no texel, which leaves texel 0 as the only anchor unless the mode has more subsets.
  int anchor1 = 16, anchor2 = 16;
  if (mode.subsets == 2) {
    const uint32_t shape = kPartitions2[partition];
    for (int i = 0; i < 16; ++i) subset_of[i] = shape >> i & 1;
    anchor1 = kAnchor2[partition];
  } else if (mode.subsets == 3) {
    const uint32_t shape = kPartitions3[partition];
    for (int i = 0; i < 16; ++i) subset_of[i] = shape >> (2 * i) & 3;
    anchor1 = kAnchor3a[partition];
    anchor2 = kAnchor3b[partition];
  } else {
    for (int i = 0; i < 16; ++i) subset_of[i] = 0;
  }

  // Primary indices, then the second set of modes 4 and 5 (anchored at texel 0 only).
  uint32_t index[16], index2[16];
  for (int i = 0; i < 16; ++i) {
    const bool anchor = i == 0 || i == anchor1 || i == anchor2;
    index[i] = bits.take(anchor ? mode.index_bits - 1 : mode.index_bits);
  }
  // The second set begins only after all 16 primary indices, so the two loops cannot be merged.
  if (mode.index2_bits) {
    for (int i = 0; i < 16; ++i) index2[i] = bits.take(i == 0 ? mode.index2_bits - 1 : mode.index2_bits);
  }

  const uint8_t* colour_weights = weights_for(mode.index_bits);
  const uint8_t* alpha_weights = colour_weights;
  const uint32_t* colour_index = index;
  const uint32_t* alpha_index = index;
  if (mode.index2_bits) {
    alpha_index = index2;
    alpha_weights = weights_for(mode.index2_bits);
    // Only mode 4 has a selector bit. When set, colour uses the 3-bit indices and alpha the 2-bit
    // ones; each weight table must move together with its indices.
    if (selector) {
      std::swap(colour_index, alpha_index);
      std::swap(colour_weights, alpha_weights);
    }
  }

  for (int i = 0; i < 16; ++i) {
    const uint32_t* e0 = endpoint[subset_of[i] * 2];
    const uint32_t* e1 = endpoint[subset_of[i] * 2 + 1];
    const uint32_t wc = colour_weights[colour_index[i]], wa = alpha_weights[alpha_index[i]];
    uint32_t rgba[4] = {interpolate(e0[0], e1[0], wc), interpolate(e0[1], e1[1], wc),
                        interpolate(e0[2], e1[2], wc), interpolate(e0[3], e1[3], wa)};
    // Rotation 1, 2 or 3 exchanges alpha with red, green or blue. It comes after interpolation
    // because the separate alpha index belongs to the stored channel, not to the one shown.
    if (rotation) std::swap(rgba[3], rgba[rotation - 1]);
    tile[i] = pack_argb(rgba[0], rgba[1], rgba[2], rgba[3]);
  }
}

void textures_bc1_image(const uint8_t* blocks, int width, int height, uint32_t* out) {
  decode_image<8>(blocks, width, height, out, textures_bc1_block);
}

void textures_bc3_image(const uint8_t* blocks, int width, int height, uint32_t* out) {
  // The colour half has to go first: textures_bc1_block writes whole texels with alpha 255, and
  // the alpha decoder then replaces that lane. In the other order the alpha would be lost.
  decode_image<16>(blocks, width, height, out, [](const uint8_t* block, uint32_t* tile) {
    textures_bc1_block(block + 8, tile);
    textures_bc_alpha_block(block, tile, 24);
  });
}

void textures_bc4_image(const uint8_t* blocks, int width, int height, uint32_t* out) {
  decode_image<8>(blocks, width, height, out, bc4_block);
}

void textures_bc5_image(const uint8_t* blocks, int width, int height, uint32_t* out) {
  decode_image<16>(blocks, width, height, out, bc5_block);
}

void textures_bc6h_image(const uint8_t* blocks, int width, int height, uint32_t* out) {
  decode_image<16>(blocks, width, height, out, textures_bc6h_block);
}

void textures_bc7_image(const uint8_t* blocks, int width, int height, uint32_t* out) {
  decode_image<16>(blocks, width, height, out, textures_bc7_block);
}

std::int32_t textures_decode_bcn(std::int32_t format, const uint8_t* blocks, int width, int height,
                                 uint32_t* out) {
  // Zero for an empty or negative size, so neither the fill nor the swap loop below touches out.
  const std::size_t texels =
      width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0;
  switch (format) {
    case TEXTURES_BCN_BC1: textures_bc1_image(blocks, width, height, out); break;
    case TEXTURES_BCN_BC2:
      // Already red-lowest: no swap.
      decode_image<16>(blocks, width, height, out, textures_bc2_block);
      return 1;
    case TEXTURES_BCN_BC3: textures_bc3_image(blocks, width, height, out); break;
    case TEXTURES_BCN_BC4: textures_bc4_image(blocks, width, height, out); break;
    case TEXTURES_BCN_BC5: textures_bc5_image(blocks, width, height, out); break;
    case TEXTURES_BCN_BC7: textures_bc7_image(blocks, width, height, out); break;
    case TEXTURES_BCN_BC6H: textures_bc6h_image(blocks, width, height, out); break;
    default:
      if (texels) std::memset(out, 0, texels * sizeof *out);
      return 0;
  }
  // 0xAARRGGBB to red in the lowest byte.
  for (std::size_t i = 0; i < texels; ++i) {
    const uint32_t v = out[i];
    // Alpha and green stay in place while red and blue trade lanes: 0xFF112233 becomes 0xFF332211.
    out[i] = (v & 0xFF00FF00u) | (v >> 16 & 0xFFu) | (v & 0xFFu) << 16;
  }
  return 1;
}
