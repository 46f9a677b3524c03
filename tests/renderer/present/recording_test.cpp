// The recording's video source on llvmpipe with a fake recorder that keeps
// what it is handed: NV12 against the BT.709 formula and libswscale, the
// letterbox, the frame grid, the life cycle and its lines.
extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include "capture_fixture.h"
#include "core/guest_clock.h"
#include "host/paths.h"
#include "support/log_capture.h"

namespace {

using namespace capture_test;

struct Push {
  i64 time, duration;
  std::vector<u8> frame;
};

// What the recording hands on, and the clocks it reads.
struct FakeRecorder {
  std::string path;
  i32 width = 0, height = 0, fps = 0;
  i32 start_answer = 1, stop_answer = 1, failed = 0;
  i32 starts = 0, stops = 0;
  u64 audio_t0 = ~0ull;
  u64 host = 1'000'000'000, guest = 5'000'000'000;
  u64 host_step = 0;  // added at every read of the host clock
  std::vector<Push> pushes;
};
FakeRecorder fake;

RecordingOps fake_ops() {
  return RecordingOps{
      .start =
          [](const char* path, i32 w, i32 h, i32 fps) {
            fake.starts++;
            fake.path = path;
            fake.width = w;
            fake.height = h;
            fake.fps = fps;
            return fake.start_answer;
          },
      .audio_begin = [](u64 t0) { fake.audio_t0 = t0; },
      .push_video =
          [](const u8* nv12, i64 time, i64 duration) {
            fake.pushes.push_back(
                {time, duration, std::vector<u8>(nv12, nv12 + size_t(fake.width) * fake.height * 3 / 2)});
          },
      .stop =
          [] {
            fake.stops++;
            return fake.stop_answer;
          },
      .failed = [] { return fake.failed; },
      .host_now =
          [] {
            fake.host += fake.host_step;
            return fake.host;
          },
      .guest_now = [] { return fake.guest; },
  };
}

// BT.709, limited range, from 0..255 channels.
double luma(double r, double g, double b) { return 16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255; }
double chroma_u(double r, double g, double b) { return 128 + (-0.1146 * r - 0.3854 * g + 0.5 * b) * 224 / 255; }
double chroma_v(double r, double g, double b) { return 128 + (0.5 * r - 0.4542 * g - 0.0458 * b) * 224 / 255; }

u8 ch(u32 pixel, int c) { return static_cast<u8>(pixel >> (8 * c)); }

class Recording : public CaptureGl {
 protected:
  void SetUp() override {
    CaptureGl::SetUp();
    if (IsSkipped()) return;
    fake = FakeRecorder{};
    gpu_recording_set_ops(fake_ops());
    settings.smooth_recording = 0;
    settings.recording_fps = 30;
    presented_stamp = 0;
    testgl::use_as_window(128, 72);
  }
  void TearDown() override {
    if (ready && recording_running()) gpu_recording_stop();
    gpu_recording_set_ops(gpu_recording_default_ops());
    presented_stamp = 0;
    CaptureGl::TearDown();
  }

