#pragma once
// The guest clock: nanoseconds since start-up, everything the game sees as
// time derives from it. It follows the host clock one to one until virtual
// time is switched for the first time; from then on every read maps through
// the current linear segment, which vi slows down while smooth recording
// runs. Segments join where the old one stands, and no reader ever gets a
// value below one another reader already got.
#include <atomic>

#include "host/host.h"
#include "host/types.h"

struct GuestClock {
  u64 origin_ns;  // host time at start-up
  std::atomic<i32> segments_ready;
  HostLock lock;  // guards the segment and the pacing estimates
  std::atomic<u64> last_ns;  // the largest value any reader was given
  u64 segment_in_base;   // unscaled time (host - origin) where the segment began
  u64 segment_out_base;  // guest time where it began
  double scale;          // guest ns per host ns
  // vi's pacing estimates, back to 0 at every clock_virtual_enable.
  double work_estimate_ns;
  u64 last_present_raw_ns;
  std::atomic<i32> virtual_on;
};
extern GuestClock guest_clock;

// The origin: the first call takes the current host time, every call returns it.
u64 clock_start_ns();
// Guest time in ns, never decreasing across threads.
u64 clock_now_ns();
// segment_out_base + (t - segment_in_base) x scale; a t before the segment's
// start reads as its start. Caller holds guest_clock.lock.
u64 clock_map(u64 t);
// Starts a segment at unscaled time t (not before the current one's start)
// where the current one maps it. Caller holds guest_clock.lock.
void clock_set_segment(u64 t, double scale);
// Starts a real-time segment now and resets the pacing estimates; virtual
// time runs when `on` and the setting `smooth_recording` are both non-zero.
void clock_virtual_enable(i32 on);
// 1 while virtual time runs (read without a lock).
inline i32 clock_virtual_on() { return guest_clock.virtual_on.load(std::memory_order_relaxed); }

// The host time source (host_time_ns unless replaced); tests inject their own.
using ClockTimeSource = u64 (*)();
void clock_set_time_source(ClockTimeSource source);
// Unscaled time now: the time source minus the origin.
u64 clock_raw_ns();

// Tests only: back to the state before start-up with the given time source.
void clock_reset_for_test(ClockTimeSource source);
