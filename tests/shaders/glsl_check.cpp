/*
 * Checks GLSL text with two compilers and executes it: texts go to the glslang validator as a
 * child process and to the GL driver, and compute or draw programs run on given buffers, textures
 * and images whose contents are read back. The driver's limits are queried once and feed both the
 * translator's target configuration and the validator's limits file. Compiling and linking go
 * through one function, whose caller owns the program it returns. The error functions return an
 * empty string for success. Buffer bindings and texture units are fixed numbers here and must
 * agree with those the shader text declares.
 */
#include "shaders/glsl_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "support/gl_context.h"

// Located at configure time; without it every check fails with this name.
#ifndef ABL_GLSLANG_VALIDATOR
#define ABL_GLSLANG_VALIDATOR "glslangValidator-not-found-at-configure-time"
#endif

namespace glslcheck {
namespace {

// One list produces both the members and the code that loads them, so a new GL function needs a
// single entry. X(PFNGLFINISHPROC, Finish) becomes the member Finish here and a lookup of
// "glFinish" in gl(), which is why the names omit the prefix.
struct Gl {
#define GLFN(type, name) type name = nullptr;
#define GL_FUNCTIONS(X)                                                   \
  X(PFNGLGETINTEGERVPROC, GetIntegerv)                                    \
  X(PFNGLGETSTRINGPROC, GetString)                                        \
  X(PFNGLGETERRORPROC, GetError)                                          \
  X(PFNGLCREATESHADERPROC, CreateShader)                                  \
  X(PFNGLSHADERSOURCEPROC, ShaderSource)                                  \
  X(PFNGLCOMPILESHADERPROC, CompileShader)                                \
  X(PFNGLGETSHADERIVPROC, GetShaderiv)                                    \
  X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                          \
  X(PFNGLDELETESHADERPROC, DeleteShader)                                  \
  X(PFNGLCREATEPROGRAMPROC, CreateProgram)                                \
  X(PFNGLPROGRAMPARAMETERIPROC, ProgramParameteri)                        \
  X(PFNGLATTACHSHADERPROC, AttachShader)                                  \
  X(PFNGLDETACHSHADERPROC, DetachShader)                                  \
  X(PFNGLLINKPROGRAMPROC, LinkProgram)                                    \
  X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                  \
  X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                        \
  X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                                \
  X(PFNGLUSEPROGRAMPROC, UseProgram)                                      \
  X(PFNGLGETPROGRAMRESOURCEINDEXPROC, GetProgramResourceIndex)            \
  X(PFNGLGETPROGRAMRESOURCEIVPROC, GetProgramResourceiv)                  \
  X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                      \
  X(PFNGLGETUNIFORMIVPROC, GetUniformiv)                                  \
  X(PFNGLCREATEBUFFERSPROC, CreateBuffers)                                \
  X(PFNGLNAMEDBUFFERDATAPROC, NamedBufferData)                            \
  X(PFNGLGETNAMEDBUFFERSUBDATAPROC, GetNamedBufferSubData)                \
  X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                                \
  X(PFNGLBINDBUFFERBASEPROC, BindBufferBase)                              \
  X(PFNGLDISPATCHCOMPUTEPROC, DispatchCompute)                            \
  X(PFNGLMEMORYBARRIERPROC, MemoryBarrier)                                \
  X(PFNGLFINISHPROC, Finish)                                              \
  X(PFNGLCREATETEXTURESPROC, CreateTextures)                              \
  X(PFNGLTEXTURESTORAGE2DPROC, TextureStorage2D)                          \
  X(PFNGLTEXTURESTORAGE3DPROC, TextureStorage3D)                          \
  X(PFNGLTEXTURESUBIMAGE2DPROC, TextureSubImage2D)                        \
  X(PFNGLTEXTURESUBIMAGE3DPROC, TextureSubImage3D)                        \
  X(PFNGLTEXTUREPARAMETERIPROC, TextureParameteri)                        \
  X(PFNGLBINDTEXTUREUNITPROC, BindTextureUnit)                            \
  X(PFNGLDELETETEXTURESPROC, DeleteTextures)                              \
  X(PFNGLBINDIMAGETEXTUREPROC, BindImageTexture)                          \
  X(PFNGLGETTEXTUREIMAGEPROC, GetTextureImage)                            \
  X(PFNGLPROGRAMUNIFORM1IVPROC, ProgramUniform1iv)                        \
  X(PFNGLCREATEFRAMEBUFFERSPROC, CreateFramebuffers)                      \
  X(PFNGLNAMEDFRAMEBUFFERTEXTUREPROC, NamedFramebufferTexture)            \
  X(PFNGLCHECKNAMEDFRAMEBUFFERSTATUSPROC, CheckNamedFramebufferStatus)    \
  X(PFNGLCLEARNAMEDFRAMEBUFFERUIVPROC, ClearNamedFramebufferuiv)          \
  X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                            \
  X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                      \
  X(PFNGLVIEWPORTPROC, Viewport)                                          \
  X(PFNGLCREATEVERTEXARRAYSPROC, CreateVertexArrays)                      \
  X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                            \
  X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                      \
  X(PFNGLVERTEXARRAYVERTEXBUFFERPROC, VertexArrayVertexBuffer)            \
  X(PFNGLVERTEXARRAYATTRIBFORMATPROC, VertexArrayAttribFormat)            \
  X(PFNGLVERTEXARRAYATTRIBBINDINGPROC, VertexArrayAttribBinding)          \
  X(PFNGLENABLEVERTEXARRAYATTRIBPROC, EnableVertexArrayAttrib)            \
  X(PFNGLCREATEPROGRAMPIPELINESPROC, CreateProgramPipelines)              \
  X(PFNGLUSEPROGRAMSTAGESPROC, UseProgramStages)                          \
  X(PFNGLBINDPROGRAMPIPELINEPROC, BindProgramPipeline)                    \
  X(PFNGLDELETEPROGRAMPIPELINESPROC, DeleteProgramPipelines)              \
  X(PFNGLDRAWARRAYSPROC, DrawArrays)
  GL_FUNCTIONS(GLFN)
#undef GLFN
};

// The table is filled on the first call and kept for the process. call_once makes a second thread
// wait until every pointer is set.
Gl& gl() {
  static Gl g;
  static std::once_flag once;
  std::call_once(once, [] {
#define GLLOAD(type, name) g.name = testgl::fn<type>("gl" #name);
    GL_FUNCTIONS(GLLOAD)
#undef GLLOAD
  });
  return g;
}

// Stages are numbered as in the limit arrays of query_limits: 0 vertex, 3 geometry, 4 fragment, 5
// compute. Compute is the default case.
GLenum gl_stage(int stage) {
  switch (stage) {
    case 0: return GL_VERTEX_SHADER;
    case 3: return GL_GEOMETRY_SHADER;
    case 4: return GL_FRAGMENT_SHADER;
    default: return GL_COMPUTE_SHADER;
  }
}

// The validator tells the stage of a file by its extension, so this must agree with gl_stage.
const char* stage_ext(int stage) {
  switch (stage) {
    case 0: return "vert";
    case 3: return "geom";
    case 4: return "frag";
    default: return "comp";
  }
}

DriverLimits query_limits() {
  DriverLimits l;
  Gl& g = gl();
  // GL leaves the variable untouched when it refuses an enum, so an unknown limit reads as 0.
  // glslang_config relies on that to choose its fallback values.
  auto get = [&](GLenum e) {
    GLint v = 0;
    g.GetIntegerv(e, &v);
    return static_cast<int>(v);
  };
  // The order in both arrays is the stage number, from vertex 0 through the two tessellation
  // stages to compute 5; target_for_driver copies them by the same index.
  const GLenum ubo[6] = {GL_MAX_VERTEX_UNIFORM_BLOCKS, GL_MAX_TESS_CONTROL_UNIFORM_BLOCKS,
                         GL_MAX_TESS_EVALUATION_UNIFORM_BLOCKS, GL_MAX_GEOMETRY_UNIFORM_BLOCKS,
                         GL_MAX_FRAGMENT_UNIFORM_BLOCKS, GL_MAX_COMPUTE_UNIFORM_BLOCKS};
  const GLenum ssbo[6] = {GL_MAX_VERTEX_SHADER_STORAGE_BLOCKS, GL_MAX_TESS_CONTROL_SHADER_STORAGE_BLOCKS,
                          GL_MAX_TESS_EVALUATION_SHADER_STORAGE_BLOCKS, GL_MAX_GEOMETRY_SHADER_STORAGE_BLOCKS,
                          GL_MAX_FRAGMENT_SHADER_STORAGE_BLOCKS, GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS};
  for (int s = 0; s < 6; s++) {
    l.ubo_blocks[s] = get(ubo[s]);
    l.ssbo_blocks[s] = get(ssbo[s]);
  }
  l.ubo_bindings = get(GL_MAX_UNIFORM_BUFFER_BINDINGS);
  l.ssbo_bindings = get(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS);
  l.combined_texture_units = get(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS);
  l.vertex_attribs = get(GL_MAX_VERTEX_ATTRIBS);
  l.compute_shared_bytes = get(GL_MAX_COMPUTE_SHARED_MEMORY_SIZE);
  l.geometry_output_vertices = get(GL_MAX_GEOMETRY_OUTPUT_VERTICES);
  l.geometry_total_output_components = get(GL_MAX_GEOMETRY_TOTAL_OUTPUT_COMPONENTS);
  l.ubo_size = get(GL_MAX_UNIFORM_BLOCK_SIZE);
  l.geometry_invocations = get(GL_MAX_GEOMETRY_SHADER_INVOCATIONS);
  const GLubyte* r = g.GetString(GL_RENDERER);
  // GetString can return null, from which a std::string must not be built.
  l.renderer = r ? reinterpret_cast<const char*>(r) : "";
  return l;
}

// Default glslang limits with the driver's in place of those that refuse
// what the translator declares (sampler bindings up to 95, 32 attributes...).
std::string glslang_config(const DriverLimits& l) {
  const char* const tool = ABL_GLSLANG_VALIDATOR;
  // With -c the validator prints its built-in limits in the format it also accepts as a file. If
  // it cannot be started, config stays empty and so does the result.
  std::string cmd = std::string("'") + tool + "' -c";
  FILE* p = popen(cmd.c_str(), "r");
  std::string config;
  if (p) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) config.append(buf, n);
    pclose(p);
  }
  // A limit of 0, as when no context was ready, takes the fallback: vertex_attribs 0 gives
  // "MaxVertexAttribs 16", while 32 gives "MaxVertexAttribs 32".
  const std::pair<const char*, int> overrides[] = {
      {"MaxCombinedTextureImageUnits", l.combined_texture_units ? l.combined_texture_units : 192},
      {"MaxVertexAttribs", l.vertex_attribs ? l.vertex_attribs : 16},
      {"MaxGeometryOutputVertices", l.geometry_output_vertices ? l.geometry_output_vertices : 256},
      {"MaxGeometryTotalOutputComponents",
       l.geometry_total_output_components ? l.geometry_total_output_components : 1024},
  };
  std::istringstream in(config);
  std::string line, out;
  while (std::getline(in, line)) {
    for (const auto& [name, value] : overrides) {
      // rfind from position 0 matches only at the start of the line, and the added space requires
      // the whole name, so a longer name with the same beginning is left alone.
      if (line.rfind(std::string(name) + " ", 0) == 0) line = std::string(name) + " " + std::to_string(value);
    }
    out += line + "\n";
  }
  return out;
}

