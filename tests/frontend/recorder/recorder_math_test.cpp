// The recorder's arithmetic: bitrate, sound placement, limiter, conversion
// and the WAV header.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "frontend/recorder/recorder.h"

namespace {

TEST(RecorderMath, BitrateIsClampedBetween8And40Megabits) {
  struct Case {
    i32 w, h, fps;
    i64 bits;
  };
  const Case cases[] = {
      {1920, 1080, 60, 14'929'920},  // 0.12 bit per pixel
      {640, 360, 30, 8'000'000},     // raised
      {3840, 2160, 60, 40'000'000},  // limited
      {1280, 720, 60, 8'000'000},    // 6.6 Mb/s raised
      {2560, 1440, 60, 26'542'080},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder_bitrate(c.w, c.h, c.fps), c.bits) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(RecorderMath, SoundBlocksFollowEachOtherUnlessAGapOpens) {
  constexpr u64 ms = 1'000'000;
  struct Case {
    const char* what;
    u64 elapsed_ns;
    u32 frames;
    u64 next;
    u64 position;
  };
  const Case cases[] = {
      {"the first block at t0", 0, 240, 0, 0},
      {"on time", 5 * ms, 240, 240, 240},
      {"20 ms late: 15 ms after the expected place", 5 * ms + 20 * ms, 240, 240, 240 + 720},
      {"10 ms plus its length late: still follows", 5 * ms + 15 * ms, 240, 240, 240},
      {"one frame past that: its own place", 5 * ms + 15 * ms + 20'834, 240, 240, 240 + 481},
      {"early (overlapping) stamps follow too", 2 * ms, 240, 240, 240},
      {"a block longer than its stamp follows", 1 * ms, 240, 0, 0},
      // An hour in: the split arithmetic keeps every frame.
      {"one hour late", 3600'000 * ms, 240, 0, 3600ull * 48000 - 240},
      {"uneven nanoseconds round down", 1'000'000'020'833, 1, 0, 1'000'000'020'833ull * 48000 / 1'000'000'000 - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recorder_audio_position(c.elapsed_ns, c.frames, c.next), c.position) << c.what;
  // Above 2^64 / 48000 ns (about 4.4 days) a plain product would overflow.
  const u64 days_30 = 30ull * 86400 * 1'000'000'000;
  EXPECT_EQ(recorder_audio_position(days_30, 240, 0), 30ull * 86400 * 48000 - 240);
}

TEST(RecorderMath, LimiterHoldsThePeakAndRecoversInAbout100ms) {
  std::vector<float> loud(480, 0.1f);
  loud[7] = -1.9f;
  float gain = recorder_limiter_gain(loud.data(), 240, 1.0f);
  EXPECT_FLOAT_EQ(gain, 0.5f);
  // Quiet blocks: 1 - (1 - g) e^(-240/4800) each; 20 blocks are 4800 frames.
  const std::vector<float> quiet(480, 0.1f);
  for (int block = 0; block < 20; block++) gain = recorder_limiter_gain(quiet.data(), 240, gain);
  EXPECT_NEAR(gain, 1.0 - 0.5 / std::exp(1.0), 1e-5);
  // NaN and infinities are not the peak; 0.95 itself is kept.
  std::vector<float> odd(480, 0.95f);
  odd[0] = std::numeric_limits<float>::quiet_NaN();
  odd[1] = std::numeric_limits<float>::infinity();
  EXPECT_FLOAT_EQ(recorder_limiter_gain(odd.data(), 240, 1.0f), 1.0f);
  // A lower gain never jumps up: a louder earlier block still holds it.
  EXPECT_LT(recorder_limiter_gain(quiet.data(), 1, 0.5f), 0.51f);
}

TEST(RecorderMath, SamplesBecomeSixteenBits) {
  struct Case {
    float x;
    i16 v;
  };
  const Case cases[] = {
      {0.0f, 0},
      {1.0f, 32767},
      {-1.0f, -32767},
      {2.5f, 32767},
      {-7.0f, -32767},
      {0.5f, 16384},  // 16383.5 rounds away from zero
      {-0.5f, -16384},
      {1.0f / 32767 * 0.49f, 0},
      {1.0f / 32767 * 0.51f, 1},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), 0},
      {-std::numeric_limits<float>::infinity(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder_sample_to_i16(c.x), c.v) << c.x;
}

TEST(RecorderMath, WavHeaderFor48kStereo16Bit) {
  u8 header[recorder_wav_header_size];
  recorder_wav_header(0, header);
  const u8 empty[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                        16,  0,   0,   0,   1,  0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0,
                        4,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(header, empty, 44), 0);
  recorder_wav_header(48000, header);  // one second: 192000 bytes
  const u8 second_sizes[] = {0x24, 0xEE, 0x02, 0x00};
  EXPECT_EQ(std::memcmp(header + 4, second_sizes, 4), 0);
  const u8 data_size[] = {0x00, 0xEE, 0x02, 0x00};
  EXPECT_EQ(std::memcmp(header + 40, data_size, 4), 0);
  // Past 4 GiB the sizes stay at the largest that fits instead of wrapping.
  recorder_wav_header(1ull << 31, header);
  const u32 riff = header[4] | header[5] << 8 | header[6] << 16 | static_cast<u32>(header[7]) << 24;
  EXPECT_EQ(riff, 36 + recorder_wav_max_frames * 4);
}

}  // namespace
