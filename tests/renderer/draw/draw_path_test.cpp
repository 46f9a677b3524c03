// gpu_draw end to end on llvmpipe with programs from hand-written GLSL: the
// skips and their order, constant banks (ring and per-bank), vertex input,
// indexed and instanced draws, storage buffers written back, and the calls
// the memos save, seen through the recording GlApi.
#include <algorithm>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "core/settings.h"
#include "gpu/gpu_memory.h"
#include "renderer/cache/buffer_cache.h"
#include "renderer/draw/compute.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/vertex.h"
#include "support/log_capture.h"
#include "support/shader_provider.h"

namespace {

constexpr u64 vs_at = 0x1000, fs_at = 0x2000;
constexpr u64 vertices = flatmem::flat_va + 0x200000, indices = flatmem::flat_va + 0x210000;
constexpr u64 bank = flatmem::flat_va + 0x220000, storage = flatmem::flat_va + 0x230000;
constexpr u32 float2 = 0x04u << 21 | 7u << 27, unorm8x4 = 0x0Au << 21 | 2u << 27;

const char* position_vs =
    "#version 440 core\nlayout(location=0) in vec4 in_attr0;\nlayout(location=1) in vec4 in_attr1;\n"
    "layout(location=0) out vec4 v_colour;\n"
    "uniform vec4 abl_vp;\nvoid main(){ gl_Position = in_attr0; gl_Position.y *= abl_vp.x; v_colour = in_attr1; }\n";
// Colour from bank 1 of the fragment stage (binding 18 + 1).
const char* bank_fs =
    "#version 440 core\nlayout(std140, binding=19) uniform S4_CB1 { vec4 d[4096]; } cb1;\n"
    "layout(location=0) out vec4 frag_color0;\nvoid main(){ frag_color0 = cb1.d[0]; }\n";
const char* attribute_fs =
    "#version 440 core\nlayout(location=0) in vec4 v_colour;\nlayout(location=0) out vec4 frag_color0;\n"
    "void main(){ frag_color0 = v_colour; }\n";

std::atomic<u32> submit_number{1};

class DrawPath : public DrawTest {
 protected:
  void SetUp() override {
    DrawTest::SetUp();
    if (IsSkipped()) return;
    gpu_constbuf_reset_for_test();
    gpu_vertex_reset_for_test();
    gpu_draw_reset_for_test();
    gpu_buffer_cache_reset_for_test();
    gpu_compute_dispatch_reset_for_test();
    gpu_buffer_cache_set_submit_counter(&submit_number);
    for (const char* name : {"ABL_NO_UBO_RING", "ABL_SHARED_CB", "ABL_NO_SSBO_CACHE", "ABL_NO_DRAW_WRITEBACK"})
      unsetenv(name);
    if (!gpu_constbuf_ring_on()) gpu_setup_constbuf_ring();
    testshader::install();
    gpu_shader_options.target.glsl_version = 440;
    one_target();
    regs()[0x811] = static_cast<u32>(vs_at);
    regs()[0x850] = 1;
    regs()[0x851] = static_cast<u32>(fs_at);
  }
  void TearDown() override {
    if (testgl::renderer_objects_up()) {
      testshader::uninstall();
      gpu_buffer_cache_reset_for_test();
      gpu_compute_dispatch_reset_for_test();
      gpu_constbuf_reset_for_test();
      shaders_separable.bind_program_pipeline(0);
      gl_api.glUseProgram(0);
    }
    DrawTest::TearDown();
  }

  static ShaderInfo vertex_info(u32 attributes = 1) {
    ShaderInfo i = {};
    i.attributes_read = attributes;
    return i;
  }
  static ShaderInfo bank_info(u32 banks, u32 size = 16) {
    ShaderInfo i = {};
    i.used_cbufs = banks;
    for (u32 b = 0; b < 18; b++)
      if (banks & (1u << b)) i.used_sizes[b] = size;
    return i;
  }
  void programs(const char* fs = bank_fs, const ShaderInfo& fs_info = bank_info(2), u32 attributes = 1) {
    ASSERT_FALSE(testshader::add(vs_at, 0, position_vs, vertex_info(attributes))->failed);
    ASSERT_FALSE(testshader::add(fs_at, 4, fs, fs_info)->failed);
  }

