// Syncpoints: the wrap-safe test, waits, the id allocator, fences of channel
// submissions, and the event slots' arm-then-check rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/syncpoints.h"
#include "syncpoint_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The rows agree with one rule: value minus threshold, taken modulo 2^32, counts as reached from 0
// to 0x7FFFFFFF and as not reached from 0x80000000 on. So 0 has reached 0xFFFFFFFF (distance 1),
// while 0xFFFFFFFE has not reached 2 (distance 0xFFFFFFFC). The last two rows sit on either side
// of the limit.
TEST_F(SyncpointTest, ReachedAcrossTheWrap) {
  struct Case {
    u32 value, threshold;
    bool reached;
  };
  const Case cases[] = {
      {0, 0, true},           {5, 4, true},          {4, 5, false},         {0xFFFFFFFE, 2, false},
      {2, 2, true},           {0, 0xFFFFFFFF, true}, {0xFFFFFFFF, 0, false}, {0x7FFFFFFF, 0, true},
      {0x80000000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value << " for " << c.threshold);
    EXPECT_EQ(syncpoint_reached(c.value, c.threshold), c.reached);
    nvdrv_syncpoint_set_for_test(30, c.value);
    // The same row goes through the wait as well, with time-out 0 so that an unreached threshold
    // answers 0 instead of blocking.
    EXPECT_EQ(nvdrv_syncpoint_wait(30, c.threshold, 0), c.reached ? 1 : 0);
  }
  // Incrementing through the wrap reaches a threshold past it.
  nvdrv_syncpoint_set_for_test(30, 0xFFFFFFFE);
  // The steps are 0xFFFFFFFF, 0, 1 and 2, so the fourth increment lands exactly on the threshold.
  for (int i = 0; i < 4; i++) nvdrv_syncpoint_increment(30);
  EXPECT_EQ(nvdrv_syncpoint_read(30), 2u);
  EXPECT_EQ(nvdrv_syncpoint_wait(30, 2, 0), 1);
}

// 0x123 is 256 + 0x23. Reading 1 under both numbers shows that incrementing and reading reduce the
// id in the same way.
TEST_F(SyncpointTest, IdsAreUsedModulo256) {
  nvdrv_syncpoint_increment(0x123);
  EXPECT_EQ(nvdrv_syncpoint_read(0x23), 1u);
  EXPECT_EQ(nvdrv_syncpoint_read(0x123), 1u);
}

// The parts share syncpoint 40 and depend on their order: it stays 0 through both time-outs, the
// first helper raises it to 1 and the second to 2.
TEST_F(SyncpointTest, WaitsPollBlockAndTimeOut) {
  // 0 polls: answers at once.
  const auto poll_start = Clock::now();
  EXPECT_EQ(nvdrv_syncpoint_wait(40, 1, 0), 0);
  EXPECT_LT(Clock::now() - poll_start, std::chrono::milliseconds(500));

  // A positive time-out passes at least its length.
  const auto timed_start = Clock::now();
  EXPECT_EQ(nvdrv_syncpoint_wait(40, 1, 30'000'000), 0);
  EXPECT_GE(Clock::now() - timed_start, std::chrono::milliseconds(30));

  // Negative waits until another thread increments; the wait must still be
  // blocked when the helper looks.
  std::atomic<bool> returned{false};
  std::atomic<bool> was_blocked{false};
  std::thread helper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This is read before the increment. A wait that came back early would already have set the
    // flag, and was_blocked would stay false.
    was_blocked = !returned.load();
    nvdrv_syncpoint_increment(40);
  });
  // This wait has no limit of its own; only the helper's increment ends it.
  EXPECT_EQ(nvdrv_syncpoint_wait(40, 1, -1), 1);
  returned = true;
  helper.join();
  EXPECT_TRUE(was_blocked.load());

  // A positive time-out reached in time answers 1.
  std::thread late([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nvdrv_syncpoint_increment(40);
  });
  EXPECT_EQ(nvdrv_syncpoint_wait(40, 2, 10'000'000'000), 1);
  late.join();
}

// SetUp's reset puts the allocator back at 20. The range holds 172 ids, and the ASSERT stops at
// the first wrong one, since all later ones would be shifted too.
TEST_F(SyncpointTest, AllocatorHandsOutIds20To191ThenStartsAgain) {
  for (u32 id = 20; id < 192; id++) ASSERT_EQ(nvdrv_syncpoint_alloc(), id);
  EXPECT_EQ(nvdrv_syncpoint_alloc(), 20u);
  EXPECT_EQ(nvdrv_syncpoint_alloc(), 21u);
}

// The fence is the larger of value and maximum plus the increments asked for, and it becomes the
// new maximum. With value 7, maximum 9 and flags 2 that gives 11, yet the value only moves to 9,
// because it takes the same two increments from its own start.
TEST_F(SyncpointTest, SubmissionFences) {
  struct Case {
    const char* name;
    u32 value_before, max_before;
    u32 flags, fence_value;
    u32 fence;        // answered
    u32 value_after;  // once the stand-in has performed the increments
  };
  // In the last row 0xFFFFFFFF + 2 + 3 wraps to 4 for fence and value alike.
  const Case cases[] = {
      {"flags 0 answers the maximum", 7, 9, 0, 0, 9, 7},
      {"a lagging maximum is raised to the value", 7, 3, 0, 0, 7, 7},
      {"flags 2 adds two", 7, 9, 2, 0, 11, 9},
      {"flags 0x100 adds the fence value", 7, 9, 0x100, 3, 12, 10},
      {"flags 0x102 adds both", 0xFFFFFFFF, 0xFFFFFFFF, 0x102, 3, 4, 4},
  };
  constexpr u32 id = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvdrv_syncpoint_set_for_test(id, c.value_before, c.max_before);
    // The counter keeps running across rows, so each submission is measured against a reading
    // taken just before it.
    const u64 submits = gpu_counters.submits;
    EXPECT_EQ(nvdrv_submit_gpfifo(id, nullptr, 0, c.flags, 0, c.fence_value), c.fence);
    EXPECT_EQ(nvdrv_syncpoint_read_max(id), c.fence);
    EXPECT_EQ(nvdrv_syncpoint_read(id), c.value_after);
    EXPECT_EQ(gpu_counters.submits, submits + 1);
  }
}

