/*
 * Moves render target pixels between GL textures and guest memory, and performs 2D engine copies
 * directly between textures where GL allows it. A flush finds the surface by address, reads it at
 * guest size and swizzles it into memory, either at once or through a ring of three persistently
 * mapped pack buffers per address. A reload goes the other way. Both then refresh the surface's
 * content hash, so it describes the memory as it now stands. The copies borrow shared framebuffers
 * and texture units, so each path must rebind the draw framebuffer and invalidate remembered
 * state.
 */
#include "renderer/cache/writeback.h"

#include <GL/glcorearb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/cache.h"
#include "renderer/glq/glq.h"

namespace {

u32 flush_lines = 0;
u32 reload_failure_lines = 0;
bool depth_copy_logged = false;

// ---- Copies between GL textures ----

// The source on the copy-read framebuffer and the destination on the
// copy-draw framebuffer, with nothing of the draw state in the way.
void attach_copy(GLuint source, GLuint destination) {
  const GlApi& gl = gl_api;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, source, 0);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gpu_objects.copy_draw_framebuffer);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, destination, 0);
  const GLenum attachment = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &attachment);
  // A blit obeys the scissor test and, with GL_FRAMEBUFFER_SRGB on, converts to sRGB; either one
  // left enabled would crop or alter the copied texels.
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_FRAMEBUFFER_SRGB);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gpu_surface_state_invalidate();
}

// Integer colour cannot be filtered: GL refuses a linear blit of it.
GLenum copy_filter(const Surface* s) { return s->format.is_integer ? GL_NEAREST : GL_LINEAR; }

// The surface's scale-1 image into `destination`: host memory, or an offset
// into the pack buffer bound by the caller.
void read_back(const Surface* s, void* destination) {
  const GlApi& gl = gl_api;
  // The callers size their buffers from the unscaled width and height, so a scaled surface is
  // first resolved into a temporary texture of guest size. Reading the scaled texture directly
  // would overrun them.
  const GLuint unscaled = gpu_surface_scale(s) != 1.0f ? gpu_rt_unscaled_copy(s, true) : 0;
  const GLuint texture = unscaled ? unscaled : s->gl_texture;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  // Rows must be tightly packed, as the callers count width times pixel size per row. With GL's
  // default alignment of 4, a row of three one-byte pixels would take 4 bytes instead of 3.
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  if (gpu_rt_is_rgba8(s)) {
    gl.glReadPixels(0, 0, static_cast<GLsizei>(s->width), static_cast<GLsizei>(s->height), GL_RGBA,
                    GL_UNSIGNED_BYTE, destination);
  } else {
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glGetTexImage(GL_TEXTURE_2D, 0, s->format.gl_format, s->format.gl_type, destination);
    textures_reset_units();
  }
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  // Binding GL_FRAMEBUFFER sets the read and the draw target together, so both leave the copy
  // framebuffers here.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
  if (unscaled) gl.glDeleteTextures(1, &unscaled);
  gpu_surface_state_invalidate();
}

// ---- The ring ----

struct RingApi {
  PFNGLBUFFERSTORAGEPROC buffer_storage;
  PFNGLMAPBUFFERRANGEPROC map_buffer_range;
  PFNGLFENCESYNCPROC fence_sync;
  PFNGLCLIENTWAITSYNCPROC client_wait_sync;
  PFNGLDELETESYNCPROC delete_sync;
};
RingApi ring_api = {};
// Each slot belongs to one guest address; address 0 marks a free one.
ReadbackSlot slots[rt_readback_slot_count] = {};
i32 async_switch = -1;  // ABL_ASYNC_RT_FLUSH, read once
i32 ring_usable = -1;   // decided at the first asynchronous flush; 0 for good

