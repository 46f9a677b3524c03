#pragma once
// The output against a fake device: the fake records every block it takes
// and can refuse writes, keep its queue full or vanish. Each case starts from
// a closed output with the fake as its sink and slowdown off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/music.h"
#include "audio/output.h"
#include "core/recompiled_code.h"
#include "core/settings.h"

struct FakeDevice {
  std::mutex lock;
  std::vector<i16> samples;  // every accepted sample, in order
  std::vector<u32> writes;   // bytes of each accepted write
  std::atomic<i32> queued{0};  // what the device reports as held (-1: gone)
  std::atomic<bool> refuse{false};
  std::atomic<bool> fail_open{false};
  std::atomic<i32> write_calls{0};
  std::atomic<i32> opens{0};
  std::atomic<i32> closes{0};

  void reset() {
    std::lock_guard<std::mutex> g(lock);
    samples.clear();
    writes.clear();
    queued = 0;
    refuse = false;
    fail_open = false;
    write_calls = 0;
    opens = 0;
    closes = 0;
  }
  std::vector<i16> taken() {
    std::lock_guard<std::mutex> g(lock);
    return samples;
  }
  size_t taken_frames() {
    std::lock_guard<std::mutex> g(lock);
    return samples.size() / 2;
  }
};

inline FakeDevice fake_device;

inline const AudioSink fake_sink = {
    [](char* name, u64 name_size, char* why, u64 why_size) {
      fake_device.opens++;
      if (fake_device.fail_open) {
        std::snprintf(why, why_size, "the fake is closed");
        return false;
      }
      std::snprintf(name, name_size, "fake device");
      return true;
    },
    [] { return fake_device.queued.load(); },
    [](const void* pcm, u32 bytes, char* why, u64 why_size) {
      fake_device.write_calls++;
      if (fake_device.refuse) {
        std::snprintf(why, why_size, "refused");
        return false;
      }
      std::lock_guard<std::mutex> g(fake_device.lock);
      const i16* s = static_cast<const i16*>(pcm);
      fake_device.samples.insert(fake_device.samples.end(), s, s + bytes / 2);
      fake_device.writes.push_back(bytes);
      return true;
    },
    [] { fake_device.closes++; },
};

class AudioOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    audio_output_reset_for_test();
    audio_music_reset_for_test();
    fake_device.reset();
    audio_set_sink(&fake_sink);
    saved_slowdown = settings.audio_slowdown;
    settings.audio_slowdown = 0;
    saved_program_id = code_module_program_id;
  }
  void TearDown() override {
    audio_output_reset_for_test();
    audio_music_reset_for_test();
    settings.audio_slowdown = saved_slowdown;
    code_module_program_id = saved_program_id;
  }

  // The device opened on this thread, no worker: every block is written by
  // the producer itself.
  static void open_synchronous() {
    host_lock(&audio_device_lock);
    audio_open_device();
    host_unlock(&audio_device_lock);
  }

  // Polls until `done` holds or the time is up.
  template <typename Done>
  static bool wait_until(Done done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  i32 saved_slowdown = 1;
  u64 saved_program_id = 0;
};

// Blocks of stereo frames with values that are never 0, so a gap of
// silence can be told from the signal.
inline std::vector<float> test_tone(u32 frames, float level = 0.4f) {
  std::vector<float> out(frames * 2);
  for (u32 i = 0; i < frames; i++) {
    out[2 * i] = level * (0.6f + 0.4f * static_cast<float>(std::sin(i * 0.05)));
    out[2 * i + 1] = -level * (0.6f + 0.4f * static_cast<float>(std::cos(i * 0.03)));
  }
  return out;
}
