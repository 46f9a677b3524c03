// gpu_compute_dispatch: one compute launch as GL calls. The launch's
// constant buffers are copied, its program found or translated (never
// retried once failed), its buffers, textures and images bound, the grid
// dispatched, and every storage buffer it wrote queued for read-back.
#include <GL/glcorearb.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_hash.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/compute_output.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/textures.h"
#include "renderer/cache/views.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/compute.h"
#include "renderer/draw/compute_internal.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/draw.h"
#include "renderer/glq/glq.h"
#include "shaders/cache.h"

// Each launch runs through fixed stages over shared static state. The descriptor is decoded and
// checked against the driver's limits, then the constant buffers are copied into launch_buffers,
// which must come before the program look-up because translation may read them. A program record
// either carries a GL program or stands as a remembered failure that skips the launch. Storage
// buffers are filled from guest memory or straight from a pending staging copy, and after the
// dispatch the written ones go to the read-back with a mask of the words written. Nothing here is
// locked, so launches must come one at a time on the thread that owns the GL context.
ComputeHooks compute_hooks = {};
ComputeCounters compute_counters = {};

namespace {

constexpr u32 program_bytes = compute_header_bytes + compute_code_bytes;
// Upper bound in bytes for one global buffer, 16 MiB; larger sizes in the descriptor are cut to it
// before anything is allocated.
constexpr u32 global_size_max = 0x1000000;
constexpr u32 log_bytes = 4096;
constexpr int max_ready_lines = 12, max_refused_lines = 8, max_failed_saves = 16, max_image_lines = 8,
              max_no_image_lines = 4;

// Heads of the hash chains. The low bits of a key pick the chain, and records stay linked until
// the test reset.
ComputeProgram* chains[compute_chain_count] = {};
// Copies of the current launch's constant buffers, read by the translator, by the handle look-ups
// and by the uniform upload. They hold good only until the next launch overwrites them.
u8 launch_buffers[compute_launch_buffers][compute_buffer_bytes];
u32 launch_sizes[compute_launch_buffers] = {};
u32 launch_dirty[compute_launch_buffers] = {};  // bytes that may not be zero
// Translator input: a header area that is left zero, then the code read for the current launch.
u8 program[program_bytes];
u32 ubo_buffers[18] = {};
// GL names by global buffer index. A buffer the program only reads keeps its name for the next
// launch; a written one is deleted after its copy is queued and its entry goes back to 0.
u32 global_buffers[compute_global_max] = {};
u32 mask_buffer = 0;
// CPU staging for guest bytes on their way into a storage buffer. It grows to the largest size
// asked for and is not shrunk.
u8* bounce = nullptr;
u64 bounce_size = 0;
ComputeTranslator translator = nullptr;
ComputeLimits limits = {};
i32 limits_known = 0;
int ready_lines = 0, refused_lines = 0, failed_saves = 0, image_lines = 0, no_image_lines = 0, bounce_lines = 0;

// The loop limit is set after the environment options, so the setting wins over whatever the
// environment put there.
char* default_translate(const u8* code, i32 size, ShaderInfo* info, ShaderCbReader reader) {
  ShaderOptions options = gpu_shader_options;
  shaders_options_from_env(&options);
  options.loop_limit = static_cast<u32>(settings.loop_limit);
  return shaders_translate(code, size, 5, info, &options, reader);
}

i32 cb_reader(void*, u32 buffer, u32 offset, u32* out) { return gpu_compute_cb_read(buffer, offset, out); }

// A read outside the launch's copied buffers gives 0, so a missing handle, address or size shows
// up as zero instead of an error.
u32 cb_word(u32 buffer, u32 offset) {
  u32 w = 0;
  return gpu_compute_cb_read(buffer, offset, &w) ? w : 0;
}

// Asks the driver once and keeps the answer. Each minimum is replaced only by a positive reply, so
// a failed query or a missing entry point leaves usable numbers.
void read_limits() {
  if (limits_known) return;
  limits_known = 1;
  // The GL minimums stand in for what the driver does not say.
  limits = {{1024, 1024, 64}, 1024, {65535, 65535, 65535}, 32768};
  using GetIndexed = void(APIENTRY*)(GLenum, GLuint, GLint*);
  // The per-axis limits are indexed queries and need this entry point. Without it the block and
  // grid minimums stay, while the two plain queries below still run.
  if (const auto get = reinterpret_cast<GetIndexed>(glq_get_proc_address("glGetIntegeri_v"))) {
    for (u32 i = 0; i < 3; i++) {
      GLint v = 0;
      get(GL_MAX_COMPUTE_WORK_GROUP_SIZE, i, &v);
      if (v > 0) limits.block[i] = static_cast<u32>(v);
      v = 0;
      get(GL_MAX_COMPUTE_WORK_GROUP_COUNT, i, &v);
      if (v > 0) limits.grid[i] = static_cast<u32>(v);
    }
  }
  GLint v = 0;
  gl_api.glGetIntegerv(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS, &v);
  if (v > 0) limits.invocations = static_cast<u64>(v);
  v = 0;
  gl_api.glGetIntegerv(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE, &v);
  if (v > 0) limits.shared_bytes = static_cast<u32>(v);
}

bool within_limits(const ComputeLaunch& l) {
  read_limits();
  // The product is taken in 64 bits and checked apart from the axes: with the minimums, a
  // 128x128x1 block fits on every axis but its 16384 invocations exceed 1024.
  const u64 invocations = u64{l.block[0]} * l.block[1] * l.block[2];
  bool ok = invocations <= limits.invocations && l.shared_bytes <= limits.shared_bytes;
  for (u32 i = 0; i < 3; i++) ok = ok && l.block[i] <= limits.block[i] && l.grid[i] <= limits.grid[i];
  return ok;
}

// Best effort: a file that cannot be opened is passed over silently, since these are only
// diagnostic dumps.
void write_file(const char* path, const void* data, size_t size) {
  FILE* f = std::fopen(path, "wbe");
  if (!f) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// Saves the code without its header, named by key, and only with diagnostics on. It takes the
// bytes from `program`, so it must run before another launch loads its own code there. At most 16
// saves are tried per run.
void save_failed(u64 key) {
  if (!std::atomic_ref<i32>(settings.diag).load(std::memory_order_relaxed) || failed_saves >= max_failed_saves) return;
  // The attempt counts even if the write then fails, so an unwritable folder is not tried without
  // end.
  failed_saves++;
  mkdir("captures", 0755);
  mkdir("captures/failed", 0755);
  char path[64];
  std::snprintf(path, sizeof path, "captures/failed/%016llx_cs.bin", static_cast<unsigned long long>(key));
  write_file(path, program + compute_header_bytes, compute_code_bytes);
}

// Translation, compile and link of a new record; `failed` set on any miss.
void build(ComputeProgram* p) {
  // Input is whatever `program` and launch_buffers hold now, so the caller must have loaded both
  // for this launch. The block and shared sizes must already be in p->info, because the translator
  // receives that same record.
  const ComputeTranslator translate = translator ? translator : default_translate;
  char* text = translate(program, static_cast<i32>(program_bytes), &p->info, ShaderCbReader{cb_reader, nullptr});
  const unsigned long long key = p->key;
  // Text alone is not enough: one untranslated instruction makes the whole program unusable, as
  // running the rest would give wrong results.
  if (!text || p->info.untranslated_count) {
    p->failed = 1;
    log_printf(1, "compute %016llx: not translated (%d instructions, first %s)\n", key,
               static_cast<int>(p->info.untranslated_count), p->info.first_untranslated);
    save_failed(p->key);
  } else {
    char log[log_bytes] = {};
    const u32 shader = shaders_compile_sync(GL_COMPUTE_SHADER, text, log, sizeof log);
    if (!shader) {
      p->failed = 1;
      log_printf(1, "compute %016llx failed to compile: %.600s\n", key, log);
    } else {
      const GLuint prog = gl_api.glCreateProgram();
      gl_api.glAttachShader(prog, shader);
      gl_api.glLinkProgram(prog);
      // The linked program no longer needs the shader object. GL defers the deletion while it is
      // attached, so it goes away with the program.
      gl_api.glDeleteShader(shader);
      GLint ok = 0;
      gl_api.glGetProgramiv(prog, GL_LINK_STATUS, &ok);
      if (!ok) {
        gl_api.glGetProgramInfoLog(prog, sizeof log, nullptr, log);
        log_printf(1, "compute %016llx failed to link: %.600s\n", key, log);
        gl_api.glDeleteProgram(prog);
        p->failed = 1;
      } else {
        p->gl_program = prog;
        if (ready_lines++ < max_ready_lines)
          log_printf(1, "compute %016llx ready: block %ux%ux%u, %d global buffers, %d textures\n", key,
                     p->info.in.local_size_x, p->info.in.local_size_y, p->info.in.local_size_z,
                     static_cast<int>(p->info.gbuf_count), static_cast<int>(p->info.texture_count));
      }
    }
  }
  // The dump comes after the outcome is known and covers failures too, so text that did not
  // compile can be inspected.
  if (text && std::getenv("ABL_DUMP_SHADERS")) {
    char path[64];
    std::snprintf(path, sizeof path, "shader_%016llx_cs.glsl", key);
    write_file(path, text, std::strlen(text));
  }
  // The record owns the text from here, also on failure. trace_program_text reads it later and the
  // test reset frees it.
  p->glsl = text;
}

// Looks the launch up by content and sizes, and builds a record on a miss. A failed record is
// returned like a good one; the caller tells them apart by gl_program being 0.
ComputeProgram* find_or_build(const ComputeLaunch& l) {
  const u64 key = gpu_compute_key(program + compute_header_bytes, l);
  if (ComputeProgram* p = gpu_compute_program_find(key)) return p;
  auto* p = static_cast<ComputeProgram*>(std::calloc(1, sizeof(ComputeProgram)));
  if (!p) fatal_error("Out of memory for a compute program.");
  p->key = key;
  // calloc leaves 0, which is a valid uniform location, so the four are set to -1 to mean absent.
  p->loc_ic = p->loc_ib = p->loc_tc = p->loc_tb = -1;
  p->info.in.local_size_x = l.block[0];
  p->info.in.local_size_y = l.block[1];
  p->info.in.local_size_z = l.block[2];
  p->info.in.shared_memory_size = static_cast<i32>(l.shared_bytes);
  // Linked before the build, so a failure stays in the chain and the next launch with this key
  // finds it instead of translating again. The mask picks a chain correctly only while
  // compute_chain_count is a power of two.
  ComputeProgram*& chain = chains[key & (compute_chain_count - 1)];
  p->next = chain;
  chain = p;
  build(p);
  return p;
}

// Uploads the full compute_buffer_bytes for each constant buffer the program uses, whatever size
// the launch gave. The zeroed tail in launch_buffers therefore matters: stale bytes there would
// reach the shader.
void upload_constant_buffers(const ShaderInfo& info) {
  for (u32 i = 0; i < 18; i++) {
    if (!(info.used_cbufs >> i & 1)) continue;
    static const u8 zeros[compute_buffer_bytes] = {};
    // Indices past the launch's own buffers have no copy, so the program sees zeros there.
    const u8* data = i < compute_launch_buffers ? launch_buffers[i] : zeros;
    if (!ubo_buffers[i]) gl_api.glGenBuffers(1, &ubo_buffers[i]);
    gl_api.glBindBuffer(GL_UNIFORM_BUFFER, ubo_buffers[i]);
    // Specifying the storage anew lets the driver keep the old contents for dispatches still
    // running, so no wait is needed.
    gl_api.glBufferData(GL_UNIFORM_BUFFER, compute_buffer_bytes, data, GL_STREAM_DRAW);
    gl_api.glBindBufferRange(GL_UNIFORM_BUFFER, compute_ubo_base + i, ubo_buffers[i], 0, compute_buffer_bytes);
  }
  // The uniform bindings were changed directly in GL, so what the constant buffer code remembers
  // about them no longer holds.
  gpu_constbuf_forget_bindings();
}

// A slot's handle: from its own buffer when bindless, else from the bank the
// compute registers name.
u32 handle_of(const u32* regs, i32 offset, u8 bindless, u8 bindless_buffer) {
  // The buffer index is cut to 3 bits on both routes. The offset counts words: 8 reads the handle
  // at byte 32.
  const u32 buffer = bindless ? bindless_buffer & 7u : regs[0x982] & 7u;
  return cb_word(buffer, static_cast<u32>(offset) * 4);
}

// The first register holds the upper 32 bits and the one after it the lower 32.
u64 pool_address(const u32* regs, u32 high) { return static_cast<u64>(regs[high]) << 32 | regs[high + 1]; }

TicEntry read_tic(const u32* regs, u32 handle) {
  TicEntry tic;
  // The low 20 bits of the handle are the entry index and entries are 32 bytes: handle 0x00300005
  // reads entry 5, at byte 160 of the pool.
  gpu_read(pool_address(regs, 0x55D) + u64{handle & 0xFFFFF} * 32, tic.words, sizeof tic.words);
  return tic;
}

// A missing surface gives class 0 here and 4 bytes below, the same defaults the dispatch puts in
// unused slots.
i32 image_class(const Surface* s) { return s ? static_cast<i32>(textures_image_class(s->format.internal_format)) : 0; }
i32 image_bytes(const Surface* s) { return s && s->format.block_bytes ? static_cast<i32>(s->format.block_bytes) : 4; }

// Context for the slot_handle callback. It only borrows its pointers, and bind_textures keeps it
// on the stack for the length of the binding call.
struct SlotHandles {
  const u32* regs;
  const ShaderInfo* info;
};

// Called back with a slot number to fetch that slot's handle. With a separate sampler the two
// parts live in different constant buffer words and are ORed into one handle.
u32 slot_handle(void* user, u32 k) {
  const SlotHandles& h = *static_cast<const SlotHandles*>(user);
  const ShaderTextureSlot& slot = h.info->textures[k];
  u32 handle = handle_of(h.regs, slot.handle_offset, slot.bindless, slot.cbuf_index);
  if (slot.bindless && slot.separate_sampler)
    handle |= cb_word(slot.sampler_buffer & 7u, static_cast<u32>(slot.sampler_offset) * 4);
  return handle;
}

// Units 64 + k through the texture binding, from the compute registers'
// pools; each slot's class and bytes for the uniforms.
void bind_textures(const u32* regs, const ShaderInfo& info, u64 key, i32* classes, i32* bytes) {
  // Slots past compute_texture_max are dropped, because the surface, class and byte arrays have
  // just that many entries.
  const u32 count = std::min(info.texture_count, compute_texture_max);
  if (!count) return;
  Surface* surfaces[compute_texture_max] = {};
  SlotHandles handles{regs, &info};
  TextureUnitRequest r = {};
  r.stage = 5;
  r.shader_key = key;
  r.slots = info.textures;
  r.read_handle = slot_handle;
  r.user = &handles;
  r.count = count;
  r.tic_pool = pool_address(regs, 0x55D);
  r.tic_limit = 0xFFFFF;
  r.tsc_pool = pool_address(regs, 0x557);
  r.first_unit = compute_texture_unit_base;
  r.bank_register = regs[0x982] & 7u;
  r.surfaces = surfaces;
  // The call fills `surfaces`; an entry it leaves null takes the default class and size in the
  // loop below.
  gpu_bind_texture_units(r);
  for (u32 k = 0; k < count; k++) {
    classes[k] = image_class(surfaces[k]);
    bytes[k] = image_bytes(surfaces[k]);
  }
}

// 1 when an image was bound.
i32 bind_images(const u32* regs, const ShaderInfo& info, i32* classes, i32* bytes) {
  // Tells the dispatch whether image barriers are needed. Unit l belongs to image slot l, usable
  // or not.
  i32 bound = 0;
  const u32 count = std::min(info.image_count, compute_image_max);
  for (u32 l = 0; l < count; l++) {
    const ShaderImageSlot& slot = info.images[l];
    const u32 handle = handle_of(regs, slot.handle_offset, slot.bindless, slot.bindless_buffer);
    const TicEntry tic = read_tic(regs, handle);
    Surface* s = textures_lookup(&tic);
    // Format 0 means the surface's format cannot be bound as an image, and the slot is then
    // treated like one without a surface.
    const u32 format = s ? textures_image_format(s->format.internal_format) : 0;
    classes[l] = image_class(s);
    bytes[l] = image_bytes(s);
    if (s && format) {
      const u32 level = textures_image_level(tic.words, s);
      // A layered binding exposes every layer of the level to the shader; otherwise only layer 0
      // is reachable.
      const bool layered = slot.type == 2 || slot.type == 4 || slot.type == 5;
      gl_api.glBindImageTexture(l, s->gl_texture, static_cast<GLint>(level), layered, 0, GL_WRITE_ONLY, format);
      // Marked before the dispatch runs, and whether or not the shader really stores to it: the
      // binding alone counts as a write.
      s->gpu_written = 1;
      s->write_count++;
      bound = 1;
      gpu_trace_printf("  image %d: %llx %ux%u mip %d of %u (tic levels %u..%u)%s\n", static_cast<int>(l),
                       static_cast<unsigned long long>(s->gpu_address), s->width, s->height, static_cast<int>(level),
                       s->levels, level, s->levels ? s->levels - 1 : 0, layered ? " layered" : "");
      if (image_lines++ < max_image_lines)
        log_printf(1, "compute: writes image %ux%ux%u at %llx (format %x, mip %d)\n", s->width, s->height, s->depth,
                   static_cast<unsigned long long>(s->gpu_address), format, static_cast<int>(level));
    } else {
      // The unit is emptied rather than left alone, or the shader would write into the image an
      // earlier launch had bound there.
      gl_api.glBindImageTexture(l, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
      if (no_image_lines++ < max_no_image_lines)
        log_printf(1, "compute: image %d without a usable texture (tic %x)\n", static_cast<int>(l), handle & 0xFFFFF);
    }
  }
  return bound;
}

// The program must already be in use, since glUniform1iv acts on the current one. Locations are
// fixed once a program is linked, so one look-up per record is enough.
void set_uniforms(ComputeProgram* p, const i32* ic, const i32* ib, const i32* tc, const i32* tb) {
  if (!p->locations_known) {
    p->locations_known = 1;
    p->loc_ic = gl_api.glGetUniformLocation(p->gl_program, "abl_ic");
    p->loc_ib = gl_api.glGetUniformLocation(p->gl_program, "abl_ib");
    p->loc_tc = gl_api.glGetUniformLocation(p->gl_program, "abl_tc");
    p->loc_tb = gl_api.glGetUniformLocation(p->gl_program, "abl_tb");
  }
  // Whole arrays are sent, not just the slots in use, which is why the dispatch fills the unused
  // entries with defaults first.
  if (p->loc_ic >= 0) gl_api.glUniform1iv(p->loc_ic, compute_image_max, ic);
  if (p->loc_ib >= 0) gl_api.glUniform1iv(p->loc_ib, compute_image_max, ib);
  if (p->loc_tc >= 0) gl_api.glUniform1iv(p->loc_tc, compute_texture_max, tc);
  if (p->loc_tb >= 0) gl_api.glUniform1iv(p->loc_tb, compute_texture_max, tb);
}

// Size is already clamped and a multiple of 4. Address 0 stands for a buffer with no guest memory
// behind it.
struct GlobalBuffer {
  u64 address;
  u32 size;
};

// false when the bounce buffer cannot grow: the launch is skipped.
bool bind_global(u32 m, const GlobalBuffer& g) {
  // Fills and binds storage buffer m by the cheapest valid route: a GPU copy out of a staging set
  // that still holds the range, else guest memory through `bounce`, else zeros for a null address.
  u32& buffer = global_buffers[m];
  if (!buffer) gl_api.glGenBuffers(1, &buffer);
  u32 staging = 0;
  u64 offset = 0;
  if (g.address && gpu_compute_output_pending() && gpu_compute_readback_lookup(g.address, g.size, &staging, &offset)) {
    gl_api.glBindBuffer(GL_COPY_WRITE_BUFFER, buffer);
    // Storage of the right size has to exist before the copy; its contents are undefined until the
    // copy fills it.
    gl_api.glBufferData(GL_COPY_WRITE_BUFFER, g.size, nullptr, GL_DYNAMIC_COPY);
    gl_api.glBindBuffer(GL_COPY_READ_BUFFER, staging);
    gl_api.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset), 0, g.size);
    renderer_counters.gpu_reuse_count++;
  } else {
    // Output covers part of the range but could not be copied directly. It has to reach guest
    // memory before the read below, or the shader would start from old bytes.
    if (g.address && gpu_compute_output_overlaps(g.address, g.size)) {
      gpu_compute_readback_sync();
      compute_counters.waits++;
    }
    if (g.size > bounce_size) {
      u8* grown = static_cast<u8*>(gpu_scratch_realloc(bounce, g.size));
      // On failure the old block and its size stay in force, so smaller buffers of later launches
      // still work.
      if (!grown) {
        if (bounce_lines++ < 4)
          log_printf(0, "compute: no memory for a %u-byte buffer at %llx: launch skipped\n", g.size,
                     static_cast<unsigned long long>(g.address));
        return false;
      }
      bounce = grown;
      bounce_size = g.size;
    }
    if (g.address)
      gpu_read(g.address, bounce, g.size);
    else
      std::memset(bounce, 0, g.size);
    gl_api.glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    gl_api.glBufferData(GL_SHADER_STORAGE_BUFFER, g.size, bounce, GL_DYNAMIC_COPY);
  }
  gl_api.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, m, buffer);
  return true;
}

