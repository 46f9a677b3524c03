// Integer, logic, predicate and move instructions on llvmpipe against a
// model of each written from its hardware meaning: 33-bit sums for the carry,
// 64-bit funnel shifts and products, masks for bit fields, the truth table
// for LOP3, 16 x 16 products for XMAD, popcount and leading zeros.
#include <gtest/gtest.h>

#include <bit>

#include "shaders/emit_exec.h"

using emitexec::Check;
using emitexec::Words;
using mxasm::encode;

namespace {

// Edge patterns for both readings of a word: 0xFFFFFFFF + 1 wraps to zero with a carry, while
// 0x7FFFFFFF + 1 turns the sign on without one. 0x12345678 has a different value in each byte and
// half, so a wrongly chosen part shows up.
const std::vector<uint32_t> kValues = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u};
// The counts sit around the points where shift rules part ways: 40 is past the end for a clamped
// 32-bit shift, 8 when taken modulo 32 and still 40 modulo 64, while 64 becomes 0 under both
// moduli.
const std::vector<uint32_t> kCounts = {0u, 1u, 31u, 32u, 40u, 63u, 64u, 255u};

// Reads the same 32 bits as two's complement, so 0x80000000 becomes the most negative value and
// sorts below zero in the signed models.
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
// Negates in wrapping unsigned arithmetic, so 0x80000000 stays as it is and 0 stays 0. The models
// negate before they add, hence a - 0 is a + 0 and has no carry, which a + ~0 + 1 would have.
uint32_t neg(uint32_t v, bool on) { return on ? 0u - v : v; }

// (value, count) rows: every value with every shift count.
std::vector<Words> value_count_rows() {
  // The third word stays fixed and serves as the high word of the funnel shifts; the plain shifts
  // ignore it. Six values by eight counts give 48 rows.
  std::vector<Words> rows;
  for (uint32_t v : kValues)
    for (uint32_t c : kCounts) rows.push_back({v, c, 0x9ABCDEF0u});
  return rows;
}

// Condition codes after the body, read back: r9 = zero, r10 = sign,
// r11 = carry (through an add of zeros with carry-in).
std::vector<uint64_t> read_codes() {
  // Append this last: it overwrites p0, p1 and r9 to r11, and it sees the codes of the last
  // instruction that set them. The closing add has no set_cc, so 0 + 0 + carry puts the flag in
  // r11 as a plain 0 or 1.
  return {encode(MX_CSETP, {{"pa", 0}, {"pb", 7}, {"cc", 2}, {"op", 0}, {"pred", 7}}),
          encode(MX_CSETP, {{"pa", 1}, {"pb", 7}, {"cc", 1}, {"op", 0}, {"pred", 7}}),
          emitexec::pred_to_reg(0, 9), emitexec::pred_to_reg(1, 10),
          encode(MX_IADD_R, {{"rd", 11}, {"ra", 255}, {"rb", 255}, {"x", 1}})};
}

// The carry flag from r3 + r4, the codes of r3 + r4's sum besides.
uint64_t carry_from_inputs() { return encode(MX_IADD_R, {{"rd", 255}, {"ra", 3}, {"rb", 4}, {"set_cc", 1}}); }

// Takes its first list by value, so the braced bodies in the tests can be extended in place. The
// order matters, because the instructions of b run after those of a.
std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 32-bit sum and the bit that fell off its top, kept apart so that a model can expect each in
// its own register.
struct Sum {
  uint32_t value;
  bool carry;
};
// The largest case, 0xFFFFFFFF + 0xFFFFFFFF + 1, is 0x1FFFFFFFF, so the carry is at most one bit.
// 0xFFFFFFFF + 0 + 1 gives value 0 with the carry set.
Sum add33(uint32_t a, uint32_t b, uint32_t carry_in) {
  // Widening the first operand makes the whole sum 64-bit; without it the carry would be lost
  // before the shift below could read it.
  const uint64_t s = uint64_t{a} + b + carry_in;
  return {static_cast<uint32_t>(s), (s >> 32) != 0};
}
// The order has to match the registers that read_codes fills: value in r8, zero in r9, sign in
// r10, carry in r11.
Words with_codes(Sum s) { return {s.value, s.value == 0, s.value >> 31, s.carry}; }

// Each check holds a name, the instruction words, the number of result registers compared from r8
// up, and a model giving those registers. Row word n is read as register n, and the buffer forms
// find it as word n of buffer 1, so offset 4 means in[1].
TEST(IntegerExec, AdditionsWithCarryAndConditionCodes) {
  // Rows: a, b from the values; the carry-in from r3 + r4.
  std::vector<Words> rows;
  // With c set, r3 + r4 is 0xFFFFFFFF + 1, which wraps to zero and carries; with c clear it is 0 +
  // 0. The 32-bit sum is zero either way, so the rows differ in the carry alone.
  for (const Words& ab : emitexec::combinations(kValues, 2))
    for (uint32_t c : {0u, 1u}) rows.push_back({ab[0], ab[1], 0, c ? 0xFFFFFFFFu : 0u, c});
  // Recomputes in the model the carry that carry_from_inputs leaves in the flags, from the same
  // two row words.
  auto cin = [](const Words& in) { return static_cast<uint32_t>((uint64_t{in[3]} + in[4]) >> 32); };
  std::vector<Check> checks;
  // The bits of m switch the two negations, the carry-in and the setting of codes, so m = 12 is a
  // plain a + b with carry-in and codes.
  for (int m = 0; m < 16; m++) {
    const bool na = m & 1, nb = m & 2, x = m & 4, cc = m & 8;
    // Negating both operands at once is not tried, so m = 3, 7, 11 and 15 add no check.
    if (na && nb) continue;
    // carry_from_inputs must come first, since the add under test consumes its carry when x is
    // set. Its own sum goes to register 255, which discards it and reads as zero elsewhere.
    checks.push_back({"IADD.R mods " + std::to_string(m),
                      concat({carry_from_inputs(), encode(MX_IADD_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"neg_a", na},
                                                                      {"neg_b", nb}, {"x", x}, {"set_cc", cc}})},
                             read_codes()),
                      4, [=](const Words& in) {
                        // The flag enters the sum only with x set; otherwise a carry left over
                        // from r3 + r4 must have no effect.
                        const Sum s = add33(neg(in[0], na), neg(in[1], nb), x ? cin(in) : 0);
                        // With set_cc the add's own codes replace those that r3 + r4 left behind.
                        if (cc) return with_codes(s);
                        // Without the flag the codes stay those of r3 + r4.
                        return Words{s.value, static_cast<uint32_t>(in[3] + in[4]) == 0, (in[3] + in[4]) >> 31, cin(in)};
                      }});
  }
  // The codes of a sum into the zero register; the buffer and immediate forms.
  checks.push_back({"IADD.C codes into RZ",
                    concat({encode(MX_IADD_C, {{"rd", 255}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"set_cc", 1}}),
                            encode(MX_MOV_R, {{"rd", 8}, {"rb", 0}})},
                           read_codes()),
                    4, [](const Words& in) {
                      // The sum itself is thrown away and only its codes survive, which also
                      // requires that the register move after it leaves the codes alone.
                      Words w = with_codes(add33(in[0], in[1], 0));
                      // r8 comes from the move of r0, not from the sum, so the first word is
                      // replaced while the three codes stay.
                      w[0] = in[0];
                      return w;
                    }});
  // The 20-bit -5 is sign-extended to 0xFFFFFFFB. Adding it to 0x80000000 without carry-in gives
  // 0x17FFFFFFB: value 0x7FFFFFFB, sign clear, carry set.
  checks.push_back({"IADD.I -5 with carry", concat({carry_from_inputs(), encode(MX_IADD_I, {{"rd", 8}, {"ra", 0}, {"imm20", -5},
                                                                                        {"x", 1}, {"set_cc", 1}})},
                                               read_codes()),
                    4, [=](const Words& in) { return with_codes(add33(in[0], 0xFFFFFFFBu, cin(in))); }});
  // IADD32I: codes alone, carry alone, and both (IADD's combined block).
  for (int m = 1; m < 8; m++) {
    // Starting from m = 1 leaves out the form with no modifier. The immediate 0x80000001 makes
    // 0x7FFFFFFF sum to exactly 2^32, which sets zero and carry together.
    const bool cc = m & 1, x = m & 2, na = m & 4;
    checks.push_back({"IADD32I mods " + std::to_string(m),
                      concat({carry_from_inputs(), encode(MX_IADD32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x80000001u},
                                                                       {"neg_a", na}, {"x", x}, {"set_cc", cc}})},
                             read_codes()),
                      4, [=](const Words& in) {
                        // The negation applies to the register operand only. For an input of
                        // 0x80000000 it changes nothing, and the sum is 1 with a carry.
                        const Sum s = add33(neg(in[0], na), 0x80000001u, x ? cin(in) : 0);
                        if (cc) return with_codes(s);
                        // Without set_cc the flags must still describe r3 + r4, even when this add
                        // consumed their carry.
                        return Words{s.value, static_cast<uint32_t>(in[3] + in[4]) == 0, (in[3] + in[4]) >> 31, cin(in)};
                      }});
  }
  // ISCADD: (A << s) + B, with codes.
  for (uint32_t shift : {0u, 1u, 31u}) {
    // Bits shifted out of A are dropped before the addition and do not count as carry: 0x80000000
    // shifted by 1 contributes 0. Negation of B is tried with shift 1 only.
    checks.push_back({"ISCADD.R shift " + std::to_string(shift),
                      concat({encode(MX_ISCADD_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"shift", shift}, {"set_cc", 1},
                                                   {"neg_b", shift == 1}})},
                             read_codes()),
                      4, [=](const Words& in) { return with_codes(add33(in[0] << shift, neg(in[1], shift == 1), 0)); }});
  }
  // A is negated and then shifted, so an input of 1 contributes 0xFFFFFFF0. In wrapping arithmetic
  // the opposite order would give the same word.
  checks.push_back({"ISCADD.C", {encode(MX_ISCADD_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4},
                                                       {"shift", 4}, {"neg_a", 1}})},
                    1, [](const Words& in) { return Words{((0u - in[0]) << 4) + in[1]}; }});
  // The 20-bit -1 extends to 0xFFFFFFFF, so the result is the shifted input minus one.
  checks.push_back({"ISCADD.I", {encode(MX_ISCADD_I, {{"rd", 8}, {"ra", 0}, {"imm20", -1}, {"shift", 8}})}, 1,
                    [](const Words& in) { return Words{(in[0] << 8) + 0xFFFFFFFFu}; }});
  // A shift of 31 keeps only bit 0 of the input, as the top bit. Even inputs give 0x12345678 and
  // odd ones 0x92345678.
  checks.push_back({"ISCADD32I", {encode(MX_ISCADD32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x12345678u}, {"shift", 31}})}, 1,
                    [](const Words& in) { return Words{(in[0] << 31) + 0x12345678u}; }});
  // The code above only collects bodies and models; this call takes them all with the rows and
  // must return 0. The models are called after the loops have ended, which is why they capture
  // loop variables by value.
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);
}

