// Control-flow layout of the translator: which mode a program gets, what each
// mode writes, static stack resolution and its fall-backs, indirect branches,
// dead code and the program end. Every text also goes through both compilers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"
#include "shaders/translate_internal.h"

using glslcheck::count;
using mxasm::Program;

namespace {

// Builds small shader programs word by word, translates them to GLSL and checks the text for the
// marks of each layout: plain nested ifs, a chain of pc blocks, or a switch inside a loop. A test
// fills a Program, passes it to tr(), which translates and compiles it, and then searches the
// returned string. The options, the reader and the last ShaderInfo live in the fixture, so a
// changed option or reader stays in force for later tr() calls in the same test unless it is put
// back. The mark tests at the end skip the full translation and call single translator steps on a
// hand-made context. Word numbers in the expected texts follow from the layout: instructions start
// at word 11, and words 14, 18, 22 and so on hold none.
class TranslateModes : public ::testing::Test {
 protected:
  // Translates and checks the text with both compilers.
  std::string tr(const Program& p, int stage = 5) {
    // Cleared for each call so that counters and the first untranslated name describe this
    // translation alone. It also wipes the input fields in info_.in, so a test that needs those
    // has to call glslcheck::translate itself.
    info_ = ShaderInfo{};
    std::string text = glslcheck::translate(p.bytes(), stage, &info_, &options_, reader_);
    // EXPECT rather than ASSERT: the text is still returned after a compile error, and the
    // caller's own checks run as well.
    EXPECT_EQ(glslcheck::compile_errors(text, stage), "") << text;
    return text;
  }

  // Holds the result of the latest tr() call; read it before translating again.
  ShaderInfo info_{};
  ShaderOptions options_ = glslcheck::driver_options();
  ShaderCbReader reader_;
};

// Sets one switch of the options for a scope.
class ScopedSwitch {
 public:
  // Keeps a reference to the flag, so the flag must outlive this object. The old value is saved
  // before the flag is set, which lets the destructor restore a flag that was already true.
  explicit ScopedSwitch(bool& flag) : flag_(flag), old_(flag) { flag = true; }
  ~ScopedSwitch() { flag_ = old_; }
  // A copy would restore the flag a second time, possibly after another scope has changed it.
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  bool& flag_;
  bool old_;
};

// The three helpers below search for plain substrings. The switch head is enough to tell this mode
// from the other two.
bool is_switch(const std::string& t) { return t.find("switch(pc){") != std::string::npos; }
// The first instruction is word 11, so the first block of this mode tests for that number whatever
// the program does.
bool is_block(const std::string& t) { return t.find("if(pc == 11u) do {") != std::string::npos; }
// Matches the two letters anywhere, so a run-time stack named pcnt counts too. A false result
// therefore means that the text has no program counter at all.
bool has_pc(const std::string& t) { return t.find("pc") != std::string::npos; }

// p0 = r0 < r1 (from constant buffer 1), the usual guard of these programs.
void set_p0(Program& p) {
  // These three instructions fill words 11 to 13. Word 14 holds no instruction, so whatever a test
  // emits next lands on word 15.
  p.emit(MX_MOV_C, {{"rd", 0}, {"cb_index", 1}, {"cb_offset", 0}});
  p.emit(MX_MOV_C, {{"rd", 1}, {"cb_index", 1}, {"cb_offset", 4}});
  // Compare code 1 comes out as r0 < r1. The second result goes to predicate 7, which is constant
  // true, so p0 is the one predicate changed.
  p.emit(MX_ISETP_R, {{"pa", 0}, {"pb", 7}, {"ra", 0}, {"rb", 1}, {"cmp", 1}, {"pred", 7}});
}

// p0 ? BRA L; then; BRA M; L: else; M: EXIT.
Program diamond(bool negate) {
  // With set_p0 in front the words are: branch 15, then-code 16, jump 17, else-code 19 (L) and
  // EXIT 20 (M). The branch skips the then-code, so the then-code runs under the opposite of the
  // branch guard.
  Program p;
  set_p0(p);
  auto l = p.new_label(), m = p.new_label();
  p.emit_branch(MX_BRA, l, {{"guard", 0}, {"guard_neg", negate ? 1 : 0}, {"cc", 15}});
  p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 1}});
  p.emit_branch(MX_BRA, m, {{"cc", 15}});
  p.bind(l);
  p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 2}});
  p.bind(m);
  p.emit(MX_EXIT, {{"cc", 15}});
  return p;
}

}  // namespace

TEST_F(TranslateModes, NoBranchIsStraightWithOneEpilogue) {
  Program ends;
  ends.emit(MX_MOV32I, {{"rd", 3}, {"imm32", 7}});
  ends.emit(MX_EXIT, {{"cc", 15}});
  std::string t = tr(ends);
  EXPECT_FALSE(has_pc(t));
  EXPECT_EQ(count(t, "return;"), 1);
  // The match runs up to the closing brace, so it also proves that the return is the last
  // statement and that nothing follows it.
  EXPECT_NE(t.find("  r3 = 0x7u;\n  return;\n}\n"), std::string::npos) << t;

  // Without an EXIT the epilogue is appended once, after the last instruction.
  Program open;
  open.emit(MX_MOV32I, {{"rd", 3}, {"imm32", 7}});
  t = tr(open);
  EXPECT_FALSE(has_pc(t));
  EXPECT_EQ(count(t, "return;"), 1);
  EXPECT_NE(t.find("  r3 = 0x7u;\n  return;\n}\n"), std::string::npos) << t;
}