  // Presents `texture` (w x h, row 0 on top) as presentation does, stamped
  // `stamp` (guest ns, 0: none), 20 ms of host time after the one before.
  static void show(GLuint texture, u32 w, u32 h, u64 stamp = 0) {
    presented_stamp = stamp;
    fake.host += 20'000'000;
    gl_present_blit(texture, upright, w, h);
  }
  static GLuint solid(u32 colour, u32 w = 128, u32 h = 72, GLenum format = GL_RGBA8) {
    return texture_from(format, w, h, std::vector<u32>(size_t{w} * h, colour));
  }
  static void start() {
    record_toggle_requested.store(1);
    const GLuint t = solid(0, 16, 16);
    fake.host += 20'000'000;
    gpu_recording_capture_frame(t, upright, 16, 16);  // starts, and captures this one
    gl_api.glDeleteTextures(1, &t);
  }
  // The Y byte at (x, y) of a pushed frame, and its U and V at the chroma
  // sample covering it.
  static int y_at(const Push& p, int x, int y) { return p.frame[size_t(y) * fake.width + x]; }
  static int u_at(const Push& p, int x, int y) {
    return p.frame[size_t(fake.width) * fake.height + size_t(y / 2) * fake.width + (x / 2) * 2];
  }
  static int v_at(const Push& p, int x, int y) {
    return p.frame[size_t(fake.width) * fake.height + size_t(y / 2) * fake.width + (x / 2) * 2 + 1];
  }
};

// libswscale's NV12 of RGBA rows (top first), BT.709 limited range.
std::vector<u8> swscale_nv12(const std::vector<u32>& rows, int w, int h) {
  std::vector<u8> out(size_t(w) * h * 3 / 2);
  SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_NV12,
                                   SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
  if (!ctx) return {};
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(ctx, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const u8* src[1] = {reinterpret_cast<const u8*>(rows.data())};
  const int src_stride[1] = {w * 4};
  u8* dst[2] = {out.data(), out.data() + size_t(w) * h};
  const int dst_stride[2] = {w, w};
  sws_scale(ctx, src, src_stride, 0, h, dst, dst_stride);
  sws_freeContext(ctx);
  return out;
}

// Solid colours, a gradient and an sRGB-stored frame (shown with its stored
// values, as presentation shows it): each plane against the formula and
// against libswscale, within 1.
TEST_F(Recording, Nv12MatchesTheFormulaAndLibswscale) {
  constexpr int w = 128, h = 72;
  struct Case {
    const char* what;
    GLenum format;
    std::vector<u32> rows;
  };
  std::vector<Case> cases;
  for (const u32 c : {rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255), rgb(255, 255, 255), rgb(0, 0, 0),
                      rgb(128, 128, 128), rgb(32, 48, 96)})
    cases.push_back({"solid", GL_RGBA8, std::vector<u32>(w * h, c)});
  std::vector<u32> gradient(w * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) gradient[size_t(y) * w + x] = rgb(x * 2, 255 - x * 2, y * 3);
  cases.push_back({"gradient", GL_RGBA8, gradient});
  cases.push_back({"sRGB-stored", GL_SRGB8_ALPHA8, std::vector<u32>(w * h, rgb(200, 100, 50))});

  start();
  gpu_recording_drain(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.pushes.clear();
    fake.guest += 100'000'000;  // a new grid index for each
    const GLuint t = texture_from(c.format, w, h, c.rows);
    show(t, w, h);
    gpu_recording_drain(1);
    gl_api.glDeleteTextures(1, &t);
    ASSERT_FALSE(fake.pushes.empty());
    ASSERT_EQ(fake.width, w);
    ASSERT_EQ(fake.height, h);
    const Push& got = fake.pushes.back();
    const std::vector<u8> reference = swscale_nv12(c.rows, w, h);
    ASSERT_EQ(reference.size(), got.frame.size());
    int worst_formula = 0, worst_swscale = 0;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const u32 p = c.rows[size_t(y) * w + x];
        const int want = static_cast<int>(std::lround(luma(ch(p, 0), ch(p, 1), ch(p, 2))));
        worst_formula = std::max(worst_formula, std::abs(y_at(got, x, y) - want));
        worst_swscale = std::max(worst_swscale, std::abs(y_at(got, x, y) - reference[size_t(y) * w + x]));
      }
    for (int y = 0; y < h; y += 2)
      for (int x = 0; x < w; x += 2) {
        double r = 0, g = 0, b = 0;
        for (int k = 0; k < 4; k++) {
          const u32 p = c.rows[size_t(y + k / 2) * w + x + k % 2];
          r += ch(p, 0) / 4.0;
          g += ch(p, 1) / 4.0;
          b += ch(p, 2) / 4.0;
        }
        const size_t at = size_t(w) * h + size_t(y / 2) * w + x;
        worst_formula = std::max(worst_formula, std::abs(u_at(got, x, y) - static_cast<int>(std::lround(chroma_u(r, g, b)))));
        worst_formula = std::max(worst_formula, std::abs(v_at(got, x, y) - static_cast<int>(std::lround(chroma_v(r, g, b)))));
        worst_swscale = std::max(worst_swscale, std::abs(u_at(got, x, y) - reference[at]));
        worst_swscale = std::max(worst_swscale, std::abs(v_at(got, x, y) - reference[at + 1]));
      }
    EXPECT_LE(worst_formula, 1);
    EXPECT_LE(worst_swscale, 1);
  }
}

