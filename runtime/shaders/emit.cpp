// Emitter framework: text helpers, register and predicate naming, operands,
// results, the register-tag carry and the dispatch by instruction id. The
// instruction families live beside it (emit_float, emit_integer, emit_convert,
// emit_attribute, emit_memory, emit_warp, emit_texture, emit_surface and
// emit_control).
#include <array>
#include <cstdarg>
#include <cstdio>

#include "shaders/translate_internal.h"

namespace {

// Formats into a 256-byte stack buffer first and again on the heap when the text is longer. The
// first vsnprintf uses a copy because it consumes its va_list, and args must be intact for the
// second. The length leaves out the terminator, so 255 characters still fit while 256 take a
// 257-byte string cut back to 256. A format error yields an empty string.
std::string vformat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string shaders_fmt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  return out;
}

void shaders_emit_text(TranslatorContext* ctx, const std::string& text) {
  ctx->body.append(static_cast<size_t>(ctx->indent > 0 ? ctx->indent : 0) * 2, ' ');
  ctx->body += text;
  ctx->body += '\n';
}

void shaders_emit_line(TranslatorContext* ctx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  shaders_emit_text(ctx, text);
}

// Predicate 7 is the constant true: it has no variable and leaves no mark in pred_used. Its exact
// text matters, because shaders_pred_combine recognises both "true" and the negated "(!true)" by
// string comparison.
std::string shaders_pred_name(TranslatorContext* ctx, u32 pred) {
  pred &= 7;
  if (pred == 7) return "true";
  ctx->pred_used[pred] = 1;
  return shaders_fmt("p%u", pred);
}

std::string shaders_pred_ref(TranslatorContext* ctx, u32 pred, bool negate) {
  std::string name = shaders_pred_name(ctx, pred);
  return negate ? "(!" + name + ")" : name;
}

// Register 255 reads as zero and has no variable. The test also stops larger numbers, which arise
// when a multi-register access counts up from its first register, from indexing reg_used.
std::string shaders_uint_reg(TranslatorContext* ctx, u32 reg) {
  if (reg > 254) return "0u";
  ctx->reg_used[reg] = 1;
  return shaders_fmt("r%u", reg);
}

std::string shaders_float_reg(TranslatorContext* ctx, u32 reg) {
  if (reg > 254) return "0.0";
  ctx->reg_used[reg] = 1;
  return shaders_fmt("uintBitsToFloat(r%u)", reg);
}

u32 shaders_cbuf_index(u64 word) { return shaders_bits(word, 34, 5); }
u32 shaders_cbuf_offset(u64 word) { return shaders_bits(word, 20, 14) * 4; }

namespace {

// Bookkeeping of a constant-buffer read; false for buffers past the 18 a
// stage has, which the preamble cannot declare.
bool note_cbuf_read(TranslatorContext* ctx, u32 index, u32 offset) {
  ctx->info->used_cbufs |= 1u << (index & 31);
  if (index >= 18) return false;
  // Sizes grow in whole 16-byte vectors, the unit in which d[] is indexed: a read at 0x24 needs
  // (0x24 | 15) + 1 = 0x30 bytes.
  const u32 end = (offset | 15) + 1;
  if (ctx->info->used_sizes[index] < end) ctx->info->used_sizes[index] = end;
  return true;
}

}  // namespace

// Aligns the offset to four bytes within 64 KB, then splits it into a vector index and a
// component. Offset 0x24 in buffer 3 becomes cb3.d[2].y, since 0x24 >> 4 is 2 and (0x24 >> 2) & 3
// is 1.
std::string shaders_cbuf_ref(TranslatorContext* ctx, u32 index, u32 offset) {
  offset &= 0xFFFC;
  if (!note_cbuf_read(ctx, index, offset)) return "0.0";
  return shaders_fmt("cb%u.d[%u].%c", index, offset >> 4, "xyzw"[(offset >> 2) & 3]);
}

