/*
 * Feeds guest vertex and index data to OpenGL and issues the draw. gpu_vertex_input_setup goes
 * first: it binds the vertex array and, for attributes the vertex shader reads, decodes format and
 * buffer range and sends the pointers that changed. gpu_draw_call then picks the GL primitive,
 * fetches the indices and draws, rewriting quad lists as triangles. gpu_vertex_attribs mirrors
 * what the vertex array holds, so array state changed elsewhere must be reflected there too.
 */
#include "renderer/draw/vertex.h"

#include <GL/glcorearb.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/cache/gl_shared.h"
#include "shaders/cache.h"

VertexAttribState gpu_vertex_attribs = {};

namespace {

u32 max_stride = 0;  // the driver's, read on first use
i32 bgra_logged = 0, stride_logged = 0;
// Both buffers keep their storage between draws, which saves an allocation per quad draw.
std::vector<u8> index_scratch;
std::vector<u32> quad_scratch;

void disable(u32 a) {
  // The record stays as it is, since GL keeps the pointer of a disabled array; enabling it again
  // may need no new pointer call.
  if (!(gpu_vertex_attribs.enabled & (1u << a))) return;
  gl_api.glDisableVertexAttribArray(a);
  gpu_vertex_attribs.enabled &= ~(1u << a);
}

// With its array disabled, the shader reads the attribute's current value, here (0, 0, 0, 1).
// default_set avoids sending it again until an array takes over.
void constant(u32 a) {
  disable(a);
  if (gpu_vertex_attribs.default_set[a]) return;
  gl_api.glVertexAttrib4f(a, 0.0f, 0.0f, 0.0f, 1.0f);
  gpu_vertex_attribs.default_set[a] = 1;
}

u32 index_size_of(const u32* regs) { return regs[0x5F6] == 0 ? 1 : regs[0x5F6] == 1 ? 2 : 4; }

// The quad list into the reused index buffer and its draw.
i32 draw_quads(const u8* indices, u32 index_size, u32 first, u32 count, i32 base_vertex, u32 base_instance,
               u32 instances) {
  // Leftover vertices are dropped: 10 give two quads. Fewer than four draw nothing yet count as
  // success.
  const u64 quads = count / 4;
  if (!quads) return 1;
  // Each quad needs six 32-bit indices, 24 bytes; too large a list is refused before anything is
  // allocated.
  if (quads * 24 > vertex_range_max) return 0;
  quad_scratch.resize(quads * 6);
  gpu_quad_list(indices, index_size, first, static_cast<u32>(quads), quad_scratch.data());
  // The element buffer binding belongs to the bound vertex array, so gpu_vertex_input_setup must
  // already have bound it.
  gl_api.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gpu_objects.quad_index_buffer);
  gl_api.glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(quads * 24), quad_scratch.data(),
                      GL_STREAM_DRAW);
  gl_api.glDrawElementsInstancedBaseVertexBaseInstance(GL_TRIANGLES, static_cast<GLsizei>(quads * 6),
                                                       GL_UNSIGNED_INT, nullptr, static_cast<GLsizei>(instances),
                                                       base_vertex, base_instance);
  return 1;
}

}  // namespace

u32 gpu_attrib_components(u32 code) {
  switch (code) {
    case 0x01: case 0x03: case 0x30: return 4;
    case 0x02: case 0x05: case 0x13: case 0x31: return 3;
    case 0x04: case 0x0F: case 0x18: return 2;
    case 0x12: case 0x1B: case 0x1D: return 1;
    default: return 4;
  }
}

u32 gpu_attrib_bits(u32 code) {
  switch (code) {
    case 0x01: case 0x02: case 0x04: case 0x12: return 32;
    case 0x03: case 0x05: case 0x0F: case 0x1B: return 16;
    // Packed formats have no common component width; gpu_attrib_format picks their type from the
    // code.
    case 0x30: case 0x31: return 0;
    default: return 8;
  }
}

