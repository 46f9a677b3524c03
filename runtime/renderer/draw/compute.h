#pragma once
// Compute launches, the read-back of the storage buffers they (and draws)
// write, and the guest-visible signals held until that output is in guest
// memory. All of it runs on the GPU thread; the entries that other threads
// reach through GPU memory and the command processor return at once there.
//
// A written buffer is copied on the GPU into the collecting staging set; at
// the end of each submit the set is fenced and becomes the one in flight; a
// later submit, the loop's poll or a wait copies it into guest memory once
// the fence signalled, then performs the held writes in their order.
#include <atomic>

#include "host/types.h"
#include "shaders/translate.h"

struct GpuChannel;
struct ComputeOutputHooks;

// ---- Collaborators ----

// What the compute code asks of the world above it; start-up fills it. A null
// on_gpu_thread answers 0 (nothing is held, nothing waits), a null
// syncpoint_increment takes nvdrv_syncpoint_increment, a null now_ns the host
// clock.
struct ComputeHooks {
  i32 (*on_gpu_thread)();
  void (*syncpoint_increment)(u32 id);
  u64 (*now_ns)();
};
void gpu_compute_set_hooks(const ComputeHooks& hooks);

// The fence entry points, looked up at the first submit with output (tests
// script them). Without all three the read-back is synchronous.
struct ComputeSyncApi {
  void* (*fence_sync)(u32 condition, u32 flags);
  u32 (*client_wait_sync)(void* sync, u32 flags, u64 timeout);
  void (*delete_sync)(void* sync);
};
extern ComputeSyncApi gpu_compute_sync_api;

// The translator of compute programs; tests give their own text. Null takes
// shaders_translate.
using ComputeTranslator = char* (*)(const u8* program, i32 size, ShaderInfo* info, ShaderCbReader reader);
void gpu_compute_set_translator(ComputeTranslator translator);

// The driver's compute limits, read at the first launch; a launch past them
// is refused before a program record is made.
struct ComputeLimits {
  u32 block[3];
  u64 invocations;
  u32 grid[3];
  u32 shared_bytes;
};
const ComputeLimits& gpu_compute_limits();

// ---- Dispatch ----

inline constexpr u32 compute_chain_count = 256;
inline constexpr u32 compute_launch_buffers = 8;
inline constexpr u32 compute_buffer_bytes = 0x10000;
inline constexpr u32 compute_code_bytes = 0x10000;
inline constexpr u32 compute_header_bytes = 80;
inline constexpr u32 compute_global_max = 16;
inline constexpr u32 compute_texture_max = 32;
inline constexpr u32 compute_image_max = 8;
inline constexpr u32 compute_ubo_base = 36;
inline constexpr u32 compute_texture_unit_base = 64;

struct ComputeProgram {
  u64 key;
  u32 gl_program;  // 0 none
  i32 failed;      // never retried
  ShaderInfo info;
  ComputeProgram* next;
  i32 loc_ic, loc_ib, loc_tc, loc_tb;
  i32 locations_known;
  char* glsl;  // owned
  u32 traced;
};

// The launch's fields from its 256-byte descriptor (words).
struct ComputeLaunch {
  u64 code_address;
  u32 grid[3];
  u32 block[3];
  u32 shared_bytes;
};
ComputeLaunch gpu_compute_decode_qmd(const u32* qmd, u64 code_base);
// gpu_hash64 of the first 16 KiB of code with the block and shared size.
u64 gpu_compute_key(const u8* code, const ComputeLaunch& launch);

// The statistics' counters of launches and waits (only growing).
struct ComputeCounters {
  u64 dispatches;
  u64 skipped;  // no usable program
  u64 refused;  // past the driver's limits, counted as skipped too
  u64 waits;    // readers that waited for output
  u64 wait_ns;
};
extern ComputeCounters compute_counters;

// One launch, from the compute engine (qmd: 256 bytes).
void gpu_compute_dispatch(GpuChannel* channel, const u8* qmd, u64 code_base);
// Launch constant buffer words for the translator and the handles: 1 with
// the word when index < 8 and the word lies inside the buffer's size.
i32 gpu_compute_cb_read(u32 index, u32 offset, u32* out);
// The program record of a key, or null.
ComputeProgram* gpu_compute_program_find(u64 key);

