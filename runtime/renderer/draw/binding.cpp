// Binding a stage's textures and samplers onto its block of units, the
// fragment program's images, and multi-bind.
#include "renderer/draw/binding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/samplers.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/views.h"
#include "renderer/draw/binding_state.h"
#include "renderer/draw/constbuf.h"
#include "renderer/glq/glq.h"
#include "shaders/cache.h"

GpuMultiBindApi gpu_multibind_api = {};

namespace {

constexpr u32 unit_blocks = 3;
constexpr u32 slots_per_block = 32;

// What one block of 32 units last received through multi-bind. Entries from count up are zero,
// since the arrays copied in start zeroed; valid 0 makes the next bind send everything.
struct UnitMemo {
  i32 valid;
  u32 count;
  u32 textures[slots_per_block];
  u32 samplers[slots_per_block];
};
UnitMemo unit_memos[unit_blocks];
// Doubles as the multi-bind switch: gpu_multibind_on only tests whether it is 0 or more.
i32 scratch_unit = -1;
i32 texture_bound = 0;

// Both switches hold -1 until first asked for, then 0 or 1 for the rest of the run, so a later
// change of the environment goes unnoticed.
i32 no_lod_rt = -1;
i32 old_rt_swizzle = -1;

u32 pinned_logged = 0;
u32 mismatch_logged = 0;
u32 images_logged = 0;
u64 volume_addresses[16];
u32 volume_address_count = 0;
u64 reported_slots[12];
u32 reported_count = 0;

constexpr u32 identity_swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};

// Pool addresses take two consecutive registers, the high word first.
u64 reg64(const u32* r, u32 high) { return u64{r[high]} << 32 | r[high + 1]; }

// A render target with mips whose sampler is pinned to one whole level that
// the game rendered as a target of its own: that target, the LOD range
// cleared. Drivers sample the assembled chain's level otherwise, which holds
// a copy from before the level was drawn.
void pin_level(Surface*& tex, const ShaderTextureSlot& slot, u32 tsc[8]) {
  if (gpu_no_lod_rt() || !tex || !tex->is_render_target || tex->gl_target != GL_TEXTURE_2D || tex->levels <= 1 ||
      slot.dimension > 1 || slot.array)
    return;
  // The two LOD limits are 12-bit fields with 8 fraction bits: 0x200 in both pins level 2, while
  // 0x280 lies between two levels and keeps the chain. Level 0 is left out because the texture
  // itself already starts there.
  const u32 low = tsc[2] & 0xFFF, high = (tsc[2] >> 12) & 0xFFF;
  if (low != high || !low || (low & 0xFF)) return;
  const u32 level = low >> 8;
  if (level >= tex->levels) return;
  // The levels follow one another in guest memory, so level 2 starts at the base plus the sizes of
  // levels 0 and 1. The bound on level above keeps this walk inside the chain.
  u64 address = tex->gpu_address;
  for (u32 j = 0; j < level; j++)
    address += gpu_block_linear_size(tex->width, tex->height, 1, &tex->format, tex->block_height_log2, 0, j, nullptr);
  Surface* rt = gpu_rt_find(address);
  // An address match alone does not prove that the target is this level. Format and height must
  // agree too, and the width must at least be compatible; a target of another width is then read
  // through a cropped view.
  const u32 width = std::max(tex->width >> level, 1u), height = std::max(tex->height >> level, 1u);
  if (!rt || rt == tex || rt->gl_target != GL_TEXTURE_2D || rt->format.internal_format != tex->format.internal_format ||
      !gpu_rt_width_compatible(rt, width) || rt->height != height)
    return;
  // The target was found by address and not through textures_lookup, so its use in this frame is
  // recorded here.
  rt->used_frame = surface_table.frame_counter;
  if (!pinned_logged) {
    pinned_logged = 1;
    log_printf(1, "gpu: mip %u of %ux%u read from its own render target (sampler pinned to that level)\n", level,
               tex->width, tex->height);
  }
  tex = rt->width != width ? gpu_rt_crop_view(rt, width, height) : rt;
  // Clears both LOD limits in the caller's copy of the sampler header, from which the sampler is
  // made afterwards. The old limits number levels of the chain, whereas the replacement holds the
  // wanted image in its own level 0.
  tsc[2] &= 0xFF000000u;
}

