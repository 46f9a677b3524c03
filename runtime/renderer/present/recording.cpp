// The recording's video source: each shown frame letterboxed into the
// recording's size, converted to NV12 on the GPU, read back through 3 pack
// buffers and handed to the recorder on a steady frame grid.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "core/guest_clock.h"
#include "core/settings.h"
#include "frontend/recorder/recorder.h"
#include "frontend/window.h"
#include "gl/gl_api.h"
#include "host/host.h"
#include "host/log.h"
#include "host/paths.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/draw/draw.h"
#include "renderer/glq/glq.h"
#include "renderer/present/capture.h"

// Each present calls gpu_recording_capture_frame, which handles the start/stop request, draws the
// shown texture into a Y and a UV target, and starts a read-back into one of the pack buffers
// behind a fence. A later call drains the finished slots in issue order, maps them and pushes each
// frame as often as the time grid asks. The state lives in rec, and the recorder and the clocks
// are reached through ops. Start must succeed before anything is captured, and stop drains before
// it ends the recorder.
std::atomic<i32> recording_active{0};
u64 presented_stamp = 0;

namespace {

constexpr i32 slots = 3;
// Applies outside smooth mode. It lies a little under the 16.67 ms of a 60 Hz present, so a
// slightly early frame still passes, while at 120 Hz (8.3 ms) a present right after a capture is
// skipped.
constexpr u64 min_frame_gap_ns = 15'500'000;
constexpr u64 wait_step_ns = 100'000'000;
constexpr u64 wait_limit_ns = 30'000'000'000ull;

// Four vertex ids make a full-viewport strip with no vertex buffer. q.y is flipped, so the lowest
// target row, which is read back first, samples the far end of v. xf holds the offset in xy and
// the scale in zw.
const char* const vertex_text =
    "#version 430 core\nout vec2 uv; uniform vec4 xf; void main(){ vec2 p=vec2((gl_VertexID&1)*2.0-1.0,"
    "(gl_VertexID>>1)*2.0-1.0); vec2 q=p*0.5+0.5; q.y=1.0-q.y; uv=q*xf.zw+xf.xy; gl_Position=vec4(p,0.0,1.0); }";
// Video-range BT.709 luma: black gives 16 and white 16 + 219 = 235.
const char* const y_fragment_text =
    "#version 430 core\nin vec2 uv; out vec4 o; layout(binding=0) uniform sampler2D t; void main(){ vec3 "
    "c=clamp(texture(t,uv).rgb,0.0,1.0); o=vec4(16.0/255.0+dot(c,vec3(0.2126,0.7152,0.0722))*(219.0/255.0)); }";
// The two chroma values, centred on 128. Each row of weights sums to zero, so any grey gives
// exactly 128 in both. Red and green of the output become the interleaved byte pairs of NV12.
const char* const uv_fragment_text =
    "#version 430 core\nin vec2 uv; out vec4 o; layout(binding=0) uniform sampler2D t; void main(){ vec3 "
    "c=clamp(texture(t,uv).rgb,0.0,1.0);\n o=vec4(128.0/255.0+dot(c,vec3(-0.1146,-0.3854,0.5))*(224.0/255.0), "
    "128.0/255.0+dot(c,vec3(0.5,-0.4542,-0.0458))*(224.0/255.0), 0.0, 0.0); }";

// The program is kept from one recording to the next; the texture and framebuffer belong to a
// single recording and are zeroed by gpu_recording_free_gl.
struct Plane {
  GLuint program = 0;
  GLint xf = -1;
  GLuint texture = 0, framebuffer = 0;
};

struct RecordingSource {
  // Written here only; other threads ask whether to wait for a stop.
  std::atomic<i32> running{0};
  u32 width = 0, height = 0;
  i32 programs_built = 0;
  Plane y, uv;
  GLuint pack[slots] = {};
  // Non-null means the slot holds a capture not yet pushed; its pack buffer must not be written
  // until the fence is cleared.
  GLsync fence[slots] = {};
  u64 stamp[slots] = {};
  u64 issued = 0;  // captures issued
  u64 pushed = 0;  // frames pushed to the recorder
  i32 any_pushed = 0;
  i32 captured_any = 0;
  u64 last_capture_ns = 0;  // host time
  u64 last_stamp = 0;
  u64 start_ns = 0;  // guest time
};
RecordingSource rec;

RecordingOps ops = gpu_recording_default_ops();

CaptureSyncApi sync_api;
i32 sync_resolved = 0;

// A full-size Y plane plus a UV plane of half that many bytes: 1280 x 720 gives 921600 + 460800 =
// 1382400.
size_t frame_bytes() { return size_t{rec.width} * rec.height * 3 / 2; }

i32 recording_fps() {
  const i32 fps = std::atomic_ref<const i32>(settings.recording_fps).load(std::memory_order_relaxed);
  return fps < 1 ? 60 : fps;
}

void build_programs() {
  if (rec.programs_built) return;
  // Set before the builds, so a failed build is not tried again; gpu_recording_start then refuses
  // because a program is 0.
  rec.programs_built = 1;
  rec.y.program = gpu_build_program(vertex_text, y_fragment_text);
  rec.uv.program = gpu_build_program(vertex_text, uv_fragment_text);
  if (rec.y.program) rec.y.xf = gl_api.glGetUniformLocation(rec.y.program, "xf");
  if (rec.uv.program) rec.uv.xf = gl_api.glGetUniformLocation(rec.uv.program, "xf");
}

void draw_plane(const Plane& p, u32 divisor, const RecordingBox& box, const float xf[4], const float black[4]) {
  const GlApi& gl = gl_api;
  const auto d = static_cast<GLint>(divisor);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, p.framebuffer);
  const GLenum attachment = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &attachment);
  gl.glViewport(0, 0, static_cast<GLsizei>(rec.width / divisor), static_cast<GLsizei>(rec.height / divisor));
  gl.glClearColor(black[0], black[1], black[2], black[3]);
  // Clears the entire target, as the caller has switched the scissor test off. The viewport is
  // then narrowed to the box, so the bars around it keep the black value.
  gl.glClear(GL_COLOR_BUFFER_BIT);
  gl.glViewport(box.x / d, box.y / d, box.width / d, box.height / d);
  gl.glUseProgram(p.program);
  gl.glUniform4fv(p.xf, 1, xf);
  gl.glBindVertexArray(gpu_objects.blit_vertex_array);
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void push_slot(const u8* frame, u64 stamp) {
  const i32 fps = recording_fps();
  // The same picture is pushed until the count reaches the target. At 60 fps with 3 frames pushed,
  // a stamp of 100 ms gives a target of 7, so grid frames 3 to 6 all get this picture. If the
  // target is already reached, nothing is pushed.
  const u64 n = gpu_recording_grid_target(stamp, fps, rec.pushed, rec.any_pushed);
  while (rec.pushed < n) {
    const i64 k = static_cast<i64>(rec.pushed);
    // Times are in units of 100 ns. The duration is the difference of two rounded times, so
    // rounding never adds up: at 60 fps the first frames last 166666, 166667 and 166667.
    const i64 time = k * 10'000'000 / fps;
    ops.push_video(frame, time, (k + 1) * 10'000'000 / fps - time);
    rec.pushed++;
    rec.any_pushed = 1;
  }
}

}  // namespace

