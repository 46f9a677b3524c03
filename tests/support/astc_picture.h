#pragma once
// The picture the ASTC tests and benchmark encode: RGBA8, w x h, row by row.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// Smooth gradients, a hard-edged disc, noise and an alpha ramp, so that the
// encoder reaches for many block modes, partitionings and endpoint modes.
inline std::vector<std::uint8_t> astc_test_picture(int w, int h) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t seed = 0x1234567;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int noise = static_cast<int>(seed >> 27);
      const int dx = x - w / 2, dy = y - h / 3;
      const bool disc = dx * dx + dy * dy < w * h / 8;
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(disc ? 220 : x * 255 / w);
      p[1] = static_cast<std::uint8_t>(disc ? 30 + noise : y * 255 / h);
      p[2] = static_cast<std::uint8_t>(128 + 120 * std::sin(x * 0.2 + y * 0.13));
      p[3] = static_cast<std::uint8_t>(y < h / 2 ? 255 : (x * 37 + noise) & 255);
    }
  }
  return rgba;
}
