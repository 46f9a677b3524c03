// The work queue and the handling of each kind of item, without OpenGL: the
// GPU thread's collaborators are fakes that write what they were asked into
// one trace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "gpu/gpu.h"
#include "gpu/syncpoints.h"
#include "host/host.h"
#include "renderer/cache/surface.h"
#include "renderer/gpu_thread.h"
#include "renderer/present/present.h"
#include "support/log_capture.h"

namespace {

// Drives the producers of the GPU work queue and the handling of popped items, and checks the
// order of the lines that fake collaborators append to trace. A test pushes through the gpu_queue_
// functions and then either drains on its own thread, which makes the order certain, or leaves the
// popping to a Consumer thread. The fakes are lambdas without captures, so they share their state
// with the tests through these globals; once a Consumer runs, trace may be read only under
// trace_lock. The queue and its counters outlive a test, so the fixture resets them before and
// after.
std::mutex trace_lock;
std::vector<std::string> trace;
// Atomic because a producer sets it while another thread may be processing items.
std::atomic<u64> fake_clock{1000};
// The answer of the faked syncpoint wait; 0 plays a fence that timed out.
i32 fence_arrives = 1;
u64 next_hash = 0;

void note(const std::string& line) {
  std::lock_guard<std::mutex> guard(trace_lock);
  trace.push_back(line);
}

GpuThreadOps fake_ops() {
  GpuThreadOps o = {};
  // Never brings up a renderer; the tests set the started and active states directly.
  o.startup = [] { return 0; };
  o.splash = [](double) { note("splash"); };
  o.process_gpfifo = [](const u64* entries, u32 count, u32 key) {
    std::string line = "gpfifo key " + std::to_string(key) + ":";
    for (u32 i = 0; i < count; i++) line += " " + std::to_string(entries[i]);
    note(line);
  };
  o.syncpoint_wait = [](u32 id, u32 threshold, i64 timeout) {
    note("wait " + std::to_string(id) + " >= " + std::to_string(threshold) + " for " + std::to_string(timeout));
    return fence_arrives;
  };
  o.compute_sync = [] { note("compute sync"); };
  o.hold_increments = [](u32 syncpoint, u32 increments) {
    note("increments " + std::to_string(syncpoint) + " x" + std::to_string(increments));
  };
  o.present = [](u64 address, u32 w, u32 h) {
    note("present " + std::to_string(address) + " " + std::to_string(w) + "x" + std::to_string(h));
    // Just 0x1000 counts as a render target. For another address the 0 sends the frame on to
    // convert_frame.
    return address == 0x1000 ? 1 : 0;
  };
  o.present_cpu_image = [](const void* pixels, u32 w, u32 h) {
    note("cpu image " + std::to_string(w) + "x" + std::to_string(h) + " first " +
         std::to_string(static_cast<const u32*>(pixels)[0]));
  };
  o.convert_frame = [](u64 address, u32 w, u32 h, u32 stride, u32 layout, u32 block_height, u32 format, u32* out) {
    note("convert " + std::to_string(address) + " " + std::to_string(w) + "x" + std::to_string(h) + " stride " +
         std::to_string(stride) + " layout " + std::to_string(layout) + " bh " + std::to_string(block_height) +
         " format " + std::to_string(format));
    // Marks the converted picture, so that its later presentation can be recognised by a first
    // pixel of 77.
    out[0] = 77;
  };
  o.present_hash = [](const char* name) {
    note(std::string("hash ") + (name ? name : "(null)"));
    return next_hash;
  };
  o.dump_render_targets = [] { note("dump"); };
  o.clock_now = [] { return fake_clock.load(); };
  return o;
}

class GpuQueue : public testing::Test {
 protected:
  void SetUp() override {
    gpu_thread_reset_for_test();
    gpu_thread_set_ops(fake_ops());
    gpu_thread_set_state_for_test(1, 1);
    trace.clear();
    fence_arrives = 1;
    fake_clock = 1000;
    saved_skip = settings.frame_skip;
    saved_limit = settings.fps_limit;
  }
  // Drains while the fakes are still in place: processing a left-over item frees its copies
  // without touching a real renderer.
  void TearDown() override {
    settings.frame_skip = saved_skip;
    settings.fps_limit = saved_limit;
    drain();
    gpu_thread_reset_for_test();
  }

