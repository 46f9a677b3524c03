// Floating-point instructions on llvmpipe against a model of each written
// from its hardware meaning: IEEE single precision with round to nearest
// even, zero-product rules, NaN handling of minimum and maximum, the compare
// code as a set of relations (less, equal, greater, unordered).
#include <gtest/gtest.h>

#include <cmath>

#include "shaders/emit_exec.h"

using emitexec::Check;
using emitexec::Divergence;
using emitexec::as_float;
using emitexec::Match;
using emitexec::as_bits;
using emitexec::Words;
using mxasm::encode;

namespace {

constexpr uint32_t kQNaN = 0x7FC00000u, kSNaN = 0x7F800001u, kPayloadNaN = 0xFFC12345u;
// Kept as bit patterns so that the sign of zero and the NaN payloads reach the shader unchanged.
constexpr uint32_t kInf = 0x7F800000u, kNegInf = 0xFF800000u, kNegZero = 0x80000000u;
// Five times the smallest denormal, and the negative denormal of largest magnitude, one step below
// the normal range.
constexpr uint32_t kDenorm = 0x00000005u, kNegDenorm = 0x807FFFFFu;

// The edge values: NaNs (quiet, signalling, with payload), infinities, both
// zeros, denormals, and ordinary and extreme normals.
const std::vector<uint32_t> kEdges = {
    as_bits(1.0f), as_bits(2.0f),   as_bits(-1.5f), as_bits(0.75f), as_bits(3.0e38f), as_bits(1e-30f), as_bits(0.1f), 0u,
    kNegZero,  kInf,        kNegInf,    kQNaN,      kSNaN,        kPayloadNaN, kDenorm,   kNegDenorm,
};

bool nan(float f) { return std::isnan(f); }

// The absolute value is taken before the negation, so both together give -|v|: 1.5 and -1.5 both
// become -1.5.
float mods(float v, bool negate, bool absolute) {
  if (absolute) v = std::fabs(v);
  return negate ? -v : v;
}

// Saturation: NaN and everything below 0 give +0, above 1 gives 1.
float saturate(float v, bool on) {
  if (!on) return v;
  // NaN needs its own test, since it fails both comparisons and would be returned as it is. The <=
  // also turns -0 into +0.
  if (nan(v) || v <= 0.0f) return 0.0f;
  return v >= 1.0f ? 1.0f : v;
}

// A product with the zero rule: either factor zero gives +0, whatever the other.
float fmz(float a, float b) { return (a == 0.0f || b == 0.0f) ? 0.0f : a * b; }
// A product and a sum, each rounded.
float split_fma(float a, float b, float c) {
  // The volatile store forces the product to be rounded to float and keeps the compiler from
  // fusing the two steps. With a = b = 1 + 2^-12 and c = -(1 + 2^-11), the product rounds to 1 +
  // 2^-11 and the sum is 0, where a fused operation gives 2^-24.
  volatile float p = a * b;
  return p + c;
}
float ffmz(float a, float b, float c) { return (a == 0.0f || b == 0.0f) ? 0.0f + c : std::fma(a, b, c); }

// Minimum and maximum: a NaN operand gives the other; -0 is below +0.
float fmin_hw(float a, float b) {
  // If both operands are NaN this returns b, which is still a NaN, and Match::floats accepts any
  // NaN for it.
  if (nan(a)) return b;
  if (nan(b)) return a;
  // The two zeros compare equal, so the sign bit decides between them. For other equal values
  // either operand is the same number.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
float fmax_hw(float a, float b) {
  if (nan(a)) return b;
  if (nan(b)) return a;
  // The mirror of fmin_hw: of two zeros, the one without the sign bit wins.
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// Packs a float result as the single output word of a model; checks using it therefore declare one
// output.
Words one(float v) { return {as_bits(v)}; }

TEST(FloatExec, AddWithModifiersAndSaturation) {
  std::vector<Check> checks;
  for (int m = 0; m < 16; m++) {
    // The four bits of m switch the modifiers independently, so all 16 combinations run.
    const bool na = m & 1, aa = m & 2, nb = m & 4, ab = m & 8;
    for (bool sat : {false, true}) {
      // Saturation is tried only for m = 0, 5, 10 and 15: no modifiers, both negated, both
      // absolute, and all four. That adds four checks to the sixteen.
      if (sat && m % 5 != 0) continue;
      checks.push_back({"FADD.R mods " + std::to_string(m) + (sat ? " sat" : ""),
                        {encode(MX_FADD_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"neg_a", na}, {"abs_a", aa},
                                            {"neg_b", nb}, {"abs_b", ab}, {"sat", sat}})},
                        1,
                        [=](const Words& in) {
                          // Modifiers act on the operands before the sum and saturation on the
                          // rounded sum; the order matters for negative sums, which become 0.
                          return one(saturate(mods(as_float(in[0]), na, aa) + mods(as_float(in[1]), nb, ab), sat));
                        },
                        Match::floats});
    }
  }
  // Buffer 1 holds the input row, so byte offset 4 is the second input, and the model reads in[1]
  // just as for the register form.
  checks.push_back({"FADD.C", {encode(MX_FADD_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}})}, 1,
                    [](const Words& in) { return one(as_float(in[0]) + as_float(in[1])); }, Match::floats});
  checks.push_back({"FADD.I -2.5", {encode(MX_FADD_I, {{"rd", 8}, {"ra", 0}, {"fimm", as_bits(-2.5f)}})}, 1,
                    [](const Words& in) { return one(as_float(in[0]) + -2.5f); }, Match::floats});
  // The immediate gets both modifiers, so the absolute value comes first and the addend is -0.1.
  checks.push_back({"FADD32I", {encode(MX_FADD32I, {{"rd", 8}, {"ra", 0}, {"imm32", as_bits(0.1f)}, {"neg_a", 1},
                                                     {"abs_b", 1}, {"neg_b", 1}})},
                    1, [](const Words& in) { return one(-as_float(in[0]) + -std::fabs(0.1f)); }, Match::floats});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(kEdges, 2)), 0);
}

