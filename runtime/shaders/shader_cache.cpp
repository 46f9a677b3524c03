// The shader cache: a front table that answers repeated lookups of one
// address without reading guest memory, entry chains by ShaderKey behind it,
// and the fragment variants of integer render targets and textures.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "host/deferred_write.h"
#include "host/host.h"
#include "host/log.h"
#include "shaders/cache_internal.h"

// A lookup answered from a chain raises lookups alone. Only front-table answers count as hits, and
// only translations as new_shaders.
ShaderCacheStats shader_cache_stats = {};
ShaderDrawContext shaders_draw = {};

namespace {

// Both table sizes must stay powers of two, because slot and chain numbers are taken by masking
// with size - 1.
constexpr u32 front_slots = 4096;
constexpr u32 chain_count = 1024;
// Bytes read for a program whose length is not yet known. The same count is hashed, translated and
// saved, so a program behind the pointer must offer this many bytes.
constexpr u32 program_window = 65536;
// Submits a page-stamp check may stand in for a full hash.
constexpr u32 stamp_window = 240;

// One remembered lookup. submit_seen is the last submit the slot answered in. submit_validated is
// the last submit in which the code was read or hashed, and it ages until the next full check. A
// guest_address of zero rules out the page-stamp check.
struct ShaderCacheSlot {
  u64 gpu_address;
  u64 guest_address;
  u32 variant;
  u32 submit_seen;
  u32 submit_validated;
  u32 stage;
  ShaderEntry* entry;
};

ShaderCacheSlot front_table[front_slots];
ShaderEntry* chains[chain_count];

ShaderRendererServices services = {};
const ShaderMemoryOps real_memory = {gpu_read, gpu_pointer, gpu_mmu_translate};
const ShaderMemoryOps* memory_ops = &real_memory;

// The constant-buffer callback gets no stage, so shaders_get leaves it here before anything can
// translate.
u32 current_row = 0;  // ConstBufBindings row of the stage being looked up
int diag_dumps = 0;
int untracked_saves = 0;

// With no submit service every lookup falls in submit 0, so a filled slot whose address, stage and
// variant match answers without checking memory again.
u32 submit_now() { return services.submit_number ? services.submit_number() : 0; }

// The program's bytes at a: in place when contiguous, else a heap copy
// (unmapped pages read as zeros). *copy is what the caller frees.
const u8* program_bytes(u64 a, u32 size, u8** copy) {
  *copy = nullptr;
  if (const u8* direct = memory_ops->pointer(a, size)) return direct;
  *copy = static_cast<u8*>(std::calloc(size ? size : 1, 1));
  // calloc is asked for at least one byte, so null here means out of memory and not an empty
  // request.
  if (!*copy) return nullptr;
  memory_ops->read(a, *copy, size);
  return *copy;
}

// Uses the same hash and seed as content_hash in translate_new, which makes the two comparable.
// When no copy can be allocated it returns all ones, which a caller takes as changed code.
u64 hash_at(u64 a, u32 length) {
  u8* copy;
  const u8* bytes = program_bytes(a, length, &copy);
  const u64 hash = bytes ? gpu_hash64(bytes, length, 0) : ~0ull;
  std::free(copy);
  return hash;
}

// Call this only when the code at a has just been read, since it stamps the slot as validated in
// this submit. The translated address is kept so a later remapping of a can be noticed.
void fill_slot(ShaderCacheSlot* slot, u64 a, u32 v, u32 stage, ShaderEntry* entry) {
  const u32 now = submit_now();
  slot->gpu_address = a;
  slot->variant = v;
  slot->stage = stage;
  slot->submit_seen = now;
  slot->submit_validated = now;
  slot->guest_address = memory_ops->translate(a);
  slot->entry = entry;
}

i32 cb_reader(void*, u32 buffer, u32 offset, u32* out) { return shaders_cb_word(buffer, offset, out); }

bool dump_shaders_switch() {
  static const bool on = std::getenv("ABL_DUMP_SHADERS") != nullptr;
  return on;
}

// Expects captures/failed to exist already. If the draw context holds no registers or the file
// can't be opened, nothing is written.
void write_stage_table(ShaderKey key) {
  const u32* regs = shaders_draw.regs;
  if (!regs) return;
  char path[96];
  std::snprintf(path, sizeof path, "captures/failed/%016llx_stages.txt", static_cast<unsigned long long>(key));
  FILE* f = std::fopen(path, "we");
  if (!f) return;
  for (int slot = 0; slot < 6; slot++)
    std::fprintf(f, "slot %d: cfg=%08x offset=%08x\n", slot, regs[0x800 + 16 * slot], regs[0x801 + 16 * slot]);
  std::fclose(f);
}

// A render-scale block the text declares but no longer reads (the post-patch
// or the body dropped every use) is blanked out.
void strip_unused_render_scale(char* text, i32 binding) {
  char decl[96];
  const int n =
      std::snprintf(decl, sizeof decl, "layout(std140, binding=%d) uniform ABL_RS { vec4 abl_rs; };", binding);
  if (n <= 0 || n >= static_cast<int>(sizeof decl)) return;
  char* at = std::strstr(text, decl);
  // The declaration itself contains abl_rs, so the search for a use starts behind it. Blanking
  // with spaces keeps the text's length and line count.
  if (!at || std::strstr(at + n, "abl_rs")) return;
  std::memset(at, ' ', static_cast<size_t>(n));
}

// Later steps win: the renderer's options come first, then the environment, and loop_limit is
// taken from the settings in each case.
ShaderOptions translation_options() {
  ShaderOptions options = services.options ? *services.options : ShaderOptions{};
  shaders_options_from_env(&options);
  options.loop_limit = static_cast<u32>(settings.loop_limit);
  return options;
}

// Translates a program found in no chain and enters it in both the slot and its chain. The caller
// must have checked the chains first, as nothing here looks for a duplicate.
ShaderEntry* translate_new(u64 a, u32 stage, u32 v, u32 mask1, u32 mask2, ShaderCacheSlot* slot,
                           const u8* program, ShaderKey key, u32 code_length) {
  auto* entry = static_cast<ShaderEntry*>(std::calloc(1, sizeof(ShaderEntry)));
  if (!entry) fatal_error("Out of memory for a shader.");
  entry->key = key;
  entry->stage = stage;
  entry->variant = v;
  entry->code_length = code_length;
  entry->content_hash = gpu_hash64(program, code_length, 0);
  entry->location = -1;
  shader_cache_stats.new_shaders++;
  fill_slot(slot, a, v, stage, entry);

  // The inputs go in before translation. shaders_translate clears the rest of info but keeps this
  // part, so the reference stays good afterwards.
  ShaderInputs& in = entry->info.in;
  if (stage == 4) {
    in.texture_int_mask = mask1;
    in.texture_signed_mask = mask2;
    in.rt_int_mask = shaders_draw.rt_int_mask;
    in.rt_signed_mask = shaders_draw.rt_signed_mask;
  } else {
    in.vertex_attr_int_mask = mask1;
    in.vertex_attr_signed_mask = mask2;
    if (stage == 3) in.input_primitive = shaders_draw.primitive_class;
  }

  const ShaderOptions options = translation_options();
  char* text = shaders_translate(program, static_cast<i32>(program_window), static_cast<i32>(stage), &entry->info,
                                 &options, ShaderCbReader{cb_reader, nullptr});

  // Saves at most 24 programs per run. The constant buffers are dumped here because current_row
  // still names this shader's stage.
  if (settings.diag && text && std::strstr(text, "uint t_ = uint(") && diag_dumps < 24) {
    diag_dumps++;
    shaders_make_failed_folders();
    char path[96];
    std::snprintf(path, sizeof path, "captures/failed/%016llx_%s.bin", static_cast<unsigned long long>(key),
                  shaders_stage_suffix(stage));
    shaders_write_file(path, program, program_window);
    shaders_dump_cbs(key);
    write_stage_table(key);
  }
  if (stage == 0 || stage == 3) in.vertex_attr_signed_mask = mask2;

  const ShaderInfo& info = entry->info;
  if (info.untranslated_count) {
    log_printf(0, "shader %016llx: %d untranslated instructions (first: %s)\n", static_cast<unsigned long long>(key),
               static_cast<int>(info.untranslated_count), info.first_untranslated);
    // A separate limit of 8 saves, independent of the diag setting and its counter.
    if (std::strstr(info.first_untranslated, "untracked") && untracked_saves < 8) {
      untracked_saves++;
      shaders_make_failed_folders();
      char path[96];
      std::snprintf(path, sizeof path, "captures/failed/%016llx_%s.bin", static_cast<unsigned long long>(key),
                    shaders_stage_suffix(stage));
      gl_write_file_deferred(path, program, program_window, 0);
      log_printf(1, "shader %016llx saved to %s (send it so the missing texture can be analyzed)\n",
                 static_cast<unsigned long long>(key), path);
    }
  }

  // The title patch looks for exact text, so it runs on the translator's own output before
  // shaders_patch_glsl can reword it.
  if (stage == 4 && text) shaders_title_patch(key, text);
  text = shaders_patch_glsl(text, stage);
  if (stage == 4 && text) strip_unused_render_scale(text, options.target.render_scale_binding);
  // A failed entry is still linked and cached, so the same program isn't translated again at each
  // lookup.
  if (!text || !*text) entry->failed = 1;
  entry->glsl = text;

  if (dump_shaders_switch() && text) {
    char path[64];
    std::snprintf(path, sizeof path, "shader_%016llx_%d.glsl", static_cast<unsigned long long>(key),
                  static_cast<int>(stage));
    shaders_write_file(path, text, std::strlen(text));
  }

  // The low 10 bits of the key choose the chain. Linking comes last, when the entry's text and
  // info are complete.
  ShaderEntry** head = &chains[key & (chain_count - 1)];
  entry->next = *head;
  *head = entry;
  return entry;
}

}  // namespace

