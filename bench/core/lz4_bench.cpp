// loader_lz4_decompress against liblz4's LZ4_decompress_safe on a few MiB of
// module-like data: real machine code (this program's own file) and game data
// made of repeated words, numbers and runs. The ratio is ours / liblz4's time.
#include <lz4.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "core/lz4.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u64 data_size = 4 << 20;

Bytes own_executable() {
  Bytes b;
  if (FILE* f = std::fopen("/proc/self/exe", "rb")) {
    u8 chunk[65536];
    for (u64 n; b.size() < data_size && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
      b.insert(b.end(), chunk, chunk + n);
    std::fclose(f);
  }
  // Repeat a small file up to the size, as several modules would be.
  // (from a copy: a vector may not insert a range of its own elements)
  const Bytes file = b;
  while (!file.empty() && b.size() < data_size) b.insert(b.end(), file.begin(), file.end());
  b.resize(data_size);
  return b;
}

Bytes game_data() {
  static const char* const words[] = {"texture_", "model", "\0\0\0\0\0\0\0\0", "anim", "level", "\x3f\x80\0\0"};
  std::mt19937 rng(5);
  Bytes b;
  while (b.size() < data_size) {
    const char* w = words[rng() % 6];
    const u64 len = w[0] ? std::char_traits<char>::length(w) : 8;
    b.insert(b.end(), w, w + len);
    for (u32 i = rng() % 6; i; i--) b.push_back(static_cast<u8>(rng()));
    if (rng() % 40 == 0) b.insert(b.end(), 16 + rng() % 500, 0);
  }
  b.resize(data_size);
  return b;
}

struct Case {
  Bytes raw;
  Bytes block;
};

const Case& make_case(int kind) {
  static Case cases[2];
  Case& c = cases[kind];
  if (c.block.empty()) {
    c.raw = kind == 0 ? own_executable() : game_data();
    c.block.resize(static_cast<u64>(LZ4_compressBound(static_cast<int>(c.raw.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(c.raw.data()),
                                       reinterpret_cast<char*>(c.block.data()), static_cast<int>(c.raw.size()),
                                       static_cast<int>(c.block.size()));
    c.block.resize(static_cast<u64>(n));
  }
  return c;
}

void BM_Loader(benchmark::State& state) {
  const Case& c = make_case(static_cast<int>(state.range(0)));
  Bytes out(c.raw.size());
  for (auto _ : state) {
    const i64 n = loader_lz4_decompress(c.block.data(), c.block.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    if (n != static_cast<i64>(c.raw.size())) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.raw.size()));
  state.SetLabel(state.range(0) == 0 ? "code" : "game data");
}

void BM_Liblz4(benchmark::State& state) {
  const Case& c = make_case(static_cast<int>(state.range(0)));
  Bytes out(c.raw.size());
  for (auto _ : state) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(c.block.data()),
                                      reinterpret_cast<char*>(out.data()), static_cast<int>(c.block.size()),
                                      static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.raw.size()));
  state.SetLabel(state.range(0) == 0 ? "code" : "game data");
}

BENCHMARK(BM_Loader)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Liblz4)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
