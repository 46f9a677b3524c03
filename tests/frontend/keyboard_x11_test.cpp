// The on-screen keyboard on an X server of the test's own, typed into with
// xdotool and pasted into from a clipboard that xclip holds, as a player
// would. Each case runs in a fresh process: the window thread is started
// once per process.
#include <iconv.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "frontend/keyboard_window.h"
#include "frontend/window.h"
#include "frontend/window_settings.h"
#include "host/log.h"
#include "support/host_test_dir.h"
#include "support/xvfb.h"

namespace {

std::string hex(const u16* units, i32 n) {
  std::string out;
  char part[8];
  for (i32 i = 0; i < n; ++i) {
    std::snprintf(part, sizeof part, "%04x", units[i]);
    out += part;
  }
  return out;
}

// UTF-16 of a UTF-8 text as iconv gives it, in the same hex.
std::string iconv_hex(const std::string& utf8) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  char out[256];
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), out_left = sizeof out;
  char* at = out;
  iconv(cd, &in, &in_left, &at, &out_left);
  iconv_close(cd);
  u16 units[128];
  const i32 n = static_cast<i32>((sizeof out - out_left) / 2);
  std::memcpy(units, out, static_cast<size_t>(n) * 2);
  return hex(units, n);
}

class KeyboardOnX : public FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    if (testing::internal::InDeathTestChild()) return;
    xvfb.emplace();
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    setenv("ABL_TEST_DISPLAY", xvfb->display().c_str(), 1);
  }
  std::optional<TestXvfb> xvfb;
};

struct XSession {
  std::string display;
  std::string xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return x_tool(display, args);
  }
  // The keyboard window once it shows, focused.
  std::string keyboard_window() const {
    std::string id;
    for (int i = 0; i < 1000 && id.empty(); ++i) {
      id = xdotool({"search", "--onlyvisible", "--name", "^Keyboard$"});
      if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!id.empty()) xdotool({"windowfocus", "--sync", id});
    return id;
  }
};

// The call on a guest thread of its own, the player's actions meanwhile.
template <class Act>
std::string ask(const u16* initial, i32 length, Act act) {
  u16 out[64] = {};
  i32 n = -2;
  std::thread guest([&] { n = keyboard_window_run(initial, length, out, 32); });
  act();
  guest.join();
  return n < 0 ? std::to_string(n) : hex(out, n);
}

