// The guest clock read from many threads while segments change.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/guest_clock.h"
#include "core/settings.h"

namespace {

TEST(GuestClockThreadsTest, ReadingsNeverDecreaseWhileSegmentsChange) {
  clock_reset_for_test(nullptr);
  clock_start_ns();
  clock_virtual_enable(1);
  std::atomic<bool> stop{false};
  // vi's side: new segments at scales 0.02 .. 1, back to back.
  std::thread changer([&] {
    const double scales[] = {0.02, 0.5, 1.0, 0.1, 0.75};
    for (u32 i = 0; !stop.load(); i++) {
      host_lock(&guest_clock.lock);
      clock_set_segment(clock_raw_ns(), scales[i % 5]);
      host_unlock(&guest_clock.lock);
      if (i % 64 == 0) clock_virtual_enable(i & 1);
    }
  });
  constexpr int readers = 6;
  constexpr int reads = 20000;
  std::atomic<int> backwards{0};
  std::atomic<u64> largest{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < readers; n++) {
    threads.emplace_back([&] {
      u64 previous = 0;
      for (int i = 0; i < reads; i++) {
        u64 t = clock_now_ns();
        if (t < previous) backwards++;
        previous = t;
      }
      u64 seen = largest.load();
      while (seen < previous && !largest.compare_exchange_weak(seen, previous)) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  changer.join();
  EXPECT_EQ(backwards.load(), 0);
  // Every reading stays near real time: no wrapped segment ever leaked out.
  EXPECT_LE(largest.load(), clock_raw_ns() + 1000000);
  EXPECT_GE(clock_now_ns(), largest.load());
  clock_reset_for_test(nullptr);
}

}  // namespace
