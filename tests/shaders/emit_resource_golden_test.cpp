// Exact texts of the attribute, memory, atomic, warp, texture and surface
// instructions for their edge cases, and what they record for the renderer:
// constant-buffer use, global-buffer slots and tags, texture and image slots,
// the bindless trace with its separate sampler.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shaders/glsl_check.h"
#include "shaders/maxwell_asm.h"
#include "shaders/translate_internal.h"

using mxasm::encode;

namespace {

struct Context {
  ShaderInfo info{};
  TranslatorContext ctx;
  explicit Context(uint32_t stage, const mxasm::Header& header = {}, uint32_t local_size = 1) {
    ctx.info = &info;
    ctx.stage = stage;
    ctx.indent = 1;
    std::memcpy(info.header, header.word, sizeof info.header);
    info.in.local_size_x = local_size;
    shaders_apply_target_limits(&ctx);
  }
  // The text one instruction adds at word index 11.
  std::string emit(uint64_t word) {
    const size_t start = ctx.body.size();
    shaders_emit_instruction(&ctx, 11, word, shaders_decode(word));
    return ctx.body.substr(start);
  }
  // Words from index 11 on (scheduling words between), as the trace sees
  // them; returns the text of the last one.
  std::string emit_program(const std::vector<uint64_t>& words) {
    mxasm::Program p;
    uint32_t last = 0;
    for (uint64_t w : words) last = p.emit(w);
    ctx.code = p.words();
    ctx.word_count = static_cast<uint32_t>(ctx.code.size());
    std::string text;
    for (uint32_t i = 11; i <= last; i = shaders_next_instruction(i)) {
      const size_t start = ctx.body.size();
      shaders_emit_instruction(&ctx, i, ctx.code[i], shaders_decode(ctx.code[i]));
      text = ctx.body.substr(start);
    }
    return text;
  }
};

struct Golden {
  const char* what;
  uint64_t word;
  uint32_t stage;
  const char* text;
};

void expect_goldens(const Golden* begin, const Golden* end, const mxasm::Header& header = {},
                    void (*setup)(Context&) = nullptr) {
  for (const Golden* g = begin; g != end; ++g) {
    auto c = std::make_unique<Context>(g->stage, header);
    if (setup) setup(*c);
    EXPECT_EQ(c->emit(g->word), g->text) << g->what;
  }
}

TEST(ResourceGolden, AttributesInterpolationAndStores) {
  mxasm::Header h;
  h.input_mode(0, 0, mxasm::kInputPerspective).input_mode(1, 0, mxasm::kInputConstant);
  const Golden cases[] = {
      {"IPA perspective times a register holding 1/W: the attribute",
       encode(MX_IPA, {{"rd", 1}, {"rb", 2}, {"attr", 128}, {"mode", 1}}), 4,
       "  r1 = floatBitsToUint(in_attr0.x);\n"},
      {"IPA perspective times a register without the mark",
       encode(MX_IPA, {{"rd", 1}, {"rb", 3}, {"attr", 128}, {"mode", 1}}), 4,
       "  r1 = floatBitsToUint(uintBitsToFloat(floatBitsToUint(uintBitsToFloat(floatBitsToUint(in_attr0.x))*(1.0/gl_FragCoord.w)))*uintBitsToFloat(r3));\n"},
      {"IPA perspective pass", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 128}, {"mode", 0}}), 4,
       "  r1 = floatBitsToUint(uintBitsToFloat(floatBitsToUint(in_attr0.x))*(1.0/gl_FragCoord.w));\n"},
      {"IPA constant attribute pass", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 144}}), 4,
       "  r1 = floatBitsToUint(in_attr1.x);\n"},
      {"IPA indexed gives 0u", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 144}, {"indexed", 1}}), 4,
       "  r1 = 0u;\n"},
      {"IPA saturate", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 148}, {"sat", 1}}), 4,
       "  r1 = floatBitsToUint(clamp(uintBitsToFloat(floatBitsToUint(in_attr1.y)),0.0,1.0));\n"},
      {"IPA position x, scaled", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 112}}), 4,
       "  r1 = floatBitsToUint(gl_FragCoord.x*abl_rs.x);\n"},
      {"IPA position w", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 124}}), 4,
       "  r1 = floatBitsToUint(1.0/gl_FragCoord.w);\n"},
      {"IPA front facing", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 1020}}), 4,
       "  r1 = (gl_FrontFacing? 0xFFFFFFFFu : 0u);\n"},
      {"IPA front facing in a vertex program", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 1020}}), 0,
       "  r1 = 0u;\n"},
      {"IPA point coordinate y", encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 740}}), 4,
       "  r1 = floatBitsToUint(gl_PointCoord.y);\n"},
      {"ALD of a geometry input vertex, clamped to the primitive",
       encode(MX_ALD, {{"rd", 1}, {"ra", 5}, {"attr", 0x84}, {"size", 1}}), 3,
       "  r1 = floatBitsToUint(in_attr0[int(min(r5,2u))].y);\n"
       "  r2 = floatBitsToUint(in_attr0[int(min(r5,2u))].z);\n"},
      {"ALD of a geometry position", encode(MX_ALD, {{"rd", 1}, {"ra", 5}, {"attr", 112}}), 3,
       "  r1 = floatBitsToUint(gl_in[int(min(r5,2u))].gl_Position.x);\n"},
      {"ALD indirect outside geometry inputs", encode(MX_ALD, {{"rd", 1}, {"ra", 5}, {"attr", 0x80}, {"size", 1}}), 0,
       "  r1 = 0u;\n  r2 = 0u;\n  /* untranslated: indirect ALD */\n"},
      {"ALD output read back", encode(MX_ALD, {{"rd", 1}, {"ra", 255}, {"attr", 0x98}, {"out", 1}}), 0,
       "  r1 = floatBitsToUint(out_attr1.z);\n"},
      {"ALD output read back in a fragment program", encode(MX_ALD, {{"rd", 1}, {"ra", 255}, {"attr", 0x98}, {"out", 1}}), 4,
       "  r1 = 0u;\n"},
      {"ALD vertex and instance", encode(MX_ALD, {{"rd", 1}, {"ra", 255}, {"attr", 760}, {"size", 1}}), 0,
       "  r1 = uint(gl_InstanceID);\n  r2 = uint(gl_VertexID);\n"},
      {"ALD of a compute program has no inputs", encode(MX_ALD, {{"rd", 1}, {"ra", 255}, {"attr", 0x80}}), 5,
       "  r1 = 0u;\n"},
      {"ALD of a compute position", encode(MX_ALD, {{"rd", 1}, {"ra", 255}, {"attr", 112}}), 5, "  r1 = 0u;\n"},
      {"AST position, layer, viewport, point size",
       encode(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 100}, {"size", 3}}), 0,
       "  ABL_SET_LAYER(int(r4));\n  /* viewport index */\n  gl_PointSize = uintBitsToFloat(r6);\n"
       "  gl_Position.x = uintBitsToFloat(r7);\n"},
      {"AST clip distance and an address nothing has", encode(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 732}, {"size", 1}}), 0,
       "  gl_ClipDistance[7] = uintBitsToFloat(r4);\n  /* escritura a atributo 2e0 ignorada */\n"},
      {"AST point size of a geometry program is dropped", encode(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 108}}), 3,
       "  /* escritura a atributo 6c ignorada */\n"},
      {"AST generic", encode(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 0x258}}), 3,
       "  out_attr29.z = uintBitsToFloat(r4);\n"},
      {"AST in a fragment program", encode(MX_AST, {{"rd", 4}, {"ra", 255}, {"attr", 0x80}}), 4,
       "  /* untranslated: AST */\n"},
      {"OUT emit and cut", encode(MX_OUT_R, {{"rd", 3}, {"ra", 2}, {"emit", 1}, {"cut", 1}}), 3,
       "  EmitVertex();\n  EndPrimitive();\n  r3 = r2;\n"},
      {"OUT outside geometry", encode(MX_OUT_I, {{"rd", 3}, {"ra", 2}, {"emit", 1}}), 0,
       "  /* untranslated: OUT */\n"},
  };
  expect_goldens(std::begin(cases), std::end(cases), h, [](Context& c) {
    c.info.in.input_primitive = 3;
    c.ctx.interp_marks[2] = 2;
  });

  // The layer of a fragment program: the extension's variable, or the
  // renderer's uniform without one.
  for (i32 mode : {0, 1}) {
    auto c = std::make_unique<Context>(4);
    c->ctx.options.target.layer_mode = mode;
    EXPECT_EQ(c->emit(encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 100}})),
              mode ? "  r1 = uint(gl_Layer);\n" : "  r1 = uint(abl_at.w);\n");
  }
  // Position and front facing are recorded; a vertex program's front facing too.
  auto f = std::make_unique<Context>(4);
  f->emit(encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 120}}));
  EXPECT_EQ(f->info.position_read, 1u);
  auto v = std::make_unique<Context>(0);
  v->emit(encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 1020}}));
  EXPECT_EQ(v->info.front_facing_read, 1u);
  v->emit(encode(MX_AST, {{"rd", 1}, {"ra", 255}, {"attr", 704}, {"size", 1}}));
  EXPECT_EQ(v->info.clip_distances_written, 3u);
  EXPECT_EQ(v->info.layer_written, 0u);
}