TEST_F(TranslateModes, DiamondIsStructuredIfElse) {
  std::string t = tr(diamond(false));
  EXPECT_FALSE(has_pc(t)) << t;
  // The branch is taken when p0 holds, so the fall-through code runs under !p0 and the code at L
  // becomes the else. The jump over the else leaves no statement of its own.
  EXPECT_NE(t.find("  if((!p0)) {\n    r2 = 0x1u;\n  } else {\n    r2 = 0x2u;\n  }\n  return;\n}\n"),
            std::string::npos)
      << t;
  // Negated guard: the then-code runs when p0 holds.
  t = tr(diamond(true));
  EXPECT_NE(t.find("  if(p0) {\n    r2 = 0x1u;\n  } else {"), std::string::npos) << t;
}

TEST_F(TranslateModes, BranchToNextAndNeverTakenEmitNothingStructured) {
  Program p;
  set_p0(p);
  auto next = p.new_label();
  // Goes from word 15 to word 16, where control would arrive anyway, so the guard makes no
  // difference and no if is needed.
  p.emit_branch(MX_BRA, next, {{"guard", 0}, {"cc", 15}});
  p.bind(next);
  auto far = p.new_label();
  // Guard 7 is constant true and is negated here, so the branch is never taken. The move after it
  // must then run without a condition, which the check for zero "if(" confirms.
  p.emit_branch(MX_BRA, far, {{"guard", 7}, {"guard_neg", 1}, {"cc", 15}});
  p.emit(MX_MOV32I, {{"rd", 4}, {"imm32", 9}});
  p.bind(far);
  p.emit(MX_EXIT, {{"cc", 15}});
  const std::string t = tr(p);
  EXPECT_FALSE(has_pc(t)) << t;
  EXPECT_EQ(count(t, "if("), 0) << t;
  EXPECT_NE(t.find("  r4 = 0x9u;\n  return;\n}"), std::string::npos) << t;
}

TEST_F(TranslateModes, OverlappingSkipsAreBlockMode) {
  // p0 ? BRA X; p0 ? BRA Y; ...; X: ...; Y: EXIT  -- the skips cross.
  Program p;
  set_p0(p);
  auto x = p.new_label(), y = p.new_label();
  p.emit_branch(MX_BRA, x, {{"guard", 0}, {"cc", 15}});
  p.emit(MX_MOV32I, {{"rd", 5}, {"imm32", 1}});
  // The first skip covers words 16 to 19 and lands on 20; this one starts at 17, inside it, and
  // lands on 21, outside it. Neither range contains the other, so nested ifs cannot express the
  // pair.
  p.emit_branch(MX_BRA, y, {{"guard", 0}, {"guard_neg", 1}, {"cc", 15}});
  p.emit(MX_MOV32I, {{"rd", 5}, {"imm32", 2}});
  p.bind(x);
  p.emit(MX_MOV32I, {{"rd", 6}, {"imm32", 3}});
  p.bind(y);
  p.emit(MX_EXIT, {{"cc", 15}});
  const std::string t = tr(p);
  EXPECT_TRUE(is_block(t)) << t;
  EXPECT_FALSE(is_switch(t));
  EXPECT_NE(t.find("  uint pc = 11u;\n"), std::string::npos);
  // Block starts are the entry and the branch targets: 11, 20 and 21. Words 16 and 19 follow a
  // guarded branch but are reached by falling through, so they get no block of their own.
  EXPECT_EQ(count(t, "} while(false);"), 3) << t;  // blocks 11, X, Y
}

// Pins the nesting limit from both sides: 64 levels are still structured, 65 are not.
TEST_F(TranslateModes, MoreThan64NestedBlocksAreBlockMode) {
  // n guarded skips, each ending after the end of the next: n nested blocks.
  for (const auto& [n, structured] : {std::pair{64, true}, std::pair{65, false}}) {
    Program p;
    set_p0(p);
    std::vector<mxasm::Label> ends;
    for (int k = 0; k < n; k++) {
      ends.push_back(p.new_label());
      // All branches come first and the labels are bound in reverse order, so branch 0 has the
      // farthest target and the last branch the nearest. That makes each range lie inside the one
      // before it.
      p.emit_branch(MX_BRA, ends.back(), {{"guard", 0}, {"cc", 15}});
    }
    p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 100}});
    for (int k = n - 1; k >= 0; k--) {
      p.bind(ends[static_cast<size_t>(k)]);
      // One instruction between two labels keeps the targets apart; without it all the blocks
      // would end at the same word.
      p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", static_cast<u32>(k)}});
    }
    p.emit(MX_EXIT, {{"cc", 15}});
    const std::string t = tr(p);
    EXPECT_EQ(has_pc(t), !structured) << n;
    EXPECT_EQ(is_block(t), !structured) << n;
    if (structured) {
      // Each skip opens one if with the inverted guard, so the count equals the nesting depth.
      EXPECT_EQ(count(t, "if((!p0)) {"), n) << t;
    }
  }
}

