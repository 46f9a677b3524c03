// The compile-mode decision over switches, settings, the GL vendor and crash
// records from earlier runs, with a fake GL table and fake renderer hooks.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "shaders/cache.h"
#include "shaders/compiler_status.h"
#include "shaders/helper.h"
#include "shaders/pipeline.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace {

// These three are globals because the GL fakes and the service hooks are plain functions that
// cannot carry state. run() sets them for each row before the decision is made, and lock_inits
// counts calls during it.
const char* fake_vendor = "Mesa";
int lock_inits = 0;
int queue_active = 0;

// Names other than vendor and renderer get the version text. The three strings joined by bars are
// the id "Mesa|fake renderer|4.5 fake", which one table row gives the fake helper so that it
// appears to run on this GPU.
const GLubyte* fake_get_string(GLenum name) {
  const char* text = name == GL_VENDOR ? fake_vendor : name == GL_RENDERER ? "fake renderer" : "4.5 fake";
  return reinterpret_cast<const GLubyte*>(text);
}
// One binary format lets the fake pass for a driver with program binaries; other queries give 0.
void fake_get_integerv(GLenum name, GLint* out) { *out = name == GL_NUM_PROGRAM_BINARY_FORMATS ? 1 : 0; }
void fake_program_binary(GLuint, GLenum, const void*, GLsizei) {}
void fake_get_program_binary(GLuint, GLsizei, GLsizei*, GLenum*, void*) {}
void fake_program_parameteri(GLuint, GLenum, GLint) {}

// One row of the table: the inputs down to crash_file, then what must come out. Rows are filled by
// position, so a field added or moved here has to be added or moved in each row too.
struct ModeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  i32 shader_thread;
  i32 driver_exclusive;  // -1 auto
  i32 shader_process;    // -1 auto
  const char* vendor;
  int queue;              // the GL call queue runs
  // The file is created empty; its prefix and the key in its name are what the row supplies.
  const char* crash_file;  // planted in shader_cache, or null
  // 1 when compiler threads run, -1 when shaders compile on the GPU thread.
  i32 state;
  // Also the expected number of driver lock initializations: one in exclusive mode, none
  // otherwise.
  i32 exclusive;
  // Differs from the input only where the decision itself switches the threads off, as for Intel
  // without the queue (1 becomes 0). ABL_SYNC_SHADERS leaves the setting at 1.
  i32 threads_setting_after;  // shader_thread once the decision is made
  std::vector<const char*> lines;
  std::vector<const char*> absent;
};

// Saves the process-wide state the decision reads or changes and works in a directory of its own.
// Each run() then builds one situation from nothing, makes the decision once and compares state,
// settings and log.
class CompileMode : public ::testing::Test {
 protected:
  HostTestDir dir;
  std::string old_cwd = std::filesystem::current_path();
  GlApi saved_gl = gl_api;
  ShaderRendererServices saved_services = shaders_renderer_services();
  // Only the four fields copied in SetUp are meaningful. A test that changes another setting needs
  // a line for it in both SetUp and TearDown.
  RuntimeSettings saved_settings;

  void SetUp() override {
    saved_settings.shader_thread = settings.shader_thread;
    saved_settings.driver_exclusive = settings.driver_exclusive;
    saved_settings.shader_process = settings.shader_process;
    saved_settings.low_priority_shader_compiler = settings.low_priority_shader_compiler;
    // The cache directory is named relative to the working directory, so this keeps planted crash
    // files, and the remove_all in run(), inside the test's own directory.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Cleared first, so that entries without a fake are null and no real driver function stays in
    // the table.
    gl_api = {};
    gl_api.glGetString = fake_get_string;
    gl_api.glGetIntegerv = fake_get_integerv;
    gl_api.glProgramBinary = fake_program_binary;
    gl_api.glGetProgramBinary = fake_get_program_binary;
    gl_api.glProgramParameteri = fake_program_parameteri;
    // Fake helpers send an empty driver id unless told otherwise.
    shaders_helper_set_program(ABL_FAKE_HELPER);
  }
  void TearDown() override {
    // The threads stop before the helper, the services and the GL table they may use are taken
    // away.
    shaders_compiler_threads_stop_for_test();
    shaders_helper_kill(0);
    shaders_helper_set_program(nullptr);
    shaders_set_renderer_services(saved_services);
    gl_api = saved_gl;
    settings.shader_thread = saved_settings.shader_thread;
    settings.driver_exclusive = saved_settings.driver_exclusive;
    settings.shader_process = saved_settings.shader_process;
    settings.low_priority_shader_compiler = saved_settings.low_priority_shader_compiler;
    for (const char* name : {"ABL_SYNC_SHADERS", "ABL_DRV_EXCL", "ABL_SHADER_PROC", "ABL_SHADER_THREADS",
                             "ABL_TEST_FAKE_ID"})
      unsetenv(name);
    shaders_crash_list_reset();
    shaders_cache_reset_for_test();
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
  }

