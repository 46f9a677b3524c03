// Conversions between floats, halves and integers of 8 to 32 bits (64-bit
// operands are taken as 32-bit), and the packed half-precision arithmetic,
// which works on both halves of a register at once as a vec2.
#include "shaders/translate_internal.h"

namespace {

bool bit(u64 word, u32 n) { return word >> n & 1; }

u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }

const char* rounding(u32 code) {
  static const char* const names[4] = {"roundEven", "floor", "ceil", "trunc"};
  return names[code & 3];
}

// The float source of F2F and F2I: the low or the high half of the integer
// operand for a 16-bit source, else the float operand.
std::string float_source(TranslatorContext* ctx, u64 word, u32 form) {
  if (shaders_bits(word, 10, 2) == 1)
    return "unpackHalf2x16(" + shaders_uint_src_b(ctx, word, form) + ")." + (bit(word, 41) ? "y" : "x");
  return shaders_float_src_b(ctx, word, form);
}

void write_float_sized(TranslatorContext* ctx, u64 word, const std::string& value) {
  if (shaders_bits(word, 8, 2) == 1)
    shaders_write_reg(ctx, rd_of(word), "packHalf2x16(vec2(" + value + ",0.0))");
  else
    shaders_write_float(ctx, rd_of(word), value);
}

// An integer part of the operand by size code: 8 bits at selector x 8, 16
// bits at (selector & 2) x 8, else the whole.
std::string extract(const std::string& value, u32 size, u32 selector, bool is_signed, const char* unsigned_wrap) {
  if (size > 1) return "";
  const u32 width = size == 0 ? 8 : 16;
  const u32 offset = size == 0 ? selector * 8 : (selector & 2) * 8;
  if (is_signed) return shaders_fmt("bitfieldExtract(int(%s),%u,%u)", value.c_str(), offset, width);
  const std::string bits = shaders_fmt("bitfieldExtract(%s,%u,%u)", value.c_str(), offset, width);
  return *unsigned_wrap ? std::string(unsigned_wrap) + "(" + bits + ")" : bits;
}

}  // namespace

void shaders_emit_convert(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const u32 id = row->id;
  const u32 rd = rd_of(word);
  const u32 src_size = shaders_bits(word, 10, 2), dst_size = shaders_bits(word, 8, 2);
  if (id <= MX_F2F_I) {
    std::string v = shaders_float_neg_abs(float_source(ctx, word, id - MX_F2F_R), bit(word, 45), bit(word, 49));
    const u32 round = shaders_bits(word, 39, 2);
    if (src_size == 2 && dst_size == 2 && (bit(word, 42) || round != 0)) v = std::string(rounding(round)) + "(" + v + ")";
    write_float_sized(ctx, word, shaders_saturate(v, bit(word, 50)));
    return;
  }
  if (id <= MX_F2I_I) {
    const std::string x = std::string(rounding(shaders_bits(word, 39, 2))) + "(" +
                          shaders_float_neg_abs(float_source(ctx, word, id - MX_F2I_R), bit(word, 49), bit(word, 45)) + ")";
    // NaN gives 0 and values past the range its end, as the hardware does.
    const char* c = x.c_str();
    if (bit(word, 12))
      shaders_write_reg(ctx, rd, shaders_fmt("(isnan(%s) ? 0u : %s >= 2147483648.0 ? 0x7FFFFFFFu : "
                                             "uint(int(clamp(%s,-2147483648.0,2147483520.0))))", c, c, c));
    else
      shaders_write_reg(ctx, rd, shaders_fmt("(isnan(%s) ? 0u : %s >= 4294967296.0 ? 0xFFFFFFFFu : "
                                             "uint(clamp(%s,0.0,4294967040.0)))", c, c, c));
    return;
  }
  const std::string operand = shaders_uint_src_b(ctx, word, id - (id <= MX_I2F_I ? MX_I2F_R : MX_I2I_R));
  const u32 selector = shaders_bits(word, 41, 2);
  const bool src_signed = bit(word, 13);
  if (id <= MX_I2F_I) {
    std::string v = extract(operand, src_size, selector, src_signed, "");
    v = v.empty() ? (src_signed ? "float(int(" + operand + "))" : "float(" + operand + ")") : "float(" + v + ")";
    write_float_sized(ctx, word, shaders_float_neg_abs(v, bit(word, 45), bit(word, 49)));
    return;
  }
  // I2I
  const bool dst_signed = bit(word, 12), sat = bit(word, 50);
  std::string v = extract(operand, src_size, selector, src_signed, "int");
  if (v.empty()) {
    // Saturating into 8 or 16 bits, a 32-bit source is first limited to
    // +-(2^31 - 1): an unsigned value past the int range then saturates as
    // the large value it is, and the absolute value or negation of the most
    // negative one does not wrap. Neither limit changes a saturated result.
    if (sat && dst_size < 2)
      v = src_signed ? "max(int(" + operand + "),-2147483647)" : "int(min(" + operand + ",2147483647u))";
    else
      v = "int(" + operand + ")";
  }
  if (bit(word, 49)) v = "abs(" + v + ")";
  if (bit(word, 45)) v = "(-" + v + ")";
  if (dst_size == 0)
    v = sat ? (dst_signed ? "clamp(" + v + ",-128,127)" : "clamp(" + v + ",0,255)")
            : (dst_signed ? "bitfieldExtract(" + v + ",0,8)" : "(" + v + " & 255)");
  else if (dst_size == 1)
    v = sat ? (dst_signed ? "clamp(" + v + ",-32768,32767)" : "clamp(" + v + ",0,65535)")
            : (dst_signed ? "bitfieldExtract(" + v + ",0,16)" : "(" + v + " & 65535)");
  shaders_write_reg(ctx, rd, "uint(" + v + ")");
}

