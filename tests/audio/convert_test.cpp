// The game's PCM16 into stereo float, on mapped guest memory, with sox's
// remix as the reference for the down-mix; ranges that are not there give
// silence.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/output.h"
#include "core/memory_fixture.h"
#include "support/sox_reference.h"

namespace {

constexpr u64 pcm_base = 0x10000000;

class AudoutConvertTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // The mapping ends at pcm_base + 0x10000, and the silence cases below count on nothing being
    // mapped after it.
    ASSERT_EQ(mem_map(pcm_base, 0x10000, mem_state_normal, mem_perm_rw), 0);
  }
  // Copies bytes rather than storing i16 values, so the address may be odd.
  static void put(const std::vector<i16>& samples, u64 address = pcm_base) {
    std::memcpy(mem_host_pointer(address), samples.data(), samples.size() * 2);
  }
};

TEST_F(AudoutConvertTest, MixesDownAsSoxRemixDoes) {
  struct Case {
    const char* name;
    u32 channels;
    std::vector<std::string> remix;
  };
  // sox counts channels from 1: for six channels the left side is channel 1 plus 0.7071 of
  // channels 3 and 5 plus half of channel 4. The largest sum is 9000 * 2.9142, about 26228, below
  // 32768.
  const Case cases[] = {
      {"six channels", 6, {"remix", "1,3v0.70710677,5v0.70710677,4v0.5", "2,3v0.70710677,6v0.70710677,4v0.5"}},
      {"three channels keep the first two", 3, {"remix", "1", "2"}},
      {"four channels keep the first two", 4, {"remix", "1", "2"}},
      {"stereo", 2, {"remix", "1", "2"}},
      {"mono goes to both sides", 1, {"remix", "1", "1"}},
  };
  // A fixed seed gives the same samples on each run, so a failing index can be reproduced.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> level(-9000, 9000);  // sums stay inside full scale
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr u32 frames = 240;
    std::vector<i16> pcm(frames * c.channels);
    for (i16& s : pcm) s = static_cast<i16>(level(random));
    put(pcm);
    std::vector<float> out(frames * 2);
    ASSERT_EQ(audout_convert_pcm16(pcm_base, frames, c.channels, 1.0f, out.data()), 1);

    std::vector<float> sox_in(pcm.size());
    // Dividing by 32768 gives sox the same full scale that the converter uses.
    for (size_t i = 0; i < pcm.size(); i++) sox_in[i] = pcm[i] / 32768.0f;
    const std::vector<float> reference = sox_process(sox_in, c.channels, 2, c.remix);
    // Checked before the loop, which indexes the reference by the output's size.
    ASSERT_EQ(reference.size(), out.size()) << "sox failed";
    // The tolerance covers float rounding only; one PCM16 step is about 3.05e-5, some fifteen
    // times larger.
    for (size_t i = 0; i < out.size(); i++) ASSERT_NEAR(out[i], reference[i], 2e-6) << i;
  }
}

TEST_F(AudoutConvertTest, CentreAloneGivesBothSidesAtMinus3dBTimesTheVolume) {
  std::vector<i16> pcm(6 * 10, 0);
  // The third sample of each frame is the centre, the only channel with sound. Each side gets
  // 0.70710677 * 0.99997 * 0.5, about 0.35354.
  for (u32 f = 0; f < 10; f++) pcm[6 * f + 2] = 32767;
  put(pcm);
  std::vector<float> out(20);
  ASSERT_EQ(audout_convert_pcm16(pcm_base, 10, 6, 0.5f, out.data()), 1);
  for (float v : out) EXPECT_FLOAT_EQ(v, 0.70710677f * (32767.0f / 32768.0f) * 0.5f);
}

