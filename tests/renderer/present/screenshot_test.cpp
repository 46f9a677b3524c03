// F8 screenshots on llvmpipe: the shown image rendered at its own size, read
// back and written by libpng, then decoded by FFmpeg's PNG decoder as the
// reference; the sizes refused, presses in order, and the writer's failures.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <zlib.h>

#include "capture_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace capture_test;

struct Decoded {
  int width = 0, height = 0;
  std::vector<u8> rgb;  // rows top first
};

// FFmpeg's reading of a PNG file; false while it is not a whole picture.
bool decode_png(const std::string& bytes, Decoded* out) {
  av_log_set_level(AV_LOG_QUIET);  // a file still being written is tried again
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (!codec || bytes.empty()) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = ctx && packet && frame && avcodec_open2(ctx, codec, nullptr) == 0 &&
            av_new_packet(packet, static_cast<int>(bytes.size())) == 0;
  if (ok) {
    std::memcpy(packet->data, bytes.data(), bytes.size());
    ok = avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
         frame->format == AV_PIX_FMT_RGB24;
  }
  if (ok) {
    out->width = frame->width;
    out->height = frame->height;
    out->rgb.resize(size_t{3} * frame->width * frame->height);
    for (int y = 0; y < frame->height; y++)
      std::memcpy(out->rgb.data() + size_t{3} * frame->width * y, frame->data[0] + size_t(frame->linesize[0]) * y,
                  size_t{3} * frame->width);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return ok;
}

// The F8 files in "captures", by sequence number.
std::map<int, std::string> shot_files() {
  std::map<int, std::string> files;
  std::error_code ec;
  static const std::regex pattern(R"(F8_\d{8}_\d{6}_(\d+)\.png)");
  for (const auto& e : std::filesystem::directory_iterator("captures", ec)) {
    std::smatch m;
    const std::string name = e.path().filename().string();
    if (std::regex_match(name, m, pattern)) files[std::stoi(m[1])] = "captures/" + name;
  }
  return files;
}

// Presents `rows` (row 0 on top) as the game's memory frames are shown.
void present(const std::vector<u32>& rows, u32 w, u32 h) { gpu_present_cpu_image(rows.data(), w, h); }

// Lets the pending read-back be picked up and waits for the writer's file
// of that sequence number to decode (30 s at most).
bool wait_for_shot(int sequence, Decoded* out) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    screenshot_finish();
    gl_api.glFinish();
    const auto files = shot_files();
    const auto it = files.find(sequence);
    if (it != files.end() && decode_png(host_test_read_file(it->second), out)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<u32> pattern(u32 w, u32 h) {
  std::vector<u32> rows(size_t{w} * h);
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) rows[size_t{y} * w + x] = rgb((x * 7 + y) & 0xFF, (y * 3 + x * 5) & 0xFF, (x ^ y) & 0xFF);
  return rows;
}

// Where `got` differs from rows 0..height-1 of `rows` (w wide), the first place.
std::string first_difference(const Decoded& got, const std::vector<u32>& rows, u32 w) {
  for (int y = 0; y < got.height; y++)
    for (int x = 0; x < got.width; x++) {
      const u32 want = rows[size_t(y) * w + x];
      const u8* p = got.rgb.data() + (size_t(y) * got.width + x) * 3;
      if (p[0] != (want & 0xFF) || p[1] != ((want >> 8) & 0xFF) || p[2] != ((want >> 16) & 0xFF))
        return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
    }
  return "";
}

bool have_pngcheck() { return std::system("command -v pngcheck >/dev/null 2>&1") == 0; }

using Screenshot = CaptureGl;

TEST_F(Screenshot, ThePngHoldsTheShownImageUprightAtItsOwnSize) {
  struct Case {
    u32 w, h;
  };
  int sequence = 0;
  for (const Case c : {Case{100, 100}, Case{1920, 1080}, Case{17, 31}, Case{101, 57}, Case{16, 8192}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::vector<u32> rows = pattern(c.w, c.h);
    full_capture_requested.store(1);
    present(rows, c.w, c.h);
    EXPECT_EQ(full_capture_requested.load(), 0);
    Decoded got;
    ASSERT_TRUE(wait_for_shot(++sequence, &got));
    ASSERT_EQ(got.width, static_cast<int>(c.w));
    ASSERT_EQ(got.height, static_cast<int>(c.h));
    EXPECT_EQ(first_difference(got, rows, c.w), "");
    if (have_pngcheck()) {
      EXPECT_EQ(std::system(("pngcheck -q '" + shot_files()[sequence] + "'").c_str()), 0);
    }
  }
}

// The game's crop shows part of the buffer: the picture is that part, at its
// size, not shrunk once more by the crop's share of the texture.
TEST_F(Screenshot, ACroppedFrameIsCapturedAtTheCroppedSize) {
  static PresentCropView crop;
  crop = {0, 0, 100, 90, 0};
  gpu_present_set_crop_source([] { return crop; });
  const std::vector<u32> rows = pattern(100, 100);
  full_capture_requested.store(1);
  present(rows, 100, 100);
  Decoded got;
  ASSERT_TRUE(wait_for_shot(1, &got));
  EXPECT_EQ(got.width, 100);
  ASSERT_EQ(got.height, 90);
  EXPECT_EQ(first_difference(got, rows, 100), "");
}

// Either side outside 16..8192: the press is used up, nothing is written and
// nothing is said.
TEST_F(Screenshot, AnImageOutsideTheSizesIsNotCaptured) {
  struct Case {
    u32 w, h;
  };
  for (const Case c : {Case{15, 200}, Case{200, 15}, Case{8193, 16}, Case{16, 8193}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const GLuint texture = texture_from(GL_RGBA8, 16, 16, std::vector<u32>(256, rgb(255, 0, 0)));
    LogCapture log;
    full_capture_requested.store(1);
    screenshot_capture(texture, upright, c.w, c.h);
    EXPECT_EQ(full_capture_requested.load(), 0);
    screenshot_finish();
    EXPECT_EQ(log.text(), "");
    gl_api.glDeleteTextures(1, &texture);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shot_files().empty());
}

// A second press while the first read-back is still on its way waits for
// it; the files then come in the order of the presses.
TEST_F(Screenshot, ASecondPressWaitsForTheFirstAndTheFilesComeInOrder) {
  static bool hold = false;
  CaptureSyncApi& sync = capture_sync_api();
  static decltype(sync.client_wait_sync) real_wait;
  real_wait = sync.client_wait_sync;
  sync.client_wait_sync = [](GLsync s, GLbitfield flags, GLuint64 timeout) -> GLenum {
    return hold ? static_cast<GLenum>(GL_TIMEOUT_EXPIRED) : real_wait(s, flags, timeout);
  };
  const std::vector<u32> red(size_t{32} * 32, rgb(255, 0, 0)), blue(size_t{32} * 32, rgb(0, 0, 255));
  hold = true;
  full_capture_requested.store(1);
  present(red, 32, 32);
  full_capture_requested.store(1);
  present(blue, 32, 32);
  EXPECT_EQ(full_capture_requested.load(), 1) << "the second press waits";
  hold = false;
  present(blue, 32, 32);  // picks the red one up, then captures blue
  EXPECT_EQ(full_capture_requested.load(), 0);
  Decoded first, second;
  ASSERT_TRUE(wait_for_shot(1, &first));
  ASSERT_TRUE(wait_for_shot(2, &second));
  sync.client_wait_sync = real_wait;
  EXPECT_EQ(first_difference(first, red, 32), "");
  EXPECT_EQ(first_difference(second, blue, 32), "");
  EXPECT_EQ(shot_files().size(), 2u);
}

TEST_F(Screenshot, WithoutFencesThePressIsRefusedWithItsLine) {
  CaptureSyncApi& sync = capture_sync_api();
  const auto real = sync.fence_sync;
  sync.fence_sync = nullptr;
  const GLuint texture = texture_from(GL_RGBA8, 32, 32, std::vector<u32>(1024, rgb(0, 255, 0)));
  LogCapture log;
  full_capture_requested.store(1);
  screenshot_capture(texture, upright, 32, 32);
  sync.fence_sync = real;
  EXPECT_EQ(full_capture_requested.load(), 0);
  EXPECT_NE(log.text().find("F8 screenshot: the video driver lacks the required features\n"), std::string::npos)
      << log.text();
  screenshot_finish();
  EXPECT_TRUE(shot_files().empty());
  gl_api.glDeleteTextures(1, &texture);
}

// With ABL_SHOT8_TEST the 39th present takes a picture by itself.
TEST_F(Screenshot, TheTestSwitchPressesF8AtThe39thPresent) {
  setenv("ABL_SHOT8_TEST", "1", 1);
  screenshot_reset_for_test();  // the switch is read at the first call
  const GLuint texture = texture_from(GL_RGBA8, 32, 32, std::vector<u32>(1024, rgb(0, 255, 0)));
  for (int call = 1; call <= 38; call++) screenshot_capture(texture, upright, 32, 32);
  unsetenv("ABL_SHOT8_TEST");
  gl_api.glFinish();
  screenshot_finish();
  EXPECT_TRUE(shot_files().empty());
  screenshot_capture(texture, upright, 32, 32);
  Decoded got;
  ASSERT_TRUE(wait_for_shot(1, &got));
  EXPECT_EQ(got.width, 32);
  gl_api.glDeleteTextures(1, &texture);
}

// The writer on the calling thread: its two lines, and libpng's failure
// (a device that is always full) reported without a leak or a crash.
TEST_F(Screenshot, TheWriterSaysWhatBecameOfTheFile) {
  struct Case {
    const char* name;
    i32 written;
    const char* line;
  };
  ASSERT_EQ(host_mkdir("captures"), 0);
  for (const Case c : {Case{"captures/ok.png", 1, "F8 screenshot: captures/ok.png (300x200)\n"},
                       Case{"no/such/folder/x.png", 0, "F8 screenshot: could not write no/such/folder/x.png\n"},
                       Case{"/dev/full", 0, "F8 screenshot: could not write /dev/full\n"}}) {
    SCOPED_TRACE(c.name);
    auto* job = static_cast<ScreenshotJob*>(std::calloc(1, sizeof(ScreenshotJob)));
    job->width = 300;
    job->height = 200;
    job->pixels = static_cast<u8*>(std::malloc(size_t{300} * 200 * 4));
    // Noise, so the stream outgrows the file's buffer.
    for (size_t i = 0; i < size_t{300} * 200 * 4; i++) job->pixels[i] = static_cast<u8>((i * 2654435761u) >> 13);
    std::snprintf(job->name, sizeof job->name, "%s", c.name);
    LogCapture log;
    EXPECT_EQ(screenshot_write_png_level(job, 1), c.written);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    EXPECT_EQ(occurrences(log.text(), "F8 screenshot: "), 1) << log.text();
  }
  Decoded got;
  const std::string file = host_test_read_file("captures/ok.png");
  ASSERT_TRUE(decode_png(file, &got));
  EXPECT_EQ(got.width, 300);
  EXPECT_EQ(got.height, 200);

  // The stream: zlib's fastest level, and every row filtered by Sub.
  std::string idat;
  for (size_t at = 8; at + 12 <= file.size();) {
    const u32 length = static_cast<u32>(static_cast<u8>(file[at]) << 24 | static_cast<u8>(file[at + 1]) << 16 |
                                        static_cast<u8>(file[at + 2]) << 8 | static_cast<u8>(file[at + 3]));
    if (file.compare(at + 4, 4, "IDAT") == 0) idat += file.substr(at + 8, length);
    at += size_t{length} + 12;
  }
  ASSERT_GE(idat.size(), 2u);
  EXPECT_EQ(static_cast<u8>(idat[0]), 0x78);
  EXPECT_EQ(static_cast<u8>(idat[1]) >> 6, 0) << "FLEVEL of the fastest level";
  std::vector<u8> raw(size_t{300 * 3 + 1} * 200);
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  ASSERT_EQ(raw_size, raw.size());
  for (size_t row = 0; row < 200; row++) EXPECT_EQ(raw[row * (300 * 3 + 1)], 1) << "row " << row;
}

// A render target drawn at twice the size, shown at its own: every picture
// pixel is one texel of it, not a blend of four (a 1-texel checkerboard
// would turn grey).
TEST_F(Screenshot, AScaledTextureIsSampledNotBlended) {
  constexpr u32 n = 64;
  std::vector<u32> checker(n * n);
  for (u32 y = 0; y < n; y++)
    for (u32 x = 0; x < n; x++) checker[y * n + x] = (x + y) % 2 ? rgb(255, 255, 255) : rgb(0, 0, 0);
  const GLuint texture = texture_from(GL_RGBA8, n, n, checker);
  full_capture_requested.store(1);
  gl_present_blit(texture, upright, n / 2, n / 2);
  GLint min_filter = 0;
  gl_api.glBindTexture(GL_TEXTURE_2D, texture);
  gl_api.glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min_filter);
  EXPECT_EQ(min_filter, GL_LINEAR) << "the frame's own filter is back";
  Decoded got;
  ASSERT_TRUE(wait_for_shot(1, &got));
  ASSERT_EQ(got.width, 32);
  for (u8 v : got.rgb) ASSERT_TRUE(v == 0 || v == 255) << int(v);
  gl_api.glDeleteTextures(1, &texture);
}

}  // namespace