  // Takes and processes every waiting item as the GPU thread would.
  static int drain() {
    int n = 0;
    GpuWorkItem item;
    // A time-out of 0 makes the pop return at once when the ring is empty, which ends the loop.
    while (gpu_queue_pop(&item, 0)) {
      gpu_work_process(item);
      n++;
    }
    return n;
  }

  static GpuWorkItem of_kind(u32 kind) {
    GpuWorkItem item{};
    // The rest of the item stays zero, so there are no entries or pixels to free.
    item.kind = kind;
    return item;
  }

  i32 saved_skip = 0, saved_limit = 0;
};

TEST_F(GpuQueue, HoldsAt1023AndThe1024thPushWaitsForAPop) {
  for (int i = 0; i < 1023; i++) ASSERT_EQ(gpu_queue_push(of_kind(4)), 1);
  std::atomic<bool> pushed{false};
  std::thread late([&] {
    // A kind of its own lets the late item be told from the 1023 already waiting.
    GpuWorkItem item = of_kind(6);
    gpu_queue_push(item);
    pushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed.load()) << "a 1024th item went into the ring";
  GpuWorkItem item;
  // Frees one slot, which is what the blocked push waits for; joining before this would hang.
  ASSERT_EQ(gpu_queue_pop(&item, 0), 1);
  EXPECT_EQ(item.kind, 4u);
  late.join();
  EXPECT_TRUE(pushed.load());
  // 1022 of the first ones and the late one.
  int kinds[7] = {};
  while (gpu_queue_pop(&item, 0)) kinds[item.kind]++;
  EXPECT_EQ(kinds[4], 1022);
  EXPECT_EQ(kinds[6], 1);
}

TEST_F(GpuQueue, APopWithNothingQueuedTimesOut) {
  GpuWorkItem item;
  const u64 start = host_time_ns();
  EXPECT_EQ(gpu_queue_pop(&item, 3'000'000), 0);
  EXPECT_GE(host_time_ns() - start, 3'000'000u);
  // A pushed item is taken at once, whatever the time-out.
  gpu_queue_push(of_kind(4));
  // The time-out is a whole minute, so a pop that slept before looking at the ring would be plain
  // to see.
  EXPECT_EQ(gpu_queue_pop(&item, 60'000'000'000ull), 1);
}

TEST_F(GpuQueue, Kinds4And6OnlyCountBusyTime) {
  GpuWorkItem four = of_kind(4), six = of_kind(6);
  gpu_work_process(four);
  gpu_work_process(six);
  EXPECT_TRUE(trace.empty());
  // These kinds are neither frames nor submits, so both counters must stay where they were.
  EXPECT_EQ(surface_table.frame_counter, 0u);
  EXPECT_EQ(submit_counter.load(), 0u);
  u64 since = 0;
  EXPECT_STREQ(gpu_thread_activity(&since), "presenting");  // what the last item was
  EXPECT_LE(since, host_time_ns());
}

TEST_F(GpuQueue, ASubmitCopiesItsEntriesAndRunsThemBeforeComputeSyncAndTheIncrements) {
  u64 entries[3] = {11, 22, 33};
  ASSERT_EQ(gpu_queue_submit(entries, 3, 7, 2, 9, 40), 1);
  entries[0] = 99;  // the caller may reuse its entries at once
  EXPECT_EQ(drain(), 1);
  // The fence comes first, because the entries may depend on it. The increments come last, since
  // they tell waiters that the work is done.
  const std::vector<std::string> expected = {"wait 9 >= 40 for 2000000000", "gpfifo key 7: 11 22 33", "compute sync",
                                             "increments 7 x2"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(submit_counter.load(), 1u);
}

TEST_F(GpuQueue, ASubmitWithoutAFenceDoesNotWait) {
  const u64 entry = 5;
  // A fence id of -1 means none, so the trace has no wait line.
  ASSERT_EQ(gpu_queue_submit(&entry, 1, 3, 1, -1, 0), 1);
  drain();
  const std::vector<std::string> expected = {"gpfifo key 3: 5", "compute sync", "increments 3 x1"};
  EXPECT_EQ(trace, expected);
}

TEST_F(GpuQueue, AFenceThatNeverComesRunsTheSubmitAnywayAndIsLoggedSixTimes) {
  fence_arrives = 0;
  LogCapture log;
  const u64 entry = 1;
  // The thresholds run from 100 to 107, so the six logged ones end at 105 and 106 is the first
  // silent one.
  for (u32 i = 0; i < 8; i++) ASSERT_EQ(gpu_queue_submit(&entry, 1, 4, 1, 30, 100 + i), 1);
  EXPECT_EQ(drain(), 8);
  int runs = 0;
  // rfind with position 0 matches only at the start of the line.
  for (const std::string& line : trace) runs += line.rfind("gpfifo", 0) == 0;
  EXPECT_EQ(runs, 8);
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("gpu: submit fence "); at != std::string::npos;
       at = text.find("gpu: submit fence ", at + 1))
    lines++;
  EXPECT_EQ(lines, 6u) << text;
  EXPECT_NE(text.find("gpu: submit fence 30 >= 105 never came (2 s), running it anyway\n"), std::string::npos);
  EXPECT_EQ(text.find(">= 106 never came"), std::string::npos);
}

TEST_F(GpuQueue, TheTimeBaseIsTheFirstSubmitOfEachFrame) {
  const u64 entry = 0;
  const auto submit_at = [&](u64 stamp) {
    fake_clock = stamp;
    gpu_queue_submit(&entry, 1, 1, 0, -1, 0);
    drain();
  };
  const auto time_base = [] { return gpu_counters.time_base.load(); };
  submit_at(500);
  EXPECT_EQ(time_base(), 500u);
  submit_at(600);
  EXPECT_EQ(time_base(), 500u);
  u32 pixel = 0;
  // A frame item ends the frame, so the next submit, at 700, becomes the new base. The submit at
  // 600 came in the same frame as 500 and left it alone.
  gpu_queue_cpu_image(&pixel, 1, 1, 1);
  drain();
  submit_at(700);
  EXPECT_EQ(time_base(), 700u);
  submit_at(800);
  EXPECT_EQ(time_base(), 700u);
}

TEST_F(GpuQueue, FrameSkippingFollowsTheFpsSettings) {
  struct Case {
    i32 frame_skip;  // from fps_target
    i32 fps_limit;
    const char* shown;  // of eight frame items
  };
  // A skip of n shows one frame in n + 1. A limit of 30 alone acts like a skip of 1, and it adds
  // nothing to a skip of 2.
  const Case cases[] = {
      {0, 1, "11111111"},
      {1, 1, "10101010"},  // fps_target 30
      {0, 30, "10101010"},  // fps_limit 30 with fps_target 60
      {2, 1, "10010010"},  // fps_target 20
      {2, 30, "10010010"},
  };
  for (const Case& c : cases) {
    // The place in the skip pattern carries over between frames, so each case starts afresh.
    gpu_thread_reset_for_test();
    gpu_thread_set_ops(fake_ops());
    gpu_thread_set_state_for_test(1, 1);
    trace.clear();
    settings.frame_skip = c.frame_skip;
    settings.fps_limit = c.fps_limit;
    std::string shown;
    for (u32 i = 0; i < 8; i++) {
      const u32 pixel = i;
      gpu_queue_cpu_image(&pixel, 1, 1, 1);
      GpuWorkItem item;
      ASSERT_EQ(gpu_queue_pop(&item, 0), 1);
      // Presenting adds a line to the trace and skipping adds none, so its growth tells the two
      // apart.
      const size_t before = trace.size();
      gpu_work_process(item);
      // Shown or skipped, the item's copy is gone.
      EXPECT_EQ(item.pixels, nullptr);
      shown += trace.size() > before ? '1' : '0';
    }
    EXPECT_EQ(shown, c.shown) << "frame_skip " << c.frame_skip << ", fps_limit " << c.fps_limit;
    // Skipped frames count as well.
    EXPECT_EQ(surface_table.frame_counter, 8u);
  }
}

TEST_F(GpuQueue, AFrameBufferNoRenderTargetHoldsIsConvertedWithItsLayoutWord) {
  fake_clock = 4242;
  gpu_queue_framebuffer(0x2000, 3, 2, 64, 1, 4, 5);  // not a render target
  gpu_queue_framebuffer(0x1000, 8, 8, 32, 0, 0, 1);  // a render target
  EXPECT_EQ(drain(), 2);
  // Address 0x2000 is 8192: present refuses it, so the frame is converted and shown as a CPU
  // image. Address 0x1000 is 4096 and needs no more than the present.
  const std::vector<std::string> expected = {
      "present 8192 3x2", "convert 8192 3x2 stride 64 layout 1 bh 4 format 5", "cpu image 3x2 first 77",
      "present 4096 8x8"};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(presented_stamp, 4242u);
  EXPECT_EQ(surface_table.frame_counter, 2u);
}

TEST_F(GpuQueue, ACpuImageIsCopiedRowByRowAtItsStride) {
  // The stride of 4 counts pixels, and the 0xEE columns must be missing from the packed copy.
  const u32 rows[2][4] = {{1, 2, 0xEE, 0xEE}, {3, 4, 0xEE, 0xEE}};
  gpu_queue_cpu_image(rows, 2, 2, 4);
  GpuWorkItem item;
  ASSERT_EQ(gpu_queue_pop(&item, 0), 1);
  ASSERT_NE(item.pixels, nullptr);
  u32 packed[4];
  std::memcpy(packed, item.pixels, sizeof packed);
  EXPECT_EQ(packed[0], 1u);
  EXPECT_EQ(packed[1], 2u);
  EXPECT_EQ(packed[2], 3u);
  EXPECT_EQ(packed[3], 4u);
  // Processing frees the copy that the pop handed over.
  gpu_work_process(item);
}

TEST_F(GpuQueue, ADumpRunsOnTheGpuThreadsSide) {
  gpu_queue_rt_dump();
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(trace, std::vector<std::string>{"dump"});
}

TEST_F(GpuQueue, WithoutARendererProducersRefuseAndNothingWaits) {
  for (const i32 started : {0, 1}) {
    gpu_thread_set_state_for_test(started, 0);
    const u64 entry = 1;
    EXPECT_EQ(gpu_queue_submit(&entry, 1, 1, 1, -1, 0), 0);
    const u64 start = host_time_ns();
    EXPECT_EQ(gpu_queue_capture("shot"), 0u);
    // A capture normally waits for its hash. With nobody to take the item it has to return 0 and
    // not hang.
    EXPECT_LT(host_time_ns() - start, 1'000'000'000u);
    u32 pixel = 0;
    gpu_queue_cpu_image(&pixel, 1, 1, 1);
    gpu_queue_rt_dump();
    GpuWorkItem item;
    EXPECT_EQ(gpu_queue_pop(&item, 0), 0);
  }
  // After a failed start-up even a push that did not ask is refused, and
  // frees the item's copies (a leak or a double free shows under ASan).
  gpu_thread_set_state_for_test(1, 0);
  // More pushes than the 1023 places in the ring, so items that were kept would in the end block
  // the loop.
  for (int i = 0; i < 1100; i++) {
    GpuWorkItem item = of_kind(gpu_work_cpu_image);
    // The queue owns both blocks as soon as it is given the item, even when it refuses it, so the
    // test does not free them.
    item.pixels = static_cast<u8*>(std::malloc(16));
    item.entries = static_cast<u64*>(std::malloc(16));
    ASSERT_EQ(gpu_queue_push(item), 0);
  }
  gpu_queue_framebuffer(0x1000, 1, 1, 4, 0, 0, 1);
  GpuWorkItem item;
  EXPECT_EQ(gpu_queue_pop(&item, 0), 0);
}

TEST_F(GpuQueue, ARecordingStopWithoutARecordingReturnsAtOnce) {
  const u64 start = host_time_ns();
  gpu_recording_stop_wait();
  EXPECT_LT(host_time_ns() - start, 5'000'000u);
  GpuWorkItem item;
  EXPECT_EQ(gpu_queue_pop(&item, 0), 0);
}

// ---- With a GPU thread of their own ----

// Takes items as the GPU thread does until told to stop.
class Consumer {
 public:
  Consumer()
      : thread_([this] {
          // Marks this thread as the GPU thread for code that asks.
          gpu_thread_flag = 1;
          while (!stop_.load()) {
            GpuWorkItem item;
            // Waits 1 ms at most, so a stop request is soon noticed. Items still queued at that
            // point are left to the drain in TearDown.
            if (gpu_queue_pop(&item, 1'000'000)) gpu_work_process(item);
          }
        }) {}
  ~Consumer() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_, so it is initialised before the new thread first reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(GpuQueue, CaptureSequencesCompareAcrossTheWrap) {
  // Three captures carry the 32-bit sequence past its top value to 0, where a plain greater-than
  // test would misjudge which one is done.
  gpu_capture_set_sequence_for_test(0xFFFFFFFE);
  Consumer gpu;
  for (u64 hash : {0x11ull, 0x22ull, 0x33ull}) {
    // Written without a lock: the capture returns only once its hash is there, so the previous
    // item no longer reads it.
    next_hash = hash;
    EXPECT_EQ(gpu_queue_capture(hash == 0x22 ? "shot" : nullptr), hash);
  }
  std::lock_guard<std::mutex> guard(trace_lock);
  const std::vector<std::string> expected = {"hash (null)", "hash shot", "hash (null)"};
  EXPECT_EQ(trace, expected);
}

TEST_F(GpuQueue, SeveralProducersKeepTheirOwnOrder) {
  constexpr int producers = 4, per_producer = 400;
  Consumer gpu;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; p++) {
    // The key carries the producer's number and the entry its running index, which is how the
    // trace can be sorted out afterwards.
    threads.emplace_back([p] {
      for (u64 i = 0; i < per_producer; i++) {
        const u64 entry = i;
        while (!gpu_queue_submit(&entry, 1, static_cast<u32>(p), 0, -1, 0)) {
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const u64 start = host_time_ns();
  // The joins show only that the submits were queued. The counter shows that they ran, with 20
  // seconds as the limit.
  while (submit_counter.load() < producers * per_producer && host_time_ns() - start < 20'000'000'000ull)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(submit_counter.load(), static_cast<u32>(producers * per_producer));
  std::lock_guard<std::mutex> guard(trace_lock);
  int next[producers] = {};
  for (const std::string& line : trace) {
    if (line.rfind("gpfifo key ", 0) != 0) continue;
    // Skips the 11 characters of the prefix to reach the producer's number; the index follows the
    // colon.
    const int p = std::atoi(line.c_str() + 11);
    const int i = std::atoi(line.c_str() + line.find(':') + 1);
    // Lines of different producers may interleave, but each producer's own indices must rise by
    // one.
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
  }
  for (int p = 0; p < producers; p++) EXPECT_EQ(next[p], per_producer);
}

}  // namespace

namespace {

// The command processor's submit reaches the GPU thread through the hook
// start-up fills, and the fence moves once the thread ran it.
TEST_F(GpuQueue, TheCommandProcessorsSubmitRunsOnTheGpuThread) {
  // Uses the real operations, because the fakes would note the increments and not move the
  // syncpoint.
  gpu_thread_set_ops(gpu_thread_default_ops());
  gpu_init();
  GpuRendererHooks hooks = {};
  hooks.renderer_active = [] { return gpu_renderer_active.load(); };
  hooks.queue_submit = gpu_queue_submit;
  gpu_set_renderer_hooks(hooks);
  // Syncpoints are process-wide, so the test waits for a value relative to this one.
  const u32 before = nvdrv_syncpoint_read(21);
  {
    Consumer gpu;
    // A submit without entries still carries its two increments, enough to show that the item went
    // through the queue.
    gpu_submit(nullptr, 0, 21, 2, -1, 0);
    EXPECT_EQ(nvdrv_syncpoint_wait(21, before + 2, 10'000'000'000), 1);
  }
  EXPECT_EQ(submit_counter.load(), 1u);
  gpu_set_renderer_hooks({});
}

}  // namespace
