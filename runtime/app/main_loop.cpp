/*
 * Runs the periodic work at 60 Hz on the calling thread. main_loop_begin must come first, since
 * pacing counts from the deadline it sets. Each tick runs its hooks, feeds one snapshot of the
 * world to three watchdogs that look for a present count standing still, then sleeps until the
 * next deadline.
 */
#include "app/main_loop.h"

#include <cstdio>
#include <cstdlib>

#include "host/log.h"

void main_loop_begin(MainLoopState& state, const MainLoopHooks& hooks) {
  state.tick = 0;
  state.deadline_ns = hooks.now_ns();
}

namespace {

void smooth_recording_watchdog(MainLoopState& s, const MainLoopHooks& hooks, const MainLoopWorld& w) {
  if (!w.virtual_on || w.recording_active) {
    s.smooth_recording.reset();
    return;
  }
  s.smooth_recording.observe(w.present_count);
  // Equality fires once per freeze: after 180 unchanged ticks (3 s) the count runs on past it
  // until a new image or a reset.
  if (s.smooth_recording.unchanged == smooth_recording_ticks) {
    hooks.virtual_time_off();
    log_printf(0, "smooth recording: the game stopped presenting images; back to the normal clock\n");
  }
}

void driver_hang_watchdog(MainLoopState& s, const MainLoopHooks& hooks, const MainLoopWorld& w) {
  if (w.driver_exception_count == 0) {
    s.driver_hang.reset();
    return;
  }
  s.driver_hang.observe(w.present_count);
  if (s.driver_hang.unchanged == driver_hang_ticks) hooks.driver_hang();
}

void hang_warnings(MainLoopState& s, const MainLoopHooks& hooks, const MainLoopWorld& w) {
  s.hang.observe(w.present_count);
  const i32 threshold = s.hang_warnings == 0 ? first_hang_ticks : later_hang_ticks;
  if (s.hang.unchanged < threshold || s.hang_warnings >= max_hang_warnings) return;
  ++s.hang_warnings;
  // Starting over makes the next warning wait a full 900 ticks: one unbroken freeze warns at 6,
  // 21, 36 and 51 s.
  s.hang.unchanged = 0;
  log_printf(1, "warning: %d s without a new image (frames=%d, GPU submits=%llu)\n",
             s.hang_warnings == 1 ? 6 : 15, static_cast<int>(w.present_count),
             static_cast<unsigned long long>(w.gpu_submits));
  hooks.report_hang();
}

// Accumulated deadlines keep the average at 60 Hz; a short delay is caught up
// by ticks back to back, a long one is dropped.
void pace(MainLoopState& s, const MainLoopHooks& hooks) {
  s.deadline_ns += main_loop_period_ns;
  const u64 now = hooks.now_ns();
  // Compared first because the difference is unsigned. 50 ms late keeps the deadline, so about
  // three ticks run without sleeping; 150 ms late moves it to now.
  if (s.deadline_ns > now)
    hooks.sleep_ns(static_cast<i64>(s.deadline_ns - now));
  else if (now - s.deadline_ns > main_loop_max_backlog_ns)
    s.deadline_ns = now;
}

}  // namespace

void main_loop_tick(MainLoopState& s, const MainLoopHooks& hooks) {
  const ControllerState controller = hooks.input_poll();
  hooks.hid_update(controller);
  hooks.vsync_tick();
  hooks.recorder_watchdog();
  hooks.audout_pump();
  // Tested before the increment, so the first tick reloads too; the later modulo tests first hit
  // at 300 and 900.
  if (s.tick % 60 == 0) hooks.settings_reload();
  hooks.repair_mutexes();
  const MainLoopWorld world = hooks.read_world();
  smooth_recording_watchdog(s, hooks, world);
  hooks.window_tick();
  s.tick += 1;
  if (s.tick % 300 == 0) hooks.write_hints();
  hooks.frame_tick(s.tick);
  if (s.tick % 900 == 0) hooks.threads_report(s.tick, world.present_count);
  if (world.diag && (s.tick == 1200 || s.tick == 2400)) hooks.rt_dump();
  driver_hang_watchdog(s, hooks, world);
  hang_warnings(s, hooks, world);
  pace(s, hooks);
}

void main_loop_run(MainLoopState& state, const MainLoopHooks& hooks, const std::atomic<i32>* exit_flag) {
  while (!exit_flag->load()) main_loop_tick(state, hooks);
  main_loop_end(hooks);
}

void main_loop_end(const MainLoopHooks& hooks) {
  hooks.write_hints();
  hooks.recording_stop_wait();
  hooks.shutdown_hook();
  log_printf(1, "Exit.\n");
  std::fflush(nullptr);
  hooks.terminate(0);
  // Keeps the noreturn promise should the terminate hook come back.
  std::abort();
}
