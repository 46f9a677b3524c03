// The game window's OpenGL contexts, made on the thread that draws.
#include "frontend/window_gl.h"

#include <EGL/egl.h>

#include <atomic>

#include "core/settings.h"
#include "frontend/window_sdl.h"
#include "host/log.h"

namespace {

constexpr int shared_count = 3;

SDL_GLContext gl_main_context = nullptr;
SDL_GLContext gl_shared_contexts[shared_count] = {};
std::atomic<i32> gl_shared_next{0};
// Set when the contexts are EGL's (SDL's offscreen and Wayland drivers).
EGLDisplay egl_display = EGL_NO_DISPLAY;

// No flags: a forward-compatible context refuses wide lines.
SDL_GLContext create_core(SDL_Window* w, int major, int minor, bool share) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, major);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, minor);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, share ? 1 : 0);
  return SDL_GL_CreateContext(w);
}

// Only to tell a driver without OpenGL from one below 4.3.
bool any_context(SDL_Window* w) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 1);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, 0);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  SDL_GLContext c = SDL_GL_CreateContext(w);
  if (!c) return false;
  SDL_GL_MakeCurrent(w, nullptr);
  SDL_GL_DeleteContext(c);
  return true;
}

}  // namespace

i32 window_create_gl_context() {
  SDL_Window* w = window_sdl_window();
  if (!w || !window_sdl_has_gl()) return 0;
  static constexpr int versions[][2] = {{4, 6}, {4, 5}, {4, 4}, {4, 3}};
  for (const auto& v : versions) {
    gl_main_context = create_core(w, v[0], v[1], false);
    if (!gl_main_context) continue;
    // Each new context becomes current: the main one must be current to share.
    for (SDL_GLContext& shared : gl_shared_contexts) {
      shared = create_core(w, v[0], v[1], true);
      SDL_GL_MakeCurrent(w, gl_main_context);
    }
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    break;
  }
  if (!gl_main_context) {
    if (!any_context(w)) return 0;
    fatal_error("The graphics card does not support OpenGL 4.3.\nUpdate the GPU driver.");
  }
  SDL_GL_MakeCurrent(w, gl_main_context);
  if (eglGetCurrentContext() == static_cast<EGLContext>(gl_main_context)) egl_display = eglGetCurrentDisplay();
  const int interval = std::atomic_ref<i32>(settings.forced_vsync).load() ? 1 : 0;
  if (SDL_GL_SetSwapInterval(interval) != 0)
    log_printf(1, "window: swap interval %d refused (%s)\n", interval, SDL_GetError());
  return 1;
}

void* window_gl_get_proc(const char* name) { return SDL_GL_GetProcAddress(name); }

void window_swap_buffers() {
  if (SDL_Window* w = window_sdl_window()) SDL_GL_SwapWindow(w);
}

i32 window_bind_shared_context() {
  const i32 index = gl_shared_next.fetch_add(1);
  if (index >= shared_count || !gl_shared_contexts[index]) return 0;
  if (SDL_GL_MakeCurrent(window_sdl_window(), gl_shared_contexts[index]) == 0) return 1;
  // EGL lets the window's surface be current on one thread only, and SDL
  // binds no context without a window there: a context that never draws to
  // the window binds without a surface.
  if (egl_display == EGL_NO_DISPLAY) return 0;
  return eglMakeCurrent(egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(gl_shared_contexts[index]))
             ? 1
             : 0;
}