  // Stream s: floats or bytes at `address`, `bytes` long.
  void stream(u32 s, u64 address, u32 stride, u32 bytes) {
    regs()[0x700 + 4 * s] = stride | 1u << 12;
    regs()[0x701 + 4 * s] = static_cast<u32>(address >> 32);
    regs()[0x702 + 4 * s] = static_cast<u32>(address);
    const u64 end = address + bytes - 1;
    regs()[0x7C0 + 2 * s] = static_cast<u32>(end >> 32);
    regs()[0x7C1 + 2 * s] = static_cast<u32>(end);
  }
  void positions(std::initializer_list<float> xy) {
    std::copy(xy.begin(), xy.end(), reinterpret_cast<float*>(flatmem::host(vertices)));
    stream(0, vertices, 8, static_cast<u32>(xy.size() * 4));
    regs()[0x458] = float2;
  }
  // Bank `b` of stage 4 at `address` with `size` bytes, through the bind method.
  void bind_bank(u32 stage, u32 b, u64 address, u32 size) {
    regs()[0x8E0] = size;
    regs()[0x8E1] = static_cast<u32>(address >> 32);
    regs()[0x8E2] = static_cast<u32>(address);
    gpu_constbuf_bind(channel.get(), stage, 1 | b << 4);
  }
  void bank_colour(u64 address, float r, float g, float b, float a) {
    const float c[4] = {r, g, b, a};
    std::memcpy(flatmem::host(address), c, 16);
  }
  void indices16(std::initializer_list<u16> list) {
    std::copy(list.begin(), list.end(), reinterpret_cast<u16*>(flatmem::host(indices)));
    regs()[0x5F2] = static_cast<u32>(indices >> 32);
    regs()[0x5F3] = static_cast<u32>(indices);
    regs()[0x5F6] = 1;
  }
  void draw(u32 topology, u32 first, u32 count, i32 indexed = 0, u32 instances = 1, i32 base_vertex = 0,
            u32 base_instance = 0) {
    gpu_draw(channel.get(), indexed, topology, first, count, base_vertex, base_instance, instances);
  }
  // RGBA8 pixel at column x, row y (bottom first) of target 0.
  u32 pixel(u32 x, u32 y) { return pixels(gpu_draw_targets.colour[0])[y * 64 + x]; }
  static void expect_colour(u32 p, u32 r, u32 g, u32 b, u32 a, const char* what) {
    EXPECT_NEAR(static_cast<int>(p & 0xFF), static_cast<int>(r), 2) << what;
    EXPECT_NEAR(static_cast<int>(p >> 8 & 0xFF), static_cast<int>(g), 2) << what;
    EXPECT_NEAR(static_cast<int>(p >> 16 & 0xFF), static_cast<int>(b), 2) << what;
    EXPECT_NEAR(static_cast<int>(p >> 24), static_cast<int>(a), 2) << what;
  }
  void clear_black() {
    clear_colour(0, 0, 0, 0);
    gpu_clear(channel.get(), 0x3C);
  }
};

TEST_F(DrawPath, ATriangleColouredByItsBank) {
  programs();
  bind_bank(4, 1, bank, 256);
  bank_colour(bank, 0.0f, 1.0f, 0.0f, 1.0f);
  clear_black();
  // The lower-left half of the target.
  positions({-1, -1, 1, -1, -1, 1});
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.drawn, 1u);
  EXPECT_EQ(gpu_draw_count(), 1u);
  expect_colour(pixel(8, 4), 0, 255, 0, 255, "inside");
  expect_colour(pixel(60, 28), 0, 0, 0, 0, "outside");
}

TEST_F(DrawPath, LinkedPairsDrawTheSame) {
  programs();
  bind_bank(4, 1, bank, 256);
  bank_colour(bank, 1.0f, 1.0f, 0.0f, 1.0f);
  clear_black();
  positions({-1, -1, 1, -1, -1, 1});
  shaders_separable.on = 0;
  draw(4, 0, 3);
  shaders_separable.on = 1;
  EXPECT_EQ(renderer_counters.drawn, 1u);
  expect_colour(pixel(8, 4), 255, 255, 0, 255, "inside");
  expect_colour(pixel(60, 28), 0, 0, 0, 0, "outside");
}

TEST_F(DrawPath, AnIndexedU16QuadFillsTheTarget) {
  programs();
  bind_bank(4, 1, bank, 256);
  bank_colour(bank, 1.0f, 0.0f, 1.0f, 1.0f);
  clear_black();
  positions({-1, -1, 1, -1, 1, 1, -1, 1});
  indices16({9, 9, 0, 1, 2, 3});
  draw(7, 2, 4, 1);
  const std::vector<u32> all = pixels(gpu_draw_targets.colour[0]);
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xFFFF00FFu), 64 * 32);
}

TEST_F(DrawPath, BaseVertexBaseInstanceAndDivisorZero) {
  programs(attribute_fs, {}, 3);
  clear_black();
  // Two quads' worth of positions; base vertex 4 draws the right half.
  positions({-1, -1, 1, -1, 1, 1, -1, 1, 0, -1, 1, -1, 1, 1, 0, 1});
  indices16({0, 1, 2, 0, 2, 3});
  // Colours per instance from stream 1: divisor 0 advances once per instance.
  const u32 colours[3] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
  std::memcpy(flatmem::host(vertices + 0x1000), colours, sizeof colours);
  stream(1, vertices + 0x1000, 4, sizeof colours);
  regs()[0x459] = 1 | unorm8x4;
  regs()[0x621] = 1;
  regs()[0x707] = 0;
  draw(4, 0, 6, 1, 1, 4, 2);
  expect_colour(pixel(48, 16), 0, 0, 255, 255, "base instance 2 reads the third colour");
  expect_colour(pixel(16, 16), 0, 0, 0, 0, "base vertex 4 skips the full quad");
  EXPECT_EQ(gpu_vertex_attribs.record[1].divisor, 1u);
}

