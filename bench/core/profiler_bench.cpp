// The profiler's cost: counting one sample (a translated function found by
// binary search among 20000, a 64-byte piece of the runtime in the hash, a
// library in the module list), one sample of a running thread (the signal,
// its handler and the answer), and what a busy thread loses while the
// sampler signals it every millisecond.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/profiler.h"
#include "host/sampler.h"

namespace {

constexpr u32 function_count = 20000;

// Host entries 64 bytes apart, as a code module's functions lie.
alignas(64) u8 fake_code[function_count * 64];
std::vector<void*> entries;
std::vector<u64> guest_addresses;
ModuleDescriptor descriptor{};

void setup_profiler() {
  static const bool done = [] {
    for (u32 i = 0; i < function_count; i++) {
      entries.push_back(fake_code + 64 * i);
      guest_addresses.push_back(0x8000000 + 16 * u64{i});
    }
    descriptor.function_count = function_count;
    descriptor.host_entries = entries.data();
    descriptor.guest_addresses = guest_addresses.data();
    return host_profiler_setup(&descriptor, 0);
  }();
  (void)done;
}

__attribute__((noinline)) u64 runtime_function(u64 x) { return x * 2654435761u + 1; }

void BM_ProfilerSample(benchmark::State& state) {
  setup_profiler();
  std::vector<u64> pcs;
  for (u32 i = 0; i < 4096; i++) {
    switch (state.range(0)) {
      case 0: pcs.push_back(reinterpret_cast<u64>(fake_code) + (i * 7919u) % sizeof fake_code); break;
      case 1: pcs.push_back(reinterpret_cast<u64>(&runtime_function) + (i % 64) * 64); break;
      default: pcs.push_back(reinterpret_cast<u64>(&write) + (i % 16) * 64); break;
    }
  }
  u32 i = 0;
  for (auto _ : state) host_profiler_sample(pcs[i++ & 4095]);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "game function" : state.range(0) == 1 ? "runtime piece" : "library");
}
BENCHMARK(BM_ProfilerSample)->Arg(0)->Arg(1)->Arg(2);

// One sample of a thread that spins.
void BM_SampleARunningThread(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::atomic<HostThreadHandle*> handle{nullptr};
  std::thread spinner([&] {
    handle.store(host_current_thread_handle());
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  while (!handle.load()) std::this_thread::yield();
  u64 misses = 0;
  for (auto _ : state) {
    u64 pc = 0;
    if (!host_sample_thread_pc(handle.load(), &pc)) misses++;
    benchmark::DoNotOptimize(pc);
  }
  stop = true;
  spinner.join();
  state.counters["misses"] = static_cast<double>(misses);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleARunningThread)->UseRealTime();

std::atomic<bool> keep_sampling{false};
bool sampling_goes_on(u64) { return keep_sampling.load(); }
void ignore_sample(u64) {}
bool stop_at_once(u64) { return false; }

// Ends the sampler: a sampler of one round can start only once it is gone.
void stop_sampler() {
  keep_sampling = false;
  while (host_sampler_start({1000000, ignore_sample, stop_at_once}) != 0) std::this_thread::yield();
}

// A fixed piece of work, with the sampler off (0) and on (1) at 1 ms over
// this thread: the difference is the profiler's cost to the game.
void BM_WorkUnderTheSampler(benchmark::State& state) {
  setup_profiler();
  static const bool registered = [] {
    host_profiler_register_thread(host_current_thread_handle());
    return true;
  }();
  (void)registered;
  if (state.range(0)) {
    keep_sampling = true;
    while (host_sampler_start({1000000, host_profiler_sample, sampling_goes_on}) != 0) std::this_thread::yield();
  }
  for (auto _ : state) {
    u64 x = 1;
    for (u32 i = 0; i < 100000; i++) x = runtime_function(x);
    benchmark::DoNotOptimize(x);
  }
  if (state.range(0)) stop_sampler();
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "sampled every 1 ms" : "not sampled");
}
BENCHMARK(BM_WorkUnderTheSampler)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
