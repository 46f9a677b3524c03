// The output on SDL's real drivers: an unknown driver gives the no-device
// path, "dummy" takes sound at the device's pace, and "disk" keeps every
// sample in a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output_fixture.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace {

class AudioSdlThreads : public AudioOutputTest {
 protected:
  void SetUp() override {
    AudioOutputTest::SetUp();
    audio_set_sink(&audio_sdl_sink);
  }
  void TearDown() override {
    AudioOutputTest::TearDown();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
  }
};

TEST_F(AudioSdlThreads, AnUnknownDriverKeepsTimingWithoutOutput) {
  setenv("SDL_AUDIODRIVER", "abl-no-such-driver", 1);
  LogCapture log;
  audio_init();
  EXPECT_NE(log.text().find("audio: no audio device opened ("), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("), keeping audio timing without output\n"), std::string::npos) << log.text();
  EXPECT_EQ(audio_device_ok, 0);
  EXPECT_EQ(audio_worker_running, 0);
}

TEST_F(AudioSdlThreads, TheDummyDriverOpensAndTakesBlocksAtItsPace) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  LogCapture log;
  audio_init();
  EXPECT_NE(log.text().find("audio: SDL dummy output, device "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find(", 48000 Hz stereo PCM16 enabled\n"), std::string::npos) << log.text();
  ASSERT_EQ(audio_device_ok, 1);
  ASSERT_EQ(audio_worker_running, 1);
  const std::vector<float> tone = test_tone(240);
  for (int i = 0; i < 100; i++) audio_submit(tone.data(), 240, i);
  EXPECT_GE(audio_device_queued_blocks(), 0);
  EXPECT_LE(audio_device_queued_blocks(), static_cast<i32>(audio_device_blocks));
  EXPECT_EQ(audio_device_ok, 1);
}

TEST_F(AudioSdlThreads, TheDiskDriverKeepsEverySampleInOrder) {
  HostTestDir dir;
  const std::string file = dir / "out.raw";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  audio_init();
  ASSERT_EQ(audio_device_ok, 1);
  const std::vector<float> tone = test_tone(240 * 60);
  for (u32 b = 0; b < 60; b++) audio_submit(tone.data() + 480 * b, 240, b);
  ASSERT_TRUE(wait_until(
      [] {
        host_lock(&audio_ring_lock);
        const bool empty = audio_ring.fill == 0;
        host_unlock(&audio_ring_lock);
        return empty;
      },
      10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the device drains its queue
  audio_shutdown();
  const std::string bytes = host_test_read_file(file);
  ASSERT_NE(bytes, "<missing>");
  // SDL writes silence before the first block and whenever its queue runs
  // dry; the tone has no silent frame, so dropping them leaves the tone.
  std::vector<i16> frames;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    i16 s[2];
    std::memcpy(s, bytes.data() + at, 4);
    if (s[0] != 0 || s[1] != 0) frames.insert(frames.end(), s, s + 2);
  }
  ASSERT_GE(frames.size(), tone.size());
  for (size_t i = 0; i < tone.size(); i++) ASSERT_EQ(frames[i], audio_pcm16(tone[i], 1.0f)) << i;
}

}  // namespace
