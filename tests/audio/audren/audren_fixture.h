/*
 * Builds update requests, runs them on a bare AudioRenderer without any service calls, and keeps
 * what it plays for the test to compare. The record helpers give usable defaults, UpdateScene
 * joins the records into one input, and AudrenTest copies that input into guest memory and reads
 * statuses back from the output area. The hooks are plain functions, so their state sits in
 * globals that SetUp resets and TearDown unhooks. A test calls start() first, then update() for
 * the first quantum and step() for the later ones, as step() moves the clock before it updates.
 */
#pragma once
// Audio renderer tests: guest memory with the update's input and output
// buffers and a data area mapped, a fake guest clock whose sleep advances
// it, and every submitted block caught through the recorder hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audren/audren.h"
#include "core/guest_clock.h"
#include "core/memory_fixture.h"
#include "support/log_capture.h"

struct CaughtBlock {
  std::vector<float> frames;  // interleaved stereo
  u64 time;
};

inline std::vector<CaughtBlock> caught_blocks;
inline std::atomic<u64> fake_now_ns{0};
inline u32 fake_sleeps = 0;

inline u64 fake_time() { return fake_now_ns.load(); }
// Returns at once and moves the clock by the time asked for. A negative time counts as a call but
// moves nothing; cast straight to u64 it would be a huge jump.
inline void fake_sleep(i64 ns) {
  fake_sleeps++;
  fake_now_ns += static_cast<u64>(ns > 0 ? ns : 0);
}
// The count is in frames, so twice as many floats are copied. The copy stays valid after the
// caller reuses its buffer.
inline void catch_block(const float* frames, u32 count, u64 time) {
  caught_blocks.push_back({std::vector<float>(frames, frames + 2 * count), time});
}

// The sections of one update, laid out by bytes() as the game does.
struct UpdateScene {
  char revision = '8';
  u32 behaviour_size = 0;
  std::vector<AudrenMemoryPool> pools;
  std::vector<AudrenChannelResource> resources;
  std::vector<AudrenVoiceRecord> voices;
  // Must be at least the size of a voice record, since bytes() copies a whole record into each
  // stride. A larger stride leaves zeros behind the record.
  u32 voice_stride = audren_voice_stride;  // bytes per voice record in the input
  std::vector<AudrenEffectRecord> effects;
  std::vector<AudrenMixRecord> mixes;
  std::vector<AudrenSinkRecord> sinks;
  u32 performance_size = 0;

  std::vector<u8> bytes() const {
    AudrenUpdateHeader h{};
    // In little-endian memory the bytes read "REV8" for the default. Going through u8 keeps a
    // character above 127 from spreading its sign over the other three letters.
    h.revision = 'R' | 'E' << 8 | 'V' << 16 | static_cast<u32>(static_cast<u8>(revision)) << 24;
    h.behaviour_size = behaviour_size;
    h.pool_size = static_cast<u32>(pools.size() * sizeof(AudrenMemoryPool));
    h.channel_resource_size = static_cast<u32>(resources.size() * sizeof(AudrenChannelResource));
    h.voice_size = static_cast<u32>(voices.size() * voice_stride);
    h.effect_size = static_cast<u32>(effects.size() * sizeof(AudrenEffectRecord));
    h.mix_size = static_cast<u32>(mixes.size() * sizeof(AudrenMixRecord));
    h.sink_size = static_cast<u32>(sinks.size() * sizeof(AudrenSinkRecord));
    h.performance_size = performance_size;
    // The sections must follow in this order and with just the sizes the header states, because
    // the header holds sizes and no offsets. The behaviour and performance sections are zeros of
    // the requested length.
    std::vector<u8> out(sizeof h);
    std::memcpy(out.data(), &h, sizeof h);
    out.resize(out.size() + behaviour_size);
    append(out, pools);
    append(out, resources);
    for (const AudrenVoiceRecord& v : voices) {
      const size_t at = out.size();
      out.resize(at + voice_stride);
      std::memcpy(out.data() + at, &v, sizeof v);
    }
    append(out, effects);
    append(out, mixes);
    append(out, sinks);
    out.resize(out.size() + performance_size);
    return out;
  }

  template <typename T>
  static void append(std::vector<u8>& out, const std::vector<T>& records) {
    const size_t at = out.size();
    out.resize(at + records.size() * sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!records.empty()) std::memcpy(out.data() + at, records.data(), records.size() * sizeof(T));
  }
};

// ---- Records ----

inline AudrenWaveBufferSlot wave_slot(u64 address, u64 size, i32 start, i32 end, bool loop = false) {
  // Fields not named here stay zero, so the slot has no context and has not been sent before. The
  // end is exclusive: 0 to 28 is 28 samples.
  AudrenWaveBufferSlot w{};
  w.address = address;
  w.size = size;
  w.start = start;
  w.end = end;
  w.loop = loop;
  return w;
}

