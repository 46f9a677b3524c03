// BCn decoding compared texel for texel with independent decoders: libsquish
// for BC1-BC3 and the OpenGL driver (Mesa) for every format, BC1-BC3 in the
// S3TC formats the renderer hands it.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>
#include <squish.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "texdec/bcn.h"
#include "texdec/gl_readback.h"

namespace {

enum class Reference { Squish, Mesa };

// Per channel: how far this decoder may be from the reference at one texel;
// kNotCompared leaves the channel out.
constexpr int kNotCompared = -1;
struct Allowance {
  int channel[4];
};

std::uint32_t colour_endpoint(const std::uint8_t* colour_half, int which) {
  return static_cast<std::uint32_t>(colour_half[which * 2] | colour_half[which * 2 + 1] << 8);
}

std::uint32_t two_bit_index(const std::uint8_t* colour_half, int texel) {
  return colour_half[4 + texel / 4] >> (2 * (texel % 4)) & 3;
}

std::uint32_t three_bit_index(const std::uint8_t* alpha_block, int texel) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 2; --i) bits = bits << 8 | alpha_block[i];
  return static_cast<std::uint32_t>(bits >> (3 * texel) & 7);
}

// The 5-bit BC6H mode codes 10011, 10111, 11011 and 11111 are reserved.
bool bc6h_mode_is_reserved(std::uint8_t first_byte) {
  const unsigned code = first_byte & 31u;
  return (code & 3u) == 3 && (code >> 2) >= 4;
}

// BC2's channel expansion by scaling agrees with bit replication for some
// values only; where either endpoint differs the texel may be one off.
bool bc2_expansions_agree(std::uint32_t c, int channel) {
  const int bits = channel == 1 ? 6 : 5;
  const int shift = channel == 0 ? 11 : channel == 1 ? 5 : 0;
  const std::uint32_t v = c >> shift & ((1u << bits) - 1);
  const std::uint32_t replicated = v << (8 - bits) | v >> (2 * bits - 8);
  return replicated == v * 255 / ((1u << bits) - 1);
}

// The one place that lists where this decoder departs from the references,
// each by design:
// - BC1 three-colour index 3 is opaque black; libsquish and the driver's
//   GL_COMPRESSED_RGBA_S3TC_DXT1_EXT make it (0, 0, 0, 0).
// - BC2 expands colours by x255/31 (x255/63) scaling; libsquish and the
//   driver replicate bits, so a channel may be one off (two from the driver
//   on an interpolated index, where its rounding adds one more).
// - BC3 honours BC1's three-colour mode; libsquish and the driver's
//   GL_COMPRESSED_RGBA_S3TC_DXT5_EXT always use four colours, so indices 2
//   and 3 of a block with c0 <= c1 differ (the driver gives (84, 0, 170) and
//   (169, 0, 85) for blue/red endpoints, this decoder the midpoint and black).
// - The driver rounds BC1-BC3's interpolated colours its own way: up to one
//   from this decoder on indices 2 and 3 (endpoints exact); BC3's alpha
//   takes its BC4 lerp (below).
// No format code routes BC1-BC3 to this decoder today, so no frame shows it.
// - Mesa interpolates BC4/BC5 values with an approximating lerp that lands up
//   to one from the rounded value, so up to two from this decoder's truncation
//   (exact on endpoints and the 0/255 constants).
// - BC6H's reserved modes give transparent black; Mesa gives opaque black.
// BC6H otherwise and BC7 match Mesa exactly.
Allowance known_divergence(Reference ref, std::int32_t format, const std::uint8_t* block, int texel) {
  Allowance exact{{0, 0, 0, 0}};
  const bool bc1_to_3 = format == TEXTURES_BCN_BC1 || format == TEXTURES_BCN_BC2 || format == TEXTURES_BCN_BC3;
  if (ref == Reference::Squish || (ref == Reference::Mesa && bc1_to_3)) {
    const std::uint8_t* colour = format == TEXTURES_BCN_BC1 ? block : block + 8;
    const bool three_colour = colour_endpoint(colour, 0) <= colour_endpoint(colour, 1);
    const std::uint32_t index = two_bit_index(colour, texel);
    if (format == TEXTURES_BCN_BC1 && three_colour && index == 3) return {{0, 0, 0, kNotCompared}};
    // BC3's alpha from the driver: its lerp, as for BC4 below.
    if (ref == Reference::Mesa && format == TEXTURES_BCN_BC3) {
      const std::uint32_t a = three_bit_index(block, texel);
      if (a >= 2 && !(block[0] <= block[1] && a >= 6)) exact.channel[3] = 2;
    }
    if (format == TEXTURES_BCN_BC3 && three_colour && index >= 2)
      return {{kNotCompared, kNotCompared, kNotCompared, exact.channel[3]}};
    if (ref == Reference::Mesa && index >= 2)
      for (int c = 0; c < 3; ++c) exact.channel[c] = 1;
    if (format == TEXTURES_BCN_BC2) {
      for (int c = 0; c < 3; ++c)
        if (!bc2_expansions_agree(colour_endpoint(colour, 0), c) || !bc2_expansions_agree(colour_endpoint(colour, 1), c))
          exact.channel[c] += 1;  // with the driver's rounding above, up to two
    }
    return exact;
  }
  if (format == TEXTURES_BCN_BC4 || format == TEXTURES_BCN_BC5) {
    for (int lane = 0; lane < (format == TEXTURES_BCN_BC5 ? 2 : 1); ++lane) {
      const std::uint8_t* alpha = block + lane * 8;
      const std::uint32_t index = three_bit_index(alpha, texel);
      const bool constant = alpha[0] <= alpha[1] && index >= 6;
      if (index >= 2 && !constant) exact.channel[lane] = 2;
    }
    return exact;
  }
  if (format == TEXTURES_BCN_BC6H && bc6h_mode_is_reserved(block[0])) return {{0, 0, 0, kNotCompared}};
  return exact;
}

