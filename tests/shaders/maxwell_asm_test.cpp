// The assembler's own tables: consistency over every form, agreement with
// the decoder, encoding errors, and the program and header builders.
#include "support/maxwell_asm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

namespace {

using mxasm::encode;

// Every field is checked against its form's fixed bits and against every
// other field of the form. These conflicts remain, and only these:
// - P2R immediate: the form fixes bit 56, the sign bit of its immediate
//   (always 0 there, so the mask is a 19-bit value);
// - VMNMX: each operand's size and selector share a bit (37; 29).
TEST(MaxwellAsm, ConsistencyCheckOverTheWholeTable) {
  using Key = std::tuple<uint32_t, std::string, std::string, uint64_t>;
  const std::set<Key> expected = {
      {MX_P2R_I, "imm20", "", 1ull << 56},
      {MX_VMNMX, "a_size", "a_sel", 1ull << 37},
      {MX_VMNMX, "b_size", "b_sel", 1ull << 29},
  };
  std::set<Key> found;
  for (const mxasm::Conflict& c : mxasm::check_table()) found.insert({c.id, c.field, c.other, c.bits});
  EXPECT_EQ(found, expected);
}

TEST(MaxwellAsm, PatternsMatchTheDecoderAndEncodeToTheirOwnRow) {
  // Rows a more specific pattern covers when their free bits are zero.
  const std::set<uint32_t> shadowed = {MX_LD};
  for (uint32_t id = 1; id <= SHADERS_DECODE_ROWS; ++id) {
    SCOPED_TRACE(id);
    ASSERT_NE(mxasm::pattern_of(id), nullptr);
    EXPECT_STREQ(mxasm::pattern_of(id), shaders_decode_row(id)->pattern);
    const DecodeRow* row = shaders_decode(encode(id));
    ASSERT_NE(row, nullptr);
    if (!shadowed.count(id)) {
      EXPECT_EQ(row->id, id);
    }
  }
  EXPECT_EQ(shaders_decode(encode(MX_LD) | (1ull << 58))->id, MX_LD);
  EXPECT_EQ(mxasm::pattern_of(0), nullptr);
  EXPECT_TRUE(mxasm::fields_of(251).empty());
}

// Each field, filled with ones, sets exactly its own bits and leaves the
// opcode alone (fields that the text puts on fixed bits excepted).
TEST(MaxwellAsm, EveryFieldLandsOnItsBits) {
  for (uint32_t id = 1; id <= SHADERS_DECODE_ROWS; ++id) {
    const uint64_t base = encode(id, {{"guard", 0}});
    for (const mxasm::FieldInfo& f : mxasm::fields_of(id)) {
      SCOPED_TRACE(std::to_string(id) + " " + f.name);
      if (f.mask & shaders_decode_row(id)->mask) {
        EXPECT_THROW(encode(id, {{"guard", 0}, {f.name, f.all_ones}}), std::invalid_argument);
        continue;
      }
      const uint64_t w = f.name == "guard" ? encode(id, {{"guard", 7}})
                                             : encode(id, {{"guard", 0}, {f.name, f.all_ones}});
      EXPECT_EQ(w ^ base, f.mask);
      if (id != MX_LD) {
        EXPECT_EQ(shaders_decode(w)->id, id);
      }
    }
  }
}

TEST(MaxwellAsm, OperandEncodings) {
  // Sign-extended 20-bit immediate: bits 0-18 in 20-38, bit 19 in 56.
  EXPECT_EQ(encode(MX_MOV_I, {{"imm20", -1}, {"guard", 0}}) & ~encode(MX_MOV_I, {{"guard", 0}}),
            (0x7FFFFull << 20) | (1ull << 56));
  EXPECT_EQ(encode(MX_MOV_I, {{"imm20", 0x12345}}), encode(MX_MOV_I) | (0x12345ull << 20));
  // Float immediate: the top 19 bits of the pattern, sign in 56.
  const uint64_t one = encode(MX_FADD_I, {{"fimm", mxasm::float_bits(-1.0f)}, {"guard", 0}});
  EXPECT_EQ(((one >> 20) & 0x7FFFF) << 12 | ((one >> 56) & 1) << 31, 0xBF800000u);
  EXPECT_THROW(encode(MX_FADD_I, {{"fimm", mxasm::float_bits(0.1f)}}), std::invalid_argument);
  // Packed halves 1.0 (0x3C00) and -2.0 (0xC000).
  const uint64_t h = encode(MX_HADD2_I, {{"himm", 0xC0003C00}, {"guard", 0}});
  EXPECT_EQ((h >> 20) & 0x1FF, 0x3C00u >> 6);
  EXPECT_EQ((h >> 29) & 1, 0u);
  EXPECT_EQ((h >> 30) & 0x1FF, (0xC000u >> 6) & 0x1FF);
  EXPECT_EQ((h >> 56) & 1, 1u);
  // Constant-buffer offsets are bytes, stored as words.
  EXPECT_EQ((encode(MX_MOV_C, {{"cb_offset", 0xFFFC}}) >> 20) & 0x3FFF, 0x3FFFu);
  EXPECT_THROW(encode(MX_MOV_C, {{"cb_offset", 0x22}}), std::invalid_argument);
  EXPECT_THROW(encode(MX_MOV_C, {{"cb_offset", 0x10000}}), std::invalid_argument);
  // Signed memory offsets, and the ATOMS word-scaled one.
  EXPECT_EQ((encode(MX_LDG, {{"offset", -4}}) >> 20) & 0xFFFFFF, 0xFFFFFCu);
  EXPECT_EQ((encode(MX_ATOMS, {{"offset", -8}}) >> 30) & 0x3FFFFF, 0x3FFFFEu);
  EXPECT_EQ((encode(MX_LDC, {{"offset", -2}}) >> 20) & 0xFFFF, 0xFFFEu);
}

TEST(MaxwellAsm, Errors) {
  struct Case {
    const char* what;
    uint32_t id;
    std::initializer_list<mxasm::FieldValue> fields;
  };
  const Case cases[] = {
      {"unknown id", 0, {}},
      {"id past the table", 251, {}},
      {"field the form lacks", MX_FADD_R, {{"imm32", 1}}},
      {"value too wide", MX_FADD_R, {{"rd", 256}}},
      {"negative unsigned value", MX_FADD_R, {{"rd", -1}}},
      {"signed value too wide", MX_BRA, {{"offset", 0x1000000}}},
      {"signed value too negative", MX_BRA, {{"offset", -0x800001}}},
      {"field given twice", MX_FADD_R, {{"rd", 1}, {"rd", 1}}},
      {"TEX.B has no LOD mode: bits 55-57 are its opcode's", MX_TEX_B, {{"lod", 0}}},
      {"TEX.B has no offset flag: bit 54 is its opcode's", MX_TEX_B, {{"aoffi", 1}}},
      {"immediate sign on a fixed bit", MX_P2R_I, {{"imm20", -1}}},
      {"both alternatives", MX_SULD, {{"size", 1}, {"mask", 0xE}}},
  };
  for (const Case& c : cases) EXPECT_THROW(encode(c.id, c.fields), std::invalid_argument) << c.what;
}

// LEA's high forms: bit 45 belongs to Rc, the register form shifts by bits
// 28-32, and the constant-buffer form has no shift field (its bits 28-32 are
// the buffer offset's), so it encodes none and stays untranslated.
TEST(MaxwellAsm, LeaHighFormsKeepRcWhole) {
  EXPECT_THROW(encode(MX_LEA_HI_R, {{"neg_a", 1}}), std::invalid_argument);
  EXPECT_EQ(encode(MX_LEA_HI_R, {{"rc", 0x20}, {"guard", 0}}) ^ encode(MX_LEA_HI_R, {{"guard", 0}}), 0x20ull << 39);
  EXPECT_EQ(encode(MX_LEA_HI_R, {{"shift", 0x1F}, {"guard", 0}}) ^ encode(MX_LEA_HI_R, {{"guard", 0}}), 0x1Full << 28);
  EXPECT_THROW(encode(MX_LEA_HI_C, {{"shift", 1}}), std::invalid_argument);
  EXPECT_THROW(encode(MX_LEA_HI_C, {{"neg_a", 1}}), std::invalid_argument);
  // The low forms have their own shift field and a negate of A.
  EXPECT_NO_THROW(encode(MX_LEA_R, {{"rb", 255}, {"shift", 31}, {"neg_a", 1}, {"pred_out", 7}}));
}

TEST(MaxwellAsm, ProgramPutsSchedulingWordsAndTheHeader) {
  mxasm::Program p;
  EXPECT_EQ(p.here(), 11u);
  for (uint32_t expected : {11u, 12u, 13u, 15u, 16u, 17u, 19u}) {
    EXPECT_EQ(p.emit(encode(MX_NOP)), expected);
  }
  EXPECT_EQ(p.here(), 20u);
  p.emit(encode(MX_NOP));
  EXPECT_EQ(p.here(), 21u);
  p.emit(encode(MX_NOP));
  EXPECT_EQ(p.here(), 23u);
  const std::vector<uint64_t> w = p.words();
  ASSERT_EQ(w.size(), 22u);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(w[i], 0u) << i;
  for (uint32_t i : {10u, 14u, 18u}) EXPECT_EQ(w[i], mxasm::Program::kSchedulingWord);
  EXPECT_EQ(w[11], encode(MX_NOP));
  const std::vector<uint8_t> b = p.bytes();
  ASSERT_EQ(b.size(), 22u * 8);
  EXPECT_EQ(b[11 * 8 + 7], encode(MX_NOP) >> 56);  // little-endian
  p.patch(12, encode(MX_EXIT));
  EXPECT_EQ(p.words()[12], encode(MX_EXIT));
  EXPECT_THROW(p.patch(14, 0), std::invalid_argument);
  EXPECT_THROW(p.patch(22, 0), std::invalid_argument);
}

TEST(MaxwellAsm, LabelsResolveThroughTheDecoder) {
  mxasm::Program p;
  mxasm::Label fwd = p.new_label(), back = p.new_label();
  p.bind(back);
  const uint32_t ssy = p.emit_branch(MX_SSY, fwd);              // 11
  p.emit(MX_NOP);                                               // 12
  const uint32_t bra = p.emit_branch(MX_BRA, fwd, {{"cc", 0xF}, {"guard", 3}});  // 13
  p.bind(fwd);                                                  // 15 (14 is scheduling)
  const uint32_t loop = p.emit_branch(MX_BRA, back, {{"cc", 0xF}});  // 15
  const uint32_t to = p.emit_branch_to(MX_PBK, 13);            // 16
  const std::vector<uint64_t> w = p.words();
  EXPECT_EQ(shaders_branch_target(w[ssy], ssy), 15u);
  EXPECT_EQ(shaders_branch_target(w[bra], bra), 15u);
  EXPECT_EQ((w[bra] >> 16) & 0xF, 3u);
  EXPECT_EQ(shaders_branch_target(w[loop], loop), 11u);
  EXPECT_EQ(shaders_branch_target(w[to], to), 13u);
  EXPECT_EQ(shaders_decode(w[loop])->id, MX_BRA);

  mxasm::Program q;
  q.emit_branch(MX_BRA, q.new_label());
  EXPECT_THROW(q.words(), std::invalid_argument);
  EXPECT_THROW(q.emit_branch(MX_BRA, mxasm::Label{}), std::invalid_argument);
  EXPECT_THROW(q.emit_branch(MX_BRA, q.new_label(), {{"offset", 8}}), std::invalid_argument);
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(MaxwellAsm, HeaderFieldsLandWhereTheTranslatorReadsThem) {
  mxasm::Header h;
  h.output_topology(6).max_output_vertices(0xABC).invocations(0x20);
  h.input_mode(0, 0, mxasm::kInputPerspective).input_mode(0, 3, mxasm::kInputScreenLinear);
  h.input_mode(31, 1, mxasm::kInputConstant);
  h.output_mask(0, 0xF).output_mask(7, 0x5).depth_written(true);
  const std::vector<uint8_t> b = mxasm::Program(h).bytes();
  ASSERT_EQ(b.size(), 80u);
  EXPECT_EQ((u32_at(b, 3 * 4) >> 24) & 0xF, 6u);
  EXPECT_EQ(u32_at(b, 4 * 4) & 0xFFF, 0xABCu);
  EXPECT_EQ(u32_at(b, 2 * 4) >> 24, 0x20u);
  EXPECT_EQ(b[24], 0x2 | (0x3 << 6));
  EXPECT_EQ(b[24 + 31], 0x1 << 2);
  EXPECT_EQ(u32_at(b, 18 * 4), 0x5000000Fu);
  EXPECT_EQ(u32_at(b, 19 * 4), 0x2u);
  h.depth_written(false).output_mask(0, 0);
  EXPECT_EQ(h.word[19], 0u);
  EXPECT_EQ(h.word[18], 0x50000000u);
  EXPECT_THROW(h.input_mode(32, 0, 1), std::invalid_argument);
  EXPECT_THROW(h.output_mask(8, 1), std::invalid_argument);
  EXPECT_THROW(h.max_output_vertices(0x1000), std::invalid_argument);
}

}  // namespace
