// Render targets and fixed-function state: the memos seen through the
// recording GlApi, the register rules as tables, and blending and the depth
// test drawn on llvmpipe.
#include <cmath>
#include <string>

#include "core/recompiled_code.h"
#include "draw_fixture.h"
#include "renderer/cache/gl_shared.h"
#include "shaders/translate.h"

namespace {

// Sets registers, runs gpu_rt_setup and gpu_state_apply, and checks the GL calls recorded, the
// bound surfaces or the pixels drawn. Setup comes before state because the state depends on the
// bound targets: the depth test stays off without a depth target. Both steps remember what they
// last sent, so a test that expects a full set of calls must start from an invalidated memo or
// changed state. The first two tests need no channel and check register rules as plain functions.
TEST(TargetRules, EnumMaps) {
  struct Case {
    // A function pointer lets the seven maps share one table.
    u32 (*map)(u32);
    u32 code, gl;
  };
  // The maps take small hardware codes as well as GL enumerants, which pass through unchanged.
  // Blend factors also accept an enumerant with 0x4000 added: 0x4302 gives GL_SRC_ALPHA, 0x0302.
  // Unknown codes take a default, for example GL_ALWAYS for comparisons and GL_ONE for blend
  // factors.
  const Case cases[] = {
      {gpu_compare_func, 1, GL_NEVER},          {gpu_compare_func, 8, GL_ALWAYS},
      {gpu_compare_func, 4, GL_LEQUAL},         {gpu_compare_func, GL_GREATER, GL_GREATER},
      {gpu_compare_func, 0, GL_ALWAYS},         {gpu_compare_func, 9, GL_ALWAYS},
      {gpu_stencil_op_to_gl, 0, GL_ZERO},       {gpu_stencil_op_to_gl, 1, GL_KEEP},
      {gpu_stencil_op_to_gl, 3, GL_REPLACE},    {gpu_stencil_op_to_gl, 7, GL_INCR_WRAP},
      {gpu_stencil_op_to_gl, 8, GL_DECR_WRAP},  {gpu_stencil_op_to_gl, GL_INVERT, GL_INVERT},
      {gpu_blend_equation_to_gl, 1, GL_FUNC_ADD}, {gpu_blend_equation_to_gl, 3, GL_FUNC_REVERSE_SUBTRACT},
      {gpu_blend_equation_to_gl, 5, GL_MAX},    {gpu_blend_equation_to_gl, 0x8007, 0x8007},
      {gpu_blend_equation_to_gl, 9, GL_FUNC_ADD}, {gpu_blend_factor_to_gl, 1, GL_ZERO},
      {gpu_blend_factor_to_gl, 6, GL_ONE_MINUS_SRC_ALPHA}, {gpu_blend_factor_to_gl, 11, GL_SRC_ALPHA_SATURATE},
      {gpu_blend_factor_to_gl, 12, GL_ONE},     {gpu_blend_factor_to_gl, 14, GL_CONSTANT_COLOR},
      {gpu_blend_factor_to_gl, 19, GL_ONE_MINUS_SRC1_ALPHA}, {gpu_blend_factor_to_gl, 0x4302, GL_SRC_ALPHA},
      {gpu_blend_factor_to_gl, 20, GL_ONE},     {gpu_cull_face_to_gl, GL_FRONT, GL_FRONT},
      {gpu_cull_face_to_gl, 1, GL_BACK},        {gpu_front_face_to_gl, GL_CW, GL_CW},
      {gpu_front_face_to_gl, 0, GL_CCW},        {gpu_polygon_mode_to_gl, GL_LINE, GL_LINE},
      {gpu_polygon_mode_to_gl, 7, GL_FILL},
  };
  // The failing code is printed in hexadecimal, the form in which GL enumerants are usually
  // listed.
  for (const Case& c : cases) EXPECT_EQ(c.map(c.code), c.gl) << std::hex << c.code;
}

// Each word holds the minimum in its low half and the maximum in its high half. The flip swaps
// their roles: the new minimum is height - maximum and the new maximum is height - minimum, so 0
// to 100 in 720 becomes 620 to 720.
TEST(TargetRules, ClearRectClipFlipsInsideTheHeight) {
  EXPECT_EQ(gpu_clear_rect_clip(0 | 100 << 16, 720), 620u | 720u << 16);
  EXPECT_EQ(gpu_clear_rect_clip(50 | 900 << 16, 720), 0u | 670u << 16);  // max cut to the height
  EXPECT_EQ(gpu_clear_rect_clip(800 | 900 << 16, 720), 0u | 0u << 16);   // min cut to the max
  // Height 0 means no flip, and the range comes back as it was.
  EXPECT_EQ(gpu_clear_rect_clip(5 | 9 << 16, 0), 5u | 9u << 16);
}

class Targets : public DrawTest {
 protected:
  // One 64 x 32 RGBA8 target in slot 0, a depth-stencil target, a viewport.
  // The viewport and scissor calls of one state application at `scale`.
  std::vector<std::string> viewport_calls() {
    glrec::install();
    gpu_rt_setup(channel.get());
    gpu_state_apply(channel.get());
    // The kept calls stay in the order they were issued, and tests index them by it: 0 viewport, 1
    // depth range, 2 scissor, 3 front face.
    std::vector<std::string> out;
    for (const std::string& c : glrec::calls)
      if (c.rfind("glViewportIndexedf", 0) == 0 || c.rfind("glScissorIndexed", 0) == 0 ||
          c.rfind("glDepthRangeIndexed", 0) == 0 || c.rfind("glFrontFace", 0) == 0)
        out.push_back(c);
    glrec::restore();
    // Forgetting both memos makes the next call of this helper send every group again. Otherwise
    // unchanged groups would be left out and the fixed indices would point at the wrong call or
    // past the end.
    gpu_state_invalidate();
    gpu_fbo_memo_invalidate();
    return out;
  }
};

TEST_F(Targets, AnUnchangedStateCostsNoCall) {
  one_target();
  depth_target(flatmem::flat_va + 0x100000, 64, 32, fmt_d24s8);
  gpu_rt_setup(channel.get());
  gpu_state_apply(channel.get());
  // The first setup and apply ran before recording started, so the list holds only what the repeat
  // sends.
  glrec::install();
  gpu_rt_setup(channel.get());
  gpu_state_apply(channel.get());
  // Only the draw framebuffer is bound again (other code binds its own).
  EXPECT_EQ(glrec::without("glBindFramebuffer"), std::vector<std::string>{});
  EXPECT_EQ(renderer_counters.same_fbo, 1u);
  EXPECT_EQ(renderer_counters.same_state, 1u);

  // One blend register of target 2: only that group is sent.
  glrec::calls.clear();
  // 0x4D8 is the first of the per-target blend enables, so + 2 selects target 2.
  regs()[0x4D8 + 2] = 1;
  gpu_state_apply(channel.get());
  // Exactly the four calls checked below: a single changed register must not send the groups of
  // other targets.
  EXPECT_EQ(glrec::calls.size(), 4u);
  EXPECT_EQ(glrec::count("glColorMaski(2,"), 1);
  // Recorded arguments are decimal numbers; 3042 is GL_BLEND.
  EXPECT_EQ(glrec::count("glEnablei(3042,2)"), 1);
  EXPECT_EQ(glrec::count("glBlendEquationSeparatei(2,"), 1);
  EXPECT_EQ(glrec::count("glBlendFuncSeparatei(2,"), 1);

  // After an invalidation every group goes out again.
  glrec::calls.clear();
  gpu_state_invalidate();
  gpu_state_apply(channel.get());
  // One colour mask for each of the eight targets.
  EXPECT_EQ(glrec::count("glColorMaski("), 8);
  EXPECT_EQ(glrec::count("glViewportIndexedf("), 1);
  // 2929 is GL_DEPTH_TEST. The sum accepts either direction, as the point is that the group was
  // sent once.
  EXPECT_EQ(glrec::count("glEnable(2929)") + glrec::count("glDisable(2929)"), 1);
}

TEST_F(Targets, CountAboveEightBindsEightAndMapEntriesMayShareABlock) {
  for (u32 b = 0; b < 8; b++) colour_target(b, flatmem::flat_va + b * 0x10000, 16, 16, fmt_rgba8);
  // The low four bits are the count, here 9, which is cut to 8. Above them come three-bit block
  // numbers, first entry lowest: 0xFAC688 is 76543210 in octal.
  regs()[0x487] = 9 | 0xFAC688 << 4;  // blocks 0..7 in order
  glrec::install();
  gpu_rt_setup(channel.get());
  glrec::restore();
  EXPECT_EQ(gpu_draw_targets.colour_count, 8);
  // 36160 is GL_FRAMEBUFFER, and 36064 to 36071 are colour attachments 0 to 7, so these lines
  // check the first and last.
  EXPECT_EQ(glrec::count("glFramebufferTexture2D(36160,36064,"), 1);
  EXPECT_EQ(glrec::count("glFramebufferTexture2D(36160,36071,"), 1);
  EXPECT_EQ(glrec::count("glDrawBuffers(8,"), 1);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(gpu_draw_targets.colour[i]->gpu_address, flatmem::flat_va + i * 0x10000);

  // Both outputs now name block 3, so they must resolve to the same surface object.
  target_control(2, {3, 3});
  gpu_rt_setup(channel.get());
  EXPECT_EQ(gpu_draw_targets.colour_count, 2);
  EXPECT_EQ(gpu_draw_targets.colour[0], gpu_draw_targets.colour[1]);
  // Slots past the new count are cleared, so no surface from the eight-target setup lingers.
  EXPECT_EQ(gpu_draw_targets.colour[2], nullptr);
  // Writes are counted per attachment, not per setup: one from the first setup and two from this
  // one.
  EXPECT_EQ(gpu_draw_targets.colour[0]->write_count, 3u) << "bound twice now, once before";
}

TEST_F(Targets, LayeredTargetsBindLevelZeroAndOversizedOnesNoTarget) {
  colour_target(0, flatmem::flat_va, 32, 32, fmt_rgba8);
  regs()[0x206] = 2049;
  // One texel wider than the limit, so no surface is made for this slot.
  colour_target(1, flatmem::flat_va + 0x10000, gpu_max_texture_size + 1, 8, fmt_rgba8);
  target_control(2, {0, 1});
  glrec::install();
  gpu_rt_setup(channel.get());
  glrec::restore();
  EXPECT_EQ(glrec::count("glFramebufferTextureLayer"), 0);
  // The opening bracket keeps this from matching glFramebufferTexture2D, the call that is
  // expected.
  EXPECT_EQ(glrec::count("glFramebufferTexture("), 0);
  EXPECT_NE(gpu_draw_targets.colour[0], nullptr);
  EXPECT_EQ(gpu_draw_targets.colour[1], nullptr);
  // Two targets were requested, but the second has no surface and the count drops to 1.
  EXPECT_EQ(gpu_draw_targets.colour_count, 1);
}

TEST_F(Targets, ViewportScissorAndDepthRangeRules) {
  one_target();
  // Scale 1.5, scissor (10, 20)-(30, 40).
  gpu_render_scale_set_for_test(1.5f);
  regs()[0x380] = 1;
  // Each scissor register holds the minimum in its low half and the maximum in its high half, x
  // here and y in the next.
  regs()[0x381] = 10 | 30 << 16;
  regs()[0x382] = 20 | 40 << 16;
  std::vector<std::string> calls = viewport_calls();
  EXPECT_EQ(calls[0], "glViewportIndexedf(0,0.000000,0.000000,96.000000,48.000000)");
  // Scaled by 1.5, the corner 10, 20 becomes 15, 30, and the size 20 x 20 becomes 30 x 30. The 64
  // x 32 viewport grows to 96 x 48 in the same way.
  EXPECT_EQ(calls[2], "glScissorIndexed(0,15,30,30,30)");

  // A 720-high target with a lower-left origin: 0-100 becomes 620-720 and
  // the front face turns.
  gpu_render_scale_set_for_test(1.0f);
  // The flip uses the height of the bound target, so slot 0 gets a taller one.
  colour_target(0, flatmem::flat_va + 0x200000, 1280, 720, fmt_rgba8);
  regs()[0x381] = 0 | 100 << 16;
  regs()[0x382] = 0 | 100 << 16;
  regs()[0x647] = GL_CCW;
  calls = viewport_calls();
  EXPECT_EQ(calls[3], "glFrontFace(2305)");  // CCW kept
  // Bit 0 of 0x4EB selects the lower-left origin.
  regs()[0x4EB] = 1;
  calls = viewport_calls();
  EXPECT_EQ(calls[2], "glScissorIndexed(0,0,620,100,100)");
  // The viewport keeps its 64 x 32 size and moves to y = 720 - 32 = 688.
  EXPECT_EQ(calls[0], "glViewportIndexedf(0,0.000000,688.000000,64.000000,32.000000)");
  EXPECT_EQ(calls[3], "glFrontFace(2304)");  // CW
  setenv("ABL_NO_ORIGIN", "1", 1);
  gpu_targets_reset_for_test();
  calls = viewport_calls();
  // The origin register still asks for lower-left, so y going back to 0 comes from the switch.
  EXPECT_EQ(calls[2], "glScissorIndexed(0,0,0,100,100)");
  regs()[0x4EB] = 0;

  // |scale x| below 0.5, and a non-finite transform, take the rectangle registers.
  regs()[0x300] = 8 | 40 << 16;
  regs()[0x301] = 4 | 20 << 16;
  // NaN compares false with any number, so a test for a small scale would not catch it. The
  // non-finite values therefore need a rule of their own.
  for (float sx : {0.4f, NAN, INFINITY}) {
    set_float(0x280, sx);
    calls = viewport_calls();
    // The low halves of 0x300 and 0x301 give x and y, the high halves width and height.
    EXPECT_EQ(calls[0], "glViewportIndexedf(0,8.000000,4.000000,40.000000,20.000000)") << sx;
  }

  // Scale z 0.5, translate z 0.5, minus one to one: exactly 0..1.
  set_float(0x282, 0.5f);
  set_float(0x285, 0.5f);
  calls = viewport_calls();
  // Near is translate - scale = 0 and far is translate + scale = 1.
  EXPECT_EQ(calls[1], "glDepthRangeIndexed(0,0.000000,1.000000)");
  // Zero to one: translate z - 0 .. translate z + scale z.
  regs()[0x35F] = 1;
  calls = viewport_calls();
  EXPECT_EQ(calls[1], "glDepthRangeIndexed(0,0.500000,1.000000)");
  // The registers themselves with the switch.
  setenv("ABL_DEPTH_REGS", "1", 1);
  // 0x302 and 0x303 are near and far. The zero-to-one mode is still set and would give 0.5 to 1,
  // so 0.25 to 0.75 can only come from these registers.
  set_float(0x302, 0.25f);
  set_float(0x303, 0.75f);
  calls = viewport_calls();
  EXPECT_EQ(calls[1], "glDepthRangeIndexed(0,0.250000,0.750000)");
}

TEST_F(Targets, DepthAndStencilNeedADepthTargetAndTheBackMayFollowTheFront) {
  one_target();
  // The registers ask for depth test, depth writes and stencil test while no depth target is
  // bound. All three must still be sent as off.
  regs()[0x4B3] = 1;
  regs()[0x4BA] = 1;
  regs()[0x4E0] = 1;
  regs()[0x4E4] = 3;  // less-or-equal? 3 is GL_EQUAL
  regs()[0x4E5] = 7;
  regs()[0x4E6] = 0xFF;
  regs()[0x4E7] = 0x0F;
  glrec::install();
  gpu_rt_setup(channel.get());
  gpu_state_apply(channel.get());
  EXPECT_EQ(glrec::count("glDisable(2929)"), 1);
  EXPECT_EQ(glrec::count("glDepthMask(0)"), 1);
  // 2960 is GL_STENCIL_TEST.
  EXPECT_EQ(glrec::count("glDisable(2960)"), 1);
  glrec::calls.clear();
  depth_target(flatmem::flat_va + 0x100000, 64, 32, fmt_d24s8);
  // The registers have not changed since the last apply. The enables go out only if the state memo
  // also notices the new depth target.
  gpu_rt_setup(channel.get());
  gpu_state_apply(channel.get());
  EXPECT_EQ(glrec::count("glEnable(2929)"), 1);
  // 1028 is GL_FRONT, 1029 GL_BACK and 514 GL_EQUAL, followed by the reference value and the
  // compare mask.
  EXPECT_EQ(glrec::count("glStencilFuncSeparate(1028,514,7,255)"), 1);
  EXPECT_EQ(glrec::count("glStencilFuncSeparate(1029,514,7,255)"), 1) << "the back follows the front";
  EXPECT_EQ(glrec::count("glStencilMaskSeparate(1029,15)"), 1);
  // 33306 is GL_DEPTH_STENCIL_ATTACHMENT. Attaching texture 0 empties the combined point.
  EXPECT_EQ(glrec::count("glFramebufferTexture2D(36160,33306,3553,0,0)"), 1) << "depth-stencil point cleared";
  glrec::restore();
}

// A full-window quad at depth z (NDC) in one colour.
GLuint quad_program() {
  // Built on first use and kept for later draws. A failed build leaves 0, so the next call tries
  // again.
  static GLuint program = 0;
  if (!program)
    program = gpu_build_program(
        "#version 430 core\nuniform float z;\nvoid main() {\n"
        "  vec2 p = vec2(float((gl_VertexID & 1) * 2 - 1), float((gl_VertexID >> 1) * 2 - 1));\n"
        "  gl_Position = vec4(p, z, 1.0);\n}\n",
        "#version 430 core\nuniform vec4 colour;\nout vec4 o;\nvoid main() { o = colour; }\n");
  return program;
}

void draw_quad(float z, float r, float g, float b, float a) {
  const GLuint p = quad_program();
  // glUniform calls write to the program in use, so it must be current before the uniforms are
  // set. Viewport, blending and depth test are left as gpu_state_apply set them.
  gl_api.glUseProgram(p);
  gl_api.glUniform1f(gl_api.glGetUniformLocation(p, "z"), z);
  const float c[4] = {r, g, b, a};
  gl_api.glUniform4fv(gl_api.glGetUniformLocation(p, "colour"), 1, c);
  // The shader makes its corners from gl_VertexID and reads no attributes, but a core profile
  // still needs a vertex array bound to draw.
  gl_api.glBindVertexArray(gpu_objects.blit_vertex_array);
  gl_api.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

TEST_F(Targets, BlendAndDepthTestOnTheDriver) {
  ASSERT_NE(quad_program(), 0u);
  one_target();
  depth_target(flatmem::flat_va + 0x100000, 64, 32, fmt_d32f);
  // Clear to blue and depth 0.5 through the clear, then blend red at half alpha.
  clear_colour(0, 0, 1, 1);
  set_float(0x364, 0.5f);
  gpu_clear(channel.get(), 0x3D);
  // Red is the lowest byte and alpha the highest, so opaque blue reads 0xFFFF0000. The index is
  // row 5, column 5 of a 64-wide image.
  EXPECT_EQ(pixels(gpu_draw_targets.colour[0])[5 * 64 + 5], 0xFFFF0000u) << "cleared";
  regs()[0x4D8] = 1;
  regs()[0x4D0] = 1;  // add
  regs()[0x4D1] = 5;  // source alpha
  regs()[0x4D2] = 6;  // one minus source alpha
  regs()[0x4B3] = 1;
  regs()[0x4C3] = 2;  // less
  set_float(0x282, 0.5f);  // depth range 0..1
  set_float(0x285, 0.5f);
  gpu_rt_setup(channel.get());
  gpu_state_apply(channel.get());
  // Window depth is 0.5 * 0.75 + 0.5 = 0.875, which is not less than the cleared 0.5, so the blue
  // must survive.
  draw_quad(0.75f, 1, 0, 0, 0.5f);  // behind: depth 0.875 fails
  Surface* s = gpu_draw_targets.colour[0];
  EXPECT_EQ(pixels(s)[5 * 64 + 5], 0xFFFF0000u);
  // Half of the red source plus half of the blue target gives about 128 in both channels; the
  // tolerance of 2 allows for rounding.
  draw_quad(-0.5f, 1, 0, 0, 0.5f);  // in front: 0.25 passes, blended
  const u32 p = pixels(s)[5 * 64 + 5];
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 128, 2);
  EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 128, 2);
  // Depth writes were off (0x4BA): the depth is still 0.5.
  float d[64 * 32];
  gl_api.glBindTexture(GL_TEXTURE_2D, gpu_draw_targets.depth->gl_texture);
  // The read fills the whole level, so the array must hold all 64 x 32 texels.
  gl_api.glGetTexImage(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT, d);
  EXPECT_FLOAT_EQ(d[100], 0.5f);
  gl_api.glUseProgram(0);
}

