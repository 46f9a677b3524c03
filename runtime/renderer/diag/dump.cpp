// The render-target dump and the diagnostics mode's writer stamps.
#include "renderer/diag/dump.h"

#include <GL/glcorearb.h>

#include <cstdio>
#include <cstdlib>

#include "gl/gl_api.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_memory.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/surface.h"
#include "renderer/draw/targets.h"
#include "shaders/cache.h"

namespace {

// Dumps colour render targets as log lines and reduced pictures, and separately stamps targets
// with the program that last drew into them. For a dump, the surface table is filtered down to a
// short list, each usable entry is read back through a temporary framebuffer, and the pixels go
// through the statistics and then the picture writer. The stamping path runs per draw and shares
// only the output directory and log with the dump. Dump number and saved keys live in file-level
// state without locks.
u32 dump_number = 0;
// Only the first saved_count entries are valid. Keys are never evicted, so once the array is full
// no further program code is saved.
u64 saved_keys[gpu_diag_saved_max];
u32 saved_count = 0;

// Integer formats are left out because GL refuses to read an integer colour buffer as GL_RGBA with
// GL_UNSIGNED_BYTE; depth surfaces cannot be a colour attachment.
bool listed(const Surface* s) { return s->is_render_target && !s->format.is_depth && !s->format.is_integer; }

bool key_saved(u64 key) {
  for (u32 i = 0; i < saved_count; i++)
    if (saved_keys[i] == key) return true;
  return false;
}

// One listed target: its log line and picture. `pixels` holds W x H x 4.
void dump_target(const Surface* s, u32 index, u32 w, u32 h, const u8* pixels) {
  // Must not be 0, since the averages and the percentage divide by it; the caller skips empty
  // targets. It counts scaled pixels, while the log line and file name carry the surface's own
  // size.
  const u64 count = u64{w} * h;
  const DumpPixelStats stats = gpu_dump_pixel_stats(pixels, count);
  log_printf(1, "  rt %llx %ux%u fmt=%x used=%u  average color=(%llu,%llu,%llu,a%llu)  non-black=%llu%%\n",
             static_cast<unsigned long long>(s->gpu_address), s->width, s->height, s->format_key, s->used_frame,
             static_cast<unsigned long long>(stats.sum[0] / count), static_cast<unsigned long long>(stats.sum[1] / count),
             static_cast<unsigned long long>(stats.sum[2] / count), static_cast<unsigned long long>(stats.sum[3] / count),
             static_cast<unsigned long long>(stats.non_black * 100 / count));
  char path[128];
  std::snprintf(path, sizeof path, "captures/rt_%d_%02u_%llx_%ux%u.ppm", static_cast<int>(dump_number), index,
                static_cast<unsigned long long>(s->gpu_address), s->width, s->height);
  gpu_dump_write_picture(path, pixels, w, h);
}

void cannot_be_read(const Surface* s) {
  log_printf(1, "  rt %llx %ux%u fmt=%x: cannot be read\n", static_cast<unsigned long long>(s->gpu_address), s->width,
             s->height, s->format_key);
}

}  // namespace

u32 gpu_dump_select(const SurfaceTable& table, Surface* out[gpu_dump_targets_max]) {
  u32 count = 0;
  for (Surface* head : table.chains) {
    for (Surface* s = head; s; s = s->next) {
      if (!listed(s)) continue;
      if (count < gpu_dump_targets_max) {
        out[count++] = s;
        continue;
      }
      // The list is full, so the candidate competes with the least recently used entry. With
      // frames 5, 3, 3 listed, a candidate of frame 4 replaces the first 3, and one of frame 3
      // changes nothing. The result is therefore not sorted by frame.
      u32 oldest = 0;
      for (u32 i = 1; i < count; i++)
        if (out[i]->used_frame < out[oldest]->used_frame) oldest = i;
      if (s->used_frame > out[oldest]->used_frame) out[oldest] = s;
    }
  }
  return count;
}

DumpPicture gpu_dump_picture_size(u32 width, u32 height) {
  // Rounds up so the picture never exceeds the width limit: 1920x1080 gives step 2399 / 480 = 4
  // and a 480x270 picture, 500 wide gives step 2 and 250. Width 0 would give step 0, which the
  // next line raises to 1 before it is used as a divisor.
  u32 step = (width + gpu_dump_picture_width - 1) / gpu_dump_picture_width;
  if (step < 1) step = 1;
  return {step, width / step, height / step};
}

DumpPixelStats gpu_dump_pixel_stats(const u8* rgba, u64 pixels) {
  DumpPixelStats out = {};
  for (u64 i = 0; i < pixels; i++) {
    const u8* p = rgba + i * 4;
    for (int c = 0; c < 4; c++) out.sum[c] += p[c];
    // The threshold ignores near-black noise: (4,4,4) sums to 12 and does not count, (5,4,4) does.
    // Alpha plays no part.
    if (u32{p[0]} + p[1] + p[2] > 12) out.non_black++;
  }
  return out;
}

