/*
 * Turns the guest bytes of a memory texture into GL texture data. textures_upload sizes each
 * level, then walks layers and levels: it reads the guest bytes into a scratch buffer, rearranges
 * them into tight rows, converts or decodes where the format asks, and passes the result to
 * hand_over or upload_lut16. Both of those rely on the texture it bound and the unpack state it
 * set beforehand. Deswizzling and block decoding run as row callbacks through
 * textures_decode_parallel. A level that finds no memory is skipped and the rest go on.
 */
#include "renderer/cache/upload.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/decode_pool.h"
#include "renderer/cache/scratch.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/textures.h"

namespace {

// -1 until ABL_DUMP_TEX is first looked up, then 0 or 1, so a later change of the environment has
// no effect.
i32 dump_switch = -1;
u32 dumped = 0;
u32 oom_logged = 0;
u32 volume_logged = 0;

// Rounds up to whole blocks and takes a block size of 0 as 1: 10 texels in blocks of 4 give (10 +
// 3) / 4 = 3.
u32 blocks(u32 texels, u32 block) { return (texels + std::max(block, 1u) - 1) / std::max(block, 1u); }

// Needs tight data of 4 bytes per texel and writes the first lw x lh of it, so a 3D level shows
// its slice 0. The number is taken before the file opens, so a failed open still uses up one of
// the 20.
void dump_level(const Surface* s, const u8* data, u32 lw, u32 lh) {
  if (dump_switch < 0) dump_switch = std::getenv("ABL_DUMP_TEX") ? 1 : 0;
  if (!dump_switch || dumped >= 20) return;
  const u32 n = dumped++;
  char name[96];
  std::snprintf(name, sizeof name, "tex_%02u_%llx_%ux%u.ppm", n, static_cast<unsigned long long>(s->gpu_address), lw,
                lh);
  FILE* f = std::fopen(name, "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%u %u\n255\n", lw, lh);
  // A P6 pixel is three bytes, so the fourth byte of each texel is left out.
  for (u64 i = 0; i < u64{lw} * lh; i++) std::fwrite(data + i * 4, 1, 3, f);
  std::fclose(f);
}

// 16-bit packed codes 10-12 into RGBA8, every slice.
void expand_16bit(u32 code, const u8* tight, u32 row_bytes, u32 rows, u32 lw, u32 lh, u32 ld, u32* out) {
  for (u32 z = 0; z < ld; z++) {
    const u8* slice = tight + u64{z} * row_bytes * rows;
    for (u32 y = 0; y < lh; y++) {
      for (u32 x = 0; x < lw; x++) {
        u16 v;
        std::memcpy(&v, slice + u64{y} * row_bytes + u64{x} * 2, 2);
        u32 r, g, b, a;
        if (code == 10) {
          // Times 17 spreads 4 bits over the full byte: 0xF becomes 255 and 0x8 becomes 136.
          r = (v & 0xF) * 17;
          g = ((v >> 4) & 0xF) * 17;
          b = ((v >> 8) & 0xF) * 17;
          a = (v >> 12) * 17;
        } else if (code == 11) {
          // Integer division truncates: 31 gives 255, 16 gives 4080 / 31 = 131.
          r = (v & 0x1F) * 255 / 31;
          g = ((v >> 5) & 0x1F) * 255 / 31;
          b = ((v >> 10) & 0x1F) * 255 / 31;
          a = (v & 0x8000) ? 255 : 0;
        } else {
          r = (v & 0x1F) * 255 / 31;
          g = ((v >> 5) & 0x3F) * 255 / 63;
          b = (v >> 11) * 255 / 31;
          a = 255;
        }
        // Red goes in the lowest byte, so on a little-endian host the bytes lie in the R, G, B, A
        // order that GL_RGBA with GL_UNSIGNED_BYTE reads.
        out[(u64{z} * lh + y) * lw + x] = r | g << 8 | b << 16 | a << 24;
      }
    }
  }
}

// Hands one level of layer j to GL.
void hand_over(const Surface* s, u32 j, u32 k, u32 lw, u32 lh, u32 ld, const void* data, u64 size, bool compressed,
               GLenum format, GLenum type) {
  // The texture must already be bound to its target. The size counts one slice and matters to the
  // compressed calls alone; the others derive theirs from format and type.
  const GlApi& gl = gl_api;
  const GLint level = static_cast<GLint>(k);
  const GLsizei w = static_cast<GLsizei>(lw), h = static_cast<GLsizei>(lh), d = static_cast<GLsizei>(ld);
  const GLenum internal = s->format.internal_format;
  switch (s->gl_target) {
    case GL_TEXTURE_2D:
      if (compressed)
        gl.glCompressedTexSubImage2D(GL_TEXTURE_2D, level, 0, 0, w, h, internal, static_cast<GLsizei>(size), data);
      else
        gl.glTexSubImage2D(GL_TEXTURE_2D, level, 0, 0, w, h, format, type, data);
      break;
    case GL_TEXTURE_CUBE_MAP: {
      // The six face enums are consecutive, so j must stay within 0 to 5 here.
      const GLenum face = GL_TEXTURE_CUBE_MAP_POSITIVE_X + j;
      if (compressed)
        gl.glCompressedTexSubImage2D(face, level, 0, 0, w, h, internal, static_cast<GLsizei>(size), data);
      else
        gl.glTexSubImage2D(face, level, 0, 0, w, h, format, type, data);
      break;
    }
    case GL_TEXTURE_3D:
      // All slices go in one call, hence size * ld for compressed data.
      if (compressed)
        gl.glCompressedTexSubImage3D(GL_TEXTURE_3D, level, 0, 0, 0, w, h, d, internal,
                                     static_cast<GLsizei>(size * ld), data);
      else
        gl.glTexSubImage3D(GL_TEXTURE_3D, level, 0, 0, 0, w, h, d, format, type, data);
      break;
    default:  // 2D arrays and cube-map arrays: the layer is z
      if (compressed)
        gl.glCompressedTexSubImage3D(s->gl_target, level, 0, 0, static_cast<GLint>(j), w, h, 1, internal,
                                     static_cast<GLsizei>(size), data);
      else
        gl.glTexSubImage3D(s->gl_target, level, 0, 0, static_cast<GLint>(j), w, h, 1, format, type, data);
      break;
  }
}

// Conversion 20: R11G11B10 floats into RGBA16F, a 3D look-up table.
void upload_lut16(const u8* tight, u32 k, u32 lw, u32 lh, u32 ld) {
  const u64 texels = u64{lw} * lh * ld;
  // Four halves make 8 bytes per texel. If the allocation fails the level gets no data.
  u16* halves = static_cast<u16*>(gpu_scratch_alloc(texels * 8 + 8));
  if (!halves) return;
  for (u64 i = 0; i < texels; i++) {
    u32 w;
    std::memcpy(&w, tight + i * 4, 4);
    // Red and green are 11 bits with 6 of mantissa, blue is the top 10 bits with 5. The largest
    // finite value, 65024, still fits a half.
    halves[i * 4 + 0] = textures_float_to_half(textures_small_float_to_float(w & 0x7FF, 6));
    halves[i * 4 + 1] = textures_float_to_half(textures_small_float_to_float((w >> 11) & 0x7FF, 6));
    halves[i * 4 + 2] = textures_float_to_half(textures_small_float_to_float(w >> 22, 5));
    // 1.0 as a half: the format has no alpha, so it reads opaque.
    halves[i * 4 + 3] = 0x3C00;
  }
  gl_api.glTexSubImage3D(GL_TEXTURE_3D, static_cast<GLint>(k), 0, 0, 0, static_cast<GLsizei>(lw),
                         static_cast<GLsizei>(lh), static_cast<GLsizei>(ld), GL_RGBA, GL_HALF_FLOAT, halves);
  gpu_scratch_free(halves);
}

}  // namespace

