// The driver checks: small renders at start-up whose results choose between
// the native paths and the workarounds for what a driver gets wrong.
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/level_ops.h"
#include "renderer/gl_startup.h"
#include "shaders/cache.h"

// Needs no vertex buffer: ids 0, 1 and 2 give (-1,-1), (3,-1) and (-1,3), one triangle that covers
// the whole viewport.
const char* const gpu_check_vertex_text = R"(#version 430 core
void main() {
  gl_Position = vec4(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID >> 1) * 4 - 1), 0.0, 1.0);
}
)";

// The coordinate is the same for every pixel, so the derivatives are zero and the LOD limits of
// the bound sampler alone pick the mip level.
const char* const gpu_check_fragment_text = R"(#version 430 core
layout(binding = 0) uniform sampler2D source;
out vec4 color;
void main() {
  color = texture(source, vec2(0.5, 0.5));
}
)";

// Must stay equal to constant_colour, which the result is compared with. The negative components
// survive only in a format that stores signed values.
const char* const gpu_check_constant_fragment_text = R"(#version 430 core
out vec4 color;
void main() {
  color = vec4(-0.5, 0.25, -1.0, 0.75);
}
)";

// Offsets that are not constant expressions: drivers may refuse them.
const char* const gpu_check_offset_fragment_text = R"(#version 430 core
layout(binding = 0) uniform sampler2D source;
uniform int packed_offset;
out vec4 color;
void main() {
  ivec2 offset = ivec2(bitfieldExtract(packed_offset, 0, 4), bitfieldExtract(packed_offset, 4, 4));
  color = textureOffset(source, vec2(0.5, 0.5), offset);
}
)";

namespace {

// Differs from test_colour by 0.4, 0.15 and 0.65 in red, green and blue, well past the tolerance
// of gpu_check_compare, so a level that kept its fill cannot pass as copied.
constexpr float fill_colour[4] = {0.1f, 0.1f, 0.1f, 1.0f};
constexpr float test_colour[4] = {0.5f, 0.25f, 0.75f, 1.0f};
constexpr float constant_colour[4] = {-0.5f, 0.25f, -1.0f, 0.75f};

// Shared by the helpers below. The program, target and framebuffer exist only while
// gpu_driver_checks runs; the sampler and the constant program outlive it.
struct CheckObjects {
  GLuint program;
  GLuint sampler;  // kept for the process
  GLuint target;
  GLuint framebuffer;
  GLuint constant_program;  // made at first use, kept
  // Set before the build, so a program that failed to build is not tried again.
  bool constant_tried;
};
CheckObjects check = {};

// Tests presence, not value: a variable set to 0 counts as set too.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Leaves the new texture bound to the active unit. Callers pass a max_level of 0 and raise it once
// the upper levels have been written.
GLuint make_texture(GLenum format, i32 levels, i32 size, i32 max_level) {
  const GlApi& gl = gl_api;
  GLuint texture = 0;
  gl.glGenTextures(1, &texture);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glTexStorage2D(GL_TEXTURE_2D, levels, format, size, size);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, max_level);
  return texture;
}

const char* format_name(GLenum format) { return format == GL_R11F_G11F_B10F ? "R11G11B10F" : "RGBA16F"; }

// Compiles without drawing: a shader that is refused turns the emulation on. The variable can
// force the emulation on but not off.
void texture_offset_check() {
  GlslTargetConfig& target = gpu_shader_options.target;
  const GLuint shader = shaders_compile_sync(GL_FRAGMENT_SHADER, gpu_check_offset_fragment_text, nullptr, 0);
  target.texture_offset_emulation = shader ? 0 : 1;
  if (shader) gl_api.glDeleteShader(shader);
  if (env_set("ABL_TEXOFF_EMUL")) target.texture_offset_emulation = 1;
  log_printf(1, "gpu: driver check: texture offsets from a register %s\n",
             target.texture_offset_emulation ? "refused by the driver: added to the coordinates instead" : "accepted");
}

}  // namespace