AttribFormat gpu_attrib_format(u32 f) {
  // For example, 0x11400000 holds code 0x0A and kind 2: four normalised unsigned bytes.
  const u32 code = (f >> 21) & 0x3F, kind = (f >> 27) & 7;
  const u32 bits = gpu_attrib_bits(code);
  AttribFormat out = {};
  out.components = gpu_attrib_components(code);
  // Kinds 1 and 2 are scaled to -1..1 or 0..1, and 3 and 4 stay integers in the shader; the other
  // kinds become floats with their value unchanged.
  out.normalised = kind == 1 || kind == 2;
  out.integer = kind == 3 || kind == 4;
  if (code == 0x30)
    out.type = kind == 1 ? GL_INT_2_10_10_10_REV : GL_UNSIGNED_INT_2_10_10_10_REV;
  else if (code == 0x31)
    out.type = GL_UNSIGNED_INT_10F_11F_11F_REV;
  else if (kind == 7)
    out.type = bits == 32 ? GL_FLOAT : GL_HALF_FLOAT;
  else if (kind == 1 || kind == 3 || kind == 6)
    out.type = bits == 32 ? GL_INT : bits == 16 ? GL_SHORT : GL_BYTE;
  else
    out.type = bits == 32 ? GL_UNSIGNED_INT : bits == 16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  // The packed and float formats are never integer inputs.
  if (code == 0x30 || code == 0x31 || kind == 7) out.integer = 0;
  // size goes to GL and may turn into GL_BGRA below, while components remains the real count.
  out.size = out.components;
  if ((f >> 31) && out.components == 4) {
    // GL takes GL_BGRA only with unsigned bytes and the 2_10_10_10 types.
    const bool allowed = !out.integer && (out.type == GL_UNSIGNED_BYTE || out.type == GL_INT_2_10_10_10_REV ||
                                          out.type == GL_UNSIGNED_INT_2_10_10_10_REV);
    if (allowed) {
      out.size = GL_BGRA;
      // GL rejects GL_BGRA unless the attribute is normalised.
      out.normalised = 1;
    } else if (!bgra_logged) {
      bgra_logged = 1;
      log_printf(1, "gpu: a BGRA vertex attribute of type %x is read as RGBA\n", out.type);
    }
  }
  return out;
}

u32 gpu_topology_to_gl(u32 code) {
  // Codes 7, 8 and 9 are placeholders here: gpu_draw_call turns 7 into a triangle list and
  // replaces 8 and 9 with strip and fan.
  static constexpr u32 modes[15] = {GL_POINTS,          GL_LINES,          GL_LINE_LOOP,
                                    GL_LINE_STRIP,      GL_TRIANGLES,      GL_TRIANGLE_STRIP,
                                    GL_TRIANGLE_FAN,    GL_TRIANGLES,      GL_TRIANGLES,
                                    GL_TRIANGLES,       GL_LINES_ADJACENCY, GL_LINE_STRIP_ADJACENCY,
                                    GL_TRIANGLES_ADJACENCY, GL_TRIANGLE_STRIP_ADJACENCY, GL_PATCHES};
  return code < 15 ? modes[code] : GL_TRIANGLES;
}

// `out` must have room for six indices per quad. A null `indices` means a draw without an index
// buffer, where the vertex number is the index.
void gpu_quad_list(const u8* indices, u32 index_size, u32 first, u32 quads, u32* out) {
  for (u32 q = 0; q < quads; q++) {
    u32 i[4];
    for (u32 k = 0; k < 4; k++) {
      // Computed in 64 bits, so a large `first` cannot wrap the read position.
      const u64 p = static_cast<u64>(first) + 4ull * q + k;
      if (!indices) {
        i[k] = static_cast<u32>(p);
      } else if (index_size == 1) {
        i[k] = indices[p];
      } else if (index_size == 2) {
        u16 v;
        // memcpy, because guest index data need not be aligned.
        std::memcpy(&v, indices + p * 2, 2);
        i[k] = v;
      } else {
        std::memcpy(&i[k], indices + p * 4, 4);
      }
    }
    // Splits along the diagonal from corner 0 to 2, keeping the winding: vertices 12 to 15 become
    // 12, 13, 14 and 12, 14, 15.
    const u32 list[6] = {i[0], i[1], i[2], i[0], i[2], i[3]};
    std::memcpy(out + 6ull * q, list, sizeof list);
  }
}

