// The GPU timer profile: one frame per performance row, split into render
// passes by GL_TIME_ELAPSED queries, reported once the results are in. It
// never waits for a result.
#include <GL/glcorearb.h>

#include <cstdlib>
#include <cstring>

#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/stats.h"
#include "renderer/draw/targets.h"
#include "renderer/glq/glq.h"

namespace {

// Times one frame at a stretch by closing one GL_TIME_ELAPSED query and opening the next at each
// pass boundary. gpu_prof_report sets the queries up and arms the profiler, gpu_prof_frame_step
// starts a recording and ends it one call later, and the pass and dispatch calls cut the frame in
// between. A later gpu_prof_report prints the merged rows once the results are available and arms
// it again. The calls share `prof`, whose state decides which of them has any effect.
constexpr u32 report_rows_max = 8;

struct ProfilerState {
  i32 state;  // 0 not started, 1 armed, 2 recording, 3 recorded, -1 unavailable
  // Passes begun in this recording. The running pass is the last one, at index count - 1, and uses
  // the query of the same index.
  u32 count;
  u32 queries[gpu_prof_passes];
  GpuProfilerPass passes[gpu_prof_passes];
  u64 pass_drawn;  // the drawn counter when the current pass began
  // 1 between a recorded gpu_prof_dispatch_begin and its end; a dispatch that was not recorded
  // leaves it 0, so its end does nothing.
  i32 compute_open;
  GpuProfilerPass interrupted;  // target fields of the pass a dispatch cut
};
ProfilerState prof = {};
GpuProfilerQueries queries = {};
const GpuProfilerQueries* test_queries = nullptr;

struct DriverQueries {
  PFNGLGENQUERIESPROC gen;
  PFNGLBEGINQUERYPROC begin;
  PFNGLENDQUERYPROC end;
  PFNGLGETQUERYOBJECTUI64VPROC get;
};
DriverQueries driver = {};

i32 resolve_queries() {
  if (test_queries) {
    queries = *test_queries;
  } else {
    driver.gen = reinterpret_cast<PFNGLGENQUERIESPROC>(glq_get_proc_address("glGenQueries"));
    driver.begin = reinterpret_cast<PFNGLBEGINQUERYPROC>(glq_get_proc_address("glBeginQuery"));
    driver.end = reinterpret_cast<PFNGLENDQUERYPROC>(glq_get_proc_address("glEndQuery"));
    driver.get = reinterpret_cast<PFNGLGETQUERYOBJECTUI64VPROC>(glq_get_proc_address("glGetQueryObjectui64v"));
    queries = {};
    // These lambdas capture nothing, so they convert to plain function pointers and reach the
    // driver through the static `driver`. An entry point that was not found stays null and makes
    // the final check fail.
    if (driver.gen) queries.gen = [](i32 n, u32* ids) { driver.gen(n, ids); };
    if (driver.begin) queries.begin = [](u32 target, u32 id) { driver.begin(target, id); };
    if (driver.end) queries.end = [](u32 target) { driver.end(target); };
    if (driver.get) queries.get_ui64 = [](u32 id, u32 pname, u64* out) { driver.get(id, pname, out); };
  }
  return queries.gen && queries.begin && queries.end && queries.get_ui64;
}

void fill_target(GpuProfilerPass& p, const Surface* s) {
  p.target = s ? s->gpu_address : 0;
  p.width = s ? s->width : 0;
  p.height = s ? s->height : 0;
  p.format = s ? s->format_key : 0;
}

void end_running_pass() {
  // Nothing has been begun in this recording, so there is no query to end.
  if (!prof.count) return;
  queries.end(GL_TIME_ELAPSED);
  prof.passes[prof.count - 1].draws = static_cast<u32>(renderer_counters.drawn - prof.pass_drawn);
}

// Recording starts while targets may already be bound, so the first pass takes its label from
// them: the first colour target, otherwise depth, which may be null.
Surface* first_bound_target() {
  for (i32 i = 0; i < gpu_draw_targets.colour_count && i < 8; i++)
    if (gpu_draw_targets.colour[i]) return gpu_draw_targets.colour[i];
  return gpu_draw_targets.depth;
}

// Passes merged by compute key, or by target, size and format.
struct ReportRow {
  GpuProfilerPass pass;
  u64 ns;
  u32 draws;
  u32 merged;
};

bool same_row(const GpuProfilerPass& a, const GpuProfilerPass& b) {
  // Once either side is a compute pass only the keys count. A draw pass has key 0 and so never
  // merges with a dispatch.
  if (a.compute_key || b.compute_key) return a.compute_key == b.compute_key;
  return a.target == b.target && a.width == b.width && a.height == b.height && a.format == b.format;
}

void write_report(FILE* file) {
  // Static because of its size. Old contents do no harm, since a row is initialised when row_count
  // first reaches it.
  static ReportRow rows[gpu_prof_passes];
  u32 row_count = 0;
  u64 total = 0;
  for (u32 i = 0; i < prof.count; i++) {
    u64 ns = 0;
    queries.get_ui64(prof.queries[i], GL_QUERY_RESULT, &ns);
    total += ns;
    const GpuProfilerPass& p = prof.passes[i];
    // A linear search for a row with the same identity. Target A, a dispatch C and A again give
    // two rows: A with merged 2 and the sum of both times and draws, and C with merged 1.
    u32 r = 0;
    while (r < row_count && !same_row(rows[r].pass, p)) r++;
    if (r == row_count) rows[row_count++] = {p, 0, 0, 0};
    ReportRow& row = rows[r];
    row.ns += ns;
    row.draws += p.draws;
    row.merged++;
    // Times and draws add up over merged passes, but groups and buffer size keep the largest
    // single dispatch.
    if (p.groups > row.pass.groups) row.pass.groups = p.groups;
    if (p.buffer_mb > row.pass.buffer_mb) row.pass.buffer_mb = p.buffer_mb;
  }
  std::fprintf(file, "      GPU time of one frame: %.1f ms in %d passes. most expensive:",
               static_cast<double>(total) / 1e6, static_cast<int>(prof.count));
  bool taken[gpu_prof_passes] = {};
  for (u32 n = 0; n < report_rows_max && n < row_count; n++) {
    // Picks the most expensive row not yet printed, up to eight times. On equal times the earlier
    // row wins, as only a strictly larger one replaces it.
    u32 best = row_count;
    for (u32 r = 0; r < row_count; r++)
      if (!taken[r] && (best == row_count || rows[r].ns > rows[best].ns)) best = r;
    taken[best] = true;
    const ReportRow& row = rows[best];
    const double row_ms = static_cast<double>(row.ns) / 1e6;
    if (row.pass.compute_key)
      std::fprintf(file, " | compute %016llx x%u (%u groups, %u MB of buffers): %.1f ms",
                   static_cast<unsigned long long>(row.pass.compute_key), row.merged, row.pass.groups,
                   row.pass.buffer_mb, row_ms);
    else if (row.pass.target)
      std::fprintf(file, " | rt %llx %ux%u f%x: %.1f ms, %u draws", static_cast<unsigned long long>(row.pass.target),
                   row.pass.width, row.pass.height, row.pass.format & 0xFFFF, row_ms, row.draws);
    else
      std::fprintf(file, " | no render target (copies, present): %.1f ms", row_ms);
  }
  std::fprintf(file, "\n");
}

}  // namespace