// ---- The pieces ----

void capture_make_target(GLenum format, u32 w, u32 h, GLuint* texture, GLuint* framebuffer) {
  // Leaves the new texture and framebuffer bound, so callers bind what they need next.
  const GlApi& gl = gl_api;
  gl.glGenTextures(1, texture);
  gl.glBindTexture(GL_TEXTURE_2D, *texture);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, format, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  gl.glGenFramebuffers(1, framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, *framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
}

// Looks the entry points up once and shares them with the screenshot code. One that was not found
// stays null and is not looked up again, so check capture_sync_complete before relying on them.
CaptureSyncApi& capture_sync_api() {
  if (!sync_resolved) {
    sync_resolved = 1;
    sync_api.map_buffer_range =
        reinterpret_cast<decltype(sync_api.map_buffer_range)>(glq_get_proc_address("glMapBufferRange"));
    sync_api.unmap_buffer = reinterpret_cast<decltype(sync_api.unmap_buffer)>(glq_get_proc_address("glUnmapBuffer"));
    sync_api.fence_sync = reinterpret_cast<decltype(sync_api.fence_sync)>(glq_get_proc_address("glFenceSync"));
    sync_api.client_wait_sync =
        reinterpret_cast<decltype(sync_api.client_wait_sync)>(glq_get_proc_address("glClientWaitSync"));
    sync_api.delete_sync = reinterpret_cast<decltype(sync_api.delete_sync)>(glq_get_proc_address("glDeleteSync"));
  }
  return sync_api;
}

i32 capture_sync_complete() {
  const CaptureSyncApi& a = capture_sync_api();
  return a.map_buffer_range && a.unmap_buffer && a.fence_sync && a.client_wait_sync && a.delete_sync ? 1 : 0;
}

// Fits the source into the frame with its aspect kept: a 1280 x 960 source in 1920 x 1080 would
// need 1440 rows, so the height becomes 1080, the width 1440 and x 240. A zero source side counts
// as 1 to avoid dividing by zero.
RecordingBox gpu_recording_letterbox(i32 frame_width, i32 frame_height, u32 width, u32 height) {
  const i64 W = frame_width, H = frame_height, w = width ? width : 1, h = height ? height : 1;
  i64 bw = W, bh = W * h / w;
  if (bh > H) {
    bh = H;
    bw = H * w / h;
  }
  // Size and offset are made even, so that draw_plane can halve them exactly for the UV plane.
  bw &= ~i64{1};
  bh &= ~i64{1};
  const i64 x = ((W - bw) / 2) & ~i64{1}, y = ((H - bh) / 2) & ~i64{1};
  return {static_cast<i32>(x), static_cast<i32>(y), static_cast<i32>(bw), static_cast<i32>(bh)};
}

// Returns how many frames should exist once this stamp is covered, not an index: at 60 fps, 50 ms
// lies in interval 3 and gives 4. Before the first push the result is at least frames_pushed + 1,
// so the first picture is always written.
u64 gpu_recording_grid_target(u64 stamp_ns, i32 fps, u64 frames_pushed, i32 any_pushed) {
  const u64 interval = 1'000'000'000ull / static_cast<u64>(fps < 1 ? 60 : fps);
  u64 n = stamp_ns / interval + 1;
  if (!any_pushed) n = std::max(n, frames_pushed + 1);
  return n;
}

void gpu_recording_path(char* out, u64 size, const char* dir, const char* name, const std::tm& t) {
  // dir is joined without a separator, so it has to end in one. A null or empty name becomes
  // "game".
  std::snprintf(out, size, "%srecordings/%s_%04d-%02d-%02d_%02d-%02d-%02d.mp4", dir ? dir : "",
                name && name[0] ? name : "game", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
}

RecordingOps gpu_recording_default_ops() {
  return RecordingOps{
      .start = recorder_start,
      .audio_begin = recorder_audio_begin,
      .push_video = recorder_push_video,
      .stop = recorder_stop,
      .failed = recorder_failed,
      .host_now = host_time_ns,
      .guest_now = clock_now_ns,
  };
}

void gpu_recording_set_ops(const RecordingOps& new_ops) { ops = new_ops; }

i32 recording_running() { return rec.running.load(std::memory_order_relaxed); }

// ---- The life cycle ----

void gpu_recording_start() {
  if (rec.running) return;
  if (!capture_sync_complete()) {
    log_printf(0, "recorder: the video driver lacks the required features\n");
    return;
  }
  build_programs();
  i32 cw = 1, ch = 1;
  glq_client_size(&cw, &ch);
  // Rounding down to a multiple of 4 keeps the half-size UV plane even as well: 1366 becomes 1364.
  const u32 W = static_cast<u32>(cw) & ~3u, H = static_cast<u32>(ch) & ~3u;
  if (W <= 63 || H <= 63 || !rec.y.program || !rec.uv.program) return;

  char folder[1100];
  std::snprintf(folder, sizeof folder, "%srecordings", exe_dir);
  mkdir(folder, 0755);
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char path[1400];
  gpu_recording_path(path, sizeof path, exe_dir, exe_name, t);
  const i32 fps = recording_fps();
  // The recorder starts before the targets and buffers are made, so a refusal here leaves none of
  // them to free.
  if (!ops.start(path, static_cast<i32>(W), static_cast<i32>(H), fps)) return;

  rec.width = W;
  rec.height = H;
  capture_make_target(GL_R8, W, H, &rec.y.texture, &rec.y.framebuffer);
  capture_make_target(GL_RG8, W / 2, H / 2, &rec.uv.texture, &rec.uv.framebuffer);
  gl_api.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl_api.glGenBuffers(slots, rec.pack);
  for (i32 i = 0; i < slots; i++) {
    gl_api.glBindBuffer(GL_PIXEL_PACK_BUFFER, rec.pack[i]);
    gl_api.glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(frame_bytes()), nullptr, GL_STREAM_READ);
    rec.fence[i] = nullptr;
    rec.stamp[i] = 0;
  }
  gl_api.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

  rec.issued = rec.pushed = 0;
  rec.any_pushed = rec.captured_any = 0;
  rec.last_capture_ns = 0;
  rec.running.store(1, std::memory_order_relaxed);
  window_post_recording_status(1);
  recording_active.store(1, std::memory_order_relaxed);
  // The clock mode is switched before start_ns is read, so the start and the later stamps are
  // taken in the same mode.
  clock_virtual_enable(1);
  rec.start_ns = ops.guest_now();
  ops.audio_begin(rec.start_ns);
  rec.last_stamp = 0;
  if (clock_virtual_on())
    log_printf(1,
               "recorder: smooth mode (the game runs in slow motion if the PC can't keep up; the video comes out at "
               "a steady %d FPS)\n",
               fps);
}

void gpu_recording_free_gl() {
  const GlApi& gl = gl_api;
  const CaptureSyncApi& sync = capture_sync_api();
  for (i32 i = 0; i < slots; i++) {
    if (rec.fence[i] && sync.delete_sync) sync.delete_sync(rec.fence[i]);
    rec.fence[i] = nullptr;
  }
  gl.glDeleteBuffers(slots, rec.pack);
  for (Plane* p : {&rec.y, &rec.uv}) {
    if (p->framebuffer) gl.glDeleteFramebuffers(1, &p->framebuffer);
    if (p->texture) gl.glDeleteTextures(1, &p->texture);
    // Zeroed names make a second call harmless, since GL ignores deletes of name 0.
    p->framebuffer = p->texture = 0;
  }
  for (GLuint& b : rec.pack) b = 0;
}

void gpu_recording_stop() {
  if (!rec.running) return;
  // Pending read-backs must reach the recorder before it is stopped, and before their buffers are
  // deleted.
  gpu_recording_drain(1);
  const i32 saved = ops.stop();
  gpu_recording_free_gl();
  rec.running.store(0, std::memory_order_relaxed);
  // "Video saved" only when the recorder finished the files.
  window_post_recording_status(saved ? 0 : -1);
  clock_virtual_enable(0);
  recording_active.store(0, std::memory_order_relaxed);
}

void gpu_recording_drain(i32 wait) {
  if (!rec.running) return;
  const CaptureSyncApi& sync = capture_sync_api();
  const GlApi& gl = gl_api;
  for (i32 i = 0; i < slots; i++) {
    // Begins with the oldest capture: after 5 issued captures the order is slots 2, 0, 1, which
    // hold captures 2, 3 and 4. Frames therefore reach the recorder in the order they were taken.
    const i32 slot = static_cast<i32>((rec.issued + static_cast<u64>(i)) % slots);
    if (!rec.fence[slot]) continue;
    GLenum status = sync.client_wait_sync(rec.fence[slot], 0, wait ? wait_step_ns : 0);
    if (wait) {
      const u64 first = ops.host_now();
      while (status == GL_TIMEOUT_EXPIRED && ops.host_now() - first < wait_limit_ns)
        status = sync.client_wait_sync(rec.fence[slot], 0, wait_step_ns);
    }
    // While polling, a timeout only means the GPU is not done yet, and it returns without a
    // message.
    if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) {
      // Later slots wait behind this one.
      if (wait || status != GL_TIMEOUT_EXPIRED)
        log_printf(0, "recorder: GPU readback did not complete (%x); frame retained for retry\n", status);
      return;
    }
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, rec.pack[slot]);
    const auto* frame = static_cast<const u8*>(
        sync.map_buffer_range(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(frame_bytes()), GL_MAP_READ_BIT));
    // The fence stays set, so the next drain tries this slot again.
    if (!frame) {
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
      log_printf(0, "recorder: readback mapping failed; frame retained for retry\n");
      return;
    }
    // Must run before the unmap, which ends the life of the frame pointer.
    push_slot(frame, rec.stamp[slot]);
    sync.unmap_buffer(GL_PIXEL_PACK_BUFFER);
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    sync.delete_sync(rec.fence[slot]);
    rec.fence[slot] = nullptr;
  }
}