TEST_F(TranslateModes, OptionsForceSwitchOrBlock) {
  {
    ScopedSwitch sw(options_.always_switch);
    // The diamond would be structured by default, so the switch here comes from the option alone.
    EXPECT_TRUE(is_switch(tr(diamond(false))));
  }
  {
    ScopedSwitch ns(options_.no_structure);
    const std::string t = tr(diamond(false));
    EXPECT_TRUE(is_block(t)) << t;
    EXPECT_FALSE(is_switch(t));
  }
  // Both scopes have ended and restored their flags, so the same program is structured again.
  EXPECT_FALSE(has_pc(tr(diamond(false))));
}

TEST_F(TranslateModes, BackwardBranchIsSwitchWithLoopGuard) {
  Program p;
  set_p0(p);
  auto top = p.new_label();
  // The label is word 15 and the branch sits at word 17, so the jump goes backward. Blocks laid
  // out in order are passed once and cannot repeat code, which is why this needs the loop around
  // the switch.
  p.bind(top);
  p.emit(MX_IADD_I, {{"rd", 0}, {"ra", 0}, {"imm20", 1}});
  p.emit(MX_ISETP_R, {{"pa", 0}, {"pb", 7}, {"ra", 0}, {"rb", 1}, {"cmp", 1}, {"pred", 7}});
  p.emit_branch(MX_BRA, top, {{"guard", 0}, {"cc", 15}});
  p.emit(MX_EXIT, {{"cc", 15}});
  std::string t = tr(p);
  EXPECT_TRUE(is_switch(t)) << t;
  // The counter goes up once per round of the dispatch loop, so a shader whose condition never
  // turns false still returns.
  EXPECT_NE(t.find("    if(++guard_ > 16384u) return;\n"), std::string::npos) << t;
  EXPECT_NE(t.find("case 11u:"), std::string::npos);
  // A pc value without a case ends the shader instead of going round until the limit.
  EXPECT_NE(t.find("      default: return;\n    }\n  }\n"), std::string::npos);
  options_.loop_limit = 100;
  EXPECT_NE(tr(p).find("if(++guard_ > 100u) return;"), std::string::npos);
  // A limit under 64 is not raised to 64; the text goes back to 16384. The earlier value 100 is
  // not kept either.
  options_.loop_limit = 10;  // below 64: ignored
  EXPECT_NE(tr(p).find("if(++guard_ > 16384u) return;"), std::string::npos);
}

TEST_F(TranslateModes, PcntContIsSwitchWithResolvedStack) {
  // top: PCNT cont; r0++; p0 = r0 < r1; p0 ? CONT; EXIT; cont: BRA top
  Program p;
  set_p0(p);
  auto top = p.new_label(), cont = p.new_label();
  p.bind(top);
  // The continue address is pushed again on each pass and CONT pops it, so the depth at top is the
  // same on the first entry and after the jump back. That is what allows the stack to be resolved
  // statically.
  p.emit_branch(MX_PCNT, cont);
  p.emit(MX_IADD_I, {{"rd", 0}, {"ra", 0}, {"imm20", 1}});
  p.emit(MX_ISETP_R, {{"pa", 0}, {"pb", 7}, {"ra", 0}, {"rb", 1}, {"cmp", 1}, {"pred", 7}});
  p.emit(MX_CONT, {{"guard", 0}});
  p.emit(MX_EXIT, {{"cc", 15}});
  p.bind(cont);
  p.emit_branch(MX_BRA, top, {{"cc", 15}});
  std::string t = tr(p);
  EXPECT_TRUE(is_switch(t)) << t;
  // With CONT turned into a direct jump, neither the array nor its index may be left in the text.
  EXPECT_EQ(t.find("pcnt"), std::string::npos) << t;
  {
    ScopedSwitch dyn(options_.dynamic_stacks);
    t = tr(p);
    EXPECT_TRUE(is_switch(t)) << t;
    // The mask keeps the index inside the 16 entries for any depth. A pop at depth 0 gives -1 & 15
    // = 15, a valid slot.
    EXPECT_NE(t.find("pc = pcnt[(--pcnt_sp) & 15]; break;"), std::string::npos) << t;
    EXPECT_NE(t.find("  uint pcnt[16] = uint[16](0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u); int pcnt_sp=0;\n"), std::string::npos) << t;
  }
}