std::string shaders_cbuf_uint(TranslatorContext* ctx, u32 index, u32 offset) {
  offset &= 0xFFFC;
  if (!note_cbuf_read(ctx, index, offset)) return "0u";
  return shaders_fmt("floatBitsToUint(cb%u.d[%u].%c)", index, offset >> 4, "xyzw"[(offset >> 2) & 3]);
}

// Bit 56 is the sign of a 20-bit two's complement value. When set it fills bits 19 to 31, so a
// field of 0x7FFFF becomes 0xFFFFFFFF, which is -1.
std::string shaders_uint_imm20(u64 word) {
  u32 v = shaders_bits(word, 20, 19);
  if (word >> 56 & 1) v |= 0xFFF80000u;
  return shaders_fmt("0x%Xu", v);
}

std::string shaders_uint_imm32(u64 word) { return shaders_fmt("0x%Xu", shaders_bits(word, 20, 32)); }

// A field of 0x3F800 shifts up to 0x3F800000, which is 1.0, and bit 56 makes it 0xBF800000, or
// -1.0. The low 12 mantissa bits are zero.
std::string shaders_float_imm19(u64 word) {
  // The 19 bits are the top of the pattern below the sign.
  const u32 v = (shaders_bits(word, 20, 19) << 12) | (static_cast<u32>(word >> 56 & 1) << 31);
  return shaders_fmt("uintBitsToFloat(0x%Xu)", v);
}

std::string shaders_float_imm32(u64 word) {
  return shaders_fmt("uintBitsToFloat(0x%Xu)", shaders_bits(word, 20, 32));
}

std::string shaders_float_src_b(TranslatorContext* ctx, u64 word, u32 form) {
  switch (form) {
    case 0: return shaders_float_reg(ctx, shaders_bits(word, 20, 8));
    case 1: return shaders_cbuf_ref(ctx, shaders_cbuf_index(word), shaders_cbuf_offset(word));
    case 2: return shaders_float_imm19(word);
    case 3: return shaders_float_imm32(word);
    default: return shaders_float_reg(ctx, shaders_bits(word, 39, 8));
  }
}

std::string shaders_float_neg_abs(const std::string& value, bool negate, bool absolute) {
  const std::string inner = absolute ? "abs(" + value + ")" : value;
  return negate ? "(-" + inner + ")" : inner;
}

std::string shaders_saturate(const std::string& value, bool flag) {
  return flag ? "clamp(" + value + ",0.0,1.0)" : value;
}

std::string shaders_uint_src_b(TranslatorContext* ctx, u64 word, u32 form) {
  switch (form) {
    case 0: return shaders_uint_reg(ctx, shaders_bits(word, 20, 8));
    case 1: return shaders_cbuf_uint(ctx, shaders_cbuf_index(word), shaders_cbuf_offset(word));
    case 2: return shaders_uint_imm20(word);
    case 3: return shaders_uint_imm32(word);
    default: return shaders_uint_reg(ctx, shaders_bits(word, 39, 8));
  }
}

// Forms 1 and 2 use the same two fields in swapped places: form 1 sends the constant buffer to c,
// form 2 sends it to b. A form outside 0 to 2 puts the short immediate in b.
void shaders_operand_pair(TranslatorContext* ctx, u64 word, u32 form, bool as_float, std::string* b, std::string* c) {
  auto reg = [&](u32 n) { return as_float ? shaders_float_reg(ctx, n) : shaders_uint_reg(ctx, n); };
  auto cbuf = [&] {
    return as_float ? shaders_cbuf_ref(ctx, shaders_cbuf_index(word), shaders_cbuf_offset(word))
                    : shaders_cbuf_uint(ctx, shaders_cbuf_index(word), shaders_cbuf_offset(word));
  };
  const u32 rc = shaders_bits(word, 39, 8);
  switch (form) {
    case 0:
      *b = reg(shaders_bits(word, 20, 8));
      *c = reg(rc);
      break;
    case 1:
      *b = reg(rc);
      *c = cbuf();
      break;
    case 2:
      *b = cbuf();
      *c = reg(rc);
      break;
    default:
      *b = as_float ? shaders_float_imm19(word) : shaders_uint_imm20(word);
      *c = reg(rc);
      break;
  }
}

