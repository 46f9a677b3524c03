// Guest threads: the dispatch loop, start and exit, the thread calls, the
// host stack, mutex repair and the game's own exit.
#include <pthread.h>
#include <xmmintrin.h>

#include <atomic>
#include <vector>

#include "kernel_fixture.h"
#include "support/log_capture.h"

namespace {

// ---- The dispatch loop ----

std::vector<u64> visited;
// The pcs still to be visited, in order. Both handlers below draw from this queue, so it is what
// steers the loop under test.
std::vector<u64> next_pcs;

// Stands in for a guest function's jump: it moves the front of the queue into pc. An empty queue
// gives pc 0, the value that ends the dispatch loop.
void take_next(GuestContext* ctx) {
  ctx->pc = next_pcs.empty() ? 0 : next_pcs.front();
  if (!next_pcs.empty()) next_pcs.erase(next_pcs.begin());
}
void translated(GuestContext* ctx, u64 pc) {
  visited.push_back(pc);
  take_next(ctx);
}
// Bit 63 tells the two handlers apart in the one visited list, so a single comparison checks both
// the order of the pcs and who got each.
void fallback(GuestContext* ctx, u64 pc) {
  visited.push_back(pc | 1ull << 63);  // marked: reached the fallback
  take_next(ctx);
}

TEST(DispatchLoop, TranslatedPcsRunTheirFunctionEveryOtherPcTheFallback) {
  constexpr u64 start = 0x8000000;
  // One slot for each 4-byte instruction of the 16-byte code range: start + 12 falls in slot 3,
  // and start + 4 in slot 1, which is left null.
  void* table[4] = {reinterpret_cast<void*>(translated), nullptr, reinterpret_cast<void*>(translated),
                    reinterpret_cast<void*>(translated)};
  GuestContext ctx{};
  ctx.dispatch_table = table;
  ctx.code_start = start;
  ctx.code_end = start + 16;
  struct Case {
    const char* name;
    u64 pc;
    bool translated;
  };
  const Case cases[] = {
      {"first slot", start, true},         {"last slot", start + 12, true},
      {"below the range", start - 4, false}, {"at the range's end", start + 16, false},
      {"unaligned", start + 9, false},     {"an empty slot", start + 4, false},
      {"far above", ~0ull - 3, false},
  };
  // Both lists are globals, so entries left by an earlier run would shift every comparison.
  visited.clear();
  next_pcs.clear();
  std::vector<u64> expected;
  for (const Case& c : cases) {
    next_pcs.push_back(c.pc);
    // The conditional binds looser than the or, so only a pc meant for the fallback is marked; a
    // translated one is expected as it is.
    expected.push_back(c.translated ? c.pc : c.pc | 1ull << 63);
  }
  // The first pc goes straight into the context and leaves the queue, because each handler sets
  // the pc for the step after it. Seven cases thus make seven visits, and the seventh finds the
  // queue empty.
  ctx.pc = next_pcs.front();
  next_pcs.erase(next_pcs.begin());
  kernel_dispatch_loop(&ctx, fallback);  // the last step leaves pc 0, which ends it
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(ctx.pc, 0u);
}

// ---- Threads ----

using ThreadTest = KernelTest;

TEST_F(ThreadTest, AThreadWithEntryZeroEndsAtOnceAndWaitsAsSignaled) {
  GuestThread* t = kernel_thread_create(0, 0, 0, 44, 0);
  const Worker w{t, kernel_handle_create(&t->header)};
  workers.push_back(w);
  // A timeout of 0 polls: the call answers at once whether the thread object is signaled.
  EXPECT_EQ(wait_on({w.handle}, 0), result_timed_out);  // created, not started
  ASSERT_EQ(StartThread(w.handle), 0u);
  EXPECT_TRUE(wait_exit(w));
  EXPECT_EQ(wait_on({w.handle}, 0), 0u);  // and stays signaled
}

TEST_F(ThreadTest, StartingTwiceStartsOneHostThread) {
  std::atomic<int> runs{0};
  // The last argument keeps spawn from starting the thread, so the first of the two starts below
  // is the one that counts.
  const Worker w = spawn([&](GuestContext*) { runs++; }, 44, false);
  EXPECT_TRUE(kernel_thread_start(w.thread));
  EXPECT_FALSE(kernel_thread_start(w.thread));
  // The kernel function reports a repeated start as false, while the guest's call still answers 0
  // for it, both while the thread may be running and after its exit.
  EXPECT_EQ(StartThread(w.handle), 0u);
  ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(StartThread(w.handle), 0u);  // an exited thread is never restarted
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(StartThread(0x7001), result_invalid_handle);
}

TEST_F(ThreadTest, IdsCountFrom80AndThe257thThreadRunsUnlisted) {
  EXPECT_EQ(self->id, thread_first_id);
  EXPECT_EQ(thread_list[0], self);
  while (thread_count < thread_list_size) kernel_thread_create(0, 0, 0, 44, 0);
  // Taken from the last listed thread, since the next one gets no list entry to read. Its id must
  // still go on from there, although the list is full.
  const u64 next_id = thread_list[thread_list_size - 1]->id + 1;
  std::atomic<bool> ran{false};
  const Worker w = spawn([&](GuestContext*) { ran = true; });
  ASSERT_TRUE(wait_exit(w));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(w.thread->id, next_id);
  // The extra thread ran, but the count stays at the list's size, and so does the resource count
  // read below.
  EXPECT_EQ(thread_count, thread_list_size);
  u64 resource = 0;
  EXPECT_EQ(kernel_resource_current(1), thread_list_size);
  EXPECT_EQ(GetInfo(24, 0, 0, &resource), 0u);
  EXPECT_EQ(resource, 0u);  // 96 free threads at most, never below 0
}

TEST_F(ThreadTest, CreationTakesTheCoreAsGiven) {
  struct Case {
    i32 core;
    i32 ideal;
    u64 mask;
  };
  // A core from 0 to 63 gives the mask with just that bit, so 3 gives 8. From 64 up no bit fits
  // and the mask is 0, while the ideal core is kept as told. A negative core becomes core 0 with
  // mask 1.
  const Case cases[] = {{0, 0, 1}, {3, 3, 8}, {63, 63, 1ull << 63}, {64, 64, 0}, {1000, 1000, 0}, {-1, 0, 1}, {-2, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core);
    u32 h = 0;
    ASSERT_EQ(svcCreateThread(0, 0, 0, 44, c.core, &h), 0u);
    // No case expects -9 or 9, so an output the call failed to write shows up as a mismatch.
    i32 ideal = -9;
    u64 mask = 9;
    ASSERT_EQ(GetThreadCoreMask(h, &ideal, &mask), 0u);
    EXPECT_EQ(ideal, c.ideal);
    EXPECT_EQ(mask, c.mask);
    svcCloseHandle(h);
  }
}

TEST_F(ThreadTest, SetThreadCoreMaskRules) {
  struct Case {
    const char* name;
    i32 current;  // before
    i32 ideal;
    u64 mask;
    i32 want_current, want_ideal;
    u64 want_mask;
  };
  // Threads start on core 0 with mask 1 unless the case moves them first.
  const Case cases[] = {
      {"ideal -1 moves a core outside the mask to its highest bit", 0, -1, 0b1010, 3, -1, 0b1010},
      {"ideal -1 keeps a current core inside the mask", 1, -1, 0b1010, 1, -1, 0b1010},
      {"ideal -3 and mask 0 change nothing", 0, -3, 0, 0, 0, 1},
      {"ideal -3 keeps the ideal, takes the mask", 2, -3, 0b110, 2, 2, 0b110},
      {"ideal -2 is the default core", 3, -2, 0b1000, 0, 0, 1},
      {"a core of its own", 0, 2, 0b100, 2, 2, 0b100},
      {"mask 0 keeps the mask", 0, 1, 0, 1, 1, 1},
  };
  // Creating the thread on core c.current also sets its ideal core and mask: 2 gives ideal 2 and
  // mask 0b100. That is the state the "keeps" cases start from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u32 h = 0;
    ASSERT_EQ(svcCreateThread(0, 0, 0, 44, c.current, &h), 0u);
    ASSERT_EQ(SetThreadCoreMask(h, c.ideal, c.mask), 0u);
    // Read from the thread object itself, because GetThreadCoreMask has no output for the current
    // core. This has to come before the handle is closed.
    auto* t = reinterpret_cast<GuestThread*>(kernel_handle_lookup(h));
    EXPECT_EQ(t->current_core, c.want_current);
    EXPECT_EQ(t->ideal_core, c.want_ideal);
    EXPECT_EQ(t->affinity_mask, c.want_mask);
    svcCloseHandle(h);
  }
  EXPECT_EQ(SetThreadCoreMask(0x7001, 0, 1), result_invalid_handle);
}

