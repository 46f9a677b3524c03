// The RomFS source chosen at start-up: the image file, the folder, or none;
// and image files that are not what they seem.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "services/fs/romfs_test_support.h"
#include "support/log_capture.h"

namespace {

using romfs_test::Files;
using romfs_test::Reader;

// Each test lays out a romfs.bin image, a romfs folder, both or neither in its own data folder,
// calls fs_romfs_init to pick the source, then checks the log, the total size and the bytes read.
// The choice stays in force between calls, so the files must be in place before fs_romfs_init, and
// a test with several cases calls fs_romfs_reset_for_test before each one. Reads go through the
// fixture, whose buffer starts as 0x55, so expected zeros must really have been written. This
// shared set covers a deep path, a file at the root and an empty file.
const Files game_files = {{"/dir/file.bin", pattern(3000, 1)},
                          {"/a/b/c/d/deep.bin", pattern(40, 2)},
                          {"/root.txt", "root"},
                          {"/empty", ""}};

TEST_F(RomfsTest, AnImageFileIsServedAsItIsAndWinsOverTheFolder) {
  const std::string image = romfs_test::write_image(game_files);
  host_test_write_file(dir / "romfs.bin", image);
  // The folder's content differs from the image's, so the byte comparison below also shows which
  // source won.
  write_folder({{"/other", "not served"}});
  fs_set_music_hook([](const char*, const u8*, u64) { ADD_FAILURE() << "an image read reached the music hook"; });
  LogCapture log;
  fs_romfs_init();
  // The image is only a few kilobytes, which prints as 0.0 MB.
  EXPECT_NE(log.text().find("RomFS: image " + dir.path + "romfs.bin (0.0 MB)\n"), std::string::npos) << log.text();
  EXPECT_EQ(fs_romfs_total_size(), image.size());
  EXPECT_EQ(dump(), image);
  EXPECT_EQ(Reader(through_runtime()).walk(), (std::map<std::string, std::string>(game_files.begin(), game_files.end())));
}

TEST_F(RomfsTest, WithoutEitherSourceThePlayerIsWarnedUnlessTheGameIsAnNro) {
  struct Case {
    const char* name;
    std::string nro;  // "exefs/main.nro", or none when empty
    bool warned;
  };
  // "-" stands for a main.nro of zero bytes, because "" already means no file. An empty NRO must
  // still bring the warning.
  const Case cases[] = {{"no_nro", "", true}, {"empty_nro", "-", true}, {"nro", "NRO!", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_romfs_reset_for_test();
    std::filesystem::remove_all(dir / "exefs");
    if (!c.nro.empty()) write("exefs/main.nro", c.nro == "-" ? "" : c.nro);
    LogCapture log;
    fs_romfs_init();
    EXPECT_EQ(fs_romfs_total_size(), 0u);
    EXPECT_NE(log.text().find("RomFS: none (folder " + dir.path + "romfs)\n"), std::string::npos) << log.text();
    const std::string warning = "The game's romfs is missing (the data: models, textures, sound).\n\nExtract it with "
                                "hactool (--romfsdir=romfs) and copy the folder to:\n" +
                                dir.path + "romfs\n\nThe game will close when it tries to read its data.\n";
    // One comparison serves both outcomes: the text must be present when warned is true and absent
    // when it is false.
    EXPECT_EQ(log.text().find(warning) != std::string::npos, c.warned) << log.text();
    // With no source a read still fills the buffer with zeros, so the caller never sees its old
    // bytes.
    EXPECT_EQ(read(0, 8), std::string(8, '\0'));
  }
}

TEST_F(RomfsTest, AnImageThatIsNoRegularFileIsRefused) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
      // Opening it for reading would wait for a writer forever.
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_romfs_reset_for_test();
    // remove_all clears whatever the last case left under this name, whether folder or FIFO;
    // otherwise the next make would fail because the path exists.
    std::filesystem::remove_all(dir / "romfs.bin");
    c.make(dir / "romfs.bin");
    write_folder({{"/f", "folder source"}});
    LogCapture log;
    fs_romfs_init();
    EXPECT_NE(log.text().find("RomFS: " + dir.path + "romfs.bin is not a regular file, ignored\n"), std::string::npos)
        << log.text();
    // Refusing the image must fall through to the folder, not leave the game without a source.
    std::string got;
    ASSERT_TRUE(Reader(through_runtime()).find("/f", &got));
    EXPECT_EQ(got, "folder source");
  }
}

