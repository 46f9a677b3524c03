// GPU memory accessors over a 4 MiB mapping, the block-linear swizzle of a
// 1280x720 RGBA8 frame and the content hash of 4 KiB and 1 MiB, each against
// memcpy of the same bytes: the counter "x_memcpy" is our time over memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "core/memory.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"

#include "bench_mapping.h"

namespace {

constexpr u64 mapping_size = 4 << 20;
constexpr u64 guest_address = 0x10000000;
constexpr u64 gpu_address = 0x400000000;
constexpr u32 frame_row_bytes = 1280 * 4;
constexpr u32 frame_rows = 720;
constexpr u32 frame_bh = 4;

using Seconds = std::chrono::duration<double>;

void map_once() {
  static bool mapped = false;
  if (mapped) return;
  bench_map_gpu(guest_address, mapping_size, gpu_address);
  // Writing the whole mapping here means no page of it is touched for the first time inside a
  // timed loop.
  std::memset(mem_host_pointer(guest_address), 0x5A, mapping_size);
  mapped = true;
}

// Seconds memcpy takes for `bytes` between two buffers the size of the case.
double memcpy_seconds(u64 bytes) {
  std::vector<u8> a(bytes, 1), b(bytes);
  const int reps = 50;
  // One untimed copy first, so the cost of cold caches and page tables stays out of the average.
  std::memcpy(b.data(), a.data(), bytes);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; i++) {
    std::memcpy(b.data(), a.data(), bytes);
    // Letting the pointer escape and clobbering memory makes each copy count as observed;
    // otherwise the compiler could drop repeated copies of the same bytes.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  return Seconds(std::chrono::steady_clock::now() - start).count() / reps;
}

template <typename Body>
void run_against_memcpy(benchmark::State& state, u64 bytes, Body body) {
  // Each lambda type instantiates its own copy of this function and so its own map: references are
  // shared between the runs and sizes of one benchmark, not between benchmarks.
  static std::map<u64, double> references;  // one per size
  // A size not seen before is inserted as 0, which stands for not measured yet. The library may
  // call a benchmark several times while it settles the iteration count, and later calls reuse the
  // first reference.
  double& reference = references[bytes];
  if (reference == 0) reference = memcpy_seconds(bytes);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    body();
    benchmark::ClobberMemory();
  }
  // iterations() is read after the loop, when it holds the number completed. At 300 us per
  // iteration and a reference of 200 us the counter shows 1.5; below 1 means faster than memcpy.
  const double per_iteration = Seconds(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.counters["x_memcpy"] = per_iteration / reference;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_GpuRead(benchmark::State& state) {
  map_once();
  // The buffer is filled on construction, before the timing starts, and is as large as the
  // mapping, so one call covers all of it.
  std::vector<u8> out(mapping_size);
  run_against_memcpy(state, mapping_size, [&] { gpu_read(gpu_address, out.data(), mapping_size); });
}

void BM_GpuWrite(benchmark::State& state) {
  map_once();
  std::vector<u8> in(mapping_size, 3);
  run_against_memcpy(state, mapping_size, [&] { gpu_write(gpu_address, in.data(), mapping_size); });
}

void BM_Swizzle(benchmark::State& state) {
  std::vector<u8> linear(u64{frame_row_bytes} * frame_rows, 7);
  // The tiled size comes from the block layout and may exceed the linear 5120 * 720 = 3,686,400
  // bytes. The memcpy reference and the throughput both use the linear size.
  std::vector<u8> tiled(gpu_block_linear_size(frame_row_bytes, frame_rows, frame_bh));
  run_against_memcpy(state, linear.size(), [&] {
    gpu_swizzle(tiled.data(), linear.data(), frame_row_bytes, frame_row_bytes, frame_rows, frame_bh);
  });
}

void BM_Deswizzle(benchmark::State& state) {
  std::vector<u8> linear(u64{frame_row_bytes} * frame_rows);
  // Here the tiled buffer is the source, so it gets the fill value and the linear one is the
  // target.
  std::vector<u8> tiled(gpu_block_linear_size(frame_row_bytes, frame_rows, frame_bh), 7);
  run_against_memcpy(state, linear.size(), [&] {
    gpu_deswizzle(linear.data(), frame_row_bytes, tiled.data(), frame_row_bytes, frame_rows, frame_bh);
  });
}

void BM_Hash64(benchmark::State& state) {
  const u64 bytes = static_cast<u64>(state.range(0));
  std::vector<u8> data(bytes, 9);
  // The hash has no other use, so its result must be kept alive or the compiler could remove the
  // call.
  run_against_memcpy(state, bytes, [&] { benchmark::DoNotOptimize(gpu_hash64(data.data(), bytes, 0)); });
}

BENCHMARK(BM_GpuRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GpuWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Swizzle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deswizzle)->Unit(benchmark::kMicrosecond);
// Both sizes run through the same lambda type, so its map ends up with two references, one for
// 4096 bytes and one for 1,048,576.
BENCHMARK(BM_Hash64)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
