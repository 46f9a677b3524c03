// Exact texts of the attribute, memory, atomic, warp, texture and surface
// instructions for their edge cases, and what they record for the renderer:
// constant-buffer use, global-buffer slots and tags, texture and image slots,
// the bindless trace with its separate sampler.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"
#include "shaders/translate_internal.h"

using mxasm::encode;

namespace {

// Holds the state that translates one shader stage, plus the two ways to feed it. ctx keeps a
// pointer to the info beside it, so a copied or moved Context would still write into the old
// object; the tests therefore build it with make_unique and use it in place. Slots, register tags
// and usage records pile up in it from one instruction to the next, which is why a case with its
// own expectations gets a fresh Context, while tests of accumulation send several instructions
// through the same one.
struct Context {
  ShaderInfo info{};
  TranslatorContext ctx;
  // The stage numbers used here are 0 for vertex, 3 for geometry, 4 for fragment and 5 for compute
  // programs. The header defaults to one that declares no inputs, so a test that needs
  // interpolated attributes has to pass its own.
  explicit Context(uint32_t stage, const mxasm::Header& header = {}, uint32_t local_size = 1) {
    ctx.info = &info;
    ctx.stage = stage;
    ctx.indent = 1;
    // Copies sizeof info.header bytes, so the test header's word array must be at least that
    // large. It has to be in place before an instruction is emitted, since the text of an
    // attribute read depends on the input modes declared there.
    std::memcpy(info.header, header.word, sizeof info.header);
    info.in.local_size_x = local_size;
    // Derives limits from the stage, the target options and info.in, so it runs after those are
    // filled in. A test that changes such an input later, for example ssbo_limit or
    // shared_memory_size, must call it again before emitting, or the old limits stay in force.
    shaders_apply_target_limits(&ctx);
  }
  // The text one instruction adds at word index 11.
  std::string emit(uint64_t word) {
    // The body only grows, so its length before the call marks where the new text begins, and
    // substr from there returns what this instruction added. Earlier output, such as that of a
    // previous emit on the same Context, is left out.
    const size_t start = ctx.body.size();
    // ctx.code is not filled here, so in a fresh Context a bindless instruction has no earlier
    // words to search and reports an untracked handle. Use emit_program when the result depends on
    // preceding instructions.
    shaders_emit_instruction(&ctx, 11, word, shaders_decode(word));
    return ctx.body.substr(start);
  }
  // Words from index 11 on (scheduling words between), as the trace sees
  // them; returns the text of the last one.
  std::string emit_program(const std::vector<uint64_t>& words) {
    // The program builder decides where each word lands and returns its index; the last index ends
    // the loop below. With an empty list last stays 0, the loop does not run and the result is an
    // empty string.
    mxasm::Program p;
    uint32_t last = 0;
    for (uint64_t w : words) last = p.emit(w);
    // The whole program must be in ctx before the first instruction is translated, because the
    // handle trace reads back through ctx.code by index.
    ctx.code = p.words();
    ctx.word_count = static_cast<uint32_t>(ctx.code.size());
    std::string text;
    // Steps with shaders_next_instruction and not i + 1, so that scheduling words are not decoded
    // as instructions. Every instruction is translated, not just the last one, so buffer use and
    // slots from the earlier ones are recorded too.
    for (uint32_t i = 11; i <= last; i = shaders_next_instruction(i)) {
      const size_t start = ctx.body.size();
      shaders_emit_instruction(&ctx, i, ctx.code[i], shaders_decode(ctx.code[i]));
      // Overwritten on each pass, so only the last instruction's text survives. Tests that want an
      // earlier instruction's effect look at info instead.
      text = ctx.body.substr(start);
    }
    return text;
  }
};

// One instruction and the exact text it must give. The comparison covers indentation and line ends
// too, so a change in the generated spacing fails a case just as a change in meaning does.
struct Golden {
  const char* what;
  uint64_t word;
  uint32_t stage;
  const char* text;
};

// Runs the cases in [begin, end). Each gets its own Context, so slot numbers start at 0 in every
// case and the order of the table does not matter.
void expect_goldens(const Golden* begin, const Golden* end, const mxasm::Header& header = {},
                    void (*setup)(Context&) = nullptr) {
  for (const Golden* g = begin; g != end; ++g) {
    auto c = std::make_unique<Context>(g->stage, header);
    // Runs after the limits were applied in the constructor and before the instruction, so it can
    // plant register marks, tags or stage inputs the instruction will read. A setup that changes
    // an input of the limits would have to apply them again itself.
    if (setup) setup(*c);
    EXPECT_EQ(c->emit(g->word), g->text) << g->what;
  }
}

TEST(ResourceGolden, AttributesInterpolationAndStores) {
  mxasm::Header h;
  // Attribute 0 is declared perspective and attribute 1 constant. The same IPA pass then gives two
  // texts: attribute 0 is multiplied by 1.0/gl_FragCoord.w, attribute 1 is read as it is.
  h.input_mode(0, 0, mxasm::kInputPerspective).input_mode(1, 0, mxasm::kInputConstant);
  // Addresses are in bytes. Generic attributes start at 128 with 16 bytes each: 0x258 is 600, (600
  // - 128) / 16 = 29 with 8 bytes left, hence out_attr29.z. Position is 112 to 124 and the clip
  // distances start at 704, so 732 is number 7. The size field is the number of words less one:
  // the store of size 3 from 100 covers 100, 104, 108 and 112, that is layer, viewport, point size
  // and position x, from r4 to r7.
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
    // The primitive has three vertices, so the vertex index taken from r5 is held to min(r5,2u).
    // Without the clamp a larger register value would index past the end of the input array.
    c.info.in.input_primitive = 3;
    // Marks r2 as a register that holds 1/W. In the first case the multiplication by it cancels
    // the perspective factor, and the plain attribute is left; r3 carries no mark, so the second
    // case keeps both factors in the text.
    c.ctx.interp_marks[2] = 2;
  });

  // The layer of a fragment program: the extension's variable, or the
  // renderer's uniform without one.
  for (i32 mode : {0, 1}) {
    auto c = std::make_unique<Context>(4);
    // Set after the limits were applied and without applying them again: the layer read looks at
    // this option at the moment it is translated.
    c->ctx.options.target.layer_mode = mode;
    EXPECT_EQ(c->emit(encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 100}})),
              mode ? "  r1 = uint(gl_Layer);\n" : "  r1 = uint(abl_at.w);\n");
  }
  // Position and front facing are recorded; a vertex program's front facing too.
  auto f = std::make_unique<Context>(4);
  // Address 120 is position z. A read of a position component through IPA is enough to set
  // position_read.
  f->emit(encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 120}}));
  EXPECT_EQ(f->info.position_read, 1u);
  auto v = std::make_unique<Context>(0);
  // The text for this stage is just 0u, as the table above shows, yet the read is still noted in
  // info. The record follows the instruction and not the text it produced.
  v->emit(encode(MX_IPA, {{"rd", 1}, {"rb", 255}, {"attr", 1020}}));
  EXPECT_EQ(v->info.front_facing_read, 1u);
  // Size 1 stores two words, at 704 and 708, which are clip distances 0 and 1. The record has one
  // bit for each distance, so the result is 0b11 = 3.
  v->emit(encode(MX_AST, {{"rd", 1}, {"ra", 255}, {"attr", 704}, {"size", 1}}));
  EXPECT_EQ(v->info.clip_distances_written, 3u);
  EXPECT_EQ(v->info.layer_written, 0u);
}

// A pass of position w leaves mark 1 on its destination register, which later interpolation can
// use to simplify a product. The mark may only stand where the register surely holds the
// unmodified value: saturation and multiplication change it, and a guarded instruction may not
// write the register at all.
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
  // A fresh Context each time, because a mark left on r3 by the first case would otherwise be
  // there when the following ones are checked.
  for (const Case& k : cases) {
    auto c = std::make_unique<Context>(4);
    c->emit(k.word);
    // Index 3 is the destination register of all five words. The expected 0 means that the
    // instruction leaves no mark, even where, as with saturation, it does read position w.
    EXPECT_EQ(c->ctx.interp_marks[3], k.mark) << k.what;
  }
}