bool ring_entry_points() {
  if (ring_usable >= 0) return ring_usable == 1;
  // Assume failure first: whichever check returns early, the answer is remembered and the lookups
  // are not repeated.
  ring_usable = 0;
  if (std::getenv("ABL_SYNC_READBACK")) return false;
  RingApi a;
  a.buffer_storage = reinterpret_cast<PFNGLBUFFERSTORAGEPROC>(glq_get_proc_address("glBufferStorage"));
  a.map_buffer_range = reinterpret_cast<PFNGLMAPBUFFERRANGEPROC>(glq_get_proc_address("glMapBufferRange"));
  a.fence_sync = reinterpret_cast<PFNGLFENCESYNCPROC>(glq_get_proc_address("glFenceSync"));
  a.client_wait_sync = reinterpret_cast<PFNGLCLIENTWAITSYNCPROC>(glq_get_proc_address("glClientWaitSync"));
  a.delete_sync = reinterpret_cast<PFNGLDELETESYNCPROC>(glq_get_proc_address("glDeleteSync"));
  if (!a.buffer_storage || !a.map_buffer_range || !a.fence_sync || !a.client_wait_sync || !a.delete_sync)
    return false;
  // The lookup answers for any name: buffer storage exists from 4.4 or with
  // GL_ARB_buffer_storage.
  GLint major = 0, minor = 0;
  gl_api.glGetIntegerv(GL_MAJOR_VERSION, &major);
  gl_api.glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Version 4.4 gives 44 and passes alone; 4.3 gives 43 and needs the extension.
  if (major * 10 + minor < 44 && !gl_has_extension("GL_ARB_buffer_storage")) return false;
  // Published only after every check has passed, so a partly filled table is never used.
  ring_api = a;
  ring_usable = 1;
  return true;
}

bool signalled(GLenum r) { return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED; }

// Accepts an empty fence without touching the entry points, which lets slots be released even when
// the ring was never set up.
void drop_fence(GLsync* fence) {
  if (*fence) ring_api.delete_sync(*fence);
  *fence = nullptr;
}

// The slot returned may be free or just emptied; the caller compares its address and fills it in.
ReadbackSlot* slot_for(u64 address) {
  for (ReadbackSlot& slot : slots)
    if (slot.address == address) return &slot;
  // A free slot first: it holds nothing a live target would lose.
  for (ReadbackSlot& slot : slots)
    if (!slot.address) return &slot;
  // No match and none free: the slot unused for the longest time gives way, and images still
  // waiting in its buffers are lost.
  ReadbackSlot* oldest = &slots[0];
  for (ReadbackSlot& slot : slots)
    if (slot.last_frame < oldest->last_frame) oldest = &slot;
  gpu_readback_slot_release(oldest);
  return oldest;
}

// The storage is immutable and stays mapped for the slot's life; being coherent, it shows the
// GPU's writes to the CPU once the fence has signalled, without unmapping. On failure some buffers
// may already exist, and the caller must release the slot.
bool make_pack_buffers(ReadbackSlot* slot, u64 size) {
  const GlApi& gl = gl_api;
  const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
  gl.glGenBuffers(3, slot->pack_buffers);
  bool mapped = true;
  for (u32 i = 0; i < 3; i++) {
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, slot->pack_buffers[i]);
    ring_api.buffer_storage(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size), nullptr, flags);
    slot->mapped[i] = ring_api.map_buffer_range(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(size), flags);
    mapped = mapped && slot->mapped[i];
  }
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return mapped;
}

// ---- The 2D engine's copy ----

// A rectangle corner for GL: truncated, and held far inside GLint so that
// whatever the guest's registers hold stays defined.
GLint corner(double v) {
  constexpr double limit = 1073741824.0;
  // Written as a negated comparison so that NaN also lands on the lower limit; casting it to an
  // integer would be undefined. A value of 3e9 is held at 1073741824 by the next test.
  if (!(v > -limit)) return static_cast<GLint>(-limit);
  if (v > limit) return static_cast<GLint>(limit);
  return static_cast<GLint>(v);
}

// An offset at the common scale, rounded; 0 stays 0.
GLint scaled_offset(u64 value, float factor) {
  // For example, 3 at a factor of 1.5 is 4.5 and rounds to 5.
  return value ? static_cast<GLint>(std::lround(static_cast<double>(value) * factor)) : 0;
}

