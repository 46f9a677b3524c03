// The text around the body: declarations of what the body used, at the
// bindings the renderer binds. Goldens for the edge cases, both compilers on
// every text, and the bindings read back from Mesa's linked programs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"
#include "shaders/translate_internal.h"

using glslcheck::count;

namespace {

// A context as the emitter leaves it, filled by hand.
struct Pre {
  // The context holds a pointer to the info member below, so a Pre has to stay where it was built;
  // moving it would leave that pointer on the old object.
  std::unique_ptr<TranslatorContext> ctx = std::make_unique<TranslatorContext>();
  ShaderInfo info{};

  // Sets by hand what the tests need before a body exists. shaders_apply_target_limits is not
  // called here, so smem_words is 8192 whatever the target says, and the global buffer limit is 15
  // for compute and 8 for the other stages.
  explicit Pre(u32 stage, const mxasm::Header& header = {}, const GlslTargetConfig& target = {}) {
    ctx->info = &info;
    ctx->options.target = target;
    ctx->stage = stage;
    info.stage = stage;
    std::memcpy(info.header, header.word, sizeof info.header);
    ctx->smem_words = 8192;
    ctx->gbuf_limit = stage == 5 ? 15 : 8;
  }
  void body(const std::string& text) { ctx->body = text; }
  // Also fills in results in info, such as demoted_cbufs and attributes_read, so a test must call
  // this before it checks them.
  std::string text() { return shaders_write_program(ctx.get()); }
};

// An empty string means that the text passed; otherwise the result holds the compiler messages.
std::string check(const std::string& text, int stage) { return glslcheck::compile_errors(text, stage); }

}  // namespace

TEST(Preamble, FragmentDemotesHighestBufferPastTheLimit) {
  // 18 buffers + ABL_RS against a limit of 18: buffer 17 moves to a storage
  // buffer at the fragment group's first demoted binding.
  mxasm::Header h;
  h.output_mask(0, 0x1);
  Pre p(4, h);
  // Eighteen set bits, for buffers 0 to 17.
  p.info.used_cbufs = 0x3FFFF;
  // Reading the position brings in the ABL_RS block, which takes one of the uniform blocks: 18 + 1
  // is one too many.
  p.info.position_read = 1;
  std::string body;
  for (int i = 0; i < 18; i++) body += "  r0 += floatBitsToUint(cb" + std::to_string(i) + ".d[0].x);\n";
  body += "  frag_color0.x = uintBitsToFloat(r0) * abl_rs.x;\n  return;\n";
  // Only registers marked as used get a declaration, and the body relies on r0.
  p.ctx->reg_used[0] = 1;
  p.body(body);
  const std::string t = p.text();
  std::string want =
      "#version 440 core\n"
      "layout(std140, binding=83) uniform ABL_RS { vec4 abl_rs; };\n";
  // The fragment group's uniform bindings start at 18, so buffer 0 sits at 18 and buffer 16 at 34.
  // These 17 and ABL_RS fill the limit exactly.
  for (int i = 0; i < 17; i++)
    want += "layout(std140, binding=" + std::to_string(18 + i) + ") uniform S4_CB" + std::to_string(i) +
            " { vec4 d[4096]; } cb" + std::to_string(i) + ";\n";
  want +=
      "layout(std430, binding=32) readonly buffer S4_CB17 { vec4 d[4096]; } cb17;\n"
      "layout(location=0) out vec4 frag_color0;\n"
      "void main(){\n"
      "  uint r0 = 0u;\n"
      "  frag_color0 = vec4(0);\n" +
      body + "}\n";
  // Compares the whole text, so the order of declarations counts as well as their content.
  EXPECT_EQ(t, want);
  EXPECT_EQ(p.info.demoted_cbufs, 1u << 17);
  EXPECT_EQ(glslcheck::glslang_errors(t, 4), "");
}

