/*
 * Checks the block decoder textures_decode_bcn on its own, without a reference decoder. A table of
 * single blocks pins exact texel values, with one generated test per row. The remaining tests
 * cover unknown format codes, images whose size is not a multiple of four, and concurrent decoding
 * of separate row bands. Those last two fill blocks with seeded random bytes and compare one
 * decode with another, so they prove consistency, while the table proves the values.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "texdec/bcn.h"

namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// Red sits in the lowest byte and alpha in the highest, so 0xFF5500AA unpacks to (170, 0, 85,
// 255).
Rgba unpack(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The int casts make the channels print as numbers, since a uint8_t would stream as a character.
// GoogleTest picks this operator up when it prints a failed comparison.
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << '(' << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ')';
}

constexpr int kAllTexels = -1;

struct EdgeCase {
  const char* name;
  std::int32_t format;
  // Bytes a row leaves out are zero-filled, so a BC1 row that gives only its four endpoint bytes
  // has index 0 in every texel. The 8-byte formats use just the first half.
  std::array<std::uint8_t, 16> block;
  // Otherwise a row-major index into the 4x4 block, so 1 is the texel to the right of the top-left
  // one.
  int texel;  // kAllTexels: every texel of the block
  Rgba expected;
};

// Hand-built blocks with the values each format's rule gives.
const EdgeCase kEdgeCases[] = {
    // c0 = 0xF800 red, c1 = 0x001F blue, every index 2: (2 x 255 + 0) / 3 and (0 + 255) / 3.
    {"Bc1FourColourThirdIsTwoThirdsTowardsC0", TEXTURES_BCN_BC1,
     {0x00, 0xF8, 0x1F, 0x00, 0xAA, 0xAA, 0xAA, 0xAA}, kAllTexels, {170, 0, 85, 255}},
    {"Bc1EqualEndpointsIndex3IsOpaqueBlack", TEXTURES_BCN_BC1,
     {0x34, 0x12, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF}, kAllTexels, {0, 0, 0, 255}},
    {"Bc1GreenSixBits32ReplicatesTo130", TEXTURES_BCN_BC1, {0x00, 0x04, 0x00, 0x04}, 0, {0, 130, 0, 255}},
    // Colour half c0 = 0x001F blue < c1 = 0xF800 red; texel 0 index 2, texel 1 index 3.
    {"Bc3ThreeColourMidpoint", TEXTURES_BCN_BC3,
     {0x80, 0x00, 0, 0, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0xF8, 0x0E}, 0, {127, 0, 127, 128}},
    {"Bc3ThreeColourIndex3IsOpaqueColourBlack", TEXTURES_BCN_BC3,
     {0x80, 0x00, 0, 0, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0xF8, 0x0E}, 1, {0, 0, 0, 128}},
    // The same colour half in BC2 keeps four colours.
    {"Bc2SameColourHalfIndex2UsesFourColours", TEXTURES_BCN_BC2,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00, 0xF8, 0x0E}, 0, {85, 0, 170, 255}},
    {"Bc2SameColourHalfIndex3UsesFourColours", TEXTURES_BCN_BC2,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x00, 0xF8, 0x0E}, 1, {170, 0, 85, 255}},
    {"Bc2PureGreenScalesTo255", TEXTURES_BCN_BC2, {0x12, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x07}, 0, {0, 255, 0, 34}},
    {"Bc2AlphaHighNibbleIsOddTexel", TEXTURES_BCN_BC2, {0x12, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x07}, 1, {0, 255, 0, 17}},
    // c0 = 0x2010: r5 = 4 scales to 32 and b5 = 16 to 131 (replication would give 33 and 132).
    {"Bc2RedAndBlueScaleBy255Over31", TEXTURES_BCN_BC2, {0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x20}, 0, {32, 0, 131, 0}},
    {"Bc2GreenSixBits32ScalesTo129", TEXTURES_BCN_BC2, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04}, 0, {0, 129, 0, 0}},
    // a0 = 255 > a1 = 0: texel 0 value 2, texel 1 value 7.
    {"AlphaEightValuesSecondIs218", TEXTURES_BCN_BC4, {255, 0, 0x3A}, 0, {218, 0, 0, 255}},
    {"AlphaEightValuesLastIs36", TEXTURES_BCN_BC4, {255, 0, 0x3A}, 1, {36, 0, 0, 255}},
    // a0 = 0 <= a1 = 255: texels 0, 1, 2 take values 2, 6, 7.
    {"AlphaSixValuesSecondIs51", TEXTURES_BCN_BC4, {0, 255, 0xF2, 0x01}, 0, {51, 0, 0, 255}},
    {"AlphaSixValuesValue6IsZero", TEXTURES_BCN_BC4, {0, 255, 0xF2, 0x01}, 1, {0, 0, 0, 255}},
    {"AlphaSixValuesValue7Is255", TEXTURES_BCN_BC4, {0, 255, 0xF2, 0x01}, 2, {255, 0, 0, 255}},
    {"Bc4Value200IsRedOnly", TEXTURES_BCN_BC4, {200, 0}, kAllTexels, {200, 0, 0, 255}},
    {"Bc5FirstHalfRedSecondGreen", TEXTURES_BCN_BC5, {10, 0, 0, 0, 0, 0, 0, 0, 20, 0}, kAllTexels,
     {10, 20, 0, 255}},
    {"Bc7AllZeroBytesIsTransparentBlack", TEXTURES_BCN_BC7, {}, kAllTexels, {0, 0, 0, 0}},
    // Reserved mode 10011: transparent black, as BC7's modeless blocks.
    {"Bc6hReservedMode19IsTransparentBlack", TEXTURES_BCN_BC6H, {0x13, 0xFF, 0xFF, 0xFF}, kAllTexels,
     {0, 0, 0, 0}},
};

class BcnEdgeCase : public testing::TestWithParam<EdgeCase> {};

TEST_P(BcnEdgeCase, DecodesToTheFormatsValue) {
  const EdgeCase& c = GetParam();
  // The filler unpacks to (239, 190, 173, 222), which no row expects, so a texel the decoder fails
  // to write cannot pass, even in the rows that expect all zeros.
  std::vector<std::uint32_t> out(16, 0xDEADBEEFu);
  ASSERT_EQ(textures_decode_bcn(c.format, c.block.data(), 4, 4, out.data()), 1);
  for (int i = 0; i < 16; ++i) {
    if (c.texel != kAllTexels && c.texel != i) continue;
    EXPECT_EQ(unpack(out[i]), c.expected) << "texel " << i;
  }
}

// The row's name becomes part of the test name, so it must be unique in the table and hold only
// characters GoogleTest accepts there, which excludes spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Table, BcnEdgeCase, testing::ValuesIn(kEdgeCases),
                         [](const testing::TestParamInfo<EdgeCase>& info) { return info.param.name; });

constexpr std::int32_t kFormats[] = {TEXTURES_BCN_BC1, TEXTURES_BCN_BC2, TEXTURES_BCN_BC3, TEXTURES_BCN_BC4,
                                     TEXTURES_BCN_BC5, TEXTURES_BCN_BC7, TEXTURES_BCN_BC6H};

std::size_t block_bytes(std::int32_t format) {
  return format == TEXTURES_BCN_BC1 || format == TEXTURES_BCN_BC4 ? 8 : 16;
}

// mt19937's sequence is fixed by the C++ standard, so a given seed yields the same bytes on every
// platform and a failure can be reproduced.
std::vector<std::uint8_t> random_blocks(std::size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> data(bytes);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

TEST(BcnDecode, UnknownFormatCodesZeroTheImageAndReturn0) {
  // A 7x5 image covers 2x2 blocks, so four blocks of the larger 16-byte size are enough input
  // whichever block size is assumed.
  const std::vector<std::uint8_t> blocks(16 * 4, 0x5A);
  for (std::int32_t format : {9, 1, 0, -1}) {
    std::vector<std::uint32_t> out(7 * 5, 0xDEADBEEFu);
    EXPECT_EQ(textures_decode_bcn(format, blocks.data(), 7, 5, out.data()), 0) << format;
    for (std::uint32_t v : out) ASSERT_EQ(v, 0u) << format;
  }
}

// A clipped image is the top-left corner of the whole blocks' decode, and
// nothing lands past its own texels (the buffers are exactly sized for ASan).
TEST(BcnDecode, ClipsPartialBlocksAtTheRightAndBottomEdges) {
  struct Size {
    int width, height;
  };
  for (std::int32_t format : kFormats) {
    for (Size size : {Size{6, 6}, Size{1, 1}, Size{5, 7}, Size{8, 3}}) {
      // Rounds up to whole blocks: 5x7 needs 2 across and 2 down, 8x3 needs 2 across and 1 down.
      const int across = (size.width + 3) / 4, down = (size.height + 3) / 4;
      const auto blocks = random_blocks(block_bytes(format) * across * down, 7u + format);
      std::vector<std::uint32_t> whole(16 * across * down);
      ASSERT_EQ(textures_decode_bcn(format, blocks.data(), across * 4, down * 4, whole.data()), 1);
      std::vector<std::uint32_t> clipped(size.width * size.height);
      ASSERT_EQ(textures_decode_bcn(format, blocks.data(), size.width, size.height, clipped.data()), 1);
      // The two images have different strides. At 6x6, texel (0, 1) is element 6 of the clipped
      // image but element 8 of the whole one, whose rows are 8 texels wide.
      for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
          ASSERT_EQ(clipped[y * size.width + x], whole[y * across * 4 + x])
              << "format " << format << ' ' << size.width << 'x' << size.height << " at " << x << ',' << y;
    }
  }
}

// The decode pool hands each thread a band of block rows as its own sub-image.
TEST(BcnDecode, RowBandsOnThreadsMatchTheWholeImage) {
  // Each band is 24 / 3 = 8 texel rows. That height must stay a multiple of 4, or a band would
  // begin inside a block. The width of 30 is deliberately not a multiple, so every band also clips
  // its last block column.
  constexpr int kWidth = 30, kHeight = 24, kBands = 3, kBandRows = kHeight / kBands;
  constexpr int kAcross = (kWidth + 3) / 4;
  for (std::int32_t format : kFormats) {
    const std::size_t row_bytes = block_bytes(format) * kAcross;
    const auto blocks = random_blocks(row_bytes * (kHeight / 4), 99u + format);
    std::vector<std::uint32_t> whole(kWidth * kHeight), banded(kWidth * kHeight);
    textures_decode_bcn(format, blocks.data(), kWidth, kHeight, whole.data());
    std::vector<std::thread> threads;
    for (int band = 0; band < kBands; ++band) {
      // The band number is captured by value because the loop changes it while threads run. The
      // rest is captured by reference, and the threads write disjoint ranges of 8 x 30 = 240
      // texels, so they need no lock.
      threads.emplace_back([&, band] {
        // Band 1 starts at block row 1 x 8 / 4 = 2 in the input and at texel 240 in the output.
        textures_decode_bcn(format, blocks.data() + row_bytes * (band * kBandRows / 4), kWidth, kBandRows,
                            banded.data() + band * kBandRows * kWidth);
      });
    }
    // Joining must come before the comparison reads the output, and before the vector is
    // destroyed, as destroying a joinable thread terminates the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(banded, whole) << "format " << format;
  }
}

}  // namespace