// One folder per process for the validator's files, removed at exit.
struct TempDir {
  // Stays empty when mkdtemp fails. The destructor then removes nothing and temp_dir falls back to
  // /tmp.
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/abl-glsl-XXXXXX";
    if (const char* d = mkdtemp(tmpl)) path = d;
  }
  ~TempDir() {
    // The error_code form of remove_all reports a failure here instead of throwing out of a
    // destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::filesystem::path temp_dir() {
  static const TempDir dir;
  return dir.path.empty() ? std::filesystem::path("/tmp") : dir.path;
}

// Runs a command and returns an empty string for exit status 0, otherwise its output, or "failed"
// when it printed nothing. Each argument is put in single quotes for the shell, so spaces survive
// but an argument must not contain a single quote itself.
std::string run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const std::string& a : argv) cmd += "'" + a + "' ";
  // Error output joins standard output, so the caller gets both in one text.
  cmd += "2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot run " + argv[0];
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  // Output is dropped on success, because the validator prints file names even for texts it
  // accepts and callers read any text as an error.
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? std::string() : (out.empty() ? "failed" : out);
}

// Counts from 1, as compilers do in their messages, so a reported line can be found in the
// listing.
std::string numbered(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  for (int n = 1; std::getline(in, line); n++) out += std::to_string(n) + ": " + line + "\n";
  return out;
}

}  // namespace

