// Frame pacing, the vsync event and the virtual-time estimate on a fake
// clock: sleeps move the fake host time, so nothing here waits.
#include <cmath>

#include "core/guest_clock.h"
#include "services/vi/vi_fixture.h"

namespace {

struct FakeTime {
  static inline u64 host = 0;   // what vi's platform reads
  static inline u64 guest = 0;  // the guest clock's source
  static inline bool guest_follows_host = true;
  static inline u64 cpu = 0;
  static inline u64 gpu = 0;
  static inline std::vector<i64> sleeps;
  static inline i32 recording = 0;

  static u64 host_now() { return host; }
  static u64 guest_source() { return guest_follows_host ? host : guest; }
  static void sleep(i64 ns) {
    sleeps.push_back(ns);
    host += ns > 0 ? static_cast<u64>(ns) : 0;
  }
  static u64 thread_cpu() { return cpu; }
};

constexpr u64 start_ns = 1000000000;
constexpr u64 ms = 1000000;

}  // namespace

class ViPacing : public ViTest {
 protected:
  void SetUp() override {
    ViTest::SetUp();
    FakeTime::host = 0;  // the guest clock's origin, a second before the test starts
    FakeTime::guest_follows_host = true;
    FakeTime::cpu = FakeTime::gpu = 0;
    FakeTime::sleeps.clear();
    FakeTime::recording = 0;
    clock_reset_for_test(FakeTime::guest_source);
    clock_start_ns();
    FakeTime::host = FakeTime::guest = start_ns;
    vi_set_platform({FakeTime::host_now, FakeTime::sleep, FakeTime::thread_cpu, FenceWaits::wait});
    // The renderer takes the frames, so presents only pace.
    vi_set_hooks({.nvmap_memory = [](u32, u64* size) -> u64 {
                    *size = 0x400000;
                    return 0x40000000;
                  },
                  .renderer_active = [] { return 1; },
                  .recording_active = [] { return FakeTime::recording; },
                  .gpu_busy_time = [] { return FakeTime::gpu; },
                  .queue_framebuffer = [](u64, u32, u32, u32, u32, u32, u32) {},
                  .present_frame = nullptr});
    saved_fps = settings.fps_limit;
    saved_recording_fps = settings.recording_fps;
    settings.fps_limit = 1;  // the default: 60 frames a second
  }
  void TearDown() override {
    settings.fps_limit = saved_fps;
    settings.recording_fps = saved_recording_fps;
    clock_reset_for_test(host_time_ns);
    ViTest::TearDown();
  }
  static void present() { vi_present(1, 0, 1280, 720, 5120, 3, 4, 1); }

  i32 saved_fps = 0, saved_recording_fps = 0;
};

TEST(ViFrameInterval, FromTheFrameLimit) {
  const struct {
    i32 fps;
    u64 interval;
  } cases[] = {{144, 6944444}, {30, 16666667}, {1, 16666667}, {300, 16666667}, {0, 16666667},
               {60, 16666666}, {240, 4166666}, {59, 16666667}, {-5, 16666667}};
  for (const auto& c : cases) EXPECT_EQ(vi_frame_interval(c.fps), c.interval) << c.fps;
}

TEST_F(ViPacing, PresentsThreeMillisecondsApartKeepTheSchedule) {
  present();
  EXPECT_TRUE(FakeTime::sleeps.empty()) << "the first present does not wait";
  FakeTime::host += 3 * ms;
  present();
  ASSERT_EQ(FakeTime::sleeps.size(), 1u);
  EXPECT_EQ(FakeTime::sleeps[0], static_cast<i64>(16666667 - 3 * ms));
  EXPECT_EQ(FakeTime::host, start_ns + 16666667);
  // The stored time is the target, so a late sleep does not shift the cadence.
  FakeTime::host += 5 * ms;
  present();
  EXPECT_EQ(FakeTime::host, start_ns + 2 * 16666667);
  EXPECT_EQ(present_count, 3u);
}

TEST_F(ViPacing, APresentMoreThanTwoIntervalsLateRestartsTheSchedule) {
  present();
  FakeTime::host += 50 * ms;
  present();
  EXPECT_TRUE(FakeTime::sleeps.empty());
  FakeTime::host += 1 * ms;
  present();
  ASSERT_EQ(FakeTime::sleeps.size(), 1u);
  EXPECT_EQ(FakeTime::host, start_ns + 50 * ms + 16666667) << "paced from the late present's own time";
}