namespace {

// Where one half-precision form finds its operands; -1 marks a modifier the
// form does not have.
enum HalfSource : u8 { kRa, kRb, kRc, kCbuf, kPacked, kImm32, kRd };

struct HalfOperand {
  HalfSource source;
  i8 swizzle;  // low bit of a 2-bit code; below -1 a fixed code -(code + 2)
  i8 negate;
  i8 absolute;
};

struct HalfForm {
  HalfOperand a, b, c;
  i8 saturate;
  i8 output;  // low bit of the 2-bit mode, -1 for mode 0
};

constexpr i8 kNone = -1;
constexpr i8 fixed_swizzle(u8 code) { return static_cast<i8>(-(code + 2)); }

// Indexed by id - 199.
const HalfForm kHalfForms[13] = {
    {{kRa, 47, 43, 44}, {kRb, 28, 31, 30}, {}, 32, 49},                                   // HADD2 register
    {{kRa, 47, 43, 44}, {kCbuf, fixed_swizzle(1), 56, 54}, {}, 52, 49},                   // HADD2 buffer
    {{kRa, 47, 43, 44}, {kPacked, fixed_swizzle(0), kNone, kNone}, {}, 52, 49},           // HADD2 immediate
    {{kRa, 53, 56, kNone}, {kImm32, fixed_swizzle(0), kNone, kNone}, {}, 52, kNone},      // HADD2_32I
    {{kRa, 47, kNone, 44}, {kRb, 28, 31, 30}, {}, 32, 49},                                // HMUL2 register
    {{kRa, 47, 43, 44}, {kCbuf, fixed_swizzle(1), kNone, 54}, {}, 52, 49},                // HMUL2 buffer
    {{kRa, 47, 43, 44}, {kPacked, fixed_swizzle(0), kNone, kNone}, {}, 52, 49},           // HMUL2 immediate
    {{kRa, 53, kNone, kNone}, {kImm32, fixed_swizzle(0), kNone, kNone}, {}, 52, kNone},   // HMUL2_32I
    {{kRa, 47, kNone, kNone}, {kRb, 28, 31, kNone}, {kRc, 35, 30, kNone}, 32, 49},        // HFMA2 register
    {{kRa, 47, kNone, kNone}, {kRc, 53, 56, kNone}, {kCbuf, fixed_swizzle(1), 51, kNone}, 52, 49},
    {{kRa, 47, kNone, kNone}, {kCbuf, fixed_swizzle(1), 56, kNone}, {kRc, 53, 51, kNone}, 52, 49},
    {{kRa, 47, kNone, kNone}, {kPacked, fixed_swizzle(0), kNone, kNone}, {kRc, 53, 51, kNone}, 52, 49},
    {{kRa, 53, kNone, kNone}, {kImm32, fixed_swizzle(0), kNone, kNone}, {kRd, fixed_swizzle(0), 52, kNone}, kNone,
     kNone},  // HFMA2_32I
};

bool flag(u64 word, i8 position) { return position >= 0 && bit(word, static_cast<u32>(position)); }

// The two 10-bit halves of the packed immediate, each placed in the top of a
// half with its own sign bit.
u32 packed_halves(u64 word) {
  const u32 low = (shaders_bits(word, 20, 9) << 6) | (shaders_bits(word, 29, 1) << 15);
  const u32 high = (shaders_bits(word, 30, 9) << 6) | (static_cast<u32>(word >> 56 & 1) << 15);
  return low | high << 16;
}

std::string half_raw(TranslatorContext* ctx, u64 word, HalfSource source) {
  switch (source) {
    case kRa: return shaders_uint_reg(ctx, shaders_bits(word, 8, 8));
    case kRb: return shaders_uint_reg(ctx, shaders_bits(word, 20, 8));
    case kRc: return shaders_uint_reg(ctx, shaders_bits(word, 39, 8));
    case kCbuf: return shaders_uint_src_b(ctx, word, 1);
    case kPacked: return shaders_fmt("0x%Xu", packed_halves(word));
    case kImm32: return shaders_uint_imm32(word);
    default: return shaders_uint_reg(ctx, rd_of(word));
  }
}

// The operand as a vec2 through its swizzle, and its modifier lines.
void emit_half_operand(TranslatorContext* ctx, u64 word, const char* name, const std::string& raw,
                       const HalfOperand& op) {
  const u32 swizzle = op.swizzle < -1 ? static_cast<u32>(-op.swizzle - 2) : shaders_bits(word, static_cast<u32>(op.swizzle), 2);
  static const char* const forms[4] = {"unpackHalf2x16(%s)", "vec2(uintBitsToFloat(%s))", "unpackHalf2x16(%s).xx",
                                       "unpackHalf2x16(%s).yy"};
  shaders_emit_line(ctx, "vec2 %s=%s;", name, shaders_fmt(forms[swizzle], raw.c_str()).c_str());
  if (flag(word, op.absolute)) shaders_emit_line(ctx, "%s=abs(%s);", name, name);
  if (flag(word, op.negate)) shaders_emit_line(ctx, "%s=-%s;", name, name);
}

void emit_hsetp2(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 form = id - MX_HSETP2_R;
  const HalfOperand a{kRa, 47, 43, 44};
  HalfOperand b{kRb, 28, 31, 30};
  u32 code = shaders_bits(word, 49, 4);
  bool join = bit(word, 53);
  if (form == 0) {
    code = shaders_bits(word, 35, 4);
    join = bit(word, 49);
  } else if (form == 1) {
    b = {kCbuf, fixed_swizzle(1), 56, 54};
  } else {
    b = {kPacked, fixed_swizzle(0), kNone, kNone};
  }
  const std::string p = shaders_pred_ref(ctx, shaders_bits(word, 39, 3), bit(word, 42));
  const u32 pa = shaders_bits(word, 3, 3), pb = shaders_bits(word, 0, 3), op = shaders_bits(word, 45, 2);
  shaders_emit_line(ctx, "{");
  emit_half_operand(ctx, word, "ha", half_raw(ctx, word, a.source), a);
  emit_half_operand(ctx, word, "hb", half_raw(ctx, word, b.source), b);
  const std::string cx = shaders_float_compare(code, "ha.x", "hb.x");
  const std::string cy = shaders_float_compare(code, "ha.y", "hb.y");
  if (join) {
    shaders_write_pred_pair(ctx, pa, pb, op, "(" + cx + " && " + cy + ")", p);
  } else {
    shaders_write_pred(ctx, pa, shaders_pred_combine(op, cx, p));
    shaders_write_pred(ctx, pb, shaders_pred_combine(op, cy, p));
  }
  shaders_emit_line(ctx, "}");
}

}  // namespace

