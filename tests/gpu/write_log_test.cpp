// The GPU write log: its edges, and a seeded run against an exact model in
// which every range written after a mark must answer 1.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "gpu/gpu_memory.h"

namespace {

constexpr u64 mib = 0x100000;

class GpuWriteLog : public testing::Test {
 protected:
  void SetUp() override { gpu_write_log_reset_for_test(); }
  void TearDown() override { gpu_write_log_reset_for_test(); }
};

TEST_F(GpuWriteLog, AMarkOfTheCurrentGenerationSeesNothing) {
  gpu_mark_written(0x1000, 16);
  const u64 mark = gpu_write_generation();
  EXPECT_EQ(gpu_written_since(mark, 0x1000, 16), 0);
  EXPECT_EQ(gpu_written_since(mark, 0, ~0ull), 0);
  EXPECT_EQ(gpu_written_since(mark - 1, 0x1000, 16), 1);
  EXPECT_EQ(gpu_written_since(mark - 1, 0x2000, 16), 0);
  gpu_mark_written(0x9000, 0);
  EXPECT_EQ(gpu_write_generation(), mark) << "an empty write is no write";
}

TEST_F(GpuWriteLog, OneMebibyteUsesPageStampsAndMoreUsesTheRing) {
  // Page stamps repeat every 256 MiB: a write at A shows in a small question
  // about A + 256 MiB, but not in the ring's exact ranges.
  constexpr u64 a = 0x40000000;
  const u64 mark = gpu_write_generation();
  gpu_mark_written(a, 64);
  EXPECT_EQ(gpu_written_since(mark, a + 256 * mib, mib), 1);
  EXPECT_EQ(gpu_written_since(mark, a + 256 * mib, mib + 1), 0);
  EXPECT_EQ(gpu_written_since(mark, a - mib - 1, mib + 1), 0) << "ends just before the write";
  EXPECT_EQ(gpu_written_since(mark, a - mib - 1, mib + 2), 1);
}

TEST_F(GpuWriteLog, AfterMoreWritesThanTheRingHoldsLargeQuestionsAnswerYes) {
  const u64 untouched = 0x100008000;  // its page stamp is shared with no write
  for (u32 writes : {1024u, 1025u}) {
    SCOPED_TRACE(writes);
    gpu_write_log_reset_for_test();
    const u64 mark = gpu_write_generation();
    for (u32 i = 0; i < writes; i++) gpu_mark_written(u64{i} * 0x10000, 16);
    EXPECT_EQ(gpu_written_since(mark, untouched, 16 * mib), writes > 1024 ? 1 : 0);
    EXPECT_EQ(gpu_written_since(mark, untouched, 16), 0) << "page stamps still know";
  }
}

TEST_F(GpuWriteLog, ContinuingAndNestedWritesShareARingEntry) {
  // [A, A+16), [A+16, A+32), then [A+4, A+8) inside them: one entry, so 1023
  // further ranges still fit and the ring reaches back to the mark.
  constexpr u64 a = 0x200000;
  const u64 untouched = 0x100000000;
  const u64 mark = gpu_write_generation();
  gpu_mark_written(a, 16);
  gpu_mark_written(a + 16, 16);
  gpu_mark_written(a + 4, 4);
  for (u32 i = 0; i < 1023; i++) gpu_mark_written(0x1000000 + u64{i} * 0x10000, 16);
  EXPECT_EQ(gpu_written_since(mark, untouched, 16 * mib), 0);
  EXPECT_EQ(gpu_written_since(mark, a + 20, 2 * mib), 1) << "the joined entry reaches A + 32";
  gpu_mark_written(0x8000000, 16);
  EXPECT_EQ(gpu_written_since(mark, untouched, 16 * mib), 1);
}

TEST_F(GpuWriteLog, NeverMissesAWriteOfARandomHistory) {
  struct Write {
    u64 generation, start, end;
  };
  std::mt19937_64 rng(20260514);
  std::vector<Write> history;
  std::vector<u64> marks = {0};
  // Most writes land in 4 MiB, a few 256 MiB or more away (stamp aliases),
  // sizes from 1 byte to 8 MiB, and runs of writes that continue each other.
  auto random_place = [&] {
    const u64 base = (rng() % 8 == 0) ? (rng() % 16) * 256 * mib : 0;
    return base + rng() % (4 * mib);
  };
  auto random_size = [&] {
    switch (rng() % 4) {
      case 0: return 1 + rng() % 64;
      case 1: return 1 + rng() % 0x4000;
      case 2: return 1 + rng() % (2 * mib);
      default: return 1 + rng() % (8 * mib);
    }
  };
  u64 next_continuation = 0;
  u64 checked = 0, answered_yes = 0;
  for (int step = 0; step < 20000; step++) {
    const u32 what = rng() % 10;
    if (what < 4) {
      const u64 va = (rng() % 3 == 0 && next_continuation) ? next_continuation : random_place();
      const u64 size = random_size();
      gpu_mark_written(va, size);
      history.push_back({gpu_write_generation(), va, va + size});
      next_continuation = va + size;
    } else if (what == 4) {
      marks.push_back(gpu_write_generation());
    } else {
      const u64 mark = marks[rng() % marks.size()];
      const u64 va = random_place();
      const u64 size = rng() % 5 == 0 ? 0 : random_size();
      bool written = false;
      for (const Write& w : history)
        if (w.generation > mark && w.start < va + size && va < w.end) written = true;
      const i32 answer = gpu_written_since(mark, va, size);
      checked++;
      answered_yes += answer;
      if (written) {
        ASSERT_EQ(answer, 1) << "step " << step << ": [" << std::hex << va << ", +" << size << ") since " << std::dec
                             << mark << " of " << gpu_write_generation();
      }
    }
  }
  // The log must also say no: an answer that is always 1 is no log.
  EXPECT_LT(answered_yes, checked);
}

}  // namespace
