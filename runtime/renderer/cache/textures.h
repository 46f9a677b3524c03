#pragma once
// The texture cache: a texture header (TicEntry) becomes a Surface whose GL
// texture a shader samples, taken from a render target drawn at that address
// or uploaded from guest memory and re-validated by content hashes. Also the
// per-frame eviction of surfaces and buffers. GPU thread only, no locks.
#include "host/types.h"
#include "renderer/cache/formats.h"
#include "renderer/cache/surface.h"

// The Maxwell texture header: 8 little-endian words from the TIC pool.
struct TicEntry {
  u32 words[8];
};

// What a header says, with the derived values the cache keys and sizes by.
struct TicInfo {
  u64 address;
  i32 block_linear;
  u32 block_height_log2;
  u32 block_depth_log2;
  u32 pitch;  // bytes; 0 for block-linear
  u32 width;
  u32 height;
  u32 depth;   // layers (cube faces counted), or the depth of a 3D texture
  u32 levels;  // clamped to the mip count of the size
  u32 type;
  i32 srgb;
  u32 format_key;  // word 0 bits 0-18 | sRGB << 31
  FormatInfo format;
};

inline constexpr u32 textures_max_size = 16384;
inline constexpr u32 textures_max_depth = 2048;
inline constexpr u32 textures_max_levels = 15;
inline constexpr u64 textures_max_bytes = 0x20000000;  // 512 MiB estimate

// Decodes a header; 0 when it names no texture the cache can make (unknown
// format, address 0, a size or level count past the limits, over 512 MiB).
i32 textures_tic_decode(const TicEntry* tic, TicInfo* out);
u32 textures_gl_target(u32 type, u32 depth);

// The surface a header samples, or null. Only the lookup memo calls it.
Surface* textures_get_for_tic(const TicEntry* tic);

// The guest bytes a memory texture's hash covers.
u64 textures_memory_size(const Surface* s);
u64 textures_content_hash(u64 address, u64 size);
// 1 when it filled an all-zero R16F heightmap itself (the upload then stops).
i32 textures_sea_fix(Surface* s);
i32 textures_no_rt_mips();
i32 textures_no_lut16();

// Deletes the GL objects of a surface and of what was derived from it, and
// frees the records; the caller has unlinked it already.
void textures_free(Surface* s);
// Deletes what was made from a surface's storage: its depth copy, crop copy,
// assembled texture and view; each is made again when next needed.
void textures_drop_derived(Surface* s);
// Forgets the texture lookups, after derived records were freed.
void textures_forget_lookups();

// What the cache needs of the draw code above it; start-up fills it (a null
// entry does nothing, or answers 0).
struct TextureCacheHooks {
  void (*reset_units)() = nullptr;                     // the texture-unit memos
  void (*lookup_memo_clear)() = nullptr;               // the 512-entry lookup memo
  void (*vertex_attrib_reset)() = nullptr;             // after GL buffers were deleted
  i32 (*is_bound_target)(const Surface* s) = nullptr;  // a current colour or depth target
  i32 (*trace_recording)() = nullptr;                  // a frame trace is being recorded
  void (*surface_freed)(const Surface* s) = nullptr;   // a record is about to be freed
};
void textures_set_cache_hooks(const TextureCacheHooks& hooks);

// Derived from render targets.
// 1 when a texture `width` wide reads the same GOB columns as the target.
i32 gpu_rt_width_compatible(const Surface* s, u32 width);
// The top-left width x height of a larger target, as a copy of its own (the
// target itself without glCopyImageSubData or with ABL_NO_RTCROP).
Surface* gpu_rt_crop_view(Surface* base, u32 width, u32 height);

// A 2D-array (or 3D) sibling of the target's size that layered draws render
// into and layered reads sample.
Surface* gpu_rt_layered_view(Surface* base, u32 layers, i32 is_3d);
// Slice z of a block-linear 3D texture, the block height and depth shrunk.
u64 textures_slice_address(u64 address, u32 width, u32 height, u32 depth, const FormatInfo* format, u32 block_height_log2,
                           u32 block_depth_log2, u32 slice);
// A 3D texture from up to 256 slice targets; null when a slice is missing.
Surface* textures_assemble_3d(Surface* base, u64 address, u32 width, u32 height, u32 depth, const FormatInfo* format,
                              u32 block_height_log2, u32 block_depth_log2);
// A cube map, cube array, 2D array or 2D mip chain from targets at layer and
// level offsets; null when not even level 0 was rendered.
Surface* textures_assemble_from_rts(Surface* base, u64 address, u32 width, u32 height, u32 layers, u32 levels,
                                    u32 gl_target, const FormatInfo* format, u32 format_key, i32 block_linear,
                                    u32 block_height_log2, u32 block_depth_log2);
// One texel of a level or layer as four floats.
void textures_read_texel(u32 texture, u32 gl_target, i32 level, i32 layer, i32 x, i32 y, float out[4]);

// Tests: the header limits' log counters, the budget, cursors, ring and
// cached switches back at their start.
void textures_cache_reset_for_test();
void textures_derived_reset_for_test();
// Tests: the in-game copy check reads texels through `reader` (null: the
// real one).
using TexelReader = void (*)(u32 texture, u32 gl_target, i32 level, i32 layer, i32 x, i32 y, float out[4]);
void textures_set_texel_reader_for_test(TexelReader reader);
