// Effects on one mix's buffers, and the effect states the update keeps.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "audren_fixture.h"
#include "support/sox_reference.h"

namespace {

// Runs audren_apply_effects directly on a hand-filled mixer state, with no voices or sinks. Each
// case builds effect records, passes them as raw bytes through run(), and compares the 24 buffers
// of the first mix with the copy SetUp keeps in `before`. The auxiliary cases also prepare and
// read back send and return rings in guest memory. Effects work in place and their states last
// from one run to the next, so a case that needs untouched buffers calls reset() first. The SoX
// comparison does without it, because its filter history has to carry over.
constexpr u32 frames = 240;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// The parameter struct must fill the record's parameter bytes exactly, or the static_assert stops
// the build. is_new stays 0 from the value initialisation, so a caller that needs a new effect
// sets it afterwards.
template <typename P>
AudrenEffectRecord effect(u8 type, bool enabled, u32 mix_id, u32 order, const P& parameters) {
  AudrenEffectRecord e{};
  e.type = type;
  e.enabled = enabled;
  e.mix_id = mix_id;
  e.processing_order = order;
  static_assert(sizeof(P) == sizeof e.parameters);
  std::memcpy(e.parameters, &parameters, sizeof parameters);
  return e;
}

// Indices travel as floats so that one array can hold a pair and its volume; small whole numbers
// such as 30 convert exactly. The caller must not pass more pairs than the parameter arrays hold.
AudrenBufferMixerParameters buffer_mixer(std::initializer_list<std::array<float, 3>> pairs) {
  AudrenBufferMixerParameters p{};
  for (const auto& [in, out, volume] : pairs) {
    p.inputs[p.count] = static_cast<u8>(in);
    p.outputs[p.count] = static_cast<u8>(out);
    p.volumes[p.count] = volume;
    p.count++;
  }
  return p;
}

// Channel i filters inputs[i] into outputs[i], and the channel count comes from the inputs alone,
// so both lists must have the same length. The five coefficients are b0, b1, b2 and then the two
// feedback terms, in units of 1/16384.
AudrenBiquadEffectParameters biquad(std::initializer_list<u8> inputs, std::initializer_list<u8> outputs,
                                    std::array<i16, 5> q) {
  AudrenBiquadEffectParameters p{};
  u32 i = 0;
  for (u8 b : inputs) p.inputs[i++] = b;
  i = 0;
  for (u8 b : outputs) p.outputs[i++] = b;
  p.channel_count = static_cast<u8>(inputs.size());
  for (u32 k = 0; k < 5; k++) p.coefficients[k] = q[k];
  return p;
}

class AudrenEffects : public AudrenTest {
 protected:
  static constexpr u64 send_block = data_address;
  // One MiB apart, so that the longest ring the effect accepts here, 600 samples or 2400 bytes
  // after its head, cannot reach the other block.
  static constexpr u64 return_block = data_address + 0x100000;

  void SetUp() override {
    AudrenTest::SetUp();
    state = audren_mixer_state(&renderer);
    ASSERT_NE(state, nullptr);
    // The capacity counts floats, not bytes: two mixes of 24 buffers of 240 samples make 11520.
    // Only the first mix is filled and compared; the second stays zero.
    state->mix_capacity = 2 * 24 * frames;
    state->mix_buffers = static_cast<float*>(std::calloc(state->mix_capacity, sizeof(float)));
    for (u32 b = 0; b < 24; b++) {
      // The ramp adds at most 0.00239 while buffers lie 0.01 apart, so no two buffers share a
      // value and a sample from the wrong buffer or position shows up.
      for (u32 t = 0; t < frames; t++) buffer(b)[t] = static_cast<float>(b + 1) * 0.01f + t * 1e-5f;
    }
    before.assign(state->mix_buffers, state->mix_buffers + 24 * frames);
  }
  // A fresh mixer state and buffers, as at the start of a case.
  void reset() {
    // The mixer state goes first, while the renderer that holds it still exists. SetUp then points
    // `state` at the new one, so pointers taken before a reset must not be used after it.
    audren_mixer_free(&renderer);
    TearDown();
    SetUp();
  }
  float* buffer(u32 b, u32 mix = 0) { return state->mix_buffers + (mix * 24 + b) * frames; }
  bool unchanged(u32 b) const {
    return std::memcmp(state->mix_buffers + b * frames, before.data() + b * frames, frames * sizeof(float)) == 0;
  }
  const float* was(u32 b) const { return before.data() + b * frames; }

