// The game window on SDL: one thread owns SDL video, the controllers, the
// window and its events; other threads reach it through atomics, the pad
// lock and pushed user events.
#include "frontend/window.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/recompiled_code.h"
#include "core/settings.h"
#include "frontend/controls.h"
#include "frontend/input.h"
#include "frontend/keyboard_window.h"
#include "frontend/lossless.h"
#include "frontend/window_keys.h"
#include "frontend/window_sdl.h"
#include "frontend/window_settings.h"
#include "host/host.h"
#include "host/log.h"
#include "kernel/kernel.h"

// The request flags are latches: a key press stores 1 on the window thread, and presses that come
// before the flag is taken merge into one request. window_tick takes the screenshot flag with
// exchange(0), so two presses between ticks give one picture. Exit is never cleared here, which
// lets window_close tell the first close from a later one.
std::atomic<i32> exit_requested{0};
std::atomic<i32> screenshot_requested{0};
std::atomic<i32> record_toggle_requested{0};
std::atomic<i32> full_capture_requested{0};
std::atomic<i32> window_focused{0};
// Set after window_start has finished waiting for the window thread, so the time SDL needs to come
// up does not count towards a timed run.
u64 window_start_ns = 0;

namespace {

constexpr int window_width = 1280;
constexpr int window_height = 720;

// Read without a lock by the window thread and by the callers of the functions below, so it has to
// be filled before window_start. An entry may be null, and each use tests for that.
WindowRendererHooks renderer = {};
char window_title[256];  // the base title, written once before the thread starts

// Null means there is no window, either not yet or because creation failed; the code must keep
// working in that state.
std::atomic<SDL_Window*> game_window{nullptr};
std::atomic<bool> game_window_gl{false};
// They start at the requested size, so window_client_size gives usable numbers even when no window
// was made.
std::atomic<i32> client_width{window_width}, client_height{window_height};
// The two status events (frame generation, recording) and the keyboard
// request; 0 until registered.
std::atomic<u32> status_event{0};
u32 keyboard_event = 0;

// Guards shown_title, which set_title writes and window_copy_title reads from other threads.
std::mutex title_lock;
char shown_title[300];

// The lock, the condition and the flag form one handshake: window_start sleeps on them until
// window_thread calls signal_ready.
HostLock ready_lock;
HostCond ready_cond;
bool ready = false;

// Window thread only.
bool fullscreen_active = false;
// The state last applied to SDL. input_clip_cursor compares against it, so grab and relative mode
// are touched only on a change.
bool mouse_captured = false;
// -1 is neither off nor on, so the first pass of the event loop applies the setting.
i32 mouse_setting_seen = -1;

// The text is stored even without a window, so window_copy_title still has something to give. The
// lock is released before the SDL call, so a reader never waits for the window system.
void set_title(const char* text) {
  {
    std::lock_guard<std::mutex> guard(title_lock);
    std::snprintf(shown_title, sizeof shown_title, "%s", text);
  }
  if (SDL_Window* w = game_window.load()) SDL_SetWindowTitle(w, text);
}

void read_client_size() {
  SDL_Window* w = game_window.load();
  if (!w) return;
  int width = 0, height = 0;
  // The drawable size is in pixels; on a high-DPI display it can be larger than the window size
  // SDL reports.
  SDL_GL_GetDrawableSize(w, &width, &height);
  client_width.store(window_size_at_least_one(width));
  client_height.store(window_size_at_least_one(height));
}

}  // namespace

// Relative mode and grab stand for the confined, hidden cursor while the
// mouse drives the right stick in the focused, visible game window.
void input_clip_cursor() {
  SDL_Window* w = game_window.load();
  if (w) {
    const i32 stick = std::atomic_ref<i32>(mouse_right_stick).load(std::memory_order_relaxed);
    const bool minimized = (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED) != 0;
    // All four conditions are read afresh on each call, so a caller must update its own state
    // first: the focus events store window_focused and only then call this.
    const bool want = stick && !controls_open.load() && window_focused.load() && !minimized;
    if (want != mouse_captured) {
      SDL_SetWindowGrab(w, want ? SDL_TRUE : SDL_FALSE);
      SDL_SetRelativeMouseMode(want ? SDL_TRUE : SDL_FALSE);
      mouse_captured = want;
    }
  }
  input_drop_mouse_motion();
}