// Works out for each tight row where its bytes lie in the block-linear source. A GOB is 64 bytes
// by 8 rows, 512 bytes in all, and a block is one GOB wide, gh high and gd deep. A row writes
// nothing but its own part of dst, so separate row ranges can run at the same time.
void textures_deswizzle_rows(void* user, u32 first, u32 end) {
  const DeswizzleJob* job = static_cast<const DeswizzleJob*>(user);
  const u64 R = job->row_bytes, Y = std::max(job->rows_per_slice, 1u);
  const u64 gh = 1ull << std::min(job->block_height_log2, 31u), gd = 1ull << std::min(job->block_depth_log2, 31u);
  const u64 W = (R + 63) / 64;
  // Blocks down one slice: 100 rows are 13 GOBs, which at gh = 4 need 4 blocks.
  const u64 B = ((Y + 7) / 8 + gh - 1) / gh;
  const u64 block = gh * gd * 512;
  // Where the four 16-byte pieces of a GOB row start, relative to that row's first piece.
  static constexpr u64 pieces[4] = {0, 32, 256, 288};
  for (u64 r = first; r < end; r++) {
    const u64 z = r / Y, y = r % Y;
    // Whole blocks before this row, then GOBs inside the block, then the row inside the GOB. With
    // gh = 2 and gd = 1, row 9 of slice 0 gives 0 + 1 * 512 + 0 * 64 + 1 * 16 = 528.
    const u64 start = (W * (B * (z / gd) + (y / 8) / gh)) * block + (gh * (z % gd) + (y / 8) % gh) * 512 +
                      ((y >> 1) & 3) * 64 + (y & 1) * 16;
    u8* row = job->dst + r * R;
    for (u64 i = 0; i < W; i++) {
      for (u64 p = 0; p < 4; p++) {
        const u64 x = i * 64 + p * 16;
        if (x >= R) break;
        const u64 n = std::min<u64>(16, R - x);
        // One GOB to the right is one whole block further on in memory.
        const u64 from = start + i * block + pieces[p];
        if (from + n <= job->src_size) std::memcpy(row + x, job->src + from, n);
      }
    }
  }
}

