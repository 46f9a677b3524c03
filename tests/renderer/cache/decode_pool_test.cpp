// The decode pool: worker counts from the processor count and the switch,
// and every row processed exactly once, in repeated batches (also under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "renderer/cache/decode_pool.h"
#include "support/log_capture.h"

namespace {

// Checks how many workers are wanted for a processor count and a switch value, then drives the
// real pool with Coverage::rows as its job. Coverage counts the visits to each row, the calls and
// the largest chunk, so both lost and repeated rows show. The suite setup makes the first call
// with the switch set, and the later batches run on the workers it started.
TEST(DecodePool, WorkersWanted) {
  EXPECT_EQ(textures_decode_workers_wanted(1, nullptr), 0);
  EXPECT_EQ(textures_decode_workers_wanted(4, nullptr), 3);
  // Without the switch the total stops at 8 threads, the caller included.
  EXPECT_EQ(textures_decode_workers_wanted(64, nullptr), 7);
  EXPECT_EQ(textures_decode_workers_wanted(64, "1"), 0);
  // The switch counts the caller too and overrides the processor count: 16 gives 15 workers, and
  // 40 is cut to the same.
  EXPECT_EQ(textures_decode_workers_wanted(2, "16"), 15);
  EXPECT_EQ(textures_decode_workers_wanted(2, "40"), 15);
  EXPECT_EQ(textures_decode_workers_wanted(64, "0"), 0);
  EXPECT_EQ(textures_decode_workers_wanted(64, "x"), 0);  // no digits read as 0
}

struct Coverage {
  std::vector<std::atomic<u32>> hits;
  std::atomic<u32> calls{0};
  std::atomic<u32> largest{0};
  explicit Coverage(u32 n) : hits(n) {}
  static void rows(void* user, u32 first, u32 end) {
    Coverage* c = static_cast<Coverage*>(user);
    c->calls++;
    u32 seen = c->largest.load();
    // An atomic maximum: a failed exchange reloads seen, and the loop ends once another thread has
    // stored a chunk at least as large.
    while (end - first > seen && !c->largest.compare_exchange_weak(seen, end - first)) {
    }
    for (u32 r = first; r < end; r++) c->hits[r]++;
  }
};

// The pool starts once per process; 4 threads (3 workers) here.
class DecodePoolRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ABL_DECODE_THREADS", "4", 1);
    LogCapture log;
    Coverage c(1);
    // With threshold 0 even a single row is not below the threshold, so this call reaches the pool
    // and starts it.
    textures_decode_parallel(Coverage::rows, &c, 1, 0);
    start_line = log.text();
    unsetenv("ABL_DECODE_THREADS");
  }
  static std::string start_line;
};
std::string DecodePoolRun::start_line;

TEST_F(DecodePoolRun, EveryRowExactlyOnce) {
  EXPECT_NE(start_line.find("textures: 4 thread(s) decode and deswizzle texture loads\n"), std::string::npos)
      << start_line;
  ASSERT_EQ(textures_decode_workers(), 3);
  struct Case {
    // largest_chunk is n / 16 but at least 1, or all of n for an inline call. With no rows it
    // stays 0.
    u32 n, threshold, largest_chunk;
    bool inline_call;
  };
  const Case cases[] = {
      {100, 0, 6, false},  // 100 / 16 = 6: 17 chunks, the last of 4
      {5, 0, 1, false},    // 5 / 16 = 0, raised to 1
      {15, 16, 15, true},  // below the threshold: once, on the caller
      {16, 16, 1, false},
      {25, 32, 25, true},
      {0, 0, 0, false},
      {100000, 10, 6250, false},
  };
  for (const Case& c : cases) {
    Coverage cov(c.n);
    textures_decode_parallel(Coverage::rows, &cov, c.n, c.threshold);
    for (u32 r = 0; r < c.n; r++) ASSERT_EQ(cov.hits[r].load(), 1u) << "row " << r << " of " << c.n;
    EXPECT_EQ(cov.largest.load(), c.largest_chunk) << c.n;
    if (c.inline_call) {
      EXPECT_EQ(cov.calls.load(), 1u);
    }
    if (c.n == 100) {
      EXPECT_EQ(cov.calls.load(), 17u);
    }
  }
}

TEST_F(DecodePoolRun, RepeatedBatchesLeaveNoWorkerBehind) {
  for (u32 round = 0; round < 300; round++) {
    const u32 n = 1 + round % 97;
    // A new object each round: a worker still running from the previous batch would touch rows
    // that are gone.
    Coverage cov(n);
    textures_decode_parallel(Coverage::rows, &cov, n, 0);
    for (u32 r = 0; r < n; r++) ASSERT_EQ(cov.hits[r].load(), 1u) << "round " << round << " row " << r;
  }
}

}  // namespace
