// GL programs of the cache's entries: separable programs, linked pairs,
// program binaries on disk, and the choice between the two program forms.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "host/log.h"
#include "shaders/cache_internal.h"
#include "shaders/pipeline.h"

// Stays zeroed, with on at 0, until shaders_setup_separable has found all its entry points and
// created a pipeline object.
ShaderSeparableMode shaders_separable = {};

namespace {

// Must stay a power of two: the bucket index is taken with pair_buckets - 1 as a mask.
constexpr u32 pair_buckets = 512;
// A 64 MiB bound on the length field of a binary file, so a damaged header cannot cause a huge
// allocation.
constexpr u32 binary_limit = 0x4000000;

// Chained hash table of pairs, linked through next. Pairs are keyed by entry address, so an entry
// must not be freed or moved while a pair refers to it.
ProgramPair* pair_table[pair_buckets];

// Not yet, off, on.
enum CacheInit : i32 { init_not_yet = 0, init_off = 1, init_on = 2 };
i32 cache_init = init_not_yet;
// Eight hex digits once binaries are usable, empty before that. It forms the start of each
// binary's file name.
char gpu_id[64] = "";

// These two counters cap the failed texts written to disk, so a driver that rejects everything
// cannot flood the folder.
int separable_failures = 0;
int pair_failures = 0;

bool parallel_compile() {
  const i32* flag = shaders_renderer_services().gpu_parallel_compile;
  return flag && *flag;
}

bool queued() { return shaders_compile_state() == 1; }

const char* text_of(GLenum name) {
  const GLubyte* s = gl_api.glGetString ? gl_api.glGetString(name) : nullptr;
  return s ? reinterpret_cast<const char*>(s) : nullptr;
}

// Without a program both become -1, the location that GL ignores when a uniform is set.
void locations_of(u32 program, i32* vp, i32* at) {
  *vp = program ? gl_api.glGetUniformLocation(program, "abl_vp") : -1;
  *at = program ? gl_api.glGetUniformLocation(program, "abl_at") : -1;
}

// A job for a separable program of the entry, pushed on the on-demand ring;
// null when it was not taken.
ShaderCompileJob* push_separable_job(ShaderEntry* entry, u64 key) {
  ShaderCompileJob* job = shaders_job_new();
  if (!job) return nullptr;
  job->source1 = entry->glsl;
  job->key = key;
  job->keep = 1;
  job->separable = 1;
  job->shader_type = shaders_gl_type_of_stage(entry->stage);
  // Offers the job the binary file to try before compiling. The path is built only here because it
  // needs the GPU id that shaders_cache_init fills in.
  if (shaders_binaries_usable()) {
    job->binary_first = 1;
    shaders_binary_path(job->binary_path, sizeof job->binary_path, key, 1);
  }
  if (shaders_job_push(&shader_jobs_on_demand, job)) return job;
  shaders_job_free(job);
  return nullptr;
}

// The separable program from its binary file, or 0.
u32 separable_from_binary(u64 key) {
  if (!shaders_binaries_usable()) return 0;
  char path[160];
  shaders_binary_path(path, sizeof path, key, 1);
  u32 format = 0, length = 0;
  u8* data = nullptr;
  if (!shaders_binary_read(path, &format, &data, &length)) return 0;
  const GlApi& gl = gl_api;
  const GLuint program = gl.glCreateProgram();
  gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
  gl.glProgramBinary(program, format, data, static_cast<GLsizei>(length));
  std::free(data);
  GLint linked = GL_FALSE;
  gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
  // A driver may refuse a binary, for instance one made by another build of itself. Link status
  // reveals this, and returning 0 sends the caller on to compile the text.
  if (linked) return program;
  gl.glDeleteProgram(program);
  return 0;
}

// The separable program compiled from the entry's text, or 0 with the
// driver's message.
u32 separable_from_text(ShaderEntry* entry, u64 key, char* message, u32 message_size) {
  const GlApi& gl = gl_api;
  const u32 shader = shaders_compile_sync(shaders_gl_type_of_stage(entry->stage), entry->glsl, message, message_size);
  if (!shader) return 0;
  const GLuint program = gl.glCreateProgram();
  gl.glAttachShader(program, shader);
  // Both parameters take effect at link time, so they must be set before glLinkProgram.
  gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
  if (shaders_binaries_usable()) gl.glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
  gl.glLinkProgram(program);
  // The shader is still attached, so GL only marks it for deletion and frees it together with the
  // program.
  gl.glDeleteShader(shader);
  GLint linked = GL_FALSE;
  gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    // Cleared first, so the caller logs an empty string if the driver writes nothing. message_size
    // must be at least 1.
    message[0] = 0;
    gl.glGetProgramInfoLog(program, static_cast<GLsizei>(message_size), nullptr, message);
    message[message_size - 1] = 0;
    gl.glDeleteProgram(program);
    return 0;
  }
  if (shaders_binaries_usable()) {
    char path[160];
    shaders_binary_path(path, sizeof path, key, 1);
    shaders_binary_save(program, path);
  }
  return program;
}

