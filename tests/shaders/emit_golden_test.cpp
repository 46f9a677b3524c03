// One instruction's exact text for the edge cases of each family (the text
// is the translator's contract with the driver; a change shows here as a
// reviewable diff), the register tags that moves and additions leave, and
// the reciprocal's interpolation mark.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "support/maxwell_asm.h"
#include "shaders/translate_internal.h"

using mxasm::encode;

namespace {

// The harness the tests share: it owns one translator context and the shader info that context
// reports into, and feeds instruction words through the real decoder and emitter one at a time.
// Text, register tags, interpolation marks and constant buffer use all pile up here between calls.
// A test that wants independent cases builds one per case, and a test that follows a sequence
// keeps one throughout. The context holds a pointer into this same object, so a copied or moved
// Context would still report into the old one.
struct Context {
  // Value-initialised, so the use masks and sizes a test reads back hold just what its own
  // instructions recorded.
  ShaderInfo info{};
  TranslatorContext ctx;
  // The stage is fixed for the context's life. It changes the text: S2R 33 gives 0u in stage 0 but
  // gl_LocalInvocationID.x in stage 5.
  explicit Context(uint32_t stage) {
    // Must be set before the first emit, because translating a constant buffer operand records its
    // use through this pointer.
    ctx.info = &info;
    ctx.stage = stage;
    // One level of indent is two spaces, which is why the expected lines start with two and lines
    // inside a brace block mostly with four.
    ctx.indent = 1;
  }
  // The text one instruction adds.
  std::string emit(uint64_t word) {
    // Taken before the call because the emitter appends to body and does not return the text. The
    // length marks where this instruction's part begins.
    const size_t start = ctx.body.size();
    // The word is decoded again here rather than paired with a known opcode, so a test also fails
    // if the decoder picks another instruction than the one encoded. The second argument is the
    // same for every instruction, so whatever differs between two calls comes from the word or
    // from state kept in the context.
    shaders_emit_instruction(&ctx, 11, word, shaders_decode(word));
    // Gives an empty string when the instruction added nothing, as for a compare whose two
    // destinations are both predicate 7. Earlier text stays in body and is left out.
    return ctx.body.substr(start);
  }
};

// One row of the table: an encoded instruction, the stage to translate it in, and the full text it
// must produce.
struct Golden {
  // Printed only when the row fails. It is the quickest way back to the row, since the word itself
  // is just a 64-bit number.
  const char* what;
  uint64_t word;
  // 0 is vertex, 4 fragment and 5 compute. Most rows use 5, and the system register rows vary it
  // because their result depends on it.
  uint32_t stage;
  // Compared character for character, with indent, spacing and final newline; an empty string
  // means no output. Statement order counts too. IADD32I with flags computes the carry from r1
  // before it writes r3, since with equal source and destination the write would destroy the
  // operand. LOP sets its flags after the write and reads r3 back, but with RZ as destination it
  // has nothing to read and repeats the expression.
  const char* text;
};

// Several rows pin down the operands that stand for no storage. Register 255 reads as zero and a
// write to it disappears, though the block that sets the flags stays. Predicate 7 reads as true
// and is never written, so a compare with pa 7 and pb 2 emits just the inverted result into p2.
// Its negation folds away: "and" with it gives false, while "or" and "xor" leave the bare
// comparison. A constant buffer offset splits into a vec4 index and a component: 20 is 1 * 16 + 4,
// hence d[1].y.
TEST(EmitGolden, EdgeCasesOfEveryFamily) {
  // Many of the longer texts exist because GLSL leaves shifts of 32 or more, and bit fields that
  // run past bit 31, undefined. SHF by 40 takes the upper branch and shifts the other word by 40 -
  // 32 = 8; by 0 it returns the word unchanged, since the general branch would shift by 32. BFE
  // with 0x28 asks for position 40 and length 0: the position is limited to 31 and the zero length
  // yields 0u. F2I clamps to 2147483520.0 because that is the largest float below 2^31.
  const Golden cases[] = {
      {"FADD RZ", encode(MX_FADD_R, {{"rd", 5}, {"ra", 255}, {"rb", 2}}), 5,
         "  r5 = floatBitsToUint((0.0 + uintBitsToFloat(r2)));\n"},
      {"FADD neg abs", encode(MX_FADD_R, {{"rd", 0}, {"ra", 1}, {"rb", 2}, {"neg_a", 1}, {"abs_a", 1}, {"sat", 1}}), 5,
         "  r0 = floatBitsToUint(clamp(((-abs(uintBitsToFloat(r1))) + uintBitsToFloat(r2)),0.0,1.0));\n"},
      {"FMUL fmz scale 1", encode(MX_FMUL_R, {{"rd", 0}, {"ra", 1}, {"rb", 2}, {"fmz", 2}, {"scale", 1}}), 5,
         "  r0 = floatBitsToUint((fmz(uintBitsToFloat(r1), uintBitsToFloat(r2))*0.5));\n"},
      {"FMUL cb", encode(MX_FMUL_C, {{"rd", 0}, {"ra", 1}, {"cb_index", 0}, {"cb_offset", 20}, {"neg_b", 1}}), 5,
         "  r0 = floatBitsToUint((uintBitsToFloat(r1) * (-cb0.d[1].y)));\n"},
      {"FADD cb 20", encode(MX_FADD_C, {{"rd", 0}, {"ra", 1}, {"cb_index", 20}, {"cb_offset", 20}}), 5,
         "  r0 = floatBitsToUint((uintBitsToFloat(r1) + 0.0));\n"},
      {"FADD imm", encode(MX_FADD_I, {{"rd", 0}, {"ra", 1}, {"fimm", 0xBF800000}}), 5,
         "  r0 = floatBitsToUint((uintBitsToFloat(r1) + uintBitsToFloat(0xBF800000u)));\n"},
      {"FSETP 7 7", encode(MX_FSETP_R, {{"pa", 7}, {"pb", 7}, {"ra", 1}, {"rb", 2}, {"cmp", 1}, {"pred", 0}}), 5,
         ""},
      {"FSETP pa 7", encode(MX_FSETP_R, {{"pa", 7}, {"pb", 2}, {"ra", 1}, {"rb", 2}, {"cmp", 5}, {"pred", 0}, {"op", 1}}), 5,
         "  p2 = ((!(uintBitsToFloat(r1) != uintBitsToFloat(r2) && !isnan(uintBitsToFloat(r1)) && !isnan(uintBitsToFloat(r2)))) || p0);\n"},
      {"FSETP both", encode(MX_FSETP_R, {{"pa", 1}, {"pb", 2}, {"ra", 1}, {"rb", 2}, {"cmp", 9}, {"pred", 3}, {"pred_neg", 1}, {"op", 2}}), 5,
         "  { bool t_ = (uintBitsToFloat(r1) < uintBitsToFloat(r2) || isnan(uintBitsToFloat(r1)) || isnan(uintBitsToFloat(r2)));\n"
         "    p1 = (t_ != (!p3));\n"
         "    p2 = ((!t_) != (!p3));\n"
         "  }\n"},
      {"FSETP !true and", encode(MX_FSETP_R, {{"pa", 1}, {"pb", 7}, {"ra", 1}, {"rb", 2}, {"cmp", 2}, {"pred", 7}, {"pred_neg", 1}, {"op", 0}}), 5,
         "  p1 = false;\n"},
      {"FSETP !true or", encode(MX_FSETP_R, {{"pa", 1}, {"pb", 7}, {"ra", 1}, {"rb", 2}, {"cmp", 2}, {"pred", 7}, {"pred_neg", 1}, {"op", 1}}), 5,
         "  p1 = (uintBitsToFloat(r1) == uintBitsToFloat(r2));\n"},
      {"FSETP !true xor", encode(MX_FSETP_R, {{"pa", 1}, {"pb", 7}, {"ra", 1}, {"rb", 2}, {"cmp", 2}, {"pred", 7}, {"pred_neg", 1}, {"op", 2}}), 5,
         "  p1 = (uintBitsToFloat(r1) == uintBitsToFloat(r2));\n"},
      {"FSET bf", encode(MX_FSET_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"cmp", 14}, {"pred", 7}, {"bf", 1}}), 5,
         "  r3 = ((uintBitsToFloat(r1) >= uintBitsToFloat(r2) || isnan(uintBitsToFloat(r1)) || isnan(uintBitsToFloat(r2))) ? floatBitsToUint(1.0) : 0u);\n"},
      {"FSET int", encode(MX_FSET_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"cmp", 7}, {"pred", 7}}), 5,
         "  r3 = ((!isnan(uintBitsToFloat(r1)) && !isnan(uintBitsToFloat(r2))) ? 0xFFFFFFFFu : 0u);\n"},
      {"FMNMX", encode(MX_FMNMX_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"pred", 1}}), 5,
         "  r3 = floatBitsToUint((isnan(uintBitsToFloat(r1)) ? uintBitsToFloat(r2) : isnan(uintBitsToFloat(r2)) ? uintBitsToFloat(r1) : (p1 ? min(uintBitsToFloat(r1), uintBitsToFloat(r2)) : max(uintBitsToFloat(r1), uintBitsToFloat(r2)))));\n"},
      {"FCMP imm", encode(MX_FCMP_I, {{"rd", 3}, {"ra", 1}, {"rc", 2}, {"fimm", 0x3F800000}, {"cmp", 3}}), 5,
         "  r3 = ((uintBitsToFloat(r2) <= 0.0) ? r1 : floatBitsToUint(uintBitsToFloat(0x3F800000u)));\n"},
      {"MUFU 6", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 6}}), 5,
         "  r3 = floatBitsToUint(uintBitsToFloat(r1));\n"},
      {"MUFU 4", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 4}}), 5,
         "  r3 = floatBitsToUint((1.0/uintBitsToFloat(r1)));\n"},
      {"RRO", encode(MX_RRO_I, {{"rd", 3}, {"fimm", 0x40000000}, {"neg_b", 1}}), 5,
         "  r3 = floatBitsToUint((-uintBitsToFloat(0x40000000u)));\n"},
      {"FFMA32I", encode(MX_FFMA32I, {{"rd", 3}, {"ra", 1}, {"imm32", 0x3F800000}, {"fmz", 2}, {"neg_c", 1}, {"sat", 1}}), 5,
         "  r3 = floatBitsToUint(clamp(ffmz(uintBitsToFloat(r1), uintBitsToFloat(0x3F800000u), (-uintBitsToFloat(r3))),0.0,1.0));\n"},
      {"BPT", encode(MX_BPT), 5,
         "  /* untranslated: BPT */\n"},
      {"IADD x cc", encode(MX_IADD_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"x", 1}, {"set_cc", 1}}), 5,
         "  { uint t_ = ((r1 + r2) + (cc_c?1u:0u)); uint c1_; uint s_ = uaddCarry(r1,r2,c1_); uint c2_=0u; s_ = uaddCarry(s_, cc_c?1u:0u, c2_); cc_c = (c1_|c2_)!=0u; cc_z = t_==0u; cc_s = int(t_)<0; t_=s_; r3 = t_; }\n"},
      {"IADD cc rz", encode(MX_IADD_R, {{"rd", 255}, {"ra", 1}, {"rb", 2}, {"set_cc", 1}, {"neg_b", 1}}), 5,
         "  { uint t_ = (r1 + (0u-r2)); uint c1_; uint s_ = uaddCarry(r1,(0u-r2),c1_); uint c2_=0u;  cc_c = (c1_|c2_)!=0u; cc_z = t_==0u; cc_s = int(t_)<0; t_=s_;  }\n"},
      {"IADD32I cc", encode(MX_IADD32I, {{"rd", 3}, {"ra", 1}, {"imm32", 5}, {"set_cc", 1}}), 5,
         "  { uint c1_; uint s_ = uaddCarry(r1,0x5u,c1_); cc_c = c1_!=0u; cc_z = s_==0u; cc_s = int(s_)<0; }\n"
         "  r3 = (r1 + 0x5u);\n"},
      {"IADD32I cc x", encode(MX_IADD32I, {{"rd", 3}, {"ra", 1}, {"imm32", 5}, {"set_cc", 1}, {"x", 1}}), 5,
         "  { uint t_ = ((r1 + 0x5u) + (cc_c?1u:0u)); uint c1_; uint s_ = uaddCarry(r1,0x5u,c1_); uint c2_=0u; s_ = uaddCarry(s_, cc_c?1u:0u, c2_); cc_c = (c1_|c2_)!=0u; cc_z = t_==0u; cc_s = int(t_)<0; t_=s_; r3 = t_; }\n"},
      {"IADD3 parts", encode(MX_IADD3_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"part_a", 2}, {"part_b", 1}, {"part_c", 3}, {"shift", 1}}), 5,
         "  r3 = ((((r1 >> 16) + (r2 & 0xFFFFu)) >> 16) + r4);\n"},
      {"ISCADD cc", encode(MX_ISCADD_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"shift", 4}, {"set_cc", 1}}), 5,
         "  { uint c1_; uint s_ = uaddCarry((r1 << 4u),r2,c1_); cc_c = c1_!=0u; cc_z = s_==0u; cc_s = int(s_)<0; }\n"
         "  r3 = ((r1 << 4u) + r2);\n"},
      {"LOP pred 7", encode(MX_LOP_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"op", 0}, {"pred_out", 7}}), 5,
         "  r3 = (r1 & r2);\n"},
      {"LOP pred 2", encode(MX_LOP_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"op", 1}, {"pred_out", 2}, {"pop", 3}, {"inv_a", 1}}), 5,
         "  { uint t_ = ((~r1) | r2);\n"
         "    r3 = t_;\n"
         "    p2 = (t_ != 0u);\n"
         "  }\n"},
      {"LOP cc", encode(MX_LOP_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"op", 2}, {"pred_out", 7}, {"set_cc", 1}}), 5,
         "  r3 = (r1 ^ r2);\n"
         "  cc_z = (r3) == 0u; cc_s = int(r3) < 0;\n"},
      {"LOP cc rz", encode(MX_LOP_R, {{"rd", 255}, {"ra", 1}, {"rb", 2}, {"op", 0}, {"pred_out", 7}, {"set_cc", 1}}), 5,
         "  cc_z = ((r1 & r2)) == 0u; cc_s = int((r1 & r2)) < 0;\n"},
      {"LOP3 F0", encode(MX_LOP3_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"lut", 0xF0}, {"pred_out", 7}}), 5,
         "  r3 = (0u | (r1 & ~r2 & ~r4) | (r1 & ~r2 & r4) | (r1 & r2 & ~r4) | (r1 & r2 & r4));\n"},
      {"LOP3 FF c", encode(MX_LOP3_C, {{"rd", 3}, {"ra", 1}, {"cb_index", 3}, {"cb_offset", 0xFFFC}, {"rc", 4}, {"lut", 0xFF}}), 5,
         "  r3 = (0u | (~r1 & ~floatBitsToUint(cb3.d[4095].w) & ~r4) | (~r1 & ~floatBitsToUint(cb3.d[4095].w) & r4) | (~r1 & floatBitsToUint(cb3.d[4095].w) & ~r4) | (~r1 & floatBitsToUint(cb3.d[4095].w) & r4) | (r1 & ~floatBitsToUint(cb3.d[4095].w) & ~r4) | (r1 & ~floatBitsToUint(cb3.d[4095].w) & r4) | (r1 & floatBitsToUint(cb3.d[4095].w) & ~r4) | (r1 & floatBitsToUint(cb3.d[4095].w) & r4));\n"},
      {"SHL clamp", encode(MX_SHL_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}}), 5,
         "  r3 = ((r2) >= 32u ? 0u : (r1 << (r2)));\n"},
      {"SHL wrap", encode(MX_SHL_I, {{"rd", 3}, {"ra", 1}, {"imm20", 40}, {"wrap", 1}}), 5,
         "  r3 = (r1 << (0x28u & 31u));\n"},
      {"SHR arith", encode(MX_SHR_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"signed", 1}}), 5,
         "  r3 = uint(int(r1) >> int(min(r2,31u)));\n"},
      {"SHR rev wrap", encode(MX_SHR_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rev", 1}, {"wrap", 1}}), 5,
         "  r3 = (bitfieldReverse(r1) >> (r2 & 31u));\n"},
      {"SHR clamp", encode(MX_SHR_I, {{"rd", 3}, {"ra", 1}, {"imm20", 32}}), 5,
         "  r3 = ((0x20u) >= 32u ? 0u : (r1 >> (0x20u)));\n"},
      {"SHF R 0", encode(MX_SHF_R_I, {{"rd", 3}, {"ra", 1}, {"count", 0}, {"rc", 2}}), 5,
         "  r3 = ((0u & 63u) >= 32u ? (r2 >> ((0u & 63u)-32u)) : ((0u & 63u) == 0u ? r1 : ((r1 >> (0u & 63u)) | (r2 << (32u-(0u & 63u))))));\n"},
      {"SHF R 40", encode(MX_SHF_R_I, {{"rd", 3}, {"ra", 1}, {"count", 40}, {"rc", 2}}), 5,
         "  r3 = ((40u & 63u) >= 32u ? (r2 >> ((40u & 63u)-32u)) : ((40u & 63u) == 0u ? r1 : ((r1 >> (40u & 63u)) | (r2 << (32u-(40u & 63u))))));\n"},
      {"SHF L reg", encode(MX_SHF_L_R, {{"rd", 3}, {"ra", 1}, {"rb", 4}, {"rc", 2}}), 5,
         "  r3 = ((r4 & 63u) >= 32u ? (r1 << ((r4 & 63u)-32u)) : ((r4 & 63u) == 0u ? r2 : ((r2 << (r4 & 63u)) | (r1 >> (32u-(r4 & 63u))))));\n"},
      {"BFE 0 40", encode(MX_BFE_I, {{"rd", 3}, {"ra", 1}, {"imm20", 40}}), 5,
         "  r3 = ((int((0x28u >> 8) & 255u))==0 ? 0u : bitfieldExtract(r1, min(int(0x28u & 255u),31), min(int((0x28u >> 8) & 255u),32-min(int(0x28u & 255u),31))));\n"},
      {"BFE signed", encode(MX_BFE_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"signed", 1}, {"rev", 1}}), 5,
         "  r3 = uint((int((r2 >> 8) & 255u))==0 ? 0 : bitfieldExtract(int(bitfieldReverse(r1)), min(int(r2 & 255u),31), min(int((r2 >> 8) & 255u),32-min(int(r2 & 255u),31))));\n"},
      {"BFI", encode(MX_BFI_RC, {{"rd", 3}, {"ra", 1}, {"rc", 2}, {"cb_index", 1}, {"cb_offset", 8}}), 5,
         "  r3 = bitfieldInsert(floatBitsToUint(cb1.d[0].z), r1, min(int(r2 & 255u),31), min(int((r2 >> 8) & 255u),32-min(int(r2 & 255u),31)));\n"},
      {"FLO sh", encode(MX_FLO_R, {{"rd", 3}, {"rb", 1}, {"sh", 1}}), 5,
         "  r3 = (findMSB(r1) < 0 ? 0xFFFFFFFFu : uint(31 - findMSB(r1)));\n"},
      {"FLO signed inv", encode(MX_FLO_R, {{"rd", 3}, {"rb", 1}, {"signed", 1}, {"inv", 1}}), 5,
         "  r3 = uint(findMSB(int((~r1))));\n"},
      {"POPC", encode(MX_POPC_C, {{"rd", 3}, {"cb_index", 2}, {"cb_offset", 4}, {"inv", 1}}), 5,
         "  r3 = uint(bitCount((~floatBitsToUint(cb2.d[0].y))));\n"},
      {"PRMT", encode(MX_PRMT_I, {{"rd", 3}, {"ra", 1}, {"imm20", 0x3210}, {"rc", 2}}), 5,
         "  { uint s_ = 0x3210u; uint a_ = r1, c_ = r2; uint o_ = 0u;\n"
         "    for(int i=0;i<4;i++){ uint sel=(s_>>(i*4))&15u; uint src=(sel&4u)!=0u? c_ : a_; uint by=(src>>((sel&3u)*8u))&255u; if((sel&8u)!=0u) by=(by&128u)!=0u?255u:0u; o_ |= by<<(i*8); }\n"
         "    r3 = o_;\n"
         "  }\n"},
      {"XMAD mode 4", encode(MX_XMAD_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"mode", 4}}), 5,
         "  r3 = ((bitfieldExtract(r1,0,16) * bitfieldExtract(r2,0,16)) + ((r2 << 16) + r4));\n"},
      {"XMAD psl mrg cc", encode(MX_XMAD_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"mode", 2}, {"psl", 1}, {"mrg", 1}, {"a_signed", 1}, {"a_hi", 1}, {"b_hi", 1}, {"set_cc", 1}}), 5,
         "  { uint t_=(((((uint(bitfieldExtract(int(r1),16,16)) * bitfieldExtract(r2,16,16)) << 16) + (r4 >> 16)) & 0xFFFFu) | (r2 << 16)); cc_z = t_==0u; cc_s = int(t_)<0; uint k_; uaddCarry(((uint(bitfieldExtract(int(r1),16,16)) * bitfieldExtract(r2,16,16)) << 16),(r4 >> 16),k_); cc_c = k_!=0u; }\n"
         "  r3 = (((((uint(bitfieldExtract(int(r1),16,16)) * bitfieldExtract(r2,16,16)) << 16) + (r4 >> 16)) & 0xFFFFu) | (r2 << 16));\n"},
      {"XMAD imm", encode(MX_XMAD_I, {{"rd", 3}, {"ra", 1}, {"imm16", 0x1234}, {"rc", 4}, {"mode", 1}}), 5,
         "  r3 = ((bitfieldExtract(r1,0,16) * bitfieldExtract(4660u,0,16)) + (r4 & 0xFFFFu));\n"},
      {"IMUL hi s", encode(MX_IMUL_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"hi", 1}, {"signed", 1}}), 5,
         "  { int h_, l_; imulExtended(int(r1),int(r2),h_,l_); r3 = uint(h_); }\n"},
      {"IMUL hi u rz", encode(MX_IMUL_R, {{"rd", 255}, {"ra", 1}, {"rb", 2}, {"hi", 1}}), 5,
         "  { uint h_, l_; umulExtended(r1,r2,h_,l_);  }\n"},
      {"IMAD hi", encode(MX_IMAD_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"hi", 1}, {"b_signed", 1}}), 5,
         "  { int h_, l_; imulExtended(int(r1),int(r2),h_,l_); r3 = uint(h_) + r4; }\n"},
      {"IMAD hi rz", encode(MX_IMAD_R, {{"rd", 255}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"hi", 1}}), 5,
         ""},
      {"IMAD32I", encode(MX_IMAD32I, {{"rd", 3}, {"ra", 1}, {"imm32", 7}}), 5,
         "  r3 = (r1 * 0x7u + r3);\n"},
      {"LEA HI 0", encode(MX_LEA_HI_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 0x64}, {"shift", 0}}), 5,
         "  r3 = (r100 + r2);\n"},
      {"LEA HI 3", encode(MX_LEA_HI_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"shift", 3}}), 5,
         "  r3 = ((r1 >> (32u-3u)) | (r4 << 3u)) + r2;\n"},
      {"LEA lo pred", encode(MX_LEA_I, {{"rd", 3}, {"ra", 1}, {"imm20", 16}, {"shift", 2}, {"neg_a", 1}, {"pred_out", 4}}), 5,
         "  r3 = (((0u-r1) << 2u) + 0x10u);\n"
         "  p4 = false;\n"},
      {"LEA HI C", encode(MX_LEA_HI_C, {{"rd", 3}, {"ra", 1}, {"cb_index", 1}, {"cb_offset", 0}, {"rc", 4}}), 5,
         "  /* untranslated: LEA */\n"},
      {"P2R shift 1", encode(MX_P2R_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"byte", 1}}), 5,
         "  r3 = ((r1 & ~(r2 << 8u)) | (((0u | (p0 ? 1u : 0u) | (p1 ? 2u : 0u) | (p2 ? 4u : 0u) | (p3 ? 8u : 0u) | (p4 ? 16u : 0u) | (p5 ? 32u : 0u) | (p6 ? 64u : 0u)) & r2) << 8u));\n"},
      {"R2P", encode(MX_R2P_I, {{"ra", 1}, {"imm20", 0x41}, {"byte", 2}}), 5,
         "  { uint v_ = r1 >> 16u; uint m_ = 0x41u;\n"
         "    if((m_ & 1u) != 0u) p0 = (v_ & 1u) != 0u;\n"
         "    if((m_ & 2u) != 0u) p1 = (v_ & 2u) != 0u;\n"
         "    if((m_ & 4u) != 0u) p2 = (v_ & 4u) != 0u;\n"
         "    if((m_ & 8u) != 0u) p3 = (v_ & 8u) != 0u;\n"
         "    if((m_ & 16u) != 0u) p4 = (v_ & 16u) != 0u;\n"
         "    if((m_ & 32u) != 0u) p5 = (v_ & 32u) != 0u;\n"
         "    if((m_ & 64u) != 0u) p6 = (v_ & 64u) != 0u;\n"
         "  }\n"},
      {"CSETP 0", encode(MX_CSETP, {{"pa", 1}, {"pb", 2}, {"cc", 0}, {"op", 0}, {"pred", 3}}), 5,
         "  p1 = (true && p3);\n"
         "  p2 = ((!true) && p3);\n"},
      {"CSETP 5", encode(MX_CSETP, {{"pa", 1}, {"pb", 7}, {"cc", 5}, {"op", 1}, {"pred", 7}}), 5,
         "  p1 = true;\n"},
      {"PSETP", encode(MX_PSETP, {{"pa", 1}, {"pb", 2}, {"psrc_a", 3}, {"psrc_a_neg", 1}, {"psrc_b", 7}, {"bop", 0}, {"op", 1}, {"pred", 4}}), 5,
         "  { bool t_ = (!p3);\n"
         "    p1 = (t_ || p4);\n"
         "    p2 = ((!t_) || p4);\n"
         "  }\n"},
      {"S2R 33 vertex", encode(MX_S2R, {{"rd", 3}, {"sr", 33}}), 0,
         "  r3 = 0u;\n"},
      {"S2R 33 compute", encode(MX_S2R, {{"rd", 3}, {"sr", 33}}), 5,
         "  r3 = gl_LocalInvocationID.x;\n"},
      {"S2R 29 fragment", encode(MX_S2R, {{"rd", 3}, {"sr", 29}}), 4,
         "  r3 = 0u;\n"},
      {"S2R 32 compute", encode(MX_S2R, {{"rd", 3}, {"sr", 32}}), 5,
         "  r3 = (gl_LocalInvocationID.x | (gl_LocalInvocationID.y<<16) | (gl_LocalInvocationID.z<<26));\n"},
      {"S2R 80", encode(MX_S2R, {{"rd", 3}, {"sr", 80}}), 5,
         "  r3 = uint(0);\n"},
      {"CS2R 254", encode(MX_CS2R, {{"rd", 254}}), 5,
         "  r254 = 0u;\n"},
      {"VMNMX mixed", encode(MX_VMNMX, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"rc", 4}, {"b_reg", 1}, {"a_signed", 1}, {"a_size", 3}, {"a_sel", 2}, {"b_size", 3}, {"b_sel", 2}, {"op2", 7}}), 5,
         "  r3 = uint(min(uint(int(r1)),uint(uint(r2))));\n"},
      {"VMNMX imm", encode(MX_VMNMX, {{"rd", 3}, {"ra", 1}, {"rc", 4}, {"imm16", 9}, {"a_size", 0}, {"a_sel", 1}, {"max", 1}, {"op2", 5}, {"b_signed", 1}}), 5,
         "  r3 = uint(min(int(uint(max(int(uint(bitfieldExtract(uint(r1),8,8))),int(int(bitfieldExtract(int(9u),0,16)))))),int(r4)));\n"},
      {"F2F no round", encode(MX_F2F_R, {{"rd", 3}, {"rb", 1}, {"dst_size", 2}, {"src_size", 2}}), 5,
         "  r3 = floatBitsToUint(uintBitsToFloat(r1));\n"},
      {"F2F rint", encode(MX_F2F_R, {{"rd", 3}, {"rb", 1}, {"dst_size", 2}, {"src_size", 2}, {"rint", 1}}), 5,
         "  r3 = floatBitsToUint(roundEven(uintBitsToFloat(r1)));\n"},
      {"F2F half hi", encode(MX_F2F_R, {{"rd", 3}, {"rb", 1}, {"dst_size", 1}, {"src_size", 1}, {"hi", 1}, {"round", 2}}), 5,
         "  r3 = packHalf2x16(vec2(unpackHalf2x16(r1).y,0.0));\n"},
      {"F2I abs", encode(MX_F2I_R, {{"rd", 3}, {"rb", 1}, {"src_size", 2}, {"abs", 1}, {"signed", 1}}), 5,
         "  r3 = (isnan(roundEven(abs(uintBitsToFloat(r1)))) ? 0u : roundEven(abs(uintBitsToFloat(r1))) >= 2147483648.0 ? 0x7FFFFFFFu : uint(int(clamp(roundEven(abs(uintBitsToFloat(r1))),-2147483648.0,2147483520.0))));\n"},
      {"F2I neg", encode(MX_F2I_R, {{"rd", 3}, {"rb", 1}, {"src_size", 2}, {"neg", 1}, {"round", 3}}), 5,
         "  r3 = (isnan(trunc((-uintBitsToFloat(r1)))) ? 0u : trunc((-uintBitsToFloat(r1))) >= 4294967296.0 ? 0xFFFFFFFFu : uint(clamp(trunc((-uintBitsToFloat(r1))),0.0,4294967040.0)));\n"},
      {"I2F", encode(MX_I2F_R, {{"rd", 3}, {"rb", 1}, {"src_size", 0}, {"sel", 3}, {"src_signed", 1}, {"dst_size", 1}}), 5,
         "  r3 = packHalf2x16(vec2(float(bitfieldExtract(int(r1),24,8)),0.0));\n"},
      {"I2I s16 sel2 u8", encode(MX_I2I_R, {{"rd", 3}, {"rb", 1}, {"src_size", 1}, {"sel", 2}, {"src_signed", 1}, {"dst_size", 0}}), 5,
         "  r3 = uint((bitfieldExtract(int(r1),16,16) & 255));\n"},
      {"I2I sat u32", encode(MX_I2I_R, {{"rd", 3}, {"rb", 1}, {"src_size", 2}, {"dst_size", 1}, {"sat", 1}, {"dst_signed", 1}}), 5,
         "  r3 = uint(clamp(int(min(r1,2147483647u)),-32768,32767));\n"},
      {"HADD2 mode 2", encode(MX_HADD2_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"omode", 2}, {"a_swz", 2}, {"neg_b", 1}, {"abs_a", 1}}), 5,
         "  {\n"
         "  vec2 ha=unpackHalf2x16(r1).xx;\n"
         "  ha=abs(ha);\n"
         "  vec2 hb=unpackHalf2x16(r2);\n"
         "  hb=-hb;\n"
         "  vec2 hr=ha+hb;\n"
         "  r3 = ((r3 & 0xFFFF0000u) | (packHalf2x16(hr) & 0xFFFFu));\n"
         "  }\n"},
      {"HADD2_32I", encode(MX_HADD2_32I, {{"rd", 3}, {"ra", 1}, {"imm32", 0x3C003C00}, {"sat", 1}}), 5,
         "  {\n"
         "  vec2 ha=unpackHalf2x16(r1);\n"
         "  vec2 hb=unpackHalf2x16(0x3C003C00u);\n"
         "  vec2 hr=ha+hb;\n"
         "  hr=clamp(hr,0.0,1.0);\n"
         "  r3 = packHalf2x16(hr);\n"
         "  }\n"},
      {"HADD2 imm", encode(MX_HADD2_I, {{"rd", 3}, {"ra", 1}, {"himm", 0xC0003C00}}), 5,
         "  {\n"
         "  vec2 ha=unpackHalf2x16(r1);\n"
         "  vec2 hb=unpackHalf2x16(0xC0003C00u);\n"
         "  vec2 hr=ha+hb;\n"
         "  r3 = packHalf2x16(hr);\n"
         "  }\n"},
      {"HFMA2_32I", encode(MX_HFMA2_32I, {{"rd", 3}, {"ra", 1}, {"imm32", 0x3C003C00}, {"neg_c", 1}}), 5,
         "  {\n"
         "  vec2 ha=unpackHalf2x16(r1);\n"
         "  vec2 hb=unpackHalf2x16(0x3C003C00u);\n"
         "  vec2 hc=unpackHalf2x16(r3);\n"
         "  hc=-hc;\n"
         "  vec2 hr=ha*hb+hc;\n"
         "  r3 = packHalf2x16(hr);\n"
         "  }\n"},
      {"HSETP2 no join", encode(MX_HSETP2_R, {{"pa", 1}, {"pb", 2}, {"ra", 1}, {"rb", 2}, {"cmp", 1}, {"join", 0}, {"pred", 7}, {"b_swz", 1}}), 5,
         "  {\n"
         "  vec2 ha=unpackHalf2x16(r1);\n"
         "  vec2 hb=vec2(uintBitsToFloat(r2));\n"
         "  p1 = (ha.x < hb.x);\n"
         "  p2 = (ha.y < hb.y);\n"
         "  }\n"},
      {"HSETP2 join", encode(MX_HSETP2_C, {{"pa", 1}, {"pb", 2}, {"ra", 1}, {"cb_index", 1}, {"cb_offset", 0}, {"cmp", 2}, {"join", 1}, {"pred", 3}}), 5,
         "  {\n"
         "  vec2 ha=unpackHalf2x16(r1);\n"
         "  vec2 hb=vec2(uintBitsToFloat(floatBitsToUint(cb1.d[0].x)));\n"
         "  { bool t_ = ((ha.x == hb.x) && (ha.y == hb.y));\n"
         "    p1 = (t_ && p3);\n"
         "    p2 = ((!t_) && p3);\n"
         "  }\n"
         "  }\n"},
  };
  // Rows don't depend on each other, so they can be added, removed or reordered freely.
  for (const Golden& g : cases) {
    // A fresh context for each row, so no tag, mark or recorded buffer from one instruction can
    // alter the text of the next.
    auto c = std::make_unique<Context>(g.stage);
    // A mismatch is reported and the loop goes on, so one run lists every row that a change to the
    // translator has touched.
    EXPECT_EQ(c->emit(g.word), g.text) << g.what;
  }
}

