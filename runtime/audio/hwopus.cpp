// The hardware Opus decoders' libopus side and the packet length rule.
#include "audio/hwopus.h"

#include <opus.h>
#include <opus_multistream.h>

#include <atomic>
#include <cstring>

#include "host/log.h"

namespace {

// These counters cap the log at four failure lines and two creation lines for the whole process.
std::atomic<i32> create_failures_logged{0};
std::atomic<i32> creations_logged{0};

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

}  // namespace

// Creates a multistream decoder if parameter is given, else a plain one from rate and channels. On
// failure decoder is null, yet sample_rate and channels are still filled in. The struct is
// overwritten, so a decoder it already holds must be destroyed first.
void hwopus_decoder_init(HwopusDecoder* d, u32 rate, u32 channels, const u8* parameter, u64 parameter_size,
                         bool mapping_at_24) {
  *d = HwopusDecoder{};
  rate = rate ? rate : 48000;
  channels = channels ? channels : 2;
  int error = OPUS_OK;
  if (parameter) {
    d->multistream = 1;
    rate = parameter_size >= 16 ? le32(parameter) : 0;
    channels = parameter_size >= 16 ? le32(parameter + 4) : 0;
    if (channels == 0) channels = 2;
    const u32 streams = parameter_size >= 16 ? le32(parameter + 8) : 0;
    const u32 coupled = parameter_size >= 16 ? le32(parameter + 12) : 0;
    const u64 mapping = mapping_at_24 ? 24 : 16;
    // The mapping has one byte per channel, read from the game's parameter.
    if (parameter_size < 16 || channels > 255 || parameter_size < mapping + channels) {
      error = OPUS_BAD_ARG;
    } else {
      d->decoder = opus_multistream_decoder_create(static_cast<opus_int32>(rate), static_cast<int>(channels),
                                                   static_cast<int>(streams), static_cast<int>(coupled),
                                                   parameter + mapping, &error);
    }
  } else {
    d->decoder = opus_decoder_create(static_cast<opus_int32>(rate), static_cast<int>(channels), &error);
  }
  d->sample_rate = static_cast<i32>(rate);
  d->channels = static_cast<i32>(channels);
  if (!d->decoder || error != OPUS_OK) {
    if (d->decoder) hwopus_decoder_destroy(d);
    d->decoder = nullptr;
    if (create_failures_logged.fetch_add(1) < 4)
      log_printf(1, "audio: opus decoder %uHz x%u could not be created (%d), the game gets silence\n", rate,
                 channels, error);
    return;
  }
  if (creations_logged.fetch_add(1) < 2)
    log_printf(1, "audio: opus decoder %uHz, %u channels%s\n", rate, channels, d->multistream ? " (multistream)" : "");
}

// The multistream flag must still match how the decoder was created, as it picks the destroy call.
// Clearing the pointer makes a second call do nothing.
void hwopus_decoder_destroy(HwopusDecoder* d) {
  if (!d->decoder) return;
  if (d->multistream)
    opus_multistream_decoder_destroy(static_cast<OpusMSDecoder*>(d->decoder));
  else
    opus_decoder_destroy(static_cast<OpusDecoder*>(d->decoder));
  d->decoder = nullptr;
}

// Needs a decoder that was created successfully. Returns libopus's result: samples per channel, or
// a negative error code. capacity is likewise counted per channel.
i32 hwopus_decode(HwopusDecoder* d, const u8* data, u32 length, i16* out, u32 capacity, bool reset) {
  // libopus takes a signed length, so a larger value is capped instead of turning negative.
  const auto len = static_cast<opus_int32>(length > 0x7FFFFFFF ? 0x7FFFFFFF : length);
  if (d->multistream) {
    auto* ms = static_cast<OpusMSDecoder*>(d->decoder);
    if (reset) opus_multistream_decoder_ctl(ms, OPUS_RESET_STATE);
    return opus_multistream_decode(ms, data, len, out, static_cast<int>(capacity), 0);
  }
  auto* dec = static_cast<OpusDecoder*>(d->decoder);
  if (reset) opus_decoder_ctl(dec, OPUS_RESET_STATE);
  return opus_decode(dec, data, len, out, static_cast<int>(capacity), 0);
}

// Works out the packet's samples per channel from its header alone. A first byte of 0xF8 means one
// 20 ms frame, which at 48000 Hz is 960.
u32 hwopus_packet_samples(const u8* data, u32 length, u32 rate) {
  if (length == 0) return 0;
  const u8 toc = data[0];
  u64 frames = 1;
  switch (toc & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    // Here the second byte holds the frame count; if it is absent the result is 0.
    default: frames = length < 2 ? 0 : data[1] & 0x3F; break;
  }
  // Frame durations in microseconds, picked by bits 3 and 4 of the first byte. Values from 96 to
  // 127 are the hybrid modes, which have just 10 and 20 ms.
  static constexpr u64 silk[4] = {10000, 20000, 40000, 60000};
  static constexpr u64 celt[4] = {2500, 5000, 10000, 20000};
  u64 duration;
  if (toc < 96)
    duration = silk[(toc >> 3) & 3];
  else if (toc >= 128)
    duration = celt[(toc >> 3) & 3];
  else
    duration = (toc & 8) ? 20000 : 10000;
  // Multiplying first, in 64 bits, keeps 2.5 ms exact: 2500 * 48000 / 1000000 = 120.
  return static_cast<u32>(frames * duration * rate / 1'000'000);
}
