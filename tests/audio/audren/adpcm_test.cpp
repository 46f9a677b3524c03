// DSP-ADPCM: hand-made frames against the decoding rule
//   v = ((nibble << shift) * 2048 + c1 * h1 + c2 * h2 + 1024) >> 11, clamped,
// high nibble first, predictor in the header's high nibble, shift in its low.
// Each voice plays at gain 1 into a one-buffer final mix, so the block holds
// the decoded sample / 32768 exactly.
#include <cmath>

#include "audren_fixture.h"

namespace {

// The areas are 64 KiB apart, so the short frame runs, the 32-byte table and the 6-byte context
// never overlap.
constexpr u64 table_address = AudrenTest::data_address + 0x10000;
constexpr u64 context_address = AudrenTest::data_address + 0x20000;
constexpr u64 frames_address = AudrenTest::data_address;

// One frame: header (predictor, shift) and 14 nibbles.
std::vector<u8> frame(u8 predictor, u8 shift, const std::vector<i32>& nibbles) {
  // Eight bytes: the header and seven bytes of two nibbles each. If fewer than 14 nibbles are
  // given, the rest stay 0.
  std::vector<u8> f(8, 0);
  f[0] = static_cast<u8>(predictor << 4 | shift);
  for (u32 j = 0; j < 14 && j < nibbles.size(); j++) {
    // Masking keeps the two's complement form, so -8 becomes 8 and -1 becomes 15. The pair {7, -8}
    // is packed as 0x78.
    const u8 n = static_cast<u8>(nibbles[j] & 15);
    f[1 + j / 2] |= j % 2 == 0 ? static_cast<u8>(n << 4) : n;
  }
  return f;
}

std::vector<u8> concat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class AudrenAdpcm : public AudrenTest {
 protected:
  // Predictor p uses coefficients 2p and 2p + 1.
  void set_coefficients(u32 predictor, i16 c1, i16 c2) {
    // Call this before voice(), which copies the table into guest memory. Predictors 0 to 7 fit
    // the 16 entries.
    coefficients[2 * predictor] = c1;
    coefficients[2 * predictor + 1] = c2;
  }
  AudrenVoiceRecord voice(u32 rate = 48000) {
    // The table is written on each call, with whatever coefficients are set at that moment. Its 16
    // values of two bytes give the table size of 32.
    put(table_address, std::vector<i16>(coefficients, coefficients + 16));
    AudrenVoiceRecord v = voice_record(0, audren_format_adpcm, rate, 1);
    v.is_new = 1;
    v.adpcm_table_address = table_address;
    v.adpcm_table_size = 32;
    v.destination_mix_id = 0;
    v.channel_resource_ids[0] = 0;
    return v;
  }
  UpdateScene scene(const AudrenVoiceRecord& v) {
    UpdateScene s;
    // Gain 1 on the single channel into mix 0 keeps the sample values intact on the way out. That
    // mix has one buffer and no destination, so it is the final one.
    s.resources = {channel_resource({1.0f})};
    s.voices = {v};
    s.mixes = {mix_record(0, 1, 0xFFFFFFFF)};
    return s;
  }
  // The first n samples the voice plays in one quantum.
  std::vector<i32> play(const AudrenVoiceRecord& v, u32 n) {
    // A started renderer plays one quantum of 240 frames on this update, so n must not be above
    // 240.
    start();
    EXPECT_EQ(update(scene(v)), 0u);
    return samples_of(last_block(), n);
  }
  static std::vector<i32> samples_of(const CaughtBlock& b, u32 n) {
    std::vector<i32> out;
    // Takes the left side of each stereo frame and scales it back to the decoded integer.
    for (u32 t = 0; t < n; t++) out.push_back(static_cast<i32>(std::lround(b.frames[2 * t] * 32768.0f)));
    return out;
  }

  i16 coefficients[16] = {};
};

TEST_F(AudrenAdpcm, ZeroCoefficientsGiveTheNibbleShiftedHighNibbleFirst) {
  const std::vector<i32> nibbles = {7, -8, 1, -1, 0, 3, 4, 5, 6, -2, -3, -4, -5, -6};
  put(frames_address, concat({frame(0, 12, nibbles), frame(0, 0, nibbles)}));
  AudrenVoiceRecord v = voice();
  // The slot's size is in bytes but its start and end are in samples: two frames are 16 bytes and
  // 28 samples.
  v.slots[0] = wave_slot(frames_address, 16, 0, 28);
  std::vector<i32> want;
  for (i32 n : nibbles) want.push_back(n * 4096);  // shift 12: exact, 7 -> 28672, -8 -> -32768
  for (i32 n : nibbles) want.push_back(n);         // shift 0: n x 2048 + 1024 >> 11 is n
  EXPECT_EQ(play(v, 28), want);
}

TEST_F(AudrenAdpcm, PredictorsIntegrateExtendAndClamp) {
  struct Case {
    const char* name;
    i16 c1, c2;
    u8 shift;
    i32 nibble;  // every nibble of both frames
    i16 history1, history2;  // from the context
    std::vector<i32> first;  // the first samples played
  };
  // The history is taken after clamping. With 2 x h1 - h2 from 30000 and 29000 come 31000, 32000,
  // then 33000 cut to 32767, and 2 x 32767 - 32000 is cut again. For rounding, 1024 x 1 + 1024 is
  // 2048, which shifts down to 1, while 1024 x -1 + 1024 is 0. Shift 15 makes 32768 from a nibble
  // of 1, one above the limit.
  const Case cases[] = {
      {"(2048, 0) integrates", 2048, 0, 0, 1, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"(4096, -2048) extends a ramp", 4096, -2048, 0, 0, 2, 1, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"and clamps it at 32767", 4096, -2048, 0, 0, 30000, 29000, {31000, 32000, 32767, 32767, 32767}},
      {"and at -32768", 4096, -2048, 0, 0, -31000, -30000, {-32000, -32768, -32768}},
      {"1024 rounds +1 to 1", 1024, 0, 0, 0, 1, 0, {1, 1, 1}},
      {"1024 rounds -1 to 0", 1024, 0, 0, 0, -1, 0, {0, 0, 0}},
      {"a large shift saturates", 0, 0, 15, 1, 0, 0, {32767, 32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the mixer with the voice states in it, so no history from the case before reaches this
    // one.
    audren_mixer_free(&renderer);
    // Predictor 3 reads entries 6 and 7 while the others stay zero, so a wrong index would give a
    // different result.
    set_coefficients(3, c.c1, c.c2);
    const std::vector<i32> nibbles(14, c.nibble);
    put(frames_address, concat({frame(3, c.shift, nibbles), frame(3, c.shift, nibbles)}));
    // Three i16 make up the six bytes of a context: the history values are the second and third.
    put(context_address, std::vector<i16>{0x33, c.history1, c.history2});
    AudrenVoiceRecord v = voice();
    v.slots[0] = wave_slot(frames_address, 16, 0, 28);
    v.slots[0].context_address = context_address;
    v.slots[0].context_size = 6;
    EXPECT_EQ(play(v, static_cast<u32>(c.first.size())), c.first);
  }
}

TEST_F(AudrenAdpcm, APredictorOfEightOrMoreDecodesAsSilence) {
  set_coefficients(1, 2048, 0);
  // The first frame counts up to 14. Predictor 8 would need entries 16 and 17, which the table
  // does not have.
  put(frames_address, concat({frame(1, 0, std::vector<i32>(14, 1)), frame(8, 0, std::vector<i32>(14, 1)),
                              frame(1, 0, std::vector<i32>(14, 1))}));
  AudrenVoiceRecord v = voice();
  v.slots[0] = wave_slot(frames_address, 24, 0, 42);
  const std::vector<i32> got = play(v, 42);
  EXPECT_EQ(got[13], 14);
  // The silence runs on through the third frame, although its own header is valid. The slot still
  // counts as consumed, so a game waiting for it goes on.
  for (u32 i = 14; i < 42; i++) EXPECT_EQ(got[i], 0) << i;
  EXPECT_EQ(voice_status(0).consumed, 1u);
}

TEST_F(AudrenAdpcm, ContextsNeedSixReadableBytes) {
  // With zero nibbles the first sample is 2 x h1 - h2: 2 x 200 - 100 = 300 if the context is used,
  // and 0 if the history starts at zero.
  set_coefficients(0, 4096, -2048);
  put(frames_address, frame(0, 0, std::vector<i32>(14, 0)));
  put(context_address, std::vector<i16>{0, 200, 100});
  struct Case {
    const char* name;
    u64 address;
    u64 size;
    i32 first;
  };
  const Case cases[] = {
      {"six bytes", context_address, 6, 300},
      {"five bytes", context_address, 5, 0},
      {"unmapped", 0x50000000, 6, 0},
      {"address 0", 0, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren_mixer_free(&renderer);
    AudrenVoiceRecord v = voice();
    v.slots[0] = wave_slot(frames_address, 8, 0, 14);
    v.slots[0].context_address = c.address;
    v.slots[0].context_size = c.size;
    EXPECT_EQ(play(v, 1)[0], c.first);
  }
}

TEST_F(AudrenAdpcm, AnUnreadableOrShortTableGivesZeroCoefficients) {
  set_coefficients(0, 2048, 0);
  put(frames_address, frame(0, 0, std::vector<i32>(14, 2)));
  for (const u64 size : {u64{31}, u64{32}}) {
    SCOPED_TRACE(size);
    audren_mixer_free(&renderer);
    AudrenVoiceRecord v = voice();
    // The table in memory is complete and only its stated size is one byte short. The entries for
    // predictor 0 would fit in 31 bytes, but the table is dropped as a whole.
    v.adpcm_table_size = size;
    v.slots[0] = wave_slot(frames_address, 8, 0, 14);
    // Integrating: 2, 4, 6; without coefficients each sample is the nibble.
    EXPECT_EQ(play(v, 3), size == 32 ? std::vector<i32>({2, 4, 6}) : std::vector<i32>({2, 2, 2}));
  }
}

TEST_F(AudrenAdpcm, AStartInsideAFrameSkipsTheSamplesBeforeIt) {
  set_coefficients(0, 2048, 0);
  put(frames_address, concat({frame(0, 0, std::vector<i32>(14, 1)), frame(0, 0, std::vector<i32>(14, 1))}));
  AudrenVoiceRecord v = voice();
  // Sample 19 is the sixth of the second frame. The five before it are passed over without
  // building history: had they been added up, the first sample played would be 6 and not 1.
  v.slots[0] = wave_slot(frames_address, 16, 19, 28);
  EXPECT_EQ(play(v, 4), std::vector<i32>({1, 2, 3, 4}));
}

TEST_F(AudrenAdpcm, TheNextBufferCarriesOnFromTheLastSamples) {
  set_coefficients(0, 2048, 0);
  put(frames_address, frame(0, 0, std::vector<i32>(14, 1)));
  put(frames_address + 8, frame(0, 0, std::vector<i32>(14, 1)));
  AudrenVoiceRecord v = voice();
  // The end at 10 leaves four samples of the frame unused. They must not enter the history, or the
  // second buffer would go on from 14 and begin at 15.
  v.slots[0] = wave_slot(frames_address, 8, 0, 10);
  v.slots[1] = wave_slot(frames_address + 8, 8, 0, 14);
  // 1..10, then the second buffer integrates on from 10.
  EXPECT_EQ(play(v, 14), std::vector<i32>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(voice_status(0).consumed, 2u);

  // A context on the next buffer wins over the carried history.
  audren_mixer_free(&renderer);
  // The carried history would give 11 here, while the context gives 1000 + 1.
  put(context_address, std::vector<i16>{0, 1000, 0});
  v.slots[1].context_address = context_address;
  v.slots[1].context_size = 6;
  const std::vector<i32> got = play(v, 12);
  EXPECT_EQ(got[9], 10);
  EXPECT_EQ(got[10], 1001);
  EXPECT_EQ(got[11], 1002);
}

TEST_F(AudrenAdpcm, ALoopStartsAgainFromTheContext) {
  set_coefficients(0, 2048, 0);
  put(frames_address, frame(0, 0, std::vector<i32>(14, 1)));
  AudrenVoiceRecord v = voice();
  // No context is set on this slot, so each round begins with zero history: sample 14 is 1 again,
  // not 15.
  v.slots[0] = wave_slot(frames_address, 8, 0, 14, true);
  const std::vector<i32> got = play(v, 30);
  for (u32 i = 0; i < 30; i++) EXPECT_EQ(got[i], static_cast<i32>(i % 14 + 1)) << i;
}

TEST_F(AudrenAdpcm, ResamplingLooksAcrossFrameBoundaries) {
  // At 32 kHz each output frame interpolates between two decoded samples, so
  // the decoder goes one frame ahead and back again.
  set_coefficients(0, 2048, 0);
  std::vector<u8> bytes;
  for (u32 f = 0; f < 4; f++) {
    // With shift 1 the nibbles 5 and -3 add 10 and -6 per sample. The slope turns at each frame
    // boundary, so a neighbour taken from the wrong frame is noticed.
    const std::vector<u8> one = frame(0, 1, std::vector<i32>(14, f % 2 ? -3 : 5));
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  put(frames_address, bytes);
  std::vector<i32> decoded;
  i32 h = 0;
  for (u32 i = 0; i < 56; i++) {
    h += (i / 14) % 2 ? -6 : 10;
    decoded.push_back(h);
  }
  AudrenVoiceRecord v = voice(32000);
  v.slots[0] = wave_slot(frames_address, 32, 0, 56);
  start();
  ASSERT_EQ(update(scene(v)), 0u);
  double position = 0;
  // The last position is 79 x 2/3 = 52.67, still inside the 56 samples.
  for (u32 t = 0; t < 80; t++) {
    const u32 i = static_cast<u32>(position);
    const float frac = static_cast<float>(position - i);
    float want = decoded[i] / 32768.0f;
    if (frac > 0.0f) {
      const float next = decoded[i + 1 < 56 ? i + 1 : 55] / 32768.0f;
      // At output frame 20 the position is 13.33, between 140, the last sample of the first frame,
      // and 134, the first of the second: the result is 140 - 6 x 0.33 = 138.
      want = want + (next - want) * frac;
    }
    ASSERT_FLOAT_EQ(last_block().frames[2 * t], want) << t;
    position += 32000.0 / 48000.0;
  }
}

}  // namespace
