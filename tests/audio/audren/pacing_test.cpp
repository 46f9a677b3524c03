// The update paces its guest thread on the guest clock and renders what
// has fallen due, within the limits an auxiliary ring sets.
#include "audren_fixture.h"

namespace {

using AudrenPacing = AudrenTest;

constexpr u64 ms = 1'000'000;

// An enabled auxiliary effect on mix 0 whose rings hold `quanta` quanta of one channel.
AudrenEffectRecord aux_effect(u64 send, u64 ret, u32 quanta) {
  AudrenEffectRecord e{};
  e.type = audren_effect_aux;
  e.enabled = 1;
  AudrenAuxParameters p{};
  p.channel_count = 1;
  p.ring_length = quanta * audio_quantum_frames;
  p.send_address = send;
  p.return_address = ret;
  std::memcpy(e.parameters, &p, sizeof p);
  return e;
}

TEST_F(AudrenPacing, RendersWhatHasFallenDue) {
  start();
  UpdateScene scene;
  ASSERT_EQ(update(scene), 0u);
  ASSERT_EQ(caught_blocks.size(), 1u);
  EXPECT_EQ(caught_blocks[0].time, start_ns + 5 * ms);
  EXPECT_EQ(renderer.deadline_ns, start_ns + 5 * ms);

  struct Case {
    const char* name;
    u64 late_ns;  // guest time past the deadline at the update
    u32 quanta;
    i32 behind;
  };
  const Case cases[] = {
      {"on time", 0, 1, 0},
      {"4.9 ms late", 4'900'000, 1, 0},
      {"5 ms late", 5 * ms, 2, 0},
      {"100 ms late", 100 * ms, 21, 0},
      {"995 ms late", 995 * ms, 200, 0},
      {"a second late: still behind after 200", 1000 * ms, 200, 1},
      {"two seconds late", 2000 * ms, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caught_blocks.clear();
    const u64 deadline = renderer.deadline_ns;
    fake_now_ns = deadline + c.late_ns;
    fake_sleeps = 0;
    ASSERT_EQ(update(scene), 0u);
    EXPECT_EQ(fake_sleeps, 0u);
    ASSERT_EQ(caught_blocks.size(), c.quanta);
    for (u32 q = 0; q < c.quanta; q++) EXPECT_EQ(caught_blocks[q].time, deadline + (q + 1) * 5 * ms);
    EXPECT_EQ(renderer.deadline_ns, deadline + c.quanta * 5 * ms);
    EXPECT_EQ(audren_behind.load(), c.behind);
    // Catch up, as the ticker makes the game do.
    if (c.behind) fake_now_ns = renderer.deadline_ns;
  }
}

TEST_F(AudrenPacing, AnEarlyUpdateSleepsInMillisecondStepsUntilItsQuantumIsDue) {
  start();
  UpdateScene scene;
  ASSERT_EQ(update(scene), 0u);
  const u64 deadline = renderer.deadline_ns;
  fake_now_ns = deadline - 3'500'000;
  fake_sleeps = 0;
  caught_blocks.clear();
  ASSERT_EQ(update(scene), 0u);
  EXPECT_EQ(fake_sleeps, 4u);  // 1, 1, 1 and 0.5 ms
  EXPECT_EQ(fake_now_ns.load(), deadline);
  ASSERT_EQ(caught_blocks.size(), 1u);
  EXPECT_EQ(caught_blocks[0].time, deadline + 5 * ms);
}

TEST_F(AudrenPacing, AnAuxiliaryRingLimitsTheQuantaOfOneUpdate) {
  struct Case {
    const char* name;
    u32 ring_quanta;  // of the shortest enabled ring
    u64 late_ns;
    u32 quanta;
    bool backlog_dropped;
  };
  const Case cases[] = {
      {"a ring of 3 quanta, 100 ms late", 3, 100 * ms, 2, false},
      {"a ring of 2 quanta", 2, 100 * ms, 1, false},
      {"a ring of 1 quantum", 1, 100 * ms, 1, false},
      {"a ring shorter than a quantum", 0, 100 * ms, 1, false},
      {"a ring of 5 quanta", 5, 100 * ms, 4, false},
      {"a long ring", 100, 100 * ms, 4, false},
      {"a long ring, one quantum due", 100, 0, 1, false},
      {"250 ms late: 51 quanta due", 100, 250 * ms, 1, true},
      {"245 ms late: 50 quanta due", 100, 245 * ms, 4, false},
  };
  const u64 send = data_address;
  const u64 ret = data_address + 0x100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren_mixer_free(&renderer);
    start();
    UpdateScene scene;
    scene.mixes = {mix_record(0, 2, 0xFFFFFFFF)};
    scene.effects = {aux_effect(send, ret, 1000), aux_effect(send, ret, c.ring_quanta)};
    // A disabled ring does not count.
    scene.effects.push_back(aux_effect(send, ret, 1));
    scene.effects.back().enabled = 0;
    ASSERT_EQ(update(scene), 0u);
    caught_blocks.clear();
    const u64 deadline = renderer.deadline_ns;
    fake_now_ns = deadline + c.late_ns;
    ASSERT_EQ(update(scene), 0u);
    ASSERT_EQ(caught_blocks.size(), c.quanta);
    const u64 first = c.backlog_dropped ? fake_now_ns.load() + 5 * ms : deadline + 5 * ms;
    EXPECT_EQ(caught_blocks[0].time, first);
  }
}

TEST_F(AudrenPacing, AStartingVoiceResetsAStaleDeadline) {
  put(data_address, std::vector<i16>(48000, 1000));
  UpdateScene quiet;
  start();
  ASSERT_EQ(update(quiet), 0u);
  const u64 deadline = renderer.deadline_ns;

  // The game went quiet for two seconds, then starts a voice: it is heard at
  // once instead of after a second of catching up.
  fake_now_ns = deadline + 2000 * ms;
  UpdateScene starting;
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 96000, 0, 48000);
  starting.voices = {v};
  caught_blocks.clear();
  ASSERT_EQ(update(starting), 0u);
  ASSERT_EQ(caught_blocks.size(), 1u);
  EXPECT_EQ(caught_blocks[0].time, fake_now_ns.load() + 5 * ms);
  EXPECT_FLOAT_EQ(caught_blocks[0].frames[0], 1000 / 32768.0f * 0.70710677f);

