// The queue's wrappers. Plain and waiting rows come from templates over the
// rows' pointer types; the rows that copy client memory or keep state are
// written here by hand on top of the same templates.
#include "renderer/glq/glq_table.h"

#include <immintrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <tuple>
#include <type_traits>

#include "gl/gl_api.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"

// Turns GL calls into records that another thread replays, and holds the table that puts these
// wrappers in place of the driver's functions. A wrapper calls the driver at once when
// tls_glq_direct is set; otherwise it commits a record or waits for the GL thread to run the call.
// Values needed before replay, such as unpack state, capabilities and object names, are kept on
// the producer side and updated at record time. Upload wrappers size their copies from that state,
// so it has to follow the order of the calls. glq_table_fill must run first, because wrappers
// reach the driver through this array.
void* glq_real_entry[glq_row_count] = {};

namespace {

// Rounds up to a multiple of 16: 20 becomes 35 & ~15 = 32, and 32 stays 32.
constexpr u64 round16(u64 x) { return (x + 15) & ~u64{15}; }

// Partial specialisation below splits the row's function pointer type into R and A..., so one body
// serves each signature.
template <i32 Row, typename Fn>
struct GlqCall;

// The payload is the arguments as one tuple, copied client bytes behind it.
template <i32 Row, typename R, typename... A>
struct GlqCall<Row, R(APIENTRYP)(A...)> {
  using Args = std::tuple<A...>;
  using Result = std::conditional_t<std::is_void_v<R>, char, R>;
  // Lives on the waiting caller's stack; the GL thread reads args and writes result through a
  // pointer to it.
  struct Block {
    Args args;
    // A void call still needs a member here, so Result becomes an unused char.
    Result result;
  };

  // Looks up the driver entry at replay time and spreads the tuple back into arguments. Nothing
  // destroys the tuple, which is harmless for the scalars and pointers GL takes.
  static void replay(void* payload) { std::apply(glq_real<Row>(), *static_cast<Args*>(payload)); }

  // Records the call; `length` bytes behind argument I are copied into the
  // record and the argument points at the copy. Length 0 records it as is.
  template <size_t I = 0>
  static void record(u64 length, A... a) {
    // No record is made here, so the driver reads the caller's memory directly and no copy is
    // needed.
    if (tls_glq_direct) {
      glq_real<Row>()(a...);
      return;
    }
    auto* payload = static_cast<u8*>(glq_alloc_record(sizeof(Args), length, replay));
    // The arguments are built inside the record itself, so the pointer patched below is the one
    // replay will pass.
    Args* args = new (payload) Args(a...);
    if constexpr (sizeof...(A) > 0) {
      auto& pointer = std::get<I>(*args);
      // Rows recorded through plain use I = 0, which is often not a pointer; the compile-time test
      // drops the copy code for them.
      if constexpr (std::is_pointer_v<std::remove_reference_t<decltype(pointer)>>) {
        // A null pointer stays null even with a nonzero length: the bytes are reserved but nothing
        // is read.
        if (length && pointer) {
          // The copy starts on a 16-byte step after the tuple, so the record must have room for
          // round16(sizeof(Args)) + length bytes.
          u8* copy = payload + round16(sizeof(Args));
          std::memcpy(copy, pointer, length);
          pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(copy);
        }
      }
    }
    // Commit comes last, once the tuple, the copied bytes and the patched pointer are all in
    // place; after it the record may be replayed.
    glq_commit();
  }

  static void APIENTRY plain(A... a) { record(0, a...); }

  // Executes on the GL thread for wait and leaves the driver's return value in the block.
  static void run(void* block) {
    auto* b = static_cast<Block*>(block);
    if constexpr (std::is_void_v<R>) {
      std::apply(glq_real<Row>(), b->args);
    } else {
      b->result = std::apply(glq_real<Row>(), b->args);
    }
  }

