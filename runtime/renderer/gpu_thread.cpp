// The GPU work queue, its producers, and the GPU thread's start-up and loop.
#include "renderer/gpu_thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/guest_clock.h"
#include "core/settings.h"
#include "frontend/recorder/recorder.h"
#include "frontend/window.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu.h"
#include "gpu/syncpoints.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/write_tracking.h"
#include "renderer/diag/diag.h"
#include "renderer/draw/compute.h"
#include "renderer/gl_startup.h"
#include "renderer/present/capture.h"
#include "renderer/present/lsfg.h"
#include "renderer/present/present.h"
#include "shaders/pipeline.h"

// Stored before gpu_thread_started when start-up succeeds, so a thread that acquires started as 1
// also sees the final value here. gpu_queue_push relies on this to tell a failed start-up (started
// 1, active 0) from one still running (both 0).
std::atomic<i32> gpu_renderer_active{0};
std::atomic<i32> gpu_thread_started{0};
thread_local i32 gpu_thread_flag = 0;
std::atomic<u32> submit_counter{0};

namespace {

constexpr u64 gpu_thread_stack = 64ull << 20;
constexpr i64 fence_timeout_ns = 2'000'000'000;
constexpr u64 request_timeout_ns = 30'000'000'000ull;
// The longest idle sleep of the loop. Recording stop requests do not signal the queue, so this
// also bounds how late an idle thread notices one.
constexpr u64 loop_timeout_ns = 100'000'000;
constexpr int max_fence_warnings = 6;

// Ring guarded by lock. One slot stays unused so that write == read can only mean empty: with read
// 0 and write 1023, (1023 + 1) % 1024 is 0, which counts as full.
struct GpuWorkQueue {
  GpuWorkItem slots[gpu_queue_slots];
  i32 write = 0;
  i32 read = 0;
  HostLock lock;
  HostCond not_empty;
  HostCond not_full;

