// GL programs of the cache's entries on Mesa's llvmpipe: separable programs
// settled in one call, binaries loaded in a second process without a compile,
// damaged binaries compiled instead, failure dumps, linked pairs with the
// driver's parallel link, the alpha test and the layer of a geometry program
// drawn and read back; and each path's calls against a recording driver.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "host/deferred_write.h"
#include "host/host.h"
#include "shaders/cache.h"
#include "shaders/glsl_check.h"
#include "shaders/pipeline.h"
#include "support/gl_context.h"
#include "support/host_test_dir.h"

namespace {

// The copy takes size + 1 bytes so the terminating null goes along. It comes from malloc because
// entries and the patcher take a plain char pointer, not a std::string.
char* heap(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A translated-looking vertex program after its post-patch: a full-screen
// triangle with the flip.
const char* const kVertex =
    "#version 440 core\n"
    "uniform vec4 abl_vp;\n"
    "void main(){\n"
    "  vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));\n"
    "  gl_Position = vec4(p, 0.0, 1.0);\n"
    "  { gl_Position.y *= abl_vp.x; if(abl_vp.y!=0.0) gl_Position.z = gl_Position.z*2.0 - gl_Position.w; return; }\n"
    "}\n";

// The colour is pasted in as a GLSL expression, so it may name something the text doesn't declare:
// "vec4(abl_at.x)" compiles only after shaders_patch_glsl has run over the result.
std::string fragment_text(const char* colour) {
  return std::string("#version 440 core\nlayout(location=0) out vec4 frag_color0;\nvoid main(){\n  frag_color0 = ") +
         colour + ";\n  return;\n}\n";
}

// Counts every call through the replaced table entry, failed compiles included. Tests set it back
// to 0 just before the step they measure.
int compiles = 0;
PFNGLCOMPILESHADERPROC real_compile = nullptr;
// Stands in for glCompileShader in gl_api. It is a plain function pointer, so it can only reach
// its count and the real call through globals, and real_compile must be set before this is
// installed.
void APIENTRY counting_compile(GLuint shader) {
  compiles++;
  real_compile(shader);
}

// The services hold this variable's address, not its value, so a test can turn parallel compiles
// on midway without installing the services again.
i32 parallel_flag = 0;

void install_services() {
  ShaderRendererServices s = {};
  s.gpu_parallel_compile = &parallel_flag;
  s.glq_get_proc_address = [](const char* name) { return testgl::proc(name); };
  shaders_set_renderer_services(s);
}

// GL up, a fresh cache whose files go to a scratch folder.
class ProgramsTest : public testing::Test {
 protected:
  // The context check comes first: a skip leaves before the folder, the services or the GL table
  // are touched. The cache is reset before the services go in, so each test starts without entries
  // from the one before.
  void SetUp() override {
    if (!testgl::context_ready() || !gl_load_entry_points(testgl::proc)) GTEST_SKIP() << "no OpenGL 4.3 context";
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    // The cache's files have relative names such as shader_cache and captures/failed, so changing
    // the current folder is what keeps them out of the source tree.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    shaders_cache_reset_for_test();
    install_services();
    parallel_flag = 0;
    compiles = 0;
    // The real pointer is saved before it is replaced. TearDown puts it back; otherwise the next
    // SetUp could save counting_compile as the real one and it would call itself without end.
    real_compile = gl_api.glCompileShader;
    gl_api.glCompileShader = counting_compile;
    entered = true;
  }
  void TearDown() override {
    // gtest runs TearDown after a skip too. Then real_compile may still be null and old_dir
    // unfilled, so restoring either would do harm.
    if (!entered) return;
    // Queued writes must finish while the scratch folder is still current, because relative paths
    // would otherwise resolve in the old folder.
    gl_write_file_drain(10'000'000'000ull);
    gl_api.glCompileShader = real_compile;
    parallel_flag = 0;
    shaders_set_renderer_services({});
    shaders_cache_reset_for_test();
    ASSERT_EQ(chdir(old_dir), 0);
  }

  // A zeroed entry with a text; tests leak entries as the program keeps them.
  static ShaderEntry* entry(u32 stage, const std::string& text, ShaderKey key) {
    // calloc leaves state, failed, program and job at zero, which is an entry nobody has tried to
    // settle yet.
    auto* e = static_cast<ShaderEntry*>(std::calloc(1, sizeof(ShaderEntry)));
    e->stage = stage;
    e->key = key;
    e->glsl = heap(text);
    // Zero is a valid uniform location in GL, so "no location" has to be -1 and can't be left to
    // calloc.
    e->location = -1;
    return e;
  }
  static std::string binary_path(ShaderEntry* e) {
    char path[160];
    // The last argument is 1 for a separable program's key; the pack test passes 0 for a pair's
    // key.
    shaders_binary_path(path, sizeof path, shaders_sep_program_key(e), 1);
    return path;
  }

  // Destroyed with the fixture, after TearDown has already moved back to old_dir.
  HostTestDir dir;
  char old_dir[4096];
  bool entered = false;
};

TEST_F(ProgramsTest, SeparableProgramSettlesInOneCallAndKeepsItsBinaryAndPackRecord) {
  // State 1 is the one in which programs are queued for compiler threads, and a queued entry
  // returns 0 at first. The one-call check below holds only outside it.
  ASSERT_NE(shaders_compile_state(), 1);
  shaders_cache_init();
  ASSERT_TRUE(shaders_binaries_usable()) << "llvmpipe with Mesa's cache on has a binary format";
  EXPECT_TRUE(host_is_directory("shader_cache"));
  ShaderEntry* e = entry(0, kVertex, 1);
  EXPECT_EQ(shaders_separable_ready(e), 1);
  // State 2 is settled with a program and state 3 is settled without one. The return value 1 only
  // says that the entry is settled, so both have to be checked.
  EXPECT_EQ(e->state, 2);
  EXPECT_NE(e->program, 0u);
  EXPECT_GE(e->location, 0) << "abl_vp";
  EXPECT_EQ(compiles, 1);
  const std::string binary = host_test_read_file(binary_path(e));
  ASSERT_GT(binary.size(), 8u);
  // A binary file is four bytes of format, four bytes of length, then the driver's data. A file of
  // 108 bytes must therefore store 100.
  u32 length;
  std::memcpy(&length, binary.data() + 4, 4);
  EXPECT_EQ(length, binary.size() - 8);
  // The pack record is written by the deferred writer, so it is read only after a drain. The
  // binary above is read without one and must be on disk when the settling call returns.
  gl_write_file_drain(10'000'000'000ull);
  EXPECT_EQ(host_test_read_file(shaders_pack_path).substr(0, 4), "SHP3");
  // Settled for good.
  EXPECT_EQ(shaders_separable_ready(e), 1);
  EXPECT_EQ(compiles, 1);
}

TEST_F(ProgramsTest, ABinaryFromAnotherProcessLoadsWithoutACompile) {
  ShaderEntry* e = entry(4, fragment_text("vec4(0.25)"), 2);
  ASSERT_EQ(shaders_separable_ready(e), 1);
  ASSERT_EQ(e->state, 2);
  const std::string folder = dir.path;
  // In this style gtest starts the test program anew and runs this test again up to the statement,
  // instead of carrying a live GL context and its driver threads across a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells the outcomes apart: 0 is a program without a compile, 2 is a failed
  // set-up, and 10 plus the count is anything else, so 11 means one compile took place.
  EXPECT_EXIT(
      {
        if (!testgl::context_ready() || !gl_load_entry_points(testgl::proc) || chdir(folder.c_str()) != 0) _exit(2);
        shaders_cache_reset_for_test();
        install_services();
        int count = 0;
        static int* counter = &count;
        static PFNGLCOMPILESHADERPROC compile = gl_api.glCompileShader;
        gl_api.glCompileShader = [](GLuint s) {
          (*counter)++;
          // The lambda must convert to a GL function pointer and so can't capture. That is why the
          // count and the real call are reached through statics.
          compile(s);
        };
        ShaderEntry* again = entry(4, fragment_text("vec4(0.25)"), 2);
        shaders_separable_ready(again);
        _exit(again->state == 2 && again->program && count == 0 ? 0 : 10 + count);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ProgramsTest, DamagedBinariesAreCompiledInstead) {
  // Key 3 is used again for every entry below, so they all look for their binary at this one path.
  ShaderEntry* first = entry(0, kVertex, 3);
  ASSERT_EQ(shaders_separable_ready(first), 1);
  const std::string path = binary_path(first);
  const std::string good = host_test_read_file(path);
  ASSERT_GT(good.size(), 64u);
  std::string flipped = good;
  // XOR with a nonzero value is sure to change the byte. The header and the file size stay right,
  // so this case can only be noticed from the data itself.
  flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x5a);
  std::string huge = good;
  const u32 limit = 0x4000000;
  // Only the length field changes, to 64 MiB, far more than the file holds. A loader that believed
  // it would read past the end of the data.
  std::memcpy(huge.data() + 4, &limit, 4);
  std::string zero = good.substr(0, 8);
  std::memset(zero.data() + 4, 0, 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"cut", good.substr(0, good.size() - 10)},
      {"a byte flipped", flipped},
      {"length 0x4000000", huge},
      {"length 0", zero},
      {"only the format", good.substr(0, 4)},
  };
  for (const Case& c : cases) {
    // The file is damaged afresh in each round, because the round before replaced it with a whole
    // one.
    host_test_write_file(path, c.bytes);
    ShaderEntry* e = entry(0, kVertex, 3);
    // Reset in each round so that exactly one compile is charged to each case: none would mean the
    // damaged file was accepted.
    compiles = 0;
    EXPECT_EQ(shaders_separable_ready(e), 1) << c.name;
    EXPECT_EQ(e->state, 2) << c.name;
    EXPECT_NE(e->program, 0u) << c.name;
    EXPECT_EQ(compiles, 1) << c.name;
    // A whole binary is written again (the driver's bytes differ from link to link).
    const std::string again = host_test_read_file(path);
    // The length starts at 0 and is read only when eight bytes exist. Size alone proves little, as
    // the helper's "<missing>" is nine characters long, so the stored length must match as well.
    u32 again_length = 0;
    if (again.size() >= 8) std::memcpy(&again_length, again.data() + 4, 4);
    EXPECT_TRUE(again.size() > 8 && again_length == again.size() - 8) << c.name;
  }
}

TEST_F(ProgramsTest, TheFirst16FailuresWriteTheirText) {
  // Keys 100 to 116 make 17 failures, one more than the limit.
  for (ShaderKey key = 100; key < 117; key++) {
    ShaderEntry* e = entry(4, "#version 440 core\nvoid main(){ this is not glsl; }\n", key);
    // A compile error still returns 1: the entry is settled, and the caller learns of the failure
    // from state 3 and program 0.
    EXPECT_EQ(shaders_separable_ready(e), 1);
    EXPECT_EQ(e->state, 3);
    EXPECT_EQ(e->program, 0u);
  }
  for (ShaderKey key = 100; key < 117; key++) {
    char name[64];
    std::snprintf(name, sizeof name, "captures/failed/%016llx_fs.glsl", static_cast<unsigned long long>(key));
    // Key 115 is the sixteenth failure and has its file, named ...0073_fs.glsl from its
    // hexadecimal value. Key 116 is the seventeenth and must have none.
    EXPECT_EQ(host_test_read_file(name) != "<missing>", key < 116) << name;
  }
  // A failed translation settles at once with no program.
  ShaderEntry* failed = entry(4, "", 200);
  failed->failed = 1;
  EXPECT_EQ(shaders_separable_ready(failed), 1);
  EXPECT_EQ(failed->state, 3);
}

TEST_F(ProgramsTest, PairsLinkOnceAndPollTheParallelLink) {
  parallel_flag = 1;
  ShaderEntry* v = entry(0, kVertex, 5);
  ShaderEntry* f = entry(4, fragment_text("vec4(abl_at.x)"), 6);
  // The fragment text uses abl_at without declaring it. The patch has to supply it before the pair
  // is made, since linking works from the entry's text.
  f->glsl = shaders_patch_glsl(f->glsl, 4);
  ProgramPair* pair = shaders_program_pair_get(v, f);
  ASSERT_NE(pair, nullptr);
  // Asking again with the same entries gives the same pair, so one link serves all callers.
  EXPECT_EQ(shaders_program_pair_get(v, f), pair);
  // With the parallel link the pair may report 0 for a while. The wait is bounded at 10000 sleeps
  // of a millisecond, roughly ten seconds, so a link that never ends fails the next check instead
  // of hanging.
  for (int i = 0; i < 10000 && !shaders_program_pair_ready(pair); i++) usleep(1000);
  ASSERT_EQ(shaders_program_pair_ready(pair), 1);
  EXPECT_EQ(pair->link_pending, 0);
  EXPECT_NE(pair->program, 0u);
  EXPECT_GE(pair->vp_location, 0);
  EXPECT_GE(pair->at_location, 0);
  // One compile for each stage; the polling must not start any again.
  EXPECT_EQ(compiles, 2);
  EXPECT_EQ(shaders_binary_exists(v, f), 1);
  gl_write_file_drain(10'000'000'000ull);
  // Pair records in the pack begin with "SPCK", separable ones with "SHP3".
  EXPECT_EQ(host_test_read_file(shaders_pack_path).substr(0, 4), "SPCK");

  // The same pair in a new process: the binary, and no compile.
  shaders_cache_reset_for_test();
  ShaderEntry* v2 = entry(0, kVertex, 5);
  // f->glsl is already patched, so it is copied as it stands. Both the keys and the texts are then
  // those of the first pair.
  ShaderEntry* f2 = entry(4, f->glsl, 6);
  compiles = 0;
  ProgramPair* again = shaders_program_pair_get(v2, f2);
  EXPECT_EQ(shaders_program_pair_ready(again), 1);
  EXPECT_NE(again->program, 0u);
  EXPECT_EQ(compiles, 0);
}

TEST_F(ProgramsTest, AFailedPairLinkDumpsBothTextsAndMarksTheBrokenEntry) {
  ShaderEntry* v = entry(0, kVertex, 7);
  ShaderEntry* f = entry(4, "#version 440 core\nvoid main(){ nope(); }\n", 8);
  ProgramPair* pair = shaders_program_pair_get(v, f);
  // A failed link is also a finished one: ready returns 1 and the program stays 0, so callers must
  // check both.
  EXPECT_EQ(shaders_program_pair_ready(pair), 1);
  EXPECT_EQ(pair->program, 0u);
  // Only the entry whose own text fails is marked. The vertex entry stays usable with other
  // fragment programs.
  EXPECT_EQ(f->failed, 1);
  EXPECT_EQ(v->failed, 0);
  // The failed entry is not tried again.
  compiles = 0;
  EXPECT_EQ(shaders_program_get(v, f, nullptr), 0u);
  EXPECT_EQ(compiles, 0);
}

// The bound framebuffer's 4 x 4 viewport cleared, an empty vertex array
// (the vertex program makes its own positions) and the program in use.
void begin_draw(GLuint program, const float clear[4]) {
  const GlApi& gl = gl_api;
  // A core profile refuses to draw without a bound vertex array. One empty array is made on first
  // use and kept for later draws, as the context outlives each test.
  static GLuint vao = 0;
  if (!vao) gl.glGenVertexArrays(1, &vao);
  gl.glBindVertexArray(vao);
  gl.glViewport(0, 0, 4, 4);
  gl.glClearColor(clear[0], clear[1], clear[2], clear[3]);
  gl.glClear(GL_COLOR_BUFFER_BIT);
  gl.glUseProgram(program);
}

// Draws the full-screen triangle with a program into a 4 x 4 RGBA8 target:
// the centre pixel.
u32 draw_pixel(GLuint program, const float vp[4], const float at[4], i32 vp_at, i32 at_at) {
  const GlApi& gl = gl_api;
  GLuint tex, fbo;
  gl.glGenTextures(1, &tex);
  gl.glBindTexture(GL_TEXTURE_2D, tex);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4);
  gl.glGenFramebuffers(1, &fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  // Opaque blue, which none of the tested programs writes, so a discarded fragment can be told
  // from a drawn one.
  const float clear[4] = {0, 0, 1, 1};
  begin_draw(program, clear);
  gl.glProgramUniform4fv(program, vp_at, 1, vp);
  // A location of -1 means the program has no such uniform, and the alpha values are then left
  // out.
  if (at_at >= 0) gl.glProgramUniform4fv(program, at_at, 1, at);
  // Vertex numbers 0, 1 and 2 give the corners (-1,-1), (3,-1) and (-1,3), one triangle that
  // covers the whole viewport.
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  u32 pixel = 0;
  gl.glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixel);
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glDeleteFramebuffers(1, &fbo);
  gl.glDeleteTextures(1, &tex);
  return pixel;
}

TEST_F(ProgramsTest, AlphaTestFunctionsDrawOrDiscard) {
  ShaderEntry* v = entry(0, kVertex, 9);
  ShaderEntry* f = entry(4, fragment_text("vec4(1.0, 0.0, 0.0, 0.5)"), 10);
  f->glsl = shaders_patch_glsl(f->glsl, 4);
  ProgramPair* pair = shaders_program_pair_get(v, f);
  ASSERT_EQ(shaders_program_pair_ready(pair), 1);
  ASSERT_NE(pair->program, 0u);
  // Pixels are read as bytes R, G, B, A into a little-endian word, so red is the lowest byte. Red
  // with alpha 0.5 is FF 00 00 80 in memory, and the blue clear is 00 00 FF FF.
  constexpr u32 red = 0x800000FF, blue = 0xFFFF0000;
  const float vp[4] = {1, 0, 0, 0};
  // Alpha 0.5 against the reference 0.5.
  const u32 want[8] = {blue, blue, red, red, blue, blue, red, red};
  for (int fn = 0; fn < 8; fn++) {
    // The parts are the switch, the function number and the reference value, in that order.
    const float at[4] = {1, static_cast<float>(fn), 0.5f, 0};
    EXPECT_EQ(draw_pixel(pair->program, vp, at, pair->vp_location, pair->at_location), want[fn]) << "function " << fn;
  }
  const float off[4] = {0, 0, 0.5f, 0};  // "never", but the test is off
  EXPECT_EQ(draw_pixel(pair->program, vp, off, pair->vp_location, pair->at_location), red);
}

TEST_F(ProgramsTest, LayerMode0GeometryProgramDrawsIntoItsLayer) {
  // The vertex variant before a geometry program (its layer macro emptied)
  // and a geometry program that writes layer 3 through the mode-0 macro.
  std::vector<u32> regs(0x1000, 0);
  regs[0x840] = 1;
  // The patcher reads these registers through the pointer, so the context is set around the two
  // patch calls only and cleared again while regs still exists.
  shaders_set_draw_context(regs.data(), 3);
  const std::string mode0 = "bool abl_lk=false;\n#define ABL_SET_LAYER(v) abl_lk=(int(v)!=int(abl_vp.z))\n";
  // This stage asks for layer 1 and the geometry stage for layer 3. A layer taken from the wrong
  // stage would thus show up in the read-back.
  char* vs = shaders_patch_glsl(heap("#version 440 core\n" + mode0 +
                                     "void main(){\n  vec2 p = vec2(float((gl_VertexID & 1) * 4 - 1), "
                                     "float((gl_VertexID & 2) * 2 - 1));\n  gl_Position = vec4(p, 0.0, 1.0);\n"
                                     "  ABL_SET_LAYER(int(1u));\n  return;\n}\n"),
                                0);
  char* gs = shaders_patch_glsl(
      heap("#version 440 core\nlayout(triangles) in;\nlayout(triangle_strip, max_vertices=3) out;\n" + mode0 +
           "void main(){\n  for (int i = 0; i < 3; i++) { gl_Position = gl_in[i].gl_Position; ABL_SET_LAYER(3); "
           "EmitVertex(); }\n  EndPrimitive();\n}\n"),
      3);
  shaders_set_draw_context(nullptr, 0);
  const std::string fs = fragment_text("vec4(0.0, 1.0, 0.0, 1.0)");
  char log[2048];
  const GlApi& gl = gl_api;
  const u32 shaders[3] = {shaders_compile_sync(GL_VERTEX_SHADER, vs, log, sizeof log),
                          shaders_compile_sync(GL_GEOMETRY_SHADER, gs, log, sizeof log),
                          shaders_compile_sync(GL_FRAGMENT_SHADER, fs.c_str(), log, sizeof log)};
  ASSERT_TRUE(shaders[0] && shaders[1] && shaders[2]) << log << "\n" << vs << "\n" << gs;
  const GLuint program = gl.glCreateProgram();
  for (u32 s : shaders) gl.glAttachShader(program, s);
  gl.glLinkProgram(program);
  GLint linked = 0;
  gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
  ASSERT_TRUE(linked);

  GLuint tex, fbo, read_fbo;
  gl.glGenTextures(1, &tex);
  gl.glBindTexture(GL_TEXTURE_2D_ARRAY, tex);
  gl.glTexStorage3D(GL_TEXTURE_2D_ARRAY, 1, GL_RGBA8, 4, 4, 4);
  gl.glGenFramebuffers(1, &fbo);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  // Attaches the whole array as a layered target. With a single layer attached, the layer chosen
  // by the geometry program would have no effect.
  gl.glFramebufferTexture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, tex, 0);
  ASSERT_EQ(gl.glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
  const float clear[4] = {0, 0, 0, 0};
  // Clearing a layered target clears all its layers, so those the draw doesn't reach read back as
  // 0.
  begin_draw(program, clear);
  const float vp[4] = {1, 0, 0, 0};
  gl.glProgramUniform4fv(program, gl.glGetUniformLocation(program, "abl_vp"), 1, vp);
  gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  gl.glGenFramebuffers(1, &read_fbo);
  // Reading from a layered attachment gives only its first layer, so a second framebuffer takes
  // one layer at a time.
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, read_fbo);
  for (int layer = 0; layer < 4; layer++) {
    gl.glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, tex, 0, layer);
    // Starts at a value that is neither the clear colour nor green, so a read that writes nothing
    // can't pass for an empty layer.
    u32 pixel = 1;
    gl.glReadPixels(1, 1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixel);
    EXPECT_EQ(pixel, layer == 3 ? 0xFF00FF00u : 0u) << "layer " << layer;
  }
  gl.glUseProgram(0);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glDeleteFramebuffers(1, &fbo);
  gl.glDeleteFramebuffers(1, &read_fbo);
  gl.glDeleteTextures(1, &tex);
  gl.glDeleteProgram(program);
  std::free(vs);
  std::free(gs);
}

TEST_F(ProgramsTest, SeparableModeMakesOnePipelineUnlessSwitchedOff) {
  shaders_setup_separable();
  EXPECT_EQ(shaders_separable.on, 1);
  EXPECT_NE(shaders_separable.pipeline, 0u);
  EXPECT_NE(shaders_separable.use_program_stages, nullptr);
  {
    // The variable is set for this block only, so the last check below isn't switched off by it as
    // well.
    glslcheck::ScopedEnv off("ABL_NO_SEP", "1");
    shaders_setup_separable();
    EXPECT_EQ(shaders_separable.on, 0);
  }
  // Empty services leave the entry lookup null, and separable mode can't fetch its GL functions
  // without one.
  shaders_set_renderer_services({});
  shaders_setup_separable();
  EXPECT_EQ(shaders_separable.on, 0) << "without the entry lookup";
}

// ---- A recording driver: which calls each path makes ----

std::vector<std::string>* calls;
// What the fake driver reports as its number of binary formats. Set it before the cache's set-up
// runs; TearDown puts it back to 1.
GLint binary_formats = 1;

// Builds a GL table whose entries note their names in calls. The lambdas capture nothing, as the
// table holds plain function pointers, so calls must point at a log before any of them runs.
GlApi recording_api() {
  // Entries not filled in below stay null, so a path that starts to use another GL function
  // crashes here until a fake is added.
  GlApi api = {};
  api.glGetIntegerv = [](GLenum name, GLint* v) {
    calls->push_back("GetIntegerv");
    *v = name == GL_NUM_PROGRAM_BINARY_FORMATS ? binary_formats : 0;
  };
  api.glGetString = [](GLenum) { return reinterpret_cast<const GLubyte*>("fake"); };
  // Any nonzero name will do, since 0 is GL's sign of failure. All shaders share 7 and all
  // programs share 9, so the log shows the order of calls but not which object they concern.
  api.glCreateShader = [](GLenum) -> GLuint { calls->push_back("CreateShader"); return 7; };
  api.glShaderSource = [](GLuint, GLsizei, const GLchar* const*, const GLint*) { calls->push_back("ShaderSource"); };
  api.glCompileShader = [](GLuint) { calls->push_back("CompileShader"); };
  // Reports success without a log entry, as glGetUniformLocation does below, so these queries are
  // absent from the expected lists.
  api.glGetShaderiv = [](GLuint, GLenum, GLint* v) { *v = GL_TRUE; };
  api.glDeleteShader = [](GLuint) { calls->push_back("DeleteShader"); };
  api.glCreateProgram = []() -> GLuint { calls->push_back("CreateProgram"); return 9; };
  api.glAttachShader = [](GLuint, GLuint) { calls->push_back("AttachShader"); };
  api.glLinkProgram = [](GLuint) { calls->push_back("LinkProgram"); };
  // Only the link status and the binary length are logged. The length of 4 must agree with the
  // four bytes that glGetProgramBinary copies out.
  api.glGetProgramiv = [](GLuint, GLenum name, GLint* v) {
    if (name == GL_LINK_STATUS) calls->push_back("GetProgramiv LINK_STATUS");
    if (name == GL_PROGRAM_BINARY_LENGTH) calls->push_back("GetProgramiv BINARY_LENGTH");
    *v = name == GL_PROGRAM_BINARY_LENGTH ? 4 : GL_TRUE;
  };
  api.glGetUniformLocation = [](GLuint, const GLchar*) { return 0; };
  api.glProgramParameteri = [](GLuint, GLenum name, GLint) {
    // Every parameter other than GL_PROGRAM_SEPARABLE is logged as the hint.
    calls->push_back(name == GL_PROGRAM_SEPARABLE ? "ProgramParameteri SEPARABLE" : "ProgramParameteri HINT");
  };
  api.glProgramBinary = [](GLuint, GLenum, const void*, GLsizei) { calls->push_back("ProgramBinary"); };
  api.glGetProgramBinary = [](GLuint, GLsizei, GLsizei* written, GLenum* format, void* data) {
    calls->push_back("GetProgramBinary");
    *written = 4;
    *format = 0x875F;
    std::memcpy(data, "BIN!", 4);
  };
  return api;
}

class RecordingDriver : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_dir, sizeof old_dir), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The whole table is saved and put back, so these tests need no GL context and leave the real
    // entry points as they were.
    saved = gl_api;
    gl_api = recording_api();
    calls = &log;
    shaders_cache_reset_for_test();
  }
  void TearDown() override {
    gl_write_file_drain(10'000'000'000ull);
    gl_api = saved;
    binary_formats = 1;
    shaders_cache_reset_for_test();
    ASSERT_EQ(chdir(old_dir), 0);
  }
  // The calls of one separable settle, after the cache's set-up.
  std::vector<std::string> settle(ShaderEntry* e) {
    // Set-up queries the driver itself, so the log is cleared after it and holds only the calls of
    // the settle.
    shaders_cache_init();
    log.clear();
    shaders_separable_ready(e);
    return log;
  }
  // Zero initialisation makes this a vertex entry with location 0; tests set another stage where
  // they need it.
  static ShaderEntry make(ShaderKey key) {
    ShaderEntry e = {};
    e.key = key;
    e.glsl = heap("void main(){}");
    return e;
  }
  HostTestDir dir;
  char old_dir[4096];
  GlApi saved;
  std::vector<std::string> log;
};

