/*
 * Gives the file system tests a fresh fixture that looks at one folder from both sides. put and
 * host work on the host's files directly, while open_file, read_file and write go through the fs_
 * calls, so a test can compare what the game sees with what is stored. A test that releases fs
 * early must set it to null, since TearDown releases whatever is left. fs_snapshot turns a folder
 * into a map, so that two of them, taken before and after, show whether anything changed.
 */
#pragma once
// A scratch folder with a file system rooted at "root/" and an "outside/"
// folder beside it that nothing the game does may change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "services/fs/fs_host.h"
#include "support/host_test_dir.h"

// Every entry below a folder, links not followed: path -> kind and content.
inline std::map<std::string, std::string> fs_snapshot(const std::string& folder) {
  namespace stdfs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string().substr(folder.size());
    // Links come first because is_directory follows them and would record a link to a folder as a
    // folder.
    if (it->is_symlink())
      out[path] = "link -> " + stdfs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[path] = "folder";
    else
      out[path] = "file " + host_test_read_file(it->path());
  }
  return out;
}

class FsHostTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "outside/inner");
    host_test_write_file(dir / "outside/keep", "outside data");
    host_test_write_file(dir / "outside/inner/deep", "deep data");
    // The count of logged not-found lines carries over between tests, so each starts afresh.
    fs_log_not_found_reset_for_test();
  }
  void TearDown() override {
    if (fs) fs_host_fs_release(fs);
  }
  void open_fs(bool save) {
    // Any earlier fs is overwritten without a release, so release it first.
    fs = fs_host_fs_open(root(), save);
    ASSERT_NE(fs, nullptr);
  }
  std::string root() const { return dir / "root"; }
  std::string at(const std::string& rel) const { return root() + "/" + rel; }
  void put(const std::string& rel, const std::string& bytes) const {
    const std::filesystem::path p = at(rel);
    std::filesystem::create_directories(p.parent_path());
    host_test_write_file(p, bytes);
  }
  std::string host(const std::string& rel) const { return host_test_read_file(at(rel)); }

  // The file's whole content through an IFile opened for reading.
  std::string read_file(const char* path) const {
    FsHostFile* file = nullptr;
    if (fs_host_open_file(fs, path, 1, &file) != 0) return "<not opened>";
    u64 size = 0;
    fs_file_get_size(file, &size);
    std::string out(size, '\0');
    u64 done = 0;
    fs_file_read(file, 0, reinterpret_cast<u8*>(out.data()), size, &done);
    fs_file_close(file);
    // Keeps only the bytes really read, so a short read shows.
    out.resize(done);
    return out;
  }
  FsHostFile* open_file(const char* path, u32 mode) const {
    FsHostFile* file = nullptr;
    EXPECT_EQ(fs_host_open_file(fs, path, mode, &file), 0u) << path;
    return file;
  }
  static u32 write(FsHostFile* file, u64 offset, const std::string& bytes) {
    return fs_file_write(file, offset, reinterpret_cast<const u8*>(bytes.data()), bytes.size());
  }

  HostTestDir dir;
  FsHostFs* fs = nullptr;
};