TEST(ResourceGolden, PositionWMarksThePassOnly) {
  struct Case {
    const char* what;
    uint64_t word;
    uint8_t mark;
  } cases[] = {
      {"pass", encode(MX_IPA, {{"rd", 3}, {"rb", 255}, {"attr", 124}}), 1},
      {"saturated", encode(MX_IPA, {{"rd", 3}, {"rb", 255}, {"attr", 124}, {"sat", 1}}), 0},
      {"multiply", encode(MX_IPA, {{"rd", 3}, {"rb", 255}, {"attr", 124}, {"mode", 1}}), 0},
      {"guarded", encode(MX_IPA, {{"rd", 3}, {"rb", 255}, {"attr", 124}, {"guard", 1}}), 0},
      {"another address", encode(MX_IPA, {{"rd", 3}, {"rb", 255}, {"attr", 120}}), 0},
  };
  for (const Case& k : cases) {
    auto c = std::make_unique<Context>(4);
    c->emit(k.word);
    EXPECT_EQ(c->ctx.interp_marks[3], k.mark) << k.what;
  }
}

TEST(ResourceGolden, ComputedAttributeStoreSwitchesOverPositionAndSixteenOutputs) {
  auto c = std::make_unique<Context>(0);
  const std::string t = c->emit(encode(MX_AST, {{"rd", 4}, {"ra", 2}, {"attr", 0x10}, {"size", 1}}));
  EXPECT_EQ(t.rfind("  { uint aa_ = r2 + 16u;\n    switch(aa_ + 0u){\n", 0), 0u) << t;
  EXPECT_EQ(glslcheck::count(t, "switch(aa_ + 4u){"), 1);
  EXPECT_EQ(glslcheck::count(t, "case "), 2 * (4 + 64));
  EXPECT_EQ(glslcheck::count(t, "default: break;"), 2);
  EXPECT_NE(t.find("      case 112u: gl_Position.x = uintBitsToFloat(r4); break;\n"), std::string::npos);
  EXPECT_NE(t.find("      case 380u: out_attr15.w = uintBitsToFloat(r5); break;\n"), std::string::npos);
  EXPECT_EQ(t.find("out_attr16"), std::string::npos);
  for (uint32_t n = 0; n < 32; n++) EXPECT_EQ(c->ctx.outputs_used[n], n < 16) << n;
}