i32 gpu_check_compare(const float* values, const float* expected, i32 n) {
  for (i32 i = 0; i < n; i++)
    if (std::isnan(values[i]) || !(std::fabs(values[i] - expected[i]) <= 0.03f)) return 0;
  return 1;
}

// Clears obey the scissor and the colour mask, so gpu_driver_checks sets both beforehand. The
// texture is detached at the end because the framebuffer is shared and the callers soon delete the
// texture. The framebuffer itself stays bound for drawing.
void gpu_clear_level(GLuint texture, i32 level, const float colour[4]) {
  const GlApi& gl = gl_api;
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gpu_objects.copy_draw_framebuffer);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, level);
  const GLenum buffer = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &buffer);
  gl.glClearBufferfv(GL_COLOR, 0, colour);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
}

// Draws one pixel of the given level into the float target and reads it back, so negative values
// arrive unclamped. Needs the program, sampler and framebuffer in check, and a texture whose
// maximum level already admits the level asked for.
void gpu_check_sample_level(GLuint texture, float level, float out[4]) {
  const GlApi& gl = gl_api;
  // Equal minimum and maximum pin the LOD, so a level of 1.0 samples level 1 with no share of its
  // neighbours.
  gl.glSamplerParameterf(check.sampler, GL_TEXTURE_MIN_LOD, level);
  gl.glSamplerParameterf(check.sampler, GL_TEXTURE_MAX_LOD, level);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, check.framebuffer);
  const GLenum buffer = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &buffer);
  gl.glViewport(0, 0, 1, 1);
  gl.glUseProgram(check.program);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glBindSampler(0, check.sampler);
  gl.glBindVertexArray(gpu_objects.blit_vertex_array);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  // A draw that wrote nothing leaves values no check expects.
  float read[4] = {-9, -9, -9, -9};
  gl.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, read);
  for (int i = 0; i < 4; i++) out[i] = read[i];
  gl.glBindSampler(0, 0);
  gl.glUseProgram(0);
}

// Copies a 4x4 texture of the test colour into level 1 of an 8x8 one, which is 4x4 as well, then
// samples that level. Method 0 is glCopyImageSubData, any other value the blit. The sampled colour
// is left in out for the log.
i32 gpu_check_level_copy(GLenum format, i32 method, float out[4]) {
  const GlApi& gl = gl_api;
  const GLuint a = make_texture(format, 3, 8, 0);
  const GLuint b = make_texture(format, 1, 4, 0);
  gpu_clear_level(a, 0, fill_colour);
  gpu_clear_level(a, 1, fill_colour);
  gpu_clear_level(b, 0, test_colour);
  // Method 0 calls the pointer without a test; gpu_driver_checks returns early when it is null.
  if (method == 0)
    gpu_optional.copy_image_sub_data(b, GL_TEXTURE_2D, 0, 0, 0, 0, a, GL_TEXTURE_2D, 1, 0, 0, 0, 4, 4, 1);
  else
    gpu_blit_level(b, GL_TEXTURE_2D, 0, 0, 4, 4, a, GL_TEXTURE_2D, 1, 0, 4, 4, GL_NEAREST);
  gl.glBindTexture(GL_TEXTURE_2D, a);
  // With the maximum still 0, sampling level 1 would be clamped to level 0 and find the fill
  // colour there.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1);
  gpu_check_sample_level(a, 1.0f, out);
  gl.glDeleteTextures(1, &a);
  gl.glDeleteTextures(1, &b);
  // Three components, since GL_R11F_G11F_B10F has no alpha to compare.
  return gpu_check_compare(out, test_colour, 3);
}

