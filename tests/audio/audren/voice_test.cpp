// Voices: taking wave buffers, decoding, resampling, routing and statuses.
#include <cmath>
#include <limits>

#include "audren_fixture.h"

namespace {

using AudrenVoice = AudrenTest;

// The tests put samples in guest memory, describe them in voice records, run updates on the fake
// clock and check the caught blocks, the voice statuses and the mixer's own voice state. A block
// holds 240 interleaved stereo frames, so index 2 * t is the left side of frame t. Mono reaches
// each side scaled by inv_sqrt2 unless channel resources set the gains. Voice state lives in the
// mixer across updates: tests that go on playing clear is_new, and tables of cases free the mixer
// before each case.
constexpr float inv_sqrt2 = 0.70710677f;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// The sides differ in sign and slope, and the -7 keeps the right side off zero in frame 0, so
// swapped channels show at once. The left value fits i16 only up to frame 327; the test compares
// 240 frames, which reach 23900.
std::vector<i16> stereo_ramp(u32 frames) {
  std::vector<i16> s(frames * 2);
  for (u32 i = 0; i < frames; i++) {
    s[2 * i] = static_cast<i16>(100 * i);
    s[2 * i + 1] = static_cast<i16>(-50 * static_cast<i32>(i) - 7);
  }
  return s;
}

// Statuses follow the order of the records given here, not their ids: voice_status(0) belongs to
// the first record whatever its id.
UpdateScene scene_of(std::initializer_list<AudrenVoiceRecord> voices) {
  UpdateScene s;
  s.voices = voices;
  return s;
}

// Indexed by voice id, unlike voice_status. The mixer must exist, which it does after an update,
// and the reference is dead once the mixer is freed.
AudioVoiceState& state_of(AudioRenderer& r, u32 id) { return r.mixer->voices[id]; }

TEST_F(AudrenVoice, PcmSixteenStereoWithoutADestinationIsCopiedUnscaled) {
  put(data_address, stereo_ramp(480));
  AudrenVoiceRecord v = voice_record(3, audren_format_pcm16, 48000, 2);
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 480 * 4, 0, 480);
  start();
  ASSERT_EQ(update(scene_of({v})), 0u);
  const std::vector<float>& f = last_block().frames;
  for (u32 t = 0; t < 240; t++) {
    // Exact comparison holds because dividing by 32768, a power of two, loses nothing and no gain
    // is applied.
    ASSERT_EQ(f[2 * t], static_cast<float>(100 * t) / 32768.0f) << t;
    // The cast matters here: -50 times an unsigned t would wrap to a huge positive number before
    // becoming a float.
    ASSERT_EQ(f[2 * t + 1], static_cast<float>(-50 * static_cast<i32>(t) - 7) / 32768.0f) << t;
  }
  EXPECT_EQ(voice_status(0).played_samples, 240u);
  EXPECT_EQ(voice_status(0).consumed, 0u);
}

