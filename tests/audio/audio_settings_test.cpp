// The music volume setter takes only numbers from 0 to 1.
#include <gtest/gtest.h>

#include "audio/audio_settings.h"

namespace {

TEST(AudioSetMusicVolume, TakesOnlyNumbersFromZeroToOne) {
  EXPECT_FLOAT_EQ(audio_music_volume, 0.45f);
  struct Case {
    const char* text;
    float expected;  // the volume after the call, starting from 0.45
  };
  const Case cases[] = {
      {"0.3", 0.3f}, {"0", 0.0f},       {"1", 1.0f},      {"1.0", 1.0f},
      {"1.5", 0.45f}, {"-1", 0.45f},    {"nan", 0.45f},   {"-nan", 0.45f},
      {"inf", 0.45f}, {"abc", 0.45f},   {"", 0.45f},      {" 0.5", 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    audio_music_volume = 0.45f;
    audio_set_music_volume(c.text);
    EXPECT_FLOAT_EQ(audio_music_volume, c.expected);
  }
  audio_music_volume = 0.45f;
  audio_set_music_volume(nullptr);
  EXPECT_FLOAT_EQ(audio_music_volume, 0.45f);
}

}  // namespace