  GpuWorkQueue() {
    host_lock_init(&lock);
    host_cond_init(&not_empty);
    host_cond_init(&not_full);
  }
  bool empty() const { return write == read; }
  bool full() const { return (write + 1) % gpu_queue_slots == read; }
};

// Made at first use by whichever thread comes first, before any push or pop.
GpuWorkQueue& work_queue() {
  // Never deleted, so threads still running at process exit do not find a destroyed lock.
  static GpuWorkQueue* queue = new GpuWorkQueue();
  return *queue;
}

std::atomic<const char*> activity_text{nullptr};
std::atomic<u64> activity_start{0};
std::atomic<u64> gpu_busy_ns{0};
std::atomic<u32> capture_sequence{0};
std::atomic<u32> capture_done{0};
std::atomic<u64> capture_hash{0};
std::atomic<i32> recording_stop_state{0};  // 0 idle, 1 stop asked, 2 stopped
i32 fence_warnings = 0;
// No real frame yet: the first submit, at frame 0, differs from this and sets the time base.
u32 time_base_frame = 0xFFFFFFFF;

GpuThreadOps ops = gpu_thread_default_ops();

bool renderer_up() { return gpu_renderer_active.load(std::memory_order_acquire) != 0; }

void process_submit(GpuWorkItem& item) {
  submit_counter.fetch_add(1, std::memory_order_relaxed);
  gpu_write_tracking_step();
  // The GPU time base is the guest time the first submit of each frame was queued.
  const u32 frame = surface_table.frame_counter;
  // If frame 7's first submit was queued at 5000 and its second at 6000, the base stays 5000 until
  // the frame counter moves. A base of 0 counts as unset and is replaced even within the same
  // frame.
  if (frame != time_base_frame || gpu_counters.time_base.load(std::memory_order_relaxed) == 0) {
    time_base_frame = frame;
    gpu_counters.time_base.store(item.stamp, std::memory_order_relaxed);
  }
  if (item.wait_syncpoint != gpu_no_wait) {
    gpu_compute_finish_before_wait();
    // The wait comes first in the condition, so it still happens once the warnings are used up;
    // only the log line stops. A fence that never comes must not hold this thread for good, since
    // no other takes items from the ring.
    if (!ops.syncpoint_wait(item.wait_syncpoint, item.wait_value, fence_timeout_ns) &&
        fence_warnings < max_fence_warnings) {
      fence_warnings++;
      log_printf(1, "gpu: submit fence %u >= %u never came (2 s), running it anyway\n", item.wait_syncpoint,
                 item.wait_value);
    }
  }
  // Even when the entries are skipped, the increments below are still handed on, so a guest
  // waiting on the syncpoint is not left behind.
  if (ops.process_gpfifo) ops.process_gpfifo(item.entries, item.word, item.syncpoint);
  ops.compute_sync();
  std::free(item.entries);
  item.entries = nullptr;
  // The guest sees the submit done once its commands went to OpenGL.
  ops.hold_increments(item.syncpoint, item.increments);
}

// A frame buffer no render target holds, converted from guest memory.
void present_from_memory(const GpuWorkItem& item) {
  if (!item.width || !item.height) return;
  // Widened before multiplying, so large sizes do not wrap at 32 bits.
  const size_t pixels = size_t{item.width} * item.height;
  // Zero-filled because without a converter this buffer is presented as it is.
  u32* image = static_cast<u32*>(std::calloc(pixels, 4));
  if (!image) return;
  // Undoes the packing of gpu_queue_framebuffer: 0x4101 gives block height 4, layout 1 and format
  // 1.
  if (ops.convert_frame)
    ops.convert_frame(item.guest_address, item.width, item.height, item.word, (item.layout_word >> 8) & 0xF,
                      (item.layout_word >> 12) & 0xF, item.layout_word & 0xFF, image);
  ops.present_cpu_image(image, item.width, item.height);
  std::free(image);
}

void process_frame(GpuWorkItem& item) {
  // A skipped frame is neither shown nor followed by eviction and frame statistics, and
  // presented_stamp keeps the last shown frame's value. The counter still advances, so the next
  // submit starts a new time base.
  if (frame_skip) {
    std::free(item.pixels);
    item.pixels = nullptr;
    gpu_present_update_skip(++surface_table.frame_counter);
    return;
  }
  presented_stamp = item.stamp;
  if (item.kind == gpu_work_cpu_image) {
    gpu_trace_printf("PRESENT CPU image %dx%d\n", static_cast<int>(item.width), static_cast<int>(item.height));
    if (item.pixels) ops.present_cpu_image(item.pixels, item.width, item.height);
    std::free(item.pixels);
    item.pixels = nullptr;
  } else if (!ops.present(item.guest_address, item.width, item.height)) {
    present_from_memory(item);
  }
  // Advances after the present, so eviction and the statistics already run under the next frame's
  // number.
  gpu_present_update_skip(++surface_table.frame_counter);
  gpu_cache_evict();
  gpu_frame_end_stats();
  trace_frame_end();
}

// Polled once per loop turn, because stopping a recording frees GL objects and so has to happen on
// this thread.
void recording_control() {
  if (recording_running() && recorder_failed()) gpu_recording_stop();
  // Answered with 2 even if the recording ended in the meantime; otherwise the waiter would sit
  // out its whole time-out.
  if (recording_stop_state.load(std::memory_order_acquire) == 1) {
    gpu_recording_stop();
    recording_stop_state.store(2, std::memory_order_release);
  }
  // Only a toggle that ends a recording is consumed here; with none running the flag stays set.
  if (record_toggle_requested.load() && recording_running()) {
    record_toggle_requested.store(0);
    gpu_recording_stop();
  }
}

void wait_for_start() {
  while (!gpu_thread_started.load(std::memory_order_acquire)) host_sleep_ns(1'000'000);
}

}  // namespace

// Designated initialisers must follow the declaration order of GpuThreadOps, so a new member goes
// at the same place in both.
GpuThreadOps gpu_thread_default_ops() {
  return GpuThreadOps{
      .startup = gpu_gl_startup,
      .splash = gl_splash,
      .process_gpfifo = gpu_process_gpfifo,
      .syncpoint_wait = nvdrv_syncpoint_wait,
      .compute_sync = gpu_compute_sync,
      .hold_increments = gpu_hold_syncpoint_increments,
      .present = gpu_present,
      .present_cpu_image = gpu_present_cpu_image,
      .convert_frame = nullptr,
      .present_hash = gpu_present_hash,
      .dump_render_targets = gpu_dump_render_targets,
      .clock_now = clock_now_ns,
  };
}

