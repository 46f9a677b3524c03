// The statistics lines, "performance.txt" and the frame-end accounting.
#include "renderer/diag/stats.h"

#include <GL/glcorearb.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "core/recompiled_code.h"
#include "core/settings.h"
#include "gl/gl_api.h"
#include "gpu/gpu.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/render_scale.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/passes.h"
#include "renderer/glq/glq.h"
#include "renderer/present/dynamic_resolution.h"
#include "services/vi/vi.h"
#include "shaders/cache.h"
#include "shaders/compiler_status.h"

namespace {

// Turns running counters into periodic text. gpu_stats_tick takes the time from its caller and,
// once a report is due, writes the log lines and a row of "performance.txt", mostly as differences
// between the counters and the snapshots kept in st. gpu_frame_end_stats runs per presented frame
// and moves the frame's stage times into totals, which the next written row divides by its frames
// and clears. Clocks, CPU times and other outside readings come through the sources table. The
// file is opened just before the first row is attempted, so that first attempt stores only the
// baseline.
constexpr u64 first_interval_ns = 5'000'000'000ull;
constexpr u64 later_interval_ns = 30'000'000'000ull;
constexpr i32 reports_at_first_interval = 24;
constexpr u64 no_image_note_ns = 1'500'000'000ull;

// Starts with the defaults so that readings work before gpu_stats_set_sources is called. The GPU
// busy entry is null there, so the busy share reads 0% until one is supplied.
StatsSources sources = gpu_stats_default_sources();

template <class T>
T relaxed(const T& value) {
  // For plain integers that other threads add to: the load is atomic but gives no ordering, so two
  // counters printed on one line may come from slightly different moments.
  return __atomic_load_n(&value, __ATOMIC_RELAXED);
}
// Overload resolution prefers this non-template form for std::atomic<u64>, so callers write
// relaxed(x) for both kinds of counter.
u64 relaxed(const std::atomic<u64>& value) { return value.load(std::memory_order_relaxed); }

// A missing source reads 0 both now and in the snapshot, so its difference is 0 as well.
u64 call(u64 (*f)()) { return f ? f() : 0; }

// What the delta lines compare against.
struct Seen {
  u64 frames;
  u64 busy;
  u64 time;
};

// Filled by position at the end of performance_row: a field added or moved here must be added or
// moved in that list too, since nearly all are u64 and a mix-up would still compile.
struct RowSeen {
  u64 time;
  u64 process_cpu;
  u64 thread_cpu;
  u64 compiles;
  u64 compile_ns;
  u64 frames;
  u64 waiting;
  u64 drawn;
  u64 binaries;
  u64 load_ns;
  u64 compute_wait_ns;
  u64 gl_thread_cpu;
  u64 generated_frames;
  u64 generated_ns;
};

// Also filled by position, in profile_line, with the same need to keep both orders equal.
struct ProfileSeen {
  u64 frames;
  u64 drawn, constant_bytes, constants_reused, hashed, uploaded, texture_checked, texture_uploaded;
  u64 hits, lookups, same_fbo, same_textures, same_state, ring_waits, merged, reuse, compute_waits, compute_wait_ns;
  u64 lookups_reused, lookups_missed;
};

// All zero is the valid starting state: the valid flags are off, no file is open and no report is
// scheduled. gpu_stats_reset_for_test relies on this.
struct StatsState {
  // No-new-image note.
  i32 note_seen_valid;
  u32 note_seen_frames;
  u64 note_seen_time;
  // Schedule.
  u64 next_time;
  i32 written;
  i32 has_previous;
  Seen previous;
  // performance.txt.
  FILE* file;
  u64 file_opened;
  i32 row_valid;
  RowSeen row;
  ProfileSeen profile;
  // Frame end.
  u64 last_frame_end;
  // The longest gap between frame ends since the last written row, which prints it and sets it
  // back to 0.
  u64 slowest_frame;
  // Counts over the whole run and not per row, so slow_frame_lines_max bounds the growth of the
  // file.
  i32 slow_lines;
  u64 new_shaders_seen;
  // Not cleared by the rows, unlike the stage totals, so a reader can take differences over its
  // own period.
  u64 present_total;
};
StatsState st = {};

u32 frames_now() { return sources.present_count ? sources.present_count() : 0; }

double ms(u64 ns) { return static_cast<double>(ns) / 1e6; }

void memory_line() {
  u64 textures = 0, texture_bytes = 0, targets = 0, target_bytes = 0;
  for (Surface* head : surface_table.chains) {
    for (Surface* s = head; s; s = s->next) {
      // Compressed formats and formats without a block size are counted as 4 bytes per pixel,
      // which is one reason the line marks these sizes with a tilde.
      const u64 pixel = s->format.block_bytes && !s->format.compressed ? s->format.block_bytes : 4;
      // The first factor is widened to u64 so the product cannot wrap at 32 bits. Depth 0 and 1
      // both count as one layer: 1920x1080 at 4 bytes is 8294400 bytes, which the shift by 20
      // prints as 7 MB.
      const u64 bytes = u64{s->width} * s->height * (s->depth > 1 ? s->depth : 1) * pixel;
      if (s->is_render_target) {
        targets++;
        target_bytes += bytes;
      } else {
        textures++;
        texture_bytes += bytes;
      }
    }
  }
  log_printf(1, "gpu memory: buffer cache %llu buffers %llu MB, textures %llu (~%llu MB), render targets %llu (~%llu MB at x1)\n",
             static_cast<unsigned long long>(renderer_counters.buffer_count),
             static_cast<unsigned long long>(renderer_counters.buffer_bytes >> 20),
             static_cast<unsigned long long>(textures), static_cast<unsigned long long>(texture_bytes >> 20),
             static_cast<unsigned long long>(targets), static_cast<unsigned long long>(target_bytes >> 20));
}

// Prints totals since the start, not differences. The relaxed reads are for counters that other
// threads add to.
void counters_line(u32 frames) {
  const RendererCounters& c = renderer_counters;
  log_printf(1,
             "gpu: frames=%d submits=%llu draws=%llu (drawn %llu, no shader %llu, failed shader %llu, no program %llu, "
             "no target %llu) clears=%llu shaders=%llu present: rt=%llu cpu=%llu | textures ok=%llu rt=%llu "
             "null=%llu type-mismatch=%llu, dma copies=%llu, compute=%llu, waiting for shader=%llu\n",
             static_cast<int>(frames), static_cast<unsigned long long>(relaxed(gpu_counters.submits)),
             static_cast<unsigned long long>(relaxed(c.draws)), static_cast<unsigned long long>(c.drawn),
             static_cast<unsigned long long>(c.skipped_no_shader),
             static_cast<unsigned long long>(c.skipped_failed_shader),
             static_cast<unsigned long long>(c.skipped_no_program),
             static_cast<unsigned long long>(c.skipped_no_target), static_cast<unsigned long long>(c.clears),
             static_cast<unsigned long long>(shader_cache_stats.lookups),
             static_cast<unsigned long long>(c.present_rt), static_cast<unsigned long long>(c.present_cpu),
             static_cast<unsigned long long>(c.textures_ok), static_cast<unsigned long long>(c.textures_rt),
             static_cast<unsigned long long>(c.textures_null),
             static_cast<unsigned long long>(c.textures_type_mismatch),
             static_cast<unsigned long long>(relaxed(gpu_counters.dma_launches)),
             static_cast<unsigned long long>(relaxed(gpu_counters.compute_launches)),
             static_cast<unsigned long long>(c.waiting_for_shader));
}

void performance_line(u64 now, u32 frames) {
  const u64 busy = call(sources.gpu_busy_ns);
  // The first report has nothing to compare with and only stores its readings. The time test also
  // keeps elapsed above zero for the divisions.
  if (st.has_previous && st.previous.time < now) {
    const u64 elapsed = now - st.previous.time;
    const double fps = static_cast<double>(frames - st.previous.frames) * 1e9 / static_cast<double>(elapsed);
    // Multiplied before dividing, because the integer quotient alone would be 0 below full load: 4
    // s busy in a 5 s interval gives 80.
    const int busy_percent = static_cast<int>((busy - st.previous.busy) * 100 / elapsed);
    log_printf(1,
               "performance: %.1f FPS, GPU thread busy %d%% (near 100%% = the bottleneck is the graphics card; low = "
               "it is the CPU running the game)\n",
               fps, busy_percent);
  }
  st.has_previous = 1;
  st.previous = {frames, busy, now};
}

void open_performance_file(u64 now) {
  if (st.file) return;
  // Mode "w" discards the file of an earlier run. If opening fails, st.file stays null and the
  // next report tries again.
  st.file = std::fopen(sources.performance_path, "w");
  if (!st.file) return;
  // The zero point of the "sec" column.
  st.file_opened = now;
  const char* renderer = sources.gl_renderer ? sources.gl_renderer() : nullptr;
  std::fprintf(st.file, "Ambrelune - performance (each line = last few seconds). CPU: %d cores. GPU: %s\n",
               sources.cpu_count ? sources.cpu_count() : 1, renderer ? renderer : "");
  if (sources.code_is_tcc && sources.code_is_tcc())
    std::fprintf(st.file,
                 "WARNING: the game code was compiled with TCC and runs several times slower than with GCC. "
                 "Recompile with GCC.\n");
  std::fprintf(st.file,
               " sec |  FPS | process CPU | GPU thread (CPU) | draws/frame | shaders compiled (avg ms, max) | draws "
               "waiting for shader\n");
  std::fflush(st.file);
}

void performance_row(u64 now, u32 frames) {
  const u64 process_cpu = call(sources.process_cpu_ns);
  const u64 thread_cpu = call(sources.thread_cpu_ns);
  const u64 compiles = relaxed(shaders_compiler_stats.compiles);
  const u64 compile_ns = relaxed(shaders_compiler_stats.compile_ns);
  const u64 binaries = relaxed(shaders_compiler_stats.binaries_loaded);
  const u64 load_ns = relaxed(shaders_compiler_stats.load_ns);
  const u64 gl_cpu = call(sources.gl_thread_cpu_ns);
  const RendererCounters& c = renderer_counters;
  // Refers to st.row itself, not to a copy, so the new snapshot may be stored only after the last
  // difference has been taken.
  const RowSeen& r = st.row;
  // Without a file or an earlier snapshot nothing is printed and the stage totals are left
  // uncleared, but the snapshot below is still taken.
  if (st.file && st.row_valid && r.time < now) {
    const u64 interval = now - r.time;
    // Can be 0 while the game loads, so each division by it below has a fallback.
    const u64 f = frames - r.frames;
    const i32 cpus = sources.cpu_count ? sources.cpu_count() : 1;
    const u64 compiled = compiles - r.compiles;
    // The process share is relative to one core and can pass 100%: four threads busy through a 5 s
    // interval use 20 s of CPU time and print 400%, with the core count beside it.
    std::fprintf(st.file, "%4llu | %4.1f | %3d%% of %d cores | %3d%% | %6llu | %4llu (%5.1f, %5.1f) | %llu\n",
                 static_cast<unsigned long long>((now - st.file_opened) / 1'000'000'000ull),
                 static_cast<double>(f) * 1e9 / static_cast<double>(interval),
                 static_cast<int>((process_cpu - r.process_cpu) * 100 / interval), cpus,
                 static_cast<int>((thread_cpu - r.thread_cpu) * 100 / interval),
                 static_cast<unsigned long long>(f ? (c.drawn - r.drawn) / f : 0),
                 static_cast<unsigned long long>(compiled), compiled ? ms(compile_ns - r.compile_ns) / static_cast<double>(compiled) : 0.0,
                 ms(relaxed(shaders_compiler_stats.longest_compile_ns)),
                 static_cast<unsigned long long>(c.waiting_for_shader - r.waiting));
    const u64* t = gpu_stage_times.total;
    // Without a new frame the whole total is shown as if for one frame. Otherwise 250 ms over 50
    // frames prints 5.0.
    const auto per_frame = [f](u64 ns) { return ms(ns) / static_cast<double>(f ? f : 1); };
    const u64 loaded = binaries - r.binaries;
    std::fprintf(st.file,
                 "      GPU thread breakdown (ms per frame): shaders %.1f + load %.1f | state %.1f | textures %.1f | "
                 "buffers %.1f (constants %.1f, storage %.1f, vertices %.1f, compute waits %.1f) | driver draw %.1f | "
                 "present/wait GPU %.1f | slowest frame %.0f ms | cache binaries %llu (%.1f ms)\n",
                 per_frame(t[gpu_stage_shaders]), per_frame(t[gpu_stage_load]), per_frame(t[gpu_stage_state]),
                 per_frame(t[gpu_stage_textures]),
                 per_frame(t[gpu_stage_vertices] + t[gpu_stage_constants] + t[gpu_stage_storage]),
                 per_frame(t[gpu_stage_constants]), per_frame(t[gpu_stage_storage]), per_frame(t[gpu_stage_vertices]),
                 per_frame(c.compute_wait_ns - r.compute_wait_ns), per_frame(t[gpu_stage_draw]),
                 per_frame(t[gpu_stage_present]), ms(st.slowest_frame), static_cast<unsigned long long>(loaded),
                 loaded ? ms(load_ns - r.load_ns) / static_cast<double>(loaded) : 0.0);
    // Starts the next interval, so it must follow the print above. gpu_frame_end_stats adds to
    // these totals again from the next frame end.
    std::memset(gpu_stage_times.total, 0, sizeof gpu_stage_times.total);
    st.slowest_frame = 0;
    gpu_prof_report(st.file);
    // Starts empty so that a missing source, or one with nothing to tell, leaves the line out.
    char waits[512] = "";
    if (sources.gl_sync_waits) sources.gl_sync_waits(waits, sizeof waits, static_cast<u32>(f));
    if (waits[0]) std::fprintf(st.file, "      GPU thread waiting on the GL thread: %s\n", waits);
    // 0 means the time is unknown. Both ends must be known, or the thread's whole CPU time so far
    // would count as used in this interval.
    if (gl_cpu && r.gl_thread_cpu)
      std::fprintf(st.file, "      GL thread (video driver) CPU: %d%% of a core\n",
                   static_cast<int>((gl_cpu - r.gl_thread_cpu) * 100 / interval));
    // Also keeps the division per generated frame away from zero. With 300 game frames and 300
    // generated ones in 5 s the line shows 120.0 FPS on screen.
    if (c.generated_frames > r.generated_frames) {
      const u64 generated = c.generated_frames - r.generated_frames;
      std::fprintf(st.file,
                   "      frame generation (LSFG): +%llu frames -> %.1f FPS on screen, %.1f ms of GPU thread per "
                   "generated frame\n",
                   static_cast<unsigned long long>(generated),
                   static_cast<double>(f + generated) * 1e9 / static_cast<double>(interval),
                   ms(c.generated_ns - r.generated_ns) / static_cast<double>(generated));
    }
    std::fflush(st.file);
    // Makes the maximum in the next row cover that row's interval only; the sums next to it need
    // no reset because they are compared with the snapshot.
    shaders_compiler_stats.longest_compile_ns.store(0, std::memory_order_relaxed);
  }
  st.row_valid = 1;
  st.row = {now,     process_cpu, thread_cpu,        compiles,        compile_ns,
            frames,  c.waiting_for_shader, c.drawn,  binaries,        load_ns,
            c.compute_wait_ns, gl_cpu, c.generated_frames, c.generated_ns};
}

void profile_line(u32 frames) {
  const RendererCounters& c = renderer_counters;
  ProfileSeen now = {frames,
                     c.drawn,
                     c.constant_bytes_copied,
                     c.constants_reused,
                     c.hashed_bytes,
                     c.uploaded_bytes,
                     c.texture_bytes_checked,
                     c.texture_bytes_uploaded,
                     shader_cache_stats.hits,
                     shader_cache_stats.lookups,
                     c.same_fbo,
                     c.same_textures,
                     c.same_state,
                     c.constant_ring_waits,
                     relaxed(gpu_counters.merged_draws),
                     c.gpu_reuse_count,
                     c.compute_waits,
                     c.compute_wait_ns,
                     c.texture_lookups_reused,
                     c.texture_lookups_missed};
  const ProfileSeen& was = st.profile;
  // At least 1, so a report without new frames shows plain totals. There is no valid flag here:
  // the first report compares with zeros and so averages over everything since the start.
  const u64 p = now.frames - was.frames ? now.frames - was.frames : 1;
  // Whole-number division: an event that happened 100 times in 300 frames prints 0. Ring waits are
  // therefore printed below as an undivided count.
  const auto d = [p](u64 a, u64 b) { return static_cast<unsigned long long>((a - b) / p); };
  const auto kb = [p](u64 a, u64 b) { return static_cast<double>(a - b) / 1024.0 / static_cast<double>(p); };
  // Used for a share of all lookups: 900 reused and 100 missed print 90%, and no lookups at all
  // print 0%.
  const u64 reused = now.lookups_reused - was.lookups_reused, missed = now.lookups_missed - was.lookups_missed;
  log_printf(1,
             "per-frame profile: %llu draws | constants: %.1f KB copied, %llu reused | vertices/indices: %.1f KB "
             "checked, %.1f KB uploaded | textures: %.1f KB checked, %.1f KB uploaded | shaders via fast cache "
             "%llu/%llu | same fbo %llu, same textures %llu, same state %llu, ring waits %llu, merged instances %llu | "
             "compute: %llu GPU copies, %llu waits (%.1f ms) | texture lookups reused %.0f%%\n",
             d(now.drawn, was.drawn), kb(now.constant_bytes, was.constant_bytes),
             d(now.constants_reused, was.constants_reused), kb(now.hashed, was.hashed),
             kb(now.uploaded, was.uploaded), kb(now.texture_checked, was.texture_checked),
             kb(now.texture_uploaded, was.texture_uploaded), d(now.hits, was.hits), d(now.lookups, was.lookups),
             d(now.same_fbo, was.same_fbo), d(now.same_textures, was.same_textures), d(now.same_state, was.same_state),
             static_cast<unsigned long long>(now.ring_waits - was.ring_waits), d(now.merged, was.merged),
             d(now.reuse, was.reuse), d(now.compute_waits, was.compute_waits),
             ms(now.compute_wait_ns - was.compute_wait_ns) / static_cast<double>(p),
             reused + missed ? static_cast<double>(reused) * 100.0 / static_cast<double>(reused + missed) : 0.0);
  st.profile = now;
}

void no_image_note(u64 now, u32 frames) {
  // Runs at every tick but goes on only when the count has moved, so the note appears when the
  // wait ends. With changes seen at 10.0 s and 12.5 s it reports 2.5 s.
  if (frames == st.note_seen_frames) return;
  // The time of a change is known once one was seen.
  if (st.note_seen_valid && now - st.note_seen_time > no_image_note_ns && st.file) {
    std::fprintf(st.file, "   -> %.1f s without a new image (loading or waiting)\n",
                 static_cast<double>(now - st.note_seen_time) / 1e9);
    std::fflush(st.file);
  }
  // The first change only sets the start, as the length of the wait before it is unknown. A gap
  // seen before the file is open is dropped, but its time is still updated.
  st.note_seen_valid = 1;
  st.note_seen_frames = frames;
  st.note_seen_time = now;
}

}  // namespace

StatsSources gpu_stats_default_sources() {
  // The lambdas capture nothing, so they convert to the plain function pointers of the table.
  // Designated initialisers must keep the order in which StatsSources declares its members.
  return StatsSources{
      .now = host_time_ns,
      .present_count = vi_present_count,
      .process_cpu_ns = host_process_cpu_time_ns,
      .thread_cpu_ns = host_thread_cpu_time_ns,
      .cpu_count = host_cpu_count,
      .gl_renderer = [] {
        return gl_api.glGetString ? reinterpret_cast<const char*>(gl_api.glGetString(GL_RENDERER)) : nullptr;
      },
      .code_is_tcc = [] { return code_module_is_tcc; },
      .gpu_busy_ns = nullptr,  // the GPU thread's own count, given at its start
      .compile_jobs_waiting =
          [] {
            // The two counters are read one after the other, so this is a momentary figure: 12
            // pushed and 9 taken give 3 waiting jobs.
            return shader_jobs_on_demand.pushed.load(std::memory_order_relaxed) -
                   shader_jobs_on_demand.taken.load(std::memory_order_relaxed);
          },
      .gl_sync_waits = glq_report_sync_waits,
      .gl_thread_cpu_ns = glq_gl_thread_cpu_ns,
      .render_scale = gpu_render_scale_current,
      .set_render_scale = [](float scale) { gpu_set_render_scale(scale); },
      .copy_image_available = [] { return gpu_optional.copy_image_sub_data ? 1 : 0; },
      .dynamic_resolution_step = gpu_dynamic_resolution_step,
      .performance_path = "performance.txt",
  };
}

// Replaces the whole table, so entries the caller leaves null are switched off and do not fall
// back to the defaults.
void gpu_stats_set_sources(const StatsSources& s) { sources = s; }

void gpu_stats_performance_note(const char* line) {
  if (!st.file) return;
  std::fputs(line, st.file);
  std::fflush(st.file);
}

void gpu_stats_tick(u64 now) {
  const u32 frames = frames_now();
  // Comes before the schedule test because it has to see a change of the frame count at the tick
  // where it happens, not seconds later.
  no_image_note(now, frames);
  // 0 means nothing is scheduled yet; the first tick only sets the time of the first report, 5 s
  // ahead.
  if (!st.next_time) {
    st.next_time = now + first_interval_ns;
    return;
  }
  if (now < st.next_time) return;
  const i32 k = ++st.written;
  // Counted from the present time, so a late tick does not cause a burst of catch-up reports.
  // Reports 1 to 23 are followed by 5 s, which puts report 24 at about 120 s; from then on the gap
  // is 30 s.
  st.next_time = now + (k < reports_at_first_interval ? first_interval_ns : later_interval_ns);
  counters_line(frames);
  memory_line();
  performance_line(now, frames);
  open_performance_file(now);
  performance_row(now, frames);
  profile_line(frames);
}

void gpu_frame_end_stats() {
  gpu_prof_frame_step();
  gpu_pass_begin(nullptr, 0);
  const u64 now = call(sources.now);
  u64* slot = gpu_stage_times.frame;
  const u64 new_shaders = shader_cache_stats.new_shaders;
  // The first frame end has no predecessor to measure from. Its stage times are dropped, and a
  // clock reading of 0 is stored as 1 because 0 stands for "no frame yet".
  if (!st.last_frame_end) {
    st.last_frame_end = now ? now : 1;
    std::memset(slot, 0, sizeof(u64) * gpu_stage_scratch);
    st.new_shaders_seen = new_shaders;
    return;
  }
  const u64 dt = now - st.last_frame_end;
  st.last_frame_end = now;
  if (dt > st.slowest_frame) st.slowest_frame = dt;
  // Above 120 ms the frame gets its own line, with the stage times of this frame alone. It has to
  // be written before the loop below clears the slots.
  if (dt > slow_frame_ns && st.file && st.slow_lines < slow_frame_lines_max) {
    st.slow_lines++;
    std::fprintf(st.file,
                 "   slow frame %.0f ms (GPU thread: shaders %.0f+%.0f, state %.0f, textures %.0f, buffers %.0f, "
                 "driver %.0f, present %.0f ms) new shaders %llu, queued %u\n",
                 ms(dt), ms(slot[gpu_stage_shaders]), ms(slot[gpu_stage_load]), ms(slot[gpu_stage_state]),
                 ms(slot[gpu_stage_textures]),
                 ms(slot[gpu_stage_vertices] + slot[gpu_stage_constants] + slot[gpu_stage_storage]),
                 ms(slot[gpu_stage_draw]), ms(slot[gpu_stage_present]),
                 static_cast<unsigned long long>(new_shaders - st.new_shaders_seen),
                 sources.compile_jobs_waiting ? sources.compile_jobs_waiting() : 0);
    // The process may end without flushing (a quit or a hang): at most 300 flushes.
    std::fflush(st.file);
  }
  st.present_total += slot[gpu_stage_present];
  // Stops at gpu_stage_scratch: slots from that index on are neither added to the totals nor
  // cleared here.
  for (u32 i = 0; i < gpu_stage_scratch; i++) {
    gpu_stage_times.total[i] += slot[i];
    slot[i] = 0;
  }
  st.new_shaders_seen = new_shaders;
  // The settings reload publishes them on the main thread.
  const i32 dynamic = std::atomic_ref<i32>(settings.dynamic_resolution).load(std::memory_order_relaxed);
  // The configured resolution is applied only while dynamic resolution is off, otherwise the two
  // would pull the scale in different directions. The driver must also be able to copy images.
  if (!dynamic && sources.copy_image_available && sources.copy_image_available() && sources.render_scale &&
      sources.set_render_scale) {
    const float wanted = std::atomic_ref<float>(settings.resolution).load(std::memory_order_relaxed);
    // The tolerance keeps a rounding difference from triggering a change each frame: 1.0 against
    // 1.005 stays, 1.0 against 1.5 changes.
    if (std::fabs(sources.render_scale() - wanted) > 0.01f) sources.set_render_scale(wanted);
  }
  // Called even with the setting off, and after present_total has this frame's swap time.
  if (sources.dynamic_resolution_step) sources.dynamic_resolution_step();
}

u64 gpu_stats_present_total_ns() { return st.present_total; }

void gpu_stats_reset_for_test() {
  // Closed before the state is zeroed, which would lose the handle.
  if (st.file) std::fclose(st.file);
  st = {};
  sources = gpu_stats_default_sources();
  gpu_prof_reset_for_test();
  gpu_prof_set_queries_for_test(nullptr);
  std::memset(&gpu_stage_times, 0, sizeof gpu_stage_times);
}