TEST_F(AudoutConvertTest, ReadsUnalignedSamplesAndTreatsANonFiniteVolumeAsZero) {
  const std::vector<i16> pcm = {1000, -2000, 3000, -4000};
  // From an odd address each sample has to be read bytewise or by an unaligned load.
  put(pcm, pcm_base + 1);
  std::vector<float> out(4);
  ASSERT_EQ(audout_convert_pcm16(pcm_base + 1, 2, 2, 2.0f, out.data()), 1);
  EXPECT_FLOAT_EQ(out[0], 2000.0f / 32768.0f);
  EXPECT_FLOAT_EQ(out[3], -8000.0f / 32768.0f);
  // A NaN volume still counts as a successful conversion and returns 1, but the output is zero.
  ASSERT_EQ(audout_convert_pcm16(pcm_base + 1, 2, 2, std::nanf(""), out.data()), 1);
  for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST_F(AudoutConvertTest, RangesThatAreNotThereGiveSilence) {
  put(std::vector<i16>(480, 1234));
  struct Case {
    const char* name;
    u64 address;
    u32 frames;
    u32 channels;
    i32 result;
    bool cleared;  // bad counts leave the output alone
  };
  // Ten stereo frames take 40 bytes. Running off the mapping leaves only 20 of them readable, and
  // from ~0ull - 4 the end wraps round to 35, so the check must not trust a plain address plus
  // size.
  const Case cases[] = {
      {"address 0", 0, 10, 2, 0, true},
      {"crossing 128 GiB", guest_space_size - 8, 10, 2, 0, true},
      {"at 128 GiB", guest_space_size, 10, 2, 0, true},
      {"far past the guest space", ~0ull - 4, 10, 2, 0, true},
      {"unmapped", pcm_base + 0x20000, 10, 2, 0, true},
      {"running off the mapping", pcm_base + 0x10000 - 20, 10, 2, 0, true},
      {"more than 240 frames", pcm_base, 241, 2, 0, false},
      {"no channels", pcm_base, 10, 0, 0, false},
      {"seven channels", pcm_base, 10, 7, 0, false},
      {"mapped", pcm_base, 10, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // There is room for 241 frames, one above the limit. The fill of -5 cannot come from these
    // samples, so it tells untouched output from cleared output.
    std::vector<float> out(2 * 241, -5.0f);
    EXPECT_EQ(audout_convert_pcm16(c.address, c.frames, c.channels, 1.0f, out.data()), c.result);
    if (c.result == 1) {
      EXPECT_FLOAT_EQ(out[0], 1234.0f / 32768.0f);
    } else if (c.cleared) {
      for (u32 i = 0; i < c.frames * 2; i++) ASSERT_EQ(out[i], 0.0f) << i;
    } else {
      for (float v : out) ASSERT_EQ(v, -5.0f);
    }
  }
}

TEST_F(AudoutConvertTest, RangeCheckWantsEveryPermissionOverTheWholeRange) {
  // A read-only page directly behind the writable mapping makes 0x11000 bytes span both: readable
  // throughout, but not writable throughout.
  ASSERT_EQ(mem_map(pcm_base + 0x10000, 0x1000, mem_state_normal, mem_perm_r), 0);
  EXPECT_TRUE(audio_guest_range_mapped(pcm_base, 0x11000, audio_perm_r));
  EXPECT_FALSE(audio_guest_range_mapped(pcm_base, 0x11000, audio_perm_rw));
  EXPECT_TRUE(audio_guest_range_mapped(pcm_base, 0x10000, audio_perm_rw));
  // One byte past the second mapping is enough to refuse the range.
  EXPECT_FALSE(audio_guest_range_mapped(pcm_base, 0x11001, audio_perm_r));
  EXPECT_TRUE(audio_guest_range_mapped(pcm_base + 5, 0, audio_perm_rw));
  // An empty range is accepted at a mapped address, but address 0 is refused even when empty.
  EXPECT_FALSE(audio_guest_range_mapped(0, 0, audio_perm_r));
  EXPECT_FALSE(audio_guest_range_mapped(pcm_base, ~0ull, audio_perm_r));
}

}  // namespace