TEST(IntegerExec, ThreeInputAdditionWithPartsAndShift) {
  // Code 1 picks the low half and code 2 the high half, both zero-extended; other codes keep the
  // whole word. From 0x12345678 they give 0x5678, 0x1234 and the word itself.
  auto part = [](uint32_t v, uint32_t code) { return code == 1 ? v & 0xFFFF : code == 2 ? v >> 16 : v; };
  std::vector<Check> checks;
  for (uint32_t k = 0; k < 12; k++) {
    // Four parts of A against three shifts meet in all twelve pairs as k runs, while the parts of
    // B and C move along at other rates. k = 5 takes A's low half, the high halves of B and C, and
    // shift mode 2.
    const uint32_t pa = k % 4, pb = (k / 2) % 4, pc = (k + 1) % 4, shift = k % 3;
    // One operand at a time is negated, after its part has been taken: at k = 5 a B of 0x12345678
    // becomes 0x1234 and then 0xFFFFEDCC.
    const bool na = k == 3, nb = k == 5, nc = k == 7;
    checks.push_back({"IADD3.R " + std::to_string(k),
                      {encode(MX_IADD3_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"part_a", pa}, {"part_b", pb},
                                           {"part_c", pc}, {"shift", shift}, {"neg_a", na}, {"neg_b", nb},
                                           {"neg_c", nc}})},
                      1, [=](const Words& in) {
                        // This sum wraps at 32 bits before the shift. At k = 7, with whole
                        // operands 0xFFFFFFFF and 1, it is 0, so the right shift yields 0 and not
                        // 0x10000.
                        uint32_t ab = neg(part(in[0], pa), na) + neg(part(in[1], pb), nb);
                        // The shift applies to A + B alone; C joins afterwards, unshifted.
                        if (shift == 1) ab >>= 16;
                        if (shift == 2) ab <<= 16;
                        return Words{ab + neg(part(in[2], pc), nc)};
                      }});
  }
  checks.push_back({"IADD3.C", {encode(MX_IADD3_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"rc", 2},
                                                     {"neg_c", 1}})},
                    1, [](const Words& in) { return Words{in[0] + in[1] - in[2]}; }});
  // The immediate is sign-extended and only A is negated, so the sum is -A - 2 + C.
  checks.push_back({"IADD3.I", {encode(MX_IADD3_I, {{"rd", 8}, {"ra", 0}, {"imm20", -2}, {"rc", 2}, {"neg_a", 1}})}, 1,
                    [](const Words& in) { return Words{0u - in[0] - 2u + in[2]}; }});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(kValues, 3)), 0);
}

// The code is a mask of accepted outcomes: 1 for less, 2 for equal, 4 for greater. So 5 is "not
// equal", 6 is "greater or equal", 0 fails for every pair and 7 holds for every pair.
bool int_compare(uint32_t code, uint32_t a, uint32_t b, bool is_signed) {
  // Signedness only affects "less"; "greater" is what remains. 0x80000000 against 1 is less when
  // signed and greater when unsigned.
  const bool lt = is_signed ? s32(a) < s32(b) : a < b, eq = a == b, gt = !lt && !eq;
  return ((code & 1) && lt) || ((code & 2) && eq) || ((code & 4) && gt);
}

