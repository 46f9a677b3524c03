/*
 * Spreads generated frames between the real ones when the measured frame rate is far enough below
 * the target. lsfg_present averages the interval between real frames, derives a multiplier from
 * it, draws the frame into the backend's input texture, shows the first generated image at once
 * and queues the others with the real frame behind them. lsfg_present_due later shows whatever has
 * come due, and lsfg_present_queued empties the queue before the size or the textures change. With
 * the stub backend lsfg_present returns 0 before it touches any state.
 */
#include "renderer/present/lsfg.h"

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "frontend/window.h"
#include "gl/gl_api.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/draw/draw.h"
#include "renderer/present/capture.h"
#include "renderer/present/present.h"

i32 lsfg_enabled = 1;
float lsfg_target = 60.0f;
i32 lsfg_multiplier = 2;
float lsfg_flow = 0.5f;
i32 lsfg_resolution = 720;
SettingText lsfg_dll{""};

// Text that is not a number reads as 0, so a clamped setting falls to its lower bound: a
// multiplier of "abc" becomes 2.
void lsfg_apply_setting(const char* key, const char* value) {
  const auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
  if (is("lsfg")) {
    setting_publish(lsfg_enabled, std::atoi(value));
  } else if (is("lsfg_dll")) {
    // No backend library is ever loaded here, so there is none to forget.
    lsfg_dll.set(value, 1023);
  } else if (is("lsfg_flow")) {
    setting_publish(lsfg_flow, static_cast<float>(setting_clamp(std::atof(value), 0.25, 1.0)));
  } else if (is("lsfg_multiplier")) {
    // lsfg_present relies on the upper bound of 4: it asks for at most three images and its array
    // holds three.
    setting_publish(lsfg_multiplier, setting_clamp(std::atoi(value), 2, 4));
  } else if (is("lsfg_resolution")) {
    setting_publish(lsfg_resolution, setting_clamp(std::atoi(value), 240, 2160));
  } else if (is("lsfg_target")) {
    setting_publish(lsfg_target, static_cast<float>(setting_clamp(std::atof(value), 30.0, double(FLT_MAX))));
  }
}

// Each entry can be called, so callers need no null checks; the zero size from debug_textures
// makes write_shot return at once.
const LsfgBackend lsfg_stub_backend = {
    .gl_init = [] { return 0; },
    .available = [] { return 0; },
    .init = [](u32, u32) { return 0; },
    .input_texture = []() -> u32 { return 0; },
    .enable = [] {},
    .generate = [](i32, u32*) { return 0; },
    .debug_textures =
        [](u32* previous, u32* generated, u32* current, u32* width, u32* height) {
          *previous = *generated = *current = *width = *height = 0;
        },
};

namespace {

// lsfg_present empties the queue and then adds at most three entries, two generated images and the
// real frame, so six leaves room.
constexpr int queue_capacity = 6;

struct QueuedFrame {
  u32 texture;
  u64 due_ns;
};

struct LsfgState {
  // Running mean of the interval between real frames; 0 until the second one arrives.
  u64 average_ns = 0;
  u64 previous_ns = 0;
  bool has_previous = false;
  i32 active = 0;
  // The multiplier last posted to the window, 0 for standby, so that status and log go out only on
  // a change.
  i32 reported = 0;
  u32 width = 0, height = 0;
  GLuint framebuffer = 0;
  u32 timing_lines = 0;
  i32 shot_at = -1;  // ABL_LSFG_SHOT, read once; 0 when absent
  i32 generations = 0;
  u64 generated_ns = 0;
  u64 generated_frames = 0;
  QueuedFrame queue[queue_capacity] = {};
  i32 queued = 0;
};

LsfgBackend backend = lsfg_stub_backend;
LsfgState state;
u64 (*clock_now)() = host_time_ns;

void present_generated(u32 texture) {
  static constexpr float whole[4] = {0, 0, 1, 1};
  gl_present_blit(texture, whole, state.width, state.height);
  gl_present_swap();
}

// Inserting from the back keeps the queue sorted by due time, and the strict comparison leaves
// equal times in arrival order. A frame that finds the queue full is dropped.
void enqueue(u32 texture, u64 due_ns) {
  if (state.queued == queue_capacity) return;
  i32 at = state.queued;
  while (at > 0 && state.queue[at - 1].due_ns > due_ns) {
    state.queue[at] = state.queue[at - 1];
    at--;
  }
  state.queue[at] = {texture, due_ns};
  state.queued++;
}

void write_shot() {
  u32 textures[3] = {}, w = 0, h = 0;
  backend.debug_textures(&textures[0], &textures[1], &textures[2], &w, &h);
  if (!w || !h) return;
  const GlApi& gl = gl_api;
  std::vector<u8> pictures[3];
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  for (int i = 0; i < 3; i++) {
    pictures[i].assign(size_t{w} * h * 4, 0);
    gl.glBindTexture(GL_TEXTURE_2D, textures[i]);
    gl.glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pictures[i].data());
  }
  FILE* f = std::fopen("lsfg_shot.ppm", "wbe");
  if (!f) return;
  std::fprintf(f, "P6\n%u %u\n255\n", 3 * w, h);
  // Each output row joins row y of the three images, so images 640 wide make a file 1920 wide.
  // Alpha is dropped because P6 holds three bytes per pixel.
  for (u32 y = 0; y < h; y++)
    for (const auto& picture : pictures)
      for (u32 x = 0; x < w; x++) std::fwrite(&picture[(size_t{y} * w + x) * 4], 1, 3, f);
  std::fclose(f);
  log_printf(1, "lsfg: previous | generated | current saved to lsfg_shot.ppm\n");
}

