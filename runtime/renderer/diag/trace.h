#pragma once
// The frame trace: a text account of one presented frame's draws and
// clears with their programs, constant banks, thumbnails of the targets and
// pictures of the textures, written into "captures/traces/<n>"; and the draw
// history every moderate colour target keeps whether a trace runs or not.
// GPU thread only, between the renderer's own GL calls.
#include "host/types.h"

struct GpuChannel;
struct ShaderEntry;
struct Surface;

inline constexpr i32 trace_max_draws = 6000;  // draws and clears numbered per trace
inline constexpr i32 trace_max_images = 2500;
inline constexpr i32 trace_max_textures = 2048;
inline constexpr i32 trace_max_shaders = 1024;
inline constexpr i32 trace_max_histories = 256;
inline constexpr u32 trace_index_slots = 8192;          // "cbdata.bin"'s index
inline constexpr u64 trace_data_limit = 64ull << 20;    // bytes appended to it at most (plus one bank)
inline constexpr u32 trace_history_entries = 12;
inline constexpr u64 trace_history_max_pixels = 0x90000;
inline constexpr u32 trace_thumbnail_width = 256, trace_thumbnail_height = 144;
inline constexpr i32 trace_last_folder = 9999;

// One draw into one colour target.
struct DrawHistoryEntry {
  u32 frame;
  u32 count;
  u64 vs_key, fs_key;
  u64 vs_address, fs_address;  // fs_address 0: no fragment stage
  u64 cb_address[6];
  u32 cb_bound[6];
  u32 cb_reads[6];
  u8 cb_slot[6];
  u8 cb_n;
  u8 tex_n;
  u64 tex_address[6];
  u32 tex_format[6];
  u32 tex_width[6], tex_height[6];
  u32 independent;  // 0x4B9
  u32 enable;       // 0x4D8 + target slot
  u32 equation_rgb, source_rgb, dest_rgb, equation_alpha, source_alpha, dest_alpha;
};

// After every presented frame (the frame counter already advanced): ends a
// running trace, then starts one when ABL_TRACE names this frame or one was
// requested.
void trace_frame_end();
// The next frame end starts a trace (after a render-target dump).
void gpu_trace_request_frame();
// 1 while a trace records (the texture cache keeps everything then).
i32 trace_recording();
// Before a surface record is freed: the trace lists it no more. Derived
// records are replaced even while a trace records.
void trace_forget_surface(const Surface* surface);

// Once per issued draw, after the GL draw call; both entries present.
void gpu_trace_draw(GpuChannel* channel, const ShaderEntry* vertex, const ShaderEntry* fragment, u64 vertex_address,
                    u64 fragment_address, i32 indexed, u32 topology, u32 count, u32 instances);
// After every draw, traced or not: one history entry per moderate colour target.
void gpu_rt_history_add(GpuChannel* channel, const ShaderEntry* vertex, const ShaderEntry* fragment,
                        u64 vertex_address, u64 fragment_address, u32 count);
// A traced clear's number from the draws' count, or 0 when not traced.
i32 gpu_trace_next_number();
// A 256 x 144 picture of the target into the trace: `name` (at least 32
// characters) gets "d<nnnn>.ppm", "(no change)", or "-" for none.
void gpu_trace_thumbnail(Surface* surface, char* name);

// Colour on the left and alpha as grey on the right, one P6 file.
void gl_write_ppm_rgba(const char* path, const u8* pixels, u32 width, u32 height);
// Every layer of the surface's level 0 as RGBA floats; 0 when the driver
// refused one as a framebuffer.
i32 trace_read_texture(Surface* surface, u32 width, u32 height, u32 layers, float* out);
// Level 0 of the texture bound to `target`; 0 without glGetnTexImage, above
// 2 GiB or on a GL error.
i32 gl_get_texture_image(u32 target, u32 format, u32 type, u64 size, void* out);

// The pieces of a draw's record.
void trace_dump_shader(u64 address, const ShaderEntry* entry, u32 stage);
void trace_dump_shader_glsl(u64 address, u64 key, u32 stage);
void trace_draw_textures(GpuChannel* channel, u32 stage, const ShaderEntry* entry);
void trace_draw_constbufs(const ShaderEntry* entry, u32 stage);
void trace_constbuf_data(const char* label, u32 slot, u64 address, u32 bound, u32 reads);
i32 trace_texture_index(Surface* surface);
void trace_rt_history(Surface* surface);

// The current trace's folder ("captures/traces" before the first).
const char* trace_folder();
// Tests: no trace, nothing requested, ABL_TRACE read again; the histories
// and thumbnail objects stay.
void trace_reset_for_test();
