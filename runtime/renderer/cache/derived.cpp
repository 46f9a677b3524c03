// Textures derived from render targets: the width rule and the cropped copy.
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/level_ops.h"
#include "renderer/cache/textures.h"

namespace {
u32 crops_logged = 0;
}

// A narrower width still fits when both widths fill the same number of 64-byte columns. At 4 bytes
// a texel a column is 16 texels, so a 1920 wide target (120 columns) accepts 1910 but not 1900
// (119). A wider request is refused, as the target has no texels for it.
i32 gpu_rt_width_compatible(const Surface* s, u32 width) {
  if (width == s->width) return 1;
  if (width > s->width) return 0;
  // Texels in one 64-byte column; 16 when the format has no block size to divide by.
  const u32 t = s->format.block_bytes ? std::max(64u / s->format.block_bytes, 1u) : 16;
  return (s->width + t - 1) / t == (width + t - 1) / t;
}

namespace {

u32 layered_logged = 0;
u32 volumes_logged = 0;
u32 voldbg_logged = 0;
u32 assembled_logged = 0;
u32 laydbg_calls = 0;
u32 mipgen_logged = 0;
// Level copies checked so far; textures_assemble_from_rts stops checking at six.
u32 copy_checks = 0;
// -1 until ABL_LAYDBG has been read, then 0 or 1. Just textures_assemble_3d uses this cached
// value.
i32 laydbg_once = -1;
TexelReader texel_reader = textures_read_texel;

// Takes the owning field by reference, so the base surface holds null afterwards and not a freed
// record.
void free_record(Surface*& d) {
  if (!d) return;
  textures_free(d);
  d = nullptr;
  // Its names may come back for the replacement: no unit memo may keep them.
  textures_reset_units();
}

// A derived record with the base's format; not in any chain.
Surface* new_record(const Surface* base, u64 address, u32 width, u32 height, u32 depth, u32 levels, u32 target) {
  // Zeroed memory: the fields not set below, such as the derived copies and the level stamps,
  // start out null or 0.
  Surface* d = static_cast<Surface*>(std::calloc(1, sizeof(Surface)));
  if (!d) fatal_error("Out of memory for a texture derived from a render target (%ux%u).", width, height);
  d->gpu_address = address;
  d->width = width;
  d->height = height;
  d->depth = depth;
  d->levels = levels;
  d->gl_target = target;
  d->format = base->format;
  d->format_key = base->format_key;
  // The copy follows the base's render scale, while width and height stay in guest texels.
  d->scale = gpu_surface_scale(base);
  d->block_linear = base->block_linear;
  d->block_height_log2 = base->block_height_log2;
  d->is_render_target = 1;
  d->swizzle[0] = GL_RED;
  d->swizzle[1] = GL_GREEN;
  d->swizzle[2] = GL_BLUE;
  d->swizzle[3] = GL_ALPHA;
  // Stands for "not filled yet"; the callers compare it with a write count or a signature and then
  // make the first copy.
  d->source_write_count = ~0u;
  gl_api.glGenTextures(1, &d->gl_texture);
  if (!d->gl_texture) fatal_error("The graphics driver gave no texture name for a %ux%u derived texture.", width, height);
  // The texture stays bound on return: the callers' glTexStorage and glTexParameteri calls rely on
  // that.
  gl_api.glBindTexture(target, d->gl_texture);
  return d;
}

// One FNV-1a step over a whole 32-bit word instead of a byte.
u32 fnv(u32 h, u32 value) { return (h ^ value) * 16777619u; }

// Accepts null and answers false, so a failed gpu_rt_find can be passed straight in. Equal
// internal formats keep the image copies valid.
bool plain_2d_like(const Surface* s, const Surface* base) {
  return s && s->gl_target == GL_TEXTURE_2D && s->format.internal_format == base->format.internal_format;
}

const char* kind_name(u32 target) {
  return target == GL_TEXTURE_CUBE_MAP ? "cubemap" : target == GL_TEXTURE_2D ? "mip chain" : "array";
}

}  // namespace