// A playing voice in use, volume 1, pitch 1, without a destination mix.
inline AudrenVoiceRecord voice_record(u32 id, u8 format, u32 rate, u32 channels) {
  AudrenVoiceRecord v{};
  v.id = id;
  v.in_use = 1;
  v.play_state = 0;
  v.sample_format = format;
  v.sample_rate = rate;
  v.channel_count = channels;
  v.pitch = 1.0f;
  v.volume = 1.0f;
  // A voice left like this reaches no mix. A test that wants to hear it sets a mix id and the
  // channel resources.
  v.destination_mix_id = 0xFFFFFFFF;
  return v;
}

inline AudrenMixRecord mix_record(u32 id, u32 buffers, u32 destination, float volume = 1.0f) {
  AudrenMixRecord m{};
  m.volume = volume;
  m.buffer_count = buffers;
  m.in_use = 1;
  m.mix_id = id;
  m.destination_mix_id = destination;
  return m;
}

inline AudrenSinkRecord device_sink(u32 channels, std::initializer_list<u8> inputs) {
  AudrenSinkRecord s{};
  s.type = 1;
  s.in_use = 1;
  s.channel_count = channels;
  u32 i = 0;
  // The list must not be longer than the inputs array, as nothing stops it here.
  for (u8 b : inputs) s.inputs[i++] = b;
  return s;
}

inline AudrenChannelResource channel_resource(std::initializer_list<float> volumes) {
  AudrenChannelResource r{};
  r.in_use = 1;
  u32 i = 0;
  // One gain per mix buffer, in order; buffers not listed get 0. The list has to fit the array.
  for (float v : volumes) r.volumes[i++] = v;
  return r;
}

class AudrenTest : public MemoryTest {
 public:
  // Each area is followed by unmapped pages.
  static constexpr u64 input_address = 0x10000000;
  static constexpr u64 output_address = 0x10800000;
  static constexpr u64 data_address = 0x11000000;  // samples, tables, rings
  static constexpr u64 area_size = 0x400000;
  static constexpr u64 start_ns = 1'000'000'000;

 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    ASSERT_EQ(mem_map(input_address, area_size, mem_state_normal, mem_perm_rw), 0);
    ASSERT_EQ(mem_map(output_address, area_size, mem_state_normal, mem_perm_rw), 0);
    ASSERT_EQ(mem_map(data_address, area_size, mem_state_normal, mem_perm_rw), 0);
    // The time is set before the clock is pointed at it, so the value left by an earlier test is
    // never read.
    fake_now_ns = start_ns;
    fake_sleeps = 0;
    clock_reset_for_test(fake_time);
    audren_sleep_ns = fake_sleep;
    caught_blocks.clear();
    audio_set_recorder_hook(catch_block);
    renderer = AudioRenderer{};
    // State 1 is stopped; start() changes it to 0.
    renderer.state = 1;
    audren_reset_log_limits_for_test();
    output_size = 0x10000;
  }
  void TearDown() override {
    // The mixer hangs on the renderer by pointer and has to be freed here. The hooks are
    // process-wide and go back as well, or later tests would run on the fake time and fill
    // caught_blocks.
    audren_mixer_free(&renderer);
    audio_set_recorder_hook(nullptr);
    audren_sleep_ns = host_sleep_ns;
    clock_reset_for_test(nullptr);
    MemoryTest::TearDown();
  }

  void set_parameter(u32 voices, u32 sinks, u32 effects) {
    // The three counts are u32 values at byte offsets 16, 20 and 24 of the parameter block.
    std::memcpy(renderer.parameter + 16, &voices, 4);
    std::memcpy(renderer.parameter + 20, &sinks, 4);
    std::memcpy(renderer.parameter + 24, &effects, 4);
  }
  // As IAudioRenderer's Start.
  void start() {
    renderer.state = 0;
    // With the deadline at 0 the next update plays a quantum right away, without the clock having
    // to move.
    renderer.deadline_ns = 0;
  }

  u32 update(const std::vector<u8>& input) {
    // The input has to fit the 4 MiB area. A test may change output_size beforehand to offer a
    // different output buffer.
    std::memcpy(mem_host_pointer(input_address), input.data(), input.size());
    return audren_request_update(&renderer, {input_address, input.size(), output_address, output_size});
  }
  u32 update(const UpdateScene& scene) { return update(scene.bytes()); }
  // The next 5 ms, then one update: one quantum on a started renderer.
  u32 step(const UpdateScene& scene) {
    fake_now_ns += audio_quantum_ns;
    return update(scene);
  }

  static u8* guest(u64 address) { return mem_host_pointer(address); }
  template <typename T>
  static void put(u64 address, const std::vector<T>& values) {
    std::memcpy(guest(address), values.data(), values.size() * sizeof(T));
  }
  static u32 out_u32(u64 offset) { return audren_load<u32>(guest(output_address + offset)); }
  // The output's voice statuses follow the header and the pool statuses.
  AudrenVoiceStatus voice_status(u32 index, u32 pools = 0) const {
    // Pass the number of pools the scene had, or the offset is wrong: voice 1 after two pools is
    // at 64 + 32 + 16 = 112.
    return audren_load<AudrenVoiceStatus>(guest(output_address + 64 + pools * 16 + index * 16));
  }
  // Needs at least one caught block; back() on an empty vector is undefined.
  const CaughtBlock& last_block() const { return caught_blocks.back(); }

  AudioRenderer renderer{};
  u64 output_size = 0;
};
