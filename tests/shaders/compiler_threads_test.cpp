// Compiler threads: on llvmpipe with shared contexts made on the test
// context's own thread, with a fake driver under ThreadSanitizer, and the
// recovery from a fault inside the real driver.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "host/crash.h"
#include "host/host.h"
#include "host/log.h"
#include "shaders/cache.h"
#include "shaders/compiler_status.h"
#include "shaders/helper.h"
#include "shaders/pipeline.h"
#include "support/child_process.h"
#include "support/gl_context.h"
#include "support/guarded_buffer.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace {

// What the log file holds so far (compiler threads write there, not to a
// test thread's capture).
std::string log_file_text() {
  // Opening the descriptor's /proc entry gives a fresh read position at the start of the file, so
  // reading does not disturb the position the log is written at. Without a log file the text is
  // empty.
  const int fd = log_descriptor();
  if (fd < 0) return "";
  return host_test_read_file("/proc/self/fd/" + std::to_string(fd));
}

// Waits (generously: the machine may be loaded) until the job is settled.
i32 wait_for(ShaderCompileJob* job) {
  // State 0 is pending, 1 done and 2 failed. The acquire load lets the caller read the program,
  // the locations and the message once the state is no longer 0. After 120000 sleeps of 1 ms, at
  // least two minutes, it gives up and returns 0, which the callers' comparisons then report.
  for (int i = 0; i < 120000 && job->state.load(std::memory_order_acquire) == 0; i++) host_sleep_ns(1000000);
  return job->state.load(std::memory_order_acquire);
}

// A vertex and fragment pair linked into one program. With keep 1 the job hands back the program;
// with 0 it leaves just the binary file and program stays 0.
ShaderCompileJob* pair_job(u64 key, const char* vs, const char* fs, i32 keep = 1) {
  ShaderCompileJob* job = shaders_job_new();
  job->key = key;
  job->source1 = vs;
  job->source2 = fs;
  job->keep = keep;
  return job;
}

// A single stage in source1, with shader_type telling which. Its one uniform location comes back
// in vertex_location whatever the stage, and fragment_location stays -1.
ShaderCompileJob* separable_job(u64 key, u32 type, const char* text) {
  ShaderCompileJob* job = shaders_job_new();
  job->key = key;
  job->source1 = text;
  job->separable = 1;
  job->shader_type = type;
  job->keep = 1;
  return job;
}

// A test first installs its GL table and renderer services, then calls enter(), then
// shaders_setup_compile_mode(), which starts the threads, and from then on pushes jobs and waits
// for them. TearDown undoes this in reverse.
class ThreadsFixture : public ::testing::Test {
 protected:
  HostTestDir dir;
  std::string old_cwd = std::filesystem::current_path();
  GlApi saved_gl = gl_api;
  ShaderRendererServices saved_services = shaders_renderer_services();
  i32 saved_shader_thread = settings.shader_thread;
  i32 saved_process = settings.shader_process;
  i32 saved_exclusive = settings.driver_exclusive;
  // The jobs handed to push(), owned by the fixture until TearDown frees them.
  std::vector<ShaderCompileJob*> jobs;

  // Must come before shaders_setup_compile_mode(), which reads these variables and settings. The
  // helper and exclusive mode are off, so jobs compile in this process unless a test overrides
  // that through the environment.
  void enter(i32 threads) {
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    unsetenv("ABL_SYNC_SHADERS");
    setenv("ABL_SHADER_THREADS", std::to_string(threads).c_str(), 1);
    settings.shader_thread = 1;
    settings.shader_process = 0;
    settings.driver_exclusive = 0;
    // After the change of directory, so that crash records and cached binaries are looked up in
    // the test's own directory.
    shaders_crash_list_reset();
    shaders_cache_reset_for_test();
  }
  void TearDown() override {
    // Threads first: one of them could still be working on a job freed below or calling through
    // the GL table restored after that.
    shaders_compiler_threads_stop_for_test();
    for (ShaderCompileJob* job : jobs) shaders_job_free(job);
    shaders_set_renderer_services(saved_services);
    gl_api = saved_gl;
    settings.shader_thread = saved_shader_thread;
    settings.shader_process = saved_process;
    settings.driver_exclusive = saved_exclusive;
    unsetenv("ABL_SHADER_THREADS");
    shaders_crash_list_reset();
    shaders_cache_reset_for_test();
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
  }
  // A compiler thread may take the job at once, so its fields, binary_path included, have to be
  // complete before this call. The job is recorded before the push, so it is freed even if the
  // ring refuses it.
  ShaderCompileJob* push(ShaderCompileJob* job, ShaderJobRing* ring = &shader_jobs_on_demand) {
    jobs.push_back(job);
    EXPECT_EQ(shaders_job_push(ring, job), 1);
    return job;
  }
};