  // Runs on the GL thread while the caller waits; pointers are used in place.
  static R APIENTRY wait(A... a) {
    if (tls_glq_direct) return glq_real<Row>()(a...);
    // The block can sit on the stack because the call below returns after run has finished with
    // it.
    Block block{Args(a...), Result{}};
    glq_call_sync_named(run, &block, glq_table[Row].name);
    if constexpr (!std::is_void_v<R>) return block.result;
  }
};

#define GLQ_CALL(name) GlqCall<glq_row_##name, GlqRowType<glq_row_##name>::Fn>

// Widens before multiplying, so a large count cannot overflow 32 bits. A zero or negative count
// gives 0 bytes, yet the call is still recorded and the driver judges the count itself.
u64 count_bytes(GLsizei count, u64 each) { return count > 0 ? static_cast<u64>(count) * each : 0; }
u64 size_bytes(GLsizeiptr size) { return size > 0 ? static_cast<u64>(size) : 0; }

// ---- Producer-side state ----
struct GlqShadowState {
  // The defaults are GL's own initial values, so sizes come out right before the first
  // glPixelStorei.
  i32 unpack_row_length = 0, unpack_skip_rows = 0, unpack_skip_pixels = 0, unpack_alignment = 4,
      unpack_skip_images = 0, unpack_image_height = 0;
  u32 unpack_buffer = 0, pack_buffer = 0;
  struct Capability {
    // While known is 0 the value means nothing and the driver has to be asked.
    i32 known = 0, value = 0;
  } capability[2];
  i32 mask_known = 0;
  GLboolean mask[4] = {};
};
GlqShadowState shadow;

// The result indexes shadow.capability, so a new capability needs a larger array there too; -1
// means the capability is not tracked.
i32 glq_capability_slot(GLenum cap) {
  if (cap == GL_SCISSOR_TEST) return 0;
  if (cap == GL_FRAMEBUFFER_SRGB) return 1;
  return -1;
}

void shadow_capability(GLenum cap, GLuint index, i32 value, bool indexed) {
  if (tls_glq_direct) return;
  const i32 slot = glq_capability_slot(cap);
  // glIsEnabled reports index 0 of an indexed capability, so a change to index 3, say, must leave
  // the remembered value alone.
  if (slot < 0 || (indexed && index != 0)) return;
  shadow.capability[slot] = {1, value};
}

// ---- Name pools: textures, buffers, samplers, framebuffers, vertex arrays ----
struct GlqNamePool {
  // Row of the glGen* function that refills this pool.
  i32 row;
  GLuint names[256];
  // Number of unused names, taken from the end of the array: with left = 256 the next one is
  // names[255].
  i32 left;
};
// The order is the kind number that the glGen* wrappers pass in, so entries may not be moved
// without changing those numbers.
GlqNamePool pools[5] = {{glq_row_glGenTextures, {}, 0},
                        {glq_row_glGenBuffers, {}, 0},
                        {glq_row_glGenSamplers, {}, 0},
                        {glq_row_glGenFramebuffers, {}, 0},
                        {glq_row_glGenVertexArrays, {}, 0}};
std::atomic<u32> pools_lock{0};

// Runs on the GL thread while the requester waits. The five glGen* functions share one signature,
// so the glGenTextures type fits them all.
void glq_refill_name_pool(void* arg) {
  auto* pool = static_cast<GlqNamePool*>(arg);
  reinterpret_cast<PFNGLGENTEXTURESPROC>(glq_real_entry[pool->row])(256, pool->names);
  pool->left = 256;
}

// Hands out names generated in advance, so most requests need no trip to the GL thread. From an
// empty pool, n = 300 takes 256 names, refills, takes 44 more and leaves 212.
void glq_gen_names(i32 kind, GLsizei n, GLuint* out) {
  GlqNamePool& pool = pools[kind];
  // This path returns before the lock, so a direct caller cannot get stuck behind a thread that
  // holds it while waiting for a refill.
  if (tls_glq_direct || !glq_is_active()) {
    reinterpret_cast<PFNGLGENTEXTURESPROC>(glq_real_entry[pool.row])(n, out);
    return;
  }
  while (pools_lock.exchange(1, std::memory_order_acquire)) host_yield();
  for (GLsizei i = 0; i < n; i++) {
    // The lock stays held during the wait, which keeps other producers off the pool while the GL
    // thread writes it; the refill itself must not take the lock.
    if (pool.left == 0) glq_call_sync_named(glq_refill_name_pool, &pool, glq_table[pool.row].name);
    out[i] = pool.names[--pool.left];
  }
  pools_lock.store(0, std::memory_order_release);
}

void APIENTRY glq_glGenTextures(GLsizei n, GLuint* out) { glq_gen_names(0, n, out); }
void APIENTRY glq_glGenBuffers(GLsizei n, GLuint* out) { glq_gen_names(1, n, out); }
void APIENTRY glq_glGenSamplers(GLsizei n, GLuint* out) { glq_gen_names(2, n, out); }
void APIENTRY glq_glGenFramebuffers(GLsizei n, GLuint* out) { glq_gen_names(3, n, out); }
void APIENTRY glq_glGenVertexArrays(GLsizei n, GLuint* out) { glq_gen_names(4, n, out); }

// ---- Rows with state ----
void APIENTRY glq_glEnable(GLenum cap) {
  shadow_capability(cap, 0, 1, false);
  GLQ_CALL(glEnable)::plain(cap);
}
void APIENTRY glq_glDisable(GLenum cap) {
  shadow_capability(cap, 0, 0, false);
  GLQ_CALL(glDisable)::plain(cap);
}
void APIENTRY glq_glEnablei(GLenum cap, GLuint index) {
  shadow_capability(cap, index, 1, true);
  GLQ_CALL(glEnablei)::plain(cap, index);
}
void APIENTRY glq_glDisablei(GLenum cap, GLuint index) {
  shadow_capability(cap, index, 0, true);
  GLQ_CALL(glDisablei)::plain(cap, index);
}

// Answers for the caller's place in the call order, even if the matching glEnable is still queued.
// The first query of an unset capability waits and is remembered; untracked capabilities wait each
// time.
GLboolean APIENTRY glq_glIsEnabled(GLenum cap) {
  if (tls_glq_direct) return glq_real<glq_row_glIsEnabled>()(cap);
  const i32 slot = glq_capability_slot(cap);
  if (slot >= 0 && shadow.capability[slot].known) return shadow.capability[slot].value ? GL_TRUE : GL_FALSE;
  const GLboolean answer = GLQ_CALL(glIsEnabled)::wait(cap);
  if (slot >= 0) shadow.capability[slot] = {1, answer ? 1 : 0};
  return answer;
}

void APIENTRY glq_glColorMask(GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
  if (!tls_glq_direct) {
    shadow.mask_known = 1;
    shadow.mask[0] = r, shadow.mask[1] = g, shadow.mask[2] = b, shadow.mask[3] = a;
  }
  GLQ_CALL(glColorMask)::plain(r, g, b, a);
}
void APIENTRY glq_glColorMaski(GLuint buffer, GLboolean r, GLboolean g, GLboolean b, GLboolean a) {
  // GL_COLOR_WRITEMASK reads back draw buffer 0, so masks for other buffers are passed on without
  // being remembered.
  if (!tls_glq_direct && buffer == 0) {
    shadow.mask_known = 1;
    shadow.mask[0] = r, shadow.mask[1] = g, shadow.mask[2] = b, shadow.mask[3] = a;
  }
  GLQ_CALL(glColorMaski)::plain(buffer, r, g, b, a);
}

void APIENTRY glq_glGetIntegerv(GLenum pname, GLint* data) {
  // The driver's answer is not stored, so mask queries keep waiting until a wrapper has set the
  // mask for buffer 0.
  if (!tls_glq_direct && pname == GL_COLOR_WRITEMASK && shadow.mask_known) {
    for (int i = 0; i < 4; i++) data[i] = shadow.mask[i];
    return;
  }
  GLQ_CALL(glGetIntegerv)::wait(pname, data);
}

// The values must change now rather than at replay, because the next upload computes its copy
// length while it is being recorded.
void APIENTRY glq_glPixelStorei(GLenum pname, GLint param) {
  if (!tls_glq_direct) {
    switch (pname) {
      case GL_UNPACK_ROW_LENGTH: shadow.unpack_row_length = param; break;
      case GL_UNPACK_SKIP_ROWS: shadow.unpack_skip_rows = param; break;
      case GL_UNPACK_SKIP_PIXELS: shadow.unpack_skip_pixels = param; break;
      case GL_UNPACK_ALIGNMENT: shadow.unpack_alignment = param; break;
      case GL_UNPACK_SKIP_IMAGES: shadow.unpack_skip_images = param; break;
      case GL_UNPACK_IMAGE_HEIGHT: shadow.unpack_image_height = param; break;
      // Other parameters, the pack ones included, do not affect upload sizes and are just
      // forwarded.
      default: break;
    }
  }
  GLQ_CALL(glPixelStorei)::plain(pname, param);
}

void APIENTRY glq_glBindBuffer(GLenum target, GLuint buffer) {
  if (!tls_glq_direct) {
    // A nonzero binding turns the pixels argument of uploads into a buffer offset, which
    // pixel_copy and compressed_copy must not read from.
    if (target == GL_PIXEL_UNPACK_BUFFER) shadow.unpack_buffer = buffer;
    if (target == GL_PIXEL_PACK_BUFFER) shadow.pack_buffer = buffer;
  }
  GLQ_CALL(glBindBuffer)::plain(target, buffer);
}

// Into a pack buffer the read stays queued; into client memory it waits.
void APIENTRY glq_glReadPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, void* pixels) {
  // With a pack buffer bound, pixels is an offset and no caller memory has to outlive the call.
  if (!tls_glq_direct && shadow.pack_buffer) return GLQ_CALL(glReadPixels)::plain(x, y, w, h, format, type, pixels);
  GLQ_CALL(glReadPixels)::wait(x, y, w, h, format, type, pixels);
}
void APIENTRY glq_glGetTexImage(GLenum target, GLint level, GLenum format, GLenum type, void* pixels) {
  if (!tls_glq_direct && shadow.pack_buffer) return GLQ_CALL(glGetTexImage)::plain(target, level, format, type, pixels);
  GLQ_CALL(glGetTexImage)::wait(target, level, format, type, pixels);
}

