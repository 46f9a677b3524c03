// Where programs are compiled: the compile-mode decision at GL start-up and
// the compiler threads that work off the job rings with shared contexts, each
// job guarded so a fault inside the driver fails only that job.
#include <dirent.h>

#include <atomic>
#include <cinttypes>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "host/crash.h"
#include "host/host.h"
#include "host/log.h"
#include "shaders/cache.h"
#include "shaders/compiler_status.h"
#include "shaders/helper.h"
#include "shaders/helper_compile.h"
#include "shaders/pipeline.h"

// Compiles shader programs on up to three threads and decides at start-up whether those threads, a
// helper process or the GPU thread do the work. Each thread takes a job from the rings, enters the
// driver under a recovery point and tries a cached binary, then the crash list, the helper's
// binary and finally the sources. Every path ends in finish, which publishes the job's state. A
// fault inside the driver jumps back into job_loop, where recover fails that job and the loop goes
// on. The thread's CompilerEscapeRecord carries the job, its key and the lock flag across that
// jump.
static_assert(offsetof(CompilerEscapeRecord, escape) == 0, "the crash handler reads an EscapeRecord");

namespace {

constexpr i32 max_extra_threads = 2;
constexpr i64 ms = 1000000;
constexpr i32 idle_limit = 200;
constexpr i32 recovered_lines = 8;
constexpr u32 shader_log_size = 1024;
constexpr u32 program_log_size = 1536;

// Spin lock held only while shaders_job_take pops from the two rings.
std::atomic<i32> job_lock{0};
std::atomic<i32> stop_requested{0};
std::atomic<i32> threads_running{0};

// Thread-local rather than on the stack, so its fields still hold their last values after a fault
// jumps back into job_loop.
thread_local CompilerEscapeRecord escape_record;
thread_local i32 idle_count = 0;

const char* gl_text(GLenum name) {
  const GLubyte* s = gl_api.glGetString ? gl_api.glGetString(name) : nullptr;
  return s ? reinterpret_cast<const char*>(s) : nullptr;
}

const char* env(const char* name) { return std::getenv(name); }

// Reads a plain settings field atomically, since it may be published from another thread while a
// compiler thread looks at it.
i32 setting(const i32& field) { return std::atomic_ref<const i32>(field).load(std::memory_order_relaxed); }

// ---- The job loop's pieces ----

void set_status(i32 index, const char* text) {
  // Only the primary thread reports. The pointer itself is stored, so the text must be a literal
  // or otherwise outlive its readers.
  if (index != 0) return;
  shaders_compiler_status.status_text.store(text, std::memory_order_release);
  shaders_compiler_status.status_time.store(host_time_ns(), std::memory_order_relaxed);
}

void take_driver_lock(i32 index, CompilerEscapeRecord* r) {
  set_status(index, "waiting for the driver lock");
  auto lock = shaders_renderer_services().glq_driver_lock;
  // Remembers whether the lock was really taken. Without a lock service this stays 0 and the
  // release does nothing.
  r->driver_lock_held = lock ? lock() : 0;
}

void release_driver_lock(CompilerEscapeRecord* r) {
  if (!r->driver_lock_held) return;
  // Cleared before unlocking, so a second release of the same record is a no-op.
  r->driver_lock_held = 0;
  if (auto unlock = shaders_renderer_services().glq_driver_unlock) unlock();
}

void enter_driver(CompilerEscapeRecord* r) { host_set_recovery_point(r); }

void leave_driver(CompilerEscapeRecord* r) {
  // Disarmed before the unlock, so a fault outside the driver is not taken for a driver crash.
  host_set_recovery_point(nullptr);
  release_driver_lock(r);
}

void clear_gl_errors() {
  // The bound of 16 keeps the thread from spinning here if the driver never returns GL_NO_ERROR.
  for (int i = 0; i < 16 && gl_api.glGetError() != GL_NO_ERROR; i++) {
  }
}

void count_compile(u64 started) {
  const u64 elapsed = host_time_ns() - started;
  ShaderCompilerStats& stats = shaders_compiler_stats;
  stats.compiles.fetch_add(1, std::memory_order_relaxed);
  stats.compile_ns.fetch_add(elapsed, std::memory_order_relaxed);
  u64 longest = stats.longest_compile_ns.load(std::memory_order_relaxed);
  // A failed exchange reloads longest, so the loop ends once another thread has stored a larger
  // value. With elapsed 30 and longest 20, a rival storing 40 makes the exchange fail, and 30 > 40
  // ends the loop.
  while (elapsed > longest && !stats.longest_compile_ns.compare_exchange_weak(longest, elapsed)) {
  }
}

// Result fields first, the state last: the GPU thread reads the state first.
void finish(ShaderCompileJob* job, u32 program, i32 state) {
  job->program = program;
  // The last access to the job on every path here; callers must not touch it after this store.
  job->state.store(state, std::memory_order_release);
}

void set_message(ShaderCompileJob* job, const char* text) {
  std::snprintf(job->message, sizeof job->message, "%s", text);
}

bool linked(u32 program) {
  // Starts as GL_FALSE, so a query that writes nothing counts as not linked.
  GLint status = GL_FALSE;
  gl_api.glGetProgramiv(program, GL_LINK_STATUS, &status);
  return status == GL_TRUE;
}

// The job's program from its binary file: 1 done (driver left), 0 go on.
i32 load_cached_binary(CompilerEscapeRecord* r, u64 started) {
  ShaderCompileJob* job = r->job;
  u32 format = 0, length = 0;
  u8* data = nullptr;
  // A job without a path, or whose file cannot be read, falls through to the next way of getting
  // the program.
  if (!job->binary_path[0] || !shaders_binary_read(job->binary_path, &format, &data, &length)) return 0;
  const GlApi& gl = gl_api;
  const GLuint program = gl.glCreateProgram();
  if (job->separable) gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
  gl.glProgramBinary(program, format, data, static_cast<GLsizei>(length));
  std::free(data);
  if (!linked(program)) {
    gl.glDeleteProgram(program);
    // A rejected binary leaves GL errors behind; they are drained so that later calls are not
    // blamed for them.
    clear_gl_errors();
    return 0;
  }
  shaders_job_uniform_locations(job, program);
  // The program is used from another shared context, so its commands must be complete before the
  // job is published.
  gl.glFinish();
  shaders_compiler_stats.binaries_loaded.fetch_add(1, std::memory_order_relaxed);
  shaders_compiler_stats.load_ns.fetch_add(host_time_ns() - started, std::memory_order_relaxed);
  leave_driver(r);
  u32 kept = program;
  if (!job->keep) {
    gl.glDeleteProgram(program);
    kept = 0;
  }
  finish(job, kept, 1);
  return 1;
}

// The helper's binary loaded here: 1 done (driver left), 0 compile from source.
i32 load_helper_binary(CompilerEscapeRecord* r, u32 format, const void* binary, u32 length, u64 started) {
  ShaderCompileJob* job = r->job;
  const GlApi& gl = gl_api;
  // From here a driver crash is recorded against this program. The source pointers stay null on
  // this path, so the record would hold no sources.
  r->key = job->key;
  const GLuint program = gl.glCreateProgram();
  if (job->separable) gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
  gl.glProgramBinary(program, format, binary, static_cast<GLsizei>(length));
  if (linked(program)) {
    shaders_job_uniform_locations(job, program);
    gl.glFinish();
    count_compile(started);
    r->key = 0;
    leave_driver(r);
    finish(job, program, 1);
    return 1;
  }
  gl.glDeleteProgram(program);
  clear_gl_errors();
  r->key = 0;
  // One rejected binary turns the helper off for all threads. The exchange lets only the thread
  // that turned it off print the line.
  if (shaders_compiler_status.helper_active.exchange(0))
    log_printf(1, "shaders: the driver doesn't load the helper's program binaries, compiling in the game instead\n");
  return 0;
}

u32 compile_shader(GLenum type, const char* text, GLint* ok) {
  const GlApi& gl = gl_api;
  const GLuint shader = gl.glCreateShader(type);
  gl.glShaderSource(shader, 1, &text, nullptr);
  gl.glCompileShader(shader);
  *ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, ok);
  return shader;
}