TEST(FloatExec, ProductsWithZeroRuleAndScales) {
  // Indexed by the scale field: codes 1 to 3 divide by 2, 4 and 8, codes 4 to 6 multiply by 8, 4
  // and 2, and codes 0 and 7 leave the product alone.
  static const float kScale[8] = {1.0f, 0.5f, 0.25f, 0.125f, 8.0f, 4.0f, 2.0f, 1.0f};
  std::vector<Check> checks;
  for (uint32_t scale = 0; scale < 8; scale++) {
    for (uint32_t mode : {0u, 2u}) {
      // Tied to the scale code to keep the number of checks down: odd codes negate the second
      // factor and code 3 alone saturates.
      const bool neg = scale & 1, sat = scale == 3;
      const float k = kScale[scale];
      checks.push_back({"FMUL.R scale " + std::to_string(scale) + " mode " + std::to_string(mode),
                        {encode(MX_FMUL_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"fmz", mode}, {"scale", scale},
                                            {"neg_b", neg}, {"sat", sat}})},
                        1,
                        [=](const Words& in) {
                          const float a = as_float(in[0]), b = neg ? -as_float(in[1]) : as_float(in[1]);
                          // The product is rounded before the scale is applied, so one that
                          // overflows stays infinite even when the scale would bring it back into
                          // range.
                          return one(saturate((mode == 2 ? fmz(a, b) : a * b) * k, sat));
                        },
                        Match::floats,
                        {Divergence::reassociated_scale},
                        [=](const Words& in) {
                          const float a = as_float(in[0]), b = neg ? -as_float(in[1]) : as_float(in[1]);
                          // The zero rule is decided on the unscaled factors, as in the model; the
                          // order of multiplication must not affect it.
                          const bool zero = mode == 2 && (a == 0.0f || b == 0.0f);
                          // One alternative for each factor the scale may be moved into. With
                          // scale code 2, a = 3.0e38 and b = 2, the model overflows to infinity
                          // and stays there after the multiply by 0.25, while (a * k) * b gives
                          // 1.5e38.
                          return std::vector<Words>{one(saturate(zero ? 0.0f : (a * k) * b, sat)),
                                                    one(saturate(zero ? 0.0f : a * (b * k), sat))};
                        }});
    }
  }
  // With a zero immediate the rule makes every product +0, also for infinite and NaN inputs, where
  // a plain multiply would give NaN.
  checks.push_back({"FMUL.I fmz", {encode(MX_FMUL_I, {{"rd", 8}, {"ra", 0}, {"fimm", 0}, {"fmz", 2}})}, 1,
                    [](const Words& in) { return one(fmz(as_float(in[0]), 0.0f)); }, Match::floats});
  checks.push_back({"FMUL.C", {encode(MX_FMUL_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}})}, 1,
                    [](const Words& in) { return one(as_float(in[0]) * as_float(in[1])); }, Match::floats});
  // An infinite immediate separates the modes at a zero input: the plain product is NaN, which
  // saturation turns into 0, while mode 2 gives +0 by its rule. Only mode 1 saturates, so mode 2
  // also shows unclamped infinities.
  for (uint32_t mode : {1u, 2u})
    checks.push_back({"FMUL32I mode " + std::to_string(mode),
                      {encode(MX_FMUL32I, {{"rd", 8}, {"ra", 0}, {"imm32", kInf}, {"fmz", mode}, {"sat", mode == 1}})},
                      1,
                      [=](const Words& in) {
                        const float a = as_float(in[0]), b = as_float(kInf);
                        return one(saturate(mode == 2 ? fmz(a, b) : a * b, mode == 1));
                      },
                      Match::floats});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(kEdges, 2)), 0);
}