TEST(IntegerExec, CompareSelectMinimumMaximum) {
  std::vector<Check> checks;
  // p1 = r2 != 0 is the predicate operand.
  const uint64_t set_p1 = encode(MX_ISETP_R, {{"pa", 1}, {"pb", 7}, {"ra", 2}, {"rb", 255}, {"cmp", 5}, {"pred", 7}});
  for (uint32_t code = 0; code < 8; code++) {
    for (bool sgn : {false, true}) {
      // Rotates through the three combining operations so that each is met with several
      // comparisons, without a further loop.
      const uint32_t op = (code + sgn) % 3;
      // set_p1 runs first because the compare reads p1. The two predicates it writes are then
      // copied to r8 and r9, where the model can be compared.
      checks.push_back({"ISETP code " + std::to_string(code) + (sgn ? " signed" : ""),
                        {set_p1, encode(MX_ISETP_R, {{"pa", 2}, {"pb", 3}, {"ra", 0}, {"rb", 1}, {"cmp", code},
                                                     {"signed", sgn}, {"op", op}, {"pred", 1}}),
                         emitexec::pred_to_reg(2, 8), emitexec::pred_to_reg(3, 9)},
                        2, [=](const Words& in) {
                          const bool c = int_compare(code, in[0], in[1], sgn), p = in[2] != 0;
                          // The second predicate combines the opposite comparison with the same p;
                          // it is not the inverse of the first. With op 1, the "or", a true p
                          // makes both words 1.
                          return Words{emitexec::combine(op, c, p), emitexec::combine(op, !c, p)};
                        }});
    }
    // Odd codes compare signed, and codes from 4 up ask for a float result. The predicate operand
    // is p1 negated.
    checks.push_back({"ISET code " + std::to_string(code),
                      {set_p1, encode(MX_ISET_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"cmp", code}, {"signed", code & 1},
                                                  {"op", 1}, {"pred", 1}, {"pred_neg", 1}, {"bf", code >= 4}})},
                      1, [=](const Words& in) {
                        // The negated p1 is true when r2 is zero, and op 1 joins it to the
                        // comparison with "or", so rows with r2 = 0 give true whatever a and b
                        // are.
                        const bool c = int_compare(code, in[0], in[1], code & 1) || in[2] == 0;
                        // True is 1.0f as bits in the float form and all ones otherwise; false is
                        // 0 in both.
                        return Words{c ? (code >= 4 ? 0x3F800000u : 0xFFFFFFFFu) : 0u};
                      }});
  }
  // The first result goes to predicate 7 and is dropped, leaving the complement in p2: signed
  // "less" gives 0 for 0x80000000 against 1.
  checks.push_back({"ISETP.C", {encode(MX_ISETP_C, {{"pa", 7}, {"pb", 2}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4},
                                                     {"cmp", 1}, {"signed", 1}, {"pred", 7}}),
                                emitexec::pred_to_reg(2, 8)},
                    1, [](const Words& in) { return Words{!(s32(in[0]) < s32(in[1]))}; }});
  // The immediate -1 becomes 0xFFFFFFFF even though the comparison is unsigned, so only an input
  // of 0xFFFFFFFF passes "greater or equal".
  checks.push_back({"ISETP.I", {encode(MX_ISETP_I, {{"pa", 2}, {"pb", 7}, {"ra", 0}, {"imm20", -1}, {"cmp", 6},
                                                     {"pred", 7}}),
                                emitexec::pred_to_reg(2, 8)},
                    1, [](const Words& in) { return Words{in[0] >= 0xFFFFFFFFu}; }});
  for (bool sgn : {false, true}) {
    checks.push_back({std::string("IMNMX ") + (sgn ? "signed" : "unsigned"),
                      {set_p1, encode(MX_IMNMX_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"signed", sgn}, {"pred", 1}})}, 1,
                      [=](const Words& in) {
                        // A true predicate selects the minimum and a false one the maximum. For
                        // 0x80000000 and 1 the signed minimum is 0x80000000 and the unsigned one
                        // is 1.
                        const bool mn = in[2] != 0;
                        if (sgn) return Words{static_cast<uint32_t>(mn ? std::min(s32(in[0]), s32(in[1]))
                                                                       : std::max(s32(in[0]), s32(in[1])))};
                        return Words{mn ? std::min(in[0], in[1]) : std::max(in[0], in[1])};
                      }});
  }
  // Predicate 7 reads as true, so negating it gives a constant false and the instruction takes the
  // maximum.
  checks.push_back({"IMNMX.I", {encode(MX_IMNMX_I, {{"rd", 8}, {"ra", 0}, {"imm20", 100}, {"pred", 7}, {"pred_neg", 1}})}, 1,
                    [](const Words& in) { return Words{std::max(in[0], 100u)}; }});
  // ICMP: Rd = (V cmp 0) ? A : T, in its four operand orders.
  for (uint32_t id = MX_ICMP_R; id <= MX_ICMP_I; id++) {
    // Relies on the four ICMP ids being consecutive, with the register form first and the
    // immediate form last; inserting or reordering ids would pair the cases below with the wrong
    // encodings.
    const uint32_t form = id - MX_ICMP_R;
    // The forms run through less, equal, less-or-equal and greater, in that order.
    const uint32_t code = 1 + form;
    // Form 2 compares unsigned, where V <= 0 holds for V = 0 alone; a signed comparison would let
    // negative V through as well.
    const bool sgn = form != 2;
    uint64_t w;
    switch (form) {
      case 0: w = encode(id, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"cmp", code}, {"signed", sgn}}); break;
      // Here the rc field names the register holding T, and V comes from buffer offset 8, which is
      // in[2].
      case 1: w = encode(id, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"cb_index", 1}, {"cb_offset", 8}, {"cmp", code},
                              {"signed", sgn}});
        break;
      // The reverse of the previous form: T comes from buffer offset 4 and V from the rc register.
      // One model therefore serves both.
      case 2: w = encode(id, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"rc", 2}, {"cmp", code},
                              {"signed", sgn}});
        break;
      default: w = encode(id, {{"rd", 8}, {"ra", 0}, {"imm20", 7}, {"rc", 2}, {"cmp", code}, {"signed", sgn}}); break;
    }
    checks.push_back({"ICMP form " + std::to_string(form), {w}, 1, [=](const Words& in) {
                        const uint32_t t = form == 3 ? 7u : in[1];
                        // V is compared against zero; A is taken when the comparison holds and T
                        // when it does not.
                        return Words{int_compare(code, in[2], 0, sgn) ? in[0] : t};
                      }});
  }
  checks.push_back({"SEL.R", {set_p1, encode(MX_SEL_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"pred", 1}})}, 1,
                    [](const Words& in) { return Words{in[2] != 0 ? in[0] : in[1]}; }});
  // With p1 negated the choice flips: r0 is selected when r2 is zero.
  checks.push_back({"SEL.C", {set_p1, encode(MX_SEL_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4},
                                                         {"pred", 1}, {"pred_neg", 1}})},
                    1, [](const Words& in) { return Words{in[2] == 0 ? in[0] : in[1]}; }});
  checks.push_back({"SEL.I", {set_p1, encode(MX_SEL_I, {{"rd", 8}, {"ra", 0}, {"imm20", -3}, {"pred", 1}})}, 1,
                    [](const Words& in) { return Words{in[2] != 0 ? in[0] : 0xFFFFFFFDu}; }});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(kValues, 3)), 0);
}

// For each bit position the three input bits form a table index, a weighing 4, b 2 and c 1. With
// bits 1, 0, 1 the index is 5, and bit 5 of 0x96 is 0, which is their exclusive or.
uint32_t lut3(uint32_t lut, uint32_t a, uint32_t b, uint32_t c) {
  uint32_t out = 0;
  for (int i = 0; i < 32; i++) {
    // The weights fix the operand order: under them 0xF0 returns a, 0xCC returns b and 0xAA
    // returns c.
    const uint32_t index = (a >> i & 1) << 2 | (b >> i & 1) << 1 | (c >> i & 1);
    out |= (lut >> index & 1) << i;
  }
  return out;
}