TEST(Preamble, DemotedBindingsOfTheGroupsNeverOverlap) {
  // At the GL minimum of 14 blocks, five buffers move; with the per-group
  // stride of 8 the vertex group's fifth (28) stays below fragment's first.
  GlslTargetConfig cfg;
  // Lowers the limit for every stage alike, so that each of the three graphics groups has to
  // demote.
  for (u32& l : cfg.ubo_limit) l = 14;
  std::vector<std::pair<u32, std::string>> seen;
  for (u32 stage : {0u, 4u, 3u}) {
    Pre p(stage, {}, cfg);
    p.info.used_cbufs = 0x3FFFF;
    p.info.position_read = stage == 4;
    const std::string t = p.text();
    // Without ABL_RS, 18 - 14 = 4 buffers move; the fragment stage has one more block and moves 5.
    EXPECT_EQ(__builtin_popcount(p.info.demoted_cbufs), stage == 4 ? 5 : 4) << stage;
    const u32 g = shaders_stage_group(stage);
    for (u32 k = 0; k < static_cast<u32>(__builtin_popcount(p.info.demoted_cbufs)); k++) {
      const u32 binding = shaders_demoted_binding(g, k);
      EXPECT_NE(t.find("layout(std430, binding=" + std::to_string(binding) + ") readonly buffer"), std::string::npos)
          << t;
      // Compares against the bindings of earlier stages and earlier ones of this stage. They come
      // out as 24-27 for vertex, 32-36 for fragment and 40-43 for geometry.
      for (const auto& [other, who] : seen) EXPECT_NE(other, binding) << who << " and stage " << stage;
      seen.emplace_back(binding, "stage " + std::to_string(stage));
    }
  }
  // Global buffers (g x 8 + n, n < 8) end below the first demoted binding.
  EXPECT_GE(shaders_demoted_binding(0, 0), 2u * 8 + 8);
}

TEST(Preamble, ComputeNeverDemotes) {
  GlslTargetConfig cfg;
  // A limit of 1 would force demotion in a graphics stage; compute has to keep all 18 buffers
  // uniform even so.
  for (u32& l : cfg.ubo_limit) l = 1;
  Pre p(5, {}, cfg);
  p.info.used_cbufs = 0x3FFFF;
  const std::string t = p.text();
  EXPECT_EQ(p.info.demoted_cbufs, 0u);
  EXPECT_EQ(count(t, "uniform S5_CB"), 18);
  EXPECT_EQ(t.find("readonly buffer S5_CB"), std::string::npos);
  // Compute numbers its uniform blocks from 36, so buffer 17 is at 36 + 17 = 53.
  EXPECT_NE(t.find("layout(std140, binding=53) uniform S5_CB17"), std::string::npos);
}

TEST(Preamble, LayerModes) {
  struct Case {
    i32 mode;
    const char* lines;
  } cases[] = {
      {0, "bool abl_lk=false;\n#define ABL_SET_LAYER(v) abl_lk=(int(v)!=int(abl_vp.z))\n"},
      {1, "#extension GL_ARB_shader_viewport_layer_array : require\n#define ABL_SET_LAYER(v) gl_Layer=(v)\n"},
      {2, "#extension GL_AMD_vertex_shader_layer : require\n#define ABL_SET_LAYER(v) gl_Layer=(v)\n"},
      {3, "#extension GL_NV_viewport_array2 : require\n#define ABL_SET_LAYER(v) gl_Layer=(v)\n"},
  };
  for (const Case& c : cases) {
    GlslTargetConfig cfg = glslcheck::target_for_driver();
    // Overrides only the mode; the other limits stay the driver's, since the text is compiled
    // below.
    cfg.layer_mode = c.mode;
    Pre p(0, {}, cfg);
    p.info.layer_written = 1;
    p.ctx->reg_used[1] = 1;
    // Mode 0 reads the layer being drawn from abl_vp, which the renderer's
    // post-patch declares; stand in for it here.
    p.body(c.mode == 0 ? "  ABL_SET_LAYER(int(r1));\n  if(abl_lk) gl_Position = vec4(2.0);\n  return;\n"
                       : "  ABL_SET_LAYER(int(r1));\n  return;\n");
    std::string t = p.text();
    EXPECT_EQ(t.rfind("#version 440 core\n", 0), 0u);
    // The layer lines must follow the version line directly, because GLSL wants #extension before
    // any other declaration.
    EXPECT_NE(t.find(std::string("#version 440 core\n") + c.lines), std::string::npos) << c.mode << "\n" << t;
    // Writing the layer keeps the built-in block and redeclares its parts.
    EXPECT_NE(t.find("invariant gl_Position;\nout float gl_ClipDistance[8];\n"), std::string::npos);
    // The built-in block may not be redeclared together with its separate members, so it has to be
    // absent here.
    EXPECT_EQ(t.find("out gl_PerVertex"), std::string::npos);
    EXPECT_NE(t.find("  precise uint r1 = 0u;\n"), std::string::npos);
    // Goes in after the text was checked and before main, whose use of the macro expands to
    // abl_vp.
    if (c.mode == 0) t.insert(t.find("bool abl_lk"), "uniform vec4 abl_vp;\n");
    EXPECT_EQ(check(t, 0), "") << c.mode;
  }
  // A fragment program never gets the layer lines.
  Pre f(4);
  // The flag is set on purpose, to show that the stage decides and not the flag alone.
  f.info.layer_written = 1;
  EXPECT_EQ(f.text().find("ABL_SET_LAYER"), std::string::npos);
}