i32 gpu_dump_write_picture(const char* path, const u8* rgba, u32 width, u32 height) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  const DumpPicture pic = gpu_dump_picture_size(width, height);
  std::fprintf(f, "P6\n%u %u\n255\n", pic.width, pic.height);
  u8* row = static_cast<u8*>(std::malloc(size_t{pic.width} * 3 + 1));
  for (u32 r = 0; row && r < pic.height; r++) {
    // GL rows start at the bottom, so picture row 0 comes from the last row read. With height 1080
    // and step 4, r = 0 takes row 1079 and r = 269 takes row 3.
    const u8* source = rgba + (size_t{height} - size_t{r} * pic.step - 1) * width * 4;
    for (u32 c = 0; c < pic.width; c++) {
      const u8* p = source + size_t{c} * pic.step * 4;
      row[c * 3] = p[0];
      row[c * 3 + 1] = p[1];
      row[c * 3 + 2] = p[2];
    }
    std::fwrite(row, 1, size_t{pic.width} * 3, f);
  }
  std::free(row);
  std::fclose(f);
  return 1;
}

void gpu_dump_render_targets() {
  Surface* list[gpu_dump_targets_max];
  const u32 count = gpu_dump_select(surface_table, list);
  dump_number++;
  log_printf(1, "---- render targets (dump %d, frame %u) ----\n", static_cast<int>(dump_number),
             surface_table.frame_counter);
  // Opening a file does not create its directory, so this has to come before the first picture.
  host_mkdir("captures");
  const GlApi& gl = gl_api;
  GLuint framebuffer = 0;
  gl.glGenFramebuffers(1, &framebuffer);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  GLint pack_alignment = 4;
  gl.glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment);
  // The buffers are sized and indexed as w * 4 bytes per row without padding. An alignment of 8
  // would pad a 3-pixel row from 12 to 16 bytes and overrun them. The old value is put back after
  // the loop.
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Pixels go to client memory, never into a pack buffer left bound.
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  for (u32 i = 0; i < count; i++) {
    const Surface* s = list[i];
    const u32 w = gpu_surface_scaled_width(s), h = gpu_surface_scaled_height(s);
    // The upper limit bounds one read-back buffer at 8192 x 8192 x 4 bytes, 256 MiB. Targets
    // outside the limits are skipped without a log line.
    if (!w || !h || w > gpu_dump_size_max || h > gpu_dump_size_max) continue;
    // A refused attachment leaves the old one: detach first, so a target
    // that cannot be attached never reads as the one before it.
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->gl_texture, 0);
    if (gl.glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      // A refused attachment may have recorded GL errors; they are drained here so that a later
      // glGetError does not report them against an unrelated call.
      while (gl.glGetError() != GL_NO_ERROR) {
      }
      cannot_be_read(s);
      continue;
    }
    u8* pixels = static_cast<u8*>(std::malloc(size_t{w} * h * 4));
    if (!pixels) {
      cannot_be_read(s);
      continue;
    }
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    dump_target(s, i, w, h, pixels);
    std::free(pixels);
  }
  gl.glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  gl.glDeleteFramebuffers(1, &framebuffer);
  log_printf(1, "--------------------------------------------\n");
  std::fflush(nullptr);
}

u32 gpu_dump_number() { return dump_number; }

void gpu_diag_rt_writers(GpuChannel* channel, const ShaderEntry* fragment, u64 code_base) {
  if (!fragment) return;
  const u32* r = channel->maxwell3d;
  const DrawTargets& t = gpu_draw_targets;
  for (i32 i = 0; i < t.colour_count && i < 8; i++) {
    Surface* s = t.colour[i];
    if (!s) continue;
    // Overwritten by each draw, so the stamp names the latest program that had this target bound.
    // A layered view is a surface record of its own and needs the same stamp.
    s->writer_shader = fragment->key;
    s->writer_frame = surface_table.frame_counter;
    if (s->layered_view) {
      s->layered_view->writer_shader = fragment->key;
      s->layered_view->writer_frame = surface_table.frame_counter;
    }
    // Code is saved only for targets at most 256 in both dimensions, with bit 0 of register 0x850
    // set, and once per program key. A draw with several small targets saves its program for the
    // first one.
    if (s->width > gpu_diag_small_target || s->height > gpu_diag_small_target || !(r[0x850] & 1) ||
        key_saved(fragment->key) || saved_count >= gpu_diag_saved_max)
      continue;
    // Allocated before the key is recorded, so a failed allocation leaves the program eligible at
    // a later draw.
    u8* code = static_cast<u8*>(std::malloc(gpu_diag_code_bytes));
    if (!code) return;
    saved_keys[saved_count++] = fragment->key;
    host_mkdir("captures");
    host_mkdir("captures/rtw");
    // Register 0x851 is an offset from code_base. The copy has a fixed length of 64 KiB, whatever
    // the length of the program.
    gpu_read(code_base + r[0x851], code, gpu_diag_code_bytes);
    char path[64];
    std::snprintf(path, sizeof path, "captures/rtw/sh_%016llx_fs.bin", static_cast<unsigned long long>(fragment->key));
    if (FILE* f = std::fopen(path, "wb")) {
      std::fwrite(code, 1, gpu_diag_code_bytes, f);
      std::fclose(f);
    }
    std::free(code);
    log_printf(1, "diag: fs %016llx writes %ux%u RT %llx (frame %u)\n", static_cast<unsigned long long>(fragment->key),
               s->width, s->height, static_cast<unsigned long long>(s->gpu_address), surface_table.frame_counter);
  }
}

u32 gpu_diag_saved_count() { return saved_count; }

void gpu_dump_reset_for_test() {
  dump_number = 0;
  // The old keys can stay in the array, because lookups stop at saved_count.
  saved_count = 0;
}