TEST(ResourceGolden, ConstantBufferLoads) {
  const Golden cases[] = {
      {"LDC immediate address", encode(MX_LDC, {{"rd", 1}, {"ra", 255}, {"cb_index", 3}, {"offset", 0x48}, {"size", 4}}), 5,
       "  { uint ca_ = 72u;\n    r1 = floatBitsToUint(cb3.d[((ca_)>>4)&4095u][((ca_)>>2)&3u]);\n  }\n"},
      {"LDC register address, masked", encode(MX_LDC, {{"rd", 1}, {"ra", 2}, {"cb_index", 3}, {"offset", -4}, {"size", 4}}), 5,
       "  { uint ca_ = (r2 + 4294967292u);\n    r1 = floatBitsToUint(cb3.d[((ca_)>>4)&4095u][((ca_)>>2)&3u]);\n  }\n"},
      {"LDC 64-bit", encode(MX_LDC, {{"rd", 1}, {"ra", 2}, {"cb_index", 1}, {"offset", 8}, {"size", 5}}), 5,
       "  { uint ca_ = (r2 + 8u);\n    r1 = floatBitsToUint(cb1.d[((ca_)>>4)&4095u][((ca_)>>2)&3u]);\n"
       "    r2 = floatBitsToUint(cb1.d[((ca_+4u)>>4)&4095u][((ca_+4u)>>2)&3u]);\n  }\n"},
      {"LDC unsigned byte", encode(MX_LDC, {{"rd", 1}, {"ra", 2}, {"cb_index", 1}, {"offset", 1}, {"size", 0}}), 5,
       "  { uint ca_ = (r2 + 1u);\n    r1 = bitfieldExtract(floatBitsToUint(cb1.d[((ca_)>>4)&4095u][((ca_)>>2)&3u]), int(((ca_)&3u)*8u), 8);\n  }\n"},
      {"LDC signed byte", encode(MX_LDC, {{"rd", 1}, {"ra", 2}, {"cb_index", 1}, {"offset", 1}, {"size", 1}}), 5,
       "  { uint ca_ = (r2 + 1u);\n    r1 = uint(bitfieldExtract(int(floatBitsToUint(cb1.d[((ca_)>>4)&4095u][((ca_)>>2)&3u])), int(((ca_)&3u)*8u), 8));\n  }\n"},
      {"LDC signed 16-bit", encode(MX_LDC, {{"rd", 1}, {"ra", 255}, {"cb_index", 1}, {"offset", 2}, {"size", 3}}), 5,
       "  { uint ca_ = 2u;\n    r1 = uint(bitfieldExtract(int(floatBitsToUint(cb1.d[((ca_)>>4)&4095u][((ca_)>>2)&3u])), int(((ca_)&2u)*8u), 16));\n  }\n"},
      {"LDC of a buffer no stage declares", encode(MX_LDC, {{"rd", 1}, {"ra", 255}, {"cb_index", 20}, {"offset", 0}, {"size", 4}}), 5,
       "  { uint ca_ = 0u;\n    r1 = 0u;\n  }\n"},
  };
  expect_goldens(std::begin(cases), std::end(cases));

  // The whole buffer counts as used, register offset or not; the indexed
  // mask only with one.
  auto c = std::make_unique<Context>(5);
  c->emit(encode(MX_LDC, {{"rd", 1}, {"ra", 255}, {"cb_index", 3}, {"offset", 0}, {"size", 4}}));
  EXPECT_EQ(c->info.used_cbufs, 1u << 3);
  EXPECT_EQ(c->info.used_sizes[3], 65536u);
  EXPECT_EQ(c->info.indexed_cbufs, 0u);
  c->emit(encode(MX_LDC, {{"rd", 1}, {"ra", 2}, {"cb_index", 3}, {"offset", 0}, {"size", 4}}));
  EXPECT_EQ(c->info.indexed_cbufs, 1u << 3);
}

