#pragma once
// Render targets live in GL textures; guest memory receives them only when a
// DMA or 2D copy on the CPU reads or writes their memory. GPU thread only.
#include "host/types.h"
#include "renderer/cache/surface.h"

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

// Tests: the limited lines count from 0 again.
void gpu_rt_writeback_reset_for_test();
