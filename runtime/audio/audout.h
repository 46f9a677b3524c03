#pragma once
// The game's PCM16 output sessions (IAudioOut): appended buffers are played
// on the guest clock in 5 ms blocks through audio_submit, and come back to
// the game as released tags. A 2.5 ms timer thread and the main loop's tick
// both pump them, serialised on audio_session_lock; a block is only played
// once its deadline has passed, so pumping twice never plays it twice.
#include "host/host.h"
#include "host/types.h"

struct KernelEvent;

inline constexpr u32 audout_max_buffers = 32;
inline constexpr u32 audout_result_queue_full = 4249;
inline constexpr u32 audout_result_invalid = 2201;
inline constexpr u64 audout_max_buffer_size = 0x4000000;  // 64 MiB
inline constexpr u32 audout_max_blocks_per_pump = 200;

struct AudioOutBuffer {
  u64 tag;  // the game's
  u64 address;
  u64 frames;
};

// One IAudioOut: the object's private state, linked into the session list.
struct AudioOutSession {
  AudioOutSession* next;
  KernelEvent* buffer_event;  // "audout buffers"; one reference is the session's
  i32 started;
  AudioOutBuffer queue[audout_max_buffers];  // oldest first
  i32 queued;
  u64 released[audout_max_buffers];  // tags, oldest first
  i32 released_count;
  u64 deadline;  // guest ns of the next 5 ms block; 0 = not scheduled
  u64 position;  // frames played of the head buffer
  float volume;  // 0 to 16
  float peak;    // since the last state line
  u64 last_state_ns;
  u32 unreadable;
  u64 played;
  i32 channels;  // 2 or 6
};

// Guards the session list and every session's fields.
extern HostLock audio_session_lock;

// ---- Sessions (the caller holds audio_session_lock unless said) ----

// Initialises the session in place (stopped, volume 1), makes its buffer
// event and links it. Takes the lock.
void audout_session_init(AudioOutSession* session, i32 channels);
// Unlinks it and lets its event go. Takes the lock.
void audout_session_free(AudioOutSession* session);
// Queues a buffer: 4249 when 32 are queued, 2201 for a record that is not
// valid (sizes, bounds, fewer bytes than one frame), else 0.
u32 audout_session_append(AudioOutSession* session, u64 tag, u64 address, u64 capacity, u64 size, u64 now);
// Plays every due 5 ms block (at most 200): 1 when buffers were released.
i32 audout_session_pump(AudioOutSession* session, u64 now);
// The head's tag joins the released list.
void audout_session_release_head(AudioOutSession* session);
// Takes up to `capacity` released tags into `tags`, oldest first: how many.
u32 audout_session_take_released(AudioOutSession* session, u64* tags, u32 capacity);

// ---- Pumping ----

// Plays every due session (takes the lock), signals the buffer events of
// those that released buffers, and logs each session's state every 5 s.
void audout_pump();
// The main loop's pump, once per tick.
void audout_pump_frontend();
// The timer thread: audout_pump every 2.5 ms, for ever.
void audout_timer_thread(void* unused);

// Tests only: forgets every session (their objects stay as they are).
void audout_reset_for_test();