// The workaround of the one title that needs it: two fragment programs whose
// screen-space texture() call must be an exact texel fetch. The text keeps
// its length.
void shaders_title_patch(ShaderKey key, char* text) {
  // units is how many samplers to try, counted from tex0. ra and rb are the registers holding the
  // two coordinates in the searched text.
  struct Patch {
    u64 key;
    int units;
    int ra, rb;
  };
  static constexpr Patch patches[] = {{0x8a468e315f3a42d5ull, 4, 6, 7}, {0x0e8afbdf3b3f098aull, 1, 1, 2}};
  for (const Patch& p : patches) {
    if (p.key != key) continue;
    for (int u = 0; u < p.units; u++) {
      char find[96], fetch[64];
      std::snprintf(find, sizeof find, "texture(tex%d, vec2(uintBitsToFloat(r%d),uintBitsToFloat(r%d)))", u, p.ra,
                    p.rb);
      std::snprintf(fetch, sizeof fetch, "texelFetch(tex%d, ivec2(gl_FragCoord.xy), 0)", u);
      char* at = std::strstr(text, find);
      const size_t found = std::strlen(find), replacement = std::strlen(fetch);
      // Only the first match for each unit is replaced, and only if the new text fits. For unit 0
      // with r6 and r7 the call has 60 characters and the fetch 43, so 17 spaces remain behind it.
      if (!at || found < replacement) continue;
      std::memset(at, ' ', found);
      std::memcpy(at, fetch, replacement);
      log_printf(1, "ZEV pixel fetch %llx unit %d\n", static_cast<unsigned long long>(key), u);
    }
  }
}

