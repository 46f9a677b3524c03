// Conversions and packed halves on llvmpipe against a model written from the
// hardware meaning: exact half conversions (_Float16, round to nearest
// even), integer rounding of floats, float-to-integer conversion that
// saturates at the destination's range and gives 0 for NaN, integer fields
// by size and selector, and half arithmetic rounded once to half precision.
#include <gtest/gtest.h>

#include <cmath>

#include "shaders/emit_exec.h"

using emitexec::as_bits;
using emitexec::as_float;
using emitexec::Check;
using emitexec::Divergence;
using emitexec::Match;
using emitexec::Words;
using mxasm::encode;

namespace {

// Builds lists of checks and compares them with C++ models: a check holds a name, encoded
// instructions, a result count and a lambda that computes the expected words from an input row.
// The lambdas read a row as in[0] to in[3], which the instructions see as registers 0 to 3 and as
// words at offsets 0, 4 and 8 of buffer 1; results start at register 8. In the packed tests
// operands pass through swizzled and modded, the arithmetic runs in double, and sat_half and
// output finish the result, so rounding comes last. Some checks add a second lambda with other
// results for a named divergence.
constexpr uint32_t kQNaN = 0x7FC00000u, kInf = 0x7F800000u, kNegInf = 0xFF800000u, kNegZero = 0x80000000u;

// Takes a double so that a sum or product of two halves arrives exact and is rounded once, here. A
// tie goes to even: 65520 lies midway between 65504 and 65536 and becomes infinity, 0x7C00. The
// upper 16 bits of the result are zero, which lets output() combine two lanes with a shift and an
// OR.
uint32_t half_bits(double v) {
  const _Float16 h = static_cast<_Float16>(v);
  uint16_t u;
  std::memcpy(&u, &h, 2);
  return u;
}
// Drops the upper 16 bits, so callers pass a whole word for its low half or the word shifted right
// by 16 for its high half. Widening a half to float is exact.
float half_value(uint32_t h) {
  const uint16_t u = static_cast<uint16_t>(h);
  _Float16 v;
  std::memcpy(&v, &u, 2);
  return static_cast<float>(v);
}

// The four codes give 2, 2, 3 and 2 for 2.5, and -2, -3, -2 and -2 for -2.5. Code 0 depends on the
// thread's rounding mode, which has to stay at the default for ties to go to even.
double round_by(uint32_t code, double v) {
  switch (code & 3) {
    case 0: return std::nearbyint(v);  // to nearest even under the default mode
    case 1: return std::floor(v);
    case 2: return std::ceil(v);
    default: return std::trunc(v);
  }
}

// The absolute value comes first, so with both flags set the result is -|v|.
float mods(float v, bool negate, bool absolute) {
  if (absolute) v = std::fabs(v);
  return negate ? -v : v;
}

// NaN and -0 both end as +0, because -0 also passes the v <= 0 test.
float saturate(float v, bool on) {
  if (!on) return v;
  if (std::isnan(v) || v <= 0.0f) return 0.0f;
  return v >= 1.0f ? 1.0f : v;
}

// Float to integer: NaN gives 0; values past the range give its end.
uint32_t to_int(double v, bool is_signed) {
  // The range tests have to precede the casts: converting NaN or an out-of-range value to an
  // integer is undefined in C++. The bounds are powers of two and exact in double. The casts drop
  // any fraction, so callers round first. For example -3 gives 0xFFFFFFFD when signed and 0 when
  // unsigned.
  if (std::isnan(v)) return 0;
  if (is_signed) {
    if (v >= 2147483648.0) return 0x7FFFFFFFu;
    if (v <= -2147483648.0) return 0x80000000u;
    return static_cast<uint32_t>(static_cast<int32_t>(v));
  }
  if (v >= 4294967296.0) return 0xFFFFFFFFu;
  if (v <= 0.0) return 0;
  return static_cast<uint32_t>(v);
}

// Ties and range edges. 0.49999997 is the largest float below 0.5, where adding 0.5 in float and
// taking the floor would give 1 instead of 0. 2147483520 and 4294967040 are the last floats below
// 2^31 and 2^32, and -2147483904 is the first below -2^31. For half results, 65520 overflows, 1e-6
// becomes subnormal and 1e-30 becomes zero.
const std::vector<uint32_t> kFloats = {
    as_bits(0.5f),          as_bits(1.5f),          as_bits(2.5f),          as_bits(-0.5f),
    as_bits(-1.5f),         as_bits(-2.5f),         as_bits(0.49999997f),   as_bits(3.7f),
    as_bits(-3.7f),         as_bits(1e10f),         as_bits(-1e10f),        kNegZero,
    0u,                     kQNaN,                  kInf,                   kNegInf,
    as_bits(2147483520.0f), as_bits(2147483648.0f), as_bits(4294967040.0f), as_bits(4294967296.0f),
    as_bits(-2147483648.0f), as_bits(-2147483904.0f), as_bits(65520.0f),   as_bits(1e-30f),
    5u,                     as_bits(1e-6f),         as_bits(0.333333343f),  as_bits(-65504.0f),
};

// Returns 28 float rows and 18 rows of half pairs. The tests use one list for float and half
// sources alike, so the pairs are also read as 32-bit floats and the floats as halves.
std::vector<Words> float_rows() {
  std::vector<Words> rows;
  for (uint32_t f : kFloats) rows.push_back({f, 0});
  // Half pairs for the 16-bit sources.
  for (uint32_t lo : {0x3C00u, 0xC100u, 0x7E00u, 0x0001u, 0x8000u, 0x7BFFu})
    for (uint32_t hi : {0x3800u, 0xFC00u, 0x3555u}) rows.push_back({lo | hi << 16, 0});
  // The second word of a row stays 0; no model of the two float tests reads it.
  return rows;
}

// The first loop pairs the four rounding codes with the integer bit and negation. Separate checks
// then cover half sources, a half destination, a buffer word and an immediate.
TEST(ConvertExec, FloatToFloatRoundingAndHalves) {
  std::vector<Check> checks;
  for (uint32_t round = 0; round < 4; round++) {
    for (int m = 0; m < 4; m++) {
      // Bit 0 of m is the integer bit and bit 1 the negation. Absolute value is tied to code 2 and
      // saturation to code 3 with m 0, so round 2 with m 2 or 3 tests -|v| under the ceiling.
      const bool rint = m & 1, negate = m & 2, absolute = round == 2, sat = round == 3 && m == 0;
      checks.push_back({"F2F.F32 round " + std::to_string(round) + " mods " + std::to_string(m),
                        {encode(MX_F2F_R, {{"rd", 8}, {"rb", 0}, {"dst_size", 2}, {"src_size", 2}, {"round", round},
                                           {"rint", rint}, {"neg", negate}, {"abs", absolute}, {"sat", sat}})},
                        1, [=](const Words& in) {
                          // Modifiers act before rounding, and the order shows in the directed
                          // modes: 2.5 negated and then floored is -3, but floored and then
                          // negated it is -2.
                          float v = mods(as_float(in[0]), negate, absolute);
                          // No rounding function for code 0 without the integer bit.
                          if (round != 0 || rint) v = static_cast<float>(round_by(round, v));
                          // Saturation follows rounding: 0.5 under code 3 is first cut to 0, and
                          // 3.7 becomes 3 and then 1.
                          return Words{as_bits(saturate(v, sat))};
                        },
                        Match::floats});
    }
  }
  // Both checks negate, so the model expects the sign change on the widened value. For the low
  // half the full word can be passed, since half_value ignores the rest.
  for (bool hi : {false, true}) {
    checks.push_back({std::string("F2F.F32.F16 ") + (hi ? "high" : "low"),
                      {encode(MX_F2F_R, {{"rd", 8}, {"rb", 0}, {"dst_size", 2}, {"src_size", 1}, {"hi", hi},
                                         {"neg", 1}})},
                      1, [=](const Words& in) { return Words{as_bits(-half_value(hi ? in[0] >> 16 : in[0]))}; },
                      Match::floats});
  }
  // The model leaves the upper 16 bits at zero, and the comparison is by halves. From the rows,
  // 65520 gives 0x7C00 and -65504, the lowest finite half, gives 0xFBFF.
  checks.push_back({"F2F.F16.F32", {encode(MX_F2F_R, {{"rd", 8}, {"rb", 0}, {"dst_size", 1}, {"src_size", 2}})}, 1,
                    [](const Words& in) { return Words{half_bits(as_float(in[0]))}; }, Match::halves});
  // Code 3 without the integer bit still truncates, as in the first loop. The model takes the
  // buffer word at offset 0 to be in[0].
  checks.push_back({"F2F.C", {encode(MX_F2F_C, {{"rd", 8}, {"cb_index", 1}, {"cb_offset", 0}, {"dst_size", 2},
                                                 {"src_size", 2}, {"round", 3}})},
                    1, [](const Words& in) { return Words{as_bits(std::trunc(as_float(in[0])))}; }, Match::floats});
  // The operand is an immediate, so the expected word is the same for all rows. With the integer
  // bit and no rounding code given, the tie -2.5 goes to the even -2.
  checks.push_back({"F2F.I", {encode(MX_F2F_I, {{"rd", 8}, {"fimm", as_bits(-2.5f)}, {"dst_size", 2}, {"src_size", 2},
                                                 {"rint", 1}})},
                    1, [](const Words&) { return Words{as_bits(-2.0f)}; }, Match::floats});
  EXPECT_EQ(emitexec::expect_matches(checks, float_rows()), 0);
}

// Unlike the float-to-float model, this one rounds under code 0 too, as an integer result can hold
// no fraction. Rounding runs before clamping in to_int.
TEST(ConvertExec, FloatToIntegerClampsRoundsAndZeroForNaN) {
  std::vector<Check> checks;
  for (uint32_t round = 0; round < 4; round++) {
    for (bool sgn : {false, true}) {
      // Negation goes with the floor code for both signs, and absolute value with the ceiling code
      // for signed results.
      const bool negate = round == 1, absolute = round == 2 && sgn;
      checks.push_back({"F2I round " + std::to_string(round) + (sgn ? " signed" : " unsigned"),
                        {encode(MX_F2I_R, {{"rd", 8}, {"rb", 0}, {"src_size", 2}, {"round", round}, {"signed", sgn},
                                           {"neg", negate}, {"abs", absolute}})},
                        1, [=](const Words& in) {
                          // With code 1, an input of 0.5 becomes -0.5 and then floors to -1:
                          // signed gives 0xFFFFFFFF, unsigned clamps to 0. A NaN stays NaN through
                          // the modifiers and ends as 0.
                          const float v = mods(as_float(in[0]), negate, absolute);
                          return Words{to_int(round_by(round, v), sgn)};
                        }});
    }
  }
  // Half sources with truncation: 0xC100 is -2.5 and gives -2, the smallest subnormal 0x0001 gives
  // 0, and minus infinity 0xFC00 gives 0x80000000.
  for (bool hi : {false, true}) {
    checks.push_back({std::string("F2I.F16 ") + (hi ? "high" : "low"),
                      {encode(MX_F2I_R, {{"rd", 8}, {"rb", 0}, {"src_size", 1}, {"hi", hi}, {"round", 3},
                                         {"signed", 1}})},
                      1, [=](const Words& in) {
                        return Words{to_int(std::trunc(half_value(hi ? in[0] >> 16 : in[0])), true)};
                      }});
  }
  // Floor separates this from truncation on negative inputs: -3.7 has to give -4, not -3.
  checks.push_back({"F2I.C", {encode(MX_F2I_C, {{"rd", 8}, {"cb_index", 1}, {"cb_offset", 0}, {"src_size", 2},
                                                 {"round", 1}, {"signed", 1}})},
                    1, [](const Words& in) { return Words{to_int(std::floor(as_float(in[0])), true)}; }});
  // The mask clears the low 12 bits of the immediate. That moves the value only slightly, to about
  // -9.9992e9, still far below -2^31, so the signed result is the lower end for all rows.
  checks.push_back({"F2I.I", {encode(MX_F2I_I, {{"rd", 8}, {"fimm", as_bits(-1e10f) & 0xFFFFF000u}, {"src_size", 2},
                                                 {"signed", 1}})},
                    1, [](const Words&) { return Words{0x80000000u}; }});
  EXPECT_EQ(emitexec::expect_matches(checks, float_rows()), 0);
}

// Values with the sign bit of a byte, a 16-bit field or the word set or clear. Two are ties in the
// conversion to float: 0x01000001 rounds down to 2^24, and 0x7FFFFFC0 rounds up to 2^31.
const std::vector<uint32_t> kInts = {0u,          1u,          0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u,
                                     0x80u,       0xFFu,       0x7F80u,     0x8000u,     0xFF00FF00u, 0x00FF8001u,
                                     0xFFFF7FFFu, 0x01000001u, 0x7FFFFFC0u, 0x8001FE7Fu};

// The source field: 8 bits at selector x 8, 16 at (selector & 2) x 8, else 32.
int64_t source(uint32_t v, uint32_t size, uint32_t sel, bool is_signed) {
  // Sizes 2 and 3 both mean the full word and ignore the selector. The 64-bit result holds signed
  // and unsigned 32-bit values alike, so later steps need not know the source's sign.
  if (size >= 2) return is_signed ? int64_t{static_cast<int32_t>(v)} : int64_t{v};
  // For 16 bits only bit 1 of the selector counts: 0 and 1 read the low half, 2 and 3 the high
  // half.
  const uint32_t width = size == 0 ? 8 : 16, off = size == 0 ? sel * 8 : (sel & 2) * 8;
  const uint32_t raw = (v >> off) & ((1u << width) - 1);
  // Sign extension by subtracting 2^width: 0x00FF8001 with size 1 and selector 0 gives raw 0x8001,
  // so 32769 - 65536 = -32767.
  if (is_signed && (raw >> (width - 1))) return int64_t{raw} - (int64_t{1} << width);
  return raw;
}

// The rows here have one word, so models may read in[0] alone. The first loops cover integer to
// float, the next one integer to integer.
TEST(ConvertExec, IntegerToFloatAndIntegerToInteger) {
  std::vector<Words> rows;
  for (uint32_t v : kInts) rows.push_back({v});
  std::vector<Check> checks;
  for (uint32_t size = 0; size < 4; size++) {
    for (uint32_t sel = 0; sel < 4; sel++) {
      // The sum's parity alternates along both loops, so a size meets signed and unsigned fields
      // across its four selectors.
      const bool sgn = (size + sel) & 1;
      // The selector also picks the variant: 1 a half destination, 2 negation, 3 absolute value.
      const bool half = sel == 1, negate = sel == 2, absolute = sel == 3;
      checks.push_back({"I2F size " + std::to_string(size) + " sel " + std::to_string(sel),
                        {encode(MX_I2F_R, {{"rd", 8}, {"rb", 0}, {"src_size", size}, {"sel", sel}, {"src_signed", sgn},
                                           {"dst_size", half ? 1 : 2}, {"neg", negate}, {"abs", absolute}})},
                        1, [=](const Words& in) {
                          // The conversion to float does not spoil the half result by rounding
                          // twice: integers up to 2^24 are exact in float, and magnitudes from
                          // 65520 on are infinite in half anyway.
                          const float f = mods(static_cast<float>(source(in[0], size, sel, sgn)), negate, absolute);
                          return Words{half ? half_bits(f) : as_bits(f)};
                        },
                        half ? Match::halves : Match::floats});
    }
  }
  // The first 36 values of k cover the nine size pairs with the four selectors. The low three bits
  // of k set the signs and saturation.
  for (uint32_t k = 0; k < 48; k++) {
    const uint32_t src = k % 3 == 2 ? 2 : k % 3, dst = (k / 3) % 3, sel = (k / 9) % 4;
    // Absolute value falls on k = 5, 16, 27 and 38 and negation on 7, 20, 33 and 46, so no check
    // has both. At k = 20 an unsigned word is negated and saturated to an unsigned byte, and all
    // inputs give 0.
    const bool ss = k & 1, ds = (k >> 1) & 1, sat = (k >> 2) & 1, absolute = k % 11 == 5, negate = k % 13 == 7;
    checks.push_back({"I2I " + std::to_string(k) + " src " + std::to_string(src) + " dst " + std::to_string(dst),
                      {encode(MX_I2I_R, {{"rd", 8}, {"rb", 0}, {"src_size", src}, {"dst_size", dst}, {"sel", sel},
                                         {"src_signed", ss}, {"dst_signed", ds}, {"sat", sat}, {"abs", absolute},
                                         {"neg", negate}})},
                      1, [=](const Words& in) {
                        int64_t v = source(in[0], src, sel, ss);
                        // In 64 bits |-2^31| is 2147483648 and fits; 32-bit signed arithmetic
                        // would overflow here.
                        if (absolute) v = v < 0 ? -v : v;
                        if (negate) v = -v;
                        // A 32-bit destination keeps the low word and returns before the clamp.
                        if (dst == 2) return Words{static_cast<uint32_t>(v)};
                        const uint32_t width = dst == 0 ? 8 : 16;
                        // The limits follow the destination's sign: for 8 bits -128 to 127 or 0 to
                        // 255.
                        const int64_t lo = ds ? -(int64_t{1} << (width - 1)) : 0;
                        const int64_t hi = ds ? (int64_t{1} << (width - 1)) - 1 : (int64_t{1} << width) - 1;
                        if (sat) return Words{static_cast<uint32_t>(std::clamp(v, lo, hi))};
                        // Without saturation the value wraps to the destination's width, and a
                        // signed destination then extends its top bit over the word: 511 to a
                        // signed byte leaves 0xFF and returns 0xFFFFFFFF. The clamp path returns
                        // negative values in this same extended form.
                        const uint64_t bits = static_cast<uint64_t>(v) & ((uint64_t{1} << width) - 1);
                        if (ds && (bits >> (width - 1))) return Words{static_cast<uint32_t>(bits | (~uint64_t{0} << width))};
                        return Words{static_cast<uint32_t>(bits)};
                      }});
  }
  // The signed high half is cut to an unsigned byte: 0x8001FE7F gives 0x8001, which is -32767, and
  // its low byte is 0x01.
  checks.push_back({"I2I.C", {encode(MX_I2I_C, {{"rd", 8}, {"cb_index", 1}, {"cb_offset", 0}, {"src_size", 1}, {"sel", 2},
                                                 {"src_signed", 1}, {"dst_size", 0}})},
                    1, [](const Words& in) { return Words{static_cast<uint32_t>(source(in[0], 1, 2, true)) & 255}; }});
  // A negative immediate has to keep its sign through the 20-bit field; the result does not depend
  // on the row.
  checks.push_back({"I2F.I", {encode(MX_I2F_I, {{"rd", 8}, {"imm20", -3}, {"src_size", 2}, {"src_signed", 1},
                                                 {"dst_size", 2}})},
                    1, [](const Words&) { return Words{as_bits(-3.0f)}; }});
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);
}

