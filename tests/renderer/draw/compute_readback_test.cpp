// The read-back of written buffers and the held writes, on a GL of host
// buffers whose fences the test signals: masks against CPU-written words,
// the set limits, the look-ups and waits of readers, and every trigger that
// releases held signals, in their order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/compute_fake_gl.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"
#include "gpu/syncpoints.h"
#include "renderer/cache/compute_output.h"
#include "renderer/cache/scratch.h"
#include "renderer/draw/compute.h"
#include "support/gpu_flat_memory.h"
#include "support/log_capture.h"

namespace {

// Tests queue finished buffers by hand with queue(), close a set with gpu_compute_sync() and
// decide through the fake GL when its fence signals. A later poll or wait then writes the set to
// guest memory and releases the signals held behind it. The hooks supply the rest: on_gpu says
// which side the calling thread is on, clock_now is the time, and increments records each release.
// Being thread-local, on_gpu is 0 in any thread a test starts, so that thread counts as a guest's.
thread_local int on_gpu = 0;
// Nanoseconds, moved by hand, so a test can step to either side of a time limit without sleeping.
u64 clock_now = 0;

// One syncpoint increment as it happened, with what the guest could see then.
struct Increment {
  u32 id;
  u32 output;     // the word the read-back writes
  u32 semaphore;  // the word the held semaphore writes change
};
// Filled by the increment hook in the order of the calls; together with the memory snapshots this
// lets a test prove what came before what.
std::vector<Increment> increments;

// The output starts on a 64 KiB boundary, which the page epoch test relies on when it takes out_va
// + 0x10000 as the next page.
constexpr u64 out_va = flatmem::flat_va + 0x10000, sem_va = flatmem::flat_va + 0x8000;

u32 word_at(u64 va) {
  u32 w;
  std::memcpy(&w, flatmem::host(va), 4);
  return w;
}
void put_word(u64 va, u32 w) { std::memcpy(flatmem::host(va), &w, 4); }

// Word i holds base + i, so a word that lands in the wrong place shows where it came from.
std::vector<u32> counting(u32 n, u32 base) {
  std::vector<u32> w(n);
  for (u32 i = 0; i < n; i++) w[i] = base + i;
  return w;
}

class ComputeReadbackTest : public testing::Test {
 protected:
  void SetUp() override {
    // Copied before anything that can fail, since TearDown puts it back even after SetUp has
    // stopped at an assertion.
    saved_gl = gl_api;
    ASSERT_TRUE(flatmem::setup());
    for (const char* name : {"ABL_CS_SYNC", "ABL_CS_FULL_COPY", "ABL_NO_SEM_HOLD", "ABL_CS_NO_GPUCOPY"}) unsetenv(name);
    gpu_compute_dispatch_reset_for_test();
    gpu_set_renderer_hooks({});
    // Puts the fake functions into gl_api and starts its fences and counters afresh. Tests that
    // begin again halfway repeat the same pair, reset and then install.
    fakegl::install();
    on_gpu = 1;
    clock_now = 1000;
    increments.clear();
    gpu_compute_set_hooks({.on_gpu_thread = [] { return on_gpu; },
                           .syncpoint_increment = [](u32 id) {
                             // Reads both words at the moment of the increment, as a guest woken
                             // by it would. Reading them after the test's call returned could not
                             // show a signal that ran ahead of its data.
                             increments.push_back({id, word_at(out_va), word_at(sem_va)});
                           },
                           .now_ns = [] { return clock_now; }});
    gpu_compute_output_set_hooks(gpu_compute_output_hooks());
  }
  void TearDown() override {
    // Done while the fake GL is still in gl_api, because the buffers and fences to be dropped were
    // made by it.
    gpu_compute_dispatch_reset_for_test();
    gpu_compute_set_hooks({});
    gpu_compute_output_set_hooks({});
    gpu_set_renderer_hooks({});
    gpu_scratch_fail_for_test(0);
    for (const char* name : {"ABL_CS_SYNC", "ABL_CS_FULL_COPY", "ABL_NO_SEM_HOLD", "ABL_CS_NO_GPUCOPY"})
      unsetenv(name);
    gl_api = saved_gl;
    flatmem::teardown();
  }