TEST(IntegerExec, LogicWithPredicatesCodesAndTruthTables) {
  std::vector<Check> checks;
  for (uint32_t op = 0; op < 4; op++) {
    for (int m = 0; m < 4; m++) {
      const bool ia = m & 1, ib = m & 2;
      // Adding m to op makes each logic operation meet each of the four predicate modes exactly
      // once.
      const uint32_t pop = (op + m) % 4;
      // p3 is copied to r12 because read_codes fills r9 to r11; it becomes the model's fifth word.
      // The copy sits before read_codes, so it must leave the condition codes alone.
      checks.push_back({"LOP.R op " + std::to_string(op) + " inv " + std::to_string(m),
                        concat({encode(MX_LOP_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"op", op}, {"inv_a", ia},
                                                  {"inv_b", ib}, {"pred_out", 3}, {"pop", pop}, {"set_cc", 1}}),
                                emitexec::pred_to_reg(3, 12)},
                               read_codes()),
                        5, [=](const Words& in) {
                          const uint32_t a = ia ? ~in[0] : in[0], b = ib ? ~in[1] : in[1];
                          // Inversion is applied to the operands before the operation. Operation 3
                          // ignores a and passes b through, inverted if asked.
                          const uint32_t r = op == 0 ? a & b : op == 1 ? a | b : op == 2 ? a ^ b : b;
                          // The predicate modes are constant false, constant true, result zero and
                          // result nonzero, judged on the final word.
                          const bool p = pop == 0 ? false : pop == 1 ? true : pop == 2 ? r == 0 : r != 0;
                          // The carry is untouched: zero from the start.
                          return Words{r, r == 0, r >> 31, 0, p};
                        }});
    }
  }
  // Codes of a result that goes to the zero register.
  checks.push_back({"LOP.C into RZ", concat({encode(MX_LOP_C, {{"rd", 255}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4},
                                                                {"op", 0}, {"set_cc", 1}}),
                                             encode(MX_MOV_R, {{"rd", 8}, {"rb", 255}})},
                                            read_codes()),
                    4, [](const Words& in) {
                      const uint32_t r = in[0] & in[1];
                      // r8 is loaded from the zero register, so it must read 0 while the codes
                      // still describe the discarded "and".
                      return Words{0, r == 0, r >> 31, 0};
                    }});
  // The immediate -256 extends to 0xFFFFFF00, and A is inverted first: an input of 0 gives
  // 0xFFFFFFFF ^ 0xFFFFFF00 = 0xFF.
  checks.push_back({"LOP.I", {encode(MX_LOP_I, {{"rd", 8}, {"ra", 0}, {"imm20", -256}, {"op", 2}, {"inv_a", 1}})}, 1,
                    [](const Words& in) { return Words{~in[0] ^ 0xFFFFFF00u}; }});
  checks.push_back({"LOP32I", concat({encode(MX_LOP32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x80FF00F0u}, {"op", 1},
                                                         {"inv_b", 1}, {"set_cc", 1}})},
                                     read_codes()),
                    4, [](const Words& in) {
                      // The inversion acts on the immediate, giving 0x7F00FF0F. Its top bit is
                      // clear, so the sign code comes from the input alone.
                      const uint32_t r = in[0] | ~0x80FF00F0u;
                      return Words{r, r == 0, r >> 31, 0};
                    }});
  // Besides the constants and the single-operand tables there are parity (0x96), majority (0xE8),
  // "and" (0x80) and "nor" (0x01). 0x1B changes under any swap of two operands, so a wrong operand
  // order cannot pass with it.
  for (uint32_t lut : {0x00u, 0xFFu, 0xF0u, 0xCCu, 0xAAu, 0x96u, 0xE8u, 0x1Bu, 0x80u, 0x01u}) {
    checks.push_back({"LOP3.R lut " + std::to_string(lut),
                      {encode(MX_LOP3_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"lut", lut}, {"pred_out", 4},
                                          {"pop", 3}}),
                       emitexec::pred_to_reg(4, 9)},
                      2, [=](const Words& in) {
                        const uint32_t r = lut3(lut, in[0], in[1], in[2]);
                        return Words{r, r != 0};
                      }});
  }
  // Table 0x6C is b ^ (a & c), which also gives a different result if the buffer operand and one
  // of the registers trade places.
  checks.push_back({"LOP3.C", {encode(MX_LOP3_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"rc", 2},
                                                   {"lut", 0x6Cu}})},
                    1, [](const Words& in) { return Words{lut3(0x6C, in[0], in[1], in[2])}; }});
  // Bit 19 of 0x5A5A5 is clear, so sign extension of the 20-bit field leaves the value unchanged.
  checks.push_back({"LOP3.I", {encode(MX_LOP3_I, {{"rd", 8}, {"ra", 0}, {"imm20", 0x5A5A5}, {"rc", 2}, {"lut", 0xB2u}})},
                    1, [](const Words& in) { return Words{lut3(0xB2, in[0], 0x5A5A5u, in[2])}; }});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(kValues, 3)), 0);
}

TEST(IntegerExec, ShiftsAndFunnelShiftsForEveryCount) {
  std::vector<Check> checks;
  for (bool wrap : {false, true}) {
    checks.push_back({std::string("SHL ") + (wrap ? "wrap" : "clamp"),
                      {encode(MX_SHL_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"wrap", wrap}})}, 1,
                      [=](const Words& in) {
                        // Wrapping keeps the low five bits of the count, so 40 shifts by 8;
                        // clamping keeps 40, which clears the word.
                        const uint32_t s = wrap ? in[1] & 31 : in[1];
                        // The test for 32 and above is needed in C++ too, where shifting a 32-bit
                        // word that far is undefined.
                        return Words{s >= 32 ? 0u : in[0] << s};
                      }});
    for (int m = 0; m < 4; m++) {
      const bool arith = m & 1, rev = m & 2;
      checks.push_back({std::string("SHR ") + (wrap ? "wrap" : "clamp") + " mode " + std::to_string(m),
                        {encode(MX_SHR_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"wrap", wrap}, {"signed", arith},
                                           {"rev", rev}})},
                        1, [=](const Words& in) {
                          uint32_t a = in[0];
                          // The reversal comes before the shift and so decides the sign as well:
                          // an input of 1 becomes 0x80000000, and an arithmetic shift by 31 then
                          // gives 0xFFFFFFFF.
                          if (rev) {
                            uint32_t r = 0;
                            for (int i = 0; i < 32; i++) r |= (a >> i & 1) << (31 - i);
                            a = r;
                          }
                          const uint32_t s = wrap ? in[1] & 31 : in[1];
                          // Limiting the count to 31 fills the word with copies of the sign bit
                          // for any larger count, where the logical shift returns 0.
                          if (arith) return Words{static_cast<uint32_t>(s32(a) >> std::min(s, 31u))};
                          return Words{s >= 32 ? 0u : a >> s};
                        }});
    }
  }
  checks.push_back({"SHL.I 31", {encode(MX_SHL_I, {{"rd", 8}, {"ra", 0}, {"imm20", 31}})}, 1,
                    [](const Words& in) { return Words{in[0] << 31}; }});
  checks.push_back({"SHR.C", {encode(MX_SHR_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}})}, 1,
                    [](const Words& in) { return Words{in[1] >= 32 ? 0u : in[0] >> in[1]}; }});
  // Funnel shifts of the 64-bit value C:A by the count modulo 64.
  auto funnel = [](uint32_t low, uint32_t high, uint32_t count, bool left) {
    // The left shift returns the upper word of the shifted pair and the right shift the lower.
    // With low 0x12345678, high 0x9ABCDEF0 and count 40, left gives 0x34567800 and right gives
    // 0x009ABCDE.
    const uint64_t v = uint64_t{high} << 32 | low;
    // Masking to 63 keeps the 64-bit shift defined. Count 64 acts as 0, for which left returns the
    // high word and right the low word.
    const uint32_t s = count & 63;
    return left ? static_cast<uint32_t>((v << s) >> 32) : static_cast<uint32_t>(v >> s);
  };
  checks.push_back({"SHF.L.R", {encode(MX_SHF_L_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}})}, 1,
                    [=](const Words& in) { return Words{funnel(in[0], in[2], in[1], true)}; }});
  checks.push_back({"SHF.R.R", {encode(MX_SHF_R_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}})}, 1,
                    [=](const Words& in) { return Words{funnel(in[0], in[2], in[1], false)}; }});
  // The count is part of the instruction here, so in[1] plays no role and each row's value word
  // and high word are all that matter.
  for (uint32_t count : {0u, 1u, 31u, 32u, 40u, 63u}) {
    checks.push_back({"SHF.L.I " + std::to_string(count),
                      {encode(MX_SHF_L_I, {{"rd", 8}, {"ra", 0}, {"count", count}, {"rc", 2}})}, 1,
                      [=](const Words& in) { return Words{funnel(in[0], in[2], count, true)}; }});
    checks.push_back({"SHF.R.I " + std::to_string(count),
                      {encode(MX_SHF_R_I, {{"rd", 8}, {"ra", 0}, {"count", count}, {"rc", 2}})}, 1,
                      [=](const Words& in) { return Words{funnel(in[0], in[2], count, false)}; }});
  }
  EXPECT_EQ(emitexec::expect_matches(checks, value_count_rows()), 0);
}