// ---- On llvmpipe ----

const char* good_vs =
    "#version 430 core\nuniform vec4 abl_vp;\nout vec4 v;\n"
    "void main() { v = abl_vp; gl_Position = abl_vp; }\n";
// Both uniforms feed an output, since a driver may drop an unused one and its location would then
// be -1.
const char* good_fs =
    "#version 430 core\nuniform vec4 abl_at;\nin vec4 v;\nout vec4 color;\nvoid main() { color = v * abl_at; }\n";
const char* bad_text = "#version 430 core\nvoid main() { this is not glsl; }\n";
const char* good_gs =
    "#version 430 core\nlayout(points) in;\nlayout(points, max_vertices = 1) out;\nuniform vec4 abl_vp;\n"
    "void main() { gl_Position = abl_vp; EmitVertex(); }\n";
// Reads an input no vertex shader writes: both compile, the link fails.
const char* unmatched_fs =
    "#version 430 core\nin vec4 never_written;\nout vec4 color;\nvoid main() { color = never_written; }\n";
const char* plain_vs = "#version 430 core\nvoid main() { gl_Position = vec4(0.0); }\n";

// Runs against the real driver. Each compiler thread binds one of the shared contexts, so the
// programs it makes can be used from the test's own context.
class CompilerThreads : public ThreadsFixture {
 protected:
  void SetUp() override {
    // A skip here leaves before enter(); TearDown still runs and restores values that were never
    // changed.
    if (!testgl::context_ready() || !gl_load_entry_points(testgl::proc)) GTEST_SKIP() << "no OpenGL 4.3 context";
    // Made here, on the test context's thread: EGL refuses a shared context made elsewhere.
    ASSERT_TRUE(testgl::make_shared_contexts(3));
    ShaderRendererServices services = saved_services;
    services.glq_attach_worker_context = [] { return testgl::bind_shared_context() ? 1 : 0; };
    shaders_set_renderer_services(services);
    // As many threads as shared contexts were made; a fourth would find none to bind.
    enter(3);
  }
  // Asks the runtime for the path, so the tests look exactly where the compiler threads write. It
  // is relative to the working directory set by enter().
  std::string binary_path(u64 key, i32 separable) {
    char path[160];
    shaders_binary_path(path, sizeof path, key, separable);
    return path;
  }
};