// The table is read without a lock by producers (clock_now) and by the GPU thread, so swap it only
// while neither is running.
void gpu_thread_set_ops(const GpuThreadOps& new_ops) { ops = new_ops; }

// ---- The queue ----

i32 gpu_queue_push(const GpuWorkItem& item) {
  // After a failed start-up nothing takes items: refuse instead of blocking
  // for ever once the ring is full.
  if (gpu_thread_started.load(std::memory_order_acquire) && !renderer_up()) {
    // The push owns the item's heap copies whatever it returns; a caller that gets 0 must not free
    // them again.
    std::free(item.entries);
    std::free(item.pixels);
    return 0;
  }
  GpuWorkQueue& q = work_queue();
  // Rechecks the ring after each wait of 1 ms. The GPU thread must not push to a full ring: it is
  // the one that empties it and would wait for itself.
  host_lock(&q.lock);
  while (q.full()) host_cond_wait_ns(&q.not_full, &q.lock, 1'000'000);
  q.slots[q.write] = item;
  q.write = (q.write + 1) % gpu_queue_slots;
  host_cond_signal(&q.not_empty);
  host_unlock(&q.lock);
  return 1;
}

i32 gpu_queue_pop(GpuWorkItem* out, u64 timeout_ns) {
  GpuWorkQueue& q = work_queue();
  host_lock(&q.lock);
  // The wait takes a signed time, so the clamp keeps a huge time-out such as UINT64_MAX from
  // turning into -1. An early wake-up with nothing queued returns 0 like a time-out, and the loop
  // simply comes round again.
  if (q.empty()) host_cond_wait_ns(&q.not_empty, &q.lock, static_cast<i64>(std::min<u64>(timeout_ns, INT64_MAX)));
  if (q.empty()) {
    host_unlock(&q.lock);
    return 0;
  }
  *out = q.slots[q.read];
  q.read = (q.read + 1) % gpu_queue_slots;
  host_cond_signal(&q.not_full);
  host_unlock(&q.lock);
  return 1;
}

// ---- Producers ----

i32 gpu_queue_submit(const u64* entries, u32 count, u32 syncpoint, u32 increments, i32 wait_id, u32 wait_value) {
  if (!renderer_up()) return 0;
  GpuWorkItem item{};
  item.kind = gpu_work_submit;
  item.stamp = ops.clock_now();
  // Room for one entry more than copied, as the command processor may read it.
  item.entries = static_cast<u64*>(std::malloc((size_t{count} + 1) * sizeof(u64)));
  if (!item.entries) return 0;
  // With a count of 0 the source may be null, which memcpy does not allow even for no bytes.
  if (count) std::memcpy(item.entries, entries, size_t{count} * sizeof(u64));
  item.word = count;
  item.syncpoint = syncpoint;
  item.increments = increments;
  // Every negative id means no fence, not just -1.
  item.wait_syncpoint = wait_id < 0 ? gpu_no_wait : static_cast<u32>(wait_id);
  item.wait_value = wait_value;
  // If the push refuses, only the copy is gone; the caller's own entries are intact for running
  // the submit itself.
  return gpu_queue_push(item);
}

void gpu_queue_framebuffer(u64 guest_address, u32 width, u32 height, u32 stride, u32 layout, u32 block_height,
                           u32 format) {
  GpuWorkItem item{};
  item.kind = gpu_work_framebuffer;
  item.stamp = ops.clock_now();
  item.word = stride;
  item.width = width;
  item.height = height;
  item.guest_address = guest_address;
  // Nothing is masked here, so format must fit 8 bits and layout 4 bits, or they spill into the
  // next field.
  item.layout_word = format | layout << 8 | block_height << 12;
  gpu_queue_push(item);
}

