// Global memory through the storage buffers of the global-buffer slots.
#include "shaders/translate_internal.h"

void shaders_emit_stg(TranslatorContext* ctx, u32, u64 word, const DecodeRow* row) {
  const u32 rd = shaders_bits(word, 0, 8), ra = shaders_bits(word, 8, 8);
  const u32 size = shaders_bits(word, 48, 3);
  ShaderInfo* info = ctx->info;
  info->global_memory_used = 1;
  const u32 tag = ctx->reg_tags[ra];
  if (tag == 0 || tag > info->gbuf_count) {
    shaders_untranslated(ctx, row->mnemonic, word);
    return;
  }
  const u32 n = tag - 1;
  const std::string base = shaders_cbuf_uint(ctx, 0, info->gbuf_offsets[n]);
  info->gbuf_written |= 1u << n;
  shaders_emit_line(ctx, "{ uint o_ = %s + %uu - %s;", shaders_uint_reg(ctx, ra).c_str(),
                    static_cast<u32>(shaders_sbits(word, 20, 24)), base.c_str());
  ctx->indent++;
  if (size > 3) {
    const u32 count = size == 4 ? 1 : size == 5 ? 2 : 4;
    for (u32 k = 0; k < count; k++) {
      shaders_emit_line(ctx, "g%u.d[(o_>>2u)+%uu] = %s;", n, k, shaders_uint_reg(ctx, rd + k).c_str());
      shaders_emit_line(ctx, "abl_wmark(%uu, (o_>>2u)+%uu);", n, k);
    }
  } else {
    const char* mask = size < 2 ? "0xFFu" : "0xFFFFu";
    shaders_emit_line(ctx, "uint s_=(o_&3u)*8u; atomicAnd(g%u.d[o_>>2u], ~(%s<<s_)); atomicOr(g%u.d[o_>>2u], (%s & %s)<<s_);",
                      n, mask, n, shaders_uint_reg(ctx, rd).c_str(), mask);
    shaders_emit_line(ctx, "abl_wmark(%uu, o_>>2u);", n);
  }
  ctx->indent--;
  shaders_emit_line(ctx, "}");
}
