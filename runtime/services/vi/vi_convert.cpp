// A guest frame buffer into RGBA8 words (R in the low byte), pitch or
// block-linear, from the four Android pixel formats vi knows.
//
// The pixels are gathered straight into the destination and converted in
// place, so nothing is allocated per frame: 2-byte pixels take the first
// half of the words and widen from the last pixel back.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/memory.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "services/vi/vi.h"
#include "services/vi/vi_internal.h"

namespace {

constexpr u32 format_rgb565 = 4;
constexpr u32 format_bgra8888 = 5;
constexpr u32 format_rgba5551 = 6;
constexpr u32 format_rgba4444 = 7;
constexpr u32 block_linear_piece = 16;  // bytes of a GOB row that lie together

std::atomic<u32> black_frame_lines{0};

u32 bytes_per_pixel(u32 format) {
  return format == format_rgb565 || format == format_rgba5551 || format == format_rgba4444 ? 2 : 4;
}

u32 expand5(u32 x) { return x << 3 | x >> 2; }
u32 expand6(u32 x) { return x << 2 | x >> 4; }

u32 rgba(u32 r, u32 g, u32 b) { return r | g << 8 | b << 16 | 0xFF000000u; }

u32 convert16(u32 format, u32 p) {
  switch (format) {
    case format_rgb565:
      return rgba(expand5(p >> 11 & 31), expand6(p >> 5 & 63), expand5(p & 31));
    case format_rgba5551:
      return rgba(expand5(p >> 11 & 31), expand5(p >> 6 & 31), expand5(p >> 1 & 31));
    default:  // RGBA 4444
      return rgba((p >> 12 & 15) * 17, (p >> 8 & 15) * 17, (p >> 4 & 15) * 17);
  }
}

// Block-linear rows from a source shorter than the surface: piece by piece,
// what lies past the end black.
void deswizzle_clipped(u8* dst, const u8* src, u64 available, u32 row_bytes, u32 rows, u32 bhl) {
  for (u32 y = 0; y < rows; y++) {
    u8* line = dst + u64{y} * row_bytes;
    for (u32 x = 0; x < row_bytes; x += block_linear_piece) {
      const u32 n = std::min(block_linear_piece, row_bytes - x);
      const u64 at = gpu_block_linear_offset(x, y, 0, row_bytes, rows, bhl, 0);
      if (at < available && available - at >= n)
        std::memcpy(line + x, src + at, n);
      else
        std::memset(line + x, 0, n);
    }
  }
}

void gather_pitch(u8* dst, const u8* src, u64 available, u32 row_bytes, u32 rows, u32 pitch) {
  for (u32 y = 0; y < rows; y++) {
    u8* line = dst + u64{y} * row_bytes;
    const u64 at = u64{y} * pitch;
    const u64 n = at < available ? std::min<u64>(row_bytes, available - at) : 0;
    if (n) std::memcpy(line, src + at, n);
    std::memset(line + n, 0, row_bytes - n);
  }
}

// Bytes 0 and 2 of every word; written so the compiler vectorises it.
__attribute__((optimize("tree-vectorize"))) void swap_red_blue(u32* __restrict words, u64 count) {
  for (u64 i = 0; i < count; i++) {
    const u32 p = words[i];
    words[i] = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
  }
}

}  // namespace

void vi_log_black_frame(u32 width, u32 height) {
  if (black_frame_lines.fetch_add(1) < 8)
    log_printf(0, "vi: presenting black frame; temporary %ux%u conversion buffer allocation failed\n", width, height);
}

void vi_black_frame_reset() { black_frame_lines = 0; }

const u8* vi_guest_source(u64 address, u64* size) {
  if (address >= guest_space_size) {
    *size = 0;
    return nullptr;
  }
  *size = std::min(*size, guest_space_size - address);
  return mem_host_pointer(address);
}

void vi_convert_frame(u64 guest_address, u32 width, u32 height, u32 pitch, u32 layout, u32 bhl, u32 format,
                      u32* out) {
  u64 size = ~0ull;
  const u8* source = vi_guest_source(guest_address, &size);
  vi_convert_frame_from(source, size, width, height, pitch, layout, bhl, format, out);
}

void vi_convert_frame_from(const u8* source, u64 source_size, u32 width, u32 height, u32 pitch, u32 layout,
                           u32 bhl, u32 format, u32* out) {
  const u64 pixels = u64{width} * height;
  // Past these sizes no buffer is had; a block height past 31 has no layout.
  if (width > vi_max_frame_side || height > vi_max_frame_side || bhl >= 32) {
    std::memset(out, 0, pixels * 4);
    vi_log_black_frame(width, height);
    return;
  }
  if (!source) source_size = 0;
  const u32 bpp = bytes_per_pixel(format);
  const u32 row_bytes = width * bpp;
  u8* gathered = reinterpret_cast<u8*>(out);
  if (layout == 2 || layout == 3) {
    if (source_size >= gpu_block_linear_size(row_bytes, height, bhl))
      gpu_deswizzle(gathered, row_bytes, source, row_bytes, height, bhl);
    else
      deswizzle_clipped(gathered, source, source_size, row_bytes, height, bhl);
  } else {
    gather_pitch(gathered, source, source_size, row_bytes, height, pitch);
  }

  if (bpp == 2) {
    for (u64 i = pixels; i-- > 0;) {
      u16 p;
      std::memcpy(&p, gathered + 2 * i, 2);
      out[i] = convert16(format, p);
    }
  } else if (format == format_bgra8888) {
    swap_red_blue(out, pixels);
  }
}
