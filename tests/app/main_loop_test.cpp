#include "app/main_loop.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/log.h"
#include "support/log_capture.h"

namespace {

// A scripted world: a fake clock that sleeps exactly as asked (plus a one-off
// oversleep), a present counter the test moves, and a record of the jobs run.
struct Fake {
  u64 now = 1'000'000'000;
  u64 oversleep_once = 0;
  MainLoopWorld world{};
  bool present_every_tick = false;
  std::vector<std::string> calls;
  std::vector<i32> reload_ticks, hints_ticks, report_ticks, dump_ticks, hang_ticks, smooth_off_ticks;
  std::vector<u64> tick_start_times;
  std::vector<u64> controllers;  // the buttons hid was handed
  const MainLoopState* state = nullptr;
  bool driver_hang_fired = false;
  std::string log_at_shutdown;
};
Fake* fake;

// The loop's log lines: the test thread's messages, captured per case.
LogCapture* loop_log = nullptr;
std::string logged() { return loop_log->text(); }

void record(const char* name) { fake->calls.push_back(name); }
// The loop's tick counter at the moment a job runs.
i32 tick_now() { return fake->state ? fake->state->tick : -1; }

MainLoopHooks make_hooks() {
  MainLoopHooks h{};
  h.now_ns = [] { return fake->now; };
  h.sleep_ns = [](i64 ns) {
    fake->now += static_cast<u64>(ns) + fake->oversleep_once;
    fake->oversleep_once = 0;
  };
  h.read_world = [] {
    if (fake->present_every_tick) ++fake->world.present_count;
    return fake->world;
  };
  h.input_poll = [] {
    fake->tick_start_times.push_back(fake->now);
    record("input_poll");
    ControllerState c{};
    c.buttons = 0x1000 + fake->tick_start_times.size();
    return c;
  };
  h.hid_update = [](const ControllerState& c) {
    record("hid_update");
    fake->controllers.push_back(c.buttons);
  };
  h.vsync_tick = [] { record("vsync_tick"); };
  h.recorder_watchdog = [] { record("recorder_watchdog"); };
  h.audout_pump = [] { record("audout_pump"); };
  h.settings_reload = [] {
    record("settings_reload");
    fake->reload_ticks.push_back(tick_now());
  };
  h.repair_mutexes = [] { record("repair_mutexes"); };
  h.virtual_time_off = [] {
    fake->smooth_off_ticks.push_back(tick_now());
    fake->world.virtual_on = 0;
  };
  h.window_tick = [] { record("window_tick"); };
  h.write_hints = [] {
    record("write_hints");
    fake->hints_ticks.push_back(tick_now());
  };
  h.frame_tick = [](i32) { record("frame_tick"); };
  h.threads_report = [](i32 tick, u32) { fake->report_ticks.push_back(tick); };
  h.rt_dump = [] { fake->dump_ticks.push_back(tick_now()); };
  h.driver_hang = []() -> void {
    fake->driver_hang_fired = true;
    throw 1;  // stands in for the fatal stop
  };
  h.report_hang = [] { fake->hang_ticks.push_back(tick_now()); };
  h.recording_stop_wait = [] { record("recording_stop_wait"); };
  h.shutdown_hook = [] {
    record("vk_shutdown");
    fake->log_at_shutdown = logged();
  };
  h.terminate = [](int code) -> void {
    record(code == 0 ? "terminate(0)" : "terminate(?)");
    throw 0;
  };
  return h;
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_log = &capture.emplace();
    fake = &f;
    f.state = &state;
    hooks = make_hooks();
    main_loop_begin(state, hooks);
  }
  void TearDown() override {
    loop_log = nullptr;
    capture.reset();
  }
  void run(int ticks) {
    for (int i = 0; i < ticks; ++i) main_loop_tick(state, hooks);
  }
  std::optional<LogCapture> capture;
  Fake f;
  MainLoopHooks hooks{};
  MainLoopState state;
};

TEST_F(MainLoop, RunsTheTickStepsInOrder) {
  run(1);
  const std::vector<std::string> expected = {"input_poll",   "hid_update",     "vsync_tick",
                                             "recorder_watchdog", "audout_pump", "settings_reload",
                                             "repair_mutexes", "window_tick", "frame_tick"};
  EXPECT_EQ(f.calls, expected);
}

TEST_F(MainLoop, HidGetsTheControllerOfTheSameTick) {
  run(3);
  EXPECT_EQ(f.controllers, (std::vector<u64>{0x1001, 0x1002, 0x1003}));
}

TEST_F(MainLoop, PeriodicJobsRunOnTheirTicks) {
  f.present_every_tick = true;
  f.world.diag = 1;
  run(2400);
  // Settings on the very first tick (counter 0, before its increment) and
  // every 60th after it; the later jobs see the incremented counter.
  ASSERT_EQ(f.reload_ticks.size(), 40u);
  EXPECT_EQ(f.reload_ticks[0], 0);
  EXPECT_EQ(f.reload_ticks[1], 60);
  // Hints every 300 ticks, the threads report every 900, dumps at 1200 and 2400.
  EXPECT_EQ(f.hints_ticks, (std::vector<i32>{300, 600, 900, 1200, 1500, 1800, 2100, 2400}));
  EXPECT_EQ(f.report_ticks, (std::vector<i32>{900, 1800}));
  EXPECT_EQ(f.dump_ticks, (std::vector<i32>{1200, 2400}));
  EXPECT_TRUE(f.hang_ticks.empty());
}

