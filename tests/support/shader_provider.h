#pragma once
// Shader entries from hand-written GLSL for draw-path tests, in place of the
// shader cache's lookups: each entry is a separable program at a code
// address, with the ShaderInfo the test gives (used banks, sizes, global
// buffers, attributes). The texts declare the translator's bindings: bank i
// of group g at uniform binding g x 18 + i, demoted bank k at storage
// binding g x 8 + 24 + k, global buffer i at g x 8 + i, the write-mark table
// at g x 8 + count.
#include <GL/glcorearb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "gl/gl_api.h"
#include "renderer/draw/draw.h"
#include "shaders/cache.h"
#include "support/gl_context.h"

namespace testshader {

inline std::map<u64, std::unique_ptr<ShaderEntry>> entries;

// A separable program of one stage (0 vertex, 3 geometry, 4 fragment) at a
// code address; failed (no program) when the text does not compile or link.
inline ShaderEntry* add(u64 address, u32 stage, const std::string& text, const ShaderInfo& info = {}) {
  auto e = std::make_unique<ShaderEntry>();
  *e = {};
  e->key = 0x7E57000000000000ull | address;
  e->stage = stage;
  e->info = info;
  e->info.stage = stage;
  e->location = -1;
  e->glsl = strdup(text.c_str());  // the linked-pair path builds from the text
  const GLenum type = stage == 0 ? GL_VERTEX_SHADER : stage == 3 ? GL_GEOMETRY_SHADER : GL_FRAGMENT_SHADER;
  char log[1024] = {};
  const u32 shader = shaders_compile_sync(type, text.c_str(), log, sizeof log);
  if (shader) {
    const GLuint program = gl_api.glCreateProgram();
    gl_api.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
    gl_api.glAttachShader(program, shader);
    gl_api.glLinkProgram(program);
    gl_api.glDeleteShader(shader);
    GLint ok = 0;
    gl_api.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok) {
      e->program = program;
      e->location = gl_api.glGetUniformLocation(program, stage == 4 ? "abl_at" : "abl_vp");
    }
  }
  e->state = e->program ? 2 : 3;
  e->failed = e->program == 0;
  ShaderEntry* out = e.get();
  if (auto it = entries.find(address); it != entries.end()) {
    if (it->second->program) gl_api.glDeleteProgram(it->second->program);
    std::free(it->second->glsl);
  }
  entries[address] = std::move(e);
  return out;
}

inline ShaderEntry* find(u64 address) {
  auto it = entries.find(address);
  return it == entries.end() ? nullptr : it->second.get();
}

// Draws take their programs from `entries`, in one program pipeline.
inline void install() {
  gpu_draw_set_shader_provider({.get = [](u64 address, u32, u32, u32) { return find(address); },
                                .get_fragment = [](GpuChannel*, u64 address) { return find(address); }});
  ShaderSeparableMode& s = shaders_separable;
  if (!s.pipeline) {
    s.use_program_stages = reinterpret_cast<PFNGLUSEPROGRAMSTAGESPROC>(testgl::proc("glUseProgramStages"));
    s.bind_program_pipeline = reinterpret_cast<PFNGLBINDPROGRAMPIPELINEPROC>(testgl::proc("glBindProgramPipeline"));
    s.gen_program_pipelines = reinterpret_cast<PFNGLGENPROGRAMPIPELINESPROC>(testgl::proc("glGenProgramPipelines"));
    s.gen_program_pipelines(1, &s.pipeline);
  }
  s.on = 1;
}

// Entries and their programs gone; the cache's lookups back.
inline void uninstall() {
  for (auto& [address, e] : entries) {
    if (e->program) gl_api.glDeleteProgram(e->program);
    std::free(e->glsl);
  }
  entries.clear();
  gpu_draw_set_shader_provider({});
}

}  // namespace testshader