using Calls = std::vector<std::string>;

TEST_F(RecordingDriver, SeparablePathsCallInOrder) {
  ShaderEntry e = make(1);
  // Both program parameters come before LinkProgram because they take effect at the next link. The
  // binary is asked for only once the link status has been read.
  const Calls compile_with_hint = {"CreateShader",  "ShaderSource",
                                   "CompileShader", "CreateProgram",
                                   "AttachShader",  "ProgramParameteri SEPARABLE",
                                   "ProgramParameteri HINT",
                                   "LinkProgram",   "DeleteShader",
                                   "GetProgramiv LINK_STATUS",
                                   "GetProgramiv BINARY_LENGTH",
                                   "GetProgramBinary"};
  EXPECT_EQ(settle(&e), compile_with_hint);
  // The binary it saved comes first next time, and nothing is compiled.
  shaders_cache_reset_for_test();
  ShaderEntry again = make(1);
  // The reset forgets the entries in memory but leaves the files, so the same key finds its
  // binary. ProgramBinary returns no result, and the link status is what tells whether the driver
  // took it.
  const Calls from_binary = {"CreateProgram", "ProgramParameteri SEPARABLE", "ProgramBinary",
                             "GetProgramiv LINK_STATUS"};
  EXPECT_EQ(settle(&again), from_binary);
  EXPECT_EQ(again.state, 2);
}