// The written-bits table: words 0-15 each written buffer's first bit word,
// 16-31 its size in words, the bit arrays from word 32.
void bind_mask(const ShaderInfo& info, const GlobalBuffer* g, u32 count, u32* first) {
  // Lays out the table in two passes, since its full size is needed before it can be allocated.
  // Written buffers 0 of 4096 bytes and 1 of 100 bytes have 1024 and 25 words, needing 32 and 1
  // mask words: first is 32 and 64, total 65, and table[16] and table[17] hold 1024 and 25. The
  // values in `first` later tell the read-back where each bit array begins.
  u32 total = 32;
  for (u32 m = 0; m < count; m++) {
    if (!(info.gbuf_written >> m & 1)) continue;
    first[m] = total;
    total += ((g[m].size >> 2) + 31) >> 5;
  }
  // Zeroed memory matters: a bit already set would make the read-back copy a word the shader never
  // wrote.
  u32* table = static_cast<u32*>(std::calloc(total, 4));
  if (!table) fatal_error("Out of memory for a compute write mask.");
  for (u32 m = 0; m < count; m++) {
    if (!(info.gbuf_written >> m & 1)) continue;
    table[m] = first[m];
    table[16 + m] = g[m].size >> 2;
  }
  if (!mask_buffer) gl_api.glGenBuffers(1, &mask_buffer);
  gl_api.glBindBuffer(GL_SHADER_STORAGE_BUFFER, mask_buffer);
  gl_api.glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(total) * 4, table, GL_DYNAMIC_COPY);
  // The table takes the binding right after the last global buffer.
  gl_api.glBindBufferBase(GL_SHADER_STORAGE_BUFFER, count, mask_buffer);
  std::free(table);
}

