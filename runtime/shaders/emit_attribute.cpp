// Stage inputs and outputs: the map from attribute byte addresses to GLSL
// names, fragment interpolation (IPA), attribute loads and stores (ALD, AST)
// and the geometry emit (OUT).
//
// Every name is one the stage declares: an address the stage has no variable
// for reads 0u, and a store to one is dropped, so no address a guest gives
// makes the text fail to compile.
#include <algorithm>

#include "shaders/translate_internal.h"

namespace {

u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }
u32 ra_of(u64 word) { return shaders_bits(word, 8, 8); }

char component(u32 address) { return "xyzw"[(address >> 2) & 3]; }

// Covers 32 attributes of 16 bytes. Address 152 is attribute 1, component z: (152 - 128) >> 4 is 1
// and (152 >> 2) & 3 is 2.
bool generic(u32 address) { return address >= 128 && address < 640; }

// Vertices the preamble declares per input primitive of a geometry program.
u32 declared_vertices(u32 input_primitive) {
  switch (input_primitive) {
    case 1: case 2: case 4: case 6: return input_primitive;
    default: return 3;
  }
}

// Builds the value as uint text in layers: the attribute read, then the perspective and register
// factors, then the clamp. The read is made even when bit 38 replaces it with 0u, so its usage
// flags are still set.
void emit_ipa(TranslatorContext* ctx, u64 word) {
  const u32 rd = rd_of(word), rb = shaders_bits(word, 20, 8);
  const u32 address = shaders_bits(word, 30, 8) * 4;
  const u32 mode = shaders_bits(word, 54, 2);
  const bool saturate = word >> 51 & 1;
  std::string value = shaders_attr_read_here(ctx, address, false);
  if (word >> 38 & 1) {
    value = "0u";
  } else if (ctx->stage == 4 && generic(address)) {
    const u32 n = (address - 128) >> 4;
    const u32 header_mode = (ctx->info->header[24 + n] >> (((address >> 2) & 3) * 2)) & 3;
    // GLSL interpolates with perspective already: a multiply by a register
    // that holds 1/W cancels the divide by W the hardware form implies.
    const bool cancels = header_mode == 2 && mode == 1 && rb != 255 && ctx->interp_marks[rb] == 2;
    // When the cancellation is not established, the factors are written out: the gl_FragCoord.w
    // one for header mode 2 and the register one for mode 1. One instruction can get both.
    if (!cancels) {
      if (header_mode == 2) value = "floatBitsToUint(uintBitsToFloat(" + value + ")*(1.0/gl_FragCoord.w))";
      if (mode == 1)
        value = "floatBitsToUint(uintBitsToFloat(" + value + ")*uintBitsToFloat(" + shaders_uint_reg(ctx, rb) + "))";
    }
  } else if (ctx->stage == 4 && address == 124 && mode == 0 && !saturate) {
    // The mark is left pending for rd, and interp_marks itself is not changed here. A saturated
    // read gets none, since a clamped register would no longer hold the plain value.
    ctx->pending_mark_reg = static_cast<i32>(rd);
    ctx->pending_mark_value = 1;
  }
  if (saturate) value = "floatBitsToUint(clamp(uintBitsToFloat(" + value + "),0.0,1.0))";
  shaders_write_reg(ctx, rd, value);
}

void emit_ald(TranslatorContext* ctx, u64 word) {
  const u32 rd = rd_of(word), ra = ra_of(word);
  const u32 address = shaders_bits(word, 20, 10), count = shaders_bits(word, 47, 2) + 1;
  const bool output = word >> 32 & 1;
  if (ctx->stage == 3 && !output && ra != 255) {
    // The vertex index stays inside the input array the preamble declares.
    const u32 primitive = ctx->info->in.input_primitive;
    // Both bounds count: primitive 6 gives 5, an unlisted 5 gives 2 because three vertices are
    // declared for it, and 0 gives 0 instead of wrapping. The emitted min is unsigned, so a
    // negative index also lands on the last vertex.
    const u32 last = std::min(primitive ? primitive - 1 : 0, declared_vertices(primitive) - 1);
    const std::string vertex = shaders_fmt("int(min(%s,%uu))", shaders_uint_reg(ctx, ra).c_str(), last);
    for (u32 i = 0; i < count; i++) shaders_write_reg(ctx, rd + i, shaders_attr_read(ctx, address + 4 * i, false, vertex.c_str()));
  } else if (ra == 255) {
    for (u32 i = 0; i < count; i++) shaders_write_reg(ctx, rd + i, shaders_attr_read_here(ctx, address + 4 * i, output));
  } else {
    // The destination registers are zeroed so that later instructions do not go on with their old
    // contents.
    for (u32 i = 0; i < count; i++) shaders_write_reg(ctx, rd + i, "0u");
    shaders_untranslated(ctx, "indirect ALD", word);
  }
}

