#pragma once
// Moving texels between levels and layers of GL textures on the GPU thread.
#include <GL/glcorearb.h>

#include "host/types.h"

// Attaches one level (and layer) to colour 0 of the framebuffer bound to
// `framebuffer_target`; texture 0 detaches.
void gpu_attach_level(GLenum framebuffer_target, GLuint texture, GLenum target, i32 level, i32 layer);
// Copies the whole source rectangle onto the whole destination rectangle by
// a framebuffer blit (colour only), scaling with `filter`. Leaves the draw
// framebuffer bound and the scissor, sRGB and colour-mask state as it was.
void gpu_blit_level(GLuint source, GLenum source_target, i32 source_level, i32 source_layer, i32 source_width,
                    i32 source_height, GLuint destination, GLenum destination_target, i32 destination_level,
                    i32 destination_layer, i32 destination_width, i32 destination_height, GLenum filter);
// Fills levels base + 1 .. levels - 1 from the base level, by the driver or,
// with mipgen_by_blit, by a chain of blits. width and height are level 0's;
// layers counts for arrays.
void gpu_generate_mips(GLuint texture, GLenum target, i32 base_level, i32 levels, i32 layers, i32 width,
                       i32 height);
// Copies level 0 of a 2D source (a render target) into one level and layer
// of the destination, unscaled: by a blit when allowed and the destination
// is 2D or the driver checks chose blits, else glCopyImageSubData.
void gpu_copy_level(GLuint source, GLuint destination, GLenum destination_target, i32 level, i32 layer, i32 width,
                    i32 height, i32 blit_allowed);
