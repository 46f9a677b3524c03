// One scene through GlApi on the real driver, with the queue off and on:
// what it reads back is the same to the byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "gl/gl_api.h"
#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"
#include "support/gl_context.h"
#include "support/gl_window.h"

namespace {

// Draws a textured triangle inside a scissor and gathers three read-backs: a large buffer, the
// frame read into client memory and the same frame read through a pack buffer. run_scene works
// through the global gl_api and glq_get_proc_address, so the same code runs against the driver
// directly and then through the queue, and the test compares the bytes of both runs. The context
// passes from the test's thread to the GL thread between them, so the first run must be over and
// the context released before the queue starts. An early return leaves ok false, and the test
// asserts on it before comparing.
struct SceneResult {
  bool ok = false;
  std::vector<u8> client_read, pack_read, big_read;
  int swaps = 0;
};

// Vertices 0, 1 and 2 come out at (-1, -1), (3, -1) and (-1, 3), a triangle that covers the whole
// clip square, so the draw needs no vertex buffer.
const char* const vertex_text = R"(#version 430 core
void main() {
  vec2 p = vec2((gl_VertexID & 1) * 4 - 1, (gl_VertexID & 2) * 2 - 1);
  gl_Position = vec4(p, 0.0, 1.0);
})";
// Takes 8 off and divides by 40 to match the scissor: pixel centres 8.5 to 47.5 map to 0.0125 to
// 0.9875, which lays the picture once over the square.
const char* const fragment_text = R"(#version 430 core
uniform sampler2D picture;
uniform vec4 tint;
out vec4 colour;
void main() { colour = texture(picture, (gl_FragCoord.xy - 8.0) / 40.0) * tint; })";

GLuint compile(GLenum kind, const char* text) {
  const GlApi& gl = gl_api;
  const GLuint shader = gl.glCreateShader(kind);
  gl.glShaderSource(shader, 1, &text, nullptr);
  gl.glCompileShader(shader);
  GLint ok = 0;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  return ok ? shader : 0;
}

