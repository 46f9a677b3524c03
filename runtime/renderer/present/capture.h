#pragma once
// What presentation and the GPU thread call of the screenshot and recording
// captures. The F8 screenshot renders the shown image at its own size, reads
// it back through a pack buffer and a fence and has a thread of its own
// write the PNG; the recording converts every shown frame to NV12 on the GPU,
// reads it back through 3 pack buffers and hands it to the recorder on a
// steady frame grid. GPU thread only, except the PNG writer.
#include <GL/glcorearb.h>

#include <atomic>

#include "host/types.h"

// 1 from the start of a recording until its stop (the GPU thread writes it).
extern std::atomic<i32> recording_active;
// The guest-clock stamp of the frame item presented last (the GPU thread's
// loop writes it before each present).
extern u64 presented_stamp;

// Whether a recording runs now, as the GPU thread sees it.
i32 recording_running();
// Per present, with the shown image's rectangle xf (offset xy, scale zw) of
// the texture and its shown size.
void gpu_recording_capture_frame(u32 texture, const float xf[4], u32 width, u32 height);
void screenshot_capture(u32 texture, const float xf[4], u32 width, u32 height);
// Picks up a finished F8 read-back and hands it to a writer thread.
void screenshot_finish();
void gpu_recording_start();
// Drains every slot (waiting), stops the recorder and frees the GL objects.
void gpu_recording_stop();
// Pushes the finished slots from the oldest; with `wait`, waits for each in
// 100 ms steps, at most 30 s per slot.
void gpu_recording_drain(i32 wait);
void gpu_recording_free_gl();
// The hash of the image shown last; with a name, also writes "<name>.ppm"
// (renderer/present/present_hash.h). 0 when its buffer cannot be had.
u64 gpu_present_hash(const char* name);

// ---- The PNG writer ----

// One F8 picture on its way to disk; the writer frees it (and its pixels).
struct ScreenshotJob {
  u8* pixels;  // width x height RGBA8, lowest row first
  u32 width;
  u32 height;
  char name[320];
};
// Thread routine (or called inline): writes the job as an upright RGB PNG,
// logs the result and frees the job.
void screenshot_write_png(void* job);
// The same at a zlib level of the caller's (0 stores the blocks); 1 written.
i32 screenshot_write_png_level(ScreenshotJob* job, int level);

// ---- The pieces on their own, for their callers and tests ----

// The fence and mapping entry points, looked up by name at the first capture;
// null when the driver lacks one.
struct CaptureSyncApi {
  void* (*map_buffer_range)(GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access);
  GLboolean (*unmap_buffer)(GLenum target);
  GLsync (*fence_sync)(GLenum condition, GLbitfield flags);
  GLenum (*client_wait_sync)(GLsync sync, GLbitfield flags, GLuint64 timeout);
  void (*delete_sync)(GLsync sync);
};
// The table in use (resolved on first use); tests may replace entries.
CaptureSyncApi& capture_sync_api();
// 1 when every entry is there.
i32 capture_sync_complete();

// A one-level texture of that format and a framebuffer with it attached
// (left bound).
void capture_make_target(GLenum format, u32 w, u32 h, GLuint* texture, GLuint* framebuffer);

// Where a width x height image goes in a W x H frame: fitted, even, centred.
struct RecordingBox {
  i32 x, y, width, height;
};
RecordingBox gpu_recording_letterbox(i32 frame_width, i32 frame_height, u32 width, u32 height);
// The grid index a frame stamped `stamp_ns` after the start fills up to
// (exclusive bound on frames pushed) at `fps`.
u64 gpu_recording_grid_target(u64 stamp_ns, i32 fps, u64 frames_pushed, i32 any_pushed);
// "<dir>recordings/<name>_YYYY-MM-DD_HH-MM-SS.mp4" for the local time `t`.
void gpu_recording_path(char* out, u64 size, const char* dir, const char* name, const struct tm& t);

// What the recording hands its frames to, and its clocks; the recorder and
// the host and guest clocks unless a test replaces them.
struct RecordingOps {
  i32 (*start)(const char* path, i32 width, i32 height, i32 fps);
  void (*audio_begin)(u64 t0);
  void (*push_video)(const u8* nv12, i64 time, i64 duration);
  i32 (*stop)();  // 1 when the files were finished
  i32 (*failed)();
  u64 (*host_now)();   // the 15.5 ms gate and the 30 s wait
  u64 (*guest_now)();  // the start time and unstamped frames
};
RecordingOps gpu_recording_default_ops();
void gpu_recording_set_ops(const RecordingOps& ops);
// Tests: F8 back to its first-use state (size, sequence, pending fence).
void screenshot_reset_for_test();
