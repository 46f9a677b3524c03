// The GPU write log: a stamp per 4 KiB page (pages 256 MiB apart share one)
// answers small questions, a ring of recent written ranges large ones. Both
// only ever err towards "written".
#include <algorithm>
#include <cstring>

#include "gpu/gpu_memory.h"

namespace {

constexpr u64 stamp_count = 65536;
constexpr u64 ring_size = 1024;
constexpr u64 stamped_question_max = 0x100000;  // larger questions use the ring

struct RingEntry {
  u64 start;
  u64 end;  // exclusive
  u64 first_generation;
  u64 last_generation;
};

u64 generation = 0;
u64 stamps[stamp_count];
RingEntry ring[ring_size];
u64 ring_count = 0;  // entries ever pushed; entry n lives at n % ring_size

// The exclusive end of [va, va + size), 2^64 - 1 when it would wrap.
u64 range_end(u64 va, u64 size) { return size > ~0ull - va ? ~0ull : va + size; }

}  // namespace

u64 gpu_write_generation() { return generation; }

void gpu_mark_written(u64 va, u64 size) {
  if (size == 0) return;
  generation += 1;
  const u64 end = range_end(va, size);
  const u64 first_page = va >> 12;
  const u64 last_page = std::min((end - 1) >> 12, first_page + (stamp_count - 1));
  for (u64 p = first_page; p <= last_page; p++) stamps[p & (stamp_count - 1)] = generation;

  if (ring_count) {
    RingEntry& newest = ring[(ring_count - 1) & (ring_size - 1)];
    // A write that continues the newest range or lies inside it extends it.
    if (va == newest.end || (va >= newest.start && newest.end >= end)) {
      newest.end = std::max(newest.end, end);
      newest.last_generation = generation;
      return;
    }
  }
  ring[ring_count & (ring_size - 1)] = {va, end, generation, generation};
  ring_count += 1;
}

i32 gpu_written_since(u64 mark, u64 va, u64 size) {
  if (mark >= generation) return 0;
  const u64 end = range_end(va, size);
  if (size > 0 && size <= stamped_question_max) {
    for (u64 p = va >> 12; p <= (end - 1) >> 12; p++)
      if (stamps[p & (stamp_count - 1)] > mark) return 1;
    return 0;
  }
  // Newest first. Generation intervals of entries never overlap and grow
  // with the index (only the newest is ever extended), so the walk can stop
  // at the first entry that began at or before the mark.
  const u64 oldest = ring_count > ring_size ? ring_count - ring_size : 0;
  for (u64 n = ring_count;; n--) {
    // Past the oldest entry kept: when entries were lost the ring no longer
    // reaches back to the mark; when none were, every write has been seen.
    if (n <= oldest) return oldest > 0 ? 1 : 0;
    const RingEntry& e = ring[(n - 1) & (ring_size - 1)];
    if (mark >= e.last_generation) return 0;
    if (e.start < end && va < e.end) return 1;
    if (mark >= e.first_generation) return 0;
  }
}

void gpu_write_log_reset_for_test() {
  generation = 0;
  std::memset(stamps, 0, sizeof stamps);
  std::memset(ring, 0, sizeof ring);
  ring_count = 0;
}
