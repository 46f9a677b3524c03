// Test-side Maxwell assembler: the forms' fixed bits and field positions.
#include "support/maxwell_asm.h"

#include <cstring>
#include <map>
#include <stdexcept>

namespace mxasm {
namespace {

// Opcode patterns over bits 63..48 by id, kept apart from the decoder's.
const char* const kPatterns[250] = {
    "0101110001011---", "0100110001011---", "0011100-01011---", "000010----------", "0101110001101---",  // 1-5
    "0100110001101---", "0011100-01101---", "00011110--------", "010110011-------", "010100011-------",  // 6-10
    "010010011-------", "0011001-1-------", "000011----------", "0101110001100---", "0100110001100---",  // 11-15
    "0011100-01100---", "010110111011----", "010010111011----", "0011011-1011----", "01011000--------",  // 16-20
    "01001000--------", "0011000---------", "010110111010----", "010100111010----", "010010111010----",  // 21-25
    "0011011-1010----", "0101000010000---", "0101110010010---", "0100110010010---", "0011100-10010---",  // 26-30
    "0101110010101---", "0100110010101---", "0011100-10101---", "0101110010110---", "0100110010110---",  // 31-35
    "0011100-10110---", "0101110010111---", "0100110010111---", "0011100-10111---", "0101110011100---",  // 36-40
    "0100110011100---", "0011100-11100---", "0101110010011---", "0100110010011---", "0011100-10011---",  // 41-45
    "000000010000----", "0101110000010---", "0100110000010---", "0011100-00010---", "0001110---------",  // 46-50
    "010111001100----", "010011001100----", "0011100-1100----", "0101110000011---", "0100110000011---",  // 51-55
    "0011100-00011---", "000101----------", "0101110000100---", "0100110000100---", "0011100-00100---",  // 56-60
    "010110110110----", "010010110110----", "0011011-0110----", "010110110101----", "010010110101----",  // 61-65
    "0011011-0101----", "010110110100----", "010100110100----", "010010110100----", "0011011-0100----",  // 66-70
    "0101110001000---", "0100110001000---", "0011100-01000---", "000001----------", "0101101111100---",  // 71-75
    "0000001---------", "001111----------", "0101110001001---", "0100110001001---", "0011100-01001---",  // 76-80
    "0101110000101---", "0100110000101---", "0011100-00101---", "0101101111111---", "0011011-11111---",  // 81-85
    "0101110011111---", "0011100-11111---", "0101110000000---", "0100110000000---", "0011100-00000---",  // 86-90
    "0101101111110---", "0101001111110---", "0100101111110---", "0011011-11110---", "0101110010100---",  // 91-95
    "0100110010100---", "0011100-10100---", "0101110000001---", "0100110000001---", "0011100-00001---",  // 96-100
    "0101110000110---", "0100110000110---", "0011100-00110---", "010110111100----", "010100111100----",  // 101-105
    "010010111100----", "0011011-1100----", "010110110-------", "010100010-------", "0100111---------",  // 106-110
    "0011011-00------", "0101110000111---", "0100110000111---", "0011100-00111---", "00011111--------",  // 111-115
    "010110100-------", "010100100-------", "010010100-------", "0011010-0-------", "100000----------",  // 116-120
    "0101101111011---", "000110----------", "0101101111010---", "010010111101----", "0011011-11010---",  // 121-125
    "0101000010010---", "0101000010001---", "0101110011101---", "0100110011101---", "0011100011101---",  // 126-130
    "0101110011110---", "0100110011110---", "0011100-11110---", "0101000010011---", "0101000010100---",  // 131-135
    "1111000011001---", "0101000011001---", "11100000--------", "1110111111011---", "1110111111110---",  // 136-140
    "1111101111100---", "1110101111100---", "1111011011100---", "1110111110010---", "1110111011010---",  // 141-145
    "1110111011011---", "1110111101001---", "1110111101011---", "1110111101000---", "1110111101010---",  // 146-150
    "100-------------", "101-------------", "11101101--------", "11101100--------", "1110101111111---",  // 151-155
    "11101110111-----", "11101110--------", "11000-----------", "1101111010------", "1101-00---------",  // 156-160
    "11011100--------", "1101-01---------", "110010----------", "11011111-0------", "1101111101001---",  // 161-165
    "1101111101010---", "1101111101011---", "1101111101100---", "1101111000------", "11101011000-----",  // 166-170
    "11101011001-----", "11101011010-----", "111000100100----", "111000100101----", "111000101001----",  // 171-175
    "1111000011111---", "111000101010----", "111000110100----", "111000101011----", "111000110101----",  // 176-180
    "111000110000----", "111000110011----", "111000100001----", "111000100110----", "111000110010----",  // 181-185
    "111000100111----", "111000100011----", "0101000010110---", "1111000010101---", "1110111110011---",  // 186-190
    "1111000011110---", "0101000011011---", "0101000011100---", "1110111100010---", "0101000011111---",  // 191-195
    "0101110010001---", "0100110010001---", "0011100-10001---", "0101110100010---", "0111101-1-------",  // 196-200
    "0111101-0-------", "0010110---------", "0101110100001---", "0111100-1-------", "0111100-0-------",  // 201-205
    "0010101---------", "0101110100000---", "01100---1-------", "01110---1-------", "01110---0-------",  // 206-210
    "0010100---------", "0101110100100---", "0111111-1-------", "0111111-0-------", "0101110100011---",  // 211-215
    "0111110-1-------", "0111110-0-------", "0101110001110---", "0100110001110---", "0011100-01110---",  // 216-220
    "0101110010000---", "0100110010000---", "0011100-10000---", "010110110111----", "010100110111----",  // 221-225
    "010010110111----", "0011011-0111----", "010110111000----", "010010111000----", "0011011-1000----",  // 226-230
    "0101110001010---", "0100110001010---", "0011100-01010---", "0011101---------", "01011111--------",  // 231-235
    "0101000011110---", "001000----------", "111000111001----", "11101111011-----", "11101111100-----",  // 236-240
    "111000111010----", "1110111111010---", "1110111110100---", "1110111111101---", "1101111101000---",  // 241-245
    "1111000010111---", "1111000011000---", "0101000011010---", "111000101110----", "111000101100----",  // 246-250
};

// Says how a caller's value becomes instruction bits. place, mask_of and all_ones each switch on
// it, so a new kind needs a case in place and all_ones, and one in mask_of too unless its bits are
// simply width bits from lo.
enum Kind : uint8_t {
  kPlain,    // unsigned
  kSigned,   // two's complement within the width
  kScale4,   // a byte value, multiple of 4, stored divided by 4
  kSScale4,  // the same, signed
  kImm20,    // sign-extended 20-bit: bits 0-18 in 20-38, bit 19 in 56
  kFimm,     // float pattern: bits 12-30 in 20-38, bit 31 in 56
  kHimm,     // two halves: bits 6-14 in 20-28 / 30-38, bit 15 in 29 / 56
};

// One named bit range of an instruction. For kImm20, kFimm and kHimm the bits are split, so lo and
// width are only nominal there and mask_of returns a constant mask instead.
struct FieldDef {
  const char* name;
  // Lowest bit of the field in the 64-bit word.
  uint8_t lo;
  uint8_t width = 1;
  Kind kind = kPlain;
  // Two fields with the same non-empty group but a different choice are alternatives that may
  // reuse the same bits. Only check_table and fields_of read this; encoding does not stop a caller
  // from giving both, except where their shared bits disagree.
  const char* group = "";
  const char* choice = "";
};

using Fields = std::vector<FieldDef>;

// Shorthand for a plain unsigned field; with no width it is a one-bit flag.
constexpr FieldDef F(const char* name, uint8_t lo, uint8_t width = 1) { return {name, lo, width}; }

// Register numbers are one byte each. The names stand for bit positions, not operand roles: in
// some forms the register at "rc" holds the second source, see family4.
constexpr FieldDef RD{"rd", 0, 8}, RA{"ra", 8, 8}, RB{"rb", 20, 8}, RC{"rc", 39, 8};
// Both lie inside the byte that rd uses, so a form lists either rd or this pair.
constexpr FieldDef PA{"pa", 3, 3}, PB{"pb", 0, 3};
constexpr FieldDef PRED{"pred", 39, 3}, PRED_NEG{"pred_neg", 42, 1};
// The offset is given in bytes and stored in words: 0x10 is stored as 4, and the largest value is
// 16383 * 4 = 65532. Together the two fields fill bits 20-38, so constant-buffer forms must keep
// their modifiers out of that range.
constexpr FieldDef CB_OFFSET{"cb_offset", 20, 14, kScale4}, CB_INDEX{"cb_index", 34, 5};
constexpr FieldDef IMM20{"imm20", 20, 20, kImm20}, FIMM{"fimm", 20, 20, kFimm};
constexpr FieldDef HIMM{"himm", 20, 20, kHimm}, IMM32{"imm32", 20, 32};
// Named "offset" because emit_branch, emit_branch_to and words() add the displacement under that
// name. The plain memory forms reuse it for their address offset.
constexpr FieldDef BRANCH{"offset", 20, 24, kSigned};

// Joins field lists in order. Names should stay unique within one form, because the lookup in
// encode_list stops at the first match.
Fields cat(std::initializer_list<Fields> parts) {
  Fields out;
  for (const Fields& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}


Fields cb() { return {CB_OFFSET, CB_INDEX}; }

// Second operand of a register / constant-buffer / immediate family.
Fields operand_b(int form, bool is_float) {
  // Form 0 is the register, 1 the constant buffer and 2 the immediate, the same order in which
  // family3 walks its ids.
  if (form == 0) return {RB};
  if (form == 1) return cb();
  return {is_float ? FIMM : IMM20};
}

// The opcode pattern and the fields a caller may set for one instruction id.
struct Form {
  const char* pattern = nullptr;
  Fields fields;
};

struct Table {
  // One entry more than there are ids, so an id indexes it directly; entry 0 stays empty and
  // form_of refuses it.
  Form forms[251];
};

// A register / constant-buffer / immediate family at ids first..first+2.
void family3(Table& t, uint32_t first, bool is_float, const Fields& common) {
  // Relies on the three ids being consecutive in register, constant-buffer, immediate order. The
  // assignment replaces the whole list, so guard fields can only be added after it.
  for (int form = 0; form < 3; ++form) t.forms[first + form].fields = cat({common, operand_b(form, is_float)});
}

// The four-form families whose (B, C) pairs are (Rb, Rc), (Rc, cbuf),
// (cbuf, Rc), (immediate, Rc).
void family4(Table& t, uint32_t first, bool is_float, const Fields& common) {
  t.forms[first].fields = cat({common, {RB, RC}});
  // Here "rc" carries operand B, because the constant buffer takes the place of C. A test that
  // swaps B and C must also swap which field it fills.
  t.forms[first + 1].fields = cat({common, {RC}, cb()});
  t.forms[first + 2].fields = cat({common, cb(), {RC}});
  t.forms[first + 3].fields = cat({common, {is_float ? FIMM : IMM20, RC}});
}

// Leaves bit 35 and the bits from 49 up unused, which is where the individual forms add their own
// flags.
Fields tex_common() { return {RD, RA, RB, F("handle", 36, 13), F("mask", 31, 4), F("ttype", 28, 3)}; }
// The second destination covers bits 28-35, so there is no room for mask and ttype as in
// tex_common. Bit 59 lies among the 16 opcode bits, so the pattern needs a "-" at that place.
Fields tex_scalar() { return {RD, RA, RB, F("handle", 36, 13), F("code", 53, 4), F("rd2", 28, 8), F("comp", 50, 3), F("fp32", 59)}; }

Fields surface() {
  // size and byte_addr cover the same bits 20-23 as mask, and handle_reg lies within handle; the
  // groups mark these overlaps as intended. The "raw" and "bound" bits are not derived from the
  // choice, so the caller sets them as well.
  return {RD, RA, F("raw", 52), F("bound", 51), F("itype", 33, 3),
          {"size", 20, 3, kPlain, "mode", "raw"}, {"byte_addr", 23, 1, kPlain, "mode", "raw"},
          {"mask", 20, 4, kPlain, "mode", "formatted"},
          {"handle", 36, 13, kPlain, "binding", "bound"}, {"handle_reg", 39, 8, kPlain, "binding", "bindless"}};
}

// Fills the table in three steps: patterns, then fields per form, then the guard fields. The last
// step must follow the others, since each form's list is assigned whole.
void build(Table& t) {
  for (uint32_t id = 1; id <= 250; ++id) t.forms[id].pattern = kPatterns[id - 1];

  // Floating point.
  family3(t, MX_FADD_R, true, {RD, RA, F("neg_a", 48), F("abs_a", 46), F("neg_b", 45), F("abs_b", 49), F("sat", 50)});
  // The 32-bit immediate fills bits 20-51, so the modifiers that sit at 45-49 in the short forms
  // move to 53-57. The other 32I forms shift their modifiers up for the same reason.
  t.forms[MX_FADD32I].fields = {RD, RA, F("neg_a", 56), F("abs_a", 54), IMM32, F("neg_b", 53), F("abs_b", 57)};
  family3(t, MX_FMUL_R, true, {RD, RA, F("neg_b", 48), F("fmz", 44, 2), F("scale", 41, 3), F("sat", 50)});
  t.forms[MX_FMUL32I].fields = {RD, RA, IMM32, F("fmz", 53, 2), F("sat", 55)};
  family4(t, MX_FFMA_R, true, {RD, RA, F("neg_b", 48), F("neg_c", 49), F("fmz", 53, 2), F("sat", 50)});
  t.forms[MX_FFMA32I].fields = {RD, RA, F("neg_a", 56), IMM32, F("neg_c", 57), F("fmz", 53, 2), F("sat", 55)};
  family3(t, MX_FMNMX_R, true,
          {RD, RA, F("neg_a", 48), F("abs_a", 46), F("neg_b", 45), F("abs_b", 49), PRED, PRED_NEG});
  family3(t, MX_FSETP_R, true,
          {PA, PB, RA, F("neg_a", 43), F("abs_a", 7), F("neg_b", 6), F("abs_b", 44), F("cmp", 48, 4),
           F("op", 45, 2), PRED, PRED_NEG});
  // With rd in the low byte, abs_a and neg_b cannot use bits 7 and 6 as in the FSETP forms and sit
  // at 54 and 53.
  family3(t, MX_FSET_R, true,
          {RD, RA, F("neg_a", 43), F("abs_a", 54), F("neg_b", 53), F("abs_b", 44), F("cmp", 48, 4),
           F("op", 45, 2), PRED, PRED_NEG, F("bf", 52)});
  family4(t, MX_FCMP_R, true, {RD, RA, F("cmp", 48, 4)});
  t.forms[MX_MUFU].fields = {RD, RA, F("neg_a", 48), F("abs_a", 46), F("func", 20, 4), F("sat", 50)};
  family3(t, MX_RRO_R, true, {RD, F("neg_b", 45), F("abs_b", 49)});

  // Conversions.
  family3(t, MX_F2F_R, true,
          {RD, F("dst_size", 8, 2), F("src_size", 10, 2), F("hi", 41), F("neg", 45), F("abs", 49),
           F("round", 39, 2), F("rint", 42), F("sat", 50)});
  family3(t, MX_F2I_R, true,
          {RD, F("src_size", 10, 2), F("hi", 41), F("neg", 49), F("abs", 45), F("round", 39, 2), F("signed", 12)});
  family3(t, MX_I2F_R, false,
          {RD, F("dst_size", 8, 2), F("src_size", 10, 2), F("sel", 41, 2), F("src_signed", 13), F("neg", 45),
           F("abs", 49)});
  family3(t, MX_I2I_R, false,
          {RD, F("dst_size", 8, 2), F("src_size", 10, 2), F("sel", 41, 2), F("src_signed", 13),
           F("dst_signed", 12), F("abs", 49), F("neg", 45), F("sat", 50)});

  // Moves and integer arithmetic.
  family3(t, MX_MOV_R, false, {RD});
  t.forms[MX_MOV32I].fields = {RD, IMM32};
  family3(t, MX_IADD_R, false, {RD, RA, F("neg_a", 49), F("neg_b", 48), F("x", 43), F("set_cc", 47), F("sat", 50)});
  t.forms[MX_IADD32I].fields = {RD, RA, F("neg_a", 56), IMM32, F("x", 53), F("set_cc", 52)};
  // The part and shift fields fill bits 31-38, which the constant-buffer address or the immediate
  // needs in the other two forms, so only the register form has them.
  t.forms[MX_IADD3_R].fields = {RD, RA, RB, RC, F("neg_a", 51), F("neg_b", 50), F("neg_c", 49), F("part_a", 35, 2),
                                F("part_b", 33, 2), F("part_c", 31, 2), F("shift", 37, 2)};
  t.forms[MX_IADD3_C].fields = cat({{RD, RA}, cb(), {RC, F("neg_a", 51), F("neg_b", 50), F("neg_c", 49)}});
  t.forms[MX_IADD3_I].fields = {RD, RA, IMM20, RC, F("neg_a", 51), F("neg_b", 50), F("neg_c", 49)};
  family3(t, MX_ISCADD_R, false, {RD, RA, F("neg_a", 49), F("neg_b", 48), F("shift", 39, 5), F("set_cc", 47)});
  t.forms[MX_ISCADD32I].fields = {RD, RA, F("shift", 53, 5), IMM32};
  family3(t, MX_IMNMX_R, false, {RD, RA, F("signed", 48), PRED, PRED_NEG});
  family3(t, MX_ISETP_R, false,
          {PA, PB, RA, F("cmp", 49, 3), F("signed", 48), F("op", 45, 2), PRED, PRED_NEG});
  family3(t, MX_ISET_R, false,
          {RD, RA, F("cmp", 49, 3), F("signed", 48), F("op", 45, 2), PRED, PRED_NEG, F("bf", 44)});
  family4(t, MX_ICMP_R, false, {RD, RA, F("cmp", 49, 3), F("signed", 48)});

  // Logic and shifts.
  family3(t, MX_LOP_R, false,
          {RD, RA, F("op", 41, 2), F("inv_a", 39), F("inv_b", 40), F("set_cc", 47), F("pred_out", 48, 3),
           F("pop", 44, 2)});
  t.forms[MX_LOP32I].fields = {RD, RA, IMM32, F("op", 53, 2), F("inv_a", 55), F("inv_b", 56), F("set_cc", 52)};
  // The table byte is at bits 28-35 here but at 48-55 in the two forms below, whose second operand
  // covers 28-35. That move takes the place of pred_out, so those forms do not have it.
  t.forms[MX_LOP3_R].fields = {RD, RA, RB, RC, F("lut", 28, 8), F("pred_out", 48, 3), F("pop", 36, 2)};
  t.forms[MX_LOP3_C].fields = cat({{RD, RA}, cb(), {RC, F("lut", 48, 8)}});
  t.forms[MX_LOP3_I].fields = {RD, RA, IMM20, RC, F("lut", 48, 8)};
  family3(t, MX_SHL_R, false, {RD, RA, F("wrap", 39)});
  family3(t, MX_SHR_R, false, {RD, RA, F("rev", 40), F("wrap", 39), F("signed", 48)});
  // The immediate form is taken as the id right after the register form. Its count is six bits, 0
  // to 63.
  for (uint32_t id : {MX_SHF_L_R, MX_SHF_R_R}) {
    t.forms[id].fields = {RD, RA, RB, RC};
    t.forms[id + 1].fields = {RD, RA, F("count", 20, 6), RC};
  }

  // Bit fields, selection, counting, permutes.
  family3(t, MX_BFE_R, false, {RD, RA, F("rev", 40), F("signed", 48)});
  family4(t, MX_BFI_R, false, {RD, RA});
  family3(t, MX_SEL_R, false, {RD, RA, PRED, PRED_NEG});
  family3(t, MX_POPC_R, false, {RD, F("inv", 40)});
  family3(t, MX_FLO_R, false, {RD, F("inv", 40), F("signed", 48), F("sh", 41)});
  family4(t, MX_PRMT_R, false, {RD, RA});

  // Multiplies and address arithmetic.
  const Fields xmad = {RD, RA, F("a_signed", 48), F("b_signed", 49), F("a_hi", 53), F("set_cc", 47)};
  // The register form has room at bits 35-37 for b_hi, psl and mrg. The constant-buffer forms
  // cannot use those bits, so there b_hi moves to 52 and mode shrinks to two bits.
  t.forms[MX_XMAD_R].fields = cat({xmad, {RB, RC, F("mode", 50, 3), F("b_hi", 35), F("psl", 36), F("mrg", 37)}});
  t.forms[MX_XMAD_RC].fields = cat({xmad, {RC}, cb(), {F("mode", 50, 2), F("b_hi", 52)}});
  t.forms[MX_XMAD_CR].fields = cat({xmad, cb(), {RC, F("mode", 50, 2), F("b_hi", 52), F("psl", 55), F("mrg", 56)}});
  // The immediate ends at bit 35, so psl and mrg keep their register-form places. There is no
  // b_hi, since the immediate is only 16 bits wide.
  t.forms[MX_XMAD_I].fields = cat({xmad, {F("imm16", 20, 16), RC, F("mode", 50, 3), F("psl", 36), F("mrg", 37)}});
  family3(t, MX_IMUL_R, false, {RD, RA, F("hi", 39), F("signed", 40)});
  t.forms[MX_IMUL32I].fields = {RD, RA, IMM32, F("hi", 53), F("signed", 54)};
  family4(t, MX_IMAD_R, false, {RD, RA, F("a_signed", 48), F("b_signed", 53), F("hi", 54)});
  t.forms[MX_IMAD32I].fields = {RD, RA, IMM32};
  // The high forms: bit 45 is Rc's, not a negate of A. The register form's
  // shift is bits 28-32; the constant-buffer form has no shift field of its
  // own (bits 28-32 are the buffer offset's), so it has none here.
  t.forms[MX_LEA_HI_R].fields = {RD, RA, RB, RC, F("shift", 28, 5)};
  t.forms[MX_LEA_HI_C].fields = cat({{RD, RA}, cb(), {RC}});
  family3(t, MX_LEA_R, false, {RD, RA, F("shift", 39, 5), F("neg_a", 45), F("pred_out", 48, 3)});

  // Predicates and special registers.
  const Fields psrc = {F("psrc_a", 12, 3), F("psrc_a_neg", 15), F("psrc_b", 29, 3), F("psrc_b_neg", 32),
                       F("bop", 24, 2), F("op", 45, 2), PRED, PRED_NEG};
  t.forms[MX_PSETP].fields = cat({{PA, PB}, psrc});
  t.forms[MX_PSET].fields = cat({{RD}, psrc, {F("bf", 44)}});
  family3(t, MX_P2R_R, false, {RD, RA, F("byte", 41, 2)});
  family3(t, MX_R2P_R, false, {RA, F("byte", 41, 2)});
  t.forms[MX_CSETP].fields = {PA, PB, F("cc", 8, 5), F("op", 45, 2), PRED, PRED_NEG};
  t.forms[MX_S2R].fields = {RD, F("sr", 20, 8)};
  // Only the destination and the guard can be set; the remaining bits below the opcode stay zero.
  t.forms[MX_CS2R].fields = {RD};

  // Attributes and memory.
  t.forms[MX_IPA].fields = {RD, RB, {"attr", 30, 8, kScale4}, F("indexed", 38), F("mode", 54, 2), F("sat", 51)};
  // Unlike in IPA, the attribute address is stored as given, without division, in ten bits.
  t.forms[MX_ALD].fields = {RD, RA, F("attr", 20, 10), F("size", 47, 2), F("out", 32)};
  t.forms[MX_AST].fields = {RD, RA, F("attr", 20, 10), F("size", 47, 2)};
  for (uint32_t id = MX_OUT_R; id <= MX_OUT_I; ++id) t.forms[id].fields = {RD, RA, F("emit", 39), F("cut", 40)};
  // The buffer index is at bit 36, not 34 as in the arithmetic forms, and the offset is in
  // unscaled bytes. CB_OFFSET and CB_INDEX therefore cannot be used here.
  t.forms[MX_LDC].fields = {RD, RA, F("cb_index", 36, 5), {"offset", 20, 16, kSigned}, F("size", 48, 3)};
  // Covers the whole id range from LDG to STL, so an instruction inserted between them would get
  // these fields too.
  for (uint32_t id = MX_LDG; id <= MX_STL; ++id) t.forms[id].fields = {RD, RA, BRANCH, F("size", 48, 3)};
  t.forms[MX_ATOM].fields = {RD, RA, RB, F("type", 49, 3), F("op", 52, 4), {"offset", 28, 20, kSigned}};
  // The offset must be a multiple of 4, from -8388608 to 8388604, while ATOM above takes any byte
  // offset that fits 20 signed bits.
  t.forms[MX_ATOMS].fields = {RD, RA, RB, F("type", 28, 2), F("op", 52, 4), {"offset", 30, 22, kSScale4}};
  t.forms[MX_RED].fields = {RD, RA, F("type", 20, 3), F("op", 23, 3), {"offset", 28, 20, kSigned}};

  // Textures and surfaces.
  t.forms[MX_TEX].fields = cat({tex_common(), {F("shadow", 50), F("aoffi", 54), F("lod", 55, 3)}});
  // The bindless form has no offset or LOD-mode field: bits 54-57 are its
  // opcode's, so it samples with the implicit LOD and no offset.
  t.forms[MX_TEX_B].fields = {RD, RA, RB, F("mask", 31, 4), F("ttype", 28, 3), F("shadow", 50)};
  t.forms[MX_TEXS].fields = tex_scalar();
  t.forms[MX_TLD].fields = cat({tex_common(), {F("lod", 55), F("aoffi", 35)}});
  t.forms[MX_TLDS].fields = tex_scalar();
  t.forms[MX_TLD4].fields = cat({tex_common(), {F("shadow", 50), F("aoffi", 54, 2), F("comp", 56, 2)}});
  t.forms[MX_TLD4S].fields = {RD, RA, RB, F("handle", 36, 13), F("shadow", 50), F("aoffi", 51), F("comp", 52, 2),
                              F("pack", 55), F("rd2", 28, 8)};
  t.forms[MX_TXQ].fields = {RD, RA, F("query", 22, 6), F("mask", 31, 4), F("handle", 36, 13)};
  // The handle field is left out of the bindless form, so naming it there is an error.
  t.forms[MX_TXQ_B].fields = {RD, RA, F("query", 22, 6), F("mask", 31, 4)};
  t.forms[MX_TMML].fields = tex_common();
  t.forms[MX_TMML_B].fields = {RD, RA, RB, F("mask", 31, 4), F("ttype", 28, 3)};
  t.forms[MX_TXD].fields = tex_common();
  t.forms[MX_SULD].fields = surface();
  t.forms[MX_SUST].fields = surface();

  // Control flow.
  t.forms[MX_BRA].fields = {F("cc", 0, 5), BRANCH};
  t.forms[MX_BRX].fields = {RA, BRANCH};
  // No condition-code field here, unlike BRA; passing "cc" throws.
  for (uint32_t id : {MX_SSY, MX_PBK, MX_PCNT}) t.forms[id].fields = {BRANCH};
  t.forms[MX_EXIT].fields = {F("cc", 0, 5)};

  // Warp operations.
  t.forms[MX_VOTE].fields = {RD, PRED, PRED_NEG, F("mode", 48, 2), F("pd", 45, 3)};
  t.forms[MX_SHFL].fields = {RD, RA, F("pred_out", 48, 3)};
  t.forms[MX_FSWZADD].fields = {RD, RA, RB, F("swz", 28, 8)};

  // Packed halves.
  const Fields a_mods = {RD, RA, F("a_swz", 47, 2), F("neg_a", 43), F("abs_a", 44)};
  const Fields b_reg = {RB, F("b_swz", 28, 2), F("neg_b", 31), F("abs_b", 30)};
  const Fields out = {F("omode", 49, 2)};
  t.forms[MX_HADD2_R].fields = cat({a_mods, b_reg, {F("sat", 32)}, out});
  // The constant-buffer address covers bits 28-32, so the modifiers of B and the saturate flag
  // move up to 52-56, and B has no swizzle field.
  t.forms[MX_HADD2_C].fields = cat({a_mods, cb(), {F("neg_b", 56), F("abs_b", 54), F("sat", 52)}, out});
  // HIMM holds a separate value for each half, so B needs no swizzle or sign fields.
  t.forms[MX_HADD2_I].fields = cat({a_mods, {HIMM, F("sat", 52)}, out});
  t.forms[MX_HADD2_32I].fields = {RD, RA, F("a_swz", 53, 2), F("neg_a", 56), IMM32, F("sat", 52)};
  t.forms[MX_HMUL2_R].fields = cat({{RD, RA, F("a_swz", 47, 2), F("abs_a", 44)}, b_reg, {F("sat", 32)}, out});
  t.forms[MX_HMUL2_C].fields = cat({a_mods, cb(), {F("abs_b", 54), F("sat", 52)}, out});
  t.forms[MX_HMUL2_I].fields = cat({a_mods, {HIMM, F("sat", 52)}, out});
  t.forms[MX_HMUL2_32I].fields = {RD, RA, F("a_swz", 53, 2), IMM32, F("sat", 52)};
  const Fields fma_a = {RD, RA, F("a_swz", 47, 2)};
  const Fields fma_tail = {F("sat", 52), F("omode", 49, 2)};
  t.forms[MX_HFMA2_R].fields = cat({fma_a, {RB, F("b_swz", 28, 2), F("neg_b", 31), RC, F("c_swz", 35, 2),
                                            F("neg_c", 30), F("sat", 32)}, out});
  // Bits 53-54 swizzle whichever operand sits in rc: B in this form, C in the next one. The
  // constant-buffer operand gets no swizzle.
  t.forms[MX_HFMA2_RC].fields = cat({fma_a, {RC, F("b_swz", 53, 2), F("neg_b", 56)}, cb(), {F("neg_c", 51)}, fma_tail});
  t.forms[MX_HFMA2_CR].fields = cat({fma_a, cb(), {F("neg_b", 56), RC, F("c_swz", 53, 2), F("neg_c", 51)}, fma_tail});
  t.forms[MX_HFMA2_I].fields = cat({fma_a, {HIMM, RC, F("c_swz", 53, 2), F("neg_c", 51)}, fma_tail});
  t.forms[MX_HFMA2_32I].fields = {RD, RA, F("a_swz", 53, 2), IMM32, F("neg_c", 52)};
  const Fields setp_a = {PA, PB, RA, F("a_swz", 47, 2), F("abs_a", 44), F("neg_a", 43), F("op", 45, 2), PRED, PRED_NEG};
  // The comparison is at bits 35-38 only in this form. In the other two those bits belong to the
  // second operand, so cmp moves to 49 and join from 49 to 53.
  t.forms[MX_HSETP2_R].fields = cat({setp_a, {RB, F("b_swz", 28, 2), F("neg_b", 31), F("abs_b", 30), F("cmp", 35, 4),
                                              F("join", 49)}});
  t.forms[MX_HSETP2_C].fields = cat({setp_a, cb(), {F("neg_b", 56), F("abs_b", 54), F("cmp", 49, 4), F("join", 53)}});
  t.forms[MX_HSETP2_I].fields = cat({setp_a, {HIMM, F("cmp", 49, 4), F("join", 53)}});

  // Video min/max: B is a register with its own size and selector when bit
  // 50 is set, else a 16-bit immediate. Sizes and selectors keep their places
  // although they share a bit each (check_table reports them).
  t.forms[MX_VMNMX].fields = {RD, RA, RC, F("b_reg", 50), F("a_signed", 48), F("b_signed", 49), F("max", 56),
                              F("op2", 51, 3), F("a_size", 37, 2), F("a_sel", 36, 2),
                              {"rb", 20, 8, kPlain, "b", "register"}, {"b_size", 29, 2, kPlain, "b", "register"},
                              {"b_sel", 28, 2, kPlain, "b", "register"}, {"imm16", 20, 16, kPlain, "b", "immediate"}};

  // Gives each form the guard predicate at bits 16-19. encode_list uses the guard field without a
  // null check, so no form may miss it.
  for (uint32_t id = 1; id <= 250; ++id) {
    Fields& f = t.forms[id].fields;
    f.insert(f.begin(), {F("guard", 16, 3), F("guard_neg", 19)});
  }
}

// Built on first use and read-only afterwards. The table is deliberately left allocated, so it
// stays valid while static objects are destroyed, and the static initialisation makes the first
// call thread-safe.
const Table& table() {
  static const Table* t = [] {
    auto* built = new Table;
    build(*built);
    return built;
  }();
  return *t;
}

// Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. A width of 8 gives
// 0xFF.
uint64_t width_mask(unsigned width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// All bits the field owns in the word, whatever its value. The three split kinds share one shape:
// the 19 bits 20-38 plus bit 56.
uint64_t mask_of(const FieldDef& f) {
  switch (f.kind) {
    case kImm20:
    case kFimm:
    case kHimm:
      return (0x7FFFFull << 20) | (1ull << 56);
    default:
      return width_mask(f.width) << f.lo;
  }
}

// Marks the opcode bits that a pattern pins down. Character 0 is bit 63 and character 15 is bit
// 48, so "000010----------" gives 0xFC00000000000000; a "-" leaves its bit to the fields.
uint64_t fixed_mask(const char* pattern) {
  uint64_t m = 0;
  for (int j = 0; j < 16; ++j)
    if (pattern[j] == '0' || pattern[j] == '1') m |= 1ull << (63 - j);
  return m;
}

// The value of those pinned bits, with free bits at zero. "000010----------" gives
// 0x0800000000000000.
uint64_t fixed_value(const char* pattern) {
  uint64_t v = 0;
  for (int j = 0; j < 16; ++j)
    if (pattern[j] == '1') v |= 1ull << (63 - j);
  return v;
}

// Reports a mistake in a test's instruction as std::invalid_argument, naming the id, and does not
// return.
[[noreturn]] void fail(uint32_t id, const std::string& what) {
  throw std::invalid_argument("mxasm: id " + std::to_string(id) + ": " + what);
}

// The field's bits for a value, or a throw when it does not fit.
uint64_t place(uint32_t id, const FieldDef& f, int64_t v) {
  // Bounds are in the caller's units, so a scaled field is checked and reported in bytes rather
  // than in its stored form.
  auto range = [&](int64_t lo, int64_t hi) {
    if (v < lo || v > hi)
      fail(id, std::string(f.name) + " = " + std::to_string(v) + " out of range [" + std::to_string(lo) + ", " +
                   std::to_string(hi) + "]");
  };
  const int64_t full = static_cast<int64_t>(width_mask(f.width));
  switch (f.kind) {
    case kPlain:
      range(0, full);
      return static_cast<uint64_t>(v) << f.lo;
    case kSigned:
      // Negative values and raw unsigned ones both fit.
      range(-(full / 2) - 1, full);
      // The mask cuts off the sign extension, which would otherwise overwrite the bits above the
      // field: -8 in a 24-bit field becomes 0xFFFFF8.
      return (static_cast<uint64_t>(v) & width_mask(f.width)) << f.lo;
    case kScale4:
    case kSScale4: {
      // Works for negative offsets too, as the C++ remainder is zero exactly for multiples of 4.
      if (v % 4 != 0) fail(id, std::string(f.name) + " = " + std::to_string(v) + " is not a multiple of 4");
      const int64_t q = v / 4;
      if (f.kind == kScale4) {
        range(0, full * 4);
        return static_cast<uint64_t>(q) << f.lo;
      }
      // Only signed values fit here; a raw unsigned pattern above the signed maximum is refused,
      // unlike for kSigned.
      range((-(full / 2) - 1) * 4, (full / 2) * 4);
      return (static_cast<uint64_t>(q) & width_mask(f.width)) << f.lo;
    }
    case kImm20: {
      // Takes -524288 up to 1048575, so both a signed number and its raw 20-bit pattern work. -1
      // and 0xFFFFF both set bits 20-38 and 56, while 0x80000 sets only bit 56.
      range(-(1 << 19), (1 << 20) - 1);
      const uint64_t u = static_cast<uint64_t>(v) & 0xFFFFF;
      return ((u & 0x7FFFF) << 20) | (((u >> 19) & 1) << 56);
    }
    case kFimm: {
      range(0, 0xFFFFFFFFll);
      // Only the top 20 bits of the float are stored, so a value that needs more precision is
      // refused instead of rounded. 1.0f (0x3F800000) fits and stores 0x3F800; 0.1f (0x3DCCCCCD)
      // throws.
      if (v & 0xFFF) fail(id, std::string(f.name) + ": low 12 bits of the float pattern are not encodable");
      const uint64_t u = static_cast<uint64_t>(v);
      return (((u >> 12) & 0x7FFFF) << 20) | (((u >> 31) & 1) << 56);
    }
    case kHimm: {
      range(0, 0xFFFFFFFFll);
      // Each half keeps its upper ten bits. 0x3C003C00 stores 0xF0 at bit 20 and again at bit 30,
      // with both top bits, 29 and 56, clear.
      if (v & 0x003F003F) fail(id, std::string(f.name) + ": low 6 bits of each half are not encodable");
      const uint64_t lo = static_cast<uint64_t>(v) & 0xFFFF, hi = static_cast<uint64_t>(v) >> 16;
      return (((lo >> 6) & 0x1FF) << 20) | (((lo >> 15) & 1) << 29) | (((hi >> 6) & 0x1FF) << 30) |
             (((hi >> 15) & 1) << 56);
    }
  }
  // Each kind above returns or throws, so this is reached only with a value outside the enum. As
  // fail does not return, the function needs no final return.
  fail(id, "bad field kind");
}

// A value that place accepts and turns into exactly mask_of(f), given in the caller's units. For
// example, an 8-bit kScale4 field gives 255 * 4 = 1020, and kSScale4 gives -4, which is stored as
// -1.
int64_t all_ones(const FieldDef& f) {
  switch (f.kind) {
    case kPlain: return static_cast<int64_t>(width_mask(f.width));
    case kSigned: return -1;
    case kScale4: return static_cast<int64_t>(width_mask(f.width)) * 4;
    case kSScale4: return -4;
    case kImm20: return -1;
    case kFimm: return 0xFFFFF000ll;
    case kHimm: return 0xFFC0FFC0ll;
  }
  return 0;
}

// The bounds check for the encoding path; it throws, while the introspection functions below
// return an empty result for a bad id.
const Form& form_of(uint32_t id) {
  if (id < 1 || id > 250) fail(id, "no such instruction id");
  return table().forms[id];
}

// Starts from the opcode bits and merges the fields in one at a time. Fields may come in any
// order, and those left out stay zero, except the guard.
uint64_t encode_list(uint32_t id, const FieldValue* values, size_t count) {
  const Form& form = form_of(id);
  const uint64_t fixed = fixed_mask(form.pattern);
  uint64_t word = fixed_value(form.pattern);
  // Bits claimed by fields so far. A field given as 0 claims its bits too, so a later field cannot
  // silently set them.
  uint64_t taken = 0;
  std::map<std::string_view, bool> given;
  auto put = [&](const FieldDef& f, int64_t v) {
    const uint64_t bits = place(id, f, v);
    const uint64_t m = mask_of(f);
    if (m & fixed) fail(id, std::string(f.name) + " touches fixed opcode bits");
    // Overlapping fields are allowed as long as they agree on the shared bits. In VMNMX, a_size =
    // 1 and a_sel = 2 both set bit 37 and pass; a_size = 1 with a_sel = 1 differs there and
    // throws.
    if ((word ^ bits) & m & taken) fail(id, std::string(f.name) + " disagrees with another field on a shared bit");
    word |= bits;
    taken |= m;
  };
  // Returns null for an unknown name, which the loop below turns into an error.
  auto find = [&](std::string_view name) -> const FieldDef* {
    for (const FieldDef& f : form.fields)
      if (name == f.name) return &f;
    return nullptr;
  };
  bool has_guard = false;
  for (size_t i = 0; i < count; ++i) has_guard |= values[i].name == "guard";
  // The guard is the one field with a non-zero default. It is written only when the caller gives
  // none, since a default of 7 already in place would clash with an explicit guard. An omitted
  // "pred" is not treated this way and stays 0.
  if (!has_guard) put(*find("guard"), 7);
  for (size_t i = 0; i < count; ++i) {
    const FieldDef* f = find(values[i].name);
    if (!f) fail(id, "no field '" + std::string(values[i].name) + "' in " + form.pattern);
    // Needed besides the check in put, which would let the same field pass twice with equal
    // values. The keys are views into the caller's names, which outlive this call.
    if (given[values[i].name]) fail(id, "field '" + std::string(values[i].name) + "' given twice");
    given[values[i].name] = true;
    put(*f, values[i].value);
  }
  return word;
}

}  // namespace

// Encodes one instruction without placing it in a program. Throws std::invalid_argument on an
// unknown id or field, a repeated field, or a value that does not fit.
uint64_t encode(uint32_t id, std::initializer_list<FieldValue> fields) {
  return encode_list(id, fields.begin(), fields.size());
}

// Byte distance from the word after the branch to the target; both arguments are word indices.
// From 21 to 25 gives 24, to the next word 0, and to itself -8. The casts keep backward branches
// from wrapping.
int64_t branch_offset(uint32_t from, uint32_t to) {
  return (static_cast<int64_t>(to) - static_cast<int64_t>(from) - 1) * 8;
}

uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// --- Header ---

namespace {
// Clears the old bits before writing, so calling a setter again replaces its value. An oversized
// value throws before the word changes.
void set_bits(uint32_t& w, unsigned lo, unsigned width, uint32_t v, const char* what) {
  const uint32_t m = static_cast<uint32_t>(width_mask(width));
  if (v > m) throw std::invalid_argument(std::string("mxasm header: ") + what + " out of range");
  w = (w & ~(m << lo)) | (v << lo);
}
}  // namespace

// Like the other setters, returns the header itself so that calls can be chained.
Header& Header::output_topology(uint32_t topology) {
  set_bits(word[3], 24, 4, topology, "output topology");
  return *this;
}

Header& Header::max_output_vertices(uint32_t count) {
  set_bits(word[4], 0, 12, count, "max output vertices");
  return *this;
}

Header& Header::invocations(uint32_t count) {
  set_bits(word[2], 24, 8, count, "invocations");
  return *this;
}

Header& Header::input_mode(uint32_t attribute, uint32_t component, uint32_t mode) {
  if (attribute >= 32 || component >= 4) throw std::invalid_argument("mxasm header: input attribute out of range");
  // From byte 24 on, each attribute has one byte with two bits per component. Attribute 5,
  // component 2 is byte 29, so bits 12-13 of word 7.
  const uint32_t byte = 24 + attribute;
  set_bits(word[byte / 4], (byte % 4) * 8 + component * 2, 2, mode, "input mode");
  return *this;
}

Header& Header::output_mask(uint32_t target, uint32_t component_mask) {
  if (target >= 8) throw std::invalid_argument("mxasm header: render target out of range");
  // Four bits per target: target 2 uses bits 8-11, and the eight targets fill the word exactly.
  set_bits(word[18], target * 4, 4, component_mask, "output mask");
  return *this;
}

Header& Header::depth_written(bool on) {
  // Changes bit 1 only and leaves the rest of the word as it was.
  set_bits(word[19], 1, 1, on ? 1 : 0, "depth");
  return *this;
}

// --- Program ---

uint32_t Program::here() const {
  // The index that the next emit will return. When the next slot is reserved for a scheduling
  // word, this already points past it, so labels and branch distances refer to a real instruction.
  const uint32_t next = SHADER_HEADER_WORDS + static_cast<uint32_t>(code_.size());
  return shaders_is_instruction_word(next) ? next : next + 1;
}

uint32_t Program::emit(uint64_t word) {
  // Fills a scheduling slot on demand, just before the instruction that follows it. A program
  // therefore does not end in a scheduling word added here.
  if (!shaders_is_instruction_word(SHADER_HEADER_WORDS + static_cast<uint32_t>(code_.size())))
    code_.push_back(kSchedulingWord);
  code_.push_back(word);
  // Indices count from the start of the header, not of the code, as patch, bind and branch_offset
  // expect.
  return SHADER_HEADER_WORDS + static_cast<uint32_t>(code_.size()) - 1;
}

uint32_t Program::emit(uint32_t id, std::initializer_list<FieldValue> fields) { return emit(encode(id, fields)); }

// Replaces an instruction that is already emitted. A word made by emit_branch is encoded again in
// words(), so a patch to it does not reach the output.
void Program::patch(uint32_t index, uint64_t word) {
  // An index inside the header would wrap to a huge number in the subtraction, so the size check
  // refuses it as well.
  if (!shaders_is_instruction_word(index) || index - SHADER_HEADER_WORDS >= code_.size())
    throw std::invalid_argument("mxasm: patch of a word that is not an emitted instruction");
  code_[index - SHADER_HEADER_WORDS] = word;
}

Label Program::new_label() {
  // -1 marks a label as not bound yet; words() throws if a branch still refers to one.
  labels_.push_back(-1);
  return Label{static_cast<int>(labels_.size()) - 1};
}

void Program::bind(Label label) {
  if (label.id < 0 || static_cast<size_t>(label.id) >= labels_.size())
    throw std::invalid_argument("mxasm: bind of an unknown label");
  // Binding again moves the label, and branches emitted earlier follow, since targets are looked
  // up only in words().
  labels_[label.id] = here();
}

// Emits a branch whose target may still be unbound and records a fixup for words() to resolve. The
// caller must not pass "offset", because it is added here and would count as given twice.
uint32_t Program::emit_branch(uint32_t id, Label target, std::initializer_list<FieldValue> fields) {
  if (target.id < 0 || static_cast<size_t>(target.id) >= labels_.size())
    throw std::invalid_argument("mxasm: branch to an unknown label");
  // The fixup keeps its own copies of the field names, since the views in the caller's list may
  // not live until words() runs. The index is 0 only until the word is emitted below.
  Fixup fix{0, id, target.id, {}};
  for (const FieldValue& f : fields) fix.fields.emplace_back(std::string(f.name), f.value);
  // Encode now with offset 0 so field errors surface at the call.
  std::vector<FieldValue> list;
  for (const auto& [name, value] : fix.fields) list.push_back({name, value});
  list.push_back({"offset", 0});
  // If encoding throws, neither the word nor the fixup has been added yet, so the program is
  // unchanged.
  fix.index = emit(encode_list(id, list.data(), list.size()));
  fixups_.push_back(std::move(fix));
  return fixups_.back().index;
}

// For a target whose word index is already known. The word is final at once and no fixup is kept,
// so patch works on it.
uint32_t Program::emit_branch_to(uint32_t id, uint32_t target, std::initializer_list<FieldValue> fields) {
  std::vector<FieldValue> list(fields);
  // here() is the index this branch is about to get, even when emit first inserts a scheduling
  // word.
  list.push_back({"offset", branch_offset(here(), target)});
  return emit(encode_list(id, list.data(), list.size()));
}

// Builds the finished program: header, code, then the resolved branches. It works on a copy, so it
// can be called repeatedly and more code can be emitted afterwards.
std::vector<uint64_t> Program::words() const {
  std::vector<uint64_t> out(SHADER_HEADER_WORDS);
  for (uint32_t i = 0; i < SHADER_HEADER_WORDS; ++i)
    out[i] = header_.word[2 * i] | (static_cast<uint64_t>(header_.word[2 * i + 1]) << 32);
  // With the header in front, positions in out equal the program's word indices, so fix.index can
  // be used directly below.
  out.insert(out.end(), code_.begin(), code_.end());
  for (const Fixup& fix : fixups_) {
    const int64_t target = labels_[fix.label];
    // An unbound label surfaces only here, as it may be bound at any time up to this call.
    if (target < 0) throw std::invalid_argument("mxasm: branch to a label that was never bound");
    std::vector<FieldValue> list;
    for (const auto& [name, value] : fix.fields) list.push_back({name, value});
    list.push_back({"offset", branch_offset(fix.index, static_cast<uint32_t>(target))});
    // Encodes the whole instruction again with the real offset. A target too far away for the
    // offset field throws here, not at emit_branch.
    out[fix.index] = encode_list(fix.id, list.data(), list.size());
  }
  return out;
}

std::vector<uint8_t> Program::bytes() const { return to_bytes(words()); }

// Writes each word lowest byte first by shifting, so the result does not depend on the host's byte
// order. 0x0102030405060708 starts with 08.
std::vector<uint8_t> to_bytes(const std::vector<uint64_t>& words) {
  std::vector<uint8_t> out(words.size() * 8);
  for (size_t i = 0; i < words.size(); ++i)
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  return out;
}

// --- Introspection ---

std::vector<FieldInfo> fields_of(uint32_t id) {
  std::vector<FieldInfo> out;
  if (id < 1 || id > 250) return out;
  // Pairs each field's mask with the value that fills it, so a caller can encode that value and
  // compare the bits. The guard fields are included.
  for (const FieldDef& f : table().forms[id].fields) out.push_back({f.name, mask_of(f), f.group, f.choice, all_ones(f)});
  return out;
}

// Null for an id outside 1 to 250.
const char* pattern_of(uint32_t id) { return id < 1 || id > 250 ? nullptr : table().forms[id].pattern; }

// Looks for overlaps in the table itself and returns them instead of throwing. Not each entry is a
// mistake: VMNMX shares bit 37 between a_size and a_sel, and bit 29 between b_size and b_sel.
std::vector<Conflict> check_table() {
  std::vector<Conflict> out;
  for (uint32_t id = 1; id <= 250; ++id) {
    const Form& form = table().forms[id];
    const uint64_t fixed = fixed_mask(form.pattern);
    const Fields& f = form.fields;
    for (size_t i = 0; i < f.size(); ++i) {
      // An empty second name marks a clash with the opcode bits. encode_list throws whenever such
      // a field is used.
      if (const uint64_t hit = mask_of(f[i]) & fixed) out.push_back({id, f[i].name, "", hit});
      // Starts after i, so each pair is reported once and no field is compared with itself.
      for (size_t j = i + 1; j < f.size(); ++j) {
        // Both must be in the same named group with different choices. Fields of the same choice
        // are used together, so an overlap between them is still reported.
        const bool alternatives = *f[i].group && std::strcmp(f[i].group, f[j].group) == 0 &&
                                  std::strcmp(f[i].choice, f[j].choice) != 0;
        if (alternatives) continue;
        if (const uint64_t hit = mask_of(f[i]) & mask_of(f[j])) out.push_back({id, f[i].name, f[j].name, hit});
      }
    }
  }
  return out;
}

}  // namespace mxasm
