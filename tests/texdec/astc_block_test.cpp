// Hand-built blocks for the decoder's edge cases. Each block is also decoded
// by the driver, so a case that is wrong about the format shows up here and
// not only in the expectation written beside it.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <stdexcept>

#include "texdec/astc.h"
#include "texdec/astc_fixture.h"

namespace {

using astctest::Footprint;
using astctest::kMagenta;

// A block built field by field: fields count from bit 0 upwards, the weight
// stream from bit 127 downwards.
struct Block {
  std::array<std::uint8_t, 16> bytes{};
  Block& put(int pos, int n, std::uint64_t v) {
    for (int i = 0; i < n; ++i) {
      if ((v >> i) & 1) bytes[(pos + i) / 8] |= static_cast<std::uint8_t>(1 << ((pos + i) % 8));
    }
    return *this;
  }
  Block& weights(int pos, int n, std::uint64_t v) {
    for (int i = 0; i < n; ++i) {
      const int bit = 127 - pos - i;
      if ((v >> i) & 1) bytes[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
    }
    return *this;
  }
};

// Block-mode fields (bits 0-10) for the grid layouts used here; `r` is the
// 3-bit weight range code (2: range 2, 3: 3, 4: 4, 5: 5, 6: 6, 7: 8).
unsigned mode_b4(int gw, int gh, unsigned r, bool dual = false) {  // gw 4..7, gh 2..5
  return (r >> 1) | (r & 1) << 4 | (gh - 2) << 5 | (gw - 4) << 7 | unsigned{dual} << 10;
}
unsigned mode_b8(int gw, int gh, unsigned r) {  // gw 8..11, gh 2..5
  return (r >> 1) | 1 << 2 | (r & 1) << 4 | (gh - 2) << 5 | (gw - 8) << 7;
}
unsigned mode_b2(int gw, int gh, unsigned r) {  // gw 2..3, gh 2..5
  return (r >> 1) | 3 << 2 | (r & 1) << 4 | (gh - 2) << 5 | (gw - 2) << 7 | 1 << 8;
}
unsigned mode_a6(int gw, int gh, unsigned r) {  // gw 6..9, gh 6..9, no dual plane
  return (r >> 1) << 2 | (r & 1) << 4 | (gw - 6) << 5 | 2 << 7 | (gh - 6) << 9;
}

// One partition with endpoint mode `cem` and 8-bit colour values from bit 17.
Block single(unsigned mode, unsigned cem, std::initializer_list<unsigned> values) {
  Block b;
  b.put(0, 11, mode).put(13, 4, cem);
  int pos = 17;
  for (unsigned v : values) b.put(pos, 8, v), pos += 8;
  return b;
}

std::vector<std::uint32_t> ours(const Footprint& fp, const Block& b) {
  std::vector<std::uint32_t> tile(kAstcMaxTexels, 0);
  textures_astc_decode_block(b.bytes.data(), fp.w, fp.h, tile.data());
  tile.resize(static_cast<std::size_t>(fp.w) * fp.h);
  return tile;
}

std::vector<std::uint32_t> driver(const Footprint& fp, const Block& b) {
  std::vector<std::uint32_t> tile;
  astctest::driver_decode(fp, std::vector<std::uint8_t>(b.bytes.begin(), b.bytes.end()), fp.w, fp.h, tile);
  return tile;
}

std::uint32_t rgba(unsigned r, unsigned g, unsigned b, unsigned a) { return r | g << 8 | b << 16 | a << 24; }

bool all_magenta(const std::vector<std::uint32_t>& tile) {
  for (std::uint32_t t : tile) {
    if (t != kMagenta) return false;
  }
  return true;
}

const Footprint& footprint(int w, int h) {
  for (const Footprint& fp : astctest::kFootprints) {
    if (fp.w == w && fp.h == h) return fp;
  }
  throw std::invalid_argument("no such footprint");
}

struct ErrorCase {
  const char* name;
  int w, h;
  Block block;
  bool error;  // expected magenta tile
};

// Pairs of blocks that differ in the one field that makes the error.
std::vector<ErrorCase> error_cases() {
  const Block grey = single(mode_b4(4, 4, 4), 0, {10, 200});  // 4x4 grid of 2-bit weights
  Block three;  // three partitions in mode 0: 6 colour values from bit 29
  three.put(0, 11, mode_b4(4, 4, 2, true)).put(11, 2, 2).put(29, 48, 0x605040302010);
  Block four = three;
  four.put(11, 2, 3);
  Block many_values;  // three partitions all in endpoint mode 12: 24 values
  many_values.put(0, 11, mode_b4(4, 4, 4)).put(11, 2, 2).put(23, 6, 12 << 2);
  Block enough_values;  // three partitions in mode 8: 18 values
  enough_values.put(0, 11, mode_b4(4, 4, 4)).put(11, 2, 2).put(23, 6, 8 << 2);
  return {
      {"ModeBitsAllZeroIsReserved", 4, 4, single(0, 0, {10, 200}), true},
      {"WeightRangeCode1IsReserved", 6, 6, single(0x010, 0, {10, 200}), true},
      {"ModeBits7And8Set5And6AtLeast2IsReserved", 12, 12, single(0x1C4, 0, {10, 200}), true},
      {"GridOf6x4FitsA6x6Block", 6, 6, single(mode_b4(6, 4, 4), 0, {10, 200}), false},
      {"GridOf6x4IsWiderThanA4x4Block", 4, 4, single(mode_b4(6, 4, 4), 0, {10, 200}), true},
      {"GridOf9x9Has81Weights", 12, 12, single(mode_a6(9, 9, 2), 0, {10, 200}), true},
      {"GridOf7x5At1BitIs35Bits", 8, 8, single(mode_b4(7, 5, 2), 0, {10, 200}), false},
      {"GridOf7x5WithDualPlaneHas70Weights", 8, 8, single(mode_b4(7, 5, 2, true), 0, {10, 200}), true},
      {"GridOf2x2At1BitIsBelow24Bits", 4, 4, single(mode_b2(2, 2, 2), 0, {10, 200}), true},
      {"GridOf8x8At2BitsIsAbove96Bits", 8, 8, single(mode_a6(8, 8, 4), 0, {10, 200}), true},
      {"ThreePartitionsWithDualPlaneDecode", 8, 8, three, false},
      {"FourPartitionsWithDualPlane", 8, 8, four, true},
      {"EighteenColourValuesDecode", 6, 6, enough_values, false},
      {"TwentyFourColourValues", 6, 6, many_values, true},
      // 40 quint weights take 94 bits, leaving 17 for the colour values: 6
      // values fit at range 6, 8 values only at range 4, which has no
      // colour unquantization.
      {"SixColourValuesAtRange6Decode", 8, 8, single(mode_b8(8, 5, 5), 8, {}), false},
      {"EightColourValuesBelowRange6", 8, 8, single(mode_b8(8, 5, 5), 12, {}), true},
      {"GreyBlockDecodes", 4, 4, grey, false},
  };
}

TEST(AstcBlock, ErrorConditionsGiveMagentaLikeTheDriver) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    const Footprint& fp = footprint(c.w, c.h);
    const std::vector<std::uint32_t> tile = ours(fp, c.block);
    EXPECT_EQ(all_magenta(tile), c.error);
    EXPECT_EQ(tile, driver(fp, c.block));
  }
}

