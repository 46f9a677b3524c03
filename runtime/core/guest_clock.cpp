/*
 * Turns host time into the time the game sees. A read takes the time source minus the origin, maps
 * it through the current segment once segments are in use, then either raises last_ns to the
 * result or returns the larger value already there. clock_start_ns has to run first, because the
 * origin is 0 until then. The lock covers the segment, while last_ns and the time source are
 * atomics.
 */
#include "core/guest_clock.h"

#include "core/settings.h"

GuestClock guest_clock = {0, {0}, {PTHREAD_MUTEX_INITIALIZER}, {0}, 0, 0, 1.0, 0.0, 0, {0}};

static std::atomic<ClockTimeSource> time_source{host_time_ns};
static std::atomic<i32> origin_taken{0};

u64 clock_start_ns() {
  if (!origin_taken.exchange(1)) guest_clock.origin_ns = time_source.load()();
  return guest_clock.origin_ns;
}

u64 clock_raw_ns() { return time_source.load(std::memory_order_relaxed)() - guest_clock.origin_ns; }

u64 clock_map(u64 t) {
  // A time sampled before the segment began would wrap the unsigned
  // difference to ~1.8e19, which the monotonic guard would then keep forever.
  if (t < guest_clock.segment_in_base) t = guest_clock.segment_in_base;
  // With both bases at 1000 and scale 0.5, t = 1400 gives 1000 + 400 x 0.5 = 1200.
  return guest_clock.segment_out_base +
         static_cast<u64>(static_cast<double>(t - guest_clock.segment_in_base) * guest_clock.scale);
}

void clock_set_segment(u64 t, double scale) {
  if (t < guest_clock.segment_in_base) t = guest_clock.segment_in_base;
  // Mapped while the old base and scale still stand, so both segments agree at t and guest time
  // does not jump.
  guest_clock.segment_out_base = clock_map(t);
  guest_clock.segment_in_base = t;
  guest_clock.scale = scale;
}

u64 clock_now_ns() {
  u64 t;
  if (guest_clock.segments_ready.load(std::memory_order_acquire)) {
    // Sampled under the lock, so no segment can start between the sample and
    // its mapping.
    host_lock(&guest_clock.lock);
    t = clock_map(clock_raw_ns());
    host_unlock(&guest_clock.lock);
  } else {
    t = clock_raw_ns();
  }
  u64 last = guest_clock.last_ns.load(std::memory_order_relaxed);
  while (last < t) {
    // A failed exchange reloads last, so the loop ends either with t published or with a value
    // from another thread that is at least as large.
    if (guest_clock.last_ns.compare_exchange_weak(last, t, std::memory_order_relaxed)) return t;
  }
  return last;
}

void clock_virtual_enable(i32 on) {
  host_lock(&guest_clock.lock);
  if (!guest_clock.segments_ready.load(std::memory_order_relaxed)) {
    u64 now = clock_raw_ns();
    guest_clock.segment_in_base = now;
    guest_clock.segment_out_base = now;
    guest_clock.scale = 1.0;
    // Published only once the first segment exists.
    guest_clock.segments_ready.store(1, std::memory_order_release);
  }
  clock_set_segment(clock_raw_ns(), 1.0);
  guest_clock.work_estimate_ns = 0.0;
  guest_clock.last_present_raw_ns = 0;
  host_unlock(&guest_clock.lock);
  guest_clock.virtual_on.store(on != 0 && settings.smooth_recording != 0, std::memory_order_relaxed);
}

void clock_set_time_source(ClockTimeSource source) { time_source.store(source ? source : host_time_ns); }

void clock_reset_for_test(ClockTimeSource source) {
  host_lock(&guest_clock.lock);
  clock_set_time_source(source);
  origin_taken.store(0);
  guest_clock.origin_ns = 0;
  guest_clock.segments_ready.store(0);
  guest_clock.last_ns.store(0);
  guest_clock.segment_in_base = 0;
  guest_clock.segment_out_base = 0;
  guest_clock.scale = 1.0;
  guest_clock.work_estimate_ns = 0.0;
  guest_clock.last_present_raw_ns = 0;
  guest_clock.virtual_on.store(0);
  host_unlock(&guest_clock.lock);
}
