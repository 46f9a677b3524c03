#pragma once
// A data folder of its own per test, with the RomFS source chosen afresh.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/paths.h"
#include "services/fs/fs.h"
#include "services/fs/romfs.h"
#include "services/fs/romfs_fixture.h"
#include "support/host_test_dir.h"

class RomfsTest : public testing::Test {
 protected:
  void SetUp() override {
    fs_romfs_reset_for_test();
    fs_set_music_hook(nullptr);
    std::snprintf(data_dir, sizeof data_dir, "%s", dir.path.c_str());
  }
  void TearDown() override {
    fs_romfs_reset_for_test();
    fs_set_music_hook(nullptr);
  }

  // A file below the data folder, with its folders.
  void write(const std::string& rel, const std::string& bytes) const {
    const std::filesystem::path p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    host_test_write_file(p, bytes);
  }
  // The folder "romfs" holding these files ("/a/b" -> bytes).
  void write_folder(const romfs_test::Files& files) const {
    std::filesystem::create_directories(dir / "romfs");
    for (const auto& [path, bytes] : files) write("romfs" + path, bytes);
  }

  static std::string read(u64 offset, u64 size, i32* result = nullptr) {
    std::string out(size, '\x55');
    const i32 r = fs_romfs_read(offset, out.data(), size);
    if (result) *result = r;
    return out;
  }
  static romfs_test::ReadFn through_runtime() {
    return [](u64 offset, u8* out, u64 size) { fs_romfs_read(offset, out, size); };
  }
  // The whole image as the runtime serves it.
  static std::string dump() { return read(0, fs_romfs_total_size()); }

  HostTestDir dir;
};

// Bytes that differ per file and position.
inline std::string pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 8)) & 0xFF);
  return s;
}