// ---- Packed halves ----

struct Pair {
  // Lane x is the low half and y the high half. Double holds halves and 32-bit floats exactly, so
  // nothing is rounded until output().
  double x, y;
};

// An operand through its swizzle: both halves, a 32-bit float in both lanes,
// the low half twice, the high half twice.
Pair swizzled(uint32_t v, uint32_t swizzle) {
  // Swizzle 1 goes back to the whole word and does not round it to half: 70000 stays 70000 in both
  // lanes, though no finite half can hold it.
  const double lo = half_value(v & 0xFFFF), hi = half_value(v >> 16);
  switch (swizzle) {
    case 0: return {lo, hi};
    case 1: return {as_float(v), as_float(v)};
    case 2: return {lo, lo};
    default: return {hi, hi};
  }
}

// Same order as mods: absolute value, then sign, on both lanes.
Pair modded(Pair p, bool negate, bool absolute) {
  if (absolute) p = {std::fabs(p.x), std::fabs(p.y)};
  if (negate) p = {-p.x, -p.y};
  return p;
}

// NaN, negative values and -0 become +0. It works on the unrounded value, and output() rounds
// afterwards.
double sat_half(double v, bool on) {
  if (!on) return v;
  if (std::isnan(v) || v <= 0) return 0;
  return v >= 1 ? 1 : v;
}

