// Render targets kept in step with guest memory around the CPU's copies, in
// the real binary on Mesa headless: the sample game's own byte checks, and
// with ABL_ASYNC_RT_FLUSH a target read every time through the ring.
#include <gtest/gtest.h>

#include <string>

#include "e2e/run_binary.h"
#include "support/log_capture.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

const char* const coherence_lines[] = {
    "[game] ok coherence: one nvmap buffer in the GPU's address space, a channel\n",
    "[game] ok write-back: render target read through DMA, 3686400 bytes as drawn\n",
    "[game] ok write-back: read twice more, every byte the same\n",
    "[game] ok 2D: a 128x64 copy between two render targets, read back through DMA\n",
    "[game] ok reload: CPU bytes copied over a render target are what it holds\n",
    "[game] ok coherence: the devices and sessions closed, the heap given back\n",
    "[game] ok all checks passed\n",
};

TEST(Coherence, TheGameReadsItsRenderTargetsThroughDmaAndTheTwoDimensionalEngine) {
  const e2e::Install in = e2e::install_sample("coherence", ABL_SAMPLE_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  for (const char* line : coherence_lines) EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
  EXPECT_FALSE(has(log, "is read back every frame")) << log;
}

TEST(Coherence, WithTheAsynchronousRingTheBytesStillMatch) {
  // The variant without the GPU steps that read a target back at every submit.
  const e2e::Install in = e2e::install_sample("coherence-async", ABL_RT_ASYNC_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120, {"ABL_ASYNC_RT_FLUSH=1"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_FALSE(has(log, "[game] FAIL")) << log;
  for (const char* line : coherence_lines) EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
  EXPECT_TRUE(has(log, " 1280x720 is read back every frame: now asynchronous (the game gets a copy a frame or two "
                       "old)\n"))
      << log;
}

// Without a renderer the same checks hold: every copy is done in memory.
TEST(Coherence, WithoutARendererTheCopiesAreDoneInMemory) {
  const e2e::Install in = e2e::install_sample("coherence-cpu", ABL_SAMPLE_CODE_MODULE);
  const e2e::Run run = e2e::run(in.program, {}, in.dir, 120, {"SDL_VIDEODRIVER=dummy"});
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(has(log, "] No OpenGL 4.3: running without a graphics card\n")) << log;
  for (const char* line : coherence_lines) EXPECT_TRUE(has(log, std::string("] ") + line)) << line << "\nin:\n" << log;
}

}  // namespace