TEST_F(TranslateModes, PopWithoutPushUsesRunTimeStacks) {
  Program p;
  set_p0(p);
  auto l = p.new_label();
  p.emit_branch(MX_BRA, l, {{"guard", 0}, {"cc", 15}});
  // Nothing has pushed, so the target is unknown at translation time. At run time this reads slot
  // 15, which still holds its initial 0, and no instruction has word number 0. The zeros in the
  // declaration are thus needed for a defined result.
  p.emit(MX_SYNC, {{"guard", 0}, {"guard_neg", 1}});
  p.bind(l);
  p.emit(MX_BRK, {{"guard", 0}});
  p.emit(MX_EXIT, {{"cc", 15}});
  const std::string t = tr(p);
  EXPECT_NE(t.find("  uint ssy[16] = uint[16](0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u); int ssy_sp=0;\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  uint pbk[16] = uint[16](0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u); int pbk_sp=0;\n"), std::string::npos) << t;
  EXPECT_NE(t.find("pc = ssy[(--ssy_sp) & 15]; break;"), std::string::npos) << t;
  EXPECT_NE(t.find("pc = pbk[(--pbk_sp) & 15]; break;"), std::string::npos) << t;
}

namespace {

// SSY M; p0 ? BRA L; then; SYNC; L: else; SYNC; M: EXIT
Program ssy_diamond() {
  // Words: SSY 15, BRA 16, then-code 17, SYNC 19, else-code 20 (L), SYNC 21 and EXIT 23 (M). Both
  // pops see the single entry pushed at 15, so each has one possible target.
  Program p;
  set_p0(p);
  auto l = p.new_label(), m = p.new_label();
  p.emit_branch(MX_SSY, m);
  p.emit_branch(MX_BRA, l, {{"guard", 0}, {"cc", 15}});
  p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 1}});
  p.emit(MX_SYNC);
  p.bind(l);
  p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 2}});
  p.emit(MX_SYNC);
  p.bind(m);
  p.emit(MX_EXIT, {{"cc", 15}});
  return p;
}

}  // namespace

TEST_F(TranslateModes, SsySyncResolvesStatically) {
  const Program p = ssy_diamond();
  std::string t = tr(p);
  EXPECT_EQ(t.find("ssy"), std::string::npos) << t;
  EXPECT_FALSE(has_pc(t)) << t;  // resolved pops become the if/else
  EXPECT_NE(t.find("} else {"), std::string::npos) << t;

  {
    // Switch mode with resolved stacks: the pops jump straight to M.
    ScopedSwitch sw(options_.always_switch);
    t = tr(p);
    // EXIT is the last word emitted, so M is the size minus one, here 23. Adding an instruction
    // after it would break this.
    const u32 m = p.words().size() - 1;
    // Two jumps, one for each SYNC. The second is written out even though M is the next block.
    EXPECT_EQ(count(t, "pc = " + std::to_string(m) + "u; break;"), 2) << t;
    EXPECT_EQ(t.find("ssy"), std::string::npos) << t;
  }
  {
    ScopedSwitch dyn(options_.dynamic_stacks);
    t = tr(p);
    const u32 m = p.words().size() - 1;
    EXPECT_NE(t.find("ssy[(ssy_sp++) & 15] = " + std::to_string(m) + "u;"), std::string::npos) << t;
    EXPECT_EQ(count(t, "pc = ssy[(--ssy_sp) & 15]; break;"), 2) << t;
    EXPECT_TRUE(is_block(t)) << t;  // pushes without resolution are never structured
  }
}

// Each case breaks one condition of static resolution. All the programs contain both a push and a
// pop, because the loop at the end looks for both in the text.
TEST_F(TranslateModes, UnresolvableStacksFallBackToRunTimeStacks) {
  struct Case {
    const char* name;
    Program program;
  };
  std::vector<Case> cases;
  {
    // Seventeen pushes before the first pop.
    Program p;
    auto m = p.new_label();
    // Static resolution holds 16 entries, so the seventeenth push is the one that overflows, even
    // though all of them name the same target.
    for (int i = 0; i < 17; i++) p.emit_branch(MX_SSY, m);
    p.emit(MX_SYNC);
    p.bind(m);
    p.emit(MX_EXIT, {{"cc", 15}});
    cases.push_back({"push beyond 16", p});
  }
  {
    // Two paths meet with different depths: one of them pushed.
    Program p;
    set_p0(p);
    auto l = p.new_label(), m = p.new_label();
    p.emit_branch(MX_BRA, l, {{"guard", 0}, {"cc", 15}});
    p.emit_branch(MX_SSY, m);
    // The branch arrives with an empty stack, the fall-through with one entry. No single state
    // describes L, so the SYNC behind it has no fixed target.
    p.bind(l);
    p.emit(MX_SYNC);
    p.bind(m);
    p.emit(MX_EXIT, {{"cc", 15}});
    cases.push_back({"conflicting states at a merge", p});
  }
  {
    // A guarded pop before any push.
    Program p;
    set_p0(p);
    auto m = p.new_label();
    // The later push cannot serve this pop, since nothing leads back to it. The push is there so
    // that the text also has a push statement to find.
    p.emit(MX_SYNC, {{"guard", 0}});
    p.emit_branch(MX_SSY, m);
    p.emit(MX_SYNC);
    p.bind(m);
    p.emit(MX_EXIT, {{"cc", 15}});
    cases.push_back({"pop from empty", p});
  }
  for (const Case& c : cases) {
    const std::string t = tr(c.program);
    EXPECT_NE(t.find("uint ssy[16] = uint[16](0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u); int ssy_sp=0;"), std::string::npos) << c.name << "\n" << t;
    EXPECT_NE(t.find("ssy[(ssy_sp++) & 15] = "), std::string::npos) << c.name;
    EXPECT_NE(t.find("pc = ssy[(--ssy_sp) & 15]; break;"), std::string::npos) << c.name;
  }
}

