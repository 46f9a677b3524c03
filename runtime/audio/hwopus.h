#pragma once
// The game's hardware Opus decoders on libopus: single-stream and
// multistream, decoding one packet per request into 16-bit PCM. Without a
// decoder the game still gets silence of the packet's length.
#include "host/types.h"

inline constexpr u32 hwopus_result_bad_packet = 532591;
inline constexpr u32 hwopus_max_frames = 5760;  // 120 ms at 48000 Hz

// An IHardwareOpusDecoder's private state.
struct HwopusDecoder {
  void* decoder;  // OpusDecoder or OpusMSDecoder; null when creation failed
  i32 multistream;
  i32 sample_rate;
  i32 channels;
};

// Creates the libopus decoder: rate 0 reads as 48000 and 0 channels as 2;
// a multistream parameter (u32 rate, channels, streams, coupled streams,
// then the mapping at 16, or at 24 when so asked) of `parameter_size` bytes
// gives its own rate and channels. The parameter must hold 1 to 255 channels
// and their whole mapping. Logs what was made, or why nothing was.
void hwopus_decoder_init(HwopusDecoder* d, u32 rate, u32 channels, const u8* parameter, u64 parameter_size,
                         bool mapping_at_24);
void hwopus_decoder_destroy(HwopusDecoder* d);
// Decodes one packet into at most `capacity` frames of interleaved s16
// (after a reset when asked): the samples per channel, or libopus's
// negative error. The caller has a decoder.
i32 hwopus_decode(HwopusDecoder* d, const u8* data, u32 length, i16* out, u32 capacity, bool reset);

// Samples per channel of a packet at the rate, from its TOC byte (RFC 6716).
u32 hwopus_packet_samples(const u8* data, u32 length, u32 rate);