void gpu_queue_cpu_image(const void* pixels, u32 width, u32 height, u32 row_stride_pixels) {
  if (!renderer_up()) return;
  GpuWorkItem item{};
  item.kind = gpu_work_cpu_image;
  item.stamp = ops.clock_now();
  const size_t row_bytes = size_t{width} * 4;
  item.pixels = static_cast<u8*>(std::malloc(row_bytes * height));
  if (!item.pixels) return;  // the image is dropped
  // Drops the padding between rows. With width 1280 and stride 1344, row 2 is read from byte 10752
  // and written at byte 10240.
  for (u32 y = 0; y < height; y++)
    std::memcpy(item.pixels + y * row_bytes, static_cast<const u8*>(pixels) + size_t{y} * row_stride_pixels * 4,
                row_bytes);
  item.width = width;
  item.height = height;
  gpu_queue_push(item);
}

u64 gpu_queue_capture(const char* name) {
  if (!renderer_up()) return 0;
  const u32 sequence = capture_sequence.load(std::memory_order_relaxed) + 1;
  capture_sequence.store(sequence, std::memory_order_relaxed);
  GpuWorkItem item{};
  item.kind = gpu_work_capture;
  item.word = sequence;
  if (name) setting_copy_text(item.base_name, sizeof item.base_name, name);
  if (!gpu_queue_push(item)) return 0;
  const u64 start = host_time_ns();
  // The signed difference survives wrap-around: when sequence is 0 after 0xFFFFFFFF, a done value
  // of 0xFFFFFFFF gives -1 and waits on, and 0 ends the wait.
  while (static_cast<i32>(capture_done.load(std::memory_order_acquire) - sequence) < 0 &&
         host_time_ns() - start < request_timeout_ns)
    host_sleep_ns(2'000'000);
  return capture_hash.load(std::memory_order_relaxed);
}

void gpu_queue_rt_dump() {
  if (!renderer_up()) return;
  GpuWorkItem item{};
  item.kind = gpu_work_rt_dump;
  gpu_queue_push(item);
}

void gpu_recording_stop_wait() {
  if (!recording_running()) return;
  // Overwrites a 2 left by an earlier stop, so that old answer is not taken for this one. Calling
  // this on the GPU thread would stall it, as recording_control could not run.
  recording_stop_state.store(1, std::memory_order_release);
  const u64 start = host_time_ns();
  while (recording_stop_state.load(std::memory_order_acquire) != 2 && host_time_ns() - start < request_timeout_ns)
    host_sleep_ns(10'000'000);
}

u64 gpu_busy_time() { return gpu_busy_ns.load(std::memory_order_relaxed); }

const char* gpu_thread_activity(u64* since_ns) {
  const char* text = activity_text.load(std::memory_order_acquire);
  // While the thread idles the text is null but this time is still the last item's start, since
  // going idle does not touch it.
  if (since_ns) *since_ns = activity_start.load(std::memory_order_relaxed);
  return text;
}

// ---- The thread ----

void gpu_work_process(GpuWorkItem& item) {
  const u64 start = host_time_ns();
  activity_start.store(start, std::memory_order_relaxed);
  // Stored after the start time with release, so a reader that sees this text does not pair it
  // with an older time. Captures and dumps also report "presenting".
  activity_text.store(item.kind == gpu_work_submit ? "running a submit" : "presenting", std::memory_order_release);
  switch (item.kind) {
    case gpu_work_submit:
      process_submit(item);
      break;
    case gpu_work_cpu_image:
    case gpu_work_framebuffer:
      process_frame(item);
      break;
    case gpu_work_capture:
      capture_hash.store(ops.present_hash(item.base_name[0] ? item.base_name : nullptr), std::memory_order_relaxed);
      // Published after the hash, so a waiter that sees its sequence number reads the matching
      // hash.
      capture_done.exchange(item.word, std::memory_order_acq_rel);
      break;
    case gpu_work_rt_dump:
      ops.dump_render_targets();
      gpu_trace_request_frame();
      break;
    // Nothing is freed here; a new kind that carries heap copies needs a case that frees them.
    default:
      break;
  }
  // Time blocked on a submit's fence counts as busy too.
  gpu_busy_ns.fetch_add(host_time_ns() - start, std::memory_order_relaxed);
}