// Both entries must have a text, since strlen runs on each. Callers ensure this:
// shaders_link_finish tests both, and a pair gets a job only when both texts exist.
void dump_pair_texts(ShaderEntry* vertex, ShaderEntry* fragment) {
  if (pair_failures >= 12) return;
  pair_failures++;
  shaders_make_failed_folders();
  char path[96];
  std::snprintf(path, sizeof path, "captures/failed/%016llx_vs.glsl", static_cast<unsigned long long>(vertex->key));
  shaders_write_file(path, vertex->glsl, std::strlen(vertex->glsl));
  std::snprintf(path, sizeof path, "captures/failed/%016llx_fs.glsl", static_cast<unsigned long long>(fragment->key));
  shaders_write_file(path, fragment->glsl, std::strlen(fragment->glsl));
}

void log_compile_failure(ShaderEntry* entry, const char* log) {
  log_printf(0, "shader %016llx (stage %d) failed to compile:\n%s\n", static_cast<unsigned long long>(entry->key),
             static_cast<int>(entry->stage), log);
}

// Starts the link without asking for its result, so the caller has to check link status. The
// shaders are not deleted, because either entry may be linked again in another pair.
u32 link_pair(ShaderEntry* vertex, ShaderEntry* fragment) {
  const GlApi& gl = gl_api;
  const GLuint program = gl.glCreateProgram();
  gl.glAttachShader(program, vertex->shader);
  gl.glAttachShader(program, fragment->shader);
  if (shaders_binaries_usable()) gl.glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
  gl.glLinkProgram(program);
  return program;
}

}  // namespace

void shaders_dump_failed_text(ShaderKey key, u32 stage, const char* text) {
  if (!text || separable_failures >= 16) return;
  separable_failures++;
  shaders_make_failed_folders();
  char path[96];
  std::snprintf(path, sizeof path, "captures/failed/%016llx_%s.glsl", static_cast<unsigned long long>(key),
                shaders_stage_suffix(stage));
  shaders_write_file(path, text, std::strlen(text));
}

// Stage 4 and any unknown number map to the fragment type.
u32 shaders_gl_type_of_stage(u32 stage) {
  switch (stage) {
    case 0: return GL_VERTEX_SHADER;
    case 1: return GL_TESS_CONTROL_SHADER;
    case 2: return GL_TESS_EVALUATION_SHADER;
    case 3: return GL_GEOMETRY_SHADER;
    case 5: return GL_COMPUTE_SHADER;
    default: return GL_FRAGMENT_SHADER;
  }
}

// Asking for the compile status makes the driver finish, so this blocks until the result is known.
// The log may be null. The caller owns the returned shader, and a failed one is deleted here.
u32 shaders_compile_sync(u32 type, const char* text, char* log, u32 log_size) {
  const GlApi& gl = gl_api;
  if (log && log_size) log[0] = 0;
  const GLuint shader = gl.glCreateShader(type);
  if (!shader) return 0;
  gl.glShaderSource(shader, 1, &text, nullptr);
  gl.glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  if (log && log_size) {
    gl.glGetShaderInfoLog(shader, static_cast<GLsizei>(log_size), nullptr, log);
    log[log_size - 1] = 0;
  }
  gl.glDeleteShader(shader);
  return 0;
}

// ---- Cache set-up and binaries ----

