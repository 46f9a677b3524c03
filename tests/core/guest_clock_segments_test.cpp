// The guest clock on an injected host time: segments, virtual time and the
// monotonic guard.
#include <gtest/gtest.h>

#include <atomic>

#include "core/guest_clock.h"
#include "core/settings.h"

namespace {

constexpr u64 second = 1000000000;
constexpr u64 start = 5000 * second;  // the host clock's own zero is far behind

std::atomic<u64> fake_host_ns{start};
u64 fake_time() { return fake_host_ns.load(); }

class GuestClockTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_smooth = settings.smooth_recording;
    fake_host_ns = start;
    clock_reset_for_test(fake_time);
    ASSERT_EQ(clock_start_ns(), start);
  }
  void TearDown() override {
    settings.smooth_recording = saved_smooth;
    clock_reset_for_test(nullptr);
  }
  static void advance(u64 ns) { fake_host_ns += ns; }
  static void set_scale(double scale) {
    host_lock(&guest_clock.lock);
    clock_set_segment(clock_raw_ns(), scale);
    host_unlock(&guest_clock.lock);
  }
  i32 saved_smooth = 1;
};

TEST_F(GuestClockTest, FollowsTheHostBeforeVirtualTime) {
  EXPECT_EQ(clock_now_ns(), 0u);
  advance(1234);
  EXPECT_EQ(clock_now_ns(), 1234u);
  // The origin is taken once.
  advance(second);
  EXPECT_EQ(clock_start_ns(), start);
  EXPECT_EQ(clock_now_ns(), second + 1234);
  EXPECT_EQ(guest_clock.segments_ready.load(), 0);
}

TEST_F(GuestClockTest, HalfSpeedForTwoSecondsRunsOneSecondBehind) {
  settings.smooth_recording = 1;
  advance(3 * second);
  const u64 before_on = clock_now_ns();
  clock_virtual_enable(1);
  EXPECT_EQ(clock_virtual_on(), 1);
  EXPECT_EQ(clock_now_ns(), before_on);  // no jump when switching on

  set_scale(0.5);
  advance(second);
  EXPECT_EQ(clock_now_ns(), before_on + second / 2);
  advance(second);
  const u64 before_off = clock_now_ns();
  EXPECT_EQ(before_off, before_on + second);  // 2 s of host time, 1 s of guest time

  clock_virtual_enable(0);
  EXPECT_EQ(clock_virtual_on(), 0);
  EXPECT_EQ(clock_now_ns(), before_off);  // no jump when switching off
  // Real speed again, 1 s behind host time minus the origin.
  advance(7 * second);
  EXPECT_EQ(clock_now_ns(), clock_raw_ns() - second);
  EXPECT_EQ(clock_now_ns(), before_off + 7 * second);
}

TEST_F(GuestClockTest, EnableWithoutSmoothRecordingStillStartsSegments) {
  settings.smooth_recording = 0;
  advance(second);
  clock_virtual_enable(1);
  EXPECT_EQ(clock_virtual_on(), 0);
  EXPECT_EQ(guest_clock.segments_ready.load(), 1);
  // Later reads go through the segment: a slower one shows.
  set_scale(0.25);
  advance(4 * second);
  EXPECT_EQ(clock_now_ns(), 2 * second);
}

TEST_F(GuestClockTest, EnableResetsThePacingEstimates) {
  settings.smooth_recording = 1;
  clock_virtual_enable(1);
  guest_clock.work_estimate_ns = 5e6;
  guest_clock.last_present_raw_ns = 77;
  set_scale(0.5);
  advance(second);
  clock_virtual_enable(1);
  EXPECT_EQ(guest_clock.work_estimate_ns, 0.0);
  EXPECT_EQ(guest_clock.last_present_raw_ns, 0u);
  EXPECT_EQ(guest_clock.scale, 1.0);  // every enable starts a real-time segment
  EXPECT_EQ(clock_now_ns(), second / 2);
}

TEST_F(GuestClockTest, NeverGoesBackwards) {
  advance(10 * second);
  const u64 high = clock_now_ns();
  // A host time that reads lower (another core's counter, a reader that
  // sampled earlier) is answered with the largest value given out so far.
  fake_host_ns = start + 4 * second;
  EXPECT_EQ(clock_now_ns(), high);
  clock_virtual_enable(0);
  EXPECT_EQ(clock_now_ns(), high);
}

// A segment that vi starts at a time after a reader's sample: mapping that
// sample must not wrap the unsigned difference into a huge value.
TEST_F(GuestClockTest, SampleBeforeTheSegmentStartDoesNotWrap) {
  clock_virtual_enable(1);
  advance(5 * second);
  set_scale(0.5);  // segment begins at raw 5 s
  host_lock(&guest_clock.lock);
  const u64 stale_sample = 4 * second;
  const u64 mapped = clock_map(stale_sample);
  EXPECT_EQ(mapped, clock_map(5 * second));
  // A segment set with a stale time starts where the current one does.
  clock_set_segment(stale_sample, 1.0);
  EXPECT_EQ(guest_clock.segment_in_base, 5 * second);
  EXPECT_EQ(guest_clock.segment_out_base, 5 * second);
  host_unlock(&guest_clock.lock);
  advance(second);
  EXPECT_EQ(clock_now_ns(), 6 * second);
}

// The reader's own sample and a segment started meanwhile: the time source
// starts a later segment while the reader is inside clock_now_ns.
u64 time_that_races_a_segment() {
  u64 now = fake_host_ns.load();
  u64 later = now - start + second;
  if (guest_clock.segments_ready.load() && guest_clock.segment_in_base < later) {
    // What vi's clock_set_segment(later) would leave if it ran between the
    // reader's sample and its mapping.
    guest_clock.segment_out_base = clock_map(later);
    guest_clock.segment_in_base = later;
  }
  return now;
}

TEST_F(GuestClockTest, ReaderRacingASegmentGetsASaneValue) {
  clock_virtual_enable(1);
  set_scale(0.5);  // at scale 1 a wrapped difference would cancel out
  advance(2 * second);
  clock_set_time_source(time_that_races_a_segment);
  const u64 t = clock_now_ns();
  // 1 s of guest time by the sample, 1.5 s where the later segment begins.
  EXPECT_GE(t, second);
  EXPECT_LE(t, 3 * second / 2);
}

}  // namespace
