// The queue's entry points while the queue is off, as this program runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"

namespace {

// Number of contexts the fake window can still hand out. Its address also serves as a non-null
// entry point that is compared but not called.
std::atomic<int> shared_left{0};
// SetUp leaves this counter and the two values beside it alone, so a test that needs another value
// sets it itself.
std::atomic<int> allowed_asked{0};
std::atomic<int> allowed{1};

class GlqPlain : public ::testing::Test {
 protected:
  void SetUp() override {
    glq_set_window_hooks({
        .create_context = nullptr,
        .get_proc = [](const char* name) -> void* {
          return std::strcmp(name, "glKnown") == 0 ? reinterpret_cast<void*>(&shared_left) : nullptr;
        },
        .swap_buffers = nullptr,
        .client_size = nullptr,
        .gl_queue_allowed = [] { return allowed_asked++, allowed.load(); },
        .bind_shared_context = [] { return shared_left.fetch_sub(1) > 0 ? 1 : 0; },
    });
  }
  // The queue is stopped before the hooks are emptied, so a GL thread does not find them gone
  // while it still runs.
  void TearDown() override {
    glq_stop_for_test();
    glq_set_window_hooks({});
    unsetenv("ABL_NO_GLQ");
  }
};

// Linux lists one directory entry per thread of the process here, so a thread left running by
// glq_start would raise the count.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// Walks through the three ways a start ends without a queue: 0 from the environment switch, 0 from
// the window's refusal, and -1 when the GL thread was tried but create_context is null.
TEST_F(GlqPlain, StartLeavesTheQueueOff) {
  setenv("ABL_NO_GLQ", "1", 1);
  const int threads = thread_count();
  EXPECT_EQ(glq_start(), 0);
  EXPECT_EQ(thread_count(), threads) << "no GL thread";
  EXPECT_EQ(allowed_asked, 0) << "the switch decides before the window is asked";
  unsetenv("ABL_NO_GLQ");
  allowed = 0;
  EXPECT_EQ(glq_start(), 0) << "the window refuses";
  EXPECT_EQ(allowed_asked, 1);
  allowed = 1;
  EXPECT_EQ(glq_start(), -1) << "the GL thread found no context to make";
  EXPECT_EQ(glq_is_active(), 0);
}

TEST_F(GlqPlain, LookupAnswersTheWindowsEntryOrNull) {
  EXPECT_EQ(glq_get_proc_address("glKnown"), &shared_left);
  EXPECT_EQ(glq_get_proc_address("glMissing"), nullptr);
}

// Answers 0 to every other query, the number of extensions included, so the context reports
// exactly 4.3 and nothing on top.
void APIENTRY version_43(GLenum pname, GLint* data) {
  *data = pname == GL_MAJOR_VERSION ? 4 : pname == GL_MINOR_VERSION ? 3 : 0;
}

// The window answers every name; a 4.3 context without extensions still
// lacks texture clears, multi-bind and buffer storage.
TEST_F(GlqPlain, LookupTellsMissingFunctionsFromTheVersion) {
  glq_set_window_hooks({.create_context = nullptr,
                        .get_proc = [](const char* name) -> void* {
                          // Only the version query leads to a function that can be called. Every
                          // other name gets a non-null address, so a null result below must come
                          // from the lookup's own version test.
                          if (std::strcmp(name, "glGetIntegerv") == 0) return reinterpret_cast<void*>(version_43);
                          return reinterpret_cast<void*>(&shared_left);
                        },
                        .swap_buffers = nullptr,
                        .client_size = nullptr});
  for (const char* name : {"glClearTexImage", "glBindTextures", "glBufferStorage", "glClipControl",
                           "glGetnTexImage", "glMaxShaderCompilerThreadsKHR"}) {
    EXPECT_EQ(glq_get_proc_address(name), nullptr) << name;
  }
  for (const char* name : {"glTextureView", "glCopyImageSubData", "glFenceSync", "glDebugMessageCallback",
                           "glViewport"}) {
    EXPECT_NE(glq_get_proc_address(name), nullptr) << name;
  }
}

TEST_F(GlqPlain, WorkerContextMarksOnlyThreadsThatGotOne) {
  // One context for two threads: fetch_sub returns the old value, so the first caller sees 1 and
  // gets it, and the second sees 0 and is refused.
  shared_left = 1;
  i32 first = -1, first_direct = -1, second = -1, second_direct = -1;
  std::thread([&] {
    first = glq_attach_worker_context();
    // The flag is thread-local and must be copied inside the thread. The join before the next
    // thread starts fixes who comes first and makes the plain variables readable here.
    first_direct = tls_glq_direct;
  }).join();
  std::thread([&] {
    second = glq_attach_worker_context();
    second_direct = tls_glq_direct;
  }).join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(first_direct, 1);
  EXPECT_EQ(second, 0) << "each shared context is handed out once";
  EXPECT_EQ(second_direct, 0);
  EXPECT_EQ(tls_glq_direct, 0);
}

TEST_F(GlqPlain, ReportsWhileOff) {
  char text[16];
  // Filled with x so that a missing terminator would show. With size 2 there is room for one
  // letter and the null, hence "o".
  std::memset(text, 'x', sizeof(text));
  glq_status_text(text, sizeof(text));
  EXPECT_STREQ(text, "off");
  glq_status_text(text, 2);
  EXPECT_STREQ(text, "o");
  glq_report_sync_waits(text, sizeof(text), 60);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(glq_gl_thread_cpu_ns(), 0u);
  glq_watch_fence_insert(3);
  EXPECT_EQ(glq_watch_fences_poll(), 0);
}

// Before its initialisation the lock takes nothing; after it two threads
// never hold it at once.
TEST(GlqDriverLock, TakesNothingUntilInitialisedThenExcludes) {
  // Holds in a fresh process (ctest runs each test in one); never leave it taken.
  const i32 before = glq_driver_lock();
  EXPECT_EQ(before, 0);
  if (before) glq_driver_unlock();
  glq_driver_lock_init();
  glq_driver_lock_init();  // a second call changes nothing
  std::atomic<int> inside{0}, most{0};
  // Deliberately not atomic: without exclusion the two threads could lose increments and miss 2 x
  // 20000 = 40000.
  long counter = 0;
  auto worker = [&] {
    for (int i = 0; i < 20000; i++) {
      ASSERT_EQ(glq_driver_lock(), 1);
      const int now = ++inside;
      // Compare and store are two steps, which is enough because both happen while the lock is
      // held.
      if (now > most) most = now;
      counter++;
      --inside;
      glq_driver_unlock();
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(most, 1);
}

}  // namespace