void shaders_cache_init() {
  // Runs once. The state becomes off before the checks, so each early return leaves binaries
  // disabled for good. The GL functions must be loaded before the first call.
  if (cache_init != init_not_yet) return;
  cache_init = init_off;
  const GlApi& gl = gl_api;
  // The loader fills the trio only with GL 4.1 or GL_ARB_get_program_binary;
  // a driver may still offer no format (Mesa with its cache off).
  if (!gl.glProgramBinary || !gl.glGetProgramBinary || !gl.glProgramParameteri || !gl.glGetIntegerv) return;
  GLint formats = 0;
  gl.glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
  if (formats <= 0) return;
  cache_init = init_on;
  mkdir("shader_cache", 0755);
  // Hashing renderer and version into the names means a changed driver or GPU looks for different
  // files instead of loading old ones.
  shaders_gpu_id_of(text_of(GL_RENDERER), text_of(GL_VERSION), gpu_id);
}

i32 shaders_binaries_usable() { return cache_init == init_on; }
const char* shaders_gpu_id() { return gpu_id; }

// With GPU id 1a2b3c4d and key 0xab, a separable program gets
// shader_cache/1a2b3c4d_s00000000000000ab.bin. The "s" keeps the two program forms apart.
void shaders_binary_path(char* out, u32 size, u64 key, i32 separable) {
  std::snprintf(out, size, "shader_cache/%s_%s%016llx.bin", gpu_id, separable ? "s" : "",
                static_cast<unsigned long long>(key));
}

// The file holds the format, the length and then the bytes. On success the caller must free the
// data; on failure data is null, while format and length stay unchanged.
i32 shaders_binary_read(const char* path, u32* format, u8** data, u32* length) {
  *data = nullptr;
  FILE* f = std::fopen(path, "rbe");
  if (!f) return 0;
  u32 head[2];
  i32 ok = 0;
  if (std::fread(head, 4, 2, f) == 2 && head[1] > 0 && head[1] < binary_limit) {
    u8* bytes = static_cast<u8*>(std::malloc(head[1]));
    // A file shorter than its header claims counts as absent, so a partly written binary is never
    // handed to the driver.
    if (bytes && std::fread(bytes, 1, head[1], f) == head[1]) {
      *format = head[0];
      *length = head[1];
      *data = bytes;
      ok = 1;
    } else {
      std::free(bytes);
    }
  }
  std::fclose(f);
  return ok;
}

void shaders_binary_save(u32 program, const char* path) {
  const GlApi& gl = gl_api;
  GLint length = 0;
  gl.glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &length);
  // A length of zero means the driver has no binary for this program; nothing is written and the
  // program stays usable.
  if (length <= 0) return;
  u8* bytes = static_cast<u8*>(std::malloc(static_cast<size_t>(length)));
  if (!bytes) return;
  GLsizei written = 0;
  GLenum format = 0;
  gl.glGetProgramBinary(program, length, &written, &format, bytes);
  if (written > 0 && written <= length) shaders_write_program_binary(path, format, bytes, static_cast<u32>(written));
  std::free(bytes);
}

// Writes the two header words that shaders_binary_read expects. A write cut short leaves fewer
// bytes than promised, which the reader refuses.
void shaders_write_program_binary(const char* path, u32 format, const void* data, u32 length) {
  FILE* f = std::fopen(path, "wbe");
  if (!f) return;
  const u32 header[2] = {format, length};
  std::fwrite(header, sizeof(header), 1, f);
  std::fwrite(data, 1, length, f);
  std::fclose(f);
}

// Tests only that the file opens, not that the driver accepts it. shaders_program_get still
// compiles if the binary is refused.
i32 shaders_binary_exists(ShaderEntry* vertex, ShaderEntry* fragment) {
  if (!shaders_binaries_usable() || !vertex || !fragment) return 0;
  char path[160];
  shaders_binary_path(path, sizeof path, shaders_program_key(vertex, fragment), 0);
  FILE* f = std::fopen(path, "rbe");
  if (!f) return 0;
  std::fclose(f);
  return 1;
}

// ---- Separable programs ----

void shaders_sep_uniform_locations(ShaderEntry* entry) {
  if (!entry->program) {
    entry->location = -1;
    return;
  }
  // An entry stores a single location: abl_vp for vertex and geometry programs, abl_at for the
  // rest. A text without that uniform yields -1.
  const bool vp = entry->stage == 0 || entry->stage == 3;
  entry->location = gl_api.glGetUniformLocation(entry->program, vp ? "abl_vp" : "abl_at");
}