void shaders_emit_half(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const u32 id = row->id;
  if (id >= MX_HSETP2_R) {
    emit_hsetp2(ctx, word, id);
    return;
  }
  const HalfForm& f = kHalfForms[id - MX_HADD2_R];
  const bool fma = id >= MX_HFMA2_R;
  const u32 rd = rd_of(word);
  shaders_emit_line(ctx, "{");
  emit_half_operand(ctx, word, "ha", half_raw(ctx, word, f.a.source), f.a);
  emit_half_operand(ctx, word, "hb", half_raw(ctx, word, f.b.source), f.b);
  if (fma) emit_half_operand(ctx, word, "hc", half_raw(ctx, word, f.c.source), f.c);
  shaders_emit_line(ctx, "vec2 hr=%s;", fma ? "ha*hb+hc" : id >= MX_HMUL2_R ? "ha*hb" : "ha+hb");
  if (flag(word, f.saturate)) shaders_emit_line(ctx, "hr=clamp(hr,0.0,1.0);");
  const u32 mode = f.output < 0 ? 0 : shaders_bits(word, static_cast<u32>(f.output), 2);
  const std::string old = mode >= 2 ? shaders_uint_reg(ctx, rd) : "";
  switch (mode) {
    case 0: shaders_write_reg(ctx, rd, "packHalf2x16(hr)"); break;
    case 1: shaders_write_reg(ctx, rd, "floatBitsToUint(hr.x)"); break;
    case 2: shaders_write_reg(ctx, rd, "((" + old + " & 0xFFFF0000u) | (packHalf2x16(hr) & 0xFFFFu))"); break;
    default: shaders_write_reg(ctx, rd, "((" + old + " & 0xFFFFu) | (packHalf2x16(hr) & 0xFFFF0000u))"); break;
  }
  shaders_emit_line(ctx, "}");
}