// Bits [p, p + n) of a, the position taken at most 31 and the length at most
// what is left above it; sign-extended from the field's top bit when signed.
uint32_t bfe(uint32_t a, uint32_t b, bool is_signed) {
  // The low byte of b is the position and the next byte the length. 0x0804 means 8 bits from bit
  // 4, which from 0x12345678 is 0x67; position 40 with length 8 is cut to the single bit 31.
  const uint32_t pos = std::min(b & 255, 31u), len = std::min((b >> 8) & 255, 32 - pos);
  // Position is at most 31, so only a length byte of 0 leads here. Returning early keeps the sign
  // test below from shifting by len - 1 with len at zero.
  if (len == 0) return 0;
  // The mask is built in 64 bits because a length of 32 would otherwise be a full-width shift,
  // undefined on a 32-bit word.
  const uint64_t field = (uint64_t{a} >> pos) & ((uint64_t{1} << len) - 1);
  // Ones are written from bit len upward when the field's top bit is set, so a signed 8-bit field
  // of 0x80 becomes 0xFFFFFF80.
  if (is_signed && (field >> (len - 1) & 1)) return static_cast<uint32_t>(field | (~uint64_t{0} << len));
  return static_cast<uint32_t>(field);
}

// Puts the low len bits of insert at pos and keeps the rest of base, with the same limits as bfe.
// A length of 0 gives an empty mask and returns base; 0x1010 replaces the upper half of base with
// the lower half of insert.
uint32_t bfi(uint32_t base, uint32_t insert, uint32_t b) {
  const uint32_t pos = std::min(b & 255, 31u), len = std::min((b >> 8) & 255, 32 - pos);
  const uint64_t mask = ((uint64_t{1} << len) - 1) << pos;
  return static_cast<uint32_t>((base & ~mask) | ((uint64_t{insert} << pos) & mask));
}

// Moves bit i to bit 31 - i, so 1 becomes 0x80000000.
uint32_t reverse(uint32_t a) {
  uint32_t r = 0;
  for (int i = 0; i < 32; i++) r |= (a >> i & 1) << (31 - i);
  return r;
}

TEST(IntegerExec, BitFieldsCountsAndPermutes) {
  // Position and length pairs across the edges: 0, 1, 8, 16, 31, 32, 40.
  std::vector<uint32_t> fields;
  // Packs the position into the low byte and the length into the next, as bfe and bfi unpack them.
  // The 49 pairs include fields that run past bit 31 and empty ones.
  for (uint32_t p : {0u, 1u, 8u, 16u, 31u, 32u, 40u})
    for (uint32_t n : {0u, 1u, 8u, 16u, 31u, 32u, 40u}) fields.push_back(p | n << 8);
  std::vector<Words> rows;
  // The third word is the base that the insertions write into; the other checks here ignore it.
  for (uint32_t a : kValues)
    for (uint32_t f : fields) rows.push_back({a, f, 0xCAFEF00Du});
  std::vector<Check> checks;
  for (int m = 0; m < 4; m++) {
    const bool sgn = m & 1, rev = m & 2;
    // The word is reversed before the field is taken, so positions count from the original top
    // bit.
    checks.push_back({"BFE mode " + std::to_string(m),
                      {encode(MX_BFE_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"signed", sgn}, {"rev", rev}})}, 1,
                      [=](const Words& in) { return Words{bfe(rev ? reverse(in[0]) : in[0], in[1], sgn)}; }});
  }
  checks.push_back({"BFE.I", {encode(MX_BFE_I, {{"rd", 8}, {"ra", 0}, {"imm20", 0x0804}, {"signed", 1}})}, 1,
                    [](const Words& in) { return Words{bfe(in[0], 0x0804, true)}; }});
  checks.push_back({"BFI.R", {encode(MX_BFI_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}})}, 1,
                    [](const Words& in) { return Words{bfi(in[2], in[0], in[1])}; }});
  // The control word comes from register r1 and the base from buffer offset 8; in the next form
  // these two sources trade places. The operands mean the same, so the model does not change.
  checks.push_back({"BFI.RC", {encode(MX_BFI_RC, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"cb_index", 1}, {"cb_offset", 8}})},
                    1, [](const Words& in) { return Words{bfi(in[2], in[0], in[1])}; }});
  checks.push_back({"BFI.CR", {encode(MX_BFI_CR, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"rc", 2}})},
                    1, [](const Words& in) { return Words{bfi(in[2], in[0], in[1])}; }});
  checks.push_back({"BFI.I", {encode(MX_BFI_I, {{"rd", 8}, {"ra", 0}, {"imm20", 0x1010}, {"rc", 2}})}, 1,
                    [](const Words& in) { return Words{bfi(in[2], in[0], 0x1010)}; }});
  // The operand sits in the rb field, as it does for the leading-bit search below, although it is
  // row word 0.
  for (int m = 0; m < 2; m++) {
    checks.push_back({"POPC inv " + std::to_string(m), {encode(MX_POPC_R, {{"rd", 8}, {"rb", 0}, {"inv", m}})}, 1,
                      [=](const Words& in) { return Words{static_cast<uint32_t>(std::popcount(m ? ~in[0] : in[0]))}; }});
  }
  for (int m = 0; m < 8; m++) {
    const bool inv = m & 1, sgn = m & 2, sh = m & 4;
    checks.push_back({"FLO mode " + std::to_string(m),
                      {encode(MX_FLO_R, {{"rd", 8}, {"rb", 0}, {"inv", inv}, {"signed", sgn}, {"sh", sh}})}, 1,
                      [=](const Words& in) {
                        uint32_t b = inv ? ~in[0] : in[0];
                        // A negative signed value: the highest bit that differs from the sign.
                        if (sgn && s32(b) < 0) b = ~b;
                        // The zero test gives "not found" its own value of -1. For 0x12345678 the
                        // highest set bit is 28.
                        const int msb = b == 0 ? -1 : 31 - std::countl_zero(b);
                        // The sh form returns the distance from bit 31, 3 for 0x12345678. The
                        // not-found case has to be picked out first, since 31 - (-1) would give 32
                        // instead of all ones.
                        if (sh) return Words{msb < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(31 - msb)};
                        return Words{static_cast<uint32_t>(msb)};
                      }});
  }
  // Runs before the permutes because those need rows of their own, with selectors in the second
  // word.
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);

  // PRMT: each result byte picks one of the eight source bytes (A's, then
  // C's) by a nibble of the selector, or replicates its sign with bit 3.
  auto prmt = [](uint32_t a, uint32_t sel, uint32_t c) {
    // A fills bytes 0 to 3 and C bytes 4 to 7, so a nibble of 4 or more reads from C.
    const uint64_t bytes = uint64_t{c} << 32 | a;
    uint32_t out = 0;
    for (int i = 0; i < 4; i++) {
      const uint32_t s = sel >> (4 * i) & 15;
      uint32_t by = static_cast<uint32_t>(bytes >> (8 * (s & 7))) & 255;
      // With a = 0x80FF017F, c = 0xA1B2C3D4 and selector 0x9C51, nibbles 1 and 5 pick 0x01 and
      // 0xC3, C turns the negative 0xD4 into 0xFF, and 9 turns 0x01 into 0. The result is
      // 0x00FFC301.
      if (s & 8) by = (by & 128) ? 255 : 0;
      out |= by << (8 * i);
    }
    return out;
  };
  std::vector<Words> prmt_rows;
  // The selectors cover identity, all of C, reversal, one repeated byte and the signs of either
  // word. Only the low 16 bits count, so 0x12345678 acts as 0x5678.
  for (uint32_t sel : {0x3210u, 0x7654u, 0x0123u, 0x4444u, 0xBA98u, 0xFEDCu, 0x9C51u, 0x12345678u})
    for (uint32_t a : {0x80FF017Fu, 0x12345678u})
      for (uint32_t c : {0xA1B2C3D4u, 0u}) prmt_rows.push_back({a, sel, c});
  const std::vector<Check> prmt_checks = {
      {"PRMT.R", {encode(MX_PRMT_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}})}, 1,
       [=](const Words& in) { return Words{prmt(in[0], in[1], in[2])}; }},
      {"PRMT.RC", {encode(MX_PRMT_RC, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"cb_index", 1}, {"cb_offset", 8}})}, 1,
       [=](const Words& in) { return Words{prmt(in[0], in[1], in[2])}; }},
      {"PRMT.CR", {encode(MX_PRMT_CR, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"rc", 2}})}, 1,
       [=](const Words& in) { return Words{prmt(in[0], in[1], in[2])}; }},
      {"PRMT.I", {encode(MX_PRMT_I, {{"rd", 8}, {"ra", 0}, {"imm20", 0x8421}, {"rc", 2}})}, 1,
       [=](const Words& in) { return Words{prmt(in[0], 0x8421, in[2])}; }},
  };
  EXPECT_EQ(emitexec::expect_matches(prmt_checks, prmt_rows), 0);
}

