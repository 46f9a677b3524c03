// Translated programs run on llvmpipe: inputs from constant buffer 1, results
// stored through global slot 0 (its descriptor at c[0][0x110]). The same
// program laid out in every mode it allows, with static and run-time stacks,
// must give the results of a C++ model of it for every input.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <random>
#include <memory>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"

using mxasm::Label;
using mxasm::Program;

namespace {

using Words = std::vector<uint32_t>;
using Model = std::function<Words(const Words& in)>;

constexpr uint32_t kBase = 0x10000;  // low word of the buffer's address at c[0][0x110]
constexpr size_t kOutWords = 4;

// r20 = c[0][0x110] (tags slot 0); r0..r2 = inputs.
void prologue(Program& p) {
  p.emit(MX_MOV_C, {{"rd", 20}, {"cb_index", 0}, {"cb_offset", 0x110}});
  for (uint32_t i = 0; i < 3; i++) p.emit(MX_MOV_C, {{"rd", i}, {"cb_index", 1}, {"cb_offset", 4 * i}});
}

void store(Program& p, uint32_t word, uint32_t reg) {
  p.emit(MX_STG, {{"rd", reg}, {"ra", 20}, {"offset", 4 * word}, {"size", 4}});
}

void set(Program& p, uint32_t reg, uint32_t value) { p.emit(MX_MOV32I, {{"rd", reg}, {"imm32", value}}); }

void add_imm(Program& p, uint32_t reg, int32_t value) {
  p.emit(MX_IADD_I, {{"rd", reg}, {"ra", reg}, {"imm20", value}});
}

// pd = ra <cmp> rb, unsigned; cmp 1 <, 2 ==, 4 >, 6 >=.
void setp(Program& p, uint32_t pd, uint32_t ra, uint32_t rb, uint32_t cmp) {
  p.emit(MX_ISETP_R, {{"pa", pd}, {"pb", 7}, {"ra", ra}, {"rb", rb}, {"cmp", cmp}, {"pred", 7}});
}

void bra(Program& p, Label l, int guard = 7, bool neg = false) {
  p.emit_branch(MX_BRA, l, {{"guard", guard}, {"guard_neg", neg ? 1 : 0}, {"cc", 15}});
}

void exit_(Program& p) { p.emit(MX_EXIT, {{"cc", 15}}); }

struct Variant {
  const char* name;
  bool sw;            // always switch mode
  bool nost;          // no structure
  bool dyn;           // run-time stacks
  const char* marks;  // text that shows the layout

  ShaderOptions options() const {
    ShaderOptions o = glslcheck::driver_options();
    o.always_switch = sw;
    o.no_structure = nost;
    o.dynamic_stacks = dyn;
    return o;
  }
};

const Variant kForward[] = {
    {"default", false, false, false, nullptr},
    {"block", false, true, false, "if(pc == 11u) do {"},
    {"switch", true, false, false, "switch(pc){"},
    {"block, run-time stacks", false, true, true, "if(pc == 11u) do {"},
    {"switch, run-time stacks", true, false, true, "switch(pc){"},
};

const Variant kLoops[] = {
    {"switch", false, false, false, "switch(pc){"},
    {"switch, run-time stacks", false, false, true, "switch(pc){"},
};

const std::vector<Words> kInputs = {
    {1, 2, 3}, {3, 2, 1}, {2, 2, 2}, {0, 5, 0}, {7, 1, 7}, {4, 9, 9}, {9, 4, 4}, {0, 0, 0}, {5, 5, 11},
};

// Runs the program in each variant on every input and compares with the model.
void run_variants(const Program& program, const Variant* variants, size_t count, const Model& model,
                  const char* default_marks, bool pushes) {
  ASSERT_TRUE(glslcheck::gl_ready());
  Words cb0(0x110 / 4 + 1, 0);
  cb0[0x110 / 4] = kBase;
  for (size_t v = 0; v < count; v++) {
    const Variant& var = variants[v];
    const ShaderOptions options = var.options();
    ShaderInfo info{};
    const std::string text = glslcheck::translate(program.bytes(), 5, &info, &options);
    const char* marks = var.marks ? var.marks : default_marks;
    if (marks) {
      EXPECT_NE(text.find(marks), std::string::npos) << var.name << "\n" << text;
    } else {
      EXPECT_EQ(text.find("pc"), std::string::npos) << var.name << " is not structured\n" << text;
    }
    if (var.dyn && pushes) {
      EXPECT_NE(text.find("_sp"), std::string::npos) << var.name << "\n" << text;
    } else {
      EXPECT_EQ(text.find("_sp"), std::string::npos) << var.name << "\n" << text;
    }
    EXPECT_EQ(info.untranslated_count, 0u) << info.first_untranslated;
    EXPECT_EQ(glslcheck::glslang_errors(text, 5), "") << var.name;
    std::string error;
    const std::vector<Words> results = glslcheck::run_compute(text, cb0, kInputs, kOutWords, &error);
    ASSERT_EQ(results.size(), kInputs.size()) << var.name << ": " << error;
    for (size_t i = 0; i < kInputs.size(); i++) {
      const Words want = model(kInputs[i]);
      EXPECT_EQ(results[i], want) << var.name << ", input " << kInputs[i][0] << " " << kInputs[i][1] << " "
                                  << kInputs[i][2] << "\n"
                                  << text;
    }
  }
}

}  // namespace