// The program's text beside the trace being recorded, once per trace.
void trace_program_text(ComputeProgram* p) {
  static char last_folder[512] = "";
  // Goes up when the folder name changes, so the first trace is 1. New records carry 0 from calloc
  // and are therefore written out in it.
  static u32 trace_serial = 0;
  const char* folder = gpu_trace_folder();
  if (!folder || !p->glsl) return;
  if (std::strcmp(folder, last_folder) != 0) {
    std::snprintf(last_folder, sizeof last_folder, "%s", folder);
    trace_serial++;
  }
  if (p->traced == trace_serial) return;
  p->traced = trace_serial;
  char path[600];
  std::snprintf(path, sizeof path, "%s/cs_%016llx.glsl", folder, static_cast<unsigned long long>(p->key));
  write_file(path, p->glsl, std::strlen(p->glsl));
}

// Shared by the normal end and the early exit after a failed buffer. Every path that has begun the
// profiling span must come through here, to close it and to drop the cached GL state this launch
// changed behind the renderer's back.
void end_launch() {
  gpu_prof_compute_end();
  gl_api.glUseProgram(0);
  gpu_state_invalidate();
}

}  // namespace

void gpu_compute_set_hooks(const ComputeHooks& hooks) { compute_hooks = hooks; }
// Passing null brings back the built-in translator.
void gpu_compute_set_translator(ComputeTranslator t) { translator = t; }