namespace {

u32 g_table[4];
u32 g_table_len = 0;

i32 table_reader(void*, u32 buffer, u32 offset, u32* out) {
  // The lower bound is tested first because the subtraction is unsigned and would wrap for offsets
  // under 0x40. With a length of 2, offsets 0x40 and 0x44 give entries 0 and 1, and 0x48 returns
  // 0, which marks the end of the table.
  if (buffer != 2 || offset < 0x40 || (offset - 0x40) / 4 >= g_table_len) return 0;
  *out = g_table[(offset - 0x40) / 4];
  return 1;
}

}  // namespace

TEST_F(TranslateModes, IndirectBranchWithTableMarksItsTargets) {
  // LDC r1 = c[2][0x40 + r0]; BRX r1 -> A or B.
  Program p;
  set_p0(p);
  // Buffer 2 and offset 0x40 must agree with table_reader. The load writes r1, the register BRX
  // uses, directly before the branch, so the translator can find the table.
  p.emit(MX_LDC, {{"rd", 1}, {"ra", 255}, {"cb_index", 2}, {"offset", 0x40}, {"size", 4}});
  const u32 brx = p.emit(MX_BRX, {{"ra", 1}, {"offset", 0}});
  auto end = p.new_label();
  p.emit(MX_MOV32I, {{"rd", 3}, {"imm32", 1}});
  p.emit_branch(MX_BRA, end, {{"cc", 15}});
  const u32 a = p.emit(MX_MOV32I, {{"rd", 3}, {"imm32", 2}});
  p.emit_branch(MX_BRA, end, {{"cc", 15}});
  const u32 b = p.emit(MX_MOV32I, {{"rd", 3}, {"imm32", 3}});
  p.bind(end);
  p.emit(MX_EXIT, {{"cc", 15}});
  // Entries are offsets computed from the position of the BRX, so they can be filled in only once
  // both targets have been emitted.
  g_table[0] = static_cast<u32>(mxasm::branch_offset(brx, a));
  g_table[1] = static_cast<u32>(mxasm::branch_offset(brx, b));
  g_table_len = 2;
  {
    reader_.read = table_reader;
    const std::string t = tr(p);
    // Both targets, words 20 and 23, lie behind the BRX at 16. Known forward targets need no loop.
    EXPECT_TRUE(is_block(t)) << t;  // forward indirect branch: block mode, every block start labelled
    EXPECT_NE(t.find("if(pc == " + std::to_string(a) + "u) do {"), std::string::npos) << t;
    EXPECT_NE(t.find("if(pc == " + std::to_string(b) + "u) do {"), std::string::npos) << t;
    EXPECT_EQ(t.find("if(pc == 13u) do {"), std::string::npos) << t;  // not a block start
    EXPECT_EQ(info_.untranslated_count, 0u);
  }
  {
    // No reader: every instruction word is a case of switch mode.
    reader_.read = nullptr;
    const std::string t = tr(p);
    EXPECT_TRUE(is_switch(t)) << t;
    const u32 words = static_cast<u32>(p.words().size());
    // Without a table the branch could go anywhere, so each instruction word needs its own case.
    // Words 14, 18 and 22 hold no instruction and must not get one.
    for (u32 w = 11; w < words; w++) {
      if ((w - 10) % 4 == 0)
        EXPECT_EQ(t.find("case " + std::to_string(w) + "u:"), std::string::npos) << w;
      else
        EXPECT_NE(t.find("case " + std::to_string(w) + "u:"), std::string::npos) << w;
    }
  }
}