TEST_F(ThreadTest, ThreadCallsAnswerThroughTheirRegisters) {
  GuestContext& ctx = self->context;
  // Loads the arguments into x0 upward and makes the call as guest code would. Registers not
  // listed keep what the previous call left in them. Calls that return values in x1 or x2 take
  // their handle after placeholder zeros.
  auto svc = [&](u32 number, std::initializer_list<u64> args) {
    u32 i = 0;
    for (u64 a : args) ctx.x[i++] = a;
    kernel_svc(&ctx, number);
  };
  u32 other = 0;
  svcCreateThread(0, 0, 0, 30, 0, &other);
  svc(0x0C, {0, other});  // GetThreadPriority
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], 30u);
  svc(0x0D, {other, 59});  // SetThreadPriority: no range check
  svc(0x0C, {0, other});
  EXPECT_EQ(ctx.x[1], 59u);
  svc(0x0C, {0, 0x7001});
  EXPECT_EQ(ctx.x[0], result_invalid_handle);
  svc(0x25, {0, other});  // GetThreadId
  EXPECT_EQ(ctx.x[0], 0u);
  // The test's own thread has the first id, so the one created above has the next.
  EXPECT_EQ(ctx.x[1], thread_first_id + 1);
  svc(0x25, {0, 0x7001});  // an invalid handle answers the caller's own id
  EXPECT_EQ(ctx.x[0], 0u);
  EXPECT_EQ(ctx.x[1], self->id);
  svc(0x25, {0, pseudo_handle_current_thread});
  EXPECT_EQ(ctx.x[1], self->id);
  // Moves the calling thread to core 2, which the two queries after it must report.
  svc(0x0F, {pseudo_handle_current_thread, 2, 0b100});
  svc(0x10, {});  // GetCurrentProcessorNumber
  EXPECT_EQ(ctx.x[0], 2u);
  svc(0x0E, {0, 0, pseudo_handle_current_thread});  // GetThreadCoreMask
  EXPECT_EQ(ctx.x[1], 2u);
  EXPECT_EQ(ctx.x[2], 0b100u);
  svc(0x32, {1, 2});  // SetThreadActivity does nothing
  EXPECT_EQ(ctx.x[0], 0u);
  for (u64 ns : {0ull, ~0ull, ~1ull, 1000ull}) {  // 0, -1, -2 yield; x0 stays
    ctx.x[30] = 0x8001230;
    svc(0x0B, {ns});
    EXPECT_EQ(ctx.x[0], ns);
  }
  // The yielding values count as sleeps too, so all four calls are recorded. The registers saved
  // with them are those of the last call, hence 1000 in x0.
  EXPECT_EQ(self->sleep_count, 4u);
  EXPECT_EQ(self->sleep_lr, 0x8001230u);
  EXPECT_EQ(self->sleep_regs[0], 1000u);
}

