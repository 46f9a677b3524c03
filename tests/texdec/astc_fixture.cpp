/*
 * Decodes ASTC images through textures_astc_decode_rows and through the driver into the same
 * packed 32-bit texels, so tests can compare them directly, and tells from a block's low 64 bits
 * which mismatches to expect.
 */
#include "texdec/astc_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "texdec/astc.h"
#include "texdec/gl_readback.h"

namespace astctest {

std::size_t block_count(const Footprint& fp, int width, int height) {
  // Both divisions round up to count cut blocks: 125x93 in 8x8 blocks gives 16 * 12 = 192.
  return static_cast<std::size_t>((width + fp.w - 1) / fp.w) * ((height + fp.h - 1) / fp.h);
}

std::vector<std::uint32_t> decode_image(const Footprint& fp, const std::vector<std::uint8_t>& blocks,
                                        int width, int height) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height, 0);
  textures_astc_decode_rows(blocks.data(), width, height, fp.w, fp.h, out.data(), 0,
                            (height + fp.h - 1) / fp.h);
  return out;
}

bool driver_decode(const Footprint& fp, const std::vector<std::uint8_t>& blocks, int width, int height,
                   std::vector<std::uint32_t>& out) {
  std::vector<std::uint8_t> rgba;
  if (!testgl::decode_compressed(fp.gl_format, blocks.data(), blocks.size(), width, height, rgba)) {
    ADD_FAILURE() << "the driver did not decode ASTC " << fp.w << "x" << fp.h;
    return false;
  }
  // A failed decode returns before this and leaves out unchanged.
  out.resize(static_cast<std::size_t>(width) * height);
  std::memcpy(out.data(), rgba.data(), out.size() * 4);
  return true;
}

Divergence known_divergence(const std::uint8_t* block) {
  std::uint64_t lo;
  std::memcpy(&lo, block, 8);
  if ((lo & 0x1FF) != 0x1FC) return Divergence::kNone;
  // Tested before the extents, so a block with both divergences reports kVoidExtentHdr.
  if (lo & 0x200) return Divergence::kVoidExtentHdr;
  const unsigned s0 = (lo >> 12) & 0x1FFF, s1 = (lo >> 25) & 0x1FFF;
  const unsigned t0 = (lo >> 38) & 0x1FFF, t1 = (lo >> 51) & 0x1FFF;
  const bool all_ones = s0 == 0x1FFF && s1 == 0x1FFF && t0 == 0x1FFF && t1 == 0x1FFF;
  // All ones needs its own exemption, since 0x1FFF >= 0x1FFF would count as a bad extent.
  if (!all_ones && (s0 >= s1 || t0 >= t1)) return Divergence::kVoidExtentBadExtent;
  return Divergence::kNone;
}

std::string hex(const std::uint8_t* block) {
  char text[33];
  // Each terminator is overwritten by the next pair; the last lands in text[32].
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", block[i]);
  return text;
}

}  // namespace astctest
