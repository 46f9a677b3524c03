// Compiling through the real helper, its crashes simulated by the helper's
// crash switch; and the simplified GLSL it retries with.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "gl/gl_api.h"
#include "shaders/cache.h"
#include "shaders/compiler_status.h"
#include "shaders/helper.h"
#include "shaders/helper_compile.h"
#include "support/gl_context.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace {

// Runs shader jobs through the real helper executable and checks the result code, the log, the
// files under shader_cache and the helper_active flag; two plain tests cover the text functions
// behind the simpler versions. The fixture moves into a scratch folder, resets the cache and
// zeroes the crash counters. A test usually picks a crash mode with start, builds a job with pair
// and passes it to compile. Cache, counters, status and environment belong to the whole process,
// so SetUp and TearDown keep one test's state out of the next.
std::string take(char* text) {
  std::string s = text ? text : "<null>";
  free(text);
  return s;
}

// In "aaa" the match at index 0 uses up two characters, so the search goes on at the last "a" and
// gives "Xa". An empty search text gives the input back unchanged.
TEST(GlStrReplaceAll, ReplacesLeftToRightWithoutOverlap) {
  struct Case {
    const char* text;
    const char* old_text;
    const char* new_text;
    const char* expected;
  } cases[] = {
      {"aaa", "aa", "X", "Xa"},
      {"abab", "ab", "abab", "abababab"},  // the new text is not searched again
      {"precise precise x", "precise ", "", "x"},
      {"nothing here", "precise ", "", "nothing here"},
      {"", "a", "b", ""},
      {"abc", "", "X", "abc"},
      {"abc", "abc", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(take(gl_str_replace_all(c.text, c.old_text, c.new_text)), c.expected)
        << c.text << " / " << c.old_text;
}

TEST(ShadersGlslSimplify, LevelsAsGoldenText) {
  const char* vertex =
      "#version 450\n"
      "out gl_PerVertex { invariant vec4 gl_Position; float gl_PointSize; float gl_ClipDistance[8]; };\n"
      "invariant gl_Position;\n"
      "precise out vec4 abl_out0;\n"
      "void main() { precise float t = 1.0; gl_Position = vec4(t); }\n";
  // The line "invariant gl_Position;" goes as a whole, newline included; dropping just the
  // qualifier would leave a bare "gl_Position;" behind.
  const std::string without_qualifiers =
      "#version 450\n"
      "out gl_PerVertex { vec4 gl_Position; float gl_PointSize; float gl_ClipDistance[8]; };\n"
      "out vec4 abl_out0;\n"
      "void main() { float t = 1.0; gl_Position = vec4(t); }\n";
  // Level 2 also drops the gl_PerVertex block, but its gl_ClipDistance[8] survives as an output of
  // its own, so the array keeps its size.
  const std::string without_block =
      "#version 450\n"
      "out float gl_ClipDistance[8];\n"
      "out vec4 abl_out0;\n"
      "void main() { float t = 1.0; gl_Position = vec4(t); }\n";
  // Every level takes the qualifiers away; the caller sends level 0's text unchanged.
  EXPECT_EQ(take(shaders_glsl_simplify(vertex, 0)), without_qualifiers);
  EXPECT_EQ(take(shaders_glsl_simplify(vertex, 1)), without_qualifiers);
  EXPECT_EQ(take(shaders_glsl_simplify(vertex, 2)), without_block);
  // Nothing left to take: the same text again.
  EXPECT_EQ(take(shaders_glsl_simplify(without_block.c_str(), 2)), without_block);
}

const char* good_fs = "#version 430 core\nout vec4 color;\nvoid main() { color = vec4(1.0); }\n";
const char* precise_vs =
    "#version 430 core\ninvariant gl_Position;\nprecise out float p;\n"
    "void main() { p = 1.0; gl_Position = vec4(p); }\n";
const char* plain_vs = "#version 430 core\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";

// The real helper in a scratch folder, active as the compile mode leaves it,
// with program binaries usable as on llvmpipe.
class HelperCompile : public ::testing::Test {
 protected:
  HostTestDir dir;
  std::string old_cwd = std::filesystem::current_path();
  // Owned by the fixture: pair frees the previous job and TearDown the last one.
  ShaderCompileJob* job = nullptr;
  // Points into the current job, so it shows what compile writes there, and is valid only until
  // that job is freed.
  const char* message = "";

  void SetUp() override {
    if (!testgl::context_ready() || !gl_load_entry_points(testgl::proc)) GTEST_SKIP() << "no OpenGL 4.3 context";
    // Must come before the cache is set up: the tests look for shader_cache relative to the
    // current folder.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    shaders_cache_reset_for_test();
    shaders_cache_init();
    ASSERT_EQ(shaders_binaries_usable(), 1) << "Mesa's shader cache is off";
    // Left-over crashes would bring forward the point where the helper is given up, which a test
    // below expects at the sixth.
    shaders_crash_counters.helper_crashes = 0;
    shaders_crash_counters.helper_successes = 0;
    shaders_crash_counters.helper_records = 0;
    shaders_compiler_status.helper_active = 1;
    shaders_helper_set_program(ABL_RUNTIME_BINARY);
  }
  void TearDown() override {
    shaders_job_free(job);
    shaders_cache_reset_for_test();
    shaders_helper_kill(0);
    shaders_helper_set_program(nullptr);
    shaders_compiler_status.helper_active = 0;
    unsetenv("ABL_SHP_CRASH_TEST");
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
  }
  void start(const char* crash_test) {
    // Set before the launch, since a running process does not see later changes to this
    // environment.
    if (crash_test) setenv("ABL_SHP_CRASH_TEST", crash_test, 1);
    char id[helper_driver_id_size];
    shaders_driver_id(id, sizeof(id), testgl::fn<PFNGLGETSTRINGPROC>("glGetString"));
    // The helper must report the same id as this process's own context. A failed ASSERT leaves
    // only start, not the test that called it.
    ASSERT_EQ(shaders_helper_start(id), 0);
  }
  // A pair job, the test's to free.
  ShaderCompileJob* pair(u64 key, const char* vs) {
    shaders_job_free(job);
    job = shaders_job_new();
    job->key = key;
    job->source1 = vs;
    job->source2 = good_fs;
    job->keep = 1;
    message = job->message;
    return job;
  }
  // Returns 1 with a binary, 2 when the job itself failed and its message says why, and 0 when the
  // helper is out of use and the game has to compile.
  static i32 compile(ShaderCompileJob* job, u32* length = nullptr) {
    u32 format = 0, got = 0;
    void* binary = nullptr;
    const i32 result = shaders_helper_compile(job, 0, &format, &binary, &got);
    if (result == 1) {
      EXPECT_EQ(format, 0x875Fu);
    }
    if (length) *length = got;
    free(binary);
    return result;
  }
};

TEST_F(HelperCompile, CrashOnTheFullVersionSavesTheSimplerOnesBinaryUnderTheNormalKey) {
  start("1");  // the helper crashes on any source with "precise "
  LogCapture log;
  u32 length = 0;
  EXPECT_EQ(compile(pair(0xab, precise_vs), &length), 1);
  EXPECT_EQ(log.text(),
            "shaders: the video driver crashed on 00000000000000ab in the helper process (the game is fine), "
            "trying a simpler version of it\n"
            "shaders: 00000000000000ab compiled without precise/invariant, the driver only crashed on the full "
            "version\n");
  char path[160];
  shaders_binary_path(path, sizeof(path), 0xab, 0);
  const std::string saved = host_test_read_file(path);
  // The file is a format word, a length word and then the binary: 100 bytes of binary would make
  // 108.
  ASSERT_EQ(saved.size(), 8u + length);
  u32 header[2];
  memcpy(header, saved.data(), 8);
  EXPECT_EQ(header[0], 0x875Fu);
  EXPECT_EQ(header[1], length);
  EXPECT_FALSE(std::filesystem::exists("shader_cache/crashp_00000000000000ab.txt"));
  EXPECT_EQ(shaders_compiler_status.helper_active, 1);
}

TEST_F(HelperCompile, CrashOnEveryVersionRecordsItAndAHelperThatNeverWorksIsAbandoned) {
  start("2");  // every request crashes the helper
  LogCapture log;
  EXPECT_EQ(compile(pair(0xab, precise_vs)), 2);
  EXPECT_STREQ(message,
               "skipped: the video driver crashes on every version of it (in the helper process, the game kept going)");
  // Three versions are tried, so there are three crashes but only two notices of a simpler one:
  // after the third crash none is left.
  EXPECT_EQ(occurrences(log.text(), "shaders: the video driver crashed on 00000000000000ab in the helper process"), 3);
  EXPECT_EQ(occurrences(log.text(), ", trying a simpler version of it\n"), 2);
  EXPECT_EQ(host_test_read_file("shader_cache/crashp_00000000000000ab.txt"),
            std::string("// this program crashed the video driver. delete this file to try it again\n") + precise_vs +
                "\n// ----\n" + good_fs);

  // Crashes 4 to 6 without a success in between: the helper is given up and
  // the records it made, which may blame innocent programs, are deleted.
  EXPECT_EQ(compile(pair(0xcd, plain_vs)), 0);
  EXPECT_EQ(shaders_compiler_status.helper_active, 0);
  EXPECT_NE(log.text().find("shaders: the helper process crashes on every shader, compiling in the game instead\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("shader_cache/crashp_00000000000000ab.txt"));
  EXPECT_FALSE(std::filesystem::exists("shader_cache/crashp_00000000000000cd.txt"));
}

// The result is 2 as for a program that crashes in every version, but the helper answered
// properly, so it stays active.
TEST_F(HelperCompile, CompileErrorIsAFailedJobWithTheHelpersText) {
  start(nullptr);
  EXPECT_EQ(compile(pair(0x12, "#version 430 core\nvoid main() { broken }\n")), 2);
  EXPECT_EQ(std::string(message).compare(0, 4, "VS: "), 0) << message;
  char path[160];
  shaders_binary_path(path, sizeof(path), 0x12, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(shaders_compiler_status.helper_active, 1);
}

TEST_F(HelperCompile, SeparableBinaryIsSavedUnderItsOwnName) {
  start(nullptr);
  ShaderCompileJob* fragment = pair(0x34, good_fs);
  // pair has put good_fs in source1; these changes make the job a single fragment stage.
  fragment->separable = 1;
  fragment->shader_type = GL_FRAGMENT_SHADER;
  fragment->source2 = nullptr;
  EXPECT_EQ(compile(fragment), 1) << message;
  char separable[160], linked[160];
  // Same key, two names: the last argument picks the separable or the linked one, so neither
  // overwrites the other.
  shaders_binary_path(separable, sizeof(separable), 0x34, 1);
  shaders_binary_path(linked, sizeof(linked), 0x34, 0);
  EXPECT_TRUE(std::filesystem::exists(separable)) << separable;
  EXPECT_FALSE(std::filesystem::exists(linked));
}

// Nothing calls start here, so compile itself has to launch the helper. One failed launch turns it
// off at once, while crashes are counted first.
TEST_F(HelperCompile, HelperThatCannotBeHadIsTurnedOff) {
  shaders_helper_set_program("/nonexistent/helper");
  LogCapture log;
  EXPECT_EQ(compile(pair(0x12, plain_vs)), 0);
  EXPECT_EQ(shaders_compiler_status.helper_active, 0);
  EXPECT_EQ(log.text(), "shaders: the helper process stopped working, compiling in the game instead\n");
}

}  // namespace