// The child's part: the window on the test's X server, three requests
// answered as a player would, what came back in "result.txt".
[[noreturn]] void type_paste_and_cancel(const std::string& dir, const std::string& clip) {
  const XSession x{getenv("ABL_TEST_DISPLAY")};
  alarm(120);  // a lost request ends the case instead of hanging it
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("DISPLAY", x.display.c_str(), 1);
  setenv("ABL_NO_ERROR_BOX", "1", 1);
  log_set_path(dir.c_str(), "keyboard");
  window_apply_setting("fullscreen", "0");
  window_start("Keys test");
  FILE* out = std::fopen((dir + "result.txt").c_str(), "w");
  const u16 player[] = {'P', 'l', 'a', 'y', 'e', 'r', 0};
  std::string geometry, game_geometry;
  const std::string typed = ask(player, -1, [&] {
    const std::string id = x.keyboard_window();
    // Asked again while the new window settles.
    for (int i = 0; i < 100 && geometry.empty(); ++i) {
      geometry = x.xdotool({"getwindowgeometry", id});
      if (geometry.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The screen once the window shows its first picture (its grey at 20, 20).
    int wx = 0, wy = 0;
    const size_t at = geometry.find("Position: ");
    if (at != std::string::npos) std::sscanf(geometry.c_str() + at, "Position: %d,%d", &wx, &wy);
    for (int i = 0; i < 50; ++i) {
      x_tool(x.display, {"import", "-window", "root", "-depth", "8", dir + "screen.ppm"});
      const std::string ppm = host_test_read_file(dir + "screen.ppm");
      const size_t o = 17 + (static_cast<size_t>(wy + 20) * 1920 + wx + 20) * 3;
      if (o < ppm.size() && u8(ppm[o]) == 70) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    x.xdotool({"type", "--delay", "200", "Lune é"});
    x.xdotool({"key", "Return"});
  });
  game_geometry = x.xdotool({"getwindowgeometry", x.xdotool({"search", "--name", "^Keys test - Ambrelune"})});
  std::fprintf(out, "typed %s\n", typed.c_str());
  std::fflush(out);
  // xclip stays to serve the clipboard, away from the pipe x_tool reads,
  // until it is ended here.
  const pid_t xclip = std::atoi(
      x_tool(x.display, {"sh", "-c", "xclip -quiet -selection clipboard -i '" + clip + "' >/dev/null 2>&1 </dev/null & echo $!"})
          .c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string pasted = ask(nullptr, 0, [&] {
    x.keyboard_window();
    x.xdotool({"key", "ctrl+v"});
    x.xdotool({"key", "Return"});
  });
  if (xclip > 0) kill(xclip, SIGTERM);
  std::fprintf(out, "pasted %s\n", pasted.c_str());
  const std::string cancelled = ask(player, -1, [&] {
    x.keyboard_window();
    x.xdotool({"key", "Escape"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::fprintf(out, "cancelled %s exit %d\n", cancelled.c_str(), exit_requested.load());
  std::fprintf(out, "%s\n%s\n", geometry.c_str(), game_geometry.c_str());
  std::fclose(out);
  std::fflush(nullptr);
  _exit(0);
}

TEST_F(KeyboardOnX, TypedAndPastedTextReachTheCallerAndEscCancels) {
  const std::string clip = dir + "clip.txt";
  host_test_write_file(clip, "a\tb\nc" + std::string(40, 'x'));
  EXPECT_EXIT(type_paste_and_cancel(dir, clip), testing::ExitedWithCode(0), "");
  const std::string result = file("result.txt");
  EXPECT_NE(result.find("typed " + iconv_hex("Lune é") + "\n"), std::string::npos) << result << file("keyboard.log");
  EXPECT_NE(result.find("pasted " + iconv_hex("abc" + std::string(29, 'x')) + "\n"), std::string::npos) << result;
  EXPECT_NE(result.find("cancelled -1 exit 0\n"), std::string::npos) << result;
  // 680 x 268 at the game window's height of 720, centred on it.
  EXPECT_NE(result.find("Geometry: 680x268"), std::string::npos) << result;
  int gx = -1, gy = -1, kx = -2, ky = -2;
  const auto at = [&](size_t from, int* x, int* y) {
    const size_t p = result.find("Position: ", from);
    if (p != std::string::npos) std::sscanf(result.c_str() + p, "Position: %d,%d", x, y);
    return p;
  };
  const size_t first = at(0, &kx, &ky);
  at(first + 1, &gx, &gy);
  EXPECT_EQ(kx, gx + (1280 - 680) / 2) << result;
  EXPECT_EQ(ky, gy + (720 - 268) / 2) << result;
  // The screen: the window's grey, the text box's darker grey, the accent
  // frame, "Player" selected.
  const std::string ppm = file("screen.ppm");
  ASSERT_EQ(ppm.compare(0, 17, "P6\n1920 1080\n255\n"), 0) << ppm.substr(0, 20);
  const auto pixel = [&](int x, int y) {
    const size_t o = 17 + (static_cast<size_t>(ky + y) * 1920 + kx + x) * 3;
    return std::to_string(u8(ppm[o])) + "," + std::to_string(u8(ppm[o + 1])) + "," + std::to_string(u8(ppm[o + 2]));
  };
  EXPECT_EQ(pixel(20, 20), "70,70,70");
  EXPECT_EQ(pixel(400, 112), "52,52,52");
  EXPECT_EQ(pixel(40, 112), "0,200,225");
  EXPECT_EQ(pixel(55, 96), "0,120,140");
}

}  // namespace
