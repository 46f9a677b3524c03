// Write tracking's stamps with a scripted write-watch scan, since the system
// here has none; and the real platform, where tracking turns off unheard.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "renderer/cache/write_tracking.h"
#include "support/log_capture.h"

namespace {

// Atomic because the threaded test reads the number from writer threads, through the hook, while
// the main thread counts it up. TearDown takes the pointer away from the tracker again.
std::atomic<u32> submits{0};
i32 enabled = 1;
i32 scan_answer = 0;
// Emptied by each scan, so a page is reported once, like a watch that resets as it is read.
std::vector<u64> scanned;  // what the next scan reports written
int scans = 0;

// Stands in for the platform's scan: it reports each queued address through the callback and
// returns scan_answer, where anything but 0 is a failure. The tracker must ask about the whole
// tracked space each time.
i32 fake_scan(void*, u64 size, HostWrittenPageFn callback) {
  scans++;
  EXPECT_EQ(size, write_tracking_space);
  for (u64 g : scanned) callback(g);
  scanned.clear();
  return scan_answer;
}

class WriteTrackingTest : public testing::Test {
 protected:
  void SetUp() override {
    gpu_write_tracking_reset_for_test();
    submits = 0;
    enabled = 1;
    scan_answer = 0;
    scans = 0;
    scanned.clear();
    gpu_write_tracking_set_submit_counter(&submits);
  }
  void TearDown() override {
    gpu_write_tracking_reset_for_test();
    gpu_write_tracking_set_submit_counter(nullptr);
  }
  // The count goes up before the step, so the pages found by that step are stamped with the number
  // of the submit that has just begun.
  static void submit() {
    submits++;
    gpu_write_tracking_step();
  }
};

// No source is set here, so the platform's own answer applies. The stamp table and the hook both
// stay null, which is why a writer must not call the hook before tracking is active.
TEST_F(WriteTrackingTest, OnThisPlatformItTurnsOffAtTheFirstSubmitWithoutALine) {
  LogCapture log;
  submit();
  EXPECT_EQ(write_tracking.state, 0);
  EXPECT_EQ(gpu_write_tracking_active(), 0);
  EXPECT_EQ(write_tracking.page_stamps, nullptr);
  EXPECT_EQ(write_tracking_page_written, nullptr);
  submit();
  EXPECT_EQ(write_tracking.state, 0);
  EXPECT_EQ(log.text(), "");
}

TEST_F(WriteTrackingTest, ScannedPagesTakeTheSubmitAndTheRuntimesWritesTheNextOne) {
  gpu_write_tracking_set_source({&enabled, fake_scan});
  LogCapture log;
  // Addresses anywhere in a 64 KiB page mark that page: 0x2FFFF is the last byte of page 2.
  scanned = {0x10000, 0x2FFFF};
  submit();  // submit 1
  ASSERT_EQ(write_tracking.state, 1);
  EXPECT_EQ(occurrences(log.text(), "gpu: write tracking active (unchanged buffers are not re-read)\n"), 1);
  ASSERT_EQ(write_tracking_page_written, gpu_write_track_mark_written);
  EXPECT_EQ(write_tracking.page_stamps[1].load(), 1u);
  EXPECT_EQ(write_tracking.page_stamps[2].load(), 1u);
  EXPECT_EQ(write_tracking.page_stamps[0].load(), 0u);
  // A validation in submit 1 records 1: the scan's pages are not later,
  // the runtime's write in the same submit is.
  EXPECT_EQ(gpu_pages_written_since(0x10000, 0x20000, 1), 0);
  write_tracking_page_written(0x38000);
  EXPECT_EQ(write_tracking.page_stamps[3].load(), 2u);
  // The range covers pages 1 and 2 only, so the new stamp on page 3 does not count.
  EXPECT_EQ(gpu_pages_written_since(0x10000, 0x20000, 1), 0);
  EXPECT_EQ(gpu_pages_written_since(0x10000, 0x28001, 1), 1) << "one byte into page 3";
  // Asked since 0, the scan's own stamps of 1 are already later.
  EXPECT_EQ(gpu_pages_written_since(0x10000, 0x28000, 0), 1);
  scanned = {0x40000};
  submit();  // submit 2
  EXPECT_EQ(scans, 2);
  // Only a stamp strictly greater than the given submit counts. Page 4 now holds 2, so it is
  // written since 1 but not since 2.
  EXPECT_EQ(gpu_pages_written_since(0x40000, 1, 1), 1);
  EXPECT_EQ(gpu_pages_written_since(0x40000, 1, 2), 0);
  EXPECT_EQ(gpu_pages_written_since(0x40000, 0, 0), 0) << "an empty range";
}

TEST_F(WriteTrackingTest, TheRangeStopsAt128GiB) {
  gpu_write_tracking_set_source({&enabled, fake_scan});
  submit();
  const u64 last_page = write_tracking_space - 0x10000;
  scanned = {last_page + 0xFFFF, write_tracking_space, ~0ull};  // the two past the end are ignored
  submit();
  EXPECT_EQ(write_tracking.page_stamps[write_tracking_pages - 1].load(), 2u);
  EXPECT_EQ(gpu_pages_written_since(last_page, 0x10000, 1), 1);
  // Adding this size to the address would wrap to just below the start. The range must instead be
  // cut at the end of the space, so that it still takes in the last page with its stamp of 2.
  EXPECT_EQ(gpu_pages_written_since(last_page - 0x10000, ~0ull, 1), 1) << "a size that would wrap";
  EXPECT_EQ(gpu_pages_written_since(last_page - 0x10000, 0x10000, 1), 0);
  EXPECT_EQ(gpu_pages_written_since(write_tracking_space, 0x10000, 0), 0) << "wholly past the end";
  EXPECT_EQ(gpu_pages_written_since(~0ull - 4, 100, 0), 0);
  // There is no value to check: the call must return without touching memory behind the last
  // stamp.
  gpu_write_track_mark_written(write_tracking_space);  // ignored, not past the table
}

TEST_F(WriteTrackingTest, AFailedScanTurnsItOffForGood) {
  gpu_write_tracking_set_source({&enabled, fake_scan});
  submit();
  ASSERT_EQ(write_tracking.state, 1);
  scan_answer = -1;
  LogCapture log;
  submit();
  EXPECT_EQ(write_tracking.state, 0);
  EXPECT_EQ(occurrences(log.text(), "gpu: write watch not available\n"), 1);
  // The scan would work again now, but the count stays at 2 below, as a tracker that has been
  // turned off does not try it a third time.
  scan_answer = 0;
  submit();
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(gpu_write_tracking_active(), 0);
}

// Guest threads stamp through the hook while the GPU thread scans and asks:
// every stamp a writer made before a submit is seen after it.
TEST_F(WriteTrackingTest, HookFromManyThreadsWhileTheGpuThreadScansAndAsks) {
  gpu_write_tracking_set_source({&enabled, fake_scan});
  // Tracking has to be active before the writers start, since they call the hook without a null
  // check. It also makes 2 the lowest stamp they can leave: submit 1 plus one.
  submit();
  ASSERT_EQ(write_tracking.state, 1);
  std::atomic<bool> stop{false};
  std::atomic<u32> rounds{0};  // writers through all their pages at least once
  std::vector<std::thread> writers;
  for (u32 t = 0; t < 4; t++)
    writers.emplace_back([t, &stop, &rounds] {
      for (u64 i = 0; !stop.load(std::memory_order_relaxed); i++) {
        // Each writer has 64 pages to itself, thread t from page t * 64 on, so the four cover
        // pages 0 to 255.
        write_tracking_page_written((t * 64 + i % 64) << write_tracking_page_shift);
        if (i == 63) rounds++;
      }
    });
  const u64 range = 256u << write_tracking_page_shift;
  // On a busy machine 2000 rounds can pass before some writer has run, so the loop goes on,
  // yielding, until all four have been through their pages.
  for (int i = 0; i < 2000 || rounds.load() < 4; i++) {
    submit();
    // The answer depends on timing and is not checked; the call is here to read the stamps while
    // they are being written.
    gpu_pages_written_since(0, range, submits.load() - 1);
    if (i >= 2000) std::this_thread::yield();
  }
  stop = true;
  // The joins come before any further ASSERT, since leaving the test with a joinable thread would
  // end the process. After them the stamps no longer change.
  for (std::thread& w : writers) w.join();
  const u32 now = submits.load();
  for (u32 page = 0; page < 256; page++) {
    const u32 stamp = write_tracking.page_stamps[page].load();
    ASSERT_GE(stamp, 2u) << page;
    // A writer stamps the current submit plus one, so nothing can be later than now + 1.
    ASSERT_LE(stamp, now + 1) << page;
  }
  EXPECT_EQ(gpu_pages_written_since(0, range, 1), 1);
  EXPECT_EQ(gpu_pages_written_since(0, range, now + 1), 0);
}

}  // namespace