// Draws the frame into the backend's input texture as the window blit would.
void draw_input(u32 texture, const float xf[4], u32 input) {
  const GlApi& gl = gl_api;
  if (!state.framebuffer) gl.glGenFramebuffers(1, &state.framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, state.framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, input, 0);
  const GLenum buffer = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &buffer);
  for (GLenum cap : {GL_SCISSOR_TEST, GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_STENCIL_TEST, GL_FRAMEBUFFER_SRGB})
    gl.glDisable(cap);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // The caller must have stored the new generation size in the state before this.
  gl.glViewport(0, 0, static_cast<GLsizei>(state.width), static_cast<GLsizei>(state.height));
  gl.glUseProgram(gpu_objects.present_program);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glBindSampler(0, 0);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  static constexpr GLint swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
  gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  gl.glUniform4fv(gl.glGetUniformLocation(gpu_objects.present_program, "xf"), 1, xf);
  gl.glBindVertexArray(gpu_objects.blit_vertex_array);
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT);
}

}  // namespace

void lsfg_set_backend(const LsfgBackend& b) { backend = b; }
void lsfg_set_clock(u64 (*now_ns)()) { clock_now = now_ns ? now_ns : host_time_ns; }

void lsfg_reset_for_test() {
  const GLuint framebuffer = state.framebuffer;
  state = LsfgState{};
  // The framebuffer's name is kept, since a cleared state would lose it and draw_input would
  // create another.
  state.framebuffer = framebuffer;
}

i32 lsfg_gl_init() { return backend.gl_init(); }
i32 lsfg_queued_count() { return state.queued; }
u64 lsfg_first_due_ns() { return state.queued ? state.queue[0].due_ns : 0; }

void lsfg_present_due() {
  if (!state.queued) return;
  const u64 now = clock_now();
  // The queue is sorted, so the first entry not yet due ends the loop; after a delay several
  // frames may be shown in a row.
  i32 done = 0;
  while (done < state.queued && state.queue[done].due_ns <= now) present_generated(state.queue[done++].texture);
  if (!done) return;
  std::copy(state.queue + done, state.queue + state.queued, state.queue);
  state.queued -= done;
}

void lsfg_present_queued() {
  for (i32 i = 0; i < state.queued; i++) present_generated(state.queue[i].texture);
  state.queued = 0;
}