TEST_F(AudrenVoice, RateAndPitchSetTheStep) {
  std::vector<i16> mono(1000);
  // Scatters neighbouring samples so that reading one position off shows. The subtraction wraps in
  // unsigned arithmetic and the cast brings back the negative value: i = 0 gives -10000 and i = 1
  // gives -2081.
  for (u32 i = 0; i < mono.size(); i++) mono[i] = static_cast<i16>((i * 7919) % 20000 - 10000);
  put(data_address, mono);
  auto s = [&](u32 i) { return static_cast<float>(mono[i]) / 32768.0f; };
  struct Case {
    const char* name;
    u32 rate;
    float pitch;
    double step;  // source samples per output frame
  };
  // The step is rate / 48000 * pitch. A pitch that is not finite, not above 0 or is 9 counts as 1,
  // and a rate of 0 or 200000 counts as 48000. The accepted extremes are paired to give 1 as well:
  // 6000 / 48000 * 8 and 192000 / 48000 * 0.25.
  const Case cases[] = {
      {"48 kHz", 48000, 1.0f, 1.0},
      {"32 kHz", 32000, 1.0f, 32000.0 / 48000.0},
      {"pitch 0.5", 48000, 0.5f, 0.5},
      {"pitch 2 at 24 kHz", 24000, 2.0f, 1.0},
      {"pitch 0", 48000, 0.0f, 1.0},
      {"pitch below 0", 48000, -1.0f, 1.0},
      {"pitch NaN", 48000, nan_f, 1.0},
      {"pitch infinite", 48000, inf_f, 1.0},
      {"pitch 9", 48000, 9.0f, 1.0},
      {"pitch 8", 6000, 8.0f, 1.0},
      {"rate 0", 0, 1.0f, 1.0},
      {"rate 200000", 200000, 1.0f, 1.0},
      {"rate 192000", 192000, 0.25f, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the queue and position left by the previous case, so each case starts at sample 0.
    audren_mixer_free(&renderer);
    caught_blocks.clear();
    AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, c.rate, 1);
    v.is_new = 1;
    v.pitch = c.pitch;
    v.slots[0] = wave_slot(data_address, 2000, 0, 1000);
    start();
    ASSERT_EQ(update(scene_of({v})), 0u);
    const std::vector<float>& f = last_block().frames;
    // A reference linear interpolation. At 32 kHz, frame 1 sits at 0.667 and mixes samples 0 and
    // 1, while frame 3 sits at about 2 and is nearly sample 2 itself.
    double position = 0;
    for (u32 t = 0; t < 240; t++) {
      const u32 i = static_cast<u32>(std::floor(position));
      const float frac = static_cast<float>(position - std::floor(position));
      float expected = s(i);
      if (frac > 0.0f) expected = expected + (s(i + 1) - expected) * frac;
      ASSERT_FLOAT_EQ(f[2 * t], expected * inv_sqrt2) << t;
      position += c.step;
    }
    // The small addition guards the floor: 240 * (2 / 3) may come out just under 160 and would
    // otherwise be expected as 159.
    EXPECT_EQ(voice_status(0).played_samples, static_cast<u64>(std::floor(240 * c.step + 1e-9)));
  }
}

TEST_F(AudrenVoice, ThirtyTwoKilohertzSampleOneIsTwoThirdsOfTheWay) {
  put(data_address, std::vector<i16>{1000, 4000, -2000, 0});
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 32000, 1);
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 8, 0, 4);
  start();
  ASSERT_EQ(update(scene_of({v})), 0u);
  const float s0 = 1000 / 32768.0f;
  const float s1 = 4000 / 32768.0f;
  EXPECT_FLOAT_EQ(last_block().frames[2], (s0 + (s1 - s0) * 0.6666667f) * inv_sqrt2);
  // Four samples last six output frames.
  EXPECT_EQ(voice_status(0).consumed, 1u);
  // Index 12 is the left side of frame 6, at source position 4, the first one past the buffer.
  // Frame 5, at 3.33, still sounds.
  EXPECT_EQ(last_block().frames[12], 0.0f);
}

