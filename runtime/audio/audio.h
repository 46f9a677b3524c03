#pragma once
// What the audio renderer needs of the rest of audio: the output's hand-off,
// its guest-memory checks and float mode, and the IAudioRenderer object the
// update works on.
#include <xmmintrin.h>

#include <atomic>
#include <cstring>

#include "host/types.h"

// ---- Output ----

inline constexpr u32 audio_quantum_frames = 240;  // 5 ms at 48000 Hz
inline constexpr u64 audio_quantum_ns = 5'000'000;

// Hands one block of 1 to 240 interleaved stereo float frames, stamped with
// the guest time of its first frame, to the recorder and then to the output.
// Other counts are ignored. The caller keeps its buffer.
void audio_submit(const float* frames, u32 count, u64 time);

// The recorder sits above audio; start-up fills this with the recorder's
// intake. Null: nothing records. It is called on the producer's thread (a
// guest thread in RequestUpdate, the audout timer thread under
// audio_session_lock, the main thread's pump) with 1 to 240 frames, before
// the block reaches the output and whether or not a device is open; while it
// waits, that producer waits.
using AudioRecorderHook = void (*)(const float* frames, u32 count, u64 time);
void audio_set_recorder_hook(AudioRecorderHook hook);

// ---- Guest memory as audio reads it ----

inline constexpr u32 audio_perm_r = 1;
inline constexpr u32 audio_perm_rw = 3;

// True when every byte of [address, address + size) lies below 128 GiB in
// regions that carry all the wanted permission bits. Address 0 is refused;
// size 0 at a valid address passes.
bool audio_guest_range_mapped(u64 address, u64 size, u32 wanted);
inline bool audio_guest_range_readable(u64 address, u64 size) {
  return audio_guest_range_mapped(address, size, audio_perm_r);
}
// A little-endian s16 at any alignment.
inline i16 audio_read_s16(const void* p) {
  i16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The game's f32 parameters: NaN and infinities read as 0.
inline float audio_finite(float v) { return __builtin_isfinite(v) ? v : 0.0f; }

// ---- Float mode ----

// Round to nearest, no flush-to-zero, no denormals-are-zero, every exception masked.
inline constexpr u32 audio_default_mxcsr = 0x1F80;

// Runs body() under the default float mode and gives the calling thread its
// own mode back afterwards, so a guest's FPCR (mirrored into MXCSR) cannot
// change what the mixer produces. Keep body out of line: the compiler does
// not order float arithmetic against the MXCSR writes.
template <typename Body>
auto audio_fp_scope(Body&& body) {
  struct Restore {
    u32 saved;
    ~Restore() { _mm_setcsr(saved); }
  } restore{_mm_getcsr()};
  _mm_setcsr(audio_default_mxcsr);
  return body();
}

// ---- The IAudioRenderer object ----

struct AudioMixerState;

// An IAudioRenderer's private state and slots, kept by its handler.
struct AudioRenderer {
  u8 parameter[52];       // the open request's first 52 bytes, the rest zero
  u32 sample_rate;        // parameter u32 at 0
  u32 sample_count;       // at 4
  u32 mix_buffer_count;   // at 8
  i32 state;              // 0 started, 1 stopped (as opened)
  AudioMixerState* mixer; // made by the first update, freed by audren_mixer_free
  u64 render_info_counter;
  u64 deadline_ns;        // guest time of the next quantum, 0 = not scheduled
  u32 voices_played;      // by the last mixed quantum
};

// RequestUpdate's buffers: input buffer 0 (A or X) and output buffer 0 (B or C).
struct AudioRendererBuffers {
  u64 input_address;
  u64 input_size;
  u64 output_address;
  u64 output_size;
};

// Set while an update still has quanta due; the renderer's ticker then
// signals its event every millisecond instead of every 5 ms.
extern std::atomic<i32> audren_behind;
void audren_set_behind(i32 flag);