TEST_F(TranslateModes, DeadCodeAfterUnconditionalJumpIsDropped) {
  Program p;
  auto m = p.new_label();
  p.emit(MX_MOV32I, {{"rd", 1}, {"imm32", 1}});
  p.emit_branch(MX_BRA, m, {{"cc", 15}});
  // The jump at word 12 goes to word 16, so this move at 13 and the next at 15 cannot be reached.
  // The two odd constants make them easy to find in the text.
  p.emit(MX_MOV32I, {{"rd", 9}, {"imm32", 0x99}});
  p.emit(MX_MOV32I, {{"rd", 9}, {"imm32", 0x98}});
  p.bind(m);
  p.emit(MX_EXIT, {{"cc", 15}});
  {
    // Block mode labels branch targets only: the words up to M are gone.
    ScopedSwitch env(options_.no_structure);
    const std::string t = tr(p);
    EXPECT_EQ(t.find("0x99u"), std::string::npos) << t;
    EXPECT_EQ(t.find("0x98u"), std::string::npos) << t;
    EXPECT_NE(t.find("r1 = 0x1u;"), std::string::npos) << t;
  }
  {
    // Switch mode labels every block start, so the word after the jump is a case.
    ScopedSwitch env(options_.always_switch);
    const std::string t = tr(p);
    EXPECT_NE(t.find("    case 13u:\n      r9 = 0x99u;"), std::string::npos) << t;
  }
  // Structured: an unconditional skip becomes if(false).
  const std::string t = tr(p);
  // Both options are off again here. The skip keeps its nested form, with a condition that is
  // never true.
  EXPECT_NE(t.find("if(false) {"), std::string::npos) << t;
}

TEST_F(TranslateModes, WordsPastTheEndAreNotTranslated) {
  Program p;
  p.emit(MX_MOV32I, {{"rd", 1}, {"imm32", 1}});
  // No branch before this unguarded EXIT leads past it, so the program ends at word 12 and the
  // later words stay out, including their branch at 15.
  p.emit(MX_EXIT, {{"cc", 15}});
  p.emit(MX_MOV32I, {{"rd", 7}, {"imm32", 7}});
  auto far = p.new_label();
  p.emit_branch(MX_BRA, far, {{"cc", 15}});
  p.emit(MX_MOV32I, {{"rd", 8}, {"imm32", 8}});
  p.bind(far);
  p.emit(MX_EXIT, {{"cc", 15}});
  const std::string t = tr(p);
  // Registers are declared only when used, so the name must be missing from the declarations too.
  EXPECT_EQ(t.find("r7"), std::string::npos) << t;
  EXPECT_EQ(t.find("r8"), std::string::npos) << t;
  EXPECT_FALSE(has_pc(t));  // the branch after the end does not count
}

TEST_F(TranslateModes, UntranslatedAndSilentInstructions) {
  Program p;
  p.emit(MX_NOP);
  p.emit(MX_MEMBAR);
  const u64 jmp = mxasm::encode(MX_JMP);
  p.emit(jmp);
  p.emit(MX_CAL);
  p.emit(MX_PEXIT);
  p.emit(MX_BPT);
  p.emit(MX_KIL);  // no discard outside fragment programs
  p.emit(MX_PRET);
  p.emit(static_cast<uint64_t>(0));  // no row
  p.emit(MX_EXIT, {{"cc", 15}});
  const std::string t = tr(p, 0);
  // The six are JMP, CAL, PEXIT, BPT, KIL and the word without a row. NOP, MEMBAR and PRET also
  // produce no code but are not counted.
  EXPECT_EQ(info_.untranslated_count, 6u) << t;
  char first[64];
  // The record is the instruction's name and the raw word as 16 hex digits. It keeps the first
  // failure; the five after it do not replace it.
  std::snprintf(first, sizeof first, "JMP %016llx", static_cast<unsigned long long>(jmp));
  EXPECT_STREQ(info_.first_untranslated, first);
  for (const char* text : {"/* untranslated: JMP */", "/* untranslated: CAL */", "/* untranslated: PEXIT */",
                           "/* untranslated: BPT */", "/* untranslated: KIL */", "/* unknown 0000000000000000 */"})
    EXPECT_NE(t.find(text), std::string::npos) << text;
  EXPECT_EQ(t.find("NOP"), std::string::npos);
  EXPECT_EQ(t.find("discard"), std::string::npos);

  Program frag;
  frag.emit(MX_KIL, {{"guard", 1}});
  frag.emit(MX_EXIT, {{"cc", 15}});
  // The same KIL is translated in a fragment program, here under its guard, and the count drops
  // back to zero.
  const std::string f = tr(frag, 4);
  EXPECT_NE(f.find("  if(p1) {\n    discard;\n  }\n"), std::string::npos) << f;
  EXPECT_EQ(info_.untranslated_count, 0u);
}

