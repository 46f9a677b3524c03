#pragma once
// The sampling profiler (setting `profile`): where the host threads spend
// their time, counted per translated game function, per 64-byte piece of the
// runtime and per module, written to "profile.txt" in the current folder
// every 10 s ("startup.txt" every 5 s for 90 s in start-up mode).
#include <cstdio>

#include "core/code_module.h"
#include "host/types.h"

// Nothing without a descriptor with translated functions. Registers the
// calling thread and starts the sampler (1 ms; 2 ms in start-up mode).
void host_profiler_start(i32 startup_mode);

// The tables from a descriptor, without the sampler (tests; also resets the
// counts). False when it has no translated function.
bool host_profiler_setup(const ModuleDescriptor* descriptor, i32 startup_mode);
// Counts one sample of a host instruction pointer.
void host_profiler_sample(u64 pc);
// The report into the mode's file (rewritten), or into a stream.
void host_profiler_write_report();
void host_profiler_report(FILE* out);
const char* host_profiler_file_name();

// The modules whose samples are waits, not work.
inline constexpr const char* profiler_wait_modules[3] = {"libc.so.6", "ld-linux-x86-64.so.2", "linux-vdso.so.1"};