namespace {

// Without a window manager the window covers its display itself, borderless,
// and goes back to where it was.
bool cover_display_by_hand = false;
SDL_Rect saved_placement = {};

// Used in place of SDL's desktop fullscreen when cover_display_by_hand is set. Turning it off
// relies on the placement saved when it was turned on.
void cover_display(SDL_Window* w, bool on) {
  if (on) {
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(SDL_GetWindowDisplayIndex(w), &bounds) != 0) return;
    // Saved before the border, position and size change; afterwards the old placement could no
    // longer be read from the window.
    SDL_GetWindowPosition(w, &saved_placement.x, &saved_placement.y);
    SDL_GetWindowSize(w, &saved_placement.w, &saved_placement.h);
    SDL_SetWindowBordered(w, SDL_FALSE);
    SDL_SetWindowPosition(w, bounds.x, bounds.y);
    SDL_SetWindowSize(w, bounds.w, bounds.h);
  } else {
    SDL_SetWindowBordered(w, SDL_TRUE);
    SDL_SetWindowSize(w, saved_placement.w, saved_placement.h);
    SDL_SetWindowPosition(w, saved_placement.x, saved_placement.y);
  }
}

}  // namespace

// Desktop fullscreen on the window's display, the cursor hidden while it is on.
void window_set_fullscreen(bool on) {
  // Besides saving work, this protects saved_placement: a second "on" would save the covering size
  // as the place to return to.
  if (on == fullscreen_active) return;
  if (SDL_Window* w = game_window.load()) {
    if (cover_display_by_hand)
      cover_display(w, on);
    else if (SDL_SetWindowFullscreen(w, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0)
      log_printf(1, "window: fullscreen %s refused: %s\n", on ? "on" : "off", SDL_GetError());
  }
  SDL_ShowCursor(on ? SDL_DISABLE : SDL_ENABLE);
  fullscreen_active = on;
}

bool window_fullscreen_is_on() { return fullscreen_active; }

namespace {

// Closing the last window also sends SDL's quit: one close, one line.
void window_close() {
  // exchange returns the old value, so only the call that turns 0 into 1 writes the line.
  if (exit_requested.exchange(1) == 0) log_printf(1, "window: closed by the user or the system\n");
}

// F5: the threads report into "captures/threads.txt" and the log, then the
// render-target dump.
void diagnostic_report() {
  host_mkdir("captures");
  if (FILE* f = std::fopen("captures/threads.txt", "we")) {
    log_redirect = f;
    kernel_dump_threads();
    // Cleared before the stream is closed, or later log output would go to a closed file. The
    // second dump below then reaches the normal log.
    log_redirect = nullptr;
    std::fclose(f);
  }
  kernel_dump_threads();
  if (renderer.queue_rt_dump) renderer.queue_rt_dump();
}

// The new limit goes three ways: published for the running game, shown in the title, and handed to
// the settings as text.
void toggle_fps_limit() {
  const i32 limit = window_next_fps_limit(std::atomic_ref<i32>(settings.fps_limit).load());
  setting_publish(settings.fps_limit, limit);
  char title[64];
  window_fps_title(title, sizeof title, limit);
  set_title(title);
  // The longest i32, -2147483648, takes 11 characters and the terminator, so 16 is enough.
  char value[16];
  std::snprintf(value, sizeof value, "%d", limit);
  settings_set_from_menu("fps_limit", value);
}

// window_key_effect decides what a key means from its symbol, direction, repeat state and Alt;
// this function only carries the action out.
void key_event(const SDL_KeyboardEvent& k) {
  const bool alt = (k.keysym.mod & KMOD_ALT) != 0;
  const WindowKeyEffect fx = window_key_effect(k.keysym.sym, k.type == SDL_KEYDOWN, k.repeat != 0, alt);
  switch (fx.action) {
    case WindowKeyAction::none:
      break;
    case WindowKeyAction::quit:
      // Sets the flag without a log line, and a close that follows stays quiet too, because
      // window_close then finds 1.
      exit_requested.store(1);
      break;
    case WindowKeyAction::close:
      window_close();
      break;
    case WindowKeyAction::fullscreen:
      window_set_fullscreen(!fullscreen_active);
      break;
    case WindowKeyAction::controls:
      controls_window_open();
      break;
    case WindowKeyAction::screenshot:
      screenshot_requested.store(1);
      break;
    case WindowKeyAction::fps_limit:
      toggle_fps_limit();
      break;
    case WindowKeyAction::report:
      diagnostic_report();
      break;
    case WindowKeyAction::record:
      record_toggle_requested.store(1);
      break;
    case WindowKeyAction::full_capture:
      full_capture_requested.store(1);
      break;
    case WindowKeyAction::press:
      // Press and release change only their own bits in one atomic step, so other held keys
      // survive: 0b0101 with 0b0010 pressed becomes 0b0111, and its release gives 0b0101 again.
      key_mask.fetch_or(fx.bits);
      break;
    case WindowKeyAction::release:
      key_mask.fetch_and(~fx.bits);
      break;
  }
}

void window_event(const SDL_WindowEvent& w) {
  switch (w.event) {
    // SDL sends this for a size change made by the program as well as by the user, so going
    // fullscreen also refreshes the client size.
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      read_client_size();
      input_clip_cursor();
      break;
    case SDL_WINDOWEVENT_MOVED:
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_RESTORED:
      input_clip_cursor();
      break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
      // Stored before the call below, which reads it to decide whether to capture the mouse.
      window_focused.store(1);
      input_clip_cursor();
      break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
      // Nothing stays held while another window has the keyboard.
      window_focused.store(0);
      input_clear_pads();
      key_mask.store(0);
      input_clip_cursor();
      break;
    case SDL_WINDOWEVENT_CLOSE:
      window_close();
      break;
    default:
      break;
  }
}

// For a recording event the code is positive while it runs, 0 once the file is saved and negative
// when no finished file came out. For frame generation a nonzero code means on and 0 means
// standby.
void status_title(const SDL_UserEvent& u, bool recording) {
  char title[300];
  if (recording && u.code < 0) {
    set_title(window_title);  // ended without a finished file
    return;
  }
  if (recording) {
    window_status_title(title, 300, window_title, u.code ? WindowStatus::recording : WindowStatus::recording_saved, 0);
  } else {
    // data1 carries the number itself, packed by window_post_lsfg_status; it is not a pointer and
    // must not be dereferenced.
    const i32 multiplier = static_cast<i32>(reinterpret_cast<intptr_t>(u.data1));
    window_status_title(title, 160, window_title, u.code ? WindowStatus::lsfg_on : WindowStatus::lsfg_standby,
                        multiplier);
  }
  set_title(title);
}

// Late events of the frontend's own windows (already closed) are not the
// game window's: a close or an Esc there must not end the game.
bool other_window(const SDL_Event& e) {
  // An id of 0 marks an event tied to no window, such as quit, a controller or the registered user
  // events; those go through to the game window's handling.
  const u32 id = window_event_window_id(e);
  SDL_Window* w = game_window.load();
  return id != 0 && w && id != SDL_GetWindowID(w);
}

}  // namespace

void window_handle_event(const SDL_Event& e) {
  if (other_window(e)) return;
  switch (e.type) {
    case SDL_QUIT:  // also SIGINT and SIGTERM
      window_close();
      return;
    case SDL_WINDOWEVENT:
      window_event(e.window);
      return;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      key_event(e.key);
      return;
    case SDL_MOUSEMOTION:
      // Motion counts only while the mouse is captured, and the mouse events SDL makes up from
      // touches are left out. The relative steps add up until the input side takes them.
      if (mouse_captured && e.motion.which != SDL_TOUCH_MOUSEID) {
        mouse_accum_x.fetch_add(e.motion.xrel);
        mouse_accum_y.fetch_add(e.motion.yrel);
      }
      return;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
    case SDL_CONTROLLERDEVICEREMAPPED:
    case SDL_CONTROLLERAXISMOTION:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      input_pad_event(e);
      return;
    default:
      break;
  }
  // SDL hands out these event numbers at run time, so they cannot be case labels. With a base of
  // 32768, frame generation is 32768, recording 32769 and the keyboard request 32770. A base of 0
  // means registration has not happened or failed.
  const u32 base = status_event.load();
  if (base && e.type == base) status_title(e.user, false);
  if (base && e.type == base + 1) status_title(e.user, true);
  if (keyboard_event && e.type == keyboard_event) keyboard_window_serve(e.type, e.user.data1);
}

// Covers keyboard, text and mouse events; window, controller and quit events answer false.
bool window_is_game_input(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTEDITING:
    case SDL_TEXTINPUT:
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
      return true;
    default:
      return false;
  }
}

