// Mixes folded in dependency order, and the final mix's down-mix to stereo.
#include <cmath>
#include <limits>
#include <random>

#include "audren_fixture.h"
#include "support/sox_reference.h"

namespace {

// Plays whole updates and checks the stereo block that comes out. Each case lets a PCM16 voice
// fill the buffers of one mix with known levels, then varies the mixes, sinks or effects behind
// it. The expected output comes from SoX's remix for the six-channel down-mix and from hand-worked
// products elsewhere. play() starts a new mixer each time, so cases do not inherit voices, and the
// first updates see the voice as new.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
// The destination of the final mix, which feeds no other mix. The log prints it as 4294967295.
constexpr u32 none = 0xFFFFFFFF;

class AudrenMix : public AudrenTest {
 protected:
  // A voice of `channels` PCM16 channels whose channel c reaches buffer c of
  // mix `destination` at gain 1.
  void add_voice(UpdateScene& s, u32 id, u32 channels, u64 address, u32 samples, u32 destination) {
    AudrenVoiceRecord v = voice_record(id, audren_format_pcm16, 48000, channels);
    v.is_new = 1;
    v.destination_mix_id = destination;
    // The size is in bytes and the range in samples per channel: 240 samples of 6 channels take
    // 2880 bytes.
    v.slots[0] = wave_slot(address, samples * channels * 2, 0, samples);
    for (u32 c = 0; c < channels; c++) {
      AudrenChannelResource r{};
      r.in_use = 1;
      r.volumes[c] = 1.0f;
      // The id is the index the resource is about to get, so each channel has a resource of its
      // own, also when several voices are added. For a stereo voice, channel 0 gets gain 1 to
      // buffer 0 alone and channel 1 to buffer 1 alone.
      v.channel_resource_ids[c] = static_cast<u32>(s.resources.size());
      s.resources.push_back(r);
    }
    s.voices.push_back(v);
  }
  std::vector<float> play(const UpdateScene& s) {
    // Without a new mixer the voice would continue from the previous case's position and the mix
    // states would carry over.
    audren_mixer_free(&renderer);
    start();
    EXPECT_EQ(update(s), 0u);
    // If no block was caught, silence of the usual size keeps the callers' indexing valid, and the
    // comparison fails instead of the process.
    return caught_blocks.empty() ? std::vector<float>(480) : last_block().frames;
  }
};

// SoX counts channels from 1, hence the + 1. The straight map gives inputs 1, 3, 4 and 5 for the
// left and 2, 3, 4 and 6 for the right, with centre and LFE in both.
std::vector<std::string> remix(const float c[4], const u8 map[6]) {
  // Output 1: front left, centre, LFE, back left; output 2 the same on the right.
  auto ch = [&](u32 i) { return std::to_string(map[i] + 1); };
  return {"remix",
          ch(0) + "v" + sox_number(c[0]) + "," + ch(2) + "v" + sox_number(c[1]) + "," + ch(3) + "v" +
              sox_number(c[2]) + "," + ch(4) + "v" + sox_number(c[3]),
          ch(1) + "v" + sox_number(c[0]) + "," + ch(2) + "v" + sox_number(c[1]) + "," + ch(3) + "v" +
              sox_number(c[2]) + "," + ch(5) + "v" + sox_number(c[3])};
}

TEST_F(AudrenMix, SixBuffersDownMixAsSoxRemixes) {
  std::mt19937 rng(3);
  // Peaks of 6000 keep the sum below full scale: 0.183 * (1 + 0.707 + 0.5 + 0.707) is about 0.53,
  // so clipping cannot affect the comparison.
  std::uniform_int_distribution<int> d(-6000, 6000);
  std::vector<i16> pcm(240 * 6);
  std::vector<float> in(pcm.size());
  for (size_t i = 0; i < pcm.size(); i++) {
    pcm[i] = static_cast<i16>(d(rng));
    in[i] = pcm[i] / 32768.0f;
  }
  put(data_address, pcm);
  const float defaults[4] = {1.0f, 0.70710677f, 0.5f, 0.70710677f};
  const float own[4] = {0.5f, 0.25f, 0.125f, 1.0f};
  const u8 straight[6] = {0, 1, 2, 3, 4, 5};
  const u8 swapped[6] = {1, 0, 2, 3, 5, 4};
  struct Case {
    const char* name;
    std::vector<AudrenSinkRecord> sinks;
    const float* coefficients;
    const u8* map;
  };
  AudrenSinkRecord own_sink = device_sink(6, {0, 1, 2, 3, 4, 5});
  own_sink.own_coefficients = 1;
  std::memcpy(own_sink.coefficients, own, sizeof own);
  AudrenSinkRecord other = own_sink;
  // This sink and the two after it would give the own-coefficient result if chosen, so picking one
  // of them by mistake fails the comparison.
  other.type = 2;
  AudrenSinkRecord off = own_sink;
  off.in_use = 0;
  AudrenSinkRecord seven = own_sink;
  seven.channel_count = 7;
  // In the last case three unusable sinks come before the usable one, and a second usable sink
  // follows it. Taking any but the fourth changes the coefficients or the map.
  const Case cases[] = {
      {"no sink", {}, defaults, straight},
      {"a device sink", {device_sink(6, {0, 1, 2, 3, 4, 5})}, defaults, straight},
      {"its own coefficients", {own_sink}, own, straight},
      {"its own input map", {device_sink(6, {1, 0, 2, 3, 5, 4})}, defaults, swapped},
      {"the first usable device sink", {other, off, seven, device_sink(6, {1, 0, 2, 3, 5, 4}), own_sink}, defaults,
       swapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScene s;
    add_voice(s, 0, 6, data_address, 240, 0);
    s.mixes = {mix_record(0, 6, none)};
    s.sinks = c.sinks;  // the parameter's sink count is 0: the records still count
    const std::vector<float> got = play(s);
    const std::vector<float> want = sox_process(in, 6, 2, remix(c.coefficients, c.map));
    ASSERT_EQ(want.size(), 480u) << "sox failed";
    for (u32 i = 0; i < 480; i++) ASSERT_NEAR(got[i], want[i], 1e-5) << i;
  }
}

TEST_F(AudrenMix, DownMixCases) {
  // Buffer b of the final mix holds (b + 1) / 64 throughout.
  auto level = [](u32 b) { return (b + 1) / 64.0f; };
  AudrenSinkRecord nan_sink = device_sink(6, {0, 1, 2, 3, 4, 5});
  nan_sink.own_coefficients = 1;
  // The NaN front gain must drop out alone: only the centre at 1.0 is left, so both sides carry
  // buffer 2.
  const float c4[4] = {nan_f, 1.0f, 0.0f, 0.0f};
  std::memcpy(nan_sink.coefficients, c4, sizeof c4);
  struct Case {
    const char* name;
    u32 final_buffers;
    float final_volume;
    std::vector<AudrenSinkRecord> sinks;
    float left, right;
  };
  // A volume of 40 is limited to 16, giving 16/64 = 0.25 on the left and 0.5 on the right, both
  // short of full scale.
  const Case cases[] = {
      {"stereo sink on buffers 4 and 5", 6, 1.0f, {device_sink(2, {4, 5})}, level(4), level(5)},
      {"mono sink", 6, 1.0f, {device_sink(1, {2})}, level(2), level(2)},
      {"three channels use the first two", 6, 1.0f, {device_sink(3, {3, 1, 0})}, level(3), level(1)},
      {"an input past the buffers reads buffer 0", 6, 1.0f, {device_sink(2, {9, 1})}, level(0), level(1)},
      {"two buffers, no sink", 2, 1.0f, {}, level(0), level(1)},
      {"one buffer, no sink", 1, 1.0f, {}, level(0), level(0)},
      {"final volume 0.5", 2, 0.5f, {}, level(0) * 0.5f, level(1) * 0.5f},
      {"final volume above 16", 2, 40.0f, {}, level(0) * 16, level(1) * 16},
      {"final volume NaN", 2, nan_f, {}, 0.0f, 0.0f},
      {"a NaN coefficient reads as 0", 6, 1.0f, {nan_sink}, level(2), level(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<i16> pcm(240 * c.final_buffers);
    for (u32 i = 0; i < pcm.size(); i++) pcm[i] = static_cast<i16>((i % c.final_buffers + 1) * 512);
    put(data_address, pcm);
    UpdateScene s;
    add_voice(s, 0, c.final_buffers, data_address, 240, 0);
    s.mixes = {mix_record(0, c.final_buffers, none, c.final_volume)};
    s.sinks = c.sinks;
    const std::vector<float> got = play(s);
    EXPECT_FLOAT_EQ(got[0], c.left);
    EXPECT_FLOAT_EQ(got[1], c.right);
  }

  // The centre alone reaches both sides at 0.70710677.
  std::vector<i16> centre(240 * 6, 0);
  // Only channel 2 of each six-sample frame is set, at 16384 / 32768 = 0.5.
  for (u32 i = 0; i < 240; i++) centre[i * 6 + 2] = 16384;
  put(data_address, centre);
  UpdateScene s;
  add_voice(s, 0, 6, data_address, 240, 0);
  s.mixes = {mix_record(0, 6, none)};
  const std::vector<float> got = play(s);
  EXPECT_EQ(got[0], 0.5f * 0.70710677f);
  EXPECT_EQ(got[1], 0.5f * 0.70710677f);
}

TEST_F(AudrenMix, MixesFoldInDependencyOrder) {
  put(data_address, std::vector<i16>(480, 8192));  // 0.25
  struct Case {
    const char* name;
    std::vector<AudrenMixRecord> mixes;
    float left;
  };
  // mix(id, buffers, destination, volume); matrix[0][0] set below where it matters.
  auto m = [](u32 id, u32 destination, float volume = 1.0f, float gain = 1.0f) {
    AudrenMixRecord r = mix_record(id, 2, destination, volume);
    // Buffer 0 feeds buffer 0 and buffer 1 feeds buffer 1, so left and right stay apart on the way
    // to the destination.
    r.matrix[0][0] = gain;
    r.matrix[1][1] = gain;
    return r;
  };
  AudrenMixRecord unused = m(3, 0, 1.0f, 1.0f);
  // Out of use, or with 25 buffers, mix 3 does not exist for the voice, which then plays straight
  // to stereo at 0.25.
  unused.in_use = 0;
  AudrenMixRecord too_many = m(3, 0);
  too_many.buffer_count = 25;
  AudrenMixRecord nan_gain = m(3, 0);
  nan_gain.matrix[0][0] = nan_f;
  // In the chain 0.25 enters mix 3, reaches mix 2 as 0.125, leaves it doubled as 0.25 and arrives
  // in the final mix as 0.125. Listing the final mix first shows that record order does not decide
  // the folding.
  const Case cases[] = {
      // The voice plays into mix 3.
      {"a chain 3 -> 2 -> 1 -> 0, listed final first", {m(0, none), m(1, 0, 1.0f, 0.5f), m(2, 1, 2.0f), m(3, 2, 1.0f, 0.5f)},
       0.25f * 0.5f * 2.0f * 0.5f},
      {"a self-destination adds nothing", {m(0, none), m(3, 3)}, 0.0f},
      {"a two-mix cycle is never processed", {m(0, none), m(3, 4), m(4, 3)}, 0.0f},
      {"a cycle stops what it feeds", {m(0, none), m(3, 4), m(4, 5), m(5, 4)}, 0.0f},
      {"mix volume NaN", {m(0, none), m(3, 0, nan_f)}, 0.0f},
      {"mix volume clamped at 16", {m(0, none), m(3, 0, 100.0f, 0.25f)}, 0.25f * 16 * 0.25f},
      {"a NaN gain", {m(0, none), nan_gain}, 0.0f},
      {"a later record with the same id wins", {m(0, none), m(3, 0, 1.0f, 0.5f), m(3, 0, 1.0f, 2.0f)}, 0.25f * 2},
      {"a mix out of use: the voice falls back to stereo", {m(0, none), unused}, 0.25f},
      {"25 buffers: not a mix", {m(0, none), too_many}, 0.25f},
      {"no final mix: fallback voices only", {m(3, 7)}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScene s;
    add_voice(s, 0, 2, data_address, 240, 3);
    s.mixes = c.mixes;
    const std::vector<float> got = play(s);
    EXPECT_FLOAT_EQ(got[0], c.left);
  }

  // A mix section that is no whole number of records has no mixes: the voice plays direct.
  UpdateScene s;
  add_voice(s, 0, 2, data_address, 240, 0);
  s.mixes = {m(0, none)};
  std::vector<u8> bytes = s.bytes();
  bytes.resize(bytes.size() + 4);
  // The word at byte 24 is the size of the mix section, enlarged here by the 4 bytes just
  // appended, so it no longer divides into whole records.
  audren_store<u32>(bytes.data() + 24, 2356);
  audren_mixer_free(&renderer);
  start();
  ASSERT_EQ(update(bytes), 0u);
  EXPECT_FLOAT_EQ(last_block().frames[0], 0.25f);
}

TEST_F(AudrenMix, MixesCaughtInACycleRunNoEffects) {
  put(data_address, std::vector<i16>(480, 8192));
  constexpr u64 send = data_address + 0x100000;
  constexpr u64 ret = data_address + 0x200000;
  std::memset(guest(send), 0x5A, 0x1000);
  // The fill would otherwise be read as an offset far outside the ring, and the effect would be
  // refused for that reason instead.
  std::memset(guest(send + 64), 0, 12);  // offsets 0
  AudrenEffectRecord e{};
  e.type = audren_effect_aux;
  e.enabled = 1;
  e.mix_id = 3;
  AudrenAuxParameters p{};
  p.channel_count = 1;
  // Four quanta for the single channel, a ring the effect can use, so only the cycle can keep it
  // from sending.
  p.ring_length = 960;
  p.send_address = send;
  p.return_address = ret;
  std::memcpy(e.parameters, &p, sizeof p);

  UpdateScene s;
  add_voice(s, 0, 2, data_address, 240, 3);
  s.effects = {e};
  s.mixes = {mix_record(0, 2, none), mix_record(3, 2, 4), mix_record(4, 2, 3)};
  play(s);
  // Byte 128 is the first sample; the fill is still there, so mix 3 was never processed.
  EXPECT_EQ(*guest(send + 128), 0x5A);
  // Out of the cycle the same effect sends.
  s.mixes = {mix_record(0, 2, none), mix_record(3, 2, 0)};
  play(s);
  // The voice's 0.25 is sent as 0.25 * 32768 = 8192.
  EXPECT_EQ(audren_load<i32>(guest(send + 128)), 8192);
}

TEST_F(AudrenMix, TheFirstPlayingQuantumListsTheScene) {
  put(data_address, std::vector<i16>(480, 8192));
  UpdateScene s;
  add_voice(s, 0, 2, data_address, 240, 3);
  AudrenEffectRecord reverb{};
  reverb.type = 4;
  reverb.enabled = 1;
  reverb.mix_id = 3;
  reverb.processing_order = 7;
  AudrenEffectRecord mixer{};
  mixer.type = 1;
  mixer.mix_id = 0;
  // The empty record in the middle is left out of the listing but keeps its index, so the mixer
  // after it is still effect 2.
  s.effects = {reverb, AudrenEffectRecord{}, mixer};
  s.mixes = {mix_record(0, 2, none), mix_record(3, 2, 0, 0.5f)};
  LogCapture log;
  play(s);
  const std::string text = log.text();
  // Bus 3's peak is the voice's 8192 / 32768 = 0.25, taken before the mix volume of 0.5.
  for (const char* line : {
           "audio: sink inputs=2 final_buffers=2 peaks=0.0000 0.0000 0.0000 0.0000 0.0000 0.0000 volume=1.000\n",
           "audio: bus 0 peak=0.00000 volume=1.0000 next=4294967295\n",
           "audio: bus 3 peak=0.25000 volume=0.5000 next=0\n",
           "audio: mix id=0 buffers=2 volume=1.0000 destination=4294967295\n",
           "audio: mix id=3 buffers=2 volume=0.5000 destination=0\n",
           "audio: effect 0 type=4 enabled=1 mix=3 order=7 (DSP not implemented)\n",
           "audio: effect 2 type=1 enabled=0 mix=0 order=0\n",
           "audio: audren mixer active (1 voices, 2 mixes), PCM/DSP-ADPCM, mix routing\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  EXPECT_EQ(text.find("audio: effect 1 "), std::string::npos) << text;
  // Once per renderer.
  LogCapture again;
  // The voice is no longer new, and the second update on the same renderer must log nothing at
  // all, not merely skip the scene listing.
  s.voices[0].is_new = 0;
  ASSERT_EQ(step(s), 0u);
  EXPECT_EQ(again.text(), "");
}

}  // namespace
