// Start-up in its fixed order, then the 60 Hz main loop on the same thread.
#include <unistd.h>

#include <cstdio>

#include "app/command_line.h"
#include "app/main_loop.h"
#include "audio/audio.h"
#include "audio/audio_services.h"
#include "audio/audio_settings.h"
#include "audio/audout.h"
#include "audio/music.h"
#include "audio/audren/audren.h"
#include "audio/output.h"
#include "core/game_modules.h"
#include "core/guest_clock.h"
#include "core/hle.h"
#include "core/memory.h"
#include "core/npdm.h"
#include "core/profiler.h"
#include "core/recompiled_code.h"
#include "core/settings.h"
#include "frontend/controls.h"
#include "frontend/input.h"
#include "frontend/keyboard_window.h"
#include "frontend/recorder/recorder.h"
#include "frontend/window.h"
#include "frontend/window_gl.h"
#include "frontend/window_settings.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"
#include "gpu/nvdrv/nvdrv.h"
#include "host/crash.h"
#include "host/deferred_write.h"
#include "host/host.h"
#include "host/log.h"
#include "host/paths.h"
#include "host/process.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "kernel/kernel_reports.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/cache/compute_output.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/render_scale.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/textures.h"
#include "renderer/cache/write_tracking.h"
#include "renderer/cache/writeback.h"
#include "renderer/diag/dump.h"
#include "renderer/diag/passes.h"
#include "renderer/diag/stats.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/clear.h"
#include "renderer/draw/compute.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/draw.h"
#include "renderer/draw/targets.h"
#include "renderer/draw/vertex.h"
#include "renderer/diag/trace.h"
#include "renderer/glq/glq.h"
#include "renderer/gpu_thread.h"
#include "renderer/present/capture.h"
#include "renderer/present/dynamic_resolution.h"
#include "renderer/present/lsfg.h"
#include "renderer/present/present.h"
#include "renderer/vk.h"
#include "services/fs/fs.h"
#include "services/pl/pl.h"
#include "services/services.h"
#include "services/vi/vi.h"
#include "shaders/compiler_status.h"