TEST_F(DrawPath, AConstantAttributeReadsZeroZeroZeroOneAndBgraSwaps) {
  programs(attribute_fs, {}, 3);
  clear_black();
  positions({-1, -1, 3, -1, -1, 3});
  regs()[0x459] = 1 | 1u << 6 | unorm8x4;  // constant
  draw(4, 0, 3);
  expect_colour(pixel(10, 10), 0, 0, 0, 255, "constant");
  // Bytes FF 00 00 FF: blue, green, red, alpha in BGRA order.
  const u32 bgra[3] = {0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
  std::memcpy(flatmem::host(vertices + 0x1000), bgra, sizeof bgra);
  stream(1, vertices + 0x1000, 4, sizeof bgra);
  regs()[0x459] = 1 | unorm8x4 | 1u << 31;
  draw(4, 0, 3);
  expect_colour(pixel(10, 10), 0, 0, 255, 255, "the first byte is blue");
}

TEST_F(DrawPath, SkipsInOrder) {
  LogCapture log;
  // No vertex program.
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.skipped_no_shader, 1u);
  // A failed vertex program counts and issues nothing.
  testshader::add(vs_at, 0, "#version 440 core\nvoid main(){ nonsense; }\n");
  testshader::add(fs_at, 4, bank_fs, bank_info(2));
  glrec::install();
  draw(4, 0, 3);
  glrec::restore();
  EXPECT_EQ(renderer_counters.skipped_failed_shader, 1u);
  EXPECT_EQ(glrec::count("glDrawArrays") + glrec::count("glDrawElements"), 0);
  // Count 0 is counted and nothing else.
  programs();
  renderer_counters = {};
  draw(4, 0, 0);
  EXPECT_EQ(gpu_draw_count(), 1u);
  EXPECT_EQ(renderer_counters.drawn, 0u);
  // No target.
  target_control(0);
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.skipped_no_target, 1u);
  // Render enable off: not even counted; logged for the first four.
  target_control(1);
  regs()[0x651] = 2;
  for (int i = 0; i < 6; i++) draw(4, 0, 3);
  EXPECT_EQ(gpu_draw_count(), 2u);
  const std::string text = log.text();
  const std::string line = "gpu: draw skipped by render enable (modes 1/1, override 2)\n";
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  EXPECT_EQ(n, 4u) << text;
}

// Every drawn draw tells the diagnostics its programs, and the writers of its
// targets while `diag` is on.
TEST_F(DrawPath, DrawnDrawsReachTheDiagnosticsHooks) {
  programs();
  bind_bank(4, 1, bank, 256);
  positions({-1, -1, 1, -1, -1, 1});
  static std::vector<std::string> seen;
  seen.clear();
  gpu_draw_set_diag_hooks({.pass_begin = [](Surface* t, u64 key) { seen.push_back(t && !key ? "pass rt" : "pass"); },
                           .pass_note_program = [](u64, u64) { seen.push_back("programs"); },
                           .prof_pass_begin = [](Surface*) { seen.push_back("profile pass"); },
                           .prof_compute_begin = nullptr,
                           .prof_compute_end = nullptr,
                           .prof_compute_open = nullptr,
                           .prof_compute_buffer_mb = nullptr,
                           .rt_writers = [](GpuChannel*, const ShaderEntry* fs, u64) {
                             seen.push_back(fs->key == testshader::find(fs_at)->key ? "writers" : "writers?");
                           }});
  const i32 saved_diag = settings.diag;
  settings.diag = 0;
  draw(4, 0, 3);
  settings.diag = 1;
  draw(4, 0, 3);
  settings.diag = saved_diag;
  target_control(0);
  draw(4, 0, 3);  // a new framebuffer without targets, then skipped: no programs told
  gpu_draw_set_diag_hooks({});
  const std::vector<std::string> expected = {"pass rt",  "profile pass", "programs",    "programs",
                                             "writers", "pass",         "profile pass"};
  EXPECT_EQ(seen, expected);
}

// Programs still compiling skip draws into large targets; a settled entry
// without a program is counted apart.
TEST_F(DrawPath, CompilingAndProgramlessEntriesSkip) {
  programs();
  colour_target(0, flatmem::flat_va, 256, 256, fmt_rgba8);  // no wait for programs
  positions({-1, -1, 3, -1, -1, 3});
  ShaderEntry* fs = testshader::find(fs_at);
  fs->state = 1;  // on a compiler thread, its job still waiting
  fs->job = shaders_job_new();
  ASSERT_NE(fs->job, nullptr);
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.waiting_for_shader, 1u);
  shaders_job_free(fs->job);
  fs->job = nullptr;
  fs->state = 2;
  const u32 program = fs->program;
  fs->program = 0;
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.skipped_no_program, 1u);
  fs->program = program;
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.drawn, 1u);
}

