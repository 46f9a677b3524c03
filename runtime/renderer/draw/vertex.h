#pragma once
// Vertex input and draw calls: the Maxwell vertex streams and attribute
// formats as the attribute arrays of one vertex array object, memoised, and
// the GL draw call of a draw, quads turned into triangle lists. GPU thread
// only.
#include "host/types.h"

struct ShaderEntry;

inline constexpr u32 vertex_attrib_count = 16;
// Vertex and index ranges past this are cut (vertices) or dropped (indices).
inline constexpr u64 vertex_range_max = 0x4000000;

struct VertexAttribRecord {
  u32 buffer;
  u32 size;  // component count or GL_BGRA
  u32 type;
  u32 flags;  // bit 0 normalised, bit 1 integer
  u32 stride;
  u32 offset;
  u32 divisor;
  u32 components;
};
static_assert(sizeof(VertexAttribRecord) == 32);

struct VertexAttribState {
  VertexAttribRecord record[vertex_attrib_count];
  u32 enabled;
  u32 default_set[vertex_attrib_count];
  i32 reset;  // set by the cache eviction after it deleted buffers
};
extern VertexAttribState gpu_vertex_attribs;

// The size-code table (format bits 21-26).
u32 gpu_attrib_components(u32 code);
u32 gpu_attrib_bits(u32 code);

// What a format word asks of glVertexAttrib(I)Pointer.
struct AttribFormat {
  u32 components;
  u32 size;  // components, or GL_BGRA
  u32 type;
  i32 normalised;
  i32 integer;  // glVertexAttribIPointer
};
AttribFormat gpu_attrib_format(u32 format_word);

// GL mode of a topology code; quads, quad strips and polygons give
// GL_TRIANGLES here and are rewritten by the draw call.
u32 gpu_topology_to_gl(u32 code);

// Six u32 indices per whole quad: of the index bytes (size 1, 2 or 4) from
// position first, or of vertices first + 4q with `indices` null.
void gpu_quad_list(const u8* indices, u32 index_size, u32 first, u32 quads, u32* out);

// Binds the vertex array object and specifies the attributes the vertex
// program reads.
void gpu_vertex_input_setup(const u32* regs, const ShaderEntry* vertex);
// The GL draw call; 0 when the draw was dropped (sizes past the cap or a
// failed allocation).
i32 gpu_draw_call(const u32* regs, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex,
                  u32 base_instance, u32 instances);

// Tests: the memo, the limits and the once-only lines back at their start.
void gpu_vertex_reset_for_test();