TEST_F(ViPacing, FrameLimitZeroPacesOnlyWhileRecording) {
  settings.fps_limit = 0;
  for (int i = 0; i < 5; i++) present();
  EXPECT_TRUE(FakeTime::sleeps.empty());
  FakeTime::recording = 1;
  present();
  present();
  EXPECT_EQ(FakeTime::sleeps.size(), 1u);
  settings.fps_limit = 144;
  FakeTime::recording = 0;
  const u64 before = FakeTime::host;
  present();
  EXPECT_EQ(FakeTime::host, before + 6944444);
}

TEST_F(ViPacing, AFrozenVirtualClockHoldsAPresentForAboutOneSecond) {
  FakeTime::guest = start_ns + 5 * ms;
  FakeTime::guest_follows_host = false;
  clock_virtual_enable(1);
  ASSERT_EQ(clock_virtual_on(), 1);
  present();
  FakeTime::host += 1 * ms;
  const u64 before = FakeTime::host;
  present();
  EXPECT_GE(FakeTime::host - before, 1000 * ms);
  EXPECT_LE(FakeTime::host - before, 1001 * ms);
  for (const i64 s : FakeTime::sleeps) ASSERT_EQ(s, 500000);
  clock_virtual_enable(0);
}

TEST_F(ViPacing, AVirtualClockThatRunsReleasesThePresentAtItsTarget) {
  clock_virtual_enable(1);
  present();
  FakeTime::host += 2 * ms;
  present();
  // The guest clock (scale 1 with no measured work) reaches the target in
  // half-millisecond polls.
  EXPECT_GE(FakeTime::host, start_ns + 16666667);
  EXPECT_LT(FakeTime::host, start_ns + 16666667 + 500000);
  clock_virtual_enable(0);
}

TEST_F(ViPacing, TheWorkEstimateRisesFastAndFallsSlowly) {
  clock_virtual_enable(0);  // the segments exist, virtual time off
  time_update_scale();      // the first update only takes its baseline
  EXPECT_EQ(guest_clock.work_estimate_ns, 0.0);
  FakeTime::host += 20 * ms;
  FakeTime::cpu += 10 * ms;
  time_update_scale();
  EXPECT_DOUBLE_EQ(guest_clock.work_estimate_ns, 10.0 * ms);
  FakeTime::host += 20 * ms;
  FakeTime::cpu += 5 * ms;
  FakeTime::gpu += 2 * ms;  // the larger of GPU and CPU work counts
  time_update_scale();
  EXPECT_NEAR(guest_clock.work_estimate_ns, 9.6 * ms, 1.0);
  EXPECT_EQ(guest_clock.scale, 1.0) << "real time without virtual time";
  FakeTime::host += 20 * ms;
  FakeTime::gpu += 5000 * ms;
  time_update_scale();
  EXPECT_DOUBLE_EQ(guest_clock.work_estimate_ns, 2000.0 * ms) << "capped at 2 s";
}

TEST_F(ViPacing, VirtualTimeScalesToTheRecordingFrameRate) {
  settings.recording_fps = 60;
  clock_virtual_enable(1);
  time_update_scale();
  FakeTime::host += 30 * ms;
  FakeTime::gpu += 20 * ms;
  time_update_scale();
  EXPECT_NEAR(guest_clock.scale, 0.6667, 0.0001);
  // Work far beyond the frame keeps the floor; none at all, the ceiling.
  FakeTime::host += 30 * ms;
  FakeTime::gpu += 1900 * ms;
  time_update_scale();
  EXPECT_EQ(guest_clock.scale, 0.02);
  clock_virtual_enable(0);
}

TEST_F(ViPacing, VsyncFollowsTheTickOrOneSixtiethOfGuestTime) {
  KernelEvent* vsync = vi_vsync_event();
  auto signaled_by_tick = [&] {
    kernel_event_clear(vsync);
    vi_vsync_tick();
    return vsync->signaled == 1;
  };
  EXPECT_TRUE(signaled_by_tick());
  EXPECT_TRUE(signaled_by_tick()) << "every tick without virtual time";

  clock_virtual_enable(1);
  EXPECT_TRUE(signaled_by_tick()) << "the first virtual tick starts the schedule";
  FakeTime::host += 10 * ms;
  EXPECT_FALSE(signaled_by_tick());
  FakeTime::host += 7 * ms;
  EXPECT_TRUE(signaled_by_tick());
  // 100 ms past the next vsync: one signal, and the schedule restarts now.
  FakeTime::host += 116 * ms;
  EXPECT_TRUE(signaled_by_tick());
  EXPECT_TRUE(signaled_by_tick()) << "next is now";
  FakeTime::host += 10 * ms;
  EXPECT_FALSE(signaled_by_tick()) << "no burst of catch-up vsyncs";
  FakeTime::host += 7 * ms;
  EXPECT_TRUE(signaled_by_tick());
  clock_virtual_enable(0);
}