// With a register in the address, the output is known only when the shader runs, so the store
// becomes a switch over the possible byte addresses. GLSL has no way to index separately named
// outputs by a computed address, hence a case for each component.
TEST(ResourceGolden, ComputedAttributeStoreSwitchesOverPositionAndSixteenOutputs) {
  auto c = std::make_unique<Context>(0);
  // Address 0x10 plus r2 gives the base aa_, and size 1 stores two words: the first switch, at aa_
  // + 0u, writes r4, the second, at aa_ + 4u, writes r5.
  const std::string t = c->emit(encode(MX_AST, {{"rd", 4}, {"ra", 2}, {"attr", 0x10}, {"size", 1}}));
  // rfind with start position 0 can only match at the very beginning, so a result of 0 means the
  // text opens with this prefix. find would also accept it further on.
  EXPECT_EQ(t.rfind("  { uint aa_ = r2 + 16u;\n    switch(aa_ + 0u){\n", 0), 0u) << t;
  EXPECT_EQ(glslcheck::count(t, "switch(aa_ + 4u){"), 1);
  // Each switch has 4 position components and 16 outputs of 4 components, 68 cases, and there are
  // two switches, 136 in all.
  EXPECT_EQ(glslcheck::count(t, "case "), 2 * (4 + 64));
  EXPECT_EQ(glslcheck::count(t, "default: break;"), 2);
  EXPECT_NE(t.find("      case 112u: gl_Position.x = uintBitsToFloat(r4); break;\n"), std::string::npos);
  // The last address covered: (380 - 128) / 16 = 15 with 12 bytes left, which is component w of
  // output 15. It is searched with r5, so it must come from the second switch.
  EXPECT_NE(t.find("      case 380u: out_attr15.w = uintBitsToFloat(r5); break;\n"), std::string::npos);
  EXPECT_EQ(t.find("out_attr16"), std::string::npos);
  // Any of the sixteen outputs may be the one written, so all of them have to be marked as used;
  // otherwise the generated cases would name outputs with no declaration. Outputs 16 to 31 do not
  // appear in the switch and stay unmarked.
  for (uint32_t n = 0; n < 32; n++) EXPECT_EQ(c->ctx.outputs_used[n], n < 16) << n;
}

TEST(ResourceGolden, ConstantBufferLoads) {
  // The buffer is an array of vec4, so a byte address splits into an element, ca_>>4, and a
  // component, (ca_>>2)&3. For 72 that is element 4, component 2. The mask 4095 keeps the element
  // inside 65,536 bytes. Negative offsets appear as their unsigned 32-bit value: -4 is
  // 4294967292u, and the addition wraps to the intended address. A 16-bit load masks the address
  // with 2 and not 3, so the half it extracts cannot run over the end of its word.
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
  // 4,096 elements of 16 bytes. Even an immediate address of 0 counts the full 65,536 bytes, so
  // the recorded size does not follow the offset of this load.
  EXPECT_EQ(c->info.used_sizes[3], 65536u);
  EXPECT_EQ(c->info.indexed_cbufs, 0u);
  // The same Context again with r2 as the base: the bit for buffer 3 appears in indexed_cbufs,
  // after the load before it had left that mask at 0.
  c->emit(encode(MX_LDC, {{"rd", 1}, {"ra", 2}, {"cb_index", 3}, {"offset", 0}, {"size", 4}}));
  EXPECT_EQ(c->info.indexed_cbufs, 1u << 3);
}

// A load from constant buffer 0 at a 16-byte step from 0x110 up to, but not including,
// gbuf_range_hi is taken as the address of a global buffer. It gets a slot, and the destination
// register a tag of slot number plus one, so that 0 can mean no tag. Later global loads, stores
// and atomics find their buffer through this tag.
TEST(ResourceGolden, DescriptorLoadsMakeGlobalBufferSlots) {
  struct Case {
    const char* what;
    uint32_t stage;
    int32_t offset;
    uint32_t size;
    uint32_t range_hi;
    // The expected tag of r7: 1 stands for slot 0, the first slot of a fresh Context, and 0 for
    // none.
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
    // The upper bound is exclusive. With 1552 the load at 1552 gets nothing; with the bound raised
    // to 0x800, 2048, the same load is inside and gets slot 0.
    c->ctx.options.gbuf_range_hi = k.range_hi;
    c->emit(encode(MX_LDC, {{"rd", 7}, {"ra", 255}, {"cb_index", 0}, {"offset", k.offset}, {"size", k.size}}));
    EXPECT_EQ(c->ctx.reg_tags[7], k.tag) << k.what;
    // A load that fails the test must not use up a slot either, so the count is checked together
    // with the tag.
    EXPECT_EQ(c->info.gbuf_count, k.tag ? 1u : 0u) << k.what;
  }
  // Eight slots in a vertex program, sixteen in compute (with a storage
  // block left for the write marks); a load that gets none leaves no tag
  // from before.
  for (uint32_t stage : {0u, 5u}) {
    auto c = std::make_unique<Context>(stage);
    // Sixteen buffers and the write-mark block make 17 storage blocks. The limit was read when the
    // Context was built, so it is applied again on the next line; without that the compute half
    // would still use the former value.
    c->ctx.options.target.ssbo_limit[5] = 17;
    shaders_apply_target_limits(&c->ctx);
    // Seventeen distinct addresses, 0x110, 0x120 and so on, all loaded into r7. Distinct addresses
    // are needed to ask for a new slot each time.
    for (int32_t k = 0; k < 17; k++) {
      c->emit(encode(MX_LDC, {{"rd", 7}, {"ra", 255}, {"cb_index", 0}, {"offset", 0x110 + 16 * k}, {"size", 5}}));
      const uint32_t limit = stage == 5 ? 16 : 8;
      // In a vertex program k = 7 gives tag 8, and k = 8 gives 0 although r7 still carried 8 from
      // the load before. If the old tag stayed, a later access through r7 would go to the wrong
      // buffer.
      EXPECT_EQ(c->ctx.reg_tags[7], k < static_cast<int32_t>(limit) ? k + 1 : 0) << stage << " " << k;
    }
    // The count stops at the limit: requests that were refused do not raise it, so it can be used
    // as the number of slots that really exist.
    EXPECT_EQ(c->info.gbuf_count, stage == 5 ? 16u : 8u);
  }
}

// r20 holds slot 0's address (c[0][0x110]).
void tag_r20(Context& c) {
  // A move from the constant buffer tags its destination just as a load does. It has to be the
  // first descriptor read in the Context, because slot 0 is the one the expected texts name as g0.
  c.emit(encode(MX_MOV_C, {{"rd", 20}, {"cb_index", 0}, {"cb_offset", 0x110}}));
  // Only the text goes. The tag on r20 and the slot in info remain, and they are what the next
  // instruction depends on.
  c.ctx.body.clear();
}

TEST(ResourceGolden, GlobalLoadsAndStores) {
  // The shader gets no raw address: o_ is the byte distance from the start of the buffer, found by
  // subtracting the low address word from the register. That word is cb0.d[17].x, since 0x110 / 16
  // = 17. With r20 at the start and offset 16, o_ is 16 and a 128-bit load reads words 4 to 7.
  // Each word is compared with the length l_: outside it a load gives 0 and a store is skipped. An
  // address below the start wraps to a huge o_, which the same comparison catches.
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
  // A load sets global_memory_used but must leave gbuf_written at 0; the store into the same slot
  // two lines on is what sets it.
  c->emit(encode(MX_LDG, {{"rd", 4}, {"ra", 20}, {"size", 4}}));
  EXPECT_EQ(c->info.global_memory_used, 1u);
  EXPECT_EQ(c->info.gbuf_written, 0u);
  c->emit(encode(MX_STG, {{"rd", 4}, {"ra", 20}, {"size", 4}}));
  EXPECT_EQ(c->info.gbuf_written, 1u);
}

TEST(ResourceGolden, SharedAndLocalMemory) {
  // Memory is an array of words, and the index is masked so that it cannot leave the array: 0x3FFF
  // for 16,384 shared words, 0x3FF for 1,024 local ones. Shared memory in compute can be changed
  // by other invocations, so a byte store there must swap in the whole word and retry; a plain
  // read and write could undo a neighbour's store to another byte. Where the array belongs to one
  // invocation, bitfieldInsert is enough. The 128-bit store from r252 reaches register 255, the
  // zero register, so its fourth word is 0u.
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
  // 100 bytes are 25 words. A mask needs a power of two, so the length goes up to 32 words and the
  // mask becomes 0x1F. The limits are applied again because the constructor ran with the size
  // still unset.
  c->info.in.shared_memory_size = 100;
  shaders_apply_target_limits(&c->ctx);
  EXPECT_EQ(c->emit(encode(MX_LDS, {{"rd", 4}, {"ra", 2}, {"size", 4}})),
            "  { uint la_ = (r2 + 0u);\n    r4 = smem[(((la_)>>2)+0u) & 0x1Fu];\n  }\n");
  // Use of shared memory is noted during emission, so that the array is known to be needed.
  EXPECT_EQ(c->ctx.shared_used, 1);
}

