// The image built over a "romfs" folder: its layout, read back as a game
// reads it, and the host reads behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "services/fs/romfs_test_support.h"
#include "support/log_capture.h"

namespace {

using romfs_test::Files;
using romfs_test::Reader;

TEST(RomfsHash, VectorsFromTheRule) {
  struct Case {
    u32 parent;
    std::string name;
    u32 hash;
  };
  // With no name the hash is its starting value, 123456789. The parent 0x18 is the offset of the
  // entry right after the root's 24 bytes.
  const Case cases[] = {{0, "", 0x075BCD15},
                        {0, "a", 0xA83ADE09},
                        {0, "version.dat", 0xB7F57C53},
                        {0x18, "x.bin", 0xFD3D06EE},
                        {0, "\xC3\xA9", 0x5D41D65C}};  // bytes above 0x7F taken unsigned
  for (const Case& c : cases) EXPECT_EQ(fs_romfs_hash(c.parent, c.name), c.hash) << c.name;
}

TEST(RomfsHash, BucketCounts) {
  // At least 3, and even counts move up to an odd one. Larger counts also skip multiples of small
  // primes: 20 passes 21 to reach 23, 24 passes 25 and 27 to reach 29, and 289, which is 17 * 17,
  // goes to 293.
  const std::pair<u32, u32> cases[] = {{0, 3},   {1, 3},   {2, 3},   {3, 3},   {4, 5},  {7, 7},
                                       {18, 19}, {19, 19}, {20, 23}, {24, 29}, {36, 37}, {289, 293}};
  for (const auto& [n, buckets] : cases) EXPECT_EQ(fs_romfs_hash_table_size(n), buckets) << n;
}

TEST_F(RomfsTest, FolderBucketCountsFollowTheFileCount) {
  const std::pair<int, u64> cases[] = {{2, 3}, {4, 5}, {18, 19}, {19, 19}, {20, 23}};
  for (const auto& [n, buckets] : cases) {
    SCOPED_TRACE(n);
    // Both steps are needed between rounds: the reset lets fs_romfs_init build again, and removing
    // the folder keeps files of the last round out of the count.
    fs_romfs_reset_for_test();
    std::filesystem::remove_all(dir / "romfs");
    Files files;
    for (int i = 0; i < n; i++) files.push_back({"/f" + std::to_string(i), "x"});
    write_folder(files);
    fs_romfs_init();
    const Reader reader(through_runtime());
    // The header gives the table's size in bytes, 4 for each bucket.
    EXPECT_EQ(reader.header().file_hash_size(), 4 * buckets);
    EXPECT_EQ(reader.header().dir_hash_size(), 4u * 3);  // the root alone
    EXPECT_EQ(reader.walk().size(), static_cast<size_t>(n));
  }
}

TEST_F(RomfsTest, FoldersInPreOrderAndAFoldersFilesAfterItsSubFolders) {
  // "b" is made first: the order is the names', not the folder's.
  write_folder({{"/b/in_b", "B"}, {"/a/in_a", "A"}, {"/a/deep/in_deep", "D"}, {"/z", "Z"}});
  fs_romfs_init();
  const Reader reader(through_runtime());
  EXPECT_EQ(reader.folder_order(), (std::vector<std::string>{"/", "/a", "/a/deep", "/b"}));
  // The root is the first folder, but its own file /z comes last, after those of its sub-folders.
  EXPECT_EQ(reader.file_order(), (std::vector<std::string>{"/a/deep/in_deep", "/a/in_a", "/b/in_b", "/z"}));
  u64 a, b, z, size;
  ASSERT_TRUE(reader.locate("/a/in_a", &a, &size));
  ASSERT_TRUE(reader.locate("/b/in_b", &b, &size));
  ASSERT_TRUE(reader.locate("/z", &z, &size));
  // File data lies in the same order as the file table.
  EXPECT_LT(a, b);
  EXPECT_LT(b, z);
  // Metadata rounds to 512 and file data is 16-aligned.
  EXPECT_EQ(reader.header().data() % 512, 0u);
  // The alignment counts from the start of the data region, as the stored offsets do.
  EXPECT_EQ((a - reader.header().data()) % 16, 0u);
}

TEST_F(RomfsTest, EveryFileReadsBackThroughBucketsAndLinks) {
  // The names include bytes that are not valid UTF-8, which must come through unchanged.
  // /empty.bin and /twenty/f0.dat have no bytes.
  Files files = {{"/dir/file.bin", pattern(1000, 1)},
                 {"/one/two/three/four/deep.bin", pattern(77, 2)},
                 {"/caf\xC3\xA9/\xFF\x80name", pattern(33, 3)},
                 {"/empty.bin", ""},
                 {"/big.bin", pattern(300000, 4)}};
  for (int i = 0; i < 20; i++) files.push_back({"/twenty/f" + std::to_string(i) + ".dat", pattern(i * 5, i)});
  write_folder(files);
  LogCapture log;
  fs_romfs_init();
  // The 8 folders are the root, dir, the four nested ones, the accented one and twenty. The sizes
  // add up to 302060 bytes, shown as 0.3 MB.
  EXPECT_NE(log.text().find("RomFS: 8 folders, 25 files, 0.3 MB\n"), std::string::npos) << log.text();
  const Reader reader(through_runtime());
  EXPECT_EQ(reader.walk(), (std::map<std::string, std::string>(files.begin(), files.end())));
  for (const auto& [path, bytes] : files) {
    std::string got;
    ASSERT_TRUE(reader.find(path, &got)) << path;
    EXPECT_EQ(got, bytes) << path;
  }
  std::string missing;
  // One path fails at the file bucket, the other already at the folder.
  EXPECT_FALSE(reader.find("/dir/nope.bin", &missing));
  EXPECT_FALSE(reader.find("/nodir/file.bin", &missing));
}

TEST_F(RomfsTest, EmptyFilesShareTheNextOffsetAndPaddingReadsAsZeros) {
  write_folder({{"/a_17", pattern(17, 1)}, {"/b_empty", ""}, {"/c_5", "CCCCC"}});
  fs_romfs_init();
  const Reader reader(through_runtime());
  u64 a, b, c, a_size, b_size, c_size;
  ASSERT_TRUE(reader.locate("/a_17", &a, &a_size));
  ASSERT_TRUE(reader.locate("/b_empty", &b, &b_size));
  ASSERT_TRUE(reader.locate("/c_5", &c, &c_size));
  EXPECT_EQ(b_size, 0u);
  EXPECT_EQ(b, c);
  // 17 bytes round up to 32, and the empty file does not move the position.
  EXPECT_EQ(c, a + 32);
  // From the last 2 bytes of a, across its 15 bytes of padding, into c.
  EXPECT_EQ(read(a + 15, 2 + 15 + 5), pattern(17, 1).substr(15) + std::string(15, '\0') + "CCCCC");
  // The image ends with the last file's last byte; no padding follows it.
  EXPECT_EQ(fs_romfs_total_size(), c + 5);
  // Past the end: zeros, and the read still succeeds.
  i32 result = -2;
  EXPECT_EQ(read(c + 3, 10, &result), "CC" + std::string(8, '\0'));
  EXPECT_EQ(result, 0);
}

struct MusicCall {
  std::string path, bytes;
};
// The hook passes no context of the test, so the calls are collected here and cleared before use.
// record_music copies the path and bytes, so the checks don't depend on how long the pointers stay
// valid.
std::vector<MusicCall> music_calls;
void record_music(const char* path, const u8* bytes, u64 size) {
  music_calls.push_back({path, std::string(reinterpret_cast<const char*>(bytes), size)});
}

TEST_F(RomfsTest, OnlyWholeFileReadsReachTheMusicHook) {
  const std::string song = pattern(4000, 9);
  write_folder({{"/audio/song.opus", song}, {"/other", "xyz"}});
  fs_set_music_hook(record_music);
  music_calls.clear();
  fs_romfs_init();
  const Reader reader(through_runtime());
  u64 at, size;
  ASSERT_TRUE(reader.locate("/audio/song.opus", &at, &size));
  EXPECT_TRUE(music_calls.empty());  // the metadata reads are no file reads

  // The two halves cover the file between them, but neither does so alone, so the hook stays
  // quiet.
  read(at, 2000);
  read(at + 2000, 2000);
  EXPECT_TRUE(music_calls.empty());
  EXPECT_EQ(read(at, size), song);
  ASSERT_EQ(music_calls.size(), 1u);
  EXPECT_EQ(music_calls[0].path, "/audio/song.opus");
  EXPECT_EQ(music_calls[0].bytes, song);
  // A read from the file's first byte past its end covers it whole too (and
  // only 2 of the next file's 3 bytes).
  read(at, size + 2);
  ASSERT_EQ(music_calls.size(), 2u);
  EXPECT_EQ(music_calls[1].path, "/audio/song.opus");
}

TEST_F(RomfsTest, MoreFilesThanTheOpenFileCacheStillReadRight) {
  Files files;
  // Each file has its own length and pattern, so bytes served from the wrong open file would not
  // match.
  for (int i = 0; i < 60; i++) files.push_back({"/many/" + std::to_string(100 + i), pattern(40 + i, i)});
  write_folder(files);
  fs_romfs_init();
  const Reader reader(through_runtime());
  // Twice in turn: every file is evicted before it comes round again.
  for (int round = 0; round < 2; round++) {
    for (const auto& [path, bytes] : files) {
      std::string got;
      ASSERT_TRUE(reader.find(path, &got));
      EXPECT_EQ(got, bytes) << path << " round " << round;
    }
  }
}

TEST_F(RomfsTest, LinksToFoldersAreNotFollowedLinksToFilesAre) {
  write_folder({{"/sub/real.bin", "REAL"}});
  // The target is taken from romfs/sub, so it is the romfs folder itself; following it would never
  // end.
  ASSERT_EQ(symlink("..", (dir / "romfs/sub/loop").c_str()), 0);   // a loop
  ASSERT_EQ(symlink("real.bin", (dir / "romfs/sub/alias.bin").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "romfs/sub/dangling").c_str()), 0);
  LogCapture log;
  fs_romfs_init();
  EXPECT_NE(log.text().find("/romfs/sub/loop links to a folder, left out\n"), std::string::npos) << log.text();
  const Reader reader(through_runtime());
  // The link to a file reads as that file, and the dangling one stays in the listing as an empty
  // file.
  EXPECT_EQ(reader.walk(), (std::map<std::string, std::string>{
                               {"/sub/alias.bin", "REAL"}, {"/sub/dangling", ""}, {"/sub/real.bin", "REAL"}}));
}