TEST(ResourceGolden, DescriptorLoadsMakeGlobalBufferSlots) {
  struct Case {
    const char* what;
    uint32_t stage;
    int32_t offset;
    uint32_t size;
    uint32_t range_hi;
    uint8_t tag;
  } cases[] = {
      {"64-bit load at 0x110", 5, 0x110, 5, 1552, 1},
      {"32-bit load", 5, 0x110, 4, 1552, 1},
      {"not a multiple of 16", 5, 0x118, 5, 1552, 0},
      {"at the range's end", 5, 1552, 5, 1552, 0},
      {"below the range", 5, 0x100, 5, 1552, 0},
      {"inside a raised range", 5, 1552, 5, 0x800, 1},
      {"a byte load", 5, 0x110, 0, 1552, 0},
  };
  for (const Case& k : cases) {
    auto c = std::make_unique<Context>(k.stage);
    c->ctx.options.gbuf_range_hi = k.range_hi;
    c->emit(encode(MX_LDC, {{"rd", 7}, {"ra", 255}, {"cb_index", 0}, {"offset", k.offset}, {"size", k.size}}));
    EXPECT_EQ(c->ctx.reg_tags[7], k.tag) << k.what;
    EXPECT_EQ(c->info.gbuf_count, k.tag ? 1u : 0u) << k.what;
  }
  // Eight slots in a vertex program, sixteen in compute (with a storage
  // block left for the write marks); a load that gets none leaves no tag
  // from before.
  for (uint32_t stage : {0u, 5u}) {
    auto c = std::make_unique<Context>(stage);
    c->ctx.options.target.ssbo_limit[5] = 17;
    shaders_apply_target_limits(&c->ctx);
    for (int32_t k = 0; k < 17; k++) {
      c->emit(encode(MX_LDC, {{"rd", 7}, {"ra", 255}, {"cb_index", 0}, {"offset", 0x110 + 16 * k}, {"size", 5}}));
      const uint32_t limit = stage == 5 ? 16 : 8;
      EXPECT_EQ(c->ctx.reg_tags[7], k < static_cast<int32_t>(limit) ? k + 1 : 0) << stage << " " << k;
    }
    EXPECT_EQ(c->info.gbuf_count, stage == 5 ? 16u : 8u);
  }
}