void gpu_vertex_input_setup(const u32* regs, const ShaderEntry* vertex) {
  VertexAttribState& s = gpu_vertex_attribs;
  gl_api.glBindVertexArray(gpu_objects.draw_vertex_array);
  if (s.reset) {
    s.reset = 0;
    // A zeroed record has buffer 0, which no accepted attribute has, so every array in use gets
    // its pointer sent again.
    std::memset(s.record, 0, sizeof s.record);
  }
  if (!max_stride) {
    GLint v = 0;
    gl_api.glGetIntegerv(GL_MAX_VERTEX_ATTRIB_STRIDE, &v);
    max_stride = v > 0 ? static_cast<u32>(v) : 2048;
  }
  // Without a vertex shader the mask is empty and all attributes are disabled.
  const u32 used = vertex ? vertex->info.attributes_read : 0;
  for (u32 a = 0; a < vertex_attrib_count; a++) {
    if (!(used & (1u << a))) {
      disable(a);
      continue;
    }
    const u32 f = regs[0x458 + a];
    const u32 b = f & 0x1F;
    const u32 config = regs[0x700 + 4 * b];
    // Bit 6 marks the attribute as constant and bit 12 of the stream's config enables the stream;
    // either can leave it without an array.
    if ((f & (1u << 6)) || !(config & (1u << 12))) {
      constant(a);
      continue;
    }
    const u32 stride = config & 0xFFF;
    if (stride > max_stride) {
      // GL refuses the pointer; the attribute reads its constant instead.
      if (!stride_logged) {
        stride_logged = 1;
        log_printf(1, "gpu: vertex stride %u is above the driver's %u; the attribute is not read\n", stride,
                   max_stride);
      }
      constant(a);
      continue;
    }
    const u64 start = static_cast<u64>(regs[0x701 + 4 * b]) << 32 | regs[0x702 + 4 * b];
    const u64 end = static_cast<u64>(regs[0x7C0 + 2 * b]) << 32 | regs[0x7C1 + 2 * b];
    // The end address is inclusive: 0x1000 to 0x10FF is 256 bytes. An end below the start counts
    // as empty.
    u64 size = end >= start ? end - start + 1 : 0;
    if (size > vertex_range_max) size = vertex_range_max;
    if (!size) {
      disable(a);
      continue;
    }
    // The pointer calls below take their buffer from the GL_ARRAY_BUFFER binding. Nothing else in
    // this loop binds one, so they depend on this call leaving it bound.
    const u32 buffer = gpu_buffer_get(GL_ARRAY_BUFFER, start, size);
    if (!buffer) {
      disable(a);
      continue;
    }
    const AttribFormat fmt = gpu_attrib_format(f);
    // A per-instance stream with divisor 0 gets 1, because GL would read 0 as advancing per
    // vertex.
    const u32 divisor = regs[0x620 + b] ? (regs[0x703 + 4 * b] ? regs[0x703 + 4 * b] : 1) : 0;
    const VertexAttribRecord record = {buffer,
                                       fmt.size,
                                       fmt.type,
                                       static_cast<u32>(fmt.normalised) | static_cast<u32>(fmt.integer) << 1,
                                       stride,
                                       (f >> 7) & 0x3FFF,
                                       divisor,
                                       fmt.components};
    if (!(s.enabled & (1u << a))) {
      gl_api.glEnableVertexAttribArray(a);
      s.enabled |= 1u << a;
    }
    // The constant is sent again if this attribute later loses its array.
    s.default_set[a] = 0;
    if (std::memcmp(&record, &s.record[a], sizeof record) == 0) continue;
    s.record[a] = record;
    const void* offset = reinterpret_cast<const void*>(static_cast<uintptr_t>(record.offset));
    if (fmt.integer)
      gl_api.glVertexAttribIPointer(a, static_cast<GLint>(fmt.components), fmt.type, static_cast<GLsizei>(stride),
                                    offset);
    else
      gl_api.glVertexAttribPointer(a, static_cast<GLint>(fmt.size), fmt.type, fmt.normalised ? GL_TRUE : GL_FALSE,
                                   static_cast<GLsizei>(stride), offset);
    gl_api.glVertexAttribDivisor(a, divisor);
  }
}

