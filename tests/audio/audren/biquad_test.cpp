// The biquad against sox's: our a terms are added, sox's subtracted, so sox
// gets -a1 and -a2.
#include <cmath>
#include <random>

#include "audren_fixture.h"
#include "support/sox_reference.h"

namespace {

using Q14 = std::array<i16, 5>;  // b0, b1, b2, a1, a2

// Rounds to the nearest step of 1/16384. The i16 holds -2 up to just under 2, and a coefficient
// outside that range would not fit.
Q14 q14(double b0, double b1, double b2, double a1, double a2) {
  auto q = [](double v) { return static_cast<i16>(std::lround(v * 16384.0)); };
  return {q(b0), q(b1), q(b2), q(a1), q(a2)};
}

// Cookbook low- and high-pass at fs 48000, in added-a form.
Q14 pass_filter(double cutoff, bool high) {
  const double w = 2 * M_PI * cutoff / 48000.0;
  const double alpha = std::sin(w) / (2 * 0.7071);
  const double cw = std::cos(w);
  const double a0 = 1 + alpha;
  const double b1 = high ? -(1 + cw) : 1 - cw;
  const double b0 = high ? (1 + cw) / 2 : (1 - cw) / 2;
  // Dividing by a0 makes the leading term 1, so it need not be stored. The signs of both a terms
  // are turned for the added form: the 1 kHz low-pass gets an a1 of about +1.815, inside the Q14
  // range.
  return q14(b0 / a0, b1 / a0, b0 / a0, 2 * cw / a0, -(1 - alpha) / a0);
}

std::vector<std::string> sox_biquad(const Q14& q) {
  // Made from the rounded Q14 values and not from the exact design, so that both filters work with
  // the same coefficients. The "1" is a0.
  return {"biquad", sox_number(q[0] / 16384.0), sox_number(q[1] / 16384.0), sox_number(q[2] / 16384.0), "1",
          sox_number(-q[3] / 16384.0), sox_number(-q[4] / 16384.0)};
}

std::vector<float> noise(u32 n, float amplitude, u32 seed) {
  // A fixed seed gives the same samples on each run, so a failing index can be found again.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& s : v) s = d(rng);
  return v;
}

struct FilterCase {
  const char* name;
  Q14 q;
};

std::vector<FilterCase> filter_cases() {
  return {
      {"b0 = 1 copies", {16384, 0, 0, 0, 0}},
      {"low-pass 1 kHz", pass_filter(1000, false)},
      {"high-pass 5 kHz", pass_filter(5000, true)},
      {"resonant", {8000, -12000, 6000, 20000, -9000}},
  };
}

TEST(AudrenBiquad, MatchesSox) {
  const std::vector<float> in = noise(4800, 0.3f, 1);
  for (const FilterCase& c : filter_cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<float> want = sox_process(in, 1, 1, sox_biquad(c.q));
    ASSERT_EQ(want.size(), in.size()) << "sox failed";
    float coefficients[5];
    for (u32 k = 0; k < 5; k++) coefficients[k] = c.q[k] / 16384.0f;
    // The filter keeps its past in this array from call to call. It starts at zero for each case
    // and must not be shared between two filters.
    float history[4] = {};
    for (size_t i = 0; i < in.size(); i++) {
      ASSERT_NEAR(audren_biquad(history, coefficients, in[i]), want[i], 1e-5) << i;
    }
  }
}

TEST(AudrenBiquad, ANonFiniteOutputResetsTheHistory) {
  // y = x + 2 y[n-1] doubles until it overflows.
  const float c[5] = {1.0f, 0.0f, 0.0f, 2.0f, 0.0f};
  float h[4] = {};
  std::vector<float> out;
  // The output roughly doubles each time: 1, 3, 7 and so on, reaching 2^128, too large for a
  // float, near sample 127. 300 samples leave room to see it start over.
  for (u32 i = 0; i < 300; i++) out.push_back(audren_biquad(h, c, 1.0f));
  // Stays 0 if no reset is found, which the check for more than 100 then reports. The input is a
  // constant 1, so an output of exactly 0 marks the reset.
  u32 reset = 0;
  for (u32 i = 0; i < out.size(); i++) {
    ASSERT_TRUE(std::isfinite(out[i])) << i;
    if (i > 0 && out[i] == 0.0f) {
      reset = i;
      break;
    }
  }
  ASSERT_GT(reset, 100u);
  // It starts over from silence: 1, 3, 7 ...
  EXPECT_EQ(out[reset + 1], 1.0f);
  EXPECT_EQ(out[reset + 2], 3.0f);
  EXPECT_EQ(out[reset + 3], 7.0f);
}

using AudrenVoiceBiquad = AudrenTest;

TEST_F(AudrenVoiceBiquad, TwoVoiceFiltersInSeriesAcrossQuantaMatchSox) {
  const std::vector<float> raw = noise(720, 0.4f, 2);
  std::vector<i16> pcm(raw.size());
  std::vector<float> in(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    // The reference gets the samples after rounding to 16 bits, as the voice will read them.
    // Comparing against the raw noise would add the rounding error to the difference.
    pcm[i] = static_cast<i16>(std::lround(raw[i] * 32767));
    in[i] = pcm[i] / 32768.0f;
  }
  put(data_address, pcm);
  const Q14 first = pass_filter(3000, false);
  const Q14 second = {8000, -12000, 6000, 20000, -9000};
  std::vector<std::string> chain = sox_biquad(first);
  const std::vector<std::string> more = sox_biquad(second);
  chain.insert(chain.end(), more.begin(), more.end());
  const std::vector<float> want = sox_process(in, 1, 1, chain);
  ASSERT_EQ(want.size(), in.size()) << "sox failed";

  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  v.destination_mix_id = 0;
  v.channel_resource_ids[0] = 0;
  // 720 samples are three quanta of 240, so the filters have to carry their history over two block
  // borders.
  v.slots[0] = wave_slot(data_address, 1440, 0, 720);
  for (u32 f = 0; f < 2; f++) {
    v.biquads[f].enable = 1;
    for (u32 k = 0; k < 5; k++) v.biquads[f].coefficients[k] = (f ? second : first)[k];
  }
  UpdateScene scene;
  scene.resources = {channel_resource({1.0f})};
  scene.voices = {v};
  scene.mixes = {mix_record(0, 1, 0xFFFFFFFF)};
  start();
  ASSERT_EQ(update(scene), 0u);
  // Marked new again, the voice would start over, and a slot not marked as sent would be queued a
  // second time. Either would break the series in the middle.
  scene.voices[0].is_new = 0;
  scene.voices[0].slots[0].already_sent = 1;
  ASSERT_EQ(step(scene), 0u);
  ASSERT_EQ(step(scene), 0u);
  ASSERT_EQ(caught_blocks.size(), 3u);
  for (u32 i = 0; i < 720; i++) {
    // Sample 500, for example, is frame 20 of the third block. The factor 2 picks the left
    // channel.
    ASSERT_NEAR(caught_blocks[i / 240].frames[2 * (i % 240)], want[i], 1e-5) << i;
  }

  // Switching the second filter off clears its history: turned on again, it
  // starts from silence.
  AudioVoiceState& state = renderer.mixer->voices[0];
  scene.voices[0].biquads[1].enable = 0;
  // The first buffer is used up after three quanta. A fresh one keeps sound going through the
  // first filter, so its history is not zero below while that of the second is.
  scene.voices[0].slots[1] = wave_slot(data_address, 1440, 0, 720);
  ASSERT_EQ(step(scene), 0u);
  for (float h : state.biquad_history[1][0]) EXPECT_EQ(h, 0.0f);
  EXPECT_NE(state.biquad_history[0][0][0], 0.0f);
}

}  // namespace
