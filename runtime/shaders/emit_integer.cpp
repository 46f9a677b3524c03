// Integer moves, additions and comparisons.
#include "shaders/translate_internal.h"

void shaders_emit_mov(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const u32 rd = shaders_bits(word, 0, 8);
  if (row->id == MX_MOV32I) {
    shaders_write_reg(ctx, rd, shaders_uint_imm32(word));
    return;
  }
  const u32 form = row->id - MX_MOV_R;
  if (rd != 255) {
    if (form == 0) ctx->reg_tags[rd] = ctx->reg_tags[shaders_bits(word, 20, 8)];
    else if (form == 1) ctx->reg_tags[rd] = static_cast<u8>(shaders_cbuf_gbuf_tag(ctx, word));
    else ctx->reg_tags[rd] = 0;
  }
  shaders_write_reg(ctx, rd, shaders_uint_src_b(ctx, word, form));
}

void shaders_emit_iadd(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const u32 rd = shaders_bits(word, 0, 8), ra = shaders_bits(word, 8, 8);
  const u32 form = row->id - MX_IADD_R;
  if (rd != 255) {
    u32 tag = 0;
    if (form == 0) {
      tag = ctx->reg_tags[ra];
      if (tag == 0) tag = ctx->reg_tags[shaders_bits(word, 20, 8)];
    } else if (form == 1) {
      tag = shaders_cbuf_gbuf_tag(ctx, word);
      if (tag == 0) tag = ctx->reg_tags[ra];
    } else {
      tag = ctx->reg_tags[ra];
    }
    ctx->reg_tags[rd] = static_cast<u8>(tag);
  }
  std::string a = shaders_uint_reg(ctx, ra);
  std::string b = shaders_uint_src_b(ctx, word, form);
  if (word >> 49 & 1) a = "(0u-" + a + ")";
  if (word >> 48 & 1) b = "(0u-" + b + ")";
  std::string sum = "(" + a + " + " + b + ")";
  const bool carry_in = word >> 43 & 1, set_cc = word >> 47 & 1;
  if (carry_in) {
    sum = "(" + sum + " + (cc_c?1u:0u))";
    ctx->cc_used = 1;
  }
  if (!set_cc) {
    shaders_write_reg(ctx, rd, sum);
    return;
  }
  ctx->cc_used = 1;
  if (rd != 255) ctx->reg_used[rd] = 1;
  shaders_emit_line(ctx,
                    "{ uint t_ = %s; uint c1_; uint s_ = uaddCarry(%s,%s,c1_); uint c2_=0u; %s cc_c = (c1_|c2_)!=0u; "
                    "cc_z = t_==0u; cc_s = int(t_)<0; t_=s_%s; %s }",
                    sum.c_str(), a.c_str(), b.c_str(), carry_in ? "s_ = uaddCarry(s_, cc_c?1u:0u, c2_);" : "", "",
                    rd != 255 ? shaders_fmt("r%u = t_;", rd).c_str() : "");
}

void shaders_emit_isetp(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const std::string a = shaders_uint_reg(ctx, shaders_bits(word, 8, 8));
  const std::string b = shaders_uint_src_b(ctx, word, row->id - MX_ISETP_R);
  const std::string p = shaders_pred_ref(ctx, shaders_bits(word, 39, 3), word >> 42 & 1);
  const std::string cond = shaders_int_compare(shaders_bits(word, 49, 3), a, b, word >> 48 & 1);
  shaders_write_pred_pair(ctx, shaders_bits(word, 3, 3), shaders_bits(word, 0, 3), shaders_bits(word, 45, 2), cond, p);
}