TEST_F(AudrenVoice, SampleFormats) {
  struct Case {
    const char* name;
    u8 format;
    std::vector<u8> bytes;  // two stereo frames
    float left0, right0, left1, right1;
  };
  auto f32_bytes = [](std::initializer_list<float> v) {
    std::vector<u8> b(v.size() * 4);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
  };
  // Integer samples are signed, little-endian and scaled by half their range: the PCM24 bytes 00
  // 00 40 are 4194304, and over 8388608 that is 0.5. All bits set is -1, which catches missing
  // sign extension. The largest PCM32 value rounds to exactly 1.0 as a float.
  const Case cases[] = {
      {"PCM8", audren_format_pcm8, {0x40, 0x80, 0x7F, 0xFF}, 0.5f, -1.0f, 127 / 128.0f, -1 / 128.0f},
      {"PCM16", audren_format_pcm16, {0x00, 0x40, 0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF}, 0.5f, -1.0f,
       32767 / 32768.0f, -1 / 32768.0f},
      {"PCM24",
       audren_format_pcm24,
       {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF},
       0.5f,
       -1.0f,
       8388607 / 8388608.0f,
       -1 / 8388608.0f},
      {"PCM32",
       audren_format_pcm32,
       {0, 0, 0, 0x40, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
       0.5f,
       -1.0f,
       2147483647 / 2147483648.0f,
       -1 / 2147483648.0f},
      {"float, NaN and infinity read as 0", audren_format_float, f32_bytes({0.25f, nan_f, -inf_f, -3.5f}), 0.25f,
       0.0f, 0.0f, -3.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren_mixer_free(&renderer);
    std::memcpy(guest(data_address), c.bytes.data(), c.bytes.size());
    AudrenVoiceRecord v = voice_record(0, c.format, 48000, 2);
    v.is_new = 1;
    v.slots[0] = wave_slot(data_address, c.bytes.size(), 0, 2);
    start();
    ASSERT_EQ(update(scene_of({v})), 0u);
    const std::vector<float>& f = last_block().frames;
    EXPECT_EQ(f[0], c.left0);
    EXPECT_EQ(f[1], c.right0);
    EXPECT_EQ(f[2], c.left1);
    EXPECT_EQ(f[3], c.right1);
    // Frame 2 lies past the two frames given, so it must be silent.
    EXPECT_EQ(f[4], 0.0f);
    EXPECT_EQ(voice_status(0).consumed, 1u);
  }
}

TEST_F(AudrenVoice, OnlyWholeReadableBuffersAreTaken) {
  // One mapped page, then an unmapped one, then a page without access. The slot at 0x40000F00 has
  // 0x100 bytes in the first page and 0x100 in the gap.
  ASSERT_EQ(mem_map(0x40000000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  ASSERT_EQ(mem_map(0x40002000, 0x1000, mem_state_normal, mem_perm_none), 0);
  struct Case {
    const char* name;
    AudrenWaveBufferSlot slot;
    bool taken;
  };
  AudrenWaveBufferSlot sent = wave_slot(data_address, 200, 0, 100);
  sent.already_sent = 1;
  // Start and end count samples, with the end exclusive, so 10 to 10 is empty. An end of 101 needs
  // 202 bytes where the slot has only 200.
  const Case cases[] = {
      {"the whole buffer", wave_slot(data_address, 200, 0, 100), true},
      {"start 10, end 10", wave_slot(data_address, 200, 10, 10), false},
      {"start after end", wave_slot(data_address, 200, 20, 10), false},
      {"a negative start", wave_slot(data_address, 200, -1, 10), false},
      {"end beyond the size", wave_slot(data_address, 200, 0, 101), false},
      {"address 0", wave_slot(0, 200, 0, 100), false},
      {"size 0", wave_slot(data_address, 0, 0, 0), false},
      {"already sent", sent, false},
      {"over 128 MiB", wave_slot(data_address, 0x8000002, 0, 100), false},
      {"128 MiB exactly, mapped", wave_slot(data_address - 0x7C00000, 0x8000000, 0, 100), false},
      {"running into a gap", wave_slot(0x40000F00, 0x200, 0, 100), false},
      {"in pages without access", wave_slot(0x40002000, 0x200, 0, 100), false},
      {"past the guest space", wave_slot(guest_space_size - 0x100, 0x200, 0, 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren_mixer_free(&renderer);
    AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
    v.is_new = 1;
    v.slots[0] = c.slot;
    start();
    ASSERT_EQ(update(scene_of({v})), 0u);
    // A taken buffer of 100 samples has already played out within the quantum of 240, so it counts
    // as consumed rather than queued. The sum covers both.
    EXPECT_EQ(state_of(renderer, 0).queued + state_of(renderer, 0).consumed, c.taken ? 1u : 0u);
    EXPECT_EQ(voice_status(0).played_samples, c.taken ? 100u : 0u);
  }
}

TEST_F(AudrenVoice, ALoopingBufferWrapsAndIsNeverReleased) {
  std::vector<i16> s(100);
  for (u32 i = 0; i < 100; i++) s[i] = static_cast<i16>(i * 300);
  put(data_address, s);
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 24000, 1);  // half a sample per frame
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 200, 0, 100, true);
  start();
  ASSERT_EQ(update(scene_of({v})), 0u);
  // Frame 201 sits at 100.5, which wraps to 0.5: halfway from sample 0 to 1.
  const std::vector<float>& f = last_block().frames;
  EXPECT_FLOAT_EQ(f[2 * 201], 150 / 32768.0f * inv_sqrt2);
  // 99.5 interpolates towards a neighbour clamped to the buffer's last sample.
  EXPECT_FLOAT_EQ(f[2 * 199], 29700 / 32768.0f * inv_sqrt2);
  // 240 frames at half a sample each advance 120 samples, which is 20 past the wrap at 100.
  EXPECT_DOUBLE_EQ(state_of(renderer, 0).position, 20.0);
  v.is_new = 0;
  for (u32 q = 0; q < 20; q++) ASSERT_EQ(step(scene_of({v})), 0u);
  EXPECT_EQ(voice_status(0).consumed, 0u);
  EXPECT_EQ(state_of(renderer, 0).queued, 1u);
  // The count runs on across wraps: 21 quanta of 120 samples make 2520, although the buffer holds
  // only 100.
  EXPECT_EQ(voice_status(0).played_samples, 21u * 120);
}

TEST_F(AudrenVoice, BuffersPlayInSlotOrderFromTheFirstSlot) {
  put(data_address, std::vector<i16>(100, 1000));
  put(data_address + 200, std::vector<i16>(100, 2000));
  put(data_address + 400, std::vector<i16>(100, 3000));
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  // The order is 3, 0, 1: it wraps after slot 3. They supply 100, 50 and 50 samples, so the joins
  // fall at frames 100 and 150, and silence starts at 200.
  v.first_slot = 3;
  v.slots[3] = wave_slot(data_address, 200, 0, 100);
  v.slots[0] = wave_slot(data_address + 200, 200, 0, 50);
  v.slots[1] = wave_slot(data_address + 400, 200, 50, 100);
  start();
  ASSERT_EQ(update(scene_of({v})), 0u);
  const std::vector<float>& f = last_block().frames;
  EXPECT_FLOAT_EQ(f[2 * 99], 1000 / 32768.0f * inv_sqrt2);
  EXPECT_FLOAT_EQ(f[2 * 100], 2000 / 32768.0f * inv_sqrt2);
  EXPECT_FLOAT_EQ(f[2 * 149], 2000 / 32768.0f * inv_sqrt2);
  EXPECT_FLOAT_EQ(f[2 * 150], 3000 / 32768.0f * inv_sqrt2);
  EXPECT_EQ(f[2 * 200], 0.0f);
  EXPECT_EQ(voice_status(0).consumed, 3u);
  EXPECT_EQ(voice_status(0).played_samples, 200u);
}

TEST_F(AudrenVoice, ABufferIsTakenOncePerUpdateAcrossQuanta) {
  put(data_address, std::vector<i16>(250, 1000));
  put(data_address + 1000, std::vector<i16>(100, 2000));
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 500, 0, 250);
  start();
  // Plays 240 of the 250 samples, leaving 10 in the queue for the next update.
  ASSERT_EQ(update(scene_of({v})), 0u);
  // Three quanta due; the game marks the first buffer sent and adds a short one.
  fake_now_ns = renderer.deadline_ns + 10'000'000;
  v.is_new = 0;
  v.slots[0].already_sent = 1;
  v.slots[1] = wave_slot(data_address + 1000, 200, 0, 100);
  caught_blocks.clear();
  ASSERT_EQ(update(scene_of({v})), 0u);
  ASSERT_EQ(caught_blocks.size(), 3u);
  // The first of the three quanta plays the 10 samples left and all 100 of the new buffer. Slot 1
  // still looks unsent in the record, so taking it again in the later quanta would raise both
  // counts and make the second block sound.
  EXPECT_EQ(voice_status(0).consumed, 2u);
  EXPECT_EQ(voice_status(0).played_samples, 350u);
  EXPECT_EQ(caught_blocks[1].frames[0], 0.0f);
  // The next update takes it again unless the game marks it sent.
  v.slots[1].already_sent = 1;
  // With both slots marked there is nothing to take, so the count stays at 350.
  ASSERT_EQ(step(scene_of({v})), 0u);
  EXPECT_EQ(voice_status(0).played_samples, 350u);
}

TEST_F(AudrenVoice, ABufferUnmappedWhileQueuedIsReleasedAsConsumed) {
  constexpr u64 own = 0x40000000;
  ASSERT_EQ(mem_map(own, 0x10000, mem_state_normal, mem_perm_rw), 0);
  put(own, std::vector<i16>(20000, 1000));
  put(data_address, std::vector<i16>(1000, 3000));
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  // Both this buffer and the next lie within the 0x10000 bytes that are unmapped later. The third
  // is elsewhere and must survive.
  v.slots[0] = wave_slot(own, 40000, 0, 20000);
  v.slots[1] = wave_slot(own + 0x8000, 0x1000, 0, 2000);
  v.slots[2] = wave_slot(data_address, 2000, 0, 1000);
  start();
  ASSERT_EQ(update(scene_of({v})), 0u);
  // The first quantum used only 240 of 20000 samples, so no buffer has finished when the memory
  // goes away.
  ASSERT_EQ(state_of(renderer, 0).queued, 3u);
  // Marked as sent, so the next update works on the queued buffers alone and takes none anew.
  for (auto& slot : v.slots) slot.already_sent = 1;
  v.is_new = 0;

  ASSERT_EQ(mem_unmap(own, 0x10000), 0);
  LogCapture log;
  ASSERT_EQ(step(scene_of({v})), 0u);
  // Both lost buffers are released within a single quantum and counted as consumed, so a game
  // waiting for them gets them back.
  EXPECT_EQ(voice_status(0).consumed, 2u);
  EXPECT_EQ(state_of(renderer, 0).queued, 1u);
  // The buffer left plays from its start.
  EXPECT_FLOAT_EQ(last_block().frames[0], 3000 / 32768.0f * inv_sqrt2);
  const std::string text = log.text();
  EXPECT_NE(text.find("audren: wave buffer 0x40000000 (40000 bytes) of voice 0 no longer mapped, released\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("audren: wave buffer 0x40008000 (4096 bytes) of voice 0 no longer mapped, released\n"),
            std::string::npos)
      << text;
}

TEST_F(AudrenVoice, PlayStatesAndUse) {
  put(data_address, std::vector<i16>(2000, 1000));
  AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, 1);
  v.is_new = 1;
  v.slots[0] = wave_slot(data_address, 4000, 0, 1000);
  v.slots[1] = wave_slot(data_address, 4000, 0, 2000);
  start();
  ASSERT_EQ(update(scene_of({v})), 0u);
  v.is_new = 0;
  v.slots[0].already_sent = v.slots[1].already_sent = 1;
  EXPECT_EQ(voice_status(0).played_samples, 240u);

  // Paused: holds its place, silent.
  v.play_state = 2;
  ASSERT_EQ(step(scene_of({v})), 0u);
  EXPECT_EQ(voice_status(0).played_samples, 240u);
  EXPECT_EQ(last_block().frames[0], 0.0f);
  v.play_state = 0;
  ASSERT_EQ(step(scene_of({v})), 0u);
  EXPECT_EQ(voice_status(0).played_samples, 480u);
  // Playback resumes at sample 240 and reaches 480; had the pause advanced the voice, it would be
  // at 720.
  EXPECT_DOUBLE_EQ(state_of(renderer, 0).position, 480.0);

  // Stopped: everything queued is released and the count starts over.
  v.play_state = 1;
  ASSERT_EQ(step(scene_of({v})), 0u);
  EXPECT_EQ(voice_status(0).played_samples, 0u);
  // Stopping counts both buffers as consumed although neither had played to its end.
  EXPECT_EQ(voice_status(0).consumed, 2u);
  EXPECT_EQ(state_of(renderer, 0).queued, 0u);
  EXPECT_EQ(last_block().frames[0], 0.0f);

  // Not in use: the queue is emptied without counting.
  v.play_state = 0;
  v.slots[2] = wave_slot(data_address, 4000, 0, 2000);
  ASSERT_EQ(step(scene_of({v})), 0u);
  EXPECT_EQ(state_of(renderer, 0).queued, 1u);
  v.in_use = 0;
  ASSERT_EQ(step(scene_of({v})), 0u);
  EXPECT_EQ(state_of(renderer, 0).queued, 0u);
  // Unlike a stop, going out of use leaves both the consumed count and the played samples as they
  // were.
  EXPECT_EQ(voice_status(0).consumed, 2u);
  EXPECT_EQ(voice_status(0).played_samples, 240u);
}

TEST_F(AudrenVoice, AnIdOf4096OrMoreIsIgnored) {
  put(data_address, std::vector<i16>(1000, 1000));
  AudrenVoiceRecord big = voice_record(5000, audren_format_pcm16, 48000, 1);
  big.is_new = 1;
  big.slots[0] = wave_slot(data_address, 2000, 0, 1000);
  AudrenVoiceRecord last = big;
  last.id = 4095;
  start();
  // Filled with a nonzero byte, so the zeros read for the ignored voice prove that its status was
  // written.
  std::memset(guest(output_address), 0xAB, 0x1000);
  ASSERT_EQ(update(scene_of({big, last})), 0u);
  EXPECT_EQ(voice_status(0).played_samples, 0u);
  EXPECT_EQ(voice_status(0).consumed, 0u);
  EXPECT_EQ(voice_status(1).played_samples, 240u);
  // One voice's level: if the ignored one were mixed in as well, it would be double.
  EXPECT_FLOAT_EQ(last_block().frames[0], 1000 / 32768.0f * inv_sqrt2);
}

TEST_F(AudrenVoice, RoutingIntoAMix) {
  std::vector<i16> stereo(480);
  for (u32 i = 0; i < 240; i++) {
    stereo[2 * i] = 8000;
    stereo[2 * i + 1] = -4000;
  }
  put(data_address, stereo);
  put(data_address + 2000, std::vector<i16>(240, 6000));
  const float l = 8000 / 32768.0f;
  const float r = -4000 / 32768.0f;
  const float m = 6000 / 32768.0f;
  struct Case {
    const char* name;
    u32 channels;
    u32 mix_buffers;
    bool resources;
    float left, right;
  };
  // Two-channel voices go left to the first mix buffer and right to the second by default, each at
  // full gain. A single buffer feeds both output sides, so stereo sums to 8000 - 4000 = 4000 on
  // each.
  const Case cases[] = {
      {"stereo, default gains", 2, 2, false, l, r},
      {"mono, default gains", 1, 2, false, m * inv_sqrt2, m * inv_sqrt2},
      {"mono into one buffer", 1, 1, false, m * inv_sqrt2, m * inv_sqrt2},
      {"stereo into one buffer: both on it", 2, 1, false, l + r, l + r},
      {"stereo through channel resources", 2, 2, true, l * 0.5f + r * 0.25f, l * 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren_mixer_free(&renderer);
    UpdateScene scene;
    AudrenVoiceRecord v = voice_record(0, audren_format_pcm16, 48000, c.channels);
    v.is_new = 1;
    v.destination_mix_id = 0;
    v.slots[0] = c.channels == 2 ? wave_slot(data_address, 960, 0, 240) : wave_slot(data_address + 2000, 480, 0, 240);
    if (c.resources) {
      // A NaN volume is read as 0; resource 2 is out of use and falls back.
      scene.resources = {channel_resource({0.5f, 2.0f, nan_f}), channel_resource({0.25f, 0.0f})};
      v.channel_resource_ids[0] = 0;
      v.channel_resource_ids[1] = 1;
    }
    scene.voices = {v};
    scene.mixes = {mix_record(0, c.mix_buffers, 0xFFFFFFFF)};
    start();
    ASSERT_EQ(update(scene), 0u);
    EXPECT_FLOAT_EQ(last_block().frames[0], c.left);
    EXPECT_FLOAT_EQ(last_block().frames[1], c.right);
  }
}

TEST_F(AudrenVoice, UnsupportedFormatsAreSilentButConsumedOnTime) {
  put(data_address, std::vector<i16>(1000, 12000));
  struct Case {
    const char* name;
    u8 format;
    u32 channels;
  };
  const Case cases[] = {{"format 7", 7, 1}, {"format 0", 0, 2}, {"stereo DSP-ADPCM", audren_format_adpcm, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audren_mixer_free(&renderer);
    AudrenVoiceRecord v = voice_record(0, c.format, 48000, c.channels);
    v.is_new = 1;
    // 100 samples in every format's terms (for ADPCM, 8 frames hold 112).
    v.slots[0] = wave_slot(data_address, 800, 0, 100);
    LogCapture log;
    start();
    ASSERT_EQ(update(scene_of({v})), 0u);
    v.is_new = 0;
    v.slots[0].already_sent = 1;
    ASSERT_EQ(step(scene_of({v})), 0u);
    for (const CaughtBlock& b : caught_blocks) {
      for (float s : b.frames) ASSERT_EQ(s, 0.0f);
    }
    // The counts match those of a playable format: the 100 samples run out in the first quantum,
    // so a game waiting for the buffer is not held up.
    EXPECT_EQ(voice_status(0).consumed, 1u);
    EXPECT_EQ(voice_status(0).played_samples, 100u);
    const std::string text = log.text();
    const std::string line = "audio: unsupported voice format " + std::to_string(c.format) + ", channels " +
                             std::to_string(c.channels) + " (timing preserved)\n";
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    // Searching on from just past the first match shows that two updates log the line once.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
  }
}

}  // namespace
