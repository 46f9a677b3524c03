// "hwopus" and IHardwareOpusDecoder through the kernel calls, against a
// direct libopus decode of the same libopus-encoded packets: the PCM bytes,
// the answers, resets, multistream with both mapping places, silence without
// a decoder, buffers that are not there, the end of the title's music, and
// the float mode the game leaves behind.
#include <gtest/gtest.h>
#include <opus_multistream.h>
#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include "audio/hwopus.h"
#include "opus_fixture.h"
#include "service_fixture.h"

namespace {

// Opens service and decoder objects through calls, places records in guest memory and compares
// what lands at pcm_out with libopus run directly on the same packets. A typical test opens a
// handle with decoder() or surround_decoder(), then decode() writes the record, marks the output
// area and makes the call, and out_pcm() copies the samples out. The tests reuse the same fixed
// guest areas, so a result has to be read before the next decode overwrites it. The last two tests
// also bring in the music mixer and audout.
constexpr u64 record_address = AudioServiceTest::data_address;
constexpr u64 pcm_out = AudioServiceTest::data_address + 0x40000;
constexpr u64 pcm_room = 0x40000;

class HwopusServiceTest : public AudioServiceTest {
 protected:
  // The handle is nonzero even where libopus can make no decoder, as with three channels, so
  // passing this check does not prove that decoding works.
  u32 decoder(u32 rate, u32 channels) {
    const Call c = call(open(hwopus_open_service), 0, words({rate, channels}));
    EXPECT_NE(c.object, 0u);
    return c.object;
  }
  // The parameter of a six-channel stream with its mapping at `at`.
  u32 surround_decoder(u32 command, u32 at) {
    // The bytes between the four words and the mapping stay zero: none when `at` is 16, eight when
    // it is 24. Without that gap the later form would be read at the wrong place.
    std::vector<u8> p(at + 6, 0);
    const u32 head[4] = {48000, 6, 4, 2};
    std::memcpy(p.data(), head, 16);
    std::memcpy(p.data() + at, opus_surround_mapping, 6);
    std::memcpy(guest(record_address + 0x8000), p.data(), p.size());
    const Call c = call(open(hwopus_open_service), command, {},
                        {.in_address = record_address + 0x8000, .in_size = p.size()});
    EXPECT_NE(c.object, 0u);
    return c.object;
  }
  // The packet's record in guest memory: its size.
  static u64 put_record(const OpusPacket& p, u32 length_field) {
    u8* at = guest(record_address);
    // The length is big-endian: a packet of 300 bytes gives 00 00 01 2C. It comes from
    // length_field and not from the packet, so a test can store a wrong length while the returned
    // size stays true.
    const u8 header[8] = {static_cast<u8>(length_field >> 24), static_cast<u8>(length_field >> 16),
                          static_cast<u8>(length_field >> 8), static_cast<u8>(length_field), 0, 0, 0, 0};
    std::memcpy(at, header, 8);
    std::memcpy(at + 8, p.data(), p.size());
    return p.size() + 8;
  }
  // Marks the whole output area with 0x5A before the call, so that bytes the service left alone
  // can be told from written silence. The marking covers pcm_room even when out_size is smaller,
  // which lets a test look just past the end of a short buffer.
  Call decode(u32 handle, u32 command, const OpusPacket& p, u32 flags = 0, u64 out_size = pcm_room) {
    const u64 size = put_record(p, static_cast<u32>(p.size()));
    std::memset(guest(pcm_out), 0x5A, pcm_room);
    return call(handle, command, words({flags}),
                {.in_address = record_address, .in_size = size, .out_address = pcm_out, .out_size = out_size});
  }
  // `samples` counts the values of all channels together: 960 per channel in stereo is 1920
  // values, or 3840 bytes.
  static std::vector<i16> out_pcm(u32 samples) {
    std::vector<i16> v(samples);
    std::memcpy(v.data(), guest(pcm_out), 2ull * samples);
    return v;
  }
};

TEST_F(HwopusServiceTest, DecodesEveryPacketAsLibopusDoes) {
  const u32 frame_sizes[] = {120, 240, 480, 960, 1920, 2880};  // 2.5 ms to 60 ms
  for (u32 channels : {1u, 2u}) {
    for (u32 frame : frame_sizes) {
      for (i32 bitrate : {24000, 128000}) {
        SCOPED_TRACE(testing::Message() << channels << " channels, " << frame << " samples, " << bitrate << " b/s");
        const std::vector<OpusPacket> packets = opus_encode_tone(6, frame, channels, bitrate);
        ASSERT_EQ(packets.size(), 6u);
        // One libopus decoder runs through all six packets, and one handle does the same below,
        // because a packet's output depends on those before it. A new handle per packet would
        // break the byte comparison.
        const std::vector<i16> reference = opus_decode_all(packets, channels);
        const u32 handle = decoder(48000, channels);
        for (u32 i = 0; i < packets.size(); i++) {
          const u32 command = i % 2 ? 4 : 0;  // the later form answers a trailing u64 0
          const Call c = decode(handle, command, packets[i]);
          ASSERT_EQ(c.result, 0u);
          ASSERT_EQ(c.data.size(), command >= 4 ? 16u : 8u);
          // The first word counts the bytes consumed, with the 8-byte record header included. The
          // second counts samples per channel, so it is the same for mono and stereo.
          EXPECT_EQ(c.u32_at(0), packets[i].size() + 8);
          EXPECT_EQ(c.u32_at(4), frame);
          if (command >= 4) {
            EXPECT_EQ(c.u64_at(8), 0u);
          }
          const std::vector<i16> got = out_pcm(frame * channels);
          ASSERT_EQ(std::memcmp(got.data(), reference.data() + static_cast<size_t>(i) * frame * channels,
                                got.size() * 2),
                    0)
              << "packet " << i;
          EXPECT_EQ(guest(pcm_out)[2ull * frame * channels], 0x5A);  // nothing past the samples
        }
      }
    }
  }
}

TEST_F(HwopusServiceTest, SixChannelMultistreamWithTheMappingAt16Or24) {
  const std::vector<OpusPacket> packets = opus_encode_surround(4, 960);
  ASSERT_EQ(packets.size(), 4u);
  int error = 0;
  OpusMSDecoder* direct = opus_multistream_decoder_create(48000, 6, 4, 2, opus_surround_mapping, &error);
  ASSERT_EQ(error, OPUS_OK);
  // A packet gives 960 * 6 = 5760 values, so packet i starts at i * 5760 here and in the
  // comparison below.
  std::vector<i16> reference(packets.size() * 960 * 6);
  for (u32 i = 0; i < packets.size(); i++)
    ASSERT_EQ(opus_multistream_decode(direct, packets[i].data(), static_cast<opus_int32>(packets[i].size()),
                                      reference.data() + i * 960 * 6, 960, 0),
              960);
  opus_multistream_decoder_destroy(direct);
  struct Case {
    u32 open_command, mapping_at;
  };
  // Both forms have to give the same PCM. Each case opens its own handle, so its decoder starts
  // without history, as the direct one did.
  for (const Case& k : {Case{2, 16}, Case{6, 24}}) {
    SCOPED_TRACE(k.open_command);
    const u32 handle = surround_decoder(k.open_command, k.mapping_at);
    for (u32 i = 0; i < packets.size(); i++) {
      const Call c = decode(handle, 5, packets[i]);
      ASSERT_EQ(c.result, 0u);
      EXPECT_EQ(c.u32_at(4), 960u);
      ASSERT_EQ(std::memcmp(out_pcm(960 * 6).data(), reference.data() + i * 960 * 6, 960 * 6 * 2), 0) << i;
    }
  }
}

TEST_F(HwopusServiceTest, BitZeroOfTheLaterCommandsResetsTheDecoderFirst) {
  const std::vector<OpusPacket> packets = opus_encode_tone(4, 480, 2);
  const std::vector<i16> continuous = opus_decode_all(packets, 2);
  const std::vector<i16> fresh = opus_decode_all({packets[2]}, 2);
  // Guards the test itself: if the third packet decoded alike with and without the first two, the
  // checks below could not tell a reset from none.
  ASSERT_NE(std::memcmp(continuous.data() + 2 * 480 * 2, fresh.data(), 480 * 4), 0);
  for (u32 command : {6u, 7u, 8u, 9u}) {
    SCOPED_TRACE(command);
    const u32 kept = decoder(48000, 2);
    const u32 reset = decoder(48000, 2);
    // Both decoders get the same two packets first, so the flag on the third is the only
    // difference between them.
    for (u32 i = 0; i < 2; i++) {
      decode(kept, 0, packets[i]);
      decode(reset, 0, packets[i]);
    }
    decode(kept, command, packets[2], 0);
    // Two stereo packets of 480 samples come before this one, so its values start at 2 * 480 * 2 =
    // 1920. They take 480 * 4 = 1920 bytes.
    EXPECT_EQ(std::memcmp(out_pcm(480 * 2).data(), continuous.data() + 2 * 480 * 2, 480 * 4), 0);
    decode(reset, command, packets[2], 1);
    EXPECT_EQ(std::memcmp(out_pcm(480 * 2).data(), fresh.data(), 480 * 4), 0);
  }
  // Bit 0 means nothing to the earlier commands.
  const u32 plain = decoder(48000, 2);
  decode(plain, 0, packets[0]);
  // This is command 4 with the flag set. The output must still continue from the first packet, so
  // it is compared with the continuous decode from value 480 * 2 = 960.
  decode(plain, 1 + 3, packets[1], 1);
  EXPECT_EQ(std::memcmp(out_pcm(480 * 2).data(), continuous.data() + 480 * 2, 480 * 4), 0);
}

TEST_F(HwopusServiceTest, BadPacketsAndBuffersAnswer532591) {
  const std::vector<OpusPacket> packets = opus_encode_tone(1, 960, 2);
  const OpusPacket& p = packets[0];
  const u32 handle = decoder(48000, 2);
  const u64 size = put_record(p, static_cast<u32>(p.size()));
  struct Case {
    const char* name;
    u32 length_field;
    u64 in_address, in_size, out_address, out_size;
    u32 result;
  };
  // The wrapping length is chosen so that 0xFFFFFFF9 + 8 is 1 in 32 bits, which would pass a size
  // check made at that width. The small PCM buffer holds 959 stereo samples, one fewer than the
  // packet gives, so the limit is tested at its edge.
  const Case cases[] = {
      {"a length past the record", static_cast<u32>(p.size()) + 1, record_address, size, pcm_out, pcm_room,
       hwopus_result_bad_packet},
      {"a length that wraps", 0xFFFFFFF9u, record_address, size, pcm_out, pcm_room, hwopus_result_bad_packet},
      {"the record past the guest space", static_cast<u32>(p.size()), guest_space_size - 4, 64, pcm_out, pcm_room,
       hwopus_result_bad_packet},
      {"the record unmapped", static_cast<u32>(p.size()), unmapped_address, size, pcm_out, pcm_room,
       hwopus_result_bad_packet},
      {"the PCM buffer unmapped", static_cast<u32>(p.size()), record_address, size, unmapped_address, pcm_room,
       hwopus_result_bad_packet},
      {"the PCM buffer past the guest space", static_cast<u32>(p.size()), record_address, size,
       guest_space_size - 0x100, pcm_room, hwopus_result_bad_packet},
      {"a PCM buffer too small for the packet", static_cast<u32>(p.size()), record_address, size, pcm_out,
       959 * 4, hwopus_result_bad_packet},
      {"no PCM buffer", static_cast<u32>(p.size()), record_address, size, 0, 0, hwopus_result_bad_packet},
      {"a good request", static_cast<u32>(p.size()), record_address, size, pcm_out, pcm_room, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, because the one before left its own length field in the record.
    // The handle is shared and the good request comes last, so it also shows that the refusals
    // left the decoder usable.
    put_record(p, c.length_field);
    const Call r = call(handle, 0, {}, {c.in_address, c.in_size, c.out_address, c.out_size});
    // The kernel call itself succeeds in each case; a refusal shows only in the service's result,
    // with no answer data.
    EXPECT_EQ(r.x0, 0u);
    EXPECT_EQ(r.result, c.result);
    if (c.result) {
      EXPECT_TRUE(r.data.empty());
    }
  }
  {
    SCOPED_TRACE("no record, or one shorter than its header: nothing consumed");
    // Seven bytes is one short of the header. Neither size is an error: the answer keeps the 16
    // bytes of command 4, with zero consumed and zero samples.
    for (u64 in_size : {0ull, 7ull}) {
      const Call r = call(handle, 4, {}, {.in_address = in_size ? record_address : 0, .in_size = in_size,
                                          .out_address = pcm_out, .out_size = pcm_room});
      EXPECT_EQ(r.result, 0u);
      EXPECT_EQ(r.data.size(), 16u);
      EXPECT_EQ(r.u32_at(0), 0u);
      EXPECT_EQ(r.u32_at(4), 0u);
    }
  }
}

TEST_F(HwopusServiceTest, WithoutADecoderTheGameGetsSilenceOfThePacketsLength) {
  const u32 handle = decoder(48000, 3);  // libopus has no three-channel single stream
  // The first byte alone tells the length, 20 ms, so the silence can be measured although the
  // other two bytes are no real audio.
  const OpusPacket celt_20ms = {0xFC, 0x01, 0x02};
  const Call c = decode(handle, 0, celt_20ms);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(c.u32_at(0), 11u);
  EXPECT_EQ(c.u32_at(4), 960u);
  // 960 samples of three channels at two bytes each make 5760 zero bytes; the next byte must keep
  // its mark.
  for (u32 i = 0; i < 960 * 3 * 2; i++) ASSERT_EQ(guest(pcm_out)[i], 0) << i;
  EXPECT_EQ(guest(pcm_out)[960 * 3 * 2], 0x5A);
  // Cut at the buffer's size.
  const Call short_buffer = decode(handle, 0, celt_20ms, 0, 100);
  EXPECT_EQ(short_buffer.u32_at(4), 960u);
  EXPECT_EQ(guest(pcm_out)[99], 0);
  EXPECT_EQ(guest(pcm_out)[100], 0x5A);
  EXPECT_EQ(decode(handle, 0, celt_20ms, 0, 0).u32_at(4), 960u);
  // Silence is still written through the output buffer, so an unmapped one is refused as it is
  // with a decoder. The record is the one left by the decode above: 8 + 3 = 11 bytes.
  EXPECT_EQ(call(handle, 0, {}, {.in_address = record_address, .in_size = 11, .out_address = unmapped_address,
                                 .out_size = 64})
                .result,
            hwopus_result_bad_packet);
  // A 16 kHz decoder that could not be made counts at its own rate.
  const Call at16k = decode(decoder(16000, 5), 0, celt_20ms);
  EXPECT_EQ(at16k.u32_at(4), 320u);
}

TEST_F(HwopusServiceTest, TheServiceAnswersWorkSizesAndAnEmptyParameterGivesAStereoDecoder) {
  const u32 service = open(hwopus_open_service);
  for (u32 command : {1u, 3u, 5u, 7u, 8u, 9u}) EXPECT_EQ(call(service, command).u32_at(0), 0x10000u) << command;
  EXPECT_TRUE(call(service, 10).data.empty());
  // No parameter, one a byte short of its four words, and one that cannot be read: all three fall
  // back to the defaults instead of failing.
  for (const Buffers& b : {Buffers{}, Buffers{.in_address = record_address, .in_size = 15},
                           Buffers{.in_address = unmapped_address, .in_size = 64}}) {
    const u32 handle = call(service, 2, {}, b).object;
    ASSERT_NE(handle, 0u);
    // The decoder's settings are read from the object's state, since a handle alone does not show
    // which kind was made.
    const auto* d = static_cast<HwopusDecoder*>(object_of(handle)->state);
    EXPECT_NE(d->decoder, nullptr);
    EXPECT_EQ(d->multistream, 0);
    EXPECT_EQ(d->channels, 2);
    EXPECT_EQ(d->sample_rate, 48000);
  }
  const u32 handle = decoder(48000, 2);
  for (u32 command : {1u, 3u, 10u, 11u}) {
    const Call c = call(handle, command);
    EXPECT_EQ(c.result, 0u);
    EXPECT_TRUE(c.data.empty()) << command;
  }
}

TEST_F(HwopusServiceTest, TheFirstDecodeWithSamplesEndsTheTitlesMusic) {
  code_module_program_id = audio_music_title;
  const std::vector<u8> file = music_test_file(5);
  audio_music_queue("/audio/menu.opus", file.data(), file.size());
  std::vector<float> block(480, 0.0f);
  // Eight blocks reach sample 1920 of a half-second stream. That is past the fade-in and far from
  // the end, so the silence checked later cannot come from the music running out.
  for (int i = 0; i < 8; i++) audio_music_mix(block.data(), 240);
  float loudest = 0;
  for (float v : block) loudest = std::max(loudest, std::fabs(v));
  EXPECT_GT(loudest, 0.01f);

  const std::vector<OpusPacket> packets = opus_encode_tone(1, 960, 2);
  ASSERT_EQ(decode(decoder(48000, 2), 0, packets[0]).result, 0u);
  block.assign(480, 0.0f);
  // A return of 0 and an untouched block show that the decode stopped the stream.
  EXPECT_EQ(audio_music_mix(block.data(), 240), 0);
  for (float v : block) ASSERT_EQ(v, 0.0f);
}

// The game's float mode: flush-to-zero, denormals-are-zero and rounding up.
constexpr u32 guest_mxcsr = 0x1F80 | 0x8000 | 0x0040 | 0x4000;

TEST_F(HwopusServiceTest, TheGamesFloatModeChangesNoByteAndIsLeftAsFound) {
  const std::vector<OpusPacket> packets = opus_encode_tone(6, 960, 2, 64000);
  // Quiet samples make subnormal intermediates likely.
  std::vector<u8> quiet_pcm(240 * 4);
  for (u32 i = 0; i < 240 * 2; i++) {
    const i16 s = static_cast<i16>((i % 7) - 3);
    std::memcpy(quiet_pcm.data() + 2 * i, &s, 2);
  }
  std::memcpy(guest(data_address + 0x20000), quiet_pcm.data(), quiet_pcm.size());

  // Plays one buffer through audout and decodes all packets with the given mode set around the
  // calls under test. Each run opens new objects, so both start from the same state and only the
  // mode differs.
  auto run = [&](u32 mxcsr, std::vector<u8>* opus_bytes, std::vector<float>* audout_block) {
    const u32 handle = decoder(48000, 2);
    const u32 out = call(open(audout_open_service), 1, words({0, 2})).object;
    const u64 rec[4] = {0, data_address + 0x20000, quiet_pcm.size(), quiet_pcm.size()};
    std::memcpy(guest(data_address + 0x30000), rec, sizeof rec);
    call(out, 3, u64_arg(1), {.in_address = data_address + 0x30000, .in_size = 32});
    u32 volume_bits;
    const float volume = 0.3f;
    std::memcpy(&volume_bits, &volume, 4);
    call(out, 12, words({volume_bits}));
    call(out, 1);
    // 240 samples at 48 kHz last 5 ms, so by now the whole buffer is due.
    advance_ms(5);
    for (const OpusPacket& p : packets) {
      const u64 size = put_record(p, static_cast<u32>(p.size()));
      // The mode belongs to the thread, so it is set just before the call and read straight after.
      // The default returns before the checks, which keeps test code out of the game's rounding.
      _mm_setcsr(mxcsr);
      const Call c = call(handle, 0, {}, {record_address, size, pcm_out, pcm_room});
      const u32 after = _mm_getcsr();
      _mm_setcsr(audio_default_mxcsr);
      EXPECT_EQ(after, mxcsr);
      ASSERT_EQ(c.result, 0u);
      opus_bytes->insert(opus_bytes->end(), guest(pcm_out), guest(pcm_out) + 960 * 4);
    }
    // played() still holds the output of the earlier run, so only what is added after this point
    // belongs to this one.
    const size_t before = played().size();
    _mm_setcsr(mxcsr);
    call(out, 5, {}, {.out_address = pcm_out, .out_size = 8});  // plays what is due
    const u32 after = _mm_getcsr();
    _mm_setcsr(audio_default_mxcsr);
    EXPECT_EQ(after, mxcsr);
    const std::vector<float> all = played();
    audout_block->assign(all.begin() + static_cast<long>(before), all.end());
  };
  std::vector<u8> default_bytes, guest_bytes;
  std::vector<float> default_block, guest_block;
  run(audio_default_mxcsr, &default_bytes, &default_block);
  run(guest_mxcsr, &guest_bytes, &guest_block);
  ASSERT_EQ(default_bytes.size(), guest_bytes.size());
  EXPECT_EQ(std::memcmp(default_bytes.data(), guest_bytes.data(), default_bytes.size()), 0);
  ASSERT_EQ(default_block.size(), 480u);
  // Comparing bytes is stricter than comparing floats: it would also catch a zero that changed its
  // sign.
  EXPECT_EQ(std::memcmp(default_block.data(), guest_block.data(), 480 * sizeof(float)), 0);
}

}  // namespace
