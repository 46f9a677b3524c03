// The draw path's rules as tables: render enable on flat GPU memory, the
// topology and attribute maps, quad lists, the runtime's uniforms, bank sizes,
// binding points and the write-mark table.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <cstring>
#include <vector>

#include "renderer/draw/constbuf.h"
#include "renderer/draw/draw.h"
#include "renderer/draw/vertex.h"
#include "shaders/translate.h"
#include "support/gpu_flat_memory.h"

namespace {

// Feeds hand-built register arrays and literal words to the draw path's rule functions and
// compares the answers with fixed expectations. Only the render-enable tests need emulated GPU
// memory: the fixture maps it, predicate() stores report words there and points the registers at
// them, and the functions under test then follow those registers. The remaining tests are plain
// calls that share no state, so their order does not matter.
class RenderEnable : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so no test writes through an unmapped address.
    // TearDown still runs in that case.
    ASSERT_TRUE(flatmem::setup());
    // 0x556 is the mode word of the predicate at 0x554. Left at zero it would mean mode 0, which
    // refuses the draw, and gpu_render_enabled would return 0 whatever the first predicate said.
    regs[0x556] = 1;  // the second predicate always holds unless a test sets it
  }
  void TearDown() override { flatmem::teardown(); }
  // A predicate at `base` over three report words at flat_va + offset.
  void predicate(u32 base, u32 mode, u64 offset, u64 a, u64 b, u64 c) {
    const u64 va = flatmem::flat_va + offset;
    // The address is split with the high half in the first register and the low half in the
    // second; the mode follows in the third.
    regs[base] = static_cast<u32>(va >> 32);
    regs[base + 1] = static_cast<u32>(va);
    regs[base + 2] = mode;
    // The reports are 64-bit, so they lie at va, va + 8 and va + 16. The mode rules use the first
    // and third; the middle one is filler.
    const u64 w[3] = {a, b, c};
    std::memcpy(flatmem::host(va), w, sizeof w);
  }
  // Zero-filled and rebuilt for each test, because gtest constructs a new fixture object every
  // time. The size covers the highest register used here, 0x651.
  std::vector<u32> regs = std::vector<u32>(0x1000, 0);
};

TEST_F(RenderEnable, ModesOverridesAndTheThousandRule) {
  struct Case {
    const char* name;
    u32 mode;
    // Only the outer reports vary. Mode 3 wants them equal and mode 4 wants them different, but a
    // pair of 1000s reverses both answers: 42 and 42 pass mode 3, while 1000 and 1000 fail it and
    // pass mode 4.
    u64 a, c;
    i32 expected;
  } cases[] = {
      {"mode 0 never", 0, 5, 5, 0},
      {"mode 1 always", 1, 0, 7, 1},
      {"mode 2 a non-zero", 2, 3, 0, 1},
      {"mode 2 a zero", 2, 0, 0, 0},
      {"mode 3 equal", 3, 42, 42, 1},
      {"mode 3 different", 3, 42, 43, 0},
      {"mode 3 two reports of 1000", 3, 1000, 1000, 0},
      {"mode 4 two reports of 1000", 4, 1000, 1000, 1},
      {"mode 4 equal", 4, 9, 9, 0},
      {"mode 5", 5, 0, 1, 1},
      {"mode 7", 7, 0, 1, 1},
  };
  for (const Case& c : cases) {
    // The middle report 0xDEAD differs from a and c in every row, so a rule that compared the
    // wrong word would fail the "mode 3 equal" row.
    predicate(0x4C, c.mode, 0x100, c.a, 0xDEAD, c.c);
    EXPECT_EQ(gpu_render_enable_predicate(regs.data(), 0x4C), c.expected) << c.name;
    // The combined answer must match the single one, since the second predicate holds and the
    // override register 0x651 is still 0.
    EXPECT_EQ(gpu_render_enabled(regs.data()), c.expected) << c.name;
  }
}

