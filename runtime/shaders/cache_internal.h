#pragma once
// What the cache's files share: the memory accessors, the renderer's
// services, the draw context and the diagnostic files.
#include "shaders/cache.h"

// The accessors of GPU memory the cache reads through.
const ShaderMemoryOps& shaders_memory();

// The draw being prepared (shaders_set_draw_context).
struct ShaderDrawContext {
  const u32* regs;
  u32 primitive_class;
  // Set only around the variant lookup of shaders_get_fragment.
  u32 fragment_extra_key;
  u32 rt_int_mask;
  u32 rt_signed_mask;
};
extern ShaderDrawContext shaders_draw;

// Bit 0 of the geometry slot's configuration word (3D register 0x840).
inline bool shaders_geometry_enabled(const u32* regs) { return regs && (regs[0x840] & 1) != 0; }

// "vs", "gs" or "fs" by stage.
const char* shaders_stage_suffix(u32 stage);
// Creates "captures" and "captures/failed".
void shaders_make_failed_folders();
// Writes a whole file now ("wb"); a file that does not open is skipped.
void shaders_write_file(const char* path, const void* data, u64 size);
// The first 16 separable failures of the process write their text to
// "captures/failed/<key>_<vs|gs|fs>.glsl".
void shaders_dump_failed_text(ShaderKey key, u32 stage, const char* text);

// The fragment workaround of the one title that needs it: two keys whose
// screen-space texture() calls become texel fetches. The text keeps its length.
void shaders_title_patch(ShaderKey key, char* text);

// Resets of each file's state (shaders_cache_reset_for_test).
void shaders_programs_reset_for_test();
void shaders_pack_reset_for_test();