bool gl_ready() { return testgl::context_ready(); }

// Core profiles no longer give the extension list as one string, so the names are fetched by index
// and compared whole. Without a context the answer is false.
bool driver_has_extension(const char* name) {
  if (!gl_ready()) return false;
  auto get_stringi = testgl::fn<PFNGLGETSTRINGIPROC>("glGetStringi");
  GLint n = 0;
  gl().GetIntegerv(GL_NUM_EXTENSIONS, &n);
  for (GLint i = 0; i < n; i++) {
    const GLubyte* e = get_stringi(GL_EXTENSIONS, static_cast<GLuint>(i));
    if (e && std::strcmp(reinterpret_cast<const char*>(e), name) == 0) return true;
  }
  return false;
}

// The first call decides for the whole process: if no context is ready then, the default limits
// are kept even when one appears later.
const DriverLimits& limits() {
  static const DriverLimits l = gl_ready() ? query_limits() : DriverLimits{};
  return l;
}

// Without a context the default configuration is returned, and the probe below, which needs a
// context to compile, is not reached.
GlslTargetConfig target_for_driver() {
  GlslTargetConfig cfg;
  const DriverLimits& l = limits();
  if (!gl_ready()) return cfg;
  for (int s = 0; s < 6; s++) {
    cfg.ubo_limit[s] = static_cast<u32>(l.ubo_blocks[s]);
    cfg.ssbo_limit[s] = static_cast<u32>(l.ssbo_blocks[s]);
  }
  // The render scale takes the last uniform binding, away from the constant buffers counted up
  // from 0; with 84 bindings it is 83. run_draw binds its scale buffer at this same number.
  cfg.render_scale_binding = l.ubo_bindings - 1;
  cfg.max_vertex_attribs = static_cast<u32>(l.vertex_attribs);
  cfg.max_compute_shared_bytes = static_cast<u32>(l.compute_shared_bytes);
  cfg.max_geometry_output_vertices = static_cast<u32>(l.geometry_output_vertices);
  cfg.max_geometry_total_output_components = static_cast<u32>(l.geometry_total_output_components);
  cfg.max_geometry_invocations = static_cast<u32>(l.geometry_invocations);
  // The renderer's start-up check: a driver that refuses a texture offset
  // that is not a constant expression gets the offsets added to coordinates.
  static const bool refuses_offset = !mesa_errors(
      "#version 440 core\nlayout(local_size_x=1) in;\nuniform sampler2D t;\nuniform int o;\n"
      "layout(std430, binding=0) buffer B { vec4 v; } b;\n"
      "void main(){ b.v = textureOffset(t, vec2(0.5), ivec2(o, 0)); }\n",
      5).empty();
  // The probe above offsets by a uniform, and any compile or link error sets this to 1. Its result
  // is static, so later calls do not compile it again.
  cfg.texture_offset_emulation = refuses_offset ? 1 : 0;
  return cfg;
}