void log_volume(const Surface* tex) {
  for (u32 i = 0; i < volume_address_count; i++)
    if (volume_addresses[i] == tex->gpu_address) return;
  if (volume_address_count >= 16) return;
  volume_addresses[volume_address_count++] = tex->gpu_address;
  log_printf(1, "gpu: 3D texture %ux%ux%u at %llx %s\n", tex->width, tex->height, tex->depth,
             static_cast<unsigned long long>(tex->gpu_address),
             tex->is_render_target ? "rendered by the GPU (3D render target)" : "read from memory (has data)");
}

// Reads 4096 headers of 32 bytes, 128 KiB of guest memory, which is why report_missing runs it for
// its first report alone. It prints the first four entries in use and counts the rest.
void scan_tic_pool(u64 pool) {
  if (!pool) return;
  i32 nonzero = 0;
  for (u32 i = 0; i < 4096; i++) {
    u32 w[8];
    gpu_read(pool + u64{i} * 32, w, sizeof w);
    if (!(w[1] | w[2] | w[4])) continue;
    if (nonzero++ < 4)
      log_printf(1, "      TIC %x: %08x %08x %08x %08x %08x %08x %08x %08x\n", i, w[0], w[1], w[2], w[3], w[4], w[5],
                 w[6], w[7]);
  }
  log_printf(1, "      %d of the first 4096 TIC entries are non-zero\n", nonzero);
}

void report_missing(const TextureUnitRequest& r, u32 i, u32 handle, const TicEntry& tic) {
  // One line per shader and slot, at most 12 in a run: a slot that stays without a texture comes
  // through here on every bind.
  const u64 id = r.shader_key * 31 + i;
  for (u32 k = 0; k < reported_count; k++)
    if (reported_slots[k] == id) return;
  if (reported_count >= 12) return;
  reported_slots[reported_count++] = id;
  const ShaderTextureSlot& slot = r.slots[i];
  // The mask allows banks up to 31, so the index is still checked against cb_banks before it
  // reaches the address array. A null array reads as "not bound".
  const u32 bank = (slot.bindless ? slot.cbuf_index : r.bank_register) & 31;
  const u64 bank_at = r.bank_addresses && bank < cb_banks ? r.bank_addresses[bank] : 0;
  const char* state = !bank_at ? "not bound" : gpu_mmu_translate(bank_at) ? "mapped" : "NOT mapped";
  const u32* w = tic.words;
  log_printf(1,
             "gpu: texture slot %d of shader %016llx (stage %d) has no texture: handle %x from cbuf %u+%#x%s (cbuf at "
             "%llx, %s), TIC pool %llx (cpu %llx, limit %x) entry %x: %08x %08x %08x %08x %08x %08x %08x %08x\n",
             static_cast<int>(i), static_cast<unsigned long long>(r.shader_key), static_cast<int>(r.stage), handle,
             bank, static_cast<u32>(slot.handle_offset * 4),
             slot.bindless ? (slot.separate_sampler ? " bindless, split" : " bindless") : "",
             static_cast<unsigned long long>(bank_at), state, static_cast<unsigned long long>(r.tic_pool),
             static_cast<unsigned long long>(gpu_mmu_translate(r.tic_pool)), r.tic_limit, handle & 0xFFFFF, w[0], w[1],
             w[2], w[3], w[4], w[5], w[6], w[7]);
  if (reported_count == 1) scan_tic_pool(r.tic_pool);
}