TEST_F(ThreadTest, GetThreadContext3WritesTheHorizonLayout) {
  // Every register gets a value of its own, so one stored at the wrong offset is noticed. Setting
  // pc to 0 then lets the thread end with these values still in its context.
  const Worker w = spawn([](GuestContext* ctx) {
    for (int i = 0; i < 31; i++) ctx->x[i] = 0x1000 + static_cast<u64>(i);
    ctx->sp = 0x5555;
    for (int i = 0; i < 32; i++) std::memset(ctx->v[i], 0x40 + i, 16);
    ctx->fpcr = 0x3000000;
    ctx->pc = 0;
  });
  ASSERT_TRUE(wait_exit(w));
  const u64 out = words + 0x1000;
  // The pattern makes a zero in the record proof of a write, and shows where the writing stopped.
  std::memset(mem_host_pointer(out), 0xEE, 0x400);
  ASSERT_EQ(GetThreadContext3(out, w.handle), 0u);
  for (int i = 0; i < 29; i++) EXPECT_EQ(mem_read64(out + 8 * i), 0x1000u + i) << i;
  EXPECT_EQ(mem_read64(out + 0xE8), 0x1000u + 29);
  EXPECT_EQ(mem_read64(out + 0xF0), 0x1000u + 30);
  EXPECT_EQ(mem_read64(out + 0xF8), 0x5555u);
  EXPECT_EQ(mem_read64(out + 0x100), 0u);  // the pc it ended with
  EXPECT_EQ(mem_read64(out + 0x108), 0u);  // pstate
  // The 32 vectors take 16 bytes each from 0x110, so they end at 0x310. Each was filled with one
  // repeated byte, and checking its last byte is enough to place it.
  for (int i = 0; i < 32; i++) EXPECT_EQ(*mem_host_pointer(out + 0x110 + 16 * i + 15), 0x40 + i) << i;
  // The tail is expected to be zero even though the worker set a nonzero fpcr.
  for (u64 at = 0x310; at < thread_context3_size; at++) EXPECT_EQ(*mem_host_pointer(out + at), 0) << at;
  EXPECT_EQ(*mem_host_pointer(out + thread_context3_size), 0xEE);  // nothing past the 800 bytes

  EXPECT_EQ(GetThreadContext3(out, 0x7001), result_invalid_handle);
  EXPECT_EQ(GetThreadContext3(0, w.handle), result_invalid_pointer);  // not mapped
  // Only 0x100 bytes are left before words + 0x10000, fewer than the record's 800, so a check of
  // the first byte alone would not do.
  EXPECT_EQ(GetThreadContext3(words + 0x10000 - 0x100, w.handle), result_invalid_pointer);  // runs off the end
  EXPECT_EQ(GetThreadContext3(guest_space_size - 8, w.handle), result_invalid_pointer);
}

