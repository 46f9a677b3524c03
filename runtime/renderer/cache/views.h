#pragma once
// Stand-in textures of the binding and compute: views of a surface under
// another target, empty placeholders, colour look-up tables for 3D reads
// without data, depth copies for shadow samplers; and the image tables.
// GPU thread only.
#include "host/types.h"

struct Surface;

// A view of the surface as `target`; 0 when none can be made.
u32 textures_view(Surface* s, u32 target);
// A 1x1 (6-layer for cubes) all-zero RGBA8 texture of the target; 0 for
// targets other than 2D, 2D array, cube and cube array.
u32 textures_placeholder(u32 target);
// A 3D colour look-up table for a 3D read with no texture or no data:
// identity, or sRGB-to-linear with ABL_LUT_LINEAR for float textures.
u32 textures_lut_placeholder(const Surface* tex);
// A DEPTH_COMPONENT32F copy of an R32F / R16F / R16 2D surface read by a
// shadow sampler; 0 when it has none.
u32 gpu_shadow_depth_copy(Surface* s);

u32 textures_image_format(u32 internal_format);
// The first resource level of an image header, when the surface has it.
u32 textures_image_level(const u32 tic_words[8], const Surface* s);
u32 textures_image_class(u32 internal_format);

// Tests: every placeholder forgotten (their textures deleted).
void textures_views_reset_for_test();