// r20 holds slot 0's address (c[0][0x110]).
void tag_r20(Context& c) {
  c.emit(encode(MX_MOV_C, {{"rd", 20}, {"cb_index", 0}, {"cb_offset", 0x110}}));
  c.ctx.body.clear();
}

TEST(ResourceGolden, GlobalLoadsAndStores) {
  const Golden cases[] = {
      {"LDG 128-bit", encode(MX_LDG, {{"rd", 4}, {"ra", 20}, {"offset", 16}, {"size", 6}}), 5,
       "  { uint o_ = r20 + 16u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
       "    r4 = ((o_>>2u)+0u < l_ ? g0.d[(o_>>2u)+0u] : 0u);\n"
       "    r5 = ((o_>>2u)+1u < l_ ? g0.d[(o_>>2u)+1u] : 0u);\n"
       "    r6 = ((o_>>2u)+2u < l_ ? g0.d[(o_>>2u)+2u] : 0u);\n"
       "    r7 = ((o_>>2u)+3u < l_ ? g0.d[(o_>>2u)+3u] : 0u);\n  }\n"},
      {"LDG signed 16-bit", encode(MX_LDG, {{"rd", 4}, {"ra", 20}, {"offset", -2}, {"size", 3}}), 5,
       "  { uint o_ = r20 + 4294967294u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
       "    r4 = uint(int(((((o_>>2u) < l_ ? g0.d[o_>>2u] : 0u) >> ((o_&3u)*8u)) & 0xFFFFu)<<16u)>>16);\n  }\n"},
      {"LDG unsigned byte", encode(MX_LDG, {{"rd", 4}, {"ra", 20}, {"offset", 3}, {"size", 0}}), 4,
       "  { uint o_ = r20 + 3u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
       "    r4 = ((((o_>>2u) < l_ ? g0.d[o_>>2u] : 0u) >> ((o_&3u)*8u)) & 0xFFu);\n  }\n"},
      {"LDG without a slot", encode(MX_LDG, {{"rd", 4}, {"ra", 21}, {"offset", 0}, {"size", 5}}), 5,
       "  /* untranslated: LDG */\n  r4 = 0u;\n  r5 = 0u;\n"},
      {"STG 64-bit", encode(MX_STG, {{"rd", 4}, {"ra", 20}, {"offset", 8}, {"size", 5}}), 5,
       "  { uint o_ = r20 + 8u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
       "    if((o_>>2u)+0u < l_) { g0.d[(o_>>2u)+0u] = r4; abl_wmark(0u, (o_>>2u)+0u); }\n"
       "    if((o_>>2u)+1u < l_) { g0.d[(o_>>2u)+1u] = r5; abl_wmark(0u, (o_>>2u)+1u); }\n  }\n"},
      {"STG one byte merges into its word", encode(MX_STG, {{"rd", 4}, {"ra", 20}, {"offset", 1}, {"size", 1}}), 0,
       "  { uint o_ = r20 + 1u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
       "    if((o_>>2u) < l_) {\n"
       "      { uint m_ = 0xFFu<<((o_&3u)*8u); uint v_ = (r4 & 0xFFu)<<((o_&3u)*8u); uint old_ = g0.d[o_>>2u]; "
       "for(;;){ uint r_ = atomicCompSwap(g0.d[o_>>2u], old_, (old_ & ~m_) | v_); if(r_==old_) break; old_ = r_; } }\n"
       "      abl_wmark(0u, o_>>2u);\n    }\n  }\n"},
      {"STG without a slot", encode(MX_STG, {{"rd", 4}, {"ra", 255}, {"offset", 0}, {"size", 4}}), 5,
       "  /* untranslated: STG */\n"},
  };
  expect_goldens(std::begin(cases), std::end(cases), {}, tag_r20);
  auto c = std::make_unique<Context>(5);
  tag_r20(*c);
  c->emit(encode(MX_LDG, {{"rd", 4}, {"ra", 20}, {"size", 4}}));
  EXPECT_EQ(c->info.global_memory_used, 1u);
  EXPECT_EQ(c->info.gbuf_written, 0u);
  c->emit(encode(MX_STG, {{"rd", 4}, {"ra", 20}, {"size", 4}}));
  EXPECT_EQ(c->info.gbuf_written, 1u);
}