// Each SDL event type keeps its window id in its own union member, so the type has to be checked
// before the id is read. 0 stands for no window.
u32 window_event_window_id(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return e.key.windowID;
    case SDL_TEXTEDITING:
      return e.edit.windowID;
    case SDL_TEXTINPUT:
      return e.text.windowID;
    case SDL_MOUSEMOTION:
      return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return e.button.windowID;
    case SDL_MOUSEWHEEL:
      return e.wheel.windowID;
    default:
      return 0;
  }
}

namespace {

// The keyboard window needs a driver that delivers input.
bool driver_has_input() {
  // Null when no video driver is running. The two named drivers have no real screen or keyboard
  // behind them.
  const char* driver = SDL_GetCurrentVideoDriver();
  return driver && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "offscreen") != 0;
}

void create_window() {
  // The pixel format is fixed when the window is made.
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  // These requests, like the one above, take effect only if made before SDL_CreateWindow.
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // Made hidden, so fullscreen is on before the window first shows.
  const Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  const int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
  // OpenGL is tried first; if that fails, a plain window is made below, so events and the title
  // still work.
  SDL_Window* w = SDL_CreateWindow(window_title, x, y, window_width, window_height, flags | SDL_WINDOW_OPENGL);
  // Stored before game_window is published, so a thread that sees the window also sees the right
  // answer from window_sdl_has_gl.
  game_window_gl.store(w != nullptr);
  if (!w) {
    log_printf(1, "window: no OpenGL window (%s): the window has none\n", SDL_GetError());
    w = SDL_CreateWindow(window_title, x, y, window_width, window_height, flags);
  }
  if (!w) {
    log_printf(0, "window: the window could not be created (%s): running without one\n", SDL_GetError());
    return;
  }
  // From here other threads can see the window. set_title and window_set_fullscreen load it from
  // here too, so it must be stored before they run.
  game_window.store(w);
  // Has to be known before the fullscreen call below, which picks its method by it.
  cover_display_by_hand = window_manager_missing(w);
  window_x11_keep_running_on_errors(w);
  set_title(window_title);
  if (std::atomic_ref<i32>(window_fullscreen).load()) window_set_fullscreen(true);
  SDL_ShowWindow(w);
  lossless_app_launch();
  // Fullscreen may already have changed the size, and no event has been handled yet, so the size
  // is read directly.
  read_client_size();
  input_clip_cursor();
}

