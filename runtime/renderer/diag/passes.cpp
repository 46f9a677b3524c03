// The GPU pass ring and the GPU lines of the hang report.
#include "renderer/diag/passes.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/glq/glq.h"
#include "shaders/compiler_status.h"

namespace {

// Written by the GPU thread, read by the reporting thread: every field is an
// atomic of its own, and a torn entry only mixes two passes on display.
struct GpuPassEntry {
  // Guest address of the target, 0 when there is none. The report looks at compute_key first, then
  // at this, and calls the pass a present or copy when both are 0.
  std::atomic<u64> target;
  std::atomic<u64> compute_key;
  std::atomic<u32> width, height;
  std::atomic<u32> format;
  // Final only once the next pass begins; until then it is 0 and the report works out the running
  // count itself.
  std::atomic<u32> draws;
  // How many entries of the two key arrays are valid. It is raised after the keys are stored, so a
  // reader that sees the count also sees the keys.
  std::atomic<u32> pairs;
  std::atomic<u32> frame;
  std::atomic<u64> vs_keys[gpu_pass_pairs_max];
  std::atomic<u64> fs_keys[gpu_pass_pairs_max];
  std::atomic<u64> sent;
};

constexpr auto relaxed = std::memory_order_relaxed;

GpuPassEntry ring[gpu_pass_ring_size];
std::atomic<i32> ring_off{-1};
// Id of the pass begun last, 0 when there is none. Ids start at 1 and map to slot id % 64, so pass
// 65 overwrites pass 1.
std::atomic<u32> newest{0};
// Value of the drawn counter when the newest pass began; the difference to the current counter is
// that pass's draws so far.
std::atomic<u64> newest_drawn{0};

GpuReportSources report_sources = {};
const GpuWatchFenceOps* test_fences = nullptr;

const GpuWatchFenceOps real_fences = {
    .queue_running = glq_is_active,
    .insert = glq_watch_fence_insert,
    .poll = glq_watch_fences_poll,
    .state = glq_watch_fence_state,
    .now = host_time_ns,
};
const GpuWatchFenceOps& fences() { return test_fences ? *test_fences : real_fences; }

// The counter is also read from the reporting thread, hence the atomic load on an ordinary
// variable.
u64 drawn_now() { return __atomic_load_n(&renderer_counters.drawn, __ATOMIC_RELAXED); }

// The start time may be taken by another thread after `now` was read; the check turns that into 0
// instead of a wrapped unsigned difference.
double ms_since(u64 since, u64 now) { return now > since ? static_cast<double>(now - since) / 1e6 : 0.0; }

// One log line built in pieces and written whole, so other threads' lines
// never land inside it.
struct LineText {
  char text[512];
  u64 used = 0;
  ABL_PRINTF(2, 3) void add(const char* format, ...) {
    if (used >= sizeof text) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what fitted. With 500 used and 40 more wanted,
    // the sum 540 is cut to 511, the position of the terminator, so the next add stays inside the
    // buffer.
    if (n > 0) used = std::min<u64>(used + static_cast<u64>(n), sizeof text - 1);
  }
  void write() const { log_printf(1, "%s", text); }
};

void pass_lines(u32 first, u32 last, u64 now) {
  for (u32 id = first; id <= last; id++) gpu_pass_report(id, now);
}

}  // namespace

void gpu_report_set_sources(const GpuReportSources& s) { report_sources = s; }
void gpu_pass_set_fence_ops_for_test(const GpuWatchFenceOps* ops) { test_fences = ops; }

// ---- The ring (GPU thread) ----