TEST_F(Targets, TheTitleSkipsTheDepthOfFieldCopyOnlyFromItsHalfSizeTarget) {
  // The program id is a global that other tests also see, so it is put back at the end.
  const u64 saved = code_module_program_id;
  code_module_program_id = 0x0100D3A7052C4000ull;
  const ShaderTextureSlot slot = {};  // its handle at word 0 of an unbound bank: 0
  // Twice 360 is the full target's 720, while twice 364 is 728. The second height shows that a
  // target of merely similar size does not count as half.
  for (const u32 half_height : {360u, 364u}) {
    // Both rounds use the same addresses, so surfaces from the first must be forgotten before the
    // height changes.
    gpu_surface_table_reset_for_test();
    gpu_targets_reset_for_test();
    const u64 half = flatmem::flat_va + 0x400000, full = flatmem::flat_va;
    // The pass into the half-size target.
    colour_target(0, half, 640, half_height, fmt_rgba8);
    target_control(1);
    gpu_rt_setup(channel.get());
    EXPECT_EQ(gpu_title_dof_workaround(channel.get(), 0x7C07FDB1F0CB5E68ull, 1, &slot, 3), 0);
    // The copy back: its texture header points at the half-size target.
    const u64 pool = flatmem::flat_va + 0x800000;
    regs()[0x55D] = static_cast<u32>(pool >> 32);
    regs()[0x55E] = static_cast<u32>(pool);
    // Words 1 and 2 carry the low and high halves of the texture address. The slot's handle is 0,
    // so the header at the start of the pool is the one used.
    const u32 header[8] = {0, static_cast<u32>(half), static_cast<u32>(half >> 32), 0, 0, 0, 0, 0};
    std::memcpy(flatmem::host(pool), header, sizeof header);
    colour_target(0, full, 1280, 720, fmt_rgba8);
    // Makes the full-size surface the current target; the rule compares it with the half-size one
    // the header points at.
    gpu_rt_setup(channel.get());
    EXPECT_EQ(gpu_title_dof_workaround(channel.get(), 0x5BF37F7B8EE0CA01ull, 1, &slot, 6), half_height == 360 ? 1 : 0)
        << half_height;
    // The same copy with 2 as the third argument must not be skipped at either height.
    EXPECT_EQ(gpu_title_dof_workaround(channel.get(), 0x5BF37F7B8EE0CA01ull, 2, &slot, 6), 0);
  }
  code_module_program_id = 0;
  EXPECT_EQ(gpu_title_dof_workaround(channel.get(), 0x5BF37F7B8EE0CA01ull, 1, &slot, 6), 0);
  code_module_program_id = saved;
}

}  // namespace