// Lives on the stack of gpu_bind_textures. That is enough because the handles are read before
// gpu_bind_texture_units returns.
struct HandleReader {
  u32 stage;
  u32 bank_register;
  const ShaderTextureSlot* slots;
};

u32 read_draw_handle(void* user, u32 i) {
  const HandleReader& h = *static_cast<const HandleReader*>(user);
  return gpu_texture_handle_read(h.stage, h.bank_register, &h.slots[i]);
}

}  // namespace

i32 gpu_binding_texture_bound() { return texture_bound; }
i32 gpu_no_lod_rt() { return gpu_binding_switch(no_lod_rt, "ABL_NO_LOD_RT"); }
i32 gpu_old_rt_swizzle() { return gpu_binding_switch(old_rt_swizzle, "ABL_OLD_RT_SWIZZLE"); }

// Dimensions other than 2 and 3 fall through to the 2D targets.
u32 gpu_slot_target(const ShaderTextureSlot* slot) {
  if (slot->dimension == 2) return GL_TEXTURE_3D;
  if (slot->dimension == 3) return slot->array ? GL_TEXTURE_CUBE_MAP_ARRAY : GL_TEXTURE_CUBE_MAP;
  return slot->array ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
}

void gpu_texture_swizzle(u32 word0, const Surface* tex, u32 out[4]) {
  static constexpr u32 sources[8] = {GL_ZERO, GL_ZERO, GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA, GL_ONE, GL_ONE};
  // Four 3-bit source fields start at bit 19, one per output channel: red takes bits 19-21 and
  // alpha 28-30. Fields 2, 3, 4, 5 give the identity, 0 a constant zero and 7 a constant one.
  for (u32 c = 0; c < 4; c++) out[c] = sources[(word0 >> (19 + 3 * c)) & 7];
  if ((tex->format_key & 0x7F) == 0x73) out[3] = GL_ONE;
  if (tex->is_render_target) {
    const u32 code = tex->format_key & 0xFF;
    if (!gpu_old_rt_swizzle()) {
      // Targets of these formats are stored with red and blue exchanged.
      if (code == 0xCF || code == 0xD0 || code == 0xE6 || code == 0xE7)
        for (u32 c = 0; c < 4; c++) out[c] = out[c] == GL_RED ? GL_BLUE : out[c] == GL_BLUE ? GL_RED : out[c];
    } else if (std::none_of(out, out + 4, [](u32 v) { return v == GL_ZERO || v == GL_ONE; })) {
      // With the old behaviour switched on, a target's swizzle made of channels alone is replaced
      // by the identity; one with a constant zero or one in it is kept.
      std::memcpy(out, identity_swizzle, sizeof identity_swizzle);
    }
  }
  // Comes last because it overrides whatever the steps above chose: a depth texture has its value
  // in red only.
  if (tex->format.is_depth) out[0] = out[1] = out[2] = out[3] = GL_RED;
}

void gpu_bind_textures(GpuChannel* channel, u32 stage, const ShaderEntry* entry) {
  const u32* r = channel->maxwell3d;
  const u64 tic_pool = reg64(r, 0x55D);
  // Must precede the first handle read, since validity and repair of handles are judged against
  // the remembered pool.
  gpu_texture_pool_set(tic_pool, r[0x55F]);
  HandleReader reader = {stage, r[0x982], entry->info.textures};
  TextureUnitRequest request = {};
  request.stage = stage;
  request.shader_key = entry->key;
  request.slots = entry->info.textures;
  request.read_handle = read_draw_handle;
  request.user = &reader;
  request.count = entry->info.texture_count;
  request.tic_pool = tic_pool;
  request.tic_limit = r[0x55F];
  request.tsc_pool = reg64(r, 0x557);
  request.first_unit = gpu_stage_group(stage) * slots_per_block;
  request.bank_register = r[0x982];
  request.bank_addresses = stage < cb_stages ? gpu_cb_bindings.active.address[stage] : nullptr;
  gpu_bind_texture_units(request);
}

