// The ring and the GL thread's loop without OpenGL: the start-up does
// nothing and every replay appends to a log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"

namespace {

std::vector<u64> replay_log;  // GL thread only, read after a sync call
// While nonzero, gated_replay keeps the GL thread inside its record, so later records stay queued.
std::atomic<int> gate_closed{0};
std::atomic<int> swaps{0};
// The same for the swap hook: while nonzero, a swap that has begun does not finish.
std::atomic<int> swap_gate_closed{0};

// Stands in for the GL start-up and reports success, so the thread's loop runs without a context.
i32 no_gl() { return 1; }

void append_replay(void* payload) {
  u64 value;
  std::memcpy(&value, payload, sizeof(value));
  replay_log.push_back(value);
}

void gated_replay(void* payload) {
  while (gate_closed.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  append_replay(payload);
}

// A record of `argument_bytes` (at least 8) carrying `value`.
void record(u64 argument_bytes, u64 value, GlqReplayFn replay = append_replay) {
  // A record takes a 24-byte header plus its arguments, so 16 argument bytes move the head by 40.
  // The byte counts in the tests below rest on this.
  void* payload = glq_alloc_record(argument_bytes, 0, replay);
  // The value has to be in place before the commit, which hands the record to the GL thread.
  std::memcpy(payload, &value, sizeof(value));
  glq_commit();
}

// Copies the log on the GL thread, behind every record queued before, so the vector needs no lock.
// Tests also call it just to drain the queue.
std::vector<u64> logged() {
  std::vector<u64> copy;
  glq_call_sync([](void* out) { *static_cast<std::vector<u64>*>(out) = replay_log; }, &copy);
  return copy;
}

// Returns the producer's running byte count. It does not wrap with the ring: after 4096 bytes and
// a 40-byte record it reads 4136.
u64 head() {
  u64 h, t;
  glq_ring_counters(&h, &t);
  return h;
}

// Polls about once a millisecond and reads the flag a last time at the end, so a change during the
// final sleep still counts.
bool within(std::atomic<int>& flag, int want, int ms) {
  for (int i = 0; i < ms && flag.load() != want; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load() == want;
}

class GlqRing : public ::testing::Test {
 protected:
  virtual u64 capacity() const { return 4096; }
  void SetUp() override {
    // Cleared before the start, while no GL thread can be appending to it.
    replay_log.clear();
    swaps = 0;
    glq_set_window_hooks({.create_context = nullptr,
                          .get_proc = nullptr,
                          .swap_buffers =
                              [] {
                                while (swap_gate_closed.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
                                swaps++;
                              },
                          .client_size = nullptr});
    ASSERT_EQ(glq_start_with(capacity(), no_gl), 1);
    ASSERT_EQ(glq_is_active(), 1);
  }
  // Both gates open first. A GL thread still spinning in a replay or a swap could not leave its
  // loop to be stopped.
  void TearDown() override {
    gate_closed = 0;
    swap_gate_closed = 0;
    glq_stop_for_test();
    glq_set_window_hooks({});
  }
};

TEST_F(GlqRing, KeepsOrderOverManyWrapsAndSyncCallsSeeEveryEarlierRecord) {
  constexpr u64 count = 100000;
  for (u64 i = 0; i < count; i++) {
    record(8 + (i % 7) * 40, i);  // sizes 40 to 280 bytes, so fillers of many sizes
    // Checks after 25000, 50000, 75000 and 100000 records that a sync call has seen all of them.
    if (i % 25000 == 24999) {
      EXPECT_EQ(logged().size(), i + 1);
    }
  }
  const std::vector<u64> log = logged();
  ASSERT_EQ(log.size(), count);
  for (u64 i = 0; i < count; i++) ASSERT_EQ(log[i], i) << "record " << i;
}

TEST_F(GlqRing, ARecordEndingAtTheEndNeedsNoFiller) {
  // 40 + 4 x 824 + 760 = 4096; then a 40-byte record at position 0.
  record(16, 0);
  for (u64 i = 1; i <= 4; i++) record(800, i);
  record(736, 5);
  EXPECT_EQ(head(), 4096u);
  record(16, 6);
  EXPECT_EQ(head(), 4096u + 40) << "no filler between the end and position 0";
  EXPECT_EQ(logged(), (std::vector<u64>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(GlqRing, AnEightByteFillerClosesTheRing) {
  // 4 x 824 + 792 = 4088: 8 bytes left, less than a header.
  for (u64 i = 0; i < 4; i++) record(800, i);
  record(768, 4);
  EXPECT_EQ(head(), 4088u);
  record(16, 5);
  EXPECT_EQ(head(), 4096u + 40) << "an 8-byte filler, then the record at position 0";
  // A further record after the wrap shows that the consumer steps over the filler and stays in
  // line with the producer.
  record(16, 6);
  EXPECT_EQ(logged(), (std::vector<u64>{0, 1, 2, 3, 4, 5, 6})) << "the filler runs nothing";
}

TEST_F(GlqRing, AFullRingHoldsTheProducerUntilTheConsumerCatchesUp) {
  // The GL thread stays in the first record, so its space is not given back. Four records use 4000
  // bytes, and the 96 left cannot take a fifth.
  gate_closed = 1;
  std::atomic<int> committed{0};
  std::thread producer([&] {
    for (u64 i = 0; i < 6; i++) {
      record(976, i, gated_replay);  // 1000 bytes each: four fit in 4096
      committed++;
    }
  });
  EXPECT_TRUE(within(committed, 4, 5000));
  // The fourth commit has already been seen. The extra wait gives a producer that wrongly carries
  // on the time to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(committed.load(), 4) << "the fifth record waits for space";
  gate_closed = 0;
  producer.join();
  EXPECT_EQ(logged(), (std::vector<u64>{0, 1, 2, 3, 4, 5}));
}

TEST_F(GlqRing, DirectThreadsNeitherQueueNorWait) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  // A sync call's function runs on the GL thread; one it makes there runs at once.
  struct Nested {
    std::thread::id outer, inner;
  } nested;
  glq_call_sync(
      [](void* arg) {
        auto* n = static_cast<Nested*>(arg);
        n->outer = std::this_thread::get_id();
        glq_call_sync([](void* a) { static_cast<Nested*>(a)->inner = std::this_thread::get_id(); }, n);
      },
      &nested);
  EXPECT_NE(nested.outer, caller);
  EXPECT_EQ(nested.inner, nested.outer);

  // From here on a queued sync call could not return, so the thread below finishes only if its
  // calls really run in place.
  gate_closed = 1;
  record(8, 1, gated_replay);  // the GL thread is stuck in this record
  std::thread([&] {
    tls_glq_direct = 1;
    glq_call_sync([](void* out) { *static_cast<std::thread::id*>(out) = std::this_thread::get_id(); }, &ran_on);
    const int before = swaps.load();
    glq_swap_buffers();
    EXPECT_EQ(swaps.load(), before + 1) << "the swap ran on this thread";
    // Keeps the id only if the sync call ran on this very thread. Otherwise it becomes the default
    // id, which the check after the join rejects.
    ran_on = std::this_thread::get_id() == ran_on ? ran_on : std::thread::id();
  }).join();
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, caller);
  gate_closed = 0;
}

TEST_F(GlqRing, ASwapLetsTheProducerRunOneFrameAhead) {
  // Holds the first swap inside the hook, so its frame stays in flight and the second swap has to
  // wait.
  swap_gate_closed = 1;
  glq_swap_buffers();  // returns with this frame in flight
  std::atomic<int> second_done{0};
  std::thread producer([&] {
    glq_swap_buffers();
    second_done = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(second_done.load(), 0) << "two frames would be in flight";
  EXPECT_EQ(swaps.load(), 0);
  swap_gate_closed = 0;
  producer.join();
  // The second swap returns once the first is done, but its own may still be pending, hence at
  // least 1. The logged() call below drains the queue, and then both have been counted.
  EXPECT_GE(swaps.load(), 1);
  logged();
  EXPECT_EQ(swaps.load(), 2);
  EXPECT_GT(glq_gl_thread_cpu_ns(), 0u);
}

TEST_F(GlqRing, WaitStatisticsReportTheLargestAndKeepFortyEightNames) {
  static const char get_integerv[] = "glGetIntegerv";
  // 120 waits of 350000 ns are 42 ms. Over 60 frames that gives 2.0 waits and 0.70 ms per frame,
  // printed without the gl prefix.
  for (int i = 0; i < 120; i++) glq_account_wait(get_integerv, 350000);
  char text[256];
  glq_report_sync_waits(text, sizeof(text), 0);
  EXPECT_STREQ(text, "") << "no frames: nothing, and the counts stay";
  glq_report_sync_waits(text, sizeof(text), 60);
  EXPECT_STREQ(text, "GetIntegerv 2.0/frame 0.70 ms");
  glq_report_sync_waits(text, sizeof(text), 60);
  EXPECT_STREQ(text, "") << "the report clears the counts";

  // A real named wait counts once under its name.
  static const char finish[] = "glFinish";
  glq_call_sync_named([](void*) {}, nullptr, finish);
  glq_report_sync_waits(text, sizeof(text), 1);
  // Only the beginning is compared, because the time of a real wait varies.
  EXPECT_TRUE(std::string(text).rfind("Finish 1.0/frame ", 0) == 0) << text;

  // Two rows are taken; 46 more fill the table and the 49th name is lost.
  static char names[48][16];
  // Accounts 46 names, i = 0 to 45, with waits of 1 to 46 ms. At i = 46 it only writes the name
  // and leaves, so that the call below can use it as the 49th.
  for (int i = 0; i < 47; i++) {
    std::snprintf(names[i], sizeof(names[i]), "glName%02d", i);
    if (i >= 46) break;
    glq_account_wait(names[i], 1000000 * static_cast<u64>(i + 1));
  }
  // At 1000 ms this name would head the report if it had a row, so its absence below proves that
  // it was dropped.
  glq_account_wait(names[46], 1000000000);
  glq_report_sync_waits(text, sizeof(text), 1);
  EXPECT_STREQ(text, "Name45 1.0/frame 46.00 ms, Name44 1.0/frame 45.00 ms, Name43 1.0/frame 44.00 ms, "
                     "Name42 1.0/frame 43.00 ms");
  glq_report_sync_waits(text, sizeof(text), 1);
  EXPECT_STREQ(text, "") << "every count was cleared, not only the four listed";
  glq_account_wait(get_integerv, 2000000);
  glq_report_sync_waits(text, sizeof(text), 1);
  EXPECT_STREQ(text, "GetIntegerv 1.0/frame 2.00 ms") << "claimed names stay claimed";
  // An entry that does not fit is left out.
  glq_account_wait(get_integerv, 2000000);
  // Ten bytes cannot hold the whole entry, and the result is empty rather than a cut-off name.
  glq_report_sync_waits(text, 10, 1);
  EXPECT_STREQ(text, "");
}

TEST_F(GlqRing, StatusTextNamesWhatTheGlThreadDoes) {
  char text[256];
  logged();
  glq_status_text(text, sizeof(text));
  EXPECT_STREQ(text, "0.0 KB queued, idle");

  gate_closed = 1;
  record(8, 1, gated_replay);
  // 1000 argument bytes and the header make 1024, which is 1.0 KB. The 32 bytes of the record
  // before it do not change the rounded figure.
  record(1000, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  glq_status_text(text, sizeof(text));
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(1\.0 KB queued, in a batch for \d+ ms \(call at .+\+[0-9a-f]+\))")))
      << text;
  gate_closed = 0;
  logged();

  glq_driver_lock_init();
  // Taken on the test's thread, so the GL thread has to wait for the lock before it can replay the
  // next record.
  ASSERT_EQ(glq_driver_lock(), 1);
  record(8, 3);
  static const char finish[] = "glFinish";
  // Needs its own thread, since the call cannot return while the lock is held. The 32 bytes of the
  // record above would print as 0.0 KB, so the call's own record is part of the 0.1.
  std::thread waiter([] { glq_call_sync_named([](void*) {}, nullptr, finish); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  glq_status_text(text, sizeof(text));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(0\.1 KB queued, waiting for the driver lock, the GPU thread waits on it for \d+ ms \(glFinish\))")))
      << text;
  // Has to come before the join: the waiter returns only after the GL thread has got the lock.
  glq_driver_unlock();
  waiter.join();
  EXPECT_EQ(logged(), (std::vector<u64>{1, 2, 3}));
}

// Runs the fixture with glq_ring_capacity instead of 4096 bytes, because the records below are
// larger than the small ring.
class GlqRing64 : public GlqRing {
 protected:
  u64 capacity() const override { return glq_ring_capacity; }
};

std::atomic<u64> heap_sum{0};

TEST_F(GlqRing64, EightMegabytesStayInTheRingAndMoreGoesToTheHeap) {
  const u64 eight = 8ull << 20;
  auto check = [](void* payload) {
    const u8* bytes = static_cast<const u8*>(payload);
    u64 sum = 0;
    // Reads one byte in every 4096, so 8 MiB give 2048 samples: a sum of 2048 when filled with
    // ones and 4096 when filled with twos.
    for (u64 i = 0; i < (8ull << 20); i += 4096) sum += bytes[i];
    heap_sum = sum;
  };
  u64 before = head();
  auto* payload = static_cast<u8*>(glq_alloc_record(eight, 0, check));
  std::memset(payload, 1, eight);
  glq_commit();
  EXPECT_EQ(head() - before, 24 + eight);
  logged();
  EXPECT_EQ(heap_sum.load(), 2048u);

  before = head();
  // The second size adds 16 bytes to the payload and takes it just past 8 MiB. The head then moves
  // by the 24-byte header alone, while the replay still gets the whole payload.
  payload = static_cast<u8*>(glq_alloc_record(eight, 16, check));
  std::memset(payload, 2, eight + 16);
  glq_commit();
  EXPECT_EQ(head() - before, 24u) << "only the header is in the ring";
  logged();
  EXPECT_EQ(heap_sum.load(), 4096u);
}

}  // namespace