TEST(ResourceGolden, SharedAndLocalMemory) {
  const Golden cases[] = {
      {"LDS word", encode(MX_LDS, {{"rd", 4}, {"ra", 2}, {"offset", 8}, {"size", 4}}), 5,
       "  { uint la_ = (r2 + 8u);\n    r4 = smem[(((la_)>>2)+0u) & 0x3FFFu];\n  }\n"},
      {"LDS signed byte extends", encode(MX_LDS, {{"rd", 4}, {"ra", 255}, {"offset", 5}, {"size", 1}}), 5,
       "  { uint la_ = 5u;\n    r4 = uint(bitfieldExtract(int(smem[(((la_)>>2)+0u) & 0x3FFFu]), int(((la_)&3u)*8u), 8));\n  }\n"},
      {"LDL unsigned 16-bit stays in its word", encode(MX_LDL, {{"rd", 4}, {"ra", 2}, {"offset", 3}, {"size", 2}}), 0,
       "  { uint la_ = (r2 + 3u);\n    r4 = bitfieldExtract(lmem[(((la_)>>2)+0u) & 0x3FFu], int(((la_)&2u)*8u), 16);\n  }\n"},
      {"LDL 64-bit", encode(MX_LDL, {{"rd", 4}, {"ra", 2}, {"offset", -8}, {"size", 5}}), 0,
       "  { uint la_ = (r2 + 4294967288u);\n    r4 = lmem[(((la_)>>2)+0u) & 0x3FFu];\n    r5 = lmem[(((la_)>>2)+1u) & 0x3FFu];\n  }\n"},
      {"STS one byte in compute: one compare-and-swap", encode(MX_STS, {{"rd", 4}, {"ra", 255}, {"offset", 1}, {"size", 0}}), 5,
       "  { uint la_ = 1u;\n"
       "    { uint m_ = 0xFFu<<(((la_)&3u)*8u); uint v_ = (r4 & 0xFFu)<<(((la_)&3u)*8u); uint old_ = smem[(((la_)>>2)+0u) & 0x3FFFu]; "
       "for(;;){ uint r_ = atomicCompSwap(smem[(((la_)>>2)+0u) & 0x3FFFu], old_, (old_ & ~m_) | v_); if(r_==old_) break; old_ = r_; } }\n  }\n"},
      {"STS one byte in a fragment program's own array", encode(MX_STS, {{"rd", 4}, {"ra", 255}, {"offset", 1}, {"size", 0}}), 4,
       "  { uint la_ = 1u;\n    smem[(((la_)>>2)+0u) & 0x3FFFu] = bitfieldInsert(smem[(((la_)>>2)+0u) & 0x3FFFu], r4, int(((la_)&3u)*8u), 8);\n  }\n"},
      {"STL 16-bit keeps the other half", encode(MX_STL, {{"rd", 4}, {"ra", 2}, {"offset", 2}, {"size", 3}}), 0,
       "  { uint la_ = (r2 + 2u);\n    lmem[(((la_)>>2)+0u) & 0x3FFu] = bitfieldInsert(lmem[(((la_)>>2)+0u) & 0x3FFu], r4, int(((la_)&2u)*8u), 16);\n  }\n"},
      {"STL 128-bit", encode(MX_STL, {{"rd", 252}, {"ra", 2}, {"offset", 0}, {"size", 6}}), 0,
       "  { uint la_ = (r2 + 0u);\n    lmem[(((la_)>>2)+0u) & 0x3FFu] = r252;\n    lmem[(((la_)>>2)+1u) & 0x3FFu] = r253;\n"
       "    lmem[(((la_)>>2)+2u) & 0x3FFu] = r254;\n    lmem[(((la_)>>2)+3u) & 0x3FFu] = 0u;\n  }\n"},
  };
  expect_goldens(std::begin(cases), std::end(cases));
  // The mask follows the declared length.
  auto c = std::make_unique<Context>(5);
  c->info.in.shared_memory_size = 100;
  shaders_apply_target_limits(&c->ctx);
  EXPECT_EQ(c->emit(encode(MX_LDS, {{"rd", 4}, {"ra", 2}, {"size", 4}})),
            "  { uint la_ = (r2 + 0u);\n    r4 = smem[(((la_)>>2)+0u) & 0x1Fu];\n  }\n");
  EXPECT_EQ(c->ctx.shared_used, 1);
}

