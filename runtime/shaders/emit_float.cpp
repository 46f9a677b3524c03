// 32-bit floating point: additions, products, fused multiply-adds, minimum
// and maximum, comparisons into predicates and registers, the function unit
// and the range reduction that needs none here.
#include "shaders/translate_internal.h"

namespace {

bool bit(u64 word, u32 n) { return word >> n & 1; }

u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }
u32 ra_of(u64 word) { return shaders_bits(word, 8, 8); }

// The predicate operand of bits 39-41, negated by bit 42.
std::string pred_operand(TranslatorContext* ctx, u64 word) {
  return shaders_pred_ref(ctx, shaders_bits(word, 39, 3), bit(word, 42));
}

// A product, or with the zero rule of mode 2 a product that is 0 when either
// factor is.
std::string product(u32 mode, const std::string& a, const std::string& b) {
  return mode == 2 ? "fmz(" + a + ", " + b + ")" : "(" + a + " * " + b + ")";
}

// Only mode 2 changes the function, to ffmz; the other modes use GLSL's fma. The result is a
// complete call, so the caller can saturate it without adding parentheses.
std::string fused(u32 mode, const std::string& a, const std::string& b, const std::string& c) {
  return (mode == 2 ? "ffmz(" : "fma(") + a + ", " + b + ", " + c + ")";
}

std::string negated(const std::string& value, bool flag) { return flag ? "(-" + value + ")" : value; }

// Codes 1 to 3 divide by 2, 4 and 8; codes 4 to 6 multiply by 8, 4 and 2. Code 7 has an empty
// suffix, so it only adds parentheses.
void emit_fmul_scale(std::string* value, u32 scale) {
  static const char* const suffix[8] = {"", "*0.5", "*0.25", "*0.125", "*8.0", "*4.0", "*2.0", ""};
  if (scale != 0) *value = "(" + *value + suffix[scale & 7] + ")";
}

// The operand arrives with its sign and absolute value already applied. Sine and cosine take it as
// plain radians, because the range reduction instruction below passes its operand through
// unreduced. Function codes without a case return the operand itself.
std::string mufu(u32 function, const std::string& a) {
  switch (function) {
    case 0: return "cos(" + a + ")";
    case 1: return "sin(" + a + ")";
    case 2: return "exp2(" + a + ")";
    case 3: return "log2(" + a + ")";
    case 4: return "(1.0/" + a + ")";
    case 5: return "inversesqrt(" + a + ")";
    case 8: return "sqrt(" + a + ")";
    default: return a;
  }
}

}  // namespace

