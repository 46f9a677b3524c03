#pragma once
// The shader cache and what turns its entries into GL programs: the front
// table and entry chains of translated programs with their variants, separable
// programs and linked pairs, program binaries, the shader pack and the
// compile-job rings. Everything here runs on the GPU thread, which owns the GL
// context; the translator itself stays pure text (translate.h).
//
// Settled here for both sides of the renderer:
// - shaders_get and shaders_get_fragment never return null; an entry whose
//   translation gave no text is marked failed instead.
// - The constant-buffer reader is an argument of the translation: the cache
//   passes shaders_cb_word with the row of the stage it looks up.
// - Constant buffers move to storage blocks by count (ShaderInfo's
//   demoted_cbufs), not by how they are indexed.
#include <GL/glcorearb.h>

#include <atomic>

#include "shaders/decode.h"
#include "shaders/translate.h"

struct GpuChannel;
struct ShaderCompileJob;

// ---- Records ----

// One translated program variant; created zeroed, never freed.
struct ShaderEntry {
  ShaderKey key;
  u32 variant;
  u32 stage;  // 0, 3 or 4
  ShaderInfo info;
  ShaderEntry* next;  // the key chain
  i32 failed;         // no text, or its compile failed
  char* glsl;         // final text, owned
  u32 program;        // separable program, 0 none
  i32 location;       // "abl_vp" (vertex, geometry) or "abl_at" (fragment) in it, -1 none
  i32 state;          // separable program: 0 new, 1 on a compiler thread, 2 ready, 3 failed
  ShaderCompileJob* job;  // while state is 1
  u32 code_length;        // bytes the key covers
  u64 content_hash;       // gpu_hash64 of those bytes
  float cached_uniform[4];  // last value the draw path sent to `location`
  i32 cached_uniform_valid;
  u64 glsl_key;  // memoised GlslKey, 0 until computed
  u32 shader;    // shader object of the linked-pair path, 0 none
};

// One (vertex, fragment) combination; never freed.
struct ProgramPair {
  ShaderEntry* vertex;
  ShaderEntry* fragment;
  u32 program;   // 0 none
  i32 vp_location;
  i32 at_location;
  i32 link_pending;  // the driver links in parallel and has not finished
  ShaderCompileJob* job;
  ProgramPair* next;
};

struct ShaderCacheStats {
  u64 lookups;
  u64 hits;
  u64 new_shaders;
};
extern ShaderCacheStats shader_cache_stats;

// ---- What the cache asks of the renderer above it ----

// The two facts the cache reads of a FormatInfo.
struct ShaderFormatFacts {
  u32 internal_format;  // GL internal format
  i32 integer;          // the format's integer flag
};

// Filled by the renderer at GL start-up. A null entry answers "nothing known":
// no texture, no binding, no time counted, write tracking and parallel
// compiles off.
struct ShaderRendererServices {
  // gpu_rt_format_info: the format record of a Maxwell render-target format.
  void (*gpu_rt_format_info)(ShaderFormatFacts* out, u32 rt_format);
  // gpu_format_is_signed_int: 1 for the signed-integer internal formats.
  i32 (*gpu_format_is_signed_int)(u32 internal_format);
  // textures_lookup: the texture of a 32-byte texture header; 1 with its
  // format facts, 0 when there is none.
  i32 (*textures_lookup)(const u8* header, ShaderFormatFacts* out);
  // gpu_texture_handle_read: the handle of a texture binding of a stage row.
  u32 (*gpu_texture_handle_read)(u32 stage_row, u32 cb_index, const ShaderTextureSlot* slot);
  // gpu_texture_pool: where the drawing channel's texture headers are.
  void (*gpu_texture_pool)(u64 address, u32 limit);
  // gpu_texture_lookup_ns: what textures_lookup cost (GpuStageTimes slot 9).
  void (*gpu_texture_lookup_ns)(u64 ns);
  // ConstBufBindings: address and size (0 stands for 65,536) of buffer
  // `index` (0-17) in stage row `row` (0-4) of the active table; 0 when unbound.
  i32 (*const_buf_binding)(u32 row, u32 index, u64* address, u32* size);
  // WriteTracking: its state (the cache uses stamps only above 0), the
  // current submit number, and gpu_pages_written_since.
  i32 (*write_tracking_state)();
  u32 (*submit_number)();
  i32 (*gpu_pages_written_since)(u64 guest_address, u64 length, u32 stamp);
  // gpu_parallel_compile: the renderer's flag.
  const i32* gpu_parallel_compile;
  // glq_get_proc_address: the program-pipeline entry points.
  void* (*glq_get_proc_address)(const char* name);
  // The translator's options as GL start-up filled them (null: defaults).
  const ShaderOptions* options;
  // The GL call queue's entries the compile mode and compiler threads use:
  // whether the queue runs, the driver lock (1 when taken) and a compiler
  // thread's shared context (1 when current). Null: no queue, no lock, no
  // context.
  i32 (*glq_is_active)();
  void (*glq_driver_lock_init)();
  i32 (*glq_driver_lock)();
  void (*glq_driver_unlock)();
  i32 (*glq_attach_worker_context)();
};
void shaders_set_renderer_services(const ShaderRendererServices& services);
const ShaderRendererServices& shaders_renderer_services();

