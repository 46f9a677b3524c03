#pragma once
// The recorder's tests: a clock the test moves, an encoder sink the test can
// hold inside a write, the log file's new lines, and NV12 frames of one level.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/recorder/recorder.h"
#include "host/log.h"
#include "support/host_test_dir.h"

struct FakeSink {
  std::mutex lock;
  std::condition_variable changed;
  // What the recorder asks.
  std::vector<RecorderSinkConfig> opens;
  std::vector<std::pair<i64, i64>> written;  // time, duration
  std::vector<u8> first_bytes;               // each frame's first byte
  int finishes = 0;
  int in_write = 0;  // a write waits for the test
  // What it answers.
  i32 open_result = 0;
  i32 write_result = 0;
  i32 finish_result = 0;
  bool hold_writes = false;

  static FakeSink& the() {
    static FakeSink sink;
    return sink;
  }
  void reset() {
    std::lock_guard<std::mutex> g(lock);
    opens.clear();
    written.clear();
    first_bytes.clear();
    finishes = 0;
    in_write = 0;
    open_result = write_result = finish_result = 0;
    hold_writes = false;
  }
  void release() {
    std::lock_guard<std::mutex> g(lock);
    hold_writes = false;
    changed.notify_all();
  }
  // Waits (at most 10 s) until `done` holds under the lock.
  template <typename F>
  bool wait_for(F done) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::seconds(10), done);
  }

  static i32 open(const RecorderSinkConfig& config, void** sink, char* why, u32 why_size) {
    FakeSink& s = the();
    std::lock_guard<std::mutex> g(s.lock);
    s.opens.push_back(config);
    s.changed.notify_all();
    *sink = &s;
    // A real encoder has made the file by the time it fails.
    if (FILE* f = std::fopen(config.path, "wb")) std::fclose(f);
    if (s.open_result) std::snprintf(why, why_size, "no encoder here");
    return s.open_result;
  }
  static i32 write(void*, const u8* nv12, i64 time, i64 duration, char* why, u32 why_size) {
    FakeSink& s = the();
    std::unique_lock<std::mutex> g(s.lock);
    s.in_write++;
    s.changed.notify_all();
    s.changed.wait(g, [&] { return !s.hold_writes; });
    s.in_write--;
    s.written.push_back({time, duration});
    s.first_bytes.push_back(nv12[0]);
    s.changed.notify_all();
    if (s.write_result) std::snprintf(why, why_size, "Invalid argument");
    return s.write_result;
  }
  static i32 finish(void*, char* why, u32 why_size) {
    FakeSink& s = the();
    std::lock_guard<std::mutex> g(s.lock);
    s.finishes++;
    s.changed.notify_all();
    if (s.finish_result) std::snprintf(why, why_size, "No space left on device");
    return s.finish_result;
  }
};

inline constexpr RecorderSinkOps fake_sink_ops = {
    .open = FakeSink::open, .write = FakeSink::write, .finish = FakeSink::finish};

// The stall rule's clock; the test moves it.
inline std::atomic<u64> fake_now_ms{1'000'000};

class RecorderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    static HostTestDir dir;
    folder = dir.path;
    log_set_path(folder.c_str(), "recorder");
  }

  void SetUp() override {
    unsetenv("ABL_REC_RAW");
    unsetenv("ABL_REC_MP4_CLASICO");
    FakeSink::the().reset();
    fake_now_ms.store(1'000'000);
    recorder_set_ops({.now_ms = [] { return fake_now_ms.load(); }, .sink = &fake_sink_ops});
    log_printf(1, "---- %s\n", testing::UnitTest::GetInstance()->current_test_info()->name());
    log_from = host_test_read_file(log_path()).size();
  }

  void TearDown() override {
    // Leaves no encoder behind for the next test.
    FakeSink::the().release();
    recorder_stop();
    recorder_set_ops(recorder_default_ops());
    unsetenv("ABL_REC_RAW");
    unsetenv("ABL_REC_MP4_CLASICO");
  }

  static std::string log_path() { return folder + "recorder.log"; }
  // The lines written since the test began.
  std::string log_text() const { return host_test_read_file(log_path()).substr(log_from); }

  // A frame of w x h whose every byte is `level`.
  static std::vector<u8> frame(i32 w, i32 h, u8 level) { return std::vector<u8>(static_cast<size_t>(w) * h * 3 / 2, level); }

  static inline std::string folder;
  size_t log_from = 0;
};

// Runs `fn` on a thread of its own and says whether it returned in time.
struct Producer {
  std::atomic<bool> done{false};
  std::thread thread;
  template <typename F>
  explicit Producer(F fn) : thread([this, fn] {
    fn();
    done.store(true);
  }) {}
  ~Producer() {
    if (thread.joinable()) thread.join();
  }
  bool finished_within(int ms) {
    for (int i = 0; i < ms / 5 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done.load();
  }
};