// A write to register 255 is discarded with its value text, but the registers and buffers named
// while that text was built stay marked as used.
void shaders_write_reg(TranslatorContext* ctx, u32 reg, const std::string& value) {
  if (reg > 254) return;
  ctx->reg_used[reg] = 1;
  shaders_emit_line(ctx, "r%u = %s;", reg, value.c_str());
}

void shaders_write_float(TranslatorContext* ctx, u32 reg, const std::string& value) {
  shaders_write_reg(ctx, reg, "floatBitsToUint(" + value + ")");
}

void shaders_write_pred(TranslatorContext* ctx, u32 pred, const std::string& cond) {
  pred &= 7;
  if (pred == 7) return;
  ctx->pred_used[pred] = 1;
  shaders_emit_line(ctx, "p%u = %s;", pred, cond.c_str());
}

// op 0 is AND, 1 is OR, 2 is XOR and 3 passes cond through. Constant predicates are folded: XOR
// with true becomes a negation, while OR or XOR with false leaves cond alone.
std::string shaders_pred_combine(u32 op, const std::string& cond, const std::string& pred) {
  op &= 3;
  if (pred == "true") {
    if (op == 1) return "true";
    if (op == 2) return "(!" + cond + ")";
    return cond;
  }
  if (pred == "(!true)") return op == 0 ? "false" : cond;
  switch (op) {
    case 0: return "(" + cond + " && " + pred + ")";
    case 1: return "(" + cond + " || " + pred + ")";
    case 2: return "(" + cond + " != " + pred + ")";
    default: return cond;
  }
}

// pa receives the condition and pb its negation, each combined with pred separately. pb is
// therefore not simply the opposite of pa: with AND and a false pred both become false.
void shaders_write_pred_pair(TranslatorContext* ctx, u32 pa, u32 pb, u32 op, const std::string& cond,
                             const std::string& pred) {
  pa &= 7;
  pb &= 7;
  if (pa == 7 && pb == 7) return;
  if (pb == 7) {
    shaders_write_pred(ctx, pa, shaders_pred_combine(op, cond, pred));
  } else if (pa == 7) {
    shaders_write_pred(ctx, pb, shaders_pred_combine(op, "(!" + cond + ")", pred));
  } else {
    // cond is held in t_ before pa is assigned, because its text may name pa and would otherwise
    // be evaluated again with the new value. The braces let a later pair declare t_ again.
    shaders_emit_line(ctx, "{ bool t_ = %s;", cond.c_str());
    ctx->indent++;
    shaders_write_pred(ctx, pa, shaders_pred_combine(op, "t_", pred));
    shaders_write_pred(ctx, pb, shaders_pred_combine(op, "(!t_)", pred));
    ctx->indent--;
    shaders_emit_line(ctx, "}");
  }
}

// With a NaN operand, codes 1 to 6 must be false and codes 8 to 14 true. GLSL's != is already true
// for NaN, so code 5 adds the ordered test and code 13 needs nothing more. The texts a and b can
// be pasted more than once, so they must be free of side effects and bind tighter than a
// comparison.
std::string shaders_float_compare(u32 code, const std::string& a, const std::string& b) {
  const std::string nan = "isnan(" + a + ") || isnan(" + b + ")";
  const std::string ordered = "!isnan(" + a + ") && !isnan(" + b + ")";
  auto rel = [&](const char* op) { return a + " " + op + " " + b; };
  switch (code & 15) {
    case 0: return "false";
    case 1: return "(" + rel("<") + ")";
    case 2: return "(" + rel("==") + ")";
    case 3: return "(" + rel("<=") + ")";
    case 4: return "(" + rel(">") + ")";
    case 5: return "(" + rel("!=") + " && " + ordered + ")";
    case 6: return "(" + rel(">=") + ")";
    case 7: return "(" + ordered + ")";
    case 8: return "(" + nan + ")";
    case 9: return "(" + rel("<") + " || " + nan + ")";
    case 10: return "(" + rel("==") + " || " + nan + ")";
    case 11: return "(" + rel("<=") + " || " + nan + ")";
    case 12: return "(" + rel(">") + " || " + nan + ")";
    case 13: return "(" + rel("!=") + ")";
    case 14: return "(" + rel(">=") + " || " + nan + ")";
    default: return "true";
  }
}