// Checks the shape of the longest LOP3 text by counting, apart from the exact comparison in the
// table. With all eight table bits set nothing may be dropped, and the constant buffer operand is
// spelled out in each term, which makes the line as long as it gets for these operands.
TEST(EmitGolden, TruthTableOfAllOnesIsOneLineOfEveryMinterm) {
  // Past the 383 characters a fixed-size operand string would hold.
  auto c = std::make_unique<Context>(5);
  // Offset 0xFFFC is 4095 * 16 + 12, the last word of a 64 KiB buffer. It gives the widest index,
  // d[4095].w, and also tests the upper end of the size record.
  const std::string t = c->emit(encode(MX_LOP3_C, {{"rd", 3}, {"ra", 1}, {"cb_index", 3}, {"cb_offset", 0xFFFC},
                                                    {"rc", 4}, {"lut", 0xFF}}));
  // The full line has 385 characters: 10 up to and including "0u", eight terms of 45 each, 12
  // tildes (each of the three operands is inverted in four terms) and 3 for the closing ");" and
  // newline.
  EXPECT_GT(t.size(), 380u);
  // Exactly one newline shows that the expression was neither broken over several lines nor cut
  // off before its end.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1);
  // Counts the terms of the expression, one for each combination of the three input bits.
  size_t minterms = 0;
  // The expression starts with a plain 0u, so even the first term has the separator in front and
  // one match means one term. Inside a term the operands are joined by " & ", which cannot match.
  // Starting again at at + 1 steps off the match just found; without it the loop would never end.
  for (size_t at = t.find(" | ("); at != std::string::npos; at = t.find(" | (", at + 1)) minterms++;
  // Three inputs give 2^3 = 8 combinations, and a table of 0xFF selects them all. A table of 0xF0
  // would give four, those with Ra not inverted.
  EXPECT_EQ(minterms, 8u);
  // The operand appears eight times in the text, yet the size records only how far the read
  // reaches: 0xFFFC + 4 = 0x10000 bytes. That is already a multiple of 16, so rounding adds
  // nothing.
  EXPECT_EQ(c->info.used_sizes[3], 0x10000u);
}