// The result into Rd by output mode: both halves; lane x as a 32-bit float;
// the low half with Rd's high half kept; the high half with Rd's low kept.
uint32_t output(Pair r, uint32_t mode, uint32_t old) {
  // Mode 1 skips this packed word and rounds lane x straight from double to float, so 70000
  // survives there but becomes infinity in mode 0. Modes 2 and 3 use half of it and take the other
  // half from old.
  const uint32_t packed = half_bits(r.x) | half_bits(r.y) << 16;
  switch (mode) {
    case 0: return packed;
    case 1: return as_bits(static_cast<float>(r.x));
    case 2: return (old & 0xFFFF0000u) | (packed & 0xFFFFu);
    default: return (old & 0xFFFFu) | (packed & 0xFFFF0000u);
  }
}

// a * b + c as GLSL computes it: a rounded 32-bit product, a rounded sum.
double fma_in_f32(double a, double b, double c) {
  // The volatile store rounds the product to 32 bits and keeps it from being fused with the sum. A
  // product of two halves has at most 22 significant bits and is exact in float, so for half
  // operands the extra rounding comes from the sum, before output() rounds again.
  volatile float p = static_cast<float>(a) * static_cast<float>(b);
  return static_cast<double>(p + static_cast<float>(c));
}

// In order: 1, -2, 0.5, 65504, -0, 0, infinity, NaN, the smallest and largest subnormals, about
// 1/3, and 1000.
const std::vector<uint32_t> kHalves = {0x3C00u, 0xC000u, 0x3800u, 0x7BFFu, 0x8000u, 0x0000u,
                                       0x7C00u, 0x7E00u, 0x0001u, 0x03FFu, 0x3555u, 0x63D0u};