// The fence value 3 does two jobs here: it is the threshold for syncpoint 60, and through 0x100 it
// is added to the 2 increments of flag 2.
TEST_F(SyncpointTest, SubmissionWithFlag0WaitsForItsFenceFirst) {
  // Flags 0x103, fence {60, 3}: five increments on 50, after 60 reaches 3.
  constexpr u32 id = 50, wait_id = 60;
  nvdrv_syncpoint_set_for_test(wait_id, 2);
  std::atomic<bool> incremented{false};
  std::thread helper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the increment, so a submission released by that increment is certain to find it
    // true.
    incremented = true;
    nvdrv_syncpoint_increment(wait_id);
  });
  EXPECT_EQ(nvdrv_submit_gpfifo(id, nullptr, 0, 0x103, wait_id, 3), 5u);
  EXPECT_TRUE(incremented.load()) << "answered before the wait fence was reached";
  EXPECT_EQ(nvdrv_syncpoint_read(id), 5u);
  helper.join();
}

// The answer carries the current value 10, not the threshold 9. No clear on the event means that
// the slot was never armed on the way.
TEST_F(SyncpointTest, EventWaitOnAReachedThresholdAnswersTheValue) {
  nvdrv_syncpoint_set_for_test(70, 10);
  const NvEventWaitAnswer a = nvdrv_event_wait(70, 9, 0, 3, 1);
  EXPECT_EQ(a.word, 10u);
  EXPECT_EQ(a.nv_result, 0u);
  EXPECT_EQ(nvdrv_event_armed(3), 0);
  EXPECT_EQ(events[3].clears, 0);
}

TEST_F(SyncpointTest, EventWaitArmsTheSlotAndTheIncrementSignalsIt) {
  nvdrv_syncpoint_set_for_test(70, 10);
  events[3].signaled = 1;  // left over from an earlier wait: arming clears it
  // Slot argument 0x43 ends up as slot 3, in the answer and in the event used. The word is
  // 0x10460003, with 70 (0x46) from bit 16 up.
  const NvEventWaitAnswer a = nvdrv_event_wait(70, 11, 0, 0x43, 1);
  EXPECT_EQ(a.word, 3u | 0x10000000u | (70u << 16));
  EXPECT_EQ(a.nv_result, 5u);
  EXPECT_EQ(nvdrv_event_armed(3), 1);
  EXPECT_EQ(events[3].signaled, 0);
  EXPECT_EQ(events[3].clears, 1);

  nvdrv_syncpoint_increment(71);  // another syncpoint: nothing
  EXPECT_EQ(events[3].signals, 0);
  nvdrv_syncpoint_increment(70);
  EXPECT_EQ(events[3].signals, 1);
  EXPECT_EQ(nvdrv_event_armed(3), 0);
  nvdrv_syncpoint_increment(70);
  EXPECT_EQ(events[3].signals, 1) << "a disarmed slot stays quiet";
}