  // Without a starting voice the same lateness is caught up.
  fake_now_ns = renderer.deadline_ns + 2000 * ms;
  starting.voices[0].is_new = 0;
  caught_blocks.clear();
  ASSERT_EQ(update(starting), 0u);
  EXPECT_EQ(caught_blocks.size(), 200u);
}

TEST_F(AudrenPacing, AVoiceStartingInAManyQuantumUpdateLinesUpWithTheNewestQuantum) {
  std::vector<i16> ramp(2000);
  for (u32 i = 0; i < ramp.size(); i++) ramp[i] = static_cast<i16>(i * 10);
  put(data_address, ramp);
  // A voice that plays already (silently) keeps the deadline where it is.
  AudrenVoiceRecord playing = voice_record(1, audren_format_pcm16, 48000, 1);
  playing.volume = 0.0f;
  playing.is_new = 1;
  playing.slots[0] = wave_slot(data_address, 4000, 0, 2000, true);
  UpdateScene scene;
  scene.voices = {playing};
  start();
  ASSERT_EQ(update(scene), 0u);
  fake_now_ns = renderer.deadline_ns + 10 * ms;  // three quanta due

  AudrenVoiceRecord v = voice_record(7, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 4000, 0, 2000);
  scene.voices[0].is_new = 0;
  scene.voices.push_back(v);
  const std::vector<u8> input = scene.bytes();
  caught_blocks.clear();
  ASSERT_EQ(update(input), 0u);
  ASSERT_EQ(caught_blocks.size(), 3u);
  for (u32 q = 0; q < 2; q++) {
    for (float s : caught_blocks[q].frames) ASSERT_EQ(s, 0.0f) << "quantum " << q;
  }
  // The last quantum starts at the buffer's first sample.
  for (u32 t = 0; t < 240; t++) {
    ASSERT_FLOAT_EQ(caught_blocks[2].frames[2 * t], static_cast<float>(t * 10) / 32768.0f * 0.70710677f) << t;
  }
  EXPECT_EQ(voice_status(1).played_samples, 240u);
  // Later quanta worked on a copy: the game's records are as it wrote them.
  EXPECT_EQ(std::memcmp(guest(input_address), input.data(), input.size()), 0);
}

}  // namespace