// Each slot goes from handle to headers, surface, texture name, sampler and swizzle. Without
// multi-bind the name and sampler are bound at once on the slot's unit. With it they are gathered
// in two arrays and the block is bound after the loop, leaving out what the block's memo shows to
// be there already.
void gpu_bind_texture_units(const TextureUnitRequest& r) {
  const GlApi& gl = gl_api;
  const bool multi = gpu_multibind_on();
  // The cap keeps the index inside the local arrays and the slots inside their own block of units.
  const u32 count = std::min(r.count, slots_per_block);
  u32 names[slots_per_block] = {};
  u32 samplers[slots_per_block] = {};
  for (u32 i = 0; i < count; i++) {
    const ShaderTextureSlot& slot = r.slots[i];
    const u32 unit = r.first_unit + i;
    // Selected before the lookup: an upload it makes binds on this unit,
    // never on one an earlier slot was bound to.
    if (!multi) gl.glActiveTexture(GL_TEXTURE0 + unit);
    const u32 handle = r.read_handle(r.user, i);
    TicEntry tic;
    u32 tsc[8];
    // Handle 0x00300012 splits into texture header 0x12, read at pool + 0x240, and sampler header
    // 3, read at pool + 0x60.
    gpu_read(r.tic_pool + u64{handle & 0xFFFFF} * 32, tic.words, sizeof tic.words);
    gpu_read(r.tsc_pool + u64{handle >> 20} * 32, tsc, sizeof tsc);
    Surface* tex = textures_lookup(&tic);
    pin_level(tex, slot, tsc);
    // Stored after pin_level, so the caller gets the pinned level's own target where that took the
    // chain's place.
    if (r.surfaces) r.surfaces[i] = tex;
    const u32 want = gpu_slot_target(&slot);
    u32 name = 0;
    bool shadow_copy = false, lut = false;
    if (slot.shadow && tex && want == GL_TEXTURE_2D && !tex->format.is_depth &&
        (name = gpu_shadow_depth_copy(tex)) != 0) {
      // A shadow sampler needs a depth texture, so a colour surface is sampled through a depth
      // copy. When no copy can be had, name is 0 and the branches below choose as for any other
      // slot.
      shadow_copy = true;
      texture_bound = 1;
      renderer_counters.textures_ok++;
    } else if (tex && tex->gl_target == want &&
               !(want == GL_TEXTURE_3D && !tex->is_render_target && tex->empty_volume)) {
      name = tex->gl_texture;
      texture_bound = 1;
      (tex->is_render_target ? renderer_counters.textures_rt : renderer_counters.textures_ok)++;
      if (want == GL_TEXTURE_3D) log_volume(tex);
    } else if (want == GL_TEXTURE_3D) {
      // Reached with no texture, with one of another target type, or with an empty volume read
      // from memory. The flag keeps the swizzle step below from touching tex, which is not what
      // gets bound.
      name = textures_lut_placeholder(tex);
      lut = true;
      renderer_counters.textures_type_mismatch++;
    } else if (tex && (name = textures_view(tex, want)) != 0) {
    } else if (!tex && (name = textures_placeholder(want)) != 0) {
      renderer_counters.textures_null++;
      report_missing(r, i, handle, tic);
    } else if (!tex) {
      renderer_counters.textures_null++;
    } else {
      // name is 0 here, so the unit ends up with no texture rather than the one of an earlier
      // draw.
      renderer_counters.textures_type_mismatch++;
      if (mismatch_logged < 6) {
        mismatch_logged++;
        log_printf(1, "gpu: texture %ux%ux%u TIC type %u does not match the shader sampler (wants %x, has %x)\n",
                   tex->width, tex->height, tex->depth, (tic.words[4] >> 23) & 0xF, want, tex->gl_target);
      }
    }
    // The cache's own binds above selected the scratch unit again (multi-bind)
    // or used this one.
    if (!multi) gl.glBindTexture(want, name);
    names[i] = name;

    SamplerRequest request = {};
    std::memcpy(request.words, tsc, sizeof tsc);
    // The compare bit (9) follows the shader and not the header, because GL leaves the result
    // undefined when sampler type and compare mode disagree. A shadow slot whose header has it off
    // also gets 3 in bits 10-12; a header with it on keeps its own function.
    if (!slot.shadow) request.words[0] &= ~(1u << 9);
    else if (!(request.words[0] & (1u << 9))) request.words[0] = (request.words[0] & ~(7u << 10)) | 1u << 9 | 3u << 10;
    // GL treats integer textures as incomplete under linear filtering, so the filter byte becomes
    // 0x51 whatever the header asks for.
    if (tex && tex->format.is_integer) request.words[1] = (request.words[1] & ~0xFFu) | 1u | 1u << 4 | 1u << 6;
    // The surface is stored as sRGB but this header does not ask for sRGB. Decoding is turned off
    // in the sampler, which leaves the shared texture unchanged for other users.
    if (tex && tex->format.internal_format == GL_SRGB8_ALPHA8 && !((tic.words[4] >> 22) & 1))
      request.skip_srgb_decode = 1;
    samplers[i] = textures_sampler_get(&request);
    if (!multi) gl.glBindSampler(unit, samplers[i]);

    if (shadow_copy || lut || !tex) continue;
    u32* memo = nullptr;
    u32 texture = 0;
    // The swizzle is state of the GL texture and not of the unit. The surface therefore remembers
    // one for its own texture and one for its view, and the one belonging to the sampled name is
    // compared.
    if (tex->gl_target == want) {
      memo = tex->swizzle;
      texture = tex->gl_texture;
    } else if (tex->view_texture && tex->view_target == want) {
      memo = tex->view_swizzle;
      texture = tex->view_texture;
    }
    if (!memo) continue;
    u32 swizzle[4];
    gpu_texture_swizzle(tic.words[0], tex, swizzle);
    if (std::memcmp(memo, swizzle, sizeof swizzle) == 0) continue;
    std::memcpy(memo, swizzle, sizeof swizzle);
    // With multi-bind the scratch unit is active, so the bind disturbs no slot.
    if (multi) gl.glBindTexture(want, texture);
    const GLint values[4] = {static_cast<GLint>(swizzle[0]), static_cast<GLint>(swizzle[1]),
                             static_cast<GLint>(swizzle[2]), static_cast<GLint>(swizzle[3])};
    // Without multi-bind the texture is still bound on this slot's active unit, so the parameter
    // reaches it without another bind.
    gl.glTexParameteriv(want, GL_TEXTURE_SWIZZLE_RGBA, values);
  }
  if (!multi || !count) return;
  UnitMemo& m = unit_memos[std::min(r.first_unit / slots_per_block, unit_blocks - 1)];
  // A different count makes both comparisons fail, so names of an earlier, longer or shorter list
  // are never taken for the present ones.
  const bool same_count = m.valid && m.count == count;
  const bool same_textures = same_count && std::memcmp(m.textures, names, count * 4) == 0;
  const bool same_samplers = same_count && std::memcmp(m.samplers, samplers, count * 4) == 0;
  if (same_textures && same_samplers) {
    renderer_counters.same_textures++;
    return;
  }
  // Textures and samplers are sent independently: a draw that changes only its textures costs one
  // call.
  if (!same_textures) gpu_multibind_api.bind_textures(r.first_unit, static_cast<GLsizei>(count), names);
  if (!same_samplers) gpu_multibind_api.bind_samplers(r.first_unit, static_cast<GLsizei>(count), samplers);
  std::memcpy(m.textures, names, sizeof names);
  std::memcpy(m.samplers, samplers, sizeof samplers);
  m.count = count;
  m.valid = 1;
}