void gpu_prof_set_queries_for_test(const GpuProfilerQueries* q) { test_queries = q; }

void gpu_prof_report(FILE* file) {
  if (prof.state == 0) {
    // The first call only prepares the queries; a report can follow at the earliest after a frame
    // has been recorded. If an entry point is missing or the variable is set, state -1 turns the
    // profiler off until the test reset.
    if (resolve_queries() && !std::getenv("ABL_NO_GPU_PROF")) {
      queries.gen(static_cast<i32>(gpu_prof_passes), prof.queries);
      prof.state = 1;
    } else {
      prof.state = -1;
    }
    return;
  }
  if (prof.state != 3) return;
  if (prof.count) {
    u64 available = 0;
    // GL makes results of one query type available in order, so the last query being ready means
    // the earlier ones are too, and write_report can fetch them without blocking.
    queries.get_ui64(prof.queries[prof.count - 1], GL_QUERY_RESULT_AVAILABLE, &available);
    if (!available) return;
  }
  // Without a file the results are dropped, but the profiler is still armed for another frame.
  if (file && prof.count) write_report(file);
  prof.state = 1;
}

void gpu_prof_frame_step() {
  if (prof.state == 1) {
    prof.state = 2;
    prof.count = 0;
    prof.compute_open = 0;
    gpu_prof_pass_begin(first_bound_target());
  } else if (prof.state == 2) {
    end_running_pass();
    prof.state = 3;
  }
}