i32 lsfg_present(u32 texture, const float xf[4], u32 width, u32 height) {
  if (!backend.available() || width == 0 || height == 0) return 0;
  if (recording_active.load(std::memory_order_relaxed)) {
    // Recordings take the real frames only.
    lsfg_present_queued();
    state.active = 0;
    return 0;
  }
  const u64 now = clock_now();
  if (state.has_previous) {
    // A pause counts as 250 ms at most, so one long gap moves the average by no more than about 31
    // ms.
    const u64 dt = std::min<u64>(now - state.previous_ns, 250'000'000);
    state.average_ns = (7 * state.average_ns + dt) / 8;
  }
  state.previous_ns = now;
  state.has_previous = true;
  // On the first frame the average is still 0; the division gives infinity and m ends as 1, so
  // nothing is generated yet.
  const double base_fps = 1e9 / static_cast<double>(state.average_ns);
  const double target = std::atomic_ref<float>(lsfg_target).load(std::memory_order_relaxed);
  // Adding 0.5 rounds to the nearest whole: with a target of 60, a base of 30 gives 2, 20 gives 3
  // and 45 gives 1.
  i32 m = static_cast<i32>(target / base_fps + 0.5);
  m = std::min(m, std::atomic_ref<i32>(lsfg_multiplier).load(std::memory_order_relaxed));
  if (base_fps > target * (state.active ? 0.92 : 0.85)) m = 1;

  const i32 reported = m >= 2 ? m : 0;
  if (reported != state.reported) {
    state.reported = reported;
    window_post_lsfg_status(reported != 0, reported);
    log_printf(1, "lsfg: %s\n", reported ? "ON" : "standby (the game already reaches the target)");
  }
  if (m < 2) {
    lsfg_present_queued();
    state.active = 0;
    return 0;
  }

  // The 360 floor comes before the two caps, so a smaller image or a lower setting still wins. A
  // 1280x720 target at scale 0.5 gives 360 rows and a width of 640.
  double gh = presenting_rt ? height * gpu_render_scale_current() + 0.5 : height;
  gh = std::max(gh, 360.0);
  gh = std::min(gh, static_cast<double>(height));
  gh = std::min(gh, static_cast<double>(std::atomic_ref<i32>(lsfg_resolution).load(std::memory_order_relaxed)));
  const u32 gen_h = static_cast<u32>(gh);
  const u32 gen_w = static_cast<u32>(u64{gen_h} * width / height) & ~1u;
  if (gen_w < 16 || gen_h < 16) return 0;
  if (!backend.init(gen_w, gen_h)) return 0;
  // Recording or a multiplier below 2 clears the flag, so enable runs again each time generation
  // resumes.
  if (!state.active) {
    state.active = 1;
    backend.enable();
  }

  // Older frames must go out first: present_generated uses the stored size, and draw_input could
  // overwrite a texture that is still queued.
  lsfg_present_queued();
  state.width = gen_w;
  state.height = gen_h;
  const u32 input = backend.input_texture();
  draw_input(texture, xf, input);

  const u64 generate_start = host_time_ns();
  u32 generated[3] = {};
  const i32 n = std::min(backend.generate(m - 1, generated), m - 1);
  const u64 generate_ns = host_time_ns() - generate_start;
  state.generated_ns += generate_ns;
  renderer_counters.generated_ns += generate_ns;
  if (n > 0) {
    state.generations++;
    if (state.timing_lines < 4) {
      state.timing_lines++;
      // Waiting for the GPU makes the logged time include its work; the wait stalls the thread,
      // hence only the first four times.
      gl_api.glFinish();
      log_printf(1, "lsfg: frame generated in %.1f ms (GPU included, x%d, base %.1f FPS)\n",
                 static_cast<double>(host_time_ns() - generate_start) / 1e6, m, base_fps);
    }
    if (state.shot_at < 0) {
      const char* shot = std::getenv("ABL_LSFG_SHOT");
      state.shot_at = shot ? std::atoi(shot) : 0;
    }
    if (state.shot_at > 0 && state.generations == state.shot_at) write_shot();
  }

  // The drawing above went around the renderer's cached GL state, which must be dropped before the
  // next draw trusts it.
  gpu_forget_bound_program();
  gpu_state_invalidate();
  textures_reset_units();
  gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
  // The flip is 0 because draw_input has already applied crop and orientation through xf.
  last_present = {input, 0, gen_w, gen_h};
  last_present_from_rt = 0;

  if (n <= 0) {
    present_generated(input);
    return 1;
  }
  // With an average of 32 ms and n = 3 the step is 8 ms: the first image shows now, the others at
  // 8 and 16 ms, the real frame at 24 ms.
  const u64 step = state.average_ns / static_cast<u64>(n + 1);
  present_generated(generated[0]);
  state.generated_frames += static_cast<u64>(n);
  renderer_counters.generated_frames += static_cast<u64>(n);
  for (i32 i = 1; i < n; i++) enqueue(generated[i], now + static_cast<u64>(i) * step);
  enqueue(input, now + static_cast<u64>(n) * step);
  return 1;
}
