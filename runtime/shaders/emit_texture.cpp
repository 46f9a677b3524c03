// Textures: the texture slots the renderer binds, the trace of bindless
// handles back to the constant-buffer words they were loaded from, and the
// sampling, fetch, gather and query instructions.
//
// Each form is written only with the GLSL function and sampler type that
// exist for it: where GLSL has no such call (a bias outside fragment
// programs, a LOD on a cube-array depth texture) the nearest form that
// compiles is used, and shapes GLSL has no sampler or function for are
// untranslated.
#include <cstring>

#include "shaders/translate_internal.h"

namespace {

// Decodes 64-bit texture instruction words and emits GLSL that leaves the result in shader
// registers. A handler reads its operands from the word, builds them as strings, claims a slot in
// ctx->info, then writes the call on texN, usually through a block-local t_ that is spread over
// the destination registers. The slot table is shared by the whole program, so equal uses of a
// handle meet in one slot. Bindless forms must run shaders_track_bindless first: it leaves the
// sampler's source in the trace_ fields of ctx, which the slot search reads next.
u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }
u32 ra_of(u64 word) { return shaders_bits(word, 8, 8); }
u32 rb_of(u64 word) { return shaders_bits(word, 20, 8); }
// The shift binds tighter than the AND, so this is (word >> n) & 1.
bool bit(u64 word, u32 n) { return word >> n & 1; }

// Marks the 16 bytes around a handle word of a constant buffer as read.
void note_handle_buffer(ShaderInfo* info, u32 buffer, i32 word_offset) {
  // Keeps a bad index or offset away from the shift and from used_sizes.
  if (buffer >= 18 || word_offset < 0) return;
  info->used_cbufs |= 1u << buffer;
  // The offset counts 32-bit words, the size counts bytes: word 5 is byte 20, 20 | 15 is 31, so
  // the size becomes 32.
  const u32 end = ((static_cast<u32>(word_offset) * 4) | 15) + 1;
  // Sizes only grow, so a handle low in the buffer cannot shorten what a higher read needs.
  if (info->used_sizes[buffer] < end) info->used_sizes[buffer] = end;
}

// The slot index, or -1 when all 32 are taken.
i32 find_texture_slot(TranslatorContext* ctx, i32 handle, u32 dimension, bool array, bool shadow, bool fetch_only,
                      bool bindless, u32 buffer) {
  ShaderInfo* info = ctx->info;
  // Bound handles ignore the trace_ fields, which may still hold the result of an earlier bindless
  // instruction.
  const bool separate = bindless && ctx->trace_separate;
  const u8 sampler_buffer = separate ? ctx->trace_sampler_buffer : 0;
  const i32 sampler_offset = separate ? ctx->trace_sampler_offset : 0;
  const u32 count = info->texture_count < 32 ? info->texture_count : 32;
  for (u32 n = 0; n < count; n++) {
    ShaderTextureSlot& s = info->textures[n];
    // Everything that decides the sampler's type or its handle source is part of the key. One
    // handle used both as 2D and as cube, or with and without depth comparison, therefore takes
    // two slots, since a GLSL sampler has one type.
    if (s.handle_offset != handle || s.dimension != dimension || s.array != array || s.shadow != shadow ||
        s.bindless != bindless || (bindless && s.cbuf_index != buffer) || s.separate_sampler != separate ||
        (separate && (s.sampler_buffer != sampler_buffer || s.sampler_offset != sampler_offset)))
      continue;
    // fetch_only is not in the key: a fetch and a sampling lookup share the slot, and the first
    // sampling use clears the flag for good, because later fetches do not set it again.
    if (!fetch_only) s.fetch_only = 0;
    return static_cast<i32>(n);
  }
  if (count >= 32) return -1;
  ShaderTextureSlot& s = info->textures[count];
  // Resets the entry to its defaults, so fields not assigned below hold no stale value.
  s = ShaderTextureSlot{};
  s.handle_offset = handle;
  s.dimension = static_cast<u8>(dimension);
  s.array = array;
  s.shadow = shadow;
  s.fetch_only = fetch_only;
  s.bindless = bindless;
  s.cbuf_index = static_cast<u8>(bindless ? buffer : 0);
  s.separate_sampler = separate;
  s.sampler_buffer = sampler_buffer;
  s.sampler_offset = sampler_offset;
  // Only a new slot needs this: a reused one matched on the same buffers and offsets, which were
  // marked when it was made.
  if (bindless) note_handle_buffer(info, buffer, handle);
  if (separate) note_handle_buffer(info, sampler_buffer, sampler_offset);
  info->texture_count = count + 1;
  return static_cast<i32>(count);
}

