// Where the translator's own defaults exceed what llvmpipe allows, and how the
// target limits keep the same programs linking. Each case links twice on
// Mesa: with the unbounded defaults (the finding: it fails) and with the
// limits the renderer reads from the driver (it links).
#include <gtest/gtest.h>

#include <memory>

#include "shaders/glsl_check.h"
#include "support/maxwell_asm.h"
#include "shaders/translate_internal.h"

namespace {

// Defaults that leave every driver limit out of the way.
GlslTargetConfig unbounded() {
  GlslTargetConfig cfg;
  for (u32& l : cfg.ssbo_limit) l = 64;
  cfg.max_vertex_attribs = 32;
  cfg.max_compute_shared_bytes = 65536;
  return cfg;
}

struct Built {
  std::string text;
  ShaderInfo info{};
};

// Compute: shared memory used, with the given size in bytes.
Built shared_program(const GlslTargetConfig& target, i32 size) {
  TranslatorContext ctx;
  Built b;
  b.info.in.shared_memory_size = size;
  ctx.info = &b.info;
  ctx.options.target = target;
  ctx.stage = 5;
  shaders_apply_target_limits(&ctx);
  ctx.shared_used = 1;
  // Computed indexes and a result that is kept keep the whole array.
  b.info.gbuf_count = 1;
  b.info.gbuf_written = 1;
  b.info.gbuf_offsets[0] = 272;
  const std::string mask = std::to_string(ctx.smem_words - 1);
  ctx.body = "  smem[g0.d[0] & " + mask + "u] = 1u;\n  barrier();\n  g0.d[1] = smem[g0.d[2] & " + mask + "u];\n";
  b.text = shaders_write_program(&ctx);
  return b;
}

// Compute: 16 descriptors in constant buffer 0 loaded into registers, one
// store through each register that got a slot.
Built global_program(const GlslTargetConfig& target) {
  mxasm::Program p;
  for (u32 n = 0; n < 16; n++) p.emit(MX_MOV_C, {{"rd", n}, {"cb_index", 0}, {"cb_offset", 272 + 16 * n}});
  for (u32 n = 0; n < 16; n++) p.emit(MX_STG, {{"rd", 20}, {"ra", n}, {"offset", 0}, {"size", 4}});
  p.emit(MX_EXIT, {{"cc", 15}});
  Built b;
  ShaderOptions options;
  options.target = target;
  b.text = glslcheck::translate(p.bytes(), 5, &b.info, &options);
  return b;
}

// Vertex: generic input 20 read.
Built vertex_input_program(const GlslTargetConfig& target) {
  TranslatorContext ctx;
  Built b;
  ctx.info = &b.info;
  ctx.options.target = target;
  ctx.stage = 0;
  shaders_apply_target_limits(&ctx);
  ctx.inputs_used[20] = 1;
  ctx.body = "  gl_Position = in_attr20;\n";
  b.text = shaders_write_program(&ctx);
  return b;
}

}  // namespace

TEST(PreambleLimits, DefaultsThatFailOnLlvmpipeAreClampedToTheDriver) {
  ASSERT_TRUE(glslcheck::gl_ready());
  const glslcheck::DriverLimits& l = glslcheck::limits();
  std::printf("driver: %s; blocks per stage: %d uniform, %d storage (compute %d); %d vertex attributes; "
              "%d bytes of compute shared memory; %d geometry output vertices\n",
              l.renderer.c_str(), l.ubo_blocks[4], l.ssbo_blocks[4], l.ssbo_blocks[5], l.vertex_attribs,
              l.compute_shared_bytes, l.geometry_output_vertices);

  struct Case {
    const char* name;
    int stage;
    Built (*build)(const GlslTargetConfig&);
    bool fails_unbounded;  // on a driver with llvmpipe's limits
  } cases[] = {
      {"default 64 KiB shared array", 5, [](const GlslTargetConfig& t) { return shared_program(t, 0); },
       l.compute_shared_bytes < 65536},
      {"16 global buffers and the write-mark buffer", 5, global_program, l.ssbo_blocks[5] < 17},
      {"vertex input at location 20", 0, vertex_input_program, l.vertex_attribs <= 20},
  };
  for (const Case& c : cases) {
    {
      const Built b = c.build(unbounded());
      const std::string errors = glslcheck::mesa_errors(b.text, c.stage);
      EXPECT_EQ(!errors.empty(), c.fails_unbounded) << c.name << "\n" << errors << b.text;
      std::printf("%s with the unbounded defaults: %s\n", c.name, errors.empty() ? "links" : "does not link");
    }
    const Built b = c.build(glslcheck::target_for_driver());
    EXPECT_EQ(glslcheck::compile_errors(b.text, c.stage), "") << c.name;
  }

  // What the clamps did, against this driver.
  const GlslTargetConfig target = glslcheck::target_for_driver();
  EXPECT_NE(shared_program(target, 0).text.find("shared uint smem[" + std::to_string(l.compute_shared_bytes / 4) + "];"),
            std::string::npos);
  EXPECT_NE(shared_program(target, 100).text.find("shared uint smem[32];"), std::string::npos);  // 25 words, a power of two
  const Built g = global_program(target);
  EXPECT_EQ(g.info.gbuf_count, static_cast<u32>(std::min(16, l.ssbo_blocks[5] - 1)));
  EXPECT_EQ(g.info.untranslated_count, 16 - g.info.gbuf_count);  // stores through untagged registers
  const Built v = vertex_input_program(target);
  EXPECT_EQ(v.info.attributes_read, 0u);
  EXPECT_NE(v.text.find("vec4 in_attr20 = vec4(0,0,0,1);"), std::string::npos);
}

TEST(PreambleLimits, EighteenBuffersNeedDemotionOnLlvmpipe) {
  ASSERT_TRUE(glslcheck::gl_ready());
  auto build = [](const GlslTargetConfig& target) {
    mxasm::Header h;
    h.output_mask(0, 0x1);
    mxasm::Program p(h);
    for (u32 i = 0; i < 18; i++) {
      p.emit(MX_MOV_C, {{"rd", 1}, {"cb_index", i}, {"cb_offset", 0}});
      p.emit(MX_IADD_R, {{"rd", 0}, {"ra", 0}, {"rb", 1}});
    }
    p.emit(MX_EXIT, {{"cc", 15}});
    ShaderInfo info{};
    ShaderOptions options;
    options.target = target;
    return glslcheck::translate(p.bytes(), 4, &info, &options);
  };
  EXPECT_NE(glslcheck::mesa_errors(build(GlslTargetConfig{}), 4), "");  // 18 uniform blocks > 15
  const std::string t = build(glslcheck::target_for_driver());
  EXPECT_EQ(glslcheck::compile_errors(t, 4), "");
  EXPECT_EQ(glslcheck::count(t, "readonly buffer S4_CB"), 18 - glslcheck::limits().ubo_blocks[4]);
}
