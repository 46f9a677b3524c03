#pragma once
// The 3D engine's clear method: one colour target and/or depth and stencil
// of the current target set, within a rectangle and one layer. GPU thread
// only.
#include "gpu/gpu_channel.h"
#include "host/types.h"

// word: bit 0 depth, 1 stencil, 2-5 red, green, blue, alpha, 6-9 colour slot,
// 10-20 layer.
void gpu_clear(GpuChannel* channel, u32 word);

// Guest clear colours as integers: truncated and saturated, NaN as 0.
i32 gpu_clear_float_to_int(float f);
u32 gpu_clear_float_to_uint(float f);

// Tests: the once-only line, the cached switches and the entry point looked
// up again.
void gpu_clear_reset_for_test();
