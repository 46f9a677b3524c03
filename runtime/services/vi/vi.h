#pragma once
// vi: the display service. One display of a size fixed at start-up, layers
// that answer a native window naming the binder "dispdrv", and the graphic
// buffer queue the game drives through binder transactions: 64 slots it
// registers its frame buffers into, dequeues, renders and queues back with
// fences. A queued buffer is presented (handed to the renderer's GPU thread,
// or converted on the CPU) and the game is paced to the frame limit.
//
// The renderer, the window and nvmap sit above or beside the services: what
// vi needs of them comes through ViHooks, which start-up fills. A null entry
// reads as no renderer, no recording, no GPU time and no nvmap memory.
#include "host/host.h"
#include "host/types.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"

// ---- Display ----

extern u32 vi_display_width;
extern u32 vi_display_height;

// Registers "vi:u", "vi:s", "vi:m"; the display size follows `docked` now.
void vi_init();
void vi_signal_vsync();

// ---- Hooks ----

struct ViHooks {
  // The guest address of an nvmap id's memory and its size in bytes, or 0.
  u64 (*nvmap_memory)(u32 id, u64* size);
  // 1 while the renderer's GPU thread draws.
  i32 (*renderer_active)();
  i32 (*recording_active)();
  // Host ns the GPU thread has spent on work so far.
  u64 (*gpu_busy_time)();
  // The frame, found in the render targets and shown by the GPU thread.
  void (*queue_framebuffer)(u64 guest_address, u32 width, u32 height, u32 pitch, u32 layout,
                            u32 block_height_log2, u32 pixel_format);
  // RGBA8 rows converted here (window_present_frame).
  void (*present_frame)(const void* pixels, u32 width, u32 height, u32 row_stride_pixels);
};
void vi_set_hooks(const ViHooks& hooks);

// Time and fence waits; the real ones unless a test replaces them.
struct ViPlatform {
  u64 (*host_now)();
  void (*host_sleep)(i64 ns);
  u64 (*thread_cpu_time)();
  // 1 reached, 0 timed out.
  i32 (*syncpoint_wait)(u32 id, u32 threshold, i64 timeout_ns);
};
ViPlatform vi_default_platform();
void vi_set_platform(const ViPlatform& platform);

// ---- The buffer queue ----

inline constexpr u32 vi_slot_count = 64;
inline constexpr u32 vi_buffer_copy_size = 364;

struct VideoBufferSlot {
  u32 valid;
  u32 pixel_format;  // Android's
  u32 nvmap_handle;  // an nvmap id
  u32 width;
  u32 height;
  u32 colour_format;  // logged only
  u32 layout;         // 2 or 3 block-linear, else pitch
  u32 block_height_log2;
  u32 pitch;
  u32 offset;  // of the image in the nvmap memory
  u8 buffer_copy[vi_buffer_copy_size];
  u32 buffer_length;
  u32 busy;  // from DequeueBuffer until QueueBuffer or CancelBuffer
};

// The crop and transform of the buffer queued last (bit 0 flips
// horizontally, bit 1 vertically); read by the renderer on its own thread.
struct PresentCrop {
  i32 left, top, right, bottom;
  u32 transform;
};
PresentCrop vi_present_crop();

// Runs one binder transaction: the request parcel (the game's bytes, any
// length) in, the reply parcel into `reply` when it fits `reply_capacity`.
// Answers the reply parcel's size, 0 when it did not fit (nothing written).
u32 vi_transact_parcel(u32 code, const u8* request, u64 request_size, u8* reply, u64 reply_capacity);
// Presents a slot's buffer when the slot is valid.
void vi_present_slot(u32 slot);
// A copy of a slot, taken under the slot lock.
VideoBufferSlot vi_slot(u32 slot);

// The 60-byte native window parcel of a layer.
inline constexpr u32 vi_native_window_size = 60;
void vi_native_window_parcel(u8 (&out)[vi_native_window_size]);

// ---- Handlers ----

IpcService* vi_open_service();
u32 vi_handler(IpcService* service, IpcRequest* request);
u32 vi_application_display_service_handler(IpcService* service, IpcRequest* request);
u32 vi_system_display_service_handler(IpcService* service, IpcRequest* request);
u32 vi_manager_display_service_handler(IpcService* service, IpcRequest* request);
u32 vi_hos_binder_driver_handler(IpcService* service, IpcRequest* request);

KernelEvent* vi_vsync_event();
KernelEvent* vi_buffer_event();

// ---- Presentation and pacing ----

// Frames presented so far: every present whose buffer had memory.
extern volatile u32 present_count;
// What other threads read of it: the present path adds to it on a guest thread.
inline u32 vi_present_count() { return __atomic_load_n(&present_count, __ATOMIC_RELAXED); }
// Guards the CPU conversion buffer; start-up initialises it.
extern HostLock present_lock;

// On the thread that queued the buffer; returns after pacing.
void vi_present(u32 nvmap_id, u32 offset, u32 width, u32 height, u32 pitch, u32 layout, u32 block_height_log2,
                u32 pixel_format);
// One guest frame into width x height RGBA8 words (R in the low byte). Keeps
// no state: the renderer's GPU thread calls it with its own buffers. Reads
// stay inside the guest space.
void vi_convert_frame(u64 guest_address, u32 width, u32 height, u32 pitch, u32 layout, u32 block_height_log2,
                      u32 pixel_format, u32* out);
// The same from `source_size` readable bytes; what lies beyond them is black.
void vi_convert_frame_from(const u8* source, u64 source_size, u32 width, u32 height, u32 pitch, u32 layout,
                           u32 block_height_log2, u32 pixel_format, u32* out);
// Frames above this many pixels a side are refused (black).
inline constexpr u32 vi_max_frame_side = 8192;

// The frame interval of an fps_limit value in ns.
u64 vi_frame_interval(i32 fps_limit);
// One update of the guest clock's virtual-time scale from the work measured
// since the previous present.
void time_update_scale();
// Main thread, once per tick: "vsync" per tick, or per 1/60 s of guest time
// while virtual time runs.
void vi_vsync_tick();

// Tests only: slots, events, counters, pacing and hooks back at their start.
void vi_reset_for_test();