TEST(FloatExec, FusedMultiplyAddsInEveryForm) {
  // A third operand from a short list keeps the rows to a few hundred.
  const std::vector<uint32_t> addends = {as_bits(1.0f), 0u, kNegZero, kInf, kQNaN, as_bits(-3.0e38f)};
  std::vector<Words> rows;
  for (const Words& ab : emitexec::combinations(kEdges, 2))
    for (uint32_t c : addends) rows.push_back({ab[0], ab[1], c});
  std::vector<Check> checks;
  for (uint32_t mode : {0u, 2u}) {
    for (int m = 0; m < 4; m++) {
      // Saturation is tried only together with both negations, so each mode needs four checks.
      const bool nb = m & 1, nc = m & 2, sat = m == 3;
      checks.push_back({"FFMA.R mode " + std::to_string(mode) + " mods " + std::to_string(m),
                        {encode(MX_FFMA_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"fmz", mode},
                                            {"neg_b", nb}, {"neg_c", nc}, {"sat", sat}})},
                        1,
                        [=](const Words& in) {
                          const float a = as_float(in[0]), b = mods(as_float(in[1]), nb, false);
                          const float c = mods(as_float(in[2]), nc, false);
                          // The reference result is rounded once. For a = 3.0e38, b = 2 and c =
                          // -3.0e38 it is 3.0e38, whereas the split form overflows in the product
                          // and stays infinite.
                          return one(saturate(mode == 2 ? ffmz(a, b, c) : std::fma(a, b, c), sat));
                        },
                        Match::floats,
                        mode == 2 ? std::vector<Divergence>{Divergence::split_fma, Divergence::ffmz_addend_zero}
                                  : std::vector<Divergence>{Divergence::split_fma},
                        [=](const Words& in) {
                          const float a = as_float(in[0]), b = mods(as_float(in[1]), nb, false);
                          const float c = mods(as_float(in[2]), nc, false);
                          const bool zero = mode == 2 && (a == 0.0f || b == 0.0f);
                          // For a zero product this returns c itself, which lets -0 through where
                          // the model's sum gives +0. All other rows allow the separately rounded
                          // result.
                          return std::vector<Words>{one(saturate(zero ? c : split_fma(a, b, c), sat))};
                        }});
    }
  }
  // The other forms: (Rc, buffer), (buffer, Rc), (immediate, Rc).
  checks.push_back({"FFMA.RC", {encode(MX_FFMA_RC, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"cb_index", 1}, {"cb_offset", 8}})},
                    1, [](const Words& in) { return one(std::fma(as_float(in[0]), as_float(in[1]), as_float(in[2]))); },
                    Match::floats, {Divergence::split_fma}, [](const Words& in) {
                      return std::vector<Words>{one(split_fma(as_float(in[0]), as_float(in[1]), as_float(in[2])))};
                    }});
  // Here buffer offset 4 is the multiplier and register 2 the addend. FFMA.RC has them the other
  // way round, with register 1 multiplying and offset 8 added, so both share one model.
  checks.push_back({"FFMA.CR", {encode(MX_FFMA_CR, {{"rd", 8}, {"ra", 0}, {"rc", 2}, {"cb_index", 1}, {"cb_offset", 4}})},
                    1, [](const Words& in) { return one(std::fma(as_float(in[0]), as_float(in[1]), as_float(in[2]))); },
                    Match::floats, {Divergence::split_fma}, [](const Words& in) {
                      return std::vector<Words>{one(split_fma(as_float(in[0]), as_float(in[1]), as_float(in[2])))};
                    }});
  checks.push_back({"FFMA.I ffmz", {encode(MX_FFMA_I, {{"rd", 8}, {"ra", 0}, {"rc", 2}, {"fimm", kInf}, {"fmz", 2}})}, 1,
                    [](const Words& in) { return one(ffmz(as_float(in[0]), as_float(kInf), as_float(in[2]))); },
                    Match::floats, {Divergence::split_fma, Divergence::ffmz_addend_zero}, [](const Words& in) {
                      const float a = as_float(in[0]), b = as_float(kInf), c = as_float(in[2]);
                      // The immediate is infinite, so only a can trigger the zero rule; without it
                      // a zero input would give NaN instead of the addend.
                      return std::vector<Words>{one(a == 0.0f ? c : split_fma(a, b, c))};
                    }});
  // FFMA32I adds to its own destination: r8 starts as the third input.
  checks.push_back({"FFMA32I",
                    {encode(MX_MOV_R, {{"rd", 8}, {"rb", 2}}),
                     encode(MX_FFMA32I, {{"rd", 8}, {"ra", 0}, {"imm32", as_bits(-0.5f)}, {"neg_a", 1}, {"neg_c", 1}})},
                    1, [](const Words& in) { return one(std::fma(-as_float(in[0]), -0.5f, -as_float(in[2]))); },
                    Match::floats, {Divergence::split_fma}, [](const Words& in) {
                      // The negation of c applies to the value moved into r8 beforehand: inputs a
                      // = 1 and c = 2 give 0.5 - 2 = -1.5.
                      return std::vector<Words>{one(split_fma(-as_float(in[0]), -0.5f, -as_float(in[2])))};
                    }});
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);
}

