// ASTC decoding speed on one thread, beside libastcenc's decoder on the same
// blocks in the same run. Counters report Mtexel/s as "texels" per second.
#include <astcenc.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "support/astc_picture.h"
#include "texdec/astc.h"

namespace {

constexpr int kSize = 1024;

// Makes a context for one thread, which is why the calls below pass thread index 0. The caller
// frees it; a refused configuration ends the program.
astcenc_context* make_context(int bw, int bh, unsigned flags, float quality) {
  astcenc_config config;
  astcenc_context* context = nullptr;
  // The allocation reads config, so it runs only once the first call has filled it.
  if (astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, quality, flags, &config) != ASTCENC_SUCCESS ||
      astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
    std::fprintf(stderr, "libastcenc refused %dx%d\n", bw, bh);
    std::abort();
  }
  return context;
}

constexpr astcenc_swizzle kRgba = {ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

std::size_t data_size(int bw, int bh) {
  // Partly covered blocks at the edges count whole: for 6 x 6, (1024 + 5) / 6 = 171 blocks a side,
  // and 171 * 171 * 16 = 467,856 bytes.
  return static_cast<std::size_t>((kSize + bw - 1) / bw) * ((kSize + bh - 1) / bh) * 16;
}

// The picture encoded once per footprint with libastcenc's fastest preset.
const std::vector<std::uint8_t>& blocks(int bw, int bh) {
  // References into a std::map stay valid when other footprints are added, so callers may keep the
  // one returned.
  static std::map<std::pair<int, int>, std::vector<std::uint8_t>> cache;
  auto& data = cache[{bw, bh}];
  // An empty vector marks a footprint that has not been encoded yet.
  if (data.empty()) {
    static std::vector<std::uint8_t> picture = astc_test_picture(kSize, kSize);
    void* slices[1] = {picture.data()};
    astcenc_image image{kSize, kSize, 1, ASTCENC_TYPE_U8, slices};
    astcenc_context* context = make_context(bw, bh, 0, ASTCENC_PRE_FASTEST);
    data.resize(data_size(bw, bh));
    astcenc_compress_image(context, &image, &kRgba, data.data(), data.size(), 0);
    astcenc_context_free(context);
  }
  return data;
}

void report(benchmark::State& state) {
  // kIsRate divides the total by the elapsed time; each iteration adds 1024 * 1024 = 1,048,576
  // texels.
  state.counters["texels"] = benchmark::Counter(static_cast<double>(state.iterations()) * kSize * kSize,
                                                benchmark::Counter::kIsRate);
}

void BM_AstcDecodeRows(benchmark::State& state) {
  const int bw = static_cast<int>(state.range(0)), bh = static_cast<int>(state.range(1));
  // Fetched before the loop, so the encoding on first use is not timed.
  const std::vector<std::uint8_t>& data = blocks(bw, bh);
  std::vector<std::uint32_t> out(static_cast<std::size_t>(kSize) * kSize);
  for (auto _ : state) {
    // The range is in rows of blocks, rounded up: 128 for 8 x 8 and 86 for 12 x 12.
    textures_astc_decode_rows(data.data(), kSize, kSize, bw, bh, out.data(), 0, (kSize + bh - 1) / bh);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}

void BM_LibastcencDecompress(benchmark::State& state) {
  const int bw = static_cast<int>(state.range(0)), bh = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t>& data = blocks(bw, bh);
  // Four bytes a texel, the same 4 MiB of output as the other decoder writes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kSize) * kSize * 4);
  void* slices[1] = {out.data()};
  astcenc_image image{kSize, kSize, 1, ASTCENC_TYPE_U8, slices};
  // Made outside the loop, so its set-up cost is not counted as decoding.
  astcenc_context* context = make_context(bw, bh, ASTCENC_FLG_DECOMPRESS_ONLY, ASTCENC_PRE_FASTEST);
  for (auto _ : state) {
    astcenc_decompress_image(context, data.data(), data.size(), &image, &kRgba, 0);
    // Readies the reused context for the next image.
    astcenc_decompress_reset(context);
    benchmark::DoNotOptimize(out.data());
  }
  astcenc_context_free(context);
  report(state);
}

void footprints(benchmark::internal::Benchmark* b) {
  // 1024 is a multiple of 4 and 8 but not of 6 and 12, so the list covers both whole and partly
  // covered edge blocks.
  b->Args({4, 4})->Args({6, 6})->Args({8, 8})->Args({12, 12})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_AstcDecodeRows)->Apply(footprints);
BENCHMARK(BM_LibastcencDecompress)->Apply(footprints);

}  // namespace