// Only level 1 holds the test colour, so level 2 matches only if it was made from level 1.
// Generating it from level 0, or not writing it, leaves the fill colour.
i32 gpu_check_mipgen(GLenum format, float out[4]) {
  const GlApi& gl = gl_api;
  const GLuint texture = make_texture(format, 3, 8, 0);
  gpu_clear_level(texture, 0, fill_colour);
  gpu_clear_level(texture, 1, test_colour);
  gpu_clear_level(texture, 2, fill_colour);
  gpu_generate_mips(texture, GL_TEXTURE_2D, 1, 3, 1, 8, 8);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 2);
  gpu_check_sample_level(texture, 2.0f, out);
  gl.glDeleteTextures(1, &texture);
  return gpu_check_compare(out, test_colour, 3);
}

// Draws the constant colour into a 1x1 texture of the format, then samples it back and compares n
// components. When the program is missing, out stays as the caller left it.
i32 gpu_check_render_format(GLenum format, i32 n, float out[4]) {
  const GlApi& gl = gl_api;
  if (!check.constant_tried) {
    check.constant_tried = true;
    check.constant_program = gpu_build_program(gpu_check_vertex_text, gpu_check_constant_fragment_text);
  }
  // Without the program the format cannot be tested: it counts as working.
  if (!check.constant_program) return 1;
  const GLuint texture = make_texture(format, 1, 1, 0);
  GLuint framebuffer = 0;
  gl.glGenFramebuffers(1, &framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  const GLenum buffer = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &buffer);
  // An incomplete framebuffer skips the draw, so these values and a match of 0 are what the caller
  // gets.
  for (int i = 0; i < 4; i++) out[i] = -9;
  i32 match = 0;
  if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    gl.glViewport(0, 0, 1, 1);
    gl.glUseProgram(check.constant_program);
    gl.glBindVertexArray(gpu_objects.blit_vertex_array);
    gl.glDrawArrays(GL_TRIANGLES, 0, 3);
    gl.glUseProgram(0);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // This binds check.framebuffer, so the texture is no longer the render target while it is
    // sampled.
    gpu_check_sample_level(texture, 0.0f, out);
    match = gpu_check_compare(out, constant_colour, n);
  }
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glDeleteFramebuffers(1, &framebuffer);
  gl.glDeleteTextures(1, &texture);
  return match;
}

