// The shader pack: an append-only file of every text and pair compiled,
// read at start-up into the list of programs to precompile; its key set; the
// compile-job rings; and the precompile step of the GPU thread's loop.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "host/deferred_write.h"
#include "host/log.h"
#include "shaders/cache_internal.h"
#include "shaders/pipeline.h"

// Keeps shader sources across runs and compiles them ahead of use. Loading fills the key set and
// the precompile list from the file; while the game runs, newly seen shaders and pairs are
// appended if their key is not in the set. Each precompile step first collects finished work, then
// starts more up to a small limit, without waiting for either. Depending on the compile state,
// that work goes through a job ring to compiler threads or to the driver as parallel links. The
// key set, the list and the in-flight arrays have no lock, so their callers must not overlap.
ShaderJobRing shader_jobs_on_demand = {};
ShaderJobRing shader_jobs_precompile = {};

namespace {

// ---- Key set: open addressing, 0 marks an empty slot ----

struct PackKeySet {
  u64* slots = nullptr;
  u32 capacity = 0;
  u32 count = 0;
};
PackKeySet key_set;

// Key 0 would look like an empty slot, so it is stored as 1; keys 0 and 1 therefore count as the
// same key.
u64 stored_key(u64 key) { return key ? key : 1; }
// The mask works as a modulo because the capacity is a power of two: it starts at 4096 and
// doubles.
u32 slot_of(u64 key, u32 capacity) { return static_cast<u32>(key ^ (key >> 29)) & (capacity - 1); }

// Linear probing ends at the key itself or at an empty slot. The caller keeps the table at most
// half full, so an empty slot exists.
void insert_slot(u64* slots, u32 capacity, u64 key) {
  u32 i = slot_of(key, capacity);
  while (slots[i] && slots[i] != key) i = (i + 1) & (capacity - 1);
  slots[i] = key;
}

// ---- The precompile list ----

std::vector<PackPrecompileEntry> precompile_list;
// Entries stay in the list after use: this index marks the next one to start, and the count below
// follows as they finish.
u32 precompile_next = 0;
u32 precompile_done = 0;

// Compile-thread jobs in flight (compile state 1).
constexpr u32 max_jobs_in_flight = 8;
ShaderCompileJob* jobs_in_flight[max_jobs_in_flight];
u32 jobs_in_flight_count = 0;

// Parallel links in flight (the driver's own threads).
struct PendingLink {
  u32 program, vertex, fragment;
  u64 key;
};
constexpr u32 max_links_in_flight = 4;
PendingLink links_in_flight[max_links_in_flight];
u32 links_in_flight_count = 0;

void count_done() {
  precompile_done++;
  if (precompile_done == precompile_list.size())
    log_printf(1, "shaders: precompiled pack (%u programs)\n", precompile_done);
}

// The record is passed on whole, in one call, so its fields are not spread over separate appends.
void append_record(const std::string& record) {
  gl_write_file_deferred(shaders_pack_path, record.data(), record.size(), 1);
}

// Numbers are written in the machine's own byte order, as shaders_pack_load reads them back.
void put_u32(std::string& out, u32 v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, u64 v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_text(std::string& out, const char* text) {
  const size_t n = std::strlen(text);
  put_u32(out, static_cast<u32>(n));
  out.append(text, n);
}

// One text of `length` bytes, terminated; null on a short read.
char* read_text(FILE* f, u32 length) {
  // Widening before the + 1 keeps the sum from wrapping. A length of 0 gives an empty string, not
  // null.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (!text) return nullptr;
  if (std::fread(text, 1, length, f) != length) {
    std::free(text);
    return nullptr;
  }
  text[length] = 0;
  return text;
}

// Tests just that the file opens, not what it holds. When binaries are unusable the answer is
// false, so the program is listed for precompiling.
bool binary_file_opens(u64 key, i32 separable) {
  if (!shaders_binaries_usable()) return false;
  char path[160];
  shaders_binary_path(path, sizeof path, key, separable);
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  std::fclose(f);
  return true;
}

u32 compile_shader_async(u32 type, const char* text) {
  const GlApi& gl = gl_api;
  const GLuint shader = gl.glCreateShader(type);
  if (!shader) return 0;
  // GL copies the text here, so the caller may free it after the call. The compile status is not
  // asked for, since that could wait for the compile to finish.
  gl.glShaderSource(shader, 1, &text, nullptr);
  gl.glCompileShader(shader);
  return shader;
}

void free_entry_texts(PackPrecompileEntry& e) {
  std::free(e.text1);
  std::free(e.text2);
  e.text1 = e.text2 = nullptr;
}

// Compile state 1: the compiler threads work the list off through the
// precompile ring.
void step_with_compiler_threads() {
  for (u32 i = 0; i < jobs_in_flight_count;) {
    ShaderCompileJob* job = jobs_in_flight[i];
    // Any nonzero state ends the job here, whatever its result, so a failed compile counts as done
    // too.
    if (job->state.load(std::memory_order_acquire) == 0) {
      i++;
      continue;
    }
    shaders_job_free(job);
    // The last job moves into the gap and `i` stays put, so the moved job is looked at next. With
    // three jobs and the first finished, job 2 lands at index 0 and the count becomes 2.
    jobs_in_flight[i] = jobs_in_flight[--jobs_in_flight_count];
    count_done();
  }
  while (jobs_in_flight_count < max_jobs_in_flight && precompile_next < precompile_list.size()) {
    PackPrecompileEntry& e = precompile_list[precompile_next];
    ShaderCompileJob* job = shaders_job_new();
    if (!job) return;
    // `source1` is what gets compiled, `owned1` is what shaders_job_free releases; here both are
    // the entry's text.
    job->source1 = job->owned1 = e.text1;
    job->source2 = job->owned2 = e.text2;
    job->key = e.key;
    job->keep = 0;
    job->separable = e.separable;
    job->shader_type = shaders_gl_type_of_stage(static_cast<u32>(e.stage));
    if (!shaders_job_push(&shader_jobs_precompile, job)) {
      // Without this, freeing the job would also free texts the entry still points to.
      job->owned1 = job->owned2 = nullptr;  // the entry keeps its texts for the next turn
      shaders_job_free(job);
      return;
    }
    // From the push on, the texts belong to the job, and a compiler thread may already be using
    // it. Clearing the entry prevents a second free.
    e.text1 = e.text2 = nullptr;
    jobs_in_flight[jobs_in_flight_count++] = job;
    precompile_next++;
  }
}

// Parallel compiles with binaries: links run on the driver's threads and
// only their binaries are kept.
void step_with_parallel_links() {
  const GlApi& gl = gl_api;
  for (u32 i = 0; i < links_in_flight_count;) {
    PendingLink& link = links_in_flight[i];
    GLint done = GL_FALSE;
    // Completion is asked for first because reading the link status of an unfinished link would
    // block this thread.
    gl.glGetProgramiv(link.program, GL_COMPLETION_STATUS_KHR, &done);
    if (!done) {
      i++;
      continue;
    }
    GLint linked = GL_FALSE;
    gl.glGetProgramiv(link.program, GL_LINK_STATUS, &linked);
    if (linked) {
      char path[160];
      shaders_binary_path(path, sizeof path, link.key, 0);
      shaders_binary_save(link.program, path);
    }
    gl.glDeleteProgram(link.program);
    gl.glDeleteShader(link.vertex);
    gl.glDeleteShader(link.fragment);
    links_in_flight[i] = links_in_flight[--links_in_flight_count];
    count_done();
  }
  while (links_in_flight_count < max_links_in_flight && precompile_next < precompile_list.size()) {
    PackPrecompileEntry& e = precompile_list[precompile_next++];
    // Separable entries are not compiled on this path, but they are counted so that the total can
    // still reach the list's size.
    if (e.separable) {
      free_entry_texts(e);
      count_done();
      continue;
    }
    PendingLink link = {};
    link.key = e.key;
    link.vertex = compile_shader_async(GL_VERTEX_SHADER, e.text1);
    link.fragment = compile_shader_async(GL_FRAGMENT_SHADER, e.text2);
    link.program = gl.glCreateProgram();
    gl.glAttachShader(link.program, link.vertex);
    gl.glAttachShader(link.program, link.fragment);
    // The hint takes effect at the next link, so it has to come before glLinkProgram.
    gl.glProgramParameteri(link.program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
    gl.glLinkProgram(link.program);
    free_entry_texts(e);
    links_in_flight[links_in_flight_count++] = link;
  }
}

}  // namespace

// ---- Key set ----

i32 shaders_pack_key_known(u64 key) {
  if (!key_set.slots) return 0;
  key = stored_key(key);
  // Keys are not removed one by one, so an empty slot proves that the key is absent.
  for (u32 i = slot_of(key, key_set.capacity); key_set.slots[i]; i = (i + 1) & (key_set.capacity - 1))
    if (key_set.slots[i] == key) return 1;
  return 0;
}

void shaders_pack_key_add(u64 key) {
  key = stored_key(key);
  if (!key_set.slots) {
    key_set.capacity = 4096;
    key_set.slots = static_cast<u64*>(std::calloc(key_set.capacity, sizeof(u64)));
    if (!key_set.slots) fatal_error("Out of memory for the shader pack.");
  }
  // Checked before growing, so a duplicate neither enlarges the table nor raises the count.
  if (shaders_pack_key_known(key)) return;
  // Growth comes at half full: with 4096 slots, the 2049th key moves everything to 8192. Positions
  // depend on the capacity, so each key is inserted anew.
  if (static_cast<u64>(key_set.count) * 2 >= key_set.capacity) {
    const u32 capacity = key_set.capacity * 2;
    u64* slots = static_cast<u64*>(std::calloc(capacity, sizeof(u64)));
    if (!slots) fatal_error("Out of memory for the shader pack.");
    for (u32 i = 0; i < key_set.capacity; i++)
      if (key_set.slots[i]) insert_slot(slots, capacity, key_set.slots[i]);
    std::free(key_set.slots);
    key_set.slots = slots;
    key_set.capacity = capacity;
  }
  insert_slot(key_set.slots, key_set.capacity, key);
  key_set.count++;
}

// ---- Records ----

void shaders_pack_add_shader(u64 key, ShaderEntry* entry) {
  if (!entry || !entry->glsl || shaders_pack_key_known(key)) return;
  shaders_pack_key_add(key);
  // Layout: tag, key, stage, text length, text without its terminator. A text of 10 characters
  // makes 4 + 8 + 4 + 4 + 10 = 30 bytes.
  std::string record("SHP3", 4);
  put_u64(record, key);
  put_u32(record, entry->stage);
  put_text(record, entry->glsl);
  append_record(record);
}

void shaders_pack_add_program(u64 key, ShaderEntry* vertex, ShaderEntry* fragment) {
  if (!vertex || !fragment || !vertex->glsl || !fragment->glsl || shaders_pack_key_known(key)) return;
  shaders_pack_key_add(key);
  std::string record("SPCK", 4);
  put_u64(record, key);
  put_text(record, vertex->glsl);
  put_text(record, fragment->glsl);
  append_record(record);
}

// ---- Reading at start-up ----

void shaders_pack_load() {
  shaders_cache_init();
  FILE* f = std::fopen(shaders_pack_path, "rbe");
  if (!f) return;
  const bool compiler_threads = shaders_compile_state() == 1;
  long whole = 0;  // end of the last whole record
  for (;;) {
    char magic[4];
    u64 key;
    if (std::fread(magic, 1, 4, f) != 4) break;
    const bool shader = std::memcmp(magic, "SHP3", 4) == 0;
    if (!shader && std::memcmp(magic, "SPCK", 4) != 0) break;
    if (std::fread(&key, 8, 1, f) != 1) break;
    if (shader) {
      u32 head[2];  // stage, length
      // The length is checked before memory is taken for it, so a damaged record cannot ask for a
      // huge block.
      if (std::fread(head, 4, 2, f) != 2 || head[1] > shaders_pack_text_limit) break;
      char* text = read_text(f, head[1]);
      if (!text) break;
      whole = std::ftell(f);
      // Every key read joins the set, so no run appends a record again.
      const bool known = shaders_pack_key_known(key);
      // `known` has to be read before this line, or every record would look like a repeat.
      shaders_pack_key_add(key);
      if (!known && compiler_threads && !binary_file_opens(key, 1))
        precompile_list.push_back({key, text, nullptr, 1, static_cast<i32>(head[0])});
      else
        std::free(text);
    } else {
      u32 length;
      if (std::fread(&length, 4, 1, f) != 1 || length > shaders_pack_text_limit) break;
      char* vertex = read_text(f, length);
      if (!vertex) break;
      char* fragment = nullptr;
      // A failure here leaves `fragment` null, so the vertex text is all there is to free.
      if (std::fread(&length, 4, 1, f) != 1 || length > shaders_pack_text_limit ||
          !(fragment = read_text(f, length))) {
        std::free(vertex);
        break;
      }
      whole = std::ftell(f);
      const bool known = shaders_pack_key_known(key);
      shaders_pack_key_add(key);
      // Pairs are listed even without compiler threads, since parallel links can handle them.
      if (!known && !binary_file_opens(key, 0)) {
        precompile_list.push_back({key, vertex, fragment, 0, 0});
      } else {
        std::free(vertex);
        std::free(fragment);
      }
    }
  }
  // A record cut short (or garbage after the last whole one) would hide
  // every record appended after it: the file ends at the last whole record.
  std::fseek(f, 0, SEEK_END);
  const long end = std::ftell(f);
  std::fclose(f);
  // If the last whole record ends at byte 80 of 100, the file is cut to 80; if the first record is
  // already broken, it is cut to 0. A failed ftell gives -1 and leaves the file alone.
  if (whole >= 0 && end > whole && truncate(shaders_pack_path, whole) != 0)
    log_printf(0, "shaders: the shader pack could not be repaired (%s)\n", shaders_pack_path);
  if (!precompile_list.empty())
    log_printf(1, "shaders: %u from the pack are precompiled in the background during play\n",
               static_cast<unsigned>(precompile_list.size()));
}

void shaders_pack_precompile_step() {
  if (shaders_compile_state() == 1) {
    step_with_compiler_threads();
    return;
  }
  const i32* parallel = shaders_renderer_services().gpu_parallel_compile;
  // This path produces nothing but binary files, so it is pointless when they are unusable.
  if (parallel && *parallel && shaders_binaries_usable()) step_with_parallel_links();
}

u32 shaders_pack_precompile_count() { return static_cast<u32>(precompile_list.size()); }
const PackPrecompileEntry* shaders_pack_precompile_entry(u32 index) {
  // The pointer is good until the list changes. The texts behind it become null once the entry is
  // handed on.
  return index < precompile_list.size() ? &precompile_list[index] : nullptr;
}
u32 shaders_pack_precompile_done() { return precompile_done; }

// ---- Jobs ----

ShaderCompileJob* shaders_job_new() {
  auto* job = static_cast<ShaderCompileJob*>(std::calloc(1, sizeof(ShaderCompileJob)));
  if (!job) return nullptr;
  // The zeroed memory holds no atomic object yet, so one is constructed in place.
  new (&job->state) std::atomic<i32>(0);
  job->vertex_location = -1;
  job->fragment_location = -1;
  return job;
}

void shaders_job_free(ShaderCompileJob* job) {
  if (!job) return;
  std::free(job->owned1);
  std::free(job->owned2);
  std::free(job);
}

i32 shaders_job_push(ShaderJobRing* ring, ShaderCompileJob* job) {
  const u32 pushed = ring->pushed.load(std::memory_order_relaxed);
  // Both counters run on without being reset, and their unsigned difference is the number of
  // waiting jobs, even across the wrap: pushed 2 and taken 0xFFFFFFFE give 4.
  if (pushed - ring->taken.load(std::memory_order_acquire) > shader_job_ring_size - 1) return 0;
  ring->slots[pushed % shader_job_ring_size] = job;
  // The release publishes the slot written above to the thread that pops. The index is a plain
  // load and store, so a ring takes one pushing thread at a time.
  ring->pushed.store(pushed + 1, std::memory_order_release);
  return 1;
}

ShaderCompileJob* shaders_job_pop(ShaderJobRing* ring) {
  const u32 taken = ring->taken.load(std::memory_order_relaxed);
  if (taken == ring->pushed.load(std::memory_order_acquire)) return nullptr;
  ShaderCompileJob* job = ring->slots[taken % shader_job_ring_size];
  // Advancing frees the slot for reuse, so the job is read first. Pops on the same ring must not
  // overlap, or two could return the same job.
  ring->taken.store(taken + 1, std::memory_order_release);
  return job;
}

void shaders_pack_reset_for_test() {
  std::free(key_set.slots);
  key_set = {};
  for (PackPrecompileEntry& e : precompile_list) free_entry_texts(e);
  precompile_list.clear();
  precompile_next = 0;
  precompile_done = 0;
  // Texts already handed to a job are null in their entry, so they are freed once, here. No
  // compiler thread may still hold one of these jobs.
  for (u32 i = 0; i < jobs_in_flight_count; i++) shaders_job_free(jobs_in_flight[i]);
  jobs_in_flight_count = 0;
  links_in_flight_count = 0;
  shader_jobs_on_demand.pushed = 0;
  shader_jobs_on_demand.taken = 0;
  shader_jobs_precompile.pushed = 0;
  shader_jobs_precompile.taken = 0;
}