ShaderOptions driver_options() {
  ShaderOptions options;
  options.target = target_for_driver();
  return options;
}

// Checks all the texts in one validator run and returns its output, with a numbered listing of
// each text that has errors. The lock covers the serial number, the limits file and the run
// itself, so concurrent callers cannot mix up their files.
std::string glslang_errors(const std::vector<std::pair<std::string, int>>& texts) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  static int serial = 0;
  const std::filesystem::path dir = temp_dir();
  const std::filesystem::path conf = dir / "limits.conf";
  // Building the limits starts another process, so the file is written by the first call and
  // reused by later ones.
  if (!std::filesystem::exists(conf)) std::ofstream(conf) << glslang_config(limits());
  std::vector<std::string> argv = {ABL_GLSLANG_VALIDATOR, conf.string()};
  std::vector<std::filesystem::path> files;
  for (const auto& [text, stage] : texts) {
    const std::filesystem::path f = dir / ("t" + std::to_string(serial++) + "." + stage_ext(stage));
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the validator opens it.
    std::ofstream(f) << text;
    files.push_back(f);
    argv.push_back(f.string());
  }
  std::string out = run(argv);
  if (!out.empty()) {
    // The validator names each file on a line of its own before its messages;
    // append the texts whose section holds an error.
    std::string shown;
    // A file's section runs from its own name line to the nearest name line of another file after
    // it, or to the end of the output. With names at 0 and 40, the first section is 0 to 40 and
    // the second starts at 40.
    for (size_t i = 0; i < files.size(); i++) {
      const size_t at = out.find(files[i].string() + "\n");
      if (at == std::string::npos) continue;
      size_t next = out.size();
      for (size_t j = 0; j < files.size(); j++) {
        const size_t other = out.find(files[j].string() + "\n", at + 1);
        if (j != i && other != std::string::npos && other < next) next = other;
      }
      if (out.substr(at, next - at).find("ERROR") != std::string::npos)
        shown += "\n--- " + files[i].filename().string() + "\n" + numbered(texts[i].first);
    }
    // A lone text is listed even when no section of it was found, for instance when the validator
    // could not start. With several texts, only those with an error in their section are listed.
    out += shown.empty() && files.size() == 1 ? "\n" + numbered(texts[0].first) : shown;
  }
  for (const auto& f : files) std::filesystem::remove(f);
  return out;
}

// Compiles one stage and links it into a program of its own. Returns 0 on failure, with the
// driver's message and the numbered text in log if that is not null; otherwise the caller must
// delete the program.
unsigned mesa_program(const std::string& text, int stage, std::string* log) {
  Gl& g = gl();
  const GLuint shader = g.CreateShader(gl_stage(stage));
  const char* src = text.c_str();
  g.ShaderSource(shader, 1, &src, nullptr);
  g.CompileShader(shader);
  GLint ok = 0;
  g.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buf[8192] = {};
    g.GetShaderInfoLog(shader, sizeof buf, nullptr, buf);
    if (log) *log = std::string("compile: ") + buf + "\n" + numbered(text);
    g.DeleteShader(shader);
    return 0;
  }
  const GLuint program = g.CreateProgram();
  // Must come before the link to take effect. run_draw can attach a single stage to a pipeline
  // only if its program was linked as separable.
  g.ProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
  g.AttachShader(program, shader);
  g.LinkProgram(program);
  // A linked program keeps its own executable, so the shader object is released on both the
  // success and the failure path of the link.
  g.DetachShader(program, shader);
  g.DeleteShader(shader);
  g.GetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char buf[8192] = {};
    g.GetProgramInfoLog(program, sizeof buf, nullptr, buf);
    if (log) *log = std::string("link: ") + buf + "\n" + numbered(text);
    g.DeleteProgram(program);
    return 0;
  }
  return program;
}

// Only the verdict is wanted here, so a program that links is deleted at once.
std::string mesa_errors(const std::string& text, int stage) {
  std::string log;
  const unsigned program = mesa_program(text, stage, &log);
  if (!program) return log.empty() ? "failed" : log;
  gl().DeleteProgram(program);
  return std::string();
}

void delete_program(unsigned program) { gl().DeleteProgram(program); }