// Looks at what translating leaves in the shader info and ignores the text. Both reads go through
// one context, so the second assertion on the mask also shows that bits are added to it and not
// replaced.
TEST(EmitGolden, ConstantBufferOperandsRecordTheirUse) {
  auto c = std::make_unique<Context>(5);
  c->emit(encode(MX_FADD_C, {{"rd", 0}, {"ra", 1}, {"cb_index", 0}, {"cb_offset", 20}}));
  // Bit n of the mask stands for buffer n, so a read of buffer 0 sets bit 0.
  EXPECT_EQ(c->info.used_cbufs, 1u);
  // The read covers bytes 20 to 23 and so ends at 24, which is rounded up to whole 16-byte vec4s:
  // 32.
  EXPECT_EQ(c->info.used_sizes[0], 32u);
  // Past the 18 buffers a stage declares: the mask bit, no size, a zero.
  c->emit(encode(MX_MOV_C, {{"rd", 0}, {"cb_index", 20}, {"cb_offset", 0x100}}));
  // The shift binds tighter than the or, so this is bit 0 from the earlier FADD together with bit
  // 20 from the MOV.
  EXPECT_EQ(c->info.used_cbufs, 1u | 1u << 20);
  // A size recorded for the second read would be at least 0x104, well over 32. The bound on every
  // entry therefore catches it in whichever slot it lands, and buffer 0 keeps its 32.
  for (uint32_t s : c->info.used_sizes) EXPECT_LE(s, 32u);
}