TEST(ResourceGolden, Atomics) {
  // The text before the atomic line. old_ starts at 0 outside the length check, so an access
  // beyond the buffer returns 0 in the destination register and touches no memory.
  const char* open = "  { uint o_ = r20 + 0u - floatBitsToUint(cb0.d[17].x); uint l_ = uint(g0.d.length());\n"
                     "    uint old_ = 0u;\n    if((o_>>2u) < l_) {\n";
  // The text after it. The write mark sits inside the length check, so only a word that was really
  // accessed is marked; the result is copied outside it, so r4 is written on both paths.
  const char* close = "      abl_wmark(0u, o_>>2u);\n    }\n    r4 = old_;\n  }\n";
  // Types in these cases are 0 for unsigned, 1 for signed and 3 for float. The buffer holds uint,
  // so GLSL's atomicMin compares unsigned: a signed minimum needs a compare-and-swap loop, while a
  // signed addition gives the same bits as an unsigned one and can use atomicAdd. The loop ends
  // when the swap returns the value it expected, otherwise it retries with the value it got. The
  // comparison is on bits, so a float NaN cannot keep it running. The increment with r5 = 3 runs
  // 0, 1, 2, 3, 0.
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
    // Runs for the untranslated cases too. Those with r20 fail because of their type or operation
    // alone, and only the one with r21 fails for want of a slot.
    tag_r20(*c);
    // The braces, indentation and line end are added here, so the table holds just the line that
    // differs. A null line expects the report and a cleared r4, so that later code does not read a
    // stale register.
    const std::string want = k.line ? std::string(open) + "      " + k.line + "\n" + close
                                    : std::string("  /* untranslated: ATOM */\n  r4 = 0u;\n");
    EXPECT_EQ(c->emit(k.word), want) << k.what;
    // Checked without a condition: even an atomic that could not be translated counts as use of
    // global memory. The written record on the next line does depend on the translation, as no
    // store was generated without one.
    EXPECT_EQ(c->info.global_memory_used, 1u);
    EXPECT_EQ(c->info.gbuf_written, k.line ? 1u : 0u) << k.what;
  }
  // RED takes its operand from the register field that ATOM uses for the result, so its text reads
  // r4 and has no line that assigns it. ATOMS works on shared memory, where the index is masked
  // and no length check is made: offset -4 from zero is word 0x3FFFFFFF, which the mask turns into
  // the last word, 0x3FFF. Outside compute the array belongs to one invocation, so a read followed
  // by a write replaces the atomic operation.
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
  // Write marks belong to the global buffers; shared memory is not one of them, so this record
  // must stay 0 even though the atomic writes.
  EXPECT_EQ(c->info.gbuf_written, 0u);
  EXPECT_EQ(c->ctx.shared_used, 1);
}

TEST(ResourceGolden, BarrierAndWarpOperations) {
  // The vote and shuffle texts are those of a group with a single invocation: all is its own
  // predicate, equal is true, and a shuffle returns its own value with a true predicate. Predicate
  // 7 reads as true, and as a destination it is dropped. FSWZADD becomes dFdx or dFdy of the
  // second operand for the swizzles 0x99 and 0x5A, the latter negated; these functions exist only
  // in fragment programs, so elsewhere the same swizzle gives the sum.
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

namespace {

// Expected text of a two-component coordinate held in r1 and r2. It has to match the generated
// spelling exactly, including the missing space after the comma.
constexpr const char* kXY = "vec2(uintBitsToFloat(r1),uintBitsToFloat(r2))";

// TEX of slot 0 into r8 onwards, coordinates from r1, extra operands from r4.
uint64_t tex(uint32_t ttype, uint32_t shadow = 0, uint32_t offset = 0, uint32_t lod = 0, uint32_t mask = 0xF) {
  // The register choice keeps the groups apart: results start at r8, coordinates at r1 and the
  // extra operands at r4. A misread operand thus shows up in the text as a register of the wrong
  // group. Handle 9 becomes tex0, as it is the first texture of its Context.
  return encode(MX_TEX, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"handle", 9}, {"ttype", ttype}, {"mask", mask},
                         {"shadow", shadow}, {"aoffi", offset}, {"lod", lod}});
}

// "{ vec4 t_ = e;" and the writes of components xyzw (mask) from r8.
std::string vector_text(const std::string& e, uint32_t mask = 0xF) {
  // Results are packed: a component left out of the mask uses no register. Mask 0b1001 gives t_.x
  // to r8 and t_.w to r9, not r11. A mask of 0 gives no write lines here, so the case of an
  // instruction with mask 0 passes the full mask for its expected text.
  std::string out = "  { vec4 t_ = " + e + ";\n";
  uint32_t reg = 8;
  for (uint32_t i = 0; i < 4; i++)
    if (mask >> i & 1) out += shaders_fmt("    r%u = floatBitsToUint(t_.%c);\n", reg++, "xyzw"[i]);
  return out + "  }\n";
}

struct TextureCase {
  const char* what;
  uint64_t word;
  uint32_t stage;
  std::string text;  // empty: untranslated by its mnemonic
};

// Checks the text and the slot count together. An instruction that cannot be translated must not
// leave a texture slot behind, because the renderer would then bind a texture that no code
// samples.
void expect_texture_cases(const std::vector<TextureCase>& cases, int emulation = 1, uint32_t int_mask = 0) {
  for (const TextureCase& k : cases) {
    auto c = std::make_unique<Context>(k.stage);
    // Chooses how a texel offset held in a register is written: 1 adds it to the coordinates, 0
    // uses textureOffset.
    c->ctx.options.target.texture_offset_emulation = emulation;
    // One bit for each texture slot; with a single texture in each case only bit 0 matters. A set
    // bit wraps the sampled value in a uvec4 conversion.
    c->info.in.texture_int_mask = int_mask;
    // The row also supplies the name for the untranslated report, so the table does not repeat it.
    // The words in the tables must be ones the decoder knows, since the row is used without a
    // check.
    const DecodeRow* row = shaders_decode(k.word);
    const std::string want = k.text.empty() ? std::string("  /* untranslated: ") + row->mnemonic + " */\n" : k.text;
    EXPECT_EQ(c->emit(k.word), want) << k.what;
    EXPECT_EQ(c->info.texture_count, k.text.empty() ? 0u : 1u) << k.what;
  }
}

