#pragma once
// Sampling host threads: each thread that registers gets a record, and a
// real-time signal sent with tgkill makes the thread itself note where it
// runs. One sample at a time for the hang report; a sampler thread for the
// profiler that signals every registered thread each period.
#include "host/types.h"

struct HostThreadHandle;

// The calling thread's record, made at its first call and never freed; its
// thread id goes to 0 when the thread ends.
HostThreadHandle* host_current_thread_handle();
i32 host_thread_handle_tid(const HostThreadHandle* handle);

// One sample of the thread's instruction pointer: 1 and *pc, or 0 when the
// thread has ended or did not answer within 5 ms. One caller at a time.
i32 host_sample_thread_pc(HostThreadHandle* handle, u64* pc);

// Joins the profiler's thread list: the first 256 registered are sampled,
// later ones are dropped. host_thread_start's threads register themselves.
void host_profiler_register_thread(HostThreadHandle* handle);

// The profiler's sampler thread (normal priority: the period is best
// effort). Each round: sleep period_ns, signal every listed live thread but
// itself, pass every pc noted since to `sample`, then call `after_round`,
// which ends the thread by answering false.
struct HostSamplerHooks {
  i64 period_ns;
  void (*sample)(u64 pc);
  bool (*after_round)(u64 now_ns);
};
// 0, or -1 when the thread cannot start (or a sampler already runs).
i32 host_sampler_start(const HostSamplerHooks& hooks);

// Samples the profiler took of the thread so far (tests).
u64 host_thread_sample_count(const HostThreadHandle* handle);

// The signal number, installed by host_install_crash_handlers (or by the
// first sample, whichever comes first).
int host_sample_signal();
void host_install_sample_handler();