TEST_F(CompilerThreads, JobsOfBothRingsBinaryFirstAndTheMessages) {
  // A program that crashed the driver in an earlier run.
  std::filesystem::create_directory("shader_cache");
  // Planted before the setup, which loads the skip list. The file is empty, so the key 0xab comes
  // from its name.
  fclose(fopen("shader_cache/crash_00000000000000ab.txt", "w"));
  LogCapture capture;
  shaders_setup_compile_mode();
  ASSERT_EQ(shaders_compile_state(), 1) << capture.text();
  EXPECT_NE(capture.text().find("shaders: 3 compiler thread(s) active (shaders compile in the background without "
                                "freezing the game)\n"),
            std::string::npos)
      << capture.text();
  EXPECT_NE(capture.text().find("shaders: 1 shader(s) crashed the video driver before and will be skipped"),
            std::string::npos);
  ASSERT_EQ(shaders_binaries_usable(), 1) << "Mesa's shader cache is off";
  // The statistics run on across tests in the process, so differences are compared here and not
  // totals.
  const u64 compiles_before = shaders_compiler_stats.compiles.load();

  ShaderCompileJob* first = push(pair_job(0x1001, good_vs, good_fs));
  ASSERT_EQ(wait_for(first), 1) << first->message;
  EXPECT_NE(first->program, 0u);
  GLint linked = GL_FALSE;
  // Asked on the test's thread about a program linked on another, which works only if the two
  // contexts share objects.
  gl_api.glGetProgramiv(first->program, GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE) << "shared with the main context";
  EXPECT_GE(first->vertex_location, 0);
  EXPECT_GE(first->fragment_location, 0);
  EXPECT_TRUE(std::filesystem::exists(binary_path(0x1001, 0)));

  // The same program again loads the binary the first compile wrote.
  const u64 loaded_before = shaders_compiler_stats.binaries_loaded.load();
  ShaderCompileJob* again = pair_job(0x1001, good_vs, good_fs);
  // The binary is tried before the source, from the path the job itself carries.
  again->binary_first = 1;
  snprintf(again->binary_path, sizeof again->binary_path, "%s", binary_path(0x1001, 0).c_str());
  push(again);
  ASSERT_EQ(wait_for(again), 1) << again->message;
  // Exactly one more: the first job compiled from source and the second did not fall back to doing
  // so.
  EXPECT_EQ(shaders_compiler_stats.binaries_loaded.load(), loaded_before + 1);
  EXPECT_GE(again->vertex_location, 0);

  // A binary-first job whose file is missing compiles from source.
  ShaderCompileJob* no_file = separable_job(0x1002, GL_GEOMETRY_SHADER, good_gs);
  no_file->binary_first = 1;
  snprintf(no_file->binary_path, sizeof no_file->binary_path, "%s", binary_path(0x1002, 1).c_str());
  push(no_file);
  ASSERT_EQ(wait_for(no_file), 1) << no_file->message;
  EXPECT_GE(no_file->vertex_location, 0);
  EXPECT_EQ(no_file->fragment_location, -1);
  EXPECT_TRUE(std::filesystem::exists(binary_path(0x1002, 1)));

  // The five jobs are pushed while the array is being filled, before any wait, so the three
  // threads can fail on several of them at once.
  struct Failure {
    ShaderCompileJob* job;
    const char* prefix;
  } failures[] = {
      {push(pair_job(0x2001, bad_text, good_fs)), "VS: "},
      {push(pair_job(0x2002, good_vs, bad_text)), "FS: "},
      {push(separable_job(0x2003, GL_GEOMETRY_SHADER, bad_text)), "GS: "},
      {push(separable_job(0x2004, GL_FRAGMENT_SHADER, bad_text)), "FS: "},
      {push(separable_job(0x2005, GL_VERTEX_SHADER, bad_text)), "VS: "},
  };
  for (const Failure& f : failures) {
    ASSERT_EQ(wait_for(f.job), 2) << f.prefix;
    // rfind with position 0 matches only at the start of the message, so this asks whether it
    // begins with the stage's prefix.
    EXPECT_EQ(std::string(f.job->message).rfind(f.prefix, 0), 0u) << f.job->message;
    EXPECT_GT(strlen(f.job->message), strlen(f.prefix)) << "the shader's log follows";
    EXPECT_EQ(f.job->program, 0u);
  }
  // Both shaders compile, the link fails: the program's log.
  ShaderCompileJob* link = push(pair_job(0x2006, plain_vs, unmatched_fs));
  ASSERT_EQ(wait_for(link), 2);
  EXPECT_GT(strlen(link->message), 0u);
  // A link failure belongs to neither stage, so its message must carry no stage prefix.
  EXPECT_NE(std::string(link->message).rfind("VS: ", 0), 0u) << link->message;
  EXPECT_NE(std::string(link->message).rfind("FS: ", 0), 0u) << link->message;

  // The skip list's program never reaches the driver.
  ShaderCompileJob* skipped = push(pair_job(0xab, good_vs, good_fs));
  ASSERT_EQ(wait_for(skipped), 2);
  EXPECT_STREQ(skipped->message, "skipped: it crashed the video driver in an earlier run");

  // A precompile job only wants the binary file.
  ShaderCompileJob* pre = push(pair_job(0x3001, good_vs, good_fs, 0), &shader_jobs_precompile);
  ASSERT_EQ(wait_for(pre), 1) << pre->message;
  EXPECT_EQ(pre->program, 0u);
  EXPECT_TRUE(std::filesystem::exists(binary_path(0x3001, 0)));

  // Nine jobs go to the driver as source: the first, the one without a file, five bad shaders, the
  // failed link and the precompile job. The bound of 8 stays below that.
  EXPECT_GE(shaders_compiler_stats.compiles.load(), compiles_before + 8);
  EXPECT_GT(shaders_compiler_stats.longest_compile_ns.load(), 0u);
  // The longest compile is itself part of the sum, so the sum cannot be smaller.
  EXPECT_GE(shaders_compiler_stats.compile_ns.load(), shaders_compiler_stats.longest_compile_ns.load());
}

