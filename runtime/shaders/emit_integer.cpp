// Integer instructions: moves and special registers, additions with carry
// and condition codes, minimum, maximum, comparisons and selection, logic,
// shifts, bit fields, the 16-bit and 32-bit multiplies, address arithmetic,
// predicate arithmetic and the video minimum and maximum.
//
// Every count and position reaches GLSL inside the range where its shift or
// bit-field function is defined: the forms clamp, mask or test them first.
#include "shaders/translate_internal.h"

namespace {

bool bit(u64 word, u32 n) { return word >> n & 1; }

u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }
u32 ra_of(u64 word) { return shaders_bits(word, 8, 8); }
u32 rb_of(u64 word) { return shaders_bits(word, 20, 8); }
// These bits overlap the predicate operand at 39 to 42, so an instruction uses one or the other.
u32 rc_of(u64 word) { return shaders_bits(word, 39, 8); }

std::string pred_operand(TranslatorContext* ctx, u64 word) {
  return shaders_pred_ref(ctx, shaders_bits(word, 39, 3), bit(word, 42));
}

// Unsigned subtraction wraps modulo 2^32, which is two's complement negation: 5 becomes
// 0xFFFFFFFB, while 0 and 0x80000000 stay as they are.
std::string negated(const std::string& value, bool flag) { return flag ? "(0u-" + value + ")" : value; }
std::string inverted(const std::string& value, bool flag) { return flag ? "(~" + value + ")" : value; }

std::string cbuf_word(TranslatorContext* ctx, u64 word) {
  return shaders_cbuf_uint(ctx, shaders_cbuf_index(word), shaders_cbuf_offset(word));
}

std::string bool_value(bool float_one) { return float_one ? "floatBitsToUint(1.0)" : "0xFFFFFFFFu"; }

// Register 255 is the zero register and takes no tag. Its entry can still be read, because callers
// index reg_tags with any 8-bit source number.
void set_tag(TranslatorContext* ctx, u32 rd, u32 tag) {
  if (rd != 255) ctx->reg_tags[rd] = static_cast<u8>(tag);
}

// ---- Moves and special registers ----

std::string special_register(u32 stage, u32 number) {
  // The invocation and work group built-ins exist only in compute shaders. Other stages must get a
  // constant, because naming the built-ins there would not compile.
  const bool compute = stage == 5;
  switch (number) {
    case 18: return "floatBitsToUint(1.0)";
    case 29: return stage == 4 ? "0u" : "0x00ff0000u";
    case 32:
      // The three ids are packed with x from bit 0, y from bit 16 and z from bit 26: (3, 2, 1)
      // gives 0x04020003.
      return compute ? "(gl_LocalInvocationID.x | (gl_LocalInvocationID.y<<16) | (gl_LocalInvocationID.z<<26))"
                     : "0u";
    case 33: return compute ? "gl_LocalInvocationID.x" : "0u";
    case 34: return compute ? "gl_LocalInvocationID.y" : "0u";
    case 35: return compute ? "gl_LocalInvocationID.z" : "0u";
    case 37: return compute ? "gl_WorkGroupID.x" : "0u";
    case 38: return compute ? "gl_WorkGroupID.y" : "0u";
    case 39: return compute ? "gl_WorkGroupID.z" : "0u";
    case 56: case 58: return "1u";
    case 59: return "0xFFFFFFFEu";
    case 60: return "0xFFFFFFFFu";
    case 80: case 82: return "uint(0)";
    default: return "0u";
  }
}

void emit_move(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  switch (id) {
    case MX_MOV32I:
      shaders_write_reg(ctx, rd, shaders_uint_imm32(word));
      return;
    case MX_S2R:
      shaders_write_reg(ctx, rd, special_register(ctx->stage, shaders_bits(word, 20, 8)));
      return;
    case MX_CS2R:
      shaders_write_reg(ctx, rd, "0u");
      // The result covers a pair of registers. For 255 the second number would be 256, which no
      // 8-bit register field can name.
      if (rd != 255) shaders_write_reg(ctx, rd + 1, "0u");
      return;
    default: {
      const u32 form = id - MX_MOV_R;
      // A copy carries the tag of its source register or buffer word along, and an immediate
      // clears it. The source tag is read before Rd's entry changes.
      set_tag(ctx, rd, form == 0 ? ctx->reg_tags[rb_of(word)] : form == 1 ? shaders_cbuf_gbuf_tag(ctx, word) : 0);
      shaders_write_reg(ctx, rd, shaders_uint_src_b(ctx, word, form));
      return;
    }
  }
}

// ---- Additions ----

// The combined block: the sum s (its carry-in read from cc_c before the
// block), the codes from the whole sum, the carry out of a + b + carry-in.
void emit_add_with_codes(TranslatorContext* ctx, u32 rd, const std::string& s, const std::string& a,
                         const std::string& b, bool carry_in) {
  // The block assigns the register in its own text instead of through shaders_write_reg, so
  // reg_used has to be set by hand here.
  ctx->cc_used = 1;
  if (rd != 255) ctx->reg_used[rd] = 1;
  // t_ and the second uaddCarry both need the old cc_c, so cc_c is assigned only after them. At
  // most one of the two carries can be set. With a = 0xFFFFFFFF, b = 0 and a carry-in of 1, the
  // first addition gives no carry, the second does, and the result is 0 with cc_z and cc_c true.
  shaders_emit_line(ctx,
                    "{ uint t_ = %s; uint c1_; uint s_ = uaddCarry(%s,%s,c1_); uint c2_=0u; %s cc_c = (c1_|c2_)!=0u; "
                    "cc_z = t_==0u; cc_s = int(t_)<0; t_=s_; %s }",
                    s.c_str(), a.c_str(), b.c_str(), carry_in ? "s_ = uaddCarry(s_, cc_c?1u:0u, c2_);" : "",
                    rd != 255 ? shaders_fmt("r%u = t_;", rd).c_str() : "");
}