// Returns 1 when the draw was issued or had nothing to draw, and 0 when it was refused for its
// size or for want of an index buffer.
i32 gpu_draw_call(const u32* regs, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex,
                  u32 base_instance, u32 instances) {
  // GL takes counts as signed ints.
  if (count > 0x7FFFFFFF || instances > 0x7FFFFFFF) return 0;
  const u32 mode = gpu_topology_to_gl(topology);
  if (!indexed) {
    // The generated list already includes `first`, so the base vertex is 0.
    if (topology == 7) return draw_quads(nullptr, 4, first, count, 0, base_instance, instances);
    // A quad strip has the vertex order of a triangle strip, and a convex polygon can be drawn as
    // a fan.
    const u32 gl_mode = topology == 8 ? GL_TRIANGLE_STRIP : topology == 9 ? GL_TRIANGLE_FAN : mode;
    if (first > 0x7FFFFFFF) return 0;
    gl_api.glDrawArraysInstancedBaseInstance(gl_mode, static_cast<GLint>(first), static_cast<GLsizei>(count),
                                             static_cast<GLsizei>(instances), base_instance);
    return 1;
  }
  const u32 size = index_size_of(regs);
  const u64 address = static_cast<u64>(regs[0x5F2]) << 32 | regs[0x5F3];
  const u32 type = size == 1 ? GL_UNSIGNED_BYTE : size == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
  if (topology == 7) {
    // Counted from index 0, since gpu_quad_list adds `first` itself when it reads.
    const u64 bytes = (static_cast<u64>(first) + count) * size;
    if (bytes > vertex_range_max) return 0;
    const u8* indices = gpu_pointer(address, bytes);
    if (!indices) {
      // Used when the range has no direct pointer; the scratch buffer grows but does not shrink.
      index_scratch.resize(std::max<size_t>(index_scratch.size(), bytes));
      gpu_read(address, index_scratch.data(), bytes);
      indices = index_scratch.data();
    }
    return draw_quads(indices, size, first, count, base_vertex, base_instance, instances);
  }
  const u64 bytes = static_cast<u64>(count) * size;
  if (bytes > vertex_range_max || !bytes) return bytes ? 0 : 1;
  // The requested range already starts at `first`, so the draw below passes a null offset.
  if (!gpu_buffer_get(GL_ELEMENT_ARRAY_BUFFER, address + static_cast<u64>(first) * size, bytes)) return 0;
  const u32 gl_mode = topology == 8 ? GL_TRIANGLE_STRIP : topology == 9 ? GL_TRIANGLE_FAN : mode;
  gl_api.glDrawElementsInstancedBaseVertexBaseInstance(gl_mode, static_cast<GLsizei>(count), type, nullptr,
                                                       static_cast<GLsizei>(instances), base_vertex, base_instance);
  return 1;
}

void gpu_vertex_reset_for_test() {
  gpu_vertex_attribs = {};
  // Makes the next set-up ask the driver again.
  max_stride = 0;
  bgra_logged = stride_logged = 0;
}
