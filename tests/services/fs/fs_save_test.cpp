// Save data: written files are published whole by Commit or by their release,
// a crash leaves the previous file, and the save folders by type.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "host/paths.h"
#include "services/fs/fs_host_support.h"
#include "support/log_capture.h"

namespace {

// The names in a folder and its sub-folders that are private copies.
std::vector<std::string> private_copies(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& [path, kind] : fs_snapshot(folder))
    if (path.find(':') != std::string::npos) found.push_back(path);
  return found;
}

TEST_F(FsHostTest, SaveWritesReachTheFileOnlyWhenPublished) {
  put("slot.sav", "old old old");
  open_fs(true);
  FsHostFile* file = open_file("/slot.sav", 3);
  EXPECT_EQ(write(file, 0, "NEW"), 0u);
  EXPECT_EQ(fs_file_flush(file), 0u);
  // The file's own reads see the write; the host file and other readers do not yet.
  std::string buffer(11, '\0');
  u64 done = 0;
  fs_file_read(file, 0, reinterpret_cast<u8*>(buffer.data()), 11, &done);
  EXPECT_EQ(buffer, "NEW old old");
  EXPECT_EQ(host("slot.sav"), "old old old");
  EXPECT_EQ(read_file("/slot.sav"), "old old old");
  EXPECT_EQ(private_copies(root()).size(), 1u);
  // The copy is no entry of the game's listing.
  FsHostDir* listing = nullptr;
  ASSERT_EQ(fs_host_open_directory(fs, "/", 3, &listing), 0u);
  EXPECT_EQ(fs_dir_count(listing), 1u);
  fs_dir_close(listing);

  EXPECT_EQ(fs_host_commit(fs), 0u);
  EXPECT_EQ(host("slot.sav"), "NEW old old");
  EXPECT_TRUE(private_copies(root()).empty());
  // Writes after a commit wait for the next one (or the release).
  EXPECT_EQ(write(file, 4, "NEW"), 0u);
  EXPECT_EQ(host("slot.sav"), "NEW old old");
  fs_file_close(file);
  EXPECT_EQ(host("slot.sav"), "NEW NEW old");
  EXPECT_TRUE(private_copies(root()).empty());
}

TEST_F(FsHostTest, CommitPublishesEveryWrittenFileOfItsFileSystemOnly) {
  put("a", "a0");
  put("sub/b", "b0");
  put("c", "c0");
  open_fs(true);
  FsHostFs* other = fs_host_fs_open(root(), true);
  ASSERT_NE(other, nullptr);
  FsHostFile* a = open_file("/a", 2);
  FsHostFile* b = open_file("/sub/b", 3);
  FsHostFile* c = nullptr;
  ASSERT_EQ(fs_host_open_file(other, "/c", 3, &c), 0u);
  EXPECT_EQ(write(a, 0, "A1"), 0u);
  EXPECT_EQ(fs_file_set_size(b, 1), 0u);
  EXPECT_EQ(write(c, 0, "C1"), 0u);
  EXPECT_EQ(fs_host_commit(fs), 0u);
  EXPECT_EQ(host("a"), "A1");
  EXPECT_EQ(host("sub/b"), "b");
  EXPECT_EQ(host("c"), "c0");  // the other file system's
  fs_file_close(a);
  fs_file_close(b);
  fs_file_close(c);
  EXPECT_EQ(host("c"), "C1");
  fs_host_fs_release(other);
  EXPECT_TRUE(private_copies(root()).empty());
}

TEST_F(FsHostTest, OnlySaveFileSystemsKeepCopiesAndRemoveLeftOnes) {
  put(".abl-save:77-1", "left by a crash");
  put("deep/er/.abl-save:77-2", "left by a crash");
  put("slot.sav", "whole");
  // The SD card writes in place and leaves such names alone.
  fs = fs_host_fs_open(root(), false);
  FsHostFile* card = open_file("/slot.sav", 3);
  EXPECT_EQ(write(card, 0, "W"), 0u);
  EXPECT_EQ(host("slot.sav"), "Whole");
  fs_file_close(card);
  EXPECT_EQ(private_copies(root()).size(), 2u);
  fs_host_fs_release(fs);

  open_fs(true);
  EXPECT_TRUE(private_copies(root()).empty());
  EXPECT_EQ(host("slot.sav"), "Whole");
  // Later opens in the same run leave the copies of open files alone.
  FsHostFile* file = open_file("/slot.sav", 3);
  EXPECT_EQ(write(file, 0, "X"), 0u);
  FsHostFs* again = fs_host_fs_open(root(), true);
  EXPECT_EQ(private_copies(root()).size(), 1u);
  fs_host_fs_release(again);
  fs_file_close(file);
  EXPECT_EQ(host("slot.sav"), "Xhole");
}

