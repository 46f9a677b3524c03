// OpenGL start-up on Mesa's llvmpipe: what it finds and decides, line by
// line; the driver checks against drivers that get one thing wrong (the real
// table with one entry point wrapped); the debug output; the fixed GLSL texts
// against an independent front end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/constbuf.h"
#include "renderer/gl_startup.h"
#include "renderer/present/present.h"
#include "renderer/vk.h"
#include "shaders/cache.h"
#include "support/gl_context.h"
#include "support/gl_window.h"
#include "support/log_capture.h"

namespace {

// Starts from -1, which a query the driver rejects leaves in place, so a bad enum shows up as -1
// rather than as a plausible limit.
GLint query(GLenum name) {
  GLint v = -1;
  gl_api.glGetIntegerv(name, &v);
  return v;
}

// Counts occurrences of the marker, not line ends, so the result equals a line count only while
// each line holds the marker once. It returns text, so callers compare it with a literal such as
// "2".
std::string line_count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return std::to_string(n);
}

// The start-up runs once for the whole suite and the tests read what it left: the captured log,
// the GL error and the renderer's globals. A test that changes one of those globals or some GL
// state has to put it back, because the next test sees the same context.
class GlStartup : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no context the set-up stops here, startup_log stays null, and SetUp skips every test
    // before its body can dereference it.
    ready = testgl::context_ready();
    if (!ready) return;
    testgl::use_as_window();
    // Has to come before the renderer calls below, which go through the gl_api table that this
    // fills.
    ready = gl_load_entry_points(testgl::proc) == 1;
    // Opened after the entry points are loaded, so the text holds only what the six start-up calls
    // below write.
    LogCapture log;
    // The captured text is later compared as one string, so changing the order of these calls can
    // also change the expected log.
    gpu_gl_detect_capabilities();
    gpu_gl_create_shared_objects();
    gpu_setup_multibind();
    gpu_setup_constbuf_ring();
    gpu_gl_optional_entry_points();
    gpu_gl_checks_and_features();
    startup_log = new std::string(log.text());
    // glGetError clears the flag it returns, so the value is kept here for the first test. Asking
    // again later would mix in errors from other tests.
    error_left = gl_api.glGetError();
  }
  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no OpenGL 4.3 context";
    // A fatal failure in SetUp keeps the test body from running, so no body runs unless this call
    // succeeds for its own test as well.
    ASSERT_TRUE(testgl::context_ready());
  }

  static inline bool ready = false;
  static inline std::string* startup_log = nullptr;
  static inline GLenum error_left = GL_NO_ERROR;
};

