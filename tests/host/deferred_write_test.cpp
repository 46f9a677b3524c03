// The deferred writer: queue order across files, replace against append,
// the synchronous fallback when its thread cannot start, the drain, and
// writes queued from several threads at once.
#include "host/deferred_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/host_test_dir.h"

namespace {

// Queues writes to real files in a test folder, waits for the writer to finish them and compares
// what the files then hold. The last argument of gl_write_file_deferred chooses between appending
// (1) and replacing (0). Files may be read only after a successful drain, except where the writer
// has no thread and writes inside the call. The writer's state is shared by the whole process, so
// it is reset around each test.
class DeferredWrite : public testing::Test {
 protected:
  void SetUp() override { gl_file_writer_reset_for_test(); }
  // The thread-start hook is removed before the reset, so the writer does not begin its next life
  // with a test's failing hook.
  void TearDown() override {
    gl_file_writer_set_thread_start_for_test(nullptr);
    gl_file_writer_reset_for_test();
  }
  HostTestDir dir;
};

TEST_F(DeferredWrite, QueueOrderHoldsForAppendsAndReplaces) {
  const std::string log = dir / "log.bin", last = dir / "last.txt";
  std::string expected;
  for (int i = 0; i < 300; i++) {
    // This string dies at the end of each round, possibly before its write is done, so the result
    // is right only if the writer keeps its own copy of the bytes.
    const std::string line = std::to_string(i) + "\n";
    expected += line;
    gl_write_file_deferred(log.c_str(), line.data(), line.size(), 1);
    gl_write_file_deferred(last.c_str(), line.data(), line.size(), 0);
  }
  // An empty write still makes (or empties) its file.
  const std::string empty = dir / "empty";
  gl_write_file_deferred(empty.c_str(), nullptr, 0, 0);
  ASSERT_EQ(gl_write_file_drain(10'000'000'000ull), 1);
  EXPECT_EQ(host_test_read_file(log), expected);
  EXPECT_EQ(host_test_read_file(last), "299\n");
  EXPECT_EQ(host_test_read_file(empty), "");
}

// The hook refuses every thread start, and the reset after it makes the writer begin again under
// that hook. There is no drain here: each read directly follows its write.
TEST_F(DeferredWrite, WithoutItsThreadEveryWriteIsDoneAtOnce) {
  gl_file_writer_set_thread_start_for_test([](void (*)(void*), void*, u64) { return -1; });
  gl_file_writer_reset_for_test();
  const std::string pack = dir / "pack.bin";
  gl_write_file_deferred(pack.c_str(), "SHP3", 4, 1);
  EXPECT_EQ(host_test_read_file(pack), "SHP3") << "written before the call returned";
  gl_write_file_deferred(pack.c_str(), "SPCK", 4, 1);
  EXPECT_EQ(host_test_read_file(pack), "SHP3SPCK");
  // A folder that does not exist skips the file.
  gl_write_file_deferred((dir / "none/x.bin").c_str(), "x", 1, 0);
  EXPECT_EQ(host_test_read_file(dir / "none/x.bin"), "<missing>");
}

// Six folder names of 40 letters and a slash add 246 characters to the test folder's path, so the
// whole path is well past 199 while each single name stays short.
TEST_F(DeferredWrite, PathsAreKeptWhole) {
  std::string deep = dir.path;
  for (int i = 0; i < 6; i++) {
    deep += std::string(40, 'a' + i) + "/";
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  const std::string path = deep + "file.bin";
  ASSERT_GT(path.size(), 199u);
  gl_write_file_deferred(path.c_str(), "whole", 5, 0);
  ASSERT_EQ(gl_write_file_drain(10'000'000'000ull), 1);
  EXPECT_EQ(host_test_read_file(path), "whole");
}

// Each thread appends to its own file, so the threads may interleave freely in the queue while
// each file still shows one thread's order.
TEST_F(DeferredWrite, ThreadsQueueAtOnceAndEachOnesOrderHolds) {
  const int threads = 4, per_thread = 200;
  std::vector<std::string> paths;
  for (int t = 0; t < threads; t++) paths.push_back(dir / ("t" + std::to_string(t)));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; i++) {
        const std::string line = std::to_string(i) + ",";
        gl_write_file_deferred(paths[t].c_str(), line.data(), line.size(), 1);
      }
    });
  // Join before draining: a drain begun earlier could finish while lines were still to be queued.
  for (auto& w : workers) w.join();
  ASSERT_EQ(gl_write_file_drain(20'000'000'000ull), 1);
  std::string expected;
  for (int i = 0; i < per_thread; i++) expected += std::to_string(i) + ",";
  for (const std::string& p : paths) EXPECT_EQ(host_test_read_file(p), expected);
}

}  // namespace