// Sets level_copy_by_blit, mipgen_by_blit and snorm_as_half from what the test renders return.
// Needs the shared framebuffers and vertex arrays and the optional entry points, and changes GL
// state that the caller has to reset afterwards.
void gpu_driver_checks() {
  const GlApi& gl = gl_api;
  texture_offset_check();
  // Leaving here keeps the three flags as they were, and the variables that force them are not
  // read either. The texture offset check has already run.
  if (!gpu_optional.copy_image_sub_data || env_set("ABL_NO_DRIVER_CHECK")) return;

  check.program = gpu_build_program(gpu_check_vertex_text, gpu_check_fragment_text);
  if (!check.program) {
    log_printf(1, "gpu: driver check skipped (test shader did not compile)\n");
    return;
  }
  // Any of these could cut, blend or re-encode the test colours and make a working path look
  // wrong.
  for (GLenum cap : {GL_SCISSOR_TEST, GL_FRAMEBUFFER_SRGB, GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE})
    gl.glDisable(cap);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  if (!check.sampler) {
    gl.glGenSamplers(1, &check.sampler);
    gl.glSamplerParameteri(check.sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    gl.glSamplerParameteri(check.sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.glSamplerParameteri(check.sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.glSamplerParameteri(check.sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  check.target = make_texture(GL_RGBA32F, 1, 1, 0);
  gl.glGenFramebuffers(1, &check.framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, check.framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, check.target, 0);

  // 0 forces CopyImageSubData, a positive number the blit; unset or negative leaves the choice to
  // the results. The checks run and are logged either way.
  const char* forced_copy = std::getenv("ABL_LEVEL_COPY");
  const i32 copy_choice = forced_copy ? std::atoi(forced_copy) : -1;
  static constexpr GLenum formats[2] = {GL_R11F_G11F_B10F, GL_RGBA16F};
  i32 copy_ok[2] = {1, 1};
  float out[4];
  for (i32 method = 0; method < 2; method++) {
    for (GLenum format : formats) {
      const i32 match = gpu_check_level_copy(format, method, out);
      // One bad format rules the method out. The match is computed before the &&, so the remaining
      // formats are still tested and logged.
      copy_ok[method] = copy_ok[method] && match;
      log_printf(1, "gpu: driver check: mip level copy (%s, %s): %.2f %.2f %.2f -> %s\n",
                 method == 0 ? "CopyImageSubData" : "blit", format_name(format), out[0], out[1], out[2],
                 match ? "ok" : "WRONG");
    }
  }
  // The blit is used only where it helps: results {0, 1} choose it, while {1, 1} and {0, 0} both
  // stay with CopyImageSubData.
  level_copy_by_blit = copy_choice >= 0 ? (copy_choice != 0) : (!copy_ok[0] && copy_ok[1]);

  i32 mipgen_ok = 1;
  for (GLenum format : formats) {
    const i32 match = gpu_check_mipgen(format, out);
    mipgen_ok = mipgen_ok && match;
    log_printf(1, "gpu: driver check: mip generation from level 1 (%s): %.2f %.2f %.2f -> %s\n", format_name(format),
               out[0], out[1], out[2], match ? "ok" : "WRONG");
  }
  if (!mipgen_ok) {
    // Raised before the same check runs again, so the second round measures the setting it decides
    // on.
    mipgen_by_blit = 1;
    i32 blit_ok = 1;
    for (GLenum format : formats) {
      const i32 match = gpu_check_mipgen(format, out);
      blit_ok = blit_ok && match;
      log_printf(1, "gpu: driver check: mip generation with blits (%s): %.2f %.2f %.2f -> %s\n", format_name(format),
                 out[0], out[1], out[2], match ? "ok" : "WRONG");
    }
    // Blits that do no better leave mip generation with the driver.
    if (!blit_ok) mipgen_by_blit = 0;
  }
  // Comes after the measurements and so overrides them, even when the blits failed.
  if (env_set("ABL_MIPGEN_BLIT")) mipgen_by_blit = 1;

  // All four components count here. Rounding to 8 bits stays inside the tolerance: -0.5 is stored
  // as about -0.504 or -0.496.
  const i32 snorm_ok = gpu_check_render_format(GL_RGBA8_SNORM, 4, out);
  log_printf(1, "gpu: driver check: SNORM render target: %.2f %.2f %.2f %.2f -> %s\n", out[0], out[1], out[2], out[3],
             snorm_ok ? "ok" : "WRONG");
  if (!snorm_ok) {
    // The replacement has to pass the same render; if it fails too, SNORM targets stay native.
    snorm_as_half = gpu_check_render_format(GL_RGBA16F, 4, out);
    log_printf(1, "gpu: driver check: half float instead: %.2f %.2f %.2f %.2f -> %s\n", out[0], out[1], out[2], out[3],
               snorm_as_half ? "ok" : "WRONG");
  }
  if (env_set("ABL_SNORM_FLOAT")) snorm_as_half = 1;

  log_printf(1, "gpu: driver check: mip level copies by %s, mip generation %s, SNORM targets %s\n",
             level_copy_by_blit ? "blit" : "CopyImageSubData", mipgen_by_blit ? "with blits" : "by the driver",
             snorm_as_half ? "stored as half float" : "native");

  gl.glDeleteFramebuffers(1, &check.framebuffer);
  gl.glDeleteTextures(1, &check.target);
  gl.glDeleteProgram(check.program);
  check.framebuffer = check.target = check.program = 0;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glBindVertexArray(0);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glUseProgram(0);
  // Empties the error queue, so an error raised by a check is not blamed on a later GL call.
  while (gl.glGetError() != GL_NO_ERROR) {
  }
}