void gpu_prof_pass_begin(Surface* target) {
  if (prof.state != 2) return;
  // GL allows only one active GL_TIME_ELAPSED query, so the running one must end before the next
  // begins. This also fixes the draw count of the old pass.
  end_running_pass();
  // All queries are used up. The recording ends early with what it has, and the rest of the frame
  // is not timed.
  if (prof.count == gpu_prof_passes) {
    prof.state = 3;
    return;
  }
  GpuProfilerPass& p = prof.passes[prof.count];
  p = {};
  fill_target(p, target);
  prof.pass_drawn = renderer_counters.drawn;
  queries.begin(GL_TIME_ELAPSED, prof.queries[prof.count]);
  prof.count++;
}

void gpu_prof_dispatch_begin(u64 key, u64 groups, u32 buffer_mb) {
  prof.compute_open = 0;
  // A dispatch needs two free passes, one for itself and one for the drawing that resumes after
  // it. With a single one left it is not split out and its time stays in the running pass.
  if (prof.state != 2 || prof.count >= gpu_prof_passes - 1) return;
  // Copied before the new pass begins, so that the end of the dispatch can label the resumed pass
  // with the same target.
  prof.interrupted = prof.count ? prof.passes[prof.count - 1] : GpuProfilerPass{};
  gpu_prof_pass_begin(nullptr);
  if (prof.state != 2) return;
  GpuProfilerPass& p = prof.passes[prof.count - 1];
  p.compute_key = key;
  // Clamped rather than truncated: 0x100000000 groups would otherwise show as 0.
  p.groups = static_cast<u32>(groups < 0xFFFFFFFFull ? groups : 0xFFFFFFFFull);
  p.buffer_mb = buffer_mb;
  prof.compute_open = 1;
}

void gpu_prof_dispatch_end() {
  if (!prof.compute_open) return;
  prof.compute_open = 0;
  gpu_prof_pass_begin(nullptr);
  // The recording may have finished in the meantime. No new pass was begun then, and the last one
  // must keep its own label.
  if (prof.state != 2) return;
  GpuProfilerPass& p = prof.passes[prof.count - 1];
  // With the identity of the interrupted pass restored, same_row merges both halves into one row
  // of the report.
  p.target = prof.interrupted.target;
  p.width = prof.interrupted.width;
  p.height = prof.interrupted.height;
  p.format = prof.interrupted.format;
}

i32 gpu_prof_dispatch_open() { return prof.compute_open; }

void gpu_prof_dispatch_buffer_mb(u32 megabytes) {
  // Replaces the figure given at the beginning of the dispatch, and only while that dispatch is
  // open, so a draw pass never gets one.
  if (prof.compute_open && prof.count) prof.passes[prof.count - 1].buffer_mb = megabytes;
}

i32 gpu_prof_state() { return prof.state; }
u32 gpu_prof_pass_count() { return prof.count; }
// The pointer leads into the static state, so its contents change when the next frame is recorded.
const GpuProfilerPass* gpu_prof_pass(u32 index) { return index < prof.count ? &prof.passes[index] : nullptr; }

void gpu_prof_reset_for_test() {
  // The queries set for a test stay in place, so the next gpu_prof_report starts from state 0 and
  // resolves to them again.
  prof = {};
  queries = {};
}
