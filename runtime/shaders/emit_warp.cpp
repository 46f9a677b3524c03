// The barrier and the warp operations. GLSL has no portable view of the
// other invocations of a warp, so VOTE, SHFL and FSWZADD give what one
// invocation sees when it is alone in its warp (fragment derivatives aside):
// every driver compiles these forms.
#include "shaders/translate_internal.h"

namespace {

u32 rd_of(u64 word) { return shaders_bits(word, 0, 8); }
u32 ra_of(u64 word) { return shaders_bits(word, 8, 8); }
u32 rb_of(u64 word) { return shaders_bits(word, 20, 8); }

void emit_vote(TranslatorContext* ctx, u64 word) {
  const std::string p = shaders_pred_ref(ctx, shaders_bits(word, 39, 3), word >> 42 & 1);
  const u32 mode = shaders_bits(word, 48, 2);
  // The ballot before the predicate: the destination may be the source.
  shaders_write_reg(ctx, rd_of(word), "(" + p + " ? 1u : 0u)");
  shaders_write_pred(ctx, shaders_bits(word, 45, 3), mode == 2 ? "true" : p);
}

void emit_fswzadd(TranslatorContext* ctx, u64 word) {
  const std::string a = shaders_float_reg(ctx, ra_of(word)), b = shaders_float_reg(ctx, rb_of(word));
  std::string value;
  if (ctx->stage == 4) {
    switch (shaders_bits(word, 28, 8)) {
      case 0x99: value = "dFdx(" + b + ")"; break;
      case 0xA5: value = "dFdy(" + b + ")"; break;
      case 0x66: value = "(-dFdx(" + b + "))"; break;
      case 0x5A: value = "(-dFdy(" + b + "))"; break;
      default: break;
    }
  }
  if (value.empty()) value = "(" + a + " + " + b + ")";
  shaders_write_float(ctx, rd_of(word), value);
}

}  // namespace

void shaders_emit_warp(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  switch (row->id) {
    case MX_BAR:
      if (ctx->stage == 5) shaders_emit_line(ctx, "barrier();");
      return;
    case MX_VOTE: emit_vote(ctx, word); return;
    case MX_SHFL:
      shaders_write_reg(ctx, rd_of(word), shaders_uint_reg(ctx, ra_of(word)));
      shaders_write_pred(ctx, shaders_bits(word, 48, 3), "true");
      return;
    default: emit_fswzadd(ctx, word); return;
  }
}