TEST_F(ThreadTest, ExitThreadEndsTheThreadInsideItsFunction) {
  std::atomic<int> after{0};
  const Worker w = spawn([&](GuestContext* ctx) {
    // The call must not come back: the line after it would set the flag checked below.
    ctx->services->svc(ctx, 0x0A);
    after = 1;
  });
  ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(after.load(), 0);
  EXPECT_EQ(w.thread->host_handle.load(), nullptr);
}

TEST_F(ThreadTest, GuestThreadsHaveA64MiBHostStackAndTheGuestFpcr) {
  size_t stack_size = 0;
  unsigned mxcsr = 0;
  const Worker w = spawn(
      [&](GuestContext*) {
        pthread_attr_t attr;
        // This has to run on the guest thread, as it asks about the calling thread's stack. If the
        // query fails, the size stays 0 and the check below fails.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &stack_size);
          pthread_attr_destroy(&attr);
        }
      },
      44, false);
  // Set before the start, because the host thread takes over the rounding mode when it begins to
  // run.
  w.thread->context.fpcr = 3u << 22;
  kernel_thread_start(w.thread);
  ASSERT_TRUE(wait_exit(w));
  EXPECT_GE(stack_size, guest_thread_stack_size);
  const Worker m = spawn([&](GuestContext*) { mxcsr = _mm_getcsr(); }, 44, false);
  m.thread->context.fpcr = 3u << 22;  // round toward zero
  kernel_thread_start(m.thread);
  ASSERT_TRUE(wait_exit(m));
  // Bits 13 and 14 of MXCSR hold the rounding mode, and 3 is toward zero there as it is in bits 22
  // and 23 of the guest's fpcr.
  EXPECT_EQ((mxcsr >> 13) & 3, 3u);
}