// Codes of a + b alone, before the write.
void emit_codes_of_sum(TranslatorContext* ctx, const std::string& a, const std::string& b) {
  ctx->cc_used = 1;
  shaders_emit_line(ctx, "{ uint c1_; uint s_ = uaddCarry(%s,%s,c1_); cc_c = c1_!=0u; cc_z = s_==0u; cc_s = int(s_)<0; }",
                    a.c_str(), b.c_str());
}

// The text returned reads cc_c when it runs, so it must be emitted before anything that assigns
// new codes.
std::string with_carry(TranslatorContext* ctx, const std::string& sum, bool carry_in) {
  if (!carry_in) return sum;
  ctx->cc_used = 1;
  return "(" + sum + " + (cc_c?1u:0u))";
}

// Code 1 takes the low half and code 2 the high half, so 0x12345678 gives 0x5678 or 0x1234. Other
// codes keep the whole value.
std::string part(const std::string& value, u32 code) {
  if (code == 1) return "(" + value + " & 0xFFFFu)";
  if (code == 2) return "(" + value + " >> 16)";
  return value;
}

void emit_add(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word), ra = ra_of(word);
  switch (id) {
    case MX_IADD_R: case MX_IADD_C: case MX_IADD_I: {
      const u32 form = id - MX_IADD_R;
      // The sum inherits one tag. The register form prefers Ra's and falls back to Rb's, the
      // buffer form prefers the buffer word's and falls back to Ra's, and the immediate form uses
      // Ra's. This is settled before set_tag, since Rd may be one of the sources.
      u32 tag = ctx->reg_tags[ra];
      if (form == 0 && tag == 0) tag = ctx->reg_tags[rb_of(word)];
      if (form == 1) {
        tag = shaders_cbuf_gbuf_tag(ctx, word);
        if (tag == 0) tag = ctx->reg_tags[ra];
      }
      set_tag(ctx, rd, tag);
      const std::string a = negated(shaders_uint_reg(ctx, ra), bit(word, 49));
      const std::string b = negated(shaders_uint_src_b(ctx, word, form), bit(word, 48));
      const bool carry_in = bit(word, 43);
      const std::string s = with_carry(ctx, "(" + a + " + " + b + ")", carry_in);
      // With codes requested, the block both sets them and writes Rd, so shaders_write_reg must
      // not run as well.
      if (bit(word, 47))
        emit_add_with_codes(ctx, rd, s, a, b, carry_in);
      else
        shaders_write_reg(ctx, rd, s);
      return;
    }
    case MX_IADD32I: {
      const std::string a = negated(shaders_uint_reg(ctx, ra), bit(word, 56));
      const std::string i = shaders_uint_imm32(word);
      const bool carry_in = bit(word, 53);
      const std::string s = with_carry(ctx, "(" + a + " + " + i + ")", carry_in);
      if (bit(word, 52) && carry_in) {
        // As IADD: the carry-in is the one from before, the codes the whole sum's.
        emit_add_with_codes(ctx, rd, s, a, i, true);
        return;
      }
      // The codes come before the write because a may name Rd; afterwards the text would read the
      // new value.
      if (bit(word, 52)) emit_codes_of_sum(ctx, a, i);
      shaders_write_reg(ctx, rd, s);
      return;
    }
    case MX_IADD3_R: case MX_IADD3_C: case MX_IADD3_I: {
      const bool reg = id == MX_IADD3_R;
      std::string a = shaders_uint_reg(ctx, ra);
      std::string b = shaders_uint_src_b(ctx, word, id - MX_IADD3_R);
      std::string c = shaders_uint_reg(ctx, rc_of(word));
      // Only the register form reads bits 31 to 38 as half selectors and a shift. The halves are
      // taken before negation: the low half of 0x00010002 negated is 0xFFFFFFFE, while negating
      // first and then masking would give 0xFFFE.
      if (reg) {
        a = part(a, shaders_bits(word, 35, 2));
        b = part(b, shaders_bits(word, 33, 2));
        c = part(c, shaders_bits(word, 31, 2));
      }
      a = negated(a, bit(word, 51));
      b = negated(b, bit(word, 50));
      c = negated(c, bit(word, 49));
      std::string ab = "(" + a + " + " + b + ")";
      if (reg) {
        // The shift applies to a + b alone, before c is added: 0xFFFF + 1 shifted right by 16 is
        // 1, and with c = 5 the result is 6.
        const u32 shift = shaders_bits(word, 37, 2);
        if (shift == 1) ab = "(" + ab + " >> 16)";
        if (shift == 2) ab = "(" + ab + " << 16)";
      }
      shaders_write_reg(ctx, rd, "(" + ab + " + " + c + ")");
      return;
    }
    case MX_ISCADD_R: case MX_ISCADD_C: case MX_ISCADD_I: {
      const u32 form = id - MX_ISCADD_R;
      // The tag follows operand B, the unscaled term; the shifted Ra contributes none.
      set_tag(ctx, rd, form == 0 ? ctx->reg_tags[rb_of(word)] : form == 1 ? shaders_cbuf_gbuf_tag(ctx, word) : 0);
      const std::string a =
          "(" + negated(shaders_uint_reg(ctx, ra), bit(word, 49)) + shaders_fmt(" << %uu)", shaders_bits(word, 39, 5));
      const std::string b = negated(shaders_uint_src_b(ctx, word, form), bit(word, 48));
      // The codes describe the shifted a plus b, and are emitted while Rd still holds its old
      // value in case it is a source.
      if (bit(word, 47)) emit_codes_of_sum(ctx, a, b);
      shaders_write_reg(ctx, rd, "(" + a + " + " + b + ")");
      return;
    }
    default:  // ISCADD32I
      // The shift count is five bits wide, so it stays below 32. Ra = 3 with a shift of 4 and an
      // immediate of 0x100 gives 0x130.
      shaders_write_reg(ctx, rd,
                        "((" + shaders_uint_reg(ctx, ra) + shaders_fmt(" << %uu) + ", shaders_bits(word, 53, 5)) +
                            shaders_uint_imm32(word) + ")");
      return;
  }
}

