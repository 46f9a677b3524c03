// The captures in the real binary on an X server of the test's own: the F8
// picture the test switch takes, and the video ABL_REC records, both read
// back through FFmpeg's own decoders.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/run_binary.h"
#include "support/xvfb.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The switch in the runner's environment for one run (the child inherits it).
struct EnvSwitch {
  const char* name;
  explicit EnvSwitch(const char* n) : name(n) { setenv(name, "1", 1); }
  ~EnvSwitch() { unsetenv(name); }
};

// The files in `dir` whose names match.
std::vector<std::string> files_matching(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::regex re(pattern);
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (std::regex_match(e.path().filename().string(), re)) out.push_back(e.path().string());
  return out;
}

struct Rgb {
  int r, g, b;
};
// What the sample draws (1280 x 720): eight bars over rows 0-239, four grey
// bands of 60 rows from row 480; the bands are read at x = 608, between two of
// the textured panels that lie over them.
const Rgb bars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                     {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {64, 64, 64}};
const int greys[4] = {224, 160, 96, 32};
struct Place {
  int x, y;
  Rgb want;
};
std::vector<Place> picture_places() {
  std::vector<Place> places;
  for (int k = 0; k < 8; k++) places.push_back({160 * k + 80, 120, bars[k]});
  for (int k = 0; k < 4; k++) places.push_back({608, 480 + 60 * k + 30, {greys[k], greys[k], greys[k]}});
  return places;
}

// One frame decoded by FFmpeg: the first of an image file, or the last of a video.
struct Decoded {
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  ~Decoded() { av_frame_free(&frame); }
};

bool decode_file(const std::string& path, Decoded* out, AVCodecParameters* params = nullptr, double* seconds = nullptr) {
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return false;
  bool ok = avformat_find_stream_info(format, nullptr) >= 0;
  const int index = ok ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
  ok = index >= 0;
  AVCodecContext* ctx = nullptr;
  if (ok) {
    const AVStream* stream = format->streams[index];
    if (params) avcodec_parameters_copy(params, stream->codecpar);
    if (seconds) *seconds = format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0;
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    ok = ctx && avcodec_parameters_to_context(ctx, stream->codecpar) >= 0 && avcodec_open2(ctx, codec, nullptr) == 0;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto take = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      out->frames++;
      av_frame_unref(out->frame);
      av_frame_move_ref(out->frame, frame);
    }
  };
  while (ok && av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(ctx, packet) == 0) take();
    av_packet_unref(packet);
  }
  if (ok) {
    avcodec_send_packet(ctx, nullptr);
    take();
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avformat_close_input(&format);
  return ok && out->frames > 0;
}

// F8 by the test switch at the 39th present: the line, and the picture as
// the game drew it, at the game's size.
TEST(Captures, TheTestSwitchTakesAnF8Picture) {
  TestXvfb x("1920x1080x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const e2e::Install in = e2e::install_sample("captures-f8", ABL_STAYS_CODE_MODULE);
  // Drawn at twice the size, the picture is still the game's own size.
  std::ofstream(in.dir + "sample.ini") << "resolution=2\n";
  const EnvSwitch shot("ABL_SHOT8_TEST");
  // Long enough for 39 frames on a loaded machine.
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0", "--seconds=30"}, in.dir, 150,
                                           [] {}, 120);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] F8 screenshot: captures/F8_\d{8}_\d{6}_1\.png \(1280x720\)\n)")))
      << log;
  const auto files = files_matching(in.dir + "captures", R"(F8_\d{8}_\d{6}_1\.png)");
  ASSERT_EQ(files.size(), 1u) << log;
  Decoded png;
  ASSERT_TRUE(decode_file(files[0], &png));
  ASSERT_EQ(png.frame->format, AV_PIX_FMT_RGB24);
  ASSERT_EQ(png.frame->width, 1280);
  ASSERT_EQ(png.frame->height, 720);
  for (const Place& p : picture_places()) {
    const uint8_t* px = png.frame->data[0] + static_cast<size_t>(p.y) * png.frame->linesize[0] + p.x * 3;
    EXPECT_EQ(px[0], p.want.r) << p.x << ", " << p.y;
    EXPECT_EQ(px[1], p.want.g) << p.x << ", " << p.y;
    EXPECT_EQ(px[2], p.want.b) << p.x << ", " << p.y;
  }
}

// ABL_REC records from the first frame; the timed run's end stops it. The
// MP4 beside the executable: H.264 at the window's size with BT.709 tags, as
// many frames as its length holds at 60 FPS, and the game's colours.
TEST(Captures, AblRecRecordsTheGameIntoAnMp4) {
  TestXvfb x("1920x1080x24");
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const e2e::Install in = e2e::install_sample("captures-rec", ABL_STAYS_CODE_MODULE);
  const EnvSwitch rec("ABL_REC");
  const e2e::Run run = e2e::run_on_display(x.display(), in.program, {"--fullscreen=0", "--seconds=20"}, in.dir, 150,
                                           [] {}, 120);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string log = e2e::read_file(in.dir + "sample.log");
  EXPECT_TRUE(has(log, "] recorder: smooth mode (the game runs in slow motion if the PC can't keep up; the video "
                       "comes out at a steady 60 FPS)\n"))
      << log;
  const auto files =
      files_matching(in.dir + "recordings", R"(sample_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4)");
  ASSERT_EQ(files.size(), 1u) << log;
  AVCodecParameters* params = avcodec_parameters_alloc();
  double seconds = 0;
  Decoded video;
  ASSERT_TRUE(decode_file(files[0], &video, params, &seconds)) << log;
  EXPECT_EQ(params->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(params->width, 1280);
  EXPECT_EQ(params->height, 720);
  EXPECT_EQ(params->color_primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(params->color_trc, AVCOL_TRC_BT709);
  EXPECT_EQ(params->color_space, AVCOL_SPC_BT709);
  EXPECT_EQ(params->color_range, AVCOL_RANGE_MPEG);
  avcodec_parameters_free(&params);
  // Smooth mode: the video is as long as the frames the game drew.
  EXPECT_GT(seconds, 0.25) << log;
  EXPECT_NEAR(video.frames, seconds * 60, seconds * 60 * 0.1);

  // The last frame's planes against the colours through BT.709, limited range.
  const AVFrame* f = video.frame;
  ASSERT_EQ(f->format, AV_PIX_FMT_YUV420P);
  for (const Place& p : picture_places()) {
    const double r = p.want.r, g = p.want.g, b = p.want.b;
    const double y = 16 + (0.2126 * r + 0.7152 * g + 0.0722 * b) * 219 / 255;
    const double u = 128 + (-0.1146 * r - 0.3854 * g + 0.5 * b) * 224 / 255;
    const double v = 128 + (0.5 * r - 0.4542 * g - 0.0458 * b) * 224 / 255;
    EXPECT_NEAR(f->data[0][static_cast<size_t>(p.y) * f->linesize[0] + p.x], y, 3) << p.x << ", " << p.y;
    EXPECT_NEAR(f->data[1][static_cast<size_t>(p.y / 2) * f->linesize[1] + p.x / 2], u, 3) << p.x << ", " << p.y;
    EXPECT_NEAR(f->data[2][static_cast<size_t>(p.y / 2) * f->linesize[2] + p.x / 2], v, 3) << p.x << ", " << p.y;
  }
}

}  // namespace
