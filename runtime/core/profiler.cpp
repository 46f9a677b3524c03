// The profiler's tables, its sample counting and its report. The sampler
// thread that feeds it is the platform layer's.
#include "core/profiler.h"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/crash.h"
#include "host/host.h"
#include "host/log.h"
#include "host/sampler.h"

namespace {

// Attributes sampled host instruction pointers to translated functions, 64-byte pieces of the
// executable or loaded modules, and prints the counts as shares of non-waiting time. Setup sorts
// the descriptor's host entry points into the global tables and must succeed before samples count.
// The sampler's callbacks then feed addresses in and trigger the periodic reports, which read the
// same tables.
struct Entry {
  u64 host;
  u32 index;  // into the descriptor's arrays
};

struct Bucket {
  u32 offset;  // of a 64-byte piece of the executable
  u32 count;   // 0: free
};

struct Module {
  u64 base;
  char name[64];
  u32 count;
};

// Must stay 4096 while the bucket hash keeps its top 12 bits.
constexpr u32 bucket_slots = 4096;
constexpr u32 max_modules = 32;

struct Profiler {
  const ModuleDescriptor* descriptor = nullptr;
  std::vector<Entry> entries;
  // Parallel to the sorted entries, not to the descriptor's arrays.
  std::vector<u32> hits;
  u64 lowest = 0, highest = 0;
  u64 samples = 0, game_samples = 0, runtime_samples = 0;
  Bucket buckets[bucket_slots];
  Module modules[max_modules];
  u32 module_count = 0;
  i32 startup_mode = 0;
  u64 started_ns = 0, last_report_ns = 0;
};

Profiler profiler;

// A module keeps the name it was first seen with. Once the table is full, samples of new modules
// are dropped here but still count in the total.
void count_module(u64 base, const char* name) {
  Profiler& p = profiler;
  for (u32 i = 0; i < p.module_count; i++)
    if (p.modules[i].base == base) {
      p.modules[i].count++;
      return;
    }
  if (p.module_count == max_modules) return;
  Module& m = p.modules[p.module_count++];
  m.base = base;
  std::snprintf(m.name, sizeof m.name, "%s", name);
  m.count = 1;
}

bool is_wait_module(const char* name) {
  for (const char* wait : profiler_wait_modules)
    if (strcasecmp(name, wait) == 0) return true;
  return false;
}

void sample_from_sampler(u64 pc) { host_profiler_sample(pc); }

// Returning false ends the start-up run after 90 s; the normal mode keeps going.
bool after_round(u64 now_ns) {
  Profiler& p = profiler;
  const u64 every = p.startup_mode ? 5000000000ull : 10000000000ull;
  if (now_ns - p.last_report_ns >= every) {
    host_profiler_write_report();
    p.last_report_ns = now_ns;
  }
  if (p.startup_mode && now_ns - p.started_ns >= 90000000000ull) {
    host_profiler_write_report();
    return false;
  }
  return true;
}

}  // namespace

bool host_profiler_setup(const ModuleDescriptor* d, i32 startup_mode) {
  Profiler& p = profiler;
  // Clearing first means a refused descriptor leaves no entries, and host_profiler_sample then
  // ignores its input.
  p = Profiler();
  if (!d || d->function_count == 0 || !d->host_entries) return false;
  p.descriptor = d;
  p.startup_mode = startup_mode;
  p.entries.reserve(d->function_count);
  for (u32 i = 0; i < d->function_count; i++) p.entries.push_back({reinterpret_cast<u64>(d->host_entries[i]), i});
  std::sort(p.entries.begin(), p.entries.end(), [](const Entry& a, const Entry& b) { return a.host < b.host; });
  p.lowest = p.entries.front().host;
  p.highest = p.entries.back().host;
  p.hits.assign(p.entries.size(), 0);
  return true;
}

void host_profiler_start(i32 startup_mode) {
  if (!host_profiler_setup(module_descriptor, startup_mode)) return;
  // Both times start equal, so the first report comes one full interval later.
  profiler.started_ns = profiler.last_report_ns = host_time_ns();
  host_profiler_register_thread(host_current_thread_handle());
  host_sampler_start({startup_mode ? 2000000 : 1000000, sample_from_sampler, after_round});
}

const char* host_profiler_file_name() { return profiler.startup_mode ? "startup.txt" : "profile.txt"; }

