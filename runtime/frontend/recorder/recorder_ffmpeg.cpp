// The recorder's encoder: libx264 through libavcodec, NV12 in, H.264 High
// (BT.709, limited range) into an MP4 through libavformat, fragmented so a
// file cut short by a kill stays readable.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "frontend/recorder/recorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace {

// The recorder's times are in 100 ns units; the stream counts at 90 kHz.
constexpr AVRational recorder_time_base = {1, 10'000'000};
constexpr AVRational stream_time_base = {1, 90'000};
// From bench/frontend/recorder on a loaded 15-core machine: superfast on 4 threads
// encodes about 300 frames a second at 720p and 125 at 1080p (veryfast half
// that), so 1080p60 keeps up beside the game and a software GPU; more
// threads gave nothing.
constexpr const char* x264_preset = "superfast";
constexpr int encoder_threads = 4;

struct FfmpegSink {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  i64 last_pts = AV_NOPTS_VALUE;
};

i32 fail_with(i32 code, const char* step, char* why, u32 why_size) {
  char text[AV_ERROR_MAX_STRING_SIZE];
  av_strerror(code, text, sizeof text);
  std::snprintf(why, why_size, "%s: %s", step, text);
  return code < 0 ? code : AVERROR_UNKNOWN;
}

void free_sink(FfmpegSink* sink) {
  av_packet_free(&sink->packet);
  av_frame_free(&sink->frame);
  avcodec_free_context(&sink->codec);
  if (sink->format) {
    if (sink->format->pb) avio_closep(&sink->format->pb);
    avformat_free_context(sink->format);
  }
  delete sink;
}

// Sends every packet the encoder has ready to the file; 0 at EAGAIN or EOF.
i32 drain(FfmpegSink* sink, char* why, u32 why_size) {
  for (;;) {
    i32 got = avcodec_receive_packet(sink->codec, sink->packet);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return 0;
    if (got < 0) return fail_with(got, "receive", why, why_size);
    av_packet_rescale_ts(sink->packet, sink->codec->time_base, sink->stream->time_base);
    sink->packet->stream_index = sink->stream->index;
    got = av_interleaved_write_frame(sink->format, sink->packet);
    if (got < 0) return fail_with(got, "write", why, why_size);
  }
}

i32 sink_open(const RecorderSinkConfig& config, void** out, char* why, u32 why_size) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  *out = nullptr;
  auto* sink = new FfmpegSink();
  i32 r = avformat_alloc_output_context2(&sink->format, nullptr, "mp4", config.path);
  if (r < 0) {
    free_sink(sink);
    return fail_with(r, "mp4", why, why_size);
  }
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (!x264) {
    free_sink(sink);
    return fail_with(AVERROR_ENCODER_NOT_FOUND, "libx264", why, why_size);
  }
  sink->stream = avformat_new_stream(sink->format, nullptr);
  sink->codec = avcodec_alloc_context3(x264);
  sink->frame = av_frame_alloc();
  sink->packet = av_packet_alloc();
  if (!sink->stream || !sink->codec || !sink->frame || !sink->packet) {
    free_sink(sink);
    return fail_with(AVERROR(ENOMEM), "set-up", why, why_size);
  }
  AVCodecContext* c = sink->codec;
  c->width = config.width;
  c->height = config.height;
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->time_base = stream_time_base;
  c->framerate = {config.fps, 1};
  c->sample_aspect_ratio = {1, 1};
  c->bit_rate = config.bitrate;
  c->profile = FF_PROFILE_H264_HIGH;
  c->gop_size = config.fps;  // a keyframe a second
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  c->thread_count = encoder_threads;
  if (sink->format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", x264_preset, 0);
  av_opt_set(c->priv_data, "profile", "high", 0);
  if ((r = avcodec_open2(c, x264, nullptr)) < 0 ||
      (r = avcodec_parameters_from_context(sink->stream->codecpar, c)) < 0) {
    free_sink(sink);
    return fail_with(r, "libx264", why, why_size);
  }
  sink->stream->time_base = stream_time_base;
  sink->stream->avg_frame_rate = {config.fps, 1};
  if ((r = avio_open(&sink->format->pb, config.path, AVIO_FLAG_WRITE)) < 0) {
    free_sink(sink);
    return fail_with(r, "open", why, why_size);
  }
  AVDictionary* options = nullptr;
  if (config.fragmented) {
    // Each fragment reaches the file as it is cut, not when a buffer fills.
    sink->format->flush_packets = 1;
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "500000", 0);  // µs: a kill loses about this much
  }
  r = avformat_write_header(sink->format, &options);
  av_dict_free(&options);
  if (r < 0) {
    free_sink(sink);
    return fail_with(r, "header", why, why_size);
  }
  sink->frame->format = AV_PIX_FMT_NV12;
  sink->frame->width = config.width;
  sink->frame->height = config.height;
  if ((r = av_frame_get_buffer(sink->frame, 0)) < 0) {
    free_sink(sink);
    return fail_with(r, "frame", why, why_size);
  }
  *out = sink;
  return 0;
}

i32 sink_write(void* opaque, const u8* nv12, i64 time, i64, char* why, u32 why_size) {
  auto* sink = static_cast<FfmpegSink*>(opaque);
  AVFrame* f = sink->frame;
  i32 r = av_frame_make_writable(f);
  if (r < 0) return fail_with(r, "frame", why, why_size);
  const i32 w = sink->codec->width, h = sink->codec->height;
  for (i32 y = 0; y < h; y++) std::memcpy(f->data[0] + static_cast<i64>(y) * f->linesize[0], nv12 + static_cast<i64>(y) * w, w);
  const u8* uv = nv12 + static_cast<i64>(w) * h;
  for (i32 y = 0; y < h / 2; y++)
    std::memcpy(f->data[1] + static_cast<i64>(y) * f->linesize[1], uv + static_cast<i64>(y) * w, w);
  // The muxer refuses a time that does not rise.
  i64 pts = av_rescale_q(time, recorder_time_base, sink->codec->time_base);
  if (sink->last_pts != AV_NOPTS_VALUE && pts <= sink->last_pts) pts = sink->last_pts + 1;
  sink->last_pts = pts;
  f->pts = pts;
  if ((r = avcodec_send_frame(sink->codec, f)) < 0) return fail_with(r, "encode", why, why_size);
  return drain(sink, why, why_size);
}

i32 sink_finish(void* opaque, char* why, u32 why_size) {
  auto* sink = static_cast<FfmpegSink*>(opaque);
  i32 r = avcodec_send_frame(sink->codec, nullptr);
  if (r < 0 && r != AVERROR_EOF) r = fail_with(r, "flush", why, why_size);
  else r = drain(sink, why, why_size);
  const i32 trailer = av_write_trailer(sink->format);
  if (trailer < 0 && r == 0) r = fail_with(trailer, "trailer", why, why_size);
  const i32 closed = avio_closep(&sink->format->pb);
  if (closed < 0 && r == 0) r = fail_with(closed, "close", why, why_size);
  free_sink(sink);
  return r;
}

constexpr RecorderSinkOps ffmpeg_sink = {.open = sink_open, .write = sink_write, .finish = sink_finish};

}  // namespace

const RecorderSinkOps* recorder_ffmpeg_sink() { return &ffmpeg_sink; }