TEST(FloatExec, MinimumAndMaximumTakeTheOtherOperandOfANaN) {
  std::vector<Check> checks;
  // Predicate 7 is always true, so those checks take the minimum whatever the third input is;
  // predicate 0 follows the comparison made just before.
  for (uint32_t pred : {7u, 0u}) {
    for (int m = 0; m < 4; m++) {
      const bool na = m & 1, ab = m & 2;
      // p0 = r2 != 0 picks min, else max; predicate 7 is always min.
      checks.push_back({"FMNMX.R pred " + std::to_string(pred) + " mods " + std::to_string(m),
                        {encode(MX_ISETP_R, {{"pa", 0}, {"pb", 7}, {"ra", 2}, {"rb", 255}, {"cmp", 5}, {"pred", 7}}),
                         encode(MX_FMNMX_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"neg_a", na}, {"abs_b", ab},
                                             {"pred", pred}})},
                        1,
                        [=](const Words& in) {
                          const float a = mods(as_float(in[0]), na, false), b = mods(as_float(in[1]), false, ab);
                          const bool p = pred == 7 || in[2] != 0;
                          return one(p ? fmin_hw(a, b) : fmax_hw(a, b));
                        },
                        Match::floats, {Divergence::sign_of_zero_minmax}, [=](const Words& in) {
                          const float a = mods(as_float(in[0]), na, false), b = mods(as_float(in[1]), false, ab);
                          // An empty list allows nothing beyond the model. A NaN operand also ends
                          // here, because NaN != 0 is true.
                          if (a != 0.0f || b != 0.0f) return std::vector<Words>{};
                          // With both operands zero either may come back, so +0 is accepted where
                          // the model's minimum is -0.
                          return std::vector<Words>{one(a), one(b)};
                        }});
    }
  }
  std::vector<Words> rows;
  for (const Words& ab : emitexec::combinations(kEdges, 2)) {
    // Each pair runs with a third word of 0 and of 1, so the predicate 0 checks take both the
    // maximum and the minimum.
    rows.push_back({ab[0], ab[1], 0});
    rows.push_back({ab[0], ab[1], 1});
  }
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);
}

