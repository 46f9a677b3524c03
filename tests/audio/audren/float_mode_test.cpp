// The update mixes in the default float mode whatever mode the guest thread
// runs in, and gives the thread its own mode back.
#include <xmmintrin.h>

#include <cmath>

#include "audren_fixture.h"

namespace {

// Checks that the bits of the mixed output do not depend on the SSE control register (MXCSR) of
// the calling thread. render() plays a fixed scene through whole updates under a given mode and
// gathers the output, so two modes can be compared bit for bit. The second test calls audren_mix
// without the update around it, to show that the same scene does react to the mode. Both tests
// need a scene that produces subnormal numbers.
constexpr u32 flush_to_zero = 0x8000;
constexpr u32 denormals_are_zero = 0x0040;
constexpr u32 round_up = 0x4000;
constexpr u32 guest_mode = audio_default_mxcsr | flush_to_zero | denormals_are_zero | round_up;

class AudrenFloatMode : public AudrenTest {
 protected:
  // Resampling, tiny volumes and a decaying filter: results that round and
  // run into subnormal numbers.
  UpdateScene scene() {
    std::vector<i16> pcm(2000);
    for (u32 i = 0; i < pcm.size(); i++) pcm[i] = static_cast<i16>(std::lround(9000 * std::sin(i * 0.37)));
    pcm[1500] = 30000;
    put(data_address, pcm);
    UpdateScene s;
    AudrenVoiceRecord quiet = voice_record(0, audren_format_pcm16, 31000, 1);
    quiet.is_new = 1;
    quiet.volume = 2e-38f;
    quiet.pitch = 1.1f;
    // A sample of 9000 is about 0.275 of full scale; at volume 2e-38 that gives 5.5e-39, below the
    // smallest normal float of about 1.18e-38.
    quiet.slots[0] = wave_slot(data_address, 4000, 0, 2000);
    AudrenVoiceRecord filtered = voice_record(1, audren_format_pcm16, 44100, 1);
    filtered.is_new = 1;
    filtered.slots[0] = wave_slot(data_address, 4000, 1400, 1600);
    filtered.biquads[0].enable = 1;
    // The fourth value feeds back 16000 / 16384, about 0.977 of the previous output, so a peak
    // dies away gradually.
    const i16 q[5] = {16384, 0, 0, 16000, 0};
    std::memcpy(filtered.biquads[0].coefficients, q, sizeof q);
    filtered.destination_mix_id = 1;
    s.voices = {quiet, filtered};
    AudrenMixRecord sub = mix_record(1, 2, 0, 1e-30f);
    sub.matrix[0][0] = 0.3f;
    sub.matrix[1][1] = 0.7f;
    s.mixes = {mix_record(0, 2, 0xFFFFFFFF, 0.9f), sub};
    return s;
  }
  std::vector<float> render(u32 mode, u32 updates) {
    // Starting from a new mixer gives both renders the same state; leftover playback would make
    // the outputs differ for another reason.
    audren_mixer_free(&renderer);
    caught_blocks.clear();
    start();
    UpdateScene s = scene();
    std::vector<float> out;
    for (u32 i = 0; i < updates; i++) {
      const u32 saved = _mm_getcsr();
      // The mode covers the update alone and is put back before any test macro runs, so the test's
      // own arithmetic never sees it.
      _mm_setcsr(mode);
      const u32 result = step(s);
      const u32 after = _mm_getcsr();
      _mm_setcsr(saved);
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(after, mode);
      // From the second update on the voices are neither new nor given fresh slots, so playback
      // carries on instead of starting over.
      s.voices[0].is_new = s.voices[1].is_new = 0;
      s.voices[0].slots[0].already_sent = s.voices[1].slots[0].already_sent = 1;
    }
    for (const CaughtBlock& b : caught_blocks) out.insert(out.end(), b.frames.begin(), b.frames.end());
    return out;
  }
};

TEST_F(AudrenFloatMode, AGuestModeGivesTheDefaultModesBits) {
  const std::vector<float> plain = render(audio_default_mxcsr, 6);
  u32 subnormal = 0;
  for (float v : plain) subnormal += std::fpclassify(v) == FP_SUBNORMAL;
  ASSERT_GT(subnormal, 1000u) << "the scene must reach subnormal numbers";
  const std::vector<float> guest = render(guest_mode, 6);
  ASSERT_EQ(guest.size(), plain.size());
  // Comparing bytes also catches a changed sign of zero, which comparing floats would miss.
  EXPECT_EQ(std::memcmp(guest.data(), plain.data(), plain.size() * sizeof(float)), 0);
}

TEST_F(AudrenFloatMode, WithoutTheScopeTheGuestModeWouldShowInTheMix) {
  // The same quantum through audren_mix directly, under the guest's mode.
  const std::vector<u8> bytes = scene().bytes();
  const AudrenUpdateHeader h = audren_load<AudrenUpdateHeader>(bytes.data());
  // The voices follow the 64-byte header and the mixes follow the voices, because scene() adds no
  // records of other kinds.
  const u8* voices = bytes.data() + 64;
  const u8* mixes = voices + h.voice_size;
  std::vector<u8> statuses(32);
  float blocks[2][480];
  for (u32 i = 0; i < 2; i++) {
    audren_mixer_free(&renderer);
    start();
    audren_mixer_begin(&renderer, 1);
    const u32 saved = _mm_getcsr();
    _mm_setcsr(i ? guest_mode : audio_default_mxcsr);
    audren_mix(&renderer, voices, 2, audren_voice_stride, nullptr, 0, mixes, h.mix_size, nullptr, 0,
               statuses.data(), blocks[i]);
    _mm_setcsr(saved);
  }
  // If the two blocks were equal, the test above would pass even with the mode left alone.
  EXPECT_NE(std::memcmp(blocks[0], blocks[1], sizeof blocks[0]), 0);
}

}  // namespace