// ---- Fence proxies ----
struct FenceRecord {
  GlqFenceProxy* proxy;
  GLenum condition;
  GLbitfield flags;
};

// Creates the real fence at its place among the replayed calls, so it covers the commands recorded
// before it. The proxy is listed even when the driver gave no fence.
void replay_fence(void* payload) {
  auto* r = static_cast<FenceRecord*>(payload);
  const auto fence = glq_real<glq_row_glFenceSync>();
  r->proxy->sync = fence ? fence(r->condition, r->flags) : nullptr;
  glq_fence_list_push(r->proxy);
}

// The memory comes from calloc and goes back through free in delete_proxy, so the two must change
// together. Placement new starts the lifetime of the atomic member.
GlqFenceProxy* new_proxy() {
  auto* proxy = static_cast<GlqFenceProxy*>(calloc(1, sizeof(GlqFenceProxy)));
  if (!proxy) fatal_error("The GL call queue could not allocate a fence");
  new (proxy) GlqFenceProxy{nullptr, {0}, nullptr};
  return proxy;
}

// The returned GLsync is really a proxy pointer, usable before the driver's fence exists. It must
// go only to these wrappers, since the driver would not recognise it.
GLsync APIENTRY glq_glFenceSync(GLenum condition, GLbitfield flags) {
  GlqFenceProxy* proxy = new_proxy();
  if (tls_glq_direct) {
    // Not listed: only a wait marks it.
    proxy->sync = glq_real<glq_row_glFenceSync>()(condition, flags);
  } else {
    new (glq_alloc_record(sizeof(FenceRecord), 0, replay_fence)) FenceRecord{proxy, condition, flags};
    glq_commit();
  }
  return reinterpret_cast<GLsync>(proxy);
}