// Called repeatedly until it returns 1, which means settled, not successful. State 0 is untried, 1
// waits for a job, 2 has a program and 3 has none. Settled states return at once, so a failure is
// neither retried nor logged again.
i32 shaders_separable_ready(ShaderEntry* entry) {
  if (entry->state == 2 || entry->state == 3) return 1;
  if (entry->state == 1) {
    ShaderCompileJob* job = entry->job;
    // The acquire load makes results written before the state visible here, provided the finishing
    // side stores it with release order. No other job field may be read while the state is 0.
    const i32 job_state = job->state.load(std::memory_order_acquire);
    if (job_state == 0) return 0;
    entry->job = nullptr;
    if (job_state == 1) {
      entry->program = job->program;
      entry->state = 2;
      shaders_pack_add_shader(job->key, entry);
      // A separable job delivers its one location in vertex_location, whatever the stage.
      entry->location = job->vertex_location;
    } else {
      entry->program = 0;
      entry->state = 3;
      log_printf(0, "shader %016llx (stage %d) failed to compile: %s\n", static_cast<unsigned long long>(entry->key),
                 static_cast<int>(entry->stage), job->message);
      shaders_dump_failed_text(entry->key, entry->stage, entry->glsl);
      shaders_sep_uniform_locations(entry);
    }
    shaders_job_free(job);
    return 1;
  }

  // Assumes failure first, so an entry without a text, or one already failed, settles without a
  // program. The later paths overwrite this.
  entry->state = 3;
  if (entry->failed || !entry->glsl) return 1;
  const u64 key = shaders_sep_program_key(entry);
  shaders_cache_init();
  if (queued()) {
    if ((entry->job = push_separable_job(entry, key))) {
      entry->state = 1;
      return 0;
    }
  }
  // Reached when there are no compiler threads or the ring took no job. Loading the binary here
  // avoids compiling on this thread.
  if (const u32 program = separable_from_binary(key)) {
    entry->program = program;
    entry->state = 2;
    shaders_sep_uniform_locations(entry);
    shaders_pack_add_shader(key, entry);
    return 1;
  }
  // Tries the ring once more, since it may have gained room while the file was read. Only if that
  // fails does this thread compile.
  if (queued()) {
    if ((entry->job = push_separable_job(entry, key))) {
      entry->state = 1;
      return 0;
    }
  }
  char message[1536];
  entry->program = separable_from_text(entry, key, message, sizeof message);
  if (!entry->program) {
    log_printf(0, "shader %016llx failed to compile: %s\n", static_cast<unsigned long long>(key), message);
    shaders_dump_failed_text(entry->key, entry->stage, entry->glsl);
  }
  entry->state = entry->program ? 2 : 3;
  shaders_sep_uniform_locations(entry);
  if (entry->program) shaders_pack_add_shader(key, entry);
  return 1;
}

// ---- Linked pairs ----

i32 shaders_compile(ShaderEntry* entry) {
  // Safe to repeat: an existing shader is reused for every pair, and a failed entry is refused
  // without compiling again.
  if (entry->shader) return 1;
  if (entry->failed || !entry->glsl) return 0;
  char log[4096];
  entry->shader = shaders_compile_sync(shaders_gl_type_of_stage(entry->stage), entry->glsl, log, sizeof log);
  if (entry->shader) return 1;
  entry->failed = 1;
  log_compile_failure(entry, log);
  if (log_level() > 1) log_printf(2, "---- GLSL ----\n%s\n", entry->glsl);
  return 0;
}

// Returns before the compile is known to have worked, because asking would make the driver wait.
// entry->shader may therefore hold a broken shader, which shaders_link_finish discovers after a
// failed link.
i32 shaders_compile_async(ShaderEntry* entry) {
  if (entry->shader) return 1;
  if (entry->failed || !entry->glsl) return 0;
  const GlApi& gl = gl_api;
  const GLuint shader = gl.glCreateShader(shaders_gl_type_of_stage(entry->stage));
  if (!shader) return 0;
  const char* text = entry->glsl;
  gl.glShaderSource(shader, 1, &text, nullptr);
  gl.glCompileShader(shader);
  entry->shader = shader;
  return 1;
}

