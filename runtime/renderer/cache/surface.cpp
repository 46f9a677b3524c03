/*
 * Keeps the records that tie guest GPU addresses to GL textures, in chains hashed by address. For
 * a render target, gpu_rt_get reuses an exact match; failing that it discards what is live at the
 * address, then re-adopts a discarded target of the same size and format or creates one. A
 * discarded record stays in the chain of its old address, which is how re-adoption finds it.
 * Discarding and creating raise surface_epoch. Sizes in the records are guest sizes, and the scale
 * is applied only where GL storage is sized or filled.
 */
#include "renderer/cache/surface.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/textures.h"
#include "renderer/cache/writeback.h"

SurfaceTable surface_table = {{}, 1, 0};

namespace {

SurfaceDrawHooks draw_hooks = {};
// Keeps counting through the test reset, so a serial is not given twice; 0 is never given.
u64 next_serial = 1;
u32 seed_failures_logged = 0;

// Fills a new target from guest memory as 4-byte texels. gpu_rt_get has checked that block_bytes
// is 4, so the row size here agrees with gpu_rt_memory_span. Without a buffer or a mapping the
// target is still usable, but its contents stay undefined.
void seed_from_memory(Surface* s, u64 address) {
  const u64 row_bytes = u64{s->width} * 4;
  const u64 bytes = row_bytes * s->height;
  u8* pixels = static_cast<u8*>(gpu_scratch_alloc(bytes));
  if (!pixels) {
    if (seed_failures_logged < 8) {
      seed_failures_logged++;
      log_printf(0, "gpu: skipping initial render-target seed at %llx (%ux%u); temporary buffer allocation failed\n",
                 static_cast<unsigned long long>(address), s->width, s->height);
    }
    return;
  }
  // The whole span the deswizzle reads at this block height, so a short
  // target with tall blocks cannot read past the mapping.
  if (const u8* p = gpu_pointer(address, gpu_rt_memory_span(s))) {
    gpu_deswizzle(pixels, row_bytes, p, static_cast<u32>(row_bytes), s->height, s->block_height_log2);
    gpu_surface_upload_rgba8(s, pixels);
  }
  gpu_scratch_free(pixels);
}

bool same_key(const Surface* s, u32 width, u32 height, u32 key) {
  return s->is_render_target && s->width == width && s->height == height && s->format_key == key;
}

}  // namespace

void gpu_surface_set_draw_hooks(const SurfaceDrawHooks& hooks) { draw_hooks = hooks; }

void gpu_surface_state_invalidate() {
  if (draw_hooks.state_invalidate) draw_hooks.state_invalidate();
}

void gpu_surface_fbo_memo_invalidate() {
  if (draw_hooks.fbo_memo_invalidate) draw_hooks.fbo_memo_invalidate();
}

// Folds the address to 12 bits: 0x12345600 gives 0x123456 ^ 0x123, masked to 0x575. Different
// addresses can share a chain, so every lookup must compare the full address as well.
u32 gpu_surface_bucket(u64 address) { return static_cast<u32>(((address >> 8) ^ (address >> 20)) & 0xFFF); }

// Discarded records fail the address test, since theirs is surface_discarded.
Surface* gpu_rt_find(u64 address) {
  for (Surface* s = surface_table.chains[gpu_surface_bucket(address)]; s; s = s->next)
    if (s->gpu_address == address && s->is_render_target) return s;
  return nullptr;
}

// A hit is decided by address, size, format code and the depth flag. The layout is used only when
// a new target is made.
Surface* gpu_rt_get(u64 address, u32 width, u32 height, u32 code, u32 layout, i32 is_depth) {
  FormatInfo format;
  gpu_rt_format_info(&format, code);
  const u32 key = is_depth ? code | 0x10000 : code;
  Surface*& chain = surface_table.chains[gpu_surface_bucket(address)];
  for (Surface* s = chain; s; s = s->next) {
    if (s->gpu_address == address && same_key(s, width, height, key)) {
      s->used_frame = surface_table.frame_counter;
      return s;
    }
  }
  // A discarded target still has its GL texture and contents, so a guest that switches between two
  // sizes or formats at one address gets the earlier picture back. The newest match wins.
  Surface* candidate = nullptr;
  for (Surface* s = chain; s && !candidate; s = s->next)
    if (s->gpu_address == surface_discarded && s->former_address == address && same_key(s, width, height, key))
      candidate = s;
  // Leaves no live target at the address before another takes it. The address moves to
  // former_address, which is what the candidate search matches later.
  for (Surface* s = chain; s; s = s->next) {
    if (s->gpu_address == address && s->is_render_target) {
      s->gpu_address = surface_discarded;
      s->former_address = address;
      surface_table.surface_epoch++;
    }
  }
  // Read each time, so a bug hunt can switch it while the game runs.
  if (candidate && !std::getenv("ABL_NO_RT_ALIAS")) {
    candidate->gpu_address = address;
    // Cleared so that a later gpu_rt_discard leaves nothing for the candidate search to match.
    candidate->former_address = 0;
    candidate->used_frame = surface_table.frame_counter;
    candidate->checked_frame = surface_table.frame_counter;
    // Memory as it stands now becomes the reference for the kept contents. Without this,
    // drop_check could compare with a fingerprint from before the discard and drop the target.
    candidate->content_hash = gpu_memory_fingerprint(address);
    return candidate;
  }
  const i32 block_linear = (layout & 0x1000) ? 0 : 1;
  Surface* s = gpu_surface_create(address, width, height, 1, 1, GL_TEXTURE_2D, &format, key, block_linear,
                                  (layout >> 4) & 0xF, (layout >> 8) & 0xF, 0, 1);
  const GlApi& gl = gl_api;
  // These apply to the texture gpu_surface_create has left bound.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Only block-linear 4-byte RGBA colour is seeded, the case seed_from_memory's row size fits.
  // Other targets start with undefined contents.
  if (!is_depth && !format.compressed && format.gl_format == GL_RGBA && format.block_bytes == 4 && block_linear)
    seed_from_memory(s, address);
  s->content_hash = gpu_memory_fingerprint(address);
  return s;
}