TEST(RecordingLetterbox, FitsEvenAndCentred) {
  struct Case {
    i32 W, H;
    u32 w, h;
    RecordingBox want;
  };
  const Case cases[] = {
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},   // same shape
      {1280, 720, 640, 480, {160, 0, 960, 720}},   // 4:3: bars at the sides
      {1280, 960, 1280, 720, {0, 120, 1280, 720}}, // 16:9 in 4:3: bars above and below
      {1280, 720, 1001, 999, {280, 0, 720, 720}},  // odd: 721 wide rounds down
      {1284, 724, 1280, 720, {0, 0, 1284, 722}},   // odd margin: offset 1 rounds to 0
      {1280, 720, 1, 720, {640, 0, 0, 720}},       // narrow: no columns left
      {1280, 720, 1920, 1, {0, 360, 1280, 0}},     // flat: no rows left
      {1280, 720, 0, 0, {280, 0, 720, 720}},       // no size: 1 x 1
  };
  for (const Case& c : cases) {
    const RecordingBox b = gpu_recording_letterbox(c.W, c.H, c.w, c.h);
    EXPECT_EQ(b.x, c.want.x) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(b.y, c.want.y) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(b.width, c.want.width) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    EXPECT_EQ(b.height, c.want.height) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
  }
}

// A 4:3 image in the 16:9 recording: video black around it.
TEST_F(Recording, BarsAroundTheImageAreVideoBlack) {
  start();
  gpu_recording_drain(1);
  fake.pushes.clear();
  fake.guest += 40'000'000;  // index 1
  const GLuint t = solid(rgb(255, 255, 255), 64, 48);
  show(t, 64, 48);
  gpu_recording_drain(1);
  gl_api.glDeleteTextures(1, &t);
  ASSERT_EQ(fake.pushes.size(), 1u);
  const Push& p = fake.pushes[0];
  // 96 x 72 in the middle: columns 16..111.
  for (const int x : {0, 15, 112, 127}) {
    EXPECT_EQ(y_at(p, x, 36), 16) << x;
    EXPECT_EQ(u_at(p, x, 36), 128) << x;
    EXPECT_EQ(v_at(p, x, 36), 128) << x;
  }
  for (const int x : {16, 64, 111}) {
    EXPECT_EQ(y_at(p, x, 36), 235) << x;
    EXPECT_EQ(u_at(p, x, 36), 128) << x;
  }
}

// The grid at 30 FPS, frames told apart by their grey: the first frame
// fills index 0; one stamped 100 ms fills 1-3 (repeated); one stamped
// 110 ms finds its slot filled and is dropped; one shown before the start
// and one within 15.5 ms of the last capture are skipped.
TEST_F(Recording, FramesArePushedOntoASteadyGrid) {
  const u64 t0 = fake.guest;
  start();  // index 0
  gpu_recording_drain(1);
  ASSERT_EQ(fake.pushes.size(), 1u);
  EXPECT_EQ(fake.audio_t0, t0);

  const GLuint a = solid(rgb(100, 100, 100)), b = solid(rgb(200, 200, 200)), c = solid(rgb(50, 50, 50));
  show(a, 128, 72, t0 + 100'000'000);
  gpu_recording_drain(1);
  show(b, 128, 72, t0 + 110'000'000);
  gpu_recording_drain(1);
  presented_stamp = t0 + 200'000'000;
  fake.host += 10'000'000;  // within 15.5 ms of b: skipped
  gl_present_blit(c, upright, 128, 72);
  show(c, 128, 72, t0 - 1);  // shown before the start: skipped
  gpu_recording_drain(1);
  ASSERT_EQ(fake.pushes.size(), 4u);
  const i64 times[] = {0, 333333, 666666, 1000000};
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(fake.pushes[k].time, times[k]) << k;
    EXPECT_EQ(fake.pushes[k].duration, (static_cast<i64>(k) + 1) * 10'000'000 / 30 - times[k]) << k;
  }
  const int grey_a = static_cast<int>(std::lround(luma(100, 100, 100)));
  for (size_t k = 1; k < 4; k++) EXPECT_EQ(y_at(fake.pushes[k], 64, 36), grey_a) << k;

  // A later stamp fills up to its own index with that frame.
  show(c, 128, 72, t0 + 200'000'000);  // n = 200 / 33.3 + 1 = 7
  gpu_recording_drain(1);
  ASSERT_EQ(fake.pushes.size(), 7u);
  EXPECT_EQ(y_at(fake.pushes[6], 64, 36), static_cast<int>(std::lround(luma(50, 50, 50))));
  for (GLuint t : {a, b, c}) gl_api.glDeleteTextures(1, &t);
}

