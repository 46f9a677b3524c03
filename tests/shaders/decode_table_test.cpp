// Decode table invariants, checked by brute force from the pattern texts,
// and words taken from real Maxwell listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "shaders/decode.h"
#include "support/maxwell_asm.h"

namespace {

struct Bits {
  u64 mask = 0, value = 0;
  int fixed = 0;
};

// Recomputed here from the text so the test does not trust the init.
Bits bits_of(const char* pattern) {
  Bits b;
  for (int j = 0; j < 16; ++j) {
    if (pattern[j] != '0' && pattern[j] != '1') continue;
    b.mask |= 1ull << (63 - j);
    b.fixed++;
    if (pattern[j] == '1') b.value |= 1ull << (63 - j);
  }
  return b;
}

TEST(DecodeTable, RowsAreIdOrderedWithBuiltMasks) {
  const DecodeRow* rows = shaders_decode_table();
  for (u32 i = 0; i < SHADERS_DECODE_ROWS; ++i) {
    const DecodeRow& r = rows[i];
    SCOPED_TRACE(r.mnemonic);
    EXPECT_EQ(r.id, i + 1);
    ASSERT_EQ(std::strlen(r.pattern), 16u);
    EXPECT_EQ(std::strspn(r.pattern, "01-"), 16u);
    const Bits b = bits_of(r.pattern);
    EXPECT_EQ(r.mask, b.mask);
    EXPECT_EQ(r.value, b.value);
    EXPECT_EQ(r.fixed_bits, b.fixed);
    EXPECT_EQ(shaders_decode_row(r.id), &r);
  }
  EXPECT_EQ(shaders_decode_row(0), nullptr);
  EXPECT_EQ(shaders_decode_row(251), nullptr);
}

// The lookup must give, for every top-16 value, the matching row with the
// most fixed bits, and no value may be matched by two rows of equal count.
TEST(DecodeTable, LookupPicksTheMostSpecificRowAndLeaves20824Unmatched) {
  const DecodeRow* rows = shaders_decode_table();
  Bits bits[SHADERS_DECODE_ROWS];
  for (u32 i = 0; i < SHADERS_DECODE_ROWS; ++i) bits[i] = bits_of(rows[i].pattern);
  u32 unmatched = 0, ties = 0, wrong = 0;
  for (u32 v = 0; v < (1u << 16); ++v) {
    const u64 top = static_cast<u64>(v) << 48;
    int best = -1, best_fixed = -1;
    bool tie = false;
    for (u32 i = 0; i < SHADERS_DECODE_ROWS; ++i) {
      if ((top & bits[i].mask) != bits[i].value) continue;
      if (bits[i].fixed > best_fixed) {
        best = static_cast<int>(i);
        best_fixed = bits[i].fixed;
        tie = false;
      } else if (bits[i].fixed == best_fixed) {
        tie = true;
      }
    }
    ties += tie;
    const DecodeRow* got = shaders_decode(top);
    if (best < 0) {
      unmatched++;
      wrong += got != nullptr;
    } else {
      wrong += got != &rows[best];
    }
  }
  EXPECT_EQ(unmatched, 20824u);
  EXPECT_EQ(ties, 0u);
  EXPECT_EQ(wrong, 0u);
}

TEST(DecodeTable, OverlapsAreExactlyTheKnownPairs) {
  // (more specific, less specific)
  const std::set<std::pair<u32, u32>> expected = {
      {MX_IMAD32I, MX_LD},      {MX_LDC, MX_CCTLL},       {MX_MEMBAR, MX_CCTLL},
      {MX_LDG, MX_ATOMS_CAS},   {MX_STG, MX_ATOMS_CAS},   {MX_ATOM_CAS, MX_ATOMS_CAS},
      {MX_ICMP_R, MX_XMAD_R},   {MX_ISET_R, MX_XMAD_R},   {MX_ISETP_R, MX_XMAD_R},
      {MX_DFMA_R, MX_XMAD_R},
  };
  const DecodeRow* rows = shaders_decode_table();
  std::set<std::pair<u32, u32>> found;
  for (u32 a = 0; a < SHADERS_DECODE_ROWS; ++a)
    for (u32 b = a + 1; b < SHADERS_DECODE_ROWS; ++b) {
      const DecodeRow &ra = rows[a], &rb = rows[b];
      if ((ra.value ^ rb.value) & ra.mask & rb.mask) continue;
      EXPECT_NE(ra.fixed_bits, rb.fixed_bits) << ra.id << " and " << rb.id;
      found.insert(ra.fixed_bits > rb.fixed_bits ? std::pair{ra.id, rb.id} : std::pair{rb.id, ra.id});
    }
  EXPECT_EQ(found, expected);
}

TEST(DecodeTable, ExitWithConditionCode0x1CIsNop) {
  const u64 exit = 0xE30000000007000Full;
  ASSERT_NE(shaders_decode(exit), nullptr);
  EXPECT_EQ(shaders_decode(exit)->id, MX_EXIT);
  EXPECT_EQ(shaders_decode((exit & ~0x1Full) | 0x1C)->id, MX_NOP);
  // Only bits 0-4 count: 0x3C has bits 0-4 = 0x1C too, 0x1D does not.
  EXPECT_EQ(shaders_decode((exit & ~0xFFull) | 0x3C)->id, MX_NOP);
  EXPECT_EQ(shaders_decode((exit & ~0x1Full) | 0x1D)->id, MX_EXIT);
  // A different row with the same low bits stays itself.
  EXPECT_EQ(shaders_decode(0xE2400FFFFF87001Cull)->id, MX_BRA);
}

u32 field(u64 w, int lo, int width) { return static_cast<u32>((w >> lo) & ((1ull << width) - 1)); }

// Words from public disassembly listings: each decodes to its row, carries
// the fields the emitters read, and the assembler rebuilds it from those
// fields (apart from bits the text leaves unused).
TEST(DecodeTable, RealWordsDecodeAndReassemble) {
  struct Case {
    const char* what;
    u64 word;
    u32 id;
    u64 unused_bits;  // set in the listing but named by no field
    u64 rebuilt;
  };
  const Case cases[] = {
      {"EXIT", 0xE30000000007000Full, MX_EXIT, 0, mxasm::encode(MX_EXIT, {{"cc", 0xF}})},
      {"NOP", 0x50B0000000070F00ull, MX_NOP, 0xFFFFull, mxasm::encode(MX_NOP)},
      {"BRA to itself", 0xE2400FFFFF87000Full, MX_BRA, 0,
       mxasm::encode(MX_BRA, {{"cc", 0xF}, {"offset", -8}})},
      {"S2R R0, SR_TID.X", 0xF0C8000002170000ull, MX_S2R, 0, mxasm::encode(MX_S2R, {{"rd", 0}, {"sr", 0x21}})},
      {"S2R R0, SR_CTAID.X", 0xF0C8000002570000ull, MX_S2R, 0, mxasm::encode(MX_S2R, {{"rd", 0}, {"sr", 0x25}})},
      {"MOV R1, c[0][0x20]", 0x4C98078000870001ull, MX_MOV_C, 0xFull << 39,
       mxasm::encode(MX_MOV_C, {{"rd", 1}, {"cb_offset", 0x20}, {"cb_index", 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodeRow* row = shaders_decode(c.word);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->id, c.id);
    EXPECT_EQ(c.word & ~c.unused_bits, c.rebuilt);
    EXPECT_TRUE(shaders_is_unconditional(c.word));
  }
  EXPECT_EQ(field(0xE30000000007000Full, 0, 5), 0xFu);
  EXPECT_EQ(shaders_branch_target(0xE2400FFFFF87000Full, 21), 21u);
  EXPECT_EQ(field(0xF0C8000002170000ull, 20, 8), 0x21u);
  const u64 mov = 0x4C98078000870001ull;
  EXPECT_EQ(field(mov, 0, 8), 1u);
  EXPECT_EQ(field(mov, 20, 14) * 4, 0x20u);
  EXPECT_EQ(field(mov, 34, 5), 0u);
}

TEST(DecodeTable, InstructionWordIndices) {
  const std::pair<u32, bool> cases[] = {{0, false},  {9, false},  {10, false}, {11, true},
                                        {13, true},  {14, false}, {15, true},  {16386, false},
                                        {16385, true}};
  for (auto [index, expected] : cases) EXPECT_EQ(shaders_is_instruction_word(index), expected) << index;
}

}  // namespace