void emit_ast(TranslatorContext* ctx, u64 word, const DecodeRow* row) {
  const u32 rd = rd_of(word), ra = ra_of(word);
  const u32 address = shaders_bits(word, 20, 10), count = shaders_bits(word, 47, 2) + 1;
  if (ctx->stage != 0 && ctx->stage != 3) {
    shaders_untranslated(ctx, row->mnemonic, word);  // only these stages have outputs to store to
    return;
  }
  if (ra == 255) {
    for (u32 i = 0; i < count; i++) shaders_attr_write(ctx, address + 4 * i, shaders_uint_reg(ctx, rd + i));
    return;
  }
  // With a register in the address, the target is known only at run time, so each component
  // becomes a GLSL switch over the addresses it may store to. The braces let the next such store
  // declare aa_ again.
  shaders_emit_line(ctx, "{ uint aa_ = %s + %uu;", shaders_uint_reg(ctx, ra).c_str(), address);
  ctx->indent++;
  for (u32 i = 0; i < count; i++) {
    const std::string value = shaders_uint_reg(ctx, rd + i);
    shaders_emit_line(ctx, "switch(aa_ + %uu){", 4 * i);
    ctx->indent++;
    for (u32 c = 0; c < 4; c++)
      shaders_emit_line(ctx, "case %uu: gl_Position.%c = uintBitsToFloat(%s); break;", 112 + 4 * c, "xyzw"[c],
                        value.c_str());
    for (u32 n = 0; n < 16; n++) {
      // Which case will run is unknown here, so the 16 outputs with cases are all marked as used.
      // Address 164 matches n = 2, c = 1 (128 + 32 + 4) and goes to out_attr2.y.
      ctx->outputs_used[n] = 1;
      for (u32 c = 0; c < 4; c++)
        shaders_emit_line(ctx, "case %uu: out_attr%u.%c = uintBitsToFloat(%s); break;", 128 + 16 * n + 4 * c, n,
                          "xyzw"[c], value.c_str());
    }
    shaders_emit_line(ctx, "default: break;");
    ctx->indent--;
    shaders_emit_line(ctx, "}");
  }
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

void emit_out(TranslatorContext* ctx, u64 word, const DecodeRow* row) {
  if (ctx->stage != 3) {
    shaders_untranslated(ctx, row->mnemonic, word);  // EmitVertex exists only in geometry programs
    return;
  }
  // The vertex is emitted before the primitive ends, so a word with both bits set closes a
  // primitive that includes it.
  if (word >> 39 & 1) shaders_emit_line(ctx, "EmitVertex();");
  if (word >> 40 & 1) shaders_emit_line(ctx, "EndPrimitive();");
  shaders_write_reg(ctx, rd_of(word), shaders_uint_reg(ctx, ra_of(word)));
}

}  // namespace

