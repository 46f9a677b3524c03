#pragma once
// Runs emitted instructions on llvmpipe and compares every result word with
// a C++ model of the instruction written from its hardware meaning.
//
// Program layout: r0-r5 are loaded from c[1][0..5] (one input row per
// dispatch), r6 holds 1, r20 holds slot 0's address (from c[0][0x110]); the
// body under test writes r8 on; r8.. are stored as the output words.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/maxwell_asm.h"

namespace emitexec {

using Words = std::vector<uint32_t>;
using Model = std::function<Words(const Words& in)>;

constexpr uint32_t kOne = 6;   // holds 1
constexpr uint32_t kOut = 8;   // first result register
constexpr uint32_t kBase = 20;

// How a result word is compared.
enum class Match {
  exact,    // bit for bit
  floats,   // bit for bit, but any NaN matches any NaN
  approx,   // floats within a relative 2^-20 (function unit results)
  halves,   // two halves, each bit for bit but any NaN matches any NaN
};

// Where the driver gives other results than the hardware. A check names the
// ones that apply and gives the results they allow besides the model's;
// known_divergence (emit_exec.cpp) is the one place that accepts them.
enum class Divergence : uint8_t {
  none,
  // llvmpipe splits fma() into a rounded product and a sum.
  split_fma,
  // Nothing is precise outside vertex programs, so the driver may multiply
  // FMUL's scale into either factor first; that changes results that
  // overflow or leave the normal range on the way.
  reassociated_scale,
  // min and max of two zeros of different signs may give either zero.
  sign_of_zero_minmax,
  // llvmpipe may rewrite the conjunction of two ordered comparisons as the
  // negation of their opposites' disjunction, which a NaN lane then passes.
  nan_unsafe_join,
  // The half instructions compute in 32-bit floats and round again to half
  // (GLSL has no half arithmetic): where the 32-bit step rounds first, the
  // result can differ from one rounded once (a product below the 32-bit
  // range loses its sign).
  half_math_in_f32,
  // The preamble's ffmz returns the addend itself for a zero product, so an
  // addend of -0 stays -0 where the hardware's sum gives +0 (ours, kept as
  // the preamble defines it).
  ffmz_addend_zero,
  // llvmpipe turns an 8-bit unorm texel into a float by a multiply with
  // 1/255, which can miss the correctly rounded quotient by one unit in the
  // last place.
  unorm_by_reciprocal,
};

using Alternatives = std::function<std::vector<Words>(const Words& in)>;

struct Check {
  Check(std::string name_, std::vector<uint64_t> body_, uint32_t outputs_, Model model_, Match match_ = Match::exact,
        std::vector<Divergence> divergences_ = {}, Alternatives alternatives_ = {})
      : name(std::move(name_)),
        body(std::move(body_)),
        outputs(outputs_),
        model(std::move(model_)),
        match(match_),
        divergences(std::move(divergences_)),
        alternatives(std::move(alternatives_)) {}

  std::string name;
  std::vector<uint64_t> body;  // instruction words after the inputs are loaded
  uint32_t outputs;            // words stored from r8 on
  Model model;
  Match match;
  std::vector<Divergence> divergences;
  Alternatives alternatives;  // what they allow
};

// The one place that accepts a result word other than the model's: got for
// want at word k, when one of the divergences named allows it (alternatives:
// the results the check's divergences allow besides the model's).
bool known_divergence(const std::vector<Divergence>& divergences, const std::vector<Words>& alternatives, Match match,
                      uint32_t k, uint32_t got, uint32_t want);

// Stores predicate p as 0 or 1 into register reg (SEL reg = p ? 1 : 0).
uint64_t pred_to_reg(uint32_t pred, uint32_t reg);

// Runs every check on every input row (inputs padded with zeros to six
// words) and reports each mismatch with the check's name, its inputs and
// both words. Returns the number of mismatches.
int expect_matches(const std::vector<Check>& checks, const std::vector<Words>& inputs);

// All rows of values^n (n inputs each).
std::vector<Words> combinations(const std::vector<uint32_t>& values, int n);

// The compare code as a set of relations: bit 0 less, 1 equal, 2 greater,
// 3 unordered.
inline bool float_compare(uint32_t code, double a, double b) {
  const bool unordered = a != a || b != b;
  return ((code & 1) && a < b) || ((code & 2) && a == b) || ((code & 4) && a > b) || ((code & 8) && unordered);
}

// A condition combined with the predicate operand: and, or, xor, or alone.
inline bool combine(uint32_t op, bool c, bool p) {
  switch (op) {
    case 0: return c && p;
    case 1: return c || p;
    case 2: return c != p;
    default: return c;
  }
}

inline float as_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t as_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace emitexec