TEST(FloatExec, AllSixteenCompareCodes) {
  // Over {1, 2, NaN, -0, +0, inf}: FSET into a register with either true
  // value, FSETP into both predicates of a pair combined with a third.
  const std::vector<uint32_t> values = {as_bits(1.0f), as_bits(2.0f), kQNaN, kNegZero, 0u, kInf};
  std::vector<Check> checks;
  for (uint32_t code = 0; code < 16; code++) {
    // Odd codes write 1.0f for true and even codes write all ones; false is 0 in both.
    const bool bf = code & 1;
    checks.push_back({"FSET code " + std::to_string(code),
                      {encode(MX_FSET_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"cmp", code}, {"bf", bf}, {"pred", 7}})},
                      1,
                      [=](const Words& in) {
                        const bool c = emitexec::float_compare(code, as_float(in[0]), as_float(in[1]));
                        return Words{c ? (bf ? as_bits(1.0f) : 0xFFFFFFFFu) : 0u};
                      }});
    // Cycles and, or and xor over the codes rather than running every pairing.
    const uint32_t op = code % 3;
    checks.push_back({"FSETP code " + std::to_string(code) + " op " + std::to_string(op),
                      {encode(MX_ISETP_R, {{"pa", 1}, {"pb", 7}, {"ra", 2}, {"rb", 255}, {"cmp", 5}, {"pred", 7}}),
                       encode(MX_FSETP_R, {{"pa", 2}, {"pb", 3}, {"ra", 0}, {"rb", 1}, {"cmp", code}, {"op", op},
                                           {"pred", 1}}),
                       emitexec::pred_to_reg(2, 8), emitexec::pred_to_reg(3, 9)},
                      2,
                      [=](const Words& in) {
                        // The third input is tested as an integer, so the pattern of -0 counts as
                        // nonzero and sets p.
                        const bool c = emitexec::float_compare(code, as_float(in[0]), as_float(in[1])), p = in[2] != 0;
                        // The second predicate combines the inverted comparison with p; it is not
                        // the inverse of the first. With op 0 and p false, both are 0.
                        return Words{emitexec::combine(op, c, p), emitexec::combine(op, !c, p)};
                      }});
  }
  // Modifiers on both operands, and the other forms.
  checks.push_back({"FSETP.R negate and absolute",
                    {encode(MX_FSETP_R, {{"pa", 2}, {"pb", 7}, {"ra", 0}, {"rb", 1}, {"cmp", 1}, {"neg_a", 1},
                                         {"abs_a", 1}, {"neg_b", 1}, {"abs_b", 1}, {"pred", 7}}),
                     emitexec::pred_to_reg(2, 8)},
                    1,
                    [](const Words& in) {
                      // Both operands become -|x|, which reverses the order of magnitudes: inputs
                      // 2 and 1 compare as -2 < -1 and give 1.
                      return Words{-std::fabs(as_float(in[0])) < -std::fabs(as_float(in[1]))};
                    }});
  checks.push_back({"FSET.C negated pred",
                    {encode(MX_FSET_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"cmp", 3},
                                        {"op", 1}, {"pred", 7}, {"pred_neg", 1}, {"neg_a", 1}, {"abs_b", 1}})},
                    1,
                    [](const Words& in) {
                      // Predicate 7 negated is false, and or with false leaves the comparison
                      // alone to decide. Code 3 is less or equal, so a NaN gives 0.
                      return Words{-as_float(in[0]) <= std::fabs(as_float(in[1])) ? 0xFFFFFFFFu : 0u};
                    }});
  // Writing the first result to predicate 7 discards it, so only the inverted one is checked. Code
  // 9 is less or unordered, hence predicate 4 is set for inputs of at least 1.0 and clear for NaN.
  checks.push_back({"FSETP.I", {encode(MX_FSETP_I, {{"pa", 7}, {"pb", 4}, {"ra", 0}, {"fimm", as_bits(1.0f)},
                                                     {"cmp", 9}, {"pred", 7}}),
                                emitexec::pred_to_reg(4, 8)},
                    1, [](const Words& in) { return Words{!emitexec::float_compare(9, as_float(in[0]), 1.0f)}; }});
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(values, 3)), 0);
}

