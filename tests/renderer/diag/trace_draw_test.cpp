// A real clear and draw on llvmpipe with the trace hooks as start-up fills
// them: the clear takes the first number, the draw its record and its
// thumbnail of what it drew, every draw its history entry, and the draw's
// stages their time.
#include "renderer/cache/counters.h"
#include "renderer/draw/vertex.h"
#include "support/shader_provider.h"
#include "trace_fixture.h"

namespace {

using flatmem::flat_va;
constexpr u64 vs_at = 0x1000, fs_at = 0x2000;

// A triangle over the whole target from the vertex index alone.
const char* covering_vs =
    "#version 440 core\nuniform vec4 abl_vp;\n"
    "void main(){ vec2 p = vec2((gl_VertexID & 1) * 4 - 1, (gl_VertexID >> 1) * 4 - 1);"
    " gl_Position = vec4(p, 0, 1); }\n";
const char* blue_fs =
    "#version 440 core\nlayout(location=0) out vec4 frag_color0;\nvoid main(){ frag_color0 = vec4(0, 0, 1, 1); }\n";

class TraceDraw : public TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    if (IsSkipped()) return;
    gpu_vertex_reset_for_test();
    gpu_draw_reset_for_test();
    testshader::install();
    // The fragment lookup reports texture work, as the shader cache does.
    gpu_draw_set_shader_provider({.get = [](u64 address, u32, u32, u32) { return testshader::find(address); },
                                  .get_fragment = [](GpuChannel*, u64 address) {
                                    gpu_texture_lookup_ns(5'000'000);
                                    return testshader::find(address);
                                  }});
    gpu_shader_options.target.glsl_version = 440;
    gpu_draw_set_trace_hooks({.history_add = gpu_rt_history_add,
                              .draw = gpu_trace_draw,
                              .next_number = gpu_trace_next_number,
                              .thumbnail = gpu_trace_thumbnail});
    one_target();
    regs()[0x811] = static_cast<u32>(vs_at);
    regs()[0x850] = 1;
    regs()[0x851] = static_cast<u32>(fs_at);
    gpu_stage_times = {};
  }
  void TearDown() override {
    if (testgl::renderer_objects_up()) {
      gpu_draw_set_trace_hooks({});
      testshader::uninstall();
      shaders_separable.bind_program_pipeline(0);
      gl_api.glUseProgram(0);
    }
    TraceTest::TearDown();
  }
};

TEST_F(TraceDraw, TheClearAndTheDrawAreNumberedInTheirOrderAndTheDrawIsPictured) {
  const ShaderEntry* vertex = testshader::add(vs_at, 0, covering_vs);
  const ShaderEntry* fragment = testshader::add(fs_at, 4, blue_fs);
  ASSERT_FALSE(vertex->failed);
  ASSERT_FALSE(fragment->failed);
  clear_colour(1.0f, 0.0f, 0.0f, 1.0f);
  start_trace(4);
  gpu_clear(channel.get(), 0x3C);
  gpu_draw(channel.get(), 0, 4, 0, 3, 0, 0, 1);
  ASSERT_EQ(renderer_counters.drawn, 1u);
  end_trace();

  const std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got[0].rfind("#1 CLEAR rt0 4000000 mask=3c color=(1.00,0.00,0.00,1.00) ", 0), 0u) << got[0];
  EXPECT_EQ(got[1], "  result: d0001.ppm");
  char want[128];
  std::snprintf(want, sizeof want, "#2 DRAW vs=%016llx fs=%016llx count=3 inst=1 topo=4 idx=0",
                static_cast<unsigned long long>(vertex->key), static_cast<unsigned long long>(fragment->key));
  EXPECT_EQ(got[2], want);
  EXPECT_EQ(got[3], "  rt0 4000000 64x32 fmt=d5");
  EXPECT_EQ(got[got.size() - 2], "  result rt0: d0002.ppm");
  const std::string thumbnail = file("d0002.ppm");
  const std::string header = "P6\n512 144\n255\n";
  ASSERT_EQ(thumbnail.rfind(header, 0), 0u);
  EXPECT_EQ(thumbnail.substr(header.size(), 3), std::string("\0\0\xFF", 3));  // blue over the red clear
  EXPECT_EQ(file("d0001.ppm").substr(header.size(), 3), std::string("\xFF\0\0", 3));

  // The draw's history entry on its target.
  const Surface* target = gpu_draw_targets.colour[0];
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(target->draw_history_count, 1u);
  const auto* e = static_cast<const DrawHistoryEntry*>(target->draw_history);
  EXPECT_EQ(e->frame, 4u);
  EXPECT_EQ(e->count, 3u);
  EXPECT_EQ(e->fs_key, fragment->key);
  EXPECT_EQ(e->fs_address, fs_at);

  // Each stage of the draw took time; the lookup's texture work is texture time.
  const GpuStageTimes& times = gpu_stage_times;
  EXPECT_GE(times.frame[gpu_stage_textures], 5'000'000u);
  EXPECT_EQ(times.frame[gpu_stage_scratch], 0u);
  EXPECT_LT(times.frame[gpu_stage_shaders], 5'000'000u);
  for (const GpuStage stage : {gpu_stage_state, gpu_stage_vertices, gpu_stage_draw})
    EXPECT_GT(times.frame[stage], 0u) << stage;
}

TEST_F(TraceDraw, EveryDrawKeepsItsHistoryWithoutATrace) {
  ASSERT_FALSE(testshader::add(vs_at, 0, covering_vs)->failed);
  ASSERT_FALSE(testshader::add(fs_at, 4, blue_fs)->failed);
  for (int i = 0; i < 13; i++) gpu_draw(channel.get(), 0, 4, 0, 3, 0, 0, 1);
  const Surface* target = gpu_draw_targets.colour[0];
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->draw_history_count, 13u);
  EXPECT_FALSE(exists("trace.txt"));
}

}  // namespace