TEST(ResourceGolden, SamplingForms) {
  // An array texture has its layer in the first coordinate register, r1, which moves the real
  // coordinates to r2 and r3. GLSL wants the layer last, hence the new order.
  const std::string array_xy = "vec3(vec2(uintBitsToFloat(r2),uintBitsToFloat(r3)), float(r1))";
  const std::string cube = "vec3(uintBitsToFloat(r1),uintBitsToFloat(r2),uintBitsToFloat(r3))";
  // Two signed 4-bit fields. With r4 = 0xF1 the offset is x = 1 and y = -1, since bitfieldExtract
  // on an int extends the sign.
  const std::string pair = "ivec2(bitfieldExtract(int(r4),0,4),bitfieldExtract(int(r4),4,4))";
  // Extra operands are taken from r4 on in a fixed order: LOD or bias, then offset, then the
  // comparison value. An operand that is not applied still uses its register, otherwise the next
  // one would be read from the wrong place. Core GLSL lacks some overloads: textureLod does not
  // take 2D-array or cube depth samplers, so a zero gradient selects the base level instead; a
  // 2D-array depth sampler takes no bias; a cube-array depth sampler needs its comparison as a
  // separate argument. A bias is allowed only in fragment programs and becomes a LOD elsewhere.
  expect_texture_cases({
      {"2D", tex(2), 4, vector_text(std::string("texture(tex0, ") + kXY + ")")},
      {"1D samples the middle of a 2D row", tex(0, 0, 0, 0, 1), 4,
       vector_text("texture(tex0, vec2(uintBitsToFloat(r1), 0.5))", 1)},
      {"mask 0 writes all four", tex(2, 0, 0, 0, 0), 4, vector_text(std::string("texture(tex0, ") + kXY + ")")},
      {"2D array depth at LOD zero: a zero gradient", tex(3, 1, 0, 1), 4,
       vector_text("vec4(textureGrad(tex0, vec4(" + array_xy + ", uintBitsToFloat(r4)), vec2(0.0), vec2(0.0)))")},
      {"cube depth with a LOD: a zero gradient", tex(6, 1, 0, 3), 4,
       vector_text("vec4(textureGrad(tex0, vec4(" + cube + ", uintBitsToFloat(r5)), vec3(0.0), vec3(0.0)))")},
      {"cube-array depth keeps the comparison apart and takes no LOD", tex(7, 1, 0, 3), 4,
       vector_text("vec4(texture(tex0, vec4(vec3(uintBitsToFloat(r2),uintBitsToFloat(r3),uintBitsToFloat(r4)), "
                   "float(r1)), uintBitsToFloat(r5)))")},
      {"2D depth with a LOD", tex(2, 1, 0, 3), 4,
       vector_text(std::string("vec4(textureLod(tex0, vec3(") + kXY + ", uintBitsToFloat(r5)), uintBitsToFloat(r4)))")},
      {"2D depth with a bias", tex(2, 1, 0, 2), 4,
       vector_text(std::string("vec4(texture(tex0, vec3(") + kXY + ", uintBitsToFloat(r5)), uintBitsToFloat(r4)))")},
      {"2D-array depth drops a bias", tex(3, 1, 0, 2), 4,
       vector_text("vec4(texture(tex0, vec4(" + array_xy + ", uintBitsToFloat(r5))))")},
      {"bias", tex(2, 0, 0, 2), 4, vector_text(std::string("texture(tex0, ") + kXY + ", uintBitsToFloat(r4))")},
      {"a bias outside fragment programs is a LOD", tex(2, 0, 0, 2), 0,
       vector_text(std::string("textureLod(tex0, ") + kXY + ", uintBitsToFloat(r4))")},
      {"LOD with bias and array", tex(3, 0, 0, 7), 4,
       vector_text("textureLod(tex0, " + array_xy + ", uintBitsToFloat(r4))")},
      {"offset added to the coordinates", tex(2, 0, 1), 4,
       vector_text(std::string("texture(tex0, ") + kXY + " + vec2(" + pair + ")/vec2(textureSize(tex0,0)))")},
      {"offset on an array", tex(3, 0, 1), 4,
       vector_text("texture(tex0, " + array_xy + " + vec3(vec2(" + pair + ")/vec2(textureSize(tex0,0).xy), 0.0))")},
      {"offset with LOD zero is consumed, not applied", tex(2, 0, 1, 1), 4,
       vector_text(std::string("textureLod(tex0, ") + kXY + ", 0.0)")},
      {"3D array has no sampler", tex(5), 4, ""},
      {"3D depth has no sampler", tex(4, 1), 4, ""},
      {"TLD with a LOD", encode(MX_TLD, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 0xF}, {"lod", 1}}), 5,
       vector_text("texelFetch(tex0, ivec2(r1,r2), int(r4))")},
      {"TLD 1D array", encode(MX_TLD, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 1}, {"mask", 1}}), 5,
       vector_text("texelFetch(tex0, ivec3(ivec2(int(r2), 0), int(r1)), 0)", 1)},
      {"TLD of a cube", encode(MX_TLD, {{"rd", 8}, {"ra", 1}, {"ttype", 6}, {"mask", 1}}), 5, ""},
      {"TLD4 component 2", encode(MX_TLD4, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 0xF}, {"comp", 2}}), 4,
       vector_text(std::string("textureGather(tex0, ") + kXY + ", 2)")},
      {"TLD4 depth, offset consumed", encode(MX_TLD4, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 0xF}, {"shadow", 1}, {"aoffi", 1}}), 4,
       vector_text(std::string("textureGather(tex0, ") + kXY + ", uintBitsToFloat(r5))")},
      {"TLD4 of 3D", encode(MX_TLD4, {{"rd", 8}, {"ra", 1}, {"ttype", 4}, {"mask", 1}}), 4, ""},
      {"TMML takes the coordinates without the layer", encode(MX_TMML, {{"rd", 8}, {"ra", 1}, {"ttype", 3}, {"mask", 3}}), 4,
       vector_text("vec4(textureQueryLod(tex0, vec2(uintBitsToFloat(r2),uintBitsToFloat(r3))), 0.0, 0.0)", 3)},
      {"TMML outside fragment programs", encode(MX_TMML, {{"rd", 8}, {"ra", 1}, {"ttype", 2}, {"mask", 3}}), 5,
       vector_text("vec4(0.0)", 3)},
      {"TXD samples without its derivatives", encode(MX_TXD, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 1}}), 4,
       vector_text(std::string("texture(tex0, ") + kXY + ")", 1)},
  });
  // Without emulation the offset is textureOffset's (which only a driver
  // taking offsets from registers compiles).
  expect_texture_cases({{"offset", tex(2, 0, 1), 4,
                         vector_text(std::string("textureOffset(tex0, ") + kXY + ", " + pair + ")")}},
                       0);
  // Integer textures hand their bits over as floats; a LOD query is a LOD.
  expect_texture_cases(
      {{"integer", tex(2), 4, vector_text(std::string("uintBitsToFloat(uvec4(texture(tex0, ") + kXY + ")))")},
       {"integer, queried", encode(MX_TMML, {{"rd", 8}, {"ra", 1}, {"ttype", 2}, {"mask", 1}}), 4,
        vector_text(std::string("vec4(textureQueryLod(tex0, ") + kXY + "), 0.0, 0.0)", 1)}},
      1, 1);
}

