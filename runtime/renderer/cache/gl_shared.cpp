#include "renderer/cache/gl_shared.h"

#include <cstring>
#include <initializer_list>

#include "gl/gl_api.h"
#include "host/log.h"

ShaderOptions gpu_shader_options;
i32 gpu_parallel_compile = 0;
i32 astc_supported = 0;
i32 level_copy_by_blit = 0;
i32 mipgen_by_blit = 0;
i32 snorm_as_half = 0;
GpuOptionalEntryPoints gpu_optional = {};
GpuSharedObjects gpu_objects = {};

GLuint gpu_compile_shader(GLenum type, const char* text, char* log, u32 log_size) {
  const GlApi& gl = gl_api;
  const GLuint shader = gl.glCreateShader(type);
  if (!shader) {
    if (log && log_size) log[0] = 0;
    return 0;
  }
  gl.glShaderSource(shader, 1, &text, nullptr);
  gl.glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  if (log && log_size) {
    log[0] = 0;
    gl.glGetShaderInfoLog(shader, static_cast<GLsizei>(log_size), nullptr, log);
    log[log_size - 1] = 0;
  }
  gl.glDeleteShader(shader);
  return 0;
}

GLuint gl_link_program(GLuint a, GLuint b, GLuint c) {
  const GlApi& gl = gl_api;
  const GLuint program = gl.glCreateProgram();
  if (!program) return 0;
  for (GLuint shader : {a, b, c})
    if (shader) gl.glAttachShader(program, shader);
  gl.glLinkProgram(program);
  GLint ok = GL_FALSE;
  gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok) return program;
  char text[2048] = {};
  gl.glGetProgramInfoLog(program, sizeof text, nullptr, text);
  log_printf(0, "GL link: %s\n", text);
  gl.glDeleteProgram(program);
  return 0;
}

GLuint gpu_build_program(const char* vertex_text, const char* fragment_text) {
  const GlApi& gl = gl_api;
  char text[2048];
  const GLuint vs = gpu_compile_shader(GL_VERTEX_SHADER, vertex_text, text, sizeof text);
  if (!vs) {
    log_printf(0, "gpu: vertex shader did not compile: %s\n", text);
    return 0;
  }
  const GLuint fs = gpu_compile_shader(GL_FRAGMENT_SHADER, fragment_text, text, sizeof text);
  if (!fs) {
    log_printf(0, "gpu: fragment shader did not compile: %s\n", text);
    gl.glDeleteShader(vs);
    return 0;
  }
  const GLuint program = gl_link_program(vs, fs, 0);
  gl.glDeleteShader(vs);
  gl.glDeleteShader(fs);
  return program;
}