TEST_F(TranslateModes, GuardWrapping) {
  Program p;
  p.emit(MX_MOV32I, {{"rd", 1}, {"imm32", 1}, {"guard", 2}, {"guard_neg", 1}});
  // A negated constant-true guard never holds, so a comment takes the place of the assignment and
  // r2 is not declared.
  p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 2}, {"guard", 7}, {"guard_neg", 1}});
  p.emit(MX_EXIT, {{"cc", 15}});
  const std::string t = tr(p);
  EXPECT_NE(t.find("  if((!p2)) {\n    r1 = 0x1u;\n  }\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  /* never: MOV32I */\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("r2"), std::string::npos) << t;
}

TEST_F(TranslateModes, FragmentEpilogueWritesTheOutputMap) {
  mxasm::Header h;
  // The masks choose components: 0xF is x, y, z and w, while 0x5 is x and z.
  h.output_mask(0, 0xF).output_mask(2, 0x5).depth_written(true);
  Program p(h);
  p.emit(MX_EXIT, {{"cc", 15}});
  info_ = ShaderInfo{};
  // A local info is used because tr() would clear the render target masks set below. Bit 2 in both
  // masks makes target 2 a signed integer output, hence ivec4 and int().
  ShaderInfo info{};
  info.in.rt_int_mask = 1u << 2;
  info.in.rt_signed_mask = 1u << 2;
  const std::string t = glslcheck::translate(p.bytes(), 4, &info, &options_);
  // Target 1 has no components and takes no registers, so target 2 starts at r4. Within a target
  // the unused components keep their place: z is r6, not r5. Depth comes from r9, so r8 is passed
  // over.
  EXPECT_EQ(glslcheck::compile_errors(t, 4), "");
  // Target 0 takes r0-r3, target 2 r4-r7 (components x and z), depth r9.
  for (const char* line : {"frag_color0.x = uintBitsToFloat(r0);", "frag_color0.w = uintBitsToFloat(r3);",
                           "frag_color2.x = int(r4);", "frag_color2.z = int(r6);",
                           "gl_FragDepth = uintBitsToFloat(r9);", "layout(location=2) out ivec4 frag_color2;",
                           "  frag_color2 = ivec4(0);"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  EXPECT_EQ(t.find("frag_color2.y"), std::string::npos);
  // Bits 0 and 2, one per target written; this is not the component mask that happens to have the
  // same value.
  EXPECT_EQ(info.render_targets_written, 0x5u);
  EXPECT_EQ(info.depth_written, 1u);
}

TEST(TranslateMarks, AssignmentsClearMarksWithBoundedDigits) {
  TranslatorContext ctx;
  ShaderInfo info{};
  ctx.info = &info;
  struct Case {
    const char* text;
    int reg;
    bool cleared;
  } cases[] = {
      {"  r5 = r6;", 5, true},
      {"  r6 = r5;", 5, false},
      {"  p0 = r5 == 0u;", 5, false},
      {"  xr5 = 1u;", 5, false},
      {"  r5 == 1u;", 5, false},
      {"  r254 = 0u;", 254, true},
      {"  r2540 = 0u;", 254, false},
      {"  r99999999999999999999 = 0u;", 99, false},
      {"  t_r5 = 1u;", 5, false},
      {"r5 =", 5, true},
  };
  for (const Case& c : cases) {
    // Every mark starts set, so a zero afterwards can come only from the call under test.
    std::memset(ctx.interp_marks, 1, sizeof ctx.interp_marks);
    ctx.body = "prefix\n";
    // Scanning begins behind the prefix, as it does when an instruction has just been appended to
    // a longer body.
    const size_t start = ctx.body.size();
    ctx.body += c.text;
    shaders_clear_assigned_marks(&ctx, start);
    // Only the named register is checked. For "r6 = r5;" this shows that reading r5 keeps its
    // mark. A longer number must not match by its first digits (r2540 is not r254), nor may a name
    // that merely ends in r5.
    EXPECT_EQ(ctx.interp_marks[c.reg] == 0, c.cleared) << c.text;
  }
}

TEST(TranslateMarks, GuardedWriteDropsTheMark) {
  TranslatorContext ctx;
  ShaderInfo info{};
  ctx.info = &info;
  ctx.interp_marks[5] = 1;
  ctx.interp_marks[6] = 1;
  // When p0 is false r5 keeps its old value, otherwise it becomes 1. After that the mark no longer
  // holds for both outcomes and has to go, while r6 is untouched.
  const u64 guarded = mxasm::encode(MX_MOV32I, {{"rd", 5}, {"imm32", 1}, {"guard", 0}});
  shaders_emit_instruction(&ctx, 11, guarded, shaders_decode(guarded));
  EXPECT_EQ(ctx.interp_marks[5], 0) << ctx.body;
  EXPECT_EQ(ctx.interp_marks[6], 1);
  EXPECT_EQ(ctx.pending_mark_reg, -1);
}

// The whole text of one small diamond in block and in switch mode.
TEST_F(TranslateModes, GoldenBlockAndSwitchTexts) {
  Program p;
  p.emit(MX_ISETP_R, {{"pa", 0}, {"pb", 7}, {"ra", 0}, {"rb", 1}, {"cmp", 1}, {"pred", 7}});
  auto l = p.new_label(), m = p.new_label();
  p.emit_branch(MX_BRA, l, {{"guard", 0}, {"cc", 15}});  // 12
  p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 1}});           // 13
  p.emit_branch(MX_BRA, m, {{"cc", 15}});                 // 15
  p.bind(l);
  p.emit(MX_MOV32I, {{"rd", 2}, {"imm32", 2}});  // 16
  p.bind(m);
  p.emit(MX_EXIT, {{"cc", 15}});  // 17
  const std::string head =
      "#version 440 core\n"
      "layout(local_size_x=1, local_size_y=1, local_size_z=1) in;\n"
      "void main(){\n"
      "  uint r0 = 0u;\n"
      "  uint r1 = 0u;\n"
      "  uint r2 = 0u;\n"
      "  bool p0 = false;\n";
  {
    ScopedSwitch env(options_.no_structure);
    // Block 16 ends with an explicit pc = 17u because the next block tests pc; if it stayed 16,
    // block 17 would be skipped. Word 13 has no label, since it is reached only by falling through
    // from 12.
    EXPECT_EQ(tr(p), head +
                         "  uint pc = 11u;\n"
                         "    if(pc == 11u) do {\n"
                         "      p0 = (r0 < r1);\n"
                         "      if(p0) {\n"
                         "        pc = 16u; break;\n"
                         "      }\n"
                         "      r2 = 0x1u;\n"
                         "      pc = 17u; break;\n"
                         "    } while(false);\n"
                         "    if(pc == 16u) do {\n"
                         "      r2 = 0x2u;\n"
                         "      pc = 17u; break;\n"
                         "    } while(false);\n"
                         "    if(pc == 17u) do {\n"
                         "      return;\n"
                         "    } while(false);\n"
                         "  return;\n"
                         "}\n");
  }
  // The first scope has ended, so no_structure is off again and this option acts alone.
  ScopedSwitch env(options_.always_switch);
  // Here case 16 falls through into case 17 and needs no jump. A break leaves the switch and the
  // loop dispatches again: with p0 true the rounds are 11, then 16 running on into 17.
  EXPECT_EQ(tr(p), head +
                       "  uint pc = 11u; uint guard_ = 0u;\n"
                       "  while(true){\n"
                       "    if(++guard_ > 16384u) return;\n"
                       "    switch(pc){\n"
                       "    case 11u:\n"
                       "      p0 = (r0 < r1);\n"
                       "      if(p0) {\n"
                       "        pc = 16u; break;\n"
                       "      }\n"
                       "    case 13u:\n"
                       "      r2 = 0x1u;\n"
                       "      pc = 17u; break;\n"
                       "    case 16u:\n"
                       "      r2 = 0x2u;\n"
                       "    case 17u:\n"
                       "      return;\n"
                       "      default: return;\n"
                       "    }\n"
                       "  }\n"
                       "}\n");
}

