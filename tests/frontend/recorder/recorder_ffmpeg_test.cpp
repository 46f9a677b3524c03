// Real recordings through libx264 and libavformat, read back with ffprobe,
// ffmpeg and sox as the references: the stream's fields, the frames' order,
// the WAV, the limiter's peak, and what a kill leaves behind.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>

#include "frontend/recorder/recorder_fixture.h"
#include "support/child_process.h"

namespace {

constexpr i32 w = 320, h = 240, fps = 30;
// Video times here count in 100 ns units. The division drops the fraction, giving 333,333, so 60
// frames end at 19,999,980, 2 µs short of two seconds.
constexpr i64 frame_100ns = 10'000'000 / fps;

// Standard output of a shell command, and whether it exited 0.
std::pair<std::string, bool> run(const std::string& command) {
  // Only standard output is captured, so a caller that wants standard error adds 2>&1 itself.
  // Appending by length keeps zero bytes, which the raw video read through here needs.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {out, false};
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
  const int status = pclose(p);
  // pclose gives a wait status, which is 0 only when the shell exited normally with code 0. An
  // exit code of 1 or an end by signal both give false.
  return {out, status == 0};
}

bool have_tool(const char* name) { return run(std::string("command -v ") + name + " >/dev/null 2>&1").second; }

// "key=value" lines from ffprobe.
std::map<std::string, std::string> probe(const std::string& entries, const std::string& file,
                                         const std::string& extra = "") {
  const auto [out, ok] =
      run("ffprobe -v error " + extra + " -show_entries " + entries + " -of default=noprint_wrappers=1 '" + file + "'");
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The split is at the first '=', so a value may hold more of them; lines without one are
    // skipped. If ffprobe prints nothing the map stays empty, and a lookup with [] then gives an
    // empty string that fails the comparison.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// A frame whose luma is `level` and chroma neutral.
std::vector<u8> level_frame(u8 level) {
  // 320 x 240 takes 76,800 luma bytes followed by 38,400 chroma bytes, 115,200 in all. The whole
  // buffer starts at 128, the neutral chroma value, and the luma part is then overwritten.
  std::vector<u8> f(static_cast<size_t>(w) * h * 3 / 2, 128);
  std::fill(f.begin(), f.begin() + static_cast<size_t>(w) * h, level);
  return f;
}

// Neighbouring frames differ by 3, more than the tolerance of 2 used when they are decoded, so a
// swapped frame shows. Frames 0 to 59 give 30 to 207; past frame 75 the value would wrap in a
// byte.
u8 level_of(int i) { return static_cast<u8>(30 + i * 3); }

class RecorderFfmpeg : public RecorderTest {
 protected:
  void SetUp() override {
    if (!have_tool("ffprobe") || !have_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    RecorderTest::SetUp();
    // Must follow the base SetUp, which installs the fake sink and clock. Without this the tests
    // would never reach the real encoder.
    recorder_set_ops(recorder_default_ops());
  }

  // `frames` frames of rising luma and a loud 1 kHz tone for as long.
  static void record(const std::string& path, int frames) {
    // A failed ASSERT returns from this helper only; the calling test carries on and fails on its
    // own checks.
    ASSERT_EQ(recorder_start(path.c_str(), w, h, fps), 1);
    recorder_audio_begin(0);
    std::vector<float> tone(480);
    // A block is 240 frames at 48 kHz, or 5 ms, so there are 200 a second: 60 video frames get 400
    // blocks, two seconds of sound.
    const u64 blocks = static_cast<u64>(frames) * 200 / fps;
    // `at` runs on across blocks, which keeps the sine continuous where one block meets the next.
    for (u64 b = 0, at = 0; b < blocks; b++) {
      for (u32 i = 0; i < 240; i++, at++) {
        // The peak of 1.9 is twice 0.95, so the limiter has to halve the tone.
        const float v = 1.9f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * at / 48000.0));
        tone[2 * i] = tone[2 * i + 1] = v;
      }
      recorder_push_audio(tone.data(), 240, b * 5'000'000);
      // A frame goes in every 30 ms of sound, slightly faster than its 33.3 ms length. With 60
      // frames, 400 blocks offer 67 turns, so the second condition stops the extra ones.
      if (b % 6 == 0 && b / 6 < static_cast<u64>(frames)) {
        const int i = static_cast<int>(b / 6);
        recorder_push_video(level_frame(level_of(i)).data(), i * frame_100ns, frame_100ns);
      }
    }
    recorder_stop();
  }
};

TEST_F(RecorderFfmpeg, TheStreamIsH264HighBt709LimitedWithEveryFrame) {
  const std::string path = folder + "probe.mp4";
  record(path, 60);
  ASSERT_NE(log_text().find("recorder: saved " + path + " (60 frames, 0 dropped)\n"), std::string::npos) << log_text();
  auto v = probe(
      "stream=codec_name,profile,width,height,pix_fmt,color_space,color_transfer,color_primaries,color_range,"
      "nb_read_frames,avg_frame_rate",
      path, "-select_streams v:0 -count_frames");
  const std::map<std::string, std::string> expected = {
      {"codec_name", "h264"},     {"profile", "High"},      {"width", "320"},          {"height", "240"},
      {"pix_fmt", "yuv420p"},     {"color_range", "tv"},    {"color_space", "bt709"},  {"color_transfer", "bt709"},
      {"color_primaries", "bt709"}, {"nb_read_frames", "60"}, {"avg_frame_rate", "30/1"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(v[key], value) << key;

  const double video_seconds = std::stod(probe("format=duration", path)["duration"]);
  EXPECT_NEAR(video_seconds, 2.0, 0.05);
  // The WAV lies beside the video under the same name, with the four characters of ".mp4"
  // replaced.
  const std::string wav = path.substr(0, path.size() - 4) + ".wav";
  auto a = probe("stream=codec_name,sample_rate,channels:format=duration", wav);
  EXPECT_EQ(a["codec_name"], "pcm_s16le");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], "2");
  EXPECT_GE(std::stod(a["duration"]) + 1e-3, video_seconds) << "the sound is not shorter than the video";
}

TEST_F(RecorderFfmpeg, FramesDecodeBackInTheirOrder) {
  // The space and the non-ASCII letters also test the path handling; the single quotes in the
  // command below carry them through the shell.
  const std::string path = folder + "enregistr\xc3\xa9 \xe6\x98\xa0\xe5\x83\x8f.mp4";  // UTF-8 as given
  record(path, 30);
  const auto [raw, ok] = run("ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt nv12 -");
  ASSERT_TRUE(ok);
  const size_t frame_size = static_cast<size_t>(w) * h * 3 / 2;
  ASSERT_EQ(raw.size(), 30 * frame_size);
  for (int i = 0; i < 30; i++) {
    double sum = 0;
    for (size_t p = 0; p < static_cast<size_t>(w) * h; p++) sum += static_cast<u8>(raw[i * frame_size + p]);
    // Averaging the whole luma plane evens out small coding errors in single pixels.
    EXPECT_NEAR(sum / (w * h), level_of(i), 2.0) << "frame " << i;
  }
}

TEST_F(RecorderFfmpeg, TheLimiterKeepsALoudTonesPeakAt095) {
  if (!have_tool("sox")) GTEST_SKIP() << "sox is not installed";
  const std::string path = folder + "loud.mp4";
  record(path, 30);
  // "sox stat" reports on standard error; its frequency is per channel.
  const auto [stat, ok] = run("sox '" + folder + "loud.wav' -n remix 1 stat 2>&1");
  ASSERT_TRUE(ok) << stat;
  const auto value = [&](const std::string& name) {
    const size_t at = stat.find(name);
    // The number is read after the first colon following the name. A missing name gives -1, which
    // lies outside all three ranges checked below.
    return at == std::string::npos ? -1.0 : std::stod(stat.substr(stat.find(':', at) + 1));
  };
  EXPECT_NEAR(value("Maximum amplitude"), 0.95, 0.002);
  EXPECT_NEAR(value("Minimum amplitude"), -0.95, 0.002);
  EXPECT_NEAR(value("Rough   frequency"), 1000, 20);
}

TEST_F(RecorderFfmpeg, TimesThatDoNotRiseStillGiveEveryFrame) {
  const std::string path = folder + "stamps.mp4";
  ASSERT_EQ(recorder_start(path.c_str(), w, h, fps), 1);
  // The third time repeats the second, the fifth steps back by 500 ns, and the last leaves a gap
  // where frame 3 would be. All six must still be written.
  const i64 times[] = {0, frame_100ns, frame_100ns, 2 * frame_100ns, 2 * frame_100ns - 5, 4 * frame_100ns};
  for (int i = 0; i < 6; i++) recorder_push_video(level_frame(level_of(i)).data(), times[i], frame_100ns);
  recorder_stop();
  const std::string log = log_text();
  EXPECT_EQ(log.find("stopping capture"), std::string::npos) << log;
  EXPECT_NE(log.find("recorder: saved " + path + " (6 frames, 0 dropped)\n"), std::string::npos) << log;
  EXPECT_EQ(probe("stream=nb_read_frames", path, "-select_streams v:0 -count_frames")["nb_read_frames"], "6");
}

TEST_F(RecorderFfmpeg, AFileThatCannotBeMadeGivesTheLibrarysReason) {
  const std::string path = folder + "missing/folder.mp4";
  EXPECT_EQ(recorder_start(path.c_str(), w, h, fps), 0);
  EXPECT_NE(log_text().find("recorder: could not open the H.264 encoder (open: No such file or directory)\n"),
            std::string::npos)
      << log_text();
}

// The child records, lets the encoder catch up, and is killed before it
// stops; ffprobe then reads what the file holds.
int frames_after_a_kill(const std::string& path, bool ordinary) {
  const ChildEnd end = run_in_child(
      [&] {
        // Set before recorder_start and inside the child, so the parent's later recordings are
        // unaffected.
        if (ordinary) setenv("ABL_REC_MP4_CLASICO", "1", 1);
        // Exit code 3 ends the child without a signal, so a failed start shows up in the SIGKILL
        // check below.
        if (recorder_start(path.c_str(), w, h, fps) != 1) _exit(3);
        // The remainder keeps the level within a byte: frame 89 would otherwise need 297.
        for (int i = 0; i < 90; i++) recorder_push_video(level_frame(level_of(i % 60)).data(), i * frame_100ns, frame_100ns);
        sleep(2);
        raise(SIGKILL);
      },
      60);
  EXPECT_EQ(end.signal, SIGKILL) << end.describe();
  const auto [out, ok] = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                             "-of default=noprint_wrappers=1:nokey=1 '" + path + "' 2>/dev/null");
  // -1 means ffprobe could not read the file, as distinct from a readable one with 0 frames.
  return ok ? std::atoi(out.c_str()) : -1;
}

TEST_F(RecorderFfmpeg, AKilledGameLeavesAFragmentedFileThatPlaysAndAnOrdinaryOneThatDoesNot) {
  const int kept = frames_after_a_kill(folder + "killed.mp4", false);
  // The bound is 90 - 30 - 10 = 50 frames: one second of video plus ten frames may be lost.
  EXPECT_GE(kept, 90 - fps - 10) << "all but about the last second";
  EXPECT_LE(kept, 90);
  EXPECT_EQ(frames_after_a_kill(folder + "killed_ordinary.mp4", true), -1);
}

}  // namespace