// Copies depth texels unconverted and unfiltered, which is why it demands a step of 1, the same
// internal format and equal scales. Returning 0 means no pixels were copied.
i32 blit_depth(Surface* s, const Fermi2dSurface* dst, u32 layout, u32 dx, u32 dy, u32 w, u32 h, double sx,
               double sy, double step_x, double step_y) {
  if (step_x != 1.0 || step_y != 1.0 || !gpu_optional.copy_image_sub_data) return 0;
  Surface* d = gpu_rt_get(dst->address, dst->width, dst->height, s->format_key & 0xFFFF, layout, 1);
  if (d == s || !d->format.is_depth || d->format.internal_format != s->format.internal_format) return 0;
  // The negated comparisons turn away NaN as well as negative origins, so the casts below are
  // defined.
  if (!(sx >= 0.0) || !(sy >= 0.0) || sx >= s->width || sy >= s->height) return 0;
  const u64 x0 = static_cast<u64>(sx), y0 = static_cast<u64>(sy);
  if (dx >= d->width || dy >= d->height) return 0;
  // The size is clipped against both surfaces, in 64 bits so the sums cannot wrap. With dx 1200, a
  // width of 200 and a destination 1280 wide, 80 columns remain.
  u64 cw = w, ch = h;
  if (x0 + cw > s->width) cw = s->width - x0;
  if (dx + cw > d->width) cw = d->width - dx;
  if (y0 + ch > s->height) ch = s->height - y0;
  if (dy + ch > d->height) ch = d->height - dy;
  const float factor = gpu_surface_scale(s);
  if (cw < 1 || ch < 1 || factor != gpu_surface_scale(d)) return 0;
  gpu_optional.copy_image_sub_data(s->gl_texture, GL_TEXTURE_2D, 0, scaled_offset(x0, factor),
                                   scaled_offset(y0, factor), 0, d->gl_texture, GL_TEXTURE_2D, 0,
                                   scaled_offset(dx, factor), scaled_offset(dy, factor), 0,
                                   static_cast<GLsizei>(gpu_surface_scaled_coord(s, static_cast<u32>(cw))),
                                   static_cast<GLsizei>(gpu_surface_scaled_coord(s, static_cast<u32>(ch))), 1);
  // The copy bypasses drawing, so the destination's use, its change of content and the GPU as its
  // writer are recorded by hand.
  d->used_frame = surface_table.frame_counter;
  d->write_count++;
  d->gpu_written = 1;
  if (!depth_copy_logged) {
    depth_copy_logged = true;
    log_printf(1, "gpu: depth buffer %llx copied to %llx on the GPU (2D engine copy of a depth RT)\n",
               static_cast<unsigned long long>(s->gpu_address), static_cast<unsigned long long>(d->gpu_address));
  }
  return 1;
}

i32 blit_colour(Surface* s, const Fermi2dSurface* dst, u32 layout, u32 dx, u32 dy, u32 w, u32 h, double sx,
                double sy, double step_x, double step_y) {
  // A pitch-linear destination is memory the CPU reads: copied through
  // memory, so the game finds the pixels there after its fence.
  if (dst->linear) return 0;
  Surface* d = gpu_rt_get(dst->address, dst->width, dst->height, dst->format, layout, 0);
  // A surface is not blitted onto itself, and GL allows no blit between integer and non-integer
  // colour.
  if (d == s || d->format.is_depth || s->format.is_integer != d->format.is_integer) return 0;
  // Signed to unsigned integer (or back) is no blit GL does.
  if (s->format.is_integer &&
      gpu_format_is_signed_int(s->format.internal_format) != gpu_format_is_signed_int(d->format.internal_format))
    return 0;
  const GlApi& gl = gl_api;
  attach_copy(s->gl_texture, d->gl_texture);
  const double ss = gpu_surface_scale(s);
  const float ds = gpu_surface_scale(d);
  // Filtering is wanted only when the source is resampled, by a step other than 1 or by differing
  // scales. A plain copy stays nearest and therefore exact, and integer colour must be nearest in
  // any case.
  const bool filtered = step_x != 1.0 || step_y != 1.0 || ss != static_cast<double>(ds);
  const GLenum filter = filtered && !s->format.is_integer ? GL_LINEAR : GL_NEAREST;
  const float fx = static_cast<float>(dx), fy = static_cast<float>(dy);
  // The source extent is the step times the destination size. With sx 10, step 0.5, w 100 and
  // scale 2, columns 20 to 120 are read; dx 0 at scale 2 fills columns 0 to 200. A negative step
  // reverses the corners, which GL treats as mirroring.
  gl.glBlitFramebuffer(corner(sx * ss), corner(sy * ss), corner((sx + step_x * w) * ss),
                       corner((sy + step_y * h) * ss), corner(fx * ds), corner(fy * ds),
                       corner((fx + static_cast<float>(w)) * ds), corner((fy + static_cast<float>(h)) * ds),
                       GL_COLOR_BUFFER_BIT, filter);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
  d->used_frame = surface_table.frame_counter;
  d->write_count++;
  return 1;
}

}  // namespace

// Readback goes through the colour attachment of a plain 2D texture, which rules out depth,
// compressed and layered surfaces. A flush of any of those returns without touching memory.
bool gpu_rt_flush_eligible(const Surface* s) {
  return !s->format.is_depth && !s->format.compressed && s->format.block_bytes >= 1 && s->format.block_bytes <= 16 &&
         s->gl_target == GL_TEXTURE_2D && !s->layered_view;
}