void shader_failure(ShaderCompileJob* job, const char* stage, u32 shader) {
  char log[shader_log_size];
  // An empty string up front keeps the message terminated even if the driver writes no log.
  log[0] = 0;
  gl_api.glGetShaderInfoLog(shader, sizeof log, nullptr, log);
  std::snprintf(job->message, sizeof job->message, "%s: %s", stage, log);
}

const char* first_stage_name(const ShaderCompileJob* job) {
  if (!job->separable || job->shader_type == GL_VERTEX_SHADER) return "VS";
  return job->shader_type == GL_GEOMETRY_SHADER ? "GS" : "FS";
}

// Compile and link from the job's sources; always leaves the driver.
void compile_from_source(CompilerEscapeRecord* r, u64 started) {
  ShaderCompileJob* job = r->job;
  const GlApi& gl = gl_api;
  const bool pair = !job->separable;
  // The key and sources go into the record before the first driver call, because
  // shaders_report_driver_crash reads them if one of those calls faults.
  r->key = job->key;
  r->source1 = job->source1;
  r->source2 = pair ? job->source2 : nullptr;

  // The compile results are consulted only after linking has failed: a program with an uncompiled
  // shader does not link, so the link status covers both.
  GLint first_ok = GL_FALSE, second_ok = GL_FALSE;
  const GLuint first = compile_shader(pair ? GL_VERTEX_SHADER : job->shader_type, job->source1, &first_ok);
  const GLuint second = pair ? compile_shader(GL_FRAGMENT_SHADER, job->source2, &second_ok) : 0;
  GLuint program = gl.glCreateProgram();
  gl.glAttachShader(program, first);
  if (second) gl.glAttachShader(program, second);
  if (job->separable) gl.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
  // The hint has to be set before the link to count for the binary that is saved afterwards.
  if (shaders_binaries_usable()) gl.glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
  gl.glLinkProgram(program);
  const bool ok = linked(program);

  if (!ok) {
    // Reports the earliest cause: the first shader's log, then the second's, and the link log only
    // when the shaders compiled.
    if (first_ok != GL_TRUE) {
      shader_failure(job, first_stage_name(job), first);
    } else if (pair && second_ok != GL_TRUE) {
      shader_failure(job, "FS", second);
    } else {
      char log[program_log_size];
      log[0] = 0;
      gl.glGetProgramInfoLog(program, sizeof log, nullptr, log);
      set_message(job, log);
    }
    gl.glDeleteProgram(program);
    program = 0;
  } else if (shaders_binaries_usable()) {
    char path[160];
    // The binary is saved before the keep test below, so a job that only wants the file still gets
    // it.
    shaders_binary_path(path, sizeof path, job->key, job->separable);
    shaders_binary_save(program, path);
  }
  // Deleting an attached shader only marks it; GL frees it when the program no longer holds it.
  gl.glDeleteShader(first);
  if (second) gl.glDeleteShader(second);
  if (program) shaders_job_uniform_locations(job, program);
  if (program && !job->keep) {
    gl.glDeleteProgram(program);  // only the binary was wanted
    program = 0;
  }
  gl.glFinish();
  count_compile(started);
  r->key = 0;
  r->source1 = r->source2 = nullptr;
  leave_driver(r);
  // The state follows the link result, not the program name: a job without keep ends with program
  // 0 and state 1.
  finish(job, program, ok ? 1 : 2);
}

