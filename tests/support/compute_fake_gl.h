#pragma once
// A GL of buffers in host memory and fences the test signals, for the
// read-back and the held writes without a driver: buffer data, copies and
// reads behave as GL's do; a fence answers GL_TIMEOUT_EXPIRED until the test
// signals it (or, with signal_on_wait, at the first wait with a time-out).
#include <GL/glcorearb.h>

#include <cstring>
#include <map>
#include <vector>

#include "gl/gl_api.h"
#include "renderer/draw/compute.h"

namespace fakegl {

inline std::map<u32, std::vector<u8>> buffers;
inline std::map<GLenum, u32> bound;
inline u32 next_buffer = 1;
inline uintptr_t next_fence = 1;
inline bool signalled = false;
inline bool signal_on_wait = false;
inline int waits_with_timeout = 0;
inline int fences_made = 0;
inline int fences_deleted = 0;
inline int buffer_reads = 0;

inline std::vector<u8>& at(GLenum target) { return buffers[bound[target]]; }

inline void APIENTRY gen_buffers(GLsizei n, GLuint* out) {
  for (GLsizei i = 0; i < n; i++) {
    out[i] = next_buffer++;
    buffers[out[i]];
  }
}
inline void APIENTRY delete_buffers(GLsizei n, const GLuint* ids) {
  for (GLsizei i = 0; i < n; i++) buffers.erase(ids[i]);
}
inline void APIENTRY bind_buffer(GLenum target, GLuint id) { bound[target] = id; }
inline void APIENTRY buffer_data(GLenum target, GLsizeiptr size, const void* data, GLenum) {
  std::vector<u8>& b = at(target);
  b.assign(static_cast<size_t>(size), 0);
  if (data) std::memcpy(b.data(), data, static_cast<size_t>(size));
}
inline void APIENTRY copy_buffer(GLenum read, GLenum write, GLintptr ro, GLintptr wo, GLsizeiptr size) {
  std::vector<u8>&src = at(read), &dst = at(write);
  if (static_cast<size_t>(ro + size) > src.size() || static_cast<size_t>(wo + size) > dst.size()) return;  // GL_INVALID_VALUE
  std::memmove(dst.data() + wo, src.data() + ro, static_cast<size_t>(size));
}
inline void APIENTRY get_buffer(GLenum target, GLintptr offset, GLsizeiptr size, void* out) {
  buffer_reads++;
  const std::vector<u8>& b = at(target);
  if (static_cast<size_t>(offset + size) > b.size()) return;
  std::memcpy(out, b.data() + offset, static_cast<size_t>(size));
}
inline void APIENTRY memory_barrier(GLbitfield) {}
inline void APIENTRY flush() {}

inline void* fence_sync(u32, u32) {
  fences_made++;
  signalled = false;
  return reinterpret_cast<void*>(next_fence++);
}
inline u32 client_wait_sync(void*, u32, u64 timeout) {
  if (timeout) {
    waits_with_timeout++;
    if (signal_on_wait) signalled = true;
  }
  return signalled ? GL_ALREADY_SIGNALED : GL_TIMEOUT_EXPIRED;
}
inline void delete_sync(void*) { fences_deleted++; }

// A buffer holding `words`.
inline u32 buffer_of(const std::vector<u32>& words) {
  u32 id;
  gen_buffers(1, &id);
  buffers[id].resize(words.size() * 4);
  std::memcpy(buffers[id].data(), words.data(), words.size() * 4);
  return id;
}

// gl_api and the fence entries point here; everything starts empty.
inline void install() {
  buffers.clear();
  bound.clear();
  next_buffer = 1;
  signalled = signal_on_wait = false;
  waits_with_timeout = fences_made = fences_deleted = buffer_reads = 0;
  gl_api = {};
  gl_api.glGenBuffers = gen_buffers;
  gl_api.glDeleteBuffers = delete_buffers;
  gl_api.glBindBuffer = bind_buffer;
  gl_api.glBufferData = buffer_data;
  gl_api.glCopyBufferSubData = copy_buffer;
  gl_api.glGetBufferSubData = get_buffer;
  gl_api.glMemoryBarrier = memory_barrier;
  gl_api.glFlush = flush;
  gpu_compute_sync_api = {fence_sync, client_wait_sync, delete_sync};
}

}  // namespace fakegl