// Draws into a small target wait for programs still compiling: polls 0.5 ms
// apart for at most 3 s of the draw's clock, then the skip; one that comes
// ready meanwhile is drawn. Large targets skip at once.
TEST_F(DrawPath, SmallTargetsWaitThreeSecondsInHalfMillisecondPolls) {
  static u64 now = 0;
  static u32 polls = 0, ready_after = 0;
  static ShaderEntry* compiling = nullptr;
  gpu_draw_set_clock({.now_ns = [] { return now; },
                      .sleep_ns =
                          [](i64 ns) {
                            EXPECT_EQ(ns, 500'000);
                            now += static_cast<u64>(ns);
                            if (++polls == ready_after) compiling->state = 2;
                          }});
  programs();
  positions({-1, -1, 3, -1, -1, 3});
  compiling = testshader::find(fs_at);
  ASSERT_NE(compiling, nullptr);
  compiling->job = shaders_job_new();
  ASSERT_NE(compiling->job, nullptr);
  struct Case {
    u32 width, height, ready_after, polls;
    bool drawn;
  };
  for (const Case c : {Case{64, 32, 0, 6000, false}, Case{64, 32, 10, 10, true}, Case{128, 128, 1, 1, true},
                       Case{256, 256, 0, 0, false}, Case{129, 16, 0, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    colour_target(0, flatmem::flat_va, c.width, c.height, fmt_rgba8);
    compiling->state = 1;
    polls = 0;
    ready_after = c.ready_after;
    const u64 drawn = renderer_counters.drawn, waited = renderer_counters.waiting_for_shader;
    draw(4, 0, 3);
    EXPECT_EQ(polls, c.polls);
    EXPECT_EQ(renderer_counters.drawn - drawn, c.drawn ? 1u : 0u);
    EXPECT_EQ(renderer_counters.waiting_for_shader - waited, c.drawn ? 0u : 1u);
  }
  compiling->state = 2;
  shaders_job_free(compiling->job);
  compiling->job = nullptr;
  gpu_draw_set_clock({});
}

TEST_F(DrawPath, UnsupportedStagesAreLoggedOnceAndDroppedFromTheDraw) {
  programs();
  bind_bank(4, 1, bank, 256);
  bank_colour(bank, 1, 1, 1, 1);
  LogCapture log;
  regs()[0x820] = 1;
  regs()[0x841] = 0x5000;
  positions({-1, -1, 3, -1, -1, 3});
  draw(4, 0, 3);
  draw(4, 0, 3);
  const std::string text = log.text();
  const std::string line = "gpu: draw uses unsupported stages: TessCtrl (gs at 5000, rt0 64x32 layers 1 3d 0) - drawn without them\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("unsupported"), text.rfind("unsupported"));
  EXPECT_EQ(renderer_counters.drawn, 2u);
  expect_colour(pixel(5, 5), 255, 255, 255, 255, "drawn");
}

TEST_F(DrawPath, ADisabledFragmentStageDrawsWithTheEmptyProgram) {
  programs();
  regs()[0x850] = 0;
  positions({-1, -1, 3, -1, -1, 3});
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.drawn, 1u);
}

// Seventeen banks in one fragment program: the two past llvmpipe's 15
// uniform blocks are read as storage buffers at the demoted bindings, with
// the ring and with a buffer per bank.
TEST_F(DrawPath, SeventeenBanksWithTheTopTwoDemoted) {
  std::string fs = "#version 440 core\n";
  for (int i = 0; i < 15; i++)
    fs += "layout(std140, binding=" + std::to_string(18 + i) + ") uniform S4_CB" + std::to_string(i) +
          " { vec4 d[4096]; } cb" + std::to_string(i) + ";\n";
  for (int k = 0; k < 2; k++)
    fs += "layout(std430, binding=" + std::to_string(shaders_demoted_binding(1, k)) + ") readonly buffer S4_D" +
          std::to_string(15 + k) + " { vec4 d[]; } cb" + std::to_string(15 + k) + ";\n";
  fs += "layout(location=0) out vec4 frag_color0;\nvoid main(){ float low = 0.0;\n";
  for (int i = 0; i < 14; i++) fs += "  low += cb" + std::to_string(i) + ".d[0].x;\n";
  fs += "  frag_color0 = vec4(cb16.d[0].x, cb15.d[0].x, cb14.d[0].x, low / (105.0 / 17.0)); }\n";
  ShaderInfo info = bank_info(0x1FFFF);
  info.demoted_cbufs = 1u << 15 | 1u << 16;
  for (const bool ring : {true, false}) {
    gpu_constbuf_reset_for_test();
    if (!ring) setenv("ABL_NO_UBO_RING", "1", 1);
    programs(fs.c_str(), info);
    for (u32 i = 0; i < 17; i++) {
      bind_bank(4, i, bank + 0x100 * i, 256);
      bank_colour(bank + 0x100 * i, static_cast<float>(i + 1) / 17.0f, 0, 0, 0);
    }
    clear_black();
    positions({-1, -1, 3, -1, -1, 3});
    draw(4, 0, 3);
    EXPECT_EQ(renderer_counters.drawn, ring ? 1u : 2u);
    expect_colour(pixel(10, 10), 255, 240, 225, 255, ring ? "ring" : "per bank");
    unsetenv("ABL_NO_UBO_RING");
  }
}

// Within a submit an unchanged bank is uploaded once; a GPU write between the
// draws, or another submit, uploads it again.
TEST_F(DrawPath, BanksAreReusedWithinASubmit) {
  for (const bool ring : {true, false}) {
    gpu_constbuf_reset_for_test();
    if (!ring) setenv("ABL_NO_UBO_RING", "1", 1);
    if (ring && !gpu_constbuf_ring_on()) GTEST_SKIP() << "no ring";
    // The per-bank path is taken by switching the ring off for the test.
    programs();
    bind_bank(4, 1, bank, 256);
    bank_colour(bank, 1, 0, 0, 1);
    positions({-1, -1, 3, -1, -1, 3});
    renderer_counters = {};
    draw(4, 0, 3);
    draw(4, 0, 3);
    EXPECT_EQ(renderer_counters.constants_reused, 1u) << ring;
    EXPECT_EQ(renderer_counters.constant_bytes_copied, 16u) << ring;
    bank_colour(bank, 0, 0, 1, 1);
    gpu_mark_written(bank, 16);
    draw(4, 0, 3);
    EXPECT_EQ(renderer_counters.constant_bytes_copied, 32u) << ring;
    expect_colour(pixel(5, 5), 0, 0, 255, 255, "the new colour");
    submit_number++;
    draw(4, 0, 3);
    EXPECT_EQ(renderer_counters.constant_bytes_copied, 48u) << ring;
    unsetenv("ABL_NO_UBO_RING");
  }
}

TEST_F(DrawPath, UnchangedBindingsAndAttributesCostNoCall) {
  programs(attribute_fs, {}, 3);
  positions({-1, -1, 3, -1, -1, 3});
  // Two attributes on one stream share one buffer.
  regs()[0x459] = 0 | (8u << 7) | float2;
  draw(4, 0, 3);
  EXPECT_EQ(gpu_vertex_attribs.record[0].buffer, gpu_vertex_attribs.record[1].buffer);
  glrec::install();
  draw(4, 0, 3);
  glrec::restore();
  EXPECT_EQ(glrec::count("glVertexAttribPointer"), 0);
  EXPECT_EQ(glrec::count("glUseProgramStages"), 0);
  EXPECT_EQ(glrec::count("glProgramUniform4fv"), 0);
  EXPECT_EQ(glrec::count("glDrawArraysInstancedBaseInstance"), 1);
  // The eviction's flag specifies every attribute again.
  gpu_vertex_attribs.reset = 1;
  glrec::install();
  draw(4, 0, 3);
  glrec::restore();
  EXPECT_EQ(glrec::count("glVertexAttribPointer"), 2);
}

// Two attributes reading one stream: one cache entry, uploaded once, bound
// to both.
TEST_F(DrawPath, TwoAttributesOnOneStreamShareOneCacheBuffer) {
  programs(attribute_fs, {}, 3);
  positions({-1, -1, 3, -1, -1, 3});
  regs()[0x459] = 0 | (8u << 7) | float2;
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.buffer_count, 1u);
  EXPECT_EQ(renderer_counters.uploaded_bytes, 24u);
  const auto get_attrib = reinterpret_cast<PFNGLGETVERTEXATTRIBIVPROC>(testgl::proc("glGetVertexAttribiv"));
  ASSERT_NE(get_attrib, nullptr);
  GLint first = -1, second = -2;
  get_attrib(0, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &first);
  get_attrib(1, GL_VERTEX_ATTRIB_ARRAY_BUFFER_BINDING, &second);
  EXPECT_NE(first, 0);
  EXPECT_EQ(first, second);
}

TEST_F(DrawPath, HostileCountsAreDroppedWithoutLargeAllocations) {
  programs();
  positions({-1, -1, 3, -1, -1, 3});
  indices16({0, 1, 2});
  glrec::install();
  draw(4, 0, 0xFFFFFFFF);
  draw(4, 0, 0xFFFFFFFF, 1);
  draw(7, 0xFFFFFFF0, 0x40, 1);    // first + count past the cap
  draw(7, 0, 0xFFFFFFFF, 1);
  draw(7, 0, 0xFFFFFFFC);
  glrec::restore();
  EXPECT_EQ(glrec::count("glDrawArrays") + glrec::count("glDrawElements"), 0);
  // A stride above the driver's limit disables the attribute.
  regs()[0x700] = 4095 | 1u << 12;
  draw(4, 0, 3);
  EXPECT_FALSE(gpu_vertex_attribs.enabled & 1);
}

TEST_F(DrawPath, TheRingWrapsToOffsetZeroAndWaitsOnQuarterZero) {
  if (!gpu_constbuf_ring_on()) GTEST_SKIP() << "no ring";
  static std::vector<std::string> events;
  static int fence_number = 0;
  events.clear();
  const ConstRingApi saved = gpu_ring_api;
  gpu_ring_api.fence_sync = [](u32, u32) -> void* {
    events.push_back("fence");
    return reinterpret_cast<void*>(static_cast<uintptr_t>(++fence_number));
  };
  gpu_ring_api.client_wait_sync = [](void* f, u32, u64 timeout) -> u32 {
    events.push_back("wait " + std::to_string(reinterpret_cast<uintptr_t>(f)) + " " + std::to_string(timeout));
    return timeout ? GL_CONDITION_SATISFIED : GL_TIMEOUT_EXPIRED;
  };
  gpu_ring_api.delete_sync = [](void*) {};
  renderer_counters = {};
  const u32 quarter = cb_ring_size / 4;
  // Through the four quarters: fences 1-3 as quarters 0-2 are left.
  EXPECT_EQ(gpu_constbuf_ring_alloc(cb_ring_size - 256), 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"fence", "fence", "fence"}));
  events.clear();
  // 512 bytes do not fit: offset 0, quarter 3 fenced, quarter 0's fence waited.
  EXPECT_EQ(gpu_constbuf_ring_alloc(512), 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"fence", "wait 1 0", "wait 1 2000000000"}));
  EXPECT_EQ(renderer_counters.constant_ring_waits, 1u);
  EXPECT_EQ(gpu_constbuf_ring_alloc(100), 512u) << "rounded to the alignment";
  (void)quarter;
  gpu_ring_api = saved;
  gpu_constbuf_reset_for_test();
}

