// The 3D engine's macro interpreter. Delay slots run in the step loop, not
// by recursion, and every instruction executed, in delay slots and in nested
// calls alike, counts against one budget per call from the command stream,
// so no macro can run the host out of stack or time.
#include <cstdio>

#include "host/log.h"
#include "gpu/engines/engines.h"
#include "gpu/gpfifo.h"

namespace {

// State of one macro call. A nested call gets a fresh one, so registers, carry and method do not
// leak between macros.
struct MmeState {
  // Register 0 stays zero, because set_register drops writes to it.
  u32 r[8];
  // 1 after an addition that overflowed, and 1 after a subtraction that did not borrow.
  u32 carry;
  u32 method;
  u32 increment;
  u32 macro;
  const u32* parameters;
  u32 count;
  // Index of the next unread parameter. It starts at 1, as the first one is handed over in
  // register 1.
  u32 next;
  GpuChannel* channel;
  u32 pc;  // byte address of the next instruction
  // Set by a taken branch with a delay slot; the next step then continues at target.
  u32 branch_pending;
  u32 target;
};

// What step tells run about the instruction after the one just executed.
enum class MmeAction {
  next,       // go on with the instruction at pc
  delay_slot, // a taken branch: its delay slot runs next
  exit,       // the exit bit: one more instruction, then the end
};

struct LogCounters {
  u32 op6;
  u32 bad_alu;
  u32 dump;
  u32 too_deep;
};
LogCounters logged = {};

u32 depth = 0;        // macro calls running, nested through sends
u32 steps_left = 0;   // the budget of the outermost call

void set_register(MmeState& s, u32 index, u32 value) {
  if (index != 0) s.r[index] = value;
}

// Reading past the last parameter yields 0 and does not advance.
u32 fetch_parameter(MmeState& s) { return s.next < s.count ? s.parameters[s.next++] : 0; }

// Unpacks a method word: 0x1680 sets method 0x680 with increment 1.
void set_method(MmeState& s, u32 x) {
  s.method = x & 0xFFF;
  s.increment = (x >> 12) & 0x3F;
}

void send(MmeState& s, u32 x) {
  // Passed as the last word of a batch, so a send to 0xE00 or above is a complete nested macro
  // call with one parameter.
  gpu_maxwell3d_method(s.channel, s.method, x, 1);
  // An increment of 0 keeps sending to the same method.
  s.method = (s.method + s.increment) & 0xFFF;
}

void dump_macro(const MmeState& s) {
  const GpuChannel* c = s.channel;
  const u32 start = c->mme_start[s.macro & 0xFF];
  log_printf(0, "mme: macro %u starts at word %x (upload pointer %x); code from there:\n", s.macro, start,
             c->mme_code_pointer);
  for (u32 line = 0; line < 8; line++) {
    const u32 at = start + 8 * line;
    u32 w[8];
    for (u32 k = 0; k < 8; k++) w[k] = c->mme_code[(at + k) & (gpu_mme_code_words - 1)];
    log_printf(0, "  %04x: %08x %08x %08x %08x %08x %08x %08x %08x\n", at, w[0], w[1], w[2], w[3], w[4], w[5], w[6],
               w[7]);
  }
  char text[1024];
  int length = std::snprintf(text, sizeof text, "  macro start table:");
  for (u32 i = 0; i < 128; i++)
    length += std::snprintf(text + length, sizeof text - length, "%s %x", (i & 15) == 0 ? "\n   " : "", c->mme_start[i]);
  log_printf(0, "%s\n", text);
}

u32 alu(MmeState& s, u32 op, u32 a, u32 b) {
  switch (op) {
    case 0: {
      const u64 sum = static_cast<u64>(a) + b;
      s.carry = static_cast<u32>(sum >> 32);
      return static_cast<u32>(sum);
    }
    case 1: {
      const u64 sum = static_cast<u64>(a) + b + s.carry;
      s.carry = static_cast<u32>(sum >> 32);
      return static_cast<u32>(sum);
    }
    case 2:
      // Carry means no borrow: 5 - 3 sets it, while 3 - 5 gives 0xFFFFFFFE and clears it.
      s.carry = a >= b;
      return a - b;
    case 3: {
      const u64 difference = static_cast<u64>(a) - b - (1 - s.carry);
      // A borrow makes the 64-bit difference wrap to a huge value, so staying below 2^32 shows
      // there was none. 0 - 0 with the carry clear gives 0xFFFFFFFF and leaves it clear.
      s.carry = difference < (1ull << 32);
      return static_cast<u32>(difference);
    }
    case 8:
      return a ^ b;
    case 9:
      return a | b;
    case 10:
      return a & b;
    case 11:
      return a & ~b;
    case 12:
      return ~(a & b);
    // An unknown operation yields 0 and the macro goes on.
    default:
      if (gpu_log_first(logged.bad_alu, 8))
        log_printf(0, "mme: alu %u (not a Maxwell ALU operation) in macro %u at pc %x\n", op, s.macro, s.pc - 4);
      if (gpu_log_first(logged.dump, 1)) dump_macro(s);
      return 0;
  }
}

// Decides where the result goes: into register d, into the method word, out as a send, or a mix of
// these. Where a parameter is fetched, it either lands in d while the result is used otherwise, or
// is itself the word sent.
void result_operation(MmeState& s, u32 op, u32 d, u32 value) {
  switch (op) {
    case 0:
      set_register(s, d, fetch_parameter(s));
      break;
    case 1:
      set_register(s, d, value);
      break;
    case 2:
      set_register(s, d, value);
      set_method(s, value);
      break;
    case 3:
      set_register(s, d, fetch_parameter(s));
      send(s, value);
      break;
    case 4:
      set_register(s, d, value);
      send(s, value);
      break;
    case 5:
      set_register(s, d, fetch_parameter(s));
      set_method(s, value);
      break;
    case 6:
      set_register(s, d, value);
      // The method is set before the send, so the fetched parameter goes to the new address.
      set_method(s, value);
      send(s, fetch_parameter(s));
      break;
    default:
      set_register(s, d, value);
      set_method(s, value);
      // The bits that serve as the increment are also the data sent: 0x5123 sends 5 to method
      // 0x123 and leaves the method at 0x128.
      send(s, (value >> 12) & 0x3F);
      break;
  }
}

// One instruction.
MmeAction step(MmeState& s) {
  const u32 a = s.pc;
  const u32 word = s.channel->mme_code[(a >> 2) & (gpu_mme_code_words - 1)];
  // This instruction is the delay slot of an earlier branch, so execution moves to the target
  // after it. The flag is cleared before executing because the instruction may itself be a branch
  // and set it again.
  if (s.branch_pending) {
    s.pc = s.target;
    s.branch_pending = 0;
  } else {
    s.pc = a + 4;
  }
  const u32 op = word & 7;
  const u32 d = (word >> 8) & 7;
  const u32 ra = s.r[(word >> 11) & 7];
  const u32 rb = s.r[(word >> 14) & 7];
  // The arithmetic shift keeps the sign of the 18-bit immediate: 0xFFFFC000 gives -1. Its bits
  // overlap those of rb and the bit-field positions, and the operation decides which reading
  // applies.
  const u32 imm = static_cast<u32>(static_cast<i32>(word) >> 14);
  const u32 bits = (word >> 22) & 0x1F;
  const u32 mask = (1u << bits) - 1;
  const u32 src_bit = (word >> 17) & 0x1F;
  const u32 dst_bit = (word >> 27) & 0x1F;
  u32 value;
  switch (op) {
    case 0:
      value = alu(s, (word >> 17) & 0x1F, ra, rb);
      break;
    case 1:
      value = imm + ra;
      break;
    case 2:
      // Replaces a field of ra with one from rb: 8 bits from bit 8 of 0x1234, placed at bit 0 of
      // 0xFFFF0000, give 0xFFFF0012.
      value = (ra & ~(mask << dst_bit)) | (((rb >> src_bit) & mask) << dst_bit);
      break;
    case 3:
      // The shift amount comes from a register, so it is masked to 31; a larger shift of a 32-bit
      // value is undefined in C++.
      value = ((rb >> (ra & 31)) & mask) << dst_bit;
      break;
    case 4:
      value = ((rb >> src_bit) & mask) << (ra & 31);
      break;
    case 5:
      value = s.channel->maxwell3d[(imm + ra) & 0xFFF];
      break;
    case 6:
      if (gpu_log_first(logged.op6, 8)) log_printf(0, "mme: op %u\n", op);
      return (word >> 7) & 1 ? MmeAction::exit : MmeAction::next;
    default: {
      const bool when_not_zero = (word >> 4) & 1;
      // Not taken: pc already points to the following instruction.
      if ((ra != 0) != when_not_zero) return MmeAction::next;
      // Counted in words from the branch itself, not from the next instruction: an immediate of 3
      // at 0x20 leads to 0x2C, and negative ones wrap backwards.
      s.target = a + imm * 4;
      // Bit 5 drops the delay slot and jumps at once.
      if ((word >> 5) & 1) {
        s.pc = s.target;
        return MmeAction::next;
      }
      s.branch_pending = 1;
      return MmeAction::delay_slot;
    }
  }
  result_operation(s, (word >> 4) & 7, d, value);
  return (word >> 7) & 1 ? MmeAction::exit : MmeAction::next;
}

// Runs until the macro ends or the budget is spent.
void run(MmeState& s) {
  bool in_delay_slot = false;
  bool exiting = false;
  // When the budget runs out the macro just stops where it is; the sends it already made stand.
  while (steps_left > 0) {
    steps_left--;
    const MmeAction action = step(s);
    if (action == MmeAction::delay_slot) {
      in_delay_slot = true;
      continue;
    }
    // An exit bit inside a delay slot is ignored.
    if (action == MmeAction::exit && !in_delay_slot) {
      exiting = true;
      // The instruction after the exit bit counts as a delay slot, so an exit bit of its own does
      // not start another round.
      in_delay_slot = true;
      continue;
    }
    if (exiting) return;
    in_delay_slot = false;
  }
}

}  // namespace

void mme_call_macro(GpuChannel* channel, u32 macro, const u32* parameters, u32 count) {
  // Nested calls recurse on the host stack through send and the 3D method handler, so their depth
  // is bounded here.
  if (depth >= mme_nesting_max) {
    if (gpu_log_first(logged.too_deep, 1))
      log_printf(0, "mme: macro %u called more than %u deep from macros; call dropped\n", macro, mme_nesting_max);
    return;
  }
  MmeState s = {};
  s.channel = channel;
  s.macro = macro;
  s.parameters = parameters;
  s.count = count;
  s.next = 1;
  s.r[1] = count > 0 ? parameters[0] : 0;
  // The start table holds word positions, while pc counts bytes.
  s.pc = channel->mme_start[macro & 0xFF] * 4;
  // The outermost call alone refills the budget. Nested calls draw on what is left of it, so
  // splitting work into macros gains no extra steps.
  if (depth == 0) steps_left = mme_step_max;
  depth++;
  run(s);
  depth--;
}

void mme_reset_for_test() {
  logged = {};
  depth = 0;
  steps_left = 0;
}