// Returns -1 when the program has no active block of that name. A block that is declared but never
// used can be dropped by the compiler, and then also gives -1.
int block_binding(unsigned program, bool storage, const char* name) {
  Gl& g = gl();
  const GLenum iface = storage ? GL_SHADER_STORAGE_BLOCK : GL_UNIFORM_BLOCK;
  const GLuint index = g.GetProgramResourceIndex(program, iface, name);
  if (index == GL_INVALID_INDEX) return -1;
  const GLenum prop = GL_BUFFER_BINDING;
  GLint value = -1;
  g.GetProgramResourceiv(program, iface, index, 1, &prop, 1, nullptr, &value);
  return value;
}

// The value of a sampler uniform is its texture unit, so a sampler declared with binding 5 reads
// back as 5. A name without an active uniform gives -1.
int sampler_binding(unsigned program, const char* name) {
  Gl& g = gl();
  const GLint loc = g.GetUniformLocation(program, name);
  if (loc < 0) return -1;
  GLint value = -1;
  g.GetUniformiv(program, loc, &value);
  return value;
}

namespace {

// Constant buffers are vec4[4096]: always 64 KiB.
std::vector<uint32_t> padded(const std::vector<uint32_t>& words) {
  // 16384 words are the 65536 bytes that the upload calls read, so a shorter vector would be read
  // past its end. Missing words are zero and words beyond the limit are dropped.
  std::vector<uint32_t> out(16384, 0);
  std::copy(words.begin(), words.begin() + static_cast<long>(std::min(words.size(), out.size())), out.begin());
  return out;
}

// Arrays, 3D textures and cube maps all count as layered; for a cube map the layers are its faces.
bool layered(GLenum target) { return target != GL_TEXTURE_2D; }

// Creates a texture with immutable storage and uploads the given levels. With no levels it still
// gets one, left unfilled, in which case format and type are not used; run_draw makes its render
// target that way. The caller deletes the texture.
GLuint make_texture(Gl& g, GLenum target, GLenum internal_format, GLenum format, GLenum type, int width, int height,
                    int depth, const std::vector<std::vector<uint8_t>>& levels) {
  GLuint t = 0;
  g.CreateTextures(target, 1, &t);
  const GLsizei count = static_cast<GLsizei>(std::max<size_t>(levels.size(), 1));
  // Cube maps are stored as 2D and filled a face at a time, as layers.
  if (layered(target) && target != GL_TEXTURE_CUBE_MAP)
    g.TextureStorage3D(t, count, internal_format, width, height, depth);
  else
    g.TextureStorage2D(t, count, internal_format, width, height);
  for (GLsizei l = 0; l < static_cast<GLsizei>(levels.size()); l++) {
    // Each level halves the size, rounding down but never below 1: 4x2 is followed by 2x1 and 1x1.
    const int w = std::max(width >> l, 1), h = std::max(height >> l, 1);
    // Only a 3D texture loses depth from level to level; an array keeps its layers and a cube map
    // its faces, so depth must be 6 for a cube map.
    const int d = target == GL_TEXTURE_3D ? std::max(depth >> l, 1) : depth;
    // The data must follow GL's row alignment, 4 bytes by default: a row of four one-byte texels
    // fits, while a row of three would need a padding byte.
    if (layered(target))
      g.TextureSubImage3D(t, l, 0, 0, 0, w, h, d, format, type, levels[static_cast<size_t>(l)].data());
    else
      g.TextureSubImage2D(t, l, 0, 0, w, h, format, type, levels[static_cast<size_t>(l)].data());
  }
  // GL's default filters blend texels or levels, and they make an integer texture incomplete.
  // Nearest filtering returns the stored values, and the mipmap form is needed for levels other
  // than 0 to be sampled.
  g.TextureParameteri(t, GL_TEXTURE_MIN_FILTER, count > 1 ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST);
  g.TextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
    g.TextureParameteri(t, wrap, GL_CLAMP_TO_EDGE);
  g.TextureParameteri(t, GL_TEXTURE_MAX_LEVEL, count - 1);
  return t;
}

// Textures at first_unit + n and images at n; returns the texture names to
// delete (images after the textures).
std::vector<GLuint> bind_resources(Gl& g, GLuint program, const Resources& r, GLuint first_unit) {
  // The order of this list is a contract: read_images finds image n at index textures.size() + n.
  std::vector<GLuint> names;
  for (size_t n = 0; n < r.textures.size(); n++) {
    const TextureData& t = r.textures[n];
    const GLuint name = make_texture(g, t.target, t.internal_format, t.format, t.type, t.width, t.height, t.depth, t.levels);
    // Turns a depth lookup into a test that passes where the reference is less than or equal to
    // the stored depth.
    if (t.compare) {
      g.TextureParameteri(name, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
      g.TextureParameteri(name, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
    }
    g.BindTextureUnit(first_unit + static_cast<GLuint>(n), name);
    names.push_back(name);
  }
  for (size_t n = 0; n < r.images.size(); n++) {
    const ImageData& im = r.images[n];
    const GLuint name = make_texture(g, im.target, im.internal_format, im.format, im.type, im.width, im.height,
                                     im.depth, {im.texels});
    // Level 0 is bound for reading and writing. A layered image is bound with all its layers, so
    // the shader can address each of them.
    g.BindImageTexture(static_cast<GLuint>(n), name, 0, layered(im.target) ? GL_TRUE : GL_FALSE, 0, GL_READ_WRITE,
                       im.internal_format);
    names.push_back(name);
  }
  const std::pair<const char*, const int*> uniforms[] = {{"abl_ic", r.ic}, {"abl_tc", r.tc}, {"abl_ib", r.ib},
                                                         {"abl_tb", r.tb}};
  for (const auto& [name, values] : uniforms) {
    const GLint loc = g.GetUniformLocation(program, name);
    // A location of -1 means the program does not use that array, which is normal. The uniforms
    // are set on the program directly because in run_draw it belongs to a pipeline and is never
    // made current. abl_ic and abl_ib hold 8 values, the other two 32.
    if (loc >= 0) g.ProgramUniform1iv(program, loc, std::strcmp(name, "abl_ic") == 0 || std::strcmp(name, "abl_ib") == 0 ? 8 : 32, values);
  }
  return names;
}

// Copies level 0 of each image into its after field, leaving the initial texels for comparison.
// names must be the list bind_resources returned for the same resources, and the shader's writes
// need a memory barrier first.
void read_images(Gl& g, Resources& r, const std::vector<GLuint>& names) {
  for (size_t n = 0; n < r.images.size(); n++) {
    ImageData& im = r.images[n];
    im.after.assign(im.texels.size(), 0);
    g.GetTextureImage(names[r.textures.size() + n], 0, im.format, im.type, static_cast<GLsizei>(im.after.size()),
                      im.after.data());
  }
}

}  // namespace

// Dispatches the program once for each entry of cb1s and returns the first out_words words of
// storage buffer 0 after each run. Storage buffer 0 starts afresh every time, but images and marks
// carry over from one run to the next. A compile failure or GL error gives an empty result and a
// message in error.
std::vector<std::vector<uint32_t>> run_compute(const std::string& text, const std::vector<uint32_t>& cb0,
                                               const std::vector<std::vector<uint32_t>>& cb1s, size_t out_words,
                                               std::string* error, Resources* resources) {
  Gl& g = gl();
  std::string log;
  const GLuint program = mesa_program(text, 5, &log);
  if (!program) {
    if (error) *error = log;
    return {};
  }
  const std::vector<uint32_t> c0 = padded(cb0);
  GLuint buffers[4];
  g.CreateBuffers(4, buffers);
  g.NamedBufferData(buffers[0], 65536, c0.data(), GL_STATIC_DRAW);
  // Constant buffers 0 and 1 sit at bindings 36 and 37. Three of the four buffers are bound before
  // they have any data; a binding of the whole buffer follows its later size, so each run only has
  // to upload new contents.
  g.BindBufferBase(GL_UNIFORM_BUFFER, 36, buffers[0]);
  g.BindBufferBase(GL_UNIFORM_BUFFER, 37, buffers[1]);
  g.BindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffers[2]);
  g.BindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[3]);
  g.UseProgram(program);
  const std::vector<GLuint> textures = resources ? bind_resources(g, program, *resources, 64) : std::vector<GLuint>();
  std::vector<std::vector<uint32_t>> results;
  for (const std::vector<uint32_t>& cb1 : cb1s) {
    const std::vector<uint32_t> c1 = padded(cb1);
    // Even with out_words 0 the buffer has one word, so the shader's storage block has memory
    // behind it; the resize after the read removes that word again.
    std::vector<uint32_t> out(out_words ? out_words : 1, 0);
    // The initial contents are copied up to the shorter of the two sizes; words past global start
    // at zero.
    if (resources) std::copy_n(resources->global.begin(), std::min(resources->global.size(), out.size()), out.begin());
    std::vector<uint32_t> wm(64, 0);  // d[16 + b] = 0: nothing tracked
    // Marks left by the previous run are uploaded again here, since they are read back into the
    // same vector after each dispatch.
    if (resources && !resources->marks.empty()) wm = resources->marks;
    g.NamedBufferData(buffers[1], 65536, c1.data(), GL_STATIC_DRAW);
    g.NamedBufferData(buffers[2], static_cast<GLsizeiptr>(out.size() * 4), out.data(), GL_DYNAMIC_READ);
    g.NamedBufferData(buffers[3], static_cast<GLsizeiptr>(wm.size() * 4), wm.data(), GL_DYNAMIC_READ);
    g.DispatchCompute(1, 1, 1);
    // Shader writes are not ordered with later commands by themselves. The three bits cover the
    // buffer reads below, the next dispatch's storage access and the image read after the loop.
    g.MemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
    g.GetNamedBufferSubData(buffers[2], 0, static_cast<GLsizeiptr>(out.size() * 4), out.data());
    if (resources && !resources->marks.empty())
      g.GetNamedBufferSubData(buffers[3], 0, static_cast<GLsizeiptr>(wm.size() * 4), resources->marks.data());
    out.resize(out_words);
    results.push_back(out);
  }
  // Read once after the last dispatch, so the images show the combined effect of all entries of
  // cb1s.
  if (resources) read_images(g, *resources, textures);
  // Taken before the clean-up so that the check covers the run itself. A single error discards the
  // results of every dispatch.
  const GLenum err = g.GetError();
  // A current program takes precedence over a bound pipeline, so leaving this one in use would
  // make a later run_draw ignore its own stages.
  g.UseProgram(0);
  g.DeleteBuffers(4, buffers);
  if (!textures.empty()) g.DeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  g.DeleteProgram(program);
  if (err != GL_NO_ERROR) {
    if (error) *error = "GL error " + std::to_string(err);
    return {};
  }
  return results;
}

