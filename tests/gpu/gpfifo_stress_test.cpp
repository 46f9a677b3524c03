// Submissions from several guest threads at once, with no renderer: each runs
// its commands, waits and increments on its own thread, one submission at a
// time under the command-processor lock.
#include <thread>
#include <vector>

#include "command_fixture.h"

namespace {

using GpuSubmitStress = GpuCommandTest;

TEST_F(GpuSubmitStress, ThreadsSubmittingAtOnce) {
  constexpr u32 threads = 4, rounds = 200;
  // Each thread's command words, written before the threads start: a
  // reduction that adds 1 to the thread's counter word, and a 3D register.
  // Threads after the first wait on the first one's syncpoint as their fence.
  std::vector<u64> entries(threads);
  for (u32 t = 0; t < threads; t++) {
    const u64 va = gpu_base + sem_area + 16 * t;
    Pushbuffer pb;
    pb.incrementing(0, 0x04, {static_cast<u32>(va >> 32), static_cast<u32>(va), 1, 16 | 5u << 27});
    pb.incrementing(0, 0x47, {t});
    const u64 at = cmd_area + 0x1000 * t;
    std::memcpy(guest(arena_base + at), pb.words.data(), pb.words.size() * 4);
    entries[t] = gpfifo_entry(gpu_base + at, static_cast<u32>(pb.words.size()));
  }
  std::vector<std::thread> workers;
  for (u32 t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      for (u32 r = 0; r < rounds; r++) gpu_submit(&entries[t], 1, 60 + t, 2, t == 0 ? -1 : 60, 0);
    });
  for (std::thread& w : workers) w.join();
  for (u32 t = 0; t < threads; t++) {
    EXPECT_EQ(word_at(sem_area + 16 * t), rounds) << t;
    EXPECT_EQ(nvdrv_syncpoint_read(60 + t), 2 * rounds) << t;
    EXPECT_EQ(channel(60 + t)->maxwell3d[0x47], t);
  }
  EXPECT_EQ(gpu_counters.submits.load(), u64{threads} * rounds);
}

}  // namespace
