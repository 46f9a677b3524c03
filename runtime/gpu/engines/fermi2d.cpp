// The 2D engine: scaled rectangle copies between two surfaces, offered to
// the renderer first and otherwise done pixel by pixel in GPU memory
// (nearest sample, no format conversion).
#include <algorithm>
#include <cmath>

#include "gpu/engines/engines.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"

namespace {

// A signed 32.32 fixed-point value from its two registers, low word first.
double fixed_32_32(const u32* regs, u32 low) {
  // The words are joined before the signed cast, so the high word's sign governs the whole value:
  // high 0xFFFFFFFF with low 0x80000000 gives -0.5, and high 1 with the same low word gives 1.5.
  const i64 raw = static_cast<i64>(static_cast<u64>(regs[low + 1]) << 32 | regs[low]);
  return static_cast<double>(raw) / 4294967296.0;
}

// A source coordinate, truncated; far values only have to stay defined.
i64 truncate_coordinate(double value) {
  constexpr double limit = 9.0e15;
  // The comparison is negated so that NaN lands here as well; converting NaN or an out-of-range
  // double to an integer is undefined in C++.
  if (!(value > -limit)) return static_cast<i64>(-limit);
  if (value > limit) return static_cast<i64>(limit);
  return static_cast<i64>(value);
}

// Byte offset of pixel (x, y) within a surface. The block-linear layout works in bytes across, so
// both x and the width are multiplied by bpp before the call.
u64 surface_offset(const Fermi2dSurface& s, u64 x, u64 y, u32 bpp) {
  if (s.linear) return y * s.pitch + x * bpp;
  return gpu_block_linear_offset(static_cast<u32>(x * bpp), static_cast<u32>(y), 0, s.width * bpp, s.height, s.bh, 0);
}

// Carries out the copy described by the register file. It runs when register 0x237 is written, so
// the remaining parameters must be in place by then.
void blit(const u32* regs) {
  Fermi2dSurface dst, src;
  gpu_fermi2d_surface(regs, 0x080, &dst);
  gpu_fermi2d_surface(regs, 0x08C, &src);
  const u32 x0 = regs[0x22C];
  const u32 y0 = regs[0x22D];
  const u32 w = regs[0x22E];
  const u32 h = regs[0x22F];
  const double du_dx = fixed_32_32(regs, 0x230);
  const double dv_dy = fixed_32_32(regs, 0x232);
  double sx0 = fixed_32_32(regs, 0x234);
  double sy0 = fixed_32_32(regs, 0x236);
  if (!(regs[0x223] & 1)) {
    // Centre origin: the first sample sits half a step in.
    sx0 = std::max(sx0 - du_dx * 0.5, 0.0);
    // With a step of 2 and a register value of 1.0 the start becomes 0, and the samples fall at 0,
    // 2, 4. A start that would turn negative, such as 0.0 with a step of 1, is held at 0.
    sy0 = std::max(sy0 - dv_dy * 0.5, 0.0);
  }
  // A nonzero result means the renderer took the copy, so memory is left alone.
  if (gpu_fermi2d_blit_gpu(&src, &dst, x0, y0, w, h, sx0, sy0, du_dx, dv_dy)) return;

  const GpuRendererHooks& hooks = gpu_renderer_hooks();
  const bool renderer = gpu_renderer_is_active();
  if (renderer && hooks.rt_flush_to_memory) {
    hooks.rt_flush_to_memory(src.address);
    hooks.rt_flush_to_memory(dst.address);
  }
  // One pixel size serves both surfaces, because bytes are copied unconverted. It is at most 16,
  // the size of the pixel buffer below.
  const u32 bpp = gpu_fermi2d_bytes_per_pixel(src.format);
  // The rectangle stops at the destination's edges, as the hardware's does.
  const u64 columns = std::min<u64>({w, dst.width > x0 ? dst.width - x0 : 0, gpu_cpu_extent_max});
  // The edge is compared before subtracting, since the unsigned difference would wrap. A height of
  // 100 with y0 90 and h 20 leaves 10 rows; y0 at 100 or beyond leaves none.
  const u64 rows = std::min<u64>({h, dst.height > y0 ? dst.height - y0 : 0, gpu_cpu_extent_max});
  for (u64 i = 0; i < rows; i++) {
    // Computed from the row index rather than summed up, so rounding errors do not build up. A
    // step of 0.5 from 0 reads source rows 0, 0, 1, 1.
    const i64 sy = truncate_coordinate(dv_dy * static_cast<double>(i) + sy0);
    for (u64 j = 0; j < columns; j++) {
      const i64 sx = truncate_coordinate(du_dx * static_cast<double>(j) + sx0);
      u8 pixel[16];
      gpu_read(src.address + surface_offset(src, static_cast<u64>(sx), static_cast<u64>(sy), bpp), pixel, bpp);
      gpu_write(dst.address + surface_offset(dst, x0 + j, y0 + i, bpp), pixel, bpp);
    }
  }
  if (renderer && hooks.rt_reload_from_memory) hooks.rt_reload_from_memory(dst.address);
}

}  // namespace

void gpu_fermi2d_surface(const u32* regs, u32 first, Fermi2dSurface* out) {
  // The struct is filled by position, so its field order must match the register order. The
  // address comes high word first, unlike the fixed-point pairs.
  const u32* r = regs + first;
  *out = {r[0], r[1] != 0, (r[2] >> 4) & 0xF, r[3], r[4], r[5], r[6], r[7], static_cast<u64>(r[8]) << 32 | r[9]};
}

u32 gpu_fermi2d_bytes_per_pixel(u32 format) {
  switch (format) {
    case 0xC0:
    case 0xC1:
    case 0xC3:
    case 0xC4:
    case 0xC5:
    case 0xC6:
    case 0xC7:
      return 16;
    case 0xCB:
    case 0xCC:
    case 0xCE:
      return 8;
    case 0xE8:
    case 0xEA:
    case 0xEB:
    case 0xEC:
    case 0xF3:
    case 0xF8:
    case 0xFE:
    case 0xFF:
      return 1;
    default:
      return 4;
  }
}

i32 gpu_fermi2d_blit_gpu(const Fermi2dSurface* source, const Fermi2dSurface* destination, u32 x0, u32 y0, u32 width,
                         u32 height, double source_x, double source_y, double du_dx, double dv_dy) {
  // A zero return sends the caller on to the copy in memory; it covers a missing hook, an inactive
  // renderer and a hook that declines.
  auto blit2d = gpu_renderer_hooks().blit2d;
  if (!blit2d || !gpu_renderer_is_active()) return 0;
  return blit2d(source, destination, x0, y0, width, height, source_x, source_y, du_dx, dv_dy);
}

void gpu_fermi2d_method(GpuChannel* channel, u32 m, u32 v) {
  m &= 0x3FF;
  channel->fermi2d[m] = v;
  // Register 0x237 is the high word of the source y coordinate and also the trigger, so the store
  // above has to come first.
  if (m == 0x237) blit(channel->fermi2d);
}