struct WaitStep {
  GlqFenceProxy* proxy;
  GLbitfield flags;
  GLuint64 timeout;
  GLenum result;
};

// Checks the flag again, as it may have been set since the caller looked. A successful wait sets
// it, so later waits end without the driver; a timeout leaves it clear.
void wait_step(void* arg) {
  auto* w = static_cast<WaitStep*>(arg);
  if (w->proxy->signalled.load(std::memory_order_acquire)) {
    w->result = GL_ALREADY_SIGNALED;
  } else if (!w->proxy->sync) {
    w->result = GL_WAIT_FAILED;
  } else {
    w->result = glq_real<glq_row_glClientWaitSync>()(w->proxy->sync, w->flags, w->timeout);
    if (w->result == GL_ALREADY_SIGNALED || w->result == GL_CONDITION_SATISFIED) w->proxy->signalled.store(1);
  }
}

GLenum APIENTRY glq_glClientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout) {
  if (!sync) return GL_WAIT_FAILED;
  auto* proxy = reinterpret_cast<GlqFenceProxy*>(sync);
  if (proxy->signalled.load(std::memory_order_acquire)) return GL_ALREADY_SIGNALED;
  // The result starts as GL_WAIT_FAILED and wait_step overwrites it.
  WaitStep step{proxy, flags, timeout, GL_WAIT_FAILED};
  if (tls_glq_direct) {
    wait_step(&step);
  } else if (timeout == 0) {
    // A poll is answered from the signalled flag alone and costs no trip to the GL thread.
    return GL_TIMEOUT_EXPIRED;
  } else {
    glq_call_sync(wait_step, &step);
  }
  return step.result;
}

