// Presentation of a queued buffer, frame pacing, the virtual-time scale and
// the vsync event.
#include <atomic>
#include <cstdlib>

#include "core/guest_clock.h"
#include "core/settings.h"
#include "gpu/syncpoints.h"
#include "host/log.h"
#include "services/vi/vi.h"
#include "services/vi/vi_internal.h"

// Takes one queued buffer from guest memory to the screen and then holds the queuing thread back
// until the next frame is due. vi_present runs the steps in order: find the memory, hand it to the
// renderer or convert it on the CPU, count the frame, update the virtual-time scale, pace. The
// crop and the vsync tick run beside that path, on their own state. Hooks are tested for null
// before use, but the platform functions are called directly, so vi_state.platform must be filled
// before the first frame.
volatile u32 present_count = 0;
HostLock present_lock = {PTHREAD_MUTEX_INITIALIZER};

namespace {

constexpr u64 default_interval_ns = 16666667;
constexpr i64 virtual_poll_ns = 500000;
constexpr u64 virtual_wait_limit_ns = 1000000000;
constexpr u64 work_cap_ns = 2000000000;
constexpr u64 vsync_period_ns = 16666667;
constexpr u64 vsync_catch_up_ns = 50000000;

// The crop as last queued (each field one atomic word: the GPU thread reads
// it while a guest thread writes), and the values the change line compares.
PresentCrop crop_now{};
// The transform of all ones makes a first crop of all zeros still differ, so it is logged.
PresentCrop crop_logged{0, 0, 0, 0, 0xFFFFFFFF};

// Only the thread that queues frames touches these.
struct Pacing {
  u64 last_guest_ns = 0;
  u64 last_host_ns = 0;
  bool vt_checked = false;
};
Pacing pacing;

// CPU path's conversion buffer, under present_lock.
u32* frame = nullptr;
u32 frame_width = 0, frame_height = 0;

// Virtual-time scale state, under the guest clock's lock.
u64 previous_gpu_busy = 0;
// Below 0 means not read yet; 0 means read and no override.
double vt_scale_override = -1;  // read from ABL_VT_SCALE at the first update
// CPU time counts per thread, so a reading can only be compared with an earlier one from the same
// thread.
thread_local u64 thread_previous_cpu = 0;
thread_local bool thread_has_cpu = false;

// The guest-clock time of the next virtual vsync, 0 when not started (main thread).
u64 next_vsync_ns = 0;

i32 renderer_active() { return vi_state.hooks.renderer_active ? vi_state.hooks.renderer_active() : 0; }
i32 recording_active() { return vi_state.hooks.recording_active ? vi_state.hooks.recording_active() : 0; }

bool crop_equal(const PresentCrop& a, const PresentCrop& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom &&
         a.transform == b.transform;
}

template <class T>
void store(T& field, T value) {
  // Each field is atomic by itself but the five are not stored as a unit, so a reader may briefly
  // see a mix of two crops.
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
T load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

void present_on_cpu(u64 address, u64 size, u32 width, u32 height, u32 pitch, u32 layout, u32 bhl, u32 format) {
  host_lock(&present_lock);
  // The size is recorded even when no buffer results, so an oversized frame or a failed allocation
  // takes the black-frame path until the size changes.
  if (width != frame_width || height != frame_height) {
    std::free(frame);
    frame = nullptr;
    frame_width = width;
    frame_height = height;
    if (width <= vi_max_frame_side && height <= vi_max_frame_side)
      frame = static_cast<u32*>(std::malloc(u64{width} * height * 4 + 4));
  }
  if (frame) {
    vi_convert_frame_from(vi_guest_source(address, &size), size, width, height, pitch, layout, bhl, format,
                          frame);
    if (vi_state.hooks.present_frame) vi_state.hooks.present_frame(frame, width, height, width);
  } else {
    vi_log_black_frame(width, height);
  }
  host_unlock(&present_lock);
}

// Sleeps until one interval after the previous frame, on the guest clock in virtual time and on
// the host clock otherwise. The planned time is stored rather than the wake-up time, so
// oversleeping does not add up: last 100 ms and a wake at 117 ms store 116.67 ms.
void pace() {
  const u64 interval = vi_frame_interval(settings.fps_limit);
  const ViPlatform& os = vi_state.platform;
  if (clock_virtual_on()) {
    const u64 now = clock_now_ns();
    const u64 target = pacing.last_guest_ns + interval;
    // Start of the wait on the host clock: a guest clock that stands still can hold the thread for
    // about one second at most.
    const u64 h0 = os.host_now();
    // The guest clock may run slower than the host's: poll it.
    if (pacing.last_guest_ns && now < target && target - now < 2 * interval)
      while (clock_now_ns() < target && os.host_now() - h0 < virtual_wait_limit_ns) os.host_sleep(virtual_poll_ns);
    u64 t = clock_now_ns();
    // With 16.67 ms intervals and the last frame at 100 ms, 130 ms still stores the target 116.67
    // ms, while 140 ms is kept and restarts the schedule.
    if (pacing.last_guest_ns && static_cast<i64>(t - pacing.last_guest_ns) < static_cast<i64>(2 * interval)) t = target;
    pacing.last_guest_ns = t;
    // Keeps the host schedule current too, so that pacing continues from this frame if virtual
    // time is switched off.
    pacing.last_host_ns = os.host_now();
    return;
  }
  // Leaves last_host_ns stale; once pacing resumes, an old stamp counts as late and the schedule
  // restarts without a sleep.
  if (settings.fps_limit == 0 && !recording_active()) return;
  const u64 now = os.host_now();
  const u64 target = pacing.last_host_ns + interval;
  if (pacing.last_host_ns && now < target) os.host_sleep(static_cast<i64>(target - now));
  u64 t = os.host_now();
  // More than two intervals late: the schedule restarts from now.
  if (pacing.last_host_ns && static_cast<i64>(t - pacing.last_host_ns) < static_cast<i64>(2 * interval)) t = target;
  pacing.last_host_ns = t;
}

}  // namespace

void vi_crop_update(const PresentCrop& crop) {
  store(crop_now.left, crop.left);
  store(crop_now.top, crop.top);
  store(crop_now.right, crop.right);
  store(crop_now.bottom, crop.bottom);
  store(crop_now.transform, crop.transform);
  if (crop_equal(crop, crop_logged)) return;
  crop_logged = crop;
  log_printf(1, "vi: crop (%d,%d)-(%d,%d) transform %x\n", crop.left, crop.top, crop.right, crop.bottom,
             crop.transform);
}

PresentCrop vi_present_crop() {
  return {load(crop_now.left), load(crop_now.top), load(crop_now.right), load(crop_now.bottom),
          load(crop_now.transform)};
}

void vi_crop_reset() {
  store(crop_now.left, 0);
  store(crop_now.top, 0);
  store(crop_now.right, 0);
  store(crop_now.bottom, 0);
  store(crop_now.transform, 0u);
  crop_logged = {0, 0, 0, 0, 0xFFFFFFFF};
}

// Limits outside 60 to 240, 0 included, give the default interval; 120 gives 8333333 ns.
u64 vi_frame_interval(i32 fps_limit) {
  return fps_limit >= 60 && fps_limit <= 240 ? 1000000000ull / static_cast<u64>(fps_limit) : default_interval_ns;
}

void vi_present(u32 nvmap_id, u32 offset, u32 width, u32 height, u32 pitch, u32 layout, u32 bhl, u32 format) {
  u64 size = 0;
  const u64 base = vi_state.hooks.nvmap_memory ? vi_state.hooks.nvmap_memory(nvmap_id, &size) : 0;
  // Returns before the count and the pacing, so such a buffer neither counts as a frame nor delays
  // the caller.
  if (!base) {
    log_printf(0, "vi: buffer without memory (nvmap %u)\n", nvmap_id);
    return;
  }
  const u64 address = base + offset;
  // The renderer path needs both an active renderer and its hook. The CPU path gets the bytes left
  // after the offset, or 0 when the offset reaches the end, which keeps the unsigned subtraction
  // from wrapping.
  if (renderer_active() && vi_state.hooks.queue_framebuffer)
    vi_state.hooks.queue_framebuffer(address, width, height, pitch, layout, bhl, format);
  else
    present_on_cpu(address, size > offset ? size - offset : 0, width, height, pitch, layout, bhl, format);

  // Looked up once until a reset, and before the scale update so that the first frame already
  // counts as virtual. The variable only has to exist; its value is not read.
  if (!pacing.vt_checked) {
    pacing.vt_checked = true;
    if (std::getenv("ABL_VT")) clock_virtual_enable(1);
  }
  __atomic_add_fetch(&present_count, 1, __ATOMIC_RELAXED);
  time_update_scale();
  pace();
}

// Measures the work since the previous present as the larger of GPU busy time and this thread's
// CPU time, folds it into the estimate and starts a new clock segment with the resulting scale.
void time_update_scale() {
  if (!guest_clock.segments_ready.load(std::memory_order_acquire)) return;
  const ViPlatform& os = vi_state.platform;
  const u64 raw = clock_raw_ns();  // unscaled guest time
  host_lock(&guest_clock.lock);
  const u64 gpu = vi_state.hooks.gpu_busy_time ? vi_state.hooks.gpu_busy_time() : 0;
  const u64 cpu = os.thread_cpu_time();
  // The first present has nothing to compare with and only records the baselines below.
  if (guest_clock.last_present_raw_ns) {
    const u64 gpu_work = gpu > previous_gpu_busy ? gpu - previous_gpu_busy : 0;
    const u64 cpu_work = thread_has_cpu && cpu > thread_previous_cpu ? cpu - thread_previous_cpu : 0;
    u64 work = gpu_work > cpu_work ? gpu_work : cpu_work;
    if (work > work_cap_ns) work = work_cap_ns;
    // An estimate of 10 ms followed by 5 ms of work becomes 9.6 ms, while 20 ms of work replaces
    // it at once.
    double& estimate = guest_clock.work_estimate_ns;
    // A fast rise, a slow fall.
    if (estimate <= 0 || static_cast<double>(work) > estimate)
      estimate = static_cast<double>(work);
    else
      estimate = 0.92 * estimate + 0.08 * static_cast<double>(work);
  }
  previous_gpu_busy = gpu;
  thread_previous_cpu = cpu;
  thread_has_cpu = true;
  guest_clock.last_present_raw_ns = raw;

  double scale = 1.0;
  const bool virtual_on = clock_virtual_on();
  const double estimate = guest_clock.work_estimate_ns;
  if (virtual_on && estimate > 0) {
    // One recording frame of guest time in 1.25 times the measured work.
    const i32 fps = settings.recording_fps > 0 ? settings.recording_fps : 60;
    // At 60 fps and a 20 ms estimate this is 16.67 / 25, about 0.67. The clamp keeps guest time
    // from running faster than raw time or nearly stopping.
    scale = (1e9 / fps) / (1.25 * estimate);
    scale = scale < 0.02 ? 0.02 : scale > 1.0 ? 1.0 : scale;
  }
  if (vt_scale_override < 0) {
    const char* text = std::getenv("ABL_VT_SCALE");
    vt_scale_override = text ? std::atof(text) : 0;
  }
  // The override replaces the computed scale after the clamp, so it is not limited to 0.02 to 1.
  if (virtual_on && vt_scale_override > 0) scale = vt_scale_override;
  clock_set_segment(raw, scale);
  host_unlock(&guest_clock.lock);
}

// Signals at most one vsync per call. Without virtual time each call signals, so the caller sets
// the rate.
void vi_vsync_tick() {
  if (!clock_virtual_on()) {
    next_vsync_ns = 0;
    vi_signal_vsync();
    return;
  }
  const u64 now = clock_now_ns();
  if (!next_vsync_ns) next_vsync_ns = now;
  if (now < next_vsync_ns) return;
  vi_signal_vsync();
  // Advances from the due time, not from now, so late calls do not lower the average rate. Due at
  // 100 ms and called at 170 ms, the next would be 116.67 ms, over 50 ms behind, so the missed
  // ticks are dropped and the schedule restarts at 170 ms.
  next_vsync_ns += vsync_period_ns;
  if (now > next_vsync_ns + vsync_catch_up_ns) next_vsync_ns = now;
}

ViPlatform vi_default_platform() {
  return {host_time_ns, host_sleep_ns, host_thread_cpu_time_ns, nvdrv_syncpoint_wait};
}

// Returns pacing, conversion buffer and scale state to their start values, so both environment
// variables are read again. The thread-local CPU baseline is cleared for the calling thread only,
// and the crop is left to vi_crop_reset.
void vi_present_reset() {
  pacing = Pacing{};
  host_lock(&present_lock);
  std::free(frame);
  frame = nullptr;
  frame_width = frame_height = 0;
  vi_black_frame_reset();
  host_unlock(&present_lock);
  previous_gpu_busy = 0;
  vt_scale_override = -1;
  thread_previous_cpu = 0;
  thread_has_cpu = false;
  next_vsync_ns = 0;
  present_count = 0;
}