// ---- Mutex repair ----

TEST_F(ThreadTest, AMutexWhoseOwnerEndedGoesToTheMostUrgentWaiter) {
  const u64 mutex = words;
  u32 ew = 0, er = 0;
  CreateEvent(&ew, &er);
  // The owner takes the mutex, then waits on an event holding it.
  std::atomic<u32> owner_handle{0};
  // Started later, since its body stores owner_handle in the mutex and that handle is known only
  // after spawn returns.
  const Worker owner = spawn(
      [&](GuestContext* ctx) {
        set_word(mutex, owner_handle);
        const u64 at = ctx->tpidrro_el0 + 0x100;
        mem_write32(at, er);
        i32 index;
        WaitSynchronization(at, 1, -1, &index);
      },
      44, false);
  owner_handle = owner.handle;
  kernel_thread_start(owner.thread);
  ASSERT_TRUE(until_waiting(owner.thread, wait_objects));
  // Starts at 1 so that a 0 can only be the answer of ArbitrateLock.
  u32 got[2] = {1, 1};
  const u32 tags[2] = {0x1044, 0x1028};
  const i32 priorities[2] = {44, 28};
  Worker waiters[2];
  for (int i = 0; i < 2; i++) {
    waiters[i] = spawn(
        [&, i](GuestContext*) {
          set_word(mutex, owner_handle | mutex_has_waiters);
          got[i] = ArbitrateLock(owner_handle, mutex, tags[i]);
        },
        priorities[i]);
    // Waiting here makes the priority 44 thread queue first. The priority 28 thread can then win
    // only by being more urgent, a lower number, and not by arriving earlier.
    ASSERT_TRUE(until_waiting(waiters[i].thread, wait_mutex));
  }
  LogCapture log;
  // A live owner whose word lost its waiter flag gets it back.
  set_word(mutex, owner_handle);
  kernel_repair_mutexes();
  EXPECT_EQ(word(mutex), owner_handle | mutex_has_waiters);
  char line[96];
  std::snprintf(line, sizeof line, "kernel: mutex %llx repaired (lost waiter flag, value %x) [1 times]\n",
                static_cast<unsigned long long>(mutex), owner.handle | mutex_has_waiters);
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  // The owner ends without unlocking: the 28 waiter gets the word, flagged for the other.
  SignalEvent(ew);
  // The owner has to be gone before the repair runs; while it lives, the repair only restores the
  // flag, as above.
  ASSERT_TRUE(wait_exit(owner));
  kernel_repair_mutexes();
  ASSERT_TRUE(wait_exit(waiters[1]));
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(word(mutex), tags[1] | mutex_has_waiters);
  std::snprintf(line, sizeof line, "kernel: mutex %llx repaired (stale owner, value %x) [2 times]\n",
                static_cast<unsigned long long>(mutex), tags[1] | mutex_has_waiters);
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  // Its unlock hands the mutex to the last waiter, without the flag.
  EXPECT_EQ(ArbitrateUnlock(mutex), 0u);
  ASSERT_TRUE(wait_exit(waiters[0]));
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(word(mutex), tags[0]);
  kernel_repair_mutexes();  // nothing left to repair
  EXPECT_EQ(log.text().find("[3 times]"), std::string::npos) << log.text();
}

// ---- The game's exit ----

TEST_F(ThreadTest, ExitProcessFromAGuestThreadRunsTheExitHandlersAndEndsWithCode0) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters in a process that already has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's main thread just sleeps, so the exit has to come from the guest thread. If it
  // never does, code 3 fails the test. The pattern also fixes the order: the log line first, the
  // exit handler after it.
  EXPECT_EXIT(
      {
        host_register_exit_handler([] { std::fprintf(stderr, "exit handler ran\n"); });
        spawn([](GuestContext* ctx) { ctx->services->svc(ctx, 0x07); });
        host_sleep_ns(generous_ns);
        std::exit(3);
      },
      testing::ExitedWithCode(0), "The game exited \\(code 0\\)\n(.|\n)*exit handler ran\n");
}

}  // namespace