// The standard's example void extent; the extents are all ones.
TEST(AstcBlock, VoidExtentFillsEveryFootprintWithTheTopBytes) {
  Block b;
  b.put(0, 9, 0x1FC).put(10, 54, ~0ull).put(64, 16, 0xFFFF).put(80, 16, 0x8000).put(96, 16, 0x00FF);
  b.put(112, 16, 0x1234);
  for (const Footprint& fp : astctest::kFootprints) {
    const std::vector<std::uint32_t> tile = ours(fp, b);
    EXPECT_EQ(tile, std::vector<std::uint32_t>(tile.size(), rgba(255, 128, 0, 18))) << fp.w << "x" << fp.h;
    EXPECT_EQ(tile, driver(fp, b)) << fp.w << "x" << fp.h;
  }
}

// Bits 10-63 are not examined: reserved bits clear, inverted extents, and the
// HDR flag all still give the constant colour (see known_divergence).
TEST(AstcBlock, VoidExtentIgnoresReservedBitsExtentsAndTheHdrFlag) {
  for (std::uint64_t middle : {0ull, 0x123456789ABull, ~0ull}) {
    Block b;
    b.put(0, 9, 0x1FC).put(9, 55, middle).put(64, 16, 0x01FF).put(80, 16, 0xFF00).put(112, 16, 0x80FF);
    EXPECT_EQ(ours(footprint(6, 6), b), std::vector<std::uint32_t>(36, rgba(1, 255, 0, 128))) << middle;
  }
}

