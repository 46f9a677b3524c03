// The compile mode's process-wide state and counters.
#include "shaders/compiler_status.h"

// Holds the process-wide compile state, statistics and crash counters, and derives the crash
// record prefix from that state, the helper outranking exclusive mode.
ShaderCompilerStatus shaders_compiler_status;
ShaderCompilerStats shaders_compiler_stats;
ShaderCrashCounters shaders_crash_counters;

const char* shaders_crash_prefix() {
  if (shaders_compiler_status.helper_active.load(std::memory_order_relaxed)) return "crashp_";
  if (shaders_compiler_status.driver_exclusive.load(std::memory_order_relaxed)) return "crashx_";
  return "crash_";
}