i32 gpu_bind_fragment_images(GpuChannel* channel, const ShaderEntry* entry) {
  const u32* r = channel->maxwell3d;
  const u64 tic_pool = reg64(r, 0x55D);
  const u32 count = std::min(entry->info.image_count, 8u);
  i32 bound = 0;
  for (u32 i = 0; i < count; i++) {
    const ShaderImageSlot& slot = entry->info.images[i];
    // A bindless slot names its own bank; others use the bank register. A bank out of range leaves
    // handle 0, which reads the pool's first header.
    const u32 bank = (slot.bindless ? slot.bindless_buffer : r[0x982]) & 0x1F;
    u32 handle = 0;
    if (bank < cb_banks) gpu_bank_word(4, bank, i64{slot.handle_offset} * 4, &handle);
    TicEntry tic;
    gpu_read(tic_pool + u64{handle & 0xFFFFF} * 32, tic.words, sizeof tic.words);
    Surface* tex = textures_lookup(&tic);
    const u32 format = tex ? textures_image_format(tex->format.internal_format) : 0;
    if (!tex || !format) {
      // An empty image unit swallows the shader's writes. Left alone, the unit would keep an
      // earlier draw's image and that one would be written.
      gl_api.glBindImageTexture(i, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
      continue;
    }
    // These slot types expose the whole level with all its layers; the others see layer 0 only.
    const GLboolean layered = slot.type == 2 || slot.type == 4 || slot.type == 5;
    gl_api.glBindImageTexture(i, tex->gl_texture, static_cast<GLint>(textures_image_level(tic.words, tex)), layered, 0,
                              GL_WRITE_ONLY, format);
    // Marked at bind time, before the draw runs: the writes happen inside the shader and cannot be
    // observed here.
    tex->gpu_written = 1;
    tex->write_count++;
    bound = 1;
    if (images_logged < 4) {
      images_logged++;
      log_printf(1, "gpu: fragment shader writes image %ux%u at %llx (format %x)\n", tex->width, tex->height,
                 static_cast<unsigned long long>(tex->gpu_address), format);
    }
  }
  return bound;
}

// Each early return leaves scratch_unit at -1, and with it the slot-by-slot path. Both entry
// points are needed, since the end of gpu_bind_texture_units calls them without a test.
void gpu_setup_multibind() {
  if (std::getenv("ABL_NO_MULTIBIND")) return;
  GLint units = 0;
  gl_api.glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  if (units <= 64) return;
  auto* textures = reinterpret_cast<PFNGLBINDTEXTURESPROC>(glq_get_proc_address("glBindTextures"));
  auto* samplers = reinterpret_cast<PFNGLBINDSAMPLERSPROC>(glq_get_proc_address("glBindSamplers"));
  if (!textures || !samplers) return;
  gpu_multibind_api = {textures, samplers};
  // With 192 units this is unit 191. It stays active so that binds made by the texture cache land
  // there and not on a slot of a draw, which the memos could not notice.
  scratch_unit = units - 1;
  gl_api.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(scratch_unit));
}

i32 gpu_multibind_on() { return scratch_unit >= 0; }
i32 gpu_scratch_unit() { return scratch_unit; }

void gpu_texture_units_reset() {
  // Only the valid flags are dropped; the next bind of each block then sends both its lists.
  for (UnitMemo& m : unit_memos) m.valid = 0;
  if (scratch_unit >= 0) gl_api.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(scratch_unit));
}

void gpu_binding_reset_for_test() {
  gpu_handles_reset_for_test();
  std::memset(unit_memos, 0, sizeof unit_memos);
  scratch_unit = -1;
  gpu_multibind_api = {};
  texture_bound = 0;
  no_lod_rt = old_rt_swizzle = -1;
  pinned_logged = mismatch_logged = images_logged = 0;
  volume_address_count = reported_count = 0;
}