// ---- Read-back ----

inline constexpr u32 readback_max_ranges = 256;
inline constexpr u64 readback_max_bytes = 32ull << 20;
inline constexpr u64 readback_first_capacity = 1ull << 20;
inline constexpr u64 readback_wait_ns = 4'000'000'000ull;

struct ReadbackRange {
  u64 address;
  u32 offset;       // in the staging buffer
  u32 size;
  u32 mask_offset;  // of the written-bits mask in the staging buffer, 0 none
};

// A written buffer (and its written-bits mask from word mask_first of
// mask_buffer, 0 for none) queued for guest memory at `address`.
void gpu_compute_queue_readback(u32 buffer, u32 size, u64 address, u32 mask_buffer, u32 mask_first);
// End of a submit: the collected set fenced and in flight.
void gpu_compute_sync();
// The set in flight into memory when its fence signalled (waiting up to 4 s
// with `wait`), then the held writes.
void gpu_compute_readback_finish(i32 wait);
// Both sets into memory now.
void gpu_compute_readback_sync();
// Before the command stream or a submit waits: the set in flight finished.
void gpu_compute_finish_before_wait();
// GPU thread only: all output now when a queued range overlaps.
void gpu_compute_wait_overlap(u64 va, u64 size);
// The newest queued output overlapping the range, when it holds all of it.
i32 gpu_compute_readback_lookup(u64 va, u64 size, u32* buffer, u64* offset);
// A collecting range overlaps.
i32 gpu_compute_output_overlaps(u64 va, u64 size);
void gpu_compute_results_to_memory(const u8* data, const ReadbackRange* ranges, u32 count);
// Only the marked words of [address, + size).
void gpu_write_back_masked(u64 address, const u8* data, const u32* mask, u32 size);
u32 gpu_compute_current_epoch();
i32 gpu_compute_epoch_pages_written_since(u64 va, u64 size, u32 epoch);
// Grow-only; null (nothing changed) when it cannot grow.
u8* gpu_scratch(u64 size);
// The buffer cache's entries.
ComputeOutputHooks gpu_compute_output_hooks();

// ---- Held writes ----

inline constexpr u32 held_write_slots = 64;

struct HeldWrite {
  u8 kind;  // 0 syncpoint increments, 1 memory write, 2 semaphore reduction
  u8 size_or_signed;
  u32 id_or_op;
  u32 count_or_operand;
  u64 address;
  u8 data[16];
};

HeldWrite* gpu_cs_hold_write();
HeldWrite* gpu_hold_slot();
i32 gpu_hold_semaphore_write(u64 va, const void* bytes, u32 size);
i32 gpu_hold_semaphore_reduce(u64 va, u32 operation, u32 operand, i32 is_signed);
void gpu_syncpoint_increment(u32 id);
// The submit's increments, held while a read-back is in flight.
void gpu_hold_syncpoint_increments(u32 syncpoint, u32 increments);
void gpu_cs_release_held_writes();
i32 gpu_cs_readback_pending();
// The watchdog of the loop: held writes go after 4 s in flight.
void gpu_cs_readback_timeout();
u32 gpu_cs_held_count();

// For the threads report and hang reports: any thread, a moment's picture.
struct ComputeStatus {
  u32 held_writes;
  u64 in_flight_since_ns;  // host ns the set in flight was fenced, 0 none
};
ComputeStatus gpu_compute_status();

// The timer profile's compute passes: gpu_prof_compute_begin and the rest
// are in renderer/draw/draw.h.

// ---- Tests ----

struct ComputeReadbackState {
  u32 collecting_ranges;
  u64 collecting_bytes;
  u64 collecting_capacity;
  u32 in_flight_ranges;
  i32 fence_set;
  u64 output_low, output_high;
  u64 dispatches, skipped, waits, refused;
};
ComputeReadbackState gpu_compute_state_for_test();
// Programs, sets, held writes, limits, switches and counters back at start
// (GL objects are left to the context).
void gpu_compute_dispatch_reset_for_test();
