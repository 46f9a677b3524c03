/*
 * Adjusts the render scale to the load, one measuring window of at least a second at a time. Each
 * step call reads running totals and, once the window is long enough, turns their growth into a
 * frame rate and shares of time. The decision function maps these to a new scale, or to 0 for no
 * change, and keeps its cooldown and counters in the shared render_scale_state. It lowers quickly
 * and raises slowly, so the scale does not swing back and forth.
 */
#include "renderer/present/dynamic_resolution.h"

#include <algorithm>
#include <cstdlib>

#include "host/host.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/present/present.h"
#include "shaders/cache.h"

namespace {

constexpr u64 window_ns = 1'000'000'000;
constexpr u64 hold_after_lowering_ns = 20'000'000'000;
constexpr float step = 0.1f;
// Keeps float rounding from passing for a remaining step when the scale is already at its limit.
constexpr float margin = 0.01f;
constexpr int raise_windows = 4;

DynamicResolutionSources sources = gpu_dynamic_resolution_default_sources();

// A missing source reads as 0, so its share of every window is 0 as well.
u64 read(u64 (*source)()) { return source ? source() : 0; }

void open_window(RenderScaleState& r, u64 now, u64 busy, u64 cpu, u64 swap) {
  r.window_start = now;
  r.window_frames = read(sources.frames);
  r.window_busy = busy;
  r.window_thread_cpu = cpu;
  r.window_present = swap;
}

}  // namespace

DynamicResolutionSources gpu_dynamic_resolution_default_sources() {
  return {
      .now = host_time_ns,
      .frames = [] { return u64{surface_table.frame_counter}; },
      .busy_ns = nullptr,
      .thread_cpu_ns = host_thread_cpu_time_ns,
      .swap_total = [] { return gpu_present_counters.swap_ns; },
      .queued_compiles =
          [] {
            const u32 pushed = shader_jobs_on_demand.pushed.load(std::memory_order_relaxed);
            // Unsigned subtraction stays right when the counters wrap.
            return pushed - shader_jobs_on_demand.taken.load(std::memory_order_relaxed);
          },
      .translated_shaders = [] { return shader_cache_stats.new_shaders; },
      .set_scale = gpu_set_render_scale,
  };
}

void gpu_dynamic_resolution_set_sources(const DynamicResolutionSources& s) { sources = s; }

float gpu_dynamic_resolution_decide(RenderScaleState& r, const DynamicResolutionWindow& w, u64 now) {
  const float current = r.current_scale;
  // Test mode flips between 0.7 and 1.0 every window, whatever the load.
  if (r.test_mode > 0) return current > 0.95f ? 0.7f : 1.0f;
  // Translating and compiling shaders distorts every share measured.
  if (w.queued_compiles || w.translated_shaders != r.shader_count_seen) {
    r.shader_count_seen = w.translated_shaders;
    // The next two windows are discarded as well, so leftovers of the compiling do not count.
    r.cooldown = 2;
    return 0;
  }
  if (r.cooldown > 0) {
    r.cooldown--;
    return 0;
  }
  const float target = r.target_scale;
  const float minimum = std::min(r.dynamic_minimum, target);
  // Waiting in swaps, or a GPU thread busy but mostly off the CPU: the card
  // is the bound.
  const bool card_bound = w.wait > 0.2 || (w.busy > 0.9 && w.cpu < 0.55 * w.busy);
  // At 24 fps with 30% of the time in swaps, a scale of 1.0 drops to 0.9, but not below the
  // minimum.
  if (w.fps < 28.5 && card_bound && current > minimum + margin) {
    r.cooldown = 2;
    r.raise_count = 0;
    r.last_lowering = now;
    return std::max(minimum, current - step);
  }
  if (w.wait < 0.04 && w.busy < 0.65 && current < target - margin && now - r.last_lowering > hold_after_lowering_ns) {
    // The fourth quiet window raises the scale. A loaded window resets the count; windows skipped
    // for compiling or cooldown leave it alone.
    if (++r.raise_count < raise_windows) return 0;
    r.cooldown = 3;
    r.raise_count = 0;
    return std::min(target, current + step);
  }
  r.raise_count = 0;
  return 0;
}

void gpu_dynamic_resolution_step() {
  RenderScaleState& r = render_scale_state;
  gpu_render_scale_read_settings();
  if (!r.dynamic || !gpu_optional.copy_image_sub_data) {
    r.window_start = 0;  // the next window opens when it is on again
    return;
  }
  const u64 now = read(sources.now);
  const u64 busy = read(sources.busy_ns), cpu = read(sources.thread_cpu_ns), swap = read(sources.swap_total);
  if (!r.window_start) {
    open_window(r, now, busy, cpu, swap);
    return;
  }
  const u64 length = now - r.window_start;
  if (length < window_ns) return;
  const double t = static_cast<double>(length);
  DynamicResolutionWindow w;
  // Divides by the real length, not the nominal second: 30 frames in 1.05 s are 28.6 fps.
  w.fps = static_cast<double>(read(sources.frames) - r.window_frames) * 1e9 / t;
  w.wait = static_cast<double>(swap - r.window_present) / t;
  w.busy = static_cast<double>(busy - r.window_busy) / t;
  w.cpu = static_cast<double>(cpu - r.window_thread_cpu) / t;
  w.queued_compiles = sources.queued_compiles ? sources.queued_compiles() : 0;
  w.translated_shaders = read(sources.translated_shaders);
  // Reuses the readings just taken, so the busy, CPU and swap time between two windows is not
  // lost.
  open_window(r, now, busy, cpu, swap);
  // Negative means the environment has not been asked yet; it is looked up once.
  if (r.test_mode < 0) r.test_mode = std::getenv("ABL_RES_TEST") ? 1 : 0;
  const float scale = gpu_dynamic_resolution_decide(r, w, now);
  if (scale > 0 && sources.set_scale) sources.set_scale(scale);
}