  void run(const std::vector<AudrenEffectRecord>& effects, u32 buffer_count = 24, u32 mix_id = 5) {
    std::vector<u8> bytes(effects.size() * sizeof(AudrenEffectRecord));
    // The data pointer of an empty vector may be null, which memcpy must not be given even for
    // zero bytes.
    if (!effects.empty()) std::memcpy(bytes.data(), effects.data(), bytes.size());
    audren_mixer_set_effects(&renderer, bytes.data(), static_cast<u32>(effects.size()), sizeof(AudrenEffectRecord));
    // The 0 selects the first mix's buffers, while mix_id is the id that records are matched
    // against. A record therefore has to name mix 5 to act under the default.
    audren_apply_effects(state, 0, mix_id, buffer_count);
  }

  // The auxiliary effect's rings: ring_length s32 samples after a 128-byte head.
  AudrenAuxParameters aux(u32 channels, u32 ring_length, std::initializer_list<u8> inputs,
                          std::initializer_list<u8> outputs) {
    AudrenAuxParameters p{};
    u32 i = 0;
    for (u8 b : inputs) p.inputs[i++] = b;
    i = 0;
    for (u8 b : outputs) p.outputs[i++] = b;
    p.channel_count = channels;
    p.ring_length = ring_length;
    p.send_address = send_block;
    p.return_address = return_block;
    return p;
  }
  // Channels follow one another instead of interleaving: with two channels in a ring of 480,
  // channel 1 starts at sample 240.
  static i32 send_sample(u32 i) { return audren_load<i32>(guest(send_block + 128 + i * 4)); }
  static void set_return_sample(u32 i, i32 v) { audren_store<i32>(guest(return_block + 128 + i * 4), v); }
  // The heads keep the running offsets in different words: byte 68 in the send block, byte 64 in
  // the return block.
  static u32 ring_word(u64 block, u32 offset) { return audren_load<u32>(guest(block + offset)); }

