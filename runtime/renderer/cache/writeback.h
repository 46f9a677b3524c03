#pragma once
// Render targets live in GL textures; guest memory receives them only when a
// DMA or 2D copy on the CPU reads or writes their memory. GPU thread only.
#include <GL/glcorearb.h>

#include "host/types.h"
#include "renderer/cache/surface.h"

struct Fermi2dSurface;

// Before a CPU copy: the render target at exactly that address read back and
// written (swizzled when block-linear) into guest memory.
void gpu_rt_flush_to_memory(u64 address);
// After a CPU copy into that address: RGBA8 targets take the new memory,
// others are discarded for good.
void gpu_rt_reload_from_memory(u64 address);

// A 2D colour target of 1 to 16 bytes per pixel without a layered view.
bool gpu_rt_flush_eligible(const Surface* s);
// RGBA8 or sRGB RGBA8.
bool gpu_rt_is_rgba8(const Surface* s);

// A one-level 2D texture of the surface's format at scale 1, filled from the
// surface by a blit when asked; the caller deletes it.
GLuint gpu_rt_unscaled_copy(const Surface* s, bool blit);
// A scale-1 texture blitted back into the surface's scaled storage, texel
// for texel blocks (nearest).
void gpu_rt_upscale_from_copy(const Surface* s, GLuint texture);

// A 2D-engine copy done on the GPU when the source is a render target: 1,
// or 0 when the caller must copy through memory. The destination position
// and size are whole pixels, the source position and steps per destination
// pixel fractional.
i32 gpu_blit2d(const Fermi2dSurface* source, const Fermi2dSurface* destination, u32 dx, u32 dy, u32 width,
               u32 height, double sx, double sy, double step_x, double step_y);

// ---- The asynchronous read-back ring (ABL_ASYNC_RT_FLUSH) ----

inline constexpr u32 rt_readback_slot_count = 16;
inline constexpr u64 rt_readback_max_bytes = 4194304;

struct ReadbackSlot {
  u64 address;  // 0 when free
  u32 width;    // at scale 1
  u32 height;
  u32 bytes_per_pixel;
  u32 format_key;
  i32 consecutive;  // flushes in the same or directly following frames
  u32 last_frame;
  GLuint pack_buffers[3];
  void* mapped[3];
  GLsync fences[3];
  i32 ring_index;
};

// 1 when the ring handled the flush, 0 when the caller reads back now.
i32 gpu_rt_readback_async(Surface* s, u64 address);
// One read-back image of the surface written into guest memory.
void gpu_rt_readback_to_memory(const Surface* s, u64 address, const void* pixels);
void gpu_readback_slot_release(ReadbackSlot* slot);
const ReadbackSlot* gpu_readback_slot_for_test(u32 index);

// Tests: the limited lines count from 0 again, the switches are read again
// and the ring's slots are released.
void gpu_rt_writeback_reset_for_test();
