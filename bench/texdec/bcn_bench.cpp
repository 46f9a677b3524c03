// BCn decoding speed on one thread, with libsquish's DecompressImage beside
// BC1-BC3 in the same run. The Mtexel counter is millions of texels per second.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <squish.h>

#include <cstdint>
#include <random>
#include <vector>

#include "texdec/bcn.h"

namespace {

constexpr int kSize = 1024;  // texels on a side

std::size_t block_bytes(std::int32_t format) {
  return format == TEXTURES_BCN_BC1 || format == TEXTURES_BCN_BC4 ? 8 : 16;
}

// Random blocks; BC6H and BC7 get their modes spread evenly, since at random
// the lowest bits would make most blocks mode 0.
std::vector<std::uint8_t> make_blocks(std::int32_t format) {
  const std::size_t count = (kSize / 4) * (kSize / 4);
  std::vector<std::uint8_t> data(count * block_bytes(format));
  std::mt19937 rng(static_cast<unsigned>(format));
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  static constexpr std::uint8_t kBc6Codes[14] = {0, 1, 2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15};
  // Only 16-byte formats are touched here: for BC1 and BC4, i * 16 would be past the data.
  if (format != TEXTURES_BCN_BC7 && format != TEXTURES_BCN_BC6H) return data;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t& low = data[i * 16];
    if (format == TEXTURES_BCN_BC7) {
      const unsigned mode = i % 8;
      low = static_cast<std::uint8_t>((low & ~((2u << mode) - 1)) | 1u << mode);
    } else {
      const std::uint8_t code = kBc6Codes[i % 14];
      low = static_cast<std::uint8_t>((low & ~(code < 2 ? 3 : 31)) | code);
    }
  }
  return data;
}

void set_mtexels(benchmark::State& state) {
  state.counters["Mtexel"] =
      benchmark::Counter(kSize * kSize / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Bcn(benchmark::State& state, std::int32_t format) {
  const auto blocks = make_blocks(format);
  std::vector<std::uint32_t> out(kSize * kSize);
  for (auto _ : state) {
    textures_decode_bcn(format, blocks.data(), kSize, kSize, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_mtexels(state);
}

void BM_Squish(benchmark::State& state, std::int32_t format, int flags) {
  // libsquish may run its image loops on OpenMP threads: hold it to one.
  if (auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
    set_threads(1);
  const auto blocks = make_blocks(format);
  std::vector<std::uint8_t> out(kSize * kSize * 4);
  for (auto _ : state) {
    squish::DecompressImage(out.data(), kSize, kSize, blocks.data(), flags);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_mtexels(state);
}

BENCHMARK_CAPTURE(BM_Bcn, BC1, TEXTURES_BCN_BC1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Squish, BC1, TEXTURES_BCN_BC1, squish::kDxt1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bcn, BC2, TEXTURES_BCN_BC2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Squish, BC2, TEXTURES_BCN_BC2, squish::kDxt3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bcn, BC3, TEXTURES_BCN_BC3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Squish, BC3, TEXTURES_BCN_BC3, squish::kDxt5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bcn, BC4, TEXTURES_BCN_BC4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bcn, BC5, TEXTURES_BCN_BC5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bcn, BC6H, TEXTURES_BCN_BC6H)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bcn, BC7, TEXTURES_BCN_BC7)->Unit(benchmark::kMillisecond);

}  // namespace