// The flag changes under the lock, so window_start cannot test it, miss the broadcast and then
// sleep for good.
void signal_ready() {
  host_lock(&ready_lock);
  ready = true;
  host_cond_broadcast(&ready_cond);
  host_unlock(&ready_lock);
}

void window_thread(void*) {
  bool pumping = true;
  // The frontend's own windows are painted in software and shown as they are:
  // no OpenGL context on this thread (the game window's is the GPU thread's).
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0) {
    create_window();
  } else {
    log_printf(1, "window: no display (%s): running without a window\n", SDL_GetError());
    // Controllers and SIGINT/SIGTERM still arrive as events.
    pumping = SDL_Init(SDL_INIT_GAMECONTROLLER) == 0 || SDL_Init(SDL_INIT_EVENTS) == 0;
  }
  // Reserves three consecutive numbers. SDL answers (Uint32)-1 when it has too few left;
  // status_event then stays 0 and status posts are dropped.
  const Uint32 base = SDL_RegisterEvents(3);
  if (base != static_cast<Uint32>(-1)) {
    status_event.store(base);
    keyboard_event = base + 2;
    if (game_window.load() && driver_has_input()) keyboard_window_attach(keyboard_event, keyboard_window_session);
  }
  // Runs whether or not a window was made, since window_start waits without a time limit. The
  // event numbers are stored by now, so status posts made after window_start returns can use them.
  signal_ready();
  // Without any SDL event source there is nothing to wait for, so the thread ends.
  if (!pumping) return;

  for (;;) {
    SDL_Event e;
    // The 100 ms limit lets the check below run even when no events come. After one event arrives,
    // the inner loop empties the queue before that check.
    if (SDL_WaitEventTimeout(&e, 100)) {
      do window_handle_event(e);
      while (SDL_PollEvent(&e));
    }
    // The settings reload may switch the mouse stick on or off.
    const i32 stick = std::atomic_ref<i32>(mouse_right_stick).load(std::memory_order_relaxed);
    if (stick != mouse_setting_seen) {
      mouse_setting_seen = stick;
      input_clip_cursor();
    }
  }
}

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

void take_screenshot() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's struct, so other threads calling localtime cannot change it.
  localtime_r(&now, &local);
  host_mkdir("captures");
  char name[300];
  window_screenshot_name(name, sizeof name, local, file_exists);
  if (renderer.queue_capture) renderer.queue_capture(name);
}

