// The platform layer on POSIX: locks, threads, clocks, process exit and the
// per-thread recovery slot. Memory and files live in host_memory.cpp and
// host_files.cpp.
#include "host/host.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "host/crash.h"
#include "host/log.h"
#include "host/sampler.h"

// The monotonic clock's time `seconds` + `nanoseconds` (below 1e9) from now.
// Seconds stay below ~9.2e12, far from the end of time_t.
static timespec monotonic_deadline(i64 seconds, i64 nanoseconds) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  deadline.tv_nsec += nanoseconds;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

// ---- Locks and condition variables ----

void host_lock_init(HostLock* lock) { pthread_mutex_init(&lock->mutex, nullptr); }
void host_lock(HostLock* lock) { pthread_mutex_lock(&lock->mutex); }
void host_unlock(HostLock* lock) { pthread_mutex_unlock(&lock->mutex); }

void host_cond_init(HostCond* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond->cond, &attr);
  pthread_condattr_destroy(&attr);
}
void host_cond_signal(HostCond* cond) { pthread_cond_signal(&cond->cond); }
void host_cond_broadcast(HostCond* cond) { pthread_cond_broadcast(&cond->cond); }

i32 host_cond_wait_ns(HostCond* cond, HostLock* lock, i64 timeout_ns) {
  if (timeout_ns < 0) {
    pthread_cond_wait(&cond->cond, &lock->mutex);
    return 0;
  }
  // Whole milliseconds, rounded up; dividing first cannot overflow.
  const i64 ms = timeout_ns / 1000000 + (timeout_ns % 1000000 != 0);
  const timespec deadline = monotonic_deadline(ms / 1000, (ms % 1000) * 1000000);
  return pthread_cond_timedwait(&cond->cond, &lock->mutex, &deadline) == ETIMEDOUT ? 1 : 0;
}

// ---- Threads ----

namespace {

struct HostThreadStart {
  HostThreadFn fn;
  void* arg;
};

// The thread's alternate signal stack, so the crash handler still runs after
// a stack overflow. A stack installed before ours (the sanitizer's) is put
// back when the thread ends, because its owner frees it then.
struct SignalStack {
  void* memory = nullptr;
  stack_t previous{};

  void install() {
    if (memory) return;
    memory = mmap(nullptr, host_signal_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      memory = nullptr;
      return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = host_signal_stack_size;
    if (sigaltstack(&stack, &previous) != 0) {
      munmap(memory, host_signal_stack_size);
      memory = nullptr;
    }
  }

  ~SignalStack() {
    if (!memory) return;
    if (previous.ss_flags & SS_DISABLE) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    } else {
      previous.ss_flags = 0;
      sigaltstack(&previous, nullptr);
    }
    munmap(memory, host_signal_stack_size);
  }
};

thread_local SignalStack signal_stack;

void* host_thread_trampoline(void* raw) {
  auto* start = static_cast<HostThreadStart*>(raw);
  const HostThreadFn fn = start->fn;
  void* const arg = start->arg;
  delete start;
  signal_stack.install();
  host_cache_stack_bounds();
  host_profiler_register_thread(host_current_thread_handle());
  fn(arg);
  return nullptr;
}

}  // namespace

void host_install_signal_stack() { signal_stack.install(); }

i32 host_thread_start(HostThreadFn fn, void* arg, u64 stack_reserve) {
  auto* start = new HostThreadStart{fn, arg};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // glibc maps thread stacks lazily, so this stays a reservation.
  const u64 size = stack_reserve > host_min_stack_size ? stack_reserve : host_min_stack_size;
  pthread_t thread;
  i32 result = -1;
  if (pthread_attr_setstacksize(&attr, size) == 0 &&
      pthread_create(&thread, &attr, host_thread_trampoline, start) == 0) {
    result = 0;
  } else {
    delete start;
  }
  pthread_attr_destroy(&attr);
  return result;
}

void host_thread_exit() { pthread_exit(nullptr); }

void host_yield() { sched_yield(); }

// Raising a thread's priority needs CAP_SYS_NICE; without it the call fails
// and the thread keeps its priority.
static void set_thread_nice(int nice) { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice); }

void host_thread_set_background_priority() { set_thread_nice(host_cpu_count() > 2 ? 5 : 19); }
void host_thread_set_high_priority() { set_thread_nice(-5); }

i32 host_cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<i32>(online) : 1;
}

// ---- Time ----

static u64 clock_ns(clockid_t clock) {
  timespec now;
  if (clock_gettime(clock, &now) != 0) return 0;
  return static_cast<u64>(now.tv_sec) * 1000000000ull + static_cast<u64>(now.tv_nsec);
}

u64 host_time_ns() { return clock_ns(CLOCK_MONOTONIC); }

void host_sleep_ns(i64 ns) {
  if (ns <= 0) {
    sched_yield();
    return;
  }
  // The default 50 us slack would swallow the sub-millisecond precision the
  // main loop and audio pacing need.
  thread_local bool slack_set = false;
  if (!slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slack_set = true;
  }
  // An absolute deadline, so a signal that interrupts the sleep costs nothing.
  const timespec deadline = monotonic_deadline(ns / 1000000000, ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

u64 host_thread_cpu_time_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }
u64 host_process_cpu_time_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }

i64 host_wall_time() { return static_cast<i64>(time(nullptr)); }

i64 host_utc_offset_seconds() {
  const time_t now = time(nullptr);
  tm local;
  if (!localtime_r(&now, &local)) return 0;
  return local.tm_gmtoff;
}

// ---- Ending the process ----

namespace {

constexpr int max_exit_handlers = 16;
HostLock exit_handlers_lock = {PTHREAD_MUTEX_INITIALIZER};
ExitHandler exit_handlers[max_exit_handlers];
int exit_handler_count = 0;
// The kernel thread id of the thread that runs the exit handlers.
std::atomic<pid_t> exit_owner{0};

}  // namespace

void host_register_exit_handler(ExitHandler handler) {
  host_lock(&exit_handlers_lock);
  const bool full = exit_handler_count == max_exit_handlers;
  if (!full) exit_handlers[exit_handler_count++] = handler;
  host_unlock(&exit_handlers_lock);
  if (full) fatal_error("Too many exit handlers (at most %d).", max_exit_handlers);
}

void host_exit_process(int code) {
  const pid_t self = gettid();
  pid_t expected = 0;
  if (exit_owner.compare_exchange_strong(expected, self)) {
    host_lock(&exit_handlers_lock);
    const int count = exit_handler_count;
    host_unlock(&exit_handlers_lock);
    for (int i = 0; i < count; i++) exit_handlers[i]();
  } else if (expected != self) {
    // Another thread is already ending the process: let it finish its handlers.
    for (;;) pause();
  }
  // Reached once the handlers ran, or from a handler that ended the process
  // itself: nothing runs twice.
  host_terminate_process(code);
}

void host_terminate_process(int code) {
  fflush(nullptr);
  _exit(code);
}

// ---- Recovery point ----

static thread_local void* recovery_point = nullptr;

// The slot exists once the crash handlers are in: before, nothing could
// jump back to the record.
void host_set_recovery_point(void* record) {
  if (host_crash_handlers_installed() || !record) recovery_point = record;
}
void* host_get_recovery_point() { return recovery_point; }