// TEXS and TLDS pack the texture's shape, LOD form and operand layout into one 4-bit code. All 16
// codes of both are run, so a shifted row shows up as its own failure. Operands come from two
// register pairs, r1 and r2, then r4 and r5, and the code decides how they are shared out.
TEST(ResourceGolden, ScalarSampleAndFetchCodeTables) {
  const std::string p12 = "vec2(uintBitsToFloat(r1),uintBitsToFloat(r2))";
  const std::string p14 = "vec2(uintBitsToFloat(r1),uintBitsToFloat(r4))";
  // Layer in r1, x in r2 and y in r4: the coordinates are split between the two register pairs,
  // unlike TEX, where they run on from a single register.
  const std::string a = "vec3(vec2(uintBitsToFloat(r2),uintBitsToFloat(r4)), float(r1))";
  const std::string v3 = "vec3(uintBitsToFloat(r1),uintBitsToFloat(r2),uintBitsToFloat(r4))";
  const std::string f4 = "uintBitsToFloat(r4)", f5 = "uintBitsToFloat(r5)";
  // The shape fields are compared with the recorded slot, since the renderer must bind a texture
  // of the kind the sampler in the text expects. Dimension counts 0 for 1D, 1 for 2D, 2 for 3D and
  // 3 for cube.
  struct Row {
    uint32_t dimension, array, shadow;
    std::string expression;
  };
  // Indexed by the code, so the order of the rows is part of the test. Codes 14 and 15 have no
  // form of their own here and sample 2D at the origin.
  const Row texs[16] = {
      {0, 0, 0, "textureLod(tex0, vec2(uintBitsToFloat(r1), 0.5), 0.0)"},
      {1, 0, 0, "texture(tex0, " + p14 + ")"},
      {1, 0, 0, "textureLod(tex0, " + p14 + ", 0.0)"},
      {1, 0, 0, "textureLod(tex0, " + p12 + ", " + f4 + ")"},
      {1, 0, 1, "vec4(texture(tex0, vec3(" + p12 + "," + f4 + ")))"},
      {1, 0, 1, "vec4(textureLod(tex0, vec3(" + p12 + "," + f5 + "), " + f4 + "))"},
      {1, 0, 1, "vec4(textureLod(tex0, vec3(" + p12 + "," + f4 + "), 0.0))"},
      {1, 1, 0, "texture(tex0, " + a + ")"},
      {1, 1, 0, "textureLod(tex0, " + a + ", 0.0)"},
      {1, 1, 1, "vec4(texture(tex0, vec4(" + a + "," + f5 + ")))"},
      {2, 0, 0, "texture(tex0, " + v3 + ")"},
      {2, 0, 0, "textureLod(tex0, " + v3 + ", 0.0)"},
      {3, 0, 0, "texture(tex0, " + v3 + ")"},
      {3, 0, 0, "textureLod(tex0, " + v3 + ", " + f5 + ")"},
      {1, 0, 0, "texture(tex0, vec2(0.0))"},
      {1, 0, 0, "texture(tex0, vec2(0.0))"},
  };
  const std::string off4 = " + ivec2(bitfieldExtract(int(r4),0,4),bitfieldExtract(int(r4),4,4))";
  // The offset comes after an explicit LOD: code 12 takes its LOD from r4 and so finds the offset
  // in r5, while code 4 has no LOD operand and reads it from r4.
  const std::string off5 = " + ivec2(bitfieldExtract(int(r5),0,4),bitfieldExtract(int(r5),4,4))";
  // A fetch takes whole texel coordinates, so registers are used as integers, with no conversion
  // from float. A 1D texture is stored as one row of a 2D one, hence the second coordinate 0.
  const Row tlds[16] = {
      {0, 0, 0, "texelFetch(tex0, ivec2(int(r1), 0), 0)"},
      {0, 0, 0, "texelFetch(tex0, ivec2(int(r1), 0), int(r4))"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r2)" + off4 + ", 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r2), int(r4))"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r2), 0)"},
      {2, 0, 0, "texelFetch(tex0, ivec3(r1,r2,r4), 0)"},
      {1, 1, 0, "texelFetch(tex0, ivec3(r2,r4,r1), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r2)" + off5 + ", int(r4))"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
      {1, 0, 0, "texelFetch(tex0, ivec2(r1,r4), 0)"},
  };
  for (uint32_t fetch = 0; fetch < 2; fetch++) {
    for (uint32_t code = 0; code < 16; code++) {
      const Row& row = fetch ? tlds[code] : texs[code];
      auto c = std::make_unique<Context>(4);
      // Component code 0 with no second destination writes only t_.x to r8, which keeps the result
      // part the same for all 32 words and leaves the sampling expression as the only difference.
      const uint64_t w = encode(fetch ? MX_TLDS : MX_TEXS, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"handle", 3},
                                                            {"code", code}, {"rd2", 255}, {"comp", 0}, {"fp32", 1}});
      EXPECT_EQ(c->emit(w), "  { vec4 t_ = " + row.expression + ";\n    r8 = floatBitsToUint(t_.x);\n  }\n")
          << (fetch ? "TLDS " : "TEXS ") << code;
      // Stops the test here if no slot was made, because the lines below read textures[0].
      ASSERT_EQ(c->info.texture_count, 1u);
      const ShaderTextureSlot& s = c->info.textures[0];
      EXPECT_EQ(s.handle_offset, 3);
      EXPECT_EQ(s.dimension, row.dimension) << code;
      EXPECT_EQ(s.array, row.array) << code;
      EXPECT_EQ(s.shadow, row.shadow) << code;
      // The loop value doubles as the expectation: TLDS, fetch = 1, makes a fetch-only slot, and
      // TEXS a sampled one.
      EXPECT_EQ(s.fetch_only, fetch) << code;
    }
  }
}

// The first two selected components go to rd and the register after it, the others to rd2 and the
// one after that. The 3-bit component code has two tables: code 3 means w alone when rd2 is 255,
// but y, z and w when there is a second destination. With rd = 255 the first pair is dropped and
// the second still goes to r12 and r13. Without fp32 each register takes a pair as two halves, the
// first in the low 16 bits, and a missing partner is 0.0.
TEST(ResourceGolden, ScalarResultWriter) {
  struct Case {
    uint32_t rd, rd2, comp, fp32;
    const char* writes;  // the lines after "{ vec4 t_ = ...;"
  } cases[] = {
      {8, 255, 0, 1, "r8 = floatBitsToUint(t_.x);"},
      {8, 255, 3, 1, "r8 = floatBitsToUint(t_.w);"},
      {8, 255, 4, 1, "r8 = floatBitsToUint(t_.x); r9 = floatBitsToUint(t_.y);"},
      {8, 255, 5, 1, "r8 = floatBitsToUint(t_.x); r9 = floatBitsToUint(t_.w);"},
      {8, 255, 6, 1, "r8 = floatBitsToUint(t_.y); r9 = floatBitsToUint(t_.w);"},
      {8, 255, 7, 1, "r8 = floatBitsToUint(t_.z); r9 = floatBitsToUint(t_.w);"},
      {8, 12, 0, 1, "r8 = floatBitsToUint(t_.x); r9 = floatBitsToUint(t_.y); r12 = floatBitsToUint(t_.z);"},
      {8, 12, 3, 1, "r8 = floatBitsToUint(t_.y); r9 = floatBitsToUint(t_.z); r12 = floatBitsToUint(t_.w);"},
      {8, 12, 6, 1,
       "r8 = floatBitsToUint(t_.x); r9 = floatBitsToUint(t_.y); r12 = floatBitsToUint(t_.z); r13 = floatBitsToUint(t_.w);"},
      {255, 12, 4, 1, "r12 = floatBitsToUint(t_.z); r13 = floatBitsToUint(t_.w);"},
      {8, 12, 4, 0, "r8 = packHalf2x16(vec2(t_.x,t_.y)); r12 = packHalf2x16(vec2(t_.z,t_.w));"},
      {8, 12, 2, 0, "r8 = packHalf2x16(vec2(t_.x,t_.z)); r12 = packHalf2x16(vec2(t_.w,0.0));"},
      {8, 255, 1, 0, "r8 = packHalf2x16(vec2(t_.y,0.0));"},
      {8, 255, 5, 0, "r8 = packHalf2x16(vec2(t_.x,t_.w));"},
  };
  for (const Case& k : cases) {
    auto c = std::make_unique<Context>(4);
    // Code 6 is held fixed, so only the destination fields vary and the sampling line can be
    // ignored.
    const std::string t = c->emit(encode(MX_TLDS, {{"rd", k.rd}, {"ra", 1}, {"rb", 4}, {"code", 6},
                                                    {"rd2", k.rd2}, {"comp", k.comp}, {"fp32", k.fp32}}));
    std::string writes;
    // Skips the first line, which declares t_, then joins the rest with single spaces so that the
    // table can show each case on one line. The walk relies on every line of the generated text
    // ending in a newline.
    for (size_t at = t.find('\n') + 1; at < t.size();) {
      const size_t end = t.find('\n', at);
      const std::string line = t.substr(at, end - at);
      if (line != "  }") writes += (writes.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
      at = end + 1;
    }
    EXPECT_EQ(writes, k.writes) << k.rd << " " << k.rd2 << " " << k.comp << " " << k.fp32;
  }
}

TEST(ResourceGolden, GatherWithSixBitOffsetsAndQueries) {
  // The offsets of TLD4S are two signed 6-bit fields that begin at bits 0 and 8, unlike the 4-bit
  // pair of TEX. With r4 = 0x3F01 the offset is x = 1 and y = -1.
  const std::string off = "ivec2(bitfieldExtract(int(r4),0,6),bitfieldExtract(int(r4),8,6))";
  // The text fields are empty on purpose: the expected strings are put together at run time and
  // stand in want, matched by position. The two lists must keep the same order and length.
  const Golden cases[] = {
      {"TLD4S depth with offsets", encode(MX_TLD4S, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"shadow", 1}, {"aoffi", 1}, {"rd2", 12}}), 4,
       ""},
      {"TLD4S offsets, component 3, packed", encode(MX_TLD4S, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"aoffi", 1}, {"comp", 3}, {"pack", 1}, {"rd2", 12}}), 4,
       ""},
      {"TLD4S plain into Rd only", encode(MX_TLD4S, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"rd2", 255}}), 4, ""},
  };
  // With an offset, both coordinates come from r1 and r2 and the second pair holds the offset and
  // then the comparison value; without extras, y moves to r4. Packing puts xy into r8 and zw into
  // r12. With rd2 = 255 the third and fourth components are dropped, so the last text has only two
  // writes.
  const std::string want[3] = {
      "  { vec4 t_ = textureGatherOffset(tex0, " + std::string(kXY) + ", uintBitsToFloat(r5), " + off + ");\n"
      "    r8 = floatBitsToUint(t_.x);\n    r9 = floatBitsToUint(t_.y);\n    r12 = floatBitsToUint(t_.z);\n"
      "    r13 = floatBitsToUint(t_.w);\n  }\n",
      "  { vec4 t_ = textureGatherOffset(tex0, " + std::string(kXY) + ", " + off + ", 3);\n"
      "    r8 = packHalf2x16(t_.xy);\n    r12 = packHalf2x16(t_.zw);\n  }\n",
      "  { vec4 t_ = textureGather(tex0, vec2(uintBitsToFloat(r1),uintBitsToFloat(r4)), 0);\n"
      "    r8 = floatBitsToUint(t_.x);\n    r9 = floatBitsToUint(t_.y);\n  }\n",
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    auto c = std::make_unique<Context>(4);
    EXPECT_EQ(c->emit(cases[i].word), want[i]) << cases[i].what;
  }
  // Width, height and the level count for mask 0b1011; depth would be 1.
  auto c = std::make_unique<Context>(5);
  // Mask 0b1011 leaves out the third component, and the level count moves down into r10 because
  // results are packed. The depth is still part of t_, as the constant 1u, so the component
  // positions do not change.
  EXPECT_EQ(c->emit(encode(MX_TXQ, {{"rd", 8}, {"ra", 1}, {"query", 1}, {"mask", 0xB}, {"handle", 5}})),
            "  { ivec2 sz_ = textureSize(tex0, int(r1)); uvec4 t_ = uvec4(uint(sz_.x), uint(sz_.y), 1u, "
            "uint(textureQueryLevels(tex0)));\n    r8 = t_.x;\n    r9 = t_.y;\n    r10 = t_.w;\n  }\n");
  // A size query reads no filtered texel, so it alone leaves the slot fetch-only.
  EXPECT_EQ(c->info.textures[0].fetch_only, 1);
  // A query type with no translation still clears each register the mask selects, two here, so
  // that later code does not read old contents.
  EXPECT_EQ(c->emit(encode(MX_TXQ, {{"rd", 8}, {"ra", 1}, {"query", 2}, {"mask", 0x3}, {"handle", 5}})),
            "  r8 = 0u;\n  r9 = 0u;\n");
}