// ---- Minimum, maximum, comparison, selection ----

void emit_compare(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  const std::string a = shaders_uint_reg(ctx, ra_of(word));
  // Registers are held as uint, so a signed form must cast. The minimum of 0xFFFFFFFF and 1 is
  // 0xFFFFFFFF when signed, where it means -1, and 1 when unsigned. The selection at the end
  // ignores this bit.
  const bool is_signed = bit(word, 48);
  switch (id) {
    case MX_IMNMX_R: case MX_IMNMX_C: case MX_IMNMX_I: {
      const std::string b = shaders_uint_src_b(ctx, word, id - MX_IMNMX_R);
      const std::string p = pred_operand(ctx, word);
      if (is_signed)
        shaders_write_reg(ctx, rd, "uint(" + p + " ? min(int(" + a + "),int(" + b + ")) : max(int(" + a + "),int(" +
                                       b + ")))");
      else
        shaders_write_reg(ctx, rd, "(" + p + " ? min(" + a + "," + b + ") : max(" + a + "," + b + "))");
      return;
    }
    case MX_ISETP_R: case MX_ISETP_C: case MX_ISETP_I: {
      const std::string b = shaders_uint_src_b(ctx, word, id - MX_ISETP_R);
      const std::string p = pred_operand(ctx, word);
      shaders_write_pred_pair(ctx, shaders_bits(word, 3, 3), shaders_bits(word, 0, 3), shaders_bits(word, 45, 2),
                              shaders_int_compare(shaders_bits(word, 49, 3), a, b, is_signed), p);
      return;
    }
    case MX_ISET_R: case MX_ISET_C: case MX_ISET_I: {
      const std::string b = shaders_uint_src_b(ctx, word, id - MX_ISET_R);
      const std::string c = shaders_pred_combine(shaders_bits(word, 45, 2),
                                                 shaders_int_compare(shaders_bits(word, 49, 3), a, b, is_signed),
                                                 pred_operand(ctx, word));
      shaders_write_reg(ctx, rd, "(" + c + " ? " + bool_value(bit(word, 44)) + " : 0u)");
      return;
    }
    case MX_ICMP_R: case MX_ICMP_RC: case MX_ICMP_CR: case MX_ICMP_I: {
      std::string t, v;
      // v is compared with zero; Ra is the result when the comparison holds and t when it fails.
      shaders_operand_pair(ctx, word, id - MX_ICMP_R, false, &t, &v);
      const std::string cond = shaders_int_compare(shaders_bits(word, 49, 3), v, "0u", is_signed);
      shaders_write_reg(ctx, rd, "(" + cond + " ? " + a + " : " + t + ")");
      return;
    }
    default: {  // SEL
      const std::string b = shaders_uint_src_b(ctx, word, id - MX_SEL_R);
      shaders_write_reg(ctx, rd, "(" + pred_operand(ctx, word) + " ? " + a + " : " + b + ")");
      return;
    }
  }
}

// ---- Logic ----

std::string predicate_op(u32 op) {
  // The last two texts name t_, which exists only inside the block write_logic opens, so they
  // cannot be used elsewhere.
  static const char* const ops[4] = {"false", "true", "(t_ == 0u)", "(t_ != 0u)"};
  return ops[op & 3];
}