// The cast through int16_t extends the sign, so a half of 0x8000 becomes 0xFFFF8000 when signed
// and stays 0x8000 when not.
uint32_t half16(uint32_t v, bool is_signed, bool high) {
  const uint32_t h = high ? v >> 16 : v & 0xFFFF;
  return is_signed ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(h))) : h;
}

TEST(IntegerExec, MultipliesAndAddressArithmetic) {
  std::vector<Check> checks;
  // XMAD: a 16 x 16 product of chosen halves, shifted, plus C by its mode,
  // merged with B's low half; codes from the sum.
  for (uint32_t k = 0; k < 24; k++) {
    const uint32_t mode = k % 5;
    // The low four bits of k choose signedness and halves, while the remainders by 3, 5 and 7
    // drive the shift, the mode and the merge at unrelated rates, so the options meet in mixed
    // combinations.
    const bool as = k & 1, bs = k & 2, ah = k & 4, bh = k & 8, psl = k % 3 == 1, mrg = k % 7 == 3, cc = k % 4 == 0;
    checks.push_back({"XMAD.R " + std::to_string(k),
                      concat({encode(MX_XMAD_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"mode", mode},
                                                 {"a_signed", as}, {"b_signed", bs}, {"a_hi", ah}, {"b_hi", bh},
                                                 {"psl", psl}, {"mrg", mrg}, {"set_cc", cc}})},
                             read_codes()),
                      cc ? 4u : 1u, [=](const Words& in) {
                        // The whole of B is kept beside the chosen half, because mode 4 and the
                        // merge use its low half whatever b_hi says.
                        const uint32_t b = in[1], c0 = in[2];
                        // The halves are already extended to 32 bits, so the wrapping unsigned
                        // product has the right bits for signed operands too: 0xFFFFFFFF times 2
                        // is 0xFFFFFFFE, or -2.
                        uint32_t m = half16(in[0], as, ah) * half16(b, bs, bh);
                        // The shift discards the product's upper half before C is added, so those
                        // bits never reach the carry.
                        if (psl) m <<= 16;
                        // Mode 1 adds C's low half, mode 2 its high half, and mode 4 all of C plus
                        // B's low half moved to the top. That inner addition wraps, and its
                        // overflow is not part of the carry.
                        const uint32_t c = mode == 1 ? c0 & 0xFFFF : mode == 2 ? c0 >> 16 : mode == 4 ? (b << 16) + c0 : c0;
                        const Sum s = add33(m, c, 0);
                        // The merge keeps the low half of the sum and puts B's low half above it,
                        // overwriting the upper half of the sum.
                        const uint32_t r = mrg ? (s.value & 0xFFFF) | (b << 16) : s.value;
                        return Words{r, r == 0, r >> 31, s.carry};
                      }});
  }
  checks.push_back({"XMAD.RC", {encode(MX_XMAD_RC, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"cb_index", 1}, {"cb_offset", 8},
                                                     {"mode", 2}, {"b_hi", 1}, {"a_signed", 1}})},
                    1, [](const Words& in) { return Words{half16(in[0], true, false) * (in[1] >> 16) + (in[2] >> 16)}; }});
  checks.push_back({"XMAD.CR", {encode(MX_XMAD_CR, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"rc", 2},
                                                     {"mode", 1}, {"psl", 1}, {"mrg", 1}})},
                    1, [](const Words& in) {
                      // The product is shifted before C's low half is added, so the low half of
                      // this sum is simply C's low half, and the merge then places B's low half
                      // above it.
                      const uint32_t r = ((in[0] & 0xFFFF) * (in[1] & 0xFFFF) << 16) + (in[2] & 0xFFFF);
                      return Words{(r & 0xFFFF) | (in[1] << 16)};
                    }});
  checks.push_back({"XMAD.I mode 4", {encode(MX_XMAD_I, {{"rd", 8}, {"ra", 0}, {"imm16", 0xFFFF}, {"rc", 2}, {"mode", 4},
                                                          {"a_hi", 1}})},
                    1, [](const Words& in) { return Words{(in[0] >> 16) * 0xFFFFu + ((0xFFFFu << 16) + in[2])}; }});
  // IMUL and IMAD: low words, and high words of the 64-bit product.
  auto high = [](uint32_t a, uint32_t b, bool is_signed) {
    // Signed and unsigned products differ only in the high word: 0xFFFFFFFF squared has the high
    // word 0 when signed and 0xFFFFFFFE when unsigned.
    if (is_signed) return static_cast<uint32_t>(static_cast<uint64_t>(int64_t{s32(a)} * s32(b)) >> 32);
    return static_cast<uint32_t>((uint64_t{a} * b) >> 32);
  };
  for (int m = 0; m < 4; m++) {
    const bool hi = m & 1, sgn = m & 2;
    // The low word is the same for both signs, so in[0] * in[1] models both of those modes.
    checks.push_back({"IMUL.R mode " + std::to_string(m),
                      {encode(MX_IMUL_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"hi", hi}, {"signed", sgn}})}, 1,
                      [=](const Words& in) { return Words{hi ? high(in[0], in[1], sgn) : in[0] * in[1]}; }});
    checks.push_back({"IMAD.R mode " + std::to_string(m),
                      {encode(MX_IMAD_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"hi", hi}, {"a_signed", sgn},
                                          {"b_signed", sgn}})},
                      1, [=](const Words& in) {
                        // In the high form C is added to the high word itself. It does not join
                        // the low word, so no carry comes up from there.
                        return Words{hi ? high(in[0], in[1], sgn) + in[2] : in[0] * in[1] + in[2]};
                      }});
  }
  // The immediate has its top bit set, so the signed product takes it as negative.
  checks.push_back({"IMUL32I hi signed", {encode(MX_IMUL32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x87654321u}, {"hi", 1},
                                                               {"signed", 1}})},
                    1, [=](const Words& in) { return Words{high(in[0], 0x87654321u, true)}; }});
  checks.push_back({"IMUL.C", {encode(MX_IMUL_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}})}, 1,
                    [](const Words& in) { return Words{in[0] * in[1]}; }});
  checks.push_back({"IMAD.RC hi", {encode(MX_IMAD_RC, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"cb_index", 1},
                                                        {"cb_offset", 8}, {"hi", 1}})},
                    1, [=](const Words& in) { return Words{high(in[0], in[1], false) + in[2]}; }});
  checks.push_back({"IMAD.I", {encode(MX_IMAD_I, {{"rd", 8}, {"ra", 0}, {"imm20", -7}, {"rc", 2}})}, 1,
                    [](const Words& in) { return Words{in[0] * 0xFFFFFFF9u + in[2]}; }});
  // IMAD32I adds its own destination: r8 starts as the third input.
  checks.push_back({"IMAD32I", {encode(MX_MOV_R, {{"rd", 8}, {"rb", 2}}),
                                encode(MX_IMAD32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x10001u}})},
                    1, [](const Words& in) { return Words{in[0] * 0x10001u + in[2]}; }});
  // LEA: (A << s) + B; the high form the high word of (C:A) << s, plus B.
  for (uint32_t s : {0u, 1u, 5u, 31u}) {
    // The negation, tried with shift 5, precedes the shift. p2 is written as well and must read
    // back as 0.
    checks.push_back({"LEA.R " + std::to_string(s),
                      {encode(MX_LEA_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"shift", s}, {"neg_a", s == 5},
                                         {"pred_out", 2}}),
                       emitexec::pred_to_reg(2, 9)},
                      2, [=](const Words& in) { return Words{(neg(in[0], s == 5) << s) + in[1], 0}; }});
    checks.push_back({"LEA.HI.R " + std::to_string(s),
                      {encode(MX_LEA_HI_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"shift", s}})}, 1,
                      [=](const Words& in) {
                        // C supplies the high word, so a shift of 0 returns C + B, while A =
                        // 0x80000000 with C = 0 and shift 1 brings a single 1 into the high word.
                        const uint64_t v = uint64_t{in[2]} << 32 | in[0];
                        return Words{static_cast<uint32_t>((v << s) >> 32) + in[1]};
                      }});
  }
  checks.push_back({"LEA.C", {encode(MX_LEA_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"shift", 3}})},
                    1, [](const Words& in) { return Words{(in[0] << 3) + in[1]}; }});
  checks.push_back({"LEA.I", {encode(MX_LEA_I, {{"rd", 8}, {"ra", 0}, {"imm20", 0x100}, {"shift", 2}})}, 1,
                    [](const Words& in) { return Words{(in[0] << 2) + 0x100}; }});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(kValues, 3)), 0);
}

