#pragma once
// The guest records of an audio renderer update, as the game lays them out
// (little-endian, byte offsets fixed by the game). They sit at any alignment
// in guest memory, so they are only ever copied in and out with memcpy.
#include <cstddef>
#include <cstring>

#include "host/types.h"

template <typename T>
inline T audren_load(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void audren_store(u8* p, const T& v) {
  std::memcpy(p, &v, sizeof v);
}

// The update's input header: section sizes in bytes. Sections follow it in
// the order behaviour, pools, channel resources, voices, effects, mixes, sinks.
struct AudrenUpdateHeader {
  u32 revision;  // "REV" and a digit
  u32 behaviour_size;
  u32 pool_size;
  u32 voice_size;
  u32 channel_resource_size;
  u32 effect_size;
  u32 mix_size;
  u32 sink_size;
  u32 performance_size;
  u32 further_size[2];
  u32 unused[5];
};
static_assert(sizeof(AudrenUpdateHeader) == 64);
static_assert(offsetof(AudrenUpdateHeader, behaviour_size) == 4);
static_assert(offsetof(AudrenUpdateHeader, pool_size) == 8);
static_assert(offsetof(AudrenUpdateHeader, voice_size) == 12);
static_assert(offsetof(AudrenUpdateHeader, channel_resource_size) == 16);
static_assert(offsetof(AudrenUpdateHeader, effect_size) == 20);
static_assert(offsetof(AudrenUpdateHeader, mix_size) == 24);
static_assert(offsetof(AudrenUpdateHeader, sink_size) == 28);
static_assert(offsetof(AudrenUpdateHeader, performance_size) == 32);
static_assert(offsetof(AudrenUpdateHeader, further_size) == 36);
static_assert(offsetof(AudrenUpdateHeader, unused) == 44);

struct AudrenMemoryPool {
  u64 address;
  u64 size;
  u32 state;  // answered 2 -> 3, 4 -> 5
  u32 unused[3];
};
static_assert(sizeof(AudrenMemoryPool) == 32);
static_assert(offsetof(AudrenMemoryPool, state) == 16);

// A voice's filter: Q14 coefficients, the a terms added.
struct AudrenBiquadParameter {
  u8 enable;
  u8 unused;
  i16 coefficients[5];  // b0, b1, b2, a1, a2
};
static_assert(sizeof(AudrenBiquadParameter) == 12);
static_assert(offsetof(AudrenBiquadParameter, coefficients) == 2);

struct AudrenWaveBufferSlot {
  u64 address;
  u64 size;
  i32 start;  // samples
  i32 end;
  u8 loop;
  u8 unused0;
  u8 already_sent;  // set: never taken
  u8 unused1[5];
  u64 context_address;  // DSP-ADPCM
  u64 context_size;
  u8 unused2[8];
};
static_assert(sizeof(AudrenWaveBufferSlot) == 56);
static_assert(offsetof(AudrenWaveBufferSlot, size) == 8);
static_assert(offsetof(AudrenWaveBufferSlot, start) == 16);
static_assert(offsetof(AudrenWaveBufferSlot, end) == 20);
static_assert(offsetof(AudrenWaveBufferSlot, loop) == 24);
static_assert(offsetof(AudrenWaveBufferSlot, already_sent) == 26);
static_assert(offsetof(AudrenWaveBufferSlot, context_address) == 32);
static_assert(offsetof(AudrenWaveBufferSlot, context_size) == 40);

enum AudrenSampleFormat : u8 {
  audren_format_pcm8 = 1,
  audren_format_pcm16 = 2,
  audren_format_pcm24 = 3,
  audren_format_pcm32 = 4,
  audren_format_float = 5,
  audren_format_adpcm = 6,
};

struct AudrenVoiceRecord {
  u32 id;  // voice state index, 0 to 4095
  u32 unused0;
  u8 is_new;
  u8 in_use;
  u8 play_state;  // 0 playing, 1 stopped, other values paused
  u8 sample_format;
  u32 sample_rate;
  u8 unused1[8];
  u32 channel_count;
  float pitch;
  float volume;
  AudrenBiquadParameter biquads[2];
  u8 unused2[4];
  i16 first_slot;
  u8 unused3[6];
  u64 adpcm_table_address;  // 16 s16 coefficients
  u64 adpcm_table_size;
  u32 destination_mix_id;  // 64 and above: none
  u32 unused4;
  AudrenWaveBufferSlot slots[4];
  u32 channel_resource_ids[6];
  u8 unused5[24];  // byte 1 (record offset 345) is logged at a voice's start
};
static_assert(sizeof(AudrenVoiceRecord) == 368);
static_assert(offsetof(AudrenVoiceRecord, is_new) == 8);
static_assert(offsetof(AudrenVoiceRecord, in_use) == 9);
static_assert(offsetof(AudrenVoiceRecord, play_state) == 10);
static_assert(offsetof(AudrenVoiceRecord, sample_format) == 11);
static_assert(offsetof(AudrenVoiceRecord, sample_rate) == 12);
static_assert(offsetof(AudrenVoiceRecord, channel_count) == 24);
static_assert(offsetof(AudrenVoiceRecord, pitch) == 28);
static_assert(offsetof(AudrenVoiceRecord, volume) == 32);
static_assert(offsetof(AudrenVoiceRecord, biquads) == 36);
static_assert(offsetof(AudrenVoiceRecord, first_slot) == 64);
static_assert(offsetof(AudrenVoiceRecord, adpcm_table_address) == 72);
static_assert(offsetof(AudrenVoiceRecord, adpcm_table_size) == 80);
static_assert(offsetof(AudrenVoiceRecord, destination_mix_id) == 88);
static_assert(offsetof(AudrenVoiceRecord, slots) == 96);
static_assert(offsetof(AudrenVoiceRecord, channel_resource_ids) == 320);
static_assert(offsetof(AudrenVoiceRecord, unused5) + 1 == 345);
inline constexpr u32 audren_voice_stride = sizeof(AudrenVoiceRecord);

// Written into the update's output, one per voice record in record order.
struct AudrenVoiceStatus {
  u64 played_samples;
  u32 consumed;  // wave buffers finished
  u32 unused;
};
static_assert(sizeof(AudrenVoiceStatus) == 16);
static_assert(offsetof(AudrenVoiceStatus, consumed) == 8);

struct AudrenChannelResource {
  u32 id;
  float volumes[24];  // per destination buffer
  u8 in_use;
  u8 unused[11];
};
static_assert(sizeof(AudrenChannelResource) == 112);
static_assert(offsetof(AudrenChannelResource, volumes) == 4);
static_assert(offsetof(AudrenChannelResource, in_use) == 100);

struct AudrenMixRecord {
  float volume;
  u32 unused0;
  u32 buffer_count;  // 1 to 24
  u8 in_use;
  u8 unused1[3];
  u32 mix_id;  // below 64; 0 is the final mix
  u8 unused2[16];
  float matrix[24][24];  // [source buffer][destination buffer]
  u32 destination_mix_id;
  u8 unused3[8];
};
static_assert(sizeof(AudrenMixRecord) == 2352);
static_assert(offsetof(AudrenMixRecord, buffer_count) == 8);
static_assert(offsetof(AudrenMixRecord, in_use) == 12);
static_assert(offsetof(AudrenMixRecord, mix_id) == 16);
static_assert(offsetof(AudrenMixRecord, matrix) == 36);
static_assert(offsetof(AudrenMixRecord, destination_mix_id) == 2340);

struct AudrenSinkRecord {
  u8 type;  // 1 device sink
  u8 in_use;
  u8 unused0[286];
  u32 channel_count;
  u8 inputs[6];  // final-mix buffer per output channel
  u8 unused1;
  u8 own_coefficients;
  float coefficients[4];  // front, centre, LFE, back
  u8 unused2[4];
};
static_assert(sizeof(AudrenSinkRecord) == 320);
static_assert(offsetof(AudrenSinkRecord, in_use) == 1);
static_assert(offsetof(AudrenSinkRecord, channel_count) == 288);
static_assert(offsetof(AudrenSinkRecord, inputs) == 292);
static_assert(offsetof(AudrenSinkRecord, own_coefficients) == 299);
static_assert(offsetof(AudrenSinkRecord, coefficients) == 300);

enum AudrenEffectType : u8 {
  audren_effect_buffer_mixer = 1,
  audren_effect_aux = 2,
  audren_effect_biquad = 6,
};

struct AudrenEffectRecord {
  u8 type;
  u8 is_new;
  u8 enabled;
  u8 unused0;
  u32 mix_id;
  u8 unused1[16];
  u32 processing_order;
  u8 unused2[4];
  u8 parameters[160];  // one of the three below, by type
};
static_assert(sizeof(AudrenEffectRecord) == 192);
static_assert(offsetof(AudrenEffectRecord, is_new) == 1);
static_assert(offsetof(AudrenEffectRecord, enabled) == 2);
static_assert(offsetof(AudrenEffectRecord, mix_id) == 4);
static_assert(offsetof(AudrenEffectRecord, processing_order) == 24);
static_assert(offsetof(AudrenEffectRecord, parameters) == 32);
inline constexpr u32 audren_effect_stride = sizeof(AudrenEffectRecord);

struct AudrenBufferMixerParameters {
  u8 inputs[24];
  u8 outputs[24];
  float volumes[24];
  u32 count;  // at most 24
  u8 unused[12];
};
static_assert(sizeof(AudrenBufferMixerParameters) == 160);
static_assert(32 + offsetof(AudrenBufferMixerParameters, outputs) == 56);
static_assert(32 + offsetof(AudrenBufferMixerParameters, volumes) == 80);
static_assert(32 + offsetof(AudrenBufferMixerParameters, count) == 176);

struct AudrenAuxParameters {
  u8 inputs[24];
  u8 outputs[24];
  u32 channel_count;
  u32 unused0;
  u32 ring_length;  // s32 samples in each ring
  u32 unused1;
  u64 send_address;    // ring blocks, laid out as AudrenAuxRingBlock
  u64 unused2;
  u64 return_address;
  u8 unused3[72];
};
static_assert(sizeof(AudrenAuxParameters) == 160);
static_assert(32 + offsetof(AudrenAuxParameters, outputs) == 56);
static_assert(32 + offsetof(AudrenAuxParameters, channel_count) == 80);
static_assert(32 + offsetof(AudrenAuxParameters, ring_length) == 88);
static_assert(32 + offsetof(AudrenAuxParameters, send_address) == 96);
static_assert(32 + offsetof(AudrenAuxParameters, return_address) == 112);

// The head of an auxiliary ring block in guest memory; the s32 samples follow.
struct AudrenAuxRingBlock {
  u8 unused0[64];
  u32 read_offset;
  u32 write_offset;
  u32 further;
  u8 unused1[52];
};
static_assert(sizeof(AudrenAuxRingBlock) == 128);
static_assert(offsetof(AudrenAuxRingBlock, read_offset) == 64);
static_assert(offsetof(AudrenAuxRingBlock, write_offset) == 68);

struct AudrenBiquadEffectParameters {
  u8 inputs[6];
  u8 outputs[6];
  i16 coefficients[5];  // Q14 b0, b1, b2, a1, a2
  u8 channel_count;     // 1 to 6
  u8 unused[137];
};
static_assert(sizeof(AudrenBiquadEffectParameters) == 160);
static_assert(32 + offsetof(AudrenBiquadEffectParameters, outputs) == 38);
static_assert(32 + offsetof(AudrenBiquadEffectParameters, coefficients) == 44);
static_assert(32 + offsetof(AudrenBiquadEffectParameters, channel_count) == 54);

// One effect as the mixer keeps it: the game's record, the biquad filter's
// history per channel (x[n-1], x[n-2], y[n-1], y[n-2]) and the auxiliary
// effect's one-message flag.
struct AudioEffectState {
  AudrenEffectRecord record;
  float history[6][4];
  i32 message_logged;
};
static_assert(sizeof(AudioEffectState) == 192 + 96 + 4);
static_assert(offsetof(AudioEffectState, history) == 192);
static_assert(offsetof(AudioEffectState, message_logged) == 288);
