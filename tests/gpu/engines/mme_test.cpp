// The macro interpreter: a table of programs with their parameters and the
// words they send, the ALU's carry, the bitfield operations, register reads,
// the result operations, branches with and without delay slots, the exit
// rule, the step budget and macros that never end or call themselves.
#include <string>

#include "gpu/command_fixture.h"
#include "support/log_capture.h"

namespace {

// Instruction encoders.
enum Result : u32 {
  // The destination register takes the next parameter and the computed value is dropped. Once the
  // parameters have run out, the register gets 0.
  fetch = 0,
  move = 1,
  move_set_method = 2,
  // The computed value is what goes out; the register takes the next parameter. With r2 as
  // destination and 9 as value, 9 is sent and r2 holds the parameter.
  fetch_send = 3,
  move_send = 4,
  // The value becomes the method while the register takes the next parameter, so one word can aim
  // a send and load its data.
  fetch_set_method = 5,
  // The value goes to the register and the method, then the next parameter is sent there without
  // passing through a register.
  move_set_method_send_fetch = 6,
  move_set_method_send_high = 7,
};
// Sits just above the three result bits, so it can be or-ed onto an encoded word. The word after
// it still runs, which is why programs here end with one extra word.
constexpr u32 exit_bit = 1u << 7;
// The cases below pin the op numbers: 0 add, 1 add with carry, 2 subtract, 3 subtract with borrow,
// 8 xor, 9 or, 10 and, 11 a and not b, 12 nand.
constexpr u32 alu(u32 op, Result r, u32 d, u32 a, u32 b) { return 0 | r << 4 | d << 8 | a << 11 | b << 14 | op << 17; }
constexpr u32 addi(Result r, u32 d, u32 a, i32 imm) {
  // The shift leaves 18 bits for the immediate, so it must lie in -131072 to 131071; higher bits
  // fall off without notice. As a method value, the low 12 bits are the method and the next 6 the
  // increment.
  return 1 | r << 4 | d << 8 | a << 11 | static_cast<u32>(imm) << 14;
}
// Op 2 replaces bits of a with bits of b. Ops 3 and 4 take bits of b and use register a as a shift
// count: op 3 for the source position, op 4 for the destination, and the matching immediate is
// left 0.
constexpr u32 field(u32 op, Result r, u32 d, u32 a, u32 b, u32 src_bit, u32 bits, u32 dst_bit) {
  return op | r << 4 | d << 8 | a << 11 | b << 14 | src_bit << 17 | bits << 22 | dst_bit << 27;
}
constexpr u32 read(Result r, u32 d, u32 a, i32 imm) { return 5 | r << 4 | d << 8 | a << 11 | static_cast<u32>(imm) << 14; }
// The offset counts words from the branch itself: at index 1 with offset 3 it goes to index 4.
// Testing r0, which reads as 0, makes the branch unconditional, or never taken when if_not_zero is
// set.
constexpr u32 branch(u32 a, i32 offset, bool if_not_zero, bool no_delay) {
  return 7 | (if_not_zero ? 1u : 0u) << 4 | (no_delay ? 1u : 0u) << 5 | a << 11 | static_cast<u32>(offset) << 14;
}
constexpr u32 send(i32 value) { return addi(move_send, 0, 0, value); }
constexpr u32 nop = addi(move, 0, 0, 0);
// Sends from here on append to the constant-buffer data (method 0x8E4, increment 0).
constexpr u32 prologue = addi(move_set_method, 0, 0, 0x8E4);

constexpr u64 cb_buffer = surface_area;
// The expected dump text depends on this: word 0x10 appears as the start, as the first row's label
// and, times 4, in the pc values.
constexpr u32 macro_start = 0x10;
// Macro n is called through method 0xE00 + 2n, so the self-calling tests use 0xE06.
constexpr u32 macro = 3;

// Observes a macro through memory: each word sent to 0x8E4 is stored in the buffer and moves the
// offset in 0x8E3 on by 4, so that offset gives both the length and the order of the output.
class MmeTest : public GpuCommandTest {
 protected:
  void load(const std::vector<u32>& code) {
    GpuChannel* c = channel();
    // Overwrites just the words of this program; whatever lies behind them in code memory stays.
    std::memcpy(c->mme_code + macro_start, code.data(), code.size() * 4);
    c->mme_start[macro] = macro_start;
    c->maxwell3d[0x8E1] = static_cast<u32>((gpu_base + cb_buffer) >> 32);
    c->maxwell3d[0x8E2] = static_cast<u32>(gpu_base + cb_buffer);
    // run() derives the word count from this offset, so it has to start at 0 for each program.
    c->maxwell3d[0x8E3] = 0;
  }
  // The words sent to 0x8E4, in order.
  std::vector<u32> run(const std::vector<u32>& code, const std::vector<u32>& parameters) {
    load(code);
    GpuChannel* c = channel();
    mme_call_macro(c, macro, parameters.data(), static_cast<u32>(parameters.size()));
    std::vector<u32> sent(c->maxwell3d[0x8E3] / 4);
    // Reads through the guest address what the macro wrote through the GPU address; both name the
    // same memory.
    std::memcpy(sent.data(), guest(arena_base + cb_buffer), sent.size() * 4);
    return sent;
  }
};

TEST_F(MmeTest, Programs) {
  struct Case {
    const char* what;
    std::vector<u32> code;
    std::vector<u32> parameters;
    std::vector<u32> sent;
  };
  // Carry set means no borrow: 3 - 5 gives 0xFFFFFFFE and clears it, so 0 - 0 with borrow gives
  // 0xFFFFFFFF, and the add with carry then adds 0. In the nested branch case the first target is
  // index 5, so send(5) serves as the second branch's delay slot before control reaches index 6.
  const Case cases[] = {
      {"exit runs one more word", {prologue, send(1) | exit_bit, send(2), send(3)}, {}, {1, 2}},
      {"taken branch runs its delay slot first",
       {prologue, branch(0, 3, false, false), send(2), send(3), send(4) | exit_bit, send(5), send(6)},
       {},
       {2, 4, 5}},
      {"branch without a delay slot",
       {prologue, branch(0, 3, false, true), send(2), send(3), send(4) | exit_bit, send(5), send(6)},
       {},
       {4, 5}},
      {"branch not taken",
       {prologue, branch(0, 3, true, false), send(2), send(3), send(4) | exit_bit, send(5), send(6)},
       {},
       {2, 3, 4, 5}},
      {"exit in a delay slot is ignored",
       {prologue, branch(0, 3, false, false), send(2) | exit_bit, send(3), send(4) | exit_bit, send(5)},
       {},
       {2, 4, 5}},
      {"a delay slot that branches runs its own slot at once",
       {prologue, branch(0, 4, false, false), branch(0, 4, false, false), send(3), send(4), send(5),
        send(6) | exit_bit, send(7), send(8)},
       {},
       {5, 6, 7}},
      {"branch on a register",
       {prologue, addi(move, 2, 0, 1), branch(2, 2, true, true), send(1), send(2) | exit_bit, nop},
       {},
       {2}},
      {"subtract without and with borrow",
       {prologue, addi(move, 2, 0, 3), addi(move, 3, 0, 5), alu(2, move_send, 4, 2, 3), alu(3, move_send, 0, 0, 0),
        alu(1, move_send, 0, 0, 0) | exit_bit, nop},
       {},
       {0xFFFFFFFE, 0xFFFFFFFF, 0}},
      {"add with carry",
       {prologue, addi(move, 2, 0, -1), addi(move, 3, 0, 1), alu(0, move_send, 0, 2, 3),
        alu(1, move_send, 0, 0, 0) | exit_bit, nop},
       {},
       {0, 1}},
      {"borrow clear after a subtract that fits",
       {prologue, addi(move, 2, 0, 5), addi(move, 3, 0, 3), alu(2, move_send, 0, 2, 3), alu(3, move_send, 0, 2, 3),
        exit_bit | nop, nop},
       {},
       {2, 2}},
      {"logic operations",
       {prologue, addi(move, 2, 0, 0xF0F0), addi(move, 3, 0, 0xFF00), alu(8, move_send, 0, 2, 3),
        alu(9, move_send, 0, 2, 3), alu(10, move_send, 0, 2, 3), alu(11, move_send, 0, 2, 3),
        alu(12, move_send, 0, 2, 3) | exit_bit, nop},
       {},
       {0x0FF0, 0xFFF0, 0xF000, 0x00F0, 0xFFFF0FFF}},
      {"bitfield replace",
       {prologue, addi(move, 2, 0, -1), addi(move, 3, 0, 0xABC0), field(2, move_send, 0, 2, 3, 4, 8, 16) | exit_bit,
        nop},
       {},
       {0xFFBCFFFF}},
      {"extract shifted by a register, extract then shift by one",
       {prologue, addi(move, 2, 0, 4), addi(move, 3, 0, 0xABC0), field(3, move_send, 0, 2, 3, 0, 8, 8),
        field(4, move_send, 0, 2, 3, 4, 8, 0) | exit_bit, nop},
       {},
       {0xBC00, 0xBC0}},
      {"register read", {prologue, addi(move, 2, 0, 0xFF8), read(move_send, 0, 2, 0x10) | exit_bit, nop}, {}, {0xCAFE}},
      {"parameters in order, then zeros",
       {prologue, addi(move_send, 0, 1, 0), addi(fetch, 2, 0, 0), addi(move_send, 0, 2, 0), addi(fetch, 2, 0, 0),
        addi(move_send, 0, 2, 0), addi(fetch_send, 2, 0, 9), addi(move_send, 0, 2, 0) | exit_bit, nop},
       {10, 20, 30},
       {10, 20, 30, 9, 0}},
      {"no parameters: r1 is 0 and fetches give 0",
       {prologue, addi(move_send, 0, 1, 0), addi(fetch, 2, 0, 0), addi(move_send, 0, 2, 0) | exit_bit, nop},
       {},
       {0, 0}},
      {"set method and send the next parameter",
       {addi(move_set_method_send_fetch, 0, 0, 0x8E4), addi(fetch_set_method, 2, 0, 0x8E4), addi(move_send, 0, 2, 0),
        nop | exit_bit, nop},
       {1, 77, 88},
       {77, 88}},
      {"writes to r0 are dropped", {prologue, addi(move, 0, 0, 5), addi(move_send, 0, 0, 0) | exit_bit, nop}, {}, {0}},
      {"operation 6 does nothing", {prologue, 6, send(1) | exit_bit, nop}, {}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpu_command_reset_for_test();
    // Read by the register case as 0xFF8 + 0x10 = 0x1008, which wraps to 0x008 in 12 bits. It is
    // set after the reset so that the reset cannot undo it.
    channel()->maxwell3d[0x008] = 0xCAFE;
    LogCapture log;
    EXPECT_EQ(run(c.code, c.parameters), c.sent);
  }
}

TEST_F(MmeTest, ResultSevenSetsMethodAndIncrementFromTheValue) {
  // 0x00012345: method 0x345, increment 0x12; sends 0x12 there, then moves on.
  load({addi(move_set_method_send_high, 0, 0, 0x12345), send(0x99) | exit_bit, nop});
  mme_call_macro(channel(), macro, nullptr, 0);
  EXPECT_EQ(channel()->maxwell3d[0x345], 0x12u);
  // The first send moved the method on by the increment: 0x345 + 0x12 = 0x357.
  EXPECT_EQ(channel()->maxwell3d[0x357], 0x99u);
}

TEST_F(MmeTest, AnUnknownAluOperationGivesZeroAndDumpsTheMacroOnce) {
  LogCapture log;
  const std::vector<u32> code = {prologue, addi(move, 2, 0, 7), alu(5, move_send, 0, 2, 2), alu(5, move_send, 0, 2, 2),
                                 nop | exit_bit, nop};
  EXPECT_EQ(run(code, {}), (std::vector<u32>{0, 0}));
  char code_line[128];
  // Six program words and two zeros fill a row of eight; the label counts words, so the next row
  // is 0018.
  std::snprintf(code_line, sizeof code_line, "  0010: %08x %08x %08x %08x %08x %08x 00000000 00000000\n", code[0],
                code[1], code[2], code[3], code[4], code[5]);
  // The pc is a byte address: the first bad word is at index 2, so (0x10 + 2) * 4 = 0x48, and the
  // second is at 0x4c. load() writes code memory directly, which leaves the upload pointer at 0.
  const std::string want = std::string("mme: alu 5 (not a Maxwell ALU operation) in macro 3 at pc 48\n") +
                           "mme: macro 3 starts at word 10 (upload pointer 0); code from there:\n" + code_line +
                           "  0018: 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000\n";
  const std::string text = log.text();
  // Searching backwards from position 0 can match just at the start, so this checks that the log
  // begins with the wanted text.
  EXPECT_EQ(text.rfind(want, 0), 0u) << text;
  EXPECT_NE(text.find("  macro start table:\n    0 0 0 10 0"), std::string::npos) << text;
  EXPECT_NE(text.find("mme: alu 5 (not a Maxwell ALU operation) in macro 3 at pc 4c\n"), std::string::npos);
  // First and last match being the same position means a single dump, although the error line
  // itself appears for both words.
  EXPECT_EQ(text.find("starts at word"), text.rfind("starts at word")) << "one dump";
}

TEST_F(MmeTest, AnEndlessLoopStopsAtTheStepBudget) {
  // One step for the set-up, then add and branch in turn: the add runs for
  // half of the remaining steps, rounded up.
  load({addi(move_set_method, 0, 0, 0x100), addi(move_send, 2, 2, 1), branch(0, -1, false, true)});
  mme_call_macro(channel(), macro, nullptr, 0);
  // With increment 0 each send overwrites the same register, so it ends up holding the number of
  // adds. A budget of 5,000,000 leaves 4,999,999 steps after the set-up, hence 2,500,000 adds.
  EXPECT_EQ(channel()->maxwell3d[0x100], (mme_step_max - 1 + 1) / 2);
}

TEST_F(MmeTest, BranchesInEveryDelaySlotEnd) {
  // Each word branches to itself with a delay slot, forever.
  load({0x00000007, 0x00000007});
  // Returning from this call is the check: steps in delay slots must count against the budget too.
  mme_call_macro(channel(), macro, nullptr, 0);
  // The interpreter still works.
  EXPECT_EQ(run({prologue, send(1) | exit_bit, nop}, {}), (std::vector<u32>{1}));
}

TEST_F(MmeTest, AMacroCallingItselfStopsEightDeep) {
  // Sends r1 + 1, then calls itself with it.
  const u32 self = 0xE00 + 2 * macro;
  const std::vector<u32> code = {prologue, addi(move_send, 2, 1, 1), addi(move_set_method, 0, 0, self),
                                 addi(move_send, 0, 2, 0) | exit_bit, nop};
  LogCapture log;
  // The outer call gets 0 and sends 1, the next gets 1 and sends 2, and so on; the eighth level
  // sends 8 and its own call is the one dropped.
  EXPECT_EQ(run(code, {0}), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(log.text(), "mme: macro 3 called more than 8 deep from macros; call dropped\n");
}

TEST_F(MmeTest, NestedLoopsShareOneBudget) {
  // Calls itself in an endless loop: without one budget for the whole tree
  // this would run 5,000,000 steps at every level of every call.
  const u32 self = 0xE00 + 2 * macro;
  // The branch returns to the send, not to the set-up word. The method keeps pointing at the
  // macro's call because the increment is 0, so each pass makes another nested call.
  load({addi(move_set_method, 0, 0, self), send(0), branch(0, -1, false, true)});
  LogCapture log;
  mme_call_macro(channel(), macro, nullptr, 0);
  SUCCEED();
}

}  // namespace