// Rebiases the exponent from 127 to 15 and cuts the mantissa to 10 bits: 1.0 has e = 15 and gives
// 0x3C00.
u16 textures_float_to_half(float value) {
  u32 bits;
  std::memcpy(&bits, &value, 4);
  const u16 sign = static_cast<u16>((bits >> 16) & 0x8000);
  const u32 exponent = (bits >> 23) & 0xFF, mantissa = bits & 0x7FFFFF;
  if (exponent == 255) return static_cast<u16>(sign | (mantissa ? 0x7E00 : 0x7C00));
  const i32 e = static_cast<i32>(exponent) - 127 + 15;
  // Too large for a half: 65536 has e = 31 and becomes infinity.
  if (e >= 31) return static_cast<u16>(sign | 0x7C00);
  if (e >= 1) return static_cast<u16>(sign | static_cast<u32>(e) << 10 | mantissa >> 13);
  // Subnormal half: the implicit leading one is made explicit and shifted down. 2^-15 has e = 0
  // and gives 0x800000 >> 14 = 0x200.
  if (e >= -10) return static_cast<u16>(sign | (mantissa | 0x800000) >> (14 - e));
  return sign;
}

// An unsigned float with a 5-bit exponent above m mantissa bits: 0x3C0 with m = 6 has e = 15 and
// reads 1.0.
float textures_small_float_to_float(u32 value, u32 m) {
  const u32 e = (value >> m) & 31, mantissa = value & ((1u << m) - 1);
  const float fraction = static_cast<float>(mantissa) / static_cast<float>(1u << m);
  if (e == 31) return mantissa ? 0.0f : 65504.0f;
  if (e == 0) return fraction * (1.0f / 16384.0f);
  return (1.0f + fraction) * std::ldexp(1.0f, static_cast<int>(e) - 15);
}

