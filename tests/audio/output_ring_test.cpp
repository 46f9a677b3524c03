// The output ring stepped by hand: pre-roll, fades when it runs dry and when
// sound returns, the adaptive rate, and what it stores; the limiter and the
// PCM16 rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/output.h"

namespace {

// Holds one ring per case and drives it from a single thread, so each expectation falls on a known
// frame. The cases write interleaved stereo floats, read an exact number of frames, then compare
// both the samples and the ring's own fields; some set those fields first, to begin in the middle
// of playback. Each read moves the ring on, so the calls in a case depend on their order. The
// limiter and PCM16 cases need no ring: they call plain functions, and the limiter's gain is
// handed from block to block by the test.
struct Ring {
  AudioOutputRing ring{};
  Ring() { EXPECT_EQ(audio_ring_init(&ring, audio_ring_frames), 1); }
  ~Ring() { audio_ring_free(&ring); }
  void write_constant(u32 frames, float left, float right) {
    std::vector<float> in;
    for (u32 i = 0; i < frames; i++) in.insert(in.end(), {left, right});
    EXPECT_EQ(audio_ring_write(&ring, in.data(), frames), frames);
  }
  // The buffer starts at -9, a value no case stores, so a frame the read leaves untouched fails
  // its comparison instead of passing for silence.
  std::vector<float> read(u32 frames, i32 slowdown = 0) {
    std::vector<float> out(frames * 2, -9.0f);
    audio_ring_read(&ring, out.data(), frames, slowdown);
    return out;
  }
};

TEST(AudioRing, StaysSilentThroughThePreRoll) {
  {
    SCOPED_TRACE("a producer that delivers only 100 frames is heard after 2400 frames");
    Ring r;
    r.write_constant(100, 0.5f, -0.5f);
    const std::vector<float> out = r.read(2400);
    for (u32 i = 0; i < 2399; i++) ASSERT_EQ(out[2 * i], 0.0f) << i;
    // The 2400th frame ends the wait and already carries the stored sound at full level: a first
    // start has no fade-in, unlike the return after a dry spell.
    EXPECT_EQ(out[2 * 2399], 0.5f);
    EXPECT_EQ(out[2 * 2399 + 1], -0.5f);
    EXPECT_EQ(r.ring.started, 1);
  }
  {
    SCOPED_TRACE("2400 frames held start the ring at once");
    Ring r;
    r.write_constant(2400, 0.25f, 0.25f);
    EXPECT_EQ(r.read(1)[0], 0.25f);
  }
  {
    SCOPED_TRACE("an empty ring never starts");
    Ring r;
    const std::vector<float> out = r.read(5000);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(r.ring.started, 0);
  }
}

TEST(AudioRing, PlaysEveryFrameInOrderAtFullSpeed) {
  Ring r;
  std::vector<float> in;
  // Dividing by powers of two keeps each value exact in a float, so the output can be compared for
  // equality. Left and right differ in sign and size, which would expose swapped channels.
  for (u32 i = 0; i < 6000; i++) in.insert(in.end(), {i / 8192.0f, -(i / 16384.0f)});
  ASSERT_EQ(audio_ring_write(&r.ring, in.data(), 6000), 6000u);
  const std::vector<float> out = r.read(5999, /*slowdown=*/1);  // 6000 held: the target is 1.0
  for (u32 i = 0; i < 5999 * 2; i++) ASSERT_EQ(out[i], in[i]) << i;
}

TEST(AudioRing, FadesTheLastFrameOutWhenDryAndBackInBeforeMovingOn) {
  Ring r;
  r.write_constant(2400, 0.25f, -0.75f);
  std::vector<float> out = r.read(2400);
  EXPECT_EQ(out[2 * 2399], 0.25f);  // the last frame, at full level
  EXPECT_EQ(r.ring.fill, 0u);

  // Dry: the held frame falls to nothing over 240 frames and stays there.
  out = r.read(300);
  // The first dry frame is already one step down: 0.25 * 239 / 240, about 0.249.
  float gain = 1.0f - 1.0f / 240.0f;
  for (u32 i = 0; i < 300; i++) {
    ASSERT_FLOAT_EQ(out[2 * i], 0.25f * gain) << i;
    ASSERT_FLOAT_EQ(out[2 * i + 1], -0.75f * gain) << i;
    gain = std::max(0.0f, gain - 1.0f / 240.0f);
  }
  EXPECT_EQ(out[2 * 299], 0.0f);

  // Sound again: the held frame comes back first, the ring does not move.
  r.write_constant(500, 0.5f, 0.5f);
  gain = 0.0f;
  u32 ramp = 0;
  // Reading one frame at a time lets the fill be checked at each step of the ramp.
  while (gain < 1.0f) {
    gain = std::min(1.0f, gain + 1.0f / 240.0f);
    ASSERT_FLOAT_EQ(r.read(1)[0], 0.25f * gain) << ramp;
    ASSERT_EQ(r.ring.fill, 500u) << ramp;
    ramp++;
  }
  // 1/240 has no exact binary form, so 240 additions may end just under 1 and need one more step.
  EXPECT_GE(ramp, 240u);
  EXPECT_LE(ramp, 241u);
  out = r.read(2);
  EXPECT_FLOAT_EQ(out[0], 0.25f);  // from the held frame toward the new ones
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  EXPECT_EQ(r.ring.fill, 498u);
}

TEST(AudioRing, SlowsDownInProportionToTheBacklog) {
  struct Case {
    const char* name;
    u32 fill;
    i32 slowdown;
    double target;
  };
  const Case cases[] = {
      {"1200 frames held: a quarter of real time", 1200, 1, 0.25},
      {"a full ring: real time", 48000, 1, 1.0},
      {"a nearly empty ring: no slower than 2 %", 10, 1, 0.02},
      {"slowdown off: real time whatever the fill", 1200, 0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring r;
    r.write_constant(c.fill, 0.1f, 0.1f);
    // Set by hand because 1200 or 10 held frames are below the 2400 that start a ring at once.
    r.ring.started = 1;
    r.ring.fade_gain = 1.0f;
    // With slowdown off the rate begins at 0.5, so ending at 1.0 shows that it jumps to real time
    // rather than gliding there.
    r.ring.rate = c.slowdown ? 1.0 : 0.5;
    r.read(10, c.slowdown);
    // The target comes from the fill at entry; the rate moves 0.05 % of the gap per frame.
    double rate = 1.0;
    double phase = 0.0;
    u32 popped = 0;
    for (int i = 0; i < 10; i++) {
      // For 1200 frames held, the first step gives 1 + (0.25 - 1) * 0.0005 = 0.999625. The phase
      // stays below 1, so nothing is popped; the other nine frames pop one each and 1191 remain.
      if (c.slowdown) rate += (c.target - rate) * 0.0005;
      phase += rate;
      if (phase >= 1.0) {
        phase -= 1.0;
        popped++;
      }
    }
    EXPECT_DOUBLE_EQ(r.ring.rate, rate);
    EXPECT_DOUBLE_EQ(r.ring.phase, phase);
    EXPECT_EQ(r.ring.fill, c.fill - popped);
  }
}

TEST(AudioRing, InterpolatesBetweenTheHeldFrameAndTheNext) {
  Ring r;
  const float next[] = {1.0f, -1.0f};
  ASSERT_EQ(audio_ring_write(&r.ring, next, 1), 1u);
  r.ring.started = 1;
  r.ring.fade_gain = 1.0f;
  r.ring.previous[0] = 0.2f;
  r.ring.previous[1] = 0.2f;
  r.ring.phase = 0.75;
  // The phase is used as it stood before this frame advanced it, giving 0.8 on the left and -0.7
  // on the right.
  const std::vector<float> out = r.read(1);
  EXPECT_FLOAT_EQ(out[0], 0.2f + 0.8f * 0.75f);
  EXPECT_FLOAT_EQ(out[1], 0.2f - 1.2f * 0.75f);
}

TEST(AudioRing, StoresNonFiniteSamplesAsZeroAndTakesOnlyItsRoom) {
  Ring r;
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float in[] = {std::nanf(""), std::numeric_limits<float>::infinity(), tiny, 0.5f};
  ASSERT_EQ(audio_ring_write(&r.ring, in, 2), 2u);
  EXPECT_EQ(r.ring.data[0], 0.0f);
  EXPECT_EQ(r.ring.data[1], 0.0f);
  EXPECT_EQ(r.ring.data[2], tiny);  // subnormal values stay
  EXPECT_EQ(r.ring.data[3], 0.5f);

  std::vector<float> block(2 * 1000, 0.1f);
  // Counts the two frames already stored. The last write must report only the room left, or the
  // total would overshoot the capacity.
  u32 total = 2;
  while (total < audio_ring_frames) total += audio_ring_write(&r.ring, block.data(), 1000);
  EXPECT_EQ(total, audio_ring_frames);
  EXPECT_EQ(audio_ring_write(&r.ring, block.data(), 1000), 0u);
}

TEST(AudioLimiter, CutsAtOnceAndRecoversWithA100msTimeConstant) {
  std::vector<float> loud(480, 0.1f);
  loud[7] = -2.0f;
  // One sample sets the gain for the whole block, whatever its sign: 0.95 / 2.0 = 0.475.
  float gain = audio_limiter_gain(loud.data(), 240, 1.0f);
  EXPECT_FLOAT_EQ(gain, 0.475f);
  const std::vector<float> quiet(480, 0.5f);
  for (int block = 0; block < 4; block++) {
    // 240 frames at 48000 Hz last 5 ms, and 5 / 100 gives the 0.05. The first quiet block lifts
    // 0.475 to about 0.501.
    const float expected = gain + (1.0f - gain) * (1.0f - std::exp(-0.05f));
    gain = audio_limiter_gain(quiet.data(), 240, gain);
    EXPECT_NEAR(gain, expected, 1e-6) << block;
  }
  // A block that needs less than the recovery gets what it needs.
  std::vector<float> louder(480, 0.0f);
  louder[0] = 1.9f;
  EXPECT_FLOAT_EQ(audio_limiter_gain(louder.data(), 240, gain), 0.5f);
  // Non-finite samples do not count toward the peak.
  std::vector<float> broken(480, 0.5f);
  broken[3] = std::nanf("");
  broken[4] = -std::numeric_limits<float>::infinity();
  EXPECT_FLOAT_EQ(audio_limiter_gain(broken.data(), 240, 1.0f), 1.0f);
}

// The float whose product with 32767 lands exactly on k + 0.5.
float value_with_product(float product) {
  float v = product / 32767.0f;
  // The division rounds, so the product can miss by a few float steps. The limit ends the search
  // if two neighbours straddle the target, and the check below then reports it.
  for (int i = 0; i < 64 && 32767.0f * v != product; i++)
    v = std::nextafter(v, 32767.0f * v < product ? 1.0f : -1.0f);
  EXPECT_EQ(32767.0f * v, product);
  return v;
}

TEST(AudioPcm16, ClampsZeroesNonFiniteAndRoundsTiesToEven) {
  struct Case {
    const char* name;
    float sample;
    float gain;
    i16 expected;
  };
  const Case cases[] = {
      {"full scale", 1.0f, 1.0f, 32767},
      {"negative full scale", -1.0f, 1.0f, -32767},
      {"above full scale is clamped", 3.0f, 1.0f, 32767},
      {"below is clamped", -3.0f, 1.0f, -32767},
      {"the gain applies first", 2.0f, 0.25f, 16384},  // 16383.75
      {"NaN", std::nanf(""), 1.0f, 0},
      {"infinity", std::numeric_limits<float>::infinity(), 1.0f, 0},
      {"2.5 goes down to 2", value_with_product(2.5f), 1.0f, 2},
      {"3.5 goes up to 4", value_with_product(3.5f), 1.0f, 4},
      {"-2.5 goes to -2", value_with_product(-2.5f), 1.0f, -2},
      {"100.5 goes to 100", value_with_product(100.5f), 1.0f, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_pcm16(c.sample, c.gain), c.expected);
  }
}

}  // namespace