// One job, from the driver lock to its state. Kept out of line: the crash
// handler's jump lands in the caller, which owns the resume point.
__attribute__((noinline)) void run_job(i32 index, CompilerEscapeRecord* r) {
  ShaderCompileJob* job = r->job;
  take_driver_lock(index, r);
  set_status(index, job->binary_first ? "loading a cached shader" : "in the driver");
  enter_driver(r);
  u64 started = host_time_ns();

  // Tried before the crash list, so a listed program can still come from its binary; only
  // compiling it is refused. The record's key is still 0, so a fault here fails the job but writes
  // no crash record.
  if (job->binary_first && load_cached_binary(r, started)) return;

  if (shaders_crash_list_has(job->key)) {
    leave_driver(r);
    set_message(job, "skipped: it crashed the video driver in an earlier run");
    finish(job, 0, 2);
    return;
  }

  if (shaders_compiler_status.helper_active.load(std::memory_order_acquire)) {
    // The driver lock is given up while the helper works, so drawing and other threads can use the
    // driver meanwhile.
    leave_driver(r);
    set_status(index, "waiting for the helper process");
    u32 format = 0, length = 0;
    void* binary = nullptr;
    const i32 result = shaders_helper_compile(job, index, &format, &binary, &length);
    // Results 1 and 2 match the job's final states. A failure ends here, and so does a success
    // whose program nobody keeps, as there is nothing to load. Other results go on to the source
    // compile.
    if (result == 2 || (result == 1 && !job->keep)) {
      std::free(binary);
      finish(job, 0, result);
      return;
    }
    take_driver_lock(index, r);
    set_status(index, "loading the helper's binary");
    enter_driver(r);
    // The clock restarts, so the time spent waiting for the helper is not counted as compile time.
    started = host_time_ns();
    const i32 done = result == 1 && load_helper_binary(r, format, binary, length, started);
    std::free(binary);
    if (done) return;
  }

  // Reached when no binary was loaded and the helper is off, gave no result or had its binary
  // rejected.
  compile_from_source(r, started);
}

