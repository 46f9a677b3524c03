// The thread report over real guest threads, read as lines in the
// redirected output; the arbiter history's slots; sampling a spinning thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kernel/kernel_fixture.h"
#include "kernel/kernel_internal.h"
#include "kernel/kernel_reports.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace {

// Puts guest threads into known waits and loops, runs the thread report or the sampler under
// LogCapture, and searches the captured text for exact fragments. Workers have to be seen waiting,
// sleeping or running before the report is taken, since it shows the state of that moment. They
// are released afterwards through an event, a flag or a wake call. The arbiter history is also
// read directly, under its own lock, to check its call counts and how a full probe sequence is
// reused.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines between two markers.
int lines_between(const std::string& text, const std::string& from, const std::string& to) {
  // Counts newlines from the end of the first marker, so a marker ending in a newline does not
  // count its own line. A missing marker or a reversed pair gives -1, which no expected count
  // equals.
  const auto a = text.find(from), b = text.find(to);
  if (a == std::string::npos || b == std::string::npos || b < a) return -1;
  int n = 0;
  for (auto i = a + from.size(); i < b; i++) n += text[i] == '\n';
  return n;
}

class ThreadReport : public KernelTest {
 protected:
  // The trace count outlives a test, so it goes back to zero here; calls left from an earlier test
  // could otherwise appear among the ten that are counted below.
  void SetUp() override {
    KernelTest::SetUp();
    kernel_reset_reports_for_test();
    svc_trace_count.store(0);
  }
  // The capture spans just the dump, and the text is taken before the capture ends.
  std::string report() {
    LogCapture capture;
    kernel_dump_threads();
    return capture.text();
  }
};

TEST_F(ThreadReport, ShowsEachWaitItsStackAndTheSleepLoopers) {
  // Signalled only at the end of the test, so both object waits stay in place while the report is
  // made.
  KernelEvent* never = kernel_event_create("never", 0);
  const u32 event = kernel_handle_create(&never->header);
  std::atomic<bool> release{false};
  // x29 = 0 in every worker: the stack line is empty.
  const Worker untimed = spawn([&](GuestContext* ctx) {
    ctx->x[29] = 0;
    // The wait takes its handle list from guest memory. Each thread uses its own thread-local
    // area, so the two waiters do not share a list.
    mem_write32(ctx->tpidrro_el0 + 0x100, event);
    i32 index;
    WaitSynchronization(ctx->tpidrro_el0 + 0x100, 1, -1, &index);
  });
  const Worker timed = spawn([&](GuestContext* ctx) {
    mem_write32(ctx->tpidrro_el0 + 0x100, event);
    i32 index;
    WaitSynchronization(ctx->tpidrro_el0 + 0x100, 1, generous_ns, &index);
  });
  const Worker looper = spawn([&](GuestContext* ctx) {
    // x30 is the link register, which the report prints as the caller: lr=8000040.
    ctx->x[30] = 0x8000040;
    ctx->x[19] = words;  // an object the report shows
    while (!release) SleepThread(ctx, 1'000'000);
  });
  // Both threads must be parked before the dump, or their lines would not yet read as object
  // waits. The looper is likewise held for until its sleep count leaves zero.
  ASSERT_TRUE(until_waiting(untimed.thread, wait_objects));
  ASSERT_TRUE(until_waiting(timed.thread, wait_objects));
  while (kernel_load(looper.thread->sleep_count) == 0) host_sleep_ns(1'000'000);

  const std::string text = report();
  const std::string id = std::to_string(untimed.thread->id);
  EXPECT_TRUE(has(text, "---- game thread state ----\n")) << text;
  // The bracket closes right after the event's name, which rules out the "with timeout" suffix of
  // the other waiter.
  EXPECT_TRUE(has(text, "thread " + id + " '' prio 44 core 0: objects [never]  lr=")) << text;
  EXPECT_TRUE(has(text, "thread " + std::to_string(timed.thread->id) + " '' prio 44 core 0: objects [never with timeout]"))
      << text;
  EXPECT_TRUE(has(text, "    stack:\n")) << text;
  EXPECT_TRUE(has(text, "thread " + std::to_string(looper.thread->id) + " looping on SleepThread (")) << text;
  EXPECT_TRUE(has(text, "times) from lr=8000040\n    regs:\n      x0=")) << text;
  EXPECT_TRUE(has(text, "    obj x19 [10000000]: 0 0 0")) << text;
  EXPECT_TRUE(has(text, "---------------------------------------\n")) << text;

  release = true;
  // The untimed wait has no other way to end.
  kernel_event_signal(never);
}

TEST_F(ThreadReport, ListsTheLastKernelCallsUpTo40) {
  for (int i = 0; i < 10; i++) kernel_svc(&self->context, 0x29);
  EXPECT_EQ(lines_between(report(), "  last SVCs:\n", "  last IPCs:\n"), 10);
  // Now 1010 calls have been made since the setup, yet the list stops at 40.
  for (int i = 0; i < 1000; i++) kernel_svc(&self->context, 0x29);
  EXPECT_EQ(lines_between(report(), "  last SVCs:\n", "  last IPCs:\n"), 40);
}