TEST(IntegerExec, PredicateArithmeticAndTransfers) {
  // Rows: r0 holds predicate bits for R2P; r1 a mask; r2 a register to merge.
  std::vector<Words> rows;
  // The patterns place bits in different bytes: 0x2A00 gives byte 1 the value 0x2A and leaves the
  // others empty. Mask 0 must load no predicate and change no register bit.
  for (uint32_t bits : {0u, 0x7Fu, 0x55u, 0x2A00u, 0xFFFFFFFFu, 0x12345678u})
    for (uint32_t mask : {0x7Fu, 0x0Fu, 0x41u, 0u})
      rows.push_back({bits, mask, 0xA5A5A5A5u});
  std::vector<Check> checks;
  for (uint32_t byte = 0; byte < 4; byte++) {
    // R2P from byte k, then P2R into byte k of r2 with the same mask, and all
    // seven predicates read back.
    std::vector<uint64_t> body = {encode(MX_R2P_R, {{"ra", 0}, {"rb", 1}, {"byte", byte}}),
                                  encode(MX_P2R_R, {{"rd", 8}, {"ra", 2}, {"rb", 1}, {"byte", byte}})};
    // The seven predicates go to r9 through r15, after P2R has filled r8, which makes eight result
    // words.
    for (uint32_t p = 0; p < 7; p++) body.push_back(emitexec::pred_to_reg(p, 9 + p));
    checks.push_back({"R2P and P2R byte " + std::to_string(byte), body, 8, [=](const Words& in) {
                        const uint32_t k = byte * 8, m = in[1];
                        uint32_t preds = 0;  // all false from the start
                        // Only predicates chosen by the mask are loaded; the rest keep their
                        // starting value. For 0x12345678, byte 1 and mask 0x0F, the byte 0x56 sets
                        // p1 and p2.
                        for (uint32_t i = 0; i < 7; i++)
                          if (m >> i & 1) preds |= (in[0] >> (k + i) & 1) << i;
                        // The mask also limits which bits of r2 are replaced. In the same example
                        // 0xA5A5A5A5 loses bits 8 to 11 and gains 0x600, giving 0xA5A5A6A5.
                        Words w = {(in[2] & ~(m << k)) | ((preds & m) << k)};
                        for (uint32_t i = 0; i < 7; i++) w.push_back(preds >> i & 1);
                        return w;
                      }});
  }
  checks.push_back({"P2R.I", {encode(MX_ISETP_R, {{"pa", 3}, {"pb", 5}, {"ra", 0}, {"rb", 255}, {"cmp", 5}, {"pred", 7}}),
                              // The form fixes bit 56, the immediate's sign: its 19 low bits by hand.
                              encode(MX_P2R_I, {{"rd", 8}, {"ra", 2}, {"byte", 1}}) | (uint64_t{0x38} << 20)},
                    1, [](const Words& in) {
                      // The compare writes complementary predicates, so exactly one of p3 and p5
                      // is true. Mask 0x38 also covers p4, which stays false and clears its bit:
                      // the word is 0xA5A58DA5 for nonzero r0 and 0xA5A5A5A5 for zero.
                      const uint32_t preds = in[0] != 0 ? 1u << 3 : 1u << 5;
                      return Words{(in[2] & ~(0x38u << 8)) | ((preds & 0x38u) << 8)};
                    }});
  // PSETP and PSET over p0 = bit 0 of r0, p1 = bit 1 of r0.
  for (uint32_t k = 0; k < 12; k++) {
    // The first nine values of k cover all pairs of the two operations; the last three repeat
    // pairs with other negations.
    const uint32_t bop = k % 3, op = (k / 3) % 3;
    const bool na = k & 1, nb = k & 4;
    // The R2P in front loads p0 to p2 from the low bits of r0. PSETP and PSET then see the same
    // operands, so one model gives the results of both.
    checks.push_back({"PSETP " + std::to_string(k),
                      {encode(MX_R2P_I, {{"ra", 0}, {"imm20", 0x7}}),
                       encode(MX_PSETP, {{"pa", 3}, {"pb", 4}, {"psrc_a", 0}, {"psrc_a_neg", na}, {"psrc_b", 1},
                                         {"psrc_b_neg", nb}, {"bop", bop}, {"op", op}, {"pred", 2}}),
                       encode(MX_PSET, {{"rd", 10}, {"psrc_a", 0}, {"psrc_a_neg", na}, {"psrc_b", 1}, {"psrc_b_neg", nb},
                                        {"bop", bop}, {"op", op}, {"pred", 2}, {"bf", k & 1}}),
                       emitexec::pred_to_reg(3, 8), emitexec::pred_to_reg(4, 9)},
                      3, [=](const Words& in) {
                        const bool a = (in[0] & 1) != na, b = ((in[0] >> 1) & 1) != nb, p = (in[0] >> 2) & 1;
                        const bool x = emitexec::combine(bop, a, b);
                        // The evaluation has two steps: a and b are combined first, and that
                        // result is then combined with p2.
                        const bool c = emitexec::combine(op, x, p);
                        // The second predicate inverts the inner result, not the outer one, so
                        // both can be true together under an "or".
                        return Words{c, emitexec::combine(op, !x, p), c ? ((k & 1) ? 0x3F800000u : 0xFFFFFFFFu) : 0u};
                      }});
  }
  // CSETP over the codes of r0 + r1: zero, sign, and the rest read as true.
  for (uint32_t code : {0u, 1u, 2u, 5u, 6u, 10u, 13u, 15u, 3u}) {
    // The codes come from r0 + r2, whose sum is discarded, and each code is read straight into p3
    // with its complement in p4.
    checks.push_back({"CSETP code " + std::to_string(code),
                      {encode(MX_IADD_R, {{"rd", 255}, {"ra", 0}, {"rb", 2}, {"set_cc", 1}}),
                       encode(MX_CSETP, {{"pa", 3}, {"pb", 4}, {"cc", code}, {"op", 0}, {"pred", 7}}),
                       emitexec::pred_to_reg(3, 8), emitexec::pred_to_reg(4, 9)},
                      2, [=](const Words& in) {
                        const uint32_t r = in[0] + in[2];
                        bool t = true;
                        // Codes 2 and 10 share the zero test and codes 5 and 13 its opposite,
                        // while 1 and 6 test the sign set and clear.
                        if (code == 2 || code == 10) t = r == 0;
                        if (code == 5 || code == 13) t = r != 0;
                        if (code == 1) t = (r >> 31) != 0;
                        if (code == 6) t = (r >> 31) == 0;
                        return Words{t, !t};
                      }});
  }
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);
}