TEST_F(RomfsTest, FilesChangedAfterStartUpReadAsZeros) {
  write_folder({{"/gone", pattern(100, 1)}, {"/shrunk", pattern(100, 2)}, {"/kept", pattern(100, 3)}});
  fs_romfs_init();
  const Reader reader(through_runtime());
  // The changes come after fs_romfs_init, so the tables still give 100 bytes for each file and the
  // lookups succeed.
  ASSERT_EQ(unlink((dir / "romfs/gone").c_str()), 0);
  ASSERT_EQ(truncate((dir / "romfs/shrunk").c_str(), 50), 0);
  std::string got;
  ASSERT_TRUE(reader.find("/gone", &got));
  EXPECT_EQ(got, std::string(100, '\0'));
  ASSERT_TRUE(reader.find("/shrunk", &got));
  // All 100 bytes are zeros, including the 50 still on the disk: a file that came up short is not
  // served in part.
  EXPECT_EQ(got, std::string(100, '\0'));  // never the stale bytes of the caller's buffer
  ASSERT_TRUE(reader.find("/kept", &got));
  EXPECT_EQ(got, pattern(100, 3));
}

TEST_F(RomfsTest, EachFilesFirstReadIsLoggedOnce) {
  write_folder({{"/d/f.bin", pattern(2048, 1)}});
  fs_romfs_init();
  const Reader reader(through_runtime());
  // Captured from here on, so only the two finds can add lines.
  LogCapture log;
  std::string got;
  ASSERT_TRUE(reader.find("/d/f.bin", &got));
  ASSERT_TRUE(reader.find("/d/f.bin", &got));
  const std::string line = "romfs: /d/f.bin (2.0 KB)\n";
  EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
  // With the line known to be there, equal first and last matches mean that it appears once.
  EXPECT_EQ(log.text().find(line), log.text().rfind(line));
}

