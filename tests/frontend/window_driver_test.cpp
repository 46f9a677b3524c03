// The window on real drivers: the OpenGL context (llvmpipe) under SDL's
// offscreen driver and under Xvfb, keys and mouse from xdotool under Xvfb,
// and the window without any display. Each case runs
// in a fresh process: SDL's driver and Mesa's version are chosen before
// start-up, and the fatal error ends the process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "frontend/input.h"
#include "frontend/window.h"
#include "frontend/window_gl.h"
#include "frontend/window_sdl.h"
#include "frontend/window_settings.h"
#include "gl/gl_api.h"
#include "host/log.h"
#include "support/host_test_dir.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Bool) that the test framework's headers use.
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace {

class WindowDriver : public FreshProcessTest {
 protected:
  // In the fresh process: the window on `driver` (with `display` when given),
  // Mesa held to `version` when given.
  void start_window(const char* driver, const std::string& display, const char* version) const {
    setenv("SDL_VIDEODRIVER", driver, 1);
    setenv("ABL_NO_ERROR_BOX", "1", 1);
    if (display.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", display.c_str(), 1);
    if (version) setenv("MESA_GL_VERSION_OVERRIDE", version, 1);
    log_set_path(dir.c_str(), "gl");
    window_apply_setting("fullscreen", "0");
    window_start("GL test");
  }

  // Makes the contexts on this thread and writes what came to "result.txt":
  // the version, whether each shared context binds on a thread of its own
  // and sees the main context's texture, and the fourth bind.
  [[noreturn]] void report_contexts() const {
    FILE* out = std::fopen((dir + "result.txt").c_str(), "w");
    const i32 made = window_create_gl_context();
    std::fprintf(out, "made %d", made);
    if (made) {
      std::fprintf(out, " table %d", gl_load_entry_points(window_gl_get_proc));
      GLint major = 0, minor = 0;
      gl_api.glGetIntegerv(GL_MAJOR_VERSION, &major);
      gl_api.glGetIntegerv(GL_MINOR_VERSION, &minor);
      std::fprintf(out, " version %d.%d", major, minor);
      GLuint texture = 0;
      gl_api.glGenTextures(1, &texture);
      gl_api.glBindTexture(GL_TEXTURE_2D, texture);
      gl_api.glFinish();
      const auto is_texture = reinterpret_cast<PFNGLISTEXTUREPROC>(window_gl_get_proc("glIsTexture"));
      for (int i = 0; i < 4; ++i) {
        i32 bound = -1;
        GLboolean sees = GL_FALSE;
        std::thread([&] {
          bound = window_bind_shared_context();
          if (bound) sees = is_texture(texture);
        }).join();
        std::fprintf(out, " shared %d %d", bound, sees ? 1 : 0);
      }
      window_swap_buffers();
    }
    std::fprintf(out, "\n");
    std::fclose(out);
    std::fflush(nullptr);
    _exit(0);
  }

  // The window's answers without a display, then SIGTERM, which SDL turns
  // into its quit: a close.
  [[noreturn]] void report_headless() const {
    FILE* out = std::fopen((dir + "result.txt").c_str(), "w");
    i32 w = 0, h = 0;
    window_client_size(&w, &h);
    std::fprintf(out, "window %d gl %d size %dx%d record %d", window_sdl_window() != nullptr, window_create_gl_context(),
                 w, h, record_toggle_requested.load());
    window_error_box("no display: returns at once");
    raise(SIGTERM);
    for (int i = 0; i < 5000 && !exit_requested.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fprintf(out, " exit %d\n", exit_requested.load());
    std::fclose(out);
    std::fflush(nullptr);
    _exit(0);
  }

  // Keys and relative mouse motion sent by xdotool to the focused window.
  [[noreturn]] void report_x_input(const std::string& display) const {
    FILE* out = std::fopen((dir + "result.txt").c_str(), "w");
    const auto xdotool = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "xdotool");
      return x_tool(display, args);
    };
    const std::string id = xdotool({"search", "--name", "^GL test - Ambrelune"});
    xdotool({"windowfocus", "--sync", id});
    const auto wait = [](const std::function<bool()>& done) {
      for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return done();
    };
    std::fprintf(out, "focus %d", wait([] { return window_focused.load() == 1; }));
    xdotool({"keydown", "x"});
    std::fprintf(out, " down %d", wait([] { return key_mask.load() == controller_a; }));
    xdotool({"keyup", "x"});
    std::fprintf(out, " up %d", wait([] { return key_mask.load() == 0; }));
    for (int i = 0; i < 5; ++i) xdotool({"mousemove_relative", "--", "10", "-4"});
    wait([] { return mouse_accum_x.load() == 50 && mouse_accum_y.load() == -20; });
    std::fprintf(out, " mouse %d %d\n", mouse_accum_x.load(), mouse_accum_y.load());
    std::fclose(out);
    std::fflush(nullptr);
    _exit(0);
  }

  std::string log_text() const { return file("gl.log"); }

  // The server is the parent's (a fresh process that ends by _exit would
  // leave its own running); the fresh process finds it as ABL_TEST_DISPLAY.
  void start_xvfb() {
    if (testing::internal::InDeathTestChild()) return;
    xvfb.emplace();
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    setenv("ABL_TEST_DISPLAY", xvfb->display().c_str(), 1);
  }
  std::optional<TestXvfb> xvfb;
};

constexpr const char* all_shared = " shared 1 1 shared 1 1 shared 1 1 shared 0 0\n";

TEST_F(WindowDriver, TheOffscreenDriverGivesTheHighestCoreVersionFrom46Down) {
  struct Case {
    const char* mesa_version;
    const char* version;
  } cases[] = {
      {nullptr, "4.5"},  // llvmpipe's own: 4.6 is refused first
      {"4.6", "4.6"},
      {"4.4", "4.4"},
      {"4.3", "4.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mesa_version ? c.mesa_version : "llvmpipe");
    EXPECT_EXIT(
        {
          start_window("offscreen", "", c.mesa_version);
          report_contexts();
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(file("result.txt"), std::string("made 1 table 1 version ") + c.version + all_shared) << log_text();
  }
}

TEST_F(WindowDriver, BelowOpenGL43IsTheFatalError) {
  EXPECT_EXIT(
      {
        start_window("offscreen", "", "3.3");
        report_contexts();
      },
      testing::ExitedWithCode(1), "");
  EXPECT_NE(log_text().find("] FATAL: The graphics card does not support OpenGL 4.3.\nUpdate the GPU driver.\n"),
            std::string::npos)
      << log_text();
}

TEST_F(WindowDriver, XvfbGivesTheSameContextAndARefusedSwapIntervalIsOnlyLogged) {
  start_xvfb();
  EXPECT_EXIT(
      {
        start_window("x11", getenv("ABL_TEST_DISPLAY"), nullptr);
        report_contexts();
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(file("result.txt"), std::string("made 1 table 1 version 4.5") + all_shared) << log_text();
  // Xvfb's GLX has no swap control.
  EXPECT_NE(log_text().find("] window: swap interval 0 refused ("), std::string::npos) << log_text();
}

TEST_F(WindowDriver, XdotoolKeysAndRelativeMouseMotionReachTheWindowThread) {
  start_xvfb();
  EXPECT_EXIT(
      {
        window_apply_setting("mouse_right_stick", "1");
        start_window("x11", getenv("ABL_TEST_DISPLAY"), nullptr);
        report_x_input(getenv("ABL_TEST_DISPLAY"));
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(file("result.txt"), "focus 1 down 1 up 1 mouse 50 -20\n") << log_text();
}

TEST_F(WindowDriver, WithoutADisplayTheGameRunsHeadlessAndTheSystemCanStillEndIt) {
  EXPECT_EXIT(
      {
        setenv("ABL_REC", "", 1);  // present, whatever its value
        start_window("x11", "", nullptr);
        report_headless();
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(file("result.txt"), "window 0 gl 0 size 1280x720 record 1 exit 1\n");
  const std::string log = log_text();
  EXPECT_NE(log.find("] window: no display ("), std::string::npos) << log;
  EXPECT_NE(log.find("): running without a window\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] window: closed by the user or the system\n"), std::string::npos) << log;
}

TEST_F(WindowDriver, AnXProtocolErrorIsLoggedAndTheGameGoesOn) {
  start_xvfb();
  EXPECT_EXIT(
      {
        start_window("x11", getenv("ABL_TEST_DISPLAY"), nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!window_sdl_window() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!window_sdl_window() || !SDL_GetWindowWMInfo(window_sdl_window(), &info)) _exit(2);
        // A window that does not exist: Xlib's own handler would end the process.
        XRaiseWindow(info.info.x11.display, 0x7FFFFF);
        XSync(info.info.x11.display, False);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_NE(log_text().find("] window: X error BadWindow"), std::string::npos) << log_text();
}

}  // namespace
