// The recorder's threads against a fake encoder: a recording's road, the
// stall rule on the test's clock, producers released by a failure, the
// watchdog, stop time-outs, a start while the last encoder still closes, and
// raw mode.
#include <limits.h>

#include <cstdio>
#include <cstring>

#include "frontend/recorder/recorder_fixture.h"
#include "support/log_capture.h"

namespace {

// Drives the recorder through its public calls while FakeSink takes the encoder's place, so a test
// can hold a write, choose an error result or read back what arrived. Outcomes are judged from the
// sink's records, the log text and the files left on disk. Stall tests first park the encoder
// inside a write, then move fake_now_ms by hand, so five seconds of stall cost no real waiting;
// only the time-outs of recorder_stop are measured on the real clock. A parked encoder cannot
// finish until the sink is released, so the order of release and stop decides which outcome a test
// sees.
constexpr i32 w = 64, h = 32;
// 10,000,000 / 30 rounded down. The lost third matters: ten frames end at 3,333,330, not
// 3,333,333, and the expected WAV length follows from that.
constexpr i64 frame_100ns = 333'333;  // 30 FPS

// Swaps the last four characters for ".wav", so the path must end in a three-letter extension:
// "one.mp4" reads "one.wav".
std::string wav_bytes(const std::string& mp4) { return host_test_read_file(mp4.substr(0, mp4.size() - 4) + ".wav"); }

// Each byte passes through u8 first, because a signed char of 0x80 or more would spread its sign
// over the higher bytes. The top byte is widened to u32 so its shift stays unsigned. Bytes FC F9
// 00 00 give 0xF9FC = 63996. There is no bounds check: assert the size before calling.
u32 le32(const std::string& s, size_t at) {
  return static_cast<u8>(s[at]) | static_cast<u8>(s[at + 1]) << 8 | static_cast<u8>(s[at + 2]) << 16 |
         static_cast<u32>(static_cast<u8>(s[at + 3])) << 24;
}
i16 sample_at(const std::string& wav, u64 frame, int channel) {
  // 44 bytes of header, then 4 bytes per frame: left and right, 16 bits each. Frame 959, channel 1
  // is at 44 + 3836 + 2 = 3882.
  const size_t at = 44 + frame * 4 + channel * 2;
  return static_cast<i16>(static_cast<u8>(wav[at]) | static_cast<u8>(wav[at + 1]) << 8);
}

class RecorderThreads : public RecorderTest {
 protected:
  // Starts a recording whose encoder then sits in the write of frame 0 until
  // the sink is released; `queued` more frames wait behind it.
  void hold_encoder(const std::string& path, int queued) {
    FakeSink& sink = FakeSink::the();
    // Set before the start, so that the very first write is caught.
    sink.hold_writes = true;
    // A failed ASSERT only leaves this helper, not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(recorder_start(path.c_str(), w, h, 30), 1);
    // The bound is inclusive: frame 0 plus `queued` more, so 64 means 65 pushes.
    for (int i = 0; i <= queued; i++) {
      recorder_push_video(pixels.data(), i * frame_100ns, frame_100ns);
      if (i == 0) {
        // Frame 0 must have left the queue before the others are pushed. Otherwise it could still
        // take a place there, and a test that fills the queue exactly would block in this loop.
        ASSERT_TRUE(sink.wait_for([&] { return sink.in_write == 1; }));
      }
    }
  }
  const std::vector<u8> pixels = frame(w, h, 1);
};

TEST_F(RecorderThreads, ARecordingWritesEveryFrameAndAWavAsLongAsTheVideo) {
  const std::string path = folder + "one.mp4";
  ASSERT_EQ(recorder_start(path.c_str(), 640, 360, 30), 1);
  recorder_audio_begin(1'000'000'000);
  std::vector<float> block(480, 0.25f);
  // 480 floats are 240 stereo frames, 5 ms at 48 kHz, and the times are 5,000,000 ns apart: four
  // blocks join into frames 0 to 959 without a gap.
  for (int i = 0; i < 4; i++) recorder_push_audio(block.data(), 240, 1'000'000'000 + i * 5'000'000ull);
  std::vector<u8> pixels = frame(640, 360, 0);
  for (int i = 0; i < 10; i++) {
    // The same buffer is changed and pushed again. A recorder that kept the pointer instead of
    // copying would show later values in first_bytes.
    pixels[0] = static_cast<u8>(i);
    recorder_push_video(pixels.data(), i * frame_100ns, frame_100ns);
  }
  EXPECT_EQ(recorder_stop(), 1);

  FakeSink& sink = FakeSink::the();
  ASSERT_EQ(sink.opens.size(), 1u);
  EXPECT_EQ(sink.opens[0].fragmented, 1);
  EXPECT_EQ(sink.opens[0].bitrate, 8'000'000);
  EXPECT_EQ(sink.opens[0].fps, 30);
  ASSERT_EQ(sink.written.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(sink.written[i].first, i * frame_100ns);
    EXPECT_EQ(sink.first_bytes[i], i) << "frames in order, each its own copy";
  }
  EXPECT_EQ(sink.finishes, 1);
  const std::string log = log_text();
  EXPECT_NE(log.find("recorder: fragmented mp4 (not corrupted if the game closes)\n"), std::string::npos);
  EXPECT_NE(log.find("recorder: recording 640x360 at 30 FPS, 8 Mb/s\n"), std::string::npos);
  EXPECT_NE(log.find("recorder: sound goes to a .wav next to the video (48 kHz stereo, same clock as the video)\n"),
            std::string::npos);
  EXPECT_NE(log.find("recorder: 0 audio packets lost (queue limit)\n"), std::string::npos);
  EXPECT_NE(log.find("recorder: saved " + path + " (10 frames, 0 dropped)\n"), std::string::npos) << log;

  // 10 frames end at 3,333,330 x 100 ns: 15999 frames of sound, padded with silence.
  const std::string wav = wav_bytes(path);
  ASSERT_EQ(wav.size(), 44u + 15999 * 4);
  // Offset 40 holds the size of the sound data, 63996. Offset 4 holds the file size less its first
  // 8 bytes: 44 + 63996 - 8 = 64032.
  EXPECT_EQ(le32(wav, 40), 15999u * 4);
  EXPECT_EQ(le32(wav, 4), 36u + 15999 * 4);
  EXPECT_EQ(sample_at(wav, 0, 0), 8192);  // 0.25 x 32767, rounded
  // Frame 959 is the last one pushed and 960 the first of the padding, so this pair pins the
  // border exactly.
  EXPECT_EQ(sample_at(wav, 959, 1), 8192);
  EXPECT_EQ(sample_at(wav, 960, 0), 0);
  EXPECT_EQ(sample_at(wav, 15998, 1), 0);
}

TEST_F(RecorderThreads, SoundTakesItsPlaceAndOddBlocksAreIgnored) {
  const std::string path = folder + "sound.mp4";
  ASSERT_EQ(recorder_start(path.c_str(), w, h, 30), 1);
  const u64 t0 = 5'000'000'000;
  recorder_audio_begin(t0);
  // c has room for 241 frames, so the oversized call below has real data behind it, and its 0.9
  // would stand out in the file if a refused block got in.
  std::vector<float> a(480, 0.5f), b(480, -0.5f), c(482, 0.9f);
  recorder_push_audio(c.data(), 240, t0 - 1);    // before t0
  recorder_push_audio(c.data(), 0, t0);          // no frames
  recorder_push_audio(c.data(), 241, t0);        // too many
  recorder_push_audio(a.data(), 240, t0);        // 0..239
  // 25 ms is 1200 frames at 48 kHz, which is where this block ends: it fills 960 to 1199, and 240
  // to 959 stay empty.
  recorder_push_audio(b.data(), 240, t0 + 25'000'000);  // 20 ms late: at 960
  recorder_stop();
  const std::string wav = wav_bytes(path);
  // No picture is pushed here, so the file ends with the last sound block rather than being padded
  // to a video length.
  ASSERT_EQ(wav.size(), 44u + 1200 * 4);
  // 0.5 x 32767 = 16383.5 becomes 16384, and the negative block gives -16384: halves round away
  // from zero.
  EXPECT_EQ(sample_at(wav, 0, 0), 16384);
  EXPECT_EQ(sample_at(wav, 239, 1), 16384);
  EXPECT_EQ(sample_at(wav, 240, 0), 0);  // the gap is silence
  EXPECT_EQ(sample_at(wav, 959, 1), 0);
  EXPECT_EQ(sample_at(wav, 960, 0), -16384);
  EXPECT_EQ(sample_at(wav, 1199, 1), -16384);
}

TEST_F(RecorderThreads, StallRuleCountsFromTheLaterOfTheWaitAndTheLastProgress) {
  ASSERT_EQ(recorder_start((folder + "clock.mp4").c_str(), w, h, 30), 1);
  const u64 progress = fake_now_ms.load();  // the start counts as progress, and so does a frame
  recorder_push_video(pixels.data(), 0, frame_100ns);
  FakeSink& sink = FakeSink::the();
  // The frame must be written before the clock is moved, or its progress would be stamped with one
  // of the times below.
  ASSERT_TRUE(sink.wait_for([&] { return sink.written.size() == 1; }));
  struct Case {
    u64 now, start;
    bool stalled;
  };
  // The limit is max(start, progress) + 5000, inclusive. With a start at +100, a clock of +5099 is
  // 4999 ms in and passes, while +5100 stalls. In the last two rows the clock is behind the start
  // or the progress, where a plain unsigned subtraction would wrap to a huge wait.
  const Case cases[] = {
      {progress + 4999, 0, false},
      {progress + 5000, 0, true},
      {progress + 5099, progress + 100, false},
      {progress + 5100, progress + 100, true},
      {progress + 5000, progress + 6000, false},  // the clock before the wait began
      {progress - 1, 0, false},
  };
  for (const Case& c : cases) {
    fake_now_ms.store(c.now);
    EXPECT_EQ(recorder_stalled(c.start), c.stalled) << "now +" << static_cast<i64>(c.now - progress) << " start "
                                                    << c.start;
  }
  fake_now_ms.store(progress);
}

TEST_F(RecorderThreads, AStalledEncoderReleasesEveryWaitingProducerAfter5Seconds) {
  FakeSink& sink = FakeSink::the();
  // The encoder sits in its write: 64 more frames and 4096 sound blocks fill the queues.
  ASSERT_NO_FATAL_FAILURE(hold_encoder(folder + "stall.mp4", 64));
  recorder_audio_begin(0);
  const std::vector<float> block(480, 0.1f);
  // Exactly fills the sound queue from the test's own thread. One block more would block the test
  // itself, so the next push runs in a Producer.
  for (u64 i = 0; i < 4096; i++) recorder_push_audio(block.data(), 240, i * 5'000'000);
  Producer video([&] { recorder_push_video(pixels.data(), 65 * frame_100ns, frame_100ns); });
  Producer audio([&] { recorder_push_audio(block.data(), 240, 4096 * 5'000'000ull); });
  // These 300 ms are real time; the fake clock stands still, so the stall rule cannot release
  // anybody yet.
  EXPECT_FALSE(video.finished_within(300)) << "a full queue makes the producer wait";
  EXPECT_FALSE(audio.finished_within(50));
  fake_now_ms += 4999;
  EXPECT_FALSE(video.finished_within(300));
  EXPECT_FALSE(audio.finished_within(50));
  EXPECT_EQ(recorder_failed(), 0);
  // 4999 + 2 = 5001 ms, past the limit. The sink is still held, so only the stall rule can free
  // the producers.
  fake_now_ms += 2;
  EXPECT_TRUE(video.finished_within(5000));
  EXPECT_TRUE(audio.finished_within(5000));
  EXPECT_EQ(recorder_failed(), 1);
  const std::string log = log_text();
  EXPECT_EQ(occurrences(log, "recorder: stopping capture: "), 1) << "only the first failure speaks";
  // Both producers wait under the same clock and either may notice the stall first, so both texts
  // are accepted.
  EXPECT_TRUE(log.find("recorder: stopping capture: encoder stalled with a full video queue (80004005); releasing game "
                       "producers\n") != std::string::npos ||
              log.find("recorder: stopping capture: encoder stalled with a full audio queue (80004005); releasing game "
                       "producers\n") != std::string::npos)
      << log;
  // Once failed, nothing more is queued and nobody waits.
  recorder_push_video(pixels.data(), 70 * frame_100ns, frame_100ns);
  recorder_push_audio(block.data(), 240, 5'000'000'000'000ull);
  // Released before the stop, so that the encoder can leave its write and end within the time the
  // stop allows.
  sink.release();
  recorder_stop();
  EXPECT_EQ(sink.written.size(), 1u) << "queued frames are dropped after a failure";
  const std::string after = log_text();
  // 4098 blocks were pushed, but the count matches the 4096 that filled the queue: the released
  // producer's block and the one pushed after the failure are not added.
  EXPECT_NE(after.find("recorder: 4096 audio packets lost (queue limit)\n"), std::string::npos) << after;
  EXPECT_NE(after.find("recorder: saved "), std::string::npos);
}

TEST_F(RecorderThreads, WatchdogStopsAnEncoderWithQueuedWorkAndNoProgress) {
  ASSERT_NO_FATAL_FAILURE(hold_encoder(folder + "watch.mp4", 0));
  fake_now_ms += 60'000;
  recorder_watchdog();  // nothing queued (the frame is in the encoder): no stall
  EXPECT_EQ(recorder_failed(), 0);
  // Queuing a frame is not progress. If it were, the next watchdog call would start a fresh five
  // seconds and find nothing.
  recorder_push_video(pixels.data(), frame_100ns, frame_100ns);
  recorder_watchdog();  // last progress is 60 s ago
  EXPECT_EQ(recorder_failed(), 1);
  EXPECT_NE(log_text().find("recorder: stopping capture: encoder made no progress for 5 seconds (80004005); releasing "
                            "game producers\n"),
            std::string::npos);
}

TEST_F(RecorderThreads, WatchdogWaitsFiveSecondsFromTheLastProgress) {
  // One frame has to wait behind the held one, since the watchdog ignores an empty queue.
  ASSERT_NO_FATAL_FAILURE(hold_encoder(folder + "watch5.mp4", 1));
  fake_now_ms += 4999;
  recorder_watchdog();
  EXPECT_EQ(recorder_failed(), 0);
  // Exactly 5000 ms: the limit is inclusive, as in recorder_stalled.
  fake_now_ms += 1;
  recorder_watchdog();
  EXPECT_EQ(recorder_failed(), 1);
}

TEST_F(RecorderThreads, StopTimesOutThenStartsAreRefusedUntilTheEncoderEnds) {
  FakeSink& sink = FakeSink::the();
  const std::string path = folder + "slow.mp4";
  ASSERT_NO_FATAL_FAILURE(hold_encoder(path, 0));
  // The stop's time-out runs on real time, so it is measured with steady_clock; 4900 leaves a
  // little slack below 5 s.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(recorder_stop(), 0);  // waits 5 s for the encoder
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(4900));
  EXPECT_EQ(recorder_failed(), 1);
  std::string log = log_text();
  EXPECT_NE(log.find("recorder: stopping capture: encoder did not finish; capture disabled until it responds "
                     "(80004005); releasing game producers\n"),
            std::string::npos);
  EXPECT_EQ(log.find("recorder: saved"), std::string::npos);

  const char* closing = "recorder: previous encoder is still closing; capture remains disabled until it responds\n";
  EXPECT_EQ(recorder_start(path.c_str(), w, h, 30), 0);
  EXPECT_EQ(occurrences(log_text(), closing), 1);
  // A stop of a failed capture waits only 1 s.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(recorder_stop(), 0);
  // Loose enough for a slow machine, yet clearly under the 5 s of the first stop.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(4000));

  sink.release();
  ASSERT_TRUE(sink.wait_for([&] { return sink.finishes == 1; }));
  i32 started = 0;
  // The sink counts the finish before the encoder's thread has ended, so a start may still be
  // refused for a moment. Retries for about 2 s.
  for (int i = 0; i < 200 && !started; i++) {
    started = recorder_start(path.c_str(), w, h, 30);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(started, 1) << "a start that finds the old encoder ended succeeds";
  EXPECT_EQ(recorder_failed(), 0);
  recorder_push_video(pixels.data(), 0, frame_100ns);
  EXPECT_EQ(recorder_stop(), 1);
  // One frame, not two: the count starts again with each recording.
  EXPECT_NE(log_text().find("recorder: saved " + path + " (1 frames, 0 dropped)\n"), std::string::npos);
}

TEST_F(RecorderThreads, EncoderFailuresCarryTheirTextAndNoSaveIsClaimedWithoutATrailer) {
  FakeSink& sink = FakeSink::the();
  const std::string path = folder + "bad.mp4";
  // Set-up: the fragmented try, then an ordinary one; the file is removed.
  sink.open_result = -22;
  EXPECT_EQ(recorder_start(path.c_str(), w, h, 30), 0);
  ASSERT_EQ(sink.opens.size(), 2u);
  EXPECT_EQ(sink.opens[0].fragmented, 1);
  EXPECT_EQ(sink.opens[1].fragmented, 0);
  EXPECT_NE(log_text().find("recorder: could not open the H.264 encoder (no encoder here)\n"), std::string::npos);
  EXPECT_EQ(host_test_read_file(path), "<missing>");

  // A write that fails ends the capture with the encoder's words.
  sink.reset();
  // With this variable set, the ordinary mp4 is the first and only try.
  setenv("ABL_REC_MP4_CLASICO", "1", 1);
  sink.write_result = -22;
  sink.finish_result = -28;  // and the trailer cannot be written either: no "saved"
  ASSERT_EQ(recorder_start(path.c_str(), w, h, 30), 1);
  ASSERT_EQ(sink.opens.size(), 1u);
  EXPECT_EQ(sink.opens[0].fragmented, 0);
  recorder_push_video(pixels.data(), 0, frame_100ns);
  ASSERT_TRUE(sink.wait_for([&] { return sink.written.size() == 1; }));
  // The sink records the write before the recorder has acted on its result, so the failure flag is
  // polled, for about 1 s.
  for (int i = 0; i < 200 && !recorder_failed(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(recorder_failed(), 1);
  EXPECT_EQ(recorder_stop(), 0);
  const std::string log = log_text();
  EXPECT_EQ(log.find("recorder: fragmented mp4"), std::string::npos);
  EXPECT_NE(log.find("recorder: stopping capture: video encoding failed (Invalid argument); releasing game producers\n"),
            std::string::npos);
  EXPECT_NE(log.find("recorder: could not finalize the .mp4 (No space left on device)\n"), std::string::npos);
  EXPECT_EQ(log.find("recorder: saved"), std::string::npos);
  // The frame whose write failed is still counted.
  EXPECT_NE(log.find("recorder: " + path + " was not saved (1 frames, 0 dropped)\n"), std::string::npos);
}

TEST_F(RecorderThreads, SizesWithoutAnNv12PictureAreRefused) {
  struct Case {
    i32 w, h, fps;
  };
  // NV12 halves the colour planes in both directions, so odd sizes have no picture. -2 is even and
  // would pass a check of parity alone.
  const Case cases[] = {{321, 240, 30}, {320, 241, 30}, {0, 240, 30}, {320, -2, 30}, {320, 240, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(recorder_start((folder + "size.mp4").c_str(), c.w, c.h, c.fps), 0);
    const std::string line = "recorder: cannot record " + std::to_string(c.w) + "x" + std::to_string(c.h) + " at " +
                             std::to_string(c.fps) + " FPS\n";
    EXPECT_NE(log_text().find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(FakeSink::the().opens.empty());
  // The smallest size and rate that pass the same checks.
  EXPECT_EQ(recorder_start((folder + "size.mp4").c_str(), 2, 2, 1), 1);
}

TEST_F(RecorderThreads, PathsUpToPathMaxAreTakenLongerOnesRefused) {
  // Grows to exactly PATH_MAX characters, which with the closing zero is one byte too many;
  // PATH_MAX - 1 is the longest that fits.
  std::string path = folder;
  while (path.size() < PATH_MAX) path += "d";
  EXPECT_EQ(recorder_start(path.c_str(), w, h, 30), 0);
  EXPECT_NE(log_text().find("recorder: the path is too long (" + std::to_string(path.size()) + " bytes)\n"),
            std::string::npos);
  EXPECT_TRUE(FakeSink::the().opens.empty());
  // The longest that fits reaches the encoder whole (no folder of that name exists: the
  // WAV cannot open and the video goes on).
  path.resize(PATH_MAX - 1);
  ASSERT_EQ(recorder_start(path.c_str(), w, h, 30), 1);
  ASSERT_EQ(FakeSink::the().opens.size(), 1u);
  recorder_stop();
  EXPECT_NE(log_text().find("recorder: saved "), std::string::npos);
}

TEST_F(RecorderThreads, RawModeWritesFramesBackToBackAndStartsAgain) {
  setenv("ABL_REC_RAW", "1", 1);
  const std::string path = folder + "raw.mp4";
  const std::vector<u8> pixels = frame(w, h, 9);
  // The second round shows that a start replaces the raw file: appending would leave six frames.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(recorder_start(path.c_str(), w, h, 30), 1) << "round " << round;
    for (int i = 0; i < 3; i++) recorder_push_video(pixels.data(), i * frame_100ns, frame_100ns);
    EXPECT_EQ(recorder_stop(), 1);
    recorder_push_video(pixels.data(), 9 * frame_100ns, frame_100ns);  // after the stop: nothing
    // A frame is 64 x 32 x 3 / 2 = 3072 bytes, so three give 9216. The push after the stop would
    // show here as a fourth.
    EXPECT_EQ(host_test_read_file(path + ".nv12").size(), 3u * w * h * 3 / 2);
  }
  EXPECT_EQ(occurrences(log_text(), "recorder: 3 raw frames\n"), 2);
  EXPECT_TRUE(FakeSink::the().opens.empty());
  EXPECT_EQ(host_test_read_file(folder + "raw.wav"), "<missing>");
}

}  // namespace