TEST(FloatExec, CompareAndSelectAgainstZero) {
  std::vector<Check> checks;
  // Codes 5 and 13 both mean less or greater and differ only in the unordered bit, so a NaN in the
  // third input tells them apart.
  for (uint32_t code : {1u, 2u, 5u, 8u, 13u, 14u}) {
    checks.push_back({"FCMP.R code " + std::to_string(code),
                      {encode(MX_FCMP_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"cmp", code}})}, 1,
                      [=](const Words& in) { return Words{emitexec::float_compare(code, as_float(in[2]), 0.0f) ? in[0] : in[1]}; }});
  }
  // The tested value comes from the buffer at offset 8 and register 1 is the second choice; the
  // model still reads the inputs in their usual roles.
  checks.push_back({"FCMP.RC", {encode(MX_FCMP_RC, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"cb_index", 1},
                                                     {"cb_offset", 8}, {"cmp", 4}})},
                    1, [](const Words& in) { return Words{as_float(in[2]) > 0.0f ? in[0] : in[1]}; }});
  // The reverse of the form above: the buffer supplies the second choice and register 2 is tested.
  // Code 6 is equal or greater, so -0 picks the first input.
  checks.push_back({"FCMP.CR", {encode(MX_FCMP_CR, {{"rd", 8}, {"ra", 0}, {"rc", 2}, {"cb_index", 1},
                                                     {"cb_offset", 4}, {"cmp", 6}})},
                    1, [](const Words& in) { return Words{as_float(in[2]) >= 0.0f ? in[0] : in[1]}; }});
  // The immediate is the value selected when the test fails, not the one compared; the comparison
  // is still with zero.
  checks.push_back({"FCMP.I", {encode(MX_FCMP_I, {{"rd", 8}, {"ra", 0}, {"rc", 2}, {"fimm", as_bits(-2.0f)},
                                                   {"cmp", 1}})},
                    1, [](const Words& in) { return Words{as_float(in[2]) < 0.0f ? in[0] : as_bits(-2.0f)}; }});
  // These checks compare bit for bit, so the selected word must arrive unchanged, be it a NaN or a
  // plain integer pattern.
  const std::vector<uint32_t> values = {0x12345678u, as_bits(1.0f), kNegZero, 0u, kQNaN, kNegInf};
  EXPECT_EQ(emitexec::expect_matches(checks, emitexec::combinations(values, 3)), 0);
}