// Instructions whose bits 0-7 are not a destination register.
bool writes_no_register(const char* mnemonic) {
  // SETP is searched for anywhere in the name, ST and BR only at its start, so whole families are
  // caught without an entry each.
  if (std::strstr(mnemonic, "SETP") || std::strncmp(mnemonic, "ST", 2) == 0 || std::strncmp(mnemonic, "BR", 2) == 0)
    return true;
  static const char* const names[] = {"EXIT", "SSY", "SYNC", "PBK",    "PCNT", "CONT",   "KIL", "NOP",
                                      "DEPBAR", "BAR", "AST", "RED", "MEMBAR", "CAL",  "RET"};
  // These names are compared whole, so a longer mnemonic that merely starts alike still counts as
  // a register writer.
  for (const char* name : names)
    if (std::strcmp(mnemonic, name) == 0) return true;
  return false;
}

// Appends one constant-buffer byte address to the trace result. It refuses a third source, a
// buffer index of 18 or more, a negative offset and one that is not a multiple of 4 (0x22, say);
// the refusal makes the whole trace fail.
bool record_source(u32 buffer, i32 offset, u32 buffers[2], i32 offsets[2], u32* count) {
  if (*count >= 2 || buffer >= 18 || offset < 0 || offset % 4 != 0) return false;
  buffers[*count] = buffer;
  offsets[*count] = offset;
  ++*count;
  return true;
}

struct Coordinates {
  std::string text;
  u32 count;  // components before an array index
};

// Reads consecutive registers. A single component is returned bare because GLSL has no vec1.
std::string float_vector(TranslatorContext* ctx, u32 first, u32 count) {
  if (count == 1) return shaders_float_reg(ctx, first);
  std::string out = shaders_fmt("vec%u(", count);
  for (u32 k = 0; k < count; k++) out += (k ? "," : "") + shaders_float_reg(ctx, first + k);
  return out + ")";
}

// Takes a register list instead of a first register because the scalar fetch forms mix ra and rb.
// The ivec constructor converts the unsigned values itself; a lone component needs the explicit
// int().
std::string int_vector(TranslatorContext* ctx, const u32* regs, u32 count) {
  if (count == 1) return "int(" + shaders_uint_reg(ctx, regs[0]) + ")";
  std::string out = shaders_fmt("ivec%u(", count);
  for (u32 k = 0; k < count; k++) out += (k ? "," : "") + shaders_uint_reg(ctx, regs[k]);
  return out + ")";
}

// Unpacks two signed fields of `width` bits, the first at bit 0, the other at bit `second`. The
// int() cast makes bitfieldExtract extend the sign: with width 4 and second 4, 0x2F gives -1 and
// 2.
std::string offset_pair(const std::string& reg, u32 width, u32 second) {
  return shaders_fmt("ivec2(bitfieldExtract(int(%s),0,%u),bitfieldExtract(int(%s),%u,%u))", reg.c_str(), width,
                     reg.c_str(), second, width);
}