// Selects glReadPixels over glGetTexImage in the readback, and decides whether a reload uploads
// into the surface or discards it.
bool gpu_rt_is_rgba8(const Surface* s) {
  return !s->format.is_depth && !s->format.is_integer && s->format.gl_format == GL_RGBA &&
         s->format.gl_type == GL_UNSIGNED_BYTE && s->format.block_bytes == 4;
}

// The caller owns the returned texture and must delete it. Without the blit it has storage but
// undefined content. With the blit, the copy framebuffers are still bound on return and the source
// is still attached for reading, so the caller has to restore the draw framebuffer.
GLuint gpu_rt_unscaled_copy(const Surface* s, bool blit) {
  const GlApi& gl = gl_api;
  GLuint t = 0;
  gl.glGenTextures(1, &t);
  gl.glBindTexture(GL_TEXTURE_2D, t);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, s->format.internal_format, static_cast<GLsizei>(s->width),
                    static_cast<GLsizei>(s->height));
  // The binding's memo of what the active unit holds is wrong now.
  textures_reset_units();
  if (blit) {
    attach_copy(s->gl_texture, t);
    gl.glBlitFramebuffer(0, 0, static_cast<GLint>(gpu_surface_scaled_width(s)),
                         static_cast<GLint>(gpu_surface_scaled_height(s)), 0, 0, static_cast<GLint>(s->width),
                         static_cast<GLint>(s->height), GL_COLOR_BUFFER_BIT, copy_filter(s));
    gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  }
  return t;
}

