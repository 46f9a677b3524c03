// The real GPU thread on the headless test context, each case in a fresh
// process: Mesa's version and extensions and the ABL_ switches are chosen
// before the context exists, and the thread starts once per process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gl/gl_api.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/gl_startup.h"
#include "renderer/gpu_thread.h"
#include "renderer/present/capture.h"
#include "renderer/present/present.h"
#include "core/settings.h"
#include "frontend/window.h"
#include "support/gl_window.h"
#include "support/host_test_dir.h"

namespace {

class GpuThread : public FreshProcessTest {
 protected:
  // In the fresh process: the environment, the log in the test's folder and
  // the test context as the window.
  void prepare(const std::vector<std::pair<const char*, const char*>>& env) const {
    // As the program's entry: the GPU thread calls the driver itself.
    setenv("ABL_NO_GLQ", "1", 1);
    for (const auto& [name, value] : env) setenv(name, value, 1);
    log_set_path(dir.c_str(), "gl");
    testgl::use_as_window();
  }

  // Writes what start-up decided into "result.txt" and ends the process.
  [[noreturn]] void report() const {
    FILE* out = std::fopen((dir + "result.txt").c_str(), "w");
    const GlslTargetConfig& t = gpu_shader_options.target;
    std::fprintf(out, "up %d glsl %u layer %d astc %d copy-blit %d mip-blit %d snorm-half %d", gpu_renderer_active.load(),
                 t.glsl_version, t.layer_mode, astc_supported, level_copy_by_blit, mipgen_by_blit, snorm_as_half);
    std::fclose(out);
    std::fflush(nullptr);
    _exit(0);
  }

  std::string log_text() const { return file("gl.log"); }

  // Presents a red image into a framebuffer standing for the window and
  // logs two of its pixels, read by the capture that follows.
  void present_and_capture() const {
    prepare({});
    GpuThreadOps ops = gpu_thread_default_ops();
    ops.startup = [] {
      if (!gpu_gl_startup()) return 0;
      GLuint texture = 0;
      gl_api.glGenTextures(1, &texture);
      gl_api.glBindTexture(GL_TEXTURE_2D, texture);
      gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 48);
      gl_api.glGenFramebuffers(1, &gpu_present_target);
      gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
      gl_api.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
      return 1;
    };
    ops.splash = [](double) {};
    // The "hash": the window's pixel in the image and the one in the bar
    // to its left.
    ops.present_hash = [](const char*) -> u64 {
      u32 pixels[2] = {};
      gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
      gl_api.glReadPixels(32, 24, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixels[0]);
      gl_api.glReadPixels(2, 24, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixels[1]);
      return u64{pixels[1]} << 32 | pixels[0];
    };
    gpu_thread_set_ops(ops);
    gpu_thread_start();
    const u32 image[4] = {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF};  // 2 x 2, red
    gpu_queue_cpu_image(image, 2, 2, 2);
    const u64 pixels = gpu_queue_capture(nullptr);
    log_printf(1, "pixels %016llx swaps %d\n", static_cast<unsigned long long>(pixels), testgl::swaps.load());
  }
};

