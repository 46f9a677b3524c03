// The frame's textured panels, six over the grey bands, each read from a
// texture made its own way: block-linear RGBA8 animated by the CPU (its
// header's block height larger than the texture, as libraries write it), a
// 30 x 30 BC1 texture, an ASTC 8x8 texture, the top-left quarter of a
// 128 x 128 render target, a cube map from six face targets one layer size
// apart, and a colour look-up volume whose memory stays zero.
//
// Each texture's texels are chosen so nearest sampling at the panel's scale
// gives whole texels far from their edges, and every compressed block
// decodes exactly (BC1 indices 0 and 1 only, ASTC constant-colour blocks):
// the CPU canvas then draws what the GPU samples, pixel for pixel.
#include <cmath>
#include <cstring>

#include "guest_nvdrv.h"
#include "steps_frame.h"

namespace sample {
namespace {

// ---- The texture memory ----

constexpr u32 bc1_offset = 0x1000, astc_offset = 0x2000, lut_offset = 0x4000, animated_offset = 0x8000;
constexpr u32 crop_offset = 0x10000, faces_offset = 0x20000;

constexpr u32 animated_size = 64, band_rows = 8, band_period = 30;
// Two copies, taking turns by band period: the CPU writes one while frames
// still in flight read the other.
constexpr u32 animated_copy_bytes = 0x4000;
static_assert(animated_offset + 2 * animated_copy_bytes <= crop_offset);
constexpr u32 bc1_size = 30, astc_size = 64, lut_size = 16, crop_target_size = 128, face_size = 64;
// 64 rows of RGBA8 in 8-GOB blocks: one block per 256-byte row band.
constexpr u32 face_bytes = face_size * face_size * 4, face_block_height = 3;
static_assert(faces_offset + 6 * face_bytes <= frame_textures_size);
static_assert(crop_offset + crop_target_size * crop_target_size * 4 <= faces_offset);

// Header indices (the animated texture's copies at tic_animated and the one
// after); the one sampler (all zero) is nearest everywhere.
enum Tic : u32 { tic_animated, tic_bc1 = 2, tic_astc, tic_crop, tic_cube, tic_lut };
static_assert(tic_lut < frame_tic_count);
u32 animated_copy(u32 frame) { return frame / band_period % 2; }

// Red, green, blue, alpha unsigned normalised, each from its own channel.
constexpr u32 unorm_rgba = 2u << 7 | 2u << 10 | 2u << 13 | 2u << 16 | 2u << 19 | 3u << 22 | 4u << 25 | 5u << 28;
constexpr u32 format_rgba8 = 0x08, format_bc1 = 0x24, format_astc_8x8 = 0x44;
constexpr u32 type_2d = 1, type_3d = 2, type_cube = 3;

struct Header {
  u32 offset, format, type, width, height, depth, block_height;
};

void write_header(u8* pool, u64 textures_va, u32 index, const Header& h) {
  const u64 va = textures_va + h.offset;
  u32 w[8] = {};
  w[0] = h.format | unorm_rgba;
  w[1] = lo(va);
  w[2] = (hi(va) & 0xFFFF) | 3u << 21;  // block-linear
  w[3] = h.block_height << 3;
  w[4] = (h.width - 1) | h.type << 23;
  w[5] = (h.height - 1) | (h.depth - 1) << 16;
  std::memcpy(pool + 32 * index, w, sizeof w);
}

// ---- What each texture holds ----

constexpr u32 rgba(u32 r, u32 g, u32 b) { return 0xFF000000 | b << 16 | g << 8 | r; }

// Orange and blue 8 x 8 squares with a white band of 8 rows that moves down
// every half second.
u32 animated_texel(u32 x, u32 y, u32 frame) {
  const u32 band = frame / band_period % (animated_size / band_rows) * band_rows;
  if (y >= band && y < band + band_rows) return rgba(255, 255, 255);
  return (x / 8 + y / 8) % 2 ? rgba(255, 128, 0) : rgba(0, 32, 128);
}

// In each 4 x 4 block yellow on and above the diagonal, below it blue or red
// by the block's parity. 5:6:5 colours with every bit of a channel set or
// clear expand to 0 or 255 alike everywhere.
constexpr u16 bc1_yellow = 0xFFE0, bc1_blue = 0x001F, bc1_red = 0xF800;
u32 bc1_texel(u32 x, u32 y) {
  if (x % 4 >= y % 4) return rgba(255, 255, 0);
  return (x / 4 + y / 4) % 2 ? rgba(255, 0, 0) : rgba(0, 0, 255);
}

// One colour per 8 x 8 block, red across and green down.
u32 astc_block_colour(u32 bx, u32 by) { return rgba(bx * 36, by * 36, 200); }

// The crop target: 128 x 128 grey, its top-left 64 x 64 in four squares.
constexpr u32 crop_background = rgba(128, 128, 128);
constexpr u32 crop_squares[4] = {rgba(255, 255, 255), rgba(0, 160, 0), rgba(160, 0, 160), rgba(0, 0, 0)};

// +X, -X, +Y, -Y, +Z, -Z.
constexpr u32 face_colours[6] = {rgba(255, 0, 0), rgba(0, 255, 255), rgba(0, 255, 0),
                                 rgba(255, 0, 255), rgba(0, 0, 255), rgba(255, 255, 0)};

// ---- What each panel shows ----

// The texel a pixel's centre falls in, `texels` across the rectangle.
u32 texel_at(u32 pixel, u32 pixels, u32 texels) { return (2 * pixel + 1) * texels / (2 * pixels); }

u32 show_animated(u32 x, u32 y, FrameRect r, const FrameState& s) {
  return animated_texel(texel_at(x, r.w, animated_size), texel_at(y, r.h, animated_size), s.frame);
}
u32 show_bc1(u32 x, u32 y, FrameRect r, const FrameState&) {
  return bc1_texel(texel_at(x, r.w, bc1_size), texel_at(y, r.h, bc1_size));
}
u32 show_astc(u32 x, u32 y, FrameRect r, const FrameState&) {
  return astc_block_colour(texel_at(x, r.w, astc_size) / 8, texel_at(y, r.h, astc_size) / 8);
}
u32 show_crop(u32 x, u32 y, FrameRect r, const FrameState&) {
  const u32 tx = texel_at(x, r.w, 64), ty = texel_at(y, r.h, 64);
  return crop_squares[(ty / 32) * 2 + tx / 32];
}
// The cube's face along (2u - 1, 1.5 (2v - 1), 0.3): the largest component
// and its sign. No pixel centre lies where two are equal.
struct CubeDirection {
  float d[3];
  u32 axis;
};
CubeDirection cube_direction(u32 x, u32 y, FrameRect r) {
  const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(r.w);
  const float v = (static_cast<float>(y) + 0.5f) / static_cast<float>(r.h);
  CubeDirection c{{2 * u - 1, 1.5f * (2 * v - 1), 0.3f}, 0};
  for (u32 i = 1; i < 3; i++)
    if (std::fabs(c.d[i]) > std::fabs(c.d[c.axis])) c.axis = i;
  return c;
}
u32 show_cube(u32 x, u32 y, FrameRect r, const FrameState&) {
  const CubeDirection c = cube_direction(x, y, r);
  return face_colours[2 * c.axis + (c.d[c.axis] < 0 ? 1 : 0)];
}
// Within about a pixel of a face edge: the largest two components nearly equal.
bool cube_edge(u32 x, u32 y, FrameRect r) {
  const CubeDirection c = cube_direction(x, y, r);
  float second = 0;
  for (u32 i = 0; i < 3; i++)
    if (i != c.axis && std::fabs(c.d[i]) > second) second = std::fabs(c.d[i]);
  return std::fabs(c.d[c.axis]) - second < 0.03f;
}
// An identity table of 16 entries a side: entry i is i / 15, i x 17 in
// bytes; the third coordinate 0.53 is entry 8.
u32 show_lut(u32 x, u32 y, FrameRect r, const FrameState&) {
  return rgba(texel_at(x, r.w, lut_size) * 17, texel_at(y, r.h, lut_size) * 17, 8 * 17);
}

constexpr FrameTexture panels[panel_count] = {
    {tic_animated, 0, FrameSampler::flat, show_animated}, {tic_bc1, 0, FrameSampler::flat, show_bc1},
    {tic_astc, 0, FrameSampler::flat, show_astc},         {tic_crop, 0, FrameSampler::flat, show_crop},
    {tic_cube, 0, FrameSampler::cube, show_cube, cube_edge},         {tic_lut, 0, FrameSampler::volume, show_lut}};

// The BC1 panel is 120 pixels, four to a texel.
constexpr u32 bc1_panel = 1;
FrameRect panel_rect(u32 k) {
  const u32 size = k == bc1_panel ? 4 * bc1_size : panel_size;
  const u32 inset = (panel_size - size) / 2;
  return {panel_left + k * panel_step + inset, panel_top + inset, size, size};
}

// The copy the frame reads; its header says 16-GOB blocks, which the GPU
// shrinks to the 8 GOBs 64 rows fill.
void write_animated(u8* memory, u32 frame) {
  u8* copy = memory + animated_offset + animated_copy(frame) * animated_copy_bytes;
  for (u32 y = 0; y < animated_size; y++)
    for (u32 x = 0; x < animated_size; x++) {
      const u32 v = animated_texel(x, y, frame);
      std::memcpy(copy + block_linear(4 * x, y, 4 * animated_size, 3), &v, 4);
    }
}

}  // namespace

void layer_textures(FrameCanvas& c, const FrameState& s) {
  const FrameTarget crop = {crop_offset, crop_target_size, crop_target_size, 4};
  c.fill_target(crop, {0, 0, crop_target_size, crop_target_size}, crop_background);
  for (u32 k = 0; k < 4; k++) c.fill_target(crop, {k % 2 * 32, k / 2 * 32, 32, 32}, crop_squares[k]);
  for (u32 f = 0; f < 6; f++)
    c.fill_target({faces_offset + f * face_bytes, face_size, face_size, face_block_height},
                  {0, 0, face_size, face_size}, face_colours[f]);
  for (u32 k = 0; k < panel_count; k++) {
    FrameTexture t = panels[k];
    if (t.tic == tic_animated) t.tic += animated_copy(s.frame);
    c.textured(panel_rect(k), t, s);
  }
}

void frame_textures_write(GuestContext* ctx, u64 address, u64 va, u32 frame) {
  u8* memory = guest(ctx, address);
  if (frame) {
    if (frame % band_period == 0) write_animated(memory, frame);
    return;
  }
  std::memset(memory, 0, frame_textures_size);
  u8* pool = memory + frame_tic_pool;
  for (u32 copy = 0; copy < 2; copy++)
    write_header(pool, va, tic_animated + copy, {animated_offset + copy * animated_copy_bytes, format_rgba8, type_2d,
                                                 animated_size, animated_size, 1, 4});
  write_header(pool, va, tic_bc1, {bc1_offset, format_bc1, type_2d, bc1_size, bc1_size, 1, 0});
  write_header(pool, va, tic_astc, {astc_offset, format_astc_8x8, type_2d, astc_size, astc_size, 1, 0});
  write_header(pool, va, tic_crop, {crop_offset, format_rgba8, type_2d, 64, 64, 1, 4});
  write_header(pool, va, tic_cube, {faces_offset, format_rgba8, type_cube, face_size, face_size, 1, face_block_height});
  write_header(pool, va, tic_lut, {lut_offset, format_rgba8, type_3d, lut_size, lut_size, lut_size, 1});
  write_animated(memory, 0);
  // BC1: 8 blocks a row of 8 bytes, one GOB.
  for (u32 by = 0; by < (bc1_size + 3) / 4; by++)
    for (u32 bx = 0; bx < (bc1_size + 3) / 4; bx++) {
      u16 colours[2] = {bc1_yellow, (bx + by) % 2 ? bc1_red : bc1_blue};
      u32 indices = 0;
      for (u32 i = 0; i < 16; i++) indices |= (i % 4 >= i / 4 ? 0u : 1u) << (2 * i);
      u8* block = memory + bc1_offset + block_linear(8 * bx, by, 8 * 8, 0);
      std::memcpy(block, colours, 4);
      std::memcpy(block + 4, &indices, 4);
    }
  // ASTC: constant-colour blocks (16-bit channels, the byte repeated), 8 a
  // row of 16 bytes.
  for (u32 by = 0; by < astc_size / 8; by++)
    for (u32 bx = 0; bx < astc_size / 8; bx++) {
      const u32 c = astc_block_colour(bx, by);
      const u64 marker = 0xFFFFFFFFFFFFFDFCull;
      u16 channels[4];
      for (u32 k = 0; k < 4; k++) channels[k] = static_cast<u16>((c >> (8 * k) & 0xFF) * 257);
      u8* block = memory + astc_offset + block_linear(16 * bx, by, 16 * 8, 0);
      std::memcpy(block, &marker, 8);
      std::memcpy(block + 8, channels, 8);
    }
}

}  // namespace sample