TEST_F(CompilerThreads, ThroughTheHelperProcess) {
  // Overrides the shader_process of 0 that enter() set.
  setenv("ABL_SHADER_PROC", "1", 1);
  // The helper here is the real runtime, so its binaries come from the same driver and this
  // process can load them.
  shaders_helper_set_program(ABL_RUNTIME_BINARY);
  const i32 successes_before = shaders_crash_counters.helper_successes.load();
  LogCapture capture;
  shaders_setup_compile_mode();
  // Cleared as soon as the decision is made, because the fixture's TearDown does not unset this
  // variable.
  unsetenv("ABL_SHADER_PROC");
  ASSERT_EQ(shaders_compile_state(), 1);
  EXPECT_NE(capture.text().find("shaders: compiled in a helper process (if the video driver crashes on one, only the "
                                "helper closes and the game keeps going)\n"),
            std::string::npos)
      << capture.text();
  ASSERT_EQ(shaders_compiler_status.helper_active.load(), 1);

  // The helper's binary, loaded into this process's context.
  ShaderCompileJob* job = push(pair_job(0x6001, good_vs, good_fs));
  ASSERT_EQ(wait_for(job), 1) << job->message;
  EXPECT_NE(job->program, 0u);
  EXPECT_GE(job->vertex_location, 0);
  EXPECT_TRUE(std::filesystem::exists(binary_path(0x6001, 0)));
  // Only the binary file is wanted.
  ShaderCompileJob* pre = push(pair_job(0x6002, good_vs, good_fs, 0), &shader_jobs_precompile);
  ASSERT_EQ(wait_for(pre), 1) << pre->message;
  EXPECT_EQ(pre->program, 0u);
  EXPECT_TRUE(std::filesystem::exists(binary_path(0x6002, 0)));
  // The helper's compile error is the job's message.
  ShaderCompileJob* bad = push(pair_job(0x6003, bad_text, good_fs));
  ASSERT_EQ(wait_for(bad), 2);
  EXPECT_EQ(std::string(bad->message).rfind("VS: ", 0), 0u) << bad->message;
  // The two good jobs count as successes. The bad shader was answered with an error and is not
  // counted, and as the next check shows it does not end the use of the helper either.
  EXPECT_EQ(shaders_crash_counters.helper_successes.load(), successes_before + 2);
  EXPECT_EQ(shaders_compiler_status.helper_active.load(), 1);

  // The threads stop first, so that none is in the middle of a request when its helper is killed.
  shaders_compiler_threads_stop_for_test();
  for (i32 slot = 0; slot < helper_slot_count; slot++) shaders_helper_kill(slot);
  shaders_helper_set_program(nullptr);
}

