#pragma once
// The renderer's window hooks on the headless test context: the GPU thread
// (or the test's own thread) "makes" its context by binding testgl's, swaps
// do nothing, and the window has the size the test sets. Draw into a
// framebuffer of the test's own: the context has no window surface.
#include <atomic>

#include "renderer/glq/glq.h"
#include "support/gl_context.h"

namespace testgl {

inline int window_width = 64;
inline int window_height = 48;
inline std::atomic<int> swaps{0};

inline void use_as_window(int width = 64, int height = 48) {
  window_width = width;
  window_height = height;
  glq_set_window_hooks({
      .create_context = [] { return context_ready() ? 1 : 0; },
      .get_proc = proc,
      .swap_buffers = [] { swaps++; },
      .client_size =
          [](int* w, int* h) {
            *w = window_width;
            *h = window_height;
          },
  });
}

}  // namespace testgl