TEST_F(DrawPath, ChannelTablesShareFromTheSeventeenthAndSharedModeCrossTalks) {
  std::vector<std::unique_ptr<GpuChannel>> others;
  for (u32 k = 0; k < 17; k++) {
    others.emplace_back(new GpuChannel());
    std::memset(others.back().get(), 0, sizeof(GpuChannel));
    others.back()->key = 100 + k;
    others.back()->maxwell3d[0x8E0] = 16;
    others.back()->maxwell3d[0x8E2] = 0x1000 * (k + 1);
    gpu_constbuf_bind(others.back().get(), 4, 1 | 1u << 4);
  }
  EXPECT_EQ(gpu_cb_channel_table(others[16].get()), gpu_cb_channel_table(others[15].get()));
  EXPECT_NE(gpu_cb_channel_table(others[14].get()), gpu_cb_channel_table(others[15].get()));
  EXPECT_EQ(gpu_cb_channel_table(others[15].get())->address[4][1], 0x11000u) << "the 17th wrote the shared table";
  EXPECT_EQ(gpu_cb_bindings.owner, 100) << "the first binder owns the active table";
  LogCapture log;
  gpu_cb_select_channel(others[3].get());
  gpu_cb_select_channel(others[4].get());
  EXPECT_EQ(gpu_cb_bindings.active.address[4][1], 0x5000u);
  const std::string text = log.text();
  EXPECT_NE(text.find("gpu: several channels draw with 3D state; constant buffer bindings are kept per channel\n"),
            std::string::npos);
  EXPECT_EQ(text.find("several"), text.rfind("several"));

  // Shared: a bind on B changes what A reads next.
  gpu_constbuf_reset_for_test();
  setenv("ABL_SHARED_CB", "1", 1);
  gpu_constbuf_bind(others[0].get(), 4, 1 | 1u << 4);
  gpu_constbuf_bind(others[1].get(), 4, 1 | 1u << 4);
  u64 address = 0;
  u32 size = 0;
  ASSERT_EQ(gpu_cb_active_binding(4, 1, &address, &size), 1);
  EXPECT_EQ(address, 0x2000u);
  unsetenv("ABL_SHARED_CB");
  gpu_constbuf_reset_for_test();
  EXPECT_EQ(gpu_cb_active_binding(4, 1, &address, &size), 0);
}