// Draws once into an offscreen target and returns four words per pixel, row by row from y = 0; for
// a float target the words are the bits of the floats. On failure the result is empty and error,
// if given, holds the message. Images in draw.resources are updated as well.
std::vector<uint32_t> run_draw(Draw& draw, std::string* error) {
  Gl& g = gl();
  const GlslTargetConfig cfg = target_for_driver();
  struct Stage {
    const std::string* text;
    int stage;
    GLbitfield bit;
  } stages[] = {{&draw.vertex, 0, GL_VERTEX_SHADER_BIT},
                {&draw.geometry, 3, GL_GEOMETRY_SHADER_BIT},
                {&draw.fragment, 4, GL_FRAGMENT_SHADER_BIT}};
  GLuint pipeline = 0;
  g.CreateProgramPipelines(1, &pipeline);
  std::vector<GLuint> programs;
  std::vector<GLuint> textures;
  for (const Stage& s : stages) {
    // An empty text leaves its stage out of the pipeline, as for a draw without a geometry shader.
    if (s.text->empty()) continue;
    std::string log;
    const GLuint program = mesa_program(*s.text, s.stage, &log);
    if (!program) {
      if (error) *error = log;
      // No textures need deleting here: they are created only after the fragment program has
      // linked, and that stage comes last.
      for (GLuint p : programs) g.DeleteProgram(p);
      g.DeleteProgramPipelines(1, &pipeline);
      return {};
    }
    g.UseProgramStages(pipeline, s.bit, program);
    programs.push_back(program);
    // Only the fragment program gets the resources. Its textures start at unit 32, whereas
    // run_compute starts at 64.
    if (s.stage == 4) textures = bind_resources(g, program, draw.resources, 32);
  }
  // Constant buffer 0 of each stage group, the render scale.
  GLuint buffers[3];
  g.CreateBuffers(3, buffers);
  const std::vector<uint32_t> c0 = padded(draw.cb0);
  g.NamedBufferData(buffers[0], 65536, c0.data(), GL_STATIC_DRAW);
  // The three groups start 18 bindings apart, at 0, 18 and 36, and all see the same constant
  // buffer 0.
  for (GLuint group = 0; group < 3; group++) g.BindBufferBase(GL_UNIFORM_BUFFER, group * 18, buffers[0]);
  const float scale[4] = {draw.render_scale, draw.render_scale, 0.0f, 0.0f};
  g.NamedBufferData(buffers[1], sizeof scale, scale, GL_STATIC_DRAW);
  g.BindBufferBase(GL_UNIFORM_BUFFER, static_cast<GLuint>(cfg.render_scale_binding), buffers[1]);
  std::vector<float> vertex_data;
  // Attributes are stored one whole array after another, not interleaved by vertex.
  for (const std::vector<float>& a : draw.attributes) vertex_data.insert(vertex_data.end(), a.begin(), a.end());
  g.NamedBufferData(buffers[2], static_cast<GLsizeiptr>(std::max<size_t>(vertex_data.size(), 1) * 4),
                    vertex_data.empty() ? nullptr : vertex_data.data(), GL_STATIC_DRAW);
  GLuint vao = 0;
  g.CreateVertexArrays(1, &vao);
  // Byte offset of the current attribute's array: for three vertices the first takes 3 * 16 = 48
  // bytes, so the second starts at 48.
  GLintptr at = 0;
  for (GLuint n = 0; n < draw.attributes.size(); n++) {
    // The stride of 16 bytes is four floats, so each attribute must supply four for every vertex.
    g.VertexArrayVertexBuffer(vao, n, buffers[2], at, 16);
    g.VertexArrayAttribFormat(vao, n, 4, GL_FLOAT, GL_FALSE, 0);
    g.VertexArrayAttribBinding(vao, n, n);
    g.EnableVertexArrayAttrib(vao, n);
    at += static_cast<GLintptr>(draw.attributes[n].size() * 4);
  }
  const GLuint target = make_texture(g, GL_TEXTURE_2D, draw.integer_target ? GL_RGBA32UI : GL_RGBA32F, 0, 0,
                                     draw.width, draw.height, 1, {});
  GLuint fbo = 0;
  g.CreateFramebuffers(1, &fbo);
  g.NamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, target, 0);
  std::vector<uint32_t> pixels;
  if (g.CheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    if (error) *error = "render target incomplete";
  } else {
    const GLuint clear[4] = {draw.clear, draw.clear, draw.clear, draw.clear};
    g.ClearNamedFramebufferuiv(fbo, GL_COLOR, 0, clear);
    g.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    g.Viewport(0, 0, draw.width, draw.height);
    // The pipeline takes effect only while no program is current, which holds after run_compute.
    g.BindProgramPipeline(pipeline);
    g.BindVertexArray(vao);
    g.DrawArrays(draw.primitive, 0, draw.vertices);
    // Makes image and buffer writes by the shaders visible to the reads that follow.
    g.MemoryBarrier(GL_ALL_BARRIER_BITS);
    pixels.assign(static_cast<size_t>(draw.width * draw.height * 4), 0);
    // GL requires an integer format to read an integer target. In the float case the values land
    // in the vector as raw bits, without conversion.
    g.GetTextureImage(target, 0, draw.integer_target ? GL_RGBA_INTEGER : GL_RGBA,
                      draw.integer_target ? GL_UNSIGNED_INT : GL_FLOAT, static_cast<GLsizei>(pixels.size() * 4),
                      pixels.data());
    read_images(g, draw.resources, textures);
    g.BindFramebuffer(GL_FRAMEBUFFER, 0);
    g.BindProgramPipeline(0);
    g.BindVertexArray(0);
    const GLenum err = g.GetError();
    if (err != GL_NO_ERROR) {
      if (error) *error = "GL error " + std::to_string(err);
      pixels.clear();
    }
  }
  // Both the incomplete target and the finished draw reach this clean-up; only the compile failure
  // returns earlier with its own.
  g.DeleteFramebuffers(1, &fbo);
  g.DeleteTextures(1, &target);
  if (!textures.empty()) g.DeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  g.DeleteVertexArrays(1, &vao);
  g.DeleteBuffers(3, buffers);
  for (GLuint p : programs) g.DeleteProgram(p);
  g.DeleteProgramPipelines(1, &pipeline);
  return pixels;
}