// Takes over the program: it is returned on success, or deleted with 0 returned. The link status
// query waits for the driver if the link is still running.
u32 shaders_link_finish(ShaderEntry* vertex, ShaderEntry* fragment, u32 program) {
  const GlApi& gl = gl_api;
  GLint linked = GL_FALSE;
  gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    // The asynchronous path never checked the compiles, so each shader is asked now. Marking the
    // broken one failed stops later pairs from using it, while its partner stays available.
    for (ShaderEntry* entry : {vertex, fragment}) {
      GLint compiled = GL_TRUE;
      gl.glGetShaderiv(entry->shader, GL_COMPILE_STATUS, &compiled);
      if (compiled) continue;
      char log[4096] = {};
      gl.glGetShaderInfoLog(entry->shader, sizeof log, nullptr, log);
      log_compile_failure(entry, log);
      entry->failed = 1;
    }
    char text[2048] = {};
    gl.glGetProgramInfoLog(program, sizeof text, nullptr, text);
    log_printf(0, "GL link: %s\n", text);
    gl.glDeleteProgram(program);
    if (vertex->glsl && fragment->glsl) dump_pair_texts(vertex, fragment);
    return 0;
  }
  const u64 key = shaders_program_key(vertex, fragment);
  shaders_pack_add_program(key, vertex, fragment);
  if (shaders_binaries_usable()) {
    char path[160];
    shaders_binary_path(path, sizeof path, key, 0);
    shaders_binary_save(program, path);
  }
  return program;
}

u32 shaders_program_get(ShaderEntry* vertex, ShaderEntry* fragment, i32* link_pending) {
  if (link_pending) *link_pending = 0;
  // The failed flags must be tested here, because shaders_compile returns 1 for any entry that has
  // a shader, even one whose asynchronous compile failed.
  if (!vertex || !fragment || vertex->failed || fragment->failed) return 0;
  shaders_cache_init();
  const u64 key = shaders_program_key(vertex, fragment);
  const GlApi& gl = gl_api;
  if (shaders_binaries_usable()) {
    char path[160];
    shaders_binary_path(path, sizeof path, key, 0);
    u32 format = 0, length = 0;
    u8* data = nullptr;
    if (shaders_binary_read(path, &format, &data, &length)) {
      const GLuint program = gl.glCreateProgram();
      gl.glProgramBinary(program, format, data, static_cast<GLsizei>(length));
      std::free(data);
      GLint linked = GL_FALSE;
      gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
      if (linked) {
        shaders_pack_add_program(key, vertex, fragment);
        return program;
      }
      gl.glDeleteProgram(program);
    }
  }
  // A caller passing null for link_pending needs a finished program and gets the blocking path.
  // When the flag is set to 1, the returned program is unchecked and must go through
  // shaders_link_finish.
  if (parallel_compile() && link_pending) {
    if (!shaders_compile_async(vertex) || !shaders_compile_async(fragment)) return 0;
    *link_pending = 1;
    return link_pair(vertex, fragment);
  }
  if (!shaders_compile(vertex) || !shaders_compile(fragment)) return 0;
  return shaders_link_finish(vertex, fragment, link_pair(vertex, fragment));
}

ProgramPair* shaders_program_pair_get(ShaderEntry* vertex, ShaderEntry* fragment) {
  // The shifts drop low address bits that vary little, and their different sizes mix the two
  // pointers. Vertex 0x1000 and fragment 0x2000 give 0x100 ^ 0x80 = 0x180, bucket 384.
  const u32 bucket = static_cast<u32>((reinterpret_cast<uintptr_t>(vertex) >> 4) ^
                                      (reinterpret_cast<uintptr_t>(fragment) >> 6)) &
                     (pair_buckets - 1);
  for (ProgramPair* p = pair_table[bucket]; p; p = p->next)
    if (p->vertex == vertex && p->fragment == fragment) return p;

  auto* pair = static_cast<ProgramPair*>(std::calloc(1, sizeof(ProgramPair)));
  if (!pair) fatal_error("Out of memory for a shader program.");
  pair->vertex = vertex;
  pair->fragment = fragment;
  pair->vp_location = -1;
  pair->at_location = -1;
  const bool usable = vertex && fragment && !vertex->failed && !fragment->failed && vertex->glsl && fragment->glsl;
  // A pair with a binary on disk skips the queue, since shaders_program_get below loads it
  // directly. Null or failed entries also skip it and end up with program 0.
  if (queued() && usable && !shaders_binary_exists(vertex, fragment)) {
    if (ShaderCompileJob* job = shaders_job_new()) {
      job->source1 = vertex->glsl;
      job->source2 = fragment->glsl;
      job->key = shaders_program_key(vertex, fragment);
      job->keep = 1;
      if (shaders_job_push(&shader_jobs_on_demand, job)) {
        pair->job = job;
        pair->next = pair_table[bucket];
        pair_table[bucket] = pair;
        return pair;
      }
      // The ring refused the job, so it is freed and the pair is built on this thread.
      shaders_job_free(job);
    }
  }
  pair->program = shaders_program_get(vertex, fragment, &pair->link_pending);
  // Locations can be read only from a linked program, so a pending pair keeps -1 until
  // shaders_program_pair_ready finishes it.
  if (!pair->link_pending) locations_of(pair->program, &pair->vp_location, &pair->at_location);
  pair->next = pair_table[bucket];
  // The pair is stored even when its program is 0, so later lookups find the failure instead of
  // compiling again.
  pair_table[bucket] = pair;
  return pair;
}

