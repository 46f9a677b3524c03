// Incrementers against waiters and event arming on other threads: no wake-up
// may be lost. Every wait is bounded, so a lost wake-up fails instead of
// hanging; ctest's time-out bounds the whole.
#include <atomic>
#include <thread>
#include <vector>

#include "host/host.h"
#include "syncpoint_fixture.h"

namespace {

constexpr i64 wait_limit_ns = 10'000'000'000;

using SyncpointStress = SyncpointTest;

TEST_F(SyncpointStress, WaitersOnRisingThresholdsAllWake) {
  constexpr u32 id = 100;
  constexpr int incrementers = 3, waiters = 4, per_incrementer = 2000;
  constexpr u32 total = incrementers * per_incrementer;
  std::atomic<int> timed_out{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < waiters; w++)
    threads.emplace_back([&, w] {
      for (u32 t = 1 + w; t <= total; t += 97)
        if (!nvdrv_syncpoint_wait(id, t, wait_limit_ns)) timed_out++;
      if (!nvdrv_syncpoint_wait(id, total, wait_limit_ns)) timed_out++;
    });
  for (int i = 0; i < incrementers; i++)
    threads.emplace_back([] {
      for (int n = 0; n < per_incrementer; n++) nvdrv_syncpoint_increment(id);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(timed_out.load(), 0);
  EXPECT_EQ(nvdrv_syncpoint_read(id), total);
}

TEST_F(SyncpointStress, ArmedEventsAreAlwaysSignalled) {
  // Each armer waits, over and over, for the next value of its syncpoint
  // through its own slot, while the incrementers keep the syncpoints moving.
  constexpr int armers = 4, rounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::vector<std::thread> incrementers;
  for (u32 id : {110u, 111u})
    incrementers.emplace_back([&, id] {
      while (!done.load()) {
        nvdrv_syncpoint_increment(id);
        std::this_thread::yield();
      }
    });
  std::vector<std::thread> threads;
  for (int a = 0; a < armers; a++)
    threads.emplace_back([&, a] {
      const u32 id = 110 + a % 2;
      const u32 slot = 10 + a;
      for (int r = 0; r < rounds; r++) {
        const u32 threshold = nvdrv_syncpoint_read(id) + 1;
        const NvEventWaitAnswer answer = nvdrv_event_wait(id, threshold, 0, slot, 1);
        if (answer.nv_result == 0) continue;  // already there
        const u64 deadline = host_time_ns() + wait_limit_ns;
        while (nvdrv_event_armed(slot) && host_time_ns() < deadline) std::this_thread::yield();
        if (nvdrv_event_armed(slot)) lost++;
      }
    });
  for (std::thread& t : threads) t.join();
  done = true;
  for (std::thread& t : incrementers) t.join();
  EXPECT_EQ(lost.load(), 0);
  for (int a = 0; a < armers; a++) EXPECT_EQ(events[10 + a].signaled, 1) << "slot " << 10 + a;
}

TEST_F(SyncpointStress, ConcurrentAllocationsFollowTheSequence) {
  constexpr int threads_n = 4, per_thread = 172;  // 688 = four times round
  std::vector<std::vector<u32>> got(threads_n);
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) got[t].push_back(nvdrv_syncpoint_alloc());
    });
  for (std::thread& t : threads) t.join();
  std::vector<int> count(256);
  for (const auto& g : got)
    for (u32 id : g) count[id]++;
  for (u32 id = 0; id < 256; id++) EXPECT_EQ(count[id], id >= 20 && id < 192 ? 4 : 0) << "id " << id;
}

}  // namespace
