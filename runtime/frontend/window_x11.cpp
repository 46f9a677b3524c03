// Whether an X11 window manager runs: without one (a bare X server such as
// Xvfb) nothing acts on SDL's fullscreen request, so the window covers the
// display itself.
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "frontend/window_sdl.h"
#include "host/log.h"

namespace {

// Xlib's own handler ends the process on any protocol error, such as a
// request naming a window the server has just destroyed (a keyboard window
// closed while a raise was on its way): the game must not die of that.
int log_x_error(Display* display, XErrorEvent* error) {
  static int logged = 0;
  if (logged < 8) {
    logged++;
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    log_printf(1, "window: X error %s (request %u, resource %lx) ignored\n", text,
               static_cast<unsigned>(error->request_code), error->resourceid);
  }
  return 0;
}

}  // namespace

void window_x11_keep_running_on_errors(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) XSetErrorHandler(log_x_error);
}

bool window_manager_missing(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* display = info.info.x11.display;
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return true;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                     &format, &count, &after, &data);
  const bool missing = got != Success || !data || count == 0;
  if (data) XFree(data);
  return missing;
}
