// Texture loads of a 2048 x 2048 level: the block-linear deswizzle and the
// CPU ASTC 8x8 decode on the calling thread alone and on the decode pool
// (8 threads), and the whole upload into GL on llvmpipe, in bytes a second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "renderer/cache/decode_pool.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/textures.h"
#include "renderer/cache/upload.h"
#include "support/gpu_flat_memory.h"
#include "support/renderer_objects.h"

namespace {

constexpr u32 side = 2048;

// The pool starts once, with 8 threads (the caller and 7 workers).
void pool_up() {
  static const bool up = [] {
    // Set before the first parallel call, which starts the pool; the last argument replaces a
    // value already in the environment.
    setenv("ABL_DECODE_THREADS", "8", 1);
    u32 nothing = 0;
    // A job of one item that does nothing, so that starting the threads is not timed later.
    textures_decode_parallel([](void*, u32, u32) {}, &nothing, 1, 0);
    return true;
  }();
  (void)up;
}

// The fixed seed gives the same bytes in every run, so results can be compared.
std::vector<u8> random_bytes(u64 n) {
  std::vector<u8> v(n);
  std::mt19937 random(7);
  for (u8& b : v) b = static_cast<u8>(random());
  return v;
}

void BM_DeswizzleRgba8(benchmark::State& state) {
  pool_up();
  // The argument only chooses between the two paths; the 8 threads come from pool_up().
  const bool pooled = state.range(0) > 1;
  FormatInfo rgba8;
  gpu_format_info_color(&rgba8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4);
  u32 bh = 0;
  // Returns the size of the swizzled source and also fills bh, which the job below needs.
  const u64 size = gpu_block_linear_size(side, side, 1, &rgba8, 4, 0, 0, &bh);
  const std::vector<u8> src = random_bytes(size);
  std::vector<u8> dst(u64{side} * side * 4);
  // A row of the linear output takes side * 4 = 8192 bytes.
  DeswizzleJob job = {dst.data(), src.data(), size, side * 4, side, bh, 0};
  for (auto _ : state) {
    if (pooled) {
      textures_decode_parallel(textures_deswizzle_rows, &job, side, 0);
    } else {
      // The same row function as on the pool, given all rows at once, so the two results differ
      // only in how the work is shared out.
      textures_deswizzle_rows(&job, 0, side);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(dst.size()));
}
BENCHMARK(BM_DeswizzleRgba8)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_AstcCpu8x8(benchmark::State& state) {
  pool_up();
  const bool pooled = state.range(0) > 1;
  // Work is split by rows of blocks, not of texels: 2048 / 8 = 256 rows of 256 blocks, 16 bytes
  // each, 1 MiB in all.
  const u32 rows = side / 8;
  const std::vector<u8> blocks = random_bytes(u64{rows} * rows * 16);
  std::vector<u32> out(u64{side} * side);
  TextureDecodeJob job = {blocks.data(), out.data(), side, side, 8, 8, 0, 16};
  for (auto _ : state) {
    if (pooled) {
      textures_decode_parallel(textures_decode_astc_rows, &job, rows, 0);
    } else {
      textures_decode_astc_rows(&job, 0, rows);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the decoded texels, 16 MiB an iteration, not the 1 MiB of blocks read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size() * 4));
}
BENCHMARK(BM_AstcCpu8x8)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// The whole road: guest memory read, deswizzle on the pool, glTexSubImage2D.
void BM_UploadBlockLinearRgba8(benchmark::State& state) {
  if (!testgl::renderer_objects_up() || !flatmem::setup()) {
    state.SkipWithError("no OpenGL 4.3 context");
    return;
  }
  pool_up();
  TicEntry tic = {};
  tic.words[0] = 0x08 | 2u << 7;
  tic.words[1] = static_cast<u32>(flatmem::flat_va);
  tic.words[2] = 3u << 21;
  tic.words[3] = 4u << 3;
  // Width and height are stored minus one, so 2048 is written as 2047.
  tic.words[4] = (side - 1) | 1u << 23;
  tic.words[5] = side - 1;
  Surface* s = textures_get_for_tic(&tic);
  if (!s) {
    state.SkipWithError("no texture");
    return;
  }
  // The surface is looked up once, before the loop; calling the upload directly repeats the load
  // each time.
  for (auto _ : state) textures_upload(s);
  // Counts the bytes of the surface in guest memory. It is read before the reset below, after
  // which s must not be used.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(s->memory_size));
  gpu_surface_table_reset_for_test();
}
BENCHMARK(BM_UploadBlockLinearRgba8)->Unit(benchmark::kMillisecond);

}  // namespace