// A fragment program storing to global buffer 0 through abl_wmark: only the
// marked words reach guest memory, so a word the CPU changed meanwhile stays.
TEST_F(DrawPath, StorageWritesLandOnlyTheMarkedWords) {
  const char* fs =
      "#version 440 core\nlayout(std430, binding=8) buffer G0 { uint d[]; } g0;\n"
      "layout(std430, binding=9) buffer ABL_WM { uint d[]; } abl_wm;\n"
      "void abl_wmark(uint b, uint w){ if(w < abl_wm.d[16u+b]) atomicOr(abl_wm.d[abl_wm.d[b] + (w>>5u)], 1u << (w&31u)); }\n"
      "layout(location=0) out vec4 frag_color0;\n"
      "void main(){ g0.d[2] = 0xABCDu; abl_wmark(0u, 2u); g0.d[40] = 0x1234u; abl_wmark(0u, 40u); "
      "frag_color0 = vec4(1.0); }\n";
  ShaderInfo info = {};
  info.used_cbufs = 0;
  info.global_memory_used = 1;
  info.gbuf_count = 1;
  info.gbuf_written = 1;
  info.gbuf_offsets[0] = 0x40;
  programs(fs, info);
  // Bank 0 of the fragment stage holds the descriptor: 64 words at `storage`.
  bind_bank(4, 0, bank, 256);
  const u32 descriptor[3] = {static_cast<u32>(storage), static_cast<u32>(storage >> 32), 256};
  std::memcpy(flatmem::host(bank + 0x40), descriptor, sizeof descriptor);
  u32* words = reinterpret_cast<u32*>(flatmem::host(storage));
  for (u32 i = 0; i < 64; i++) words[i] = 0x100 + i;
  positions({-1, -1, 3, -1, -1, 3});
  draw(4, 0, 3);
  gpu_compute_readback_sync();  // the submit's end brings the output back
  EXPECT_EQ(words[2], 0xABCDu);
  EXPECT_EQ(words[40], 0x1234u);
  EXPECT_EQ(words[3], 0x103u);
  EXPECT_EQ(gpu_writeback_count(), 0u) << "the list is emptied";
  // Again step by step, the guest writing words between upload and write-back.
  words[2] = 0;
  gpu_storage_reset_writeback();
  gpu_bind_storage_buffers(4, testshader::find(fs_at));
  ASSERT_EQ(gpu_writeback_count(), 1u);
  words[7] = 0x777;
  words[2] = 0x555;
  ASSERT_EQ(gpu_draw_call(regs(), 0, 4, 0, 3, 0, 0, 1), 1);
  gpu_draw_writeback();
  gpu_compute_readback_sync();
  EXPECT_EQ(words[7], 0x777u) << "unmarked: the guest's write survives";
  EXPECT_EQ(words[2], 0xABCDu);
}