namespace {

constexpr const char* runtime_version = ABL_RUNTIME_VERSION;
constexpr const char* build_date = __DATE__;  // "Dec 15 2026"

i32 renderer_is_up() { return gpu_renderer_active.load(std::memory_order_acquire); }
// For the engines: a submit the GPU thread could not take runs on the guest
// thread, which has no GL context, so its engines take their CPU paths.
i32 renderer_draws_here() { return gpu_thread_flag && renderer_is_up(); }

// The registry is searched in registration order, so this order is part of
// what the game sees.
void hle_register_services() {
  // The output stops with the player's quit as with the game's own exit.
  audio_set_exit_hook([] { return exit_requested != 0; });
  audio_set_renderer_hooks({.request_update = audren_request_update, .mixer_free = audren_mixer_free});
  // Every mixed block reaches the recorder, which keeps what a recording takes.
  audio_set_recorder_hook(recorder_push_audio);
  services_set_audio_hooks({.init = audio_init,
                            .session_lock = &audio_session_lock,
                            .renderer_event_thread = audren_event_thread,
                            .output_timer_thread = audout_timer_thread,
                            .audren_open_service = audren_open_service,
                            .audout_open_service = audout_open_service,
                            .hwopus_open_service = hwopus_open_service});
  applet_set_keyboard_window(keyboard_window_run);
  hle_services_init();
  hid_init();
  fs_register_services();
  vi_init();
  nvdrv_init();
  pl_register_services();
}

void protect_guest_page_zero() {
  mem_protect_null_page();
  log_printf(1, "null_trap: writes to page 0 crash with a log\n");
}

MainLoopWorld read_world() {
  MainLoopWorld w;
  w.present_count = vi_present_count();
  w.virtual_on = clock_virtual_on();
  w.recording_active = recording_active.load(std::memory_order_relaxed);
  w.driver_exception_count = driver_exception_count;
  w.gpu_submits = gpu_counters.submits.load(std::memory_order_relaxed);
  w.diag = settings.diag;
  return w;
}

// Every 15 s: the threads report goes into "threads.txt" instead of the log.
void write_threads_report(i32 tick, u32 frames) {
  char path[1200];
  std::snprintf(path, sizeof path, "%sthreads.txt", exe_dir);
  FILE* f = std::fopen(path, "we");
  if (!f) return;
  std::fprintf(f, "second %d, frames %d\n", tick / 60, static_cast<int>(frames));
  log_redirect = f;
  gpu_report_threads();
  kernel_dump_threads();
  log_redirect = nullptr;
  std::fclose(f);
}

[[noreturn]] void driver_hang() {
  fatal_error(
      "The video driver crashed while compiling a shader and stopped responding.\n"
      "That shader is on the skip list now, open the game again: from now on this game compiles\n"
      "its shaders in a separate process, so a driver crash can't stop it.\n"
      "(if it keeps happening, update the video driver)");
}

const MainLoopHooks real_hooks = {
    .now_ns = host_time_ns,
    .sleep_ns = host_sleep_ns,
    .read_world = read_world,
    .input_poll = input_poll,
    .hid_update = hid_update,
    .vsync_tick = vi_vsync_tick,
    .recorder_watchdog = recorder_watchdog,
    .audout_pump = audout_pump_frontend,
    .settings_reload = settings_reload,
    .repair_mutexes = kernel_repair_mutexes,
    .virtual_time_off = [] { clock_virtual_enable(0); },
    .window_tick = window_tick,
    .write_hints = runtime_write_hints,
    .frame_tick = vk_frame_tick,
    .threads_report = write_threads_report,
    .rt_dump = gpu_queue_rt_dump,
    .driver_hang = driver_hang,
    .report_hang = kernel_report_hang,
    .recording_stop_wait = gpu_recording_stop_wait,
    // Pack records still queued are written first (at most 1 s).
    .shutdown_hook =
        [] {
          vk_shutdown();
          gl_write_file_drain(1'000'000'000ull);
        },
    .terminate = host_terminate_process,
};

// Start-up reads "exefs/main.npdm" twice: its address space before the guest
// space is reserved, its system resource size once the modules are mapped. A
// missing or damaged file is no error.
void read_npdm_address_space() {
  if (npdm_wants_36bit(data_dir)) {
    mem_use_36bit_layout();
    log_printf(1, "npdm: 36-bit address space (stack and TLS kept below 64 GB)\n");
  }
}

void read_npdm_system_resource() {
  npdm_system_resource_size = npdm_read_system_resource_size(data_dir);
  log_printf(1, "npdm: system resource %.1f MB\n", npdm_system_resource_size / 1048576.0);
}

}  // namespace

[[noreturn]] void runtime_main(int argc, char** argv) {
  runtime_exe_name(argc > 0 ? argv[0] : nullptr);
  log_set_path(exe_dir, exe_name);
  log_set_error_box_hook(window_error_box);

  // A renderer change in F1 starts this program again as it was started.
  static char executable[4096];
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  executable[length > 0 ? length : 0] = 0;
  controls_set_restart_command(executable, argv);
  controls_set_shutdown_hook(vk_shutdown);
  window_set_setting_hooks({.renderer_setting = vk_renderer_setting, .vk_setting = vk_setting});
  // The GPU thread makes its context on the window and swaps through it.
  glq_set_window_hooks({
      .create_context = window_create_gl_context,
      .get_proc = window_gl_get_proc,
      .swap_buffers = window_swap_buffers,
      .client_size = window_client_size,
      .gl_queue_allowed = window_gl_queue_allowed,
      .bind_shared_context = window_bind_shared_context,
  });
  window_set_renderer_hooks({
      .gpu_thread_start = gpu_thread_start,
      .queue_capture = gpu_queue_capture,
      .queue_cpu_image = gpu_queue_cpu_image,
      .queue_rt_dump = gpu_queue_rt_dump,
      .recording_stop_wait = gpu_recording_stop_wait,
      .present_count = [] { return vi_present_count(); },
  });
  // vi hands frames to the GPU thread while it draws, and converts them for
  // the window otherwise; a frame buffer's memory is its nvmap buffer's.
  vi_set_hooks({
      .nvmap_memory =
          [](u32 id, u64* size) {
            const u32 handle = nvmap_handle_by_id(id);
            *size = nvmap_handle_size(handle);
            return nvmap_handle_address(handle);
          },
      .renderer_active = renderer_is_up,
      .recording_active = [] { return recording_active.load(std::memory_order_relaxed); },
      .gpu_busy_time = gpu_busy_time,
      .queue_framebuffer = gpu_queue_framebuffer,
      .present_frame = window_present_frame,
  });
  // The GPU thread crops by the buffer queued last and converts frame
  // buffers no render target holds.
  gpu_present_set_crop_source([] {
    const PresentCrop c = vi_present_crop();
    return PresentCropView{c.left, c.top, c.right, c.bottom, c.transform};
  });
  GpuThreadOps gpu_ops = gpu_thread_default_ops();
  gpu_ops.convert_frame = vi_convert_frame;
  gpu_thread_set_ops(gpu_ops);
  SettingsHooks hooks{};
  hooks.window_apply = window_apply_setting;
  hooks.lsfg_apply = lsfg_apply_setting;
  hooks.music_volume = audio_set_music_volume;
  hooks.title = runtime_game_title;
  hooks.null_trap = mem_protect_null_page;
  settings_set_hooks(hooks);
  char path[1400];
  std::snprintf(path, sizeof path, "%s%.255s.ini", exe_dir, exe_name);
  settings_init(path);

  runtime_apply_command_line(argc, argv, window_apply_setting);

  char game_data_path[1200];
  settings.game_data_path.copy(game_data_path, sizeof game_data_path);
  runtime_set_data_dir(game_data_path);
  std::snprintf(path, sizeof path, "%s%.255s.hints", exe_dir, exe_name);
  runtime_hints_init(path);
  host_lock_init(&present_lock);

  host_install_crash_handlers();
  // A write to a pipe whose reader is gone (a shader helper) fails with EPIPE.
  host_ignore_sigpipe();
  host_set_crash_hooks({.crash_report = crash_report, .driver_crash = shaders_report_driver_crash});
  kernel_set_report_hooks(
      {.gpu_report_threads = gpu_report_threads, .ipc_trace_count = ipc_trace_count, .ipc_trace_read = ipc_trace_read});
  runtime_set_guest_crash_hook(kernel_dump_guest_crash);
  clock_start_ns();
  log_printf(1, "Ambrelune - %s (runtime %s, built %s)\n", exe_name, runtime_version, build_date);

  if (runtime_load_code_module(exe_dir, exe_name) != 0) fatal_error("Could not load the game's recompiled code.");
  if (module_descriptor->version != code_module_version)
    fatal_error("The recompiled code is from another Ambrelune version.");
  code_module_program_id = module_descriptor->program_id;

  read_npdm_address_space();
  mem_set_release_hooks({.begin = vk_memory_release_begin, .end = vk_memory_release_end});
  mem_set_gpu_release_hook(gpu_mmu_release_guest);
  // Submissions go to the GPU thread while the renderer is up, and so do its
  // clears and the render targets' trips through memory around CPU copies.
  // Its blit entry joins when it lands; until then a 2D copy goes through memory.
  GpuRendererHooks gpu_hooks = {};
  gpu_hooks.map_begin = vk_gpu_map_begin;
  gpu_hooks.map_end = vk_gpu_map_end;
  gpu_hooks.syncpoint_incremented = vk_syncpoint_hook;
  gpu_hooks.renderer_active = renderer_draws_here;
  gpu_hooks.queue_submit = gpu_queue_submit;
  gpu_hooks.clear = gpu_clear;
  gpu_hooks.count_draw = gpu_draw_count_add;
  gpu_hooks.draw_count = gpu_draw_count;
  gpu_hooks.draw = gpu_draw;
  gpu_hooks.constbuf_bind = gpu_constbuf_bind;
  gpu_hooks.compute_launch = gpu_compute_launch_hook;
  gpu_hooks.trace_line = gpu_trace_line;
  gpu_hooks.rt_flush_to_memory = gpu_rt_flush_to_memory;
  gpu_hooks.rt_reload_from_memory = gpu_rt_reload_from_memory;
  // Compute launches, and the signals held behind their read-back: reads of
  // GPU memory on the GPU thread wait for output overlapping them.
  gpu_hooks.compute_dispatch = gpu_compute_dispatch;
  gpu_hooks.hold_semaphore_write = gpu_hold_semaphore_write;
  gpu_hooks.hold_semaphore_reduce = gpu_hold_semaphore_reduce;
  gpu_hooks.syncpoint_increment = gpu_syncpoint_increment;
  gpu_hooks.compute_finish_before_wait = gpu_compute_finish_before_wait;
  gpu_hooks.compute_output_pending = gpu_compute_output_pending;
  gpu_hooks.compute_wait_overlap = gpu_compute_wait_overlap;
  gpu_hooks.blit2d = gpu_blit2d;
  gpu_set_renderer_hooks(gpu_hooks);
  gpu_compute_set_hooks({.on_gpu_thread = [] { return gpu_thread_flag; }, .syncpoint_increment = nullptr, .now_ns = nullptr});
  gpu_compute_output_set_hooks(gpu_compute_output_hooks());
  // The caches below the draw code reach its memos and the submit count.
  gpu_surface_set_draw_hooks({.state_invalidate = gpu_state_invalidate, .fbo_memo_invalidate = gpu_fbo_memo_invalidate});
  gpu_buffer_cache_set_submit_counter(&submit_counter);
  gpu_write_tracking_set_submit_counter(&submit_counter);
  // A scale change re-creates targets under what presentation showed last;
  // the controller reads the GPU thread's busy time.
  gpu_render_scale_set_hooks({.texture_replaced = gpu_present_texture_replaced, .performance_line = gpu_stats_performance_note});
  DynamicResolutionSources resolution_sources = gpu_dynamic_resolution_default_sources();
  resolution_sources.busy_ns = gpu_busy_time;
  gpu_dynamic_resolution_set_sources(resolution_sources);
  // Eviction keeps the draw path's current targets, and everything while a
  // frame is traced; it resets the memos of the texture binding and vertex
  // input.
  textures_set_cache_hooks({.reset_units = gpu_texture_units_reset,
                            .lookup_memo_clear = textures_lookup_memo_clear,
                            .vertex_attrib_reset = [] { gpu_vertex_attribs.reset = 1; },
                            .is_bound_target = [](const Surface* s) {
                              if (s == gpu_draw_targets.depth) return 1;
                              for (const Surface* c : gpu_draw_targets.colour)
                                if (s == c) return 1;
                              return 0;
                            },
                            .trace_recording = trace_recording,
                            .surface_freed = trace_forget_surface});
  gpu_draw_set_trace_hooks({.history_add = gpu_rt_history_add,
                            .draw = gpu_trace_draw,
                            .next_number = gpu_trace_next_number,
                            .thumbnail = gpu_trace_thumbnail});
  gpu_draw_set_frame_hooks({.frame_skipped = [] { return frame_skip; },
                            .generated_frames_queued = [] { return lsfg_queued_count(); },
                            .present_due = lsfg_present_due,
                            .present_count = [] { return vi_present_count(); }});
  gpu_draw_set_diag_hooks({.pass_begin = gpu_pass_begin,
                           .pass_note_program = gpu_pass_note_program,
                           .prof_pass_begin = gpu_prof_pass_begin,
                           .prof_compute_begin = gpu_prof_dispatch_begin,
                           .prof_compute_end = gpu_prof_dispatch_end,
                           .prof_compute_open = gpu_prof_dispatch_open,
                           .prof_compute_buffer_mb = gpu_prof_dispatch_buffer_mb,
                           .rt_writers = gpu_diag_rt_writers});
  // The hang report reads the GPU thread's activity while it may be stuck.
  gpu_report_set_sources({.renderer_up = renderer_is_up,
                          .activity = gpu_thread_activity,
                          .compute_held_writes = [] { return static_cast<i32>(gpu_compute_status().held_writes); },
                          .compute_readback =
                              [](u64* since) {
                                *since = gpu_compute_status().in_flight_since_ns;
                                return *since ? 1 : 0;
                              }});
  mem_reserve_guest_space();
  if (settings.null_trap) protect_guest_page_zero();
  kernel_init();
  ipc_init();
  runtime_build_function_table();
  if (module_descriptor->init) module_descriptor->init(&runtime_services);
  runtime_read_hints();
  if (loader_load_modules(data_dir) != 0) fatal_error("Could not load the game executables from %sexefs/", data_dir);
  read_npdm_system_resource();

  hle_register_services();
  fs_set_music_hook(audio_music_queue);
  fs_romfs_init();
  gpu_init();
  vk_init();
  hle_install();
  window_start(runtime_game_title());
  if (settings.profile) {
    host_profiler_start(0);
    log_printf(1, "profile: active (profile.txt every 10 s)\n");
  }

  const GuestModule& main_module = module_descriptor->modules[0];
  const u64 stack_size = code_module_main_stack_size(*module_descriptor);
  kernel_create_main_thread(main_module.base + main_module.text_offset, stack_size,
                            module_descriptor->main_priority, module_descriptor->main_core);

  static MainLoopState loop;
  main_loop_begin(loop, real_hooks);
  main_loop_run(loop, real_hooks, &exit_requested);
}