// Gives a texture of exactly width x height with the top left part of the base, so normalized
// coordinates span that part alone. The copy is kept in base->crop_copy and refilled when the base
// was written. Without image copies the base itself is returned, so the caller must not assume the
// requested size.
Surface* gpu_rt_crop_view(Surface* base, u32 width, u32 height) {
  // Read on every call, so a bug hunt can switch it while the game runs.
  if (!gpu_optional.copy_image_sub_data || std::getenv("ABL_NO_RTCROP")) return base;
  Surface* c = base->crop_copy;
  if (c && (c->width != width || c->height != height)) free_record(base->crop_copy);
  // Read again because free_record cleared the field, while c would still point to the freed
  // record.
  c = base->crop_copy;
  if (!c) {
    c = new_record(base, base->gpu_address, width, height, 1, 1, GL_TEXTURE_2D);
    const GlApi& gl = gl_api;
    // Immutable storage cannot be resized, which is why another crop size needs a new record
    // above.
    gl.glTexStorage2D(GL_TEXTURE_2D, 1, base->format.internal_format,
                      static_cast<GLsizei>(gpu_scale_dim(width, base->scale)),
                      static_cast<GLsizei>(gpu_scale_dim(height, base->scale)));
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    base->crop_copy = c;
    surface_table.surface_epoch++;
    if (crops_logged < 10) {
      crops_logged++;
      log_printf(1, "gpu: %ux%u texture reads the %ux%u render target (%llx): only that region is used\n", width, height,
                 base->width, base->height, static_cast<unsigned long long>(base->gpu_address));
    }
  }
  // Copies once per change of the base: further reads between two writes reuse the texture as it
  // is.
  if (c->source_write_count != base->write_count) {
    gpu_optional.copy_image_sub_data(base->gl_texture, GL_TEXTURE_2D, 0, 0, 0, 0, c->gl_texture, GL_TEXTURE_2D, 0, 0,
                                     0, 0, static_cast<GLsizei>(gpu_scale_dim(width, base->scale)),
                                     static_cast<GLsizei>(gpu_scale_dim(height, base->scale)), 1);
    c->source_write_count = base->write_count;
  }
  c->used_frame = surface_table.frame_counter;
  return c;
}

// Gives a layered or 3D texture with the base's size and format, kept in base->layered_view. It is
// marked as GPU written and nothing is copied from the base here. A change of layer count, kind or
// scaled size replaces it, and its contents go with it.
Surface* gpu_rt_layered_view(Surface* base, u32 layers, i32 is_3d) {
  const u32 target = is_3d ? GL_TEXTURE_3D : GL_TEXTURE_2D_ARRAY;
  const u32 sw = gpu_surface_scaled_width(base), sh = gpu_surface_scaled_height(base);
  Surface*& sib = base->layered_view;
  // In this record pitch and memory_size hold the scaled width and height, so a new render scale
  // is noticed although the guest size is equal.
  if (sib && (sib->depth != layers || sib->gl_target != target || sib->pitch != sw || sib->memory_size != sh)) {
    free_record(sib);
    // The driver may hand the freed texture name out again, so a remembered framebuffer must not
    // pass for one that holds the new texture.
    gpu_surface_fbo_memo_invalidate();
    surface_table.surface_epoch++;
    textures_reset_units();
  }
  if (!sib) {
    sib = new_record(base, base->gpu_address, base->width, base->height, layers, 1, target);
    sib->gpu_written = 1;
    sib->pitch = sw;
    sib->memory_size = sh;
    const GlApi& gl = gl_api;
    gl.glTexStorage3D(target, 1, base->format.internal_format, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh),
                      static_cast<GLsizei>(layers));
    gl.glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
    gl.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    if (layered_logged < 8) {
      layered_logged++;
      log_printf(1, "gpu: %s render target %ux%ux%u at %llx (fmt %x)\n", is_3d ? "3D" : "array", base->width,
                 base->height, layers, static_cast<unsigned long long>(base->gpu_address), base->format_key & 0xffff);
    }
  }
  return sib;
}