TEST_F(MainLoop, RtDumpsNeedTheDiagSetting) {
  f.present_every_tick = true;
  run(2400);
  EXPECT_TRUE(f.dump_ticks.empty());
}

TEST_F(MainLoop, PacingAccumulatesDeadlines) {
  const u64 start = f.now;
  run(60);
  EXPECT_EQ(f.now - start, 60 * main_loop_period_ns);
}

TEST_F(MainLoop, ShortDelaysAreCaughtUpLongOnesDropped) {
  struct Case {
    u64 oversleep;
    std::size_t ticks_at_once;  // ticks that start at the moment the late sleep ended
  };
  // 50 ms late: the late tick and two more run back to back before the
  // schedule is met again. 150 ms late: the schedule restarts from now, so
  // only the next tick follows at once and the one after is a period later.
  for (const Case c : {Case{50'000'000, 3}, Case{150'000'000, 2}}) {
    SCOPED_TRACE(c.oversleep);
    Fake local;
    fake = &local;
    MainLoopState s;
    main_loop_begin(s, hooks);
    main_loop_tick(s, hooks);
    local.oversleep_once = c.oversleep;
    main_loop_tick(s, hooks);
    const u64 late_start = local.now;
    for (int i = 0; i < 6; ++i) main_loop_tick(s, hooks);
    std::size_t same = 0;
    while (2 + same < local.tick_start_times.size() && local.tick_start_times[2 + same] == late_start) ++same;
    EXPECT_EQ(same, c.ticks_at_once);
    ASSERT_LT(2 + same, local.tick_start_times.size());
    EXPECT_GT(local.tick_start_times[2 + same], late_start);
    // A restart keeps the period from the moment it happened.
    if (c.ticks_at_once == 2) {
      EXPECT_EQ(local.tick_start_times[4], late_start + main_loop_period_ns);
    }
  }
  fake = &f;
}

TEST_F(MainLoop, HangWarningsAt6ThenEvery15SecondsAtMostFourTimes) {
  f.world.present_count = 12;
  f.world.gpu_submits = 1ull << 40;
  run(60 * 70);  // a game that never presents
  // The first tick only notes the count; ticks are counted after the increment.
  EXPECT_EQ(f.hang_ticks, (std::vector<i32>{361, 1261, 2161, 3061}));
  const std::string later = "warning: 15 s without a new image (frames=12, GPU submits=1099511627776)\n";
  EXPECT_EQ(logged(), "warning: 6 s without a new image (frames=12, GPU submits=1099511627776)\n" + later + later + later);
}

TEST_F(MainLoop, APresentRestartsTheHangCountButNotTheWarningCount) {
  run(400);
  ASSERT_EQ(f.hang_ticks.size(), 1u);
  f.world.present_count++;  // noted on the next tick, which starts the count at 0
  run(900);
  EXPECT_EQ(f.hang_ticks.size(), 1u);
  run(1);
  EXPECT_EQ(f.hang_ticks.size(), 2u);
}

TEST_F(MainLoop, SmoothRecordingWatchdogEndsVirtualTimeAfter180StillTicks) {
  f.world.virtual_on = 1;
  f.world.recording_active = 1;
  run(300);  // a recording runs: the watchdog stays reset
  EXPECT_TRUE(f.smooth_off_ticks.empty());
  f.world.recording_active = 0;
  run(100);
  f.world.present_count++;  // a new image restarts the count
  run(180);
  EXPECT_TRUE(f.smooth_off_ticks.empty());
  const std::string line = "smooth recording: the game stopped presenting images; back to the normal clock\n";
  EXPECT_EQ(logged().find(line), std::string::npos);
  run(1);
  EXPECT_EQ(f.smooth_off_ticks.size(), 1u);
  EXPECT_EQ(f.world.virtual_on, 0);
  const std::string log = logged();  // the hang warning of the still ticks comes first
  ASSERT_GE(log.size(), line.size());
  EXPECT_EQ(log.substr(log.size() - line.size()), line) << log;
}

TEST_F(MainLoop, DriverHangWatchdogOnlyArmedByASurvivedDriverException) {
  f.world.driver_exception_count = 0;
  run(600);
  EXPECT_FALSE(f.driver_hang_fired);
  f.world.driver_exception_count = 1;
  run(480);
  EXPECT_FALSE(f.driver_hang_fired);
  EXPECT_THROW(run(1), int);
  EXPECT_TRUE(f.driver_hang_fired);
}

TEST_F(MainLoop, OrderlyEndRunsItsStepsInOrder) {
  const std::atomic<i32> exit_flag{1};
  EXPECT_THROW(main_loop_run(state, hooks, &exit_flag), int);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"write_hints", "recording_stop_wait", "vk_shutdown",
                                               "terminate(0)"}));
  EXPECT_EQ(f.log_at_shutdown, "");
  EXPECT_EQ(logged(), "Exit.\n");  // after the shutdown hook, before the process ends
}

}  // namespace
