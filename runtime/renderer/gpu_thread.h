#pragma once
// The GPU thread and its work queue. Every OpenGL call of the renderer runs on
// the one GPU thread; other threads hand it work through a bounded ring of
// work items: guest threads queue GPFIFO submits and frames, the window and
// the main loop queue captures and dumps.
#include <atomic>

#include "host/types.h"

// ---- Work items ----

enum GpuWorkKind : u32 {
  gpu_work_submit = 0,
  gpu_work_cpu_image = 1,
  gpu_work_framebuffer = 2,
  gpu_work_capture = 3,
  gpu_work_rt_dump = 5,  // 4 and kinds above 5 are taken and do nothing
};

inline constexpr u32 gpu_no_wait = 0xFFFFFFFF;

// One record for every kind; a producer zero-fills it, so every field its
// kind does not use is 0. Copied by value into and out of the ring.
struct GpuWorkItem {
  u32 kind;
  u64* entries;        // submit: heap copy of the GPFIFO entries, freed by the GPU thread
  u32 word;            // submit: entry count; frame buffer: row stride in bytes; capture: sequence
  u32 syncpoint;       // submit: the channel's syncpoint, also its channel key
  u32 increments;      // submit: increments it owes
  u32 wait_syncpoint;  // submit: fence to wait for first, gpu_no_wait for none
  u32 wait_value;
  u8* pixels;          // CPU image: heap copy of width x height RGBA8, rows packed
  u32 width;
  u32 height;
  u64 guest_address;   // frame buffer
  u32 layout_word;     // frame buffer: format | layout << 8 | block height << 12
  char base_name[256];  // capture: picture's base path, empty for the hash only
  u64 stamp;           // guest clock when queued (submits and frames)
};

inline constexpr i32 gpu_queue_slots = 1024;  // at most 1023 wait

// ---- State that crosses threads ----

// 1 once OpenGL start-up succeeded; stays 0 after a failed one. Published with
// release before the splash; readers acquire.
extern std::atomic<i32> gpu_renderer_active;
// 1 once start-up ended, with or without OpenGL.
extern std::atomic<i32> gpu_thread_started;
// 1 on the GPU thread only.
extern thread_local i32 gpu_thread_flag;
// Submits the GPU thread has started; a stamp for the caches.
extern std::atomic<u32> submit_counter;
// The stamp of the frame item presented last (kept by the captures).
extern u64 presented_stamp;

// ---- The thread ----

// Starts the GPU thread and waits until its OpenGL start-up is over;
// afterwards gpu_renderer_active tells whether it came up. Once per process.
void gpu_thread_start();

// ---- Producers (any thread) ----

// 1 queued (the entries are copied), 0 when the caller must run the submit
// itself: no renderer, or no memory for the copy. wait_id -1: no fence.
i32 gpu_queue_submit(const u64* entries, u32 count, u32 syncpoint, u32 increments, i32 wait_id, u32 wait_value);
// Only while the renderer is up (vi converts frames itself otherwise).
void gpu_queue_framebuffer(u64 guest_address, u32 width, u32 height, u32 stride, u32 layout, u32 block_height,
                           u32 format);
// A copy of RGBA8 rows; nothing without a renderer or memory for the copy.
void gpu_queue_cpu_image(const void* pixels, u32 width, u32 height, u32 row_stride_pixels);
// Waits (polling every 2 ms, at most 30 s) for the GPU thread's capture of
// the image shown last, with "<name>.ppm" written when a name is given; its
// hash, 0 without a renderer.
u64 gpu_queue_capture(const char* name);
void gpu_queue_rt_dump();
// Ends a running recording, waiting at most 30 s.
void gpu_recording_stop_wait();
// Host ns the GPU thread spent on work items.
u64 gpu_busy_time();

// The common push: blocks while the ring is full. 0 when refused (start-up
// failed, so nothing would ever take it): the item's copies are freed.
i32 gpu_queue_push(const GpuWorkItem& item);
// The GPU thread's take: 1 with an item, 0 when none came within the time-out
// (rounded up to whole milliseconds; one wait, no loop).
i32 gpu_queue_pop(GpuWorkItem* out, u64 timeout_ns);

// ---- The loop and its collaborators ----

// What the GPU thread hands work to; gpu_thread_default_ops() are the real
// ones. A null convert_frame presents a frame no render target holds as black.
struct GpuThreadOps {
  i32 (*startup)();  // OpenGL up: 1, or 0 without a graphics card
  void (*splash)(double seconds);
  void (*process_gpfifo)(const u64* entries, u32 count, u32 key);  // null: the entries are skipped
  i32 (*syncpoint_wait)(u32 id, u32 threshold, i64 timeout_ns);
  void (*compute_sync)();
  void (*hold_increments)(u32 syncpoint, u32 increments);
  i32 (*present)(u64 guest_address, u32 width, u32 height);
  void (*present_cpu_image)(const void* pixels, u32 width, u32 height);
  void (*convert_frame)(u64 guest_address, u32 width, u32 height, u32 stride, u32 layout, u32 block_height,
                        u32 format, u32* out);
  u64 (*present_hash)(const char* name);
  void (*dump_render_targets)();
  u64 (*clock_now)();  // the stamp of queued items
};
GpuThreadOps gpu_thread_default_ops();
void gpu_thread_set_ops(const GpuThreadOps& ops);

// The thread's routine: start-up, the splash, then the loop for ever.
void gpu_thread_main(void* unused);
// One turn of the loop: housekeeping, then at most one item.
void gpu_thread_iteration();
// One item, on the calling thread as the GPU thread would.
void gpu_work_process(GpuWorkItem& item);

// What the thread is doing now ("running a submit", "presenting"), null while
// it waits, and since when (host ns). Any thread (the hang report).
const char* gpu_thread_activity(u64* since_ns);

// Tests: an empty ring, the flags and counters back at their start, the real
// collaborators, and the renderer's state as a start-up would have left it.
void gpu_thread_reset_for_test();
void gpu_thread_set_state_for_test(i32 started, i32 renderer_up);
void gpu_capture_set_sequence_for_test(u32 sequence);
