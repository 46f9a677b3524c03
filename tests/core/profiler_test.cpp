// The profiler's report from a fixture descriptor and synthetic samples
// (deterministic: host_profiler_sample is called directly), and one live run
// in which a busy thread's function must lead.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/profiler.h"
#include "host/crash.h"
#include "host/sampler.h"
#include "support/child_process.h"
#include "support/host_test_dir.h"

namespace {

// The 64-byte alignment keeps the two entries at least 64 bytes apart, so a sample a few bytes
// past one entry can't reach the other.
__attribute__((noinline, aligned(64))) void fake_function_a(GuestContext*, u64) { asm volatile("" ::: "memory"); }
__attribute__((noinline, aligned(64))) void fake_function_b(GuestContext*, u64) { asm volatile("" ::: "memory"); }

// Parallel to guests by index: fake_function_b is guest 8000100 and fake_function_a is 8000200.
// Reordering one array alone swaps the names expected in the reports.
void* const entries[] = {reinterpret_cast<void*>(fake_function_b), reinterpret_cast<void*>(fake_function_a)};
const u64 guests[] = {0x8000100, 0x8000200};

// The descriptor only points at the arrays, so they must outlive it; d{} zeroes the fields not set
// here.
ModuleDescriptor descriptor() {
  ModuleDescriptor d{};
  d.function_count = 2;
  d.guest_addresses = guests;
  d.host_entries = entries;
  return d;
}

// The rewind must come between writing and reading: it flushes the report and moves back to its
// start. The temporary file disappears on fclose.
std::string report() {
  FILE* f = std::tmpfile();
  host_profiler_report(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

u64 pc_of(void (*f)(GuestContext*, u64)) { return reinterpret_cast<u64>(f); }

TEST(Profiler, TheReportFromSyntheticSamples) {
  ABL_SKIP_UNDER_SANITIZERS();
  static const ModuleDescriptor d = descriptor();
  ASSERT_TRUE(host_profiler_setup(&d, 0));
  for (int i = 0; i < 3000; i++) host_profiler_sample(pc_of(fake_function_a));
  // An address inside the function, not its entry, must still count for fake_function_b.
  for (int i = 0; i < 1000; i++) host_profiler_sample(pc_of(fake_function_b) + 4);
  for (int i = 0; i < 1000; i++) host_profiler_sample(reinterpret_cast<u64>(&write));  // a wait module
  for (int i = 0; i < 1; i++) host_profiler_sample(0x10);                            // no module

  const std::string text = report();
  // 3000 + 1000 + 1000 + 1 = 5001 samples; without the 1000 in write, 4001 are active and become
  // the divisor of the percentages.
  EXPECT_TRUE(has(text, "Ambrelune profile: 5001 samples, 4001 active (excluding waits). % of active time\n\nmodules:\n"))
      << text;
  EXPECT_TRUE(has(text, "   (waits) libc.so.6: 1000 samples\n")) << text;
  EXPECT_TRUE(has(text, "    0.02%  (no module: generated/JIT code)\n")) << text;
  // 4000 of 4001 is 99.98%. Below, 3000 of 4001 gives 74.98% and 1000 gives 24.99%.
  EXPECT_TRUE(has(text, "   99.98%  game code (functions below)\n")) << text;
  // Hottest first: a (3000) then b (1000).
  EXPECT_TRUE(has(text, "game functions (guest address):\n   74.98%  8000200\n   24.99%  8000100\n\n")) << text;
  EXPECT_TRUE(has(text, "\ncode of the hottest game functions (first 96 instructions):\n  8000200:\n  8000100:\n"))
      << text;
  // No sample fell in the runtime's own code.
  EXPECT_TRUE(has(text, "\nruntime (offset in the exe):\n")) << text;
  // The heading is 30 characters long, so the text after it must be empty.
  EXPECT_EQ(text.substr(text.find("\nruntime (offset in the exe):\n") + 30), "") << text;
}

TEST(Profiler, OnlyWaitSamplesLeaveActiveAtOne) {
  ABL_SKIP_UNDER_SANITIZERS();
  static const ModuleDescriptor d = descriptor();
  ASSERT_TRUE(host_profiler_setup(&d, 1));
  EXPECT_STREQ(host_profiler_file_name(), "startup.txt");
  for (int i = 0; i < 10; i++) host_profiler_sample(reinterpret_cast<u64>(&write));
  const std::string text = report();
  // All ten samples are waits, yet active reads 1, not 0, which leaves the percentages a nonzero
  // divisor.
  EXPECT_TRUE(has(text, "10 samples, 1 active (excluding waits)")) << text;
  EXPECT_TRUE(has(text, "    0.00%  game code")) << text;
}

TEST(Profiler, TheListStopsAt60AndBelowOneIn2000) {
  ABL_SKIP_UNDER_SANITIZERS();
  // 70 functions 64 bytes apart inside one real function's span, hit 100
  // times each, plus one hit of a 71st.
  static u64 guest[71];
  static void* host[71];
  const u64 start = pc_of(fake_function_a);
  for (int i = 0; i < 71; i++) {
    guest[i] = 0x9000000 + 0x10 * i;
    // Entries lie one byte apart and are never called; a sample at start + i belongs to index i.
    host[i] = reinterpret_cast<void*>(start + i);
  }
  static ModuleDescriptor d{};
  d.function_count = 71;
  d.guest_addresses = guest;
  d.host_entries = host;
  ASSERT_TRUE(host_profiler_setup(&d, 0));
  for (int i = 0; i < 70; i++)
    for (int k = 0; k < 100; k++) host_profiler_sample(start + i);
  // The total becomes 70 * 100 + 1 = 7001. This single hit is about 0.014%, under the 0.05% that
  // one in 2000 means.
  host_profiler_sample(start + 70);
  const std::string text = report();
  const auto list = text.find("game functions (guest address):\n");
  const auto code = text.find("\ncode of the hottest");
  int lines = 0;
  // Counts the heading's newline and one per function; the newline that opens the next section is
  // at code itself and is left out.
  for (auto i = list; i < code; i++) lines += text[i] == '\n';
  EXPECT_EQ(lines, 1 + 60) << text;
  EXPECT_FALSE(has(text, "9000460\n")) << text;  // the 71st: 1 hit of 7001
}

// Atomic because one thread spins on it while another sets it. Relaxed order is enough, as no
// other data is handed over through it.
std::atomic<bool> stop_busy{false};
// Spins without a call, so its samples stay inside it.
__attribute__((noinline)) void busy_function(GuestContext*, u64) {
  while (!stop_busy.load(std::memory_order_relaxed)) {
  }
}

TEST(Profiler, ABusyThreadsFunctionLeadsTheLiveReport) {
  ABL_SKIP_UNDER_SANITIZERS();
  HostTestDir dir;
  const ChildEnd end = run_in_child(
      [&] {
        // The report is written to the working directory, so the child moves into the test folder,
        // where the parent later reads profile.txt. Exit codes 90 and 91 tell a failed chdir from
        // a failed setup.
        if (chdir(dir.path.c_str()) != 0) _exit(90);
        static void* host[] = {reinterpret_cast<void*>(busy_function)};
        static const u64 guest[] = {0x8000400};
        static ModuleDescriptor d{};
        d.function_count = 1;
        d.guest_addresses = guest;
        d.host_entries = host;
        if (!host_profiler_setup(&d, 0)) _exit(91);
        // Static, like rounds, so that the captureless lambdas passed as callbacks can use it.
        static std::atomic<bool> done{false};
        host_thread_start(
            [](void*) {
              busy_function(nullptr, 0);
              done = true;
            },
            nullptr, 0);
        static std::atomic<int> rounds{0};
        host_sampler_start({1'000'000, host_profiler_sample, [](u64) {
                              ++rounds;
                              return !done.load();
                            }});
        host_sleep_ns(400'000'000);
        // Ends the spin, then waits until the worker has set done and the sampler's last callback
        // has run at least once, so the report isn't written before any round.
        stop_busy = true;
        while (!done || rounds == 0) host_sleep_ns(10'000'000);
        host_sleep_ns(20'000'000);
        host_profiler_write_report();
        _exit(0);
      },
      30);
  ASSERT_TRUE(end.exited_with(0)) << end.describe();
  const std::string text = host_test_read_file(dir / "profile.txt");
  const auto at = text.find("game functions (guest address):\n  ");
  ASSERT_NE(at, std::string::npos) << text;
  // The searched text is 34 characters long, ending in two spaces of the first row's padding. stod
  // skips the remaining spaces and stops at the percent sign, giving the hottest function's share.
  const double percent = std::stod(text.substr(at + 34));
  EXPECT_GT(percent, 50.0) << text;
  EXPECT_TRUE(has(text, "%  8000400\n")) << text;
}

}  // namespace