// if(a < b) { if(b < c) r5 = 1 else r5 = 2; r6 = 10 } else { r5 = 3; r6 = 20 }
// if(a == c) { out[2] = r5 + 0x100; exit }  out[0] = r5; out[1] = r6
TEST(TranslateExec, NestedDiamondsWithEarlyExitAgreeInEveryMode) {
  Program p;
  prologue(p);
  setp(p, 0, 0, 1, 1);
  Label l = p.new_label(), l2 = p.new_label(), m2 = p.new_label(), m = p.new_label(), n = p.new_label();
  bra(p, l, 0, true);
  setp(p, 1, 1, 2, 1);
  bra(p, l2, 1, true);
  set(p, 5, 1);
  bra(p, m2);
  p.bind(l2);
  set(p, 5, 2);
  p.bind(m2);
  set(p, 6, 10);
  bra(p, m);
  p.bind(l);
  set(p, 5, 3);
  set(p, 6, 20);
  p.bind(m);
  setp(p, 2, 0, 2, 2);
  bra(p, n, 2, true);
  add_imm(p, 5, 0x100);
  store(p, 2, 5);
  exit_(p);
  p.bind(n);
  store(p, 0, 5);
  store(p, 1, 6);
  exit_(p);
  run_variants(p, kForward, std::size(kForward),
               [](const Words& in) {
                 uint32_t r5, r6;
                 if (in[0] < in[1]) {
                   r5 = in[1] < in[2] ? 1 : 2;
                   r6 = 10;
                 } else {
                   r5 = 3;
                   r6 = 20;
                 }
                 if (in[0] == in[2]) return Words{0, 0, r5 + 0x100, 0};
                 return Words{r5, r6, 0, 0};
               },
               nullptr, false);
}

// SSY M1; if(!(a < b)) { r5 += 1; SSY M2; if(b < c) { r5 += 16; SYNC } r5 += 32; SYNC;
//   M2: r5 += 0x100; SYNC }  L1: r5 += 2; if(c == a) goto EARLY; r5 += 0x1000; SYNC
// EARLY: out[1] = r5; exit.   M1: out[0] = r5; exit
TEST(TranslateExec, NestedSsySyncAgreeInEveryMode) {
  Program p;
  prologue(p);
  set(p, 5, 0);
  Label m1 = p.new_label(), l1 = p.new_label(), m2 = p.new_label(), l2 = p.new_label(), early = p.new_label();
  setp(p, 0, 0, 1, 1);
  p.emit_branch(MX_SSY, m1);
  bra(p, l1, 0);
  add_imm(p, 5, 1);
  setp(p, 1, 1, 2, 1);
  p.emit_branch(MX_SSY, m2);
  bra(p, l2, 1, true);
  add_imm(p, 5, 16);
  p.emit(MX_SYNC);
  p.bind(l2);
  add_imm(p, 5, 32);
  p.emit(MX_SYNC);
  p.bind(m2);
  add_imm(p, 5, 0x100);
  p.emit(MX_SYNC);
  p.bind(l1);
  add_imm(p, 5, 2);
  setp(p, 2, 2, 0, 2);
  bra(p, early, 2);
  add_imm(p, 5, 0x1000);
  p.emit(MX_SYNC);
  p.bind(early);
  store(p, 1, 5);
  exit_(p);
  p.bind(m1);
  store(p, 0, 5);
  exit_(p);
  run_variants(p, kForward, std::size(kForward),
               [](const Words& in) {
                 uint32_t r5 = 0;
                 if (!(in[0] < in[1])) {
                   r5 += 1;
                   r5 += in[1] < in[2] ? 16 : 32;
                   r5 += 0x100;
                   return Words{r5, 0, 0, 0};
                 }
                 r5 += 2;
                 if (in[2] == in[0]) return Words{0, r5, 0, 0};
                 r5 += 0x1000;
                 return Words{r5, 0, 0, 0};
               },
               nullptr, true);  // resolved, the SYNCs nest as if/else
}