// The driver's fence may be null if its creation failed or the function is absent; the proxy is
// freed either way.
void delete_proxy(GlqFenceProxy* proxy) {
  const auto remove = glq_real<glq_row_glDeleteSync>();
  if (proxy->sync && remove) remove(proxy->sync);
  free(proxy);
}

void replay_delete_sync(void* payload) {
  GlqFenceProxy* proxy;
  std::memcpy(&proxy, payload, sizeof(proxy));
  // Unlinking must precede the free, or the list would keep a pointer to released memory.
  glq_fence_list_remove(proxy);
  delete_proxy(proxy);
}

// Deletion is queued behind the fence's own record, so replay_fence has finished with the proxy
// before it is freed. The caller must not use the handle afterwards.
void APIENTRY glq_glDeleteSync(GLsync sync) {
  if (!sync) return;
  auto* proxy = reinterpret_cast<GlqFenceProxy*>(sync);
  if (tls_glq_direct) {
    delete_proxy(proxy);
    return;
  }
  std::memcpy(glq_alloc_record(sizeof(proxy), 0, replay_delete_sync), &proxy, sizeof(proxy));
  glq_commit();
}

// ---- Rows that copy client memory ----
u64 pixel_copy(const void* pixels, GLsizei w, GLsizei h, GLsizei d, GLenum format, GLenum type) {
  return pixels && !glq_unpack_buffer_bound() ? glq_unpack_size(w, h, d, format, type) : 0;
}
u64 compressed_copy(const void* data, GLsizei size) {
  return data && !glq_unpack_buffer_bound() && size > 0 ? static_cast<u64>(size) : 0;
}

