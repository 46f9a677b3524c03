/*
 * Checks directory listing, file queries, reads at an offset and battery status against real files
 * built in scratch folders. Listings go through one helper that opens, drains and closes the list
 * and returns a map, so the order the system gives entries in does not matter. The battery test
 * builds a small tree of supply folders for each case and points the reader at it, so the result
 * does not depend on the machine's own hardware. Outputs that a call must fill start from values
 * it would not give.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "support/host_test_dir.h"

namespace {

// name -> (is_directory, size) of every entry the listing gives.
std::map<std::string, std::pair<i32, u64>> list_folder(const std::string& path, i32* open_result) {
  std::map<std::string, std::pair<i32, u64>> entries;
  HostDirList list;
  *open_result = host_dir_open(&list, path.c_str());
  // A list that failed to open is neither read nor closed. The caller needs open_result, because
  // an empty map can also mean an empty folder.
  if (*open_result != 0) return entries;
  while (host_dir_next(&list)) entries[list.name] = {list.is_directory, list.size};
  host_dir_close(&list);
  return entries;
}

TEST(HostDir, FolderWithOnlyDotEntriesListsNothing) {
  HostTestDir dir;
  HostDirList list;
  ASSERT_EQ(host_dir_open(&list, dir.path.c_str()), 0);
  EXPECT_EQ(host_dir_next(&list), 0);
  // The end is stable: asking again after it still gives 0.
  EXPECT_EQ(host_dir_next(&list), 0);
  host_dir_close(&list);
}

TEST(HostDir, ListsNamesKindsAndSizes) {
  HostTestDir dir;
  host_test_write_file(dir / "ten.bin", "0123456789");
  host_test_write_file(dir / "empty", "");
  ASSERT_EQ(host_mkdir((dir / "sub").c_str()), 0);
  host_test_write_file(dir / "sub/hidden", "x");
  // The link points to a folder and is expected as {1, 0}, so the kind is that of the link's
  // target. The file inside "sub" must not appear, as the listing does not descend.
  ASSERT_EQ(symlink("sub", (dir / "link").c_str()), 0);
  i32 opened = -2;
  const auto entries = list_folder(dir.path, &opened);
  EXPECT_EQ(opened, 0);
  const std::map<std::string, std::pair<i32, u64>> expected = {
      {"ten.bin", {0, 10}}, {"empty", {0, 0}}, {"sub", {1, 0}}, {"link", {1, 0}}};
  EXPECT_EQ(entries, expected);
  // Without the trailing separator it is the same folder.
  EXPECT_EQ(list_folder(dir.path.substr(0, dir.path.size() - 1), &opened), expected);
}

TEST(HostDir, RefusesWhatCannotBeListed) {
  HostTestDir dir;
  host_test_write_file(dir / "file", "x");
  // A path cut to 1100 bytes would name the scratch folder itself.
  std::string too_long = dir.path;
  too_long.resize(1200, '/');
  // Repeated slashes count as one, so the padded path still names the scratch folder. Just this
  // last part makes it a path that must fail, and a silent cut would drop it.
  too_long += "missing";
  for (const std::string& path : {dir / "missing", dir / "file", too_long}) {
    SCOPED_TRACE(path.substr(0, 80));
    i32 opened = 0;
    list_folder(path, &opened);
    EXPECT_EQ(opened, -1);
  }
}

TEST(HostFiles, MkdirAndKinds) {
  HostTestDir dir;
  const std::string sub = dir / "made";
  EXPECT_EQ(host_mkdir(sub.c_str()), 0);
  EXPECT_EQ(host_mkdir(sub.c_str()), -1);  // already there
  EXPECT_EQ(host_mkdir((dir / "no/such/parent").c_str()), -1);
  host_test_write_file(dir / "f", "abc");
  EXPECT_EQ(host_is_directory(sub.c_str()), 1);
  EXPECT_EQ(host_is_directory((dir / "f").c_str()), 0);
  // A missing path and a plain file both give 0 here, and below a missing file has size 0 like an
  // empty one.
  EXPECT_EQ(host_is_directory((dir / "none").c_str()), 0);
  EXPECT_EQ(host_file_size((dir / "f").c_str()), 3u);
  EXPECT_EQ(host_file_size((dir / "none").c_str()), 0u);
}

TEST(HostFiles, ReadAtLeavesTheStreamPositionAlone) {
  HostTestDir dir;
  host_test_write_file(dir / "digits", "0123456789");
  FILE* f = fopen((dir / "digits").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[3] = "";
  // Moves the stream to position 2. The reads at an offset below must leave it there, which ftell
  // and the next fread both confirm.
  ASSERT_EQ(fread(head, 1, 2, f), 2u);
  struct Case {
    u64 offset;
    u64 length;
    i64 result;
    const char* bytes;
  };
  // The file has ten bytes, so offset 8 with length 5 gives the two that remain, "89". At or past
  // the end the result is 0, not an error. Offset 1 << 63 does not fit a signed file offset and
  // gives -1.
  const Case cases[] = {
      {5, 3, 3, "567"}, {0, 10, 10, "0123456789"}, {8, 5, 2, "89"}, {10, 4, 0, ""}, {1ull << 40, 4, 0, ""},
      {1ull << 63, 4, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Zero-filled and longer than the longest read of 10 bytes, so the result is terminated and
    // compares as a string.
    char buffer[16] = "";
    EXPECT_EQ(host_file_read_at(f, buffer, c.length, c.offset), c.result);
    EXPECT_EQ(std::string(buffer), c.bytes);
  }
  EXPECT_EQ(ftell(f), 2);
  ASSERT_EQ(fread(head, 1, 2, f), 2u);
  EXPECT_EQ(std::string(head, 2), "23");
  fclose(f);
}

TEST(HostBattery, ReportsOnlyTheSystemBattery) {
  // One folder of the supply tree: a "type" file and one more attribute file.
  struct Supply {
    const char* name;
    const char* type;
    const char* file;  // one more attribute
    const char* value;
  };
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    i32 percent;
    i32 on_ac;
  };
  const Case cases[] = {
      {"desktop", {}, 100, 1},
      {"laptop on battery", {{"BAT0", "Battery", "capacity", "57"}, {"AC", "Mains", "online", "0"}}, 57, 0},
      {"laptop plugged in", {{"BAT0", "Battery", "capacity", "80"}, {"AC", "Mains", "online", "1"}}, 80, 1},
      {"only a pad's battery", {{"hid-pad", "Battery", "scope", "Device"}}, 100, 1},
      {"empty battery slot", {{"BAT1", "Battery", "present", "0"}}, 100, 1},
      {"capacity out of range", {{"BAT0", "Battery", "capacity", "150"}}, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so supplies of an earlier case cannot leak into this one.
    HostTestDir dir;
    for (const Supply& s : c.supplies) {
      ASSERT_EQ(host_mkdir((dir / s.name).c_str()), 0);
      host_test_write_file(dir / s.name + "/type", std::string(s.type) + "\n");
      host_test_write_file(dir / s.name + "/" + s.file, std::string(s.value) + "\n");
      // Batteries that are skipped still report a charge.
      if (std::string(s.file) != "capacity" && std::string(s.type) == "Battery")
        host_test_write_file(dir / s.name + "/capacity", "33\n");
    }
    // -1 is no expected answer, so both outputs have to be written.
    i32 percent = -1, on_ac = -1;
    host_battery_status_at(dir.path.c_str(), &percent, &on_ac);
    EXPECT_EQ(percent, c.percent);
    EXPECT_EQ(on_ac, c.on_ac);
  }
  i32 percent = -1, on_ac = -1;
  // A missing supply folder counts like one without a battery: full charge, on mains.
  host_battery_status_at("/nonexistent", &percent, &on_ac);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(on_ac, 1);
}

}  // namespace