TEST_F(ThreadReport, AddressWaitersShowTheHistoryAndDetailsOnlyForFew) {
  // words is 0x10000000, so the report has to name 10000800.
  const u64 address = words + 0x800;
  set_word(address, 0);
  std::vector<Worker> waiters;
  for (int i = 0; i < 5; i++)
    waiters.push_back(spawn([&](GuestContext* ctx) {
      ctx->x[30] = 0x8000100;  // one caller for all five
      ctx->x[0] = address;
      ctx->x[1] = 0;
      ctx->x[2] = 1;
      ctx->x[3] = ~0ull;
      kernel_svc(ctx, 0x34);
    }));
  // All five calls must be in the history before the dump, because the expected text counts
  // exactly five.
  for (const Worker& w : waiters) ASSERT_TRUE(until_waiting(w.thread, wait_arbiter));
  std::string text = report();
  EXPECT_TRUE(has(text, ": address [addr 10000800 value 0]")) << text;
  EXPECT_TRUE(has(text, "  address 10000800 (now 0), 5 arbiter calls (last 8):\n")) << text;
  EXPECT_TRUE(has(text, "    w thread ")) << text;
  EXPECT_FALSE(has(text, "    mem [")) << text;  // five waiters from one caller: no details

  set_word(address, 1);
  self->context.x[0] = address;
  self->context.x[1] = 0;
  self->context.x[2] = 0;
  // One for each waiter; each has to leave its wait for the history to reach 11.
  self->context.x[3] = 5;
  kernel_svc(&self->context, 0x35);  // wakes them all
  // The 'W' entries belong to threads that have come back from the wait, so all five must have
  // exited before the count is read.
  for (const Worker& w : waiters) EXPECT_TRUE(wait_exit(w));
  kernel_arbiter_trace_lock();
  ArbiterTraceSlot* slot = kernel_arbiter_trace_slot(address, false);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->count, 11);  // five 'w', one 'S', five 'W'
  kernel_arbiter_trace_unlock();
}

TEST_F(ThreadReport, ACrowdedProbeSequenceTakesOverItsFirstSlot) {
  // Addresses 16 KiB apart share their first probe.
  const u64 first = words;
  // The first 16 addresses fill the probe sequence. The seventeenth, 0x40000 above the first,
  // finds no free slot and takes the first one, while the second address keeps its own.
  for (u64 k = 0; k < 17; k++) {
    // Without a shared start the addresses would not compete for the same slots and the test would
    // show nothing.
    ASSERT_EQ(kernel_arbiter_probe_start(first + k * 0x4000), kernel_arbiter_probe_start(first));
    kernel_trace_arbiter_call('S', nullptr, first + k * 0x4000, 0, 0, 1, 0, 0, 0);
  }
  kernel_arbiter_trace_lock();
  EXPECT_EQ(kernel_arbiter_trace_slot(first, false), nullptr);  // its history is lost
  ArbiterTraceSlot* last = kernel_arbiter_trace_slot(first + 16 * 0x4000, false);
  ArbiterTraceSlot* second = kernel_arbiter_trace_slot(first + 0x4000, false);
  kernel_arbiter_trace_unlock();
  ASSERT_NE(last, nullptr);
  ASSERT_NE(second, nullptr);
  // 1 shows that a slot taken over starts a new count instead of adding to that of its former
  // address.
  EXPECT_EQ(last->count, 1);
  EXPECT_EQ(second->count, 1);
}

std::atomic<bool> spinning{false};
// Kept out of line so that the sampled program counter falls in a function whose host address is
// in the table below. Inlined into the worker's lambda, it would not be found there.
__attribute__((noinline)) void spin_in_game_function(GuestContext*, u64) {
  while (spinning.load(std::memory_order_relaxed)) {
  }
}
// Parallel tables: the host entry at an index belongs to the guest address at the same index.
void* const spin_entries[] = {reinterpret_cast<void*>(spin_in_game_function)};
const u64 spin_guest[] = {0x9000000};

TEST_F(ThreadReport, SamplingASpinningThreadGivesOneFullLineAndItsCode) {
  ABL_SKIP_UNDER_SANITIZERS();
  static ModuleDescriptor d{};
  d.function_count = 1;
  d.guest_addresses = spin_guest;
  d.host_entries = spin_entries;
  const ModuleDescriptor* saved = module_descriptor;
  module_descriptor = &d;
  // The report also prints the guest code at the function's address, so that page must be mapped;
  // its first word is expected as 00000000.
  ASSERT_EQ(mem_map(0x9000000, 0x1000, mem_state_code, mem_perm_rx), 0);
  // Set before the thread starts, or the function could return at once.
  spinning = true;
  const Worker spinner = spawn([](GuestContext* ctx) { spin_in_game_function(ctx, 0); });
  while (!spinner.thread->host_handle.load()) host_sleep_ns(1'000'000);
  std::string text;
  {
    LogCapture capture;
    kernel_sample_thread(spinner.thread);
    text = capture.text();
  }
  spinning = false;
  module_descriptor = saved;
  // A loaded machine may miss the 5 ms answer of a sample or two.
  EXPECT_TRUE(has(text, " samples, 2 ms apart):\n      100%  game function 9000000 (recompiled code +")) << text;
  EXPECT_TRUE(has(text, "    code 9000000:\n     00000000")) << text;
}

}  // namespace