// Address of one slice of a block-linear 3D texture, built from 512-byte tiles of 64 bytes by 8
// rows; h and d are the log2 block height in tiles and block depth in slices. Example: 64x64x8 at
// 4 bytes with h=4, d=2 is 4x8 tiles, so h shrinks to 3. Slice 5 is the second slice of the second
// block layer: 1*4*8*4*512 + 1*8*512 = 0x11000 bytes in.
u64 textures_slice_address(u64 address, u32 width, u32 height, u32 depth, const FormatInfo* f, u32 h, u32 d,
                           u32 slice) {
  const u64 bx = (u64{width} + std::max<u32>(f->block_width, 1) - 1) / std::max<u32>(f->block_width, 1);
  const u64 by = (u64{height} + std::max<u32>(f->block_height, 1) - 1) / std::max<u32>(f->block_height, 1);
  const u64 gx = (bx * f->block_bytes + 63) / 64, gy = (by + 7) / 8;
  // Keeps the shift counts below 32, which the 32-bit slice mask at the end needs.
  h = std::min(h, 31u);
  d = std::min(d, 31u);
  while (h > 0 && gy <= (1ull << (h - 1))) h--;
  while (d > 0 && depth <= (1ull << (d - 1))) d--;
  // The height in tiles, rounded up to whole blocks.
  const u64 ry = (gy + (1ull << h) - 1) >> h << h;
  // The first product skips whole layers of blocks, the second the earlier slices inside the first
  // block.
  return address + (u64{slice} >> d) * gx * ry * (1ull << d) * 512 + (slice & ((1u << d) - 1)) * (1ull << h) * 512;
}

// Builds a 3D texture from 2D targets that were rendered at its slice addresses. One slice without
// a target of the same size and format makes it return null, before base->assembled is touched.
// The depth limit of 256 is the size of the slice array below.
Surface* textures_assemble_3d(Surface* base, u64 address, u32 width, u32 height, u32 depth, const FormatInfo* format,
                              u32 bh, u32 bd) {
  if (!gpu_optional.copy_image_sub_data || depth <= 1 || depth > 256 || !base->block_linear) return nullptr;
  if (laydbg_once < 0) laydbg_once = std::getenv("ABL_LAYDBG") ? 1 : 0;
  Surface* slices[256];
  u32 h = 0x811c9dc5u;
  for (u32 z = 0; z < depth; z++) {
    const u64 at = textures_slice_address(address, width, height, depth, format, bh, bd, z);
    Surface* s = gpu_rt_find(at);
    if (!plain_2d_like(s, base) || s->width != width || s->height != height) {
      if (laydbg_once && voldbg_logged < 20) {
        voldbg_logged++;
        log_printf(1, "voldbg %llx %ux%ux%u bh=%u bd=%u z=%u at %llx: %s\n", static_cast<unsigned long long>(address),
                   width, height, depth, bh, bd, z, static_cast<unsigned long long>(at), s ? "different rt" : "no rt");
      }
      return nullptr;
    }
    slices[z] = s;
    // The signature covers write count, slice position and serial, so it changes when a slice is
    // redrawn or another surface takes its place.
    h = fnv(h, s->write_count + 31 * z);
    h = fnv(h, static_cast<u32>(s->serial));
  }
  Surface*& a = base->assembled;
  const u32 sw = gpu_surface_scaled_width(base), sh = gpu_surface_scaled_height(base);
  // The pitch holds the scaled width, so a change of render scale also rebuilds the volume.
  if (a && !(a->gl_target == GL_TEXTURE_3D && a->width == width && a->height == height && a->depth == depth &&
             a->format_key == base->format_key && a->pitch == sw)) {
    free_record(a);
    gpu_surface_fbo_memo_invalidate();
    surface_table.surface_epoch++;
  }
  if (!a) {
    a = new_record(base, address, width, height, depth, 1, GL_TEXTURE_3D);
    a->pitch = sw;
    gl_api.glTexStorage3D(GL_TEXTURE_3D, 1, base->format.internal_format, static_cast<GLsizei>(sw),
                          static_cast<GLsizei>(sh), static_cast<GLsizei>(depth));
    gl_api.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAX_LEVEL, 0);
    surface_table.surface_epoch++;
    textures_reset_units();
    if (volumes_logged < 12) {
      volumes_logged++;
      log_printf(1, "gpu: 3D texture %ux%ux%u (%llx) assembled from its %u GPU-rendered slices\n", width, height, depth,
                 static_cast<unsigned long long>(address), depth);
    }
  }
  // source_write_count holds the signature here, not a write count. One changed slice causes the
  // whole volume to be copied again.
  if (h != a->source_write_count) {
    for (u32 z = 0; z < depth; z++)
      gpu_optional.copy_image_sub_data(slices[z]->gl_texture, GL_TEXTURE_2D, 0, 0, 0, 0, a->gl_texture, GL_TEXTURE_3D,
                                       0, 0, 0, static_cast<GLint>(z), static_cast<GLsizei>(sw),
                                       static_cast<GLsizei>(sh), 1);
    a->source_write_count = h;
    renderer_counters.textures_assembled++;
  }
  a->used_frame = surface_table.frame_counter;
  return a;
}