// Tag after each instruction of a sequence: 1 is global slot 0, whose
// descriptor is at c[0][0x110]; c[0][0x120] is slot 1.
TEST(EmitGolden, RegisterTagsThroughMovesAndAddressArithmetic) {
  // The order of the rows matters, since later ones read the tags that earlier ones left. r1 holds
  // 1, r9 holds 2, and r2 is cleared back to 0 so that it can act as the untagged operand. Where a
  // rule is "leaves it", the old tag differs from the source's: the shift reads r2 with 0 and r14
  // must still hold 2. Inserting or moving a row can change what the rows after it prove.
  struct Step {
    const char* what;
    // Emitted for its effect on the tags; the text it produces is not checked.
    uint64_t word;
    // The register to look up afterwards. It repeats the rd given in the word, and the two must be
    // kept equal by hand.
    uint32_t reg;
    // Slot number plus one, which leaves 0 free to mean no known descriptor.
    uint8_t tag;
  } steps[] = {
      {"MOV from a descriptor", encode(MX_MOV_C, {{"rd", 1}, {"cb_index", 0}, {"cb_offset", 0x110}}), 1, 1},
      {"MOV from another", encode(MX_MOV_C, {{"rd", 9}, {"cb_index", 0}, {"cb_offset", 0x120}}), 9, 2},
      {"MOV from a buffer past 0", encode(MX_MOV_C, {{"rd", 10}, {"cb_index", 1}, {"cb_offset", 0x110}}), 10, 0},
      {"MOV register", encode(MX_MOV_R, {{"rd", 2}, {"rb", 1}}), 2, 1},
      {"MOV immediate clears", encode(MX_MOV_I, {{"rd", 2}, {"imm20", 4}}), 2, 0},
      {"MOV32I keeps", encode(MX_MOV32I, {{"rd", 1}, {"imm32", 4}}), 1, 1},
      {"IADD takes Ra's", encode(MX_IADD_R, {{"rd", 3}, {"ra", 1}, {"rb", 2}}), 3, 1},
      {"IADD then Rb's", encode(MX_IADD_R, {{"rd", 4}, {"ra", 2}, {"rb", 9}}), 4, 2},
      {"IADD buffer first", encode(MX_IADD_C, {{"rd", 5}, {"ra", 1}, {"cb_index", 0}, {"cb_offset", 0x120}}), 5, 2},
      {"IADD immediate", encode(MX_IADD_I, {{"rd", 6}, {"ra", 9}, {"imm20", 8}}), 6, 2},
      {"ISCADD takes Rb's", encode(MX_ISCADD_R, {{"rd", 7}, {"ra", 1}, {"rb", 9}, {"shift", 2}}), 7, 2},
      {"ISCADD immediate clears", encode(MX_ISCADD_I, {{"rd", 7}, {"ra", 1}, {"imm20", 8}}), 7, 0},
      {"IADD32I carries Ra", encode(MX_IADD32I, {{"rd", 8}, {"ra", 1}, {"imm32", 8}}), 8, 1},
      {"IADD3 carries Rc", encode(MX_IADD3_I, {{"rd", 11}, {"ra", 2}, {"imm20", 8}, {"rc", 9}}), 11, 2},
      {"LOP carries Rb in the register form", encode(MX_LOP_R, {{"rd", 12}, {"ra", 2}, {"rb", 9}}), 12, 2},
      {"LOP immediate carries Ra only", encode(MX_LOP_I, {{"rd", 12}, {"ra", 2}, {"imm20", 8}}), 12, 0},
      {"XMAD carries Rc", encode(MX_XMAD_CR, {{"rd", 13}, {"ra", 2}, {"cb_index", 1}, {"cb_offset", 0}, {"rc", 1}}), 13, 1},
      {"LEA carries Rb", encode(MX_LEA_R, {{"rd", 14}, {"ra", 2}, {"rb", 9}}), 14, 2},
      {"a shift leaves it", encode(MX_SHL_I, {{"rd", 14}, {"ra", 2}, {"imm20", 1}}), 14, 2},
      {"into RZ nothing", encode(MX_IADD_R, {{"rd", 255}, {"ra", 1}, {"rb", 2}}), 255, 0},
  };
  // Built once outside the loop, because the tags must survive from one step to the next.
  auto c = std::make_unique<Context>(5);
  for (const Step& s : steps) {
    // The returned text is dropped; only the tag update matters here.
    c->emit(s.word);
    // Read right after the step, since several registers are written again later: r7 holds 2 after
    // the register ISCADD and 0 after the immediate one. A wrong tag doesn't stop the loop, so a
    // single broken rule can also fail later steps that read that register; the first failure is
    // the one to look at.
    EXPECT_EQ(c->ctx.reg_tags[s.reg], s.tag) << s.what;
  }
}