// Register text is unsigned, so a signed compare casts both sides: 0xFFFFFFFF < 1 holds when
// signed and fails when unsigned. Codes 0 and 7 return before their null table entries could be
// used.
std::string shaders_int_compare(u32 code, const std::string& a, const std::string& b, bool is_signed) {
  static const char* const ops[8] = {nullptr, "<", "==", "<=", ">", "!=", ">=", nullptr};
  code &= 7;
  if (code == 0) return "false";
  if (code == 7) return "true";
  if (is_signed) return "(int(" + a + ") " + ops[code] + " int(" + b + "))";
  return "(" + a + " " + ops[code] + " " + b + ")";
}

// Returns a 1-based slot, or 0 for none, and registers an offset on first sight. With both in
// range and room left, 272 gets 1, 288 gets 2 and 272 again gets 1, so numbering follows the order
// of calls.
u32 shaders_gbuf_slot(TranslatorContext* ctx, u32 offset) {
  if (offset < 272 || offset >= ctx->options.gbuf_range_hi || offset % 16 != 0) return 0;
  ShaderInfo* info = ctx->info;
  for (u32 n = 0; n < info->gbuf_count && n < 16; n++)
    if (info->gbuf_offsets[n] == offset) return n + 1;
  if (info->gbuf_count >= ctx->gbuf_limit || info->gbuf_count >= 16) return 0;
  info->gbuf_offsets[info->gbuf_count++] = offset;
  return info->gbuf_count;
}

u32 shaders_cbuf_gbuf_tag(TranslatorContext* ctx, u64 word) {
  if (shaders_cbuf_index(word) != 0) return 0;
  return shaders_gbuf_slot(ctx, shaders_cbuf_offset(word)) & 0xFF;
}

// Translation continues with a GLSL comment in place of the instruction. A zero first byte means
// first_untranslated is still free, so the first failure is kept and later ones only raise the
// count.
void shaders_untranslated(TranslatorContext* ctx, const char* text, u64 word) {
  ShaderInfo* info = ctx->info;
  info->untranslated_count++;
  if (info->first_untranslated[0] == 0) {
    std::snprintf(info->first_untranslated, sizeof info->first_untranslated, "%s %016llx", text,
                  static_cast<unsigned long long>(word));
  }
  shaders_emit_line(ctx, "/* untranslated: %s */", text);
}

namespace {

// Which sources carry their global-buffer tag into Rd: bit 0 Rb, bit 1 Rc;
// -1 when the id does not carry.
int tag_sources(u32 id) {
  // 0 differs from -1: the dispatch looks at Ra for each id that carries, so 0 means Ra alone,
  // while -1 leaves the tag of Rd as it was.
  switch (id) {
    case MX_IADD32I: return 0;
    case MX_IADD3_R: return 3;
    case MX_IADD3_C: case MX_IADD3_I: return 2;
    case MX_LOP_R: return 1;
    case MX_LOP_C: case MX_LOP_I: case MX_LOP32I: return 0;
    case MX_LOP3_R: return 1;
    case MX_LOP3_C: case MX_LOP3_I: return 0;
    case MX_SEL_R: return 1;
    case MX_SEL_C: case MX_SEL_I: return 0;
    case MX_XMAD_R: return 3;
    case MX_XMAD_RC: return 1;
    case MX_XMAD_CR: case MX_XMAD_I: return 2;
    case MX_IMAD_R: return 3;
    case MX_IMAD_RC: return 1;
    case MX_IMAD_CR: case MX_IMAD_I: return 2;
    case MX_IMAD32I: return 0;
    case MX_LEA_HI_R: case MX_LEA_R: return 1;
    case MX_LEA_HI_C: case MX_LEA_C: case MX_LEA_I: return 0;
    default: return -1;
  }
}

}  // namespace