void host_profiler_sample(u64 pc) {
  Profiler& p = profiler;
  if (p.entries.empty()) return;
  p.samples++;
  // The last function has no successor to mark its end, so it is given 16 KiB.
  if (pc >= p.lowest && pc < p.highest + 0x4000) {
    // Finds the first entry above pc; the one before it is the function. With entries at 0x1000
    // and 0x1200, pc 0x11ff finds index 1 and counts for index 0. The test against lowest keeps
    // the subtraction from going below zero.
    const auto it = std::upper_bound(p.entries.begin(), p.entries.end(), pc,
                                     [](u64 value, const Entry& e) { return value < e.host; });
    p.hits[static_cast<u64>(it - p.entries.begin()) - 1]++;
    p.game_samples++;
    return;
  }
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(pc), &info) || !info.dli_fbase) {
    count_module(0, "(no module: generated/JIT code)");
    return;
  }
  const u64 base = reinterpret_cast<u64>(info.dli_fbase);
  if (base == host_executable_image().base) {
    const u32 bucket = static_cast<u32>((pc - base) & ~63ull);
    // The shift leaves 12 bits, a slot from 0 to 4095. Collisions probe onward with wrap-around;
    // when no slot fits, the piece goes uncounted.
    const u32 start = (bucket * 0x9E3779B1u) >> 20;
    for (u32 i = 0; i < bucket_slots; i++) {
      Bucket& b = p.buckets[(start + i) % bucket_slots];
      if (b.count == 0 || b.offset == bucket) {
        b.offset = bucket;
        b.count++;
        break;
      }
    }
    p.runtime_samples++;
  }
  char name[64];
  host_describe_code_address(pc, name, sizeof name, nullptr);
  // The executable's samples land here too, so it has a module line besides its buckets.
  count_module(base, name);
}

void host_profiler_report(FILE* out) {
  const Profiler& p = profiler;
  u64 waits = 0;
  for (u32 i = 0; i < p.module_count; i++)
    if (is_wait_module(p.modules[i].name)) waits += p.modules[i].count;
  // At least 1, so the division below holds with no samples or only waits. 1000 samples with 200
  // waits give 800 active, and 80 hits print as 10%.
  const u64 active = p.samples > waits ? p.samples - waits : 1;
  const double percent = 100.0 / static_cast<double>(active);
  std::fprintf(out, "Ambrelune profile: %llu samples, %llu active (excluding waits). %% of active time\n\n",
               static_cast<unsigned long long>(p.samples), static_cast<unsigned long long>(active));
  std::fprintf(out, "modules:\n");
  for (u32 i = 0; i < p.module_count; i++) {
    const Module& m = p.modules[i];
    if (is_wait_module(m.name))
      std::fprintf(out, "   (waits) %s: %llu samples\n", m.name, static_cast<unsigned long long>(m.count));
    else
      std::fprintf(out, "  %6.2f%%  %s\n", m.count * percent, m.name);
  }
  std::fprintf(out, "  %6.2f%%  game code (functions below)\n", static_cast<double>(p.game_samples) * percent);

  // Hottest first; the sort is stable, so ties keep the lower host address.
  std::vector<u32> order(p.entries.size());
  for (u32 i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return p.hits[a] > p.hits[b]; });
  std::vector<u64> listed;
  std::fprintf(out, "\ngame functions (guest address):\n");
  for (u32 i = 0; i < order.size() && listed.size() < 60; i++) {
    const u32 hits = p.hits[order[i]];
    // Cuts off below 0.05% of active time: with 100000 active, 50 hits are listed and 49 stop the
    // loop. Stopping is right because the order is descending. The 64-bit product cannot overflow.
    if (hits == 0 || u64{hits} * 2000 < active) break;
    const u64 guest = p.descriptor->guest_addresses[p.entries[order[i]].index];
    std::fprintf(out, "  %6.2f%%  %llx\n", hits * percent, static_cast<unsigned long long>(guest));
    listed.push_back(guest);
  }
  std::fprintf(out, "\ncode of the hottest game functions (first 96 instructions):\n");
  for (u64 i = 0; i < listed.size() && i < 6; i++) {
    u32 words[96];
    // The read may stop early at an unmapped gap, so only the whole words received are printed.
    const u64 got = mem_read_checked(listed[i], words, sizeof words) / 4;
    std::fprintf(out, "  %llx:", static_cast<unsigned long long>(listed[i]));
    for (u64 w = 0; w < got; w++) std::fprintf(out, "%s %08x", w % 16 == 0 ? "\n   " : "", words[w]);
    std::fprintf(out, "\n");
  }

  std::vector<u32> slots;
  for (u32 i = 0; i < bucket_slots; i++)
    if (p.buckets[i].count) slots.push_back(i);
  // Sorts slot numbers, leaving the hash table in place for further samples.
  std::stable_sort(slots.begin(), slots.end(), [&](u32 a, u32 b) { return p.buckets[a].count > p.buckets[b].count; });
  std::fprintf(out, "\nruntime (offset in the exe):\n");
  for (u32 i = 0; i < slots.size() && i < 40; i++) {
    const Bucket& b = p.buckets[slots[i]];
    if (u64{b.count} * 2000 < active) break;
    std::fprintf(out, "  %6.2f%%  +%x\n", b.count * percent, b.offset);
  }
}

void host_profiler_write_report() {
  FILE* f = std::fopen(host_profiler_file_name(), "we");
  if (!f) return;  // tried again at the next report
  host_profiler_report(f);
  std::fclose(f);
}
