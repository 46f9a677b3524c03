// Control-flow instructions and the stage epilogue. The driver lays out the
// blocks or cases; these write the transfers. Stack pointers of the run-time
// stacks are masked on push and pop so a guest that pushes more than 16 or
// pops an empty stack stays inside the arrays.
#include <cstring>

#include "shaders/translate_internal.h"

namespace {

void push(TranslatorContext* ctx, u32 stack, u32 target) {
  static const char* const names[3] = {"ssy", "pbk", "pcnt"};
  // With resolved stacks a pop takes its target from resolved_targets, so a push has nothing to
  // record and writes no text.
  if (ctx->stacks_resolved) return;
  ctx->glsl_stacks_used[stack] = 1;
  // The mask applies to the slot and not to the pointer: a push at pointer 16 overwrites slot 0.
  shaders_emit_line(ctx, "%s[(%s_sp++) & 15] = %uu;", names[stack], names[stack], target);
}

void pop(TranslatorContext* ctx, u32 stack, u32 index) {
  static const char* const names[3] = {"ssy", "pbk", "pcnt"};
  if (ctx->stacks_resolved) {
    // resolved_targets is indexed by the position of the popping instruction, and an index outside
    // it falls back to target 0.
    const u32 target = index < ctx->resolved_targets.size() ? ctx->resolved_targets[index] : 0;
    shaders_emit_line(ctx, "pc = %uu; break;", target);
    return;
  }
  ctx->glsl_stacks_used[stack] = 1;
  shaders_emit_line(ctx, "pc = %s[(--%s_sp) & 15]; break;", names[stack], names[stack]);
}

}  // namespace

void shaders_emit_control(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row) {
  switch (row->id) {
    case MX_BRA:
      if (shaders_bits(word, 0, 5) != 15) ctx->cc_used = 1;
      shaders_emit_line(ctx, "pc = %uu; break;", shaders_branch_target(word, index));
      return;
    case MX_BRX:
      // The register holds a byte distance from the word after this one. Words 10, 14, 18 and so
      // on hold no instruction, so a target landing on one moves up by one. At index 21 with a
      // register of 64 and no offset, t_ is 22 + 8 = 30 and becomes 31. shaders_brx_targets
      // repeats this arithmetic, and the two must agree.
      shaders_emit_line(ctx,
                        "{ uint t_ = uint(%d + (int(%s) + (%d))/8); if(t_>=10u && ((t_-10u)&3u)==0u) t_++; pc = t_; "
                        "break; }",
                        static_cast<i32>(index + 1), shaders_uint_reg(ctx, shaders_bits(word, 8, 8)).c_str(),
                        shaders_sbits(word, 20, 24));
      return;
    case MX_SSY: push(ctx, 0, shaders_branch_target(word, index)); return;
    case MX_PBK: push(ctx, 1, shaders_branch_target(word, index)); return;
    case MX_PCNT: push(ctx, 2, shaders_branch_target(word, index)); return;
    case MX_SYNC: pop(ctx, 0, index); return;
    case MX_BRK: pop(ctx, 1, index); return;
    case MX_CONT: pop(ctx, 2, index); return;
    case MX_EXIT:
    case MX_RET:
      shaders_emit_exit(ctx);
      return;
    case MX_KIL:
      // discard exists only in fragment programs.
      if (ctx->stage == 4)
        shaders_emit_line(ctx, "discard;");
      else
        shaders_untranslated(ctx, row->mnemonic, word);
      return;
    case MX_PRET:
      return;
    default:  // JMP, CAL, PEXIT
      shaders_untranslated(ctx, row->mnemonic, word);
      return;
  }
}

void shaders_emit_exit(TranslatorContext* ctx) {
  ShaderInfo* info = ctx->info;
  if (ctx->stage == 4) {
    u32 omap, word19;
    std::memcpy(&omap, info->header + 72, 4);
    std::memcpy(&word19, info->header + 76, 4);
    // Registers are packed by enabled target: each takes four, including components its mask
    // leaves out, and a target with mask 0 takes none. An omap of 0x0F0F puts target 0 in r0-r3
    // and target 2 in r4-r7, and depth then comes from r9 (2 * 4 + 1).
    u32 reg = 0, enabled = 0;
    for (u32 j = 0; j < 8; j++) {
      const u32 mask = omap >> (j * 4) & 15;
      if (!mask) continue;
      enabled++;
      info->render_targets_written |= 1u << j;
      for (u32 k = 0; k < 4; k++, reg++) {
        if (!(mask >> k & 1)) continue;
        std::string value;
        if (!(info->in.rt_int_mask >> j & 1))
          value = shaders_float_reg(ctx, reg);
        else if (info->in.rt_signed_mask >> j & 1)
          value = "int(" + shaders_uint_reg(ctx, reg) + ")";
        else
          value = shaders_uint_reg(ctx, reg);
        shaders_emit_line(ctx, "frag_color%u.%c = %s;", j, "xyzw"[k], value.c_str());
      }
    }
    if (word19 >> 1 & 1) {
      info->depth_written = 1;
      shaders_emit_line(ctx, "gl_FragDepth = %s;", shaders_float_reg(ctx, enabled * 4 + 1).c_str());
    }
  }
  shaders_emit_line(ctx, "return;");
}

// Looks back up to 8 words for the nearest LDC that loads the jump register, then reads table
// entries until one fails a check. Returns -1 when there is no such load or no acceptable entry,
// and otherwise the number of targets written to out, repeats included.
i32 shaders_brx_targets(const u64* code, u32 index, u32 word_count, const ShaderCbReader& reader, u32* out,
                        u32 capacity) {
  if (!reader.read || index >= word_count) return -1;
  const u64 brx = code[index];
  const u32 reg = shaders_bits(brx, 8, 8);
  const i64 brx_offset = shaders_sbits(brx, 20, 24);
  i32 ldc = -1;
  // The second condition keeps index - back from falling below the first instruction or wrapping
  // around.
  for (u32 back = 1; back <= 8 && index >= SHADER_FIRST_INSTRUCTION + back; back++) {
    const u32 j = index - back;
    if (!shaders_is_instruction_word(j)) continue;
    const DecodeRow* row = shaders_decode(code[j]);
    if (row && row->id == MX_LDC && shaders_bits(code[j], 0, 8) == reg) {
      ldc = static_cast<i32>(j);
      break;
    }
  }
  if (ldc < 0) return -1;
  const u32 buffer = shaders_bits(code[ldc], 36, 5);
  const i32 offset = shaders_sbits(code[ldc], 20, 16);
  if (offset < 0) return -1;
  u32 listed = 0, accepted = 0;
  for (u32 m = 0; m < 64 && listed < capacity; m++) {
    u32 value;
    if (!reader.read(reader.user, buffer, static_cast<u32>(offset) + 4 * m, &value)) break;
    const i64 e = static_cast<i64>(static_cast<i32>(value)) + brx_offset;
    if (e < 0 || e % 8 != 0) break;
    i64 target = static_cast<i64>(index) + 1 + e / 8;
    if (target >= 10 && (target - 10) % 4 == 0) target++;
    if (target < SHADER_FIRST_INSTRUCTION) break;
    accepted++;
    // A target past the end counts as accepted but is not listed, so the scan goes on and the
    // result can be 0 instead of -1.
    if (target < word_count) out[listed++] = static_cast<u32>(target);
  }
  return accepted ? static_cast<i32>(listed) : -1;
}
