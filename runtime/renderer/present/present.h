#pragma once
// Presentation: a frame from a render target or from memory, cropped and
// turned as the game asked, fitted into the window by `aspect_mode`, handed
// to the captures and swapped; frame skipping and the start-up splash. GPU
// thread only.
#include <GL/glcorearb.h>

#include <cstddef>

#include "host/types.h"
#include "renderer/cache/surface.h"

// The game's crop and transform for the buffer it queued last (bit 0 flips
// horizontally, bit 1 vertically), as vi keeps them.
struct PresentCropView {
  i32 left, top, right, bottom;
  u32 transform;
};
// Where the crop is read; without a source nothing is cropped or turned.
void gpu_present_set_crop_source(PresentCropView (*read)());

// The image shown last, after cropping.
struct LastPresent {
  u32 texture;
  i32 flip;
  u32 width;
  u32 height;
};
extern LastPresent last_present;
// A render target's texture was re-created: what was shown last follows it.
void gpu_present_texture_replaced(u32 old_texture, u32 new_texture);
extern i32 last_present_from_rt;  // 1 from a render target, 0 from memory
extern i32 presenting_rt;         // 1 only while a render target is shown
// 1 while the frames of the current frame item are skipped.
extern i32 frame_skip;

// The frames shown from render targets and from memory are counted in
// renderer_counters.
struct PresentCounters {
  u64 swap_ns;  // time spent in buffer swaps
};
extern PresentCounters gpu_present_counters;

// The framebuffer presentation draws into: 0, the window, in the program.
extern GLuint gpu_present_target;

// 1 when a render target at that guest address was shown, 0 when none is
// (the caller converts the memory and presents that).
i32 gpu_present(u64 guest_address, u32 width, u32 height);
// RGBA8 rows, packed.
void gpu_present_cpu_image(const void* pixels, u32 width, u32 height);
void gpu_present_texture(u32 texture, i32 flip, u32 width, u32 height);
// Draws the texture's rectangle xf = (x0, y0, dx, dy) into the window.
void gl_present_blit(u32 texture, const float xf[4], u32 width, u32 height);
void gl_present_swap();

// Frames to skip after each presented one.
u32 gpu_present_skip_interval();
// After each frame item moved the frame counter on: whether the next is skipped.
void gpu_present_update_skip(u32 frame_counter);

// The start-up splash, `seconds` long; shows nothing when its picture or
// program cannot be had.
void gl_splash(double seconds);
inline constexpr u32 splash_width = 1280;
inline constexpr u32 splash_height = 720;
inline constexpr size_t splash_bytes = size_t{splash_width} * splash_height;
// Expands the stored picture into `out` (splash_bytes); 0 when it is refused.
i32 gl_splash_image_decode(u8* out);
// Expands (count, value) pairs into `out`, writing at most splash_bytes; 0
// when the counts do not add up to exactly that.
i32 gpu_splash_decode_pairs(const u8* pairs, size_t pair_count, u8* out);

// ---- The pure steps, for their callers and tests ----

// The render target presented for a frame buffer at `address`, or null.
const Surface* gpu_present_find(const SurfaceTable& table, u64 address, u32 width, u32 height,
                                u64 (*translate)(u64 gpu_address));
// The crop and transform: the rectangle xf of the texture to show and the
// shown size (width and height are updated when the crop applies).
void gpu_present_rectangle(const PresentCropView& crop, i32 flip, u32* width, u32* height, float xf[4]);
// The viewport in a W x H window and the rectangle to sample, by aspect mode.
struct PresentViewport {
  i32 x, y, width, height;
  float xf[4];
};
PresentViewport gpu_present_viewport(i32 aspect_mode, u32 width, u32 height, i32 window_width, i32 window_height,
                                     const float xf[4]);

// The GLSL of the present and splash programs.
extern const char* const gpu_present_vertex_text;
extern const char* const gpu_present_fragment_text;
extern const char* const gpu_splash_vertex_text;
extern const char* const gpu_splash_fragment_text;
// Builds the present program into gpu_objects; 0 when it cannot be built.
i32 gpu_present_program_create();