void textures_upload(Surface* s) {
  // Counted up front, so the total includes textures that textures_sea_fix fills and levels
  // skipped below.
  renderer_counters.texture_bytes_uploaded += s->memory_size;
  if (textures_sea_fix(s)) return;
  const FormatInfo& f = s->format;
  const bool is_3d = s->gl_target == GL_TEXTURE_3D;
  // A 3D texture is one layer whose slices shrink with the level; other targets are L layers, each
  // with its own full mip chain.
  const u32 L = is_3d ? 1 : s->depth, D = is_3d ? s->depth : 1;
  const u32 fbw = std::max<u32>(f.block_width, 1), fbh = std::max<u32>(f.block_height, 1);

  // The step of each level: its source size.
  u64 steps[16] = {};
  u32 level_bh[16] = {};
  const u32 levels = std::min(s->levels, 16u);
  u64 stride = 0;
  for (u32 k = 0; k < levels; k++) {
    const u32 lh = std::max(s->height >> k, 1u);
    if (s->block_linear) {
      steps[k] = gpu_block_linear_size(s->width, s->height, D, &f, s->block_height_log2, s->block_depth_log2, k,
                                       &level_bh[k]);
    } else {
      steps[k] = u64{s->pitch} * blocks(lh, fbh);
    }
    stride += steps[k];
  }
  // Layers start on a multiple of one block column's height in GOBs: with a height log2 of 4 the
  // unit is 8192, so a chain of 10752 bytes steps by 16384. Without this, layers from 1 on would
  // be read from the wrong address.
  if (s->block_linear && L > 1) {
    const u64 unit = 512ull << std::min(s->block_height_log2, 31u);
    stride = (stride + unit - 1) / unit * unit;
  }

  const GlApi& gl = gl_api;
  gl.glBindTexture(s->gl_target, s->gl_texture);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const u32 old_empty = s->empty_volume;
  // Presumed empty until some level shows a non-zero byte; the old value tells the log below
  // whether the volume was marked empty before.
  if (is_3d) s->empty_volume = 1;

  for (u32 j = 0; j < L; j++) {
    u64 offset = u64{j} * stride;
    // The offset advances in the loop header, so a level left by continue still moves the next one
    // to its right place.
    for (u32 k = 0; k < levels; offset += steps[k], k++) {
      const u32 lw = std::max(s->width >> k, 1u), lh = std::max(s->height >> k, 1u), ld = std::max(D >> k, 1u);
      const u32 bw = blocks(lw, fbw), bh = blocks(lh, fbh);
      const u64 R = u64{bw} * f.block_bytes;
      const u64 tight_size = R * bh * ld, source_size = steps[k];
      u8* tight = nullptr;
      u8* source = nullptr;
      // Checked before allocating; past the cap both pointers stay null and the level takes the
      // out-of-memory path.
      if (tight_size <= textures_upload_level_cap && source_size <= textures_upload_level_cap) {
        tight = static_cast<u8*>(gpu_scratch_alloc(std::max<u64>(tight_size, 1)));
        source = static_cast<u8*>(gpu_scratch_alloc(std::max<u64>(source_size, 1)));
      }
      if (!tight || !source) {
        gpu_scratch_free(tight);
        gpu_scratch_free(source);
        if (oom_logged < 4) {
          oom_logged++;
          log_printf(1, "gpu: out of memory uploading texture %ux%ux%u (%llu MB): skipped\n", s->width, s->height,
                     s->depth, static_cast<unsigned long long>(source_size >> 20));
        }
        continue;
      }
      // Bytes no piece reaches stay defined.
      std::memset(tight, 0, tight_size);
      gpu_read(s->gpu_address + offset, source, source_size);
      if (is_3d && s->empty_volume == 1) {
        if (std::any_of(source, source + source_size, [](u8 b) { return b != 0; })) {
          s->empty_volume = 0;
          if (old_empty == 1 && volume_logged < 16) {
            volume_logged++;
            log_printf(1, "gpu: 3D texture %ux%ux%u at %llx got its data in memory (frame %u)\n", s->width, s->height,
                       s->depth, static_cast<unsigned long long>(s->gpu_address), surface_table.frame_counter);
          }
        }
      }
      if (s->block_linear) {
        // The block depth halves while the slices fit in half of it: from log2 4 with 5 slices, 5
        // <= 8 gives 3, and 5 <= 4 fails, so it stays 3.
        u32 bd = s->block_depth_log2;
        while (bd > 0 && ld <= (1u << (bd - 1))) bd--;
        DeswizzleJob job = {tight, source, source_size, static_cast<u32>(R), bh, level_bh[k], bd};
        // The job is on the stack and its output is read right after, so the call has to finish
        // every row before it returns.
        textures_decode_parallel(textures_deswizzle_rows, &job, ld * bh,
                                 static_cast<u32>(0x40000 / std::max<u64>(R, 1)));
      } else {
        for (u32 r = 0; r < bh; r++) {
          const u64 from = u64{r} * s->pitch;
          if (from + R <= source_size) std::memcpy(tight + r * R, source + from, R);
        }
      }
      // The result is half floats, not RGBA8, so upload_lut16 makes its own GL call and hand_over
      // is bypassed.
      if (f.conversion == 20) {
        if (is_3d) upload_lut16(tight, k, lw, lh, ld);
        gpu_scratch_free(tight);
        gpu_scratch_free(source);
        continue;
      }
      const u8* data = tight;
      u32* rgba = nullptr;
      if (f.astc_on_cpu || f.conversion) {
        // Every slice decodes: the 3D upload reads them all.
        rgba = static_cast<u32*>(gpu_scratch_alloc(u64{lw} * lh * ld * 4 + 64));
        if (!rgba) {
          gpu_scratch_free(tight);
          gpu_scratch_free(source);
          continue;
        }
        std::memset(rgba, 0, u64{lw} * lh * ld * 4);
        const u64 slice_bytes = R * bh;
        for (u32 z = 0; z < ld; z++) {
          u32* out = rgba + u64{z} * lw * lh;
          if (f.astc_on_cpu) {
            TextureDecodeJob job = {tight + z * slice_bytes, out, lw, lh, fbw, fbh, 0, 16};
            textures_decode_parallel(textures_decode_astc_rows, &job, bh, 16);
          } else if (f.conversion <= 9) {
            // Conversions 2 and 5 have 8-byte blocks, the others up to 9 have 16-byte ones. Rows
            // are counted in blocks: a height of 10 gives 3.
            TextureDecodeJob job = {tight + z * slice_bytes, out, lw, lh, 4, 4, f.conversion,
                                    f.conversion == 2 || f.conversion == 5 ? 8u : 16u};
            textures_decode_parallel(textures_decode_bcn_rows, &job, (lh + 3) / 4, 32);
          }
        }
        // Stands outside the slice loop because it walks all slices itself.
        if (f.conversion >= 10) expand_16bit(f.conversion, tight, static_cast<u32>(R), bh, lw, lh, ld, rgba);
        data = reinterpret_cast<const u8*>(rgba);
      }
      if (k == 0 && j == 0 && (f.astc_on_cpu || (!f.compressed && f.block_bytes == 4))) dump_level(s, data, lw, lh);
      // Once decoded on the CPU, the data is plain RGBA8 and must not go through the compressed
      // calls.
      const bool compressed = f.compressed && !f.astc_on_cpu && !f.conversion;
      const bool decoded = rgba != nullptr;
      hand_over(s, j, k, lw, lh, ld, data, R * bh, compressed, decoded ? GL_RGBA : f.gl_format,
                decoded ? GL_UNSIGNED_BYTE : f.gl_type);
      // GL has read client memory by the time the upload call returns, so the buffers can go.
      gpu_scratch_free(rgba);
      gpu_scratch_free(tight);
      gpu_scratch_free(source);
    }
  }
}

void textures_upload_reset_for_test() {
  dump_switch = -1;
  dumped = oom_logged = volume_logged = 0;
}
