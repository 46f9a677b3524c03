// The translator's options and constant-buffer reader come as arguments:
// the environment is read once into the options, each option reaches the
// text, and a translation depends on nothing but its arguments, so the same
// program gives the same text again, from a kept ShaderInfo and from two
// threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"

using mxasm::Program;

namespace {

TEST(TranslateOptions, EnvironmentSwitchesFillTheOptions) {
  struct Case {
    const char* what;
    const char* sw;
    const char* dyn;
    const char* nost;
    const char* no_precise;
    const char* range;
    bool always_switch, dynamic_stacks, no_structure, precise_vertex;
    u32 gbuf_range_hi;
  } cases[] = {
      {"none", nullptr, nullptr, nullptr, nullptr, nullptr, false, false, false, true, 1552},
      {"all, present but empty", "", "", "", "", "0x800", true, true, true, false, 0x800},
      {"decimal range", nullptr, "1", nullptr, nullptr, "4096", false, true, false, true, 4096},
      {"octal range", "1", nullptr, "1", "1", "0100", true, false, true, false, 64},
  };
  for (const Case& c : cases) {
    glslcheck::ScopedEnv sw("ABL_SHADER_SWITCH", c.sw);
    glslcheck::ScopedEnv dyn("ABL_SHADER_DYNSTACK", c.dyn);
    glslcheck::ScopedEnv nost("ABL_SHADER_NOSTRUCT", c.nost);
    glslcheck::ScopedEnv precise("ABL_NO_PRECISE_VS", c.no_precise);
    glslcheck::ScopedEnv range("ABL_GBUF_RANGE_HI", c.range);
    ShaderOptions o;
    o.loop_limit = 300;  // not an environment switch: kept
    shaders_options_from_env(&o);
    EXPECT_EQ(o.always_switch, c.always_switch) << c.what;
    EXPECT_EQ(o.dynamic_stacks, c.dynamic_stacks) << c.what;
    EXPECT_EQ(o.no_structure, c.no_structure) << c.what;
    EXPECT_EQ(o.precise_vertex, c.precise_vertex) << c.what;
    EXPECT_EQ(o.gbuf_range_hi, c.gbuf_range_hi) << c.what;
    EXPECT_EQ(o.loop_limit, 300u) << c.what;
  }
}

TEST(TranslateOptions, PreciseVertexAndGlobalBufferRange) {
  // Vertex: r1 = c[0][1552]; store through r1. 1552 is past the default
  // range, inside one that ends at 0x800.
  Program p;
  p.emit(MX_MOV_C, {{"rd", 1}, {"cb_index", 0}, {"cb_offset", 1552}});
  p.emit(MX_STG, {{"rd", 2}, {"ra", 1}, {"offset", 0}, {"size", 4}});
  p.emit(MX_EXIT, {{"cc", 15}});
  ShaderOptions o = glslcheck::driver_options();
  ShaderInfo info{};
  std::string t = glslcheck::translate(p.bytes(), 0, &info, &o);
  EXPECT_NE(t.find("  precise uint r1 = 0u;\n"), std::string::npos) << t;
  EXPECT_EQ(info.gbuf_count, 0u);
  EXPECT_EQ(info.untranslated_count, 1u);

  o.precise_vertex = false;
  o.gbuf_range_hi = 0x800;
  t = glslcheck::translate(p.bytes(), 0, &info, &o);
  EXPECT_NE(t.find("  uint r1 = 0u;\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("precise"), std::string::npos) << t;
  EXPECT_EQ(info.gbuf_count, 1u);
  EXPECT_EQ(info.gbuf_offsets[0], 1552u);
  EXPECT_EQ(info.untranslated_count, 0u) << info.first_untranslated;
  EXPECT_EQ(glslcheck::compile_errors(t, 0), "");
}

// The reader's user pointer is the table: each caller brings its own.
struct Table {
  std::vector<u32> words;
};

i32 read_table(void* user, u32 buffer, u32 offset, u32* out) {
  const Table* table = static_cast<const Table*>(user);
  if (buffer != 2 || offset % 4 != 0 || offset / 4 >= table->words.size()) return 0;
  *out = table->words[offset / 4];
  return 1;
}

// A fragment program with a loop, an indirect branch through a table, a
// global store, integer render targets and the epilogue: most of what the
// options, the reader and the kept inputs decide.
struct Busy {
  Program program;
  Table table;

  Busy() : program(mxasm::Header().output_mask(0, 0xF).output_mask(1, 0x1)) {
    Program& p = program;
    p.emit(MX_MOV_C, {{"rd", 20}, {"cb_index", 0}, {"cb_offset", 0x110}});
    p.emit(MX_MOV_C, {{"rd", 0}, {"cb_index", 1}, {"cb_offset", 0}});
    p.emit(MX_LDC, {{"rd", 1}, {"ra", 255}, {"cb_index", 2}, {"offset", 0}, {"size", 4}});
    const u32 brx = p.emit(MX_BRX, {{"ra", 1}, {"offset", 0}});
    auto top = p.new_label();
    p.bind(top);
    const u32 a = p.emit(MX_IADD_I, {{"rd", 0}, {"ra", 0}, {"imm20", 1}});
    p.emit(MX_ISETP_I, {{"pa", 0}, {"pb", 7}, {"ra", 0}, {"imm20", 9}, {"cmp", 1}, {"pred", 7}});
    p.emit_branch(MX_BRA, top, {{"guard", 0}, {"cc", 15}});
    const u32 b = p.emit(MX_STG, {{"rd", 0}, {"ra", 20}, {"offset", 0}, {"size", 4}});
    p.emit(MX_EXIT, {{"cc", 15}});
    table.words = {static_cast<u32>(mxasm::branch_offset(brx, a)), static_cast<u32>(mxasm::branch_offset(brx, b))};
  }
};

struct Result {
  std::string text;
  ShaderInfo info{};
};

Result translate_busy(const Busy& busy, const ShaderOptions& options, Table* table, ShaderInfo info) {
  Result r;
  r.info = info;
  r.text = glslcheck::translate(busy.program.bytes(), 4, &r.info, &options, ShaderCbReader{read_table, table});
  return r;
}

TEST(TranslateOptions, SameProgramGivesTheSameTextAgainAndFromTwoThreads) {
  const Busy busy;
  Table table = busy.table;
  // Default target: this test runs under ThreadSanitizer and stays off the driver.
  ShaderOptions options;
  options.loop_limit = 300;
  options.dynamic_stacks = true;
  ShaderInfo inputs{};
  inputs.in.rt_int_mask = 0x2;
  inputs.in.rt_signed_mask = 0x2;
  inputs.in.flat_inputs = 0x5;
  const Result first = translate_busy(busy, options, &table, inputs);
  const std::string& want = first.text;
  // What the arguments decided shows in the text.
  for (const char* mark : {"if(++guard_ > 300u) return;", "layout(location=1) out ivec4 frag_color1;",
                           "frag_color1.x = int(r4);"})
    EXPECT_NE(want.find(mark), std::string::npos) << mark << "\n" << want;
  EXPECT_EQ(want.find("case 13u:"), std::string::npos) << "the table was not read\n" << want;
  EXPECT_EQ(first.info.gbuf_count, 1u);

  // Again into the same record: the inputs are kept, the outputs remade.
  ShaderInfo kept = first.info;
  kept.untranslated_count = 99;
  const Result again = translate_busy(busy, options, &table, kept);
  EXPECT_EQ(again.text, want);
  EXPECT_EQ(again.info.in.rt_int_mask, 0x2u);
  EXPECT_EQ(again.info.in.flat_inputs, 0x5u);
  EXPECT_EQ(again.info.untranslated_count, first.info.untranslated_count);

  // Two threads at once, each with its own reader table and record.
  constexpr int kRounds = 40;
  std::vector<std::string> texts[2];
  std::thread threads[2];
  for (int t = 0; t < 2; t++) {
    threads[t] = std::thread([&busy, &options, &inputs, &texts, t] {
      Table own = busy.table;
      for (int n = 0; n < kRounds; n++) texts[t].push_back(translate_busy(busy, options, &own, inputs).text);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 2; t++) {
    ASSERT_EQ(texts[t].size(), static_cast<size_t>(kRounds));
    for (int n = 0; n < kRounds; n++) ASSERT_EQ(texts[t][n], want) << "thread " << t << " round " << n;
  }
}

}  // namespace