const ComputeLimits& gpu_compute_limits() {
  read_limits();
  return limits;
}

// Pure bit unpacking with no checks; zero and oversized values are the caller's business. Some
// words pack two 16-bit fields: q[13] = 0x00020004 gives grid[1] = 4 and grid[2] = 2, and q[19]
// splits the same way for the block.
ComputeLaunch gpu_compute_decode_qmd(const u32* q, u64 code_base) {
  ComputeLaunch l;
  // The descriptor holds an offset, so the code base of the channel has to be added.
  l.code_address = code_base + q[8];
  l.grid[0] = q[12] & 0x7FFFFFFF;
  l.grid[1] = q[13] & 0xFFFF;
  l.grid[2] = q[13] >> 16;
  l.block[0] = q[18] >> 16;
  l.block[1] = q[19] & 0xFFFF;
  l.block[2] = q[19] >> 16;
  l.shared_bytes = q[17] & 0x3FFFF;
  return l;
}

u64 gpu_compute_key(const u8* code, const ComputeLaunch& l) {
  // The sizes are part of the key because they are compiled into the shader: the same code with
  // another block size needs its own program. A block of 8x8x1 without shared memory XORs
  // 0x0108080000000000 into the hash.
  return gpu_hash64(code, 16384, 0) ^ u64{l.block[0]} << 40 ^ u64{l.block[1]} << 48 ^ u64{l.block[2]} << 56 ^
         u64{l.shared_bytes} << 20;
}