TEST(ResourceGolden, Atomics) {
  const char* open = "  { uint o_ = r20 + 0u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
                     "    uint old_ = 0u;\n    if((o_>>2u) < l_) {\n";
  const char* close = "      abl_wmark(0u, o_>>2u);\n    }\n    r4 = old_;\n  }\n";
  struct Case {
    const char* what;
    uint64_t word;
    const char* line;  // the atomic line; null: untranslated, Rd = 0
  } cases[] = {
      {"float add: the compare-and-swap loop", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 3}, {"op", 0}}),
       "old_ = g0.d[o_>>2u]; for(;;){ uint n_ = floatBitsToUint(uintBitsToFloat(old_) + uintBitsToFloat(r5)); uint r_ = atomicCompSwap(g0.d[o_>>2u], old_, n_); if(r_==old_) break; old_ = r_; }"},
      {"float exchange", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 3}, {"op", 8}}),
       "old_ = atomicExchange(g0.d[o_>>2u], r5);"},
      {"signed minimum: the loop", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 1}, {"op", 1}}),
       "old_ = g0.d[o_>>2u]; for(;;){ uint n_ = uint(min(int(old_), int(r5))); uint r_ = atomicCompSwap(g0.d[o_>>2u], old_, n_); if(r_==old_) break; old_ = r_; }"},
      {"unsigned minimum", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 0}, {"op", 1}}),
       "old_ = atomicMin(g0.d[o_>>2u], r5);"},
      {"signed add", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 1}, {"op", 0}}),
       "old_ = atomicAdd(g0.d[o_>>2u], r5);"},
      {"increment wraps", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 0}, {"op", 3}}),
       "old_ = g0.d[o_>>2u]; for(;;){ uint n_ = (old_>=r5? 0u : old_+1u); uint r_ = atomicCompSwap(g0.d[o_>>2u], old_, n_); if(r_==old_) break; old_ = r_; }"},
      {"decrement wraps", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 0}, {"op", 4}}),
       "old_ = g0.d[o_>>2u]; for(;;){ uint n_ = ((old_==0u || old_>r5)? r5 : old_-1u); uint r_ = atomicCompSwap(g0.d[o_>>2u], old_, n_); if(r_==old_) break; old_ = r_; }"},
      {"xor", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 0}, {"op", 7}}),
       "old_ = atomicXor(g0.d[o_>>2u], r5);"},
      {"float minimum has no form", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 3}, {"op", 1}}), nullptr},
      {"operation 9", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 0}, {"op", 9}}), nullptr},
      {"type 2", encode(MX_ATOM, {{"rd", 4}, {"ra", 20}, {"rb", 5}, {"type", 2}, {"op", 0}}), nullptr},
      {"no slot", encode(MX_ATOM, {{"rd", 4}, {"ra", 21}, {"rb", 5}, {"type", 0}, {"op", 0}}), nullptr},
  };
  for (const auto& k : cases) {
    auto c = std::make_unique<Context>(5);
    tag_r20(*c);
    const std::string want = k.line ? std::string(open) + "      " + k.line + "\n" + close
                                    : std::string("  /* untranslated: ATOM */\n  r4 = 0u;\n");
    EXPECT_EQ(c->emit(k.word), want) << k.what;
    EXPECT_EQ(c->info.global_memory_used, 1u);
    EXPECT_EQ(c->info.gbuf_written, k.line ? 1u : 0u) << k.what;
  }
  const Golden others[] = {
      {"RED add, no result", encode(MX_RED, {{"rd", 4}, {"ra", 20}, {"type", 0}, {"op", 0}, {"offset", -4}}), 5,
       "  { uint o_ = r20 + 4294967292u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
       "    uint old_ = 0u;\n    if((o_>>2u) < l_) {\n      old_ = atomicAdd(g0.d[o_>>2u], r4);\n"
       "      abl_wmark(0u, o_>>2u);\n    }\n  }\n"},
      {"ATOMS signed maximum in compute", encode(MX_ATOMS, {{"rd", 4}, {"ra", 2}, {"rb", 5}, {"type", 1}, {"op", 2}, {"offset", 8}}), 5,
       "  { uint sa_ = (r2 + 8u); uint old_;\n"
       "    old_ = smem[(sa_>>2u) & 0x3FFFu]; for(;;){ uint n_ = uint(max(int(old_), int(r5))); uint r_ = atomicCompSwap(smem[(sa_>>2u) & 0x3FFFu], old_, n_); if(r_==old_) break; old_ = r_; }\n"
       "    r4 = old_;\n  }\n"},
      {"ATOMS or", encode(MX_ATOMS, {{"rd", 4}, {"ra", 255}, {"rb", 5}, {"type", 0}, {"op", 6}, {"offset", -4}}), 5,
       "  { uint sa_ = 4294967292u; uint old_;\n    old_ = atomicOr(smem[(sa_>>2u) & 0x3FFFu], r5);\n    r4 = old_;\n  }\n"},
      {"ATOMS outside compute: a read and a write", encode(MX_ATOMS, {{"rd", 4}, {"ra", 255}, {"rb", 5}, {"type", 0}, {"op", 3}}), 4,
       "  { uint sa_ = 0u; uint old_;\n    old_ = smem[(sa_>>2u) & 0x3FFFu]; smem[(sa_>>2u) & 0x3FFFu] = (old_>=r5? 0u : old_+1u);\n"
       "    r4 = old_;\n  }\n"},
      {"ATOMS type 2", encode(MX_ATOMS, {{"rd", 4}, {"ra", 255}, {"rb", 5}, {"type", 2}, {"op", 0}}), 5,
       "  /* untranslated: ATOMS */\n  r4 = 0u;\n"},
  };
  expect_goldens(std::begin(others), std::end(others), {}, tag_r20);
  // Shared atomics mark nothing.
  auto c = std::make_unique<Context>(5);
  c->emit(encode(MX_ATOMS, {{"rd", 4}, {"ra", 255}, {"rb", 5}, {"type", 0}, {"op", 0}}));
  EXPECT_EQ(c->info.gbuf_written, 0u);
  EXPECT_EQ(c->ctx.shared_used, 1);
}

