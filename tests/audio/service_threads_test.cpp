// The audout pumps as the runtime runs them: a timer thread every 2.5 ms
// and the main loop's tick at once, on the real guest clock, while the game
// appends and collects buffers and the output worker plays into a fake
// device. Every frame is heard once, in order, and every tag comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "output_fixture.h"
#include "service_fixture.h"

namespace {

class AudioServiceThreads : public AudioServiceTest {
 protected:
  void SetUp() override {
    AudioServiceTest::SetUp();
    clock_reset_for_test(nullptr);
    clock_start_ns();
    fake_device.reset();
    fake_device.queued = 3;
    audio_set_sink(&fake_sink);
  }
};

TEST_F(AudioServiceThreads, BothPumpsAndTheWorkerPlayEveryFrameOnce) {
  audio_init();
  ASSERT_EQ(audio_worker_running, 1);
  constexpr u32 buffers = 40;
  constexpr u32 frames = 240 * 3 / 2;  // blocks and buffers do not line up
  std::vector<i16> pcm(buffers * frames * 2);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<i16>(1 + (i * 37) % 20000);
  std::memcpy(guest(data_address + 0x10000), pcm.data(), pcm.size() * 2);

  const u32 out = call(open(audout_open_service), 1, words({0, 2})).object;
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    while (!stop) {
      audout_pump();
      host_sleep_ns(2'500'000);
    }
  });
  std::thread main_loop([&] {
    while (!stop) {
      audout_pump_frontend();
      host_sleep_ns(16'666'667);
    }
  });

  std::vector<u64> tags;
  u32 appended = 0;
  call(out, 1);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tags.size() < buffers && std::chrono::steady_clock::now() < give_up) {
    // Keep up to 4 buffers queued, as a game does.
    while (appended < buffers && appended - tags.size() < 4) {
      const u64 rec[4] = {0, data_address + 0x10000 + appended * frames * 4ull, frames * 4ull, frames * 4ull};
      std::memcpy(guest(data_address + 32 * appended), rec, sizeof rec);
      ASSERT_EQ(call(out, 3, u64_arg(100 + appended), {.in_address = data_address + 32 * appended, .in_size = 32})
                    .result,
                0u);
      appended++;
    }
    const Call c = call(out, 5, {}, {.out_address = data_address + 0x8000, .out_size = 8 * 8});
    for (u32 i = 0; i < c.u32_at(0); i++) {
      u64 tag;
      std::memcpy(&tag, guest(data_address + 0x8000 + 8 * i), 8);
      tags.push_back(tag);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  timer.join();
  main_loop.join();

  ASSERT_EQ(tags.size(), buffers);
  for (u32 i = 0; i < buffers; i++) EXPECT_EQ(tags[i], 100 + i);
  // The recorder's copy holds every frame once and in order; an underrun
  // between appends shows as whole silent blocks' tails, never a repeat.
  std::vector<float> heard;
  for (float v : played())
    if (v != 0.0f) heard.push_back(v);
  ASSERT_EQ(heard.size(), pcm.size());
  for (size_t i = 0; i < pcm.size(); i++) ASSERT_EQ(heard[i], pcm[i] / 32768.0f) << i;
  const std::vector<u64> times = played_times();
  for (size_t i = 1; i < times.size(); i++) ASSERT_GT(times[i], times[i - 1]) << i;
  // And the worker took it all to the device.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t loud_frames = 0;
  while (loud_frames < heard.size() / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<i16> taken = fake_device.taken();
    loud_frames = 0;
    for (size_t i = 0; i + 1 < taken.size(); i += 2) loud_frames += taken[i] != 0 || taken[i + 1] != 0;
  }
  EXPECT_GE(loud_frames, heard.size() / 2);
}

}  // namespace
