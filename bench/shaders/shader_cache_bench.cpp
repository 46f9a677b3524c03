// The shader cache's lookups: a same-submit hit, the revalidation of a 4 KiB
// program by its hash in a new submit, and a miss with its translation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "gpu/bench_mapping.h"
#include "shaders/cache.h"
#include "shaders/decode.h"

namespace {

constexpr u64 guest = 0x10000000, gpu = 0x500000000ull, size = 0x100000;

u32 submit = 1;

// A vertex program of NOPs ending in an EXIT at about 4 KiB.
std::vector<u64> program_words() {
  shaders_decode_init();
  const u64 nop = shaders_decode_row(MX_NOP)->value | (7ull << 16);
  const u64 exit = shaders_decode_row(MX_EXIT)->value | (7ull << 16) | 0xF;
  std::vector<u64> words(512, 0);
  for (u32 i = SHADER_FIRST_INSTRUCTION; i < words.size(); i++)
    if (shaders_is_instruction_word(i)) words[i] = nop;
  words[words.size() - 1] = exit;
  return words;
}

void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  bench_map_gpu(guest, size, gpu);
  ShaderRendererServices s = {};
  s.submit_number = [] { return submit; };
  shaders_set_renderer_services(s);
}

void put(const std::vector<u64>& words) {
  std::memcpy(mem_host_pointer(guest), words.data(), words.size() * 8);
}

void BM_SameSubmitHit(benchmark::State& state) {
  set_up();
  shaders_cache_reset_for_test();
  put(program_words());
  shaders_get(gpu, 0, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(shaders_get(gpu, 0, 0, 0));
}
BENCHMARK(BM_SameSubmitHit);

void BM_Revalidate4KiB(benchmark::State& state) {
  set_up();
  shaders_cache_reset_for_test();
  put(program_words());
  const ShaderEntry* entry = shaders_get(gpu, 0, 0, 0);
  for (auto _ : state) {
    submit++;
    benchmark::DoNotOptimize(shaders_get(gpu, 0, 0, 0));
  }
  state.counters["code_bytes"] = entry->code_length;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * entry->code_length);
}
BENCHMARK(BM_Revalidate4KiB);

void BM_MissAndTranslate(benchmark::State& state) {
  set_up();
  shaders_cache_reset_for_test();
  std::vector<u64> words = program_words();
  u64 n = 0;
  for (auto _ : state) {
    // A new scheduling word: new bytes, a new key, one translation.
    words[SHADER_HEADER_WORDS] = ++n;
    put(words);
    submit++;
    benchmark::DoNotOptimize(shaders_get(gpu, 0, 0, 0));
  }
}
BENCHMARK(BM_MissAndTranslate);

}  // namespace

BENCHMARK_MAIN();