namespace {

// Marks instructions that are accepted without output. A null entry would send them to
// shaders_untranslated and raise the count.
void emit_nothing(TranslatorContext*, u32, u64, const DecodeRow*) {}

// Case of each id 1-240; null ids are untranslated.
const ShaderEmitFn* op_table() {
  // Built once, on the first call. The inclusive loops rely on the order of the enumerators, so an
  // id inserted inside a range silently goes to that range's handler. Ids not assigned here stay
  // null.
  static const std::array<ShaderEmitFn, 241> table = [] {
    std::array<ShaderEmitFn, 241> t{};
    for (u32 id = MX_FADD_R; id <= MX_RRO_I; id++) t[id] = shaders_emit_float;
    for (u32 id = MX_F2F_R; id <= MX_I2I_I; id++) t[id] = shaders_emit_convert;
    for (u32 id = MX_MOV_R; id <= MX_R2P_I; id++) t[id] = shaders_emit_integer;
    for (u32 id : {MX_CSETP, MX_S2R, MX_CS2R, MX_VMNMX}) t[id] = shaders_emit_integer;
    for (u32 id = MX_HADD2_R; id <= MX_HSETP2_I; id++) t[id] = shaders_emit_half;
    for (u32 id = MX_IPA; id <= MX_OUT_I; id++) t[id] = shaders_emit_attribute;
    for (u32 id = MX_LDC; id <= MX_STL; id++) t[id] = shaders_emit_memory;
    for (u32 id : {MX_ATOM, MX_ATOMS, MX_RED}) t[id] = shaders_emit_atomic;
    for (u32 id = MX_TEX; id <= MX_TXD; id++) t[id] = shaders_emit_texture;
    for (u32 id : {MX_SULD, MX_SUST}) t[id] = shaders_emit_surface;
    for (u32 id : {MX_BAR, MX_VOTE, MX_SHFL, MX_FSWZADD}) t[id] = shaders_emit_warp;
    for (u32 id = MX_BRA; id <= MX_PEXIT; id++) t[id] = shaders_emit_control;
    for (u32 id : {MX_NOP, MX_MEMBAR, MX_DEPBAR, MX_VOTE_VTG, MX_IDE, MX_CCTL, MX_CCTLL}) t[id] = emit_nothing;
    return t;
  }();
  return table.data();
}

}  // namespace

void shaders_emit_op(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row) {
  const u32 rd = shaders_bits(word, 0, 8), ra = shaders_bits(word, 8, 8);
  const u32 id = row->id;
  const int carry = tag_sources(id);
  if (rd != 255 && carry >= 0) {
    // Sources are tried in the order Ra, Rb, Rc and the first nonzero tag wins. They are read
    // before Rd is stored, so Rd may also be a source. If none has a tag, 0 replaces the old one.
    u32 tag = ctx->reg_tags[ra];
    if (tag == 0 && (carry & 1)) tag = ctx->reg_tags[shaders_bits(word, 20, 8)];
    if (tag == 0 && (carry & 2)) tag = ctx->reg_tags[shaders_bits(word, 39, 8)];
    ctx->reg_tags[rd] = static_cast<u8>(tag);
  }
  const ShaderEmitFn fn = id <= 240 ? op_table()[id] : nullptr;
  if (fn)
    fn(ctx, index, word, row);
  else
    shaders_untranslated(ctx, row->mnemonic, word);
}
