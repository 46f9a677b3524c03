#pragma once
// Crash handling: the fault signals on alternate stacks, the recovery slot,
// the abort and exit notes, and what the crash path may use (it never blocks
// and never allocates: the log writes with write(2), locks are tried for a
// bounded time). The crash report itself is the kernel's, reached through a
// hook start-up fills.
#include <csetjmp>
#include <ucontext.h>

#include "host/host.h"
#include "host/types.h"

// Start-up, right after the paths are known: the handlers of SIGSEGV, SIGBUS,
// SIGILL, SIGFPE and SIGABRT, the main thread's alternate stack and stack
// bounds, the executable's image, the sampling signal, the recovery slot and
// the "program shutdown" exit handler. Once; later calls do nothing.
void host_install_crash_handlers();
bool host_crash_handlers_installed();

// Video-driver faults survived through an escape record so far; non-zero
// arms the main loop's driver-hang watchdog.
extern volatile u32 driver_exception_count;

// What a compiler thread sets with host_set_recovery_point around a driver
// call: the fault handler jumps back to env (set with sigsetjmp(env, 1), so
// the signal mask comes back too and the next fault is handled again).
struct EscapeRecord {
  sigjmp_buf env;
};

struct HostCrashHooks {
  // Never returns: the report, then the fatal stop.
  void (*crash_report)(u64 pc, u64 address, i32 signal);
  // The shaders' record of a driver crash; may be null.
  void (*driver_crash)();
};
void host_set_crash_hooks(const HostCrashHooks& hooks);

// The calling thread is inside a fault handler (writing a crash report, or
// noting a recovered fault): the log and every lock of the report take their
// non-blocking forms.
bool host_on_crash_thread();

// host_lock everywhere but on the crash thread, where it is a try-lock for a
// bounded time (given up at once after one wait failed). True when held.
bool host_crash_lock(HostLock* lock);

// The faulting context's registers when the fault is in the executable, and
// return addresses into it found on the faulting stack.
void host_log_fault_registers(const ucontext_t* context);

// The executable's image as mapped: base (its load address), the start of
// its first executable segment and the end of its last segment. Found once
// at the install (or at the first call).
struct HostImage {
  u64 base;
  u64 code_start;
  u64 end;
};
const HostImage& host_executable_image();
inline bool host_in_executable(u64 address) {
  const HostImage& image = host_executable_image();
  return address >= image.base && address < image.end;
}

// The base name of the module holding the address ("runtime" for the
// executable) into the buffer and the offset from its base: 1, or 0 when no
// module holds it. Not for signal handlers.
i32 host_describe_code_address(u64 address, char* buffer, u64 size, u64* offset);

// The calling thread's stack, cached when it started (0 when unknown).
void host_cache_stack_bounds();
void host_stack_bounds(u64* low, u64* high);

// The alternate signal stack of a thread not started by host_thread_start
// (the main thread; the window's); kept for the thread's life.
void host_install_signal_stack();

// What a fault writes when no report hook is set (the platform layer's own tests).
inline constexpr const char* host_crash_without_report = "*** Crash (signal %d) at host pc=%p, access to %p ***\n";