// The resume point's side of a driver crash: the job fails, the thread goes on.
void recover(CompilerEscapeRecord* r) {
  // Cleared first, so a fault during recovery cannot jump back into it. The jump skipped
  // leave_driver, which is why the lock is released here too.
  host_set_recovery_point(nullptr);
  release_driver_lock(r);
  ShaderCompileJob* job = r->job;
  r->key = 0;
  r->source1 = r->source2 = nullptr;
  set_message(job, shaders_recovered_message);
  const i32 n = shaders_crash_counters.driver_crashes_recovered.fetch_add(1) + 1;
  // Only the first 8 recoveries are logged; later ones are still counted.
  if (n <= recovered_lines)
    log_printf(1, "shaders: the video driver crashed on program %016" PRIx64 ", skipped it and kept going\n", job->key);
  finish(job, 0, 2);
}

void job_loop(i32 index) {
  CompilerEscapeRecord* r = &escape_record;
  // The stop flag is checked between jobs, so a job already taken is finished first.
  while (!stop_requested.load(std::memory_order_acquire)) {
    i32 from_precompile = 0;
    ShaderCompileJob* job = shaders_job_take(&from_precompile);
    if (!job) {
      set_status(index, nullptr);
      // The first 200 empty polls sleep 1 ms each, later ones 8 ms. Any job resets the count, so a
      // burst of work is picked up quickly.
      host_sleep_ns(idle_count < idle_limit ? 1 * ms : 8 * ms);
      if (idle_count < idle_limit) idle_count++;
      continue;
    }
    idle_count = 0;
    // The record is filled before the resume point is set, so recover finds this job and no key,
    // sources or lock flag of the previous one.
    r->job = job;
    r->key = 0;
    r->source1 = r->source2 = nullptr;
    r->driver_lock_held = 0;
    // Nothing with a destructor may live from here to the driver calls: a
    // fault jumps back here past them.
    if (sigsetjmp(r->escape.env, 1)) {
      // Reached only by the crash handler's jump. The resume point also saved the signal mask, so
      // the jump can restore it and a later fault can be caught again.
      recover(r);
      continue;
    }
    run_job(index, r);
    // Precompile jobs leave a 2 ms gap after each one; on-demand jobs follow one another without a
    // pause.
    if (from_precompile) host_sleep_ns(2 * ms);
  }
}

void thread_entry(void* arg) {
  const i32 index = static_cast<i32>(reinterpret_cast<intptr_t>(arg));
  shaders_compiler_thread(index);
  threads_running.fetch_sub(1);
}

bool start_thread(i32 index) {
  // Counted before the start, so a thread that ends at once cannot take the counter below zero,
  // and a stop also waits for one still starting.
  threads_running.fetch_add(1);
  if (host_thread_start(thread_entry, reinterpret_cast<void*>(static_cast<intptr_t>(index)), host_min_stack_size) ==
      0)
    return true;
  threads_running.fetch_sub(1);
  return false;
}

// A "crashx_" or "crashp_" record from an earlier run.
bool earlier_crash_found() {
  // Plain "crash_" records do not match either prefix and so do not count. A folder that does not
  // open means no earlier crash.
  DIR* dir = opendir("shader_cache");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir))
    if (!std::strncmp(e->d_name, "crashx_", 7) || !std::strncmp(e->d_name, "crashp_", 7)) {
      found = true;
      break;
    }
  closedir(dir);
  return found;
}

i32 extra_thread_count() {
  if (const char* forced = env("ABL_SHADER_THREADS")) {
    // The variable gives the total including the primary thread: 2 means one extra, 9 is cut to
    // two extras, and 0 or text that is no number gives none.
    const i32 n = std::atoi(forced) - 1;
    return n < 0 ? 0 : n > max_extra_threads ? max_extra_threads : n;
  }
  // With one driver lock and no helper, more threads would only queue for the same lock.
  if (shaders_compiler_status.driver_exclusive.load() && !shaders_compiler_status.helper_active.load()) return 0;
  const i32 cpus = host_cpu_count();
  // 12 or more CPUs give two extra threads, 6 to 11 give one, fewer give none.
  return cpus >= 12 ? 2 : cpus >= 6 ? 1 : 0;
}

}  // namespace

