// The start-up splash: the stored picture fades in, holds, and fades out
// while it grows, letterboxed to 16:9.
#include <cstdlib>
#include <initializer_list>

#include "gl/gl_api.h"
#include "host/host.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/draw/draw.h"
#include "renderer/glq/glq.h"
#include "renderer/present/present.h"
#include "renderer/present/splash_image.h"

// Unpacks a run-length coded grey picture, uploads it as a texture and plays a timed fade on the
// calling thread. gl_splash blocks until the given seconds have passed, drawing and swapping at
// about 60 frames a second, and ends with a black window. If the window has no size or the picture
// does not decode, it returns without drawing.
const char* const gpu_splash_vertex_text = R"(#version 430 core
uniform float sc;
out vec2 uv;
void main() {
  vec2 p = vec2(float((gl_VertexID & 1) * 2 - 1), float((gl_VertexID >> 1) * 2 - 1));
  uv = (vec2(p.x * 0.5 + 0.5, 0.5 - p.y * 0.5) - 0.5) / sc + 0.5;
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// The red channel serves as grey and a scales it towards black. Anything outside the picture is
// black.
const char* const gpu_splash_fragment_text = R"(#version 430 core
uniform float a;
layout(binding = 0) uniform sampler2D picture;
in vec2 uv;
out vec4 color;
void main() {
  bool inside = all(greaterThanEqual(uv, vec2(0.0))) && all(lessThanEqual(uv, vec2(1.0)));
  float v = inside ? texture(picture, uv).r : 0.0;
  color = vec4(vec3(v * a), 1.0);
}
)";

// Each pair is a run length and a value: 3, 200 writes three bytes of 200, and a run of 600 needs
// several pairs, such as 255, 255 and 90. Returns 1 only if the runs fill exactly splash_bytes,
// which out must have room for. at never exceeds that size, so the subtraction cannot wrap.
i32 gpu_splash_decode_pairs(const u8* pairs, size_t pair_count, u8* out) {
  size_t at = 0;
  for (size_t i = 0; i < pair_count; i++) {
    const size_t count = pairs[2 * i];
    const u8 value = pairs[2 * i + 1];
    if (count > splash_bytes - at) return 0;  // would run past the picture
    for (size_t k = 0; k < count; k++) out[at + k] = value;
    at += count;
  }
  return at == splash_bytes ? 1 : 0;
}

i32 gl_splash_image_decode(u8* out) { return gpu_splash_decode_pairs(gpu_splash_pairs, gpu_splash_pair_count, out); }

namespace {

void clear_window(const GlApi& gl, i32 W, i32 H) {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
  // Any of these could be left on by earlier drawing; the scissor test, for one, would clip the
  // clear.
  for (GLenum cap : {GL_SCISSOR_TEST, GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE, GL_FRAMEBUFFER_SRGB})
    gl.glDisable(cap);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glViewport(0, 0, W, H);
  gl.glClearColor(0, 0, 0, 1);
  gl.glClear(GL_COLOR_BUFFER_BIT);
}

}  // namespace

void gl_splash(double seconds) {
  const GlApi& gl = gl_api;
  i32 W = 0, H = 0;
  glq_client_size(&W, &H);
  if (W < 1 || H < 1) return;
  u8* image = static_cast<u8*>(std::malloc(splash_bytes));
  if (!image) return;
  if (!gl_splash_image_decode(image)) {
    std::free(image);
    return;
  }
  GLuint texture = 0;
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glGenTextures(1, &texture);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8, splash_width, splash_height);
  // One byte per texel with no row padding; the default alignment of 4 would skew a width that is
  // not a multiple of 4.
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, splash_width, splash_height, GL_RED, GL_UNSIGNED_BYTE, image);
  std::free(image);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);

  const GLuint program = gpu_build_program(gpu_splash_vertex_text, gpu_splash_fragment_text);
  if (program) {
    const GLint a_location = gl.glGetUniformLocation(program, "a");
    const GLint sc_location = gl.glGetUniformLocation(program, "sc");
    // For 5 seconds the picture fades in until 0.6 s, holds until 2.75 s and then fades out.
    const double fade_in_end = 0.12 * seconds;
    const double fade_out_start = 0.55 * seconds;
    const u64 start = host_time_ns();
    u64 next_frame = start;
    for (;;) {
      const u64 now = host_time_ns();
      const double t = static_cast<double>(now - start) / 1e9;
      // Also leaves at once for zero or negative seconds, before the divisions below.
      if (t >= seconds) break;
      double a = 1, z = 0;
      if (t < fade_in_end) {
        a = t / fade_in_end;
      } else if (t > fade_out_start) {
        const double u = (t - fade_out_start) / (seconds - fade_out_start);
        // Smoothstep, slow at both ends: u = 0.25 gives z = 0.15625 and a = 0.84375.
        z = u * u * (3 - 2 * u);
        a = 1 - z;
      }
      // Read again for each frame, so the picture follows a resized window.
      glq_client_size(&W, &H);
      clear_window(gl, W, H);
      // Full width first; if that is too tall, full height with bars at the sides.
      i64 vw = W, vh = i64{W} * splash_height / splash_width;
      if (vh > H) {
        vh = H;
        vw = i64{H} * splash_width / splash_height;
      }
      gl.glViewport(static_cast<GLint>((W - vw) / 2), static_cast<GLint>((H - vh) / 2), static_cast<GLsizei>(vw),
                    static_cast<GLsizei>(vh));
      gl.glUseProgram(program);
      gl.glUniform1f(a_location, static_cast<float>(a));
      // The shader divides by this around the centre, so the picture ends 6 percent larger.
      gl.glUniform1f(sc_location, static_cast<float>(1 + 0.06 * z));
      gl.glActiveTexture(GL_TEXTURE0);
      gl.glBindTexture(GL_TEXTURE_2D, texture);
      gl.glBindSampler(0, 0);
      gl.glBindVertexArray(gpu_objects.blit_vertex_array);
      gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      gl_present_swap();
      next_frame += 16'666'667;
      const u64 after = host_time_ns();
      if (after < next_frame)
        host_sleep_ns(static_cast<i64>(next_frame - after));
      else
        next_frame = after;
    }
    // The window is black when the game starts drawing.
    clear_window(gl, W, H);
    gl_present_swap();
    gl.glDeleteProgram(program);
  }
  // Reached even when the program did not build. The direct GL calls above changed bindings, so
  // the renderer's tracked state is reset last.
  gl.glDeleteTextures(1, &texture);
  gl.glUseProgram(0);
  gpu_state_invalidate();
  textures_reset_units();
}
