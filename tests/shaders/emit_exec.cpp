/*
 * Wraps each check's instruction words in a small program, translates it to GLSL, runs it on every
 * input row and compares the stored words with the check's C++ model. expect_matches drives this:
 * program_of lays out the code, glslcheck translates and runs it, and matches compares word by
 * word. known_divergence is asked only about words that matches rejects. A check that fails to
 * translate or run counts as one failure and the loop goes on with the next check.
 */
#include "shaders/emit_exec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "shaders/glsl_check.h"

namespace emitexec {
namespace {

std::string hex_row(const Words& w) {
  std::string out;
  char buf[16];
  for (uint32_t v : w) {
    std::snprintf(buf, sizeof buf, "%s%08x", out.empty() ? "" : " ", v);
    out += buf;
  }
  return out;
}

// Tests the bit pattern, so a signalling NaN is never loaded as a float. Infinity has a zero
// mantissa and is excluded.
bool is_nan(uint32_t u) { return (u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu) != 0; }

bool half_nan(uint32_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; }

bool matches(Match match, uint32_t got, uint32_t want) {
  if (got == want) return true;
  switch (match) {
    case Match::exact: return false;
    case Match::floats: return is_nan(got) && is_nan(want);
    case Match::halves:
      for (int h = 0; h < 2; h++) {
        const uint32_t g = got >> (16 * h) & 0xFFFF, w = want >> (16 * h) & 0xFFFF;
        if (g != w && !(half_nan(g) && half_nan(w))) return false;
      }
      return true;
    case Match::approx: {
      if (is_nan(got) || is_nan(want)) return is_nan(got) && is_nan(want);
      const double g = as_float(got), w = as_float(want);
      // Infinities must be equal: an infinite want would make the tolerance below infinite and let
      // any finite result pass.
      if (std::isinf(w) || std::isinf(g)) return g == w;
      // For want 1.0 the tolerance is 2^-20, eight units in the last place. The 1e-30 floor keeps
      // it above zero when want is 0.
      return std::fabs(g - w) <= std::ldexp(std::fmax(std::fabs(w), 1e-30), -20);
    }
  }
  return false;
}

}  // namespace

bool known_divergence(const std::vector<Divergence>& divergences, const std::vector<Words>& alternatives, Match match,
                      uint32_t k, uint32_t got, uint32_t want) {
  for (Divergence d : divergences) {
    if (d == Divergence::unorm_by_reciprocal) {
      const uint32_t distance = got > want ? got - want : want - got;
      // Neighbouring bit patterns of one sign are neighbouring floats. The sign test rejects
      // 0x7FFFFFFF against 0x80000000, one apart as integers only.
      if (distance <= 1 && (got >> 31) == (want >> 31)) return true;
    } else if (d != Divergence::none) {
      // The others allow only the results the check lists for them.
      for (const Words& alt : alternatives)
        if (k < alt.size() && matches(match, got, alt[k])) return true;
    }
  }
  return false;
}

namespace {

mxasm::Program program_of(const Check& check) {
  mxasm::Program p;
  p.emit(MX_MOV_C, {{"rd", kBase}, {"cb_index", 0}, {"cb_offset", 0x110}});
  for (uint32_t i = 0; i < 6; i++) p.emit(MX_MOV_C, {{"rd", i}, {"cb_index", 1}, {"cb_offset", 4 * i}});
  p.emit(MX_MOV32I, {{"rd", kOne}, {"imm32", 1}});
  // The body must leave r20 alone, because the stores after it address through that register.
  for (uint64_t w : check.body) p.emit(w);
  for (uint32_t k = 0; k < check.outputs; k++)
    p.emit(MX_STG, {{"rd", kOut + k}, {"ra", kBase}, {"offset", 4 * k}, {"size", 4}});
  p.emit(MX_EXIT, {{"cc", 15}});
  return p;
}

}  // namespace

uint64_t pred_to_reg(uint32_t pred, uint32_t reg) {
  return mxasm::encode(MX_SEL_R, {{"rd", reg}, {"ra", kOne}, {"rb", 255}, {"pred", pred}});
}

std::vector<Words> combinations(const std::vector<uint32_t>& values, int n) {
  // Starting from one empty row, each pass appends every value to every row, so {1, 2} with n = 2
  // gives 11, 12, 21, 22.
  std::vector<Words> rows{{}};
  for (int k = 0; k < n; k++) {
    std::vector<Words> next;
    for (const Words& r : rows)
      for (uint32_t v : values) {
        Words w = r;
        w.push_back(v);
        next.push_back(w);
      }
    rows = std::move(next);
  }
  return rows;
}

int expect_matches(const std::vector<Check>& checks, const std::vector<Words>& inputs) {
  if (!glslcheck::gl_ready()) {
    ADD_FAILURE() << "no GL context";
    return 1;
  }
  const ShaderOptions options = glslcheck::driver_options();
  Words cb0(0x110 / 4 + 1, 0);
  cb0[0x110 / 4] = 0x10000;
  std::vector<Words> rows = inputs;
  // Rows longer than six words are cut as well, matching the six registers loaded.
  for (Words& r : rows) r.resize(6, 0);
  int failures = 0;
  for (const Check& check : checks) {
    ShaderInfo info{};
    const std::string text = glslcheck::translate(program_of(check).bytes(), 5, &info, &options);
    if (info.untranslated_count != 0) {
      ADD_FAILURE() << check.name << ": untranslated " << info.first_untranslated;
      failures++;
      continue;
    }
    std::string error;
    const std::vector<Words> got = glslcheck::run_compute(text, cb0, rows, check.outputs, &error);
    // A failed run shows as a wrong row count; going on would index got out of range.
    if (got.size() != rows.size()) {
      ADD_FAILURE() << check.name << ": " << error << "\n" << text;
      failures++;
      continue;
    }
    int shown = 0;
    for (size_t i = 0; i < rows.size(); i++) {
      const Words want = check.model(rows[i]);
      for (uint32_t k = 0; k < check.outputs; k++) {
        if (k < want.size() && matches(check.match, got[i][k], want[k])) continue;
        if (known_divergence(check.divergences, check.alternatives ? check.alternatives(rows[i]) : std::vector<Words>{},
                             check.match, k, got[i][k], k < want.size() ? want[k] : 0))
          continue;
        failures++;
        // Every mismatch is counted, but only four per check are printed, the first with the
        // shader text.
        if (shown++ < 4)
          ADD_FAILURE() << check.name << ": inputs " << hex_row(rows[i]) << ": word " << k << " is "
                        << hex_row({got[i][k]}) << ", the model gives "
                        << (k < want.size() ? hex_row({want[k]}) : std::string("nothing"))
                        << (shown == 1 ? "\n" + text : std::string());
      }
    }
  }
  return failures;
}

}  // namespace emitexec
