#pragma once
// Shared pieces of the ASTC tests: the 14 footprints, whole-image decodes by
// this decoder and by the driver, and the one place that names where this
// decoder knowingly differs from the driver.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace astctest {

struct Footprint {
  int w, h;
  unsigned gl_format;  // GL_COMPRESSED_RGBA_ASTC_<w>x<h>_KHR
};

inline constexpr Footprint kFootprints[14] = {
    {4, 4, 0x93B0},  {5, 4, 0x93B1},  {5, 5, 0x93B2},   {6, 5, 0x93B3},   {6, 6, 0x93B4},
    {8, 5, 0x93B5},  {8, 6, 0x93B6},  {8, 8, 0x93B7},   {10, 5, 0x93B8},  {10, 6, 0x93B9},
    {10, 8, 0x93BA}, {10, 10, 0x93BB}, {12, 10, 0x93BC}, {12, 12, 0x93BD},
};

inline constexpr std::uint32_t kMagenta = 0xFFFF00FFu;

// Number of blocks of an image of the footprint.
std::size_t block_count(const Footprint& fp, int width, int height);

// The whole image through textures_astc_decode_rows.
std::vector<std::uint32_t> decode_image(const Footprint& fp, const std::vector<std::uint8_t>& blocks,
                                        int width, int height);

// The whole image through the driver; false (with a test failure) when the
// driver is missing or refused the data.
bool driver_decode(const Footprint& fp, const std::vector<std::uint8_t>& blocks, int width, int height,
                   std::vector<std::uint32_t>& out);

// Blocks that this decoder reads differently from the standard on purpose.
// For each of them the driver gives a magenta tile where this decoder gives
// the block's constant colour. (The reserved void-extent bits 10-11 are not
// examined by the driver either, so they are no divergence. sRGB formats are
// never compared: this decoder expands endpoints by 257 in every colour space,
// where the standard's sRGB rule is (e << 8) | 0x80.)
enum class Divergence {
  kNone,
  // Void extent whose extent coordinates are not all ones and not min < max.
  kVoidExtentBadExtent,
  // Void extent with the HDR flag (bit 9), read here as UNORM16.
  kVoidExtentHdr,
};
Divergence known_divergence(const std::uint8_t* block);

// The block's 16 bytes in hex, for failure messages.
std::string hex(const std::uint8_t* block);

}  // namespace astctest
