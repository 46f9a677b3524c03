// Random updates: random records and addresses into guest memory with
// unmapped and read-only gaps, random header words, buffers and clock. The
// update must never touch memory it may not and answers only 0 or 2201.
#include <random>

#include "audren_fixture.h"

namespace {

// Sends 4000 random updates through audren_request_update and checks that each answers 0 or 2201.
// The helpers draw records that are mostly plausible, with a share of extreme values, so that many
// updates get past the checks and reach the mixer. Unless a round frees the mixer, its state
// carries over to the next, and so do the clock and the memory map. All draws share one seeded
// generator, so adding or moving a draw changes each later round.
class AudrenFuzz : public AudrenTest {
 protected:
  static constexpr u64 island = 0x40000000;  // rw page, gap, rw pages, gap, read-only page

  void SetUp() override {
    AudrenTest::SetUp();
    ASSERT_EQ(mem_map(island, 0x1000, mem_state_normal, mem_perm_rw), 0);
    ASSERT_EQ(mem_map(island + 0x2000, 0x2000, mem_state_normal, mem_perm_rw), 0);
    ASSERT_EQ(mem_map(island + 0x6000, 0x1000, mem_state_normal, mem_perm_r), 0);
    // A generator of its own, so that changes to the fill leave the sequence of rounds alone.
    // Non-zero memory makes a stray address yield varied samples and head words.
    std::mt19937_64 fill(99);
    for (u64 i = 0; i < area_size; i += 8) audren_store<u64>(guest(data_address + i), fill());
    for (u64 i = 0; i < 0x1000; i += 8) audren_store<u64>(guest(island + i), fill());
  }

  // Gives 0 to n - 1, and 0 for an empty range, which would otherwise divide by zero.
  u64 pick(u64 n) { return n ? rng() % n : 0; }
  bool chance(u32 percent) { return pick(100) < percent; }

  u64 address() {
    switch (pick(8)) {
      case 0: return 0;
      // Covers 8 pages from the island's start, so both gaps, the read-only page and the unmapped
      // page after it can be hit.
      case 1: return island + pick(0x8000);
      // Within the last 8 KiB of the area, so that longer buffers run off its end. The next case
      // does the same at the end of the guest space.
      case 2: return data_address + area_size - pick(0x2000);
      case 3: return guest_space_size - pick(0x2000);
      // Any 64-bit value, including ones where adding a size wraps around.
      case 4: return rng();
      default: return data_address + pick(area_size);
    }
  }
  u64 size() {
    switch (pick(6)) {
      case 0: return 0;
      case 1: return rng();
      case 2: return pick(0x8000002);
      default: return pick(0x4000);
    }
  }
  float value() {
    switch (pick(8)) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -1.0f;
      case 3: return 100.0f;
      case 4: return 0.0f;
      default: return static_cast<float>(pick(2000)) / 1000.0f;
    }
  }
  // Nine times in ten below n, otherwise any 32-bit value, to try ids and counts far out of range.
  u32 small(u32 n) { return chance(90) ? static_cast<u32>(pick(n)) : static_cast<u32>(rng()); }

  AudrenVoiceRecord voice() {
    AudrenVoiceRecord v = voice_record(small(12), static_cast<u8>(pick(8)), small(100000), small(8));
    v.is_new = chance(20);
    v.in_use = chance(90);
    v.play_state = chance(70) ? 0 : static_cast<u8>(pick(4));
    v.pitch = value();
    v.volume = value();
    for (auto& b : v.biquads) {
      b.enable = chance(30);
      for (i16& c : b.coefficients) c = static_cast<i16>(rng());
    }
    // Draws -1 to 4, so a negative first slot occurs too.
    v.first_slot = static_cast<i16>(pick(6)) - 1;
    v.adpcm_table_address = address();
    v.adpcm_table_size = chance(80) ? 32 : size();
    v.destination_mix_id = small(70);
    for (auto& s : v.slots) {
      // A skipped slot stays as voice_record left it.
      if (chance(30)) continue;
      if (chance(50)) {
        // Mostly a buffer that can be taken.
        const i32 start = static_cast<i32>(pick(40));
        // The buffer starts at least 0x8000 bytes before the area's end and is at most 0x7FFF
        // long, so it stays inside. The end is always past the start, and at most 3039.
        s = wave_slot(data_address + pick(area_size - 0x8000), 0x4000 + pick(0x4000), start,
                      start + 1 + static_cast<i32>(pick(3000)), chance(20));
      } else {
        // Anything goes here: the start can be as low as -5, and the end may come before it.
        s = wave_slot(address(), size(), static_cast<i32>(small(3000)) - 5, static_cast<i32>(small(5000)), chance(20));
      }
      s.already_sent = chance(20);
      s.context_address = address();
      s.context_size = pick(10);
    }
    for (u32& id : v.channel_resource_ids) id = small(10);
    return v;
  }
  AudrenEffectRecord effect() {
    AudrenEffectRecord e{};
    e.type = static_cast<u8>(pick(8));
    e.is_new = chance(20);
    e.enabled = chance(70);
    e.mix_id = small(10);
    e.processing_order = small(5);
    // Half the bytes are below 30, giving buffer indices on both sides of the limit of 24.
    for (u8& b : e.parameters) b = static_cast<u8>(chance(50) ? pick(30) : rng());
    // Purely random bytes would hardly ever describe a usable ring, so counts and addresses are
    // drawn anew while the random buffer indices are kept.
    if (e.type == audren_effect_aux) {
      AudrenAuxParameters p;
      std::memcpy(&p, e.parameters, sizeof p);
      p.channel_count = small(26);
      // Half the rings hold 1 to 6 whole quanta per channel: 2 channels and a factor of 3 give
      // 1440 samples. A wild channel count just wraps the unsigned product.
      p.ring_length = chance(50) ? p.channel_count * 240 * static_cast<u32>(1 + pick(6)) : small(3000);
      p.send_address = chance(50) ? data_address + pick(area_size) : address();
      p.return_address = chance(50) ? data_address + pick(area_size) : address();
      std::memcpy(e.parameters, &p, sizeof p);
    }
    return e;
  }
  AudrenMixRecord mix() {
    AudrenMixRecord m = mix_record(small(10), small(26), small(12), value());
    m.in_use = chance(90);
    for (auto& row : m.matrix) {
      // Most gains are 0, so that NaN and infinity do not swamp each mix.
      for (float& g : row) g = chance(10) ? value() : 0.0f;
    }
    return m;
  }
  AudrenSinkRecord sink() {
    AudrenSinkRecord s = device_sink(small(8), {});
    s.type = static_cast<u8>(pick(3));
    s.in_use = chance(80);
    for (u8& b : s.inputs) b = static_cast<u8>(pick(30));
    s.own_coefficients = chance(50);
    for (float& c : s.coefficients) c = value();
    return s;
  }