int shaders_compile_state() { return shaders_compiler_status.compile_state.load(std::memory_order_acquire); }
void shaders_set_compile_state_for_test(int state) { shaders_compiler_status.compile_state.store(state); }

ShaderCompileJob* shaders_job_take(i32* from_precompile) {
  while (job_lock.exchange(1, std::memory_order_acquire)) host_yield();
  ShaderCompileJob* job = shaders_job_pop(&shader_jobs_on_demand);
  *from_precompile = 0;
  if (!job) {
    // The precompile ring is looked at only when the on-demand ring is empty.
    job = shaders_job_pop(&shader_jobs_precompile);
    *from_precompile = job != nullptr;
  }
  job_lock.store(0, std::memory_order_release);
  return job;
}

void shaders_job_uniform_locations(ShaderCompileJob* job, u32 program) {
  const GlApi& gl = gl_api;
  if (job->separable) {
    // A separable program has one location, always kept in vertex_location: "abl_vp" for vertex
    // and geometry shaders, "abl_at" for fragment shaders. A fragment program's "abl_at" is
    // therefore not in fragment_location.
    const bool vp = job->shader_type == GL_VERTEX_SHADER || job->shader_type == GL_GEOMETRY_SHADER;
    job->vertex_location = gl.glGetUniformLocation(program, vp ? "abl_vp" : "abl_at");
    job->fragment_location = -1;
  } else {
    job->vertex_location = gl.glGetUniformLocation(program, "abl_vp");
    job->fragment_location = gl.glGetUniformLocation(program, "abl_at");
  }
}

void shaders_report_driver_crash() {
  auto* r = static_cast<CompilerEscapeRecord*>(host_get_recovery_point());
  // No record means the thread was not inside the driver for a job; key 0 means it was loading a
  // cached binary or between programs.
  if (!r || !r->key) return;
  // Only the process's first crash is saved, since later ones may come from a driver that is
  // already broken rather than from the program.
  if (shaders_crash_counters.crash_reports.fetch_add(1) == 0) {
    log_printf(0, "  the video driver crashed while compiling/linking shader program %016" PRIx64
                  "; it will be skipped from now on\n",
               r->key);
    shaders_write_crash_record(r->key, r->source1, r->source2);
  } else {
    log_printf(0, "  the video driver crashed again on %016" PRIx64 " (not saved, the driver was already broken)\n",
               r->key);
  }
}

void shaders_compiler_thread(i32 index) {
  auto attach = shaders_renderer_services().glq_attach_worker_context;
  if (!attach || !attach()) {
    // Only the primary thread's failure turns compiling off; an extra thread without a context
    // just ends.
    if (index == 0) shaders_compiler_status.compile_state.store(-1);
    return;
  }
  // Counted before the state becomes 1, so setup already includes the primary thread when it waits
  // for the extras.
  shaders_crash_counters.threads_started.fetch_add(1);
  if (index == 0) shaders_compiler_status.compile_state.store(1);
  if (setting(settings.low_priority_shader_compiler)) host_thread_set_background_priority();
  job_loop(index);
}