// Nine global buffers: eight are bound, the mask is off and whole buffers
// come back.
TEST_F(DrawPath, NineBuffersBindEightAndWriteBackWhole) {
  std::string fs = "#version 440 core\n";
  for (int i = 0; i < 8; i++)
    fs += "layout(std430, binding=" + std::to_string(8 + i) + ") buffer G" + std::to_string(i) + " { uint d[]; } g" +
          std::to_string(i) + ";\n";
  fs += "layout(location=0) out vec4 frag_color0;\nvoid main(){ g0.d[1] = 11u; g7.d[1] = 77u; frag_color0 = vec4(1.0); }\n";
  ShaderInfo info = {};
  info.global_memory_used = 1;
  info.gbuf_count = 9;
  info.gbuf_written = 0x1FF;
  for (u32 i = 0; i < 9; i++) info.gbuf_offsets[i] = 0x40 + 12 * i;
  programs(fs.c_str(), info);
  bind_bank(4, 0, bank, 256);
  for (u32 i = 0; i < 9; i++) {
    const u64 at = storage + 0x100 * i;
    const u32 d[3] = {static_cast<u32>(at), static_cast<u32>(at >> 32), 16};
    std::memcpy(flatmem::host(bank + 0x40 + 12 * i), d, sizeof d);
    for (u32 w = 0; w < 4; w++) reinterpret_cast<u32*>(flatmem::host(at))[w] = 0xC0 + w;
  }
  positions({-1, -1, 3, -1, -1, 3});
  gpu_storage_reset_writeback();
  gpu_bind_storage_buffers(4, testshader::find(fs_at));
  EXPECT_EQ(gpu_writeback_count(), 8u);
  gpu_storage_reset_writeback();
  draw(4, 0, 3);
  gpu_compute_readback_sync();
  const u32* b0 = reinterpret_cast<u32*>(flatmem::host(storage));
  const u32* b7 = reinterpret_cast<u32*>(flatmem::host(storage + 0x700));
  const u32* b8 = reinterpret_cast<u32*>(flatmem::host(storage + 0x800));
  EXPECT_EQ(b0[1], 11u);
  EXPECT_EQ(b7[1], 77u);
  EXPECT_EQ(b0[2], 0xC2u) << "written back whole, with the uploaded words";
  EXPECT_EQ(b8[1], 0xC1u) << "the ninth is not bound";
}