void gpu_pass_begin(Surface* target, u64 compute_key) {
  // Decided once, at the first pass. A queue that starts later does not switch the ring on, as the
  // value stays until the test reset.
  if (ring_off.load(relaxed) < 0)
    ring_off.store(std::getenv("ABL_NO_GPU_WATCH") || !fences().queue_running || !fences().queue_running() ? 1 : 0,
                   relaxed);
  if (ring_off.load(relaxed)) return;
  // Beginning a pass is also what ends the one before it: its draw count is fixed here, before
  // newest_drawn moves on to the new pass.
  const u32 previous = newest.load(relaxed);
  const u64 drawn = drawn_now();
  if (previous)
    ring[previous % gpu_pass_ring_size].draws.store(static_cast<u32>(drawn - newest_drawn.load(relaxed)), relaxed);
  const u32 id = previous + 1;
  GpuPassEntry& e = ring[id % gpu_pass_ring_size];
  e.target.store(target ? target->gpu_address : 0, relaxed);
  e.compute_key.store(compute_key, relaxed);
  e.width.store(target ? target->width : 0, relaxed);
  e.height.store(target ? target->height : 0, relaxed);
  e.format.store(target ? target->format_key & 0xFFFF : 0, relaxed);
  e.draws.store(0, relaxed);
  // The slot may still hold the pass from 64 ids ago, so its program pairs are cleared along with
  // the other fields.
  e.pairs.store(0, relaxed);
  e.frame.store(surface_table.frame_counter, relaxed);
  for (u32 i = 0; i < gpu_pass_pairs_max; i++) {
    e.vs_keys[i].store(0, relaxed);
    e.fs_keys[i].store(0, relaxed);
  }
  e.sent.store(fences().now(), relaxed);
  // Stored ahead of the id's release, so a reader that acquires the new id does not subtract the
  // start count of an older pass.
  newest_drawn.store(drawn, relaxed);
  // The entry is whole before the reporting thread can see its id.
  newest.store(id, std::memory_order_release);
  // The fence goes in at the start of the pass, ahead of its own commands. It therefore tells
  // about the work before this pass, which gpu_report_progress allows for.
  fences().insert(id);
}

void gpu_pass_note_program(u64 vertex_key, u64 fragment_key) {
  // Also returns while the ring is undecided (-1), since no pass has been begun then.
  if (ring_off.load(relaxed) != 0) return;
  const u32 id = newest.load(relaxed);
  if (!id) return;
  GpuPassEntry& e = ring[id % gpu_pass_ring_size];
  const u32 pairs = e.pairs.load(relaxed);
  for (u32 i = 0; i < pairs; i++)
    if (e.vs_keys[i].load(relaxed) == vertex_key && e.fs_keys[i].load(relaxed) == fragment_key) return;
  // A fifth distinct pair is dropped; the first four stay for the life of the pass.
  if (pairs >= gpu_pass_pairs_max) return;
  e.vs_keys[pairs].store(vertex_key, relaxed);
  e.fs_keys[pairs].store(fragment_key, relaxed);
  e.pairs.store(pairs + 1, std::memory_order_release);
}

i32 gpu_pass_ring_off() { return ring_off.load(relaxed); }
u32 gpu_pass_newest() { return newest.load(std::memory_order_acquire); }

// ---- The report (main thread) ----

void gpu_pass_report(u32 id, u64 now) {
  // There is no check that the slot still belongs to this id. Callers must pass one of the latest
  // 64 ids, or the line describes a newer pass. `now` comes from the caller so that related lines
  // are measured against the same moment.
  const GpuPassEntry& e = ring[id % gpu_pass_ring_size];
  const u32 frame = e.frame.load(relaxed);
  const u64 key = e.compute_key.load(relaxed), target = e.target.load(relaxed);
  LineText line;
  if (key) {
    line.add("    pass %u (frame %u): compute %016llx", id, frame, static_cast<unsigned long long>(key));
  } else if (target) {
    // The newest pass is still counting.
    const u32 draws = id == newest.load(std::memory_order_acquire)
                          ? static_cast<u32>(drawn_now() - newest_drawn.load(relaxed))
                          : e.draws.load(relaxed);
    line.add("    pass %u (frame %u): rt %llx %ux%u f%x, %u draws", id, frame, static_cast<unsigned long long>(target),
             e.width.load(relaxed), e.height.load(relaxed), e.format.load(relaxed), draws);
  } else {
    line.add("    pass %u (frame %u): present/copies", id, frame);
  }
  const u64 sent = e.sent.load(relaxed);
  line.add(", sent %.1f s ago\n", now > sent ? static_cast<double>(now - sent) / 1e9 : 0.0);
  line.write();
  // Pairs with the release store in gpu_pass_note_program, so the keys below the count are
  // visible.
  const u32 pairs = e.pairs.load(std::memory_order_acquire);
  for (u32 i = 0; i < pairs && i < gpu_pass_pairs_max; i++)
    log_printf(1, "      vs=%016llx fs=%016llx\n", static_cast<unsigned long long>(e.vs_keys[i].load(relaxed)),
               static_cast<unsigned long long>(e.fs_keys[i].load(relaxed)));
}