TEST_F(RenderEnable, BothPredicatesAndTheOverride) {
  // Second predicate at 0x554, mode 3 on two reports of 1000: no draw.
  predicate(0x4C, 1, 0x100, 0, 0, 0);
  predicate(0x554, 3, 0x200, 1000, 0, 1000);
  EXPECT_EQ(gpu_render_enabled(regs.data()), 0);
  regs[0x651] = 1;
  EXPECT_EQ(gpu_render_enabled(regs.data()), 1) << "override 1 draws whatever the predicates say";
  regs[0x651] = 3;
  EXPECT_EQ(gpu_render_enabled(regs.data()), 0) << "3 uses the predicates";
  // The override stays at 3 while the second predicate changes to mode 1. The result going from 0
  // to 1 shows that the predicates decide.
  predicate(0x554, 1, 0x200, 0, 0, 0);
  EXPECT_EQ(gpu_render_enabled(regs.data()), 1);
  // Both predicates hold at this point, so a result of 0 can come only from the override.
  regs[0x651] = 2;
  EXPECT_EQ(gpu_render_enabled(regs.data()), 0) << "override 2 never draws";
  // Address 0 holds; the second predicate is read only when the first holds.
  regs[0x651] = 0;
  regs[0x4C] = regs[0x4D] = 0;
  regs[0x4E] = 3;
  EXPECT_EQ(gpu_render_enable_predicate(regs.data(), 0x4C), 1);
  // The address words are still 0, yet mode 0 must refuse: it takes precedence over the rule that
  // address 0 holds.
  regs[0x4E] = 0;
  regs[0x554] = 0x12;  // would read far outside the flat space
  regs[0x556] = 2;
  EXPECT_EQ(gpu_render_enabled(regs.data()), 0);
}

TEST(DrawRules, TopologyClassesAndModes) {
  // Indexed by the topology code. A class is the vertex count of one primitive: 3 for a triangle,
  // 4 for a line with adjacency, 6 for a triangle with adjacency. Code 14, patches, is classed as
  // 3.
  const u32 classes[16] = {1, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 6, 6, 3, 3};
  const u32 modes[16] = {GL_POINTS,
                         GL_LINES,
                         GL_LINE_LOOP,
                         GL_LINE_STRIP,
                         GL_TRIANGLES,
                         GL_TRIANGLE_STRIP,
                         GL_TRIANGLE_FAN,
                         GL_TRIANGLES,
                         GL_TRIANGLES,
                         GL_TRIANGLES,
                         GL_LINES_ADJACENCY,
                         GL_LINE_STRIP_ADJACENCY,
                         GL_TRIANGLES_ADJACENCY,
                         GL_TRIANGLE_STRIP_ADJACENCY,
                         GL_PATCHES,
                         GL_TRIANGLES};
  for (u32 t = 0; t < 16; t++) {
    EXPECT_EQ(gpu_topology_class(t), classes[t]) << t;
    EXPECT_EQ(gpu_topology_to_gl(t), modes[t]) << t;
  }
  // Codes past the table fall back to triangles in both maps.
  EXPECT_EQ(gpu_topology_class(0x55), 3u);
  EXPECT_EQ(gpu_topology_to_gl(0xFFFF), static_cast<u32>(GL_TRIANGLES));
}

// Packs an attribute word: the code from bit 21, the type from bit 27 and the BGRA flag in bit 31.
// For example, format(0x0A, 2, true) is 0x01400000 | 0x10000000 | 0x80000000 = 0x91400000. The
// code must stay below 0x40 or it would spill into the type.
u32 format(u32 code, u32 type, bool bgra = false) { return code << 21 | type << 27 | (bgra ? 1u << 31 : 0); }