// Compares everything after the first line exactly. A new, missing, reworded or reordered start-up
// line therefore fails here, and a deliberate change to the log has to be repeated in the expected
// text.
TEST_F(GlStartup, LlvmpipeDecisionsLineByLine) {
  const std::string& text = *startup_log;
  // With start position 0, rfind can match only at the very beginning, which makes this a prefix
  // test.
  ASSERT_EQ(text.rfind("OpenGL: ", 0), 0u) << text;
  // The first line is cut off because it names the driver, and only the llvmpipe part of it is
  // checked. If there were no newline, npos + 1 would wrap to 0, leaving an empty first line that
  // fails the next check.
  const std::string first = text.substr(0, text.find('\n') + 1);
  EXPECT_NE(first.find(" / llvmpipe"), std::string::npos) << first;
  char limits[256];
  // The limits are asked from the driver instead of written down, so this line follows whatever
  // the installed Mesa reports. The text with six numbers of up to 11 characters stays well below
  // the 256 bytes.
  std::snprintf(limits, sizeof limits,
                "OpenGL limits: textures %d (per stage %d), UBO %d (VS %d, FS %d), uniform locations %d\n",
                query(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS), query(GL_MAX_TEXTURE_IMAGE_UNITS),
                query(GL_MAX_UNIFORM_BUFFER_BINDINGS), query(GL_MAX_VERTEX_UNIFORM_BLOCKS),
                query(GL_MAX_FRAGMENT_UNIFORM_BLOCKS), query(GL_MAX_UNIFORM_LOCATIONS));
  const std::string expected =
      "gpu: render target layer from the vertex shader: ARB_shader_viewport_layer_array\n"
      "ASTC textures: decoded by the GPU (fast, with mipmaps)\n"
      // The test process does not hold shaders to synchronous compiles.
      "shaders: parallel compilation enabled (no stutter: anything still compiling is drawn as soon as it is ready)\n" +
      std::string(limits) +
      "gpu: driver check: texture offsets from a register refused by the driver: added to the coordinates instead\n"
      "gpu: driver check: mip level copy (CopyImageSubData, R11G11B10F): 0.50 0.25 0.75 -> ok\n"
      "gpu: driver check: mip level copy (CopyImageSubData, RGBA16F): 0.50 0.25 0.75 -> ok\n"
      "gpu: driver check: mip level copy (blit, R11G11B10F): 0.50 0.25 0.75 -> ok\n"
      "gpu: driver check: mip level copy (blit, RGBA16F): 0.50 0.25 0.75 -> ok\n"
      "gpu: driver check: mip generation from level 1 (R11G11B10F): 0.50 0.25 0.75 -> ok\n"
      "gpu: driver check: mip generation from level 1 (RGBA16F): 0.50 0.25 0.75 -> ok\n"
      "gpu: driver check: SNORM render target: -0.50 0.25 -1.00 0.75 -> ok\n"
      "gpu: driver check: mip level copies by CopyImageSubData, mip generation by the driver, SNORM targets native\n"
      "gpu: native 0..1 depth yes, texture views yes\n"
      "gpu: texture multi-bind yes, persistent constant ring yes\n";
  EXPECT_EQ(text.substr(first.size()), expected);
  EXPECT_EQ(error_left, static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(GlStartup, FillsTheTranslatorsTargetFromTheDriver) {
  const GlslTargetConfig& t = gpu_shader_options.target;
  EXPECT_EQ(t.glsl_version, 440u);
  EXPECT_EQ(t.layer_mode, 1);
  EXPECT_EQ(t.texture_offset_emulation, 1);
  // Both arrays list the stages as vertex, tessellation control, tessellation evaluation,
  // geometry, fragment, compute. The position is the index into ubo_limit and ssbo_limit, so
  // swapping two entries compares one stage with another's limit.
  const GLenum ubo[6] = {GL_MAX_VERTEX_UNIFORM_BLOCKS, GL_MAX_TESS_CONTROL_UNIFORM_BLOCKS,
                         GL_MAX_TESS_EVALUATION_UNIFORM_BLOCKS, GL_MAX_GEOMETRY_UNIFORM_BLOCKS,
                         GL_MAX_FRAGMENT_UNIFORM_BLOCKS, GL_MAX_COMPUTE_UNIFORM_BLOCKS};
  const GLenum ssbo[6] = {GL_MAX_VERTEX_SHADER_STORAGE_BLOCKS, GL_MAX_TESS_CONTROL_SHADER_STORAGE_BLOCKS,
                          GL_MAX_TESS_EVALUATION_SHADER_STORAGE_BLOCKS, GL_MAX_GEOMETRY_SHADER_STORAGE_BLOCKS,
                          GL_MAX_FRAGMENT_SHADER_STORAGE_BLOCKS, GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS};
  for (int s = 0; s < 6; s++) {
    EXPECT_EQ(t.ubo_limit[s], static_cast<u32>(query(ubo[s]))) << "stage " << s;
    EXPECT_EQ(t.ssbo_limit[s], static_cast<u32>(query(ssbo[s]))) << "stage " << s;
  }
  // llvmpipe has fewer uniform blocks than the 18 banks, so the translator
  // demotes the highest ones.
  EXPECT_EQ(t.ubo_limit[0], 15u);
  EXPECT_EQ(t.max_vertex_attribs, static_cast<u32>(query(GL_MAX_VERTEX_ATTRIBS)));
  EXPECT_EQ(t.max_compute_shared_bytes, 32768u);
  EXPECT_EQ(t.max_geometry_output_vertices, static_cast<u32>(query(GL_MAX_GEOMETRY_OUTPUT_VERTICES)));
  EXPECT_EQ(t.max_geometry_total_output_components,
            static_cast<u32>(query(GL_MAX_GEOMETRY_TOTAL_OUTPUT_COMPONENTS)));
  EXPECT_EQ(t.max_geometry_invocations, static_cast<u32>(query(GL_MAX_GEOMETRY_SHADER_INVOCATIONS)));
  EXPECT_EQ(astc_supported, 1);
  EXPECT_EQ(gpu_parallel_compile, 1);
  // These three zeros are the same decisions that the log sums up as copies by CopyImageSubData,
  // mip generation by the driver and native SNORM targets.
  EXPECT_EQ(level_copy_by_blit, 0);
  EXPECT_EQ(mipgen_by_blit, 0);
  EXPECT_EQ(snorm_as_half, 0);
  EXPECT_NE(gpu_optional.clip_control, nullptr);
  EXPECT_NE(gpu_optional.texture_view, nullptr);
  EXPECT_NE(gpu_optional.copy_image_sub_data, nullptr);
  // Multi-bind keeps the driver's last unit for the renderer's own binds.
  EXPECT_EQ(gpu_scratch_unit(), query(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS) - 1);
}

TEST_F(GlStartup, GivesTheShaderCacheTheFormatsAndTheLargestTexture) {
  EXPECT_EQ(gpu_max_texture_size, static_cast<u32>(query(GL_MAX_TEXTURE_SIZE)));
  // Fills the table that shaders_renderer_services returns, so it has to run before the pointers
  // are looked at.
  gpu_shader_services_install();
  const ShaderRendererServices& s = shaders_renderer_services();
  ASSERT_NE(s.gpu_rt_format_info, nullptr);
  ASSERT_NE(s.gpu_format_is_signed_int, nullptr);
  // One object serves both lookups. The integer field goes from 1 for the first format to 0 for
  // the second, which shows that a lookup also writes the zero and does not leave the old value
  // standing.
  ShaderFormatFacts facts = {};
  s.gpu_rt_format_info(&facts, 0xD9);
  EXPECT_EQ(facts.internal_format, static_cast<u32>(GL_RGBA8UI));
  EXPECT_EQ(facts.integer, 1);
  s.gpu_rt_format_info(&facts, 0xCA);
  EXPECT_EQ(facts.internal_format, static_cast<u32>(GL_RGBA16F));
  EXPECT_EQ(facts.integer, 0);
  EXPECT_EQ(s.gpu_format_is_signed_int(GL_RGBA8I), 1);
  EXPECT_EQ(s.gpu_format_is_signed_int(GL_RGBA8UI), 0);
  // The fragment variant's texture formats come from the binding.
  EXPECT_NE(s.textures_lookup, nullptr);
  // Compared by address: the cache must be given the renderer's own functions, not merely
  // something that is not null.
  EXPECT_EQ(s.gpu_texture_handle_read, &gpu_texture_handle_read);
  EXPECT_EQ(s.gpu_texture_pool, &gpu_texture_pool_set);
}

TEST_F(GlStartup, MakesTheSharedObjectsAndThePresentProgram) {
  const GpuSharedObjects& o = gpu_objects;
  // Samples the uniform buffer table at [0][0] and [4][17] instead of walking it. A name of 0
  // would mean that the object was not created.
  for (GLuint name : {o.draw_framebuffer, o.copy_read_framebuffer, o.copy_draw_framebuffer, o.draw_vertex_array,
                      o.blit_vertex_array, o.quad_index_buffer, o.uniform_buffers[0][0], o.uniform_buffers[4][17]})
    EXPECT_NE(name, 0u);
  ASSERT_NE(o.present_program, 0u);
  // A location is -1 when the linked program has no active uniform of that name, so 0 or more
  // shows that the program linked and really uses xf.
  EXPECT_GE(gl_api.glGetUniformLocation(o.present_program, "xf"), 0);
  EXPECT_FALSE(gl_api.glIsEnabled(GL_FRAMEBUFFER_SRGB));
  EXPECT_TRUE(gl_api.glIsEnabled(GL_PROGRAM_POINT_SIZE));
  // At log level 1 no debug output is asked for.
  EXPECT_FALSE(gl_api.glIsEnabled(GL_DEBUG_OUTPUT));
}

// A driver that gets one thing wrong: the real table with one entry point
// wrapped for the length of one run of the checks.
struct FaultyDriver {
  // Shown only in failure messages, to tell which entry of the table went wrong.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. That is why the
  // wrappers reach the real functions and the counter through the globals below.
  void (*install)(GlApi& table);
  // The one line with the final decision that this driver must lead to.
  const char* summary;
  // Lines that must occur somewhere in the log. Their order and the remaining lines are not
  // compared.
  std::vector<std::string> lines;
};

// Copy of gl_api from before the wrapping. A wrapper has to call through this copy, because
// calling through gl_api would lead back to itself.
GlApi real_table;
// Counts the calls of a wrapper that fails only at first. It is set to 0 before each driver.
int calls = 0;

TEST_F(GlStartup, DriverChecksSwitchToTheWorkaroundsADriverNeeds) {
  const FaultyDriver drivers[] = {
      {"read-back wrong for the first two level copies (CopyImageSubData)",
       [](GlApi& t) {
         // Spoils the red value of the first two read-backs, so 0.50 0.25 0.75 becomes 0.00 0.25
         // 0.75. Those two belong to the CopyImageSubData checks for R11G11B10F and RGBA16F; the
         // third read-back, for the blit, passes unchanged and the blit is chosen. This relies on
         // one float read-back per check and on the order of the checks.
         t.glReadPixels = [](GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum type, void* out) {
           real_table.glReadPixels(x, y, w, h, f, type, out);
           if (++calls <= 2) static_cast<float*>(out)[0] = 0.0f;
         };
       },
       "gpu: driver check: mip level copies by blit, mip generation by the driver, SNORM targets native\n",
       {"gpu: driver check: mip level copy (CopyImageSubData, R11G11B10F): 0.00 0.25 0.75 -> WRONG\n",
        "gpu: driver check: mip level copy (blit, RGBA16F): 0.50 0.25 0.75 -> ok\n"}},
      {"glGenerateMipmap does nothing",
       [](GlApi& t) { t.glGenerateMipmap = [](GLenum) {}; },
       "gpu: driver check: mip level copies by CopyImageSubData, mip generation with blits, SNORM targets native\n",
       {"gpu: driver check: mip generation from level 1 (RGBA16F): 0.10 0.10 0.10 -> WRONG\n",
        "gpu: driver check: mip generation with blits (R11G11B10F): 0.50 0.25 0.75 -> ok\n",
        "gpu: driver check: mip generation with blits (RGBA16F): 0.50 0.25 0.75 -> ok\n"}},
      {"neither glGenerateMipmap nor blits work",
       [](GlApi& t) {
         t.glGenerateMipmap = [](GLenum) {};
         // With blits dead as well, the fallback fails its own check, and the summary stays with
         // the driver's mip generation: a workaround is taken only when it is seen to work.
         t.glBlitFramebuffer = [](GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield, GLenum) {};
       },
       // Copies stay with CopyImageSubData, which works; mips with the driver.
       "gpu: driver check: mip level copies by CopyImageSubData, mip generation by the driver, SNORM targets native\n",
       {"gpu: driver check: mip level copy (blit, R11G11B10F): 0.10 0.10 0.10 -> WRONG\n",
        "gpu: driver check: mip generation with blits (RGBA16F): 0.10 0.10 0.10 -> WRONG\n"}},
      {"SNORM targets incomplete",
       [](GlApi& t) {
         t.glCheckFramebufferStatus = [](GLenum target) -> GLenum {
           // Only the first status query is refused, and the SNORM target is the one that makes
           // it. The half float target asks next, gets the real answer and passes. A status query
           // added to an earlier check would use up the refusal.
           return ++calls == 1 ? GL_FRAMEBUFFER_UNSUPPORTED : real_table.glCheckFramebufferStatus(target);
         };
       },
       "gpu: driver check: mip level copies by CopyImageSubData, mip generation by the driver, SNORM targets stored as "
       "half float\n",
       {"gpu: driver check: SNORM render target: -9.00 -9.00 -9.00 -9.00 -> WRONG\n",
        "gpu: driver check: half float instead: -0.50 0.25 -1.00 0.75 -> ok\n"}},
  };
  for (const FaultyDriver& d : drivers) {
    // Taken before install changes the table. The other way round, the copy would hold the wrapper
    // and the wrapper would call itself.
    real_table = gl_api;
    calls = 0;
    d.install(gl_api);
    // A new capture for each driver, so a line from the previous run cannot satisfy this one.
    LogCapture log;
    gpu_driver_checks();
    // The table is restored before anything is checked, so the error query below and later tests
    // use the real driver.
    gl_api = real_table;
    const std::string text = log.text();
    EXPECT_NE(text.find(d.summary), std::string::npos) << d.name << "\n" << text;
    for (const std::string& line : d.lines) EXPECT_NE(text.find(line), std::string::npos) << d.name << "\n" << text;
    EXPECT_EQ(gl_api.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << d.name;
    // The decisions live in globals that outlast the run. Zero is what the start-up chose for
    // llvmpipe, so later drivers and tests begin from that state again.
    level_copy_by_blit = mipgen_by_blit = snorm_as_half = 0;
  }
}

TEST_F(GlStartup, AtLogLevel2DriverErrorsBecomeOneLineEachAndNotificationsNone) {
  // The level has to be raised before the detection runs, because the detection decides from it
  // whether debug output is turned on.
  log_set_level(2);
  {
    // Takes up the lines of the repeated detection. The scope ends before the next capture starts,
    // so only debug messages are counted there.
    LogCapture quiet;
    gpu_gl_detect_capabilities();
  }
  EXPECT_TRUE(gl_api.glIsEnabled(GL_DEBUG_OUTPUT));
  const auto insert = testgl::fn<PFNGLDEBUGMESSAGEINSERTPROC>("glDebugMessageInsert");
  LogCapture log;
  gl_api.glBindTexture(GL_TEXTURE_2D, 0x7FFFFFF0);  // a name never made: GL_INVALID_OPERATION
  // Takes the error flag raised by the bind above, so that it does not show up in another test's
  // error check.
  gl_api.glGetError();
  // Of these three messages only the last gets through: the first is an error but only a
  // notification, the second is severe but not an error. With the failed bind that makes the two
  // lines expected below. The length -1 tells GL that the text ends at its null character.
  insert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, 1, GL_DEBUG_SEVERITY_NOTIFICATION, -1, "a notification");
  insert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_PERFORMANCE, 2, GL_DEBUG_SEVERITY_HIGH, -1, "not an error");
  insert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, 3, GL_DEBUG_SEVERITY_HIGH, -1, "an error");
  // Debug output and log level go back before the checks, since another test expects debug output
  // to be off.
  gl_api.glDisable(GL_DEBUG_OUTPUT);
  log_set_level(1);
  const std::string text = log.text();
  EXPECT_EQ(line_count_of(text, "GL: "), "2") << text;
  EXPECT_EQ(text.rfind("GL: ", 0), 0u) << text;
  EXPECT_NE(text.find("GL: an error\n"), std::string::npos) << text;
}