// Within a family the operand form is the id minus the family's first id, so the ids of one family
// must stay consecutive and in the order shaders_float_src_b expects. Modifier bits move from
// family to family, so each case reads its own.
void shaders_emit_float(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const u32 id = row->id;
  const u32 rd = rd_of(word), ra = ra_of(word);
  switch (id) {
    case MX_FADD_R: case MX_FADD_C: case MX_FADD_I: {
      const std::string a = shaders_float_neg_abs(shaders_float_reg(ctx, ra), bit(word, 48), bit(word, 46));
      const std::string b =
          shaders_float_neg_abs(shaders_float_src_b(ctx, word, id - MX_FADD_R), bit(word, 45), bit(word, 49));
      shaders_write_float(ctx, rd, shaders_saturate("(" + a + " + " + b + ")", bit(word, 50)));
      return;
    }
    // The modifiers sit at bits 53 to 57 here instead of 45 to 49, and the sum is not saturated.
    case MX_FADD32I: {
      const std::string a = shaders_float_neg_abs(shaders_float_reg(ctx, ra), bit(word, 56), bit(word, 54));
      const std::string b = shaders_float_neg_abs(shaders_float_imm32(word), bit(word, 53), bit(word, 57));
      shaders_write_float(ctx, rd, "(" + a + " + " + b + ")");
      return;
    }
    case MX_FMUL_R: case MX_FMUL_C: case MX_FMUL_I: {
      const std::string a = shaders_float_reg(ctx, ra);
      // One sign bit serves the whole product, since a * -b equals -(a * b).
      const std::string b = negated(shaders_float_src_b(ctx, word, id - MX_FMUL_R), bit(word, 48));
      std::string value = product(shaders_bits(word, 44, 2), a, b);
      // The scale has to come before saturation: a product of 0.6 with code 6 becomes 1.2 and then
      // saturates to 1.0, while the other order would leave 1.2.
      emit_fmul_scale(&value, shaders_bits(word, 41, 3));
      shaders_write_float(ctx, rd, shaders_saturate(value, bit(word, 50)));
      return;
    }
    case MX_FMUL32I: {
      const std::string value = product(shaders_bits(word, 53, 2), shaders_float_reg(ctx, ra), shaders_float_imm32(word));
      shaders_write_float(ctx, rd, shaders_saturate(value, bit(word, 55)));
      return;
    }
    case MX_FFMA_R: case MX_FFMA_RC: case MX_FFMA_CR: case MX_FFMA_I: {
      std::string b, c;
      // The signs are added after the pair is resolved, so bit 48 belongs to the factor and bit 49
      // to the addend whichever source each one came from.
      shaders_operand_pair(ctx, word, id - MX_FFMA_R, true, &b, &c);
      const std::string value =
          fused(shaders_bits(word, 53, 2), shaders_float_reg(ctx, ra), negated(b, bit(word, 48)), negated(c, bit(word, 49)));
      shaders_write_float(ctx, rd, shaders_saturate(value, bit(word, 50)));
      return;
    }
    case MX_FFMA32I: {
      // Rd is both addend and destination: with Ra 2.0, an immediate of 3.0 and Rd 1.0, the
      // register ends as 7.0.
      const std::string value = fused(shaders_bits(word, 53, 2), negated(shaders_float_reg(ctx, ra), bit(word, 56)),
                                      shaders_float_imm32(word), negated(shaders_float_reg(ctx, rd), bit(word, 57)));
      shaders_write_float(ctx, rd, shaders_saturate(value, bit(word, 55)));
      return;
    }
    case MX_FMNMX_R: case MX_FMNMX_C: case MX_FMNMX_I: {
      const std::string a = shaders_float_neg_abs(shaders_float_reg(ctx, ra), bit(word, 48), bit(word, 46));
      const std::string b =
          shaders_float_neg_abs(shaders_float_src_b(ctx, word, id - MX_FMNMX_R), bit(word, 45), bit(word, 49));
      // A true predicate selects the minimum, a false one the maximum. When both operands are NaN
      // the first test returns b, so the result is still NaN.
      const std::string p = pred_operand(ctx, word);
      // GLSL leaves min and max of a NaN open; the hardware returns the other
      // operand.
      shaders_write_float(ctx, rd,
                          "(isnan(" + a + ") ? " + b + " : isnan(" + b + ") ? " + a + " : (" + p + " ? min(" + a +
                              ", " + b + ") : max(" + a + ", " + b + ")))");
      return;
    }
    case MX_FSETP_R: case MX_FSETP_C: case MX_FSETP_I: {
      // This form has no destination register: bits 0 to 5 name two predicates, and bits 6 and 7,
      // part of rd elsewhere, are operand modifiers.
      const std::string a = shaders_float_neg_abs(shaders_float_reg(ctx, ra), bit(word, 43), bit(word, 7));
      const std::string b =
          shaders_float_neg_abs(shaders_float_src_b(ctx, word, id - MX_FSETP_R), bit(word, 6), bit(word, 44));
      const std::string p = pred_operand(ctx, word);
      shaders_write_pred_pair(ctx, shaders_bits(word, 3, 3), shaders_bits(word, 0, 3), shaders_bits(word, 45, 2),
                              shaders_float_compare(shaders_bits(word, 48, 4), a, b), p);
      return;
    }
    case MX_FSET_R: case MX_FSET_C: case MX_FSET_I: {
      const std::string a = shaders_float_neg_abs(shaders_float_reg(ctx, ra), bit(word, 43), bit(word, 54));
      const std::string b =
          shaders_float_neg_abs(shaders_float_src_b(ctx, word, id - MX_FSET_R), bit(word, 53), bit(word, 44));
      const std::string c = shaders_pred_combine(shaders_bits(word, 45, 2),
                                                 shaders_float_compare(shaders_bits(word, 48, 4), a, b),
                                                 pred_operand(ctx, word));
      // True is either the bits of 1.0 (0x3F800000) or a full mask. False is 0 in both cases,
      // which also reads as 0.0.
      shaders_write_reg(ctx, rd, "(" + c + " ? " + (bit(word, 52) ? "floatBitsToUint(1.0)" : "0xFFFFFFFFu") + " : 0u)");
      return;
    }
    case MX_FCMP_R: case MX_FCMP_RC: case MX_FCMP_CR: case MX_FCMP_I: {
      const u32 form = id - MX_FCMP_R;
      const u32 rc = shaders_bits(word, 39, 8);
      // v is the value tested against zero, and t the result when the test fails; Ra is the result
      // when it holds. Ra and t are handled as raw bits, so the selection does not alter them.
      std::string t, v;
      switch (form) {
        case 0:
          t = shaders_uint_reg(ctx, shaders_bits(word, 20, 8));
          v = shaders_float_reg(ctx, rc);
          break;
        case 1:
          t = shaders_uint_reg(ctx, rc);
          v = shaders_cbuf_ref(ctx, shaders_cbuf_index(word), shaders_cbuf_offset(word));
          break;
        case 2:
          t = shaders_cbuf_uint(ctx, shaders_cbuf_index(word), shaders_cbuf_offset(word));
          v = shaders_float_reg(ctx, rc);
          break;
        default:
          t = "floatBitsToUint(" + shaders_float_imm19(word) + ")";
          v = shaders_float_reg(ctx, rc);
          break;
      }
      const std::string cond = shaders_float_compare(shaders_bits(word, 48, 4), v, "0.0");
      shaders_write_reg(ctx, rd, "(" + cond + " ? " + shaders_uint_reg(ctx, ra) + " : " + t + ")");
      return;
    }
    case MX_MUFU: {
      const u32 function = shaders_bits(word, 20, 4);
      const std::string a = shaders_float_neg_abs(shaders_float_reg(ctx, ra), bit(word, 48), bit(word, 46));
      shaders_write_float(ctx, rd, shaders_saturate(mufu(function, a), bit(word, 50)));
      // The reciprocal of a register holding W holds 1/W.
      if (function == 4 && !bit(word, 48) && !bit(word, 46) && !bit(word, 50) && ra != 255 &&
          ctx->interp_marks[ra] == 1) {
        // A negated, absolute or saturated result would no longer be exactly 1/W, hence the tests
        // on those bits. Register 255 is ruled out before interp_marks is indexed. The mark is
        // left pending here instead of being stored in interp_marks directly.
        ctx->pending_mark_reg = static_cast<i32>(rd);
        ctx->pending_mark_value = 2;
      }
      return;
    }
    default: {  // RRO: the range reduction the GLSL functions do not need
      const std::string b =
          shaders_float_neg_abs(shaders_float_src_b(ctx, word, id - MX_RRO_R), bit(word, 45), bit(word, 49));
      shaders_write_float(ctx, rd, b);
      return;
    }
  }
}