// PBK END; r5 = r6 = 0; TOP: if(r6 >= b) BRK; r5 += a; r6 += 1; BRA TOP
// END: out[0] = r5; out[1] = r6
TEST(TranslateExec, BreakLoopRunsInSwitchMode) {
  Program p;
  prologue(p);
  set(p, 5, 0);
  set(p, 6, 0);
  Label end = p.new_label(), top = p.new_label();
  p.emit_branch(MX_PBK, end);
  p.bind(top);
  setp(p, 0, 6, 1, 6);
  p.emit(MX_BRK, {{"guard", 0}});
  p.emit(MX_IADD_R, {{"rd", 5}, {"ra", 5}, {"rb", 0}});
  add_imm(p, 6, 1);
  bra(p, top);
  p.bind(end);
  store(p, 0, 5);
  store(p, 1, 6);
  exit_(p);
  run_variants(p, kLoops, std::size(kLoops),
               [](const Words& in) { return Words{in[0] * in[1], in[1], 0, 0}; }, nullptr, true);
}

// TOP: PCNT CNT; r6 += 1; if(r6 > b) goto DONE; if(r6 < c) CONT; r5 += r6; CONT
// CNT: BRA TOP.  DONE: out[0] = r5; out[1] = r6
TEST(TranslateExec, ContinueLoopRunsInSwitchMode) {
  Program p;
  prologue(p);
  set(p, 5, 0);
  set(p, 6, 0);
  Label top = p.new_label(), cnt = p.new_label(), done = p.new_label();
  p.bind(top);
  p.emit_branch(MX_PCNT, cnt);
  add_imm(p, 6, 1);
  setp(p, 0, 6, 1, 4);
  bra(p, done, 0);
  setp(p, 1, 6, 2, 1);
  p.emit(MX_CONT, {{"guard", 1}});
  p.emit(MX_IADD_R, {{"rd", 5}, {"ra", 5}, {"rb", 6}});
  p.emit(MX_CONT);
  p.bind(cnt);
  bra(p, top);
  p.bind(done);
  store(p, 0, 5);
  store(p, 1, 6);
  exit_(p);
  run_variants(p, kLoops, std::size(kLoops),
               [](const Words& in) {
                 uint32_t r5 = 0, r6 = 0;
                 for (;;) {
                   r6 += 1;
                   if (r6 > in[1]) break;
                   if (r6 < in[2]) continue;
                   r5 += r6;
                 }
                 return Words{r5, r6, 0, 0};
               },
               nullptr, true);
}

// An endless loop stops at the guard: TOP: r5 += 1; out[0] = r5; BRA TOP.
TEST(TranslateExec, LoopGuardBoundsAnEndlessLoop) {
  ASSERT_TRUE(glslcheck::gl_ready());
  Program p;
  prologue(p);
  set(p, 5, 0);
  Label top = p.new_label();
  p.bind(top);
  add_imm(p, 5, 1);
  store(p, 0, 5);
  bra(p, top);
  exit_(p);
  ShaderOptions options = glslcheck::driver_options();
  options.loop_limit = 200;
  const std::string text = glslcheck::translate(p.bytes(), 5, nullptr, &options);
  Words cb0(0x110 / 4 + 1, 0);
  cb0[0x110 / 4] = kBase;
  std::string error;
  const auto results = glslcheck::run_compute(text, cb0, {{0, 0, 0}}, 1, &error);
  ASSERT_EQ(results.size(), 1u) << error << text;
  // One pass from word 11 into the loop, then one per iteration.
  EXPECT_EQ(results[0][0], 200u) << text;
}

namespace {

// Random nested code: additions, compares, guarded moves, if and if/else
// diamonds, SSY regions left by SYNC (some guarded, from inside nested code)
// and early exits; every exit first stores r5 and r6.
struct RandomForward {
  std::mt19937& rng;
  bool loose;  // also SSY, BRA and SYNC to and from anywhere ahead: crossing, unbalanced
  Program p;
  std::vector<Label> pending;

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  int guard() { return static_cast<int>(below(3)); }

  void exit_seq(int g, bool neg) {
    for (uint32_t k = 0; k < 2; k++) store(p, k, 5 + k);
    p.emit(MX_EXIT, {{"cc", 15}, {"guard", g}, {"guard_neg", neg ? 1 : 0}});
  }

  void simple() {
    static const uint32_t regs[] = {0, 1, 2, 5, 6};
    switch (below(3)) {
      case 0: add_imm(p, 5 + below(2), static_cast<int32_t>(below(9)) - 3); break;
      case 1: setp(p, below(3), regs[below(5)], regs[below(5)], std::array<uint32_t, 4>{1, 2, 4, 6}[below(4)]); break;
      default: p.emit(MX_MOV32I, {{"rd", 5 + below(2)}, {"imm32", below(50)}, {"guard", guard()}}); break;
    }
  }