// A slot is found again by its handle together with its shape, so repeated use of a texture costs
// one slot. The number of slots is limited to 32, and what lies beyond it must still give usable
// text and be reported.
TEST(ResourceGolden, TextureSlotsDeduplicateAndOverflowCounted) {
  auto c = std::make_unique<Context>(4);
  c->emit(tex(2));
  // The same handle as the line before with depth comparison on. GLSL uses a different sampler
  // type for it, so one declaration cannot serve both.
  c->emit(tex(2, 1));
  EXPECT_EQ(c->info.texture_count, 2u);  // the shadow bit makes another slot
  EXPECT_EQ(c->info.textures[1].shadow, 1);
  // A fetch, then a sample of the same texture: one slot, no longer fetch-only.
  auto f = std::make_unique<Context>(4);
  f->emit(encode(MX_TLD, {{"rd", 8}, {"ra", 1}, {"handle", 9}, {"ttype", 2}, {"mask", 1}}));
  EXPECT_EQ(f->info.textures[0].fetch_only, 1);
  // The sample joins the slot made by the fetch and clears fetch_only. If the flag stayed, the
  // renderer would be told that the texture is only fetched.
  f->emit(tex(2));
  EXPECT_EQ(f->info.texture_count, 1u);
  EXPECT_EQ(f->info.textures[0].fetch_only, 0);

  // A 33rd texture samples slot 0 when slot 0 has its shape, and is counted.
  auto full = std::make_unique<Context>(4);
  // Handles 0 to 31 differ, so each takes a slot of its own and the table is exactly full
  // afterwards.
  for (uint32_t h = 0; h < 32; h++)
    full->emit(encode(MX_TEX, {{"rd", 8}, {"ra", 1}, {"handle", h}, {"ttype", 2}, {"mask", 1}}));
  EXPECT_EQ(full->info.texture_count, 32u);
  // Handle 40 is 2D like slot 0, so the code can still be written against tex0, after the report.
  // The cube at handle 41 has another shape and would not fit that sampler, so it gives only the
  // report.
  EXPECT_EQ(full->emit(encode(MX_TEX, {{"rd", 8}, {"ra", 1}, {"handle", 40}, {"ttype", 2}, {"mask", 1}})),
            "  /* untranslated: too many textures */\n" + vector_text(std::string("texture(tex0, ") + kXY + ")", 1));
  EXPECT_EQ(full->emit(encode(MX_TEX, {{"rd", 8}, {"ra", 1}, {"handle", 41}, {"ttype", 6}, {"mask", 1}})),
            "  /* untranslated: too many textures */\n");
  EXPECT_EQ(full->info.texture_count, 32u);
  // Both overflowing instructions are counted, but the text kept is that of the first one: the
  // reason followed by its instruction word as 16 hexadecimal digits.
  EXPECT_EQ(full->info.untranslated_count, 2u);
  EXPECT_STREQ(full->info.first_untranslated, ("too many textures " + shaders_fmt("%016llx", static_cast<unsigned long long>(
      encode(MX_TEX, {{"rd", 8}, {"ra", 1}, {"handle", 40}, {"ttype", 2}, {"mask", 1}})))).c_str());
}

// TEX.B of r4 after the given words.
std::vector<uint64_t> with_tex_b(std::vector<uint64_t> words) {
  // The list is taken by value, so the table entry it comes from stays as it was. The handle is
  // read from r4, which the words before it are meant to fill.
  words.push_back(encode(MX_TEX_B, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 1}}));
  return words;
}

// Register 255 as the base means an immediate address. A test passes another base to make the
// address unknown to the trace.
uint64_t ldc(uint32_t rd, uint32_t buffer, int32_t offset, uint32_t size = 4, uint32_t ra = 255) {
  return encode(MX_LDC, {{"rd", rd}, {"ra", ra}, {"cb_index", buffer}, {"offset", offset}, {"size", size}});
}