TEST(IntegerExec, VideoMinimumMaximumAndMoves) {
  // VMNMX: each operand narrowed to its size and selector, signed or not; the
  // comparison in B's signedness when they differ; then the second operation.
  auto narrow = [](uint32_t v, bool is_signed, uint32_t size, uint32_t sel) -> int64_t {
    // Size 3 takes the whole word and ignores the selector. The result is 64-bit so that an
    // unsigned 0xFFFFFFFF and a signed -1 stay different numbers when compared.
    if (size == 3) return is_signed ? int64_t{s32(v)} : int64_t{v};
    // Size 2 picks one of two halves by the selector's low bit; the remaining sizes pick one of
    // four bytes.
    const uint32_t width = size == 2 ? 16 : 8, off = size == 2 ? (sel & 1) * 16 : sel * 8;
    const uint32_t raw = (v >> off) & ((1u << width) - 1);
    if (!is_signed) return raw;
    // Subtracting 2^width from a field with its top bit set gives its signed value: a byte of 0x80
    // becomes 128 - 256 = -128.
    return (raw >> (width - 1)) ? int64_t{raw} - (int64_t{1} << width) : int64_t{raw};
  };
  std::vector<Check> checks;
  // One row of VMNMX settings: signedness of each operand, minimum or maximum, the size and
  // selector of each, and the second operation. The table relies on this member order.
  struct V {
    bool as, bs, mx;
    uint32_t asize, asel, bsize, bsel, op2;
  } cases[] = {
      {false, false, false, 3, 2, 3, 2, 7}, {true, true, true, 3, 3, 3, 2, 7},  {true, false, false, 3, 2, 3, 3, 7},
      {false, true, true, 3, 2, 3, 2, 4},   {false, false, true, 0, 0, 0, 1, 0}, {true, true, false, 1, 3, 1, 2, 1},
      {false, false, false, 2, 1, 2, 0, 2}, {true, false, true, 2, 0, 2, 1, 3},  {true, true, true, 3, 2, 3, 2, 5},
      {false, false, false, 3, 2, 3, 2, 6},
  };
  for (const V& v : cases) {
    // a_size and a_sel share bit 37, b_size and b_sel bit 29: the cases agree on them.
    checks.push_back({"VMNMX " + std::to_string(&v - cases),
                      {encode(MX_VMNMX, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"b_reg", 1}, {"a_signed", v.as},
                                         {"b_signed", v.bs}, {"max", v.mx}, {"op2", v.op2}, {"a_size", v.asize},
                                         {"a_sel", v.asel}, {"b_size", v.bsize}, {"b_sel", v.bsel}})},
                      1, [=](const Words& in) {
                        int64_t a = narrow(in[0], v.as, v.asize, v.asel), b = narrow(in[1], v.bs, v.bsize, v.bsel);
                        // With A signed and B unsigned, a -1 from A is taken as 4294967295 and
                        // wins the maximum; with the signs the other way round, 0xFFFFFFFF from A
                        // becomes -1.
                        if (v.as != v.bs) {
                          // Both taken in B's type.
                          a = v.bs ? int64_t{s32(static_cast<uint32_t>(a))} : int64_t{static_cast<uint32_t>(a)};
                          b = v.bs ? int64_t{s32(static_cast<uint32_t>(b))} : int64_t{static_cast<uint32_t>(b)};
                        }
                        const uint32_t m = static_cast<uint32_t>(v.mx ? std::max(a, b) : std::min(a, b));
                        const uint32_t c = in[2];
                        // One signed operand is enough to make the second minimum or maximum
                        // signed.
                        const bool any = v.as || v.bs;
                        // Operations 0 to 3 write part of the result into C: its upper half, lower
                        // half, lowest byte or third byte. Then come the sum, the minimum and the
                        // maximum with C, and 7 returns the result alone.
                        switch (v.op2) {
                          case 0: return Words{(c & 0xFFFFu) | (m << 16)};
                          case 1: return Words{(c & 0xFFFF0000u) | (m & 0xFFFFu)};
                          case 2: return Words{(c & 0xFFFFFF00u) | (m & 0xFFu)};
                          case 3: return Words{(c & 0xFF00FFFFu) | ((m & 0xFFu) << 16)};
                          case 4: return Words{m + c};
                          case 5: return Words{any ? static_cast<uint32_t>(std::min(s32(m), s32(c))) : std::min(m, c)};
                          case 6: return Words{any ? static_cast<uint32_t>(std::max(s32(m), s32(c))) : std::max(m, c)};
                          default: return Words{m};
                        }
                      }});
  }
  // With b_reg left out, B is the 16-bit immediate. It is unsigned here, so 0x8001 is extended
  // with zeros and the minimum never exceeds it.
  checks.push_back({"VMNMX immediate", {encode(MX_VMNMX, {{"rd", 8}, {"ra", 0}, {"rc", 2}, {"imm16", 0x8001},
                                                           {"a_size", 3}, {"a_sel", 2}, {"op2", 7}})},
                    1, [](const Words& in) { return Words{std::min(in[0], 0x8001u)}; }});
  // Moves, with the tag carried through them to a store.
  checks.push_back({"MOV forms", {encode(MX_MOV_R, {{"rd", 8}, {"rb", 0}}),
                                  encode(MX_MOV_C, {{"rd", 9}, {"cb_index", 1}, {"cb_offset", 8}}),
                                  encode(MX_MOV_I, {{"rd", 10}, {"imm20", -2}}),
                                  encode(MX_MOV32I, {{"rd", 11}, {"imm32", 0xDEADBEEFu}})},
                    4, [](const Words& in) { return Words{in[0], in[2], 0xFFFFFFFEu, 0xDEADBEEFu}; }});
  // Special registers of a one-invocation dispatch, and CS2R's zeros.
  checks.push_back({"S2R and CS2R", {encode(MX_S2R, {{"rd", 8}, {"sr", 18}}), encode(MX_S2R, {{"rd", 9}, {"sr", 33}}),
                                     encode(MX_S2R, {{"rd", 10}, {"sr", 37}}), encode(MX_S2R, {{"rd", 11}, {"sr", 59}}),
                                     encode(MX_S2R, {{"rd", 12}, {"sr", 56}}), encode(MX_S2R, {{"rd", 13}, {"sr", 29}}),
                                     encode(MX_MOV_R, {{"rd", 14}, {"rb", 0}}), encode(MX_MOV_R, {{"rd", 15}, {"rb", 1}}),
                                     encode(MX_CS2R, {{"rd", 14}})},
                    8, [](const Words&) {
                      // The last two words show that CS2R writes a register pair: r14 and r15 are
                      // loaded from the inputs just before, so zeros there can only come from it.
                      // The row plays no other part in this check.
                      return Words{0x3F800000u, 0, 0, 0xFFFFFFFEu, 1, 0x00ff0000u, 0, 0};
                    }});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(kValues, 3)), 0);
}

}  // namespace
