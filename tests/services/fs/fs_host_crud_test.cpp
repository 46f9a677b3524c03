// Files and folders of a host file system as the game makes, lists, sizes and
// removes them.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "services/fs/fs_host_support.h"
#include "support/log_capture.h"

namespace {

TEST_F(FsHostTest, CreateDeleteAndRename) {
  open_fs(false);
  EXPECT_EQ(fs_host_create_file(fs, "/a.bin", 0), 0u);
  EXPECT_EQ(host("a.bin"), "");
  EXPECT_EQ(fs_host_create_file(fs, "/ten.bin", 10), 0u);
  EXPECT_EQ(host("ten.bin"), std::string(10, '\0'));
  // The refused create asks for 3 bytes where 10 exist, so the unchanged zeros below show the file
  // was neither cut nor replaced.
  EXPECT_EQ(fs_host_create_file(fs, "/ten.bin", 3), fs_result_path_already_exists);
  EXPECT_EQ(host("ten.bin"), std::string(10, '\0'));
  EXPECT_EQ(fs_host_create_file(fs, "/no/such/folder.bin", 0), fs_result_path_not_found);

  EXPECT_EQ(fs_host_create_directory(fs, "/dir"), 0u);
  EXPECT_EQ(fs_host_create_directory(fs, "/dir"), fs_result_path_already_exists);
  EXPECT_EQ(fs_host_create_directory(fs, "/x/y"), fs_result_path_not_found);  // one level only
  EXPECT_EQ(fs_host_create_file(fs, "/dir", 0), fs_result_path_already_exists);

  // A folder is no file, even empty.
  EXPECT_EQ(fs_host_delete_file(fs, "/dir"), fs_result_path_not_found);
  EXPECT_TRUE(std::filesystem::is_directory(at("dir")));
  EXPECT_EQ(fs_host_delete_file(fs, "/a.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(at("a.bin")));
  EXPECT_EQ(fs_host_delete_file(fs, "/a.bin"), fs_result_path_not_found);

  put("keep.sav", "precious");
  put("new.sav", "new");
  // A plain POSIX rename would silently replace the target, so the existing name has to be
  // refused, with both files left as they were.
  EXPECT_EQ(fs_host_rename(fs, "/new.sav", "/keep.sav"), fs_result_path_already_exists);
  EXPECT_EQ(host("keep.sav"), "precious");
  EXPECT_EQ(host("new.sav"), "new");
  EXPECT_EQ(fs_host_rename(fs, "/new.sav", "/dir/moved.sav"), 0u);
  EXPECT_EQ(host("dir/moved.sav"), "new");
  EXPECT_EQ(fs_host_rename(fs, "/dir", "/renamed"), 0u);
  EXPECT_EQ(host("renamed/moved.sav"), "new");
  EXPECT_EQ(fs_host_rename(fs, "/missing", "/elsewhere"), fs_result_path_not_found);

  // The folder still holds moved.sav, so success here means the delete is recursive.
  EXPECT_EQ(fs_host_delete_directory(fs, "/renamed"), 0u);
  EXPECT_FALSE(std::filesystem::exists(at("renamed")));
  EXPECT_EQ(fs_host_delete_directory(fs, "/renamed"), 0u);  // answered as done when missing
}

TEST_F(FsHostTest, EntryTypesAndTheLimitedNotFoundLine) {
  put("f", "1");
  std::filesystem::create_directories(at("d"));
  // A fifo is neither a regular file nor a folder, so it exists on the host yet must look missing
  // to the game.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  open_fs(false);
  u32 type = 9;
  EXPECT_EQ(fs_host_entry_type(fs, "/f", &type), 0u);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(fs_host_entry_type(fs, "/d", &type), 0u);
  EXPECT_EQ(type, 0u);
  LogCapture log;
  EXPECT_EQ(fs_host_entry_type(fs, "/fifo", &type), fs_result_path_not_found);
  // Together with the fifo lookup this makes 45 failures but only 40 lines: one for the fifo and
  // 39 for /missing. The allowance is therefore shared between paths, and SetUp's reset makes the
  // count start from zero.
  for (int i = 0; i < 44; i++) EXPECT_EQ(fs_host_entry_type(fs, "/missing", &type), fs_result_path_not_found);
  const std::string text = log.text();
  EXPECT_NE(text.find("fs: GetEntryType /fifo -> not found\n"), std::string::npos) << text;
  size_t lines = 0;
  // Each search resumes one character after the last hit, or it would find the same line forever.
  // This local offset hides the fixture's at() inside the loop.
  for (size_t at = text.find("fs: GetEntryType /missing -> not found\n"); at != std::string::npos;
       at = text.find("fs: GetEntryType /missing -> not found\n", at + 1))
    lines++;
  EXPECT_EQ(lines, 39u);
  // The root is answered without asking the host: it holds even once its folder is gone.
  std::filesystem::remove_all(root());
  EXPECT_EQ(fs_host_entry_type(fs, "/", &type), 0u);
  EXPECT_EQ(type, 0u);
}

TEST_F(FsHostTest, OpenFileWantsARegularFile) {
  std::filesystem::create_directories(at("d"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  open_fs(false);
  FsHostFile* file = nullptr;
  LogCapture log;
  // Folder, fifo, missing name and root all get the same answer, so a caller cannot tell them
  // apart by the result code.
  for (const char* p : {"/d", "/fifo", "/missing", "/"}) EXPECT_EQ(fs_host_open_file(fs, p, 3, &file), fs_result_path_not_found) << p;
  EXPECT_NE(log.text().find("fs: OpenFile /missing -> not found\n"), std::string::npos) << log.text();
  FsHostDir* listing = nullptr;
  EXPECT_EQ(fs_host_open_directory(fs, "/missing", 3, &listing), fs_result_path_not_found);
  EXPECT_NE(log.text().find("fs: OpenDirectory /missing -> not found\n"), std::string::npos);
}

TEST_F(FsHostTest, ReadsWritesAndFailedWrites) {
  put("data", "0123456789");
  open_fs(false);
  FsHostFile* file = open_file("/data", 3);
  std::string buffer(20, 'x');
  u64 done = 99;
  EXPECT_EQ(fs_file_read(file, 4, reinterpret_cast<u8*>(buffer.data()), 20, &done), 0u);
  // Reading 20 bytes from offset 4 of a 10-byte file succeeds with 10 - 4 = 6 bytes; the shortfall
  // shows only in the count.
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(buffer.substr(0, 6), "456789");
  // An offset far past the end is still a successful read, of zero bytes.
  EXPECT_EQ(fs_file_read(file, 1ull << 62, reinterpret_cast<u8*>(buffer.data()), 4, &done), 0u);
  EXPECT_EQ(done, 0u);
  // Four bytes at offset 8 replace "89" and end at 12, two past the old size of 10.
  EXPECT_EQ(write(file, 8, "ABCD"), 0u);  // past the end grows the file
  EXPECT_EQ(fs_file_flush(file), 0u);
  EXPECT_EQ(host("data"), "01234567ABCD");
  LogCapture log;
  // The offset is 2^64 - 2, so adding the 4 bytes wraps round to 2. A bounds check on the plain
  // sum would let this through.
  EXPECT_EQ(write(file, ~0ull - 1, "wrap"), fs_result_write_failed);
  EXPECT_NE(log.text().find("fs: writing /data in " + root() + " failed"), std::string::npos) << log.text();
  fs_file_close(file);

  // Mode 1 opens for reading only, so both the write and the resize must fail and leave the host
  // file as it was.
  FsHostFile* reading = open_file("/data", 1);
  EXPECT_EQ(write(reading, 0, "no"), fs_result_write_failed);
  EXPECT_EQ(fs_file_set_size(reading, 1), fs_result_write_failed);
  EXPECT_EQ(host("data"), "01234567ABCD");
  fs_file_close(reading);
}

TEST_F(FsHostTest, SetSizeShrinksKeepingTheStartAndGrowsWithZeros) {
  // Both kinds share one fixture, so each pass empties the root and starts again from the same ten
  // bytes.
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "card");
    std::filesystem::remove_all(root());
    put("s.bin", "0123456789");
    open_fs(save);
    FsHostFile* file = open_file("/s.bin", 3);
    u64 size = 0;
    EXPECT_EQ(fs_file_set_size(file, 4), 0u);
    EXPECT_EQ(fs_file_get_size(file, &size), 0u);
    EXPECT_EQ(size, 4u);
    // The bytes "456789" cut off by the shrink to 4 must not come back: the growth adds 5000 - 4 =
    // 4996 zeros.
    EXPECT_EQ(fs_file_set_size(file, 5000), 0u);
    // For a save the new size reaches the host file only on publishing, so the close has to come
    // before host() looks.
    fs_file_close(file);
    EXPECT_EQ(host("s.bin"), "0123" + std::string(4996, '\0'));

    file = open_file("/s.bin", 3);
    // 5 GiB does not fit in 32 bits; a size cut to 32 bits would come back as 1 GiB.
    const u64 huge = 5ull << 30;
    EXPECT_EQ(fs_file_set_size(file, huge), 0u);
    EXPECT_EQ(fs_file_get_size(file, &size), 0u);
    EXPECT_EQ(size, huge);
    // 2^63 is one more than a signed 64-bit file offset can hold, so the call fails and the size
    // stays at 5 GiB.
    EXPECT_EQ(fs_file_set_size(file, 1ull << 63), fs_result_write_failed);
    fs_file_close(file);
    struct stat st;
    ASSERT_EQ(stat(at("s.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<u64>(st.st_size), huge);
    // st_blocks counts units of 512 bytes, so this allows less than 1 MiB of real storage.
    EXPECT_LT(static_cast<u64>(st.st_blocks) * 512, 1u << 20) << "a sparse file, not 5 GiB of zeros";
    fs_host_fs_release(fs);
    // The null keeps TearDown from releasing the same object again if a later pass stops early.
    fs = nullptr;
  }
}

TEST_F(FsHostTest, ListingsPageRecordsByTheBufferAndFilter) {
  put("dir/one", "1");
  put("dir/two", "22");
  put("dir/three", "333");
  std::filesystem::create_directories(at("dir/sub"));
  // Paths with a colon are refused, so the game could never open these two names; the listing must
  // leave them out as well.
  put("dir/.abl-save:1-2", "a private copy");
  put("dir/odd:name", "unreachable");
  open_fs(false);
  FsHostDir* files = nullptr;
  ASSERT_EQ(fs_host_open_directory(fs, "/dir", 2, &files), 0u);
  // The host gives no fixed order for folder entries, so the records are gathered by name before
  // comparing.
  std::map<std::string, u64> seen;
  FsDirectoryEntry entry;
  for (int call = 0; call < 3; call++) {
    // A 1000-byte buffer holds one record.
    ASSERT_EQ(fs_dir_read(files, &entry, 1000 / sizeof entry), 1u) << call;
    EXPECT_EQ(entry.type, 1u);
    seen[entry.name] = entry.size;
    if (call == 1) {  // counted afresh, the listing goes on where it was
      EXPECT_EQ(fs_dir_count(files), 3u);
    }
  }
  // Asked twice, because a finished listing must stay finished and not start over.
  EXPECT_EQ(fs_dir_read(files, &entry, 1), 0u);
  EXPECT_EQ(fs_dir_read(files, &entry, 1), 0u);
  EXPECT_EQ(seen, (std::map<std::string, u64>{{"one", 1}, {"two", 2}, {"three", 3}}));
  fs_dir_close(files);

  FsHostDir* all = nullptr;
  ASSERT_EQ(fs_host_open_directory(fs, "/dir", 0, &all), 0u);  // 0 means both kinds
  EXPECT_EQ(fs_dir_count(all), 4u);
  FsDirectoryEntry entries[8];
  // The 0x55 fill exposes any byte that the read leaves unwritten; in a zeroed array such a byte
  // would pass unnoticed.
  std::memset(entries, 0x55, sizeof entries);
  ASSERT_EQ(fs_dir_read(all, entries, 8), 4u);
  bool folder_seen = false;
  for (const FsDirectoryEntry& e : entries) {
    // Only the first four records were filled. The rest still hold 0x55 without a terminator, so
    // strlen must not reach them.
    if (&e - entries == 4) break;
    // The whole record is written: a zero-terminated name, zeros after it.
    const u8* raw = reinterpret_cast<const u8*>(&e);
    const size_t length = std::strlen(e.name);
    for (size_t i = length; i < 772; i++) ASSERT_EQ(raw[i], 0u) << e.name << " byte " << i;
    // The three bytes OR to zero only if each one is zero.
    EXPECT_EQ(raw[773] | raw[774] | raw[775], 0);
    if (std::string(e.name) == "sub") {
      folder_seen = true;
      EXPECT_EQ(e.type, 0u);
      EXPECT_EQ(e.size, 0u);
    }
  }
  EXPECT_TRUE(folder_seen);
  fs_dir_close(all);

  FsHostDir* folders = nullptr;
  // Mode 1 selects folders only, as mode 2 above selected files only.
  ASSERT_EQ(fs_host_open_directory(fs, "/dir", 1, &folders), 0u);
  ASSERT_EQ(fs_dir_read(folders, entries, 8), 1u);
  EXPECT_STREQ(entries[0].name, "sub");
  fs_dir_close(folders);
}

TEST_F(FsHostTest, AListingOutlivesItsFileSystemObject) {
  put("x", "1");
  open_fs(false);
  FsHostDir* listing = nullptr;
  ASSERT_EQ(fs_host_open_directory(fs, "/", 3, &listing), 0u);
  FsHostFile* file = open_file("/x", 1);
  // The listing and the file are still open here, so both must keep working without the object
  // they came from.
  fs_host_fs_release(fs);
  fs = nullptr;
  FsDirectoryEntry entry;
  EXPECT_EQ(fs_dir_read(listing, &entry, 1), 1u);
  u64 size = 0;
  fs_file_get_size(file, &size);
  EXPECT_EQ(size, 1u);
  fs_dir_close(listing);
  fs_file_close(file);
}

// Guest threads share one IFile and read it at their own offsets.
TEST_F(FsHostTest, TwoThreadsReadingOneFileGetTheirOwnBytes) {
  std::string content(1 << 20, '\0');
  // i * 7 repeats every 256 bytes, which alone would make all 4096-byte blocks equal. Adding the
  // block number makes each of the 256 blocks differ, so a read from the wrong offset is noticed.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 + (i >> 12));
  put("big", content);
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "card");
    open_fs(save);
    // The save pass needs mode 3 because it also writes; the card pass only reads.
    FsHostFile* file = open_file("/big", save ? 3 : 1);
    std::atomic<int> wrong{0};
    auto reader = [&](u64 start) {
      std::string buffer(4096, '\0');
      // Starting at 0 and 4096 with steps of 8192, one thread takes the even blocks and the other
      // the odd ones. A file position shared between them would mix the two up.
      for (u64 at = start; at + 4096 <= content.size(); at += 8192) {
        u64 done = 0;
        fs_file_read(file, at, reinterpret_cast<u8*>(buffer.data()), 4096, &done);
        if (done != 4096 || buffer != content.substr(at, 4096)) wrong++;
      }
    };
    std::thread a(reader, 0), b(reader, 4096);
    // A save file's first write makes its private copy while the others read.
    if (save) {
      // The write lands just past the original content, so the bytes the readers compare never
      // change, whichever version of the file they hit.
      EXPECT_EQ(write(file, content.size(), "tail"), 0u);
    }
    // Both readers must be done before the file they use is closed.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    fs_file_close(file);
    fs_host_fs_release(fs);
    fs = nullptr;
  }
}

}  // namespace
