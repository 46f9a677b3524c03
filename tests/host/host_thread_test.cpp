/*
 * Checks condition waits, thread start and the per-thread recovery point by running real threads.
 * The wait tests hold the lock around each wait and around each change of the flag they wait for,
 * and measure with host_time_ns. The start tests let the new thread report on itself, or run in a
 * child process when the thread is meant to crash. Time limits are lower bounds or the fastest of
 * many tries, so a busy machine does not fail them.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <thread>

#include "host/crash.h"
#include "host/host.h"

namespace {

constexpr u64 MiB = 1ull << 20;

i64 elapsed_ns_since(u64 start) { return static_cast<i64>(host_time_ns() - start); }

struct Waiting {
  HostLock lock;
  HostCond cond;
  Waiting() {
    host_lock_init(&lock);
    host_cond_init(&cond);
  }
};

TEST(HostCondWait, TimeOutsRoundUpToWholeMilliseconds) {
  struct Case {
    i64 timeout_ns;
    i64 min_wait_ns;
  };
  // Partial milliseconds round up: 1 ns waits at least 1 ms, 1000001 ns at least 2 ms and 2500000
  // ns at least 3 ms, while an exact 1000000 ns stays at 1 ms.
  const Case cases[] = {
      {1, 1000000}, {999999, 1000000}, {1000000, 1000000}, {1000001, 2000000}, {2500000, 3000000},
  };
  Waiting w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ns);
    host_lock(&w.lock);
    const u64 start = host_time_ns();
    // Nobody signals: a spurious wake-up may end one wait early, so retry once.
    i32 timed_out = host_cond_wait_ns(&w.cond, &w.lock, c.timeout_ns);
    // The start time is kept, so the measured wait covers both attempts. The retry asks for the
    // full time again, so the lower bound still holds.
    if (!timed_out) timed_out = host_cond_wait_ns(&w.cond, &w.lock, c.timeout_ns);
    const i64 waited = elapsed_ns_since(start);
    host_unlock(&w.lock);
    EXPECT_EQ(timed_out, 1);
    EXPECT_GE(waited, c.min_wait_ns);
  }
}

TEST(HostCondWait, ZeroPolls) {
  Waiting w;
  host_lock(&w.lock);
  // A 1 ms rounding of 0 would make every poll take 1 ms; the fastest of 20
  // shows it without counting on a quiet machine for all of them.
  i64 fastest = INT64_MAX;
  for (int i = 0; i < 20; i++) {
    const u64 start = host_time_ns();
    EXPECT_EQ(host_cond_wait_ns(&w.cond, &w.lock, 0), 1);
    fastest = std::min(fastest, elapsed_ns_since(start));
  }
  host_unlock(&w.lock);
  EXPECT_LT(fastest, 1000000);
}

TEST(HostCondWait, NegativeAndHugeTimeOutsWaitUntilWoken) {
  // INT64_MAX is where a plain (ns + 999999) overflows into the past.
  for (const i64 timeout : {i64{-1}, INT64_MIN, INT64_MAX, INT64_MAX - 999998}) {
    // Negative values mean no limit. INT64_MAX - 999998 is the smallest value for which adding
    // 999999 overflows.
    SCOPED_TRACE(timeout);
    Waiting w;
    bool woken = false;
    // Before the signaller starts: its 30 ms sleep cannot begin earlier.
    const u64 start = host_time_ns();
    std::thread signaller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      host_lock(&w.lock);
      // Set under the lock, so the change cannot fall between the waiter's look at the flag and
      // its sleep, where the signal would be lost.
      woken = true;
      host_cond_signal(&w.cond);
      host_unlock(&w.lock);
    });
    // Counts waits that claim a time-out. A spurious wake-up adds 0 and the loop waits again.
    int timeouts = 0;
    host_lock(&w.lock);
    while (!woken) timeouts += host_cond_wait_ns(&w.cond, &w.lock, timeout);
    host_unlock(&w.lock);
    signaller.join();
    EXPECT_EQ(timeouts, 0);
    // 25 ms rather than the 30 ms slept leaves room for differences between the clocks.
    EXPECT_GE(elapsed_ns_since(start), 25 * 1000000);
  }
}

TEST(HostCondWait, BroadcastWakesEveryWaiter) {
  Waiting w;
  int released = 0;
  bool go = false;
  std::atomic<int> waiting{0};
  std::thread waiters[3];
  for (auto& t : waiters)
    t = std::thread([&] {
      host_lock(&w.lock);
      // Counted with the lock held, and the wait releases it. Once the main thread sees 3 and gets
      // the lock, all three are inside their wait, so one broadcast has to wake them all.
      waiting++;
      while (!go) host_cond_wait_ns(&w.cond, &w.lock, -1);
      released++;
      host_unlock(&w.lock);
    });
  while (waiting < 3) std::this_thread::yield();
  host_lock(&w.lock);
  go = true;
  host_cond_broadcast(&w.cond);
  host_unlock(&w.lock);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 3);
}

struct ThreadView {
  u64 stack_size;
  stack_t signal_stack;
  bool detached;
};

// What a started thread sees of itself.
ThreadView view_from_inside(u64 stack_reserve) {
  // The thread is detached and cannot be joined, so the promise both carries the result and tells
  // when it is there.
  std::promise<ThreadView> seen;
  auto fn = [](void* arg) {
    ThreadView view{};
    pthread_attr_t attr;
    // Gives the attributes the running thread really has, not those asked for. The attribute
    // object has to be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    int detach = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_getdetachstate(&attr, &detach);
    pthread_attr_destroy(&attr);
    view.stack_size = size;
    view.detached = detach == PTHREAD_CREATE_DETACHED;
    // With null as the new stack, this only reads the current setting.
    sigaltstack(nullptr, &view.signal_stack);
    static_cast<std::promise<ThreadView>*>(arg)->set_value(view);
  };
  EXPECT_EQ(host_thread_start(fn, &seen, stack_reserve), 0);
  return seen.get_future().get();
}

TEST(HostThreadStart, StackIsTheRequestButAtLeast8MiB) {
  struct Case {
    u64 requested;
    u64 expected;
  };
  const Case cases[] = {{0, 8 * MiB}, {1 * MiB, 8 * MiB}, {8 * MiB, 8 * MiB}, {64 * MiB, 64 * MiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    const ThreadView view = view_from_inside(c.requested);
    EXPECT_GE(view.stack_size, c.expected);
    // Leaves under 1 MiB for rounding and extras, so a 1 MiB request must give 8 MiB and not 9.
    EXPECT_LT(view.stack_size, c.expected + MiB);
    EXPECT_TRUE(view.detached);
  }
}

TEST(HostThreadStart, ThreadHasAnAlternateSignalStack) {
  const ThreadView view = view_from_inside(0);
  EXPECT_FALSE(view.signal_stack.ss_flags & SS_DISABLE);
  EXPECT_GE(view.signal_stack.ss_size, host_signal_stack_size);
}

// Deep enough to overflow any stack; the limit only keeps the compiler from
// calling it endless.
int recurse(int depth) {
  // volatile keeps the array in the frame, so each call uses at least 4 KiB of stack.
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  // Adding frame[0] after the call leaves work to do on return, so the recursion cannot become a
  // loop that uses no stack.
  return recurse(depth + 1) + frame[0];
}

TEST(HostThreadStart, StackOverflowStillReachesTheCrashHandler) {
  // The overflowing thread has no stack left for a handler, so SA_ONSTACK moves it to the thread's
  // alternate stack. Exit code 42 proves that the handler ran; without that stack the process
  // would die of the signal itself.
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_handler = [](int) { _exit(42); };
        action.sa_flags = SA_ONSTACK;
        sigaction(SIGSEGV, &action, nullptr);
        host_thread_start([](void*) { recurse(0); }, nullptr, 0);
        sleep(20);  // the thread ends the process long before
      },
      testing::ExitedWithCode(42), "");
}

TEST(HostThreadStart, FailsWhenTheStackCannotBeHad) {
  // Static, so the lambda needs no capture and the flag would outlive the test if a thread did
  // start.
  static std::atomic<bool> ran{false};
  EXPECT_EQ(host_thread_start([](void*) { ran = true; }, nullptr, 1ull << 62), -1);
  // Gives a thread started by mistake time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ran);
}

TEST(HostRecoveryPoint, BelongsToTheCallingThread) {
  host_install_crash_handlers();  // the slot exists from then on
  int record = 0;
  host_set_recovery_point(&record);
  // Starts as a value other than null, so the null expected below must come from the other thread.
  void* other = &record;
  std::thread([&] { other = host_get_recovery_point(); }).join();
  EXPECT_EQ(host_get_recovery_point(), &record);
  EXPECT_EQ(other, nullptr);
  // Cleared because record is a local and the pointer would outlive it.
  host_set_recovery_point(nullptr);
  EXPECT_EQ(host_get_recovery_point(), nullptr);
}

}  // namespace
