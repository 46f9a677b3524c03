// Guest synchronisation: waits on objects, cancellation, the mutex and
// condition variable calls, the address arbiter and the time-outs, with
// scripted guest threads.
#include <atomic>
#include <string>

#include "kernel_fixture.h"
#include "support/log_capture.h"

namespace {

using SyncTest = KernelTest;

constexpr u64 mutex = KernelTest::words;
constexpr u64 key = KernelTest::words + 4;
constexpr u64 arbiter = KernelTest::words + 8;

// A session stand-in: a valid object that cannot be waited on.
KernelObject* session_object() {
  auto* o = new KernelObject{};
  kernel_object_init(o, kernel_kind_session, "session", nullptr, nullptr);
  return o;
}

TEST_F(SyncTest, WaitSynchronizationAnswers) {
  u32 e1w, e1r, e2w, e2r;
  CreateEvent(&e1w, &e1r);
  CreateEvent(&e2w, &e2r);
  const u32 session = kernel_handle_create(session_object());
  i32 index = -1;
  // More than 64 handles is refused before anything is read (0 is no mapped pointer).
  EXPECT_EQ(WaitSynchronization(0, 65, 0, &index), result_out_of_range);
  // The count is 32 bits: this is 64, so the handles are read (and 0 is not mapped).
  EXPECT_EQ(WaitSynchronization(0, 0x100000040, 0, &index), result_invalid_pointer);
  EXPECT_EQ(WaitSynchronization(0, 0, 0, &index), result_timed_out);
  EXPECT_EQ(WaitSynchronization(0, 1, 0, &index), result_invalid_pointer);
  EXPECT_EQ(WaitSynchronization(guest_space_size - 4, 2, 0, &index), result_invalid_pointer);

  EXPECT_EQ(wait_on({e1r, e2r}, 0), result_timed_out);
  SignalEvent(e2w);
  EXPECT_EQ(wait_on({e1r, e2r}, 0, &index), 0u);
  EXPECT_EQ(index, 1);
  SignalEvent(e1w);
  EXPECT_EQ(wait_on({e1r, e2r}, 0, &index), 0u);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(wait_on({e1r, e2r}, -1, &index), 0u);  // signaled: no waiting at all

  LogCapture log;
  EXPECT_EQ(wait_on({e1r, session}, 0, &index), result_invalid_handle);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(log.text(), "");  // a valid handle that cannot be waited on is not logged
  svcCloseHandle(e2r);
  EXPECT_EQ(wait_on({e1r, e2r}, 0), result_invalid_handle);
  char line[80];
  std::snprintf(line, sizeof line, "WaitSynchronization: invalid handle %x (1 times)\n", e2r);
  EXPECT_EQ(log.text(), line);
}

TEST_F(SyncTest, AnInvalidHandleWarningIsLoggedTwentyTimesThenEvery65536th) {
  LogCapture log;
  for (int i = 0; i < 65536; i++) wait_on({0x7001}, 0);
  std::string text = log.text();
  int lines = 0;
  for (auto at = text.find("WaitSynchronization: invalid handle"); at != std::string::npos;
       at = text.find("WaitSynchronization: invalid handle", at + 1))
    lines++;
  EXPECT_EQ(lines, 21);
  EXPECT_NE(text.find("invalid handle 7001 (20 times)\n"), std::string::npos);
  EXPECT_NE(text.find("invalid handle 7001 (65536 times)\n"), std::string::npos);
}

TEST_F(SyncTest, CancellationEndsTheNextWaitOnceAndWakesAWaitingThread) {
  u32 ew, er;
  CreateEvent(&ew, &er);
  SignalEvent(ew);
  // Pending on a running thread: its next wait answers cancelled, signaled or not.
  EXPECT_EQ(CancelSynchronization(self_handle), 0u);
  EXPECT_EQ(wait_on({er}, 0), result_cancelled);
  EXPECT_EQ(wait_on({er}, 0), 0u);
  EXPECT_EQ(CancelSynchronization(0x7001), result_invalid_handle);
  EXPECT_EQ(CancelSynchronization(er), result_invalid_handle);
  // A thread asleep in a wait is woken with it.
  u32 result = 1;
  const Worker w = spawn([&](GuestContext*) {
    i32 i;
    result = WaitSynchronization(0, 0, -1, &i);
  });
  ASSERT_TRUE(until_waiting(w.thread, wait_objects));
  EXPECT_EQ(CancelSynchronization(w.handle), 0u);
  ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(result, result_cancelled);
  EXPECT_EQ(w.thread->cancel_pending, 0u);
}

TEST_F(SyncTest, TimeOutsLastAtLeastTheirTimeAndTheLargestWaitsForever) {
  i32 index;
  const u64 before = host_time_ns();
  EXPECT_EQ(WaitSynchronization(0, 0, 20'000'000, &index), result_timed_out);
  EXPECT_GE(host_time_ns() - before, 20'000'000u);
  EXPECT_EQ(WaitForAddress(arbiter, 2, 0, 5'000'000), result_timed_out);
  EXPECT_GE(host_time_ns() - before, 25'000'000u);
  EXPECT_EQ(WaitProcessWideKeyAtomic(mutex, key, self_handle, 5'000'000), result_timed_out);
  EXPECT_GE(host_time_ns() - before, 30'000'000u);
  EXPECT_EQ(word(key), 0u);  // the last waiter gone, the key is cleared

  // INT64_MAX must not wrap into a deadline in the past.
  u32 ew, er;
  CreateEvent(&ew, &er);
  u32 results[3] = {1, 1, 1};
  const Worker w = spawn([&](GuestContext* ctx) {
    const u64 at = ctx->tpidrro_el0 + 0x100;
    mem_write32(at, er);
    i32 i;
    results[0] = WaitSynchronization(at, 1, INT64_MAX, &i);
    results[1] = WaitForAddress(arbiter, 2, 0, INT64_MAX);
    results[2] = WaitProcessWideKeyAtomic(mutex, key, 0x77, INT64_MAX);
  });
  ASSERT_TRUE(until_waiting(w.thread, wait_objects));
  host_sleep_ns(20'000'000);
  SignalEvent(ew);
  ASSERT_TRUE(until_waiting(w.thread, wait_arbiter));
  host_sleep_ns(20'000'000);
  EXPECT_EQ(SignalToAddress(arbiter, 0, 0, 1), 0u);
  ASSERT_TRUE(until_waiting(w.thread, wait_condition));
  host_sleep_ns(20'000'000);
  EXPECT_EQ(SignalProcessWideKey(key, 1), 0u);
  ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(results[2], 0u);
  EXPECT_EQ(word(mutex), 0x77u);  // the mutex was free: the waiter has it now
}

// ---- Mutex ----

TEST_F(SyncTest, ArbitrateLockWaitsOnlyForALiveFlaggedOwner) {
  const u32 tag = 0x4321;
  EXPECT_EQ(ArbitrateLock(self_handle, mutex + 2, tag), result_invalid_address);
  EXPECT_EQ(ArbitrateLock(self_handle, guest_space_size, tag), result_invalid_pointer);
  // The word moved on (no flag, another owner, free): answered at once, untouched.
  for (u32 w : {self_handle, self_handle | 0x1000u, 0u}) {
    set_word(mutex, w);
    EXPECT_EQ(ArbitrateLock(self_handle, mutex, tag), 0u);
    EXPECT_EQ(word(mutex), w);
  }
  // The flagged owner has exited: the caller gets the mutex on the spot.
  const Worker gone = spawn([](GuestContext*) {});
  ASSERT_TRUE(wait_exit(gone));
  set_word(mutex, gone.handle | mutex_has_waiters);
  LogCapture log;
  EXPECT_EQ(ArbitrateLock(gone.handle, mutex, tag), 0u);
  EXPECT_EQ(word(mutex), tag);
  EXPECT_NE(log.text().find("repaired (on request, value 4321)"), std::string::npos) << log.text();
  // A flagged owner that is not a thread counts as live... until unlocked.
  u32 got = 1;
  const Worker w = spawn([&](GuestContext*) {
    set_word(mutex, 0x7001 | mutex_has_waiters);
    got = ArbitrateLock(0x7001, mutex, 0x55);
  });
  ASSERT_TRUE(until_waiting(w.thread, wait_mutex));
  EXPECT_EQ(ArbitrateUnlock(mutex + 1), result_invalid_address);
  EXPECT_EQ(ArbitrateUnlock(mutex), 0u);
  ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(word(mutex), 0x55u);
  EXPECT_EQ(ArbitrateUnlock(mutex), 0u);  // no waiters: freed
  EXPECT_EQ(word(mutex), 0u);
}

TEST_F(SyncTest, HandOverGoesToTheLowestPriorityNumberThenTheLongestWaiter) {
  set_word(mutex, self_handle | mutex_has_waiters);
  struct Waiter {
    i32 priority;
    u32 tag;
  };
  // Handed over in this order: 28, then the two 44s oldest first.
  const Waiter waiters[] = {{44, 0xA}, {28, 0xB}, {44, 0xC}};
  u32 results[3] = {1, 1, 1};
  for (int i = 0; i < 3; i++) {
    const Worker w = spawn([&, i](GuestContext*) { results[i] = ArbitrateLock(self_handle, mutex, waiters[i].tag); },
                           waiters[i].priority);
    ASSERT_TRUE(until_waiting(w.thread, wait_mutex));
  }
  const u32 expected_words[] = {0xB | mutex_has_waiters, 0xA | mutex_has_waiters, 0xC};
  for (u32 expected : expected_words) {
    EXPECT_EQ(ArbitrateUnlock(mutex), 0u);
    EXPECT_EQ(word(mutex), expected);
  }
  for (const Worker& w : workers) ASSERT_TRUE(wait_exit(w));
  for (u32 r : results) EXPECT_EQ(r, 0u);
}

// ---- Condition variable ----

TEST_F(SyncTest, ASignalWhileTheMutexIsHeldMakesTheWaiterAMutexWaiter) {
  std::atomic<u32> result{1};
  std::atomic<bool> running{false};
  const Worker w = spawn([&](GuestContext*) {
    set_word(mutex, 0x66);  // it holds the mutex, as the game's code takes it
    result = WaitProcessWideKeyAtomic(mutex, key, 0x66, -1);
    running = true;
  });
  ASSERT_TRUE(until_waiting(w.thread, wait_condition));
  EXPECT_EQ(word(mutex), 0u);  // released by the wait
  EXPECT_EQ(word(key), 1u);
  set_word(mutex, 0x99);  // the signaller takes the mutex
  EXPECT_EQ(SignalProcessWideKey(key, 1), 0u);
  EXPECT_EQ(word(key), 0u);
  EXPECT_EQ(word(mutex), 0x99 | mutex_has_waiters);
  ASSERT_TRUE(until_waiting(w.thread, wait_mutex));
  host_sleep_ns(10'000'000);
  EXPECT_FALSE(running.load());  // still asleep until the unlock
  EXPECT_EQ(ArbitrateUnlock(mutex), 0u);
  ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(word(mutex), 0x66u);
}

TEST_F(SyncTest, ConditionVariableEdges) {
  // Time-out 0 releases the mutex and does not wait.
  set_word(mutex, self_handle);
  EXPECT_EQ(WaitProcessWideKeyAtomic(mutex, key, self_handle, 0), result_timed_out);
  EXPECT_EQ(word(mutex), 0u);
  EXPECT_EQ(word(key), 0u);
  // No waiters: nothing but the key cleared.
  set_word(key, 1);
  EXPECT_EQ(SignalProcessWideKey(key, 1), 0u);
  EXPECT_EQ(word(key), 0u);
  EXPECT_EQ(WaitProcessWideKeyAtomic(mutex, guest_space_size, 1, 0), result_invalid_pointer);
  // Count 0 wakes all, one by one through the mutex; count 1 only one.
  std::atomic<int> woke{0};
  for (u32 tag : {0x1u, 0x2u, 0x3u}) {
    const Worker w = spawn([&, tag](GuestContext*) {
      if (WaitProcessWideKeyAtomic(mutex, key, tag, -1) == 0) woke++;
      ArbitrateUnlock(mutex);
    });
    ASSERT_TRUE(until_waiting(w.thread, wait_condition));
  }
  EXPECT_EQ(SignalProcessWideKey(key, 1), 0u);
  EXPECT_EQ(word(key), 1u);  // two still wait on it
  EXPECT_EQ(SignalProcessWideKey(key, 0), 0u);
  EXPECT_EQ(word(key), 0u);
  for (const Worker& w : workers) ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(word(mutex), 0u);
}

// ---- Address arbiter ----

TEST_F(SyncTest, WaitForAddressConditions) {
  struct Case {
    const char* name;
    u64 address;
    u32 type;
    i32 word_before, value;
    u32 result;
    i32 word_after;
  };
  const Case cases[] = {
      {"type 0: less than", arbiter, 0, 4, 5, result_timed_out, 4},
      {"type 0: not less than", arbiter, 0, 5, 5, result_invalid_state, 5},
      {"type 1: decrements, then waits", arbiter, 1, 5, 6, result_timed_out, 4},
      {"type 1: not less than", arbiter, 1, 6, 6, result_invalid_state, 6},
      {"type 1: negative words", arbiter, 1, -3, -2, result_timed_out, -4},
      {"type 2: equal", arbiter, 2, 7, 7, result_timed_out, 7},
      {"type 2: not equal", arbiter, 2, 7, 8, result_invalid_state, 7},
      {"type 3", arbiter, 3, 0, 0, result_invalid_enum_value, 0},
      {"address 2", 2, 0, 0, 0, result_invalid_address, 0},
      {"outside the guest space", guest_space_size, 0, 0, 0, result_invalid_pointer, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_word(arbiter, static_cast<u32>(c.word_before));
    EXPECT_EQ(WaitForAddress(c.address, c.type, c.value, 0), c.result);
    EXPECT_EQ(static_cast<i32>(word(arbiter)), c.word_after);
  }
  EXPECT_EQ(SignalToAddress(arbiter, 3, 0, 0), result_invalid_enum_value);
  EXPECT_EQ(SignalToAddress(6, 0, 0, 0), result_invalid_address);
}

TEST_F(SyncTest, SignalToAddressType2ChangesTheWordByTheWaitersItWakes) {
  struct Case {
    const char* name;
    i32 waiters, count;
    i32 word_after;
    i32 woken;
  };
  const Case cases[] = {
      {"count 1 of three: the word stays", 3, 1, 7, 1},
      {"count 3 of three: one less", 3, 3, 6, 3},
      {"count 0 wakes all: two less", 3, 0, 5, 3},
      {"no waiters: one more", 0, 1, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_word(arbiter, 7);
    std::atomic<int> woken{0};
    std::vector<Worker> mine;
    for (i32 i = 0; i < c.waiters; i++) {
      mine.push_back(spawn([&](GuestContext*) {
        if (WaitForAddress(arbiter, 2, 7, -1) == 0) woken++;
      }));
      ASSERT_TRUE(until_waiting(mine.back().thread, wait_arbiter));
    }
    EXPECT_EQ(SignalToAddress(arbiter, 2, 6, c.count), result_invalid_state);  // the word is not 6
    EXPECT_EQ(SignalToAddress(arbiter, 2, 7, c.count), 0u);
    EXPECT_EQ(static_cast<i32>(word(arbiter)), c.word_after);
    for (int i = 0; i < 50 && woken.load() < c.woken; i++) host_sleep_ns(1'000'000);
    host_sleep_ns(5'000'000);
    EXPECT_EQ(woken.load(), c.woken);
    // The rest go with a plain signal to all.
    set_word(arbiter, 0);
    SignalToAddress(arbiter, 0, 0, 0);
    for (const Worker& w : mine) ASSERT_TRUE(wait_exit(w));
  }
}

TEST_F(SyncTest, SignalToAddressTypes0And1) {
  LogCapture log;
  std::atomic<int> woken{0};
  for (int i = 0; i < 2; i++) {
    const Worker w = spawn([&](GuestContext*) {
      if (WaitForAddress(arbiter, 0, 1, -1) == 0) woken++;
    });
    ASSERT_TRUE(until_waiting(w.thread, wait_arbiter));
  }
  set_word(arbiter, 0);
  EXPECT_EQ(SignalToAddress(arbiter, 1, 5, 1), result_invalid_state);  // not 5: unchanged, nobody woken
  EXPECT_EQ(word(arbiter), 0u);
  EXPECT_EQ(SignalToAddress(arbiter, 1, 0, 1), 0u);  // 0 -> 1, one woken
  EXPECT_EQ(word(arbiter), 1u);
  EXPECT_EQ(SignalToAddress(arbiter, 0, 0, -1), 0u);  // the rest
  for (const Worker& w : workers) ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(woken.load(), 2);
  SignalToAddress(arbiter, 0, 0, 0);
  // Each type announces itself once.
  const std::string text = log.text();
  EXPECT_NE(text.find("kernel: SignalToAddress type 1 in use\n"), std::string::npos);
  EXPECT_EQ(text.find("type 0 in use"), text.rfind("type 0 in use"));
}

}  // namespace
