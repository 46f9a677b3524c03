#pragma once
// Translator internals shared by the driver, the emitter and the preamble
// (the entry point and the records its callers see are in translate.h).
// Text is built as std::string throughout: an operand or a line is never cut.
#include <bitset>
#include <string>
#include <vector>

#include "host/log.h"
#include "shaders/decode.h"
#include "shaders/translate.h"

// Word indices the analysis bitmaps can hold; higher ones are never recorded.
inline constexpr u32 shaders_max_words = 65536;

struct TranslatorContext {
  std::vector<u64> code;  // the program's words up to its end, from the header
  u32 word_count = 0;
  ShaderInfo* info = nullptr;
  u32 stage = 0;
  ShaderOptions options;
  ShaderCbReader reader;
  std::string body;
  u8 reg_used[256] = {};
  u8 pred_used[8] = {};
  i32 cc_used = 0;
  u8 inputs_used[32] = {};
  u8 outputs_used[32] = {};
  i32 local_used = 0;
  i32 shared_used = 0;
  i32 image_conversion_used = 0;
  std::bitset<shaders_max_words> block_starts;
  std::bitset<shaders_max_words> branch_targets;
  i32 has_control_flow = 0;
  i32 indent = 0;
  u8 reg_tags[256] = {};
  std::vector<u32> resolved_targets;  // per word: SYNC/BRK/CONT target, 0 none
  u32 stacks_resolved = 0;
  u32 glsl_stacks_used[3] = {};       // ssy, pbk, pcnt
  u8 interp_marks[256] = {};
  i32 pending_mark_reg = -1;
  i32 pending_mark_value = 0;
  u32 nesting_depth = 0;
  u32 smem_words = 0;  // declared length of smem, a power of two (index mask smem_words - 1)
  u32 gbuf_limit = 8;  // global-buffer slots this stage can declare
  // Separate sampler found by the last bindless trace, read by the texture
  // slot lookup of the same instruction.
  u8 trace_separate = 0;
  u8 trace_sampler_buffer = 0;
  i32 trace_sampler_offset = 0;
};

// count bits of word from bit lo.
inline u32 shaders_bits(u64 word, u32 lo, u32 count) {
  return static_cast<u32>((word >> lo) & ((1ull << count) - 1));
}
// Signed field of count bits from bit lo.
inline i32 shaders_sbits(u64 word, u32 lo, u32 count) {
  const u32 v = shaders_bits(word, lo, count);
  return static_cast<i32>(v << (32 - count)) >> (32 - count);
}

std::string shaders_fmt(const char* format, ...) ABL_PRINTF(1, 2);

// Appends one body line at the current indentation.
void shaders_emit_line(TranslatorContext* ctx, const char* format, ...) ABL_PRINTF(2, 3);
void shaders_emit_text(TranslatorContext* ctx, const std::string& text);

// The smallest instruction word index above index.
inline u32 shaders_next_instruction(u32 index) {
  u32 next = index + 1;
  if (next < SHADER_FIRST_INSTRUCTION) return SHADER_FIRST_INSTRUCTION;
  if ((next - SHADER_HEADER_WORDS) % 4 == 0) next++;
  return next;
}

// Naming and operands.
std::string shaders_pred_name(TranslatorContext* ctx, u32 pred);
std::string shaders_pred_ref(TranslatorContext* ctx, u32 pred, bool negate);
std::string shaders_uint_reg(TranslatorContext* ctx, u32 reg);
std::string shaders_float_reg(TranslatorContext* ctx, u32 reg);
std::string shaders_sampler_type(u32 dimension, bool array, bool shadow);
u32 shaders_cbuf_index(u64 word);
u32 shaders_cbuf_offset(u64 word);
std::string shaders_cbuf_ref(TranslatorContext* ctx, u32 index, u32 offset);
std::string shaders_cbuf_uint(TranslatorContext* ctx, u32 index, u32 offset);
std::string shaders_uint_imm20(u64 word);
std::string shaders_uint_imm32(u64 word);
std::string shaders_uint_src_b(TranslatorContext* ctx, u64 word, u32 form);
std::string shaders_float_imm19(u64 word);
std::string shaders_float_imm32(u64 word);
// Second operand by form: 0 Rb, 1 constant buffer, 2 immediate, 3 32-bit
// immediate, other forms Rc.
std::string shaders_float_src_b(TranslatorContext* ctx, u64 word, u32 form);
// (B, C) of the four-form families by form: (Rb, Rc), (Rc, the buffer
// word), (the buffer word, Rc), (the immediate, Rc); as floats or as uints.
void shaders_operand_pair(TranslatorContext* ctx, u64 word, u32 form, bool as_float, std::string* b, std::string* c);
std::string shaders_float_neg_abs(const std::string& value, bool negate, bool absolute);
std::string shaders_saturate(const std::string& value, bool flag);
void shaders_write_reg(TranslatorContext* ctx, u32 reg, const std::string& value);
void shaders_write_float(TranslatorContext* ctx, u32 reg, const std::string& value);
void shaders_write_pred(TranslatorContext* ctx, u32 pred, const std::string& cond);
std::string shaders_pred_combine(u32 op, const std::string& cond, const std::string& pred);
void shaders_write_pred_pair(TranslatorContext* ctx, u32 pa, u32 pb, u32 op, const std::string& cond,
                             const std::string& pred);