TEST_F(RecordingDriver, WithoutBinaryFormatsThereIsNoHintNoBinaryAndNoFolder) {
  binary_formats = 0;
  ShaderEntry e = make(2);
  const Calls plain = {"CreateShader", "ShaderSource",   "CompileShader",
                       "CreateProgram", "AttachShader",  "ProgramParameteri SEPARABLE",
                       "LinkProgram",  "DeleteShader",   "GetProgramiv LINK_STATUS"};
  EXPECT_EQ(settle(&e), plain);
  EXPECT_FALSE(shaders_binaries_usable());
  EXPECT_FALSE(host_is_directory("shader_cache"));
}

TEST_F(RecordingDriver, PairPathTriesTheBinaryFirst) {
  ShaderEntry v = make(3), f = make(4);
  v.stage = 0;
  f.stage = 4;
  shaders_cache_init();
  log.clear();
  ASSERT_NE(shaders_program_get(&v, &f, nullptr), 0u);
  // Both stages are compiled before the program is created. Unlike the separable path, this one
  // sets no separable parameter and deletes no shader.
  const Calls built = {"CreateShader",  "ShaderSource",           "CompileShader", "CreateShader",
                       "ShaderSource",  "CompileShader",          "CreateProgram", "AttachShader",
                       "AttachShader",  "ProgramParameteri HINT", "LinkProgram",   "GetProgramiv LINK_STATUS",
                       "GetProgramiv BINARY_LENGTH", "GetProgramBinary"};
  EXPECT_EQ(log, built);
  shaders_cache_reset_for_test();
  shaders_cache_init();
  ShaderEntry v2 = make(3), f2 = make(4);
  f2.stage = 4;
  log.clear();
  ASSERT_NE(shaders_program_get(&v2, &f2, nullptr), 0u);
  const Calls loaded = {"CreateProgram", "ProgramBinary", "GetProgramiv LINK_STATUS"};
  EXPECT_EQ(log, loaded);
}

}  // namespace