// (0 x 257 x 32 + 255 x 257 x 32 + 32) >> 6 = 32768 -> 128.
TEST(AstcBlock, MidpointWeightBetween0And255GivesByte128) {
  Block b = single(mode_b4(4, 4, 3), 0, {0, 255});  // 16 trit weights, 26 bits
  // Five trits of 1 pack into 0xB5; the 16th trit alone into 01.
  b.weights(0, 8, 0xB5).weights(8, 8, 0xB5).weights(16, 8, 0xB5).weights(24, 2, 1);
  const Footprint& fp = footprint(4, 4);
  EXPECT_EQ(ours(fp, b), std::vector<std::uint32_t>(16, rgba(128, 128, 128, 255)));
  EXPECT_EQ(ours(fp, b), driver(fp, b));
}

// Partition 0 in luminance mode 0 at 77 with zero weights; partition 1 in
// HDR mode 7 (class 1, mode bits 3: field 0b001001 and extra bits 0b11).
TEST(AstcBlock, HdrEndpointModeMakesOnlyItsPartitionMagenta) {
  const Footprint& fp = footprint(6, 6);
  int split = 0;
  for (unsigned index = 0; index < 32; ++index) {
    Block b;
    b.put(0, 11, mode_b4(4, 4, 4)).put(11, 2, 1).put(13, 10, index).put(23, 6, 0b001001);
    b.weights(32, 2, 0b11);  // the extra endpoint-mode bits sit below the 32 weight bits
    b.put(29, 8, 77).put(37, 8, 77).put(45, 32, 0x11223344);
    const std::vector<std::uint32_t> tile = ours(fp, b);
    std::set<std::uint32_t> colours(tile.begin(), tile.end());
    colours.erase(rgba(77, 77, 77, 255));
    colours.erase(kMagenta);
    EXPECT_TRUE(colours.empty()) << index;
    split += std::set<std::uint32_t>(tile.begin(), tile.end()).size() == 2;
    EXPECT_EQ(tile, driver(fp, b)) << index;
  }
  EXPECT_GT(split, 10);
}

// Two partitions in mode 0, black and white: the tile is the partition map.
Block partition_map_block(unsigned index) {
  Block b;
  b.put(0, 11, mode_b4(4, 4, 4)).put(11, 2, 1).put(13, 10, index);
  return b.put(29, 8, 0).put(37, 8, 0).put(45, 8, 255).put(53, 8, 255);
}

// Blocks under 31 texels select partitions at doubled coordinates: a 5x4
// block reads the map of a 10x8 block at even texels, a 6x6 block the map of
// a 12x12 block at the same texels.
TEST(AstcBlock, SmallBlocksSelectPartitionsAtDoubledCoordinates) {
  int split = 0;
  for (unsigned index = 0; index < 1024; index += 7) {
    const Block b = partition_map_block(index);
    const std::vector<std::uint32_t> small = ours(footprint(5, 4), b), wide = ours(footprint(10, 8), b);
    const std::vector<std::uint32_t> six = ours(footprint(6, 6), b), twelve = ours(footprint(12, 12), b);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 5; ++x) ASSERT_EQ(small[y * 5 + x], wide[2 * y * 10 + 2 * x]) << index;
    }
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 6; ++x) ASSERT_EQ(six[y * 6 + x], twelve[y * 12 + x]) << index;
    }
    split += std::set<std::uint32_t>(small.begin(), small.end()).size() == 2;
  }
  EXPECT_GT(split, 50);  // most maps split the block
  EXPECT_EQ(ours(footprint(5, 4), partition_map_block(300)), driver(footprint(5, 4), partition_map_block(300)));
}

// Out-of-range block dimensions must not write a tile of that size.
TEST(AstcBlock, BlockDimensionsOutside4To12WriteNothing) {
  const Block b = single(mode_b4(4, 4, 4), 0, {10, 200});
  for (auto [w, h] : {std::pair{3, 4}, {4, 3}, {13, 12}, {12, 13}, {0, 0}, {-4, 4}, {64, 64}}) {
    std::vector<std::uint32_t> out(64 * 64, 0x5A5A5A5A);
    textures_astc_decode_block(b.bytes.data(), w, h, out.data());
    textures_astc_decode_rows(b.bytes.data(), 8, 8, w, h, out.data(), 0, 4);
    EXPECT_EQ(out, std::vector<std::uint32_t>(64 * 64, 0x5A5A5A5A)) << w << "x" << h;
  }
}

}  // namespace
