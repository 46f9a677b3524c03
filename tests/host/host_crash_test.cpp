// The crash path's formatter against snprintf, the recovery slot, the abort
// and exit notes, the sampling signal's effect on waits, the profiler's
// thread list and the module names of code addresses. Anything that installs
// the fault handlers or ends a process runs in a forked child.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/crash.h"
#include "host/format.h"
#include "host/host.h"
#include "host/log.h"
#include "host/sampler.h"
#include "support/child_process.h"
#include "support/host_test_dir.h"

namespace {

// Checks the host layer by what it leaves behind: formatted text, exit codes, signals and log
// lines. The formatter tests send the same arguments through host_vformat and vsnprintf and
// compare the strings. Tests that end a process hand a lambda to run_in_child; there quiet_start
// sends stderr and the log into a ChildLog folder before the handlers go in, and the parent reads
// that log once the child has ended. The sampling tests signal running threads and look at their
// timing, their sample counts or the code address found.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
  char out[512];
  va_list args;
  va_start(args, format);
  host_vformat(out, sizeof out, format, args);
  va_end(args);
  return out;
}

// The attribute makes the compiler check arguments against the format. It needs a declaration of
// its own, since GCC does not accept it there on a definition.
std::string reference(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string reference(const char* format, ...) {
  char out[512];
  va_list args;
  va_start(args, format);
  vsnprintf(out, sizeof out, format, args);
  va_end(args);
  return out;
}

// The arguments are expanded twice, once for each formatter, so they must have no side effects.
#define EXPECT_SAME_AS_SNPRINTF(...) EXPECT_EQ(formatted(__VA_ARGS__), reference(__VA_ARGS__)) << #__VA_ARGS__

TEST(HostFormat, MatchesSnprintfOnTheReportsConversions) {
  EXPECT_SAME_AS_SNPRINTF("x%-2d=%016llx|", 3, 0x1234abcdull);
  EXPECT_SAME_AS_SNPRINTF("%d %i %u %x %X %o", -42, 7, 4000000000u, 0xBEEFu, 0xBEEFu, 8u);
  // The lowest long long is written as a subtraction because its magnitude does not fit a long
  // long literal.
  EXPECT_SAME_AS_SNPRINTF("%lld %llu %llx", -9223372036854775807ll - 1, ~0ull, ~0ull);
  EXPECT_SAME_AS_SNPRINTF("%ld %lu %zu %zx", -5l, 5ul, sizeof(long), static_cast<size_t>(255));
  // Short and char arguments arrive promoted to int, so the formatter has to narrow them again by
  // the length modifier.
  EXPECT_SAME_AS_SNPRINTF("%hd %hhu %hx", static_cast<short>(-3), static_cast<unsigned char>(250),
                          static_cast<unsigned short>(0xFFFF));
  // Sign, zero padding and precision interact here: -42 under %05d gives -0042, and -7 under %8.3d
  // gives -007 after four spaces.
  EXPECT_SAME_AS_SNPRINTF("[%5d][%-5d][%05d][%+d][% d][%.3d][%8.3d][%-8.3x]", 42, 42, -42, 42, 42, 7, -7, 0xA);
  EXPECT_SAME_AS_SNPRINTF("%#x %#X %#o %#x", 255u, 255u, 8u, 0u);
  // Precision 0 with value 0 prints no digits at all, so only the bars and the five spaces of the
  // last field remain.
  EXPECT_SAME_AS_SNPRINTF("%.0d|%.0x|%5.0d|", 0, 0u, 0);
  EXPECT_SAME_AS_SNPRINTF("%3d%%  %s+%llx", 100, "libc.so.6", 0x1c0ull);
  // Each * takes its number from the arguments before the string: 6 is a width, and the final 2 a
  // precision that cuts abcdef to ab.
  EXPECT_SAME_AS_SNPRINTF("%s|%10s|%-10s|%.3s|%*s|%-*s|%.*s", "abc", "abc", "abc", "abcdef", 6, "ab", 6, "ab", 2,
                          "abcdef");
  EXPECT_SAME_AS_SNPRINTF("%c%c %5c|%-3c|", 'a', 'Z', 'q', 'w');
  EXPECT_SAME_AS_SNPRINTF("%p %p %20p", reinterpret_cast<void*>(0x7f0012345678), static_cast<void*>(nullptr),
                          reinterpret_cast<void*>(0x10));
  EXPECT_SAME_AS_SNPRINTF("%s%08x %02x", "\n     ", 0xd503201fu, 0x5u);
  EXPECT_SAME_AS_SNPRINTF("%.150s", std::string(300, 'n').c_str());
  EXPECT_SAME_AS_SNPRINTF("[%7.2f] [%6.2f%%] %.1f %f %.0f %08.3f %-8.2f| %+.2f", 12.345, 99.999, 25.0, 1.5, 2.5001,
                          -3.14159, 0.5, 7.0);
  // 123456.0005 lies close to a tie at three decimals, so the last digit depends on the exact
  // binary value.
  EXPECT_SAME_AS_SNPRINTF("%.2f %.2f %.3f", 0.0, 1e15, 123456.0005);
  EXPECT_SAME_AS_SNPRINTF("%f %f", INFINITY, -INFINITY);
  EXPECT_SAME_AS_SNPRINTF("100%% done, %%d stays");
}

TEST(HostFormat, CutsAtTheCapacityAndAlwaysTerminates) {
  char out[8];
  // Filled with X so that a missing terminator would show.
  std::memset(out, 'X', sizeof out);
  // Seven characters and the terminator fill the 8 bytes. The result counts what was stored,
  // unlike snprintf, which would answer the full length of 12.
  EXPECT_EQ(host_format(out, sizeof out, "%s-%d", "abcdef", 12345), 7u);
  EXPECT_STREQ(out, "abcdef-");
  EXPECT_EQ(host_format(out, 1, "abc"), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(host_format(out, 0, "abc"), 0u);
}

// ---- In children ----

struct ChildLog {
  HostTestDir dir;
  // The log travels through the file system because a forked child's memory is not shared with the
  // parent.
  std::string log() const { return host_test_read_file(dir / "t.log"); }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void quiet_start(const ChildLog& c) {
  // Exit code 90 keeps a failed set-up apart from the codes the tests expect.
  if (!freopen((c.dir / "stderr.txt").c_str(), "w", stderr)) _exit(90);
  log_set_path(c.dir.path.c_str(), "t");
  log_printf(1, "started\n");
}

TEST(HostRecovery, NothingIsStoredBeforeTheHandlersAreIn) {
  const ChildEnd end = run_in_child(
      [] {
        EscapeRecord record;
        host_set_recovery_point(&record);
        _exit(host_get_recovery_point() == nullptr ? 0 : 1);
      },
      10);
  EXPECT_TRUE(end.exited_with(0)) << end.describe();
}

TEST(HostRecovery, AFaultUnderARecordComesBackTwiceInARow) {
  ABL_SKIP_UNDER_SANITIZERS();
  ChildLog c;
  const ChildEnd end = run_in_child(
      [&] {
        quiet_start(c);
        host_install_crash_handlers();
        int recovered = 0;
        for (int round = 0; round < 2; round++) {
          EscapeRecord record;
          // The 1 saves the signal mask too. The jump leaves the handler without returning from
          // it, so SIGSEGV would otherwise stay blocked and the second fault would kill the child.
          if (sigsetjmp(record.env, 1) == 0) {
            host_set_recovery_point(&record);
            *static_cast<volatile int*>(nullptr) = round;
          } else {
            recovered++;
          }
        }
        // A fault uses up its recovery point, which is why each round sets one again.
        const bool cleared = host_get_recovery_point() == nullptr;
        _exit(recovered == 2 && cleared && driver_exception_count == 2 ? 0 : 1);
      },
      20);
  EXPECT_TRUE(end.exited_with(0)) << end.describe() << "\n" << c.log();
  const std::string log = c.log();
  const std::string line = "  (signal 11 at 0x";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching on from just after the first match requires a second line, one for each fault.
  EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_TRUE(has(log, " inside the video driver, recovered: only that effect is missing)\n")) << log;
}

TEST(HostCrashNotes, AbortLeavesItsLineAndTakesTheDefaultAction) {
  ABL_SKIP_UNDER_SANITIZERS();
  ChildLog c;
  const ChildEnd end = run_in_child(
      [&] {
        quiet_start(c);
        host_install_crash_handlers();
        abort();
      },
      20);
  // Ending by SIGABRT rather than by an exit code shows that the handler wrote its note and then
  // let the signal take its course.
  EXPECT_EQ(end.signal, SIGABRT) << end.describe();
  EXPECT_TRUE(has(c.log(), "\n*** Shutdown: abort() (signal 6), probably the video driver or out of memory ***\n"))
      << c.log();
}

TEST(HostCrashNotes, OnlyAnExitFromOutsideTheRuntimeLeavesTheNote) {
  ABL_SKIP_UNDER_SANITIZERS();
  const std::string note =
      "\n*** Shutdown: ExitProcess was called outside the game's own exit (a driver or library ended the process) "
      "***\n";
  // Pins the length of the joined literal, so an accidental change to the text is noticed here.
  EXPECT_EQ(note.size(), 110u);
  struct Case {
    const char* name;
    void (*end)();
    int code;
    bool noted;
  };
  const Case cases[] = {
      {"a library's exit(3)", [] { exit(3); }, 3, true},
      {"the runtime's own exit", [] { host_exit_process(0); }, 0, false},
      {"a fatal stop", [] { fatal_error("stop"); }, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new folder for each case, so no case can find the note of the one before.
    ChildLog c;
    const ChildEnd end = run_in_child(
        [&] {
          quiet_start(c);
          host_install_crash_handlers();
          k.end();
        },
        20);
    EXPECT_TRUE(end.exited_with(k.code)) << end.describe();
    const std::string log = c.log();
    EXPECT_EQ(has(log, note), k.noted) << log;
    // The exit handlers note an orderly end; a library's exit runs none of them.
    EXPECT_EQ(has(log, "] program shutdown\n"), !k.noted) << log;
  }
}

// A storm of sampling signals: sleeps and timed waits still last their time.
TEST(HostSampling, SignalsNeverCutSleepsOrTimedWaitsShort) {
  ABL_SKIP_UNDER_SANITIZERS();
  host_install_sample_handler();
  std::atomic<pid_t> target{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The thread id doubles as the start flag: no thread has id 0, so the sender spins until it is
    // set.
    target = static_cast<pid_t>(gettid());
    HostLock lock;
    HostCond cond;
    host_lock_init(&lock);
    host_cond_init(&cond);
    for (int round = 0; round < 5; round++) {
      u64 start = host_time_ns();
      host_sleep_ns(20'000'000);
      EXPECT_GE(host_time_ns() - start, 20'000'000u);
      start = host_time_ns();
      host_lock(&lock);
      // Nobody signals this condition, so the answer must be 1, the time-out; an interrupted wait
      // passed off as a wake-up would fail here or at the time check.
      EXPECT_EQ(host_cond_wait_ns(&cond, &lock, 20'000'000), 1);
      host_unlock(&lock);
      EXPECT_GE(host_time_ns() - start, 20'000'000u);
    }
    done = true;
  });
  while (!target) std::this_thread::yield();
  while (!done) {
    // tgkill aims at the one waiting thread; a signal sent to the process could be taken by any of
    // its threads.
    syscall(SYS_tgkill, getpid(), target.load(), host_sample_signal());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  waiter.join();
}

// The 300 threads never finish, so the test needs a child that _exit can end with all of them
// still waiting.
TEST(HostSampling, OnlyTheFirst256RegisteredThreadsAreSampled) {
  ABL_SKIP_UNDER_SANITIZERS();
  const ChildEnd end = run_in_child(
      [] {
        constexpr int threads = 300;
        // Static, so that the thread function, which captures nothing, can reach them.
        static std::atomic<HostThreadHandle*> handles[threads];
        static std::atomic<int> started{0};
        static HostLock lock;
        static HostCond cond;
        host_lock_init(&lock);
        host_cond_init(&cond);
        for (int i = 0; i < threads; i++)
          host_thread_start(
              [](void* arg) {
                handles[reinterpret_cast<intptr_t>(arg)] = host_current_thread_handle();
                // Counted only after the handle is stored, so once 300 have started every handle
                // is there to read.
                started++;
                host_lock(&lock);
                for (;;) host_cond_wait_ns(&cond, &lock, -1);  // waiting threads are sampled too
              },
              reinterpret_cast<void*>(static_cast<intptr_t>(i)), 0);
        while (started < threads) host_sleep_ns(1'000'000);
        static std::atomic<int> rounds{0};
        // The last callback answers true 99 times and false on the hundredth, and the loop below
        // waits for that count.
        host_sampler_start({1'000'000, [](u64) {}, [](u64) { return ++rounds < 100; }});
        while (rounds < 100) host_sleep_ns(5'000'000);
        int sampled = 0;
        for (auto& h : handles) sampled += host_thread_sample_count(h) > 0;
        // A wrong count gives a code from 10 to 209, which fits an exit status and is never 0: all
        // 300 sampled would give 110.
        _exit(sampled == 256 ? 0 : 10 + sampled % 200);
      },
      60);
  EXPECT_TRUE(end.exited_with(0)) << end.describe();
}

TEST(HostSampling, OneSampleIsWhereTheThreadRuns) {
  ABL_SKIP_UNDER_SANITIZERS();
  host_install_sample_handler();
  std::atomic<HostThreadHandle*> handle{nullptr};
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    // Publishing the handle also tells the main thread that the spinner is running.
    handle = host_current_thread_handle();
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (!handle) std::this_thread::yield();
  u64 pc = 0;
  EXPECT_EQ(host_sample_thread_pc(handle, &pc), 1);
  char module[64];
  u64 offset = 0;
  EXPECT_EQ(host_describe_code_address(pc, module, sizeof module, &offset), 1);
  EXPECT_STREQ(module, "runtime");  // the spinning loop is in this test's executable
  stop = true;
  spinner.join();
  // An ended thread gives no sample.
  EXPECT_EQ(host_thread_handle_tid(handle), 0);
  // The handle is still asked about after the join, so it must stay usable beyond its thread's
  // life and answer 0.
  EXPECT_EQ(host_sample_thread_pc(handle, &pc), 0);
}

TEST(HostDescribeCode, NamesTheModuleAndItsOffset) {
  ABL_SKIP_UNDER_SANITIZERS();
  char module[64];
  u64 offset = 0;
  const u64 here = reinterpret_cast<u64>(&host_format);
  ASSERT_EQ(host_describe_code_address(here, module, sizeof module, &offset), 1);
  EXPECT_STREQ(module, "runtime");
  // The offset counts from the image's load base, so it does not depend on where the executable
  // was loaded.
  EXPECT_EQ(offset, here - host_executable_image().base);
  EXPECT_TRUE(host_in_executable(here));
  ASSERT_EQ(host_describe_code_address(reinterpret_cast<u64>(&write), module, sizeof module, &offset), 1);
  EXPECT_STREQ(module, "libc.so.6");
  EXPECT_FALSE(host_in_executable(reinterpret_cast<u64>(&write)));
  // Address 0x10 lies in no loaded module, so the lookup answers 0.
  EXPECT_EQ(host_describe_code_address(0x10, module, sizeof module, &offset), 0);
}

}  // namespace
