#pragma once
// The audio renderer: the game's RequestUpdate is checked, answered and paced
// here, and every due 5 ms quantum is mixed on the calling guest thread from
// the game's voices, mixes, effects and sinks into one stereo block for the
// output. There is no mixing thread.
#include "audio/audio.h"
#include "audio/audren/records.h"
#include "host/types.h"

inline constexpr u32 audren_result_invalid = 2201;  // every rejected update
inline constexpr u32 audren_max_voices = 4096;
inline constexpr u32 audren_max_effects = 4096;
inline constexpr u32 audren_max_pools = 4096;
inline constexpr u32 audren_max_sinks = 64;
inline constexpr u32 audren_max_mixes = 64;
inline constexpr u32 audren_mix_buffers = 24;  // per mix
inline constexpr u32 audren_max_wave_buffers = 4;

// ---- Mixer state, one per renderer ----

struct AudioWaveBufferEntry {
  u64 address;
  u64 size;
  u64 context_address;
  u64 context_size;
  i32 start;
  i32 end;
  u8 loop;
  u8 slot;  // the guest slot it came from
};

// The DSP-ADPCM decoder of one voice: the frame decoded last and the one before.
struct AudioAdpcmDecoder {
  i64 decoded_frame;  // -1: none
  i16 history1;
  i16 history2;
  i16 first_history;  // history 1 at the last reset
  i16 current[14];
  i16 previous[14];
};

struct AudioVoiceState {
  AudioWaveBufferEntry queue[audren_max_wave_buffers];  // head first
  u32 queued;
  u32 consumed;
  u64 played_samples;
  double position;  // source samples past the head's start
  double played_fraction;
  i16 saved_history1;  // DSP-ADPCM continuity into the next buffer
  i16 saved_history2;
  u8 saved_history_valid;
  i32 start_delay;  // quanta still to wait
  u8 slot_taken[4];
  u8 slot_seen[4];
  u8 slot_last_sent[4];
  u64 slot_last_hash[4];
  u64 slot_stamp[4];  // update counter when taken
  u8 playing;
  u8 start_logged;
  u8 signal_logged;
  u8 format_logged;
  AudioAdpcmDecoder adpcm;
  float biquad_history[2][6][4];  // filter, channel, (x1, x2, y1, y2)
};

struct AudioMixerState {
  AudioVoiceState voices[audren_max_voices];  // by voice record id
  float* mix_buffers;  // mix x 24 buffers x 240 samples
  u64 mix_capacity;    // floats
  u64 quantum_counter;
  u64 last_log_quantum;
  u64 update_counter;
  u32 active_logged;
  AudioEffectState* effects;
  AudioEffectState** effect_order;  // sorted by processing order
  u32 effect_count;
  u32 quanta_remaining;  // in the current update
  i32 listing_logged;
};

// ---- The update ----

// Checks the buffers, writes the statuses, paces the calling thread on the
// guest clock and mixes what is due. 0, or audren_result_invalid.
u32 audren_request_update(AudioRenderer* renderer, const AudioRendererBuffers& buffers);

// The pacing sleep; host_sleep_ns unless a test replaces it.
extern void (*audren_sleep_ns)(i64 ns);

// Tests only: the process-wide limits of the diagnostic lines start over.
void audren_reset_log_limits_for_test();

// Null when it cannot be allocated.
AudioMixerState* audren_mixer_state(AudioRenderer* renderer);
void audren_mixer_begin(AudioRenderer* renderer, u32 quanta);
// Copies count effect records (stride bytes apart) into the effect states and
// orders them by processing order.
void audren_mixer_set_effects(AudioRenderer* renderer, const u8* records, u32 count, u32 stride);
// IAudioRenderer's destroy.
void audren_mixer_free(AudioRenderer* renderer);

// ---- One quantum ----

// Mixes 240 frames into block (interleaved stereo) from the update's
// sections (host pointers into checked memory, or the voice copy) and writes
// the voice statuses. The voices played, including those waiting out their
// start delay.
u32 audren_mix(AudioRenderer* renderer, const u8* voices, u32 voice_count, u32 voice_stride,
               const u8* resources, u64 resources_size, const u8* mixes, u64 mixes_size, const u8* sinks,
               u64 sinks_size, u8* voice_statuses, float* block);

void audren_voice_queue_buffers(AudioVoiceState* state, const AudrenVoiceRecord& record, u32 channels, u32 format,
                                u64 update_counter);
void audren_voice_release_head(AudioVoiceState* state);
void audren_adpcm_reset(AudioVoiceState* state, bool full);
// Moves past every finished head buffer (looping ones wrap).
void audren_voice_advance(AudioVoiceState* state, u32 format, const i16* coefficients);
float audren_voice_sample(AudioVoiceState* state, const AudioWaveBufferEntry& head, i64 index, u32 channel,
                          u32 channels, u32 format, const i16* coefficients);
float audren_adpcm_sample(AudioVoiceState* state, const AudioWaveBufferEntry& head, i64 index,
                          const i16* coefficients);
// Direct form I with the a coefficients added: c = b0, b1, b2, a1, a2;
// history = x[n-1], x[n-2], y[n-1], y[n-2].
float audren_biquad(float* history, const float* c, float x);

// ---- Effects ----

// Runs the effects of one mix in processing order on its buffers.
void audren_apply_effects(AudioMixerState* state, u32 mix_index, u32 mix_id, u32 buffer_count);
// buffers: the mix's 24 x 240 samples.
void audren_aux_effect(AudioEffectState* effect, float* buffers, u32 buffer_count);
