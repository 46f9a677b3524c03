// loader_lz4_decompress against liblz4's LZ4_decompress_safe on module-like
// data: real machine code (a large shared library of the system, read whole)
// and 4 MiB of game data made of repeated words, numbers and runs. The ratio
// is ours / liblz4's time.
#include <lz4.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/lz4.h"

namespace {

using Bytes = std::vector<u8>;
constexpr u64 data_size = 4 << 20;

// Uncut and unrepeated: a repeated small file compresses far better than a
// game's code does.
Bytes code_library() {
  Bytes b;
  // A library that cannot be opened leaves the vector empty. Both benchmarks take empty raw data
  // as the sign to skip the case instead of measuring nothing.
  if (FILE* f = std::fopen(ABL_BENCH_CODE_LIBRARY, "rb")) {
    u8 chunk[65536];
    for (u64 n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) b.insert(b.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return b;
}

Bytes game_data() {
  // The fixed seed below and the order of the rng() calls decide the bytes, so reordering the
  // draws changes the data and makes earlier timings incomparable.
  static const char* const words[] = {"texture_", "model", "\0\0\0\0\0\0\0\0", "anim", "level", "\x3f\x80\0\0"};
  std::mt19937 rng(5);
  Bytes b;
  while (b.size() < data_size) {
    const char* w = words[rng() % 6];
    // length() stops at the first zero byte and would give 0 for the word made of zeros, so a word
    // that starts with zero counts as 8 bytes.
    const u64 len = w[0] ? std::char_traits<char>::length(w) : 8;
    b.insert(b.end(), w, w + len);
    for (u32 i = rng() % 6; i; i--) b.push_back(static_cast<u8>(rng()));
    // About one round in 40 adds a run of 16 to 515 zeros, which compresses into long matches.
    if (rng() % 40 == 0) b.insert(b.end(), 16 + rng() % 500, 0);
  }
  // The last round can run past the target, so the tail is cut to make exactly 4 MiB.
  b.resize(data_size);
  return b;
}

struct Case {
  Bytes raw;
  Bytes block;
};

const Case& make_case(int kind) {
  // Each case is built on first use and kept, so both decoders work on the same block and
  // compression stays outside the timed loops. A filled block marks a case as built.
  static Case cases[2];
  Case& c = cases[kind];
  if (c.block.empty()) {
    c.raw = kind == 0 ? code_library() : game_data();
    // The worst-case bound gives the compressor room for incompressible input. The block is then
    // cut to the n bytes written, because the decoders take its size as the exact compressed
    // length.
    c.block.resize(static_cast<u64>(LZ4_compressBound(static_cast<int>(c.raw.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(c.raw.data()),
                                       reinterpret_cast<char*>(c.block.data()), static_cast<int>(c.raw.size()),
                                       static_cast<int>(c.block.size()));
    c.block.resize(static_cast<u64>(n));
  }
  return c;
}

std::string label(const Case& c, int kind) {
  if (kind != 0) return "game data";
  const std::string path = ABL_BENCH_CODE_LIBRARY;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole path. The
  // size rounds down: 7,900,000 bytes show as 7 MiB.
  return "code: " + path.substr(path.rfind('/') + 1) + ", " + std::to_string(c.raw.size() >> 20) + " MiB";
}

void BM_Loader(benchmark::State& state) {
  const Case& c = make_case(static_cast<int>(state.range(0)));
  if (c.raw.empty()) return state.SkipWithError("cannot read " ABL_BENCH_CODE_LIBRARY);
  // The output is allocated once, at the exact decompressed size, so the loop times decoding
  // alone.
  Bytes out(c.raw.size());
  for (auto _ : state) {
    const i64 n = loader_lz4_decompress(c.block.data(), c.block.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    // Only the length is compared; the decoded bytes are not checked against the raw data.
    if (n != static_cast<i64>(c.raw.size())) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.raw.size()));
  state.SetLabel(label(c, static_cast<int>(state.range(0))));
}

void BM_Liblz4(benchmark::State& state) {
  const Case& c = make_case(static_cast<int>(state.range(0)));
  if (c.raw.empty()) return state.SkipWithError("cannot read " ABL_BENCH_CODE_LIBRARY);
  Bytes out(c.raw.size());
  for (auto _ : state) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(c.block.data()),
                                      reinterpret_cast<char*>(out.data()), static_cast<int>(c.block.size()),
                                      static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  // Throughput counts decompressed bytes, as in BM_Loader, so the two rates compare directly for
  // the same case.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.raw.size()));
  state.SetLabel(label(c, static_cast<int>(state.range(0))));
}

BENCHMARK(BM_Loader)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Liblz4)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