  void run(const ModeCase& c) {
    SCOPED_TRACE(c.name);
    // Cleared before the row's own variables are set, or a value from the previous row would leak
    // into this one.
    for (const char* name : {"ABL_SYNC_SHADERS", "ABL_DRV_EXCL", "ABL_SHADER_PROC", "ABL_SHADER_THREADS",
                             "ABL_TEST_FAKE_ID"})
      unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    settings.shader_thread = c.shader_thread;
    settings.driver_exclusive = c.driver_exclusive;
    settings.shader_process = c.shader_process;
    settings.low_priority_shader_compiler = 0;
    fake_vendor = c.vendor;
    queue_active = c.queue;
    lock_inits = 0;
    // Removes the previous row's crash file; otherwise its record would steer this decision as
    // well.
    std::filesystem::remove_all("shader_cache");
    if (c.crash_file) {
      std::filesystem::create_directory("shader_cache");
      FILE* f = fopen((std::string("shader_cache/") + c.crash_file).c_str(), "w");
      ASSERT_TRUE(f);
      fclose(f);
    }
    // Starts from the saved services each time and replaces three hooks, so nothing carries over
    // from an earlier row.
    ShaderRendererServices services = saved_services;
    services.glq_is_active = [] { return queue_active; };
    services.glq_driver_lock_init = [] { lock_inits++; };
    // A context for every thread; no job ever reaches the fake driver.
    services.glq_attach_worker_context = [] { return 1; };
    shaders_set_renderer_services(services);
    // Forgets the crash list and cache state held in memory, so that the decision reads the
    // directory just prepared.
    shaders_crash_list_reset();
    shaders_cache_reset_for_test();

    LogCapture capture;
    shaders_setup_compile_mode();
    const std::string log = capture.text();
    EXPECT_EQ(shaders_compile_state(), c.state) << log;
    EXPECT_EQ(shaders_compiler_status.driver_exclusive.load(), c.exclusive) << log;
    EXPECT_EQ(lock_inits, c.exclusive);
    EXPECT_EQ(settings.shader_thread, c.threads_setting_after);
    for (const char* line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    for (const char* line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    // The next row changes the environment, the services and the cache directory, so this row's
    // threads and helper must be gone by then.
    shaders_compiler_threads_stop_for_test();
    shaders_helper_kill(0);
  }
};

// Whole log lines, searched for as parts of the captured text. Several are required in one row and
// forbidden in another, so a change of wording in the runtime must be repeated here, or the
// forbidding rows would pass without testing anything.
constexpr const char* off_line = "shaders: compiler thread off (shader_thread=0): shaders compile on the GPU thread\n";
constexpr const char* exclusive_line =
    "shaders: driver exclusive mode (compiling and drawing take turns inside the driver, intel crashes otherwise)\n";
constexpr const char* in_game_line =
    "shaders: compiled in the game (if the video driver ever crashes on one, the next run compiles them in a helper "
    "process)\n";
constexpr const char* other_gpu_line =
    "shaders: the helper process got another GPU or no program binaries, shaders compile in the game\n";
constexpr const char* helper_line =
    "shaders: compiled in a helper process (if the video driver crashes on one, only the helper closes and the game "
    "keeps going)\n";
constexpr const char* skip_line =
    "shaders: 1 shader(s) crashed the video driver before and will be skipped (shader_cache/crash_*.txt)\n";

// The rows show the precedence: the environment beats the setting, and the vendor counts only on
// auto. Intel on auto wants exclusive mode, which needs the call queue: with it the result is
// state 1 and exclusive 1, without it -1 and 0. ABL_SHADER_THREADS=9 ends at three threads, the
// primary and two extra. An earlier crash brings in the helper only in exclusive mode and unless
// ABL_SHADER_PROC is 0.
TEST_F(CompileMode, DecisionTable) {
  const ModeCase cases[] = {
      {"the program's entry forces synchronous shaders", {{"ABL_SYNC_SHADERS", "1"}}, 1, -1, -1, "Mesa", 0, nullptr,
       -1, 0, 1, {off_line}, {"compiler thread(s)"}},
      {"shader_thread=0", {}, 0, -1, -1, "Mesa", 0, nullptr, -1, 0, 0, {off_line}, {}},
      {"Intel on auto without the queue turns the threads off", {}, 1, -1, -1, "Intel Open Source", 0, nullptr, -1, 0, 0,
       {off_line}, {exclusive_line}},
      {"Intel on auto with the queue", {{"ABL_SHADER_THREADS", "3"}}, 1, -1, -1, "Intel", 1, nullptr, 1, 1, 1,
       {exclusive_line, in_game_line, "shaders: 3 compiler thread(s) active"}, {}},
      {"ABL_DRV_EXCL=0 beats Intel", {{"ABL_DRV_EXCL", "0"}, {"ABL_SHADER_THREADS", "1"}}, 1, -1, -1, "Intel", 1, nullptr, 1, 0, 1,
       {"shaders: 1 compiler thread(s) active (shaders compile in the background without freezing the game)\n"},
       {exclusive_line}},
      {"ABL_DRV_EXCL=1 beats the setting", {{"ABL_DRV_EXCL", "1"}, {"ABL_SHADER_THREADS", "1"}}, 1, 0, -1, "Mesa", 1, nullptr,
       1, 1, 1, {exclusive_line, in_game_line}, {}},
      {"ABL_SHADER_THREADS=9 gives two extra", {{"ABL_SHADER_THREADS", "9"}}, 1, 0, -1, "Mesa", 0, nullptr, 1, 0, 1,
       {"shaders: 3 compiler thread(s) active"}, {}},
      // An earlier crash in exclusive mode wants the helper; the fake one names another GPU.
      {"crashx_ found, helper on auto", {{"ABL_SHADER_THREADS", "1"}}, 1, 1, -1, "Mesa", 1, "crashx_00000000000000cd.txt",
       1, 1, 1, {exclusive_line, other_gpu_line}, {in_game_line}},
      {"crashp_ found, ABL_SHADER_PROC=0", {{"ABL_SHADER_PROC", "0"}, {"ABL_SHADER_THREADS", "1"}}, 1, 1, -1, "Mesa", 1,
       "crashp_00000000000000cd.txt", 1, 1, 1, {exclusive_line}, {other_gpu_line, in_game_line}},
      {"a crash record but not exclusive: no helper", {{"ABL_SHADER_THREADS", "1"}}, 1, 0, -1, "Mesa", 0,
       "crashp_00000000000000cd.txt", 1, 0, 1, {}, {other_gpu_line, helper_line}},
      {"shader_process=1 without threads starts no helper", {{"ABL_SYNC_SHADERS", "1"}}, 1, 0, 1, "Mesa", 0, nullptr,
       -1, 0, 1, {off_line}, {other_gpu_line, helper_line}},
      {"shader_process=1, the helper names this GPU",
       {{"ABL_SHADER_THREADS", "1"}, {"ABL_TEST_FAKE_ID", "Mesa|fake renderer|4.5 fake"}}, 1, 0, 1, "Mesa", 0, nullptr, 1,
       0, 1, {helper_line}, {other_gpu_line}},
      {"the skip list is loaded even with the threads off", {{"ABL_SYNC_SHADERS", "1"}}, 1, 0, -1, "Mesa", 0,
       "crash_00000000000000ab.txt", -1, 0, 1, {skip_line, off_line}, {}},
  };
  for (const ModeCase& c : cases) run(c);
}

// Three threads are asked for, but the first cannot get a context, so the count is 0 and the state
// -1.
TEST_F(CompileMode, PrimaryThreadWithoutAContextLeavesTheGpuThreadCompiling) {
  setenv("ABL_SHADER_THREADS", "3", 1);
  settings.shader_thread = 1;
  // Set to 0 and not to auto, so the vendor string left by an earlier test has no say.
  settings.driver_exclusive = 0;
  ShaderRendererServices services = saved_services;
  services.glq_attach_worker_context = [] { return 0; };
  shaders_set_renderer_services(services);
  LogCapture capture;
  shaders_setup_compile_mode();
  EXPECT_EQ(shaders_compile_state(), -1);
  EXPECT_NE(capture.text().find("shaders: 0 compiler thread(s) not available (shaders compile on the GPU thread)\n"),
            std::string::npos)
      << capture.text();
}

}  // namespace