std::string shaders_float_compare(u32 code, const std::string& a, const std::string& b);
std::string shaders_int_compare(u32 code, const std::string& a, const std::string& b, bool is_signed);
u32 shaders_gbuf_slot(TranslatorContext* ctx, u32 offset);
u32 shaders_cbuf_gbuf_tag(TranslatorContext* ctx, u64 word);

// Stage inputs and outputs by attribute byte address, as uint text. vertex
// names the input vertex of geometry programs (null reads vertex 0); a name
// the stage lacks reads 0u.
std::string shaders_attr_read(TranslatorContext* ctx, u32 address, bool output, const char* vertex);
std::string shaders_attr_read_here(TranslatorContext* ctx, u32 address, bool output);
// One statement storing the uint text value to the output at address.
void shaders_attr_write(TranslatorContext* ctx, u32 address, const std::string& value);

// Texture slots: the index of the slot with these properties, added when new;
// 0 when all 32 are taken (nothing is recorded then). A bindless lookup also
// matches the separate sampler of the last trace.
u32 shaders_texture_slot(TranslatorContext* ctx, i32 handle, u32 dimension, bool array, bool shadow, bool fetch_only,
                         bool bindless, u32 buffer);
u32 shaders_texture_slot_bound(TranslatorContext* ctx, i32 handle, u32 dimension, bool array, bool shadow,
                               bool fetch_only);
// The slot lookup of the instruction word: a full table counts the word as
// untranslated ("too many textures") and leaves slot 0, whose sampler stands
// in when it has the same shape; false when it has another.
bool shaders_texture_slot_for(TranslatorContext* ctx, u64 word, i32 handle, u32 dimension, bool array, bool shadow,
                              bool fetch_only, bool bindless, u32 buffer, u32* slot);
// A texel expression of the slot as a vec4 of the texel's bits.
std::string shaders_texture_int_view(TranslatorContext* ctx, u32 slot, const std::string& expression);
// The components of vector name selected by mask, as floats into registers
// from reg on.
void shaders_write_masked(TranslatorContext* ctx, u32 reg, u32 mask, const char* name);
// Result writer of the scalar texture forms (TEXS, TLDS).
void shaders_write_texs_result(TranslatorContext* ctx, u64 word, const char* name, bool pack);
// Bindless handles: the constant-buffer word that register reg held when the
// instruction at index read it. 1 with *buffer and *offset (bytes), else 0.
i32 shaders_track_bindless(TranslatorContext* ctx, u32 index, u32 reg, u32* buffer, u32* offset);
// The backward walk of the trace from the instruction at index: appends up
// to two (buffer, byte offset) sources.
i32 shaders_trace_reg_source(TranslatorContext* ctx, u32 index, u32 reg, u32 buffers[2], i32 offsets[2], u32* count,
                             u32 depth);

// Emission. shaders_emit_instruction wraps one instruction in its guard and
// keeps the interpolation marks: shaders_clear_assigned_marks forgets the
// marks of registers the body text from start on assigns.
void shaders_emit_instruction(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_clear_assigned_marks(TranslatorContext* ctx, size_t start);
// The mark an emitter set for the instruction `word` counts only when the
// instruction is unguarded and outside the structured layout's blocks.
void shaders_apply_pending_mark(TranslatorContext* ctx, u64 word);
void shaders_emit_op(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_exit(TranslatorContext* ctx);
void shaders_untranslated(TranslatorContext* ctx, const char* text, u64 word);

// Instruction families reached through the dispatch table of shaders_emit_op.
using ShaderEmitFn = void (*)(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_control(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_float(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_integer(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_convert(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_half(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_attribute(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_memory(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_atomic(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_warp(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_texture(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);
void shaders_emit_surface(TranslatorContext* ctx, u32 index, u64 word, const DecodeRow* row);

// Indirect branch targets of the BRX at word index, its table read through
// reader: the count listed, or -1.
i32 shaders_brx_targets(const u64* code, u32 index, u32 word_count, const ShaderCbReader& reader, u32* out,
                        u32 capacity);

// Sizes that depend on the target's limits: the length of smem (a power of
// two within the driver's shared memory) and the global-buffer slots a stage
// may declare (compute keeps one storage block for the write-mark buffer).
void shaders_apply_target_limits(TranslatorContext* ctx);

// Writes the complete text: preamble, main with its declarations, the body.
std::string shaders_write_program(TranslatorContext* ctx);
