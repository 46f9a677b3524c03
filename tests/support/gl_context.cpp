/*
 * Brings up one process-wide OpenGL context through EGL with no window surface, and hands out
 * further contexts that share its objects. The first context_ready call runs create and keeps the
 * outcome in g_ok, which the later calls consult. make_shared_contexts fills a mutex-guarded list
 * on the main context's thread, and worker threads then take from it through bind_shared_context,
 * so the filling has to come first.
 */
#include "support/gl_context.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace testgl {
namespace {

EGLDisplay g_display = EGL_NO_DISPLAY;
EGLContext g_context = EGL_NO_CONTEXT;
EGLint g_minor = 3;
bool g_ok = false;
std::mutex g_shared_mutex;
std::vector<EGLContext> g_shared;

bool create() {
  // Keep Mesa's program-binary support on but away from the user's cache.
  setenv("MESA_SHADER_CACHE_DIR", "/tmp/abl-test-mesa-cache", 0);
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_platform_display) {
    std::fprintf(stderr, "testgl: no eglGetPlatformDisplayEXT\n");
    return false;
  }
  g_display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (g_display == EGL_NO_DISPLAY || !eglInitialize(g_display, nullptr, nullptr)) {
    std::fprintf(stderr, "testgl: no surfaceless EGL display\n");
    return false;
  }
  if (!eglBindAPI(EGL_OPENGL_API)) {
    std::fprintf(stderr, "testgl: EGL has no desktop OpenGL\n");
    return false;
  }
  // The first core version the driver gives, as the game window asks.
  for (const EGLint minor : {6, 5, 4, 3}) {
    const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, minor,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                              EGL_NONE};
    g_context = eglCreateContext(g_display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attribs);
    // Set before the check, so on leaving the loop it holds the accepted version: if 4.6 is
    // refused and 4.5 given, g_minor is 5, and make_shared_contexts asks for 4.5 too.
    g_minor = minor;
    if (g_context != EGL_NO_CONTEXT) break;
  }
  if (g_context == EGL_NO_CONTEXT) {
    std::fprintf(stderr, "testgl: no OpenGL 4.3 core context (0x%x)\n", eglGetError());
    return false;
  }
  if (!eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, g_context)) {
    std::fprintf(stderr, "testgl: eglMakeCurrent failed (0x%x)\n", eglGetError());
    return false;
  }
  return true;
}

}  // namespace

bool context_ready() {
  static std::once_flag once;
  // A failed first attempt is final: g_ok stays false and later calls return false without trying
  // again.
  std::call_once(once, [] { g_ok = create(); });
  if (g_ok && eglGetCurrentContext() != g_context)
    g_ok = eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, g_context);
  return g_ok;
}

void release_context() {
  // A thread that has one of the shared contexts bound, or none, is left as it is.
  if (g_ok && eglGetCurrentContext() == g_context) eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

bool make_shared_contexts(int count) {
  if (!context_ready()) return false;
  const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, g_minor,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  std::lock_guard<std::mutex> hold(g_shared_mutex);
  for (int i = 0; i < count; i++) {
    EGLContext shared = eglCreateContext(g_display, EGL_NO_CONFIG_KHR, g_context, attribs);
    if (shared == EGL_NO_CONTEXT) {
      std::fprintf(stderr, "testgl: no shared context (0x%x)\n", eglGetError());
      // Contexts made before the failure stay in g_shared and can still be bound.
      return false;
    }
    g_shared.push_back(shared);
  }
  return true;
}

bool bind_shared_context() {
  EGLContext shared;
  {
    std::lock_guard<std::mutex> hold(g_shared_mutex);
    if (g_shared.empty()) return false;
    shared = g_shared.back();
    // Taken out under the lock, so two threads cannot get the same context, which EGL lets be
    // current on only one thread at a time.
    g_shared.pop_back();
  }
  return eglMakeCurrent(g_display, EGL_NO_SURFACE, EGL_NO_SURFACE, shared);
}

void* proc(const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }

}  // namespace testgl
