#pragma once
// A headless OpenGL core context on Mesa's llvmpipe (EGL surfaceless), the
// first of 4.6 down to 4.3 the driver gives, so tests run against the real
// driver without a display. Draw into an FBO.
#include <GL/glcorearb.h>

namespace testgl {

// Creates the context once per process and makes it current on the calling
// thread; false when no such context can be had (the reason is printed).
bool context_ready();

// Releases the context from the calling thread, so another thread can make
// it current (context_ready there).
void release_context();

// On the thread that owns the main context (EGL refuses a shared context
// made elsewhere): `count` more contexts sharing its objects, kept for
// bind_shared_context; false when one could not be made.
bool make_shared_contexts(int count);
// The next of those contexts current on the calling thread: false when none
// is left or the bind failed.
bool bind_shared_context();

// Driver entry point by name; null when the name is unknown to the driver.
// Mesa returns a stub for any name, so decide presence from the version or
// the extension list, never from a null here.
void* proc(const char* name);

template <typename Fn>
Fn fn(const char* name) { return reinterpret_cast<Fn>(proc(name)); }

}  // namespace testgl