#ifdef ABL_GLSLANG_VALIDATOR
// 0 when glslangValidator accepts the fragment or vertex text.
int glslang(const std::string& text, const char* stage) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "abl_renderer_glsl";
  std::filesystem::create_directories(dir);
  // glslangValidator takes the stage from the file extension, hence t.vert and t.frag. Each call
  // overwrites the file of its stage, so calls must follow one another.
  const std::filesystem::path file = dir / (std::string("t.") + stage);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(file) << text;
  const std::string command = std::string(ABL_GLSLANG_VALIDATOR) + " " + file.string() + " > /dev/null";
  return std::system(command.c_str());
}

TEST(FixedShaderTexts, AnIndependentFrontEndAcceptsThemAndRefusesTheOffsetCheck) {
  const struct {
    const char* name;
    const char* text;
    const char* stage;
  } texts[] = {
      {"present vertex", gpu_present_vertex_text, "vert"},  {"present fragment", gpu_present_fragment_text, "frag"},
      {"splash vertex", gpu_splash_vertex_text, "vert"},    {"splash fragment", gpu_splash_fragment_text, "frag"},
      {"check vertex", gpu_check_vertex_text, "vert"},      {"check fragment", gpu_check_fragment_text, "frag"},
      {"constant colour", gpu_check_constant_fragment_text, "frag"},
  };
  // Also shows that the tool can be started at all. The refusal below expects only a nonzero
  // status, which a command that cannot run would give too.
  for (const auto& t : texts) EXPECT_EQ(glslang(t.text, t.stage), 0) << t.name;
  // A textureOffset whose offset is not a constant expression is what the
  // check asks drivers about; the language itself forbids it.
  EXPECT_NE(glslang(gpu_check_offset_fragment_text, "frag"), 0);
}
#endif

// The log is compared once after all three calls, so it also shows that "opengl" and a null
// setting write nothing.
TEST(VulkanHooks, OnlyVulkanNativeWritesItsOneLine) {
  LogCapture log;
  vk_renderer_setting("opengl");
  vk_renderer_setting(nullptr);
  vk_renderer_setting("vulkan_native");
  EXPECT_EQ(log.text(),
            "renderer=vulkan_native: this build has no native Vulkan renderer (runtime/ablvk/libablvk.a): using "
            "OpenGL\n");
  EXPECT_EQ(vk_is_active(), 0);
}

}  // namespace