// The order matters: picture and hash, frame count, hints, then the end of any recording, because
// nothing after host_terminate_process runs.
[[noreturn]] void end_timed_run() {
  const char* picture = window_shot.get();
  // An empty picture path is passed as null, and the returned hash is still printed. Without the
  // hook the hash is 0.
  const u64 hash = renderer.queue_capture ? renderer.queue_capture(picture[0] ? picture : nullptr) : 0;
  const u32 frames = renderer.present_count ? renderer.present_count() : 0;
  std::fprintf(stderr, "\nframes=%d hash=%016llx\n", static_cast<int>(frames), static_cast<unsigned long long>(hash));
  runtime_write_hints();
  // Must come before the process ends: with no exit handlers, an open recording would not be
  // closed later.
  if (renderer.recording_stop_wait) renderer.recording_stop_wait();
  shutdown_flag = 1;
  host_terminate_process(0);  // flushes every stream; no exit handler runs
}

}  // namespace

void window_set_renderer_hooks(const WindowRendererHooks& hooks) { renderer = hooks; }

void window_start(const char* title) {
  // A null title leaves only the fixed part, and a long one is cut to fit. The window thread reads
  // this buffer, so it is filled before that thread starts.
  std::snprintf(window_title, sizeof window_title, "%s - Ambrelune  (F1 help)", title ? title : "");
  host_lock_init(&ready_lock);
  host_cond_init(&ready_cond);
  // If the thread cannot start, the wait is skipped, since nobody would ever set ready.
  if (host_thread_start(window_thread, nullptr, host_min_stack_size) != 0) {
    log_printf(0, "window: the window thread could not start: running without a window\n");
  } else {
    host_lock(&ready_lock);
    while (!ready) host_cond_wait_ns(&ready_cond, &ready_lock, -1);
    host_unlock(&ready_lock);
  }
  window_start_ns = host_time_ns();
  // Being set is enough; the value is not looked at, so even "0" asks for a recording.
  if (std::getenv("ABL_REC")) record_toggle_requested.store(1);
  // Last, so the GPU thread starts when game_window already holds its final answer, a window or
  // null.
  if (renderer.gpu_thread_start) renderer.gpu_thread_start();
}

// Meant to be called repeatedly: the requests and the timed run's deadline are only checked here,
// so a screenshot waits for the next call.
void window_tick() {
  if (screenshot_requested.exchange(0)) take_screenshot();
  if (window_timed_run_due(std::atomic_ref<i32>(window_seconds).load(), host_time_ns(), window_start_ns))
    end_timed_run();
}

void window_error_box(const char* text) {
  // SDL accepts a null parent, so the box can also appear when no window exists.
  SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Ambrelune", text, game_window.load());
}

void window_post_lsfg_status(i32 on, i32 multiplier) {
  const u32 base = status_event.load();
  // Without a window or registered events the status is dropped, as it would only change the
  // title.
  if (!game_window.load() || !base) return;
  SDL_Event e{};
  e.type = base;
  e.user.code = on;
  e.user.data1 = reinterpret_cast<void*>(static_cast<intptr_t>(multiplier));
  SDL_PushEvent(&e);
}

// Takes a positive value when a recording starts, 0 when it was saved and a negative one when it
// ended without a finished file; status_title turns that into the title on the window thread.
void window_post_recording_status(i32 started) {
  const u32 base = status_event.load();
  if (!game_window.load() || !base) return;
  SDL_Event e{};
  e.type = base + 1;
  e.user.code = started;
  SDL_PushEvent(&e);
}

void window_present_frame(const void* pixels, u32 width, u32 height, u32 row_stride_pixels) {
  if (renderer.queue_cpu_image) renderer.queue_cpu_image(pixels, width, height, row_stride_pixels);
}

void window_client_size(i32* width, i32* height) {
  *width = client_width.load();
  *height = client_height.load();
}

i32 window_gl_queue_allowed() { return 1; }

i32 renderer_current() { return 0; }

SDL_Window* window_sdl_window() { return game_window.load(); }

bool window_sdl_has_gl() { return game_window_gl.load(); }

// Copies under the lock instead of returning a pointer, so the text cannot change while the caller
// reads it; a small buffer gets a cut title.
void window_copy_title(char* out, u64 size) {
  std::lock_guard<std::mutex> guard(title_lock);
  std::snprintf(out, size, "%s", shown_title);
}