// The scene, on the thread that plays the GPU thread.
SceneResult run_scene() {
  const GlApi& gl = gl_api;
  SceneResult r;
  const int swaps_before = testgl::swaps.load();

  GLuint target = 0, picture = 0, framebuffer = 0, vao = 0, big = 0, pack = 0;
  gl.glGenTextures(1, &target);
  gl.glBindTexture(GL_TEXTURE_2D, target);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 64);
  gl.glGenFramebuffers(1, &framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return r;

  // 15 x 15 RGB with the default alignment of 4: rows of 45 bytes padded to 48.
  std::vector<u8> texels(48 * 15);
  // The padding bytes follow the pattern too, so a wrong row stride shows: row 1 starts at byte 48
  // with value 251, while byte 45 holds 140.
  for (size_t i = 0; i < texels.size(); i++) texels[i] = static_cast<u8>(i * 37 + 11);
  gl.glGenTextures(1, &picture);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, picture);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 15, 15, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 15, 15, GL_RGB, GL_UNSIGNED_BYTE, texels.data());
  std::memset(texels.data(), 0, texels.size());  // the queue copied it already
  // The default minification filter wants mipmaps; with level 0 alone the texture would be
  // incomplete and the picture could not be sampled.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

  // Above 8 MiB: the queue carries it in a heap block.
  std::vector<u8> bytes((9u << 20) + 5);
  // The shifted term changes the pattern from one 2 KiB stretch to the next: byte 0 is 0 but byte
  // 2048 is 1, so a displaced piece does not pass as the right one.
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<u8>(i ^ (i >> 11));
  gl.glGenBuffers(1, &big);
  gl.glBindBuffer(GL_COPY_READ_BUFFER, big);
  gl.glBufferData(GL_COPY_READ_BUFFER, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_STATIC_DRAW);
  r.big_read.resize(bytes.size());
  gl.glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(bytes.size()), r.big_read.data());

  const GLuint vs = compile(GL_VERTEX_SHADER, vertex_text);
  const GLuint fs = compile(GL_FRAGMENT_SHADER, fragment_text);
  if (!vs || !fs) return r;
  const GLuint program = gl.glCreateProgram();
  gl.glAttachShader(program, vs);
  gl.glAttachShader(program, fs);
  gl.glLinkProgram(program);
  GLint linked = 0;
  gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) return r;
  gl.glUseProgram(program);
  gl.glUniform1i(gl.glGetUniformLocation(program, "picture"), 0);
  const GLfloat tint[4] = {1.0f, 0.5f, 0.25f, 1.0f};
  gl.glUniform4fv(gl.glGetUniformLocation(program, "tint"), 1, tint);

  // A core profile refuses to draw without a bound vertex array, even when the shader reads no
  // attributes.
  gl.glGenVertexArrays(1, &vao);
  gl.glBindVertexArray(vao);
  gl.glViewport(0, 0, 64, 64);
  // Cleared before the scissor is enabled, because glClear obeys it and the border would stay
  // undefined.
  gl.glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
  gl.glClear(GL_COLOR_BUFFER_BIT);
  gl.glEnable(GL_SCISSOR_TEST);
  gl.glScissor(8, 8, 40, 40);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glDisable(GL_SCISSOR_TEST);
  glq_swap_buffers();

  r.client_read.resize(64 * 64 * 4);
  gl.glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, r.client_read.data());

  // Into a pack buffer, then a fence polled with zero time-outs.
  auto fence = reinterpret_cast<PFNGLFENCESYNCPROC>(glq_get_proc_address("glFenceSync"));
  auto wait = reinterpret_cast<PFNGLCLIENTWAITSYNCPROC>(glq_get_proc_address("glClientWaitSync"));
  auto remove = reinterpret_cast<PFNGLDELETESYNCPROC>(glq_get_proc_address("glDeleteSync"));
  auto map = reinterpret_cast<PFNGLMAPBUFFERRANGEPROC>(glq_get_proc_address("glMapBufferRange"));
  auto unmap = reinterpret_cast<PFNGLUNMAPBUFFERPROC>(glq_get_proc_address("glUnmapBuffer"));
  if (!fence || !wait || !remove || !map || !unmap) return r;
  gl.glGenBuffers(1, &pack);
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
  gl.glBufferData(GL_PIXEL_PACK_BUFFER, 64 * 64 * 4, nullptr, GL_STREAM_READ);
  // With a pack buffer bound the null pointer means offset 0 in that buffer.
  gl.glReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  GLsync sync = fence(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // The polls below pass no flush flag, so without this the fence might never reach the GPU.
  gl.glFlush();
  GLenum state = GL_TIMEOUT_EXPIRED;
  // Sleeps 1 ms after a time-out, which gives the driver ten seconds or more before the scene
  // gives up.
  for (int i = 0; i < 10000 && state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED; i++) {
    state = wait(sync, 0, 0);
    if (state == GL_TIMEOUT_EXPIRED) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) return r;
  remove(sync);
  const void* mapped = map(GL_PIXEL_PACK_BUFFER, 0, 64 * 64 * 4, GL_MAP_READ_BIT);
  if (!mapped) return r;
  // Copied out before the unmap, which ends the life of the mapped pointer.
  r.pack_read.assign(static_cast<const u8*>(mapped), static_cast<const u8*>(mapped) + 64 * 64 * 4);
  unmap(GL_PIXEL_PACK_BUFFER);
  gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glq_swap_buffers();

  GLuint buffers[2] = {big, pack};
  gl.glDeleteBuffers(2, buffers);
  GLuint textures[2] = {target, picture};
  gl.glDeleteTextures(2, textures);
  gl.glDeleteFramebuffers(1, &framebuffer);
  gl.glDeleteProgram(program);
  gl.glFinish();
  // GL keeps an error until it is asked for, and the scene asks just here, so a failure in an
  // earlier call also ends up in ok.
  r.ok = gl.glGetError() == GL_NO_ERROR;
  r.swaps = testgl::swaps.load() - swaps_before;
  return r;
}

TEST(GlqScene, TheQueueChangesNoByteOfWhatTheDriverDraws) {
  if (!testgl::context_ready()) GTEST_SKIP() << "no OpenGL 4.3 context";
  testgl::use_as_window();

  // Off: this thread owns the context.
  ASSERT_EQ(gl_load_entry_points(glq_get_proc_address), 1);
  const SceneResult off = run_scene();
  ASSERT_TRUE(off.ok);
  // A context can be current on one thread at a time, so the GL thread could not take it
  // otherwise.
  testgl::release_context();
  gl_api = GlApi{};

  // On: a GL thread takes the context; this thread records.
  unsetenv("ABL_NO_GLQ");
  SceneResult on;
  // A failed ASSERT in here leaves just the lambda; on.ok then stays false and stops the test
  // after the join.
  std::thread gpu_thread([&] {
    ASSERT_EQ(glq_start(), 1);
    EXPECT_EQ(glq_is_active(), 1);
    on = run_scene();
  });
  gpu_thread.join();
  glq_stop_for_test();
  gl_api = GlApi{};
  ASSERT_TRUE(on.ok);

  EXPECT_EQ(off.swaps, 2);
  EXPECT_EQ(on.swaps, 2);
  EXPECT_TRUE(on.big_read == off.big_read);
  EXPECT_TRUE(on.client_read == off.client_read);
  EXPECT_TRUE(on.pack_read == off.pack_read);
  // The next check compares pixel (0, 0), outside the scissor, with pixel (20, 20) inside it, at
  // byte 20 * 256 + 80 = 5200.
  EXPECT_TRUE(off.client_read == off.pack_read);
  // The draw and the scissor left their mark: not one flat colour.
  EXPECT_NE(std::memcmp(off.client_read.data(), off.client_read.data() + 20 * 64 * 4 + 20 * 4, 4), 0);
}

}  // namespace