// Only the plain reciprocal of a register marked 1 gives its destination mark 2. A negated,
// absolute or saturated form no longer yields the exact reciprocal, and a guarded write may not
// take place at all, so all of these must leave 0.
TEST(EmitGolden, ReciprocalOfWMarksItsDestination) {
  // Each row differs from the plain reciprocal in one respect, so a failure points at the
  // condition that was missed.
  struct Case {
    const char* what;
    uint64_t word;
    // What r3 must hold afterwards: 2 when the reciprocal is recognised, 0 when it isn't. The
    // starting value 1 is never an expected result.
    uint8_t mark;
  } cases[] = {
      {"plain reciprocal", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 4}}), 2},
      {"negated", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 4}, {"neg_a", 1}}), 0},
      {"absolute", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 4}, {"abs_a", 1}}), 0},
      {"saturated", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 4}, {"sat", 1}}), 0},
      {"another function", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 5}}), 0},
      {"of a register without the mark", encode(MX_MUFU, {{"rd", 3}, {"ra", 2}, {"func", 4}}), 0},
      {"guarded", encode(MX_MUFU, {{"rd", 3}, {"ra", 1}, {"func", 4}, {"guard", 0}}), 0},
  };
  for (const Case& k : cases) {
    // Stage 4, fragment, unlike the other tests, which run mostly in stage 5. The context is new
    // for each row because the instruction changes the marks.
    auto c = std::make_unique<Context>(4);
    // Gives r1 the mark the reciprocal looks for. The row that reads r2 relies on that register
    // having been left without it.
    c->ctx.interp_marks[1] = 1;
    // Set to 1 on purpose, as it is neither 0 nor 2: a translator that forgot to touch the
    // destination's mark would fail every row, where a start of 0 would let the negative rows
    // pass.
    c->ctx.interp_marks[3] = 1;  // any mark the destination had goes with the write
    c->emit(k.word);
    // Index 3 is the rd of every row above, so a row with another destination would need its own
    // field for it.
    EXPECT_EQ(c->ctx.interp_marks[3], k.mark) << k.what;
  }
}

}  // namespace