// Writes "{ vec4 t_ = expression;" and the masked components.
void write_vector(TranslatorContext* ctx, u32 rd, u32 mask, const std::string& expression) {
  // The call is evaluated into t_ before any destination is written, so rd may overlap the
  // coordinate registers. The braces keep the name local, so the next instruction can declare t_
  // again.
  shaders_emit_line(ctx, "{ vec4 t_ = %s;", expression.c_str());
  ctx->indent++;
  shaders_write_masked(ctx, rd, mask, "t_");
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

// Resolves the handle in `reg` to a constant-buffer word. On success `handle` is a word index,
// like the immediate of bound forms: byte offset 72 becomes 18. On failure the instruction is
// already reported, and the caller must emit nothing.
bool bindless_handle(TranslatorContext* ctx, u32 index, u64 word, u32 reg, const char* failure, i32* handle,
                     u32* buffer) {
  u32 offset = 0;
  if (!shaders_track_bindless(ctx, index, reg, buffer, &offset)) {
    shaders_untranslated(ctx, failure, word);
    return false;
  }
  *handle = static_cast<i32>(offset >> 2);
  return true;
}

// TEX, TEX.B, TLD, TLD4, TMML, TMML.B, TXD.
void emit_sample(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row) {
  const u32 id = row->id;
  const bool bindless = id == MX_TEX_B || id == MX_TMML_B;
  const bool tld = id == MX_TLD, tld4 = id == MX_TLD4, tmml = id == MX_TMML || id == MX_TMML_B;
  const u32 rd = rd_of(word), ra = ra_of(word), rb = rb_of(word);
  i32 handle = static_cast<i32>(shaders_bits(word, 36, 13));
  u32 buffer = 0, next = rb;
  // Must come before the slot request, which reads the sampler source this trace leaves in ctx.
  if (bindless) {
    if (!bindless_handle(ctx, index, word, rb, "TEX.B (untracked handle)", &handle, &buffer)) return;
    // The handle occupies rb, so the optional operands start one register later.
    next = rb + 1;
  }
  // Bit 0 of the type marks an array, the upper two bits give the dimension: 0 is 1D, 1 is 2D, 2
  // is 3D, 3 is cube. Type 3 is thus a 2D array and type 7 a cube array.
  const u32 type = shaders_bits(word, 28, 3), dimension = type >> 1;
  const bool array = type & 1;
  u32 mask = shaders_bits(word, 31, 4);
  // An empty mask is taken as all four components.
  if (mask == 0) mask = 0xF;
  bool shadow = false, offset = false;
  u32 lod_mode = 0;
  if (id == MX_TEX) {
    shadow = bit(word, 50);
    offset = bit(word, 54);
    lod_mode = shaders_bits(word, 55, 3);
  } else if (id == MX_TEX_B) {
    shadow = bit(word, 50);  // its offset and LOD bits are opcode bits: implicit LOD, no offset
  } else if (tld4) {
    shadow = bit(word, 50);
    offset = shaders_bits(word, 54, 2) != 0;
  } else if (tld) {
    lod_mode = bit(word, 55) ? 3 : 1;
    offset = bit(word, 35);
  }
  // GLSL has no 3D array or 3D depth sampler, no fetch from a cube and no
  // gather from a 3D texture.
  if ((dimension == 2 && (array || shadow)) || (tld && dimension == 3) || (tld4 && dimension == 2)) {
    // Leaves before a slot is claimed, so a rejected shape uses up none of the 32.
    shaders_untranslated(ctx, row->mnemonic, word);
    return;
  }

  u32 count = dimension == 0 ? 1 : dimension == 1 ? 2 : 3;
  // The layer sits in ra, in front of the coordinates, and moves them up by one register.
  const u32 first = array ? ra + 1 : ra;
  const std::string layer = array ? shaders_uint_reg(ctx, ra) : std::string();
  std::string coords;
  if (tld) {
    const u32 regs[3] = {first, first + 1, first + 2};
    coords = int_vector(ctx, regs, count);
  } else {
    coords = float_vector(ctx, first, count);
  }

  // `next` walks the optional operands in a fixed order: bias or LOD, then offset, then comparison
  // value. With rb = 8 and all three present they are registers 8, 9 and 10. Reordering these
  // reads would make each take another's register.
  std::string bias, lod;
  if (lod_mode == 2 || lod_mode == 6)
    bias = shaders_float_reg(ctx, next++);
  else if (lod_mode == 3 || lod_mode == 7)
    lod = tld ? "int(" + shaders_uint_reg(ctx, next++) + ")" : shaders_float_reg(ctx, next++);
  else if (lod_mode == 1)
    lod = tld ? "0" : "0.0";
  // Advances `next` when an offset is present, so that the comparison value is read from the
  // register behind it.
  const std::string offset_reg = offset ? shaders_uint_reg(ctx, next++) : std::string();
  const std::string compare = shadow ? shaders_float_reg(ctx, next++) : std::string();
  // Implicit derivatives and biases exist only in fragment programs.
  if (ctx->stage != 4 && !bias.empty()) {
    // With no derivatives the implicit level is the base level, so base plus bias equals the bias
    // used as an explicit LOD.
    lod = bias;
    bias.clear();
  }

  u32 slot;
  // False means the table is full and slot 0 has another sampler type; the report is already made.
  if (!shaders_texture_slot_for(ctx, word, handle, dimension, array, shadow, tld, bindless, buffer, &slot)) return;

  if (count == 1) {
    // 1D textures are read through two-component samplers: the second coordinate is row 0 for a
    // fetch, and 0.5, the middle of the only row, for a lookup.
    coords = tld ? "ivec2(" + coords + ", 0)" : "vec2(" + coords + ", 0.5)";
    // From here on the 1D form is sized as a 2D one, so the vector widths below fit.
    count = 2;
  }
  // The LOD query takes the coordinates without the layer.
  if (array && !tmml)
    coords = tld ? shaders_fmt("ivec%u(%s, int(%s))", count + 1, coords.c_str(), layer.c_str())
                 : shaders_fmt("vec%u(%s, float(%s))", count + 1, coords.c_str(), layer.c_str());

  const char* c = coords.c_str();
  std::string e;
  if (tmml) {
    // textureQueryLod exists only in fragment programs, so the other stages write zeros.
    e = ctx->stage == 4 ? shaders_fmt("vec4(textureQueryLod(tex%u, %s), 0.0, 0.0)", slot, c) : "vec4(0.0)";
    write_vector(ctx, rd, mask, e);  // a level of detail, whatever the texels are
    return;
  }
  if (tld) {
    e = shaders_fmt("texelFetch(tex%u, %s, %s)", slot, c, lod.c_str());
  } else if (tld4) {
    // The depth form of textureGather takes the comparison value where the colour form takes the
    // component number.
    e = shadow ? shaders_fmt("textureGather(tex%u, %s, %s)", slot, c, compare.c_str())
               : shaders_fmt("textureGather(tex%u, %s, %u)", slot, c, shaders_bits(word, 56, 2));
  } else if (id == MX_TXD) {
    e = shaders_fmt("texture(tex%u, %s)", slot, c);
  } else {
    // Cube-array depth takes the comparison value apart from the coordinates.
    const bool fold = shadow && !(count == 3 && array);
    // Appends the comparison value as the last coordinate: 2D gives 2 + 0 + 1 = 3 components, 2D
    // array 2 + 1 + 1 = 4, cube 3 + 0 + 1 = 4. A cube array would need five, more than a vector
    // holds.
    if (fold) coords = shaders_fmt("vec%u(%s, %s)", count + (array ? 1 : 0) + 1, c, compare.c_str());
    // The assignment above may have moved the string's storage, so the old pointer must not be
    // used any more.
    c = coords.c_str();
    const char* z = compare.c_str();
    if (!lod.empty()) {
      // Zero gradients select the base level without derivatives. They have `count` components, as
      // a gradient has none for the layer. The vec4() around depth calls spreads their scalar
      // result over all of t_.
      if (fold && (array || count == 3))  // 2D-array and cube depth have no textureLod
        e = shaders_fmt("vec4(textureGrad(tex%u, %s, vec%u(0.0), vec%u(0.0)))", slot, c, count, count);
      else if (shadow && !fold)  // nor has cube-array depth, nor a gradient form
        e = shaders_fmt("vec4(texture(tex%u, %s, %s))", slot, c, z);
      else if (shadow)
        e = shaders_fmt("vec4(textureLod(tex%u, %s, %s))", slot, c, lod.c_str());
      else
        e = shaders_fmt("textureLod(tex%u, %s, %s)", slot, c, lod.c_str());
    } else if (!bias.empty() && !(shadow && array)) {  // 2D-array and cube-array depth have no bias
      e = shadow ? shaders_fmt("vec4(texture(tex%u, %s, %s))", slot, c, bias.c_str())
                 : shaders_fmt("texture(tex%u, %s, %s)", slot, c, bias.c_str());
    } else if (shadow) {
      e = fold ? shaders_fmt("vec4(texture(tex%u, %s))", slot, c) : shaders_fmt("vec4(texture(tex%u, %s, %s))", slot, c, z);
    } else {
      e = shaders_fmt("texture(tex%u, %s)", slot, c);
    }
    if (!offset_reg.empty() && !shadow && lod.empty() && bias.empty() && count == 2) {
      // Each field has 4 bits, so offsets run from -8 to 7 texels.
      const std::string pair = offset_pair(offset_reg, 4, 4);
      // The emulation turns texels into normalized coordinates by dividing by the texture's size:
      // an offset of 1 at width 256 adds 1/256. textureSize without a LOD of its own would not
      // compile, hence level 0; for arrays only xy is used and the layer gets 0.0, so it stays
      // put.
      if (!ctx->options.target.texture_offset_emulation)
        e = shaders_fmt("textureOffset(tex%u, %s, %s)", slot, c, pair.c_str());
      else if (array)
        e = shaders_fmt("texture(tex%u, %s + vec3(vec2(%s)/vec2(textureSize(tex%u,0).xy), 0.0))", slot, c,
                        pair.c_str(), slot);
      else
        e = shaders_fmt("texture(tex%u, %s + vec2(%s)/vec2(textureSize(tex%u,0)))", slot, c, pair.c_str(), slot);
    }
  }
  write_vector(ctx, rd, mask, shaders_texture_int_view(ctx, slot, e));
}

// The texel of a scalar form (TEXS, TLDS) through its result writer.
void write_scalar_result(TranslatorContext* ctx, u64 word, u32 slot, const std::string& e) {
  shaders_emit_line(ctx, "{ vec4 t_ = %s;", shaders_texture_int_view(ctx, slot, e).c_str());
  ctx->indent++;
  // Bit 59 set writes full floats; clear packs the components as half floats, two to a register.
  shaders_write_texs_result(ctx, word, "t_", !bit(word, 59));
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

// A 4-bit code picks shape, LOD and comparison together, and with them the role of each register.
// An empty `lod` string stands for implicit LOD and an empty `compare` for no depth comparison;
// the call is chosen from these alone.
void emit_texs(TranslatorContext* ctx, u64 word) {
  const u32 ra = ra_of(word), rb = rb_of(word), code = shaders_bits(word, 53, 4);
  const i32 handle = static_cast<i32>(shaders_bits(word, 36, 13));
  u32 dimension = 1;
  bool array = false, shadow = false;
  std::string coords, lod, compare, layer;
  auto f = [&](u32 reg) { return shaders_float_reg(ctx, reg); };
  auto v2 = [&](u32 a, u32 b) { return "vec2(" + f(a) + "," + f(b) + ")"; };
  auto v3 = [&](u32 a, u32 b, u32 c) { return "vec3(" + f(a) + "," + f(b) + "," + f(c) + ")"; };
  switch (code) {
    case 0: dimension = 0; coords = f(ra); lod = "0.0"; break;
    case 1: coords = v2(ra, rb); break;
    case 2: coords = v2(ra, rb); lod = "0.0"; break;
    case 3: coords = v2(ra, ra + 1); lod = f(rb); break;
    case 4: coords = v2(ra, ra + 1); compare = f(rb); break;
    case 5: coords = v2(ra, ra + 1); lod = f(rb); compare = f(rb + 1); break;
    case 6: coords = v2(ra, ra + 1); lod = "0.0"; compare = f(rb); break;
    // The layer is in ra and the coordinates are split over ra + 1 and rb. With ra = 4 and rb = 8,
    // code 9 reads the layer from 4, x from 5, y from 8 and the comparison value from 9.
    case 7: case 8: case 9:
      array = true;
      layer = shaders_uint_reg(ctx, ra);
      coords = v2(ra + 1, rb);
      if (code != 7) lod = "0.0";
      if (code == 9) compare = f(rb + 1);
      break;
    case 10: case 11: dimension = 2; coords = v3(ra, ra + 1, rb); if (code == 11) lod = "0.0"; break;
    case 12: dimension = 3; coords = v3(ra, ra + 1, rb); break;
    case 13: dimension = 3; coords = v3(ra, ra + 1, rb); lod = f(rb + 1); break;
    // Codes 14 and 15 read a fixed point, which keeps the emitted statement valid GLSL.
    default: coords = "vec2(0.0)"; break;
  }
  // Decided before the slot request, since the depth flag is part of the sampler's type.
  shadow = !compare.empty();
  u32 slot;
  if (!shaders_texture_slot_for(ctx, word, handle, dimension, array, shadow, false, false, 0, &slot)) return;
  if (dimension == 0) coords = "vec2(" + coords + ", 0.5)";
  if (array) coords = "vec3(" + coords + ", float(" + layer + "))";
  const char* c = coords.c_str();
  std::string e;
  // Depth lookups return one float; vec4() copies it to every component, so the result writer can
  // pick whichever the word names.
  if (shadow) {
    if (array)
      e = shaders_fmt("vec4(texture(tex%u, vec4(%s,%s)))", slot, c, compare.c_str());
    else if (!lod.empty())
      e = shaders_fmt("vec4(textureLod(tex%u, vec3(%s,%s), %s))", slot, c, compare.c_str(), lod.c_str());
    else
      e = shaders_fmt("vec4(texture(tex%u, vec3(%s,%s)))", slot, c, compare.c_str());
  } else {
    e = lod.empty() ? shaders_fmt("texture(tex%u, %s)", slot, c) : shaders_fmt("textureLod(tex%u, %s, %s)", slot, c, lod.c_str());
  }
  write_scalar_result(ctx, word, slot, e);
}

// Starts from a 2D fetch at (ra, rb) at level 0, and each code changes only what differs. Codes
// without a case of their own keep that default.
void emit_tlds(TranslatorContext* ctx, u64 word) {
  const u32 ra = ra_of(word), rb = rb_of(word), code = shaders_bits(word, 53, 4);
  const i32 handle = static_cast<i32>(shaders_bits(word, 36, 13));
  u32 dimension = 1;
  bool array = false;
  std::string lod = "0", offset;
  u32 regs[3] = {ra, rb, 0};
  u32 count = 2;
  auto int_reg = [&](u32 reg) { return "int(" + shaders_uint_reg(ctx, reg) + ")"; };
  switch (code) {
    case 0: dimension = 0; count = 1; break;
    case 1: dimension = 0; count = 1; lod = int_reg(rb); break;
    case 4: regs[1] = ra + 1; offset = shaders_uint_reg(ctx, rb); break;
    case 5: regs[1] = ra + 1; lod = int_reg(rb); break;
    case 6: regs[1] = ra + 1; break;
    case 7: dimension = 2; count = 3; regs[1] = ra + 1; regs[2] = rb; break;
    // The registers hold layer, x, y but texelFetch wants x, y, layer, so ra goes last.
    case 8: array = true; count = 3; regs[0] = ra + 1; regs[1] = rb; regs[2] = ra; break;
    // LOD and offset are both present here, in rb and rb + 1; code 4 has only the offset, in rb
    // itself.
    case 12: regs[1] = ra + 1; lod = int_reg(rb); offset = shaders_uint_reg(ctx, rb + 1); break;
    default: break;
  }
  std::string coords = int_vector(ctx, regs, count);
  u32 slot;
  // Passes fetch_only as true; a sampling use of the same slot clears the flag.
  if (!shaders_texture_slot_for(ctx, word, handle, dimension, array, false, true, false, 0, &slot)) return;
  if (dimension == 0) coords = "ivec2(" + coords + ", 0)";
  // Fetch coordinates are whole texels, so the offset is added without dividing by the size. Only
  // codes 4 and 12 set it, both 2D, so two ivec2 values are added.
  const std::string e = offset.empty()
                            ? shaders_fmt("texelFetch(tex%u, %s, %s)", slot, coords.c_str(), lod.c_str())
                            : shaders_fmt("texelFetch(tex%u, %s + %s, %s)", slot, coords.c_str(),
                                          offset_pair(offset, 4, 4).c_str(), lod.c_str());
  write_scalar_result(ctx, word, slot, e);
}

void emit_tld4s(TranslatorContext* ctx, u64 word) {
  const u32 rd = rd_of(word), ra = ra_of(word), rb = rb_of(word), rd2 = shaders_bits(word, 28, 8);
  const bool shadow = bit(word, 50), offset = bit(word, 51);
  const u32 component = shaders_bits(word, 52, 2);
  const i32 handle = static_cast<i32>(shaders_bits(word, 36, 13));
  // With a comparison or an offset, rb is needed for that operand and y moves to ra + 1; a plain
  // gather takes y from rb.
  const std::string coords = "vec2(" + shaders_float_reg(ctx, ra) + "," +
                             shaders_float_reg(ctx, shadow || offset ? ra + 1 : rb) + ")";
  const std::string offset_reg = offset ? shaders_uint_reg(ctx, rb) : std::string();
  // When both are present the offset comes first, in rb, and the comparison value follows in rb +
  // 1.
  const std::string compare = shadow ? shaders_float_reg(ctx, offset ? rb + 1 : rb) : std::string();
  u32 slot;
  if (!shaders_texture_slot_for(ctx, word, handle, 1, false, shadow, false, false, 0, &slot)) return;
  const char* c = coords.c_str();
  // This form has 6-bit fields at bits 0 and 8, a range of -32 to 31: 0x3F02 gives 2 and -1.
  const std::string pair = offset ? offset_pair(offset_reg, 6, 8) : std::string();
  std::string e;
  if (shadow && offset)
    e = shaders_fmt("textureGatherOffset(tex%u, %s, %s, %s)", slot, c, compare.c_str(), pair.c_str());
  else if (shadow)
    e = shaders_fmt("textureGather(tex%u, %s, %s)", slot, c, compare.c_str());
  else if (offset)
    e = shaders_fmt("textureGatherOffset(tex%u, %s, %s, %u)", slot, c, pair.c_str(), component);
  else
    e = shaders_fmt("textureGather(tex%u, %s, %u)", slot, c, component);
  shaders_emit_line(ctx, "{ vec4 t_ = %s;", shaders_texture_int_view(ctx, slot, e).c_str());
  ctx->indent++;
  // Packed, the four texels fit two registers, xy in rd and zw in rd2; otherwise each destination
  // starts a pair of full floats.
  if (bit(word, 55)) {
    shaders_write_reg(ctx, rd, "packHalf2x16(t_.xy)");
    shaders_write_reg(ctx, rd2, "packHalf2x16(t_.zw)");
  } else {
    shaders_write_float(ctx, rd, "t_.x");
    // With rd at 255 the next number would be 256, which is no register.
    if (rd != 255) shaders_write_float(ctx, rd + 1, "t_.y");
    if (rd2 != 255) {
      shaders_write_float(ctx, rd2, "t_.z");
      shaders_write_float(ctx, rd2 + 1, "t_.w");
    }
  }
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

void emit_txq(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row) {
  const bool bindless = row->id == MX_TXQ_B;
  const u32 rd = rd_of(word), query = shaders_bits(word, 22, 6);
  u32 ra = ra_of(word), buffer = 0;
  u32 mask = shaders_bits(word, 31, 4);
  if (mask == 0) mask = 0xF;
  i32 handle = static_cast<i32>(shaders_bits(word, 36, 13));
  if (bindless) {
    if (!bindless_handle(ctx, index, word, ra, "TXQ.B (untracked handle)", &handle, &buffer)) return;
    // The handle was in ra, so the level to query is in the register after it.
    ra++;
  }
  u32 slot;
  if (!shaders_texture_slot_for(ctx, word, handle, 1, false, false, true, bindless, buffer, &slot)) return;
  u32 reg = rd;
  // Other queries store zero in each register the mask selects, so code that reads them later
  // finds a defined value.
  if (query != 1) {
    for (u32 i = 0; i < 4; i++)
      if (mask >> i & 1) shaders_write_reg(ctx, reg++, "0u");
    return;
  }
  // The slot was requested as plain 2D, so textureSize returns an ivec2; depth is given as 1 and
  // the fourth component is the number of mip levels. `reg` advances only on set mask bits: mask 9
  // puts the width in rd and the level count in rd + 1.
  shaders_emit_line(ctx,
                    "{ ivec2 sz_ = textureSize(tex%u, int(%s)); uvec4 t_ = uvec4(uint(sz_.x), uint(sz_.y), 1u, "
                    "uint(textureQueryLevels(tex%u)));",
                    slot, shaders_uint_reg(ctx, ra).c_str(), slot);
  ctx->indent++;
  for (u32 i = 0; i < 4; i++)
    if (mask >> i & 1) shaders_write_reg(ctx, reg++, shaders_fmt("t_.%c", "xyzw"[i]));
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

}  // namespace

// Answers 0 both for slot 0 and for a full table; use shaders_texture_slot_for where the
// difference matters.
u32 shaders_texture_slot(TranslatorContext* ctx, i32 handle, u32 dimension, bool array, bool shadow, bool fetch_only,
                         bool bindless, u32 buffer) {
  const i32 slot = find_texture_slot(ctx, handle, dimension, array, shadow, fetch_only, bindless, buffer);
  return slot < 0 ? 0 : static_cast<u32>(slot);
}

// The handle is an immediate, so the buffer argument is a placeholder that the search does not
// look at.
u32 shaders_texture_slot_bound(TranslatorContext* ctx, i32 handle, u32 dimension, bool array, bool shadow,
                               bool fetch_only) {
  return shaders_texture_slot(ctx, handle, dimension, array, shadow, fetch_only, false, 0);
}

// A full table is reported in either case. True then means only that the caller's GLSL will
// compile against slot 0; on false the caller must emit nothing.
bool shaders_texture_slot_for(TranslatorContext* ctx, u64 word, i32 handle, u32 dimension, bool array, bool shadow,
                              bool fetch_only, bool bindless, u32 buffer, u32* slot) {
  const i32 found = find_texture_slot(ctx, handle, dimension, array, shadow, fetch_only, bindless, buffer);
  if (found >= 0) {
    *slot = static_cast<u32>(found);
    return true;
  }
  shaders_untranslated(ctx, "too many textures", word);
  // Slot 0 stands in when its sampler takes the same calls.
  const ShaderTextureSlot& first = ctx->info->textures[0];
  *slot = 0;
  // Compares the type and not the handle, so the call is valid GLSL but reads the texture of slot
  // 0.
  return first.dimension == dimension && first.array == array && first.shadow == shadow;
}

// Wraps a lookup on a sampler marked in texture_int_mask, whose result is an integer vector. The
// integers keep their bit patterns when they pass as floats into t_; a numeric conversion would
// change them.
std::string shaders_texture_int_view(TranslatorContext* ctx, u32 slot, const std::string& expression) {
  const ShaderInfo* info = ctx->info;
  // Depth samplers are never declared integer.
  if (slot < 32 && (info->in.texture_int_mask >> slot & 1) && !(slot < info->texture_count && info->textures[slot].shadow))
    return "uintBitsToFloat(uvec4(" + expression + "))";
  return expression;
}

void shaders_write_masked(TranslatorContext* ctx, u32 reg, u32 mask, const char* name) {
  // Register 255 discards the result, and stepping on from it would leave the register range.
  if (reg == 255) return;
  // Selected components are stored without gaps: mask 10 puts y in reg and w in reg + 1.
  for (u32 i = 0; i < 4; i++)
    if (mask >> i & 1) shaders_write_float(ctx, reg++, shaders_fmt("%s.%c", name, "xyzw"[i]));
}

void shaders_write_texs_result(TranslatorContext* ctx, u64 word, const char* name, bool pack) {
  const u32 rd = rd_of(word), rd2 = shaders_bits(word, 28, 8), code = shaders_bits(word, 50, 3);
  static const char* const single[8] = {"x", "y", "z", "w", "xy", "xw", "yw", "zw"};
  static const char* const pairs[5] = {"xyz", "xyw", "xzw", "yzw", "xyzw"};
  // The same code means different things depending on rd2. At 255 there is one destination and at
  // most two components; otherwise there are three or four, and codes 4 to 7 all give xyzw.
  const char* components = rd2 == 255 ? single[code] : pairs[code < 4 ? code : 4];
  const u32 n = static_cast<u32>(std::strlen(components));
  auto at = [&](u32 j) { return shaders_fmt("%s.%c", name, components[j]); };
  if (pack) {
    // A missing second component becomes 0.0 in the upper half. Code 1 with two destinations, xyw,
    // packs x and y into rd, then w and 0.0 into rd2.
    shaders_write_reg(ctx, rd, "packHalf2x16(vec2(" + at(0) + "," + (n >= 2 ? at(1) : std::string("0.0")) + "))");
    // Three or more components occur only when rd2 is not 255, so it is a real destination here.
    if (n >= 3)
      shaders_write_reg(ctx, rd2, "packHalf2x16(vec2(" + at(2) + "," + (n >= 4 ? at(3) : std::string("0.0")) + "))");
    return;
  }
  for (u32 j = 0; j < n; j++) {
    // The first two components go to rd and rd + 1, the rest to rd2 and rd2 + 1; a destination of
    // 255 drops its share.
    if (j < 2 && rd != 255) shaders_write_float(ctx, rd + j, at(j));
    if (j >= 2 && rd2 != 255) shaders_write_float(ctx, rd2 + j - 2, at(j));
  }
}

// Walks back in code order from `index` to the nearest instruction that writes `reg`, then follows
// that instruction's sources until it reaches constant-buffer loads. Offsets are recorded in
// bytes. On 0 the arrays may be partly filled and must not be used.
i32 shaders_trace_reg_source(TranslatorContext* ctx, u32 index, u32 reg, u32 buffers[2], i32 offsets[2], u32* count,
                             u32 depth) {
  if (reg == 255 || depth >= 7) return 0;
  // k is lowered before each read, so starting at word_count keeps the first access inside the
  // code.
  u32 k = index < ctx->word_count ? index : ctx->word_count;
  // The step limit applies to each call and the depth limit to the chain, which together bound the
  // work on long programs.
  for (u32 steps = 0; steps < 1024 && k > SHADER_FIRST_INSTRUCTION; steps++) {
    k--;
    if (!shaders_is_instruction_word(k)) continue;
    const u64 w = ctx->code[k];
    const DecodeRow* row = shaders_decode(w);
    if (!row || rd_of(w) != reg || writes_no_register(row->mnemonic)) continue;
    const u32 ra = ra_of(w), rb = rb_of(w);
    switch (row->id) {
      case MX_LDC: {
        // A register offset gives a handle word no translation can name.
        const u32 size = shaders_bits(w, 48, 3);
        if ((size != 4 && size != 5) || ra != 255) return 0;
        // The immediate offset is signed; record_source turns down a negative one.
        return record_source(shaders_bits(w, 36, 5), shaders_sbits(w, 20, 16), buffers, offsets, count);
      }
      case MX_MOV_C:
        return record_source(shaders_cbuf_index(w), static_cast<i32>(shaders_cbuf_offset(w)), buffers, offsets, count);
      // Continues from k, not from index: a move of a register onto itself would otherwise find
      // itself again until the depth runs out.
      case MX_MOV_R: return shaders_trace_reg_source(ctx, k, rb, buffers, offsets, count, depth + 1);
      case MX_IADD_R: case MX_LOP_R: case MX_LOP3_R:
        // An operand of 255 adds nothing to the value, so only the other one is followed.
        if (ra == 255) return shaders_trace_reg_source(ctx, k, rb, buffers, offsets, count, depth + 1);
        if (rb == 255) return shaders_trace_reg_source(ctx, k, ra, buffers, offsets, count, depth + 1);
        // ra goes first, so its source lands in entry 0, which the caller takes as the texture
        // handle, and rb's in entry 1, the sampler. Swapping the calls would swap the two.
        return shaders_trace_reg_source(ctx, k, ra, buffers, offsets, count, depth + 1) &&
               shaders_trace_reg_source(ctx, k, rb, buffers, offsets, count, depth + 1);
      case MX_IADD_C: case MX_IADD_I: case MX_IADD32I: case MX_LOP_C: case MX_LOP_I: case MX_LOP32I:
        // The constant or immediate operand is not recorded; the handle is named by the load
        // behind ra alone.
        return shaders_trace_reg_source(ctx, k, ra, buffers, offsets, count, depth + 1);
      // Any other writer computes a value that no single buffer word names, so the trace fails
      // instead of searching for an older write.
      default: return 0;
    }
  }
  return 0;
}

// Names the constant-buffer word or words behind a bindless handle: the first through buffer and
// offset, a second through the trace_ fields.
i32 shaders_track_bindless(TranslatorContext* ctx, u32 index, u32 reg, u32* buffer, u32* offset) {
  // Cleared before the trace, so neither a failure nor a single source inherits the sampler of an
  // earlier instruction.
  ctx->trace_separate = 0;
  ctx->trace_sampler_buffer = 0;
  ctx->trace_sampler_offset = 0;
  u32 buffers[2] = {}, count = 0;
  i32 offsets[2] = {};
  if (!shaders_trace_reg_source(ctx, index, reg, buffers, offsets, &count, 0) || count == 0) return 0;
  *buffer = buffers[0];
  *offset = static_cast<u32>(offsets[0]);
  if (count > 1) {
    ctx->trace_separate = 1;
    ctx->trace_sampler_buffer = static_cast<u8>(buffers[1]);
    // Stored in words, the unit the slot search compares and note_handle_buffer expects, while
    // `offset` stays in bytes: 0x20 becomes 8 here.
    ctx->trace_sampler_offset = offsets[1] >> 2;
  }
  return 1;
}

// Scalar and query forms have handlers of their own; every other row id passed in is decoded as a
// full sampling form.
void shaders_emit_texture(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row) {
  switch (row->id) {
    case MX_TEXS: emit_texs(ctx, word); return;
    case MX_TLDS: emit_tlds(ctx, word); return;
    case MX_TLD4S: emit_tld4s(ctx, word); return;
    case MX_TXQ: case MX_TXQ_B: emit_txq(ctx, index, word, row); return;
    default: emit_sample(ctx, index, word, row); return;
  }
}
