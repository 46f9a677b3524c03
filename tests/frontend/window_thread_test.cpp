// The real window thread on SDL's dummy driver (no display, no OpenGL):
// events pushed from the test go through its dispatcher, and virtual game
// controllers stand for pads.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "frontend/input.h"
#include "frontend/keyboard_window.h"
#include "frontend/window.h"
#include "frontend/window_gl.h"
#include "frontend/window_sdl.h"
#include "frontend/window_settings.h"
#include "host/log.h"
#include "support/host_test_dir.h"

namespace {

// Starts one real window thread for the whole suite, pushes SDL events at it and polls atomics,
// the title or the log until the effect shows. Hooks stand in for the renderer: they count GPU
// thread starts and render target dumps, and write a tiny picture for each named capture. The
// environment, settings and hooks must be in place before window_start. Focus, title, log and
// settings carry over between tests; SetUp clears only the key mask and the exit request.
std::atomic<int> gpu_thread_starts{0};
std::atomic<int> rt_dumps{0};
std::vector<std::string> captures;  // main thread: window_tick calls the capture there

// The GPU thread's part of a named capture: the picture appears.
u64 capture(const char* name) {
  // A null name is recorded as an empty text and writes no file. Otherwise the path is relative,
  // so the picture lands in the temporary folder that the suite made current.
  captures.push_back(name ? name : "");
  if (name) host_test_write_file(std::string(name) + ".ppm", "P6\n1 1\n255\n\x10\x20\x30");
  return 0x1234;
}

// Polls every 2 ms and returns false once the deadline has passed, so a missing effect fails a
// test instead of hanging it. The condition is tested before the clock, so one that already holds
// returns at once.
bool wait_until(const std::function<bool()>& done, double seconds = 10) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string title() {
  char text[300];
  window_copy_title(text, sizeof text);
  return text;
}

class WindowThread : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SetUpTestSuite runs again for each round of --gtest_repeat, but the window thread, its
    // folder and its log are set up once per process.
    static bool started = false;
    if (started) return;
    started = true;
    static HostTestDir dir;
    folder = dir.path;
    // F5 writes into the current folder; the log goes beside it.
    if (chdir(folder.c_str()) != 0) std::abort();
    log_set_path(folder.c_str(), "window");
    // SDL reads this when its video part starts, so it has to be set before window_start.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // Virtual pads send events whether or not the window has the focus.
    setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
    window_apply_setting("fullscreen", "0");
    window_apply_setting("lossless_scaling", "1");
    // Set before the start because the first test expects gpu_thread_start to have been called
    // exactly once by then.
    window_set_renderer_hooks({.gpu_thread_start = [] { ++gpu_thread_starts; },
                               .queue_capture = capture,
                               .queue_cpu_image = nullptr,
                               .queue_rt_dump = [] { ++rt_dumps; },
                               .recording_stop_wait = nullptr,
                               .present_count = nullptr});
    window_start("Test game");
  }

  void SetUp() override {
    // Tests compare the whole mask for equality, so a bit left by an earlier test would break
    // them.
    key_mask.store(0);
    exit_requested.store(0);
  }

  static std::string log_text() { return host_test_read_file(folder + "window.log"); }

  // SDL copies the event into its queue, so a local one is enough. The modifier travels inside the
  // event, which lets a test press Alt+W without an Alt key event. A failed assertion here only
  // leaves this helper, and the calling test goes on.
  static void push_key(i32 key, bool down, bool repeat = false, u16 mod = KMOD_NONE) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = SDL_GetWindowID(window_sdl_window());
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }

  static void push_window_event(u8 event) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = SDL_GetWindowID(window_sdl_window());
    e.window.event = event;
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  }

  // Events are handled in order: once a later key's bits show, every event
  // pushed before it has been handled.
  static void sync() {
    // V drives controller_y. Waiting for the press and then for the release leaves the mask as it
    // was, provided the caller doesn't hold V itself. Tests use this to show that an event had no
    // effect, which no wait on a condition could prove.
    push_key(SDLK_v, true);
    ASSERT_TRUE(wait_until([] { return (key_mask.load() & controller_y) != 0; }));
    push_key(SDLK_v, false);
    ASSERT_TRUE(wait_until([] { return (key_mask.load() & controller_y) == 0; }));
  }

  static inline std::string folder;
};

