// The renderer's reports in the real binary: the statistics lines and
// "performance.txt" with its timer profile and the sample's one slow frame,
// and with `diag` on the timed render-target dump, the programs that wrote
// small targets and the GPU lines of "threads.txt". One run checks them all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/run_binary.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The dump comes at main-loop tick 1200 (20 s); a few seconds more keep it
// inside the run on a loaded machine.
TEST(RendererReports, StatisticsProfileDumpAndThreadLines) {
  const e2e::Install in = e2e::install_sample("renderer-reports", ABL_STAYS_CODE_MODULE);
  std::ofstream(in.dir + "sample.ini") << "diag=1\n";
  const e2e::Run run = e2e::run(in.program, {"--seconds=24"}, in.dir, 120);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  for (const char* line : {"] gpu: frames=", "] gpu memory: buffer cache ", "] performance: ", "] per-frame profile: ",
                           "] diag: fs ", "] ---- render targets (dump 1, frame "})
    EXPECT_TRUE(has(log, line)) << line << "\nin:\n" << log;

  const std::string performance = e2e::read_file(in.dir + "performance.txt");
  for (const char* part :
       {"Ambrelune - performance (each line = last few seconds). CPU: ", " cores. GPU: ",
        "\n sec |  FPS | process CPU | GPU thread (CPU) | draws/frame | shaders compiled (avg ms, max) | draws waiting "
        "for shader\n",
        "      GPU thread breakdown (ms per frame): shaders ",
        // llvmpipe has timer queries: the profile armed at the first row
        // reports with a later one.
        "      GPU time of one frame: ", "   slow frame "})
    EXPECT_TRUE(has(performance, part)) << part << "\nin:\n" << performance;
  EXPECT_TRUE(has(performance, " | ") && has(performance, "% of ")) << "a row\n" << performance;

  bool picture = false;
  for (const auto& entry : std::filesystem::directory_iterator(in.dir + "captures"))
    picture = picture || entry.path().filename().string().rfind("rt_1_00_", 0) == 0;
  EXPECT_TRUE(picture) << "captures/rt_1_00_*.ppm";
  EXPECT_FALSE(std::filesystem::is_empty(in.dir + "captures/rtw"));

  const std::string threads = e2e::read_file(in.dir + "threads.txt");
  EXPECT_TRUE(has(threads, "\n  gpu thread: ")) << threads;
  EXPECT_TRUE(has(threads, "\n  GL thread: off\n")) << threads;
}

}  // namespace
