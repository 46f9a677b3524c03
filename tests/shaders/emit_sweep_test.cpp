// Every form of the arithmetic, logic, predicate, move, conversion and
// half-precision families with random fields: each leaves the untranslated
// form, and every text passes both compilers (Mesa per text, glslangValidator
// over all of them in one run). The attribute, memory, atomic, warp, texture
// and surface forms the same way in every stage.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"

namespace {

// The ids these families translate; LEA's constant-buffer high form stays
// untranslated (its shift field has no place of its own).
std::vector<u32> translated_ids() {
  std::vector<u32> ids;
  for (u32 id = MX_FADD_R; id <= MX_R2P_I; id++)
    if (id != MX_LEA_HI_C) ids.push_back(id);
  for (u32 id : {MX_CSETP, MX_S2R, MX_CS2R, MX_VMNMX}) ids.push_back(id);
  for (u32 id = MX_HADD2_R; id <= MX_HSETP2_I; id++) ids.push_back(id);
  return ids;
}

TEST(EmitSweep, EveryFormWithRandomFieldsCompiles) {
  ASSERT_TRUE(glslcheck::gl_ready());
  std::mt19937_64 rng(0xe417);
  const ShaderOptions options = glslcheck::driver_options();
  const int stages[] = {5, 4, 0, 3};
  constexpr int kPerForm = 6;
  std::vector<std::pair<std::string, int>> texts;
  std::string mesa_failures;
  int mesa_failed = 0, n = 0;
  for (u32 id : translated_ids()) {
    const DecodeRow* row = shaders_decode_row(id);
    ASSERT_NE(row, nullptr);
    mxasm::Program p;
    for (int k = 0; k < kPerForm; k++) {
      // Free bits that select a more specific row are drawn again.
      u64 word;
      do {
        word = row->value | (rng() & ~row->mask);
        // Mostly unguarded, so the text is the instruction's own.
        if (rng() % 4 != 0) word = (word & ~(0xFull << 16)) | (7ull << 16);
      } while (shaders_decode(word)->id != id);
      p.emit(word);
    }
    p.emit(MX_EXIT, {{"cc", 15}});
    const int stage = stages[n++ % 4];
    ShaderInfo info{};
    const std::string text = glslcheck::translate(p.bytes(), stage, &info, &options);
    EXPECT_EQ(text.find("/* untranslated"), std::string::npos) << row->mnemonic << " " << id << "\n" << text;
    EXPECT_EQ(info.untranslated_count, 0u) << id << " " << info.first_untranslated;
    const std::string mesa = glslcheck::mesa_errors(text, stage);
    if (!mesa.empty() && mesa_failed++ < 3) mesa_failures += std::to_string(id) + ": " + mesa + text;
    texts.emplace_back(text, stage);
  }
  EXPECT_EQ(mesa_failed, 0) << mesa_failures;
  const std::string errors = glslcheck::glslang_errors(texts);
  EXPECT_EQ(errors, "") << errors.substr(0, 20000);
}

u64 with_field(u64 word, u32 lo, u32 width, u64 value) {
  const u64 mask = ((1ull << width) - 1) << lo;
  return (word & ~mask) | ((value << lo) & mask);
}

// Where a form names the register that must hold an address or a handle for
// it to reach its translated path: (low bit, width), or width 0.
std::pair<u32, u32> address_field(u32 id, u64 word) {
  switch (id) {
    case MX_LDG: case MX_STG: case MX_ATOM: case MX_RED: case MX_TXQ_B: return {8, 8};
    case MX_TEX_B: case MX_TMML_B: return {20, 8};
    case MX_SULD: case MX_SUST: return (word >> 51 & 1) ? std::pair<u32, u32>{0, 0} : std::pair<u32, u32>{39, 8};
    default: return {0, 0};
  }
}

TEST(EmitSweep, MemoryTextureAndSurfaceFormsCompileInEveryStage) {
  ASSERT_TRUE(glslcheck::gl_ready());
  std::mt19937_64 rng(0x5e3d);
  const u32 ids[] = {MX_IPA,  MX_ALD,   MX_AST,  MX_OUT_R, MX_OUT_C, MX_OUT_I, MX_LDC,   MX_LDG,   MX_STG,
                     MX_LDS,  MX_STS,   MX_LDL,  MX_STL,   MX_ATOM,  MX_ATOMS, MX_RED,   MX_TEX,   MX_TEX_B,
                     MX_TEXS, MX_TLD,   MX_TLDS, MX_TLD4,  MX_TLD4S, MX_TXQ,   MX_TXQ_B, MX_TMML,  MX_TMML_B,
                     MX_TXD,  MX_SULD,  MX_SUST, MX_BAR,   MX_VOTE,  MX_SHFL,  MX_FSWZADD};
  constexpr int kPerForm = 8;
  std::vector<std::pair<std::string, int>> texts;
  std::string mesa_failures;
  int mesa_failed = 0;
  for (u32 id : ids) {
    const DecodeRow* row = shaders_decode_row(id);
    u32 untranslated = 0;
    for (int stage : {0, 3, 4, 5}) {
      // Registers 20 and 21 hold global-buffer addresses, 40 a handle word and
      // 41 the OR of two (a separate sampler).
      mxasm::Program p;
      p.emit(MX_MOV_C, {{"rd", 20}, {"cb_index", 0}, {"cb_offset", 0x110}});
      p.emit(MX_MOV_C, {{"rd", 21}, {"cb_index", 0}, {"cb_offset", 0x120}});
      p.emit(MX_LDC, {{"rd", 40}, {"ra", 255}, {"cb_index", 3}, {"offset", 0x100}, {"size", 4}});
      p.emit(MX_LDC, {{"rd", 42}, {"ra", 255}, {"cb_index", 3}, {"offset", 0x108}, {"size", 4}});
      p.emit(MX_MOV_C, {{"rd", 43}, {"cb_index", 4}, {"cb_offset", 0x10}});
      p.emit(MX_LOP_R, {{"rd", 41}, {"ra", 42}, {"rb", 43}, {"op", 1}, {"pred_out", 7}});
      for (int k = 0; k < kPerForm; k++) {
        u64 word;
        do {
          word = row->value | (rng() & ~row->mask);
          if (rng() % 4 != 0) word = (word & ~(0xFull << 16)) | (7ull << 16);
          const auto [lo, width] = address_field(id, word);
          if (width && rng() % 3 != 0) word = with_field(word, lo, width, (lo == 8 ? 20 : 40) + rng() % 2);
        } while (shaders_decode(word)->id != id);
        p.emit(word);
      }
      p.emit(MX_EXIT, {{"cc", 15}});
      ShaderOptions options = glslcheck::driver_options();
      options.target.layer_mode = rng() % 2 ? 0 : 1;
      ShaderInfo info{};
      info.in.input_primitive = static_cast<u32>(rng() % 7);
      info.in.texture_int_mask = static_cast<u32>(rng());
      info.in.texture_signed_mask = static_cast<u32>(rng());
      info.in.vertex_attr_int_mask = static_cast<u32>(rng());
      info.in.local_size_x = static_cast<u32>(rng() % 3);
      const std::string text =
          glslcheck::with_post_patch_uniforms(glslcheck::translate(p.bytes(), stage, &info, &options));
      untranslated += info.untranslated_count;
      const std::string mesa = glslcheck::mesa_errors(text, stage);
      if (!mesa.empty() && mesa_failed++ < 3)
        mesa_failures += std::string(row->mnemonic) + " " + std::to_string(stage) + ": " + mesa + text;
      texts.emplace_back(text, stage);
    }
    // Some word of the form reached a translation somewhere.
    EXPECT_LT(untranslated, 4u * kPerForm) << row->mnemonic << " " << id;
  }
  EXPECT_EQ(mesa_failed, 0) << mesa_failures;
  const std::string errors = glslcheck::glslang_errors(texts);
  EXPECT_EQ(errors, "") << errors.substr(0, 20000);
}

// Exactly these ids have no case: in every stage their word becomes the
// untranslated comment of its mnemonic. Register 0 holds a global-buffer
// address and a handle, so the memory and bindless forms reach their cases.
TEST(EmitSweep, OnlyTheIdsWithoutACaseStayUntranslated) {
  std::set<u32> expected = {MX_LEA_HI_C, MX_CSET, MX_LD, MX_ST, MX_ATOM_CAS, MX_ATOMS_CAS, MX_SURED,
                            MX_JMP,      MX_CAL,  MX_PEXIT};
  for (u32 id = MX_FCHK_R; id <= MX_FCHK_I; id++) expected.insert(id);
  for (u32 id = MX_HSET2_R; id <= MX_DMNMX_I; id++) expected.insert(id);
  for (u32 id = MX_VMAD; id <= MX_VADD; id++) expected.insert(id);
  for (u32 id = MX_BPT; id <= MX_GETCRSPTR; id++) expected.insert(id);
  std::set<u32> found;
  for (u32 id = 1; id <= SHADERS_DECODE_ROWS; id++) {
    // LD's zero word is a more specific row's; bit 58 is free in LD alone.
    const u64 word = id == MX_LD ? mxasm::encode(id) | (1ull << 58) : mxasm::encode(id);
    ASSERT_EQ(shaders_decode(word)->id, id);
    const std::string comment = std::string("/* untranslated: ") + shaders_decode_row(id)->mnemonic + " */";
    bool everywhere = true;
    for (int stage : {0, 3, 4, 5}) {
      mxasm::Program p;
      p.emit(MX_MOV_C, {{"rd", 0}, {"cb_index", 0}, {"cb_offset", 0x110}});
      p.emit(word);
      p.emit(MX_EXIT, {{"cc", 15}});
      ShaderInfo info{};
      everywhere &= glslcheck::translate(p.bytes(), stage, &info).find(comment) != std::string::npos;
    }
    if (everywhere) found.insert(id);
  }
  EXPECT_EQ(found, expected);
}

}  // namespace
