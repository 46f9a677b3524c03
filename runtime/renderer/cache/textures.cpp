/*
 * Finds the GL texture that a guest texture header should sample. The header is decoded, then the
 * live render target at its address is tried, whole, cropped or assembled with others, and failing
 * that a texture read from guest memory is used. Textures from memory are hashed again at growing
 * intervals and uploaded again when the hash differs. Eviction walks a part of the surface and
 * buffer chains per call, frees what has gone unused, and clears the memos that could still name
 * it. Surface ages are counted in frames and buffer ages in submits, with a ring of past submit
 * numbers to convert between them.
 */
#include "renderer/cache/textures.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/upload.h"

namespace {

TextureCacheHooks hooks = {};

// The per-frame budget of full hashes, in bytes, and the frame it is for.
constexpr i64 hash_budget_per_frame = 0x1800000;
i64 hash_budget = 0;
u32 hash_budget_frame = ~0u;
bool hash_budget_set = false;

u32 surface_cursor = 0;
u32 buffer_cursor = 0;
// The submit number at each of the last 1024 frames, by frame number modulo 1024.
u32 submit_ring[1024] = {};
u64 buffer_budget = 0;  // computed on first use

u32 drops_logged = 0;
u32 inside_logged = 0;
u32 sea_logged = 0;
u32 budget_logged = 0;

i32 no_rt_trust = -1;
i32 no_rt_mips = -1;
i32 no_lut16 = -1;
i32 no_sample_check = -1;
i32 no_sea_fix = -1;

// Reads the environment once, while the cached value is -1. Only presence counts, so a variable
// set to 0 switches its flag on too.
i32 env_flag(i32& cached, const char* name) {
  if (cached < 0) cached = std::getenv(name) ? 1 : 0;
  return cached;
}

u32 frame_now() { return surface_table.frame_counter; }

// Takes the name by reference and zeroes it, so a second call on the same field does nothing.
void delete_texture(u32& name) {
  if (name) gl_api.glDeleteTextures(1, &name);
  name = 0;
}

// Derived records own nothing further of their own kind.
void free_derived(Surface* d) {
  if (d) textures_free(d);
}

// The render targets whose range contains a texture read from memory, at
// log level 2: usually a texture that should have been a derived one.
void diagnose_falls_inside(const TicInfo& t, u32 word0) {
  // The search walks the whole table, so it is limited by log level and to 24 lines in all.
  if (log_level() < 2 || inside_logged >= 24) return;
  for (Surface* chain : surface_table.chains) {
    for (Surface* s = chain; s; s = s->next) {
      if (!s->is_render_target || s->gpu_address == surface_discarded) continue;
      // An estimate at guest size without block padding; a format with no texel size counts as 4
      // bytes.
      const u64 bytes = u64{s->width} * s->height * (s->format.block_bytes ? s->format.block_bytes : 4);
      if (t.address < s->gpu_address || t.address >= s->gpu_address + bytes) continue;
      inside_logged++;
      log_printf(2, "gpu: texture %ux%u fmt %x at %llx falls inside render target %llx %ux%u (+%llx)%s: read from memory\n",
                 t.width, t.height, word0 & 0x7f, static_cast<unsigned long long>(t.address),
                 static_cast<unsigned long long>(s->gpu_address), s->width, s->height,
                 static_cast<unsigned long long>(t.address - s->gpu_address),
                 t.address == s->gpu_address ? " and is larger than it" : "");
      break;  // one line per chain
    }
    if (inside_logged >= 24) return;
  }
}

// Step 1 of the render-target path: a target whose memory changed since it
// was drawn (or, without trust, whose fingerprint differs) is dropped.
Surface* drop_check(Surface* rt, const TicInfo& t) {
  // One check per target and frame: later lookups in the frame take the first answer.
  if (rt->checked_frame == frame_now()) return rt;
  rt->checked_frame = frame_now();
  // A target the GPU has written is ahead of memory, so a different fingerprint would not mean
  // that its picture is old.
  if (!env_flag(no_rt_trust, "ABL_NO_RT_TRUST") && rt->gpu_written) return rt;
  if (gpu_memory_fingerprint(rt->gpu_address) == rt->content_hash) return rt;
  if (drops_logged < 8) {
    drops_logged++;
    log_printf(1, "gpu: rt %llx %ux%u (format %x) dropped, its memory changed; a %ux%u texture (format %x) reads that memory now\n",
               static_cast<unsigned long long>(rt->gpu_address), rt->width, rt->height, rt->format_key & 0xffff,
               t.width, t.height, t.format_key & 0x7ffff);
  }
  // Kept so that gpu_rt_get can re-adopt the target if the guest draws to it again.
  rt->former_address = rt->gpu_address;
  rt->gpu_address = surface_discarded;
  surface_table.surface_epoch++;
  return nullptr;
}

// Tries the special shapes first and the target itself last. Null sends the caller on to
// from_memory.
Surface* from_render_target(Surface* rt, const TicInfo& t) {
  rt = drop_check(rt, t);
  if (!rt) return nullptr;
  // A layered view serves a 3D or array texture of the same width and height, provided it has at
  // least as many layers as are asked for.
  if (Surface* sib = rt->layered_view) {
    const bool kind = (t.type == 2 && sib->gl_target == GL_TEXTURE_3D) ||
                      ((t.type == 1 || t.type == 5) && sib->gl_target == GL_TEXTURE_2D_ARRAY);
    if (rt->width == t.width && rt->height == t.height && sib->depth >= t.depth && kind) {
      sib->used_frame = frame_now();
      return sib;
    }
  }
  // Compressed and CPU-decoded formats need the bytes in memory, so only the layered view above
  // can serve them from a target.
  const bool plain = !t.format.compressed && !t.format.astc_on_cpu;
  // A 3D texture of several slices never reads one target directly.
  if (t.type == 2 && t.depth > 1) {
    if (!plain) return nullptr;
    return textures_assemble_3d(rt, t.address, t.width, t.height, t.depth, &t.format, t.block_height_log2,
                                t.block_depth_log2);
  }
  const bool single_2d = plain && rt->gl_target == GL_TEXTURE_2D;
  if (single_2d && gpu_rt_width_compatible(rt, t.width) && rt->height == t.height &&
      (t.type == 3 || t.type == 8 || (t.type == 5 && t.depth >= 2))) {
    const u32 target = t.type == 3 ? GL_TEXTURE_CUBE_MAP : t.type == 8 ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_2D_ARRAY;
    // A failed assembly is not final: the tests below still run.
    if (Surface* a = textures_assemble_from_rts(rt, t.address, t.width, t.height, t.depth, t.levels, target, &t.format,
                                                t.format_key, t.block_linear, t.block_height_log2, t.block_depth_log2))
      return a;
  }
  // A mipmapped texture over a colour target of exactly its size may have its levels in other
  // render targets, so they are gathered first. If that fails, the target alone is returned
  // further down.
  if (single_2d && t.type == 1 && t.levels > 1 && t.depth == 1 && rt->width == t.width && rt->height == t.height &&
      !rt->format.is_depth && !textures_no_rt_mips()) {
    if (Surface* a = textures_assemble_from_rts(rt, t.address, t.width, t.height, 1, t.levels, GL_TEXTURE_2D, &t.format,
                                                t.format_key, t.block_linear, t.block_height_log2, t.block_depth_log2))
      return a;
  }
  // A larger target is cropped, so a 1920x1088 target read as 1920x1080 gives a view of 1080 rows.
  // A smaller one cannot fill the texture and is refused.
  if (plain && rt->width >= t.width && rt->height >= t.height) {
    rt->used_frame = frame_now();
    if (rt->width == t.width && rt->height == t.height) return rt;
    return gpu_rt_crop_view(rt, t.width, t.height);
  }
  return nullptr;
}

// Checks a texture against guest memory and uploads it again if it changed. Large textures that
// have long been steady get a cheap sample hash; the others get a full hash, charged to a budget
// that is renewed when the frame number changes.
void revalidate(Surface* s) {
  const u32 frame = frame_now();
  if (!hash_budget_set || hash_budget_frame != frame) {
    hash_budget = hash_budget_per_frame;
    hash_budget_frame = frame;
    hash_budget_set = true;
  }
  // Address bits stagger the next check, so textures loaded together are not all hashed in the
  // same frame.
  const u64 spread = (s->gpu_address >> 9);
  // A sample can miss a change, so it counts only for 120 frames after the full hash it was taken
  // with. Then the full hash runs again.
  if (!env_flag(no_sample_check, "ABL_NO_SAMPLE_CHECK") && s->unchanged_checks >= 40 && s->memory_size >= 0x4000 &&
      static_cast<i32>(frame - static_cast<u32>(s->sampled_frame)) < 120) {
    s->checked_frame = frame;
    if (gpu_memory_sample_hash(s->gpu_address, s->memory_size) == s->sampled_hash) {
      s->next_check_frame = static_cast<i32>(frame + 20 + (spread & 7));
      return;
    }
    // Starting the count over also gets past the budget test below, so the full hash follows in
    // this same call.
    s->unchanged_checks = 0;
  }
  // Textures with fewer than 4 unchanged checks are hashed even on a spent budget. The others keep
  // their last upload for now, and checked_frame is left alone so they stay due.
  if (hash_budget <= 0 && s->unchanged_checks >= 4) return;  // a later lookup tries again
  s->checked_frame = frame;
  // Above 64 KiB only half the size is charged: 1 MiB costs 512 KiB of the 24 MiB budget. The
  // charge comes after the test, so the budget can go below zero.
  hash_budget -= static_cast<i64>(s->memory_size > 0x10000 ? s->memory_size / 2 : s->memory_size);
  renderer_counters.texture_bytes_checked += s->memory_size;
  const u64 hash = textures_content_hash(s->gpu_address, s->memory_size);
  if (hash != s->content_hash) {
    s->content_hash = hash;
    textures_upload(s);
    s->unchanged_checks = 0;
  } else if (s->unchanged_checks < 100000) {
    s->unchanged_checks++;
  }
  // Taken from 39 on, so that a sample hash is ready when a count of 40 opens the short path, and
  // renewed by each later full hash.
  if (s->unchanged_checks >= 39 && s->memory_size >= 0x4000) {
    s->sampled_hash = gpu_memory_sample_hash(s->gpu_address, s->memory_size);
    s->sampled_frame = static_cast<i32>(frame);
  }
  // The wait grows with the count: at frame 100, 12 unchanged checks and a spread of 2 give a next
  // check at frame 122.
  const u32 delay = s->unchanged_checks < 4 ? 4 : s->unchanged_checks < 12 ? 8 : 20;
  s->next_check_frame = static_cast<i32>(frame + delay + (spread & 3));
}

Surface* from_memory(const TicInfo& tic, u32 word0) {
  TicInfo t = tic;
  u32 target = textures_gl_target(t.type, t.depth);
  if (target == GL_TEXTURE_3D && t.format.internal_format == GL_R11F_G11F_B10F && !t.format.compressed &&
      !t.format.conversion && !textures_no_lut16()) {
    // Colour look-up tables: the upload converts to half floats.
    t.format.internal_format = GL_RGBA16F;
    t.format.gl_format = GL_RGBA;
    t.format.gl_type = GL_HALF_FLOAT;
    t.format.conversion = 20;
  }
  if (target == GL_TEXTURE_CUBE_MAP && t.depth != 6) target = GL_TEXTURE_2D_ARRAY;
  if (t.format.astc_on_cpu) t.levels = 1;
  // The same address read in another size, format or target gets a record of its own, so several
  // can be live in one chain.
  for (Surface* s = surface_table.chains[gpu_surface_bucket(t.address)]; s; s = s->next) {
    if (s->is_render_target || s->gpu_address != t.address || s->width != t.width || s->height != t.height ||
        s->depth != t.depth || s->format_key != t.format_key || s->gl_target != target)
      continue;
    s->used_frame = frame_now();
    // The difference is taken as signed, so the comparison also holds when the frame counter
    // wraps. The record is updated in place and stays the right answer either way.
    if (s->checked_frame != frame_now() && static_cast<i32>(frame_now() - static_cast<u32>(s->next_check_frame)) >= 0)
      revalidate(s);
    return s;
  }
  diagnose_falls_inside(t, word0);
  Surface* s = gpu_surface_create(t.address, t.width, t.height, t.depth, t.levels, target, &t.format, t.format_key,
                                  t.block_linear, t.block_height_log2, t.block_depth_log2, t.pitch, 0);
  s->memory_size = textures_memory_size(s);
  // Hashed before the upload: if memory changes in between, the next check sees a difference and
  // uploads again. The other order would take the new bytes as already uploaded.
  s->content_hash = textures_content_hash(s->gpu_address, s->memory_size);
  s->checked_frame = s->used_frame = frame_now();
  // Due at once, so the first lookup in a later frame checks it and the growing waits start from
  // there.
  s->next_check_frame = static_cast<i32>(frame_now());
  textures_upload(s);
  return s;
}

// Visits 64 chains per call from where the last call stopped, so all 4096 take 64 calls.
void evict_surfaces() {
  i32 evicted = 0;
  const u32 frame = frame_now();
  for (u32 n = 0; n < 64; n++) {
    Surface** link = &surface_table.chains[surface_cursor];
    surface_cursor = (surface_cursor + 1) % surface_chain_count;
    while (Surface* s = *link) {
      const u32 age = frame - s->used_frame;
      // A live render target is never aged out, as its picture may exist only on the GPU. A
      // discarded one goes after 300 frames; a texture can be read from memory again and goes
      // after 2400.
      const bool stale = s->is_render_target ? (s->gpu_address == surface_discarded && age > 300) : age > 2400;
      if (stale && !(hooks.is_bound_target && hooks.is_bound_target(s))) {
        *link = s->next;
        textures_free(s);
        renderer_counters.surfaces_evicted++;
        evicted++;
      } else {
        // The link moves on only past a kept record. After a removal it already points at the next
        // one.
        link = &s->next;
      }
    }
  }
  if (!evicted) return;
  // Freed texture names and record addresses can both come back for something else, so everything
  // that remembers them is cleared and the epoch raised.
  textures_reset_units();
  gpu_surface_fbo_memo_invalidate();
  textures_forget_lookups();
  surface_table.surface_epoch++;
}

// Gives 0 until more than `frames` frames have passed, which callers take as no limit. The
// distance must stay below 1024, or the ring entry has been overwritten.
u32 ring_ago(u32 frames) {
  return frame_now() > frames ? submit_ring[(frame_now() - frames) & 1023] : 0;
}

void evict_buffers() {
  const u32 submit = gpu_buffer_cache_submit_now();
  submit_ring[frame_now() & 1023] = submit;
  if (!buffer_budget) {
    const char* text = std::getenv("ABL_VB_BUDGET_MB");
    const u64 mb = text ? std::strtoull(text, nullptr, 10) : 1536;
    // Never below 64 MiB: a setting of 10, or text that is not a number, gives 64.
    buffer_budget = std::max<u64>(mb << 20, 64ull << 20);
  }
  const bool over = renderer_counters.buffer_bytes > buffer_budget;
  const u32 s600 = ring_ago(600), s8 = ring_ago(8), s30 = ring_ago(30);
  i32 evicted = 0;
  // Over budget every chain is visited in one call, otherwise 512 from where the last call
  // stopped.
  for (u32 n = 0, chains = over ? buffer_chain_count : 512; n < chains; n++) {
    BufferCacheEntry** link = &gpu_buffer_chains[buffer_cursor];
    buffer_cursor = (buffer_cursor + 1) % buffer_chain_count;
    while (BufferCacheEntry* e = *link) {
      const u32 u = e->used_submit;
      // What the current submit used always stays. Otherwise an entry goes when it is over 4800
      // submits old, unused for 600 frames, used in at most one submit and idle for 8 frames, or
      // idle for 30 while over budget. Signed differences allow for wrapping: last used at 480
      // with s8 at 500 gives -20, so idle.
      const bool old = u != submit && (submit - u > 4800 || (s600 && static_cast<i32>(u - s600) < 0) ||
                                       (e->submits_used <= 1 && s8 && static_cast<i32>(u - s8) < 0) ||
                                       (over && s30 && static_cast<i32>(u - s30) < 0));
      if (!old) {
        link = &e->next;
        continue;
      }
      *link = e->next;
      gl_api.glDeleteBuffers(1, &e->gl_buffer);
      renderer_counters.buffer_bytes -= e->size;
      renderer_counters.buffer_count--;
      renderer_counters.buffers_evicted++;
      std::free(e);
      evicted++;
    }
  }
  if (over && budget_logged < 3) {
    budget_logged++;
    log_printf(1, "gpu: buffer cache over %llu MB, dropping what wasn't used in the last 30 frames\n",
               static_cast<unsigned long long>(buffer_budget >> 20));
  }
  // The vertex attribute state may still name a deleted buffer.
  if (evicted && hooks.vertex_attrib_reset) hooks.vertex_attrib_reset();
}

}  // namespace