// Nothing here waits, so the window, title, size and GPU thread start must all be complete when
// window_start returns. The title check also needs the title still unchanged by other tests.
TEST_F(WindowThread, StartsTitledWithoutOpenGLAndThenStartsTheGpuThread) {
  ASSERT_NE(window_sdl_window(), nullptr);
  EXPECT_EQ(title(), "Test game - Ambrelune  (F1 help)");
  EXPECT_EQ(gpu_thread_starts.load(), 1);
  EXPECT_GT(window_start_ns, 0u);
  i32 w = 0, h = 0;
  window_client_size(&w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  // The dummy driver has no OpenGL: the window was made without it.
  EXPECT_FALSE(window_sdl_has_gl());
  EXPECT_EQ(window_create_gl_context(), 0);
  EXPECT_EQ(window_bind_shared_context(), 0);
  EXPECT_EQ(window_gl_queue_allowed(), 1);
  EXPECT_EQ(renderer_current(), 0);
  EXPECT_NE(log_text().find("window: no OpenGL window ("), std::string::npos) << log_text();
  // Asked for once the window existed; there is nothing to start here.
  const std::string log = log_text();
  const size_t line = log.find("] lossless scaling: not available on Linux\n");
  EXPECT_NE(line, std::string::npos) << log;
  // The match begins at "]", with the phrase two characters later. Searching from ten characters
  // on skips that phrase, so a hit would be a second line about it.
  EXPECT_EQ(log.find("lossless scaling", line + 10), std::string::npos) << log;
}

TEST_F(WindowThread, TheKeyboardAnswersCancelAtOnceOnADriverWithoutInput) {
  const u16 initial[] = {'P', 0};
  u16 out[32];
  const auto start = std::chrono::steady_clock::now();
  // The length 1 leaves out the closing zero. The answer -1 is the cancel, and the time limit
  // shows that it came without waiting for input.
  EXPECT_EQ(keyboard_window_run(initial, 1, out, 32), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// X drives controller_a and W drives bit 41. Whole-mask comparisons also prove that no other bit
// is set: after X and W both are on, after the X release only bit 41 remains, and after the W
// release the mask is 0.
TEST_F(WindowThread, GameKeysSetAndClearTheirBitsAndRepeatKeepsThem) {
  push_key(SDLK_x, true);
  ASSERT_TRUE(wait_until([] { return key_mask.load() == controller_a; }));
  push_key(SDLK_w, true, false, KMOD_LALT);  // Alt+W presses W
  ASSERT_TRUE(wait_until([] { return key_mask.load() == (controller_a | 1ull << 41); }));
  push_key(SDLK_x, true, true);
  push_key(SDLK_x, false);
  ASSERT_TRUE(wait_until([] { return key_mask.load() == 1ull << 41; }));
  push_key(SDLK_w, false, false, KMOD_LALT);
  ASSERT_TRUE(wait_until([] { return key_mask.load() == 0; }));
}

TEST_F(WindowThread, HotkeysSetTheirRequestsOnceWhileHeld) {
  struct Case {
    i32 key;
    std::atomic<i32>* flag;
  } cases[] = {{SDLK_F3, &screenshot_requested},
               {SDLK_F7, &record_toggle_requested},
               {SDLK_F8, &full_capture_requested},
               {SDLK_ESCAPE, &exit_requested}};
  // The test plays the consumer: it waits for the flag to become 1, clears it, then sends an
  // auto-repeat. If repeats counted, the flag would be 1 again after sync.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    c.flag->store(0);
    push_key(c.key, true);
    ASSERT_TRUE(wait_until([&] { return c.flag->load() == 1; }));
    c.flag->store(0);
    push_key(c.key, true, true);  // held: auto-repeat
    sync();
    EXPECT_EQ(c.flag->load(), 0);
    push_key(c.key, false);
  }
}

TEST_F(WindowThread, F3HandsTheCaptureANameThatKeepsEveryPicture) {
  captures.clear();
  for (int i = 0; i < 3; ++i) {
    push_key(SDLK_F3, true);
    ASSERT_TRUE(wait_until([] { return screenshot_requested.load() == 1; }));
    push_key(SDLK_F3, false);
    // window_tick takes the request and calls the capture hook on this thread, before it returns,
    // so the flag and the list can be checked without waiting.
    window_tick();
    EXPECT_EQ(screenshot_requested.load(), 0);
  }
  window_tick();  // no request: no capture
  ASSERT_EQ(captures.size(), 3u);
  const std::string first = captures[0];
  ASSERT_EQ(first.rfind("captures/screenshot_", 0), 0u) << first;
  // The time differs on each run, so only the length is compared: eight digits, an underscore and
  // six digits after the prefix.
  ASSERT_EQ(first.size(), std::string("captures/screenshot_20260102_030405").size()) << first;
  // Within one second the later names take a number; a new second needs none.
  for (size_t i = 1; i < 3; ++i) {
    const std::string& name = captures[i];
    // Three presses within one second give the plain name, then "_2" (i = 1) and "_3" (i = 2). A
    // name from a later second doesn't start with the first one, so its number isn't checked, only
    // that its picture exists.
    if (name.compare(0, first.size(), first) == 0) {
      EXPECT_EQ(name, first + "_" + std::to_string(i + 1));
    }
    EXPECT_EQ(access((folder + name + ".ppm").c_str(), F_OK), 0) << name;
  }
}

// From 30 the first press gives 0, shown as unlimited, and the second gives 1, shown as 60. A
// repeat that also switched would go 0, 1, 0 and end on the wrong value. The setting is read right
// after the title appears, so the handler has to publish it before changing the title.
TEST_F(WindowThread, F4SwitchesTheFrameLimitAndSaysSoInTheTitle) {
  setting_publish(settings.fps_limit, 30);
  push_key(SDLK_F4, true);
  ASSERT_TRUE(wait_until([] { return title() == "FPS limit: unlimited"; })) << title();
  EXPECT_EQ(std::atomic_ref<i32>(settings.fps_limit).load(), 0);
  push_key(SDLK_F4, true, true);
  push_key(SDLK_F4, false);
  push_key(SDLK_F4, true);
  ASSERT_TRUE(wait_until([] { return title() == "FPS limit: 60"; })) << title();
  EXPECT_EQ(std::atomic_ref<i32>(settings.fps_limit).load(), 1);
  push_key(SDLK_F4, false);
}

TEST_F(WindowThread, F5WritesTheThreadsReportAndAsksForTheRenderTargets) {
  const int dumps = rt_dumps.load();
  // Removing an old report first means that the file found below was written by this press. It is
  // checked without a wait once the dump count rises, so the report must be written before the
  // dump is asked for.
  std::remove((folder + "captures/threads.txt").c_str());
  push_key(SDLK_F5, true);
  ASSERT_TRUE(wait_until([&] { return rt_dumps.load() == dumps + 1; }));
  EXPECT_EQ(access((folder + "captures/threads.txt").c_str(), F_OK), 0);
  push_key(SDLK_F5, false);
}

TEST_F(WindowThread, AltF4AndTheSystemsQuitCloseTheGame) {
  push_key(SDLK_F4, true, false, KMOD_LALT);
  ASSERT_TRUE(wait_until([] { return exit_requested.load() == 1; }));
  // The log is read as soon as the flag shows, so the line has to be written before exit_requested
  // is set.
  EXPECT_NE(log_text().find("] window: closed by the user or the system\n"), std::string::npos);
  push_key(SDLK_F4, false, false, KMOD_LALT);

  exit_requested.store(0);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&quit), 1);
  ASSERT_TRUE(wait_until([] { return exit_requested.load() == 1; }));

  exit_requested.store(0);
  push_window_event(SDL_WINDOWEVENT_CLOSE);
  ASSERT_TRUE(wait_until([] { return exit_requested.load() == 1; }));
  // The quit that follows the last window's close adds no second line.
  const auto lines = [] {
    const std::string log = log_text();
    size_t n = 0;
    for (size_t at = log.find("window: closed by"); at != std::string::npos; at = log.find("window: closed by", at + 1)) ++n;
    return n;
  };
  // exit_requested is still 1 from the close event, and that is the state in which another quit
  // must stay silent. The sync makes sure the quit has been handled before the lines are counted
  // again.
  const size_t before = lines();
  ASSERT_EQ(SDL_PushEvent(&quit), 1);
  sync();
  EXPECT_EQ(lines(), before);
}