// Rd from the result, and the predicate of bits 48-50 from it when there is one.
void write_logic(TranslatorContext* ctx, u32 rd, const std::string& value, bool with_pred, u32 pred, u32 op) {
  // Predicate 7 is the constant true one and stores nothing, so a plain write is enough. Otherwise
  // the result goes through t_ first: the predicate must test it even when Rd is the zero
  // register, or is a source that the write has just changed.
  if (!with_pred || pred == 7) {
    shaders_write_reg(ctx, rd, value);
    return;
  }
  shaders_emit_line(ctx, "{ uint t_ = %s;", value.c_str());
  ctx->indent++;
  shaders_write_reg(ctx, rd, "t_");
  shaders_write_pred(ctx, pred, predicate_op(op));
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

// The codes of the result, read back from Rd after the write; from the
// expression itself when Rd is the zero register and keeps nothing.
void logic_codes(TranslatorContext* ctx, u32 rd, const std::string& value) {
  // Evaluating the expression again would go wrong when Rd is also a source. With r1 = r2 = 5, r1
  // ^ r2 stores 0, but a second evaluation gives 5 and clears cc_z. The carry code is left alone.
  ctx->cc_used = 1;
  const std::string r = rd != 255 ? shaders_uint_reg(ctx, rd) : value;
  shaders_emit_line(ctx, "cc_z = (%s) == 0u; cc_s = int(%s) < 0;", r.c_str(), r.c_str());
}

// Each set bit i of the table adds one term, where bits 2, 1 and 0 of i say whether a, b and c are
// taken plain or inverted. Table 0xC0 sets i = 6 and 7, giving (a & b & ~c) | (a & b & c), which
// is a & b. An empty table leaves 0u.
std::string lop3(u32 lut, const std::string& a, const std::string& b, const std::string& c) {
  std::string out = "(0u";
  for (u32 i = 0; i < 8; i++) {
    if (!(lut >> i & 1)) continue;
    out += " | (";
    out += (i & 4 ? "" : "~") + a + " & ";
    out += (i & 2 ? "" : "~") + b + " & ";
    out += (i & 1 ? "" : "~") + c + ")";
  }
  return out + ")";
}

void emit_logic(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  const std::string a0 = shaders_uint_reg(ctx, ra_of(word));
  if (id >= MX_LOP3_R) {
    const bool reg = id == MX_LOP3_R;
    // Outside the register form the table occupies bits 48 to 55. Those cover the predicate field
    // at 48 to 50, so only the register form passes with_pred as true.
    const u32 lut = reg ? shaders_bits(word, 28, 8) : shaders_bits(word, 48, 8);
    const std::string b = shaders_uint_src_b(ctx, word, id - MX_LOP3_R);
    const std::string c = shaders_uint_reg(ctx, rc_of(word));
    write_logic(ctx, rd, lop3(lut, a0, b, c), reg, shaders_bits(word, 48, 3), shaders_bits(word, 36, 2));
    return;
  }
  const bool wide = id == MX_LOP32I;
  const std::string b0 = wide ? shaders_uint_imm32(word) : shaders_uint_src_b(ctx, word, id - MX_LOP_R);
  const std::string a = inverted(a0, bit(word, wide ? 55 : 39));
  const std::string b = inverted(b0, bit(word, wide ? 56 : 40));
  std::string value;
  // Operation 3 passes b through, with its inversion applied, and ignores a.
  switch (shaders_bits(word, wide ? 53 : 41, 2)) {
    case 0: value = "(" + a + " & " + b + ")"; break;
    case 1: value = "(" + a + " | " + b + ")"; break;
    case 2: value = "(" + a + " ^ " + b + ")"; break;
    default: value = b; break;
  }
  write_logic(ctx, rd, value, !wide, shaders_bits(word, 48, 3), shaders_bits(word, 44, 2));
  // This must follow write_logic, because logic_codes reads the result back from Rd.
  if (bit(word, wide ? 52 : 47)) logic_codes(ctx, rd, value);
}

// ---- Shifts ----

void emit_shift(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  std::string a = shaders_uint_reg(ctx, ra_of(word));
  if (id <= MX_SHR_I) {
    const bool left = id <= MX_SHL_I;
    const std::string b = shaders_uint_src_b(ctx, word, id - (left ? MX_SHL_R : MX_SHR_R));
    const bool wrap = bit(word, 39);
    if (left) {
      // A count of 33 shifts by 1 when wrapping and otherwise gives 0. GLSL leaves shifts by 32 or
      // more undefined, so neither path lets one through.
      shaders_write_reg(ctx, rd, wrap ? "(" + a + " << (" + b + " & 31u))"
                                      : "((" + b + ") >= 32u ? 0u : (" + a + " << (" + b + ")))");
      return;
    }
    // The source is reversed before it is shifted, so the count applies to the mirrored value.
    if (bit(word, 40)) a = "bitfieldReverse(" + a + ")";
    // Limiting to 31 suits the arithmetic shift: -8 shifted right by 40 should be all sign bits,
    // and a shift by 31 already gives -1. The logical shift without wrapping does not use s, since
    // it must give 0 for such counts.
    const std::string s = wrap ? "(" + b + " & 31u)" : "min(" + b + ",31u)";
    if (bit(word, 48))
      shaders_write_reg(ctx, rd, "uint(int(" + a + ") >> int(" + s + "))");
    else if (wrap)
      shaders_write_reg(ctx, rd, "(" + a + " >> " + s + ")");
    else
      shaders_write_reg(ctx, rd, "((" + b + ") >= 32u ? 0u : (" + a + " >> (" + b + ")))");
    return;
  }
  // SHF: a funnel shift of the 64-bit value C:A by a count modulo 64.
  const bool left = id <= MX_SHF_L_I;
  const bool imm = id == MX_SHF_L_I || id == MX_SHF_R_I;
  const std::string count = imm ? shaders_fmt("%uu", shaders_bits(word, 20, 6)) : shaders_uint_reg(ctx, rb_of(word));
  const std::string s = "(" + count + " & 63u)";
  const std::string low = a, high = shaders_uint_reg(ctx, rc_of(word));
  // The left form returns the high word of the shifted pair, the right form the low word. A count
  // of 0 has its own branch because 32 - s would then be 32, an undefined shift. With high = 1,
  // low = 0x80000000 and a left count of 1, the result is 2 | 1 = 3. A left count of 36 leaves
  // only low << 4.
  if (left)
    shaders_write_reg(ctx, rd, shaders_fmt("(%s >= 32u ? (%s << (%s-32u)) : (%s == 0u ? %s : ((%s << %s) | (%s >> (32u-%s)))))",
                                           s.c_str(), low.c_str(), s.c_str(), s.c_str(), high.c_str(), high.c_str(),
                                           s.c_str(), low.c_str(), s.c_str()));
  else
    shaders_write_reg(ctx, rd, shaders_fmt("(%s >= 32u ? (%s >> (%s-32u)) : (%s == 0u ? %s : ((%s >> %s) | (%s << (32u-%s)))))",
                                           s.c_str(), high.c_str(), s.c_str(), s.c_str(), low.c_str(), low.c_str(),
                                           s.c_str(), high.c_str(), s.c_str()));
}

// ---- Bit fields, counting, permutes ----

void emit_bits(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  if (id >= MX_POPC_R && id <= MX_FLO_I) {
    const bool popc = id <= MX_POPC_I;
    const std::string b = inverted(shaders_uint_src_b(ctx, word, id - (popc ? MX_POPC_R : MX_FLO_R)), bit(word, 40));
    if (popc) {
      shaders_write_reg(ctx, rd, "uint(bitCount(" + b + "))");
      return;
    }
    // findMSB gives -1 when it finds nothing: for 0, and in the signed form for -1 too. In the
    // signed form a negative value is searched for its highest zero bit.
    const std::string m = bit(word, 48) ? "findMSB(int(" + b + "))" : "findMSB(" + b + ")";
    // Bit 41 turns the position into a distance from the top: 0x00010000 has position 16 and gives
    // 15. The -1 case needs its own test there, or it would become 32; without bit 41 the cast
    // alone makes it 0xFFFFFFFF.
    shaders_write_reg(ctx, rd, bit(word, 41) ? "(" + m + " < 0 ? 0xFFFFFFFFu : uint(31 - " + m + "))" : "uint(" + m + ")");
    return;
  }
  std::string a = shaders_uint_reg(ctx, ra_of(word));
  if (id <= MX_BFE_I) {
    if (bit(word, 40)) a = "bitfieldReverse(" + a + ")";
    const std::string b = shaders_uint_src_b(ctx, word, id - MX_BFE_R);
    // The low byte of b is the start and the next byte the length: 0x0804 takes 8 bits from bit 4,
    // so 0x12345678 gives 0x67.
    const std::string p = "int(" + b + " & 255u)", n = "int((" + b + " >> 8) & 255u)";
    // bitfieldExtract is undefined when start plus length passes 32, so both are limited: a start
    // of 28 with length 8 is cut to 4 bits.
    const char* format = bit(word, 48) ? "uint((%s)==0 ? 0 : bitfieldExtract(int(%s), min(%s,31), min(%s,32-min(%s,31))))"
                                       : "((%s)==0 ? 0u : bitfieldExtract(%s, min(%s,31), min(%s,32-min(%s,31))))";
    shaders_write_reg(ctx, rd, shaders_fmt(format, n.c_str(), a.c_str(), p.c_str(), n.c_str(), p.c_str()));
    return;
  }
  std::string s, c;
  if (id <= MX_BFI_I) {
    shaders_operand_pair(ctx, word, id - MX_BFI_R, false, &s, &c);
    // The selector is laid out as in the extraction above. No test for length 0 is needed, because
    // bitfieldInsert then returns the base. Inserting 0x12 with selector 0x0808 into 0xFFFFFFFF
    // gives 0xFFFF12FF.
    const std::string p = "int(" + s + " & 255u)", n = "int((" + s + " >> 8) & 255u)";
    shaders_write_reg(ctx, rd, shaders_fmt("bitfieldInsert(%s, %s, min(%s,31), min(%s,32-min(%s,31)))", c.c_str(),
                                           a.c_str(), p.c_str(), n.c_str(), p.c_str()));
    return;
  }
  // PRMT: every permute is the generic byte select with sign replication.
  shaders_operand_pair(ctx, word, id - MX_PRMT_R, false, &s, &c);
  // The braces keep these names local, so several permutes can stand in one shader function.
  shaders_emit_line(ctx, "{ uint s_ = %s; uint a_ = %s, c_ = %s; uint o_ = 0u;", s.c_str(), a.c_str(), c.c_str());
  ctx->indent++;
  // Each result byte has a 4-bit selector: bits 0 and 1 choose the byte, bit 2 chooses c_ over a_,
  // and bit 3 replaces the byte with 255 or 0 according to its top bit. Selectors 0x3210 return a_
  // unchanged, and 0x7654 return c_.
  shaders_emit_line(ctx,
                    "for(int i=0;i<4;i++){ uint sel=(s_>>(i*4))&15u; uint src=(sel&4u)!=0u? c_ : a_; uint "
                    "by=(src>>((sel&3u)*8u))&255u; if((sel&8u)!=0u) by=(by&128u)!=0u?255u:0u; o_ |= by<<(i*8); }");
  shaders_write_reg(ctx, rd, "o_");
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

// ---- Multiplies and address arithmetic ----

std::string half_of(const std::string& value, bool is_signed, bool high) {
  // A signed half is widened before the cast back to uint, so the 32-bit product wraps to the
  // right result: 0xFFFF read as -1, times 2, gives 0xFFFFFFFE.
  return is_signed ? shaders_fmt("uint(bitfieldExtract(int(%s),%d,16))", value.c_str(), high ? 16 : 0)
                   : shaders_fmt("bitfieldExtract(%s,%d,16)", value.c_str(), high ? 16 : 0);
}

void emit_xmad(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  const std::string a0 = shaders_uint_reg(ctx, ra_of(word));
  std::string b0, c0;
  u32 mode = 0;
  // A flag stays false where the form has no bit for it. The immediate form needs no b_high,
  // because its B is only 16 bits wide.
  bool b_high = false, shift = false, merge = false;
  switch (id) {
    case MX_XMAD_R:
      b0 = shaders_uint_reg(ctx, rb_of(word));
      c0 = shaders_uint_reg(ctx, rc_of(word));
      mode = shaders_bits(word, 50, 3);
      b_high = bit(word, 35), shift = bit(word, 36), merge = bit(word, 37);
      break;
    case MX_XMAD_RC:
      b0 = shaders_uint_reg(ctx, rc_of(word));
      c0 = cbuf_word(ctx, word);
      // Only two bits of mode are read here and in the next form, since bit 52 selects the half of
      // B. Mode 4 therefore cannot occur in either.
      mode = shaders_bits(word, 50, 2);
      b_high = bit(word, 52);
      break;
    case MX_XMAD_CR:
      b0 = cbuf_word(ctx, word);
      c0 = shaders_uint_reg(ctx, rc_of(word));
      mode = shaders_bits(word, 50, 2);
      b_high = bit(word, 52), shift = bit(word, 55), merge = bit(word, 56);
      break;
    default:
      b0 = shaders_fmt("%uu", shaders_bits(word, 20, 16));
      c0 = shaders_uint_reg(ctx, rc_of(word));
      mode = shaders_bits(word, 50, 3);
      shift = bit(word, 36), merge = bit(word, 37);
      break;
  }
  const std::string a = half_of(a0, bit(word, 48), bit(word, 53));
  const std::string b = half_of(b0, bit(word, 49), b_high);
  std::string c = c0;
  if (mode == 1) c = "(" + c0 + " & 0xFFFFu)";
  if (mode == 2) c = "(" + c0 + " >> 16)";
  // This mode adds B's low half to the top of C: B = 2 and C = 5 give 0x00020005.
  if (mode == 4) c = "((" + b0 + " << 16) + " + c0 + ")";
  std::string m = "(" + a + " * " + b + ")";
  if (shift) m = "(" + m + " << 16)";
  std::string r = "(" + m + " + " + c + ")";
  // Only the low half of the sum survives, below the low half of B: a sum of 0x12345678 with B =
  // 0xABCD gives 0xABCD5678.
  if (merge) r = "((" + r + " & 0xFFFFu) | (" + b0 + " << 16))";
  // Zero and sign are taken from the final value, after any merge, but the carry from the addition
  // of m and c. The line precedes the write because these texts may read Rd.
  if (bit(word, 47)) {
    ctx->cc_used = 1;
    shaders_emit_line(ctx, "{ uint t_=%s; cc_z = t_==0u; cc_s = int(t_)<0; uint k_; uaddCarry(%s,%s,k_); cc_c = k_!=0u; }",
                      r.c_str(), m.c_str(), c.c_str());
  }
  shaders_write_reg(ctx, rd, r);
}

// The high word of a 64-bit product, plus an addend when there is one.
void emit_high_product(TranslatorContext* ctx, u32 rd, bool is_signed, const std::string& a, const std::string& b,
                       const std::string& addend) {
  // Rd is assigned in the emitted text itself, so its use is recorded here. The product is
  // complete before that assignment, so Rd may also be a factor or the addend. For 0xFFFFFFFF
  // times 1 the high word is 0xFFFFFFFF when signed and 0 when unsigned.
  if (rd != 255) ctx->reg_used[rd] = 1;
  const std::string write = rd == 255 ? "" : addend.empty() ? shaders_fmt(is_signed ? "r%u = uint(h_);" : "r%u = h_;", rd)
                                                           : shaders_fmt(is_signed ? "r%u = uint(h_) + %s;" : "r%u = h_ + %s;",
                                                                         rd, addend.c_str());
  if (is_signed)
    shaders_emit_line(ctx, "{ int h_, l_; imulExtended(int(%s),int(%s),h_,l_); %s }", a.c_str(), b.c_str(), write.c_str());
  else
    shaders_emit_line(ctx, "{ uint h_, l_; umulExtended(%s,%s,h_,l_); %s }", a.c_str(), b.c_str(), write.c_str());
}

void emit_multiply(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  const std::string a = shaders_uint_reg(ctx, ra_of(word));
  if (id <= MX_IMUL32I) {
    const bool wide = id == MX_IMUL32I;
    const std::string b = wide ? shaders_uint_imm32(word) : shaders_uint_src_b(ctx, word, id - MX_IMUL_R);
    // Signedness is passed on only for the high word; the low 32 bits of a product are the same
    // either way.
    if (bit(word, wide ? 53 : 39))
      emit_high_product(ctx, rd, bit(word, wide ? 54 : 40), a, b, "");
    else
      shaders_write_reg(ctx, rd, "(" + a + " * " + b + ")");
    return;
  }
  std::string b, c;
  if (id == MX_IMAD32I) {
    b = shaders_uint_imm32(word);
    // The 32-bit immediate form has no third register field in use, so Rd supplies the addend and
    // is then overwritten.
    c = shaders_uint_reg(ctx, rd);
  } else {
    shaders_operand_pair(ctx, word, id - MX_IMAD_R, false, &b, &c);
    if (bit(word, 54)) {
      if (rd != 255) emit_high_product(ctx, rd, bit(word, 48) || bit(word, 53), a, b, c);
      return;
    }
  }
  shaders_write_reg(ctx, rd, "(" + a + " * " + b + " + " + c + ")");
}

void emit_lea(TranslatorContext* ctx, u64 word, const DecodeRow* row) {
  const u32 rd = rd_of(word);
  const u32 id = row->id;
  if (id == MX_LEA_HI_C) {
    // Its shift field would lie inside the buffer offset.
    shaders_untranslated(ctx, row->mnemonic, word);
    return;
  }
  if (id == MX_LEA_HI_R) {
    // The high word of C:A shifted left, plus B. Bit 45 is part of Rc.
    const std::string a = shaders_uint_reg(ctx, ra_of(word)), b = shaders_uint_reg(ctx, rb_of(word));
    const std::string c = shaders_uint_reg(ctx, rc_of(word));
    const u32 s = shaders_bits(word, 28, 5);
    // With a shift of 0 the general form would shift right by 32, which is undefined, and the high
    // word is simply C. For a shift of 1, A = 0x80000000 and C = 0 give 1 plus B.
    if (s == 0)
      shaders_write_reg(ctx, rd, "(" + c + " + " + b + ")");
    else
      shaders_write_reg(ctx, rd, shaders_fmt("((%s >> (32u-%uu)) | (%s << %uu)) + %s", a.c_str(), s, c.c_str(), s, b.c_str()));
    return;
  }
  const std::string a = negated(shaders_uint_reg(ctx, ra_of(word)), bit(word, 45));
  const std::string b = shaders_uint_src_b(ctx, word, id - MX_LEA_R);
  // This is the low word counterpart: A = 3 shifted by 2 plus B = 0x10 gives 0x1C.
  shaders_write_reg(ctx, rd, shaders_fmt("((%s << %uu) + %s)", a.c_str(), shaders_bits(word, 39, 5), b.c_str()));
  shaders_write_pred(ctx, shaders_bits(word, 48, 3), "false");
}

// ---- Predicates ----

std::string pred_pair_source(TranslatorContext* ctx, u64 word) {
  // This is the first of two steps. The callers combine its result with the predicate operand,
  // using a second operation code at bits 45 and 46.
  return shaders_pred_combine(shaders_bits(word, 24, 2), shaders_pred_ref(ctx, shaders_bits(word, 12, 3), bit(word, 15)),
                              shaders_pred_ref(ctx, shaders_bits(word, 29, 3), bit(word, 32)));
}

void emit_predicate(TranslatorContext* ctx, u64 word, u32 id) {
  const u32 rd = rd_of(word);
  switch (id) {
    case MX_PSETP: {
      const std::string x = pred_pair_source(ctx, word);
      shaders_write_pred_pair(ctx, shaders_bits(word, 3, 3), shaders_bits(word, 0, 3), shaders_bits(word, 45, 2), x,
                              pred_operand(ctx, word));
      return;
    }
    case MX_PSET: {
      const std::string c = shaders_pred_combine(shaders_bits(word, 45, 2), pred_pair_source(ctx, word),
                                                 pred_operand(ctx, word));
      shaders_write_reg(ctx, rd, "(" + c + " ? " + bool_value(bit(word, 44)) + " : 0u)");
      return;
    }
    case MX_CSETP: {
      ctx->cc_used = 1;
      std::string t;
      // The condition is read from the zero and sign codes that earlier instructions left. Codes
      // without a case count as true.
      switch (shaders_bits(word, 8, 5)) {
        case 2: case 10: t = "cc_z"; break;
        case 5: case 13: t = "!cc_z"; break;
        case 1: t = "cc_s"; break;
        case 6: t = "!cc_s"; break;
        default: t = "true"; break;
      }
      const std::string p = pred_operand(ctx, word);
      const u32 op = shaders_bits(word, 45, 2);
      shaders_write_pred(ctx, shaders_bits(word, 3, 3), shaders_pred_combine(op, t, p));
      // The second predicate combines the inverted test with p; it is not the inverse of the
      // first. If the operation is a logical and, and p is false, both come out false.
      shaders_write_pred(ctx, shaders_bits(word, 0, 3), shaders_pred_combine(op, "(!" + t + ")", p));
      return;
    }
    default:
      break;
  }
  const bool to_reg = id <= MX_P2R_I;
  const std::string a = shaders_uint_reg(ctx, ra_of(word));
  const std::string m = shaders_uint_src_b(ctx, word, id - (to_reg ? MX_P2R_R : MX_R2P_R));
  // The field picks one byte of the register, so k is 0, 8, 16 or 24.
  const u32 k = shaders_bits(word, 41, 2) * 8;
  if (to_reg) {
    std::string v = "(0u";
    // Predicate i becomes bit i. Only 0 to 6 are stored, because 7 is constant.
    for (u32 i = 0; i < 7; i++) v += shaders_fmt(" | (%s ? %uu : 0u)", shaders_pred_name(ctx, i).c_str(), 1u << i);
    v += ")";
    // Bits outside the mask keep Ra's value. With k = 8, mask 0x7F, Ra = 0xFFFFFFFF and only
    // predicate 0 true, the result is 0xFFFF81FF.
    shaders_write_reg(ctx, rd, shaders_fmt("((%s & ~(%s << %uu)) | ((%s & %s) << %uu))", a.c_str(), m.c_str(), k,
                                           v.c_str(), m.c_str(), k));
    return;
  }
  shaders_emit_line(ctx, "{ uint v_ = %s >> %uu; uint m_ = %s;", a.c_str(), k, m.c_str());
  ctx->indent++;
  // A predicate whose mask bit is clear keeps its value, and mask bits above 6 have no effect.
  for (u32 i = 0; i < 7; i++)
    shaders_emit_line(ctx, "if((m_ & %uu) != 0u) %s = (v_ & %uu) != 0u;", 1u << i, shaders_pred_name(ctx, i).c_str(),
                      1u << i);
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}

// ---- Video minimum and maximum ----

std::string narrow(const std::string& value, bool is_signed, u32 size, u32 selector) {
  // The type is applied before the extraction, so a signed part is sign-extended: the low byte of
  // 0x0000FF80 is -128 when signed and 128 when unsigned. A 16-bit part uses only the lowest
  // selector bit.
  const char* t = is_signed ? "int" : "uint";
  if (size == 3) return shaders_fmt("%s(%s)", t, value.c_str());
  if (size == 2) return shaders_fmt("%s(bitfieldExtract(%s(%s),%u,16))", t, t, value.c_str(), (selector & 1) * 16);
  return shaders_fmt("%s(bitfieldExtract(%s(%s),%u,8))", t, t, value.c_str(), selector * 8);
}

void emit_vmnmx(TranslatorContext* ctx, u64 word) {
  const bool b_reg = bit(word, 50), a_signed = bit(word, 48), b_signed = bit(word, 49);
  const std::string b0 = b_reg ? shaders_uint_reg(ctx, rb_of(word)) : shaders_fmt("%uu", shaders_bits(word, 20, 16));
  const std::string a = narrow(shaders_uint_reg(ctx, ra_of(word)), a_signed, shaders_bits(word, 37, 2),
                               shaders_bits(word, 36, 2));
  // An immediate B is always treated as a 16-bit part at offset 0, so 0xFFFF reads as -1 when B is
  // signed.
  const std::string b = narrow(b0, b_signed, b_reg ? shaders_bits(word, 29, 2) : 2, b_reg ? shaders_bits(word, 28, 2) : 0);
  const char* f = bit(word, 56) ? "max" : "min";
  std::string m;
  if (a_signed == b_signed) {
    m = shaders_fmt("uint(%s(%s,%s))", f, a.c_str(), b.c_str());
  } else {
    // GLSL min and max need both arguments of one type, so with mixed signs both are cast to B's.
    const char* tb = b_signed ? "int" : "uint";
    m = shaders_fmt("uint(%s(%s(%s),%s(%s)))", f, tb, a.c_str(), tb, b.c_str());
  }
  const std::string c = shaders_uint_reg(ctx, rc_of(word));
  const bool any_signed = a_signed || b_signed;
  std::string r;
  // Codes 0 to 3 place the result in a half or a byte of C and keep C's other bits: code 0 with
  // result 0x12 and C = 0xAAAABBBB gives 0x0012BBBB. Codes 4 to 6 add C or apply a second minimum
  // or maximum, which is signed if either operand was.
  switch (shaders_bits(word, 51, 3)) {
    case 0: r = "bitfieldInsert(" + c + "," + m + ",16,16)"; break;
    case 1: r = "bitfieldInsert(" + c + "," + m + ",0,16)"; break;
    case 2: r = "bitfieldInsert(" + c + "," + m + ",0,8)"; break;
    case 3: r = "bitfieldInsert(" + c + "," + m + ",16,8)"; break;
    case 4: r = "(" + m + " + " + c + ")"; break;
    case 5: r = any_signed ? "uint(min(int(" + m + "),int(" + c + ")))" : "min(" + m + "," + c + ")"; break;
    case 6: r = any_signed ? "uint(max(int(" + m + "),int(" + c + ")))" : "max(" + m + "," + c + ")"; break;
    default: r = m; break;
  }
  shaders_write_reg(ctx, rd_of(word), r);
}

}  // namespace

// The dispatch relies on the order of the ids: each range must hold just one family. An id that
// matches no range goes to emit_predicate, which treats it as a register and predicate transfer
// unless it has a case there, so a new instruction needs a range of its own.
void shaders_emit_integer(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const u32 id = row->id;
  if ((id >= MX_MOV_R && id <= MX_MOV32I) || id == MX_S2R || id == MX_CS2R) emit_move(ctx, word, id);
  else if (id >= MX_IADD_R && id <= MX_ISCADD32I) emit_add(ctx, word, id);
  else if ((id >= MX_IMNMX_R && id <= MX_ICMP_I) || (id >= MX_SEL_R && id <= MX_SEL_I)) emit_compare(ctx, word, id);
  else if (id >= MX_LOP_R && id <= MX_LOP3_I) emit_logic(ctx, word, id);
  else if (id >= MX_SHL_R && id <= MX_SHF_R_I) emit_shift(ctx, word, id);
  else if (id >= MX_BFE_R && id <= MX_PRMT_I) emit_bits(ctx, word, id);
  else if (id >= MX_XMAD_R && id <= MX_XMAD_I) emit_xmad(ctx, word, id);
  else if (id >= MX_IMUL_R && id <= MX_IMAD32I) emit_multiply(ctx, word, id);
  else if (id >= MX_LEA_HI_R && id <= MX_LEA_I) emit_lea(ctx, word, row);
  else if (id == MX_VMNMX) emit_vmnmx(ctx, word);
  else emit_predicate(ctx, word, id);
}