  void region(int depth, bool in_ssy) {
    const uint32_t items = 1 + below(3);
    for (uint32_t i = 0; i < items; i++) {
      const uint32_t r = depth < 3 ? below(12) : 0;
      if (r < 4) {
        simple();
      } else if (r < 6) {  // if/else
        Label other = p.new_label(), end = p.new_label();
        bra(p, other, guard(), below(2));
        region(depth + 1, in_ssy);
        bra(p, end);
        p.bind(other);
        region(depth + 1, in_ssy);
        p.bind(end);
      } else if (r < 7) {  // if
        Label skip = p.new_label();
        bra(p, skip, guard(), below(2));
        region(depth + 1, in_ssy);
        p.bind(skip);
      } else if (r < 9) {  // SSY region with two ways out
        Label m = p.new_label(), other = p.new_label();
        p.emit_branch(MX_SSY, m);
        bra(p, other, guard(), below(2));
        region(depth + 1, true);
        p.emit(MX_SYNC);
        p.bind(other);
        region(depth + 1, true);
        p.emit(MX_SYNC);
        p.bind(m);
      } else if (r < 10) {
        exit_seq(below(2) ? 7 : guard(), false);
      } else if (in_ssy || loose) {
        p.emit(MX_SYNC, {{"guard", guard()}});
      } else {
        simple();
      }
      if (loose && below(3) == 0) {
        if (!pending.empty() && below(2)) {
          const size_t k = below(static_cast<uint32_t>(pending.size()));
          p.bind(pending[k]);
          pending.erase(pending.begin() + static_cast<long>(k));
        } else {
          pending.push_back(p.new_label());
          if (below(2))
            p.emit_branch(MX_SSY, pending.back());
          else
            bra(p, pending.back(), below(2) ? 7 : guard(), below(2));
        }
      }
    }
  }

  Program build() {
    prologue(p);
    region(0, false);
    for (Label l : pending) p.bind(l);
    exit_seq(7, false);
    return p;
  }
};

}  // namespace

namespace {

// Random forward programs give the same results in every layout, with static
// and with run-time stacks. Returns how many were structured by default and
// how many had their stacks resolved.
std::pair<int, int> agree_across_modes(bool loose, uint32_t seed) {
  int structured = 0, resolved = 0;
  std::mt19937 rng(seed);
  Words cb0(0x110 / 4 + 1, 0);
  cb0[0x110 / 4] = kBase;
  for (int n = 0; n < 24; n++) {
    const Program p = RandomForward{rng, loose, {}, {}}.build();
    std::vector<std::vector<Words>> runs;
    std::vector<std::string> texts;
    for (const Variant& var : kForward) {
      const ShaderOptions options = var.options();
      ShaderInfo info{};
      texts.push_back(glslcheck::translate(p.bytes(), 5, &info, &options));
      std::string error;
      const auto t0 = std::chrono::steady_clock::now();
      runs.push_back(glslcheck::run_compute(texts.back(), cb0, kInputs, kOutWords, &error));
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms > 400) std::printf("slow on the driver: program %d %s: %.0f ms, %zu chars\n", n, var.name, ms, texts.back().size());
      EXPECT_EQ(runs.back().size(), kInputs.size()) << var.name << ": " << error;
      if (runs.back().size() != kInputs.size()) return {structured, resolved};
    }
    structured += texts[0].find("pc") == std::string::npos;
    resolved += texts[0].find("_sp") == std::string::npos && texts[0].find("ssy") == std::string::npos &&
                texts[3].find("ssy_sp") != std::string::npos;
    for (size_t v = 1; v < runs.size(); v++)
      for (size_t i = 0; i < kInputs.size(); i++)
        if (runs[v][i] != runs[0][i]) {
          ADD_FAILURE() << "program " << n << ", " << kForward[v].name << " against " << kForward[0].name
                        << ", input " << i << "\n"
                        << texts[0] << "\n"
                        << texts[v];
          return {structured, resolved};
        }
  }
  return {structured, resolved};
}

}  // namespace

TEST(TranslateExec, RandomNestedProgramsAgreeAcrossModes) {
  ASSERT_TRUE(glslcheck::gl_ready());
  const auto [structured, resolved] = agree_across_modes(false, 20261221);
  std::printf("%d of 24 structured by default, %d with statically resolved stacks\n", structured, resolved);
  EXPECT_GT(structured, 5);
  EXPECT_GT(resolved, 5);
}

// Crossing branches and unbalanced pops: mostly block and switch layouts,
// some pops that return backwards.
TEST(TranslateExec, RandomLooseProgramsAgreeAcrossModes) {
  ASSERT_TRUE(glslcheck::gl_ready());
  agree_across_modes(true, 77);
}
