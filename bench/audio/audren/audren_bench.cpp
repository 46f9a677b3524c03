// Mixing throughput of the audio renderer: a scene of looping voices, half
// PCM16 and half DSP-ADPCM, half of each at 32 kHz through one biquad, all
// routed into a submix that folds into the final mix and a stereo device
// sink. One quantum per iteration on one thread; "realtime_voices" is the
// number of such voices one core could mix in each 5 ms of real time (the
// target: 64 voices at least 10 times faster than real time, so 640).
// Run pinned for steady numbers: taskset -c 2 abl_bench_audren.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/audren/audren.h"
#include "core/memory.h"

namespace {

constexpr u64 data = 0x10000000;
constexpr u32 samples = 48000;
constexpr u64 pcm_at = data;
constexpr u64 adpcm_at = data + 0x100000;
constexpr u64 table_at = data + 0x200000;

void prepare_memory() {
  static bool done = false;
  if (done) return;
  done = true;
  mem_reserve_guest_space();
  mem_map(data, 0x400000, mem_state_normal, mem_perm_rw);
  u8* pcm = mem_guest_pointer(pcm_at, samples * 2);
  for (u32 i = 0; i < samples; i++) {
    const i16 s = static_cast<i16>(std::lround(12000 * std::sin(i * 0.031)));
    std::memcpy(pcm + 2 * i, &s, 2);
  }
  u8* adpcm = mem_guest_pointer(adpcm_at, samples / 14 * 8 + 8);
  for (u32 f = 0; f < samples / 14 + 1; f++) {
    adpcm[f * 8] = static_cast<u8>((f % 4) << 4 | 9);
    for (u32 b = 1; b < 8; b++) adpcm[f * 8 + b] = static_cast<u8>(f * 37 + b * 11);
  }
  const i16 table[16] = {2048, -1024, 3000, -1500, 1024, 0, 3800, -1900, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(mem_guest_pointer(table_at, 32), table, 32);
}

struct Scene {
  std::vector<u8> voices;
  std::vector<u8> resources;
  std::vector<u8> mixes;
  std::vector<u8> sinks;
};

Scene make_scene(u32 count) {
  Scene s;
  s.voices.resize(count * sizeof(AudrenVoiceRecord));
  for (u32 i = 0; i < count; i++) {
    AudrenVoiceRecord v{};
    v.id = i;
    v.is_new = 1;
    v.in_use = 1;
    const bool adpcm = i % 2 == 1;
    const bool slow = i % 4 >= 2;
    v.sample_format = adpcm ? audren_format_adpcm : audren_format_pcm16;
    v.sample_rate = slow ? 32000 : 48000;
    v.channel_count = 1;
    v.pitch = 1.0f;
    v.volume = 0.05f;
    if (slow) {
      v.biquads[0].enable = 1;
      const i16 q[5] = {1200, 2400, 1200, 24000, -10000};
      std::memcpy(v.biquads[0].coefficients, q, sizeof q);
    }
    v.adpcm_table_address = table_at;
    v.adpcm_table_size = 32;
    v.destination_mix_id = 1;
    v.channel_resource_ids[0] = 0;
    v.slots[0].address = adpcm ? adpcm_at : pcm_at;
    v.slots[0].size = adpcm ? samples / 14 * 8 : samples * 2;
    v.slots[0].start = 0;
    v.slots[0].end = adpcm ? static_cast<i32>(samples / 14 * 14) : static_cast<i32>(samples);
    v.slots[0].loop = 1;
    std::memcpy(s.voices.data() + i * sizeof v, &v, sizeof v);
  }
  AudrenChannelResource r{};
  r.in_use = 1;
  r.volumes[0] = 0.8f;
  r.volumes[1] = 0.6f;
  s.resources.assign(reinterpret_cast<u8*>(&r), reinterpret_cast<u8*>(&r) + sizeof r);
  AudrenMixRecord mixes[2] = {};
  mixes[0].volume = 1.0f;
  mixes[0].buffer_count = 2;
  mixes[0].in_use = 1;
  mixes[0].mix_id = 0;
  mixes[0].destination_mix_id = 0xFFFFFFFF;
  mixes[1] = mixes[0];
  mixes[1].mix_id = 1;
  mixes[1].destination_mix_id = 0;
  mixes[1].matrix[0][0] = 1.0f;
  mixes[1].matrix[1][1] = 1.0f;
  s.mixes.resize(sizeof mixes);
  std::memcpy(s.mixes.data(), mixes, sizeof mixes);
  AudrenSinkRecord sink{};
  sink.type = 1;
  sink.in_use = 1;
  sink.channel_count = 2;
  sink.inputs[1] = 1;
  s.sinks.resize(sizeof sink);
  std::memcpy(s.sinks.data(), &sink, sizeof sink);
  return s;
}

void BM_MixQuantum(benchmark::State& state) {
  prepare_memory();
  const u32 count = static_cast<u32>(state.range(0));
  Scene scene = make_scene(count);
  AudioRenderer renderer{};
  renderer.state = 0;
  std::vector<u8> statuses(count * 16);
  float block[480];
  // The first quantum takes the buffers; the voices are not new after it.
  audren_mixer_begin(&renderer, 1);
  audren_mix(&renderer, scene.voices.data(), count, audren_voice_stride, scene.resources.data(),
             scene.resources.size(), scene.mixes.data(), scene.mixes.size(), scene.sinks.data(), scene.sinks.size(),
             statuses.data(), block);
  for (u32 i = 0; i < count; i++) scene.voices[i * sizeof(AudrenVoiceRecord) + 8] = 0;
  u32 played = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    audren_mixer_begin(&renderer, 1);
    played = audio_fp_scope([&] {
      return audren_mix(&renderer, scene.voices.data(), count, audren_voice_stride, scene.resources.data(),
                        scene.resources.size(), scene.mixes.data(), scene.mixes.size(), scene.sinks.data(),
                        scene.sinks.size(), statuses.data(), block);
    });
    benchmark::DoNotOptimize(played);
    benchmark::DoNotOptimize(block);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Every voice loops, so all of them must still be playing.
  if (played != count) state.SkipWithError("voices stopped playing");
  // Voices per 5 ms of real time: the scene's voices times quanta mixed per quantum's length.
  state.counters["realtime_voices"] = count * 0.005 * static_cast<double>(state.iterations()) / seconds;
  audren_mixer_free(&renderer);
}
BENCHMARK(BM_MixQuantum)->Arg(16)->Arg(64)->Arg(256)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