// With `shadows` at 0 a depth-only draw of another size than the last colour
// target is a shadow pass: not drawn, its depth cleared to the far value once
// per presented frame.
TEST_F(DrawPath, ShadowPassesClearTheirDepthOncePerPresentedFrame) {
  static u32 presents = 0;
  DrawFrameHooks hooks = {};
  hooks.present_count = [] { return presents; };
  gpu_draw_set_frame_hooks(hooks);
  const i32 saved = settings.shadows;
  settings.shadows = 0;
  programs();
  bind_bank(4, 1, bank, 256);
  positions({-1, -1, 3, -1, -1, 3});
  draw(4, 0, 3);  // remembers the 64 x 32 colour target
  target_control(0);
  depth_target(flatmem::flat_va + 0x400000, 32, 32, fmt_d32f);
  regs()[0x4B3] = 1;
  regs()[0x4C3] = 2;  // less: far is 1
  const auto depth_at = [] {
    std::vector<float> d(32 * 32);
    gl_api.glBindTexture(GL_TEXTURE_2D, gpu_draw_targets.depth->gl_texture);
    gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, d.data());
    return d[5 * 32 + 5];
  };
  set_float(0x364, 0.25f);
  gpu_clear(channel.get(), 0x01);
  ASSERT_FLOAT_EQ(depth_at(), 0.25f);
  const u32 drawn = static_cast<u32>(renderer_counters.drawn);
  draw(4, 0, 3);
  EXPECT_FLOAT_EQ(depth_at(), 1.0f) << "cleared to far";
  EXPECT_EQ(renderer_counters.drawn, drawn) << "not drawn";
  gpu_clear(channel.get(), 0x01);
  draw(4, 0, 3);
  EXPECT_FLOAT_EQ(depth_at(), 0.25f) << "once per presented frame";
  presents++;
  draw(4, 0, 3);
  EXPECT_FLOAT_EQ(depth_at(), 1.0f) << "the next frame clears again";
  // As large as the colour target: drawn.
  depth_target(flatmem::flat_va + 0x500000, 64, 32, fmt_d32f);
  draw(4, 0, 3);
  EXPECT_EQ(renderer_counters.drawn, drawn + 1u);
  settings.shadows = saved;
  gpu_draw_set_frame_hooks({});
}

// A driver without a vertex-stage layer: a layer-writing program over a
// six-layer target is drawn six times, each draw into its own layer with the
// layer in abl_vp.z (here its red), and pairs do the same.
TEST_F(DrawPath, WithoutAVertexLayerALayeredTargetIsDrawnLayerByLayer) {
  const char* layer_vs =
      "#version 440 core\nlayout(location=0) in vec4 in_attr0;\nlayout(location=0) out vec4 v_colour;\n"
      "uniform vec4 abl_vp;\nvoid main(){ gl_Position = in_attr0; v_colour = vec4(abl_vp.z / 5.0, 0, 1, 1); }\n";
  ShaderInfo layer_info = vertex_info();
  layer_info.layer_written = 1;
  ASSERT_FALSE(testshader::add(vs_at, 0, layer_vs, layer_info)->failed);
  ASSERT_FALSE(testshader::add(fs_at, 4, attribute_fs, {})->failed);
  const i32 saved_mode = gpu_shader_options.target.layer_mode;
  gpu_shader_options.target.layer_mode = 0;
  regs()[0x206] = 6;
  positions({-1, -1, 3, -1, -1, 3});
  const auto clear_tex = reinterpret_cast<PFNGLCLEARTEXIMAGEPROC>(testgl::proc("glClearTexImage"));
  ASSERT_NE(clear_tex, nullptr);
  for (const bool separable : {true, false}) {
    SCOPED_TRACE(separable ? "separable" : "pairs");
    shaders_separable.on = separable;
    LogCapture log;
    glrec::install();
    draw(4, 0, 3);
    glrec::restore();
    EXPECT_EQ(glrec::count("glDrawArraysInstancedBaseInstance"), 6);
    EXPECT_EQ(glrec::count("glFramebufferTextureLayer"), 6);
    ASSERT_NE(gpu_draw_targets.colour[0], nullptr);
    const Surface* view = gpu_draw_targets.colour[0]->layered_view;
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->depth, 6u);
    std::vector<u32> layers(64 * 32 * 6);
    gl_api.glBindTexture(GL_TEXTURE_2D_ARRAY, view->gl_texture);
    gl_api.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl_api.glGetTexImage(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA, GL_UNSIGNED_BYTE, layers.data());
    for (u32 l = 0; l < 6; l++)
      expect_colour(layers[l * 64 * 32 + 4 * 64 + 8], (l * 255 + 2) / 5, 0, 255, 255, "layer");
    if (separable) {
      // The next draw finds the layered attachment gone and binds it again.
      glrec::install();
      draw(4, 0, 3);
      glrec::restore();
      EXPECT_EQ(glrec::count("glFramebufferTexture("), 1);
      EXPECT_EQ(
          occurrences(log.text(), "gpu: layered draw without VS layer support: drawn layer by layer (6 layers)\n"), 1)
          << log.text();
    }
    clear_tex(view->gl_texture, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  }
  shaders_separable.on = 1;
  // With the layer from the vertex stage the draw is made once.
  gpu_shader_options.target.layer_mode = 1;
  glrec::install();
  draw(4, 0, 3);
  glrec::restore();
  EXPECT_EQ(glrec::count("glDrawArraysInstancedBaseInstance"), 1);
  gpu_shader_options.target.layer_mode = saved_mode;
}

}  // namespace