// Arming has to look at the syncpoint again once the slot is armed; otherwise this waiter would
// sleep on a threshold already passed. The arm still answers 1 although the slot is disarmed again
// by the time it returns.
TEST_F(SyncpointTest, AnIncrementBetweenTheTestAndTheArmStillSignals) {
  // The waiter found 10 < 11; the increment ran before the slot was armed, so
  // its own event check found nothing armed.
  nvdrv_syncpoint_set_for_test(70, 10);
  nvdrv_syncpoint_increment(70);
  EXPECT_EQ(events[5].signals, 0);
  EXPECT_EQ(nvdrv_event_arm(5, 70, 11), 1);
  EXPECT_EQ(events[5].signals, 1);
  EXPECT_EQ(events[5].signaled, 1) << "signalled after the arm's clear";
  EXPECT_EQ(nvdrv_event_armed(5), 0);
}

// The time-out here is in a coarser unit than the nanoseconds of nvdrv_syncpoint_wait: 5000 has to
// outlast the helper's sleep of 20 ms.
TEST_F(SyncpointTest, EventWaitWithATimeOutWaitsFirst) {
  nvdrv_syncpoint_set_for_test(70, 10);
  // Times out: then arms, as an unreached poll does.
  NvEventWaitAnswer a = nvdrv_event_wait(70, 11, 20, 3, 1);
  EXPECT_EQ(a.nv_result, 5u);
  EXPECT_EQ(nvdrv_event_armed(3), 1);
  // Reached within the time: the value, nothing newly armed.
  std::thread helper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nvdrv_syncpoint_increment(70);
    nvdrv_syncpoint_increment(70);
  });
  // Slot 4 is used because slot 3 is still armed for 11 and is signalled by the helper's first
  // increment.
  a = nvdrv_event_wait(70, 12, 5000, 4, 1);
  helper.join();
  EXPECT_EQ(a.nv_result, 0u);
  EXPECT_EQ(a.word, 12u);
  EXPECT_EQ(nvdrv_event_armed(4), 0);
  // The async form never blocks, whatever its time-out.
  const auto start = Clock::now();
  // The last argument, 0, selects the async form; with 1, a time-out of -1 on a threshold nobody
  // reaches could hang the test.
  a = nvdrv_event_wait(70, 100, -1, 4, 0);
  EXPECT_EQ(a.nv_result, 5u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// The caller gets the same unreached answer as with an event, so only nvdrv_event_armed and the 0
// from nvdrv_event_signal show that nothing was armed.
TEST_F(SyncpointTest, SlotsWithoutAnEventArmNothing) {
  nvdrv_event_set(9, nullptr);
  const NvEventWaitAnswer a = nvdrv_event_wait(70, 1, 0, 9, 1);
  EXPECT_EQ(a.nv_result, 5u);
  EXPECT_EQ(a.word, 9u | 0x10000000u | (70u << 16));
  EXPECT_EQ(nvdrv_event_armed(9), 0);
  EXPECT_EQ(nvdrv_event_signal(9), 0);
}

TEST_F(SyncpointTest, SignalDisarmsAndSignals) {
  ASSERT_EQ(nvdrv_event_arm(6, 80, 1), 1);
  EXPECT_EQ(nvdrv_event_signal(6), 1);
  EXPECT_EQ(events[6].signals, 1);
  EXPECT_EQ(nvdrv_event_armed(6), 0);
  // This reaches the threshold the slot was armed for, but the explicit signal has already
  // disarmed it, so the count stays at 1.
  nvdrv_syncpoint_increment(80);
  EXPECT_EQ(events[6].signals, 1);
}

TEST_F(SyncpointTest, TheRendererHearsOfAnIncrementBeforeTheEvents) {
  // Static, because a hook without captures cannot reach an ordinary local. The -1 set below tells
  // a hook that never ran from one that saw the slot disarmed.
  static i32 armed_at_hook;
  armed_at_hook = -1;
  GpuRendererHooks hooks{};
  hooks.syncpoint_incremented = [] { armed_at_hook = nvdrv_event_armed(2); };
  gpu_set_renderer_hooks(hooks);
  ASSERT_EQ(nvdrv_event_arm(2, 90, 1), 1);
  nvdrv_syncpoint_increment(90);
  EXPECT_EQ(armed_at_hook, 1);
  EXPECT_EQ(events[2].signals, 1);
}

}  // namespace