void APIENTRY glq_glClearBufferfv(GLenum buffer, GLint drawbuffer, const GLfloat* value) {
  // A colour clear reads four 4-byte values, a depth clear one, hence 16 or 4. The template
  // argument is the zero-based position of the pointer to patch.
  GLQ_CALL(glClearBufferfv)::record<2>(value ? (buffer == GL_COLOR ? 16 : 4) : 0, buffer, drawbuffer, value);
}
void APIENTRY glq_glClearBufferiv(GLenum buffer, GLint drawbuffer, const GLint* value) {
  GLQ_CALL(glClearBufferiv)::record<2>(value ? (buffer == GL_COLOR ? 16 : 4) : 0, buffer, drawbuffer, value);
}
void APIENTRY glq_glClearBufferuiv(GLenum buffer, GLint drawbuffer, const GLuint* value) {
  // GL accepts only GL_COLOR for the unsigned form, so there is no 4-byte case.
  GLQ_CALL(glClearBufferuiv)::record<2>(value ? 16 : 0, buffer, drawbuffer, value);
}
void APIENTRY glq_glDeleteTextures(GLsizei n, const GLuint* names) {
  // The names are copied, so the caller may reuse its array as soon as this returns.
  GLQ_CALL(glDeleteTextures)::record<1>(count_bytes(n, 4), n, names);
}
void APIENTRY glq_glDeleteBuffers(GLsizei n, const GLuint* names) {
  GLQ_CALL(glDeleteBuffers)::record<1>(count_bytes(n, 4), n, names);
}
void APIENTRY glq_glDeleteFramebuffers(GLsizei n, const GLuint* names) {
  GLQ_CALL(glDeleteFramebuffers)::record<1>(count_bytes(n, 4), n, names);
}
void APIENTRY glq_glDrawBuffers(GLsizei n, const GLenum* buffers) {
  GLQ_CALL(glDrawBuffers)::record<1>(count_bytes(n, 4), n, buffers);
}
void APIENTRY glq_glBindSamplers(GLuint first, GLsizei count, const GLuint* names) {
  GLQ_CALL(glBindSamplers)::record<2>(count_bytes(count, 4), first, count, names);
}
void APIENTRY glq_glBindTextures(GLuint first, GLsizei count, const GLuint* names) {
  // Null names are valid and unbind the range; record then reserves count * 4 bytes but passes the
  // null on.
  GLQ_CALL(glBindTextures)::record<2>(count_bytes(count, 4), first, count, names);
}
void APIENTRY glq_glUniform1iv(GLint location, GLsizei count, const GLint* value) {
  GLQ_CALL(glUniform1iv)::record<2>(count_bytes(count, 4), location, count, value);
}
void APIENTRY glq_glUniform4fv(GLint location, GLsizei count, const GLfloat* value) {
  // Each element is a vec4 of 16 bytes, so count = 3 copies 48.
  GLQ_CALL(glUniform4fv)::record<2>(count_bytes(count, 16), location, count, value);
}
void APIENTRY glq_glUniform4iv(GLint location, GLsizei count, const GLint* value) {
  GLQ_CALL(glUniform4iv)::record<2>(count_bytes(count, 16), location, count, value);
}
void APIENTRY glq_glProgramUniform4fv(GLuint program, GLint location, GLsizei count, const GLfloat* value) {
  GLQ_CALL(glProgramUniform4fv)::record<3>(count_bytes(count, 16), program, location, count, value);
}
void APIENTRY glq_glBufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
  // Null data asks for uninitialised storage, so size is still passed on while nothing is copied.
  GLQ_CALL(glBufferData)::record<2>(data ? size_bytes(size) : 0, target, size, data, usage);
}
void APIENTRY glq_glBufferStorage(GLenum target, GLsizeiptr size, const void* data, GLbitfield flags) {
  GLQ_CALL(glBufferStorage)::record<2>(data ? size_bytes(size) : 0, target, size, data, flags);
}
void APIENTRY glq_glBufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void* data) {
  GLQ_CALL(glBufferSubData)::record<3>(data ? size_bytes(size) : 0, target, offset, size, data);
}
void APIENTRY glq_glProgramBinary(GLuint program, GLenum format, const void* binary, GLsizei length) {
  GLQ_CALL(glProgramBinary)::record<2>(binary && length > 0 ? static_cast<u64>(length) : 0, program, format, binary,
                                       length);
}
void APIENTRY glq_glClearTexImage(GLuint texture, GLint level, GLenum format, GLenum type, const void* data) {
  // The driver reads a single texel, so unpack state plays no part in this length.
  GLQ_CALL(glClearTexImage)::record<4>(data ? glq_texel_size(format, type) : 0, texture, level, format, type, data);
}
// Border colours and swizzles are four values, every other parameter one.
u64 parameter_bytes(const void* params, GLenum pname) {
  if (!params) return 0;
  return pname == GL_TEXTURE_BORDER_COLOR || pname == GL_TEXTURE_SWIZZLE_RGBA ? 16 : 4;
}
void APIENTRY glq_glTexParameteriv(GLenum target, GLenum pname, const GLint* params) {
  GLQ_CALL(glTexParameteriv)::record<2>(parameter_bytes(params, pname), target, pname, params);
}
void APIENTRY glq_glSamplerParameterfv(GLuint sampler, GLenum pname, const GLfloat* params) {
  GLQ_CALL(glSamplerParameterfv)::record<2>(parameter_bytes(params, pname), sampler, pname, params);
}
void APIENTRY glq_glTexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei w, GLsizei h, GLint border,
                               GLenum format, GLenum type, const void* pixels) {
  // The length uses the unpack state as set by the calls recorded so far, which is also what the
  // driver will have at replay.
  GLQ_CALL(glTexImage2D)::record<8>(pixel_copy(pixels, w, h, 1, format, type), target, level, internalformat, w, h,
                                    border, format, type, pixels);
}
void APIENTRY glq_glTexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum format,
                                  GLenum type, const void* pixels) {
  GLQ_CALL(glTexSubImage2D)::record<8>(pixel_copy(pixels, w, h, 1, format, type), target, level, x, y, w, h, format,
                                       type, pixels);
}
void APIENTRY glq_glTexSubImage3D(GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei w, GLsizei h,
                                  GLsizei d, GLenum format, GLenum type, const void* pixels) {
  GLQ_CALL(glTexSubImage3D)::record<10>(pixel_copy(pixels, w, h, d, format, type), target, level, x, y, z, w, h, d,
                                        format, type, pixels);
}
void APIENTRY glq_glCompressedTexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h,
                                            GLenum format, GLsizei size, const void* data) {
  // The caller states the byte size of compressed data, so it is copied as given, without the row
  // and alignment arithmetic.
  GLQ_CALL(glCompressedTexSubImage2D)::record<8>(compressed_copy(data, size), target, level, x, y, w, h, format, size,
                                                 data);
}
void APIENTRY glq_glCompressedTexSubImage3D(GLenum target, GLint level, GLint x, GLint y, GLint z, GLsizei w,
                                            GLsizei h, GLsizei d, GLenum format, GLsizei size, const void* data) {
  GLQ_CALL(glCompressedTexSubImage3D)::record<10>(compressed_copy(data, size), target, level, x, y, z, w, h, d,
                                                  format, size, data);
}

