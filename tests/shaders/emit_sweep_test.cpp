// Every form of the arithmetic, logic, predicate, move, conversion and
// half-precision families with random fields: each leaves the untranslated
// form, and every text passes both compilers (Mesa per text, glslangValidator
// over all of them in one run).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "shaders/glsl_check.h"
#include "shaders/maxwell_asm.h"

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

TEST(EmitSweep, IdsWithoutACaseStayUntranslated) {
  for (u32 id : {MX_LEA_HI_C, MX_CSET, MX_HSET2_R, MX_HSET2_C, MX_HSET2_I, MX_DADD_R, MX_VMAD, MX_BPT}) {
    mxasm::Program p;
    p.emit(mxasm::encode(id));
    p.emit(MX_EXIT, {{"cc", 15}});
    ShaderInfo info{};
    const std::string text = glslcheck::translate(p.bytes(), 5, &info);
    EXPECT_EQ(info.untranslated_count, 1u) << id;
    EXPECT_NE(text.find(std::string("/* untranslated: ") + shaders_decode_row(id)->mnemonic + " */"),
              std::string::npos)
        << text;
  }
}

}  // namespace