  // A written buffer of `words` queued for `va`, with a mask buffer whose
  // bits are `mask` (no mask buffer when empty).
  static void queue(u64 va, const std::vector<u32>& words, const std::vector<u32>& mask = {}) {
    const u32 data = fakegl::buffer_of(words);
    // Three filler words stand before the mask, so a read-back that ignored the start index 3
    // passed below would take 0xDEAD for mask bits.
    std::vector<u32> table(3, 0xDEAD);  // the mask starts at word 3
    table.insert(table.end(), mask.begin(), mask.end());
    const u32 mask_buffer = mask.empty() ? 0 : fakegl::buffer_of(table);
    gpu_compute_queue_readback(data, static_cast<u32>(words.size() * 4), va, mask_buffer, 3);
  }

  GlApi saved_gl;
};

// ---- Into guest memory ----

TEST_F(ComputeReadbackTest, MaskedRunsKeepTheWordsTheCpuWroteUnlessFullCopy) {
  // 64 words, the odd ones marked; the even ones hold what the CPU wrote.
  struct Case {
    const char* name;
    u64 va;
    bool full_copy;
  };
  // The third case starts 0x80 bytes before a page ends, so its 256 bytes split into 32 words on
  // each side and a run has to be cut at the boundary.
  for (const Case& c : {Case{"contiguous, masked", out_va, false}, Case{"contiguous, full copy", out_va, true},
                        Case{"across pages apart in guest memory", flatmem::hole_va + gpu_page_size - 0x80, false}}) {
    SCOPED_TRACE(c.name);
    gpu_compute_dispatch_reset_for_test();
    fakegl::install();
    if (c.full_copy) setenv("ABL_CS_FULL_COPY", "1", 1);
    // Written through gpu_write, as the pages of the third case do not follow each other in
    // memory.
    for (u32 i = 0; i < 64; i++) {
      u32 sentinel = 0x5E000000 | i;
      gpu_write(c.va + 4 * i, &sentinel, 4);
    }
    // 0xAAAAAAAA has every odd bit set. Word 3 therefore becomes 0x103, while word 2 keeps
    // 0x5E000002 unless the full copy is on.
    queue(c.va, counting(64, 0x100), {0xAAAAAAAA, 0xAAAAAAAA});
    gpu_compute_readback_sync();
    for (u32 i = 0; i < 64; i++) {
      const u32 expected = (i & 1) || c.full_copy ? 0x100 + i : 0x5E000000 | i;
      ASSERT_EQ(gpu_read32(c.va + 4 * i), expected) << "word " << i;
    }
    EXPECT_EQ(gpu_compute_output_pending(), 0);
    unsetenv("ABL_CS_FULL_COPY");
  }
}

TEST_F(ComputeReadbackTest, AddressZeroIsNeverQueued) {
  queue(0, counting(16, 1));
  EXPECT_EQ(gpu_compute_state_for_test().collecting_ranges, 0u);
  EXPECT_EQ(gpu_compute_output_pending(), 0);
}

TEST_F(ComputeReadbackTest, The257thRangeWritesTheFirst256First) {
  // Fills the set to its limit with one-word ranges 64 bytes apart, range i holding i + 1.
  for (u32 i = 0; i < readback_max_ranges; i++) queue(out_va + 64 * i, {i + 1});
  EXPECT_EQ(word_at(out_va), 0u) << "nothing written while the set has room";
  // One range too many: the full set is written to memory at once, without a submit, to make room.
  // The new range then starts a set of its own.
  queue(out_va + 64 * readback_max_ranges, {0xFFFF});
  EXPECT_EQ(word_at(out_va), 1u);
  EXPECT_EQ(word_at(out_va + 64 * 255), 256u);
  EXPECT_EQ(word_at(out_va + 64 * 256), 0u) << "the 257th waits in the new set";
  EXPECT_EQ(gpu_compute_state_for_test().collecting_ranges, 1u);
}

TEST_F(ComputeReadbackTest, StagingGrowsPastItsFirstMegabyte) {
  // 0x60000 words are 0x180000 bytes, so the staging buffer has to go from 1 MiB to 2 MiB.
  queue(out_va, counting(0x60000, 7));  // 1.5 MiB
  const ComputeReadbackState s = gpu_compute_state_for_test();
  EXPECT_EQ(s.collecting_capacity, 2ull << 20);
  gpu_compute_readback_sync();
  EXPECT_EQ(word_at(out_va + 4 * 0x5FFFF), 7u + 0x5FFFF);
}

// Each write-back raises the epoch by one and stamps the pages it reached. A reader keeps the
// epoch it last saw and asks for pages stamped later, so asking with the current epoch finds
// nothing.
TEST_F(ComputeReadbackTest, PageEpochsMarkWhatTheWriteBackReached) {
  const u32 before = gpu_compute_epoch();
  queue(out_va, counting(16, 1));
  gpu_compute_readback_sync();
  EXPECT_EQ(gpu_compute_epoch(), before + 1);
  EXPECT_EQ(gpu_compute_pages_written_since(out_va, 4, before), 1);
  EXPECT_EQ(gpu_compute_pages_written_since(out_va + 0x10000, 4, before), 0) << "the next 64 KiB page";
  EXPECT_EQ(gpu_compute_pages_written_since(out_va, 4, gpu_compute_epoch()), 0) << "the current epoch";
}

TEST_F(ComputeReadbackTest, AScratchThatCannotGrowLosesTheSetWithALine) {
  LogCapture log;
  queue(out_va, counting(16, 1));
  // Armed after the queueing, so that the failure hits the write-back.
  gpu_scratch_fail_for_test(1);
  gpu_compute_readback_sync();
  EXPECT_EQ(word_at(out_va), 0u);
  // The set is dropped although nothing was written; if it stayed pending, readers would go on
  // waiting for data that cannot come.
  EXPECT_EQ(gpu_compute_output_pending(), 0);
  EXPECT_NE(log.text().find("no memory for 256 bytes of compute results: 1 ranges not written back"), std::string::npos);
}

// ---- Sets and fences ----

TEST_F(ComputeReadbackTest, ASubmitFencesTheSetAndAPollWritesItOnceSignalled) {
  // Follows one set through its states: collected, fenced by the submit, left alone by a poll
  // while the fence is out, then written by the first poll that finds it signalled, which also
  // deletes the fence.
  queue(out_va, {0xAB});
  gpu_compute_sync();
  EXPECT_EQ(gpu_cs_readback_pending(), 1);
  EXPECT_EQ(gpu_compute_output_pending(), 1);
  gpu_compute_readback_finish(0);
  EXPECT_EQ(word_at(out_va), 0u) << "not signalled yet";
  fakegl::signalled = true;
  gpu_compute_readback_finish(0);
  EXPECT_EQ(word_at(out_va), 0xABu);
  EXPECT_EQ(gpu_cs_readback_pending(), 0);
  EXPECT_EQ(gpu_compute_output_pending(), 0);
  EXPECT_EQ(fakegl::fences_deleted, 1);
}

// With this switch the submit itself writes the data back, so no fence is needed and none is made.
TEST_F(ComputeReadbackTest, WithAbCsSyncASubmitWritesAtOnce) {
  setenv("ABL_CS_SYNC", "1", 1);
  queue(out_va, {0xAB});
  gpu_compute_sync();
  EXPECT_EQ(word_at(out_va), 0xABu);
  EXPECT_EQ(fakegl::fences_made, 0);
}

TEST_F(ComputeReadbackTest, ASetStillOutAfter4sIsLostWithALineAndItsHeldWritesGo) {
  LogCapture log;
  queue(out_va, {0xAB});
  gpu_compute_sync();
  // Held behind the first set, to show what happens to a signal whose data is given up.
  gpu_hold_syncpoint_increments(3, 1);
  queue(out_va + 64, {0xCD});
  gpu_compute_sync();  // waits 4 s in vain for the first
  EXPECT_NE(log.text().find("gpu: compute results lost after 4 s (1 ranges)"), std::string::npos);
  // The increment goes out even though its output was lost; otherwise a guest waiting on it would
  // hang.
  ASSERT_EQ(increments.size(), 1u);
  // The fence now signals, but this brings in just the second set. The first was dropped at the
  // timeout and its late data must not overwrite newer memory.
  fakegl::signalled = true;
  gpu_compute_readback_finish(0);
  EXPECT_EQ(word_at(out_va), 0u) << "the lost set is never written";
  EXPECT_EQ(word_at(out_va + 64), 0xCDu);
}

// ---- Readers ----

TEST_F(ComputeReadbackTest, LookupTakesTheNewestOverlappingRangeWhenItCoversTheRead) {
  queue(out_va, counting(64, 0));        // [0, 256)
  queue(out_va + 128, counting(64, 0));  // [128, 384), newest
  u32 buffer = 0;
  u64 offset = 0;
  // Both ranges cover this read and the newer one wins. Staging packs ranges one after the other,
  // so the offset is 256 for the first range's data plus 0 within the second.
  ASSERT_EQ(gpu_compute_output_lookup(out_va + 128, 64, &buffer, &offset), 1);
  EXPECT_EQ(offset, 256u) << "the second range's data starts after the first's 256 bytes";
  // The first range covers this read completely, but its upper 128 bytes are out of date since the
  // second was queued. Answering from it would return old words, so the look-up declines.
  EXPECT_EQ(gpu_compute_output_lookup(out_va, 256, &buffer, &offset), 0) << "the newest overlaps but does not cover";
  EXPECT_EQ(gpu_compute_output_lookup(out_va + 0x1000, 4, &buffer, &offset), 0);
  on_gpu = 0;
  EXPECT_EQ(gpu_compute_output_lookup(out_va + 128, 64, &buffer, &offset), 0) << "off the GPU thread";
  on_gpu = 1;
  // Moves both ranges from the collecting set to the fenced one. Look-ups search that one too,
  // while gpu_compute_output_overlaps considers the collecting set alone.
  gpu_compute_sync();
  EXPECT_EQ(gpu_compute_output_lookup(out_va + 128, 64, &buffer, &offset), 1) << "in flight";
  EXPECT_EQ(gpu_compute_output_overlaps(out_va, 4), 0) << "nothing collecting";
  setenv("ABL_CS_NO_GPUCOPY", "1", 1);
  // Drops the set in flight, so the range queued next is the sole candidate and the refusal below
  // comes from the switch.
  gpu_compute_dispatch_reset_for_test();
  fakegl::install();
  queue(out_va, counting(64, 0));
  EXPECT_EQ(gpu_compute_output_lookup(out_va, 4, &buffer, &offset), 0);
}

TEST_F(ComputeReadbackTest, GpuReadOnTheGpuThreadWaitsForOverlappingOutputAndOthersDoNot) {
  // With these hooks gpu_read32 checks for pending output; without them it would read memory
  // directly and no wait could be seen.
  GpuRendererHooks hooks = {};
  hooks.compute_output_pending = gpu_compute_output_pending;
  hooks.compute_wait_overlap = gpu_compute_wait_overlap;
  gpu_set_renderer_hooks(hooks);
  // Gives memory an old value that differs from the pending one, so each read shows whether it
  // waited.
  put_word(out_va, 0x01D);
  queue(out_va, {0x0E1});
  gpu_compute_sync();

  u32 seen_elsewhere = 0;
  std::thread guest([&] { seen_elsewhere = gpu_read32(out_va); });
  guest.join();
  EXPECT_EQ(seen_elsewhere, 0x01Du) << "a guest thread reads what is there";
  EXPECT_EQ(gpu_read32(out_va + 0x100), 0u);
  EXPECT_EQ(gpu_compute_state_for_test().waits, 0u) << "no wait for a range nothing overlaps";

  LogCapture log;
  // The fence is reported as signalled once something waits on it, so the read below can finish
  // within the test.
  fakegl::signal_on_wait = true;
  EXPECT_EQ(gpu_read32(out_va), 0x0E1u);
  EXPECT_EQ(gpu_compute_state_for_test().waits, 1u);
  EXPECT_NE(log.text().find("for compute output at " + std::string("4010000 (4 bytes read)")), std::string::npos)
      << log.text();
}

// ---- Held writes ----

TEST_F(ComputeReadbackTest, HeldSignalsFollowTheOutputInTheirQueueOrder) {
  queue(out_va, {0xAB});
  // The first hold fences the collected output.
  gpu_syncpoint_increment(5);
  u32 sem = 0x11;
  // A result of 1 means the write was taken into the queue and the caller must not do it itself.
  EXPECT_EQ(gpu_hold_semaphore_write(sem_va, &sem, 4), 1);
  // Applied to the semaphore at release time, after the queued write: 0x11 + 5 gives the 0x16
  // expected below.
  EXPECT_EQ(gpu_hold_semaphore_reduce(sem_va, 5, 5, 0), 1);  // add 5
  gpu_hold_syncpoint_increments(6, 2);
  // Two increments of syncpoint 6 take a single slot, so four entries later produce three
  // increments.
  EXPECT_EQ(gpu_cs_held_count(), 4u);
  EXPECT_EQ(gpu_compute_status().held_writes, 4u) << "as other threads' reports see it";
  // Zero stands for nothing in flight, which is why SetUp starts the clock at 1000.
  EXPECT_NE(gpu_compute_status().in_flight_since_ns, 0u);
  EXPECT_TRUE(increments.empty());
  EXPECT_EQ(word_at(sem_va), 0u);

  fakegl::signalled = true;
  gpu_compute_readback_finish(0);
  ASSERT_EQ(increments.size(), 3u);
  EXPECT_EQ(increments[0].id, 5u);
  EXPECT_EQ(increments[0].output, 0xABu) << "released only once the output is in memory";
  EXPECT_EQ(increments[0].semaphore, 0u) << "before the semaphore write queued after it";
  for (int i : {1, 2}) {
    EXPECT_EQ(increments[i].id, 6u);
    EXPECT_EQ(increments[i].semaphore, 0x16u) << "after the write and the reduction";
  }
  EXPECT_EQ(gpu_cs_held_count(), 0u);
  EXPECT_EQ(gpu_compute_status().held_writes, 0u);
  EXPECT_EQ(gpu_compute_status().in_flight_since_ns, 0u);
}

// With no output pending there is nothing to wait behind. The semaphore calls return 0, leaving
// the write to the caller, and the increments run straight away.
TEST_F(ComputeReadbackTest, NothingInFlightMeansSignalsAtOnce) {
  u32 sem = 7;
  EXPECT_EQ(gpu_hold_semaphore_write(sem_va, &sem, 4), 0);
  EXPECT_EQ(gpu_hold_semaphore_reduce(sem_va, 5, 1, 0), 0);
  gpu_hold_syncpoint_increments(2, 3);
  EXPECT_EQ(increments.size(), 3u);
}

TEST_F(ComputeReadbackTest, SemaphoreWritesAbove16BytesAreNeverHeld) {
  // Output has to be in flight first, or even the 16-byte write would be turned down.
  queue(out_va, {1});
  gpu_compute_sync();
  u8 bytes[32] = {};
  EXPECT_EQ(gpu_hold_semaphore_write(sem_va, bytes, 16), 1);
  EXPECT_EQ(gpu_hold_semaphore_write(sem_va, bytes, 32), 0);
}

// All 64 slots are full, so the next hold must first wait for the fence. If it signals, the output
// is written, the queue empties in order and the new write is not held, as nothing is in flight
// any more. If it stays out, the 64 go without their data and the new write is held in the emptied
// queue.
TEST_F(ComputeReadbackTest, The65thHoldFinishesTheReadbackFirst) {
  struct Case {
    const char* name;
    bool fence_signals;
    i32 held_65th;
  };
  for (const Case& c : {Case{"the fence signals during the wait", true, 0},
                        Case{"the fence stays out for 4 s", false, 1}}) {
    SCOPED_TRACE(c.name);
    gpu_compute_dispatch_reset_for_test();
    fakegl::install();
    increments.clear();
    put_word(out_va, 0);
    LogCapture log;
    queue(out_va, {0xAB});
    gpu_compute_sync();
    for (u32 i = 0; i < held_write_slots; i++) gpu_hold_syncpoint_increments(9, 1);
    EXPECT_TRUE(increments.empty());
    fakegl::signal_on_wait = c.fence_signals;
    u32 sem = 1;
    EXPECT_EQ(gpu_hold_semaphore_write(sem_va, &sem, 4), c.held_65th);
    EXPECT_EQ(increments.size(), held_write_slots);
    // One wait serves the whole queue in either case; it is not repeated for each held entry.
    EXPECT_EQ(fakegl::waits_with_timeout, 1);
    EXPECT_EQ(word_at(out_va), c.fence_signals ? 0xABu : 0u);
    EXPECT_EQ(log.text().find("letting 64 held fence write(s) go") != std::string::npos, !c.fence_signals);
  }
}

TEST_F(ComputeReadbackTest, OffTheGpuThreadIncrementsGoAtOnce) {
  queue(out_va, {1});
  gpu_compute_sync();
  // The new thread has its own on_gpu of 0, so its increment passes the queue by although output
  // is in flight.
  std::thread guest([] { gpu_syncpoint_increment(4); });
  guest.join();
  ASSERT_EQ(increments.size(), 1u);
  EXPECT_EQ(gpu_cs_held_count(), 0u);
  u32 sem = 1;
  on_gpu = 0;
  EXPECT_EQ(gpu_hold_semaphore_write(sem_va, &sem, 4), 0);
}

// The switch affects semaphores alone. Both ways of incrementing a syncpoint still queue behind
// the output, one slot each.
TEST_F(ComputeReadbackTest, WithNoSemHoldOnlyIncrementsAreHeld) {
  setenv("ABL_NO_SEM_HOLD", "1", 1);
  queue(out_va, {1});
  gpu_compute_sync();
  u32 sem = 1;
  EXPECT_EQ(gpu_hold_semaphore_write(sem_va, &sem, 4), 0);
  EXPECT_EQ(gpu_hold_semaphore_reduce(sem_va, 5, 1, 0), 0);
  gpu_hold_syncpoint_increments(2, 1);
  gpu_syncpoint_increment(3);
  EXPECT_TRUE(increments.empty());
  EXPECT_EQ(gpu_cs_held_count(), 2u);
}

TEST_F(ComputeReadbackTest, TheWatchdogLetsHeldWritesGoAfter4sAndKeepsTheReadback) {
  LogCapture log;
  queue(out_va, {0xAB});
  gpu_compute_sync();  // fenced at 1000 ns
  gpu_hold_syncpoint_increments(8, 1);
  // One nanosecond short of the limit nothing may go; at exactly the limit the held signals are
  // released.
  clock_now = 1000 + readback_wait_ns - 1;
  gpu_cs_readback_timeout();
  EXPECT_TRUE(increments.empty());
  clock_now = 1000 + readback_wait_ns;
  gpu_cs_readback_timeout();
  ASSERT_EQ(increments.size(), 1u);
  EXPECT_EQ(increments[0].output, 0u) << "the data is still out";
  // The watchdog frees the waiting guests but does not give the set up, so a fence that signals
  // later still delivers the data.
  EXPECT_EQ(gpu_cs_readback_pending(), 1);
  EXPECT_NE(log.text().find("gpu: compute readback in flight for 4 s, letting 1 held fence write(s) go"),
            std::string::npos);
  fakegl::signalled = true;
  gpu_compute_readback_finish(0);
  EXPECT_EQ(word_at(out_va), 0xABu);
}

TEST_F(ComputeReadbackTest, FinishBeforeWaitOnlyOnTheGpuThread) {
  queue(out_va, {0xAB});
  gpu_compute_sync();
  fakegl::signal_on_wait = true;
  // The fence would signal if waited on, so memory staying at 0 shows that a call from another
  // thread does not wait at all.
  on_gpu = 0;
  gpu_compute_finish_before_wait();
  EXPECT_EQ(word_at(out_va), 0u);
  on_gpu = 1;
  gpu_compute_finish_before_wait();
  EXPECT_EQ(word_at(out_va), 0xABu);
}

// Guest threads wait on a syncpoint and read GPU memory (the pending flag,
// the overlap check) while the GPU thread holds increments and lets them go
// with the output.
TEST_F(ComputeReadbackTest, ThreadsWaitingOnHeldIncrements) {
  nvdrv_syncpoints_reset_for_test();
  // A null increment hook sends released increments to the real syncpoints, which the guest
  // threads below wait on.
  gpu_compute_set_hooks({.on_gpu_thread = [] { return on_gpu; }, .syncpoint_increment = nullptr,
                         .now_ns = [] { return clock_now; }});
  GpuRendererHooks hooks = {};
  hooks.compute_output_pending = gpu_compute_output_pending;
  hooks.compute_wait_overlap = gpu_compute_wait_overlap;
  gpu_set_renderer_hooks(hooks);
  constexpr u32 id = 12, rounds = 20;
  std::atomic<int> reached{0};
  std::vector<std::thread> guests;
  for (int t = 0; t < 3; t++)
    guests.emplace_back([&] {
      // Each thread waits for every value from 1 to 20 in turn. A wait that runs out of time is
      // retried after a read, so reads overlap with the GPU thread's queueing and release.
      for (u32 r = 1; r <= rounds; r++) {
        // A guest's read beside the output passes the overlap check without waiting.
        while (!nvdrv_syncpoint_wait(id, r, 10'000'000)) (void)gpu_read32(out_va + 0x100);
        reached++;
      }
    });
  for (u32 r = 1; r <= rounds; r++) {
    // One full round: output queued, fenced, a signal held behind it, then both let go. The
    // syncpoint gains one per round, so value r is reached after the output of round r was
    // written.
    queue(out_va, {r});
    gpu_compute_sync();
    gpu_hold_syncpoint_increments(id, 1);
    fakegl::signalled = true;
    gpu_compute_readback_finish(0);
  }
  // Joined before the checks and before the syncpoints are reset, since the threads use both the
  // counter and the syncpoint.
  for (std::thread& g : guests) g.join();
  EXPECT_EQ(reached.load(), 3 * static_cast<int>(rounds));
  EXPECT_EQ(word_at(out_va), rounds);
  nvdrv_syncpoints_reset_for_test();
}

}  // namespace