void textures_set_cache_hooks(const TextureCacheHooks& h) { hooks = h; }

void textures_reset_units() {
  if (hooks.reset_units) hooks.reset_units();
}

// Types 1 and 7 become arrays from a depth of 2. Types 0 and 4 have no 1D target here: they are 2D
// textures one row high, as textures_tic_decode sets their height to 1.
u32 textures_gl_target(u32 type, u32 depth) {
  switch (type) {
    case 1:
    case 7: return depth < 2 ? GL_TEXTURE_2D : GL_TEXTURE_2D_ARRAY;
    case 2: return GL_TEXTURE_3D;
    case 3: return GL_TEXTURE_CUBE_MAP;
    case 4:
    case 5: return GL_TEXTURE_2D_ARRAY;
    case 8: return GL_TEXTURE_CUBE_MAP_ARRAY;
    default: return GL_TEXTURE_2D;
  }
}

// Nonzero only for a header within the cache's limits. The output is written either way, so a
// caller must test the result before using it.
i32 textures_tic_decode(const TicEntry* tic, TicInfo* out) {
  const u32* w = tic->words;
  TicInfo t = {};
  t.address = u64{w[2] & 0xFFFF} << 32 | w[1];
  const u32 version = (w[2] >> 21) & 7;
  t.block_linear = version == 3 || version == 4;
  if (t.block_linear) {
    t.block_height_log2 = (w[3] >> 3) & 7;
    t.block_depth_log2 = (w[3] >> 6) & 7;
  } else {
    t.pitch = (w[3] & 0xFFFF) * 32;
  }
  // Sizes are stored less one: a field of 1279 means 1280.
  t.width = (w[4] & 0xFFFF) + 1;
  t.srgb = static_cast<i32>((w[4] >> 22) & 1);
  t.type = (w[4] >> 23) & 0xF;
  t.height = (w[5] & 0xFFFF) + 1;
  t.depth = ((w[5] >> 16) & 0x3FFF) + 1;
  if (t.type == 0 || t.type == 4) t.height = 1;
  if (t.type == 3) t.depth = 6;
  // The field counts cubes and the cache counts faces: 2 cubes become 12.
  if (t.type == 8) t.depth *= 6;
  // Capped at what the size can have, so a 64x64 header that asks for 10 levels gets 7. Depth
  // counts only for 3D, since array layers do not shrink.
  t.levels = std::min((w[3] >> 28) + 1, gpu_mip_count(t.width, t.height, t.type == 2 ? t.depth : 1));
  textures_format_from_tic(&t.format, w[0], t.srgb);
  // The sRGB bit is part of the key, so the same texels read with and without it are two records.
  t.format_key = (w[0] & 0x7FFFF) | static_cast<u32>(t.srgb) << 31;
  *out = t;
  if (!t.format.block_bytes || !t.address || t.width > textures_max_size || t.height > textures_max_size ||
      t.depth > textures_max_depth || t.levels > textures_max_levels)
    return 0;
  if (!t.block_linear) {
    const u32 bw = std::max<u32>(t.format.block_width, 1);
    // At least one full row of blocks: a width of 100 at 4 bytes with a pitch field of 0 gives
    // 400.
    out->pitch = std::max(t.pitch, (t.width + bw - 1) / bw * t.format.block_bytes);
  }
  const u64 estimate = u64{t.width} * t.height * t.depth * (t.format.compressed ? 1 : t.format.block_bytes);
  return estimate <= textures_max_bytes;
}