// The order matters: exclusive mode and the helper are settled before the crash list loads,
// because its file prefix depends on both, and the list loads before any thread starts, because
// the threads read it without a lock.
void shaders_setup_compile_mode() {
  ShaderCompilerStatus& status = shaders_compiler_status;
  const ShaderRendererServices& services = shaders_renderer_services();
  // Any value counts, even "0": the variable only has to exist to keep compiling on the GPU
  // thread.
  const bool sync = env("ABL_SYNC_SHADERS") != nullptr;

  // 1. Driver exclusive.
  i32 exclusive;
  // The environment wins, then a setting of 0 or more; a negative setting leaves it to the vendor
  // string.
  if (const char* forced = env("ABL_DRV_EXCL")) exclusive = std::atoi(forced);
  else if (setting(settings.driver_exclusive) >= 0) exclusive = setting(settings.driver_exclusive);
  else {
    const char* vendor = gl_text(GL_VENDOR);
    exclusive = vendor && std::strstr(vendor, "Intel");
  }
  if (exclusive) {
    if (services.glq_is_active && services.glq_is_active()) {
      if (services.glq_driver_lock_init) services.glq_driver_lock_init();
      status.driver_exclusive.store(1);
      log_printf(1,
                 "shaders: driver exclusive mode (compiling and drawing take turns inside the driver, intel crashes "
                 "otherwise)\n");
    } else {
      // Without the lock service, compiler threads are switched off instead: compiling on the GPU
      // thread cannot overlap with its drawing.
      setting_publish(settings.shader_thread, 0);
    }
  }

  // 2-3. Earlier crashes and the helper.
  const bool crashed_before = earlier_crash_found();
  const char* helper_forced = env("ABL_SHADER_PROC");
  // Same precedence as above. Left to itself, the helper is wanted only in exclusive mode after an
  // earlier crash.
  const i32 helper_setting = setting(settings.shader_process);
  i32 helper_wanted;
  if (helper_forced) helper_wanted = std::atoi(helper_forced);
  else if (helper_setting >= 0) helper_wanted = helper_setting;
  else helper_wanted = status.driver_exclusive.load() && crashed_before;

  // 4-5.
  shaders_cache_init();
  // The helper delivers program binaries to compiler threads, so it is of no use without binaries
  // or without those threads.
  if (helper_wanted && shaders_binaries_usable() && setting(settings.shader_thread) && !sync) {
    const char* vendor = gl_text(GL_VENDOR);
    const char* renderer = gl_text(GL_RENDERER);
    const char* version = gl_text(GL_VERSION);
    char id[helper_driver_id_size];
    // A missing string becomes empty, so the separators stay in place; longer text is cut to the
    // buffer.
    std::snprintf(id, sizeof id, "%s|%s|%s", vendor ? vendor : "", renderer ? renderer : "", version ? version : "");
    const i32 started = shaders_helper_start(id);
    if (started == 0) {
      status.helper_active.store(1);
      log_printf(1,
                 "shaders: compiled in a helper process (if the video driver crashes on one, only the helper closes "
                 "and the game keeps going)\n");
    } else {
      log_printf(1, "shaders: the helper process %s, shaders compile in the game\n",
                 started == -3 ? "got another GPU or no program binaries" : "did not start");
    }
  } else if (status.driver_exclusive.load() && !helper_forced && helper_setting < 0) {
    log_printf(1,
               "shaders: compiled in the game (if the video driver ever crashes on one, the next run compiles them "
               "in a helper process)\n");
  }

  // 6.
  shaders_crash_list_load();

  // 7.
  if (sync || !setting(settings.shader_thread)) {
    status.compile_state.store(-1);
    log_printf(1, "shaders: compiler thread off (shader_thread=0): shaders compile on the GPU thread\n");
    return;
  }

  // 8. The primary thread settles the state once it has its context.
  status.compile_state.store(0);
  if (!start_thread(0)) {
    status.compile_state.store(-1);
  } else {
    // Waits up to two seconds for the primary thread to store 1 or -1.
    const u64 begin = host_time_ns();
    while (status.compile_state.load() == 0 && host_time_ns() - begin < 2000 * ms) host_sleep_ns(ms);
    if (status.compile_state.load() != 1) status.compile_state.store(-1);
  }

  // 9.
  if (status.compile_state.load() == 1) {
    const i32 extra = extra_thread_count();
    // Extra threads are optional, so a failed start is ignored. The index is also the helper slot.
    for (i32 i = 1; i <= extra; i++) start_thread(i);
    const u64 begin = host_time_ns();
    // Waits up to half a second, so the count logged below includes the extras that have attached.
    while (shaders_crash_counters.threads_started.load() < extra + 1 && host_time_ns() - begin < 500 * ms)
      host_sleep_ns(ms);
  }

  // 10.
  const bool active = status.compile_state.load() == 1;
  log_printf(1, "shaders: %d compiler thread(s) %s\n", active ? shaders_crash_counters.threads_started.load() : 0,
             active ? "active (shaders compile in the background without freezing the game)"
                    : "not available (shaders compile on the GPU thread)");
}

void shaders_compiler_threads_stop_for_test() {
  stop_requested.store(1, std::memory_order_release);
  const u64 begin = host_time_ns();
  while (threads_running.load() > 0 && host_time_ns() - begin < 60000 * ms) host_sleep_ns(ms);
  // Lowered again so that threads started by a later setup do not end at once.
  stop_requested.store(0, std::memory_order_release);
  shaders_crash_counters.threads_started.store(0);
  shaders_compiler_status.compile_state.store(0);
  shaders_compiler_status.status_text.store(nullptr);
  shaders_compiler_status.helper_active.store(0);
  shaders_compiler_status.driver_exclusive.store(0);
}

i32 shaders_compiler_threads_running() { return threads_running.load(); }