// Uses each compiler that can judge the text and joins their messages; empty means those that ran
// accept it. An extension one compiler lacks excludes only that compiler: a text with
// GL_NV_viewport_array2 on a driver without it goes to glslang alone.
std::string compile_errors(const std::string& text, int stage) {
  const bool glslang_lacks = text.find("GL_AMD_vertex_shader_layer") != std::string::npos;
  bool mesa_lacks = false;
  for (const char* ext : {"GL_NV_viewport_array2", "GL_AMD_vertex_shader_layer", "GL_ARB_shader_viewport_layer_array"})
    if (text.find(ext) != std::string::npos && !driver_has_extension(ext)) mesa_lacks = true;
  // With neither compiler left, an empty result would look like success, so this is reported as an
  // error.
  if (glslang_lacks && mesa_lacks) return "no compiler here has the extension this text requires\n";
  std::string out;
  if (!glslang_lacks) {
    const std::string e = glslang_errors(text, stage);
    if (!e.empty()) out += "glslangValidator: " + e;
  }
  if (!mesa_lacks) {
    // A missing context is itself a failure, added after whatever glslang had to say.
    if (!gl_ready()) return out + "Mesa: no GL context\n";
    const std::string e = mesa_errors(text, stage);
    if (!e.empty()) out += "Mesa: " + e;
  }
  return out;
}