// Returns an expression of type uint and records in ctx and info what it refers to, so even a
// result the caller throws away leaves its marks. vertex matters for geometry inputs alone, where
// null stands for vertex 0.
std::string shaders_attr_read(TranslatorContext* ctx, u32 address, bool output, const char* vertex) {
  ShaderInfo* info = ctx->info;
  const u32 stage = ctx->stage;
  const bool vertex_stage = stage == 0, geometry = stage == 3, fragment = stage == 4;
  const char c = component(address);
  const char* v = vertex ? vertex : "0";
  if (address == 1020) info->front_facing_read = 1;
  if (generic(address)) {
    const u32 n = (address - 128) >> 4;
    if (output) {
      if (!vertex_stage && !geometry) return "0u";
      ctx->outputs_used[n] = 1;
      return shaders_fmt("floatBitsToUint(out_attr%u.%c)", n, c);
    }
    if (stage == 5) return "0u";
    ctx->inputs_used[n] = 1;
    // An integer attribute is converted with uint() to keep its value; floatBitsToUint would
    // instead give the bit pattern of a float.
    if (vertex_stage && (info->in.vertex_attr_int_mask >> n & 1)) return shaders_fmt("uint(in_attr%u.%c)", n, c);
    if (geometry) return shaders_fmt("floatBitsToUint(in_attr%u[%s].%c)", n, v, c);
    return shaders_fmt("floatBitsToUint(in_attr%u.%c)", n, c);
  }
  if (address >= 112 && address < 128) {
    if (fragment) {
      info->position_read = 1;
      if (address == 124) return "floatBitsToUint(1.0/gl_FragCoord.w)";
      if (address == 120) return "floatBitsToUint(gl_FragCoord.z)";
      // Addresses 120 and 124 have returned by now, which leaves 112 and 116, the x and y pixel
      // coordinates, to be scaled by abl_rs.x.
      return shaders_fmt("floatBitsToUint(gl_FragCoord.%c*abl_rs.x)", c);
    }
    // output is not consulted for the position: a vertex program reads back its own gl_Position,
    // while a geometry program reads that of the chosen input vertex.
    if (vertex_stage) return shaders_fmt("floatBitsToUint(gl_Position.%c)", c);
    if (geometry) return shaders_fmt("floatBitsToUint(gl_in[%s].gl_Position.%c)", v, c);
    return "0u";
  }
  switch (address) {
    case 96: return fragment ? "uint(gl_PrimitiveID)" : "0u";
    case 100:
      if (!fragment) return "0u";
      return ctx->options.target.layer_mode != 0 ? "uint(gl_Layer)" : "uint(abl_at.w)";
    case 108: return "floatBitsToUint(1.0)";
    case 736: case 740: return fragment ? shaders_fmt("floatBitsToUint(gl_PointCoord.%c)", c) : "0u";
    case 760: return vertex_stage ? "uint(gl_InstanceID)" : "0u";
    case 764: return vertex_stage ? "uint(gl_VertexID)" : "0u";
    case 1020: return fragment ? "(gl_FrontFacing? 0xFFFFFFFFu : 0u)" : "0u";
    default: return "0u";
  }
}

std::string shaders_attr_read_here(TranslatorContext* ctx, u32 address, bool output) {
  return shaders_attr_read(ctx, address, output, nullptr);
}

// Does not check that the stage has generic or position outputs. emit_ast turns away stages other
// than 0 and 3 first, and a new caller has to do the same.
void shaders_attr_write(TranslatorContext* ctx, u32 address, const std::string& value) {
  ShaderInfo* info = ctx->info;
  const char* v = value.c_str();
  // Geometry programs redeclare their output block with the position alone.
  const bool geometry = ctx->stage == 3;
  if (generic(address)) {
    const u32 n = (address - 128) >> 4;
    ctx->outputs_used[n] = 1;
    shaders_emit_line(ctx, "out_attr%u.%c = uintBitsToFloat(%s);", n, component(address), v);
  } else if (address >= 112 && address < 128) {
    shaders_emit_line(ctx, "gl_Position.%c = uintBitsToFloat(%s);", component(address), v);
  } else if (address == 100) {
    info->layer_written = 1;
    shaders_emit_line(ctx, "ABL_SET_LAYER(int(%s));", v);
  } else if (address == 104) {
    shaders_emit_line(ctx, "/* viewport index */");
  } else if (address == 108 && !geometry) {
    info->point_size_written = 1;
    shaders_emit_line(ctx, "gl_PointSize = uintBitsToFloat(%s);", v);
  } else if (address >= 704 && address < 736 && !geometry) {
    // Eight distances of four bytes each: address 716 gives k = 3 and sets bit 3 of the mask.
    const u32 k = (address - 704) >> 2;
    info->clip_distances_written |= 1u << k;
    shaders_emit_line(ctx, "gl_ClipDistance[%u] = uintBitsToFloat(%s);", k, v);
  } else {
    // A dropped store leaves a GLSL comment and is not counted as untranslated.
    shaders_emit_line(ctx, "/* escritura a atributo %x ignorada */", address);
  }
}

void shaders_emit_attribute(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  switch (row->id) {
    case MX_IPA: emit_ipa(ctx, word); return;
    case MX_ALD: emit_ald(ctx, word); return;
    case MX_AST: emit_ast(ctx, word, row); return;
    default: emit_out(ctx, word, row); return;
  }
}