TEST(FloatExec, FunctionUnitAndRangeReduction) {
  // Within a relative 2^-20: the functions are the driver's.
  struct Fn {
    uint32_t code;
    float (*f)(float);
  } fns[] = {
      {0, [](float x) { return std::cos(x); }},   {1, [](float x) { return std::sin(x); }},
      {2, [](float x) { return std::exp2(x); }},  {3, [](float x) { return std::log2(x); }},
      {4, [](float x) { return 1.0f / x; }},      {5, [](float x) { return 1.0f / std::sqrt(x); }},
      {8, [](float x) { return std::sqrt(x); }},  {6, [](float x) { return x; }},
      {15, [](float x) { return x; }},
  };
  std::vector<Check> checks;
  for (const Fn& fn : fns) {
    // Saturation is tried on exp2 alone, where 2^0.5 is clamped to 1 and 2^-2 stays 0.25, and
    // negation on the reciprocal alone.
    const bool sat = fn.code == 2, neg = fn.code == 4;
    checks.push_back({"MUFU " + std::to_string(fn.code),
                      {encode(MX_MUFU, {{"rd", 8}, {"ra", 0}, {"func", fn.code}, {"sat", sat}, {"neg_a", neg}})}, 1,
                      [=](const Words& in) { return one(saturate(fn.f(neg ? -as_float(in[0]) : as_float(in[0])), sat)); },
                      fn.code == 0 || fn.code == 1 ? Match::approx : Match::approx});
  }
  // The absolute value makes negative inputs valid: -2.0 gives about 0.707, where the plain form
  // above expects NaN.
  checks.push_back({"MUFU 5 of |-x|", {encode(MX_MUFU, {{"rd", 8}, {"ra", 0}, {"func", 5}, {"abs_a", 1}})}, 1,
                    [](const Words& in) { return one(1.0f / std::sqrt(std::fabs(as_float(in[0])))); }, Match::approx});
  for (uint32_t id : {MX_RRO_R, MX_RRO_C, MX_RRO_I}) {
    // Only the immediate form uses this word; the other two take their operand from the first
    // input.
    const uint32_t b_word = id == MX_RRO_I ? as_bits(-4.0f) : 0;
    std::vector<mxasm::FieldValue> f;
    const uint64_t w = id == MX_RRO_R   ? encode(id, {{"rd", 8}, {"rb", 0}, {"neg_b", 1}, {"abs_b", 1}})
                       : id == MX_RRO_C ? encode(id, {{"rd", 8}, {"cb_index", 1}, {"cb_offset", 0}, {"neg_b", 1}})
                                        : encode(id, {{"rd", 8}, {"fimm", b_word}, {"abs_b", 1}});
    checks.push_back({"RRO " + std::to_string(id), {w}, 1,
                      [=](const Words& in) {
                        // The model is a plain copy with the operand's modifiers applied, with no
                        // reduction of the value itself.
                        if (id == MX_RRO_R) return one(-std::fabs(as_float(in[0])));
                        if (id == MX_RRO_C) return one(-as_float(in[0]));
                        // The result is |-4.0| for every row, because the immediate form does not
                        // read the inputs.
                        return one(4.0f);
                      },
                      Match::floats});
  }
  std::vector<Words> rows;
  for (float x : {0.5f, 1.0f, 2.5f, -2.0f, 3.0f, 0.125f, 10.0f, -0.75f, 100.0f})
    rows.push_back({as_bits(x)});
  // Special values must still match in kind under the approximate comparison: the negated
  // reciprocal of +0 has to be negative infinity, and the cosine of infinity a NaN.
  for (uint32_t x : {0u, kNegZero, kInf, kNegInf, kQNaN}) rows.push_back({x});
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);
}

}  // namespace