// A bindless instruction takes its texture handle from a register, but the renderer needs to know
// which constant-buffer word it came from. The trace walks back from the instruction to the last
// writer of the register and on through moves, additions and the OR of two loads, until it reaches
// a load at a fixed address. If that fails, the instruction is reported and no slot is made.
TEST(ResourceGolden, BindlessHandlesTracedToTheirConstantBufferWords) {
  const std::string sampled = vector_text(std::string("texture(tex0, ") + kXY + ")", 1);
  const std::string untracked = "  /* untranslated: TEX.B (untracked handle) */\n";
  struct Case {
    const char* what;
    std::vector<uint64_t> words;
    // The handle's place in its buffer, counted in words and not bytes: a load at 0x48 gives 0x48
    // / 4 = 18.
    int32_t handle;  // -1: untracked
    uint32_t buffer;
    // For an OR of two loads the first operand names the texture and the second the sampler: 0x40
    // in buffer 2 gives word 16, and 0x8 in buffer 3 gives word 2.
    int32_t sampler_buffer;  // -1: no separate sampler
    int32_t sampler_offset;
  } cases[] = {
      {"a 32-bit load", {ldc(4, 2, 0x40)}, 16, 2, -1, 0},
      {"a 64-bit load", {ldc(4, 6, 0x48, 5)}, 18, 6, -1, 0},
      {"a byte load", {ldc(4, 2, 0x40, 0)}, -1, 0, -1, 0},
      {"a load at a register offset", {ldc(4, 2, 0x40, 4, 3)}, -1, 0, -1, 0},
      {"a negative offset", {ldc(4, 2, -8)}, -1, 0, -1, 0},
      {"an offset inside a word", {ldc(4, 2, 0x42)}, -1, 0, -1, 0},
      {"a move from a constant buffer", {encode(MX_MOV_C, {{"rd", 4}, {"cb_index", 5}, {"cb_offset", 0x20}})}, 8, 5, -1, 0},
      {"a move from buffer 20", {encode(MX_MOV_C, {{"rd", 4}, {"cb_index", 20}, {"cb_offset", 0x20}})}, -1, 0, -1, 0},
      {"through a move and an addition",
       {ldc(6, 1, 0x10), encode(MX_MOV_R, {{"rd", 5}, {"rb", 6}}), encode(MX_IADD_I, {{"rd", 4}, {"ra", 5}, {"imm20", 1}})},
       4, 1, -1, 0},
      {"the OR of two loads: a separate sampler",
       {ldc(5, 2, 0x40), ldc(6, 3, 0x8), encode(MX_LOP_R, {{"rd", 4}, {"ra", 5}, {"rb", 6}, {"op", 1}, {"pred_out", 7}})},
       16, 2, 3, 2},
      {"a two-register addition with the zero register",
       {ldc(6, 1, 0x10), encode(MX_IADD_R, {{"rd", 4}, {"ra", 255}, {"rb", 6}})}, 4, 1, -1, 0},
      {"a comparison and a store between do not write it",
       {ldc(4, 2, 0x40), encode(MX_ISETP_R, {{"pa", 4}, {"pb", 4 & 7}, {"ra", 1}, {"rb", 2}, {"pred", 7}}),
        encode(MX_STL, {{"rd", 4}, {"ra", 255}, {"offset", 0}, {"size", 4}})},
       16, 2, -1, 0},
      {"a special register", {encode(MX_S2R, {{"rd", 4}, {"sr", 33}})}, -1, 0, -1, 0},
      {"no writer", {}, -1, 0, -1, 0},
  };
  for (const Case& k : cases) {
    auto c = std::make_unique<Context>(4);
    // The returned text is that of the TEX.B alone, since with_tex_b puts it last.
    const std::string t = c->emit_program(with_tex_b(k.words));
    if (k.handle < 0) {
      EXPECT_EQ(t, untracked) << k.what;
      // A failed trace must not leave a half-filled slot behind.
      EXPECT_EQ(c->info.texture_count, 0u) << k.what;
      continue;
    }
    EXPECT_EQ(t, sampled) << k.what;
    ASSERT_EQ(c->info.texture_count, 1u) << k.what;
    const ShaderTextureSlot& s = c->info.textures[0];
    EXPECT_EQ(s.bindless, 1) << k.what;
    EXPECT_EQ(s.handle_offset, k.handle) << k.what;
    EXPECT_EQ(s.cbuf_index, k.buffer) << k.what;
    EXPECT_EQ(s.separate_sampler, k.sampler_buffer >= 0) << k.what;
    // The renderer reads the handle from this buffer, so the buffer must be on record as used even
    // though the sampling text does not mention it.
    EXPECT_TRUE(c->info.used_cbufs >> k.buffer & 1) << k.what;
    if (k.sampler_buffer >= 0) {
      EXPECT_EQ(s.sampler_buffer, k.sampler_buffer) << k.what;
      EXPECT_EQ(s.sampler_offset, k.sampler_offset) << k.what;
      // The same holds for the buffer of the sampler's handle when it is a separate one.
      EXPECT_TRUE(c->info.used_cbufs >> k.sampler_buffer & 1) << k.what;
    }
  }
  // A separate sampler makes a slot of its own; the handle word of a move
  // counts as read.
  auto c = std::make_unique<Context>(4);
  // Three samples in one program: the first with r4 as the OR of both loads, the second with r5,
  // the texture load alone, and the third, added by with_tex_b, with r4 as rewritten by the move.
  // The trace must take the nearest writer before each sample, or the third would find the OR
  // again.
  c->emit_program(with_tex_b({ldc(5, 2, 0x40), ldc(6, 3, 0x8), encode(MX_LOP_R, {{"rd", 4}, {"ra", 5}, {"rb", 6}, {"op", 1}, {"pred_out", 7}}),
                              encode(MX_TEX_B, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 1}}),
                              encode(MX_TEX_B, {{"rd", 8}, {"ra", 1}, {"rb", 5}, {"ttype", 2}, {"mask", 1}}),
                              encode(MX_MOV_C, {{"rd", 4}, {"cb_index", 7}, {"cb_offset", 0x30}})}));
  EXPECT_EQ(c->info.texture_count, 3u);
  EXPECT_EQ(c->info.textures[0].separate_sampler, 1);
  EXPECT_EQ(c->info.textures[1].separate_sampler, 0);
  // The same texture word as slot 0, 0x40 / 4 = 16, but in a slot without a separate sampler.
  EXPECT_EQ(c->info.textures[1].handle_offset, 16);
  // The word at 0x30 ends at 0x34, and the recorded size is rounded up to a whole 16-byte element,
  // 0x40.
  EXPECT_EQ(c->info.used_sizes[7], 0x40u);
}

TEST(ResourceGolden, BindlessTraceBounds) {
  // Six moves deep is traced, seven is not.
  for (uint32_t moves : {6u, 7u}) {
    // The handle starts in r20 and passes through r21, r22 and so on; the last move puts it into
    // r4, where TEX.B reads it. With six moves the chain is r20, r21, r22, r23, r24, r25, r4.
    std::vector<uint64_t> words = {ldc(20, 2, 0x40)};
    for (uint32_t m = 0; m < moves; m++)
      words.push_back(encode(MX_MOV_R, {{"rd", m + 1 == moves ? 4u : 21 + m}, {"rb", 20 + m}}));
    auto c = std::make_unique<Context>(4);
    c->emit_program(with_tex_b(words));
    EXPECT_EQ(c->info.texture_count, moves == 6 ? 1u : 0u) << moves;
  }
  // The walk looks 1,024 words back, scheduling words included.
  for (uint32_t nops : {700u, 800u}) {
    std::vector<uint64_t> words = {ldc(4, 2, 0x40)};
    // Maxwell code has one scheduling word for three instructions, so 700 NOPs take about 933
    // words and 800 about 1,067. The load is within the 1,024 words in the first program and
    // beyond them in the second.
    words.insert(words.end(), nops, encode(MX_NOP));
    auto c = std::make_unique<Context>(4);
    c->emit_program(with_tex_b(words));
    EXPECT_EQ(c->info.texture_count, nops == 700 ? 1u : 0u) << nops;
  }
  // The other bindless forms report their own text.
  auto c = std::make_unique<Context>(5);
  // This Context has no program loaded, so the handle in r4 has no writer to find and each form
  // takes its untracked path.
  EXPECT_EQ(c->emit(encode(MX_TXQ_B, {{"rd", 8}, {"ra", 4}, {"query", 1}, {"mask", 1}})),
            "  /* untranslated: TXQ.B (untracked handle) */\n");
  EXPECT_EQ(c->emit(encode(MX_TMML_B, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2}, {"mask", 1}})),
            "  /* untranslated: TEX.B (untracked handle) */\n");
  // A load that fails still sets its destination to 0u; the store below has no destination, so its
  // text is the report alone.
  EXPECT_EQ(c->emit(encode(MX_SULD, {{"rd", 8}, {"ra", 1}, {"bound", 0}, {"handle_reg", 4}, {"itype", 3}, {"mask", 1}})),
            "  /* untranslated: SULD.B (untracked handle) */\n  r8 = 0u;\n");
  EXPECT_EQ(c->emit(encode(MX_SUST, {{"rd", 8}, {"ra", 1}, {"bound", 0}, {"handle_reg", 4}, {"itype", 3}, {"mask", 1}})),
            "  /* untranslated: SUST.B (untracked handle) */\n");
  // A traced query moves its coordinate register up.
  auto q = std::make_unique<Context>(5);
  // The handle takes up r4, the register in which an unbound query would have the level, so the
  // level is read from r5.
  EXPECT_EQ(q->emit_program({ldc(4, 2, 0x40), encode(MX_TXQ_B, {{"rd", 8}, {"ra", 4}, {"query", 1}, {"mask", 1}})}),
            "  { ivec2 sz_ = textureSize(tex0, int(r5)); uvec4 t_ = uvec4(uint(sz_.x), uint(sz_.y), 1u, "
            "uint(textureQueryLevels(tex0)));\n    r8 = t_.x;\n  }\n");
  EXPECT_EQ(q->info.textures[0].bindless, 1);
  // TEX.B samples with the implicit LOD and no offset: its bits 54-57 are
  // opcode bits, read as fixed.
  auto b = std::make_unique<Context>(4);
  // Since no LOD or offset operand is read, r4 is the handle and the comparison value follows
  // directly in r5.
  EXPECT_EQ(b->emit_program({ldc(4, 2, 0x40), encode(MX_TEX_B, {{"rd", 8}, {"ra", 1}, {"rb", 4}, {"ttype", 2},
                                                                  {"mask", 1}, {"shadow", 1}})}),
            vector_text(std::string("vec4(texture(tex0, vec3(") + kXY + ", uintBitsToFloat(r5))))", 1));
}

