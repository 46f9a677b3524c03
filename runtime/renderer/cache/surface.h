#pragma once
// The surface cache: one record per GL texture that stands for guest GPU
// memory (render targets, textures read from memory, derived copies), in one
// table of hashed chains keyed by GPU address. GPU thread only, no locks.
#include "host/types.h"
#include "renderer/cache/formats.h"

inline constexpr u64 surface_discarded = ~0ull;

struct Surface {
  u64 gpu_address;  // surface_discarded once discarded
  u32 width;        // texels at scale 1
  u32 height;
  u32 depth;   // layers, cube layer-faces or 3D depth; 1 for render targets
  u32 levels;  // of the GL storage, at least 1
  u32 gl_target;
  u32 format_key;  // render targets: the format code, | 0x10000 for depth
  FormatInfo format;
  float scale;  // of the GL storage; 1 for textures
  i32 block_linear;
  u32 block_height_log2;
  u32 block_depth_log2;
  u32 pitch;  // pitch-linear bytes per row
  u64 memory_size;
  u32 gl_texture;
  u64 content_hash;  // render targets: gpu_memory_fingerprint of the address
  i32 is_render_target;
  i32 gpu_written;  // written by the GPU since last in step with memory
  u32 checked_frame;
  u32 used_frame;  // frame_counter when last used
  u32 swizzle[4];
  u64 trace_thumbnail_hash;
  u32 unchanged_checks;
  i32 next_check_frame;
  u32 view_texture;
  u32 view_target;
  u32 view_swizzle[4];
  u32 write_count;  // every GPU write and every reload from memory
  u32 source_write_count;
  u64 writer_shader;
  u32 writer_frame;
  Surface* crop_copy;
  Surface* assembled;
  Surface* layered_view;
  i32 shadow_skip_stamp;
  u32 empty_volume;
  u64 former_address;  // what a discarded render target was at; 0 otherwise
  u64 sampled_hash;
  i32 sampled_frame;
  u32 depth_copy;
  u64 depth_copy_hash;
  u32 depth_copy_write_count;
  i32 depth_copy_state;
  u64* level_stamps;
  u32 level_stamp_count;
  void* draw_history;
  u32 draw_history_count;
  Surface* next;  // the chain, newest first
  // Given at creation and never reused: signatures name their sources by it,
  // since a freed record's memory can come back with the same write count.
  u64 serial;
};

inline constexpr u32 surface_chain_count = 4096;

struct SurfaceTable {
  Surface* chains[surface_chain_count];
  // Raised by every creation and discard and every target binding; memos
  // compare it.
  u32 surface_epoch;
  // Frame items taken by the GPU thread, shown or skipped.
  u32 frame_counter;
};
extern SurfaceTable surface_table;

// What the cache needs of the draw code above it; start-up fills it (a null
// entry does nothing).
struct SurfaceDrawHooks {
  void (*state_invalidate)();     // the fixed-function memo
  void (*fbo_memo_invalidate)();  // the framebuffer-attachment memo
};
void gpu_surface_set_draw_hooks(const SurfaceDrawHooks& hooks);
void gpu_surface_state_invalidate();
void gpu_surface_fbo_memo_invalidate();

// ---- Lookup and creation ----

u32 gpu_surface_bucket(u64 address);
// The live render target at exactly this address, or null.
Surface* gpu_rt_find(u64 address);
// The render target for a colour or depth attachment or a 2D destination:
// an exact hit, a re-adopted discarded one, or a new one. Never null.
// layout: bits 4-7 block height log2, 8-11 block depth log2, bit 12 pitch-linear.
Surface* gpu_rt_get(u64 address, u32 width, u32 height, u32 code, u32 layout, i32 is_depth);
// A new surface with its GL storage, at the head of its chain.
Surface* gpu_surface_create(u64 address, u32 width, u32 height, u32 depth, u32 levels, u32 gl_target,
                            const FormatInfo* format, u32 format_key, i32 block_linear, u32 block_height_log2,
                            u32 block_depth_log2, u32 pitch, i32 is_render_target);
// Level 0 of a 2D surface from packed RGBA8 rows of its guest size; a
// scaled target gets each texel as a block.
void gpu_surface_upload_rgba8(const Surface* s, const void* pixels);
// Level 0 of any 2D texture from packed RGBA8 rows.
void gpu_texture_upload_rgba8(u32 texture, u32 width, u32 height, const void* pixels);
// Discards a render target: never found again, never re-adopted.
void gpu_rt_discard(Surface* s);

// ---- Scale ----

float gpu_surface_scale(const Surface* s);
float gpu_surface_scale_for(u32 width, u32 height, float current);
u32 gpu_scale_dim(u32 value, float factor);
u32 gpu_surface_scaled_width(const Surface* s);
u32 gpu_surface_scaled_height(const Surface* s);
u32 gpu_surface_scaled_coord(const Surface* s, u32 value);

// ---- Sizes and memory ----

u32 gpu_mip_count(u32 width, u32 height, u32 depth);
// One level of a block-linear surface, with the block height and depth
// shrunk to fit; the block height used is stored in out_bh when given.
u64 gpu_block_linear_size(u32 width, u32 height, u32 depth, const FormatInfo* format, u32 block_height_log2,
                          u32 block_depth_log2, u32 level, u32* out_bh);
// The span a swizzle of a 2D render target touches at its own block height:
// rows rounded up to whole unshrunk blocks.
u64 gpu_rt_memory_span(const Surface* s);
// gpu_hash64 of the first 4 KiB at the address (unmapped pages as zeros).
u64 gpu_memory_fingerprint(u64 address);

// Tests: frees every surface and its texture; the table back at its start.
void gpu_surface_table_reset_for_test();