const ShaderMemoryOps& shaders_memory() { return *memory_ops; }

// Null puts the real guest memory functions back.
void shaders_set_memory_ops_for_test(const ShaderMemoryOps* ops) { memory_ops = ops ? ops : &real_memory; }

void shaders_set_renderer_services(const ShaderRendererServices& s) { services = s; }
const ShaderRendererServices& shaders_renderer_services() { return services; }

// Only the pointer to the registers is kept, so the array must stay alive through the lookups that
// follow.
void shaders_set_draw_context(const u32* regs, u32 primitive_class) {
  shaders_draw.regs = regs;
  shaders_draw.primitive_class = primitive_class;
}

const char* shaders_stage_suffix(u32 stage) { return stage == 0 ? "vs" : stage == 3 ? "gs" : "fs"; }

// The parent must be made first. Results are ignored, since an existing folder also makes mkdir
// fail.
void shaders_make_failed_folders() {
  mkdir("captures", 0755);
  mkdir("captures/failed", 0755);
}

void shaders_write_file(const char* path, const void* data, u64 size) {
  FILE* f = std::fopen(path, "wbe");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Geometry use is part of the variant, so one vertex program used with and without a geometry
// stage gets separate entries. Masks 3 and 1 give 3 ^ 31 = 28 before that step.
u32 shaders_vertex_variant(u32 int_mask, u32 signed_mask, const u32* regs) {
  u32 v = int_mask ^ (signed_mask * 31u);
  if (shaders_geometry_enabled(regs)) v ^= 0xa341316cu;
  return v;
}

u32 shaders_geometry_variant(u32 primitive_class) { return primitive_class * 0x85ebca6bu; }

// With both texture masks zero the result is extra_key itself, so the plain fragment lookup, whose
// extra key is 0, has variant 0.
u32 shaders_fragment_variant(u32 texture_int_mask, u32 texture_signed_mask, u32 extra_key) {
  return (texture_int_mask * 0x9e3779b1u) ^ (texture_signed_mask * 0x85ebca6bu) ^ extra_key;
}

u32 shaders_fragment_extra_key(u32 rt_int_mask, u32 rt_signed_mask) {
  // The constant keeps the key different from the plain lookup's 0 when both render target masks
  // are zero and only textures are integer.
  return (rt_int_mask * 0x27d4eb2fu) ^ (rt_signed_mask * 0x165667b1u) ^ 0x5a5a0000u;
}

// Tries ever more costly answers: the slot in the same submit, page stamps, a hash of the known
// code length, then a hash of the whole window and a chain search. Set the draw context first,
// because the variant is built from it.
ShaderEntry* shaders_get(u64 a, u32 stage, u32 mask1, u32 mask2) {
  shader_cache_stats.lookups++;
  current_row = stage == 0 ? 0 : stage == 3 ? 3 : 4;

  const u32 v = stage == 0   ? shaders_vertex_variant(mask1, mask2, shaders_draw.regs)
                : stage == 3 ? shaders_geometry_variant(shaders_draw.primitive_class)
                             : shaders_fragment_variant(mask1, mask2, shaders_draw.fragment_extra_key);
  // Different lookups can share a slot, so the full address, stage and variant are compared
  // afterwards. For a = 0x40000, stage 3 and variant 0, the terms 0x1000, 1 and 0x1800 combine to
  // 0x801.
  const u32 index =
      static_cast<u32>((a >> 6) ^ (a >> 18) ^ static_cast<u64>(v * 0x9e3779b1u) ^ (static_cast<u64>(stage) << 11)) &
      (front_slots - 1);
  ShaderCacheSlot* slot = &front_table[index];
  const u32 now = submit_now();

  if (slot->entry && slot->gpu_address == a && slot->stage == stage && slot->variant == v) {
    ShaderEntry* entry = slot->entry;
    // Code is taken as unchanged within one submit, so repeated draws cost no guest read.
    if (slot->submit_seen == now) {
      shader_cache_stats.hits++;
      return entry;
    }
    const bool tracking = services.write_tracking_state && services.write_tracking_state() > 0 &&
                          services.gpu_pages_written_since;
    // The address must still map to the same place and its pages must be unwritten since the last
    // full check. The unsigned subtraction stays right when the submit counter wraps.
    if (tracking && slot->guest_address != 0 && now - slot->submit_validated < stamp_window &&
        memory_ops->translate(a) == slot->guest_address &&
        !services.gpu_pages_written_since(slot->guest_address, entry->code_length, slot->submit_validated)) {
      // submit_validated is left alone, so stamps can't extend themselves. A slot validated at
      // submit 1000 may pass here up to 1239, and at 1240 it must be hashed.
      slot->submit_seen = now;
      shader_cache_stats.hits++;
      return entry;
    }
    // Only the program's own bytes count; changes in the window behind them don't matter. On a
    // mismatch the code below finds or makes another entry and refills this slot.
    if (hash_at(a, entry->code_length) == entry->content_hash) {
      slot->submit_seen = now;
      slot->submit_validated = now;
      slot->guest_address = memory_ops->translate(a);
      shader_cache_stats.hits++;
      return entry;
    }
  }

  u8* copy;
  const u8* program = program_bytes(a, program_window, &copy);
  if (!program) fatal_error("Out of memory for a shader.");
  u32 code_length = 0;
  const ShaderKey key = shaders_program_hash(program, program_window, &code_length);

  for (ShaderEntry* e = chains[key & (chain_count - 1)]; e; e = e->next) {
    // The chain mixes keys with equal low bits, and one key can have several stages and variants,
    // so all three are compared.
    if (e->key == key && e->stage == stage && e->variant == v) {
      fill_slot(slot, a, v, stage, e);
      std::free(copy);
      return e;
    }
  }
  ShaderEntry* entry = translate_new(a, stage, v, mask1, mask2, slot, program, key, code_length);
  std::free(copy);
  return entry;
}

// Works in two lookups. The plain variant tells which textures the program uses, and if some of
// them or the render targets are integer, a second lookup fetches the variant for those masks.
ShaderEntry* shaders_get_fragment(GpuChannel* channel, u64 address) {
  const u32* regs = channel->maxwell3d;
  u32 rt_int = 0, rt_signed = 0;
  const u32 control = regs[0x487];
  // The low four bits hold the target count, and 3-bit block numbers follow from bit 4. With
  // control 0x82 there are two targets, output 0 on block 0 and output 1 on block 1. The cap of 8
  // matches the eight fields.
  const u32 count = (control & 0xf) < 8 ? control & 0xf : 8;
  for (u32 i = 0; i < count; i++) {
    const u32 block = 0x200 + 16 * ((control >> (4 + 3 * i)) & 7);
    const u32 format = regs[block + 4];
    if (!format || !services.gpu_rt_format_info) continue;
    ShaderFormatFacts facts = {};
    services.gpu_rt_format_info(&facts, format);
    if (!facts.integer) continue;
    // The bit is the output's position i, not the number of the block it is mapped to.
    rt_int |= 1u << i;
    if (services.gpu_format_is_signed_int && services.gpu_format_is_signed_int(facts.internal_format))
      rt_signed |= 1u << i;
  }

  // The plain lookup must see zero masks, or it would be filed under another variant and
  // translated with leftover target formats.
  shaders_draw.fragment_extra_key = 0;
  shaders_draw.rt_int_mask = 0;
  shaders_draw.rt_signed_mask = 0;
  ShaderEntry* base = shaders_get(address, 4, 0, 0);

  u32 tex_int = 0, tex_signed = 0;
  // The masks have 32 bits, so later textures can't be marked.
  const u32 n = base->info.texture_count < 32 ? base->info.texture_count : 32;
  if (n > 0) {
    const u64 pool = static_cast<u64>(regs[0x55d]) << 32 | regs[0x55e];
    if (services.gpu_texture_pool) services.gpu_texture_pool(pool, regs[0x55f]);
    const u32 cb_index = regs[0x982];
    for (u32 j = 0; j < n; j++) {
      const ShaderTextureSlot& binding = base->info.textures[j];
      if (binding.shadow) continue;
      const u32 handle =
          services.gpu_texture_handle_read ? services.gpu_texture_handle_read(4, cb_index, &binding) : 0;
      u8 header[32];
      // The low 20 bits of the handle index a pool of 32-byte headers: handle 0x300005 gives index
      // 5, byte 160.
      memory_ops->read(pool + static_cast<u64>(handle & 0xfffff) * 32, header, sizeof header);
      u32 word0;
      std::memcpy(&word0, header, 4);
      const u32 type = (word0 >> 7) & 7;
      ShaderFormatFacts facts = {};
      i32 found = 0;
      if (services.textures_lookup) {
        const u64 start = host_time_ns();
        found = services.textures_lookup(header, &facts);
        if (services.gpu_texture_lookup_ns) services.gpu_texture_lookup_ns(host_time_ns() - start);
      }
      // When the lookup service knows the texture, its facts decide. Otherwise the header's type
      // field does: 3 counts as signed integer, 4 as unsigned.
      const bool integer = found ? facts.integer != 0 : (type == 3 || type == 4);
      if (!integer) continue;
      tex_int |= 1u << j;
      const bool is_signed = found ? services.gpu_format_is_signed_int &&
                                         services.gpu_format_is_signed_int(facts.internal_format)
                                   : type == 3;
      if (is_signed) tex_signed |= 1u << j;
    }
  }

  u32 output_mask;
  std::memcpy(&output_mask, base->info.header + 72, 4);
  if (output_mask == 0) rt_int = 0;
  if (tex_int == 0 && rt_int == 0) return base;

  // translate_new reads the masks from the draw context while the variant carries only their hash,
  // so both must be set together from the same values.
  shaders_draw.rt_int_mask = rt_int;
  shaders_draw.rt_signed_mask = rt_signed;
  shaders_draw.fragment_extra_key = shaders_fragment_extra_key(rt_int, rt_signed);
  ShaderEntry* entry = shaders_get(address, 4, tex_int, tex_signed);
  shaders_draw.fragment_extra_key = 0;
  shaders_draw.rt_int_mask = 0;
  shaders_draw.rt_signed_mask = 0;
  return entry;
}

// Reads one word from the constant buffers of current_row's stage. It returns 0 and leaves *out
// untouched if the buffer is unbound or the word doesn't fit.
i32 shaders_cb_word(u32 i, u32 offset, u32* out) {
  if (i >= 18 || !services.const_buf_binding) return 0;
  u64 address = 0;
  u32 size = 0;
  if (!services.const_buf_binding(current_row, i, &address, &size) || address == 0) return 0;
  // Size zero is treated as 65536 bytes. The sum is done in 64 bits so a huge offset can't wrap:
  // with size 16, offset 12 passes and 13 does not.
  const u64 limit = size ? size : 65536;
  if (static_cast<u64>(offset) + 4 > limit) return 0;
  memory_ops->read(address + offset, out, 4);
  return 1;
}

// Writes one file per bound buffer, at most 65536 bytes each. The folder must exist, and
// current_row must still be the shader's stage.
void shaders_dump_cbs(ShaderKey key) {
  if (!services.const_buf_binding) return;
  for (u32 i = 0; i < 18; i++) {
    u64 address = 0;
    u32 size = 0;
    if (!services.const_buf_binding(current_row, i, &address, &size) || address == 0) continue;
    const u32 length = size == 0 || size > 65536 ? 65536 : size;
    u8* bytes = static_cast<u8*>(std::calloc(length, 1));
    if (!bytes) return;
    memory_ops->read(address, bytes, length);
    char path[96];
    std::snprintf(path, sizeof path, "captures/failed/%016llx_cb%d.bin", static_cast<unsigned long long>(key),
                  static_cast<int>(i));
    shaders_write_file(path, bytes, length);
    std::free(bytes);
  }
}

void shaders_cache_reset_for_test() {
  // The slots point at the entries freed below, so they are cleared too. Renderer services and
  // memory ops are left as they are.
  std::memset(front_table, 0, sizeof front_table);
  // Entries are never freed in the program; a test's go with the reset.
  for (ShaderEntry*& head : chains) {
    while (ShaderEntry* e = head) {
      // The head moves on before the entry is freed, as next lives inside it.
      head = e->next;
      std::free(e->glsl);
      std::free(e);
    }
  }
  shader_cache_stats = {};
  shaders_draw = {};
  diag_dumps = 0;
  untracked_saves = 0;
  current_row = 0;
  shaders_programs_reset_for_test();
  shaders_pack_reset_for_test();
}
