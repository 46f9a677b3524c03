#pragma once
// The 60 Hz main loop: one tick of per-frame work, the periodic jobs, the
// watchdogs and the pacing. Its collaborators come in a table so the schedule
// can be driven by a fake clock.
#include <atomic>

#include "core/controller.h"
#include "host/types.h"

inline constexpr u64 main_loop_period_ns = 16'666'667;
inline constexpr u64 main_loop_max_backlog_ns = 100'000'000;

// What the loop reads of other subsystems, once per tick.
struct MainLoopWorld {
  u32 present_count;
  i32 virtual_on;
  i32 recording_active;
  u32 driver_exception_count;
  u64 gpu_submits;
  i32 diag;
};

struct MainLoopHooks {
  u64 (*now_ns)();
  void (*sleep_ns)(i64 ns);
  MainLoopWorld (*read_world)();
  // Per-tick steps, in the order they run.
  // The controller the frontend builds goes straight to hid.
  ControllerState (*input_poll)();
  void (*hid_update)(const ControllerState& controller);
  void (*vsync_tick)();
  void (*recorder_watchdog)();
  void (*audout_pump)();
  void (*settings_reload)();
  void (*repair_mutexes)();
  void (*virtual_time_off)();
  void (*window_tick)();
  void (*write_hints)();
  void (*frame_tick)(i32 tick);
  void (*threads_report)(i32 tick, u32 present_count);
  void (*rt_dump)();
  void (*driver_hang)();  // a fatal stop: does not return
  void (*report_hang)();
  // The orderly end.
  void (*recording_stop_wait)();
  void (*shutdown_hook)();
  void (*terminate)(int code);  // ends the process: does not return
};

// {last seen present_count, ticks it stayed the same}.
struct PresentWatchdog {
  i64 last_seen = -1;
  i32 unchanged = 0;

  // Counts a tick; the count restarts whenever the value moves.
  void observe(u32 present_count) {
    if (last_seen == static_cast<i64>(present_count)) {
      ++unchanged;
    } else {
      last_seen = present_count;
      unchanged = 0;
    }
  }
  void reset() { *this = PresentWatchdog{}; }
};

struct MainLoopState {
  i32 tick = 0;
  u64 deadline_ns = 0;
  PresentWatchdog smooth_recording;
  PresentWatchdog driver_hang;
  PresentWatchdog hang;
  i32 hang_warnings = 0;  // never reset: at most four in the process's life
};

inline constexpr i32 smooth_recording_ticks = 180;
inline constexpr i32 driver_hang_ticks = 480;
inline constexpr i32 first_hang_ticks = 360;
inline constexpr i32 later_hang_ticks = 900;
inline constexpr i32 max_hang_warnings = 4;

void main_loop_begin(MainLoopState& state, const MainLoopHooks& hooks);
void main_loop_tick(MainLoopState& state, const MainLoopHooks& hooks);
// Ticks until *exit_flag is set, then ends the process in order.
[[noreturn]] void main_loop_run(MainLoopState& state, const MainLoopHooks& hooks,
                                const std::atomic<i32>* exit_flag);
[[noreturn]] void main_loop_end(const MainLoopHooks& hooks);