// The draw being prepared: its 3D register file (null: none) and the
// primitive class of its topology (1 points, 2 lines, 3 triangles, 4 lines
// with adjacency, 6 triangles with adjacency). Set before the lookups.
void shaders_set_draw_context(const u32* maxwell3d_regs, u32 primitive_class);

// ---- Lookups ----

// The entry of the program at a GPU address for a stage (0, 3 or 4); mask 1
// and mask 2 are the vertex attribute integer and signed masks (vertex), 0
// (geometry), or the texture integer and signed masks (fragment).
ShaderEntry* shaders_get(u64 address, u32 stage, u32 mask1, u32 mask2);
// The fragment entry whose variant matches the channel's render targets and
// bound textures.
ShaderEntry* shaders_get_fragment(GpuChannel* channel, u64 address);

// The variant keys.
u32 shaders_vertex_variant(u32 int_mask, u32 signed_mask, const u32* regs);
u32 shaders_geometry_variant(u32 primitive_class);
u32 shaders_fragment_variant(u32 texture_int_mask, u32 texture_signed_mask, u32 extra_key);
u32 shaders_fragment_extra_key(u32 rt_int_mask, u32 rt_signed_mask);

// The translator's constant-buffer reader while the cache translates: 1 with
// the word of buffer i at byte offset of the current stage's row, else 0
// with *out untouched.
i32 shaders_cb_word(u32 i, u32 offset, u32* out);
// Writes the bound constant buffers of the current stage's row to
// "captures/failed/<key>_cb<n>.bin".
void shaders_dump_cbs(ShaderKey key);

// ---- GL programs ----

// Compiles one shader: its name, or 0 after copying the info log into `log`
// (when given) and deleting it.
u32 shaders_compile_sync(u32 type, const char* text, char* log, u32 log_size);
// 1 when the entry's separable program is settled (state 2 or 3).
i32 shaders_separable_ready(ShaderEntry* entry);
// The pair of two entries, created and started on first use.
ProgramPair* shaders_program_pair_get(ShaderEntry* vertex, ShaderEntry* fragment);
// 1 when the pair's program is settled.
i32 shaders_program_pair_ready(ProgramPair* pair);

// The pair's program built on this thread (binary first), or 0. With
// link_pending given and parallel compiles on, the link may be left running
// (*link_pending = 1).
u32 shaders_program_get(ShaderEntry* vertex, ShaderEntry* fragment, i32* link_pending);
// After the link: the program, or 0 after a failed link (program deleted).
u32 shaders_link_finish(ShaderEntry* vertex, ShaderEntry* fragment, u32 program);
// 1 when the entry has a compiled shader object.
i32 shaders_compile(ShaderEntry* entry);
// 1 when a compile was started or the shader object exists.
i32 shaders_compile_async(ShaderEntry* entry);
// The entry's uniform location in its separable program, -1 without one.
void shaders_sep_uniform_locations(ShaderEntry* entry);
u32 shaders_gl_type_of_stage(u32 stage);

// The post-patch: the runtime's uniforms (flip and depth remap, alpha test,
// layer kill). Returns the text to keep; a new one frees the old.
char* shaders_patch_glsl(char* text, u32 stage);

// ---- Keys and binaries ----

u64 shaders_shader_key(ShaderEntry* entry);  // GlslKey, memoised
u64 shaders_sep_program_key(ShaderEntry* entry);
u64 shaders_program_key(ShaderEntry* vertex, ShaderEntry* fragment);
// The GlslKey arithmetic on a text hash (or key), and the two ProgramKeys.
u64 shaders_glsl_key_of(u64 hash, u32 stage);
u64 shaders_sep_key_of(u64 glsl_key);
u64 shaders_pair_key_of(u64 vertex_glsl_key, u64 fragment_glsl_key);
// GpuId of a renderer and version string (null contributes nothing): 8 hex
// digits into out (at least 9 bytes).
void shaders_gpu_id_of(const char* renderer, const char* version, char* out);

