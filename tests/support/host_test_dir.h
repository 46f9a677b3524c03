#pragma once
// Test helpers of the platform layer: a scratch folder, whole-file reads and
// writes, and a fixture that runs statements in a freshly started process.
#include <ftw.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

struct HostTestDir {
  std::string path;  // with a trailing "/"

  HostTestDir() {
    char pattern[] = "/tmp/abl_test_XXXXXX";
    if (!mkdtemp(pattern)) abort();
    path = std::string(pattern) + "/";
  }
  ~HostTestDir() {
    nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  HostTestDir(const HostTestDir&) = delete;
  HostTestDir& operator=(const HostTestDir&) = delete;

  std::string operator/(const std::string& name) const { return path + name; }
};

// The whole file, or "<missing>".
inline std::string host_test_read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string text;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, got);
  fclose(f);
  return text;
}

inline void host_test_write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

// A fixture for state that is set once per process (the log's origin and file,
// the exit handlers): each EXPECT_EXIT re-executes this binary and runs the
// statement in that fresh process. The folder is made by the parent and
// handed to the child through the environment.
class FreshProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (testing::internal::InDeathTestChild()) {
      const char* inherited = getenv("ABL_TEST_FRESH_DIR");
      dir = inherited ? inherited : "/nonexistent/";
    } else {
      owned.emplace();
      dir = owned->path;
      setenv("ABL_TEST_FRESH_DIR", dir.c_str(), 1);
    }
  }

  void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style); }

  // Standard error of the fresh process goes to "stderr.txt".
  void redirect_stderr() const {
    if (!freopen((dir + "stderr.txt").c_str(), "w", stderr)) abort();
    setvbuf(stderr, nullptr, _IONBF, 0);
  }
  std::string file(const std::string& name) const { return host_test_read_file(dir + name); }

  std::string dir;

 private:
  std::optional<HostTestDir> owned;
  std::string saved_style;
};