TEST(Preamble, WriteMarkBufferOrEmptyStub) {
  const GlslTargetConfig cfg = glslcheck::target_for_driver();
  struct Case {
    u32 stage, count;
    const char* expect;
  } cases[] = {
      {0, 7, "layout(std430, binding=7) buffer ABL_WM { uint d[]; } abl_wm;\n"},
      {4, 8, "void abl_wmark(uint b, uint w){}\n"},
      {5, 8, "layout(std430, binding=8) buffer ABL_WM { uint d[]; } abl_wm;\n"},
      {3, 2, "layout(std430, binding=18) buffer ABL_WM { uint d[]; } abl_wm;\n"},
  };
  for (const Case& c : cases) {
    Pre p(c.stage, {}, cfg);
    p.info.gbuf_count = c.count;
    // Bit 1 alone is set, so g1 is writable and the others are readonly.
    p.info.gbuf_written = 1u << 1;
    for (u32 n = 0; n < c.count; n++) p.info.gbuf_offsets[n] = 272 + 16 * n;
    if (c.stage == 3) {
      p.info.in.input_primitive = 3;
    }
    std::string body;
    for (u32 n = 0; n < c.count; n++) body += "  r0 += g" + std::to_string(n) + ".d[0];\n";
    // Calls abl_wmark in every case, so the text compiles only if the real function or the stub is
    // present.
    body += "  g1.d[1] = r0; abl_wmark(1u, 1u);\n  return;\n";
    p.ctx->reg_used[0] = 1;
    p.body(body);
    const std::string t = p.text();
    EXPECT_NE(t.find(c.expect), std::string::npos) << c.stage << "\n" << t;
    const u32 g = shaders_stage_group(c.stage);
    EXPECT_NE(t.find("layout(std430, binding=" + std::to_string(c.stage == 5 ? 0 : g * 8) +
                     ") readonly buffer S" + std::to_string(c.stage) + "_G0 { uint d[]; } g0;\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("buffer S" + std::to_string(c.stage) + "_G1 { uint d[]; } g1;\n"), std::string::npos);
    // The line above would also match a readonly g1, so that form is excluded separately.
    EXPECT_EQ(t.find("readonly buffer S" + std::to_string(c.stage) + "_G1"), std::string::npos);
    EXPECT_EQ(check(t, static_cast<int>(c.stage)), "") << c.stage;
  }
}

TEST(Preamble, SupportFunctionsByCall) {
  struct Case {
    const char* body;
    // The text "fmz(" also occurs inside "ffmz(", so the first body must not bring in fmz. The
    // third puts the call at offset 0, where there is no character before it to look at.
    bool fmz, ffmz;
  } cases[] = {
      {"  r0 = floatBitsToUint(ffmz(1.0, 2.0, 3.0));\n", false, true},
      {"  r0 = floatBitsToUint(fmz(1.0, 2.0));\n", true, false},
      {"fmz(1.0, 2.0);\n", true, false},
      {"  r0 = floatBitsToUint(fmz(ffmz(1.0, 2.0, 3.0), 2.0));\n", true, true},
      {"  r0 = 0u;\n", false, false},
  };
  const GlslTargetConfig cfg = glslcheck::target_for_driver();
  for (const Case& c : cases) {
    Pre p(5, {}, cfg);
    p.ctx->reg_used[0] = 1;
    p.body(c.body);
    const std::string t = p.text();
    // Searches for the full signature; "float fmz(" does not occur in the definition of ffmz.
    EXPECT_EQ(t.find("float fmz(float a, float b)") != std::string::npos, c.fmz) << c.body;
    EXPECT_EQ(t.find("float ffmz(float a, float b, float c)") != std::string::npos, c.ffmz) << c.body;
    if (c.body[0] == ' ') {
      EXPECT_EQ(check(t, 5), "") << c.body;
    }
  }
}

TEST(Preamble, GeometryLayouts) {
  const GlslTargetConfig cfg = glslcheck::target_for_driver();
  struct Case {
    // An invocation count of 0 or 1 is left out of the layout, and a vertex count of 0 is written
    // as 1.
    u32 invocations, input_primitive, topology, max_vertices;
    const char* in_layout;
    const char* out_layout;
  } cases[] = {
      {0, 3, 7, 3, "layout(triangles) in;\n", "layout(triangle_strip, max_vertices=3) out;\n"},
      {1, 1, 1, 0, "layout(points) in;\n", "layout(points, max_vertices=1) out;\n"},
      {4, 2, 6, 4, "layout(lines, invocations=4) in;\n", "layout(line_strip, max_vertices=4) out;\n"},
      {0, 6, 7, 6, "layout(triangles_adjacency) in;\n", "layout(triangle_strip, max_vertices=6) out;\n"},
      {0, 4, 7, 2, "layout(lines_adjacency) in;\n", "layout(triangle_strip, max_vertices=2) out;\n"},
  };
  for (const Case& c : cases) {
    mxasm::Header h;
    h.invocations(c.invocations).output_topology(c.topology).max_output_vertices(c.max_vertices);
    Pre p(3, h, cfg);
    p.info.in.input_primitive = c.input_primitive;
    // A geometry input is an array with one element per input vertex; its size comes from the
    // input layout, so the declaration leaves it open.
    p.ctx->inputs_used[2] = 1;
    p.ctx->outputs_used[0] = 1;
    p.body("  out_attr0 = in_attr2[0]; gl_Position = gl_in[0].gl_Position;\n  EmitVertex();\n  return;\n");
    const std::string t = p.text();
    EXPECT_NE(t.find(c.in_layout), std::string::npos) << t;
    EXPECT_NE(t.find(c.out_layout), std::string::npos) << t;
    EXPECT_NE(t.find("in gl_PerVertex { vec4 gl_Position; } gl_in[];\nout gl_PerVertex { vec4 gl_Position; };\n"
                     "layout(location=2) in vec4 in_attr2[];\nlayout(location=0) out vec4 out_attr0;\n"),
              std::string::npos)
        << t;
    // Bit n stands for location n in both masks.
    EXPECT_EQ(p.info.attributes_read, 1u << 2);
    EXPECT_EQ(p.info.attributes_written, 1u);
    EXPECT_EQ(check(t, 3), "") << t;
  }
  // More vertices than the driver can emit are clamped, not refused.
  mxasm::Header h;
  h.max_output_vertices(4095);
  Pre p(3, h, cfg);
  p.ctx->outputs_used[0] = p.ctx->outputs_used[1] = 1;
  p.body("  return;\n");
  const std::string t = p.text();
  // Each vertex carries gl_Position and two vec4 outputs, 12 components in all. With limits of 256
  // vertices and 1024 components, 1024 / 12 = 85 is the smaller bound.
  const u32 most = std::min(cfg.max_geometry_output_vertices, cfg.max_geometry_total_output_components / 12);
  EXPECT_NE(t.find("max_vertices=" + std::to_string(most) + ") out;"), std::string::npos) << t;
  EXPECT_EQ(check(t, 3), "");
}

TEST(Preamble, StageInputsAndOutputs) {
  const GlslTargetConfig cfg = glslcheck::target_for_driver();
  {
    // Vertex: integer and signed inputs, outputs initialised, locations past
    // the driver's attribute count become the defaults a missing attribute reads.
    Pre p(0, {}, cfg);
    // 0x6 marks inputs 1 and 2 as integer and 0x4 makes input 2 signed, which gives vec4, uvec4
    // and ivec4 for inputs 0, 1 and 2.
    p.info.in.vertex_attr_int_mask = 0x6;
    p.info.in.vertex_attr_signed_mask = 0x4;
    for (u32 n : {0u, 1u, 2u, 20u}) p.ctx->inputs_used[n] = 1;
    p.ctx->outputs_used[3] = 1;
    p.ctx->reg_used[0] = 1;
    // Each read converts according to the declared type, so a wrong declaration would also change
    // or break the expression.
    p.body("  r0 = floatBitsToUint(in_attr0.x) + uint(in_attr1.y) + uint(in_attr2.z) + floatBitsToUint(in_attr20.w);\n"
           "  out_attr3.x = uintBitsToFloat(r0);\n  return;\n");
    const std::string t = p.text();
    for (const char* line :
         {"layout(location=0) in vec4 in_attr0;\n", "layout(location=1) in uvec4 in_attr1;\n",
          "layout(location=2) in ivec4 in_attr2;\n", "vec4 in_attr20 = vec4(0,0,0,1);\n",
          "layout(location=3) out vec4 out_attr3;\n",
          "out gl_PerVertex { invariant vec4 gl_Position; float gl_PointSize; float gl_ClipDistance[8]; };\n",
          "void main(){\n  gl_PointSize = 1.0;\n  gl_Position = vec4(0.0,0.0,0.0,1.0);\n"
          "  out_attr3 = vec4(0.0,0.0,0.0,1.0);\n  precise uint r0 = 0u;\n"})
      EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    // Location 20 is past the driver's count and became a plain variable, so only bits 0 to 2 are
    // reported as read.
    EXPECT_EQ(p.info.attributes_read, 0x7u);
    EXPECT_EQ(p.info.attributes_written, 0x8u);
    EXPECT_EQ(check(t, 0), "");
  }
  {
    // Fragment: flat by the header's constant mode or the flat mask,
    // noperspective by screen-linear x; integer targets.
    mxasm::Header h;
    // Input 1 is constant in its second component only, yet the whole vec4 turns flat, because the
    // qualifier belongs to the variable.
    h.input_mode(0, 0, mxasm::kInputPerspective)
        .input_mode(1, 1, mxasm::kInputConstant)
        .input_mode(2, 0, mxasm::kInputScreenLinear)
        .input_mode(3, 0, mxasm::kInputPerspective)
        .output_mask(0, 0xF)
        .output_mask(1, 0x3);
    Pre p(4, h, cfg);
    // The header calls input 3 perspective; the mask overrules it.
    p.info.in.flat_inputs = 1u << 3;
    // Bit 1 makes target 1 an integer one. Its output mask has two components, but the variable is
    // still a full uvec4.
    p.info.in.rt_int_mask = 0x2;
    for (u32 n = 0; n < 4; n++) p.ctx->inputs_used[n] = 1;
    p.body("  frag_color0 = in_attr0 + in_attr1 + in_attr2 + in_attr3;\n  frag_color1.x = 1u;\n  return;\n");
    const std::string t = p.text();
    for (const char* line :
         {"layout(location=0) in vec4 in_attr0;\n", "layout(location=1) flat in vec4 in_attr1;\n",
          "layout(location=2) noperspective in vec4 in_attr2;\n", "layout(location=3) flat in vec4 in_attr3;\n",
          "layout(location=0) out vec4 frag_color0;\n", "layout(location=1) out uvec4 frag_color1;\n",
          "  frag_color0 = vec4(0);\n  frag_color1 = uvec4(0);\n"})
      EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
    EXPECT_EQ(check(t, 4), "");
  }
}

TEST(Preamble, MainDeclarations) {
  const GlslTargetConfig cfg = glslcheck::target_for_driver();
  Pre p(5, {}, cfg);
  // r255 and p7 are marked as used together with the last ordinary ones, r254 and p6, to show that
  // they get no declaration even then.
  p.ctx->reg_used[0] = p.ctx->reg_used[254] = p.ctx->reg_used[255] = 1;
  p.ctx->pred_used[6] = p.ctx->pred_used[7] = 1;
  // Stack 1 is pbk; it comes out as 16 zeroed words with its own stack pointer.
  p.ctx->glsl_stacks_used[1] = 1;
  p.ctx->local_used = 1;
  p.ctx->shared_used = 1;
  // Only x is set here; y and z are written as 1.
  p.info.in.local_size_x = 4;
  p.body("  if(cc_c) r0 = lmem[3] + smem[5];\n  pbk[0] = r254; p6 = true;\n  return;\n");
  const std::string t = p.text();
  EXPECT_NE(t.find("layout(local_size_x=4, local_size_y=1, local_size_z=1) in;\n"), std::string::npos);
  EXPECT_NE(t.find("uint lmem[1024];\nshared uint smem[8192];\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  uint r0 = 0u;\n  uint r254 = 0u;\n  bool p6 = false;\n"
                   "  bool cc_z=false, cc_s=false, cc_c=false;\n  uint pbk[16] = uint[16](0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u,0u); int pbk_sp=0;\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("r255"), std::string::npos);
  EXPECT_EQ(t.find("p7"), std::string::npos);
  EXPECT_EQ(check(t, 5), "");

  // Outside compute, smem is a private array: shared storage is compute-only.
  Pre f(4, {}, cfg);
  f.ctx->shared_used = 1;
  f.body("  smem[1] = 2u;\n  return;\n");
  const std::string ft = f.text();
  // The leading newline matters: without it the search would also accept "shared uint smem".
  EXPECT_NE(ft.find("\nuint smem[8192];\n"), std::string::npos) << ft;
  EXPECT_EQ(check(ft, 4), "");
}

TEST(Preamble, SamplersAndImages) {
  const GlslTargetConfig cfg = glslcheck::target_for_driver();
  Pre p(5, {}, cfg);
  p.info.texture_count = 4;
  // In these rows the second value is the dimension (1 for 2D, 2 for 3D, 3 for cube), the third
  // marks an array and the fourth a shadow sampler.
  p.info.textures[0] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  p.info.textures[1] = {0, 3, 1, 0, 0, 0, 0, 0, 0, 0};
  p.info.textures[2] = {0, 1, 1, 1, 0, 0, 0, 0, 0, 0};
  p.info.textures[3] = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  // 0xD marks textures 0, 2 and 3 as integer and 0x8 makes texture 3 signed. Texture 2 is a shadow
  // sampler and stays sampler2DArrayShadow all the same.
  p.info.in.texture_int_mask = 0xD;
  p.info.in.texture_signed_mask = 0x8;
  p.info.image_count = 2;
  p.info.images[0].type = 3;
  p.info.images[1].type = 1;
  // Brings in the four conversion arrays, which the body uses through abl_r2v and abl_v2r.
  p.ctx->image_conversion_used = 1;
  p.body("  imageStore(img0, ivec2(0), abl_r2v(uvec4(texelFetch(tex0, ivec2(0), 0)), 4u, 4u, abl_tc[0]));\n"
         "  r0 = abl_v2r(texture(tex1, vec4(0.0)), 2u, abl_ib[0]).x + uint(texture(tex2, vec4(0.0)))"
         " + uint(texelFetch(tex3, ivec3(0), 0).x);\n  return;\n");
  // Setting this after the body is fine, as the declarations are only written by text() below.
  p.ctx->reg_used[0] = 1;
  const std::string t = p.text();
  for (const char* line :
       {"layout(binding=64) uniform usampler2D S5_tex0;\n#define tex0 S5_tex0\n",
        "layout(binding=65) uniform samplerCubeArray S5_tex1;\n",
        "layout(binding=66) uniform sampler2DArrayShadow S5_tex2;\n",
        "layout(binding=67) uniform isampler3D S5_tex3;\n",
        "layout(binding=0) writeonly uniform image2D img0;\n",
        "layout(binding=1) writeonly uniform imageBuffer img1;\n",
        "uniform int abl_ic[8];\nuniform int abl_tc[32];\nuniform int abl_ib[8];\nuniform int abl_tb[32];\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  // Image formats come with the renderer's bindings; for the compilers the
  // store images need one.
  std::string typed = t;
  for (const char* img : {"img0;", "img1;"}) {
    const size_t at = typed.find(std::string("writeonly uniform image2D ") + img) != std::string::npos
                          ? typed.find("layout(binding=0) writeonly")
                          : typed.find("layout(binding=1) writeonly");
    // Replaces just the seven characters "layout(", so the binding that follows is kept.
    typed.replace(at, 7, "layout(rgba8, ");
  }
  EXPECT_EQ(check(typed, 5), "") << typed;
}

// The renderer's contract, as the driver reports it: the bindings of every
// block and sampler in programs linked on Mesa.
TEST(Preamble, BindingsOnMesa) {
  ASSERT_TRUE(glslcheck::gl_ready());
  const GlslTargetConfig cfg = glslcheck::target_for_driver();
  for (u32 stage : {0u, 4u, 3u, 5u}) {
    mxasm::Header h;
    h.output_mask(0, 0xF).max_output_vertices(1);
    Pre p(stage, h, cfg);
    // Compute does not demote, so 18 buffers could not fall back to storage buffers there.
    const u32 cbufs = stage == 5 ? 8 : 18;  // compute keeps to the driver's block count
    p.info.used_cbufs = (1u << cbufs) - 1;
    p.info.position_read = stage == 4;
    p.info.gbuf_count = 3;
    p.info.gbuf_written = 0x4;
    p.info.texture_count = 2;
    p.info.textures[0].dimension = 1;
    p.info.textures[1].dimension = 1;
    std::string body = "  vec4 acc = texture(tex0, vec2(0.5)) + texture(tex1, vec2(0.5));\n";
    // The index depends on r0, so it cannot be folded to a constant, and the mask keeps it within
    // 0 to 7.
    for (u32 i = 0; i < cbufs; i++) body += "  acc += cb" + std::to_string(i) + ".d[r0 & 7u];\n";
    // The sums end in a store to g2, the one writable buffer, which keeps the reads before it from
    // being removed as dead code. The fragment, vertex and geometry stages also write them to
    // their own outputs below.
    body += "  r0 += g0.d[0] + g1.d[0];\n  g2.d[0] = r0 + floatBitsToUint(acc.x); abl_wmark(2u, 0u);\n";
    if (stage == 4) body += "  frag_color0 = acc * abl_rs.x;\n";
    if (stage == 0) body += "  gl_Position = acc;\n";
    if (stage == 3) body += "  gl_Position = acc; EmitVertex();\n";
    body += "  return;\n";
    p.ctx->reg_used[0] = 1;
    p.body(body);
    const std::string t = p.text();
    std::string log;
    const unsigned prog = glslcheck::mesa_program(t, static_cast<int>(stage), &log);
    // No program means that compiling or linking failed, and the queries below would have nothing
    // to ask.
    ASSERT_NE(prog, 0u) << log;
    const u32 g = shaders_stage_group(stage);
    const std::string s = std::to_string(stage);
    // Counts demoted buffers only: k advances in the branch taken for them, so the first demoted
    // buffer gets slot 0 whatever its index.
    u32 k = 0;
    for (u32 i = 0; i < cbufs; i++) {
      // The shift binds tighter than the mask, so this reads bit i. The result also tells
      // block_binding whether to look among storage or uniform blocks.
      const bool demoted = p.info.demoted_cbufs >> i & 1;
      const std::string name = "S" + s + "_CB" + std::to_string(i);
      EXPECT_EQ(glslcheck::block_binding(prog, demoted, name.c_str()),
                static_cast<int>(demoted ? shaders_demoted_binding(g, k++) : g * 18 + i))
          << name;
    }
    // With a limit of 15, ABL_RS takes one block and buffers 0 to 13 stay uniform, so the expected
    // mask is 0x3FFFF & ~0x3FFF = 0x3C000. A limit of 19 or more demotes none.
    if (stage == 4) {
      // llvmpipe's 15 blocks: 18 buffers + ABL_RS demote 14-17.
      EXPECT_EQ(p.info.demoted_cbufs, cfg.ubo_limit[4] < 19 ? ((1u << 18) - 1) & ~((1u << (cfg.ubo_limit[4] - 1)) - 1)
                                                          : 0u);
      EXPECT_EQ(glslcheck::block_binding(prog, false, "ABL_RS"), cfg.render_scale_binding);
    }
    for (u32 n = 0; n < 3; n++) {
      const std::string name = "S" + s + "_G" + std::to_string(n);
      EXPECT_EQ(glslcheck::block_binding(prog, true, name.c_str()), static_cast<int>(stage == 5 ? n : g * 8 + n))
          << name;
    }
    // With three global buffers the mark buffer is fourth: 3 for vertex and compute, 11 for
    // fragment and 19 for geometry.
    EXPECT_EQ(glslcheck::block_binding(prog, true, "ABL_WM"), static_cast<int>(stage == 5 ? 3 : g * 8 + 3));
    for (u32 n = 0; n < 2; n++) {
      const std::string name = "S" + s + "_tex" + std::to_string(n);
      // Each group has 32 sampler units, so the first one is 0 for vertex, 32 for fragment and 64
      // for geometry and compute.
      EXPECT_EQ(glslcheck::sampler_binding(prog, name.c_str()), static_cast<int>(g * 32 + n)) << name;
    }
    glslcheck::delete_program(prog);
    EXPECT_EQ(glslcheck::glslang_errors(t, static_cast<int>(stage)), "");
  }
}
