// The hand-off and the device write against the fake device: the recorder's
// copy first, what reaches the device, and a device that stops taking sound
// (given up within a bounded time, producers released).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "opus_fixture.h"
#include "output_fixture.h"
#include "support/log_capture.h"

namespace {

// What the recorder hook received. The lock lets the hook run on another thread than the test's.
struct Recorded {
  std::mutex lock;
  std::vector<float> samples;
  std::vector<u64> times;
  std::vector<size_t> device_frames_before;  // what the device held when each block was recorded
};
Recorded recorded;

void record(const float* frames, u32 count, u64 time) {
  std::lock_guard<std::mutex> g(recorded.lock);
  // The count is in stereo frames, so each block holds 2 * count floats.
  recorded.samples.insert(recorded.samples.end(), frames, frames + 2 * count);
  recorded.times.push_back(time);
  recorded.device_frames_before.push_back(fake_device.taken_frames());
}

class AudioDeviceTest : public AudioOutputTest {
 protected:
  void SetUp() override {
    AudioOutputTest::SetUp();
    std::lock_guard<std::mutex> g(recorded.lock);
    recorded.samples.clear();
    recorded.times.clear();
    recorded.device_frames_before.clear();
  }
};

TEST_F(AudioDeviceTest, WithoutAWorkerTheProducerWritesAfterTheRecorder) {
  open_synchronous();
  audio_set_recorder_hook(record);
  const std::vector<float> tone = test_tone(480);
  audio_submit(tone.data(), 240, 1000);
  // The second block starts 240 frames, or 480 floats, into the tone.
  audio_submit(tone.data() + 480, 100, 2000);
  // Writes are counted in bytes at 4 per stereo PCM16 frame: 240 frames are 960 and 100 frames are
  // 400.
  ASSERT_EQ(fake_device.writes, (std::vector<u32>{960, 400}));
  EXPECT_EQ(recorded.times, (std::vector<u64>{1000, 2000}));
  // The device held nothing at the first recording and only the first block at the second, so each
  // block was recorded before it was written.
  EXPECT_EQ(recorded.device_frames_before, (std::vector<size_t>{0, 240}));
  const std::vector<i16> pcm = fake_device.taken();
  for (u32 i = 0; i < 340 * 2; i++) ASSERT_EQ(pcm[i], audio_pcm16(tone[i], 1.0f)) << i;
}

TEST_F(AudioDeviceTest, BlocksOfNoFramesOrMoreThan240AreIgnoredEverywhere) {
  open_synchronous();
  audio_set_recorder_hook(record);
  // The tone really holds 241 frames, so the oversized calls pass valid memory and only the count
  // can get them refused.
  const std::vector<float> tone = test_tone(241);
  audio_submit(tone.data(), 0, 1);
  audio_submit(tone.data(), 241, 2);
  audio_device_write(tone.data(), 0);
  audio_device_write(tone.data(), 241);
  EXPECT_TRUE(recorded.times.empty());
  EXPECT_EQ(fake_device.write_calls, 0);
}

TEST_F(AudioDeviceTest, WithoutADeviceBlocksOnlyReachTheRecorder) {
  // Must be set before audio_init, which tries to open the device.
  fake_device.fail_open = true;
  LogCapture log;
  audio_init();
  EXPECT_NE(log.text().find("audio: no audio device opened (the fake is closed), keeping audio timing without "
                            "output\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(audio_device_ok, 0);
  EXPECT_EQ(audio_worker_running, 0);
  audio_set_recorder_hook(record);
  const std::vector<float> tone = test_tone(240);
  const auto start = std::chrono::steady_clock::now();
  // At 48 kHz these blocks are 5 s of sound, so the 500 ms limit would catch any waiting for
  // playback.
  for (int i = 0; i < 1000; i++) audio_submit(tone.data(), 240, i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));  // no pacing of its own
  EXPECT_EQ(recorded.times.size(), 1000u);
  EXPECT_EQ(fake_device.write_calls, 0);
  // The open is not tried again.
  audio_device_write(tone.data(), 240);
  EXPECT_EQ(fake_device.opens, 1);
}

TEST_F(AudioDeviceTest, NaNBecomesZeroAndLoudBlocksAreLimited) {
  open_synchronous();
  std::vector<float> block(480, 0.5f);
  block[0] = std::nanf("");
  block[1] = -2.0f;
  audio_device_write(block.data(), 240);
  audio_device_write(block.data(), 240);
  const std::vector<i16> pcm = fake_device.taken();
  ASSERT_EQ(pcm.size(), 960u);
  EXPECT_EQ(pcm[0], 0);
  // The loudest finite sample is 2.0, so the whole block is scaled by 0.95 / 2 = 0.475, and 0.5
  // becomes 0.2375. The NaN must not disturb the peak.
  EXPECT_EQ(pcm[1], audio_pcm16(-2.0f, 0.475f));  // -0.95
  EXPECT_EQ(pcm[2], audio_pcm16(0.5f, 0.475f));
  EXPECT_EQ(pcm[480], 0);
  EXPECT_EQ(pcm[481], audio_pcm16(-2.0f, 0.475f));  // the second block's own peak holds the gain
}

TEST_F(AudioDeviceTest, TheTitlesMusicReachesTheDeviceButNotTheRecorder) {
  code_module_program_id = audio_music_title;
  open_synchronous();
  audio_set_recorder_hook(record);
  const std::vector<u8> file = music_test_file(5);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  const std::vector<float> silence(480, 0.0f);
  // The submitted blocks are silent, so whatever sound reaches the device comes from the queued
  // music, mixed in after the recorder has had its copy.
  for (int i = 0; i < 20; i++) audio_submit(silence.data(), 240, i);
  for (float v : recorded.samples) ASSERT_EQ(v, 0.0f);
  i32 loudest = 0;
  for (i16 s : fake_device.taken()) loudest = std::max<i32>(loudest, std::abs(s));
  EXPECT_GT(loudest, 1000);
}

TEST_F(AudioDeviceTest, OtherTitlesGetNoMusic) {
  // The same file and path are queued as in the test before; only the program id differs, and it
  // alone must keep the music out.
  code_module_program_id = 0x0100000000001000ull;
  open_synchronous();
  const std::vector<u8> file = music_test_file(5);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  const std::vector<float> silence(480, 0.0f);
  for (int i = 0; i < 20; i++) audio_submit(silence.data(), 240, i);
  for (i16 s : fake_device.taken()) ASSERT_EQ(s, 0);
}

// ---- With the worker ----

using AudioOutputThreads = AudioDeviceTest;

TEST_F(AudioOutputThreads, TheWorkerPlaysEveryFrameInOrder) {
  fake_device.queued = 4;
  audio_init();
  ASSERT_EQ(audio_worker_running, 1);
  const std::vector<float> tone = test_tone(240 * 50);
  for (u32 b = 0; b < 50; b++) audio_submit(tone.data() + 480 * b, 240, b);
  // Only 50 blocks are submitted, so 60 can be reached only if the worker also writes blocks of
  // its own when the ring has none.
  ASSERT_TRUE(wait_until([] { return fake_device.taken_frames() >= 240 * 60; }, 10));
  const std::vector<i16> pcm = fake_device.taken();
  // Skips the silence written before the tone. The tone has to start on an even index, or left and
  // right would be swapped.
  size_t first = 0;
  while (first < pcm.size() && pcm[first] == 0) first++;
  ASSERT_EQ(first % 2, 0u);
  ASSERT_GE(pcm.size() - first, tone.size());
  // From its first sample the tone must run on without a gap, a repeat or silence between blocks.
  for (size_t i = 0; i < tone.size(); i++) ASSERT_EQ(pcm[first + i], audio_pcm16(tone[i], 1.0f)) << i;
}

// Each case stops the device in another way. The two stalls must last at least 0.9 s before the
// give-up, so a short hiccup does not end the sound, while a device reported gone (-1) may be
// dropped at once.
TEST_F(AudioOutputThreads, AStalledDeviceIsGivenUpAndReleasesItsProducers) {
  struct Case {
    const char* name;
    i32 queued;
    bool refuse;
    double at_least_seconds;
  };
  const Case cases[] = {
      {"writes refused", 4, true, 0.9},
      {"the queue never drains", 16, false, 0.9},
      {"the device is gone", -1, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new start, since a device that was given up stays off. The sink is set
    // before audio_init, which opens it.
    audio_output_reset_for_test();
    fake_device.reset();
    audio_set_sink(&fake_sink);
    audio_init();
    ASSERT_EQ(audio_worker_running, 1);
    // The trouble begins only after audio_init, so the open succeeds and the worker is running
    // when the device stalls.
    fake_device.queued = c.queued;
    fake_device.refuse = c.refuse;
    const std::vector<float> tone = test_tone(240);
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    // More than the ring holds: without the give-up this producer would wait for ever.
    std::thread producer([&] {
      for (int i = 0; i < 600; i++) audio_submit(tone.data(), 240, i);
      done = true;
    });
    const bool finished = wait_until([&] { return done.load(); }, 5);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!finished) audio_stop = 1;  // let the producer go before failing
    producer.join();
    EXPECT_TRUE(finished);
    EXPECT_GE(took, c.at_least_seconds);
    EXPECT_EQ(audio_device_ok, 0);
    // From now on blocks are dropped at once, while the recorder still gets them.
    // The device lock waits out a write the worker had begun.
    audio_set_recorder_hook(record);
    // Called for its lock, not its answer: once it returns, no earlier write can still raise
    // write_calls after it is read below.
    audio_device_queued_blocks();
    const i32 calls = fake_device.write_calls;
    audio_submit(tone.data(), 240, 7);
    EXPECT_EQ(recorded.times.back(), 7u);
    EXPECT_EQ(fake_device.write_calls, calls);
    // At exit a stalled device is not waited on.
    audio_shutdown();
    // The close is skipped for the given-up device, unlike in the plain shutdown test, which
    // expects one.
    EXPECT_EQ(fake_device.closes, 0);
  }
}

TEST_F(AudioOutputThreads, StopWhileTheRingIsFullReturnsAtOnce) {
  audio_init();
  fake_device.queued = 16;  // the worker waits on the device, the ring fills
  const std::vector<float> tone = test_tone(240);
  std::atomic<int> submitted{0};
  std::thread producer([&] {
    // The count must stay above what the ring holds in blocks, or the ring would never fill and
    // the wait below would time out.
    for (int i = 0; i < 400; i++) {
      audio_submit(tone.data(), 240, i);
      submitted++;
    }
  });
  ASSERT_TRUE(wait_until(
      [] {
        // The worker and the producer both change the ring, so fill and capacity are compared
        // under its lock.
        host_lock(&audio_ring_lock);
        const bool full = audio_ring.fill == audio_ring.capacity;
        host_unlock(&audio_ring_lock);
        return full;
      },
      5));
  const auto stop = std::chrono::steady_clock::now();
  audio_stop = 1;
  producer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(300));
  // Submits after the stop return without waiting for room, so the producer still gets through all
  // 400 calls.
  EXPECT_EQ(submitted, 400);
  EXPECT_EQ(audio_device_ok, 1);  // stopped, not given up
  EXPECT_TRUE(wait_until([] { return audio_worker_running == 0; }, 2));
}

TEST_F(AudioOutputThreads, TheFrontendsQuitStopsTheOutput) {
  // Static, so the exit hook can read it without a capture; it is reset by hand because it keeps
  // its value if the test is repeated.
  static std::atomic<bool> quit{false};
  quit = false;
  audio_set_exit_hook([] { return quit.load(); });
  audio_init();
  ASSERT_EQ(audio_worker_running, 1);
  quit = true;
  EXPECT_TRUE(wait_until([] { return audio_worker_running == 0; }, 2));
  audio_set_recorder_hook(record);
  const std::vector<float> tone = test_tone(240);
  audio_submit(tone.data(), 240, 1);
  // After a quit not even the recorder gets the block, whereas after a give-up it still does.
  EXPECT_TRUE(recorded.times.empty());
}

TEST_F(AudioOutputThreads, ShutdownStopsTheWorkerAndClosesTheDevice) {
  audio_init();
  // A full device queue keeps the worker waiting, and the short sleep gives it time to get there,
  // so the shutdown has to end that wait.
  fake_device.queued = 16;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  audio_shutdown();
  EXPECT_EQ(audio_worker_running, 0);
  EXPECT_EQ(fake_device.closes, 1);
  // A capacity of 0 shows that the shutdown has also taken down the ring, after the worker that
  // read from it had stopped.
  EXPECT_EQ(audio_ring.capacity, 0u);
}

}  // namespace