// ---- Recovery on real Mesa ----

GuardedBuffer* unterminated = nullptr;
// Locks taken minus locks released. Atomic because the compiler threads change it while the test
// reads it.
std::atomic<int> lock_depth{0};
// The driver's own function, kept so that the wrapper can pass its calls on.
PFNGLSHADERSOURCEPROC real_shader_source = nullptr;

// A source marked "crash here" reaches the driver as a text that runs into an
// inaccessible page, so the driver faults measuring it.
void shader_source_wrapper(GLuint shader, GLsizei count, const GLchar* const* text, const GLint* length) {
  if (count == 1 && strstr(text[0], "crash here")) {
    const GLchar* bad = reinterpret_cast<const GLchar*>(unterminated->data());
    // The null length makes the driver look for a terminator itself. The buffer holds 64 letters
    // and no zero, so the search runs into the guarded page behind it.
    real_shader_source(shader, 1, &bad, nullptr);
    return;
  }
  real_shader_source(shader, count, text, length);
}

// Three programs in turn fault inside the driver. Each must come back as a failed job while the
// process and its compiler threads carry on, and just the first fault leaves a record on disk.
TEST_F(CompilerThreads, RecoversFromFaultsInsideTheDriver) {
  ABL_SKIP_UNDER_SANITIZERS();
  host_install_crash_handlers();
  // driver_crash is the callback that records the crashing program.
  host_set_crash_hooks({.crash_report = nullptr, .driver_crash = shaders_report_driver_crash});
  // The inaccessible page follows directly on the last byte, so reading one byte too many faults
  // every time.
  GuardedBuffer buffer(64, GuardedBuffer::guard_after);
  memset(buffer.data(), 'a', buffer.size());
  unterminated = &buffer;
  // Saved and replaced before the threads start, so they find the wrapper in the table from their
  // first job on.
  real_shader_source = gl_api.glShaderSource;
  gl_api.glShaderSource = shader_source_wrapper;
  shaders_crash_counters.crash_reports = 0;
  shaders_crash_counters.driver_crashes_recovered = 0;
  // Driver-exclusive mode's lock, taken around every driver operation.
  ShaderRendererServices services = shaders_renderer_services();
  // These hooks are added to the services SetUp installed, not to the saved ones, which would lose
  // the shared contexts. Returning 1 tells the caller that the lock is held.
  services.glq_driver_lock = [] {
    lock_depth.fetch_add(1);
    return 1;
  };
  services.glq_driver_unlock = [] { lock_depth.fetch_sub(1); };
  shaders_set_renderer_services(services);
  shaders_setup_compile_mode();
  ASSERT_EQ(shaders_compile_state(), 1);

  const char* crash_vs = "#version 430 core\n// crash here\nvoid main() { gl_Position = vec4(0.0); }\n";
  const u64 keys[] = {0xc0de0001, 0xc0de0002, 0xc0de0003};
  for (u64 key : keys) {
    ShaderCompileJob* job = push(pair_job(key, crash_vs, good_fs));
    // Waiting for each job before pushing the next makes 0xc0de0001 the first crash for certain,
    // and the record and log checks below depend on that.
    ASSERT_EQ(wait_for(job), 2);
    EXPECT_STREQ(job->message, shaders_recovered_message);
    EXPECT_EQ(job->program, 0u);
  }
  EXPECT_EQ(shaders_crash_counters.driver_crashes_recovered.load(), 3);
  EXPECT_EQ(lock_depth.load(), 0) << "the lock is released after a crash";
  // One record, the first crash's, with its sources.
  int records = 0;
  // Counts any file whose name starts with "crash", so a record for the second or third program
  // would show up under whichever prefix it had.
  for (const auto& e : std::filesystem::directory_iterator("shader_cache"))
    if (e.path().filename().string().rfind("crash", 0) == 0) records++;
  EXPECT_EQ(records, 1);
  // The name holds the key as 16 hex digits.
  const std::string record = host_test_read_file("shader_cache/crash_00000000c0de0001.txt");
  EXPECT_NE(record.find("// crash here"), std::string::npos) << record;
  EXPECT_NE(record.find("color = v * abl_at"), std::string::npos) << record;

  // The thread goes on compiling.
  ShaderCompileJob* after = push(pair_job(0x4001, good_vs, good_fs));
  ASSERT_EQ(wait_for(after), 1) << after->message;
  EXPECT_NE(after->program, 0u);

  const std::string log = log_file_text();
  EXPECT_NE(log.find("  the video driver crashed while compiling/linking shader program 00000000c0de0001; it will be "
                     "skipped from now on\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  the video driver crashed again on 00000000c0de0002 (not saved, the driver was already "
                     "broken)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("shaders: the video driver crashed on program 00000000c0de0003, skipped it and kept going\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(host_get_recovery_point(), nullptr);
  // The wrapper is removed while the local buffer that unterminated points to still exists.
  gl_api.glShaderSource = real_shader_source;
  host_set_crash_hooks({.crash_report = nullptr, .driver_crash = nullptr});
}

// ---- A fake driver, for ThreadSanitizer ----

std::atomic<u32> fake_names{1};
std::atomic<u32> fake_compiles{0};

// Names come from one atomic counter for programs and shaders, so threads never get the same one.
// It starts at 1 because 0 means no object in GL.
GLuint fake_create() { return fake_names.fetch_add(1); }
GLuint fake_create_shader(GLenum) { return fake_names.fetch_add(1); }
// The volatile result keeps the length from being optimized away, so ThreadSanitizer sees the
// source text being read on the compiler thread.
void fake_shader_source(GLuint, GLsizei, const GLchar* const* text, const GLint*) {
  // The driver reads the whole text.
  volatile u64 n = strlen(text[0]);
  (void)n;
}
void fake_compile(GLuint) { fake_compiles.fetch_add(1); }
void fake_shader_iv(GLuint, GLenum, GLint* out) { *out = GL_TRUE; }
// Linking succeeds and other queries give 0, so log and binary lengths read as empty.
void fake_program_iv(GLuint, GLenum name, GLint* out) { *out = name == GL_LINK_STATUS ? GL_TRUE : 0; }
void fake_attach(GLuint, GLuint) {}
void fake_delete(GLuint) {}
void fake_link(GLuint) {}
void fake_parameteri(GLuint, GLenum, GLint) {}
// Index 4 is the first letter after "abl_": 'v' in abl_vp gives 3, 'a' in abl_at gives 5. Distinct
// values reveal a swapped pair of locations.
GLint fake_location(GLuint, const GLchar* name) { return name[4] == 'v' ? 3 : 5; }
void fake_finish() {}
GLenum fake_error() { return GL_NO_ERROR; }
// 0 for each query, the number of program binary formats included, so this driver offers no
// binaries and jobs compile from source.
void fake_integerv(GLenum, GLint* out) { *out = 0; }
const GLubyte* fake_string(GLenum) { return reinterpret_cast<const GLubyte*>("fake"); }

// Entries without a fake stay null. Call it before the threads start, since they read the table
// without a lock.
void install_fake_driver() {
  gl_api = {};
  gl_api.glCreateProgram = fake_create;
  gl_api.glCreateShader = fake_create_shader;
  gl_api.glShaderSource = fake_shader_source;
  gl_api.glCompileShader = fake_compile;
  gl_api.glGetShaderiv = fake_shader_iv;
  gl_api.glGetProgramiv = fake_program_iv;
  gl_api.glAttachShader = fake_attach;
  gl_api.glDeleteShader = fake_delete;
  gl_api.glDeleteProgram = fake_delete;
  gl_api.glLinkProgram = fake_link;
  gl_api.glProgramParameteri = fake_parameteri;
  gl_api.glGetUniformLocation = fake_location;
  gl_api.glFinish = fake_finish;
  gl_api.glGetError = fake_error;
  gl_api.glGetIntegerv = fake_integerv;
  gl_api.glGetString = fake_string;
}

// Pushes 2000 jobs through both rings to three threads while another thread reads the status and
// statistics, so that ThreadSanitizer can see unsynchronized access between them.
TEST_F(ThreadsFixture, FakeDriverRingsStatusAndStatistics) {
  install_fake_driver();
  ShaderRendererServices services = saved_services;
  services.glq_attach_worker_context = [] { return 1; };
  shaders_set_renderer_services(services);
  enter(3);
  const u64 compiles_before = shaders_compiler_stats.compiles.load();
  shaders_setup_compile_mode();
  ASSERT_EQ(shaders_compile_state(), 1);
  EXPECT_EQ(shaders_crash_counters.threads_started.load(), 3);

  // A reader of the reports while the threads work.
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    while (!done.load()) {
      const char* text = shaders_compiler_status.status_text.load(std::memory_order_acquire);
      // Null means that nothing is being compiled at the moment.
      if (text) {
        EXPECT_GT(strlen(text), 0u);
      }
      (void)shaders_compiler_stats.longest_compile_ns.load();
      host_sleep_ns(100000);
    }
  });
  constexpr int count = 2000;
  std::vector<ShaderCompileJob*> batch;
  for (int i = 0; i < count; i++) {
    // The remainders by 3, 4 and 5 mix shape, ring and keep independently. Job 0 is separable and
    // goes to the precompile ring; job 5 is a pair without keep on the on-demand ring; job 8 is a
    // kept pair on the precompile ring.
    ShaderCompileJob* job = i % 3 ? pair_job(0x5000 + i, good_vs, good_fs, i % 5 != 0)
                                  : separable_job(0x5000 + i, GL_FRAGMENT_SHADER, good_fs);
    batch.push_back(job);
    // 1500 jobs go on demand and 500 to precompile, and push() expects the ring to have room for
    // each.
    push(job, i % 4 ? &shader_jobs_on_demand : &shader_jobs_precompile);
  }
  for (int i = 0; i < count; i++) {
    ShaderCompileJob* job = batch[i];
    ASSERT_EQ(wait_for(job), 1) << i;
    if (!job->keep) {
      EXPECT_EQ(job->program, 0u);
    } else {
      EXPECT_NE(job->program, 0u);
      // The separable jobs are fragment shaders, so their one location is that of abl_at, 5,
      // delivered in vertex_location.
      EXPECT_EQ(job->vertex_location, job->separable ? 5 : 3);
      EXPECT_EQ(job->fragment_location, job->separable ? -1 : 5);
    }
  }
  done = true;
  reporter.join();
  // Exact, unlike on the real driver: no job here loads a binary or is skipped, so each counts
  // once.
  EXPECT_EQ(shaders_compiler_stats.compiles.load() - compiles_before, static_cast<u64>(count));
  // Equal counters mean that each pushed job was taken and the ring is empty again.
  EXPECT_EQ(shader_jobs_on_demand.taken.load(), shader_jobs_on_demand.pushed.load());
  EXPECT_EQ(shader_jobs_precompile.taken.load(), shader_jobs_precompile.pushed.load());
  shaders_compiler_threads_stop_for_test();
  EXPECT_EQ(shaders_compiler_threads_running(), 0);
}

}  // namespace