TEST(RecordingGrid, TargetIndex) {
  struct Case {
    u64 stamp;
    i32 fps;
    u64 pushed;
    i32 any;
    u64 want;
  };
  const Case cases[] = {
      {100'000'000, 30, 1, 1, 4},  // 100 ms at 30: indices 1-3 after the first
      {0, 30, 0, 0, 1},            // the first frame
      {0, 30, 5, 0, 6},            // none pushed yet: at least one more
      {16'666'665, 60, 1, 1, 1},   // just before index 1: dropped
      {16'666'666, 60, 1, 1, 2},   // the grid's step is whole nanoseconds
      {1'000'000'000, 0, 0, 1, 61},  // fps below 1 counts as 60
  };
  for (const Case& c : cases)
    EXPECT_EQ(gpu_recording_grid_target(c.stamp, c.fps, c.pushed, c.any), c.want) << c.stamp << " at " << c.fps;
}

// Stamps never run backwards, and an unstamped frame takes the guest clock.
TEST_F(Recording, StampsNeverGoBackwards) {
  const u64 t0 = fake.guest;
  start();
  const GLuint t = solid(rgb(10, 20, 30));
  show(t, 128, 72, t0 + 300'000'000);  // up to index 9
  gpu_recording_drain(1);
  EXPECT_EQ(fake.pushes.size(), 10u);
  show(t, 128, 72, t0 + 100'000'000);  // earlier: taken as 300 ms, dropped
  gpu_recording_drain(1);
  EXPECT_EQ(fake.pushes.size(), 10u);
  fake.guest = t0 + 400'000'000;
  show(t, 128, 72, 0);  // unstamped: 400 ms, up to index 12
  gpu_recording_drain(1);
  gl_api.glDeleteTextures(1, &t);
  EXPECT_EQ(fake.pushes.size(), 13u);
}

// A read-back that is not done after 30 s (the clock runs a second per
// look) is reported and kept; the next drain pushes it.
TEST_F(Recording, ASlotNotReadyAfter30SecondsIsReportedAndKept) {
  start();
  CaptureSyncApi& sync = capture_sync_api();
  const auto real = sync.client_wait_sync;
  sync.client_wait_sync = [](GLsync, GLbitfield, GLuint64) -> GLenum { return GL_TIMEOUT_EXPIRED; };
  fake.host_step = 1'000'000'000;
  LogCapture log;
  gpu_recording_drain(0);  // a poll that finds it busy says nothing
  EXPECT_EQ(log.text(), "");
  gpu_recording_drain(1);
  sync.client_wait_sync = real;
  fake.host_step = 0;
  EXPECT_NE(log.text().find("recorder: GPU readback did not complete (911b); frame retained for retry\n"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(fake.pushes.empty());
  gpu_recording_drain(1);
  EXPECT_EQ(fake.pushes.size(), 1u);
}

// The path beside the executable, the size from the window rounded down to
// multiples of 4, the smooth-mode line; F7 again stops and the recorder's
// answer decides the end.
TEST_F(Recording, StartsBesideTheExecutableAndStopsOnTheSecondPress) {
  char saved_dir[sizeof exe_dir], saved_name[sizeof exe_name];
  std::memcpy(saved_dir, exe_dir, sizeof exe_dir);
  std::memcpy(saved_name, exe_name, sizeof exe_name);
  std::snprintf(exe_dir, sizeof exe_dir, "%s", dir.path.c_str());
  std::snprintf(exe_name, sizeof exe_name, "sample");
  settings.smooth_recording = 1;
  settings.recording_fps = 0;
  testgl::use_as_window(130, 75);
  LogCapture log;
  start();
  std::memcpy(exe_dir, saved_dir, sizeof exe_dir);
  std::memcpy(exe_name, saved_name, sizeof exe_name);
  ASSERT_TRUE(recording_running());
  EXPECT_EQ(recording_active.load(), 1);
  EXPECT_EQ(fake.width, 128);
  EXPECT_EQ(fake.height, 72);
  EXPECT_EQ(fake.fps, 60);
  EXPECT_TRUE(std::regex_match(fake.path, std::regex(dir.path + R"(recordings/sample_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4)")))
      << fake.path;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "recordings"));
  EXPECT_EQ(clock_virtual_on(), 1);
  EXPECT_NE(log.text().find("recorder: smooth mode (the game runs in slow motion if the PC can't keep up; the video "
                            "comes out at a steady 60 FPS)\n"),
            std::string::npos)
      << log.text();

  record_toggle_requested.store(1);
  const GLuint t = solid(rgb(1, 2, 3));
  show(t, 128, 72);
  gl_api.glDeleteTextures(1, &t);
  EXPECT_EQ(record_toggle_requested.load(), 0);
  EXPECT_FALSE(recording_running());
  EXPECT_EQ(recording_active.load(), 0);
  EXPECT_EQ(clock_virtual_on(), 0);
  EXPECT_EQ(fake.stops, 1);
  EXPECT_EQ(fake.pushes.size(), 1u) << "the frame captured at the start was drained at the stop";
}

// Sizes at or below 63 and a recorder that cannot start leave nothing
// running; a recorder that failed ends the recording at the next frame.
TEST_F(Recording, NoStartAndTheRecordersFailure) {
  struct Case {
    int window_w, window_h, answer;
    i32 starts;
    bool runs;
  };
  for (const Case c : {Case{63, 200, 1, 0, false}, Case{200, 63, 1, 0, false}, Case{67, 64, 1, 1, true},
                       Case{68, 68, 0, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.window_w) + "x" + std::to_string(c.window_h));
    fake.starts = 0;
    fake.start_answer = c.answer;
    testgl::use_as_window(c.window_w, c.window_h);
    LogCapture log;
    start();
    EXPECT_EQ(record_toggle_requested.load(), 0);
    EXPECT_EQ(recording_running() != 0, c.runs);
    EXPECT_EQ(recording_active.load(), c.runs ? 1 : 0);
    EXPECT_EQ(fake.starts, c.starts);
    if (c.runs) {
      EXPECT_EQ(fake.width, 64);
    }
    EXPECT_EQ(log.text(), "");
    gpu_recording_stop();
  }
  fake.start_answer = 1;
  testgl::use_as_window(128, 72);
  start();
  ASSERT_TRUE(recording_running());
  fake.failed = 1;
  const GLuint t = solid(rgb(1, 2, 3));
  show(t, 128, 72);
  gl_api.glDeleteTextures(1, &t);
  EXPECT_FALSE(recording_running());
  EXPECT_EQ(fake.stops, 2);
}

TEST_F(Recording, WithoutFencesNothingStartsAndTheLineSaysWhy) {
  CaptureSyncApi& sync = capture_sync_api();
  const auto real = sync.map_buffer_range;
  sync.map_buffer_range = nullptr;
  LogCapture log;
  start();
  sync.map_buffer_range = real;
  EXPECT_FALSE(recording_running());
  EXPECT_EQ(fake.starts, 0);
  EXPECT_NE(log.text().find("recorder: the video driver lacks the required features\n"), std::string::npos)
      << log.text();
}

TEST(RecordingPath, NamesTheFileByTheLocalTime) {
  std::tm t{};
  ASSERT_NE(strptime("2026-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", &t), nullptr);
  char out[200];
  gpu_recording_path(out, sizeof out, "/opt/game/", "sample", t);
  EXPECT_STREQ(out, "/opt/game/recordings/sample_2026-01-02_03-04-05.mp4");
  gpu_recording_path(out, sizeof out, "", "", t);
  EXPECT_STREQ(out, "recordings/game_2026-01-02_03-04-05.mp4");
}

}  // namespace