void gpu_thread_iteration() {
  shaders_pack_precompile_step();
  gpu_stats_tick(host_time_ns());
  lsfg_present_due();
  u64 timeout = loop_timeout_ns;
  if (lsfg_queued_count()) {
    const u64 due = lsfg_first_due_ns(), now = host_time_ns();
    // Sleeps only until the first queued frame is due: 3 ms ahead gives 3 ms, and an overdue one
    // gives the 0.2 ms floor instead of a wrapped unsigned difference.
    timeout = std::max<u64>(due > now ? due - now : 0, 200'000);
  }
  recording_control();
  if (gpu_cs_readback_pending()) {
    gpu_compute_readback_finish(0);
    gpu_cs_readback_timeout();
    // A read-back does not signal the queue, so it is polled again after 1 ms at most.
    if (gpu_cs_readback_pending()) timeout = std::min<u64>(timeout, 1'000'000);
  }
  // Cleared only now, so the housekeeping above is still reported under the previous item's text,
  // while waiting for work is not.
  activity_text.store(nullptr, std::memory_order_release);
  GpuWorkItem item;
  if (!gpu_queue_pop(&item, timeout)) {
    // The time-out may have been cut to a frame's due time, so present it now instead of after the
    // next turn's housekeeping.
    lsfg_present_due();
    return;
  }
  gpu_work_process(item);
}

void gpu_thread_main(void*) {
  // Set before start-up, so code called from there already knows it is on the GPU thread.
  gpu_thread_flag = 1;
  host_thread_set_high_priority();
  if (!ops.startup()) {
    log_printf(0, "No OpenGL 4.3: running without a graphics card\n");
    gpu_thread_started.store(1, std::memory_order_release);
    return;
  }
  // Producers may queue from here on; what they queue during the splash waits.
  gpu_renderer_active.store(1, std::memory_order_release);
  gpu_thread_started.store(1, std::memory_order_release);
  ops.splash(1.0);
  for (;;) gpu_thread_iteration();
}

void gpu_thread_start() {
  work_queue();
  // The statistics' busy share is this thread's time on work items.
  StatsSources stats = gpu_stats_default_sources();
  stats.gpu_busy_ns = gpu_busy_time;
  // Set before the thread exists, because its loop calls gpu_stats_tick from the first turn.
  gpu_stats_set_sources(stats);
  if (host_thread_start(gpu_thread_main, nullptr, gpu_thread_stack) != 0)
    fatal_error("could not create the GPU thread");
  wait_for_start();
}

// ---- Tests ----

void gpu_thread_reset_for_test() {
  GpuWorkQueue& q = work_queue();
  host_lock(&q.lock);
  // Only the ring indices are covered by the lock; the plain variables below need the GPU thread
  // and producers to be stopped.
  q.read = q.write = 0;
  host_unlock(&q.lock);
  gpu_renderer_active.store(0);
  gpu_thread_started.store(0);
  submit_counter.store(0);
  presented_stamp = 0;
  activity_text.store(nullptr);
  activity_start.store(0);
  gpu_busy_ns.store(0);
  capture_sequence.store(0);
  capture_done.store(0);
  capture_hash.store(0);
  recording_stop_state.store(0);
  fence_warnings = 0;
  time_base_frame = 0xFFFFFFFF;
  gpu_counters.time_base.store(0, std::memory_order_relaxed);
  surface_table.frame_counter = 0;
  frame_skip = 0;
  ops = gpu_thread_default_ops();
}

void gpu_thread_set_state_for_test(i32 started, i32 up) {
  // Started 1 with up 0 imitates a failed start-up, which makes pushes refuse. The order of the
  // stores matches the real start-up.
  gpu_renderer_active.store(up, std::memory_order_release);
  gpu_thread_started.store(started, std::memory_order_release);
}

void gpu_capture_set_sequence_for_test(u32 sequence) {
  // Both get the same value so no capture looks outstanding; 0xFFFFFFFF makes the next one wrap to
  // 0.
  capture_sequence.store(sequence);
  capture_done.store(sequence);
}