// ---- Per present ----

void gpu_recording_capture_frame(u32 texture, const float xf[4], u32 width, u32 height) {
  // A recorder that failed is shut down first; a toggle request stays pending until the next
  // present.
  if (rec.running && ops.failed()) {
    gpu_recording_stop();
    return;
  }
  if (record_toggle_requested.exchange(0)) {
    if (rec.running)
      gpu_recording_stop();
    else
      gpu_recording_start();
  }
  if (!rec.running) return;
  if (presented_stamp != 0 && presented_stamp < rec.start_ns) return;  // shown before the start
  const bool smooth = clock_virtual_on() != 0;
  const u64 now = ops.host_now();
  if (!smooth && rec.captured_any && now - rec.last_capture_ns < min_frame_gap_ns) return;
  rec.captured_any = 1;
  rec.last_capture_ns = now;

  gpu_recording_drain(0);
  const i32 slot = static_cast<i32>(rec.issued % slots);
  // The slot to write next is also the oldest, so a fence still set here means every slot is in
  // flight. Outside smooth mode this picture is dropped and a later push fills its grid place;
  // smooth mode waits for the GPU instead.
  if (rec.fence[slot]) {
    if (!smooth) return;
    gpu_recording_drain(1);
    // Still unfinished after the long wait: skip the picture rather than overwrite a buffer that
    // was not pushed.
    if (rec.fence[slot]) return;
  }

  const RecordingBox box =
      gpu_recording_letterbox(static_cast<i32>(rec.width), static_cast<i32>(rec.height), width, height);
  const GlApi& gl = gl_api;
  // The clear must not be clipped, and the computed values must land unblended and without an sRGB
  // conversion.
  for (GLenum cap : {GL_SCISSOR_TEST, GL_BLEND, GL_FRAMEBUFFER_SRGB}) gl.glDisable(cap);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glBindSampler(0, 0);
  static constexpr float y_black[4] = {16.0f / 255.0f, 0, 0, 0};
  static constexpr float uv_black[4] = {128.0f / 255.0f, 128.0f / 255.0f, 0, 0};
  draw_plane(rec.y, 1, box, xf, y_black);
  draw_plane(rec.uv, 2, box, xf, uv_black);

  // With a pack buffer bound, the last argument of glReadPixels is an offset into it, so the calls
  // need not wait for the pixels. UV goes right behind Y, at width x height.
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, rec.pack[slot]);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  const auto W = static_cast<GLsizei>(rec.width), H = static_cast<GLsizei>(rec.height);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, rec.y.framebuffer);
  gl.glReadPixels(0, 0, W, H, GL_RED, GL_UNSIGNED_BYTE, nullptr);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, rec.uv.framebuffer);
  gl.glReadPixels(0, 0, W / 2, H / 2, GL_RG, GL_UNSIGNED_BYTE, reinterpret_cast<void*>(size_t{rec.width} * rec.height));
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // Placed after both reads, so its signal covers the two planes together.
  rec.fence[slot] = capture_sync_api().fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);

  const u64 shown = presented_stamp ? presented_stamp : ops.guest_now();
  // Stamps are relative to the start of the recording, clamped at 0.
  u64 stamp = shown > rec.start_ns ? shown - rec.start_ns : 0;
  if (stamp < rec.last_stamp) stamp = rec.last_stamp;  // never backwards
  rec.last_stamp = stamp;
  rec.stamp[slot] = stamp;
  rec.issued++;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // The program was changed by direct GL calls, so the present program is put back and the
  // remembered binding dropped.
  gl.glUseProgram(gpu_objects.present_program);
  gpu_forget_bound_program();
}