TEST_F(RomfsTest, OneFolderServedBothWaysGivesTheSameBytes) {
  Files files = {{"/dir/file.bin", pattern(5000, 1)}, {"/x/y/z/w.bin", pattern(3, 2)}, {"/e", ""}};
  for (int i = 0; i < 50; i++) files.push_back({"/n/" + std::to_string(i), pattern(i * 13, i)});
  write_folder(files);
  fs_romfs_init();
  const std::string image = dump();
  // Taken before the reset, as through_runtime reads whatever source is loaded at the time.
  const auto from_folder = Reader(through_runtime()).walk();

  fs_romfs_reset_for_test();
  // With the folder gone, the second start can only use romfs.bin, which holds the bytes dumped
  // from the first.
  std::filesystem::remove_all(dir / "romfs");
  host_test_write_file(dir / "romfs.bin", image);
  fs_romfs_init();
  EXPECT_EQ(fs_romfs_total_size(), image.size());
  EXPECT_EQ(dump(), image);
  EXPECT_EQ(Reader(through_runtime()).walk(), from_folder);
  // Also compared with the input, in case both ways were wrong in the same manner.
  EXPECT_EQ(from_folder, (std::map<std::string, std::string>(files.begin(), files.end())));
}

// Many guest threads read one folder source at once through the shared cache.
TEST_F(RomfsTest, ConcurrentReadersGetTheirOwnBytes) {
  Files files;
  for (int i = 0; i < 80; i++) files.push_back({"/t/" + std::to_string(i), pattern(700 + i, i)});
  write_folder(files);
  fs_romfs_init();
  const Reader reader(through_runtime());
  // Offsets and sizes are looked up before the threads start, so the threads do nothing but read
  // file data.
  std::vector<std::pair<u64, u64>> where(files.size());
  for (size_t i = 0; i < files.size(); i++) ASSERT_TRUE(reader.locate(files[i].first, &where[i].first, &where[i].second));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; round++) {
        // Threads 0 and 3 meet on files 3, 6, 9 and so on, while 1 and 2 read files of their own,
        // so the cache sees both shared and different files at once.
        for (size_t i = t; i < files.size(); i += 3) {
          if (read(where[i].first, where[i].second) != files[i].second) wrong++;
        }
      }
    });
  }
  // The threads use files, where and wrong by reference, so they must finish before the test
  // returns.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