TEST_F(RomfsTest, AnImageCutShortAfterStartUpReadsAsZerosPastItsNewEnd) {
  const std::string image = romfs_test::write_image(game_files);
  host_test_write_file(dir / "romfs.bin", image);
  fs_romfs_init();
  // The cut comes after fs_romfs_init, so the source was chosen while the file still had its full
  // length.
  ASSERT_EQ(truncate((dir / "romfs.bin").c_str(), 1000), 0);
  LogCapture log;
  i32 result = 0;
  // Bytes 990 to 999 still exist, so 10 of the 100 are real and 90 are zeros, and the short read
  // gives -1.
  EXPECT_EQ(read(990, 100, &result), image.substr(990, 10) + std::string(90, '\0'));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(read(2000, 50, &result), std::string(50, '\0'));
  EXPECT_EQ(result, -1);
  // A failed read leaves no lasting error: a range that is still present reads normally and gives
  // 0.
  EXPECT_EQ(read(0, 10, &result), image.substr(0, 10));
  EXPECT_EQ(result, 0);
  const std::string text = log.text();
  EXPECT_NE(text.find("RomFS: the image gave 10 of 100 bytes at 990"), std::string::npos) << text;
  // Two reads fell short, but the first and last match must be the same place in the log, so there
  // is one line.
  EXPECT_EQ(text.find("RomFS: the image gave"), text.rfind("RomFS: the image gave")) << "logged more than once";
}

TEST_F(RomfsTest, ASparseImageAbove4GiBIsReadAtItsHighOffsets) {
  const u64 size = 5ull << 30;
  const int fd = open((dir / "romfs.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Extending with ftruncate leaves a hole that reads as zeros, so 5 GiB need not be written.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  // Cut to 32 bits this offset would be 12345, which lies in the hole, so a lost high half would
  // read zeros instead of HIGH.
  const u64 high = (4ull << 30) + 12345;
  ASSERT_EQ(pwrite(fd, "HIGH", 4, static_cast<off_t>(high)), 4);
  close(fd);
  fs_romfs_init();
  EXPECT_EQ(fs_romfs_total_size(), size);
  // The explicit length of 8 is needed because the literal starts with a zero byte.
  EXPECT_EQ(read(high - 2, 8), std::string("\0\0HIGH\0\0", 8));
  EXPECT_EQ(read(size - 4, 8), std::string(8, '\0'));
}

TEST_F(RomfsTest, RangesWhoseEndWrapsAreZerosNotReads) {
  for (bool from_image : {false, true}) {
    SCOPED_TRACE(from_image ? "image" : "folder");
    fs_romfs_reset_for_test();
    std::filesystem::remove_all(dir / "romfs");
    std::filesystem::remove_all(dir / "romfs.bin");
    if (from_image)
      host_test_write_file(dir / "romfs.bin", romfs_test::write_image(game_files));
    else
      write_folder(game_files);
    fs_romfs_init();
    i32 result = -2;
    // UINT64_MAX - 3 plus 16 wraps to 12, so a check on the end alone would take the range as
    // lying inside the image. It must give zeros, and result 0 as this is no read error.
    EXPECT_EQ(read(UINT64_MAX - 3, 16, &result), std::string(16, '\0'));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read(fs_romfs_total_size(), 16, &result), std::string(16, '\0'));
    // The range starts 4 bytes before the end, so only the last 4 of its 8 bytes must be zeros.
    EXPECT_EQ(read(fs_romfs_total_size() - 4, 8).substr(4), std::string(4, '\0'));
  }
}

}  // namespace
