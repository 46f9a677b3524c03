// Branch targets, the program end rule and the program key.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shaders/decode.h"
#include "support/maxwell_asm.h"
#include "support/guarded_buffer.h"

namespace {

using mxasm::encode;
using mxasm::Program;

// No row starts with sixteen ones.
constexpr u64 kUndecodable = 0xFFFF000000000000ull;

// The offset is in bytes and counts from the word after the branch, so -8 is a branch to itself.
// The default cc of 0xF makes the branch unconditional as long as no guard is given.
u64 bra(i64 offset, u32 cc = 0xF) { return encode(MX_BRA, {{"cc", cc}, {"offset", offset}}); }

// The target is index + 1 + offset / 8, moved one word on if that is a scheduling word. Those sit
// at words 10, 14, 18 and so on, after the ten header words. From word 11, offset 16 gives 12 + 2
// = 14, which becomes 15. Division must truncate: from word 12, offset -12 gives 13 - 1 = 12,
// where rounding down would give 11.
TEST(BranchTarget, OffsetsRelativeToTheNextWordSkippingSchedulingWords) {
  struct Case {
    const char* what;
    u32 index;
    i64 offset;
    u32 target;
  };
  const Case cases[] = {
      {"self loop", 11, -8, 11},
      {"next word", 11, 0, 12},
      {"next word is a scheduling word", 13, 0, 15},
      {"lands on a scheduling word", 11, 16, 15},
      {"backward over a scheduling word", 15, -24, 13},
      {"backward onto a scheduling word", 15, -16, 15},
      {"partial word offsets truncate toward zero", 12, -12, 12},
      {"positive partial offset", 12, 12, 14 + 1},
      {"before the program wraps unsigned", 11, -0x800000, static_cast<u32>(12 - 0x100000)},
      {"largest forward offset", 11, 0x7FFFF8, 12 + 0xFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shaders_branch_target(bra(c.offset), c.index), c.target);
  }
  // Only bits 20-43 count: bits 44-47 set must not change the result.
  EXPECT_EQ(shaders_branch_target(bra(-8) | (0xFull << 44), 11), 11u);
}

// The expected length runs from the start of the header through the last counted word, so it is
// (word index + 1) * 8. A program that ends at word 11 has length 96.
struct EndCase {
  const char* what;
  std::function<std::vector<u8>()> build;
  u32 length;  // bytes
};

// Takes instructions only. Program supplies the header and scheduling words, so the arguments land
// at words 11, 12, 13, 15, 16 and so on.
std::vector<u8> code(std::initializer_list<u64> words) {
  Program p;
  for (u64 w : words) p.emit(w);
  return p.bytes();
}

// Unlike code(), the count here includes header and scheduling words, which stay zero. The default
// of 0 for undecodable_at means none, since word 0 is never an instruction word.
std::vector<u8> nops(u32 total_words, u32 undecodable_at = 0) {
  std::vector<u64> w(total_words, 0);
  for (u32 i = SHADER_FIRST_INSTRUCTION; i < total_words; ++i)
    if (shaders_is_instruction_word(i)) w[i] = i == undecodable_at ? kUndecodable : encode(MX_NOP);
  return mxasm::to_bytes(w);
}

const u64 kExit = encode(MX_EXIT, {{"cc", 0xF}});
const u64 kNop = encode(MX_NOP);

// The scan remembers the furthest forward target seen so far. An unconditional exit, or an
// unconditional branch to itself or backward, ends the program unless it lies below that target.
// Without such an end the length stops after the last whole instruction word. Long programs are
// cut at word 0x4001, but if that word does not decode the scan moves on to 0x4003, as 0x4002 is a
// scheduling word.
TEST(ProgramEnd, EndRuleTable) {
  const EndCase cases[] = {
      {"empty buffer", [] { return std::vector<u8>(); }, 0},
      {"shorter than the header", [] { return std::vector<u8>(40); }, 40},
      {"eleven words", [] { return std::vector<u8>(88); }, 88},
      {"twelve words without an exit", [] { return std::vector<u8>(96); }, 96},
      {"a partial trailing word is not scanned", [] { return std::vector<u8>(100); }, 96},
      {"first instruction exits", [] { return code({kExit, kNop, kNop}); }, 96},
      {"guarded exit goes on", [] { return code({encode(MX_EXIT, {{"guard", 0}}), kExit}); }, 104},
      {"PT-negated exit goes on", [] { return code({encode(MX_EXIT, {{"guard_neg", 1}}), kExit}); }, 104},
      {"exit with cc 0x1C is a nop", [] { return code({encode(MX_EXIT, {{"cc", 0x1C}}), kExit}); }, 104},
      {"exit before a forward branch target goes on",
       [] {
         Program p;
         mxasm::Label l = p.new_label();
         // The label resolves to word 15, because word 14 is a scheduling word. The exits at 12
         // and 13 lie below it, so the end is word 15 and the length is 16 * 8 = 128.
         p.emit_branch(MX_BRA, l, {{"cc", 0xF}, {"guard", 0}});  // 11
         p.emit(kExit);                                          // 12
         p.emit(kExit);                                          // 13
         p.bind(l);
         p.emit(kExit);  // 15
         return p.bytes();
       },
       128},
      {"exit before an SSY target goes on",
       [] {
         Program p;
         mxasm::Label l = p.new_label();
         // SSY does not jump by itself, yet its target at word 16 still keeps the exit at word 12
         // from ending the program.
         p.emit_branch(MX_SSY, l);  // 11
         p.emit(kExit);             // 12
         p.emit(kNop);              // 13
         p.emit(kNop);              // 15
         p.bind(l);
         p.emit(kExit);  // 16
         return p.bytes();
       },
       136},
      {"PBK and PCNT targets count too",
       [] {
         Program p;
         p.emit_branch_to(MX_PBK, 13);  // 11
         // The larger target must win. The exit at 13 has reached the PBK target but is still
         // below 15, so the program ends at word 15.
         p.emit_branch_to(MX_PCNT, 15);  // 12
         p.emit(kExit);                  // 13: below the PCNT target
         p.emit(kExit);                  // 15
         return p.bytes();
       },
       128},
      {"self-loop ends", [] { return code({bra(-8), kExit}); }, 96},
      {"self-loop with another cc test goes on", [] { return code({bra(-8, 0x0), kExit}); }, 104},
      {"guarded self-loop goes on", [] { return code({encode(MX_BRA, {{"guard", 2}, {"cc", 0xF}, {"offset", -8}}), kExit}); }, 104},
      {"backward branch ends",
       [] {
         Program p;
         p.emit(kNop);                       // 11
         p.emit(kNop);                       // 12
         // No forward target is pending, so this branch is the last counted word: 14 * 8 = 112.
         // The exit at word 15 stays outside the key.
         p.emit_branch_to(MX_BRA, 11, {{"cc", 0xF}});  // 13
         p.emit(kExit);                      // 15
         return p.bytes();
       },
       112},
      {"forward unconditional branch does not end",
       [] { return code({bra(0), kExit}); }, 104},
      {"a backward branch before a forward target goes on",
       [] {
         Program p;
         p.emit_branch_to(MX_BRA, 16, {{"cc", 0xF}, {"guard", 0}});  // 11
         // On its own this would end the program at word 12, but the branch before it can still
         // reach word 16.
         p.emit_branch_to(MX_BRA, 11, {{"cc", 0xF}});              // 12
         p.emit(kNop);                                             // 13
         p.emit(kNop);                                             // 15
         p.emit(kExit);                                            // 16
         return p.bytes();
       },
       136},
      {"no end: the last instruction word of the buffer", [] { return nops(14); }, 112},
      {"a trailing scheduling word is left out", [] { return nops(15); }, 112},
      {"undecodable words move the end", [] { return code({kUndecodable, kUndecodable}); }, 104},
      {"word 0x4001 is the last one considered", [] { return nops(16500); }, (0x4001 + 1) * 8},
      {"an undecodable word 0x4001 does not stop the scan",
       [] { return nops(16500, 0x4001); }, (0x4003 + 1) * 8},
      {"scheduling words are never decoded",
       [] {
         // Program's scheduling words decode as EXIT; none may end the scan.
         Program p;
         // Nine instructions fill words 11 to 13, 15 to 17 and 19 to 21, passing scheduling words
         // 14 and 18 on the way.
         for (int i = 0; i < 9; ++i) p.emit(kNop);
         return p.bytes();
       },
       (21 + 1) * 8},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<u8> bytes = c.build();
    // A start value that no case expects shows that the length is written even for an empty
    // buffer.
    u32 length = 0xDEADBEEF;
    const ShaderKey key = shaders_program_hash(bytes.data(), static_cast<u32>(bytes.size()), &length);
    EXPECT_EQ(length, c.length);
    // The key is a plain hash of the leading bytes, so header and scheduling words count as well
    // as instructions.
    EXPECT_EQ(key, shaders_fnv1a64(SHADER_KEY_BASIS, bytes.data(), length));
  }
}

// The scan must read nothing past size, whatever size is: the program sits
// against a page that faults on access.
TEST(ProgramEnd, ReadsNothingPastTheSize) {
  // No end inside the buffer: the scan runs to the last whole word.
  const std::vector<u8> program = nops(4096 / 8);
  // The sizes fall on and around word edges: 95 is one byte short of completing word 11, 103 one
  // short of completing word 12, and 4095 one short of the full buffer.
  for (u32 size : {0u, 1u, 95u, 97u, 103u, 1001u, 4095u, 4096u}) {
    SCOPED_TRACE(size);
    // Placing the guard page right after the last byte turns a read of even one byte too many into
    // a fault.
    GuardedBuffer at(size, GuardedBuffer::guard_after);
    at.fill(program.data(), size);
    u32 length = 0;
    shaders_program_hash(at.data(), size, &length);
    EXPECT_LE(length, size);
  }
}

// A null program counts as empty whatever size is passed: the key is the bare basis and the length
// is set to 0. The length pointer may be left out.
TEST(ProgramEnd, NullProgramHashesNothing) {
  u32 length = 1;
  EXPECT_EQ(shaders_program_hash(nullptr, 4096, &length), SHADER_KEY_BASIS);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(shaders_program_hash(nullptr, 0), SHADER_KEY_BASIS);
}

TEST(ProgramKey, BytesPastTheEndDoNotChangeTheKey) {
  std::vector<u8> a = code({kNop, kExit, kNop, kNop});
  std::vector<u8> b = a;
  // The exit is at word 12, so byte 13 * 8 = 104 is the first one outside the key. Both changed
  // bytes and added bytes after it must make no difference.
  for (size_t i = 13 * 8; i < b.size(); ++i) b[i] ^= 0x5A;
  b.resize(b.size() + 1000, 0xCC);
  u32 la = 0, lb = 0;
  EXPECT_EQ(shaders_program_hash(a.data(), static_cast<u32>(a.size()), &la),
            shaders_program_hash(b.data(), static_cast<u32>(b.size()), &lb));
  EXPECT_EQ(la, 104u);
  EXPECT_EQ(lb, 104u);
  // A header byte and the last covered byte do count.
  for (size_t at : {size_t{0}, size_t{79}, size_t{103}}) {
    // Bytes 0 and 79 are the two ends of the header, and 103 is the last byte of the exit word.
    std::vector<u8> c = a;
    c[at] ^= 1;
    EXPECT_NE(shaders_program_hash(c.data(), static_cast<u32>(c.size())),
              shaders_program_hash(a.data(), static_cast<u32>(a.size())))
        << at;
  }
}

TEST(ProgramKey, KnownKeyOfAMinimalProgram) {
  // Zero header, zero scheduling word, EXIT; computed independently.
  std::vector<u64> w(12, 0);
  // Word 11 is the first instruction, so the key covers all 96 bytes.
  w[11] = 0xE30000000007000Full;
  const std::vector<u8> bytes = mxasm::to_bytes(w);
  EXPECT_EQ(shaders_program_hash(bytes.data(), static_cast<u32>(bytes.size())), 0x655ad45b03238ec6ull);
}

TEST(Fnv1a64, PublishedVectorsThenTheRuntimeBasis) {
  struct Case {
    // The basis is a parameter so that one function can be checked against the published vectors
    // and then with the basis used for program keys. A failure in the runtime rows alone points at
    // that basis, not at the hash loop.
    u64 basis;
    std::string text;
    u64 hash;
  };
  const Case cases[] = {
      {FNV1A64_PUBLISHED_BASIS, "", 0xcbf29ce484222325ull},
      {FNV1A64_PUBLISHED_BASIS, "a", 0xaf63dc4c8601ec8cull},
      {FNV1A64_PUBLISHED_BASIS, "foobar", 0x85944171f73967e8ull},
      {SHADER_KEY_BASIS, "", 0x14650fb0739d0383ull},
      {SHADER_KEY_BASIS, "a", 0x44bd8ad473cd9906ull},
      {SHADER_KEY_BASIS, "foobar", 0x88fad7c0a8ff07f2ull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shaders_fnv1a64(c.basis, c.text.data(), c.text.size()), c.hash) << c.text;
}

}  // namespace
