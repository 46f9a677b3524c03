#pragma once
// The video recorder: the renderer hands it NV12 frames and audio every mixed
// sound block; an encoder thread of its own writes H.264 into an MP4 and the
// sound into a 16-bit WAV beside it, both on one clock. With ABL_REC_RAW in
// the environment the frames go raw into "<path>.nv12" instead. Producers are
// never dropped silently: a full queue makes them wait, and an encoder that
// makes no progress for 5 s ends the capture and releases every waiter.
#include <cstdio>

#include "host/types.h"

// ---- What the renderer, audio and the main loop call ----

// GPU thread. `path` is UTF-8 with "/" separators, shorter than PATH_MAX (a
// longer one is refused); the WAV takes its name with ".wav" for the
// extension. 1 when the recording runs (or the raw file is open), 0 when it
// cannot start; the log says why.
i32 recorder_start(const char* path, i32 width, i32 height, i32 fps);
// Right after a successful start: sound position 0 is guest time t0 (ns).
void recorder_audio_begin(u64 t0);
// GPU thread: one frame of width x height x 3 / 2 bytes, copied before the
// call returns; time and duration in 100 ns units.
void recorder_push_video(const u8* nv12, i64 time, i64 duration);
// Audio threads: 1..240 interleaved stereo float frames stamped with the
// guest time of the first (ns); other counts and blocks before t0 are ignored.
void recorder_push_audio(const float* samples, u32 frames, u64 timestamp);
// GPU thread: ends the recording and waits for the encoder to close the
// files. 1 when they were finished (the window may say "Video saved"), 0 when
// not, or when nothing was recording.
i32 recorder_stop();
// 1 once a failure stopped the capture.
i32 recorder_failed();
// Main thread, every tick: ends a capture whose encoder stalled.
void recorder_watchdog();

// ---- The arithmetic, on its own for the tests ----

inline constexpr u32 recorder_rate = 48000;
inline constexpr u32 recorder_max_block = 240;
inline constexpr u32 recorder_wav_header_size = 44;
// The most frames whose byte counts still fit the header's 32-bit fields.
inline constexpr u64 recorder_wav_max_frames = (0xFFFFFFFFull - 36) / 4;

// Bits per second of the H.264 stream: w x h x fps x 0.12, 8..40 Mb/s.
i64 recorder_bitrate(i32 width, i32 height, i32 fps);
// Where a block of `frames` stamped `elapsed` ns after t0 goes: right after
// the previous block (`next`) unless it lies more than 10 ms past it, then at
// its own time (the gap becomes silence).
u64 recorder_audio_position(u64 elapsed_ns, u32 frames, u64 next);
// The limiter's gain for a block: its peak held at 0.95 at once, recovering
// towards 1 with a time constant of 4800 frames.
float recorder_limiter_gain(const float* samples, u32 frames, float gain);
// NaN and infinities give 0; -1..1 scaled by 32767 and rounded.
i16 recorder_sample_to_i16(float x);
// 5 s without progress since `start_ms` and since the encoder last moved.
bool recorder_stalled(u64 start_ms);
// The 44-byte header of a 48 kHz stereo 16-bit WAV holding `frames` frames.
void recorder_wav_header(u64 frames, u8 (&out)[recorder_wav_header_size]);

// ---- The encoder behind the recorder ----

struct RecorderSinkConfig {
  const char* path;
  i32 width, height, fps;
  i64 bitrate;
  i32 fragmented;  // 1: fragments flushed as it goes, readable after a kill
};

// Each call answers 0, or a negative code with its reason in `why`.
struct RecorderSinkOps {
  i32 (*open)(const RecorderSinkConfig& config, void** sink, char* why, u32 why_size);
  // One NV12 frame; time and duration in 100 ns units.
  i32 (*write)(void* sink, const u8* nv12, i64 time, i64 duration, char* why, u32 why_size);
  // Flushes, writes the trailer, closes the file and frees the sink (also
  // after a failed write).
  i32 (*finish)(void* sink, char* why, u32 why_size);
};

// libx264 through libavcodec into MP4 through libavformat.
const RecorderSinkOps* recorder_ffmpeg_sink();

struct RecorderOps {
  u64 (*now_ms)();  // the stall rule's clock
  const RecorderSinkOps* sink;
};
RecorderOps recorder_default_ops();
// Only while no recording runs or closes (tests).
void recorder_set_ops(const RecorderOps& ops);
