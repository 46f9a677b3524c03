// The frame trace in the real binary: ABL_TRACE names a frame, and the next
// presented one is written into captures/traces/1 with its draws, programs
// and thumbnails; without the switch nothing is traced.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/run_binary.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// True if a name in `folder` starts with `prefix` and ends with `suffix`. The folder must exist,
// as this form of directory_iterator throws when it can't open it.
bool any_file(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The length test keeps the two ends from sharing characters and the subtraction below from
    // wrapping: "sh_vs.bin" has 9 characters, "sh_" and "_vs.bin" need 10, so it doesn't match.
    if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

TEST(FrameTrace, AblTrace3WritesTheFourthFramesDrawsProgramsAndThumbnails) {
  const e2e::Install in = e2e::install_sample("frame-trace", ABL_SAMPLE_CODE_MODULE);
  // The game ends by itself after its frame loop's 180 frames.
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120, {"ABL_TRACE=3"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  const std::string folder = in.dir + "captures/traces/1/";
  EXPECT_TRUE(has(log, "] trace: recording the next frame into captures/traces/1...\n")) << log;
  EXPECT_TRUE(has(log, "] trace: frame saved in captures/traces/1 (")) << log;
  const std::string trace = e2e::read_file(folder + "trace.txt");
  // Frames count from 0, so 3 is the fourth; the newline keeps frame 30 from matching.
  EXPECT_TRUE(has(trace, ", frame 3\n")) << trace;
  EXPECT_TRUE(has(trace, " DRAW vs=")) << trace;
  EXPECT_TRUE(has(trace, "\n==== end of frame. textures used: ")) << trace;
  // Fatal, unlike the checks above, because any_file would throw on a missing folder.
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << log;
  EXPECT_TRUE(any_file(folder, "sh_", "_vs.bin"));
  EXPECT_TRUE(any_file(folder, "d", ".ppm"));
  EXPECT_FALSE(std::filesystem::exists(in.dir + "captures/traces/2")) << "one frame only";
}

TEST(FrameTrace, WithoutTheSwitchNothingIsTraced) {
  const e2e::Install in = e2e::install_sample("frame-trace-off", ABL_SAMPLE_CODE_MODULE);
  // A value of 0 has to mean off, not a request for frame 0.
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120, {"ABL_TRACE=0"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  // Shows the game got through its frames, so the missing folder below isn't just a run that ended
  // early.
  EXPECT_TRUE(has(log, "] [game] ok vi: the frame loop ended\n")) << log;
  EXPECT_FALSE(std::filesystem::exists(in.dir + "captures/traces")) << log;
}

}  // namespace