namespace {

// At 2 the lock hook waits, at 1 the compile waits, and at 0 both go through. The test changes it
// while the compiler thread polls it.
std::atomic<int> gate{0};  // 1 holds the fake driver's compiles and the lock
std::atomic<int> locks_held{0};

void held_compile(GLuint) {
  while (gate.load() == 1) host_sleep_ns(100000);
}

const char* status_now() { return shaders_compiler_status.status_text.load(std::memory_order_acquire); }

// Polls for at least 60 seconds. The pointers are compared first, which also covers null for idle;
// otherwise the text is compared, since equal literals need not share an address. A state that
// passes quickly could be missed between polls, which is why the test holds the thread with gate.
bool status_becomes(const char* text) {
  for (int i = 0; i < 60000; i++) {
    const char* now = status_now();
    if (now == text || (now && text && !strcmp(now, text))) return true;
    host_sleep_ns(1000000);
  }
  return false;
}

// Walks one job through waiting for the lock, compiling and idle, stopping the thread at each
// stage long enough to read the status.
TEST_F(ThreadsFixture, StatusTextFollowsThePrimaryThreadAndTheDriverLock) {
  install_fake_driver();
  gl_api.glCompileShader = held_compile;
  ShaderRendererServices services = saved_services;
  services.glq_attach_worker_context = [] { return 1; };
  services.glq_driver_lock = [] {
    while (gate.load() == 2) host_sleep_ns(100000);
    locks_held.fetch_add(1);
    return 1;
  };
  services.glq_driver_unlock = [] { locks_held.fetch_sub(1); };
  shaders_set_renderer_services(services);
  // A single thread, so the status can come from no other and one lock at most is held.
  enter(1);
  shaders_setup_compile_mode();
  ASSERT_EQ(shaders_compile_state(), 1);

  // Closed before the push, or the thread might be past the lock before the test looks.
  gate = 2;
  ShaderCompileJob* first = push(pair_job(0x7001, good_vs, good_fs));
  EXPECT_TRUE(status_becomes("waiting for the driver lock"));
  // Straight from 2 to 1: this releases the lock hook and stops the thread again in the compile.
  // Passing through 0 could let the job finish unseen.
  gate = 1;
  EXPECT_TRUE(status_becomes("in the driver"));
  // The compile is still held here, so this shows that the lock is kept for the length of the
  // driver call.
  EXPECT_EQ(locks_held.load(), 1);
  gate = 0;
  ASSERT_EQ(wait_for(first), 1);
  // Polled, because the job may be settled a moment before the thread clears its status.
  EXPECT_TRUE(status_becomes(nullptr)) << "idle";
  EXPECT_EQ(locks_held.load(), 0);

  // A binary-first job shows the cache load; its file is missing, so it compiles.
  gate = 1;
  ShaderCompileJob* second = pair_job(0x7002, good_vs, good_fs);
  second->binary_first = 1;
  // No file has this name, so the load fails and the source is compiled.
  snprintf(second->binary_path, sizeof second->binary_path, "shader_cache/none.bin");
  push(second);
  EXPECT_TRUE(status_becomes("loading a cached shader"));
  gate = 0;
  ASSERT_EQ(wait_for(second), 1);
  EXPECT_GT(shaders_compiler_status.status_time.load(), 0u);
}

}  // namespace

