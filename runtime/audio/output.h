#pragma once
// Audio output: every block the producers hand to audio_submit goes to the
// recorder, then into a one-second ring; a worker takes 240 frames from it
// every 5 ms of host time, stretches them when the ring runs low, limits
// their peak and queues them to the device as PCM16 at 48000 Hz stereo.
// Without a device the producers keep their own guest-clock pacing and the
// blocks are only recorded.
//
// Locks: audio_ring_lock and audio_device_lock are never held together, and
// the music's lock nests inside audio_device_lock.
#include <atomic>

#include "audio/audio.h"
#include "host/host.h"
#include "host/types.h"

inline constexpr u32 audio_sample_rate = 48000;
inline constexpr u32 audio_ring_frames = 48000;     // one second
inline constexpr u32 audio_preroll_frames = 2400;   // 50 ms before the ring starts
inline constexpr u32 audio_device_blocks = 16;      // blocks of 240 frames the device may hold
inline constexpr u32 audio_block_bytes = audio_quantum_frames * 4;  // PCM16 stereo
// A device that accepts no block for this long is given up.
inline constexpr u64 audio_stall_limit_ns = 1'000'000'000;

// ---- The ring ----

struct AudioOutputRing {
  float* data;  // capacity x 2 samples, interleaved
  u32 capacity;  // frames; 0 when not allocated
  u32 read_index;
  u32 fill;
  u32 preroll_count;  // frames handed out before the ring started
  double phase;       // [0, 1) between the previous frame and the one at read_index
  double rate;        // ring frames per output frame
  float previous[2];  // the last frame taken out
  float fade_gain;    // [0, 1]
  i32 started;        // set for good when the pre-roll ends
};

extern AudioOutputRing audio_ring;
extern HostLock audio_ring_lock;

// 1 when the samples could be allocated (zeroed), 0 when not.
i32 audio_ring_init(AudioOutputRing* ring, u32 capacity);
// Frames taken, at most the free room; non-finite samples are stored as 0.
u32 audio_ring_write(AudioOutputRing* ring, const float* frames, u32 count);
// count output frames: silence through the pre-roll, fades when the ring runs
// dry and when sound returns, and with `slowdown` a rate that falls with the
// fill below 4800 frames. Never faster than real time.
void audio_ring_read(AudioOutputRing* ring, float* out, u32 count, i32 slowdown);
// The frame at the read index becomes the previous frame.
void audio_ring_pop(AudioOutputRing* ring);
void audio_ring_free(AudioOutputRing* ring);

// ---- The device ----

// The device the output writes to: SDL's queue, or a test's fake. Blocks are
// 240 frames of little-endian s16 stereo (960 bytes), the last one of a
// synchronous write shorter.
struct AudioSink {
  // Opens 48000 Hz S16LE stereo with a 240-frame period. True when open, with
  // a description for the log in `name`; false with the reason in `why`.
  bool (*open)(char* name, u64 name_size, char* why, u64 why_size);
  // Blocks still held by the device; -1 when the device is gone.
  i32 (*queued_blocks)();
  // True when the device took the bytes; false with the reason in `why`.
  bool (*write)(const void* pcm, u32 bytes, char* why, u64 why_size);
  void (*close)();
};
// SDL's audio queue on the default device, else the first named one that opens.
extern const AudioSink audio_sdl_sink;
// The sink the next open uses (audio_sdl_sink unless a test sets another).
void audio_set_sink(const AudioSink* sink);

extern HostLock audio_device_lock;
extern std::atomic<i32> audio_device_ok;  // a device is open and has not been given up
extern std::atomic<i32> audio_worker_running;
extern std::atomic<i32> audio_stop;  // set at exit

// The frontend's quit flag sits above audio; start-up fills this. Null: only
// audio_stop stops the output.
void audio_set_exit_hook(bool (*exit_requested)());
// audio_stop or the frontend's quit.
bool audio_stopping();

// Opens the device (the service start-up calls it before any service exists),
// makes the ring, starts the worker and registers audio_shutdown.
void audio_init();
// 1 opened, 0 not (with the no-device line); sets audio_device_ok. Caller
// holds audio_device_lock.
i32 audio_open_device();
void audio_close_device();
// Writes 1 to 240 frames to the device, with the title's music mixed in,
// limited and converted; other counts are ignored. Waits while the device
// holds 16 blocks; a device that takes nothing for 1 s is given up.
void audio_device_write(const float* frames, u32 count);
// Blocks the device holds, or -1 without a device.
i32 audio_device_queued_blocks();
// The worker thread's routine.
void audio_output_worker(void* unused);
// The exit handler: stops the worker, closes the device, frees the ring.
void audio_shutdown();

// The new limiter gain for a block: at once low enough that its peak becomes
// 0.95, else recovering toward 1 with a 100 ms time constant.
float audio_limiter_gain(const float* frames, u32 count, float previous);
// sample x gain, non-finite as 0, clamped to [-1, 1], x 32767 rounded to
// nearest with ties to even.
i16 audio_pcm16(float sample, float gain);

// ---- The game's PCM16 ----

// `frames` (at most 240) frames of `channels` (1 to 6) interleaved s16 at the
// guest address into stereo float, times the volume; six channels are mixed
// down. 1 converted; 0 with `out` silent (or, for bad counts, untouched).
i32 audout_convert_pcm16(u64 address, u32 frames, u32 channels, float volume, float* out);

// Tests only: closes the device, frees the ring and forgets every flag and
// the limiter's gain; the sink goes back to audio_sdl_sink.
void audio_output_reset_for_test();