  AudioMixerState* state = nullptr;
  std::vector<float> before;
};

TEST_F(AudrenEffects, BufferMixer) {
  // 3 -> 3 at 1.0 doubles buffer 3.
  run({effect(1, true, 5, 0, buffer_mixer({{3, 3, 1.0f}}))});
  // Exact comparison is right here, as adding a float to itself only doubles it.
  for (u32 t = 0; t < frames; t++) ASSERT_EQ(buffer(3)[t], 2 * was(3)[t]);

  // In place and in order: the second pair adds the first one's result.
  reset();
  // At sample 0, buffer 1 becomes 0.02 + 0.01 * 0.5 = 0.025, and buffer 2 then 0.03 + 0.025 * 2 =
  // 0.08. The pairs naming buffer 30 and the one with a NaN volume are skipped on their own,
  // without stopping the others.
  run({effect(1, true, 5, 0, buffer_mixer({{0, 1, 0.5f}, {1, 2, 2.0f}, {4, 30, 1.0f}, {30, 4, 1.0f}, {6, 7, nan_f}}))});
  for (u32 t = 0; t < frames; t++) {
    const float one = was(1)[t] + was(0)[t] * 0.5f;
    ASSERT_EQ(buffer(1)[t], one);
    ASSERT_EQ(buffer(2)[t], was(2)[t] + one * 2.0f);
  }
  EXPECT_TRUE(unchanged(4));
  EXPECT_TRUE(unchanged(7));

  struct Quiet {
    const char* name;
    AudrenEffectRecord e;
    u32 buffer_count;
  };
  // The count is overwritten after building, so the first pair is still valid; a count of 25 must
  // void the whole record, not just the pairs past the limit.
  AudrenBufferMixerParameters count25 = buffer_mixer({{3, 3, 1.0f}});
  count25.count = 25;
  // Each record differs in one respect from one that would change a buffer. With a buffer count of
  // 3 the valid indices are 0 to 2, so output 3 is the first one outside.
  const Quiet quiet[] = {
      {"count 25", effect(1, true, 5, 0, count25), 24},
      {"disabled", effect(1, false, 5, 0, buffer_mixer({{3, 3, 1.0f}})), 24},
      {"another mix's", effect(1, true, 6, 0, buffer_mixer({{3, 3, 1.0f}})), 24},
      {"index at the buffer count", effect(1, true, 5, 0, buffer_mixer({{0, 3, 1.0f}})), 3},
      {"type 3", effect(3, true, 5, 0, buffer_mixer({{3, 3, 1.0f}})), 24},
  };
  for (const Quiet& q : quiet) {
    SCOPED_TRACE(q.name);
    reset();
    run({q.e}, q.buffer_count);
    for (u32 b = 0; b < 24; b++) EXPECT_TRUE(unchanged(b)) << b;
  }
}

TEST_F(AudrenEffects, BiquadFilterCopiesThenReplaces) {
  // 16384 stands for 1.0, so these coefficients pass the input through unchanged. The disabled
  // case carries `low` instead, which would alter the signal if it were applied.
  const std::array<i16, 5> copy = {16384, 0, 0, 0, 0};
  const std::array<i16, 5> low = {1200, 2400, 1200, 24000, -10000};
  struct Case {
    const char* name;
    bool enabled;
    std::array<i16, 5> q;
  };
  // Inputs and outputs swapped: every input is read before an output is written.
  for (const Case& c : {Case{"disabled", false, low}, Case{"b0 = 1", true, copy}}) {
    SCOPED_TRACE(c.name);
    reset();
    // Were each channel written before the next was read, channel 1 would read buffer 1 after
    // channel 0 had replaced it, and buffer 0 would get its own samples back.
    run({effect(6, c.enabled, 5, 0, biquad({0, 1, 9}, {1, 0, 2}, c.q))});
    for (u32 t = 0; t < frames; t++) {
      ASSERT_EQ(buffer(1)[t], was(0)[t]);
      ASSERT_EQ(buffer(0)[t], was(1)[t]);
      ASSERT_EQ(buffer(2)[t], was(9)[t]);
    }
  }

  // An input past the buffer count filters silence; an output past it is skipped.
  reset();
  // With 8 buffers the valid indices are 0 to 7. Channel 0 reads 8, so buffer 3 is overwritten
  // with silence; channel 1 reads a valid buffer but has nowhere to write.
  run({effect(6, true, 5, 0, biquad({8, 2}, {3, 9}, copy))}, 8);
  for (u32 t = 0; t < frames; t++) ASSERT_EQ(buffer(3)[t], 0.0f);
  EXPECT_TRUE(unchanged(9));

  // Channel counts 0 and 7 do nothing.
  for (u8 channels : {u8{0}, u8{7}}) {
    reset();
    AudrenBiquadEffectParameters p = biquad({0}, {1}, copy);
    p.channel_count = channels;
    run({effect(6, true, 5, 0, p)});
    EXPECT_TRUE(unchanged(1));
  }
}

TEST_F(AudrenEffects, BiquadFilterMatchesSoxAcrossQuanta) {
  const std::array<i16, 5> q = {1200, 2400, 1200, 24000, -10000};
  std::vector<float> in(3 * frames);
  // One continuous signal of 720 samples, cut into three quanta below, so that any break in the
  // filter at samples 240 or 480 differs from SoX's single pass.
  for (u32 i = 0; i < in.size(); i++) in[i] = 0.3f * std::sin(i * 0.05f) + 0.1f * std::sin(i * 0.9f);
  // SoX subtracts its feedback terms while the effect adds them, hence the changed signs: 24000
  // becomes -1.46484375 and -10000 becomes 0.6103515625. The "1" is SoX's a0.
  const std::vector<float> want =
      sox_process(in, 1, 1,
                  {"biquad", sox_number(q[0] / 16384.0), sox_number(q[1] / 16384.0), sox_number(q[2] / 16384.0),
                   "1", sox_number(-q[3] / 16384.0), sox_number(-q[4] / 16384.0)});
  ASSERT_EQ(want.size(), in.size()) << "sox failed";
  const AudrenEffectRecord e = effect(6, true, 5, 0, biquad({4}, {4}, q));
  for (u32 quantum = 0; quantum < 3; quantum++) {
    std::memcpy(buffer(4), in.data() + quantum * frames, frames * sizeof(float));
    AudrenEffectRecord same = e;
    // Only the first quantum starts the filter anew; setting the flag again would clear the
    // history that the next quantum depends on.
    same.is_new = quantum == 0;
    run({same});
    for (u32 t = 0; t < frames; t++) ASSERT_NEAR(buffer(4)[t], want[quantum * frames + t], 1e-5) << quantum << " " << t;
  }
}

TEST_F(AudrenEffects, AuxiliarySendAndReturn) {
  const u32 n = 480;
  for (u32 i = 0; i < n; i++) set_return_sample(i, static_cast<i32>(i) * 64 - 16384);
  // The lowest 16-bit value, which must come back as exactly -1.0 in buffer 4.
  set_return_sample(5, -32768);
  buffer(2)[0] = 1.5f;
  buffer(2)[1] = -1.0f;
  buffer(2)[2] = 70000.0f;
  buffer(2)[3] = -70000.0f;
  buffer(2)[4] = nan_f;
  buffer(2)[5] = -0.000031f;
  // The copy is taken again because buffer 2 was edited by hand after SetUp; was() and unchanged()
  // must describe the buffers as the effect finds them.
  before.assign(state->mix_buffers, state->mix_buffers + 24 * frames);
  LogCapture log;
  // Buffer 30 does not exist, so channel 1 only sends. Its samples still reach the ring and its
  // offset still counts.
  run({effect(2, true, 5, 0, aux(2, n, {2, 3}, {4, 30}))});
  // Values are scaled by 32768 and limited to 32 bits, not 16: 1.5 gives 49152, while 70000 would
  // give 2293760000 and stops at 2147483647. NaN is sent as 0.
  EXPECT_EQ(send_sample(0), 49152);
  EXPECT_EQ(send_sample(1), -32768);
  EXPECT_EQ(send_sample(2), 2147483647);
  EXPECT_EQ(send_sample(3), -2147483647 - 1);
  EXPECT_EQ(send_sample(4), 0);
  EXPECT_EQ(send_sample(5), -1);  // truncated toward zero
  for (u32 t = 0; t < frames; t++) ASSERT_EQ(send_sample(frames + t), static_cast<i32>(was(3)[t] * 32768.0)) << t;
  EXPECT_EQ(buffer(4)[5], -1.0f);
  EXPECT_EQ(buffer(4)[0], -16384 / 32768.0f);
  EXPECT_EQ(buffer(4)[239], (239 * 64 - 16384) / 32768.0f);
  EXPECT_TRUE(unchanged(3));  // channel 1's output is past the buffer count
  // Both offsets went round the 480-sample ring once.
  EXPECT_EQ(ring_word(send_block, 68), 0u);
  EXPECT_EQ(ring_word(return_block, 64), 0u);
  EXPECT_NE(log.text().find("audio: auxiliary guest DSP exchange active (2 channels, 480 samples)\n"),
            std::string::npos);

  // From offsets 100 and 300 in a ring of 600 the samples wrap.
  reset();
  audren_store<u32>(guest(send_block + 68), 100);
  audren_store<u32>(guest(return_block + 64), 300);
  for (u32 i = 0; i < 600; i++) set_return_sample(i, static_cast<i32>(i));
  run({effect(2, true, 5, 0, aux(1, 600, {0}, {0}))});
  EXPECT_EQ(send_sample(100), static_cast<i32>(was(0)[0] * 32768.0));
  EXPECT_EQ(send_sample(339 % 600), static_cast<i32>(was(0)[239] * 32768.0));
  EXPECT_EQ(buffer(0)[0], 300 / 32768.0f);
  EXPECT_EQ(buffer(0)[239], ((300 + 239) % 600) / 32768.0f);
  // The send used samples 100 to 339 and the return samples 300 to 539, so each offset has moved
  // on by 240 to the next unused sample.
  EXPECT_EQ(ring_word(send_block, 68), 340u);
  EXPECT_EQ(ring_word(return_block, 64), 540u);
}

TEST_F(AudrenEffects, AnUnusableAuxiliaryRingKeepsTheMix) {
  ASSERT_EQ(mem_map(0x40000000, 0x1000, mem_state_normal, mem_perm_r), 0);
  struct Case {
    const char* name;
    AudrenAuxParameters p;
    const char* line;
  };
  AudrenAuxParameters read_only = aux(1, 240, {0}, {0});
  // Samples are only read from the return ring, but its offset is written back, so a read-only
  // page cannot serve.
  read_only.return_address = 0x40000000;
  AudrenAuxParameters unmapped = aux(1, 240, {0}, {0});
  // The 128-byte head just fits at the end of the area, and the first sample already lies beyond
  // it.
  unmapped.send_address = data_address + area_size - 128;
  AudrenAuxParameters huge = aux(1, 0x1000001, {0}, {0});
  // 479 samples cannot give two channels a quantum of 240 each. Only this case checks the whole
  // message with its numbers; the rest match its beginning.
  const Case cases[] = {
      {"C = 2, N = 479", aux(2, 479, {0, 1}, {0, 1}),
       "audio: auxiliary ring unavailable; preserving dry signal (channels=2 samples=479)\n"},
      {"a read-only ring", read_only, "audio: auxiliary ring unavailable"},
      {"a ring running off its mapping", unmapped, "audio: auxiliary ring unavailable"},
      {"more than 0x1000000 samples", huge, "audio: auxiliary ring unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::memset(guest(send_block), 0x5A, 0x1000);
    LogCapture log;
    // Run twice on the same effect state, so that the single message expected below shows it is
    // not repeated every quantum. The reset before each case makes the message due again.
    run({effect(2, true, 5, 0, c.p)});
    run({effect(2, true, 5, 0, c.p)});
    for (u32 b = 0; b < 24; b++) EXPECT_TRUE(unchanged(b)) << b;
    // Byte 200 is within sample 18, so a partial send before the refusal would have overwritten
    // the fill.
    EXPECT_EQ(*guest(send_block + 200), 0x5A);
    const std::string text = log.text();
    const size_t first = text.find(c.line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("audio: auxiliary", first + 1), std::string::npos) << text;  // once
  }

  reset();
  // Offsets in a one-channel ring of 480 run from 0 to 479, so 480 is the first one outside.
  audren_store<u32>(guest(send_block + 68), 480);
  LogCapture log;
  run({effect(2, true, 5, 0, aux(1, 480, {0}, {0}))});
  EXPECT_TRUE(unchanged(0));
  EXPECT_EQ(log.text(), "audio: auxiliary ring offset outside storage\n");
}

TEST_F(AudrenEffects, ADisabledAuxiliaryEffectPassesTheDrySignal) {
  // Different fills tell the blocks apart. The return fill is 4 bytes longer than the 12 that get
  // cleared, so byte 76 shows where clearing stops.
  std::memset(guest(send_block + 64), 0x11, 12);
  std::memset(guest(return_block + 64), 0x22, 16);
  std::memset(guest(send_block + 128), 0x33, 4);
  run({effect(2, false, 5, 0, aux(2, 480, {6, 7}, {8, 6}))});
  // Buffer 6 is both an input and an output: channel 0 must take it to buffer 8 before channel 1
  // replaces it.
  for (u32 t = 0; t < frames; t++) {
    ASSERT_EQ(buffer(8)[t], was(6)[t]);
    ASSERT_EQ(buffer(6)[t], was(7)[t]);
  }
  for (u32 i = 0; i < 12; i++) {
    EXPECT_EQ(*guest(send_block + 64 + i), 0);
    EXPECT_EQ(*guest(return_block + 64 + i), 0);
  }
  EXPECT_EQ(*guest(return_block + 76), 0x22);
  EXPECT_EQ(*guest(send_block + 128), 0x33);

  // With rings that cannot be used, nothing is written to them.
  reset();
  std::memset(guest(send_block + 64), 0x11, 12);
  // The dry copy does not depend on the rings: with 479 samples for two channels the heads stay as
  // they were, yet the inputs still reach the outputs.
  run({effect(2, false, 5, 0, aux(2, 479, {6, 7}, {8, 6}))});
  EXPECT_EQ(*guest(send_block + 64), 0x11);
  for (u32 t = 0; t < frames; t++) ASSERT_EQ(buffer(8)[t], was(6)[t]);
}

TEST_F(AudrenEffects, EffectsRunInProcessingOrder) {
  // Order 2 doubles buffer 0, order 1 adds buffer 1 to it, order 1 again
  // (a later record) copies buffer 0 into buffer 2: so 2 = 0 + 1, 0 = 2 (0 + 1).
  run({effect(1, true, 5, 2, buffer_mixer({{0, 0, 1.0f}})), effect(1, true, 5, 1, buffer_mixer({{1, 0, 1.0f}})),
       effect(1, true, 5, 1, buffer_mixer({{0, 2, 1.0f}}))});
  for (u32 t = 0; t < frames; t++) {
    // At sample 0 the sum is 0.01 + 0.02 = 0.03. Buffer 2 gets 0.03 + 0.03 = 0.06 before the last
    // effect doubles buffer 0 to 0.06.
    const float sum = was(0)[t] + was(1)[t];
    ASSERT_EQ(buffer(2)[t], was(2)[t] + sum);
    ASSERT_EQ(buffer(0)[t], sum + sum);
  }
  ASSERT_EQ(state->effect_count, 3u);
  // The states stay in record order and only the pointer list is sorted. Equal orders keep the
  // order of their records, so record 1 comes before record 2.
  EXPECT_EQ(state->effect_order[0], &state->effects[1]);
  EXPECT_EQ(state->effect_order[1], &state->effects[2]);
  EXPECT_EQ(state->effect_order[2], &state->effects[0]);
}

TEST_F(AudrenEffects, EffectStatesFollowTheRecords) {
  const AudrenEffectRecord low = effect(6, true, 5, 0, biquad({0}, {0}, {8000, 0, 0, 8000, 0}));
  std::vector<u8> bytes(2 * sizeof(AudrenEffectRecord));
  auto put_records = [&](const AudrenEffectRecord& a, const AudrenEffectRecord& b) {
    std::memcpy(bytes.data(), &a, sizeof a);
    std::memcpy(bytes.data() + sizeof a, &b, sizeof b);
  };
  put_records(low, low);
  audren_mixer_set_effects(&renderer, bytes.data(), 2, sizeof(AudrenEffectRecord));
  AudioEffectState* effects = state->effects;
  // Marks planted by hand: no filter runs in this test, so a history value that is 0 later can
  // only have been cleared by audren_mixer_set_effects.
  effects[0].history[0][0] = 1.0f;
  effects[1].history[0][0] = 1.0f;
  effects[1].message_logged = 1;

  // Same count: the same states, histories kept unless the record is new or
  // changes its type or switch.
  AudrenEffectRecord renewed = low;
  renewed.is_new = 1;
  put_records(low, renewed);
  audren_mixer_set_effects(&renderer, bytes.data(), 2, sizeof(AudrenEffectRecord));
  EXPECT_EQ(state->effects, effects);
  EXPECT_EQ(effects[0].history[0][0], 1.0f);
  EXPECT_EQ(effects[1].history[0][0], 0.0f);
  // Renewal clears the filter history but not the logged flag, so a guest that renews an effect
  // does not bring its message back.
  EXPECT_EQ(effects[1].message_logged, 1);
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto change : {+[](AudrenEffectRecord& e) { e.enabled = 0; }, +[](AudrenEffectRecord& e) { e.type = 1; }}) {
    effects[0].history[0][0] = 1.0f;
    AudrenEffectRecord changed = low;
    change(changed);
    put_records(changed, low);
    audren_mixer_set_effects(&renderer, bytes.data(), 2, sizeof(AudrenEffectRecord));
    EXPECT_EQ(effects[0].history[0][0], 0.0f);
  }

  // Refused: too many, a short stride, no records. Nothing changes.
  audren_mixer_set_effects(&renderer, bytes.data(), 4097, sizeof(AudrenEffectRecord));
  audren_mixer_set_effects(&renderer, bytes.data(), 1, 191);
  audren_mixer_set_effects(&renderer, nullptr, 1, sizeof(AudrenEffectRecord));
  // Comparing the pointer as well as the count shows that a refused call did not replace the
  // states.
  EXPECT_EQ(state->effects, effects);
  EXPECT_EQ(state->effect_count, 2u);

  // A new count: new, zeroed states.
  audren_mixer_set_effects(&renderer, bytes.data(), 1, sizeof(AudrenEffectRecord));
  EXPECT_EQ(state->effect_count, 1u);
  EXPECT_EQ(state->effects[0].message_logged, 0);
  // A count of zero is accepted, unlike a null record pointer with a count of one: it drops the
  // states and leaves a null array.
  audren_mixer_set_effects(&renderer, bytes.data(), 0, sizeof(AudrenEffectRecord));
  EXPECT_EQ(state->effect_count, 0u);
  EXPECT_EQ(state->effects, nullptr);
}

}  // namespace
