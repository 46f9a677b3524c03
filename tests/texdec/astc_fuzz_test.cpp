// Random blocks of every footprint decoded here and by the driver, compared
// block for block. Every 16-byte pattern must decode to something; where the
// two differ only the documented divergences of known_divergence may explain it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "texdec/astc.h"
#include "texdec/astc_fixture.h"

namespace {

using astctest::Divergence;
using astctest::Footprint;

constexpr int kBlocksX = 64, kBlocksY = 32;  // blocks per driver upload
constexpr int kBatches = 16;                 // 32768 blocks per footprint

void random_bytes(std::mt19937_64& rng, std::uint8_t* block) {
  const std::uint64_t lo = rng(), hi = rng();
  std::memcpy(block, &lo, 8);
  std::memcpy(block + 8, &hi, 8);
}

void set_low_bits(std::uint8_t* block, unsigned value, int bits) {
  std::uint64_t lo;
  std::memcpy(&lo, block, 8);
  lo = (lo & ~((1ull << bits) - 1)) | value;
  std::memcpy(block, &lo, 8);
}

// Block modes that give something other than an error block in this
// footprint with some of their other bits; random blocks mostly use these,
// since most raw 11-bit modes are errors in a small footprint.
std::vector<unsigned> usable_modes(const Footprint& fp, std::mt19937_64& rng) {
  std::vector<unsigned> modes;
  std::uint32_t tile[kAstcMaxTexels];
  for (unsigned mode = 0; mode < 2048; ++mode) {
    if ((mode & 0x1FF) == 0x1FC) continue;
    for (int tries = 0; tries < 8; ++tries) {
      std::uint8_t block[16];
      random_bytes(rng, block);
      set_low_bits(block, mode, 11);
      textures_astc_decode_block(block, fp.w, fp.h, tile);
      bool error = true;
      for (int t = 0; t < fp.w * fp.h; ++t) error = error && tile[t] == astctest::kMagenta;
      if (!error) {
        modes.push_back(mode);
        break;
      }
    }
  }
  return modes;
}

void make_block(std::mt19937_64& rng, const std::vector<unsigned>& modes, std::uint8_t* block) {
  random_bytes(rng, block);
  const unsigned kind = rng() % 16;
  if (kind < 2) return;  // raw random
  if (kind < 4) {
    // Void extent; half of them with the reserved bits set and no extent.
    std::uint64_t lo;
    std::memcpy(&lo, block, 8);
    lo = (lo & ~0x1FFull) | 0x1FC;
    if (kind == 3) lo |= ~0x3FFull;
    std::memcpy(block, &lo, 8);
    return;
  }
  set_low_bits(block, modes[rng() % modes.size()], 11);
}

class AstcFuzz : public ::testing::TestWithParam<Footprint> {};

TEST_P(AstcFuzz, RandomBlocksMatchTheDriver) {
  const Footprint fp = GetParam();
  std::mt19937_64 rng(0xA57Cu * 256 + fp.w * 16 + fp.h);
  const std::vector<unsigned> modes = usable_modes(fp, rng);
  ASSERT_FALSE(modes.empty());
  const int width = kBlocksX * fp.w, height = kBlocksY * fp.h;
  std::vector<std::uint8_t> blocks(kBlocksX * kBlocksY * 16);
  int mismatches = 0, divergent = 0;
  std::ostringstream report;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (std::size_t b = 0; b < blocks.size(); b += 16) make_block(rng, modes, &blocks[b]);
    const std::vector<std::uint32_t> ours = astctest::decode_image(fp, blocks, width, height);
    std::vector<std::uint32_t> ref;
    ASSERT_TRUE(astctest::driver_decode(fp, blocks, width, height, ref));
    for (int by = 0; by < kBlocksY; ++by) {
      for (int bx = 0; bx < kBlocksX; ++bx) {
        const std::uint8_t* block = &blocks[(by * kBlocksX + bx) * 16];
        const Divergence why = astctest::known_divergence(block);
        bool same = true, ref_magenta = true;
        int first = -1;
        for (int y = 0; y < fp.h; ++y) {
          for (int x = 0; x < fp.w; ++x) {
            const std::size_t i = static_cast<std::size_t>(by * fp.h + y) * width + bx * fp.w + x;
            ref_magenta = ref_magenta && ref[i] == astctest::kMagenta;
            if (ours[i] != ref[i] && first < 0) first = static_cast<int>(i);
            same = same && ours[i] == ref[i];
          }
        }
        if (why != Divergence::kNone) {
          ++divergent;
          EXPECT_TRUE(ref_magenta) << "driver no longer rejects void extent " << astctest::hex(block);
          continue;
        }
        if (!same && mismatches++ < 8) {
          report << astctest::hex(block) << " at block " << bx << "," << by << ": ours " << std::hex
                 << ours[first] << " driver " << ref[first] << std::dec << "\n";
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << report.str();
  EXPECT_GT(divergent, 0);  // the divergence filter must have been exercised
}

INSTANTIATE_TEST_SUITE_P(Footprints, AstcFuzz, ::testing::ValuesIn(astctest::kFootprints),
                         [](const ::testing::TestParamInfo<Footprint>& info) {
                           return std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

}  // namespace