// Returns 120 rows of pseudo-random picks from kHalves and two rows of plain floats.
std::vector<Words> half_rows() {
  std::vector<Words> rows;
  uint32_t seed = 1;
  auto next = [&] {
    // The index comes from bits 16 and up, because the low bits of a generator modulo 2^32 repeat
    // after short periods.
    seed = seed * 1103515245u + 12345u;
    return kHalves[(seed >> 16) % kHalves.size()];
  };
  for (int i = 0; i < 120; i++) {
    const uint32_t a = next() | next() << 16, b = next() | next() << 16, c = next() | next() << 16;
    // The fourth word is Rd's old value in the register checks, so a half that should be kept
    // shows up as 0xDEAD or 0xBEEF.
    rows.push_back({a, b, c, 0xDEADBEEFu});
  }
  // 32-bit floats for the swizzle that reads one.
  rows.push_back({as_bits(1.5f), as_bits(-0.25f), as_bits(1e-3f), 0x12345678u});
  // 70000 is beyond the half range. 3.0e-8 is just over half of the smallest subnormal, 2^-24, and
  // so rounds up to 0x0001 instead of to zero.
  rows.push_back({as_bits(70000.0f), as_bits(3.0e-8f), kQNaN, 0});
  return rows;
}

// The loop covers the register forms of add, multiply and fused multiply-add; the single checks
// after it cover the other operand forms.
TEST(HalfExec, AddMultiplyAndFusedForEveryOperandRow) {
  std::vector<Check> checks;
  // Register forms with every swizzle, modifier and output mode between them.
  for (uint32_t k = 0; k < 16; k++) {
    // The 16 values of k give each pair of swizzles once. The mode equals (sa + sb) % 4, so it
    // takes all four values for a fixed sa or sb: k = 6 gives sa 2, sb 1, mode 3.
    const uint32_t sa = k % 4, sb = (k / 4) % 4, mode = (k + k / 4) % 4;
    // Saturation falls on k = 0, 5, 10 and 15, where the two swizzles are equal and the mode is 0
    // or 2.
    const bool na = k & 1, aa = k & 2, nb = k & 4, ab = k & 8, sat = k % 5 == 0;
    const uint64_t pre = encode(MX_MOV_R, {{"rd", 8}, {"rb", 3}});  // Rd's old value for the modes that keep half
    checks.push_back({"HADD2.R " + std::to_string(k),
                      {pre, encode(MX_HADD2_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"a_swz", sa}, {"b_swz", sb},
                                                {"neg_a", na}, {"abs_a", aa}, {"neg_b", nb}, {"abs_b", ab}, {"sat", sat},
                                                {"omode", mode}})},
                      1, [=](const Words& in) {
                        const Pair a = modded(swizzled(in[0], sa), na, aa), b = modded(swizzled(in[1], sb), nb, ab);
                        // The lanes are added in double and rounded in output(). Mode 1 leaves a
                        // 32-bit float in Rd, which is why the comparison kind depends on the
                        // mode.
                        return Words{output({sat_half(a.x + b.x, sat), sat_half(a.y + b.y, sat)}, mode, in[3])};
                      },
                      mode == 1 ? Match::floats : Match::halves});
    checks.push_back({"HMUL2.R " + std::to_string(k),
                      {pre, encode(MX_HMUL2_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"a_swz", sa}, {"b_swz", sb},
                                                {"abs_a", aa}, {"neg_b", nb}, {"abs_b", ab}, {"sat", sat},
                                                {"omode", mode}})},
                      1, [=](const Words& in) {
                        // The multiply gets no sign flag for a, so the model passes false; the
                        // sign of the product is steered through b alone.
                        const Pair a = modded(swizzled(in[0], sa), false, aa), b = modded(swizzled(in[1], sb), nb, ab);
                        return Words{output({sat_half(a.x * b.x, sat), sat_half(a.y * b.y, sat)}, mode, in[3])};
                      },
                      mode == 1 ? Match::floats : Match::halves});
    // One step ahead of sa, so a and c never share a swizzle within a check.
    const uint32_t sc = (k + 1) % 4;
    checks.push_back({"HFMA2.R " + std::to_string(k),
                      {pre, encode(MX_HFMA2_R, {{"rd", 8}, {"ra", 0}, {"rb", 1}, {"rc", 2}, {"a_swz", sa}, {"b_swz", sb},
                                                {"c_swz", sc}, {"neg_b", nb}, {"neg_c", na}, {"sat", sat},
                                                {"omode", mode}})},
                      1, [=](const Words& in) {
                        // This form has signs for b and c but no absolute values; the flag that
                        // negated a in the add negates c here.
                        const Pair a = swizzled(in[0], sa), b = modded(swizzled(in[1], sb), nb, false);
                        const Pair c = modded(swizzled(in[2], sc), na, false);
                        return Words{output({sat_half(a.x * b.x + c.x, sat), sat_half(a.y * b.y + c.y, sat)}, mode, in[3])};
                      },
                      mode == 1 ? Match::floats : Match::halves,
                      {Divergence::half_math_in_f32},
                      [=](const Words& in) {
                        // The second model repeats the operands and swaps in fma_in_f32, giving
                        // the result listed under half_math_in_f32 for lanes where the extra
                        // rounding shows.
                        const Pair a = swizzled(in[0], sa), b = modded(swizzled(in[1], sb), nb, false);
                        const Pair c = modded(swizzled(in[2], sc), na, false);
                        return std::vector<Words>{{output({sat_half(fma_in_f32(a.x, b.x, c.x), sat),
                                                           sat_half(fma_in_f32(a.y, b.y, c.y), sat)},
                                                          mode, in[3])}};
                      }});
  }
  // The other rows of the operand table, one each: buffer words read as a
  // 32-bit float in both lanes, packed immediates, 32-bit immediates, Rd as
  // the addend.
  const uint32_t himm = 0xC0003C00u;  // (1.0, -2.0)
  // Packed immediates have no swizzle: the low 16 bits go to lane x, the high 16 to lane y.
  auto lanes = [](uint32_t v) { return swizzled(v, 0); };
  // The buffer word is read as one 32-bit float for both lanes, although no swizzle is encoded.
  // With both flags on b the model adds -|b|.
  checks.push_back({"HADD2.C", {encode(MX_HADD2_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"neg_b", 1},
                                                     {"abs_b", 1}, {"omode", 0}})},
                    1, [](const Words& in) {
                      const Pair a = swizzled(in[0], 0), b = modded(swizzled(in[1], 1), true, true);
                      return Words{output({a.x + b.x, a.y + b.y}, 0, 0)};
                    },
                    Match::halves});
  // Only a is negated. If a holds (1.0, -2.0) as well, both lanes cancel to 0.
  checks.push_back({"HADD2.I", {encode(MX_HADD2_I, {{"rd", 8}, {"ra", 0}, {"himm", himm}, {"neg_a", 1}})}, 1,
                    [=](const Words& in) {
                      const Pair a = modded(swizzled(in[0], 0), true, false), b = lanes(himm);
                      return Words{output({a.x + b.x, a.y + b.y}, 0, 0)};
                    },
                    Match::halves});
  // The immediate is (-1.0, 1.0), and a's high half feeds both lanes. With a high half of 0.5 the
  // sums are -1.5 and 0.5, which saturate to 0 and 0.5, so the word is 0x38000000.
  checks.push_back({"HADD2_32I", {encode(MX_HADD2_32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x3C00BC00u}, {"a_swz", 3},
                                                         {"neg_a", 1}, {"sat", 1}})},
                    1, [=](const Words& in) {
                      const Pair a = modded(swizzled(in[0], 3), true, false), b = lanes(0x3C00BC00u);
                      return Words{output({sat_half(a.x + b.x, true), sat_half(a.y + b.y, true)}, 0, 0)};
                    },
                    Match::halves});
  // No move fills register 8 first, so the model takes its old value as 0 and expects a zero high
  // half in mode 2.
  checks.push_back({"HMUL2.C", {encode(MX_HMUL2_C, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4}, {"abs_b", 1},
                                                     {"neg_a", 1}, {"omode", 2}}),
                                encode(MX_MOV_R, {{"rd", 9}, {"rb", 8}})},
                    1, [](const Words& in) {
                      const Pair a = modded(swizzled(in[0], 0), true, false), b = modded(swizzled(in[1], 1), false, true);
                      return Words{output({a.x * b.x, a.y * b.y}, 2, 0)};
                    },
                    Match::halves});
  // The immediate is (0.5, 2.0) and a's low half is used twice, so a low half of 1.0 gives back
  // the immediate itself.
  checks.push_back({"HMUL2_32I", {encode(MX_HMUL2_32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x40003800u}, {"a_swz", 2}})}, 1,
                    [=](const Words& in) {
                      const Pair a = swizzled(in[0], 2), b = lanes(0x40003800u);
                      return Words{output({a.x * b.x, a.y * b.y}, 0, 0)};
                    },
                    Match::halves});
  // In this form the field rc names the register that supplies b, and the buffer word is the
  // addend. The model therefore takes b from in[1] and c from in[2].
  checks.push_back({"HFMA2.RC", {encode(MX_HFMA2_RC, {{"rd", 8}, {"ra", 0}, {"rc", 1}, {"b_swz", 2}, {"neg_b", 1},
                                                       {"cb_index", 1}, {"cb_offset", 8}, {"neg_c", 1}})},
                    1, [](const Words& in) {
                      const Pair a = swizzled(in[0], 0), b = modded(swizzled(in[1], 2), true, false);
                      const Pair c = modded(swizzled(in[2], 1), true, false);
                      return Words{output({a.x * b.x + c.x, a.y * b.y + c.y}, 0, 0)};
                    },
                    Match::halves});
  // Here the roles are reversed: the buffer supplies the factor b as a 32-bit float, and rc is the
  // addend with its high half in both lanes.
  checks.push_back({"HFMA2.CR", {encode(MX_HFMA2_CR, {{"rd", 8}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4},
                                                       {"rc", 2}, {"c_swz", 3}, {"sat", 1}})},
                    1, [](const Words& in) {
                      const Pair a = swizzled(in[0], 0), b = swizzled(in[1], 1), c = swizzled(in[2], 3);
                      return Words{output({sat_half(a.x * b.x + c.x, true), sat_half(a.y * b.y + c.y, true)}, 0, 0)};
                    },
                    Match::halves});
  // Mode 3 keeps the low half of register 8, which nothing has written, so the model expects it to
  // be 0.
  checks.push_back({"HFMA2.I", {encode(MX_HFMA2_I, {{"rd", 8}, {"ra", 0}, {"himm", himm}, {"rc", 2}, {"omode", 3}}),
                                encode(MX_MOV_R, {{"rd", 9}, {"rb", 8}})},
                    1, [=](const Words& in) {
                      const Pair a = swizzled(in[0], 0), b = lanes(himm), c = swizzled(in[2], 0);
                      return Words{output({a.x * b.x + c.x, a.y * b.y + c.y}, 3, 0)};
                    },
                    Match::halves});
  // The move has to come first, because the instruction reads the addend from Rd and then
  // overwrites it. The immediate is (-2.0, 0.5): with a and c at 1.0 in both lanes the result is
  // (-3.0, -0.5).
  checks.push_back({"HFMA2_32I", {encode(MX_MOV_R, {{"rd", 8}, {"rb", 2}}),
                                  encode(MX_HFMA2_32I, {{"rd", 8}, {"ra", 0}, {"imm32", 0x3800C000u}, {"neg_c", 1}})},
                    1, [=](const Words& in) {
                      const Pair a = swizzled(in[0], 0), b = lanes(0x3800C000u), c = modded(swizzled(in[2], 0), true, false);
                      return Words{output({a.x * b.x + c.x, a.y * b.y + c.y}, 0, 0)};
                    },
                    Match::halves});
  EXPECT_EQ(emitexec::expect_matches(checks, half_rows()), 0);
}