ComputeProgram* gpu_compute_program_find(u64 key) {
  // Failed records are returned as well. Null means only that this key was never built.
  for (ComputeProgram* p = chains[key & (compute_chain_count - 1)]; p; p = p->next)
    if (p->key == key) return p;
  return nullptr;
}

i32 gpu_compute_cb_read(u32 index, u32 offset, u32* out) {
  // The sum is made in 64 bits, as offset 0xFFFFFFFE plus 4 would wrap to 2 in 32 bits and pass.
  // The bound is the copied size, not the zeroed tail, and on a refusal `out` is left untouched.
  if (index >= compute_launch_buffers || u64{offset} + 4 > launch_sizes[index]) return 0;
  std::memcpy(out, launch_buffers[index] + offset, 4);
  return 1;
}

void gpu_compute_dispatch(GpuChannel* channel, const u8* qmd_bytes, u64 code_base) {
  if (std::getenv("ABL_NO_COMPUTE")) return;
  // Draws issued before the launch must reach GL first, since it may read what they render and
  // replaces the state they rely on.
  gpu_flush_pending_draw();
  u32 q[64];
  std::memcpy(q, qmd_bytes, sizeof q);
  const ComputeLaunch l = gpu_compute_decode_qmd(q, code_base);
  for (u32 i = 0; i < 3; i++)
    if (!l.grid[i] || !l.block[i]) return;
  // Checked before any guest memory is read, so a refused launch leaves the constant buffer copies
  // and the program cache as they were.
  if (!within_limits(l)) {
    compute_counters.skipped++;
    compute_counters.refused++;
    if (refused_lines++ < max_refused_lines)
      log_printf(1, "compute: launch refused: block %ux%ux%u grid %ux%ux%u shared %u exceeds the driver's limits\n",
                 l.block[0], l.block[1], l.block[2], l.grid[0], l.grid[1], l.grid[2], l.shared_bytes);
    return;
  }

  for (u32 i = 0; i < compute_launch_buffers; i++) {
    u32 size = 0;
    // One bit per buffer in q[20]. A buffer that is switched off gets size 0, so reads of it fail
    // and its upload is all zeros.
    if (q[20] >> i & 1) {
      const u64 address = static_cast<u64>(q[30 + 2 * i] & 0xFF) << 32 | q[29 + 2 * i];
      // The second word shares address bits 32-39 with a 17-bit size from bit 15 up: 0x00800001
      // with low word 0x2000 is address 0x100002000, size 256. A size of 0 or beyond the copy's
      // capacity is taken as the full capacity.
      size = (q[30 + 2 * i] >> 15) & 0x1FFFF;
      if (size == 0 || size > compute_buffer_bytes) size = compute_buffer_bytes;
      gpu_read(address, launch_buffers[i], size);
    }
    // Past the copy the buffer reads as zeros.
    if (launch_dirty[i] > size) std::memset(launch_buffers[i] + size, 0, launch_dirty[i] - size);
    // Remembering the extent keeps the clearing short: after 4096 bytes, a launch with 256 clears
    // just the 3840 between.
    launch_dirty[i] = size;
    launch_sizes[i] = size;
  }

  // Read again at every launch, because the key is made from the code's contents: different code
  // at the same address must not find the old program.
  gpu_read(l.code_address, program + compute_header_bytes, compute_code_bytes);
  ComputeProgram* p = find_or_build(l);
  if (!p->gl_program) {
    compute_counters.skipped++;
    gpu_trace_printf("COMPUTE %016llx (not translated: %d, first %s)\n", static_cast<unsigned long long>(p->key),
                     static_cast<int>(p->info.untranslated_count), p->info.first_untranslated);
    return;
  }
  const ShaderInfo& info = p->info;
  const u32* regs = channel->compute;
  gl_api.glUseProgram(p->gl_program);
  // glUseProgram was called directly, so the renderer's note of the bound program is stale.
  gpu_forget_bound_program();
  upload_constant_buffers(info);

  i32 tc[compute_texture_max], tb[compute_texture_max], ic[compute_image_max], ib[compute_image_max];
  // Class 0 and 4 bytes, as for a missing surface, because set_uniforms sends these arrays whole.
  for (u32 i = 0; i < compute_texture_max; i++) tc[i] = 0, tb[i] = 4;
  for (u32 i = 0; i < compute_image_max; i++) ic[i] = 0, ib[i] = 4;
  // Images first: a texture their look-up uploads binds on the active unit,
  // which must not be one the textures were just bound to.
  const i32 images = bind_images(regs, info, ic, ib);
  bind_textures(regs, info, p->key, tc, tb);
  set_uniforms(p, ic, ib, tc, tb);
  textures_reset_units();
  gpu_prof_compute_begin(p->key, u64{l.grid[0]} * l.grid[1] * l.grid[2], 0);

  const u32 count = std::min(info.gbuf_count, compute_global_max);
  GlobalBuffer g[compute_global_max] = {};
  u64 total = 0;
  for (u32 m = 0; m < count; m++) {
    const u32 at = info.gbuf_offsets[m];
    // Each global buffer is described in constant buffer 0 by three words: address low, address
    // high and size.
    g[m].address = static_cast<u64>(cb_word(0, at + 4)) << 32 | cb_word(0, at);
    u32 size = cb_word(0, at + 8);
    if (size == 0) size = 16;
    // Clamping comes first and the limit is itself a multiple of 4, so rounding cannot pass it: 10
    // becomes 12, and 0 was made 16 above. Whole words are needed because the write mask has one
    // bit per word.
    size = (std::min(size, global_size_max) + 3) & ~3u;
    g[m].size = size;
    total += size;
    // The program and some buffers are already bound here, so the launch has to be closed
    // properly, not just left.
    if (!bind_global(m, g[m])) {
      end_launch();
      return;
    }
  }
  u32 first[compute_global_max] = {};
  if (info.gbuf_written) bind_mask(info, g, count, first);
  // Rounded to the nearest MiB: 700000 bytes count as 1, 500000 as 0.
  if (gpu_prof_compute_open()) gpu_prof_compute_buffer_mb(static_cast<u32>((total + 524288) >> 20));

  gl_api.glDispatchCompute(l.grid[0], l.grid[1], l.grid[2]);
  compute_counters.dispatches++;
  // Image stores are not ordered against later use by themselves. The barrier covers sampling,
  // further image access, pixel transfers, texture updates and rendering to the same surface.
  if (images)
    gl_api.glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                           GL_PIXEL_BUFFER_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT | GL_FRAMEBUFFER_BARRIER_BIT);
  gpu_trace_printf("COMPUTE %016llx grid %ux%ux%u block %ux%ux%u buffers %d (writes %x)\n",
                   static_cast<unsigned long long>(p->key), l.grid[0], l.grid[1], l.grid[2], l.block[0], l.block[1],
                   l.block[2], static_cast<int>(count), info.gbuf_written);
  for (u32 m = 0; m < count; m++)
    gpu_trace_printf("  buffer %d: %llx size %x%s\n", static_cast<int>(m), static_cast<unsigned long long>(g[m].address),
                     g[m].size, info.gbuf_written >> m & 1 ? " (written)" : "");
  trace_program_text(p);

  if (info.gbuf_written) {
    // Must stand between the dispatch and the copies that queue_readback issues, or those could
    // pick up data and mask bits from before the shader's writes.
    gl_api.glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    for (u32 m = 0; m < count; m++) {
      if (!(info.gbuf_written >> m & 1)) continue;
      // A buffer without a guest address has nowhere to go back to, so its contents are dropped
      // with it.
      if (g[m].address) gpu_compute_queue_readback(global_buffers[m], g[m].size, g[m].address, mask_buffer, first[m]);
      // The copy into staging is queued; the next launch gets a fresh buffer.
      gl_api.glDeleteBuffers(1, &global_buffers[m]);
      global_buffers[m] = 0;
    }
  }
  end_launch();
}