// SSY L; L: r0++; p0 = r0 < r1; p0 ? SYNC; EXIT -- the pop returns to L, behind
// it, so the forward-looking program loops: switch mode, resolved or not.
TEST_F(TranslateModes, PopReturningBackwardsIsSwitchMode) {
  Program p;
  set_p0(p);
  auto l = p.new_label();
  // Pushes word 16, the word right after itself. The SYNC at 19 then returns there, so L is
  // reached with one entry the first time and with none after the pop.
  p.emit_branch(MX_SSY, l);
  p.bind(l);
  p.emit(MX_IADD_I, {{"rd", 0}, {"ra", 0}, {"imm20", 1}});
  p.emit(MX_ISETP_R, {{"pa", 0}, {"pb", 7}, {"ra", 0}, {"rb", 1}, {"cmp", 1}, {"pred", 7}});
  p.emit(MX_SYNC, {{"guard", 0}});
  p.emit(MX_EXIT, {{"cc", 15}});
  std::string t = tr(p);
  EXPECT_TRUE(is_switch(t)) << t;
  ScopedSwitch dyn(options_.dynamic_stacks);
  t = tr(p);
  EXPECT_TRUE(is_switch(t)) << t;
  // A second taken pop finds the stack empty and reads slot 15, which is 0. No case has that
  // number, so the default ends the shader.
  EXPECT_NE(t.find("pc = ssy[(--ssy_sp) & 15]; break;"), std::string::npos) << t;
}

TEST(TranslateMarks, PendingMarkOnlyUnguardedAtDepthZero) {
  TranslatorContext ctx;
  ShaderInfo info{};
  ctx.info = &info;
  const u64 unguarded = mxasm::encode(MX_MOV32I, {{"rd", 5}});
  const u64 guarded = mxasm::encode(MX_MOV32I, {{"rd", 5}, {"guard", 1}});
  struct Case {
    u64 word;
    u32 depth;
    i32 reg;
    u8 want;
  } cases[] = {
      {unguarded, 0, 5, 2}, {guarded, 0, 5, 0}, {unguarded, 1, 5, 0}, {unguarded, 0, 255, 0}, {unguarded, 0, -1, 0},
  };
  for (const Case& c : cases) {
    std::memset(ctx.interp_marks, 0, sizeof ctx.interp_marks);
    ctx.nesting_depth = c.depth;
    ctx.pending_mark_reg = c.reg;
    ctx.pending_mark_value = 2;
    shaders_apply_pending_mark(&ctx, c.word);
    EXPECT_EQ(ctx.interp_marks[5], c.want) << c.depth << " " << c.reg;
    EXPECT_EQ(ctx.interp_marks[255], 0);
    // The pending register is cleared even when the mark was refused; otherwise it could be
    // applied after a later, unrelated instruction.
    EXPECT_EQ(ctx.pending_mark_reg, -1);
  }
}
