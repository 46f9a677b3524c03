// The hints list and its file: dedup on entry, the file read as it is, and
// writes that happen only when something new arrived, through a whole file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/recompiled_code.h"
#include "support/host_test_dir.h"

namespace {

class Hints : public testing::Test {
 protected:
  void TearDown() override { hints_free(&list); }
  std::string path() const { return dir / "game.hints"; }
  std::string file() const { return host_test_read_file(path()); }

  HostTestDir dir;
  HintsList list{};
};

TEST_F(Hints, AnAddressEnteredTwiceIsWrittenOnce) {
  EXPECT_EQ(hints_add(&list, 0x8000010), 1);
  EXPECT_EQ(hints_add(&list, 0x8000010), 0);
  EXPECT_EQ(hints_add(&list, 0xABCDEF0123), 1);
  ASSERT_EQ(hints_write_file(&list, path().c_str()), 0);
  EXPECT_EQ(file(), "8000010\nabcdef0123\n");
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));

  // Nothing new: no rewrite, whatever the file holds now.
  host_test_write_file(path(), "edited\n");
  EXPECT_EQ(hints_add(&list, 0x8000010), 0);
  ASSERT_EQ(hints_write_file(&list, path().c_str()), 0);
  EXPECT_EQ(file(), "edited\n");
}

TEST_F(Hints, DedupReachesPastTheRecentEntries) {
  for (u64 a = 1; a <= 300; a++) ASSERT_EQ(hints_add(&list, a * 4), 1);  // grows past 256
  EXPECT_EQ(hints_add(&list, 4), 0);        // far older than the last 64
  EXPECT_EQ(hints_add(&list, 300 * 4), 0);  // the newest
  EXPECT_EQ(hints_add(&list, 200 * 4), 0);
  EXPECT_EQ(list.count, 300);
}

TEST_F(Hints, TheFileIsReadAsItIsAndWrittenBackWhenSomethingNewArrives) {
  // Prefix and case differ, zero and unparsable lines are skipped, the
  // duplicate stays.
  host_test_write_file(path(), "0x1A2B\n1a2b\n0\nzz\n\n7f\n");
  ASSERT_EQ(hints_read_file(&list, path().c_str()), 0);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.entries[0], 0x1a2bu);
  EXPECT_EQ(list.entries[1], 0x1a2bu);
  EXPECT_EQ(list.entries[2], 0x7fu);
  EXPECT_EQ(list.dirty, 0);

  EXPECT_EQ(hints_add(&list, 0x7f), 0);  // already in the file: no change
  ASSERT_EQ(hints_write_file(&list, path().c_str()), 0);
  EXPECT_EQ(file(), "0x1A2B\n1a2b\n0\nzz\n\n7f\n");

  EXPECT_EQ(hints_add(&list, 0x99), 1);
  ASSERT_EQ(hints_write_file(&list, path().c_str()), 0);
  EXPECT_EQ(file(), "1a2b\n1a2b\n7f\n99\n");
}

TEST_F(Hints, AMissingFileLeavesTheListEmpty) {
  EXPECT_EQ(hints_read_file(&list, path().c_str()), -1);
  EXPECT_EQ(list.count, 0);
}

TEST_F(Hints, AFailedWriteKeepsTheOldFileAndTriesAgainLater) {
  const std::string folder = dir / "gone/";
  const std::string hints = folder + "game.hints";
  EXPECT_EQ(hints_add(&list, 0x10), 1);
  EXPECT_EQ(hints_write_file(&list, hints.c_str()), -1);
  EXPECT_EQ(list.dirty, 1);
  std::filesystem::create_directory(folder);
  ASSERT_EQ(hints_write_file(&list, hints.c_str()), 0);
  EXPECT_EQ(host_test_read_file(hints), "10\n");
  EXPECT_EQ(list.dirty, 0);
}

// The runtime's own list behind the services: read at start-up, fed by
// interpreter_entry, saved only when it changed.
TEST_F(Hints, TheRuntimeListRoundTripsThroughItsFile) {
  host_test_write_file(path(), "8000100\n");
  runtime_hints_init(path().c_str());
  runtime_read_hints();
  runtime_write_hints();
  EXPECT_EQ(file(), "8000100\n");
  runtime_interpreter_entry(0x8000100);  // read at start: nothing new
  runtime_write_hints();
  host_test_write_file(path(), "untouched\n");
  runtime_write_hints();
  EXPECT_EQ(file(), "untouched\n");
  runtime_interpreter_entry(0x8000200);
  runtime_interpreter_entry(0x8000200);
  runtime_write_hints();
  EXPECT_EQ(file(), "8000100\n8000200\n");
}

}  // namespace
