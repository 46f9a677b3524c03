// Guest memory from host threads started as guest threads are: a 64 MiB
// stack each, mapping and filling ranges of the reservation at once, up to
// its last pages. Also the ThreadSanitizer build's check that its shadow
// covers the reservation and those stacks.
#include <gtest/gtest.h>

#include "host/host.h"
#include "memory_fixture.h"

namespace {

constexpr u64 guest_stack_size = 0x4000000;
constexpr int thread_count = 8;
constexpr u64 slice_size = 0x100000;
// The last 8 MiB of the guest space, a slice per thread.
constexpr u64 first_slice = 0x2000000000 - thread_count * slice_size;

// Uses about 4 KiB of stack per level, so 4096 levels need 16 MiB: twice the
// host default.
int deep(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return deep(depth - 1) + frame[0];
}
int deep_sum(int depth) {
  int sum = 0;
  for (int d = 0; d <= depth; d++) sum += static_cast<char>(d);
  return sum;
}

u8 slice_byte(int thread, u64 i) { return static_cast<u8>(thread * 37 + i * 11 + i / 4096); }

struct Shared {
  HostLock lock;
  HostCond cond;
  int finished = 0;
  int mapped[thread_count] = {};
  int depth_sum[thread_count] = {};
};

struct Job {
  Shared* shared;
  int index;
};

TEST_F(MemoryTest, HostThreadsWithGuestStacksMapAndFillTheReservationAtOnce) {
  Shared shared;
  host_lock_init(&shared.lock);
  host_cond_init(&shared.cond);
  Job jobs[thread_count];
  for (int t = 0; t < thread_count; t++) {
    jobs[t] = {&shared, t};
    ASSERT_EQ(host_thread_start(
                  [](void* arg) {
                    const Job& job = *static_cast<Job*>(arg);
                    const u64 base = first_slice + static_cast<u64>(job.index) * slice_size;
                    const i32 mapped = mem_map(base, slice_size, mem_state_normal, mem_perm_rw);
                    if (mapped == 0) {
                      u8* p = mem_host_pointer(base);
                      for (u64 i = 0; i < slice_size; i++) p[i] = slice_byte(job.index, i);
                    }
                    const int sum = deep(4096);
                    host_lock(&job.shared->lock);
                    job.shared->mapped[job.index] = mapped == 0;
                    job.shared->depth_sum[job.index] = sum;
                    job.shared->finished++;
                    host_cond_signal(&job.shared->cond);
                    host_unlock(&job.shared->lock);
                  },
                  &jobs[t], guest_stack_size),
              0);
  }
  host_lock(&shared.lock);
  while (shared.finished < thread_count) host_cond_wait_ns(&shared.cond, &shared.lock, -1);
  host_unlock(&shared.lock);

  for (int t = 0; t < thread_count; t++) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(shared.mapped[t]);
    EXPECT_EQ(shared.depth_sum[t], deep_sum(4096));
    const u64 base = first_slice + static_cast<u64>(t) * slice_size;
    const u8* p = mem_host_pointer(base);
    u64 wrong = 0;
    for (u64 i = 0; i < slice_size; i++) wrong += p[i] != slice_byte(t, i);
    EXPECT_EQ(wrong, 0u);
  }
  // Neighbouring slices of one state merge into one region.
  ASSERT_EQ(mem_region_count(), 1) << memory_map_text();
  EXPECT_EQ(mem_regions()[0].base, first_slice);
  EXPECT_EQ(mem_regions()[0].size, thread_count * slice_size);
}

}  // namespace