Surface* gpu_surface_create(u64 address, u32 width, u32 height, u32 depth, u32 levels, u32 gl_target,
                            const FormatInfo* format, u32 format_key, i32 block_linear, u32 block_height_log2,
                            u32 block_depth_log2, u32 pitch, i32 is_render_target) {
  surface_table.surface_epoch++;
  // Zeroed memory gives the derived copies, stamps and write counts their empty state. It comes
  // from calloc because textures_free releases it with std::free.
  Surface* s = static_cast<Surface*>(std::calloc(1, sizeof(Surface)));
  if (!s) fatal_error("Out of memory for a surface record (%ux%u).", width, height);
  const u32 identity[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
  std::memcpy(s->swizzle, identity, sizeof identity);
  s->serial = next_serial++;
  s->gpu_address = address;
  s->width = width;
  s->height = height;
  s->depth = depth;
  s->gl_target = gl_target;
  s->format = *format;
  s->format_key = format_key;
  s->block_linear = block_linear;
  s->block_height_log2 = block_height_log2;
  s->block_depth_log2 = block_depth_log2;
  s->pitch = pitch;
  s->is_render_target = is_render_target;
  // Must be set before the storage is sized, since the scaled width and height read it.
  s->scale = is_render_target ? gpu_surface_scale_for(width, height, gpu_render_scale_current()) : 1.0f;

  const GlApi& gl = gl_api;
  gl.glGenTextures(1, &s->gl_texture);
  if (!s->gl_texture) fatal_error("The graphics driver gave no texture name for a %ux%u surface.", width, height);
  gl.glBindTexture(gl_target, s->gl_texture);
  const u32 w = gpu_surface_scaled_width(s), h = gpu_surface_scaled_height(s);
  // glTexStorage refuses more levels than the real size has, so the scaled size sets the cap:
  // 1280x720 at 0.5 is stored as 640x360 and can have 10 levels.
  levels = std::min(levels, gpu_mip_count(w, h, gl_target == GL_TEXTURE_3D ? depth : 1));
  s->levels = std::max(levels, 1u);
  const GLsizei n = static_cast<GLsizei>(s->levels);
  if (gl_target == GL_TEXTURE_2D || gl_target == GL_TEXTURE_CUBE_MAP) {
    gl.glTexStorage2D(gl_target, n, format->internal_format, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  } else if (gl_target == GL_TEXTURE_CUBE_MAP_ARRAY) {
    // The depth already counts faces, six to a cube; 0 or 1 is taken as a single cube.
    gl.glTexStorage3D(gl_target, n, format->internal_format, static_cast<GLsizei>(w), static_cast<GLsizei>(h),
                      static_cast<GLsizei>(depth <= 1 ? 6 : depth));
  } else {
    gl.glTexStorage3D(gl_target, n, format->internal_format, static_cast<GLsizei>(w), static_cast<GLsizei>(h),
                      static_cast<GLsizei>(depth));
  }
  gl.glTexParameteri(gl_target, GL_TEXTURE_MAX_LEVEL, n - 1);
  s->used_frame = surface_table.frame_counter;
  Surface*& chain = surface_table.chains[gpu_surface_bucket(address)];
  s->next = chain;
  chain = s;
  return s;
}

void gpu_surface_upload_rgba8(const Surface* s, const void* pixels) {
  if (gpu_surface_scale(s) == 1.0f) {
    gpu_texture_upload_rgba8(s->gl_texture, s->width, s->height, pixels);
    return;
  }
  // Scaled storage: the rows at scale 1 first, then blown up into it.
  const GLuint t = gpu_rt_unscaled_copy(s, false);
  gpu_texture_upload_rgba8(t, s->width, s->height, pixels);
  gpu_rt_upscale_from_copy(s, t);
  gl_api.glDeleteTextures(1, &t);
  // The deleted name can be given out again, so the unit memo must not keep it.
  textures_reset_units();
}

void gpu_texture_upload_rgba8(u32 texture, u32 width, u32 height, const void* pixels) {
  const GlApi& gl = gl_api;
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  // Unpack state belongs to the context and may be left over from another upload; these rows are
  // tightly packed.
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels);
}

// Unlike the discard in gpu_rt_get, this does not record the old address, so a live target given
// here cannot be re-adopted. Its memory is released later by eviction.
void gpu_rt_discard(Surface* s) {
  s->gpu_address = surface_discarded;
  surface_table.surface_epoch++;
}

float gpu_surface_scale(const Surface* s) { return s->is_render_target ? s->scale : 1.0f; }

// Targets one texel wide or high are left unscaled: 256x1 stays 256x1 at scale 2.
float gpu_surface_scale_for(u32 width, u32 height, float current) {
  return width == 1 || height == 1 ? 1.0f : current;
}

// Rounds to nearest with a floor of 1: 45 at 0.5 gives 23, and 1 at 0.25 gives 1.
u32 gpu_scale_dim(u32 value, float factor) {
  const u32 v = static_cast<u32>(static_cast<float>(value) * factor + 0.5f);
  return v ? v : 1;
}

u32 gpu_surface_scaled_width(const Surface* s) { return gpu_scale_dim(s->width, gpu_surface_scale(s)); }
u32 gpu_surface_scaled_height(const Surface* s) { return gpu_scale_dim(s->height, gpu_surface_scale(s)); }
u32 gpu_surface_scaled_coord(const Surface* s, u32 value) { return gpu_scale_dim(value, gpu_surface_scale(s)); }

// Counts the halvings down to 1, level 0 included: 1280x720 gives 11.
u32 gpu_mip_count(u32 width, u32 height, u32 depth) {
  u32 m = std::max({width, height, depth});
  u32 n = 1;
  while (m > 1) {
    m >>= 1;
    n++;
  }
  return n;
}

// Works in units of 64 bytes by 8 rows, 512 bytes each. A 100x100 level at 4 bytes per texel with
// bh 4 is 7 units across and 13 down; 13 rounds up to 16, so the size is 16 x 7 x 512 = 57344.
u64 gpu_block_linear_size(u32 width, u32 height, u32 depth, const FormatInfo* format, u32 bh, u32 bd, u32 level,
                          u32* out_bh) {
  // A shift by 32 or more would be undefined, hence the clamp; small levels stop at 1.
  const u64 w = std::max(width >> std::min(level, 31u), 1u);
  const u64 h = std::max(height >> std::min(level, 31u), 1u);
  const u64 d = std::max(depth >> std::min(level, 31u), 1u);
  const u64 bw = std::max<u64>(format->block_width, 1), bhgt = std::max<u64>(format->block_height, 1);
  const u64 across = (w + bw - 1) / bw, down = (h + bhgt - 1) / bhgt;
  const u64 gobs_across = (across * format->block_bytes + 63) / 64;
  const u64 gob_rows = (down + 7) / 8;
  // The block is halved while half of it still holds the level: level 2 of the same surface has 4
  // unit rows, so bh goes from 4 to 2.
  bh = std::min(bh, 31u);
  bd = std::min(bd, 31u);
  while (bh > 0 && gob_rows <= (1ull << (bh - 1))) bh--;
  while (bd > 0 && d <= (1ull << (bd - 1))) bd--;
  if (out_bh) *out_bh = bh;
  const u64 rows = (gob_rows + (1ull << bh) - 1) >> bh << bh;
  const u64 slices = (d + (1ull << bd) - 1) >> bd << bd;
  return rows * gobs_across * slices * 512;
}

u64 gpu_rt_memory_span(const Surface* s) {
  const u64 row_bytes = u64{s->width} * s->format.block_bytes;
  if (!s->block_linear) return row_bytes * s->height;
  return gpu_block_linear_size(static_cast<u32>(std::min<u64>(row_bytes, 0xFFFFFFFFu)), s->height,
                               s->block_height_log2);
}

// Looks at the start of the surface only, so a change beyond the first 4 KiB goes unseen. Both
// paths hash the same number of bytes with the same seed, so their results can be compared.
u64 gpu_memory_fingerprint(u64 address) {
  if (const u8* p = gpu_pointer(address, 4096)) return gpu_hash64(p, 4096, 0);
  u8 bytes[4096];
  gpu_read(address, bytes, sizeof bytes);
  return gpu_hash64(bytes, sizeof bytes, 0);
}

void gpu_surface_table_reset_for_test() {
  for (Surface*& chain : surface_table.chains) {
    while (Surface* s = chain) {
      // The chain head moves on before the record is freed, as its next pointer is gone
      // afterwards. With no GL loaded there is no texture to delete, so only the record is freed.
      chain = s->next;
      if (gl_api.glDeleteTextures) {
        textures_free(s);
      } else {
        std::free(s);
      }
    }
  }
  surface_table.surface_epoch = 1;
  surface_table.frame_counter = 0;
  seed_failures_logged = 0;
}