TEST(DrawRules, AttributeFormats) {
  struct Case {
    const char* name;
    u32 word;
    // In order: components, size, type, normalised, integer. Size differs from components only
    // when it is GL_BGRA, which OpenGL accepts only for normalised attributes. That is why the
    // BGRA uscaled8 row expects normalised 1.
    AttribFormat expected;
  } cases[] = {
      {"float x4", format(0x01, 7), {4, 4, GL_FLOAT, 0, 0}},
      {"half x3", format(0x05, 7), {3, 3, GL_HALF_FLOAT, 0, 0}},
      {"unorm8 x4", format(0x0A, 2), {4, 4, GL_UNSIGNED_BYTE, 1, 0}},
      {"snorm16 x2", format(0x0F, 1), {2, 2, GL_SHORT, 1, 0}},
      {"sint32 x1", format(0x12, 3), {1, 1, GL_INT, 0, 1}},
      {"uint8 x3", format(0x13, 4), {3, 3, GL_UNSIGNED_BYTE, 0, 1}},
      {"sscaled8 x2", format(0x18, 6), {2, 2, GL_BYTE, 0, 0}},
      {"uscaled16 x1", format(0x1B, 5), {1, 1, GL_UNSIGNED_SHORT, 0, 0}},
      {"snorm 10-10-10-2", format(0x30, 1), {4, 4, GL_INT_2_10_10_10_REV, 1, 0}},
      {"unorm 10-10-10-2", format(0x30, 2), {4, 4, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 0}},
      {"11-11-10 whatever the type", format(0x31, 2), {3, 3, GL_UNSIGNED_INT_10F_11F_11F_REV, 1, 0}},
      {"BGRA unorm8", format(0x0A, 2, true), {4, GL_BGRA, GL_UNSIGNED_BYTE, 1, 0}},
      {"BGRA uscaled8 is normalised", format(0x0A, 5, true), {4, GL_BGRA, GL_UNSIGNED_BYTE, 1, 0}},
      {"BGRA 10-10-10-2", format(0x30, 2, true), {4, GL_BGRA, GL_UNSIGNED_INT_2_10_10_10_REV, 1, 0}},
      {"BGRA float keeps its count", format(0x01, 7, true), {4, 4, GL_FLOAT, 0, 0}},
      {"BGRA integer never BGRA", format(0x0A, 4, true), {4, 4, GL_UNSIGNED_BYTE, 0, 1}},
      {"BGRA of 3 components", format(0x13, 2, true), {3, 3, GL_UNSIGNED_BYTE, 1, 0}},
      {"other code: 4 x 8", format(0x3F, 2), {4, 4, GL_UNSIGNED_BYTE, 1, 0}},
  };
  for (const Case& c : cases) {
    const AttribFormat f = gpu_attrib_format(c.word);
    EXPECT_EQ(f.components, c.expected.components) << c.name;
    EXPECT_EQ(f.size, c.expected.size) << c.name;
    EXPECT_EQ(f.type, c.expected.type) << c.name;
    EXPECT_EQ(f.normalised, c.expected.normalised) << c.name;
    EXPECT_EQ(f.integer, c.expected.integer) << c.name;
  }
  // 0x1D is one 8-bit component. The packed 11-11-10 code 0x31 reports 0 bits, as its components
  // have no common width.
  EXPECT_EQ(gpu_attrib_bits(0x1D), 8u);
  EXPECT_EQ(gpu_attrib_components(0x1D), 1u);
  EXPECT_EQ(gpu_attrib_bits(0x31), 0u);
}

TEST(DrawRules, QuadLists) {
  // Six u16 indices: one quad, the last two ignored.
  const u16 indices[8] = {0, 0, 10, 11, 12, 13, 14, 15};
  u32 out[6] = {};
  // The arguments are the indices, bytes per index, first position, quad count and output.
  // Starting at position 2 skips the two zeros. A quad a b c d becomes a b c and a c d, which
  // keeps the winding, so the output needs six entries per quad.
  gpu_quad_list(reinterpret_cast<const u8*>(indices), 2, 2, 6 / 4, out);
  EXPECT_EQ(std::vector<u32>(out, out + 6), (std::vector<u32>{10, 11, 12, 10, 12, 13}));
  const u8 bytes[4] = {7, 6, 5, 4};
  gpu_quad_list(bytes, 1, 0, 1, out);
  EXPECT_EQ(std::vector<u32>(out, out + 6), (std::vector<u32>{7, 6, 5, 7, 5, 4}));
  u32 arrays[12];
  // Without an index buffer the vertex numbers count up from the first position: 8 to 11 form one
  // quad and 12 to 15 the next.
  gpu_quad_list(nullptr, 4, 8, 2, arrays);
  EXPECT_EQ(std::vector<u32>(arrays, arrays + 12), (std::vector<u32>{8, 9, 10, 8, 10, 11, 12, 13, 14, 12, 14, 15}));
}

TEST(DrawRules, TheRuntimesUniforms) {
  std::vector<u32> r(0x1000, 0);
  const float minus = -1.0f, plus = 1.0f;
  // Register 0x281 holds the bits of a float, so the value is copied in rather than converted to
  // an integer.
  std::memcpy(&r[0x281], &minus, 4);
  EXPECT_EQ(gpu_vp_y_sign(r.data(), 720), 1.0f) << "negative scale with a lower-left origin";
  // A height of 0 means no lower-left origin. A negative scale and a lower-left origin each turn
  // the sign, so together they cancel to 1.
  EXPECT_EQ(gpu_vp_y_sign(r.data(), 0), -1.0f);
  std::memcpy(&r[0x281], &plus, 4);
  EXPECT_EQ(gpu_vp_y_sign(r.data(), 0), 1.0f);
  EXPECT_EQ(gpu_vp_y_sign(r.data(), 720), -1.0f);
  // Two numberings lead to the same index: 0x200 to 0x207 subtract 0x200, and 1 to 8 subtract 1.
  // Values outside both, such as 0 and 0x208, give 7, the index of "always".
  EXPECT_EQ(gpu_alpha_function_index(0x200), 0.0f);
  EXPECT_EQ(gpu_alpha_function_index(0x207), 7.0f);
  EXPECT_EQ(gpu_alpha_function_index(1), 0.0f);
  EXPECT_EQ(gpu_alpha_function_index(8), 7.0f);
  EXPECT_EQ(gpu_alpha_function_index(4), 3.0f);
  EXPECT_EQ(gpu_alpha_function_index(0), 7.0f);
  EXPECT_EQ(gpu_alpha_function_index(0x208), 7.0f);
}