// The wrapper of each row by its kind; a hand-written one must have the
// row's exact type.
#define GLQ_WRAPPER_plain(name, type) &GlqCall<glq_row_##name, type>::plain
#define GLQ_WRAPPER_wait(name, type) &GlqCall<glq_row_##name, type>::wait
// The kind in a row list is pasted into these macro names, so a new kind needs its own
// GLQ_WRAPPER_ macro.
#define GLQ_WRAPPER_copy(name, type) static_cast<type>(&glq_##name)
#define GLQ_WRAPPER_state(name, type) static_cast<type>(&glq_##name)

}  // namespace

// Rows must keep the list order of GlqRowId, because wait indexes this table by row id. The final
// row's null name is what ends the loops over the table.
const GlqTableRow glq_table[] = {
#define GLQ_API_ROW(name, type, kind) \
  {#name, &glq_real_entry[glq_row_##name], reinterpret_cast<void*>(GLQ_WRAPPER_##kind(name, type)), \
   reinterpret_cast<void**>(&gl_api.name)},
#define GLQ_NAMED_ROW(name, type, kind) \
  {#name, &glq_real_entry[glq_row_##name], reinterpret_cast<void*>(GLQ_WRAPPER_##kind(name, type)), nullptr},
    ABL_GLQ_API_ROWS(GLQ_API_ROW) ABL_GLQ_NAMED_ROWS(GLQ_NAMED_ROW) ABL_GLQ_LATE_API_ROWS(GLQ_API_ROW)
#undef GLQ_API_ROW
#undef GLQ_NAMED_ROW
    {nullptr, nullptr, nullptr, nullptr},
};
// The extra one is the terminating row.
static_assert(sizeof(glq_table) / sizeof(glq_table[0]) == glq_row_count + 1);

// Every GlApi slot has a row: as many slot rows as slots, each naming a slot
// (the check below), none twice (the row ids would clash).
#define GLQ_COUNT(name, type, kind) +1
static_assert(0 ABL_GLQ_API_ROWS(GLQ_COUNT) ABL_GLQ_LATE_API_ROWS(GLQ_COUNT) == gl_entry_point_count);
// Adding or removing a row in either list means changing its number here as well.
static_assert(0 ABL_GLQ_API_ROWS(GLQ_COUNT) == 129 && 0 ABL_GLQ_NAMED_ROWS(GLQ_COUNT) == 22);
#undef GLQ_COUNT

// The table casts wrappers and slots to void pointers, which would hide a mismatched signature;
// this compares the types before that information is lost.
#define GLQ_SLOT_TYPE_CHECK(name, type, kind) \
  static_assert(std::is_same_v<decltype(GlApi::name), type>, #name " differs from its GlApi slot");
ABL_GLQ_API_ROWS(GLQ_SLOT_TYPE_CHECK)
ABL_GLQ_LATE_API_ROWS(GLQ_SLOT_TYPE_CHECK)
#undef GLQ_SLOT_TYPE_CHECK

const GlqTableRow* glq_find_row(const char* name) {
  for (const GlqTableRow* row = glq_table; row->name; row++) {
    if (std::strcmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

// gl_api must still hold the driver's functions on entry. If it already held wrappers, they would
// be stored as real entries and would call themselves.
void glq_table_fill(void* (*lookup)(const char* name)) {
  const GlContextInfo info = gl_context_info(lookup);
  for (const GlqTableRow* row = glq_table; row->name; row++) {
    void* entry = row->api_slot ? *row->api_slot : nullptr;
    // The context is asked first because a lookup can return a non-null address for a function the
    // context does not support.
    if (!entry && gl_context_has(info, row->name)) entry = lookup(row->name);
    *row->real_entry = entry;
  }
  for (const GlqTableRow* row = glq_table; row->name; row++) {
    // A slot without a driver function stays null, so testing the slot still tells whether the
    // function exists.
    if (row->api_slot && *row->real_entry) *row->api_slot = row->wrapper;
  }
}

void glq_table_reset_for_test() {
  shadow = GlqShadowState{};
  // Drops the remaining names without deleting them, so the next request refills from the driver.
  for (GlqNamePool& pool : pools) pool.left = 0;
  for (void*& entry : glq_real_entry) entry = nullptr;
}

i32 glq_unpack_buffer_bound() { return shadow.unpack_buffer != 0; }

// Unlisted formats count as four components. Packed types hold a whole pixel and ignore that
// count: GL_RGB with GL_FLOAT is 3 * 4 = 12 bytes, with GL_UNSIGNED_SHORT_5_6_5 it is 2.
u64 glq_bytes_per_pixel(GLenum format, GLenum type) {
  u64 components = 4;
  switch (format) {
    case GL_STENCIL_INDEX: case GL_DEPTH_COMPONENT: case GL_RED: case GL_GREEN: case GL_BLUE:
    case GL_DEPTH_STENCIL: case GL_RED_INTEGER:
      components = 1;
      break;
    case GL_RG: case GL_RG_INTEGER: components = 2; break;
    case GL_RGB: case GL_BGR: case GL_RGB_INTEGER: case GL_BGR_INTEGER: components = 3; break;
    default: break;
  }
  switch (type) {
    case GL_BYTE: case GL_UNSIGNED_BYTE: return components;
    case GL_SHORT: case GL_UNSIGNED_SHORT: case GL_HALF_FLOAT: return 2 * components;
    case GL_INT: case GL_UNSIGNED_INT: case GL_FLOAT: return 4 * components;
    case GL_UNSIGNED_BYTE_3_3_2: case GL_UNSIGNED_BYTE_2_3_3_REV: return 1;
    case GL_UNSIGNED_SHORT_4_4_4_4: case GL_UNSIGNED_SHORT_5_5_5_1: case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_5_6_5_REV: case GL_UNSIGNED_SHORT_4_4_4_4_REV: case GL_UNSIGNED_SHORT_1_5_5_5_REV:
      return 2;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV: return 8;
    default: return 4;
  }
}

u64 glq_texel_size(GLenum format, GLenum type) { return glq_bytes_per_pixel(format, type); }

// Counts the bytes from the pixels pointer to the last one the driver reads. For 3 x 2 GL_RGB
// unsigned bytes at alignment 4, a row of 9 bytes has stride 12 and the size is 12 * 1 + 9 = 21.
u64 glq_unpack_size(GLsizei w, GLsizei h, GLsizei d, GLenum format, GLenum type) {
  if (w <= 0 || h <= 0 || d <= 0) return 0;
  const u64 bpp = glq_bytes_per_pixel(format, type);
  // A row length or image height of zero means the rows or images are packed at the upload's own
  // width or height.
  const u64 L = shadow.unpack_row_length > 0 ? static_cast<u64>(shadow.unpack_row_length) : static_cast<u64>(w);
  const u64 A = shadow.unpack_alignment > 0 ? static_cast<u64>(shadow.unpack_alignment) : 1;
  const u64 IH = shadow.unpack_image_height > 0 ? static_cast<u64>(shadow.unpack_image_height) : static_cast<u64>(h);
  const u64 skip_pixels = shadow.unpack_skip_pixels > 0 ? static_cast<u64>(shadow.unpack_skip_pixels) : 0;
  const u64 skip_rows = shadow.unpack_skip_rows > 0 ? static_cast<u64>(shadow.unpack_skip_rows) : 0;
  const u64 skip_images = shadow.unpack_skip_images > 0 ? static_cast<u64>(shadow.unpack_skip_images) : 0;
  const u64 stride = A * ((bpp * L + A - 1) / A);
  // Skipped pixels, rows and images are included because the driver applies the same skips to the
  // copy. The last row counts without its padding, since the caller's memory may end right there.
  return bpp * skip_pixels + stride * (IH * (skip_images + d - 1) + skip_rows + h - 1) + bpp * w;
}
