#pragma once
// Opus packets made with libopus's own encoder from a 48 kHz tone, and the
// title's music files built around them.
#include <opus.h>
#include <opus_multistream.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/types.h"

using OpusPacket = std::vector<u8>;

// `channels` interleaved s16 of a tone per channel (a different pitch each).
inline std::vector<i16> opus_test_tone(u32 frames, u32 channels, u32 offset = 0) {
  std::vector<i16> pcm(static_cast<size_t>(frames) * channels);
  for (u32 f = 0; f < frames; f++)
    for (u32 c = 0; c < channels; c++)
      pcm[static_cast<size_t>(f) * channels + c] =
          static_cast<i16>(12000 * std::sin((f + offset) * (0.02 + 0.013 * c)));
  return pcm;
}

// Packets of `frame_size` samples per channel each, at the bit rate.
inline std::vector<OpusPacket> opus_encode_tone(u32 packets, u32 frame_size, u32 channels, i32 bitrate = 96000,
                                                i32 rate = 48000) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(rate, static_cast<int>(channels), OPUS_APPLICATION_AUDIO, &error);
  if (!enc || error != OPUS_OK) return {};
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  std::vector<OpusPacket> out;
  for (u32 p = 0; p < packets; p++) {
    const std::vector<i16> pcm = opus_test_tone(frame_size, channels, p * frame_size);
    u8 buffer[4000];
    const int got = opus_encode(enc, pcm.data(), static_cast<int>(frame_size), buffer, sizeof buffer);
    if (got <= 0) break;
    out.emplace_back(buffer, buffer + got);
  }
  opus_encoder_destroy(enc);
  return out;
}

// Six channels as opusenc lays them out (family 1: 4 streams, 2 coupled).
inline constexpr u8 opus_surround_mapping[6] = {0, 4, 1, 2, 3, 5};
inline std::vector<OpusPacket> opus_encode_surround(u32 packets, u32 frame_size) {
  int error = 0;
  OpusMSEncoder* enc =
      opus_multistream_encoder_create(48000, 6, 4, 2, opus_surround_mapping, OPUS_APPLICATION_AUDIO, &error);
  if (!enc || error != OPUS_OK) return {};
  std::vector<OpusPacket> out;
  for (u32 p = 0; p < packets; p++) {
    const std::vector<i16> pcm = opus_test_tone(frame_size, 6, p * frame_size);
    u8 buffer[8000];
    const int got = opus_multistream_encode(enc, pcm.data(), static_cast<int>(frame_size), buffer, sizeof buffer);
    if (got <= 0) break;
    out.emplace_back(buffer, buffer + got);
  }
  opus_multistream_encoder_destroy(enc);
  return out;
}

// The music file: its 48-byte header, then [BE length][BE unused][packet].
struct MusicFileHeader {
  u32 loop_start = 0;
  u32 loop_end = 0;
  u32 magic = 0x80000001;
  u32 channels = 2;
  u32 rate = 48000;
  u32 thirty_two = 32;
  u32 preskip = 312;
  u32 magic2 = 0x80000004;
  i64 data_size = -1;  // -1: the packets' real size
};

inline void music_put_le32(std::vector<u8>& v, size_t at, u32 x) {
  for (int i = 0; i < 4; i++) v[at + i] = static_cast<u8>(x >> (8 * i));
}
inline void music_put_be32(std::vector<u8>& v, u32 x) {
  for (int i = 3; i >= 0; i--) v.push_back(static_cast<u8>(x >> (8 * i)));
}

inline std::vector<u8> music_file(const MusicFileHeader& h, const std::vector<OpusPacket>& packets) {
  std::vector<u8> file(48, 0);
  for (const OpusPacket& p : packets) {
    music_put_be32(file, static_cast<u32>(p.size()));
    music_put_be32(file, 0xDEADBEEF);
    file.insert(file.end(), p.begin(), p.end());
  }
  music_put_le32(file, 0, h.loop_start);
  music_put_le32(file, 4, h.loop_end);
  music_put_le32(file, 8, h.magic);
  file[17] = static_cast<u8>(h.channels);
  music_put_le32(file, 20, h.rate);
  music_put_le32(file, 24, h.thirty_two);
  music_put_le32(file, 36, h.preskip);
  music_put_le32(file, 40, h.magic2);
  music_put_le32(file, 44, static_cast<u32>(h.data_size >= 0 ? h.data_size : static_cast<i64>(file.size() - 48)));
  return file;
}

// A stereo tone of tenths of a second in 20 ms packets, played once.
inline std::vector<u8> music_test_file(u32 tenths) {
  return music_file(MusicFileHeader{}, opus_encode_tone(tenths * 5, 960, 2));
}

// What a fresh libopus decoder gives for the packets, s16 per channel interleaved.
inline std::vector<i16> opus_decode_all(const std::vector<OpusPacket>& packets, u32 channels, i32 rate = 48000) {
  int error = 0;
  OpusDecoder* dec = opus_decoder_create(rate, static_cast<int>(channels), &error);
  std::vector<i16> out;
  std::vector<i16> buffer(5760 * channels);
  for (const OpusPacket& p : packets) {
    const int got =
        opus_decode(dec, p.data(), static_cast<opus_int32>(p.size()), buffer.data(), 5760, 0);
    if (got > 0) out.insert(out.end(), buffer.begin(), buffer.begin() + got * channels);
  }
  opus_decoder_destroy(dec);
  return out;
}