void gpu_report_progress() {
  if (ring_off.load(relaxed) != 0) return;
  const u32 n = newest.load(std::memory_order_acquire);
  if (!n) return;
  const GpuWatchFenceOps& f = fences();
  // Without an answer from the GL thread the fence states are not current, so nothing is concluded
  // from them. Only the last three passes sent are listed: with n = 10, passes 8 to 10.
  if (!f.poll()) {
    log_printf(1, "  GPU progress: the GL thread is inside the driver, it can't check the GPU. last passes sent:\n");
    pass_lines(n > 2 ? n - 2 : 1, n, f.now());
    return;
  }
  const u64 now = f.now();
  // With n = 100 the search covers passes 38 to 100, which is 63 ids and still within the 64 slots
  // of the ring.
  const u32 first = n > gpu_pass_window ? n - gpu_pass_window : 1;
  // Becomes the oldest pass whose fence has not signalled. Only state 0 counts; a reused slot (-1)
  // says nothing about its pass and is passed over.
  u32 unfinished = 0;
  for (u32 id = first; id <= n && !unfinished; id++)
    if (f.state(id) == 0) unfinished = id;
  if (!unfinished) {
    log_printf(1, "  GPU progress: the GPU finished everything sent to it (the stop is on the CPU side)\n");
    return;
  }
  // The oldest fence looked at is already unsignalled, so the real stopping point may lie further
  // back, where the ring no longer helps. That is why the text says "more than".
  if (unfinished == first && n > gpu_pass_window) {
    log_printf(1, "  GPU progress: the GPU is more than %d passes behind, oldest one still running:\n",
               static_cast<int>(gpu_pass_window));
    gpu_pass_report(unfinished, now);
    return;
  }
  // Pass k's fence signals once every pass before it finished: an unfinished
  // fence of pass 1 leaves the work before it, told as pass 1 itself.
  const u32 running = unfinished > 1 ? unfinished - 1 : 1;
  log_printf(1, "  GPU progress: the GPU has not finished this pass:\n");
  gpu_pass_report(running, now);
  // With n = 9 and fence 5 unfinished, pass 4 is running, next is 5, five passes wait and 5 to 7
  // are listed. With fence 1 unfinished, pass 1 is shown as running and next is 2, so it is not
  // listed twice.
  const u32 next = running + 1 > unfinished ? running + 1 : unfinished;
  if (next <= n) {
    log_printf(1, "    then %u more pass(es) waiting, the next ones:\n", n - next + 1);
    pass_lines(next, next + 2 < n ? next + 2 : n, now);
  }
}

void gpu_report_threads() {
  const GpuReportSources& s = report_sources;
  // Without a renderer the other sources have nothing to report, so not even the header line is
  // written.
  if (!s.renderer_up || !s.renderer_up()) return;
  const u64 now = host_time_ns();
  u64 since = 0;
  const char* activity = s.activity ? s.activity(&since) : nullptr;
  LineText line;
  line.add("  gpu thread: %s", activity ? activity : "idle");
  if (activity) line.add(" for %.0f ms", ms_since(since, now));
  u64 readback_since = 0;
  const i32 held = s.compute_held_writes ? s.compute_held_writes() : 0;
  const i32 readback = s.compute_readback ? s.compute_readback(&readback_since) : 0;
  line.add(" | compute: %d held fence write(s), readback %s", held, readback ? "in flight" : "none");
  if (readback) line.add(" for %.0f ms", ms_since(readback_since, now));
  line.add("\n");
  line.write();
  char status[300];
  glq_status_text(status, sizeof status);
  log_printf(1, "  GL thread: %s\n", status);
  if (shaders_compiler_status.compile_state.load(relaxed) == 1) {
    const char* text = shaders_compiler_status.status_text.load(std::memory_order_acquire);
    LineText compile;
    compile.add("  compile thread: %s", text ? text : "idle");
    if (text) compile.add(" for %.0f ms", ms_since(shaders_compiler_status.status_time.load(relaxed), now));
    compile.add("%s\n", shaders_compiler_status.driver_exclusive.load(relaxed) ? " (driver exclusive mode)" : "");
    compile.write();
  }
  // Comes last because polling may have to wait for the GL thread; the lines above are in the log
  // by then.
  gpu_report_progress();
}

void gpu_pass_reset_for_test() {
  ring_off.store(-1);
  // With no newest id the old entries are out of reach, and gpu_pass_begin rewrites a slot
  // completely before publishing it.
  newest.store(0);
  newest_drawn.store(0);
  for (GpuPassEntry& e : ring) {
    e.pairs.store(0);
    e.compute_key.store(0);
    e.target.store(0);
  }
  report_sources = {};
  test_fences = nullptr;
}
