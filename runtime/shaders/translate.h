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

// What the caller knows of a program beyond its words: the state it is drawn
// or dispatched with. shaders_translate keeps it as it is.
struct ShaderInputs {
  u32 input_primitive;          // geometry: vertices per input primitive
  u32 vertex_attr_int_mask;     // vertex inputs that are integers
  u32 vertex_attr_signed_mask;  // ... and of those, signed
  u32 flat_inputs;              // fragment inputs to declare flat
  u32 local_size_x, local_size_y, local_size_z;  // compute (0 counts as 1)
  i32 shared_memory_size;       // compute: bytes, 0 or less for the default
  u32 texture_int_mask;         // textures that return integers
  u32 texture_signed_mask;
  u32 rt_int_mask;              // render targets that take integers
  u32 rt_signed_mask;
};

// The translator's record for one program: `in` is kept across
// shaders_translate; everything else is cleared on entry and describes the
// last translation.
struct ShaderInfo {
  ShaderInputs in;
  u32 stage;                   // 0 vertex, 3 geometry, 4 fragment, 5 compute
  u32 demoted_cbufs;           // constant buffers declared as storage buffers
  u8 header[80];               // copy of the shader program header
  u32 used_cbufs;              // constant buffers 0-31 read
  u32 indexed_cbufs;           // constant buffers read with a register offset
  u32 used_sizes[18];          // bytes read of constant buffers 0-17
  ShaderTextureSlot textures[32];
  u32 texture_count;
  u32 attributes_read;         // generic inputs declared
  u32 attributes_written;      // generic outputs declared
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
  u32 gbuf_written;
  ShaderImageSlot images[8];
  u32 image_count;
  u32 converted_textures;
};

// The GLSL target, as the renderer reads it from the driver at GL start-up.
// The limits past texture_offset_emulation are the driver's; the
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

// How the translator lays out and bounds its text. Its caller fills one
// record (the target at GL start-up, the loop limit from the settings, the
// switches with shaders_options_from_env) and passes it to every call;
// nothing inside the translator reads a global, so calls may run at once.
struct ShaderOptions {
  GlslTargetConfig target;
  // Passes through switch mode's loop before a program gives up and returns.
  // Values below 64 count as the default.
  u32 loop_limit = 16384;
  bool always_switch = false;    // every program with control flow takes switch mode
  bool dynamic_stacks = false;   // SYNC, BRK and CONT pop run-time stacks, never resolved statically
  bool no_structure = false;     // forward-only programs take block mode, never if/else
  bool precise_vertex = true;    // vertex registers are declared "precise"
  u32 gbuf_range_hi = 1552;      // end of the constant-buffer-0 range whose descriptors become global buffers
};

// Sets the switches of options from the environment: ABL_SHADER_SWITCH,
// ABL_SHADER_DYNSTACK and ABL_SHADER_NOSTRUCT by presence, ABL_NO_PRECISE_VS
// clears precise_vertex, ABL_GBUF_RANGE_HI (a number in C notation) replaces
// the range's end when present.
void shaders_options_from_env(ShaderOptions* options);

// Constant-buffer reader: (user, buffer index, byte offset, out word) ->
// non-zero when the word is known. Without a function no word is known.
struct ShaderCbReader {
  i32 (*read)(void* user, u32 buffer, u32 offset, u32* out) = nullptr;
  void* user = nullptr;
};

// Binding of demoted constant buffer k (k-th demoted, ascending) of stage
// group g (0 vertex, 1 fragment, 2 geometry and compute). At most 8 per stage,
// so the groups never overlap; the renderer binds with the same formula.
inline constexpr u32 shaders_demoted_binding(u32 group, u32 k) { return group * 8 + 24 + k; }
inline constexpr u32 shaders_max_demoted = 8;

// Stage group of a stage number.
inline constexpr u32 shaders_stage_group(u32 stage) { return stage == 0 ? 0 : stage == 4 ? 1 : 2; }

// program: the 80-byte header followed by code; size in bytes; stage 0, 3, 4
// or 5; options null for the defaults. Returns a malloc'd GLSL text the
// caller frees; never null, never empty. Calls with their own info may run
// on several threads at once.
char* shaders_translate(const u8* program, i32 size, i32 stage, ShaderInfo* info, const ShaderOptions* options,
                        ShaderCbReader reader);
