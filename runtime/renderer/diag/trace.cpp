// The frame trace's text: arming at a frame end, the draw records with their
// targets, blend state, programs, textures and constant banks, the constant
// data file with its index, and the draw history of colour targets.
#include <GL/glcorearb.h>

#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/textures.h"
#include "renderer/diag/trace_state.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/targets.h"
#include "shaders/cache.h"

#ifndef ABL_RUNTIME_VERSION
// Records one frame as text, with its shaders, textures and constant data, in a numbered folder.
// trace_frame_end closes a running trace and opens a requested one, so a recording spans one frame
// end to the next. In between, gpu_trace_draw numbers the draws and its helpers print the
// channel's registers, the current targets and the bound banks. Lists in ft make sure a shader,
// texture or history is handled once per trace. Independently of recording, gpu_rt_history_add
// keeps a ring of recent draws on smaller targets, printed when a traced draw samples one of them.
#define ABL_RUNTIME_VERSION "?"
#endif

FrameTrace frame_trace;

namespace {

FrameTrace& ft = frame_trace;
// Limits the message about full folders to four, as a request can be repeated at any time.
i32 folders_full_logged = 0;

using ull = unsigned long long;

// Callers pass 0 for the vertex and 4 for the fragment stage, the same numbers that index the
// constant bank bindings.
const char* stage_name(u32 stage) { return stage == 0 ? "vs" : "fs"; }

// The handle, header and sampler words of a program's texture slot.
struct SlotTexture {
  u32 handle;
  u32 tic[8];
  u32 tsc[8];
};

// Resolves a slot the way the registers describe it: the low 20 bits of the handle pick a 32-byte
// header, the upper 12 bits a 32-byte sampler. Handle 0x00300005 reads the header at 5 * 32 = 160
// bytes into its pool and the sampler at 3 * 32 = 96 bytes into the other.
SlotTexture read_slot(const u32* r, u32 stage, const ShaderEntry* entry, u32 j) {
  SlotTexture t = {};
  t.handle = gpu_texture_handle_read(stage, r[0x982], &entry->info.textures[j]);
  const u64 tic_pool = static_cast<u64>(r[0x55D]) << 32 | r[0x55E];
  const u64 tsc_pool = static_cast<u64>(r[0x557]) << 32 | r[0x558];
  gpu_read(tic_pool + u64{t.handle & 0xFFFFF} * 32, t.tic, sizeof t.tic);
  gpu_read(tsc_pool + u64{(t.handle >> 20) & 0xFFF} * 32, t.tsc, sizeof t.tsc);
  return t;
}

// A 48-bit address: the low 16 bits of word 2 sit above the 32 bits of word 1. The other bits of
// word 2 are masked off.
u64 tic_address(const u32* tic) { return static_cast<u64>(tic[2] & 0xFFFF) << 32 | tic[1]; }
// The header stores the size minus one, so a field of 0x4FF means 1280 pixels.
u32 tic_width(const u32* tic) { return (tic[4] & 0xFFFF) + 1; }
u32 tic_height(const u32* tic) { return (tic[5] & 0xFFFF) + 1; }

// A file that cannot be opened is skipped silently; the trace goes on without it.
void write_file(const char* path, const void* data, size_t size) {
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

// Adds the key to the trace's shader list; false when it is there or full.
bool claim_shader(u64 key) {
  for (i32 i = 0; i < ft.shader_count; i++)
    if (ft.shaders[i] == key) return false;
  // With a full list later shaders count as claimed, so they are not dumped. Draw lines still name
  // them by key.
  if (ft.shader_count >= trace_max_shaders) return false;
  ft.shaders[ft.shader_count++] = key;
  return true;
}

// The program's 32 KiB from GPU memory, translated again into a .glsl file.
void dump_glsl(const u8* code, u64 key, u32 stage, ShaderInfo* info) {
  // Returns heap text that this function must free, or null. The result may also be empty, in
  // which case no file is written but the text is still freed.
  char* text = shaders_translate(code, 0x8000, static_cast<i32>(stage), info, &gpu_shader_options, ShaderCbReader{});
  if (!text) return;
  char path[128];
  std::snprintf(path, sizeof path, "%.63s/sh_%016llx_%s.glsl", ft.folder, static_cast<ull>(key), stage_name(stage));
  if (*text) write_file(path, text, std::strlen(text));
  std::free(text);
}

// One buffer shared by both dump functions, so its contents last only until the next dump and the
// two cannot run at the same time.
u8 shader_code[0x8000];

void start_trace() {
  // Cleared first, so a start that fails below is not tried again at each frame end.
  ft.requested = 0;
  host_mkdir("captures");
  host_mkdir("captures/traces");
  i32 n = 1;
  for (; n <= trace_last_folder; n++) {
    std::snprintf(ft.folder, sizeof ft.folder, "captures/traces/%d", n);
    char path[96];
    std::snprintf(path, sizeof path, "%.63s/trace.txt", ft.folder);
    // Opening for reading only tests whether a trace is there. A folder without trace.txt counts
    // as free: with traces in 1 and 2, folder 3 is taken.
    FILE* taken = std::fopen(path, "r");
    if (!taken) break;
    std::fclose(taken);
  }
  // The loop leaves n one past the limit only when it never reached the break.
  if (n > trace_last_folder) {
    // Every folder holds a trace: none is overwritten.
    if (folders_full_logged < 4) {
      folders_full_logged++;
      log_printf(1, "trace: trace folders 1 to %d are all taken, no trace written\n", trace_last_folder);
    }
    return;
  }
  host_mkdir(ft.folder);
  char path[96];
  std::snprintf(path, sizeof path, "%.63s/trace.txt", ft.folder);
  ft.text_file = std::fopen(path, "w");
  // Without the text file there is no trace and ft.active stays 0. A missing data file is
  // tolerated: the constants' lines are then printed without stored data.
  if (!ft.text_file) return;
  std::snprintf(path, sizeof path, "%.63s/cbdata.bin", ft.folder);
  ft.data_file = std::fopen(path, "wb");
  ft.data_size = 0;
  // Key 0 marks an empty slot of the constant data index, so clearing the keys alone empties it.
  std::memset(ft.data_key, 0, sizeof ft.data_key);
  ft.active = 1;
  ft.draws = ft.images = ft.texture_count = ft.shader_count = 0;
  // A new number makes the history list of the previous trace stale; trace_rt_history notices this
  // and empties it on first use.
  ft.sequence++;
  // Has to come before the first gpu_trace_printf, which writes through this sink.
  gpu_trace_sink_set(ft.text_file, ft.folder);

  const auto gl_string = [](GLenum name) {
    const GLubyte* s = gl_api.glGetString ? gl_api.glGetString(name) : nullptr;
    return s ? reinterpret_cast<const char*>(s) : "?";
  };
  gpu_trace_printf("runtime %s, GL: %s / %s / %s, render scale %.2f, frame %u\n", ABL_RUNTIME_VERSION,
                   gl_string(GL_VENDOR), gl_string(GL_RENDERER), gl_string(GL_VERSION),
                   static_cast<double>(gpu_rt_bound_scale()), surface_table.frame_counter);
  // Each target's first thumbnail of the trace is written.
  for (Surface* chain : surface_table.chains)
    for (Surface* s = chain; s; s = s->next) s->trace_thumbnail_hash = 0;
  log_printf(1, "trace: recording the next frame into %s...\n", ft.folder);
}

void finish_trace() {
  gpu_trace_printf("==== end of frame. textures used: %d ====\n", ft.texture_count);
  // Runs while the sink is still set and the folder still known. The sink is removed before the
  // file is closed, so that nothing can print into a closed file.
  if (!trace_draws_only()) trace_write_textures();
  gpu_trace_sink_set(nullptr, nullptr);
  std::fclose(ft.text_file);
  ft.text_file = nullptr;
  ft.active = 0;
  if (ft.data_file) std::fclose(ft.data_file);
  ft.data_file = nullptr;
  log_printf(1, "trace: frame saved in %s (%d draws, %d images)\n", ft.folder, ft.draws, ft.images);
  // A null argument flushes all open output streams, the log among them if it is one, so the
  // result is on disk even if the process ends soon.
  std::fflush(nullptr);
}

void trace_draws_only_line(const u32* r, const ShaderEntry* fragment, u32 count) {
  const DrawTargets& t = gpu_draw_targets;
  Surface* target = t.colour_count > 0 ? t.colour[0] : nullptr;
  // The draw already has its number, so the numbering in the file shows a gap where a draw had no
  // first colour target.
  if (!target) return;
  gpu_trace_printf("#%d fs=%016llx n=%u target=%llx %ux%u", ft.draws, static_cast<ull>(fragment->key), count,
                   static_cast<ull>(target->gpu_address), target->width, target->height);
  for (u32 j = 0; j < fragment->info.texture_count && j < 32; j++) {
    const SlotTexture s = read_slot(r, 4, fragment, j);
    gpu_trace_printf(" tex%u=%llx/%ux%u", j, static_cast<ull>(tic_address(s.tic)), tic_width(s.tic),
                     tic_height(s.tic));
  }
  // Thumbnails are kept to draws of at most six vertices, enough for a rectangle made of two
  // triangles, on targets at least 320 wide. This picks out full-screen style passes and keeps the
  // short trace small.
  if (count <= 6 && target->width >= 320) {
    char name[32];
    gpu_trace_thumbnail(target, name);
    gpu_trace_printf(" %s", name);
  }
  gpu_trace_printf("\n");
}

void trace_targets(const u32* r) {
  const DrawTargets& t = gpu_draw_targets;
  for (i32 i = 0; i < t.colour_count && i < 8; i++) {
    const Surface* s = t.colour[i];
    if (!s) continue;
    // Only targets with a layered view get a note. A layer slot of -1 means all layers are
    // attached, any other value a single one.
    const char* suffix =
        !s->layered_view ? "" : gpu_fbo_memo.layer_slot[i] == -1 ? " (volume: all layers)" : " (volume: one layer)";
    gpu_trace_printf("  rt%d %llx %ux%u fmt=%x%s\n", i, static_cast<ull>(s->gpu_address), s->width, s->height,
                     s->format_key, suffix);
  }
  if (const Surface* z = t.depth) {
    gpu_trace_printf(
        "  z %llx %ux%u fmt=%x test=%u func=%x write=%u stencil=%u zscale=%.9g ztrans=%.9g range=%.9g..%.9g "
        "mode=%u\n",
        static_cast<ull>(z->gpu_address), z->width, z->height, z->format_key, r[0x4B3], r[0x4C3], r[0x4BA], r[0x4E0],
        static_cast<double>(gpu_reg_float(r, 0x282)), static_cast<double>(gpu_reg_float(r, 0x285)),
        static_cast<double>(gpu_reg_float(r, 0x302)), static_cast<double>(gpu_reg_float(r, 0x303)), r[0x35F] & 1);
  }
  const auto f = [r](u32 index) { return static_cast<double>(gpu_reg_float(r, index)); };
  // The group marked ind0 holds the separate blend registers of colour target 0 only, and matters
  // when indep is set; common holds the values shared by the targets.
  gpu_trace_printf(
      "  blend en=%u,%u indep=%u common[sep=%u eq=%x src=%x dst=%x eqa=%x srca=%x dsta=%x] ind0[%x %x %x %x %x %x %x] "
      "mask=%x/%x common=%u srgb=%u alphatest=%u f=%x ref=%.3f cull=%u/%x front=%x vp(%.0f,%.0f,%.0f,%.0f) origin=%x "
      "yctl=%x vpctl=%x\n",
      r[0x4D8], r[0x4D9], r[0x4B9], r[0x4CF], r[0x4D0], r[0x4D1], r[0x4D2], r[0x4D3], r[0x4D4], r[0x4D6], r[0x780],
      r[0x781], r[0x782], r[0x783], r[0x784], r[0x785], r[0x786], r[0x680], r[0x681], r[0x3E4], r[0x4B8], r[0x4BB],
      r[0x4C5], f(0x4C4), r[0x646], r[0x648], r[0x647], f(0x280), f(0x281), f(0x283), f(0x284), r[0x4EB], r[0x5E4],
      r[0x35F]);
}

// The first 16 vec4 of every used bank, for passes of a few vertices.
void trace_constant_values(const ShaderEntry* entry, u32 stage) {
  for (u32 slot = 0; slot < cb_banks; slot++) {
    const u64 address = gpu_cb_bindings.active.address[stage][slot];
    // Bit n of the mask stands for bank n, so 0b1001 selects banks 0 and 3. A used bank without an
    // address has nothing to read; trace_draw_constbufs reports it as not bound.
    if (!(entry->info.used_cbufs & (1u << slot)) || !address) continue;
    float v[64];
    gpu_read(address, v, sizeof v);
    gpu_trace_printf("  %s cb%u:", stage_name(stage), slot);
    for (int i = 0; i < 16; i++)
      gpu_trace_printf(" d[%d]=(%.4g,%.4g,%.4g,%.4g)", i, static_cast<double>(v[4 * i]),
                       static_cast<double>(v[4 * i + 1]), static_cast<double>(v[4 * i + 2]),
                       static_cast<double>(v[4 * i + 3]));
    gpu_trace_printf("\n");
  }
}

}  // namespace

// Only the presence of the variable counts: setting it to 0 turns the short form on as well.
bool trace_draws_only() { return std::getenv("ABL_TRACE_DRAWS_ONLY") != nullptr; }

// ---- Arming ----

void trace_frame_end() {
  // The running trace is closed before a new one may start, since both use the same files and
  // lists in ft.
  if (ft.active) finish_trace();
  // -2 means the environment has not been read yet, -1 that no frame was chosen.
  if (ft.trace_frame == -2) {
    const char* value = std::getenv("ABL_TRACE");
    ft.trace_frame = value ? std::atoi(value) : -1;
    // Other negative numbers become -1. Without this a value of -2 would look unread and be parsed
    // again at each frame end.
    if (ft.trace_frame < -1) ft.trace_frame = -1;
  }
  // With ABL_TRACE=100 the request is made at the frame end where the counter is 100, and the
  // recording covers what is drawn from there to the next frame end.
  if (ft.trace_frame >= 0 && static_cast<u32>(ft.trace_frame) == surface_table.frame_counter) ft.requested = 1;
  if (ft.requested) start_trace();
}

// Takes effect at the next frame end, so the frame in progress is not recorded in part.
void gpu_trace_request_frame() { ft.requested = 1; }

void trace_forget_surface(const Surface* surface) {
  // Both lists hold plain pointers that would dangle once the surface is gone. Entries are set to
  // null and not removed, so the texture numbers already printed keep their meaning.
  for (i32 i = 0; i < ft.texture_count; i++)
    if (ft.textures[i] == surface) ft.textures[i] = nullptr;
  for (i32 i = 0; i < ft.history_count; i++)
    if (ft.histories[i] == surface) ft.histories[i] = nullptr;
}
i32 trace_recording() { return ft.active; }
const char* trace_folder() { return ft.folder; }

i32 gpu_trace_next_number() {
  // 0 tells the caller to write nothing, either because no trace runs or because the limit is
  // reached. Real numbers start at 1.
  if (!ft.active || ft.draws >= trace_max_draws) return 0;
  return ++ft.draws;
}

// ---- Draws ----

void gpu_trace_draw(GpuChannel* channel, const ShaderEntry* vertex, const ShaderEntry* fragment, u64 vertex_address,
                    u64 fragment_address, i32 indexed, u32 topology, u32 count, u32 instances) {
  if (!gpu_trace_next_number()) return;
  const u32* r = channel->maxwell3d;
  if (trace_draws_only()) {
    trace_draws_only_line(r, fragment, count);
    return;
  }
  // Both entries are read here unconditionally and must not be null. Whether a fragment program
  // takes part is decided by fragment_address alone.
  gpu_trace_printf("#%d DRAW vs=%016llx fs=%016llx count=%u inst=%u topo=%u idx=%d\n", ft.draws,
                   static_cast<ull>(vertex->key), static_cast<ull>(fragment->key), count, instances, topology, indexed);
  trace_targets(r);
  trace_dump_shader(vertex_address, vertex, 0);
  if (fragment_address) trace_dump_shader(fragment_address, fragment, 4);
  trace_draw_textures(channel, 0, vertex);
  if (fragment_address) trace_draw_textures(channel, 4, fragment);
  // Values are printed in readable form only for draws of at most six vertices; the bank data of
  // other draws goes to the data file alone.
  if (count <= 6) {
    trace_constant_values(vertex, 0);
    if (fragment_address) trace_constant_values(fragment, 4);
  }
  trace_draw_constbufs(vertex, 0);
  if (fragment_address) trace_draw_constbufs(fragment, 4);
  const DrawTargets& t = gpu_draw_targets;
  char name[32];
  // Null is passed when there is no colour target, and the name is printed in either case.
  gpu_trace_thumbnail(t.colour_count > 0 ? t.colour[0] : nullptr, name);
  gpu_trace_printf("  result rt0: %s\n", name);
}

// ---- Programs ----

void trace_dump_shader(u64 address, const ShaderEntry* entry, u32 stage) {
  // The key is claimed before anything is written, so a program shared by many draws is read and
  // translated once per trace.
  if (!entry || !claim_shader(entry->key)) return;
  gpu_read(address, shader_code, sizeof shader_code);
  char path[128];
  std::snprintf(path, sizeof path, "%.63s/sh_%016llx_%s.bin", ft.folder, static_cast<ull>(entry->key),
                stage_name(stage));
  write_file(path, shader_code, sizeof shader_code);
  ShaderInfo info = {};
  // These masks are inputs of the translation. They are taken from the cached entry so that the
  // text matches the vertex attribute types that entry was made for.
  info.in.vertex_attr_int_mask = entry->info.in.vertex_attr_int_mask;
  info.in.vertex_attr_signed_mask = entry->info.in.vertex_attr_signed_mask;
  dump_glsl(shader_code, entry->key, stage, &info);
  // Taken from the cached entry, like the failed flag, so the line describes the program used for
  // drawing and not the translation just made.
  const u32 untranslated = entry->info.untranslated_count;
  gpu_trace_printf("  shader %016llx %s: %d untranslated%s%.64s, failed=%d\n", static_cast<ull>(entry->key),
                   stage_name(stage), static_cast<int>(untranslated), untranslated ? " first: " : "",
                   untranslated ? entry->info.first_untranslated : "", entry->failed);
}

// For programs known only by address and key, as in the draw history. Without an entry the
// attribute masks stay zero, and no .bin file is written.
void trace_dump_shader_glsl(u64 address, u64 key, u32 stage) {
  if (!claim_shader(key)) return;
  gpu_read(address, shader_code, sizeof shader_code);
  ShaderInfo info = {};
  dump_glsl(shader_code, key, stage, &info);
}

// ---- Textures ----

i32 trace_texture_index(Surface* surface) {
  if (!surface) return -1;
  for (i32 i = 0; i < ft.texture_count; i++)
    if (ft.textures[i] == surface) return i;
  // A full list gives -1, the same as no surface; the texture's line is still printed, with #-1 as
  // its number.
  if (ft.texture_count >= trace_max_textures) return -1;
  ft.textures[ft.texture_count] = surface;
  return ft.texture_count++;
}

void trace_draw_textures(GpuChannel* channel, u32 stage, const ShaderEntry* entry) {
  const u32* r = channel->maxwell3d;
  for (u32 j = 0; j < entry->info.texture_count && j < 32; j++) {
    const ShaderTextureSlot& slot = entry->info.textures[j];
    const SlotTexture s = read_slot(r, stage, entry, j);
    TicEntry tic;
    std::memcpy(tic.words, s.tic, sizeof tic.words);
    Surface* surface = textures_lookup(&tic);
    const i32 index = trace_texture_index(surface);
    const u32* w = s.tic;
    // Sizes and counts are stored minus one, so a level field of 9 prints as 10 levels. After the
    // arrow comes what the cache holds for this header, whose size may differ from the one in the
    // header.
    gpu_trace_printf(
        "  %s tex%u: sampler type%u%s%s  tic fmt=%05x %ux%ux%u type=%u levels=%u srgb=%u addr=%llx swz=%03x -> %s #%d "
        "%ux%u  tsc %08x %08x %08x\n",
        stage_name(stage), j, slot.dimension, slot.array ? " array" : "", slot.shadow ? " shadow" : "",
        w[0] & 0x7FFFF, tic_width(w), tic_height(w), ((w[5] >> 16) & 0x3FFF) + 1, (w[4] >> 23) & 0xF,
        (w[3] >> 28) + 1, (w[4] >> 22) & 1, static_cast<ull>(tic_address(w)), (w[0] >> 19) & 0xFFF,
        !surface ? "NULL" : surface->is_render_target ? "RT" : "tex", index, surface ? surface->width : 0,
        surface ? surface->height : 0, s.tsc[0], s.tsc[1], s.tsc[2]);
    if (!surface || !surface->is_render_target) continue;
    // Looks for the surface that knows its writer: first the sampled one, then the one it was
    // assembled from, and last whatever target is found at the same address.
    Surface* writer = surface->writer_shader                              ? surface
                      : surface->assembled && surface->assembled->writer_shader ? surface->assembled
                                                                                : gpu_rt_find(surface->gpu_address);
    if (writer && writer->writer_shader)
      gpu_trace_printf("     written by fs %016llx, frame %u (now %u)\n", static_cast<ull>(writer->writer_shader),
                       writer->writer_frame, surface_table.frame_counter);
    // Falls back to the sampled surface when no writer is found, as it may have a history of its
    // own.
    trace_rt_history(writer ? writer : surface);
  }
}

// ---- Constant banks ----

void trace_draw_constbufs(const ShaderEntry* entry, u32 stage) {
  for (u32 slot = 0; slot < cb_banks; slot++) {
    if (!(entry->info.used_cbufs & (1u << slot))) continue;
    const u64 address = gpu_cb_bindings.active.address[stage][slot];
    const u32 reads = entry->info.used_sizes[slot];
    if (address)
      trace_constbuf_data(stage_name(stage), slot, address, gpu_cb_bindings.active.size[stage][slot], reads);
    else
      gpu_trace_printf("  %s cb%u: not bound (reads %x)\n", stage_name(stage), slot, reads);
  }
}

void trace_constbuf_data(const char* label, u32 slot, u64 address, u32 bound, u32 reads) {
  // A bound size of 0 or above the maximum is not usable as a length, so the maximum is read
  // instead.
  u32 size = bound > 0 && bound <= cb_bank_max ? bound : cb_bank_max;
  // A read size at the maximum marks a bank addressed by a computed index, whose true extent is
  // unknown.
  const bool indexed = reads >= cb_bank_max;
  // Stores only the part the program reads: bound 0x1000 with reads 0x40 keeps 0x40 bytes. With
  // reads 0 the length stays as it was.
  if (reads > 0 && reads < cb_bank_max && reads < size) size = reads;
  u8* bytes = static_cast<u8*>(std::malloc(size));
  if (!bytes) return;
  gpu_read(address, bytes, size);
  // Made from content and length, so equal data from different addresses or draws is stored once
  // and shares an offset.
  const u64 key = size ^ gpu_hash64(bytes, size, 0);
  u64 offset = ~0ull;
  for (u32 probe = 0; probe < trace_index_slots; probe++) {
    // Steps to the next slot on a collision and wraps at the end. The mask works as a remainder
    // only while trace_index_slots is a power of two.
    const u32 i = static_cast<u32>((key + probe) & (trace_index_slots - 1));
    if (ft.data_key[i] == key) {
      offset = ft.data_offset[i];
      break;
    }
    if (ft.data_key[i] == 0) {
      // The limit is tested before the write, so the file may pass it by less than one bank. When
      // nothing is stored the offset stays all ones and prints as ffffffffffffffff.
      if (ft.data_file && ft.data_size < trace_data_limit) {
        std::fwrite(bytes, 1, size, ft.data_file);
        ft.data_key[i] = key;
        ft.data_offset[i] = offset = ft.data_size;
        ft.data_size += size;
      }
      break;
    }
  }
  std::free(bytes);
  const char* suffix = indexed ? " (indexed)" : reads > bound ? " (reads past the end)" : "";
  gpu_trace_printf("  %s cb%u @%llx bound=%x reads=%x%s data=cbdata.bin+%llx (%x bytes)\n", label, slot,
                   static_cast<ull>(address), bound, reads, suffix, static_cast<ull>(offset), size);
}

// ---- Draw history ----

void gpu_rt_history_add(GpuChannel* channel, const ShaderEntry* vertex, const ShaderEntry* fragment,
                        u64 vertex_address, u64 fragment_address, u32 count) {
  const u32* r = channel->maxwell3d;
  const DrawTargets& t = gpu_draw_targets;
  for (i32 p = 0; p < t.colour_count && p < 8; p++) {
    Surface* s = t.colour[p];
    // Large targets are left out, which bounds the number of surfaces that carry a history.
    if (!s || u64{s->width} * s->height > trace_history_max_pixels) continue;
    if (!s->draw_history) {
      // Allocated on the first draw into the surface and kept there. If it fails, this target is
      // skipped and the next draw tries again.
      s->draw_history = std::calloc(trace_history_entries, sizeof(DrawHistoryEntry));
      if (!s->draw_history) continue;
    }
    // The count runs on and its remainder picks the slot, so once the ring is full each draw
    // replaces the oldest record.
    DrawHistoryEntry& e =
        static_cast<DrawHistoryEntry*>(s->draw_history)[s->draw_history_count % trace_history_entries];
    s->draw_history_count++;
    // The slot may hold an older draw, whose bank and texture counts would otherwise remain when
    // this one has no fragment program.
    e = {};
    e.frame = surface_table.frame_counter;
    e.count = count;
    e.vs_key = vertex ? vertex->key : 0;
    e.fs_key = fragment ? fragment->key : 0;
    e.vs_address = vertex_address;
    e.fs_address = fragment_address;
    e.independent = r[0x4B9];
    e.enable = r[0x4D8 + p];
    // Each target has its own group of eight registers: target 2 starts at 0x780 + 16 = 0x790.
    const u32* b = r + 0x780 + 8 * p;
    e.equation_rgb = b[1];
    e.source_rgb = b[2];
    e.dest_rgb = b[3];
    e.equation_alpha = b[4];
    e.source_alpha = b[5];
    e.dest_alpha = b[6];
    if (!fragment || !fragment_address) continue;
    // Keeps the first six used banks in slot order. Only address and size are stored; the contents
    // are read when the history is printed.
    for (u32 slot = 0; slot < cb_banks && e.cb_n < 6; slot++) {
      if (!(fragment->info.used_cbufs & (1u << slot))) continue;
      e.cb_slot[e.cb_n] = static_cast<u8>(slot);
      e.cb_address[e.cb_n] = gpu_cb_bindings.active.address[4][slot];
      e.cb_bound[e.cb_n] = gpu_cb_bindings.active.size[4][slot];
      e.cb_reads[e.cb_n] = fragment->info.used_sizes[slot];
      e.cb_n++;
    }
    for (u32 j = 0; j < fragment->info.texture_count && j < 6; j++) {
      const SlotTexture st = read_slot(r, 4, fragment, j);
      e.tex_address[j] = tic_address(st.tic);
      e.tex_format[j] = st.tic[0] & 0x7FFFF;
      e.tex_width[j] = tic_width(st.tic);
      e.tex_height[j] = tic_height(st.tic);
      e.tex_n = static_cast<u8>(j + 1);
    }
  }
}

void trace_rt_history(Surface* s) {
  if (!s || !s->draw_history || !s->draw_history_count) return;
  const auto* entries = static_cast<const DrawHistoryEntry*>(s->draw_history);
  // Targets drawn in the traced frame have their own lines.
  if (entries[(s->draw_history_count - 1) % trace_history_entries].frame == surface_table.frame_counter) return;
  // Empties the list at the first use in a new trace, so that no separate reset is needed at its
  // start.
  if (ft.history_sequence != ft.sequence) {
    ft.history_count = 0;
    ft.history_sequence = ft.sequence;
  }
  // A surface sampled by many draws of the frame gets its history printed once.
  for (i32 i = 0; i < ft.history_count; i++)
    if (ft.histories[i] == s) return;
  if (ft.history_count >= trace_max_histories) return;
  ft.histories[ft.history_count++] = s;
  const u32 n = s->draw_history_count < trace_history_entries ? s->draw_history_count : trace_history_entries;
  gpu_trace_printf("     last %u draws into %llx (%ux%u fmt=%x), oldest first:\n", n, static_cast<ull>(s->gpu_address),
                   s->width, s->height, s->format_key);
  for (u32 k = 0; k < n; k++) {
    // Walks from the oldest record to the newest. In a ring of 8 after 10 draws, n is 8, the walk
    // starts at (10 - 8) % 8 = 2 and ends at slot 1.
    const DrawHistoryEntry& e = entries[(s->draw_history_count - n + k) % trace_history_entries];
    gpu_trace_printf(
        "     - frame %u count=%u vs=%016llx fs=%016llx blend indep=%u en=%u eq=%x src=%x dst=%x eqa=%x srca=%x "
        "dsta=%x\n",
        e.frame, e.count, static_cast<ull>(e.vs_key), static_cast<ull>(e.fs_key), e.independent, e.enable,
        e.equation_rgb, e.source_rgb, e.dest_rgb, e.equation_alpha, e.source_alpha, e.dest_alpha);
    for (u32 j = 0; j < e.tex_n; j++)
      gpu_trace_printf("         tex%u %llx %ux%u fmt=%05x\n", j, static_cast<ull>(e.tex_address[j]), e.tex_width[j],
                       e.tex_height[j], e.tex_format[j]);
    for (u32 c = 0; c < e.cb_n; c++)
      if (e.cb_address[c]) trace_constbuf_data("    fs", e.cb_slot[c], e.cb_address[c], e.cb_bound[c], e.cb_reads[c]);
    // The key list shared with the traced draws prevents a second dump, so repeated records of the
    // same program cost only the lookup.
    if (e.vs_address) trace_dump_shader_glsl(e.vs_address, e.vs_key, 0);
    if (e.fs_address) trace_dump_shader_glsl(e.fs_address, e.fs_key, 4);
  }
}

void trace_reset_for_test() {
  if (ft.active) {
    // The sink goes first, as in finish_trace, because it still points to the file being closed.
    gpu_trace_sink_set(nullptr, nullptr);
    std::fclose(ft.text_file);
    if (ft.data_file) std::fclose(ft.data_file);
  }
  const u32 sequence = ft.sequence;
  ft = FrameTrace{};
  ft.sequence = sequence;  // history lists of earlier traces stay stale
  folders_full_logged = 0;
}
