#include "renderer/cache/writeback.h"

#include <GL/glcorearb.h>

#include <cstring>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/scratch.h"

namespace {

u32 flush_lines = 0;
u32 reload_failure_lines = 0;

}  // namespace

bool gpu_rt_flush_eligible(const Surface* s) {
  return !s->format.is_depth && !s->format.compressed && s->format.block_bytes >= 1 && s->format.block_bytes <= 16 &&
         s->gl_target == GL_TEXTURE_2D && !s->layered_view;
}

bool gpu_rt_is_rgba8(const Surface* s) {
  return !s->format.is_depth && !s->format.is_integer && s->format.gl_format == GL_RGBA &&
         s->format.gl_type == GL_UNSIGNED_BYTE && s->format.block_bytes == 4;
}

void gpu_rt_flush_to_memory(u64 address) {
  Surface* s = gpu_rt_find(address);
  if (!s || !gpu_rt_flush_eligible(s)) return;
  const bool rgba8 = gpu_rt_is_rgba8(s);
  if (!rgba8 && flush_lines < 40) {
    flush_lines++;
    log_printf(1, "rt %llx %ux%u (fkey %x) copied to memory for a DMA/2D copy\n",
               static_cast<unsigned long long>(address), s->width, s->height, s->format_key);
  }
  // Scaled storage needs the unscaled copy of the coherence work; until then
  // such a target (only tests make one) stays as it is.
  if (gpu_surface_scale(s) != 1.0f) return;
  const u32 bpp = s->format.block_bytes;
  const u64 row_bytes = u64{s->width} * bpp;
  u8* pixels = static_cast<u8*>(gpu_scratch_alloc(row_bytes * s->height));
  if (!pixels) return;

  const GlApi& gl = gl_api;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->gl_texture, 0);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  if (rgba8) {
    gl.glReadPixels(0, 0, static_cast<GLsizei>(s->width), static_cast<GLsizei>(s->height), GL_RGBA,
                    GL_UNSIGNED_BYTE, pixels);
  } else {
    gl.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
    gl.glGetTexImage(GL_TEXTURE_2D, 0, s->format.gl_format, s->format.gl_type, pixels);
  }
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
  gpu_surface_state_invalidate();

  // The whole span the swizzle writes, at the guest's own block height.
  if (u8* p = gpu_pointer(address, gpu_rt_memory_span(s))) {
    if (s->block_linear)
      gpu_swizzle(p, pixels, row_bytes, static_cast<u32>(row_bytes), s->height, s->block_height_log2);
    else
      std::memcpy(p, pixels, row_bytes * s->height);
  }
  gpu_scratch_free(pixels);
  s->content_hash = gpu_memory_fingerprint(address);
  s->gpu_written = 0;
  gpu_trace_printf("  (rt %llx -> memory, %u bytes/px)\n", static_cast<unsigned long long>(address), bpp);
}

void gpu_rt_reload_from_memory(u64 address) {
  Surface* s = gpu_rt_find(address);
  if (!s || gpu_surface_scale(s) != 1.0f) return;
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
  if (s->block_linear)
    gpu_deswizzle(pixels, row_bytes, p, static_cast<u32>(row_bytes), s->height, s->block_height_log2);
  else
    std::memcpy(pixels, p, row_bytes * s->height);
  gpu_surface_upload_rgba8(s, pixels);
  gpu_scratch_free(pixels);
  s->content_hash = gpu_memory_fingerprint(address);
  s->gpu_written = 0;
  s->write_count++;
  gpu_trace_printf("  (memory -> rt %llx)\n", static_cast<unsigned long long>(address));
}

void gpu_rt_writeback_reset_for_test() {
  flush_lines = 0;
  reload_failure_lines = 0;
}