// Sets a variable for the lifetime of the object, or removes it when value is null. The
// environment belongs to the whole process, so other threads see the change too.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv can invalidate the pointer. had_ keeps a variable that
  // was set but empty apart from one that was not set.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// Adds declarations for abl_vp and abl_at where the text reads a component, as in "abl_vp.", but
// declares no such uniform, so that it can compile on its own. Other texts come back unchanged.
std::string with_post_patch_uniforms(const std::string& text) {
  std::string declarations;
  for (const char* name : {"abl_vp", "abl_at"})
    if (text.find(std::string(name) + ".") != std::string::npos &&
        text.find(std::string("uniform vec4 ") + name) == std::string::npos)
      declarations += std::string("uniform vec4 ") + name + ";\n";
  if (declarations.empty()) return text;
  // After the version, extension and define lines, which come first.
  size_t at = 0;
  // GLSL wants the version line first and extension lines before other code, so the insertion
  // point moves past each leading line that starts with '#'. For "#version 440 core", a define and
  // then "void main", it is just before "void".
  while (at < text.size() && text[at] == '#') {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return text.substr(0, at) + declarations + text.substr(at);
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty, or the search
// would never advance.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

// Wraps the C interface: the returned text is copied and then freed, and a null result becomes an
// empty string. A caller that passes no info gets a local one, so the translator always has
// somewhere to write.
std::string translate(const std::vector<uint8_t>& bytes, int stage, ShaderInfo* info, const ShaderOptions* options,
                      ShaderCbReader reader) {
  ShaderInfo local{};
  char* text = shaders_translate(bytes.data(), static_cast<i32>(bytes.size()), stage, info ? info : &local, options,
                                 reader);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace glslcheck