  std::mt19937_64 rng{2024};
};

TEST_F(AudrenFuzz, RandomUpdatesAnswerOnlyZeroOr2201) {
  u32 accepted = 0;
  u32 played = 0;
  start();
  for (u32 round = 0; round < 4000; round++) {
    SCOPED_TRACE(round);
    UpdateScene s;
    s.revision = static_cast<char>('0' + pick(12));
    s.pools.resize(pick(4));
    for (auto& p : s.pools) p.state = static_cast<u32>(pick(7));
    for (u64 i = pick(6); i > 0; i--) {
      AudrenChannelResource r = channel_resource({value(), value(), value(), value()});
      r.in_use = chance(80);
      s.resources.push_back(r);
    }
    for (u64 i = pick(8); i > 0; i--) s.voices.push_back(voice());
    for (u64 i = pick(5); i > 0; i--) s.effects.push_back(effect());
    for (u64 i = pick(6); i > 0; i--) s.mixes.push_back(mix());
    for (u64 i = pick(3); i > 0; i--) s.sinks.push_back(sink());
    // Gives strides of 368, 384 or 400 bytes.
    if (chance(10)) s.voice_stride = 368 + static_cast<u32>(pick(3)) * 16;
    std::vector<u8> bytes = s.bytes();
    // Now and then the header lies about its sections.
    if (chance(10)) audren_store<u32>(bytes.data() + 4 * (1 + pick(10)), static_cast<u32>(small(5000)));
    set_parameter(small(12), small(6), small(8));
    // Makes the next update cope with a renderer that has lost its mixer state.
    if (chance(5)) audren_mixer_free(&renderer);
    if (chance(10)) {
      renderer.state = static_cast<i32>(pick(2));
      if (chance(50)) renderer.deadline_ns = 0;
    }
    // Up to 30 ms, while a quantum of 240 frames lasts 5 ms at 48 kHz, so updates come both early
    // and several quanta late.
    fake_now_ns += pick(30'000'000);
    AudioRendererBuffers b{input_address, bytes.size(), output_address, 0x20000};
    if (chance(10)) b.input_address = address();
    if (chance(10)) b.output_address = address();
    if (chance(10)) b.input_size = size();
    if (chance(10)) b.output_size = size();
    // Written to the usual address even if b now points elsewhere; the update then reads whatever
    // lies there.
    std::memcpy(guest(input_address), bytes.data(), bytes.size());
    // A buffer handed over earlier may be unmapped by now.
    if (chance(5)) {
      ASSERT_EQ(mem_unmap(island + 0x2000, 0x2000), 0);
      // Only the first of the two pages comes back. The other branch maps both again, so the
      // second page comes and goes while voices may still hold addresses in it.
      ASSERT_EQ(mem_map(island + 0x2000, 0x1000, mem_state_normal, mem_perm_rw), 0);
    } else if (chance(5)) {
      mem_unmap(island + 0x2000, 0x2000);
      ASSERT_EQ(mem_map(island + 0x2000, 0x2000, mem_state_normal, mem_perm_rw), 0);
    }
    caught_blocks.clear();
    const u32 result = audren_request_update(&renderer, b);
    ASSERT_TRUE(result == 0 || result == 2201) << result;
    accepted += result == 0;
    played += renderer.voices_played > 0;
  }
  // The cases reach the mixer, not only the checks.
  EXPECT_GT(accepted, 2000u);
  EXPECT_GT(played, 1000u);
}

}  // namespace
