/*
 * Turns 8-word sampler headers into GL sampler objects and gives an equal request the same object
 * again. A lookup hashes the words into an open-addressed slot table whose slots point into a
 * fixed array of entries. Once that array is full, new requests go to a linearly searched ring,
 * where the oldest sampler is deleted to make room. Entries of the first array stay until the test
 * reset, so the probing never has to cope with removed slots.
 */
#include "renderer/cache/samplers.h"

#include <GL/glcorearb.h>

#include <cmath>
#include <cstring>

#include "gl/gl_api.h"
#include "renderer/cache/cache.h"
#include "renderer/glq/glq.h"

namespace {

struct SamplerCacheEntry {
  SamplerRequest request;
  u32 sampler;
};

SamplerCacheEntry entries[textures_sampler_entries];
u32 entry_count = 0;
u16 slots[textures_sampler_slots];  // entry number + 1; 0 is empty
SamplerCacheEntry overflow[textures_sampler_overflow];
u32 overflow_count = 0;
u32 overflow_next = 0;  // the oldest once full

// Not in the GlApi table: looked up on first use.
void delete_sampler(GLuint name) {
  static PFNGLDELETESAMPLERSPROC fn = nullptr;
  if (!fn) fn = reinterpret_cast<PFNGLDELETESAMPLERSPROC>(glq_get_proc_address("glDeleteSamplers"));
  if (fn) fn(1, &name);
}

// The sRGB flag is not part of the hash, so requests that differ only in it start at the same slot
// and are told apart here.
bool same(const SamplerRequest& a, const SamplerRequest& b) {
  return std::memcmp(a.words, b.words, sizeof a.words) == 0 && a.skip_srgb_decode == b.skip_srgb_decode;
}

u32 create(const SamplerRequest& r) {
  const GlApi& gl = gl_api;
  GLuint s = 0;
  gl.glGenSamplers(1, &s);
  const u32 w0 = r.words[0], w1 = r.words[1], w2 = r.words[2];
  gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_S, static_cast<GLint>(gl_sampler_wrap_mode(w0 & 7)));
  gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_T, static_cast<GLint>(gl_sampler_wrap_mode((w0 >> 3) & 7)));
  gl.glSamplerParameteri(s, GL_TEXTURE_WRAP_R, static_cast<GLint>(gl_sampler_wrap_mode((w0 >> 6) & 7)));
  gl.glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, (w1 & 3) == 2 ? GL_LINEAR : GL_NEAREST);
  const u32 mip = (w1 >> 6) & 3;
  GLint min_filter;
  if (((w1 >> 4) & 3) == 2)
    min_filter = mip == 3 ? GL_LINEAR_MIPMAP_LINEAR : mip == 2 ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR;
  else
    min_filter = mip == 3 ? GL_NEAREST_MIPMAP_LINEAR : mip == 2 ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST;
  gl.glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, min_filter);
  if (w0 & (1u << 9)) {
    gl.glSamplerParameteri(s, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    // The GL compare functions are numbered in a row from GL_NEVER, so the field is simply added:
    // 3 gives GL_LEQUAL.
    gl.glSamplerParameteri(s, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(GL_NEVER + ((w0 >> 10) & 7)));
  }
  // The field is an exponent: 4 gives 16.0, and 0 leaves the sampler's default.
  if (const u32 aniso = (w0 >> 20) & 7) gl.glSamplerParameterf(s, 0x84FE, std::ldexp(1.0f, static_cast<int>(aniso)));
  // Both limits have 8 fraction bits: 0x180 is level 1.5.
  gl.glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, static_cast<float>(w2 & 0xFFF) / 256.0f);
  gl.glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, static_cast<float>((w2 >> 12) & 0xFFF) / 256.0f);
  // 13-bit signed bias in 1/256.
  const i32 bias = static_cast<i32>(((w1 >> 12) & 0x1FFF) << 19) >> 19;
  // The shift pair copies bit 12 up through the sign: 0x1F00 becomes -256, a bias of -1.0.
  gl.glSamplerParameterf(s, GL_TEXTURE_LOD_BIAS, static_cast<float>(bias) / 256.0f);
  if (r.skip_srgb_decode) gl.glSamplerParameteri(s, 0x8A48, 0x8A4A);  // GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT
  float border[4];
  std::memcpy(border, r.words + 4, sizeof border);
  gl.glSamplerParameterfv(s, GL_TEXTURE_BORDER_COLOR, border);
  return s;
}

}  // namespace

// Code 0 and anything above 7 repeat; create masks to three bits, so only 0 takes the default from
// there.
u32 gl_sampler_wrap_mode(u32 code) {
  switch (code) {
    case 1: return GL_MIRRORED_REPEAT;
    case 2:
    case 4: return GL_CLAMP_TO_EDGE;
    case 3:
    case 6: return GL_CLAMP_TO_BORDER;
    case 5:
    case 7: return GL_MIRROR_CLAMP_TO_EDGE;
    default: return GL_REPEAT;
  }
}

u32 textures_sampler_key(const u32 words[8]) {
  u32 h = 0x811c9dc5u;
  for (int i = 0; i < 8; i++) h = (h ^ words[i]) * 16777619u;
  return h;
}

u32 textures_sampler_get(const SamplerRequest* request) {
  const SamplerRequest& r = *request;
  u32 slot = textures_sampler_key(r.words) & (textures_sampler_slots - 1);
  // Ends at a match or at the first empty slot, which is where the new entry goes. 1024 entries in
  // 4096 slots always leave an empty one.
  for (u32 n = 0; n < textures_sampler_slots && slots[slot]; n++, slot = (slot + 1) & (textures_sampler_slots - 1))
    if (same(entries[slots[slot] - 1].request, r)) return entries[slots[slot] - 1].sampler;
  if (entry_count < textures_sampler_entries) {
    const u32 sampler = create(r);
    entries[entry_count] = {r, sampler};
    slots[slot] = static_cast<u16>(++entry_count);
    return sampler;
  }
  // These requests have no slot, so they are searched one by one, and only after the main array
  // has filled up.
  for (u32 i = 0; i < overflow_count; i++)
    if (same(overflow[i].request, r)) return overflow[i].sampler;
  // While the ring fills, this is the next unused place. After that it is the oldest by creation,
  // not by last use.
  SamplerCacheEntry& e = overflow[overflow_next];
  if (overflow_count == textures_sampler_overflow) {
    delete_sampler(e.sampler);
    // The name may come back for another header: no memo may keep it.
    textures_reset_units();
  } else {
    overflow_count++;
  }
  e = {r, create(r)};
  overflow_next = (overflow_next + 1) % textures_sampler_overflow;
  return e.sampler;
}

void textures_samplers_reset_for_test() {
  for (u32 i = 0; i < entry_count; i++) delete_sampler(entries[i].sampler);
  for (u32 i = 0; i < overflow_count; i++) delete_sampler(overflow[i].sampler);
  entry_count = overflow_count = overflow_next = 0;
  std::memset(slots, 0, sizeof slots);
}
