#pragma once
// Maxwell shader program -> GLSL text: the records the translator shares with
// the shader cache and the renderer, and its one entry point.
#include "host/types.h"

// One texture a program samples (filled by the texture emitter).
struct ShaderTextureSlot {
  i32 handle_offset;  // word offset of the handle in its constant buffer
  u8 dimension;       // 0 1D, 1 2D, 2 3D, 3 cube
  u8 array;
  u8 shadow;
  u8 fetch_only;
  u8 bindless;
  u8 cbuf_index;  // constant buffer that holds the handle
  u8 separate_sampler;
  u8 sampler_buffer;
  i32 sampler_offset;  // word offset of the separate sampler
};

// One image a program stores to.
struct ShaderImageSlot {
  i32 handle_offset;
  u8 type;  // 0 1D, 1 buffer, 2 1D array, 3 2D, 4 2D array, 5 3D
  u8 bindless;
  u8 bindless_buffer;
};

// The translator's input and output record for one program. Fields marked
// "in" are kept across shaders_translate; everything else is cleared on entry
// and describes the last translation.
struct ShaderInfo {
  u32 stage;                   // 0 vertex, 3 geometry, 4 fragment, 5 compute
  u32 input_primitive;         // in: geometry vertices per input primitive
  u32 demoted_cbufs;           // constant buffers declared as storage buffers
  u8 header[80];               // copy of the shader program header
  u32 used_cbufs;              // constant buffers 0-31 read
  u32 indexed_cbufs;           // constant buffers read with a register offset
  u32 used_sizes[18];          // bytes read of constant buffers 0-17
  ShaderTextureSlot textures[32];
  u32 texture_count;
  u32 attributes_read;         // generic inputs declared
  u32 attributes_written;      // generic outputs declared
  u32 vertex_attr_int_mask;    // in
  u32 vertex_attr_signed_mask; // in
  u32 flat_inputs;             // in: fragment inputs to declare flat
  u32 depth_written;
  u32 position_read;
  u32 clip_distances_written;
  u32 layer_written;
  u32 point_size_written;
  u32 front_facing_read;
  u32 render_targets_written;
  u32 global_memory_used;
  u32 gbuf_offsets[16];        // constant-buffer-0 byte offset of each slot's descriptor
  u32 gbuf_count;
  u32 untranslated_count;
  char first_untranslated[64];
  u32 local_size_x, local_size_y, local_size_z;  // in (0 counts as 1)
  i32 shared_memory_size;      // in: bytes, 0 or less for the default
  u32 gbuf_written;
  ShaderImageSlot images[8];
  u32 image_count;
  u32 converted_textures;
  u32 texture_int_mask;        // in
  u32 texture_signed_mask;     // in
  u32 rt_int_mask;             // in
  u32 rt_signed_mask;          // in
};

// The GLSL target, filled by the renderer at GL start-up before the first
// translation. The limits past texture_offset_emulation are the driver's; the
// translator stays inside them (it clamps or drops) so a text never fails to
// link for a limit the guest program exceeds.
struct GlslTargetConfig {
  u32 glsl_version = 440;
  i32 layer_mode = 1;             // 0 none, 1 ARB viewport layer array, 2 AMD, 3 NV
  i32 render_scale_binding = 83;
  u32 ubo_limit[6] = {18, 18, 18, 18, 18, 18};  // vertex, tess ctl, tess eval, geometry, fragment, compute
  i32 texture_offset_emulation = 0;
  u32 ssbo_limit[6] = {16, 16, 16, 16, 16, 16};  // storage blocks per stage
  u32 max_vertex_attribs = 32;
  u32 max_compute_shared_bytes = 65536;
  u32 max_geometry_output_vertices = 256;           // GL minimum
  u32 max_geometry_total_output_components = 1024;  // GL minimum
  u32 max_geometry_invocations = 32;                // GL minimum
};

extern GlslTargetConfig shaders_target;

// Constant-buffer reader: (buffer index, byte offset, out word) -> non-zero
// when the word is known. Set by the caller around one translation.
using ShaderCbReader = i32 (*)(u32 buffer, u32 offset, u32* out);
extern ShaderCbReader shaders_cb_callback;

// Binding of demoted constant buffer k (k-th demoted, ascending) of stage
// group g (0 vertex, 1 fragment, 2 geometry and compute). At most 8 per stage,
// so the groups never overlap; the renderer binds with the same formula.
inline constexpr u32 shaders_demoted_binding(u32 group, u32 k) { return group * 8 + 24 + k; }
inline constexpr u32 shaders_max_demoted = 8;

// Stage group of a stage number.
inline constexpr u32 shaders_stage_group(u32 stage) { return stage == 0 ? 0 : stage == 4 ? 1 : 2; }

// program: the 80-byte header followed by code; size in bytes; stage 0, 3, 4
// or 5. Returns a malloc'd GLSL text the caller frees; never null, never empty.
char* shaders_translate(const u8* program, i32 size, i32 stage, ShaderInfo* info);