// Reads one texel as floats through the shared read framebuffer; x and y are in the texture's
// real, scaled texels.
void textures_read_texel(u32 texture, u32 target, i32 level, i32 layer, i32 x, i32 y, float out[4]) {
  const GlApi& gl = gl_api;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  gpu_attach_level(GL_READ_FRAMEBUFFER, texture, target, level, layer);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  gl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_FLOAT, out);
  // Detached again so that the shared framebuffer keeps no hold on the texture.
  gpu_attach_level(GL_READ_FRAMEBUFFER, 0, GL_TEXTURE_2D, 0, 0);
  // GL_FRAMEBUFFER sets both bindings, so reads also go back to the draw framebuffer.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
}

// Builds a mip chain, array or cubemap from 2D targets rendered at the addresses of its levels and
// layers. It finds the sources first, then copies the levels whose stamp changed, generates the
// missing small ones and sets the level range. Null means that not even level 0 was complete; a
// record made by then stays in base->assembled for the next call.
Surface* textures_assemble_from_rts(Surface* base, u64 address, u32 width, u32 height, u32 layers, u32 levels,
                                    u32 target, const FormatInfo* format, u32 format_key, i32 block_linear, u32 bh,
                                    u32 bd) {
  if (!gpu_optional.copy_image_sub_data || levels > 15 || layers < 1 || !block_linear) return nullptr;
  const u32 sw = gpu_surface_scaled_width(base), sh = gpu_surface_scaled_height(base);
  // The scaled size may allow fewer levels than asked for, and the storage cannot hold more than
  // it allows.
  levels = std::max(1u, std::min(levels, gpu_mip_count(sw, sh, 1)));
  // offset[m] is where level m starts in a layer, offset[levels] where the last one ends; 15
  // levels therefore need 16 entries.
  u64 offset[16] = {};
  for (u32 m = 0; m < levels; m++)
    offset[m + 1] = offset[m] + gpu_block_linear_size(width, height, 1, format, bh, bd, m, nullptr);
  u64 layer_size = offset[levels];
  if (layers > 1) {
    // Layers start on whole blocks: with bh=4 the unit is 8192 bytes, so 10000 bytes of levels
    // take 16384. A single layer has nothing after it to align.
    const u64 unit = 512ull << std::min(bh, 31u);
    layer_size = (layer_size + unit - 1) / unit * unit;
  }
  Surface*& a = base->assembled;
  if (a && (a->width != width || a->height != height || a->depth != layers || a->levels != levels ||
            a->gl_target != target || a->format_key != format_key)) {
    free_record(a);
    gpu_surface_fbo_memo_invalidate();
    surface_table.surface_epoch++;
  }
  const GlApi& gl = gl_api;
  if (!a) {
    a = new_record(base, address, width, height, layers, levels, target);
    // The caller's key replaces the base's, as the reuse test above compares with the caller's.
    a->format_key = format_key;
    const GLsizei n = static_cast<GLsizei>(std::min(levels, gpu_mip_count(sw, sh, 1)));
    if (target == GL_TEXTURE_2D || target == GL_TEXTURE_CUBE_MAP)
      gl.glTexStorage2D(target, n, base->format.internal_format, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh));
    else
      gl.glTexStorage3D(target, n, base->format.internal_format, static_cast<GLsizei>(sw), static_cast<GLsizei>(sh),
                        static_cast<GLsizei>(layers));
    gl.glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
    // In this record unchanged_checks holds the GL_TEXTURE_MAX_LEVEL last set, here the 0 from the
    // line above.
    a->unchanged_checks = 0;
    // New storage has undefined contents, and layers left out below would show them. Null data
    // clears to zero; depth and integer formats do not accept this float RGBA clear.
    if (gpu_optional.clear_tex_image && !base->format.is_depth && !base->format.is_integer)
      for (GLsizei m = 0; m < n; m++) gpu_optional.clear_tex_image(a->gl_texture, m, GL_RGBA, GL_FLOAT, nullptr);
    surface_table.surface_epoch++;
    textures_reset_units();
    if (assembled_logged < 6) {
      assembled_logged++;
      log_printf(1, "gpu: %s %ux%u (%u layers, %u mips) assembled from its render targets (%llx)\n", kind_name(target),
                 width, height, layers, levels, static_cast<unsigned long long>(address));
    }
  }
  // Which layers take part: arrays of up to 256 layers may miss some.
  std::vector<u32> taking;
  // For other targets each layer must be present, or the level counts as incomplete.
  const bool filtered = (target == GL_TEXTURE_2D_ARRAY || target == GL_TEXTURE_CUBE_MAP_ARRAY) && layers <= 256;
  for (u32 l = 0; l < layers; l++) {
    // Layer 0 is taken unchecked, so taking is never empty; the level loop below still tests it.
    if (filtered && l > 0) {
      const Surface* s = gpu_rt_find(address + l * layer_size);
      if (!plain_2d_like(s, base) || !gpu_rt_width_compatible(s, width) || s->height != height) continue;
    }
    taking.push_back(l);
  }
  // The highest level every taking layer rendered, and the signature.
  i32 top = -1;
  u32 h = 0x811c9dc5u;
  std::vector<Surface*> sources(size_t{levels} * layers, nullptr);
  for (u32 m = 0; m < levels; m++) {
    const u32 w = std::max(width >> m, 1u), hh = std::max(height >> m, 1u);
    bool all = true;
    for (u32 p : taking) {
      Surface* s = gpu_rt_find(address + p * layer_size + offset[m]);
      bool fits = plain_2d_like(s, base);
      if (fits) {
        const u32 t = s->format.block_bytes ? std::max(64u / s->format.block_bytes, 1u) : 16;
        // Small levels may sit in a larger target, up to just under twice the size. At 4 bytes a
        // texel a 40 wide level (3 columns) accepts a 64 wide target (4 columns), because 64 < 80.
        const bool wide = gpu_rt_width_compatible(s, w) || (m > 0 && w <= s->width && (s->width < 2 * w || t >= s->width));
        const bool high = s->height == hh || (m > 0 && hh <= s->height && s->height < 2 * hh);
        fits = wide && high;
      }
      if (!fits) {
        all = false;
        break;
      }
      // The factors 31 and 977 bring layer and level into the signature, so equal counts at other
      // places give other values.
      h = fnv(h, s->write_count + 31 * p + 977 * m);
      h = fnv(h, static_cast<u32>(s->serial));
      sources[size_t{m} * layers + p] = s;
    }
    if (!all) break;
    top = static_cast<i32>(m);
  }
  if (std::getenv("ABL_LAYDBG") && laydbg_calls < 3) {
    laydbg_calls++;
    log_printf(1, "laydbg gva=%llx lsz=%llx bh=%u levels=%u maxl=%d\n", static_cast<unsigned long long>(address),
               static_cast<unsigned long long>(layer_size), bh, levels, top);
    for (u32 m = 0; m < levels; m++)
      for (u32 p = 0; p < layers; p++) {
        const u64 at = address + p * layer_size + offset[m];
        const Surface* s = gpu_rt_find(at);
        log_printf(1, "  l%u c%u %llx -> %s %ux%u\n", m, p, static_cast<unsigned long long>(at), s ? "rt" : "-",
                   s ? s->width : 0, s ? s->height : 0);
      }
    for (const Surface* chain : surface_table.chains)
      for (const Surface* s = chain; s; s = s->next)
        if (s->is_render_target && s->gpu_address != surface_discarded && s->width <= 64 && s->height <= 64)
          log_printf(1, "  RT %llx %ux%u\n", static_cast<unsigned long long>(s->gpu_address), s->width, s->height);
  }
  if (top < 0) return nullptr;
  // An equal signature means no source changed since the last pass, so copies and mip generation
  // are skipped.
  if (h != a->source_write_count) {
    const u32 slots = layers * levels;
    // One stamp per level and layer tells which copies are current. If the allocation fails the
    // count stays 0 and each pass copies everything.
    if (a->level_stamp_count != slots) {
      std::free(a->level_stamps);
      a->level_stamps = static_cast<u64*>(std::calloc(slots, sizeof(u64)));
      a->level_stamp_count = a->level_stamps ? slots : 0;
    }
    // Depth and integer formats cannot be filtered linearly; they use nearest blits and get no
    // generated mips.
    const bool linear = !base->format.is_depth && !base->format.is_integer;
    // Taken before the copies, since the field receives the new signature at the end.
    const bool first_pass = a->source_write_count == ~0u;
    const auto copy_pass = [&] {
      for (u32 m = 0; m <= static_cast<u32>(top); m++)
        for (u32 p : taking) {
          Surface* s = sources[size_t{m} * layers + p];
          // Joins write count and serial, so a redraw or another surface changes it. A zeroed slot
          // asks for a copy.
          const u64 stamp = (u64{s->write_count} << 40) ^ s->serial ^ 1;
          u64* slot = a->level_stamp_count ? &a->level_stamps[m * layers + p] : nullptr;
          if (slot && *slot == stamp) continue;
          if (slot) *slot = stamp;
          const i32 dw = static_cast<i32>(std::max(sw >> m, 1u)), dh = static_cast<i32>(std::max(sh >> m, 1u));
          // A plain copy cannot resize, so a source at another scale is blitted. The source area
          // is the level's size in the source's scale, as the target may be larger than the level.
          if (gpu_surface_scale(s) != a->scale) {
            gpu_blit_level(s->gl_texture, GL_TEXTURE_2D, 0, 0,
                           static_cast<i32>(gpu_surface_scaled_coord(s, std::max(width >> m, 1u))),
                           static_cast<i32>(gpu_surface_scaled_coord(s, std::max(height >> m, 1u))), a->gl_texture,
                           target, static_cast<i32>(m), static_cast<i32>(p), dw, dh, linear ? GL_LINEAR : GL_NEAREST);
          } else {
            // Limited to the texels that the source really has.
            gpu_copy_level(s->gl_texture, a->gl_texture, target, static_cast<i32>(m), static_cast<i32>(p),
                           std::min(dw, static_cast<i32>(gpu_surface_scaled_width(s))),
                           std::min(dh, static_cast<i32>(gpu_surface_scaled_height(s))), linear);
          }
        }
    };
    copy_pass();
    // Once per run a few level copies are checked against their source:
    // some drivers copy mip levels wrongly, blits then stand in.
    Surface* level1 = top >= 1 ? sources[size_t{1} * layers + taking[0]] : nullptr;
    // Sources at another scale are left out: their texels were resampled and need not match.
    if (first_pass && !level_copy_by_blit && linear && level1 && copy_checks < 6 &&
        gpu_surface_scale(level1) == a->scale) {
      copy_checks++;
      // The middle of the area that both textures cover.
      const i32 x = static_cast<i32>(std::min(sw >> 1, gpu_surface_scaled_width(level1)) / 2);
      const i32 y = static_cast<i32>(std::min(sh >> 1, gpu_surface_scaled_height(level1)) / 2);
      if (std::min(sw >> 1, gpu_surface_scaled_width(level1)) && std::min(sh >> 1, gpu_surface_scaled_height(level1))) {
        float source[4], copy[4];
        texel_reader(level1->gl_texture, GL_TEXTURE_2D, 0, 0, x, y, source);
        texel_reader(a->gl_texture, target, 1, static_cast<i32>(taking[0]), x, y, copy);
        bool agree = true;
        // Allows 2% of the value plus 0.02: a source of 1.0 may differ by 0.04, a source of 0 by
        // 0.02.
        for (int c = 0; c < 4; c++) agree &= std::fabs(source[c] - copy[c]) <= std::fabs(source[c]) * 0.02f + 0.02f;
        if (!agree) {
          level_copy_by_blit = 1;
          log_printf(1, "gpu: mip level copy check failed in game (%.3f %.3f %.3f -> %.3f %.3f %.3f): copies switched to blits\n",
                     source[0], source[1], source[2], copy[0], copy[1], copy[2]);
          // The first pass stamped these levels as current; without the reset the second pass
          // would skip them.
          if (a->level_stamp_count) std::memset(a->level_stamps, 0, sizeof(u64) * a->level_stamp_count);
          copy_pass();
        }
      }
    }
    u32 max_level = static_cast<u32>(top);
    // Fills the levels after top from it, so sampling far away does not stop at the last rendered
    // one.
    if (static_cast<u32>(top) < levels - 1 && !std::getenv("ABL_NO_CUBE_MIPGEN") && linear) {
      gpu_generate_mips(a->gl_texture, target, top, static_cast<i32>(levels), static_cast<i32>(layers),
                        static_cast<i32>(sw), static_cast<i32>(sh));
      max_level = levels - 1;
      // These levels now hold generated texels. Cleared stamps make a later pass copy the rendered
      // ones again once their targets are back.
      for (u32 m = static_cast<u32>(top) + 1; m < levels && a->level_stamp_count; m++)
        for (u32 p = 0; p < layers; p++) a->level_stamps[m * layers + p] = 0;
      textures_reset_units();
      if (mipgen_logged < 8) {
        mipgen_logged++;
        log_printf(1, "gpu: %s %ux%u at %llx: %d of %u mips rendered by the game, the rest generated\n",
                   kind_name(target), width, height, static_cast<unsigned long long>(address), top + 1, levels);
      }
    }
    // Sampling must not reach levels that were neither copied nor generated; the parameter is set
    // just when the limit moves.
    if (max_level != a->unchanged_checks) {
      gl.glBindTexture(target, a->gl_texture);
      gl.glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(max_level));
      a->unchanged_checks = max_level;
      textures_reset_units();
    }
    a->source_write_count = h;
    renderer_counters.textures_assembled++;
  }
  a->used_frame = base->used_frame = surface_table.frame_counter;
  return a;
}

// Null puts the normal reader back.
void textures_set_texel_reader_for_test(TexelReader reader) {
  texel_reader = reader ? reader : textures_read_texel;
}

// Starts the log limits and the copy checks over; level_copy_by_blit keeps its value.
void textures_derived_reset_for_test() {
  crops_logged = layered_logged = volumes_logged = voldbg_logged = assembled_logged = 0;
  laydbg_calls = mipgen_logged = copy_checks = 0;
  laydbg_once = -1;
}
