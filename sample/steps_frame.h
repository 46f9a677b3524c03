#pragma once
// The picture vi's frame loop shows, as a list of layers drawn in order onto
// a canvas. The loop draws it on the GPU when the renderer clears (each
// filled rectangle a clear with a clear rectangle, each shaded one a quad
// drawn with the sample's programs, its colour from constant bank 1; each
// textured one a quad whose program samples a texture of the frame's texture
// memory), else on the CPU into the frame buffer's memory. A new layer is one
// function added to the list in steps_frame.cpp; what it puts where is the
// same on both paths.
#include <initializer_list>

#include "steps.h"

namespace sample {

// The frame: 1280 x 720 RGBA8 (red in the low byte), block-linear with
// 16-GOB blocks.
inline constexpr u32 frame_width = 1280, frame_height = 720, frame_pitch = 4 * frame_width, frame_bhl = 4;

// Where things are: eight colour bars over the top third (a wrong swizzle
// scatters them), the middle third in a colour the buttons choose (A lights
// red, B green, Y blue) with a 32 x 32 marker moving 4 pixels a frame along
// rows 344-375, whose colour is white less the channels the buttons light;
// four grey bands of 60 rows at the bottom (a wrong block height shuffles
// them).
inline constexpr u32 bars_end = 240, middle_end = 480, grey_band_rows = 60, bar_width = 160;
inline constexpr u32 bar_colours[8] = {0xFFFFFFFF, 0xFF00FFFF, 0xFFFFFF00, 0xFF00FF00,
                                       0xFFFF00FF, 0xFF0000FF, 0xFFFF0000, 0xFF404040};
inline constexpr u32 grey_levels[4] = {224, 160, 96, 32};
inline constexpr u32 marker_size = 32, marker_top = 344, marker_step = 4;
inline constexpr u64 button_a = 1, button_b = 2, button_y = 8;

u32 middle_colour(u64 buttons);
u32 marker_colour(u64 buttons);
u32 marker_x(u32 frame);

struct FrameRect {
  u32 x, y, w, h;
};

// What one frame shows: its number and the buttons held.
struct FrameState {
  u32 frame;
  u64 buttons;
};

// How a textured rectangle's program samples, from (u, v) = (0, 0) at its
// top-left corner to (1, 1) at its bottom-right: a 2D texture at (u, v), a
// volume at (u, v, 0.53), a cube along (2u - 1, 1.5 (2v - 1), 0.3).
enum class FrameSampler : u32 { flat, volume, cube };

// A texture of the frame's texture memory: its header's and sampler's
// indices in the pools there, how it is sampled, and the colour the
// rectangle shows at its pixel (x, y) once sampled, which the CPU canvas
// draws in its place.
struct FrameTexture {
  u32 tic, tsc;
  FrameSampler sampler;
  u32 (*colour)(u32 x, u32 y, FrameRect r, const FrameState& s);
  // Pixels whose colour may differ when the renderer draws at another
  // internal resolution and scales down (a cube's face edges): checks skip them.
  bool (*loose)(u32 x, u32 y, FrameRect r) = nullptr;
};

// A render target of its own in the frame's texture memory: RGBA8,
// block-linear, `offset` bytes in.
struct FrameTarget {
  u32 offset, width, height, block_height;
};

// What a layer draws with.
class FrameCanvas {
 public:
  // A rectangle in one colour, as a clear does it.
  virtual void fill(FrameRect r, u32 rgba) = 0;
  // A rectangle as shaded geometry: a quad whose colour the fragment program
  // reads from a constant bank (on the GPU one bank each, eight a frame;
  // further ones are not drawn).
  virtual void shade(FrameRect r, u32 rgba) = 0;
  // A rectangle sampling a texture (it takes a bank of the eight too).
  virtual void textured(FrameRect r, const FrameTexture& t, const FrameState& s) = 0;
  // A rectangle of another render target, cleared to one colour, for a
  // texture to read. The CPU canvas has no such targets: its textured
  // rectangles draw the colours they would show.
  virtual void fill_target(const FrameTarget& t, FrameRect r, u32 rgba) = 0;

 protected:
  ~FrameCanvas() = default;
};

// Draws every layer in order.
void draw_picture(FrameCanvas& canvas, const FrameState& state);

// The CPU path: the whole frame into the block-linear frame buffer at guest
// address `address`.
void draw_frame_cpu(GuestContext* ctx, u64 address, const FrameState& state);

// ---- The GPU path ----

// Method words written into guest memory from `at` on.
struct Methods {
  GuestContext* ctx;
  u64 at;
  u32 count = 0;
  void word(u32 w);
  void set(u32 sub, u32 method, std::initializer_list<u32> values);  // incrementing
};

// The GPU's data of the frame loop (programs, constant banks, the quads):
// `frame_gpu_data_size` bytes at guest address `address`, which the GPU
// sees at `va`; and the textures' memory, `frame_textures_size` bytes at
// `textures_address` and `textures_va`.
struct FrameGpuData {
  u64 address, va;
  u64 textures_address = 0, textures_va = 0;
};
inline constexpr u32 frame_gpu_data_size = 0x3000;
inline constexpr u32 frame_textures_size = 0x40000;

// ---- The textured panels (steps_textures.cpp) ----

// The texture memory starts with the header pool (`frame_tic_count`
// headers) and the sampler pool (`frame_tsc_count`).
inline constexpr u32 frame_tic_pool = 0, frame_tic_count = 8, frame_tsc_pool = 0x200, frame_tsc_count = 1;
// Six panels of 128 x 128 over the grey bands: six textures, each made and
// read its own way.
inline constexpr u32 panel_count = 6, panel_size = 128, panel_top = 536, panel_left = 64, panel_step = 192;
void layer_textures(FrameCanvas& c, const FrameState& s);
// The textures' memory as the frame shows it: all of it on frame 0, the
// animated texture's band every 30 frames.
void frame_textures_write(GuestContext* ctx, u64 address, u64 va, u32 frame);
// The frame the loop checks the moved band in: 29 frames after the last move.
inline constexpr u32 textures_check_frame = 89;
// The textured rectangles the GPU canvas drew in the last frame it drew.
u32 frame_textured_drawn();
// Writes the programs and the quad.
void frame_gpu_data_write(GuestContext* ctx, const FrameGpuData& data);
// The frame's commands into the frame buffer at `target_va`: the 3D engine
// bound, the target, then the layers. The constant banks of frames of one
// parity are shared: a frame's submission must be done before the frame two
// after it is written.
void frame_gpu_commands(Methods& m, const FrameGpuData& data, u64 target_va, const FrameState& state);

// A DMA copy of the frame's top-left 16 x 8 pixels into pitch rows at
// `pitch_va`: the renderer puts the whole target into the frame buffer's
// memory for it.
void frame_gpu_copy_out(Methods& m, u64 target_va, u64 pitch_va);
// The pixels of the block-linear frame at guest address `address` that hold
// what the picture puts there.
u32 frame_matching_pixels(GuestContext* ctx, u64 address, const FrameState& state);

// Whether the renderer's clears took the game's probe (steps_nvdrv.cpp):
// then the frames are drawn on the GPU.
bool gpu_draws_frames();

}  // namespace sample