namespace {

// Takes jobs on the test's own thread, so no compiler thread may be running and both rings must be
// empty at the start.
TEST(ShadersJobTake, OnDemandRingFirstAndWhichRingGaveIt) {
  // The rings hold pointers to these locals, so all three must be taken out again before the test
  // returns.
  ShaderCompileJob on_demand{}, precompile{}, later{};
  ASSERT_EQ(shaders_job_push(&shader_jobs_precompile, &precompile), 1);
  ASSERT_EQ(shaders_job_push(&shader_jobs_on_demand, &on_demand), 1);
  // Neither 0 nor 1, so the first take is seen to write it.
  i32 from_precompile = -1;
  EXPECT_EQ(shaders_job_take(&from_precompile), &on_demand);
  EXPECT_EQ(from_precompile, 0);
  // Pushed while the precompile job is still waiting, to show that the order is decided at each
  // take and not by age.
  ASSERT_EQ(shaders_job_push(&shader_jobs_on_demand, &later), 1);
  EXPECT_EQ(shaders_job_take(&from_precompile), &later) << "a job on demand passes the waiting precompile job";
  EXPECT_EQ(shaders_job_take(&from_precompile), &precompile);
  EXPECT_EQ(from_precompile, 1);
  // With both rings empty the take returns null at once and does not wait.
  EXPECT_EQ(shaders_job_take(&from_precompile), nullptr);
}

}  // namespace
