// RequestUpdate's checks and its output layout.
#include <cstring>

#include "audren_fixture.h"

namespace {

using AudrenUpdate = AudrenTest;

// These tests place an UpdateScene's bytes in guest memory, run an update and check the result
// code, then read the output back at fixed offsets from its start. A result of 0 means accepted
// and 2201 rejected. The output is filled with a marker byte before a rejection that must leave it
// alone, so that a stray write shows. output_size, the parameters and the renderer carry over from
// one update to the next within a test, so the order of the steps matters.
constexpr u8 untouched = 0xAB;

// Stops at the first byte that differs from the marker. The caller must have filled the same range
// beforehand, and again after an accepted update, which writes there.
bool output_untouched(u64 size) {
  const u8* p = mem_host_pointer(AudrenTest::output_address);
  for (u64 i = 0; i < size; i++) {
    if (p[i] != untouched) return false;
  }
  return true;
}

// 64 + 176 + 16 (performance) plus the status blocks.
u64 expected_total(u32 pools, u32 voices, u32 effects, u32 effect_status, u32 sinks, u32 render_info) {
  // Three pools, two voices, two effects and one sink with 16-byte effect statuses and no render
  // info give 64 + 48 + 32 + 32 + 32 + 16 + 176 = 400. With 144-byte effect statuses and 16 bytes
  // of render info it is 672.
  return 64 + pools * 16 + voices * 16 + effects * effect_status + sinks * 32 + 16 + 176 + render_info;
}

TEST_F(AudrenUpdate, RejectsBadBuffersAndLeavesTheOutputAlone) {
  // 64 MiB + 1 of input must fail on its size, not on its mapping.
  constexpr u64 big_input = 0x20000000;
  // The mapping runs 0x2000 bytes past 64 MiB, so all 0x4000001 bytes of the oversized case are
  // readable.
  ASSERT_EQ(mem_map(big_input, 0x4002000, mem_state_normal, mem_perm_rw), 0);
  ASSERT_EQ(mem_map(0x30000000, 0x1000, mem_state_normal, mem_perm_r), 0);  // read-only
  UpdateScene scene;
  const std::vector<u8> bytes = scene.bytes();
  // The same valid scene sits at both input addresses, so a rejected case can only fail on its
  // addresses and sizes.
  std::memcpy(guest(big_input), bytes.data(), bytes.size());
  std::memcpy(guest(input_address), bytes.data(), bytes.size());
  struct Case {
    const char* name;
    AudioRendererBuffers buffers;
    u32 result;
  };
  const u64 in = input_address;
  const u64 out = output_address;
  const Case cases[] = {
      {"the header alone", {in, 64, out, 0x1000}, 0},
      {"63 bytes", {in, 63, out, 0x1000}, 2201},
      {"input address 0", {0, 64, out, 0x1000}, 2201},
      {"output address 0", {in, 64, 0, 0x1000}, 2201},
      {"64 MiB of input", {big_input, 0x4000000, out, 0x1000}, 0},
      {"64 MiB and one byte of input", {big_input, 0x4000001, out, 0x1000}, 2201},
      {"input at 128 GiB", {guest_space_size, 64, out, 0x1000}, 2201},
      {"output crossing 128 GiB", {in, 64, guest_space_size - 0x100, 0x1000}, 2201},
      {"output size wrapping", {in, 64, out, ~0ull - 8}, 2201},
      {"input running into unmapped pages", {in, area_size + 1, out, 0x1000}, 2201},
      {"output running into unmapped pages", {in, 64, out, area_size + 1}, 2201},
      {"output in a gap", {in, 64, 0x30001000, 0x1000}, 2201},
      {"read-only output", {in, 64, 0x30000000, 0x1000}, 2201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case, because the accepted cases write their output here.
    std::memset(guest(out), untouched, 0x1000);
    EXPECT_EQ(audren_request_update(&renderer, c.buffers), c.result);
    if (c.result) {
      EXPECT_TRUE(output_untouched(0x1000));
    }
  }
}

// The section sizes in the header, added to its own 64 bytes, may not exceed the input size. The
// test edits single bytes of one serialized scene: byte 32 is the low byte of word 8, the
// performance size.
TEST_F(AudrenUpdate, SectionSizesMustFitTheInput) {
  UpdateScene scene;
  scene.pools.resize(2);
  scene.performance_size = 40;
  std::vector<u8> bytes = scene.bytes();  // the sum is exactly size - 64
  std::memset(guest(output_address), untouched, 0x1000);
  EXPECT_EQ(update(bytes), 0u);
  // The same header claiming one byte more than there is.
  bytes[32] = 41;
  std::memset(guest(output_address), untouched, 0x1000);
  EXPECT_EQ(update(bytes), 2201u);
  EXPECT_TRUE(output_untouched(0x1000));
  // Words 9 and 10 count too, words 11 to 15 do not.
  bytes[32] = 40;
  // Byte 40 is the low byte of word 10. With word 8 back at an exact fit, this 1 alone makes the
  // sum one byte too large.
  bytes[40] = 1;
  EXPECT_EQ(update(bytes), 2201u);
  bytes[40] = 0;
  bytes[44] = 0xFF;
  EXPECT_EQ(update(bytes), 0u);
}

TEST_F(AudrenUpdate, CountsAboveTheLimitsAreRejected) {
  UpdateScene pools;
  pools.pools.resize(4097);
  EXPECT_EQ(update(pools), 2201u);
  pools.pools.resize(4096);
  // 4096 pool statuses of 16 bytes take 64 KiB by themselves, so the output gets the whole area.
  // The sink updates below keep this size.
  output_size = area_size;
  EXPECT_EQ(update(pools), 0u);

  // A parameter sink count above 64 is ignored: the section's records count.
  set_parameter(0, 65, 0);
  UpdateScene sinks;
  sinks.sinks.resize(65);
  EXPECT_EQ(update(sinks), 2201u);
  sinks.sinks.resize(64);
  EXPECT_EQ(update(sinks), 0u);
}

// Each revision is tried with an output one byte short, which must be refused and logged, and then
// with the exact size, which must be accepted.
TEST_F(AudrenUpdate, OutputSizeByRevision) {
  struct Case {
    char revision;
    u32 effect_status;
    u32 render_info;
  };
  // The rows sit on both sides of each change: render info appears between 4 and 5, and effect
  // statuses grow from 16 to 144 bytes between 8 and 9. The character just below '0' gets the
  // sizes of revision 4 and is logged as REV0.
  const Case cases[] = {{'4', 16, 0}, {'5', 16, 16}, {'8', 16, 16}, {'9', 144, 16}, {'/', 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    UpdateScene scene;
    scene.revision = c.revision;
    scene.pools.resize(3);
    scene.voices.assign(2, voice_record(0, audren_format_pcm16, 48000, 1));
    scene.effects.resize(2);
    scene.sinks.resize(1);
    set_parameter(0, 1, 0);
    const u64 total = expected_total(3, 2, 2, c.effect_status, 1, c.render_info);

    output_size = total - 1;
    LogCapture log;
    std::memset(guest(output_address), untouched, 0x1000);
    ASSERT_EQ(update(scene), 2201u);
    EXPECT_TRUE(output_untouched(0x1000));
    const std::string text = log.text();
    EXPECT_NE(text.find("audren: output buffer too small (" + std::to_string(total) + " > " +
                        std::to_string(total - 1) + ")\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("audren: REV") + (c.revision == '/' ? '0' : c.revision) +
                        " header in: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("counts: pools 3 voices 2 effects 2 sinks 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("audren: params 0 0 0 0 0 1 0 0 0 0 0 0 0\n"), std::string::npos) << text;

    output_size = total;
    ASSERT_EQ(update(scene), 0u);
    const u32 header_in = audren_load<u32>(guest(input_address));
    // Word 0 repeats the input's first word and word 15 holds the total. The words between give
    // each section's size in bytes, 0 for a section that is absent.
    const u32 expected_words[16] = {header_in, 176, 3 * 16, 2 * 16, 0, 2 * c.effect_status, 0, 32, 16, 0,
                                    c.render_info, 0, 0, 0, 0, static_cast<u32>(total)};
    for (u32 w = 0; w < 16; w++) EXPECT_EQ(out_u32(w * 4), expected_words[w]) << "word " << w;
  }
}

TEST_F(AudrenUpdate, StatusesOfPoolsEffectsAndTheRenderInfo) {
  UpdateScene scene;
  scene.revision = '9';
  // States 2 and 4 are answered with 3 and 5; the others come back as they were.
  for (u32 state : {2u, 4u, 1u, 0u, 3u}) {
    AudrenMemoryPool p{};
    p.state = state;
    scene.pools.push_back(p);
  }
  AudrenEffectRecord on{};
  on.type = 3;
  on.enabled = 1;
  AudrenEffectRecord off{};
  off.type = 1;
  scene.effects = {on, off};
  // Filled once for all three rounds, so the byte after the total must survive every update.
  std::memset(guest(output_address), untouched, 0x2000);
  for (u64 round = 0; round < 3; round++) {
    ASSERT_EQ(update(scene), 0u);
    const u32 expected[] = {3, 5, 1, 0, 3};
    for (u32 i = 0; i < 5; i++) {
      EXPECT_EQ(out_u32(64 + i * 16), expected[i]) << "pool " << i;
      for (u32 w = 1; w < 4; w++) EXPECT_EQ(out_u32(64 + i * 16 + w * 4), 0u);
    }
    const u64 effects_at = 64 + 5 * 16;
    EXPECT_EQ(*guest(output_address + effects_at), 3);
    EXPECT_EQ(*guest(output_address + effects_at + 1), 0);
    EXPECT_EQ(*guest(output_address + effects_at + 144), 4);
    // With no voices or sinks, the 16 and 176 byte blocks follow the effects directly: 144 + 288 +
    // 192 = 624, and the output ends at 640.
    const u64 render_info_at = effects_at + 2 * 144 + 16 + 176;
    // The first 8 bytes count the updates before this one: 0, 1, then 2.
    EXPECT_EQ(audren_load<u64>(guest(output_address + render_info_at)), round);
    EXPECT_EQ(audren_load<u64>(guest(output_address + render_info_at + 8)), 0u);
    // Cleared up to the total, not beyond.
    EXPECT_EQ(*guest(output_address + render_info_at + 16), untouched);
  }
}

TEST_F(AudrenUpdate, StridesAndSinkCountFromTheParameter) {
  // Three voices of 400 bytes each: voice 1 sits at 400, not at 368.
  const u64 samples = data_address;
  put(samples, std::vector<i16>(300, 1000));
  UpdateScene scene;
  scene.voice_stride = 400;
  for (u32 i = 0; i < 3; i++) {
    AudrenVoiceRecord v = voice_record(10 + i, audren_format_pcm16, 48000, 1);
    v.is_new = 1;
    // The ends of 50, 100 and 150 samples tell the voices apart, and each fits into one quantum of
    // 240, so each buffer is consumed at once.
    v.slots[0] = wave_slot(samples, 600, 0, 50 * (i + 1));
    scene.voices.push_back(v);
  }
  scene.sinks.resize(2);
  set_parameter(3, 2, 0);
  start();
  ASSERT_EQ(update(scene), 0u);
  EXPECT_EQ(out_u32(12), 3u * 16);
  EXPECT_EQ(out_u32(28), 2u * 32);
  for (u32 i = 0; i < 3; i++) {
    EXPECT_EQ(voice_status(i).played_samples, 50u * (i + 1)) << "voice " << i;
    EXPECT_EQ(voice_status(i).consumed, 1u) << "voice " << i;
  }

  struct SinkCase {
    u32 parameter;
    u32 records;
    u32 sinks;
  };
  // 0 in the parameter means none; a count that does not divide the section is ignored.
  const SinkCase sink_cases[] = {{0, 2, 0}, {2, 2, 2}, {1, 2, 1}, {3, 2, 2}, {65, 1, 1}};
  for (const SinkCase& c : sink_cases) {
    SCOPED_TRACE(c.parameter);
    UpdateScene s;
    s.sinks.resize(c.records);
    set_parameter(0, c.parameter, 0);
    ASSERT_EQ(update(s), 0u);
    EXPECT_EQ(out_u32(28), c.sinks * 32);
  }

  // A parameter effect count whose stride would be short is ignored.
  UpdateScene e;
  e.effects.resize(4);
  set_parameter(0, 0, 2);  // 2 x 384
  ASSERT_EQ(update(e), 0u);
  EXPECT_EQ(out_u32(20), 2u * 16);
  set_parameter(0, 0, 5);  // 768 / 5 does not divide
  ASSERT_EQ(update(e), 0u);
  EXPECT_EQ(out_u32(20), 4u * 16);
  set_parameter(0, 0, 8);  // 96 bytes each
  ASSERT_EQ(update(e), 0u);
  EXPECT_EQ(out_u32(20), 4u * 16);
}

TEST_F(AudrenUpdate, AStoppedRendererParsesAndMixesButNeverSleepsOrSubmits) {
  put(data_address, std::vector<i16>(2400, 5000));
  UpdateScene scene;
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 4800, 0, 2400);
  scene.voices = {v};
  renderer.deadline_ns = start_ns + 50'000'000;  // stale: a stopped renderer forgets it
  // The slot stays unmarked through all five updates, yet one buffer is queued at the end: a
  // buffer still in the queue is not taken twice.
  for (u32 i = 0; i < 5; i++) {
    ASSERT_EQ(step(scene), 0u);
    scene.voices[0].is_new = 0;
  }
  EXPECT_EQ(fake_sleeps, 0u);
  EXPECT_TRUE(caught_blocks.empty());
  EXPECT_EQ(renderer.deadline_ns, 0u);
  EXPECT_EQ(audren_behind.load(), 0);
  // The buffer was taken but nothing played.
  EXPECT_EQ(voice_status(0).played_samples, 0u);
  ASSERT_NE(renderer.mixer, nullptr);
  EXPECT_EQ(renderer.mixer->voices[0].queued, 1u);
  // Each update still mixes one quantum, although none is submitted.
  EXPECT_EQ(renderer.mixer->quantum_counter, 5u);
}

}  // namespace