// Once per process: whether program binaries are usable (GL 4.1 or
// GL_ARB_get_program_binary, and at least one binary format), and then the
// "shader_cache" folder and the GpuId.
void shaders_cache_init();
i32 shaders_binaries_usable();
const char* shaders_gpu_id();
// Binary names: "shader_cache/<GpuId>_<key>.bin" for a pair,
// "shader_cache/<GpuId>_s<key>.bin" for a separable program.
void shaders_binary_path(char* out, u32 size, u64 key, i32 separable);
// 1 when binaries are usable and the pair's binary file opens.
i32 shaders_binary_exists(ShaderEntry* vertex, ShaderEntry* fragment);
// ProgramBinaryFile: reads format and data (0 < length < 0x4000000, read
// whole) into a malloc'd buffer; 1 when usable.
i32 shaders_binary_read(const char* path, u32* format, u8** data, u32* length);
// Saves the program's binary as a ProgramBinaryFile when the driver gives one.
void shaders_binary_save(u32 program, const char* path);
// Writes a ProgramBinaryFile (u32 format, u32 length, the data); skipped
// when the file cannot be opened.
void shaders_write_program_binary(const char* path, u32 format, const void* data, u32 length);

// ---- Separable programs ----

// What shaders_setup_separable settled: on (one program per shader in one
// program pipeline) or off (linked pairs), the pipeline and its entry points.
struct ShaderSeparableMode {
  i32 on;
  u32 pipeline;
  PFNGLUSEPROGRAMSTAGESPROC use_program_stages;
  PFNGLBINDPROGRAMPIPELINEPROC bind_program_pipeline;
  PFNGLGENPROGRAMPIPELINESPROC gen_program_pipelines;
};
extern ShaderSeparableMode shaders_separable;

// ---- The shader pack ----

inline constexpr const char* shaders_pack_path = "shader_cache/shader_pack_v3.bin";
inline constexpr u32 shaders_pack_text_limit = 0x800000;

// Appends one record through the deferred writer, once per key.
void shaders_pack_add_shader(u64 key, ShaderEntry* entry);
void shaders_pack_add_program(u64 key, ShaderEntry* vertex, ShaderEntry* fragment);
i32 shaders_pack_key_known(u64 key);
void shaders_pack_key_add(u64 key);

struct PackPrecompileEntry {
  u64 key;
  char* text1;
  char* text2;  // null for a separable shader
  u8 separable;
  i32 stage;
};
// The precompile list shaders_pack_load built, and how much of it is done.
u32 shaders_pack_precompile_count();
const PackPrecompileEntry* shaders_pack_precompile_entry(u32 index);
u32 shaders_pack_precompile_done();

// ---- Compile jobs ----

struct ShaderCompileJob {
  const char* source1;  // the single shader, or the vertex text of a pair
  const char* source2;  // the fragment text of a pair
  char* owned1;         // copies the job owns, freed with it
  char* owned2;
  u64 key;  // ProgramKey
  std::atomic<i32> state;  // 0 waiting or running, 1 done, 2 failed or skipped (written last)
  u32 program;
  i32 keep;  // 1 the requester takes the program; 0 delete it once its binary is saved
  i32 separable;
  u32 shader_type;
  char message[1536];
  i32 binary_first;
  char binary_path[160];
  i32 vertex_location;
  i32 fragment_location;
};
// A zeroed job (state 0, locations -1); null without memory.
ShaderCompileJob* shaders_job_new();
void shaders_job_free(ShaderCompileJob* job);

inline constexpr u32 shader_job_ring_size = 8192;
struct ShaderJobRing {
  ShaderCompileJob* slots[shader_job_ring_size];
  std::atomic<u32> pushed;
  std::atomic<u32> taken;
};
extern ShaderJobRing shader_jobs_on_demand;
extern ShaderJobRing shader_jobs_precompile;
// One producer (the GPU thread): 1 queued, 0 full.
i32 shaders_job_push(ShaderJobRing* ring, ShaderCompileJob* job);
// Takers serialise among themselves: the next job or null.
ShaderCompileJob* shaders_job_pop(ShaderJobRing* ring);

// ---- Tests ----

// How the cache reads GPU memory (the real accessors unless replaced).
struct ShaderMemoryOps {
  void (*read)(u64 va, void* dst, u64 size);
  u8* (*pointer)(u64 va, u64 size);
  u64 (*translate)(u64 va);
};
void shaders_set_memory_ops_for_test(const ShaderMemoryOps* ops);
// Empty front table, chains, pairs, pack key set and precompile list; the
// cache settings back at "not yet"; stats 0.
void shaders_cache_reset_for_test();