// The statuses are posted from the test thread and show up in the title later, hence the waits.
// The multiplier 3 appears as x3 only while LSFG is on, and each new status replaces the previous
// suffix instead of joining it.
TEST_F(WindowThread, TheRenderersStatusArrivesInTheTitle) {
  window_post_lsfg_status(1, 3);
  ASSERT_TRUE(wait_until([] { return title() == "Test game - Ambrelune  (F1 help)  |  LSFG ON x3 (frame generation)"; }))
      << title();
  window_post_lsfg_status(0, 3);
  ASSERT_TRUE(wait_until([] { return title() == "Test game - Ambrelune  (F1 help)  |  LSFG standby"; })) << title();
  window_post_recording_status(1);
  ASSERT_TRUE(wait_until([] { return title() == "Test game - Ambrelune  (F1 help)  |  RECORDING (F7 to stop)"; }))
      << title();
  window_post_recording_status(0);
  ASSERT_TRUE(wait_until(
      [] { return title() == "Test game - Ambrelune  (F1 help)  |  Video saved in the recordings folder"; }))
      << title();
}

TEST_F(WindowThread, LosingTheFocusReleasesKeysAndMouseMotion) {
  push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
  ASSERT_TRUE(wait_until([] { return window_focused.load() == 1; }));
  push_key(SDLK_z, true);
  ASSERT_TRUE(wait_until([] { return key_mask.load() == controller_b; }));
  EXPECT_EQ(input_poll().buttons, controller_b);
  // Stands for mouse motion that has not been used yet. The checks after the focus loss don't
  // wait, so the handler must clear the keys and both sums before it sets window_focused to 0.
  mouse_accum_x.store(40);
  mouse_accum_y.store(-7);
  push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
  ASSERT_TRUE(wait_until([] { return window_focused.load() == 0; }));
  EXPECT_EQ(key_mask.load(), 0u);
  EXPECT_EQ(mouse_accum_x.load(), 0);
  EXPECT_EQ(mouse_accum_y.load(), 0);
  EXPECT_EQ(input_poll().buttons, 0u);
  push_key(SDLK_z, false);
}