// The second set is read as the one in flight, but its count means something only while the fence
// is non-null.
ComputeReadbackState gpu_compute_state_for_test() {
  const ComputeReadback& r = compute_readback;
  const StagingSet& c = r.sets[r.collecting];
  const StagingSet& f = r.sets[r.collecting ^ 1];
  return {c.count,      c.used,          c.capacity,   f.count,         r.fence != nullptr,
          r.output_low, r.output_high,   compute_counters.dispatches, compute_counters.skipped,
          compute_counters.waits, compute_counters.refused};
}

// Frees every record, so pointers handed out by gpu_compute_program_find dangle afterwards. GL
// names are only forgotten, which makes the next launch generate new ones, and the limits are
// queried again. The hooks stay installed.
void gpu_compute_dispatch_reset_for_test() {
  for (ComputeProgram*& chain : chains) {
    // `chain` refers to the array slot itself, so unlinking from the front leaves the head null
    // when the loop ends.
    while (ComputeProgram* p = chain) {
      chain = p->next;
      std::free(p->glsl);
      std::free(p);
    }
  }
  std::memset(launch_sizes, 0, sizeof launch_sizes);
  std::memset(launch_dirty, 0, sizeof launch_dirty);
  std::memset(launch_buffers, 0, sizeof launch_buffers);
  std::memset(ubo_buffers, 0, sizeof ubo_buffers);
  std::memset(global_buffers, 0, sizeof global_buffers);
  mask_buffer = 0;
  gpu_scratch_free(bounce);
  bounce = nullptr;
  bounce_size = 0;
  translator = nullptr;
  limits_known = 0;
  ready_lines = refused_lines = failed_saves = image_lines = no_image_lines = bounce_lines = 0;
  compute_counters = {};
  compute_readback_reset();
  compute_held_reset();
}