TEST_F(GpuThread, StartsOnTheWindowContextAndPublishesTheRendererBeforeTheSplash) {
  EXPECT_EXIT(
      {
        prepare({});
        GpuThreadOps ops = gpu_thread_default_ops();
        // The splash must not have begun when gpu_thread_start returns.
        ops.splash = [](double) {
          host_sleep_ns(200'000'000);
          log_printf(1, "splash ran\n");
        };
        gpu_thread_set_ops(ops);
        gpu_thread_start();
        log_printf(1, "started\n");
        if (gpu_thread_flag) log_printf(1, "the caller is the GPU thread\n");
        host_sleep_ns(400'000'000);
        report();
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(file("result.txt"), "up 1 glsl 440 layer 1 astc 1 copy-blit 0 mip-blit 0 snorm-half 0") << log_text();
  const std::string log = log_text();
  const size_t features = log.find("gpu: texture multi-bind yes, persistent constant ring yes\n");
  const size_t started = log.find("] started\n");
  const size_t splash = log.find("] splash ran\n");
  ASSERT_NE(features, std::string::npos) << log;
  EXPECT_LT(features, started) << log;
  EXPECT_LT(started, splash) << log;
  EXPECT_EQ(log.find("the caller is the GPU thread"), std::string::npos);
  EXPECT_EQ(log.find("No OpenGL"), std::string::npos) << log;
}

TEST_F(GpuThread, WithoutOpenGLTheRendererStaysDownAndProducersRefuse) {
  EXPECT_EXIT(
      {
        prepare({});
        glq_set_window_hooks({.create_context = [] { return 0; }, .get_proc = nullptr, .swap_buffers = nullptr, .client_size = nullptr});
        gpu_thread_start();
        const u64 entry = 0;
        const u64 start = host_time_ns();
        const u64 hash = gpu_queue_capture("shot");
        const i32 taken = gpu_queue_submit(&entry, 1, 1, 1, -1, 0);
        for (int i = 0; i < 1100; i++) gpu_queue_framebuffer(0x1000, 1, 1, 4, 0, 0, 1);  // never blocks
        log_printf(1, "capture %llu submit %d in %s\n", static_cast<unsigned long long>(hash), taken,
                   host_time_ns() - start < 1'000'000'000 ? "no time" : "too long");
        report();
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(file("result.txt").substr(0, 5), "up 0 ");
  const std::string log = log_text();
  EXPECT_NE(log.find("] No OpenGL 4.3: running without a graphics card\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] capture 0 submit 0 in no time\n"), std::string::npos) << log;
}

TEST_F(GpuThread, DriverAndSwitchesChooseTheFallbacks) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* result;
    std::vector<const char*> lines;  // present in the log
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {{{"MESA_GL_VERSION_OVERRIDE", "4.3"}},
       "up 1 glsl 430 layer 1 astc 1 copy-blit 0 mip-blit 0 snorm-half 0",
       {" / 4.3 (Core Profile)"},
       {}},
      {{{"MESA_EXTENSION_OVERRIDE", "-GL_ARB_shader_viewport_layer_array -GL_KHR_texture_compression_astc_ldr"}},
       "up 1 glsl 440 layer 2 astc 0 copy-blit 0 mip-blit 0 snorm-half 0",
       {"gpu: render target layer from the vertex shader: AMD_vertex_shader_layer\n",
        "ASTC textures: decoded on the CPU\n"},
       {}},
      {{{"MESA_EXTENSION_OVERRIDE", "-GL_ARB_shader_viewport_layer_array -GL_AMD_vertex_shader_layer"}},
       "up 1 glsl 440 layer 0 astc 1 copy-blit 0 mip-blit 0 snorm-half 0",
       {"gpu: render target layer from the vertex shader: not available (drawn to layer 0)\n"},
       {}},
      {{{"ABL_NO_VS_LAYER", "1"}, {"ABL_ASTC_CPU", "1"}, {"ABL_SYNC_SHADERS", "1"}},
       "up 1 glsl 440 layer 0 astc 1 copy-blit 0 mip-blit 0 snorm-half 0",
       {"gpu: render target layer from the vertex shader: not available (drawn to layer 0)\n",
        "ASTC textures: decoded on the CPU\n", "shaders: parallel compilation not available in this driver\n"},
       {}},
      {{{"ABL_LEVEL_COPY", "1"}, {"ABL_MIPGEN_BLIT", "1"}, {"ABL_SNORM_FLOAT", "1"}},
       "up 1 glsl 440 layer 1 astc 1 copy-blit 1 mip-blit 1 snorm-half 1",
       {"gpu: driver check: mip level copies by blit, mip generation with blits, SNORM targets stored as half float\n"},
       {}},
      {{{"ABL_LEVEL_COPY", "0"}},
       "up 1 glsl 440 layer 1 astc 1 copy-blit 0 mip-blit 0 snorm-half 0",
       {"gpu: driver check: mip level copies by CopyImageSubData,"},
       {}},
      {{{"ABL_NO_DRIVER_CHECK", "1"}, {"ABL_LEVEL_COPY", "1"}, {"ABL_MIPGEN_BLIT", "1"}},
       "up 1 glsl 440 layer 1 astc 1 copy-blit 0 mip-blit 0 snorm-half 0",
       {"gpu: driver check: texture offsets from a register refused by the driver: added to the coordinates instead\n"},
       {"mip level copy", "mip generation", "SNORM"}},
      {{{"ABL_NO_CLIPCONTROL", "1"}, {"ABL_NO_TEXVIEW", "1"}},
       "up 1 glsl 440 layer 1 astc 1 copy-blit 0 mip-blit 0 snorm-half 0",
       {"gpu: native 0..1 depth no, texture views no\n"},
       {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& [k, v] : c.env) name += std::string(k) + "=" + v + " ";
    EXPECT_EXIT(
        {
          prepare(c.env);
          gpu_thread_start();
          report();
        },
        testing::ExitedWithCode(0), "")
        << name;
    EXPECT_EQ(file("result.txt"), c.result) << name;
    const std::string log = log_text();
    for (const char* line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << name << "\n" << log;
    for (const char* text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << name << "\n" << log;
  }
}

// The whole road of a CPU image through the thread: queued, presented into the
// window (a framebuffer here), and the capture handshake answering after it.
TEST_F(GpuThread, AQueuedImageIsPresentedBeforeTheCaptureThatFollowsIt) {
  EXPECT_EXIT(
      {
        present_and_capture();
        report();
      },
      testing::ExitedWithCode(0), "");
  // Fit puts the square image in the middle 48 x 48 of the window, with
  // black bars 8 wide at the sides.
  EXPECT_NE(log_text().find("] pixels ff000000ff0000ff swaps 1\n"), std::string::npos) << log_text();
}

// F7 and two frames queued; then a stop from this thread. Logs what came of it.
void record_two_frames() {
  testgl::use_as_window(128, 72);
  settings.smooth_recording = 1;
  settings.recording_fps = 60;
  static std::atomic<int> pushes{0};
  static std::atomic<i64> last_time{-1};
  RecordingOps rec = gpu_recording_default_ops();
  rec.start = [](const char*, i32, i32, i32) { return 1; };
  rec.audio_begin = [](u64) {};
  rec.push_video = [](const u8*, i64 time, i64) {
    pushes++;
    last_time = time;
  };
  rec.stop = [] { return 1; };
  rec.failed = [] { return 0; };
  rec.guest_now = [] { return u64{50'000'000}; };  // the start
  gpu_recording_set_ops(rec);
  GpuThreadOps ops = gpu_thread_default_ops();
  ops.startup = [] {
    if (!gpu_gl_startup()) return 0;
    gl_api.glGenFramebuffers(1, &gpu_present_target);
    return 1;
  };
  ops.splash = [](double) {};
  static std::atomic<u64> stamp{0};
  ops.clock_now = [] { return stamp += 100'000'000; };  // 100 ms, 200 ms
  gpu_thread_set_ops(ops);
  gpu_thread_start();
  record_toggle_requested.store(1);
  const u32 image[4] = {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
  gpu_queue_cpu_image(image, 2, 2, 2);
  gpu_queue_cpu_image(image, 2, 2, 2);
  gpu_queue_capture(nullptr);  // both presented
  const int running = recording_running();
  gpu_recording_stop_wait();
  log_printf(1, "running %d then %d, pushes %d, last at %lld\n", running, recording_running(), pushes.load(),
             static_cast<long long>(last_time.load()));
}

// F7 before two frames: the loop's presents start the recording and stamp
// the frames with their items' guest time; a stop asked from another thread
// is carried out by the loop, which drains both frames onto the grid first.
TEST_F(GpuThread, ARecordingStartsAtAPresentAndAnotherThreadStopsIt) {
  EXPECT_EXIT(
      {
        prepare({});
        record_two_frames();
        report();
      },
      testing::ExitedWithCode(0), "");
  // The second frame, 150 ms after the start, fills the grid up to index 9.
  EXPECT_NE(log_text().find("] running 1 then 0, pushes 10, last at 1500000\n"), std::string::npos) << log_text();
}

}  // namespace