// A virtual pad with SDL's standard layout, as a USB or Bluetooth Xbox pad.
struct VirtualPad {
  int device = -1;
  SDL_Joystick* joystick = nullptr;

  VirtualPad(u16 vendor, u16 product) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // All standard axes and buttons are declared, so SDL's controller enum values serve directly
    // as indices in axis() and button().
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = "Test pad";
    device = SDL_JoystickAttachVirtualEx(&desc);
    if (device >= 0) joystick = SDL_JoystickOpen(device);
  }
  // The handle is closed before its device goes. A device index shifts when an earlier device is
  // removed; with two pads in one scope the later one is destroyed first, which keeps the other's
  // index valid.
  ~VirtualPad() {
    if (joystick) SDL_JoystickClose(joystick);
    if (device >= 0) SDL_JoystickDetachVirtual(device);
  }
  // The value is only stored here. It turns into an event at SDL's next joystick update, so tests
  // wait for its effect.
  void axis(SDL_GameControllerAxis a, Sint16 v) const { SDL_JoystickSetVirtualAxis(joystick, a, v); }
  void button(SDL_GameControllerButton b, bool down) const { SDL_JoystickSetVirtualButton(joystick, b, down); }
};

TEST_F(WindowThread, AVirtualPadMapsByPositionWithUpPositive) {
  push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
  ASSERT_TRUE(wait_until([] { return window_focused.load() == 1; }));
  {
    // The inner block ends the pad's life, so that the wait after it can check the removal.
    VirtualPad pad(0x045E, 0x0B13);
    ASSERT_NE(pad.joystick, nullptr) << SDL_GetError();
    ASSERT_TRUE(wait_until([] { return log_text().find("] Bluetooth Xbox 045e:0b13 connected\n") != std::string::npos; }));

    pad.button(SDL_CONTROLLER_BUTTON_A, true);  // bottom: the console's B
    pad.button(SDL_CONTROLLER_BUTTON_Y, true);  // top: the console's X
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // SDL's up
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);  // SDL's down
    // Full stick deflection also sets direction bits, so the two sticks add three bits to the four
    // from the buttons and the trigger.
    const u64 expected = controller_b | controller_x | controller_plus | controller_zr | controller_left_stick_left |
                         controller_left_stick_up | controller_right_stick_down;
    ASSERT_TRUE(wait_until([&] { return input_poll().buttons == expected; })) << std::hex << input_poll().buttons;
    // SDL's Y grows downwards and is negated, so 32767 becomes -32767, while X passes through
    // unchanged.
    const ControllerState s = input_poll();
    EXPECT_EQ(s.left_x, -32768);
    EXPECT_EQ(s.left_y, 32767);  // -(-32768) stops at 32767
    EXPECT_EQ(s.right_x, 0);
    EXPECT_EQ(s.right_y, -32767);

    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);  // released
    ASSERT_TRUE(wait_until([&] { return (input_poll().buttons & (controller_b | controller_zr)) == 0; }));
  }
  // Removed: its slot is cleared.
  ASSERT_TRUE(wait_until([] { return input_poll().buttons == 0 && input_poll().left_x == 0; }))
      << std::hex << input_poll().buttons;
}

TEST_F(WindowThread, PadsFillSlotsInConnectionOrder) {
  push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
  ASSERT_TRUE(wait_until([] { return window_focused.load() == 1; }));
  VirtualPad first(0x045E, 0x028E);
  VirtualPad second(0x045E, 0x028E);
  ASSERT_NE(second.joystick, nullptr) << SDL_GetError();
  // Slot order decides, not size: 9000 from the first pad beats -20000 from the second. Once the
  // first stick is back at 0, inside the dead zone, the second pad's value comes through. The
  // second pad's B gives controller_a throughout.
  first.axis(SDL_CONTROLLER_AXIS_LEFTX, 9000);
  second.axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
  second.button(SDL_CONTROLLER_BUTTON_B, true);
  // The first pad out of its dead zone wins; buttons add up.
  ASSERT_TRUE(wait_until([] { return input_poll().buttons == controller_a && input_poll().left_x == 9000; }))
      << input_poll().left_x;
  first.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);
  ASSERT_TRUE(wait_until([] { return input_poll().left_x == -20000; })) << input_poll().left_x;
}

}  // namespace
