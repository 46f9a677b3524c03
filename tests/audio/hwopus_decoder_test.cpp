// The packet length rule against libopus's own, and what a decoder is made
// from: the defaults, the multistream parameter and its bounds.
#include <gtest/gtest.h>

#include <opus.h>

#include <cstring>
#include <vector>

#include "audio/hwopus.h"
#include "opus_fixture.h"

namespace {

// Sweeps packet headers through hwopus_packet_samples and libopus side by side, then builds
// decoders from a table of requests and reads back the fields they ended up with. The two tests
// share no state. In the second, Parameter lays out the bytes that hwopus_decoder_init reads, and
// hwopus_decoder_destroy closes each round, including those where no decoder was made.
TEST(HwopusPacketSamples, AgreesWithLibopusWhereverItTakesThePacket) {
  const u32 rates[] = {8000, 12000, 16000, 24000, 48000};
  int compared = 0;
  for (u32 rate : rates) {
    for (u32 toc = 0; toc < 256; toc++) {
      for (u32 count = 0; count < 256; count++) {
        const u8 packet[2] = {static_cast<u8>(toc), static_cast<u8>(count)};
        for (u32 length = 1; length <= 2; length++) {
          const int reference = opus_packet_get_nb_samples(packet, static_cast<opus_int32>(length),
                                                           static_cast<opus_int32>(rate));
          // A negative answer is a libopus error code, which an unsigned sample count cannot
          // match, so refused packets are not compared.
          if (reference < 0) continue;
          ASSERT_EQ(hwopus_packet_samples(packet, length, rate), static_cast<u32>(reference))
              << "toc " << toc << " count byte " << count << " length " << length << " rate " << rate;
          compared++;
        }
        if ((toc & 3) != 3) break;  // the second byte only counts for code 3
      }
    }
  }
  // Codes 0 to 2 give at most 192 * 2 * 5 = 1920 comparisons, so passing 5000 shows that code 3
  // packets with a count byte were compared too.
  EXPECT_GT(compared, 5000);
  const u8 celt_20ms[] = {0xFC};
  EXPECT_EQ(hwopus_packet_samples(celt_20ms, 1, 48000), 960u);
  EXPECT_EQ(hwopus_packet_samples(celt_20ms, 0, 48000), 0u);
  const u8 code3_alone[] = {0x03};
  EXPECT_EQ(hwopus_packet_samples(code3_alone, 1, 48000), 0u);
}

struct Parameter {
  std::vector<u8> bytes;
  Parameter(u32 rate, u32 channels, u32 streams, u32 coupled, const std::vector<u8>& mapping, u32 mapping_at) {
    // mapping_at must be at least 16, or the copy of the four words would run past the buffer. At
    // 24, bytes 16 to 23 stay zero and six mapping bytes make 30 in all.
    bytes.assign(mapping_at, 0);
    const u32 words[4] = {rate, channels, streams, coupled};
    std::memcpy(bytes.data(), words, 16);
    bytes.insert(bytes.end(), mapping.begin(), mapping.end());
  }
};

TEST(HwopusDecoderInit, MakesWhatTheRequestAsksAndRefusesParametersOutOfBounds) {
  const std::vector<u8> surround(opus_surround_mapping, opus_surround_mapping + 6);
  struct Case {
    const char* name;
    u32 rate, channels;
    std::vector<u8> parameter;  // empty: single stream
    bool at_24;
    bool made;
    i32 rate_out, channels_out, multistream;
  };
  // The output fields are checked even where no decoder is made. A rate of 0 becomes 48000 in the
  // single-stream form but stays 0 in a parameter. The cut mapping gives 16 + 3 = 19 bytes where
  // six channels need 22.
  const Case cases[] = {
      {"defaults", 0, 0, {}, false, true, 48000, 2, 0},
      {"mono at 16 kHz", 16000, 1, {}, false, true, 16000, 1, 0},
      {"a rate libopus does not know", 44100, 2, {}, false, false, 44100, 2, 0},
      {"six channels single-stream", 48000, 6, {}, false, false, 48000, 6, 0},
      {"six channels, mapping at 16", 0, 0, Parameter(48000, 6, 4, 2, surround, 16).bytes, false, true, 48000, 6, 1},
      {"six channels, mapping at 24", 0, 0, Parameter(48000, 6, 4, 2, surround, 24).bytes, true, true, 48000, 6, 1},
      {"the mapping cut short", 0, 0, Parameter(48000, 6, 4, 2, {0, 4, 1}, 16).bytes, false, false, 48000, 6, 1},
      {"no channels reads as two", 0, 0, Parameter(48000, 0, 1, 1, {0, 1}, 16).bytes, false, true, 48000, 2, 1},
      {"256 channels", 0, 0, Parameter(48000, 256, 1, 0, std::vector<u8>(256, 0), 16).bytes, false, false, 48000,
       256, 1},
      {"a rate of 0 stays 0", 0, 0, Parameter(0, 2, 1, 1, {0, 1}, 16).bytes, false, false, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HwopusDecoder d;
    hwopus_decoder_init(&d, c.rate, c.channels, c.parameter.empty() ? nullptr : c.parameter.data(),
                        c.parameter.size(), c.at_24);
    EXPECT_EQ(d.decoder != nullptr, c.made);
    EXPECT_EQ(d.sample_rate, c.rate_out);
    EXPECT_EQ(d.channels, c.channels_out);
    EXPECT_EQ(d.multistream, c.multistream);
    hwopus_decoder_destroy(&d);
    EXPECT_EQ(d.decoder, nullptr);
  }
}

}  // namespace