// Null only for a header the decoder refuses. A target that cannot serve the texture leads to a
// read from memory.
Surface* textures_get_for_tic(const TicEntry* tic) {
  TicInfo t;
  if (!textures_tic_decode(tic, &t)) return nullptr;
  if (Surface* rt = gpu_rt_find(t.address))
    if (Surface* s = from_render_target(rt, t)) return s;
  return from_memory(t, tic->words[0]);
}

u64 textures_memory_size(const Surface* s) {
  const bool is_3d = s->gl_target == GL_TEXTURE_3D;
  u64 sum = 0;
  if (s->block_linear) {
    for (u32 level = 0; level < s->levels; level++)
      sum += gpu_block_linear_size(s->width, s->height, is_3d ? s->depth : 1, &s->format, s->block_height_log2,
                                   s->block_depth_log2, level, nullptr);
  } else {
    const u32 bh = std::max<u32>(s->format.block_height, 1);
    sum = u64{s->pitch} * ((s->height + bh - 1) / bh) * s->levels;
  }
  // Each array layer or cube face has a mip chain of its own, so the sum is repeated per layer.
  // The slices of a 3D texture are already counted within each level.
  return is_3d ? sum : sum * s->depth;
}

u64 textures_content_hash(u64 address, u64 size) {
  // The direct and the sampled hash differ for the same bytes, so a change of mapping counts as
  // changed contents and costs one more upload.
  if (const u8* p = gpu_pointer(address, size)) return gpu_hash64(p, size, 1);
  u64 h = 0x14650fb0739d0383ull;
  // Without one mapped span only the first 64 bytes of each 4 KiB are read: a size of 10000 reads
  // at 0, 4096 and 8192. Changes elsewhere in a page go unseen.
  for (u64 offset = 0; offset < size; offset += 4096) {
    u8 bytes[64] = {};
    gpu_read(address + offset, bytes, std::min<u64>(64, size - offset));
    for (int i = 0; i < 8; i++) {
      u64 word;
      std::memcpy(&word, bytes + i * 8, 8);
      h = (h ^ word) * 0x100000001b3ull;
    }
  }
  return h;
}