TEST(ResourceGolden, SurfaceStoresAndLoads) {
  // Stores go through an image slot and loads through a texture slot with texelFetch, which is why
  // loads also translate in stages where these stores do not. Formatted stores pack their sources
  // by mask: 0b1011 takes x, y and w from r4, r5 and r6 and puts 0.0 in z, while a missing w
  // becomes 1.0. Raw stores hand the register words to abl_r2v for conversion and are accepted
  // only in compute. With byte addressing, x is divided by the texel size. Raw loads outside
  // compute rebuild the bits from the normalized values, for a byte value * 255.0 + 0.5.
  const Golden cases[] = {
      {"SUST in a vertex program", encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"handle", 6}, {"itype", 3}, {"mask", 0xF}}), 0,
       "  /* untranslated: SUST */\n"},
      {"SUST formatted in a fragment program",
       encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"handle", 6}, {"itype", 3}, {"mask", 0xB}}), 4,
       "  imageStore(img0, ivec2(int(r1), int(r2)), vec4(uintBitsToFloat(r4), uintBitsToFloat(r5), 0.0, uintBitsToFloat(r6)));\n"},
      {"SUST formatted from the zero register", encode(MX_SUST, {{"rd", 255}, {"ra", 1}, {"bound", 1}, {"itype", 0}, {"mask", 0x3}}), 5,
       "  imageStore(img0, int(r1), vec4(0.0, 0.0, 0.0, 1.0));\n"},
      {"SUST raw in a fragment program", encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 3}, {"size", 4}}), 4,
       "  /* untranslated: SUST */\n"},
      {"SUST raw, byte addressed", encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 0}, {"size", 4}, {"byte_addr", 1}}), 5,
       "  imageStore(img0, int(r1) / abl_ib[0], abl_r2v(uvec4(r4, 0u, 0u, 0u), 1u, 4u, abl_ic[0]));\n"},
      {"SUST raw 128-bit, 3D", encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 5}, {"size", 6}}), 5,
       "  imageStore(img0, ivec3(int(r1), int(r2), int(r3)), abl_r2v(uvec4(r4, r5, r6, r7), 4u, 6u, abl_ic[0]));\n"},
      {"SUST raw 64-bit, byte addressed 2D array",
       encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 4}, {"size", 5}, {"byte_addr", 1}}), 5,
       "  imageStore(img0, ivec3(int(r1) / abl_ib[0], int(r2), int(r3)), abl_r2v(uvec4(r4, r5, 0u, 0u), 2u, 5u, abl_ic[0]));\n"},
      {"SUST to a buffer", encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"itype", 1}, {"mask", 1}}), 5, "  /* untranslated: SUST */\n"},
      {"SUST of type 6", encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"itype", 6}, {"mask", 1}}), 5, "  /* untranslated: SUST */\n"},
      {"SULD of a buffer", encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"itype", 1}, {"mask", 1}}), 5,
       "  /* untranslated: SULD */\n  r4 = 0u;\n"},
      {"SULD raw in compute, byte addressed",
       encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"handle", 6}, {"itype", 3}, {"size", 5}, {"byte_addr", 1}}), 5,
       "  { uvec4 t_ = abl_v2r(texelFetch(tex0, ivec2(int(r1) / abl_tb[0], int(r2)), 0), 5u, abl_tc[0]);\n"
       "    r4 = t_.x;\n    r5 = t_.y;\n  }\n"},
      {"SULD formatted of a 1D array: the layer moves to z",
       encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"itype", 2}, {"mask", 0x9}}), 5,
       "  { vec4 t_ = texelFetch(tex0, ivec3((ivec2(int(r1), int(r2))).x, 0, (ivec2(int(r1), int(r2))).y), 0);\n"
       "    r4 = floatBitsToUint(t_.x);\n    r5 = floatBitsToUint(t_.w);\n  }\n"},
      {"SULD raw byte outside compute", encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 0}, {"size", 0}, {"byte_addr", 1}}), 0,
       "  { vec4 t_ = texelFetch(tex0, ivec2(int(r1), 0), 0);\n    r4 = uint(clamp(t_.x, 0.0, 1.0) * 255.0 + 0.5);\n  }\n"},
      {"SULD raw 32-bit outside compute, byte addressed",
       encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 3}, {"size", 4}, {"byte_addr", 1}}), 4,
       "  { vec4 t_ = texelFetch(tex0, ivec2(int(r1) / 4, int(r2)), 0);\n    r4 = packUnorm4x8(t_);\n  }\n"},
      {"SULD raw 16-bit outside compute", encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 5}, {"size", 3}}), 3,
       "  { vec4 t_ = texelFetch(tex0, ivec3(int(r1), int(r2), int(r3)), 0);\n    r4 = uint(clamp(t_.x, 0.0, 1.0) * 65535.0 + 0.5);\n  }\n"},
      {"SULD raw 128-bit outside compute", encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"itype", 3}, {"size", 6}}), 4,
       "  { vec4 t_ = texelFetch(tex0, ivec2(int(r1), int(r2)), 0);\n    r4 = floatBitsToUint(t_.x);\n    r5 = floatBitsToUint(t_.y);\n"
       "    r6 = floatBitsToUint(t_.z);\n    r7 = floatBitsToUint(t_.w);\n  }\n"},
  };
  expect_goldens(std::begin(cases), std::end(cases));

  // What the renderer learns: image slots, the texture a compute load
  // converts, the conversion functions.
  auto c = std::make_unique<Context>(5);
  // A raw load in compute depends on the texture's real format, so texture 0 is marked in
  // converted_textures and the conversion functions are requested.
  c->emit(encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"raw", 1}, {"bound", 1}, {"handle", 6}, {"itype", 3}, {"size", 4}}));
  EXPECT_EQ(c->info.converted_textures, 1u);
  EXPECT_EQ(c->ctx.image_conversion_used, 1);
  EXPECT_EQ(c->info.textures[0].fetch_only, 1);
  EXPECT_EQ(c->info.textures[0].dimension, 1);
  // The load above took a texture slot, not an image slot, so all eight image slots are still
  // free. Handles 0 to 7 fill them, and the ninth store, h = 8, is refused.
  for (uint32_t h = 0; h < 9; h++) {
    const std::string t = c->emit(encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"handle", h}, {"itype", 3}, {"mask", 1}}));
    EXPECT_EQ(t.find("untranslated") != std::string::npos, h == 8) << h << t;
  }
  // The same handle again: the refusal left no entry for it, so it fails the second time as well,
  // and the count below is still 8.
  EXPECT_EQ(c->emit(encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"handle", 8}, {"itype", 3}, {"mask", 1}})),
            "  /* untranslated: SUST (too many images) */\n");
  EXPECT_EQ(c->info.image_count, 8u);
  EXPECT_EQ(c->info.images[7].handle_offset, 7);
  EXPECT_EQ(c->info.images[7].type, 3);
  // A formatted compute load converts nothing.
  auto f = std::make_unique<Context>(5);
  // The components arrive as floats through t_ and are copied to registers without abl_v2r, so
  // neither record is set.
  f->emit(encode(MX_SULD, {{"rd", 4}, {"ra", 1}, {"bound", 1}, {"itype", 3}, {"mask", 1}}));
  EXPECT_EQ(f->info.converted_textures, 0u);
  EXPECT_EQ(f->ctx.image_conversion_used, 0);
  // A traced store records its buffer.
  auto b = std::make_unique<Context>(5);
  // The handle word is 0x24 / 4 = 9. It equals the register number in handle_reg by chance; the
  // recorded offset comes from the move's address.
  b->emit_program({encode(MX_MOV_C, {{"rd", 9}, {"cb_index", 4}, {"cb_offset", 0x24}}),
                   encode(MX_SUST, {{"rd", 4}, {"ra", 1}, {"bound", 0}, {"handle_reg", 9}, {"itype", 3}, {"mask", 1}})});
  ASSERT_EQ(b->info.image_count, 1u);
  EXPECT_EQ(b->info.images[0].bindless, 1);
  EXPECT_EQ(b->info.images[0].bindless_buffer, 4);
  EXPECT_EQ(b->info.images[0].handle_offset, 9);
}

}  // namespace