void gpu_rt_upscale_from_copy(const Surface* s, GLuint texture) {
  const GlApi& gl = gl_api;
  attach_copy(texture, s->gl_texture);
  // Each texel the guest wrote becomes a block of itself: a filtered one
  // would invent values between them, and a flush would hand those back.
  gl.glBlitFramebuffer(0, 0, static_cast<GLint>(s->width), static_cast<GLint>(s->height), 0, 0,
                       static_cast<GLint>(gpu_surface_scaled_width(s)), static_cast<GLint>(gpu_surface_scaled_height(s)),
                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
  // Detached so that the shared read framebuffer does not keep hold of a texture owned by the
  // caller.
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
}

void gpu_rt_flush_to_memory(u64 address) {
  Surface* s = gpu_rt_find(address);
  if (!s || !gpu_rt_flush_eligible(s)) return;
  if (!gpu_rt_is_rgba8(s) && flush_lines < 40) {
    flush_lines++;
    log_printf(1, "rt %llx %ux%u (fkey %x) copied to memory for a DMA/2D copy\n",
               static_cast<unsigned long long>(address), s->width, s->height, s->format_key);
  }
  if (async_switch < 0) async_switch = std::getenv("ABL_ASYNC_RT_FLUSH") ? 1 : 0;
  // The ring declines the first flushes of an address, oversized targets and drivers lacking
  // support; those continue on the synchronous path below.
  if (async_switch && gpu_rt_readback_async(s, address)) return;
  const u32 bpp = s->format.block_bytes;
  const u64 row_bytes = u64{s->width} * bpp;
  u8* pixels = static_cast<u8*>(gpu_scratch_alloc(row_bytes * s->height));
  // Without a buffer the flush is dropped, and the surface keeps its hash and its gpu_written
  // mark.
  if (!pixels) return;
  read_back(s, pixels);
  gpu_rt_readback_to_memory(s, address, pixels);
  gpu_scratch_free(pixels);
  // Hashed after the write, so the value describes the pixels just stored and not the ones they
  // replaced.
  s->content_hash = gpu_memory_fingerprint(address);
  s->gpu_written = 0;
  gpu_trace_printf("  (rt %llx -> memory, %u bytes/px)\n", static_cast<unsigned long long>(address), bpp);
}

// The pixels must be tightly packed at the unscaled size. Linear surfaces are written with no gap
// between rows, block-linear ones are swizzled; an address without a pointer is skipped.
void gpu_rt_readback_to_memory(const Surface* s, u64 address, const void* pixels) {
  // The whole span the swizzle writes, at the guest's own block height.
  u8* p = gpu_pointer(address, gpu_rt_memory_span(s));
  if (!p) return;
  const u64 row_bytes = u64{s->width} * s->format.block_bytes;
  const u8* bytes = static_cast<const u8*>(pixels);
  if (s->block_linear)
    gpu_swizzle(p, bytes, row_bytes, static_cast<u32>(row_bytes), s->height, s->block_height_log2);
  else
    std::memcpy(p, bytes, row_bytes * s->height);
}

// Returns 1 when the ring has taken the flush, even if no finished image reached memory this time,
// and 0 when the caller must read back synchronously.
i32 gpu_rt_readback_async(Surface* s, u64 address) {
  if (!ring_entry_points()) return 0;
  const u32 bpp = s->format.block_bytes;
  const u64 size = u64{s->width} * s->height * bpp;
  if (size > rt_readback_max_bytes) return 0;
  ReadbackSlot* slot = slot_for(address);
  // The buffers cannot be resized, and images already in flight have the old layout, so a change
  // of size or format starts the slot afresh.
  if (slot->address != address || slot->width != s->width || slot->height != s->height ||
      slot->bytes_per_pixel != bpp || slot->format_key != s->format_key) {
    gpu_readback_slot_release(slot);
    *slot = {};
    slot->address = address;
    slot->width = s->width;
    slot->height = s->height;
    slot->bytes_per_pixel = bpp;
    slot->format_key = s->format_key;
  }
  const u32 frame = surface_table.frame_counter;
  // Counts flushes at most one frame apart. Frames 10, 11 and 12 give 1, 2 and 3, so the third
  // goes through the ring; a next flush at frame 14 starts again at 1. Several flushes within one
  // frame count too.
  slot->consecutive = slot->consecutive && frame - slot->last_frame <= 1 ? slot->consecutive + 1 : 1;
  slot->last_frame = frame;
  if (slot->consecutive < 3) return 0;
  if (!slot->pack_buffers[0]) {
    if (!make_pack_buffers(slot, size)) {
      gpu_readback_slot_release(slot);
      // Failure turns the ring off for every address, so later flushes do not retry the
      // allocation.
      ring_usable = 0;
      log_printf(1, "gpu: persistent pack buffers unavailable, render target readbacks stay synchronous\n");
      return 0;
    }
    log_printf(1, "gpu: rt %llx %ux%u is read back every frame: now asynchronous (the game gets a copy a frame or "
               "two old)\n",
               static_cast<unsigned long long>(address), s->width, s->height);
  }
  // This buffer is about to be overwritten and holds the oldest image. If that was not used yet it
  // is written out first, so a newer image found further down lands over it and not under it.
  const i32 i = slot->ring_index;
  if (slot->fences[i]) {
    // Still pending after 100 ms: dropped, never written.
    if (signalled(ring_api.client_wait_sync(slot->fences[i], GL_SYNC_FLUSH_COMMANDS_BIT, 100000000)))
      gpu_rt_readback_to_memory(s, address, slot->mapped[i]);
    drop_fence(&slot->fences[i]);
  }
  gl_api.glBindBuffer(GL_PIXEL_PACK_BUFFER, slot->pack_buffers[i]);
  // With a pack buffer bound, the null pointer means offset 0 in that buffer, so the read is
  // queued and the pixels are not waited for.
  read_back(s, nullptr);
  // Left bound, it would make a later read into host memory treat its pointer as a buffer offset.
  gl_api.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  // Signals once the read queued above has finished; until then the mapped memory must not be
  // read.
  slot->fences[i] = ring_api.fence_sync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  slot->ring_index = (i + 1) % 3;
  // The newest finished image of the two older buffers; anything older than
  // it is never written.
  const i32 newer = (i + 2) % 3, older = (i + 1) % 3;
  // A timeout of 0 only polls. If the newer image is not ready the older one is tried, and the
  // newer keeps its fence for the next call.
  if (slot->fences[newer] && signalled(ring_api.client_wait_sync(slot->fences[newer], 0, 0))) {
    gpu_rt_readback_to_memory(s, address, slot->mapped[newer]);
    drop_fence(&slot->fences[newer]);
    drop_fence(&slot->fences[older]);
  } else if (slot->fences[older] && signalled(ring_api.client_wait_sync(slot->fences[older], 0, 0))) {
    gpu_rt_readback_to_memory(s, address, slot->mapped[older]);
    drop_fence(&slot->fences[older]);
  }
  // The hash covers whatever memory holds now, which may be an earlier image than the texture;
  // gpu_written is left as it was.
  s->content_hash = gpu_memory_fingerprint(address);
  gpu_trace_printf("  (rt %llx -> memory, asynchronous)\n", static_cast<unsigned long long>(address));
  return 1;
}

// Accepts an empty slot. Deleting the buffers also ends their mappings, so the pointers in mapped
// die with them, and clearing the slot keeps them from being used again. Images not yet written
// out are lost.
void gpu_readback_slot_release(ReadbackSlot* slot) {
  for (GLsync& fence : slot->fences) drop_fence(&fence);
  if (slot->pack_buffers[0]) {
    gl_api.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl_api.glDeleteBuffers(3, slot->pack_buffers);
  }
  *slot = {};
}

const ReadbackSlot* gpu_readback_slot_for_test(u32 index) { return &slots[index % rt_readback_slot_count]; }

void gpu_rt_reload_from_memory(u64 address) {
  Surface* s = gpu_rt_find(address);
  if (!s) return;
  // Only RGBA8 surfaces are refilled in place; a surface of another format is given up, and the
  // new guest memory stands.
  if (!gpu_rt_is_rgba8(s)) {
    gpu_rt_discard(s);
    gpu_trace_printf("  (new memory over rt %llx: rt discarded)\n", static_cast<unsigned long long>(address));
    return;
  }
  const u8* p = gpu_pointer(address, gpu_rt_memory_span(s));
  if (!p) return;
  const u64 row_bytes = u64{s->width} * 4;
  u8* pixels = static_cast<u8*>(gpu_scratch_alloc(row_bytes * s->height));
  if (!pixels) {
    if (reload_failure_lines < 8) {
      reload_failure_lines++;
      log_printf(0, "gpu: skipping RT reload at %llx (%ux%u); temporary buffer allocation failed\n",
                 static_cast<unsigned long long>(address), s->width, s->height);
    }
    return;
  }
  // The inverse of the step in gpu_rt_readback_to_memory; rows are 4 bytes a pixel because only
  // RGBA8 gets this far.
  if (s->block_linear)
    gpu_deswizzle(pixels, row_bytes, p, static_cast<u32>(row_bytes), s->height, s->block_height_log2);
  else
    std::memcpy(pixels, p, row_bytes * s->height);
  gpu_surface_upload_rgba8(s, pixels);
  textures_reset_units();
  gpu_scratch_free(pixels);
  s->content_hash = gpu_memory_fingerprint(address);
  // Texture and memory agree again, so the GPU-written mark is cleared, while the write count
  // rises because the texture's content changed.
  s->gpu_written = 0;
  s->write_count++;
  gpu_trace_printf("  (memory -> rt %llx)\n", static_cast<unsigned long long>(address));
}

// Returns 1 when the copy was done between textures. On 0 no pixels were copied, as when the
// source is not a known render target, and the caller has to copy another way.
i32 gpu_blit2d(const Fermi2dSurface* src, const Fermi2dSurface* dst, u32 dx, u32 dy, u32 w, u32 h, double sx,
               double sy, double step_x, double step_y) {
  gpu_surface_state_invalidate();
  Surface* s = gpu_rt_find(src->address);
  gpu_trace_printf("BLIT2D %llx(%ux%u f%x%s) -> %llx(%ux%u f%x) dst(%d,%d %dx%d) src(%.1f,%.1f step %.3f,%.3f)\n",
                   static_cast<unsigned long long>(src->address), src->width, src->height, src->format,
                   s ? " RT" : "", static_cast<unsigned long long>(dst->address), dst->width, dst->height,
                   dst->format, static_cast<i32>(dx), static_cast<i32>(dy), static_cast<i32>(w), static_cast<i32>(h),
                   sx, sy, step_x, step_y);
  if (!s) return 0;
  // Packs the destination layout for the surface lookup: bit 12 for linear, the low four bits of
  // bh in bits 4 to 7. A bh of 4 gives 0x40, and linear with bh 0 gives 0x1000.
  const u32 layout = (dst->linear ? 0x1000u : 0u) | (dst->bh & 0xF) << 4;
  if (s->format.is_depth) return blit_depth(s, dst, layout, dx, dy, w, h, sx, sy, step_x, step_y);
  return blit_colour(s, dst, layout, dx, dy, w, h, sx, sy, step_x, step_y);
}

void gpu_rt_writeback_reset_for_test() {
  flush_lines = 0;
  reload_failure_lines = 0;
  depth_copy_logged = false;
  // Deletes GL fences and buffers where slots hold them, so the GL context must still be current.
  // The entry points stay loaded, as releasing fences needs them.
  for (ReadbackSlot& slot : slots) gpu_readback_slot_release(&slot);
  async_switch = -1;
  ring_usable = -1;
}