namespace {

TEST_F(RecordingDriver, WithCompilerThreadsTheSeparableProgramIsQueuedAndTakenWhenDone) {
  // Forces the queued path. The test itself then plays the compiler thread, so the outcome doesn't
  // depend on timing.
  shaders_set_compile_state_for_test(1);
  ShaderEntry done = make(5), failed = make(6);
  shaders_cache_init();
  // 0 means not settled yet; state 1 marks an entry whose job is queued or running.
  EXPECT_EQ(shaders_separable_ready(&done), 0);
  EXPECT_EQ(done.state, 1);
  EXPECT_EQ(shaders_separable_ready(&failed), 0);
  // Jobs come out in the order they were queued: first the one for done, then the one for failed.
  ShaderCompileJob* job = shaders_job_pop(&shader_jobs_on_demand);
  ASSERT_EQ(job, done.job);
  EXPECT_EQ(job->separable, 1);
  EXPECT_EQ(job->keep, 1);
  EXPECT_EQ(job->binary_first, 1);
  char path[160];
  shaders_binary_path(path, sizeof path, shaders_sep_program_key(&done), 1);
  EXPECT_STREQ(job->binary_path, path);
  EXPECT_EQ(job->shader_type, static_cast<u32>(GL_VERTEX_SHADER));
  EXPECT_EQ(shaders_separable_ready(&done), 0) << "still running";

  // A compiler thread finishes one and fails the other.
  job->program = 42;
  job->vertex_location = 3;
  // The results are written before this release store, so a thread that reads the state with
  // acquire also sees the program and the location.
  job->state.store(1, std::memory_order_release);
  ShaderCompileJob* other = shaders_job_pop(&shader_jobs_on_demand);
  ASSERT_EQ(other, failed.job);
  std::strcpy(other->message, "VS: broken");
  other->state.store(2, std::memory_order_release);
  // Cleared here so that the empty log further down covers exactly the two calls that take over
  // finished jobs.
  log.clear();
  EXPECT_EQ(shaders_separable_ready(&done), 1);
  EXPECT_EQ(done.state, 2);
  EXPECT_EQ(done.program, 42u);
  EXPECT_EQ(done.location, 3);
  EXPECT_EQ(done.job, nullptr);
  EXPECT_EQ(shaders_separable_ready(&failed), 1);
  EXPECT_EQ(failed.state, 3);
  EXPECT_EQ(failed.program, 0u);
  EXPECT_EQ(failed.location, -1);
  EXPECT_TRUE(log.empty()) << "no driver call on the GPU thread";
  EXPECT_NE(host_test_read_file("captures/failed/0000000000000006_vs.glsl"), "<missing>");
  gl_write_file_drain(10'000'000'000ull);
  EXPECT_EQ(host_test_read_file(shaders_pack_path).substr(0, 4), "SHP3");
  // Undoes the forced state, so that later tests don't queue their programs.
  shaders_set_compile_state_for_test(-1);
}

TEST_F(ProgramsTest, ParallelLinksWorkThePackOffIntoBinaries) {
  // A pack from an earlier run with one pair and one separable shader.
  std::string pack;
  // Appends the number's bytes in the machine's own order, without any separator.
  const auto put32 = [&](u32 v) { pack.append(reinterpret_cast<const char*>(&v), 4); };
  const std::string fs = fragment_text("vec4(0.5)");
  // A pair record is the tag, an eight-byte key, then the vertex and the fragment text, each after
  // its length in four bytes.
  pack += "SPCK";
  const u64 key = 0x1234;
  pack.append(reinterpret_cast<const char*>(&key), 8);
  put32(static_cast<u32>(std::strlen(kVertex)));
  pack += kVertex;
  put32(static_cast<u32>(fs.size()));
  pack += fs;
  pack += "SHP3";
  const u64 separable_key = 0x5678;
  pack.append(reinterpret_cast<const char*>(&separable_key), 8);
  // A separable record has the stage between its key and its single text; 4 is the fragment stage.
  put32(4);
  put32(static_cast<u32>(fs.size()));
  pack += fs;
  shaders_cache_init();
  host_test_write_file(shaders_pack_path, pack);
  shaders_set_compile_state_for_test(1);  // the separable shader joins the list too
  shaders_pack_load();
  shaders_set_compile_state_for_test(-1);
  ASSERT_EQ(shaders_pack_precompile_count(), 2u);

  shaders_pack_precompile_step();
  EXPECT_EQ(shaders_pack_precompile_done(), 0u) << "nothing without parallel compiles";
  parallel_flag = 1;
  // Each step may only start or poll links, so it is repeated until both items are done, again for
  // about ten seconds at most.
  for (int i = 0; i < 10000 && shaders_pack_precompile_done() < 2; i++) {
    shaders_pack_precompile_step();
    usleep(1000);
  }
  EXPECT_EQ(shaders_pack_precompile_done(), 2u);
  char path[160];
  shaders_binary_path(path, sizeof path, key, 0);
  EXPECT_GT(host_test_read_file(path).size(), 8u) << "the pair's binary";
  EXPECT_EQ(compiles, 2);
}

}  // namespace