struct Image {
  std::int32_t format;
  int width, height;  // in texels, whole blocks
  std::vector<std::uint8_t> blocks;

  std::size_t block_bytes() const { return format == TEXTURES_BCN_BC1 || format == TEXTURES_BCN_BC4 ? 8 : 16; }
  const std::uint8_t* block_at(int x, int y) const {
    return blocks.data() + (static_cast<std::size_t>(y / 4) * (width / 4) + x / 4) * block_bytes();
  }
};

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

// Compares our decode of `image` with the reference's RGBA bytes; reports the
// first few texels outside the allowance with their blocks.
void expect_matches(Reference ref, const Image& image, const std::vector<std::uint8_t>& reference) {
  std::vector<std::uint32_t> ours(static_cast<std::size_t>(image.width) * image.height);
  ASSERT_EQ(textures_decode_bcn(image.format, image.blocks.data(), image.width, image.height, ours.data()), 1);
  ASSERT_EQ(reference.size(), ours.size() * 4);
  int failures = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * image.width + x;
      const std::uint8_t* block = image.block_at(x, y);
      const Allowance allowed = known_divergence(ref, image.format, block, (y % 4) * 4 + x % 4);
      for (int c = 0; c < 4; ++c) {
        const int got = ours[i] >> (8 * c) & 0xFF, want = reference[i * 4 + c];
        if (allowed.channel[c] == kNotCompared || std::abs(got - want) <= allowed.channel[c]) continue;
        if (++failures <= 8) {
          ADD_FAILURE() << "format " << image.format << " texel (" << x % 4 << ',' << y % 4 << ") channel " << c
                        << ": ours " << got << ", reference " << want << ", block "
                        << hex(block, image.block_bytes());
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

Image random_image(std::int32_t format, int blocks_across, int blocks_down, unsigned seed) {
  Image image{format, blocks_across * 4, blocks_down * 4, {}};
  std::mt19937 rng(seed);
  image.blocks.resize(image.block_bytes() * blocks_across * blocks_down);
  for (auto& b : image.blocks) b = static_cast<std::uint8_t>(rng());
  return image;
}

// ---- libsquish ------------------------------------------------------------

std::vector<std::uint8_t> squish_decode(const Image& image, int flags) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(image.width) * image.height * 4);
  squish::DecompressImage(rgba.data(), image.width, image.height, image.blocks.data(), flags);
  return rgba;
}

struct SquishCase {
  const char* name;
  std::int32_t format;
  int flags;
};

class BcnAgainstSquish : public testing::TestWithParam<SquishCase> {};

TEST_P(BcnAgainstSquish, RandomBlocksMatch) {
  const SquishCase& c = GetParam();
  Image image = random_image(c.format, 64, 64, 1234u + c.format);
  // Equal endpoints, both orders of a pair, and the extremes turn up rarely at random.
  std::uint8_t* colour = image.blocks.data() + (c.format == TEXTURES_BCN_BC1 ? 0 : 8);
  colour[0] = colour[2] = 0x00;
  colour[1] = colour[3] = 0x04;
  colour += image.block_bytes();
  colour[0] = colour[1] = 0xFF;
  colour[2] = colour[3] = 0x00;
  expect_matches(Reference::Squish, image, squish_decode(image, c.flags));
}

INSTANTIATE_TEST_SUITE_P(Formats, BcnAgainstSquish,
                         testing::Values(SquishCase{"Bc1", TEXTURES_BCN_BC1, squish::kDxt1},
                                         SquishCase{"Bc2", TEXTURES_BCN_BC2, squish::kDxt3},
                                         SquishCase{"Bc3", TEXTURES_BCN_BC3, squish::kDxt5}),
                         [](const testing::TestParamInfo<SquishCase>& info) { return info.param.name; });

// ---- Mesa -----------------------------------------------------------------

void expect_matches_mesa(const Image& image, unsigned internal_format) {
  std::vector<std::uint8_t> rgba;
  ASSERT_TRUE(testgl::decode_compressed(internal_format, image.blocks.data(), image.blocks.size(), image.width,
                                        image.height, rgba));
  expect_matches(Reference::Mesa, image, rgba);
}

// Every endpoint pair, each with all eight indices.
TEST(BcnAgainstMesa, Bc4EveryEndpointPair) {
  Image image{TEXTURES_BCN_BC4, 256 * 4, 256 * 4, {}};
  std::uint64_t indices = 0;
  for (int t = 0; t < 16; ++t) indices |= static_cast<std::uint64_t>(t & 7) << (3 * t);
  for (int a0 = 0; a0 < 256; ++a0) {
    for (int a1 = 0; a1 < 256; ++a1) {
      image.blocks.push_back(static_cast<std::uint8_t>(a0));
      image.blocks.push_back(static_cast<std::uint8_t>(a1));
      for (int i = 0; i < 6; ++i) image.blocks.push_back(static_cast<std::uint8_t>(indices >> (8 * i)));
    }
  }
  expect_matches_mesa(image, GL_COMPRESSED_RED_RGTC1);
}

TEST(BcnAgainstMesa, Bc5RandomBlocks) {
  expect_matches_mesa(random_image(TEXTURES_BCN_BC5, 64, 64, 51), GL_COMPRESSED_RG_RGTC2);
}

// Each BC7 mode (and the modeless all-zero low byte) forced onto random blocks.
TEST(BcnAgainstMesa, Bc7RandomBlocksOfEveryMode) {
  for (int mode = 0; mode <= 8; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Image image = random_image(TEXTURES_BCN_BC7, 64, 32, 700u + mode);
    for (std::size_t b = 0; b < image.blocks.size(); b += 16) {
      std::uint8_t& low = image.blocks[b];
      low = mode == 8 ? 0 : static_cast<std::uint8_t>((low & ~((2u << mode) - 1)) | 1u << mode);
    }
    expect_matches_mesa(image, GL_COMPRESSED_RGBA_BPTC_UNORM);
  }
}

// Every 2- and 5-bit BC6H mode code, the reserved ones included, on random blocks.
TEST(BcnAgainstMesa, Bc6hRandomBlocksOfEveryModeCode) {
  for (unsigned code = 0; code < 32; ++code) {
    const bool two_bit = (code & 3) < 2;
    if (two_bit && code > 1) continue;
    SCOPED_TRACE("mode code " + std::to_string(code));
    Image image = random_image(TEXTURES_BCN_BC6H, 32, 32, 600u + code);
    const unsigned mask = two_bit ? 3u : 31u;
    for (std::size_t b = 0; b < image.blocks.size(); b += 16)
      image.blocks[b] = static_cast<std::uint8_t>((image.blocks[b] & ~mask) | code);
    expect_matches_mesa(image, GL_COMPRESSED_RGB_BPTC_UNSIGNED_FLOAT);
  }
}

// BC1-BC3 in the formats the renderer picks for them, against the driver.
TEST(BcnAgainstMesa, Bc1ToBc3InTheRenderersFormats) {
  expect_matches_mesa(random_image(TEXTURES_BCN_BC1, 64, 64, 81), GL_COMPRESSED_RGBA_S3TC_DXT1_EXT);
  expect_matches_mesa(random_image(TEXTURES_BCN_BC2, 64, 64, 82), GL_COMPRESSED_RGBA_S3TC_DXT3_EXT);
  expect_matches_mesa(random_image(TEXTURES_BCN_BC3, 64, 64, 83), GL_COMPRESSED_RGBA_S3TC_DXT5_EXT);
}

// The item the allowance names for BC3, pinned on one block: blue/red
// endpoints with c0 <= c1, indices 2 and 3.
TEST(BcnAgainstMesa, Bc3ThreeColourBlockIsReadInFourColourModeByTheDriver) {
  Image image{TEXTURES_BCN_BC3, 4, 4, std::vector<std::uint8_t>(16, 0)};
  image.blocks[0] = image.blocks[1] = 255;  // alpha 255 throughout
  const std::uint16_t blue = 0x001F, red = 0xF800;
  image.blocks[8] = blue & 0xFF;
  image.blocks[9] = blue >> 8;
  image.blocks[10] = red & 0xFF;
  image.blocks[11] = red >> 8;
  image.blocks[12] = 0xFE;  // texel 0 index 2, texel 1 index 3, the rest 3
  image.blocks[13] = image.blocks[14] = image.blocks[15] = 0xFF;
  std::vector<std::uint8_t> driver;
  ASSERT_TRUE(testgl::decode_compressed(GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, image.blocks.data(), image.blocks.size(), 4, 4,
                                        driver));
  EXPECT_EQ(driver[0], 84);
  EXPECT_EQ(driver[2], 170);
  EXPECT_EQ(driver[4], 169);
  EXPECT_EQ(driver[6], 85);
  std::uint32_t ours[16];
  ASSERT_EQ(textures_decode_bcn(TEXTURES_BCN_BC3, image.blocks.data(), 4, 4, ours), 1);
  EXPECT_EQ(ours[1] & 0xFFFFFF, 0u) << "index 3 of three-colour mode is black";
  EXPECT_NE(ours[0] & 0xFF, 84u);
}

}  // namespace