// The first instruction turns register 3 into predicate 1, which the compare combines with its
// lane results. The two result predicates are then copied to registers 8 and 9.
TEST(HalfExec, HalfComparesIntoPredicatePairs) {
  std::vector<Check> checks;
  for (uint32_t code = 0; code < 16; code++) {
    for (bool join : {false, true}) {
      // The 16 codes also run through the 16 swizzle pairs, while the combining operation cycles
      // through AND, OR and XOR.
      const uint32_t sa = code % 4, sb = (code / 4) % 4, op = code % 3;
      checks.push_back({"HSETP2.R code " + std::to_string(code) + (join ? " join" : ""),
                        {encode(MX_ISETP_R, {{"pa", 1}, {"pb", 7}, {"ra", 3}, {"rb", 255}, {"cmp", 5}, {"pred", 7}}),
                         encode(MX_HSETP2_R, {{"pa", 2}, {"pb", 3}, {"ra", 0}, {"rb", 1}, {"a_swz", sa}, {"b_swz", sb},
                                              {"cmp", code}, {"join", join}, {"op", op}, {"pred", 1},
                                              {"neg_a", (code & 1) != 0}, {"abs_b", (code & 2) != 0}}),
                         emitexec::pred_to_reg(2, 8), emitexec::pred_to_reg(3, 9)},
                        2, [=](const Words& in) {
                          const Pair a = modded(swizzled(in[0], sa), (code & 1) != 0, false);
                          const Pair b = modded(swizzled(in[1], sb), false, (code & 2) != 0);
                          const bool cx = emitexec::float_compare(code, a.x, b.x), cy = emitexec::float_compare(code, a.y, b.y), p = in[3] != 0;
                          auto comb = [&](bool c) { return op == 0 ? c && p : op == 1 ? c || p : c != p; };
                          // The complement is taken before p is combined, so the two results need
                          // not be opposites: with AND and p false both are 0. Without join each
                          // lane goes to its own predicate.
                          if (join) return Words{comb(cx && cy), comb(!(cx && cy))};
                          return Words{comb(cx), comb(cy)};
                        },
                        Match::exact, {Divergence::nan_unsafe_join}, [=](const Words& in) {
                          const Pair a = modded(swizzled(in[0], sa), (code & 1) != 0, false);
                          const Pair b = modded(swizzled(in[1], sb), false, (code & 2) != 0);
                          const bool p = in[3] != 0;
                          auto comb = [&](bool c) { return op == 0 ? c && p : op == 1 ? c || p : c != p; };
                          // An ordered comparison with a NaN lane taken as passed.
                          auto lane = [&](double x, double y) {
                            // Bit 3 of the code marks the comparisons that accept NaN; those and
                            // lanes without NaN keep the normal result.
                            return (code & 8) == 0 && (std::isnan(x) || std::isnan(y)) ? true : emitexec::float_compare(code, x, y);
                          };
                          const bool both = lane(a.x, b.x) && lane(a.y, b.y);
                          // The divergence concerns the joined form, so separate lanes get no
                          // alternative result.
                          if (!join) return std::vector<Words>{};
                          return std::vector<Words>{{comb(both), comb(!both)}};
                        }});
    }
  }
  // Predicate 7 as second destination drops the complement, so one result is read back. In the
  // first model a NaN in a lane makes the joined result false; the second lets such a lane pass.
  checks.push_back({"HSETP2.C", {encode(MX_HSETP2_C, {{"pa", 2}, {"pb", 7}, {"ra", 0}, {"cb_index", 1}, {"cb_offset", 4},
                                                       {"cmp", 1}, {"join", 1}, {"neg_b", 1}, {"pred", 7}}),
                                 emitexec::pred_to_reg(2, 8)},
                    1, [](const Words& in) {
                      const Pair a = swizzled(in[0], 0), b = modded(swizzled(in[1], 1), true, false);
                      return Words{a.x < b.x && a.y < b.y};
                    },
                    Match::exact, {Divergence::nan_unsafe_join}, [](const Words& in) {
                      const Pair a = swizzled(in[0], 0), b = modded(swizzled(in[1], 1), true, false);
                      auto lane = [](double x, double y) { return std::isnan(x) || std::isnan(y) || x < y; };
                      return std::vector<Words>{{lane(a.x, b.x) && lane(a.y, b.y)}};
                    }});
  // The immediate is (1.0, -2.0), one bound per lane. A NaN lane gives false, and without join it
  // leaves the other lane's result alone.
  checks.push_back({"HSETP2.I", {encode(MX_HSETP2_I, {{"pa", 2}, {"pb", 3}, {"ra", 0}, {"himm", 0xC0003C00u},
                                                       {"cmp", 6}, {"pred", 7}}),
                                 emitexec::pred_to_reg(2, 8), emitexec::pred_to_reg(3, 9)},
                    2, [](const Words& in) {
                      const Pair a = swizzled(in[0], 0);
                      return Words{a.x >= 1.0, a.y >= -2.0};
                    }});
  std::vector<Words> rows = half_rows();
  // half_rows leaves a nonzero fourth word in nearly all rows, which would hold the input
  // predicate true; alternating 0 and 1 exercises both values.
  for (size_t i = 0; i < rows.size(); i++) rows[i][3] = static_cast<uint32_t>(i & 1);
  EXPECT_EQ(emitexec::expect_matches(checks, rows), 0);
}

}  // namespace