// Returns 0 while a job or link is running and 1 once settled. The caller must still check that
// program is not 0.
i32 shaders_program_pair_ready(ProgramPair* pair) {
  if (ShaderCompileJob* job = pair->job) {
    const i32 state = job->state.load(std::memory_order_acquire);
    if (state == 0) return 0;
    pair->job = nullptr;
    if (state == 1) {
      pair->program = job->program;
      shaders_pack_add_program(job->key, pair->vertex, pair->fragment);
      pair->vp_location = job->vertex_location;
      pair->at_location = job->fragment_location;
    } else {
      pair->program = 0;
      log_printf(0, "GL link (thread): %s\n", job->message);
      dump_pair_texts(pair->vertex, pair->fragment);
    }
    shaders_job_free(job);
    return 1;
  }
  if (pair->link_pending) {
    GLint done = GL_FALSE;
    // Unlike the link status, the completion status returns without waiting, so this can be
    // polled.
    gl_api.glGetProgramiv(pair->program, GL_COMPLETION_STATUS_KHR, &done);
    if (!done) return 0;
    // Cleared before finishing, so the link result is processed exactly once, even if it failed.
    pair->link_pending = 0;
    pair->program = shaders_link_finish(pair->vertex, pair->fragment, pair->program);
    locations_of(pair->program, &pair->vp_location, &pair->at_location);
  }
  return 1;
}

// ---- The program form ----

void shaders_setup_separable() {
  shaders_separable = {};
  void* (*lookup)(const char*) = shaders_renderer_services().glq_get_proc_address;
  // The mere presence of ABL_NO_SEP, even with an empty value, selects linked pairs.
  if (!std::getenv("ABL_NO_SEP") && gl_api.glProgramParameteri && lookup) {
    ShaderSeparableMode mode = {};
    mode.use_program_stages = reinterpret_cast<decltype(mode.use_program_stages)>(lookup("glUseProgramStages"));
    mode.bind_program_pipeline =
        reinterpret_cast<decltype(mode.bind_program_pipeline)>(lookup("glBindProgramPipeline"));
    mode.gen_program_pipelines =
        reinterpret_cast<decltype(mode.gen_program_pipelines)>(lookup("glGenProgramPipelines"));
    // The mode is built in a local and published only when complete, so no reader sees on set
    // while a function pointer or the pipeline is missing.
    if (mode.use_program_stages && mode.bind_program_pipeline && mode.gen_program_pipelines) {
      mode.gen_program_pipelines(1, &mode.pipeline);
      if (mode.pipeline) {
        mode.on = 1;
        shaders_separable = mode;
      }
    }
  }
  log_printf(1, "shaders: %s\n",
             shaders_separable.on ? "one program per shader (each shader is compiled only once)"
                                  : "one program per combination");
}

void shaders_programs_reset_for_test() {
  // head refers to the bucket itself, so advancing it unlinks each pair before it is freed and
  // leaves the table empty.
  for (ProgramPair*& head : pair_table) {
    while (ProgramPair* p = head) {
      head = p->next;
      shaders_job_free(p->job);
      std::free(p);
    }
  }
  // Lets the next shaders_cache_init probe the driver again, so a test can change what GL offers.
  cache_init = init_not_yet;
  gpu_id[0] = 0;
  separable_failures = 0;
  pair_failures = 0;
}