i32 textures_no_rt_mips() { return env_flag(no_rt_mips, "ABL_NO_RT_MIPS"); }
i32 textures_no_lut16() { return env_flag(no_lut16, "ABL_NO_LUT16"); }

// Gives an all-zero square heightmap a level of 0.5 in every mip level. Returns 1 if it filled the
// texture and 0 if it left it alone, also when there is no memory for the fill.
i32 textures_sea_fix(Surface* s) {
  if (env_flag(no_sea_fix, "ABL_NO_SEA_FIX") || s->is_render_target || (s->format_key & 0x7FFFF) != 0x7ff9b ||
      s->gl_target != GL_TEXTURE_2D || s->levels < 6 || s->width != s->height || s->width < 256 ||
      (s->width & (s->width - 1)) || !s->memory_size)
    return 0;
  const u8* p = gpu_pointer(s->gpu_address, s->memory_size);
  if (!p) return 0;
  // The first nonzero word ends the scan, so a map with real heights usually costs little.
  for (u64 i = 0; i < s->memory_size / 8; i++) {
    u64 word;
    std::memcpy(&word, p + i * 8, 8);
    if (word) return 0;
  }
  std::vector<u16> fill;
  try {
    // 0x3800 is 0.5 as a half float. One buffer of level 0's size serves all the smaller levels
    // too.
    fill.assign(size_t{s->width} * s->height, 0x3800);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const GlApi& gl = gl_api;
  gl.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  for (u32 i = 0; i < s->levels; i++)
    gl.glTexSubImage2D(GL_TEXTURE_2D, static_cast<GLint>(i), 0, 0, static_cast<GLsizei>(std::max(s->width >> i, 1u)),
                       static_cast<GLsizei>(std::max(s->height >> i, 1u)), GL_RED, GL_HALF_FLOAT, fill.data());
  textures_reset_units();
  if (sea_logged < 8) {
    sea_logged++;
    log_printf(1, "gpu: R16F heightmap %ux%u at %llx is all zero: filled with neutral height 0.5 (sea workaround, ABL_NO_SEA_FIX=1 disables)\n",
               s->width, s->height, static_cast<unsigned long long>(s->gpu_address));
  }
  return 1;
}

// Does not unlink the record, so the caller must take it off its chain first. The hook runs before
// anything is deleted, while the record can still be read.
void textures_free(Surface* s) {
  if (hooks.surface_freed) hooks.surface_freed(s);
  delete_texture(s->gl_texture);
  textures_drop_derived(s);
  free_derived(s->layered_view);
  std::free(s->level_stamps);
  std::free(s->draw_history);
  std::free(s);
}

// Also works on a surface that lives on: each pointer or name is cleared once freed. The layered
// view is kept, as only textures_free releases it.
void textures_drop_derived(Surface* s) {
  delete_texture(s->depth_copy);
  s->depth_copy_state = 0;
  free_derived(s->crop_copy);
  s->crop_copy = nullptr;
  free_derived(s->assembled);
  s->assembled = nullptr;
  delete_texture(s->view_texture);
}

void textures_forget_lookups() {
  if (hooks.lookup_memo_clear) hooks.lookup_memo_clear();
}

void gpu_cache_evict() {
  // Nothing is freed during a recording. Ages keep growing meanwhile, so later calls catch up.
  if (hooks.trace_recording && hooks.trace_recording()) return;
  evict_surfaces();
  evict_buffers();
}

void textures_cache_reset_for_test() {
  hash_budget = 0;
  // Enough to renew the budget at the next check, whatever frame it was last set for.
  hash_budget_set = false;
  surface_cursor = buffer_cursor = 0;
  std::memset(submit_ring, 0, sizeof submit_ring);
  buffer_budget = 0;
  drops_logged = inside_logged = sea_logged = budget_logged = 0;
  no_rt_trust = no_rt_mips = no_lut16 = no_sample_check = no_sea_fix = -1;
}