TEST(DrawRules, BankSizes) {
  struct Case {
    // The size is the smallest of the table's size, the program's size when it is not 0, and 64
    // KiB. The pad fills the rest of what the program declares, itself cut to 64 KiB: for 0x100
    // and 0x40000 that is 0x10000 - 0x100 = 0xFF00.
    u32 table, program, size, pad;
  } cases[] = {
      {0, 0, 16, 0},             // unbound size reads 16
      {0, 256, 16, 240},         // padded up to the program's own
      {0x20000, 0, 0x10000, 0},  // cut to 64 KiB
      {0x1000, 0x100, 0x100, 0},  // the program reads less
      {0x100, 0x1000, 0x100, 0xF00},
      {0x100, 0x40000, 0x100, 0xFF00},  // a declared size past 64 KiB is clamped
  };
  for (const Case& c : cases) {
    const BankSize b = gpu_constbuf_bank_size(c.table, c.program);
    EXPECT_EQ(b.size, c.size) << c.table << " " << c.program;
    EXPECT_EQ(b.pad, c.pad) << c.table << " " << c.program;
    EXPECT_LE(b.size + b.pad, cb_bank_max);
  }
}

TEST(DrawRules, BindingPoints) {
  EXPECT_EQ(gpu_constbuf_ubo_binding(0, 3), 3u);
  // The stages get eighteen points each, in the order 0, 4, 3: stage 4 starts at 18, so bank 17
  // lands on 35, and stage 3 starts at 36.
  EXPECT_EQ(gpu_constbuf_ubo_binding(4, 17), 35u);
  EXPECT_EQ(gpu_constbuf_ubo_binding(3, 0), 36u);
  ShaderInfo info = {};
  // A demoted bank is placed by its rank among the set bits, not by its number. Banks 2, 5 and 9
  // have ranks 0, 1 and 2; with eight points per stage from 24, stage 4's bank 5 gets 24 + 8 + 1 =
  // 33.
  info.demoted_cbufs = 1u << 2 | 1u << 5 | 1u << 9;
  EXPECT_EQ(gpu_constbuf_ssbo_binding(0, info, 2), 24);
  EXPECT_EQ(gpu_constbuf_ssbo_binding(0, info, 9), 26);
  EXPECT_EQ(gpu_constbuf_ssbo_binding(4, info, 5), 33);
  EXPECT_EQ(gpu_constbuf_ssbo_binding(3, info, 9), 42);
  // Nine demoted banks: the ninth stays unbound, not on the next stage's points.
  info.demoted_cbufs = 0x1FF;
  EXPECT_EQ(gpu_constbuf_ssbo_binding(0, info, 7), 31);
  EXPECT_EQ(gpu_constbuf_ssbo_binding(0, info, 8), -1);
  // Globals use eight points per stage in the same order, 0 to 23, which ends just below the
  // demoted banks at 24.
  EXPECT_EQ(gpu_global_binding(0, 2), 2u);
  EXPECT_EQ(gpu_global_binding(4, 0), 8u);
  EXPECT_EQ(gpu_global_binding(3, 7), 23u);
}

TEST(DrawRules, WriteMarkTable) {
  const u32 sizes[3] = {64, 8, 4096};
  const u8 written[3] = {1, 0, 1};
  // One mark bit stands for four bytes, and marks start at table word 32. The 64-byte buffer has
  // 16 bits and takes one table word, so the third buffer starts at 33; its 1024 bits take 32
  // words.
  const WmarkLayout l = gpu_wmark_layout(sizes, written, 3);
  EXPECT_EQ(l.first[0], 32u);
  EXPECT_EQ(l.words[0], 16u);
  EXPECT_EQ(l.first[1], 0u) << "not written back: offset and size 0";
  EXPECT_EQ(l.words[1], 0u);
  EXPECT_EQ(l.first[2], 33u);
  EXPECT_EQ(l.words[2], 1024u);
  EXPECT_EQ(l.total, 33u + 32u);
}

}  // namespace