TEST(ResourceGolden, BarrierAndWarpOperations) {
  const Golden cases[] = {
      {"BAR in compute", encode(MX_BAR), 5, "  barrier();\n"},
      {"BAR elsewhere", encode(MX_BAR), 4, ""},
      {"VOTE all", encode(MX_VOTE, {{"rd", 3}, {"pred", 2}, {"pred_neg", 1}, {"mode", 0}, {"pd", 1}}), 5,
       "  r3 = ((!p2) ? 1u : 0u);\n  p1 = (!p2);\n"},
      {"VOTE equal", encode(MX_VOTE, {{"rd", 3}, {"pred", 2}, {"mode", 2}, {"pd", 2}}), 5,
       "  r3 = (p2 ? 1u : 0u);\n  p2 = true;\n"},
      {"VOTE ballot only", encode(MX_VOTE, {{"rd", 3}, {"pred", 7}, {"mode", 1}, {"pd", 7}}), 0,
       "  r3 = (true ? 1u : 0u);\n"},
      {"SHFL", encode(MX_SHFL, {{"rd", 3}, {"ra", 4}, {"pred_out", 5}}), 5, "  r3 = r4;\n  p5 = true;\n"},
      {"FSWZADD x derivative", encode(MX_FSWZADD, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"swz", 0x99}}), 4,
       "  r3 = floatBitsToUint(dFdx(uintBitsToFloat(r2)));\n"},
      {"FSWZADD negated y derivative", encode(MX_FSWZADD, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"swz", 0x5A}}), 4,
       "  r3 = floatBitsToUint((-dFdy(uintBitsToFloat(r2))));\n"},
      {"FSWZADD other swizzle", encode(MX_FSWZADD, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"swz", 0x12}}), 4,
       "  r3 = floatBitsToUint((uintBitsToFloat(r1) + uintBitsToFloat(r2)));\n"},
      {"FSWZADD outside fragment programs", encode(MX_FSWZADD, {{"rd", 3}, {"ra", 1}, {"rb", 2}, {"swz", 0x99}}), 5,
       "  r3 = floatBitsToUint((uintBitsToFloat(r1) + uintBitsToFloat(r2)));\n"},
  };
  expect_goldens(std::begin(cases), std::end(cases));
}

}  // namespace
