#pragma once
// Where programs are compiled and what protects the game from the driver:
// settled at GL start-up, read by the renderer's reports and the caches.
#include <atomic>

#include "host/crash.h"
#include "host/types.h"

struct ShaderCompileJob;

// The compile state is also shaders_compile_state (shaders/pipeline.h).
struct ShaderCompilerStatus {
  // 0 starting, 1 compiler threads active, -1 off; settled at GL start-up.
  std::atomic<i32> compile_state{0};
  std::atomic<i32> driver_exclusive{0};
  // Compiler threads fetch binaries from the helper process; only ever turned
  // off while running.
  std::atomic<i32> helper_active{0};
  // What the primary compiler thread is doing (a static text), null while idle.
  std::atomic<const char*> status_text{nullptr};
  std::atomic<u64> status_time{0};
};
extern ShaderCompilerStatus shaders_compiler_status;

struct ShaderCompilerStats {
  std::atomic<u64> compiles{0};
  std::atomic<u64> compile_ns{0};
  std::atomic<u64> longest_compile_ns{0};
  std::atomic<u64> binaries_loaded{0};
  std::atomic<u64> load_ns{0};
};
extern ShaderCompilerStats shaders_compiler_stats;

// The process's crash and helper counters.
inline constexpr i32 helper_crash_keys_kept = 8;
struct ShaderCrashCounters {
  std::atomic<i32> threads_started{0};
  std::atomic<i32> driver_crashes_recovered{0};
  std::atomic<i32> crash_reports{0};
  std::atomic<i32> helper_crashes{0};
  std::atomic<i32> helper_successes{0};
  // "crashp_" records written; the keys of the first helper_crash_keys_kept.
  std::atomic<i32> helper_records{0};
  std::atomic<u64> helper_record_keys[helper_crash_keys_kept] = {};
};
extern ShaderCrashCounters shaders_crash_counters;

// Crash records: "shader_cache/<prefix><key as 16 hex digits>.txt", holding
// the program's sources; only the name is read back. The prefix is the
// compile mode's: "crashp_" while the helper is active, else "crashx_" in
// driver-exclusive mode, else "crash_".
inline constexpr i32 shaders_crash_list_capacity = 64;
const char* shaders_crash_prefix();
// Creates "shader_cache"; a record that cannot be opened is skipped.
// `source2` may be null.
void shaders_write_crash_record(u64 key, const char* source1, const char* source2);
// The same under a prefix of the caller's.
void shaders_write_crash_record_as(const char* prefix, u64 key, const char* source1, const char* source2);
// Once per process: the keys of the records named with the current prefix
// (at most 64, non-zero), and its line when there is one.
void shaders_crash_list_load();
i32 shaders_crash_list_has(u64 key);
// Keys currently listed; -1 before the load.
i32 shaders_crash_list_count();
// Forgets the loaded list, so the next load reads the folder again (tests).
void shaders_crash_list_reset();

// ---- Compile modes and compiler threads ----

// A compiler thread's routine; index 0 is the primary thread (it sets the
// compile state and the status text), 1 and 2 the extra ones. The index is
// also the thread's helper slot.
void shaders_compiler_thread(i32 index);
// The next job, the on-demand ring first; *from_precompile says which ring
// gave it. Safe from any number of compiler threads.
ShaderCompileJob* shaders_job_take(i32* from_precompile);
// The job's "abl_vp" / "abl_at" locations in `program`.
void shaders_job_uniform_locations(ShaderCompileJob* job, u32 program);

// What a compiler thread holds while it is inside the driver; the crash
// handler jumps back to escape.env (its recovery slot holds this record).
struct CompilerEscapeRecord {
  EscapeRecord escape;  // first: the crash handler sees an EscapeRecord
  u64 key;              // program compiled from source or loaded from the helper; 0 otherwise
  const char* source1;
  const char* source2;
  ShaderCompileJob* job;
  i32 driver_lock_held;
};

// The crash handler's driver-crash hook: records the program a compiler
// thread was compiling when the driver faulted (the first time only).
// Nothing without a record in the calling thread's recovery slot.
void shaders_report_driver_crash();

// The job loop's message for a job the driver crashed on.
inline constexpr const char* shaders_recovered_message = "the video driver crashed compiling it (recovered)";

// Tests: ends every compiler thread (each finishes its job first), then the
// compile state, status and thread counter are back at their start values.
void shaders_compiler_threads_stop_for_test();
// Compiler threads still running.
i32 shaders_compiler_threads_running();