TEST_F(FsHostTest, ASparseSaveFileStaysSparseWhenCopied) {
  open_fs(true);
  ASSERT_EQ(fs_host_create_file(fs, "/big", 3ull << 30), 0u);
  FsHostFile* file = open_file("/big", 3);
  EXPECT_EQ(write(file, 1ull << 30, "mid"), 0u);
  fs_file_close(file);
  struct stat st;
  ASSERT_EQ(stat(at("big").c_str(), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_size), 3ull << 30);
  EXPECT_LT(static_cast<u64>(st.st_blocks) * 512, 1u << 20);
  file = open_file("/big", 1);
  std::string buffer(5, '\0');
  u64 done = 0;
  fs_file_read(file, (1ull << 30) - 1, reinterpret_cast<u8*>(buffer.data()), 5, &done);
  EXPECT_EQ(buffer, std::string("\0mid\0", 5));
  fs_file_close(file);
}

// A child writes a large save and is killed mid-way (before Commit), then
// another is killed right after its Commit.
TEST_F(FsHostTest, AKilledWriterLeavesTheOldFileOrTheCommittedOneWhole) {
  const std::string old_content(8 << 20, 'o');
  put("big.sav", old_content);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  auto run_child = [&](bool commit) {
    const pid_t child = fork();
    if (child == 0) {
      FsHostFs* save = fs_host_fs_open(root(), true);
      FsHostFile* file = nullptr;
      if (!save || fs_host_open_file(save, "/big.sav", 3, &file) != 0) _exit(2);
      const std::string chunk(1 << 20, 'n');
      for (u64 i = 0; i < 8; i++) {
        if (fs_file_write(file, i << 20, reinterpret_cast<const u8*>(chunk.data()), chunk.size()) != 0) _exit(3);
        if (i == 3 && !commit && ::write(ready[1], "w", 1) != 1) _exit(4);  // half written
      }
      if (commit && (fs_host_commit(save) != 0 || ::write(ready[1], "c", 1) != 1)) _exit(5);
      for (;;) pause();  // never reaches the release
    }
    char mark;
    EXPECT_EQ(::read(ready[0], &mark, 1), 1);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
  };
  run_child(false);
  EXPECT_EQ(host("big.sav"), old_content);
  EXPECT_EQ(private_copies(root()).size(), 1u);
  // The next run's first open removes what the killed one left.
  run_child(true);
  EXPECT_EQ(host("big.sav"), std::string(8 << 20, 'n'));
  EXPECT_TRUE(private_copies(root()).empty());
  close(ready[0]);
  close(ready[1]);
}

class SaveDataTest : public FsHostTest {
 protected:
  void SetUp() override {
    FsHostTest::SetUp();
    std::snprintf(data_dir, sizeof data_dir, "%s", dir.path.c_str());
  }
  void open_save(u8 type) {
    if (fs) fs_host_fs_release(fs);
    fs = fs_open_save_data(type);
    ASSERT_NE(fs, nullptr);
  }
};

TEST_F(SaveDataTest, TheTypeByteChoosesTheFolder) {
  const std::pair<u8, const char*> cases[] = {{0, "system"}, {1, "user"},  {2, "bcat"}, {3, "device"}, {4, "temp"},
                                              {5, "cache"},  {6, "bcat"},  {7, "temp"}, {255, "temp"}};
  for (const auto& [type, word] : cases) {
    EXPECT_STREQ(fs_save_type_word(type), word) << int(type);
    open_save(type);
    EXPECT_EQ(fs_host_fs_root(fs), dir.path + "save/" + word);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "save/" + word));
  }
  fs_host_fs_release(fs);
  fs = fs_open_sd_card();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs_host_fs_root(fs), dir.path + "sdmc");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "sdmc"));
}

TEST_F(SaveDataTest, UserAndDeviceStartAsACopyOfTheOldSystemFolderOnce) {
  host_test_write_file(dir.path + "x", "");
  std::filesystem::create_directories(dir.path + "save/system/slots");
  host_test_write_file(dir.path + "save/system/slots/1.sav", "progress");
  host_test_write_file(dir.path + "save/system/options", "opts");
  ASSERT_EQ(symlink((dir / "outside").c_str(), (dir.path + "save/system/escape").c_str()), 0);
  // A crash during an earlier copy left half of one.
  std::filesystem::create_directories(dir.path + "save/user:copying");
  host_test_write_file(dir.path + "save/user:copying/options", "half");

  LogCapture log;
  open_save(1);
  EXPECT_NE(log.text().find("fs: copying " + dir.path + "save/system to " + dir.path +
                            "save/user (save folders are now separated by type)\n"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(read_file("/slots/1.sav"), "progress");
  EXPECT_EQ(read_file("/options"), "opts");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path + "save/user/escape")));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "save/user:copying"));
  EXPECT_EQ(host_test_read_file(dir.path + "save/system/options"), "opts");  // kept

  // Once there, the folder is the game's: no second copy.
  host_test_write_file(dir.path + "save/system/options", "changed");
  open_save(1);
  EXPECT_EQ(read_file("/options"), "opts");
  open_save(3);
  EXPECT_EQ(read_file("/options"), "changed");
  // Other types never copy.
  open_save(2);
  EXPECT_EQ(read_file("/options"), "<not opened>");
}

}  // namespace
