// Thread records, the sampling signal and the profiler's sampler thread.
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "host/host.h"
#include "host/sampler.h"

// Finds where other threads are executing by signalling them and letting a handler on the
// interrupted thread note its program counter. A thread's record is made when it first asks for
// its own handle, and the handler finds it through a thread-local pointer; without a record it
// ignores the signal. A hang sample raises a request flag, signals the thread and waits on its
// semaphore for one answer. The profiler thread signals the registered threads each round, then
// drains their rings into the sample hook.
struct HostThreadHandle {
  std::atomic<i32> tid{0};
  // A hang sample waits for the handler's answer.
  std::atomic<u32> wanted{0};
  std::atomic<u64> pc{0};
  sem_t answered;
  // The profiler's ring: the handler writes, the sampler thread reads.
  static constexpr u32 ring_size = 64;
  // Both counters run on and wrap; only their remainder by ring_size picks a slot. With head 70
  // and tail 6 the difference is 64, so the ring is full and the new sample is dropped.
  std::atomic<u32> head{0};
  std::atomic<u32> tail{0};
  u64 ring[ring_size];
  std::atomic<u64> samples{0};
};

namespace {

constexpr u32 max_registered = 256;
std::atomic<HostThreadHandle*> registered[max_registered];
std::atomic<u32> registered_count{0};
std::atomic<bool> profiling{false};
std::atomic<bool> handler_installed{false};
HostLock install_lock = {PTHREAD_MUTEX_INITIALIZER};
// One hang sample in flight at a time.
HostLock sample_lock = {PTHREAD_MUTEX_INITIALIZER};

HostSamplerHooks sampler_hooks{};
HostThreadHandle* sampler_handle = nullptr;

// The record's thread ends: its id goes to 0 (the record stays).
struct ThreadRecord {
  HostThreadHandle* handle = nullptr;
  // Clearing the id keeps later samples from signalling an id the kernel may have given to another
  // thread.
  ~ThreadRecord() {
    if (handle) handle->tid.store(0, std::memory_order_release);
  }
};
thread_local ThreadRecord this_thread;
// Plain pointer for the handler: reading it is one load of initial-exec TLS.
thread_local HostThreadHandle* this_handle = nullptr;

void on_sample(int, siginfo_t*, void* raw) {
  HostThreadHandle* h = this_handle;
  if (!h) return;
  // sem_post may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  const u64 pc = static_cast<u64>(static_cast<ucontext_t*>(raw)->uc_mcontext.gregs[REG_RIP]);
  if (profiling.load(std::memory_order_relaxed)) {
    const u32 head = h->head.load(std::memory_order_relaxed);
    if (head - h->tail.load(std::memory_order_acquire) < HostThreadHandle::ring_size) {
      h->ring[head % HostThreadHandle::ring_size] = pc;
      // Published after the slot is written, so a reader that sees the new head also sees the
      // sample.
      h->head.store(head + 1, std::memory_order_release);
      h->samples.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The exchange answers a request once. A profiler signal that arrives first can answer it as
  // well.
  if (h->wanted.exchange(0, std::memory_order_acq_rel)) {
    h->pc.store(pc, std::memory_order_relaxed);
    sem_post(&h->answered);
  }
  errno = saved_errno;
}

// tgkill also checks the process id, so a thread id reused by another process is not hit.
bool send_sample_signal(i32 tid) {
  return syscall(SYS_tgkill, getpid(), tid, host_sample_signal()) == 0;
}

void sampler_main(void*) {
  HostThreadHandle* self = host_current_thread_handle();
  sampler_handle = self;
  const HostSamplerHooks hooks = sampler_hooks;
  for (;;) {
    host_sleep_ns(hooks.period_ns);
    const u32 count = registered_count.load(std::memory_order_acquire);
    // The count keeps rising past the table's end when more threads register, so it is capped
    // before indexing.
    const u32 listed = count < max_registered ? count : max_registered;
    for (u32 i = 0; i < listed; i++) {
      HostThreadHandle* h = registered[i].load(std::memory_order_acquire);
      if (!h || h == self) continue;  // a slot not filled yet
      const i32 tid = h->tid.load(std::memory_order_acquire);
      if (tid) send_sample_signal(tid);
    }
    // Signals are handled asynchronously, so a sample missed by this pass is taken in a later
    // round. Ended threads are still drained, as their id is not checked here.
    for (u32 i = 0; i < listed; i++) {
      HostThreadHandle* h = registered[i].load(std::memory_order_acquire);
      if (!h) continue;
      const u32 head = h->head.load(std::memory_order_acquire);
      for (u32 tail = h->tail.load(std::memory_order_relaxed); tail != head; tail++) {
        hooks.sample(h->ring[tail % HostThreadHandle::ring_size]);
        // Moved on only after the hook has the value, because this frees the slot for the handler.
        h->tail.store(tail + 1, std::memory_order_release);
      }
    }
    if (!hooks.after_round(host_time_ns())) break;
  }
  profiling.store(false, std::memory_order_relaxed);
}

}  // namespace

// SIGRTMIN is a run-time value in glibc, hence a function rather than a constant.
int host_sample_signal() { return SIGRTMIN + 2; }

void host_install_sample_handler() {
  host_lock(&install_lock);
  if (!handler_installed.load(std::memory_order_relaxed)) {
    struct sigaction action{};
    action.sa_sigaction = on_sample;
    // Interrupted calls restart; the waits that cannot restart retry themselves.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(host_sample_signal(), &action, nullptr);
    handler_installed.store(true, std::memory_order_release);
  }
  host_unlock(&install_lock);
}

// The semaphore and id are set before this_handle, since the handler may use the record as soon as
// that pointer is visible.
HostThreadHandle* host_current_thread_handle() {
  if (HostThreadHandle* h = this_handle) return h;
  auto* h = new HostThreadHandle;
  sem_init(&h->answered, 0, 0);
  h->tid.store(static_cast<i32>(gettid()), std::memory_order_release);
  this_thread.handle = h;
  this_handle = h;
  return h;
}

i32 host_thread_handle_tid(const HostThreadHandle* handle) {
  return handle ? handle->tid.load(std::memory_order_acquire) : 0;
}

u64 host_thread_sample_count(const HostThreadHandle* handle) {
  return handle ? handle->samples.load(std::memory_order_relaxed) : 0;
}

// Returns 0 and leaves pc untouched for a null handle, an ended thread or no answer within 5 ms.
i32 host_sample_thread_pc(HostThreadHandle* handle, u64* pc) {
  if (!handle) return 0;
  host_install_sample_handler();
  host_lock(&sample_lock);
  i32 ok = 0;
  const i32 tid = handle->tid.load(std::memory_order_acquire);
  if (tid) {
    while (sem_trywait(&handle->answered) == 0) {
    }  // a late answer to an earlier request
    handle->wanted.store(1, std::memory_order_release);
    if (send_sample_signal(tid)) {
      timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_nsec += 5000000;
      // sem_clockwait rejects nanoseconds of a full second or more: 998000000 becomes 1003000000,
      // carried to one more second and 3000000. The deadline is absolute, so retries after EINTR
      // do not extend it.
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
      }
      int r;
      while ((r = sem_clockwait(&handle->answered, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
      }
      if (r == 0) {
        *pc = handle->pc.load(std::memory_order_relaxed);
        ok = 1;
      }
    }
    // Withdraws a request that timed out, so a later profiler signal does not answer it.
    handle->wanted.store(0, std::memory_order_release);
  }
  host_unlock(&sample_lock);
  return ok;
}

// Slots are not given back or checked for duplicates: registering a handle twice signals its
// thread twice a round. Past 256 the handle is not listed.
void host_profiler_register_thread(HostThreadHandle* handle) {
  const u32 slot = registered_count.fetch_add(1, std::memory_order_acq_rel);
  if (slot < max_registered) registered[slot].store(handle, std::memory_order_release);
}

i32 host_sampler_start(const HostSamplerHooks& hooks) {
  // The hooks are checked first, so a call without them leaves the flag alone. The exchange then
  // admits one sampler at a time.
  if (!hooks.sample || !hooks.after_round || profiling.exchange(true)) return -1;
  host_install_sample_handler();
  sampler_hooks = hooks;
  if (host_thread_start(sampler_main, nullptr, host_min_stack_size) != 0) {
    profiling.store(false);
    return -1;
  }
  return 0;
}
