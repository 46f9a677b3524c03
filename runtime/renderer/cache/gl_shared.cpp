/*
 * Keeps the driver capabilities and shared GL objects as plain globals, and turns shader text into
 * linked programs. gpu_build_program compiles two stages and passes them to gl_link_program. A
 * result of 0 means failure in both, and no GL object made on the way outlives it. Everything here
 * needs the GL context current and gl_api loaded.
 */
#include "renderer/cache/gl_shared.h"

#include <cstring>
#include <initializer_list>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/glq/glq.h"
#include "shaders/cache.h"

ShaderOptions gpu_shader_options;
i32 gpu_parallel_compile = 0;
i32 astc_supported = 0;
i32 level_copy_by_blit = 0;
i32 mipgen_by_blit = 0;
i32 snorm_as_half = 0;
u32 gpu_max_texture_size = 16384;
GpuOptionalEntryPoints gpu_optional = {};
GpuSharedObjects gpu_objects = {};

GLuint gl_link_program(GLuint a, GLuint b, GLuint c) {
  const GlApi& gl = gl_api;
  const GLuint program = gl.glCreateProgram();
  if (!program) return 0;
  // Zero stands for an absent stage, as when gpu_build_program passes 0 for c. The shaders stay
  // the caller's to delete.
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
  const GLuint vs = shaders_compile_sync(GL_VERTEX_SHADER, vertex_text, text, sizeof text);
  if (!vs) {
    log_printf(0, "gpu: vertex shader did not compile: %s\n", text);
    return 0;
  }
  const GLuint fs = shaders_compile_sync(GL_FRAGMENT_SHADER, fragment_text, text, sizeof text);
  if (!fs) {
    log_printf(0, "gpu: fragment shader did not compile: %s\n", text);
    gl.glDeleteShader(vs);
    return 0;
  }
  const GLuint program = gl_link_program(vs, fs, 0);
  // GL only marks an attached shader for deletion, so a linked program keeps working and frees its
  // shaders with itself. After a failed link the program is already gone and the shaders go at
  // once.
  gl.glDeleteShader(vs);
  gl.glDeleteShader(fs);
  return program;
}

i32 gl_has_extension(const char* name) {
  const auto get_stringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(glq_get_proc_address("glGetStringi"));
  if (!get_stringi) return 0;
  GLint n = 0;
  gl_api.glGetIntegerv(GL_NUM_EXTENSIONS, &n);
  for (GLint i = 0; i < n; i++) {
    const char* e = reinterpret_cast<const char*>(get_stringi(GL_EXTENSIONS, static_cast<GLuint>(i)));
    // The whole name must match, since one extension's name can be the beginning of another's.
    if (e && std::strcmp(e, name) == 0) return 1;
  }
  return 0;
}
