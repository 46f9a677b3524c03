// Crash records and the skip list read back from them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shaders/compiler_status.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace {

// Checks how crash records are written to a folder, and how a skip list of program keys is built
// from their file names. Each test runs inside its own directory because the code under test uses
// the relative path shader_cache. The mode flags and the skip list are process-wide, so SetUp
// empties the list, and TearDown clears both and then leaves the directory before the dir member
// is destroyed. A test sets the mode first, since it picks the prefix used for writing and
// loading.
class CrashRecords : public ::testing::Test {
 protected:
  HostTestDir dir;
  // Read while the fixture is constructed, so it holds the directory from before SetUp moves away.
  std::string old_cwd = std::filesystem::current_path();

  void SetUp() override {
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    shaders_crash_list_reset();
  }
  void TearDown() override {
    shaders_compiler_status.helper_active = 0;
    shaders_compiler_status.driver_exclusive = 0;
    shaders_crash_list_reset();
    ASSERT_EQ(chdir(old_cwd.c_str()), 0);
  }
  static void plant(const std::string& name) {
    // An existing directory is not an error here, so a test can plant many files in a row.
    std::filesystem::create_directory("shader_cache");
    FILE* f = fopen(("shader_cache/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
};

TEST_F(CrashRecords, PrefixFollowsTheCompileMode) {
  struct Case {
    i32 helper_active, driver_exclusive;
    // The helper flag wins: with both flags set the prefix is crashp_, not crashx_.
    const char* prefix;
  } cases[] = {{0, 0, "crash_"}, {0, 1, "crashx_"}, {1, 0, "crashp_"}, {1, 1, "crashp_"}};
  for (const Case& c : cases) {
    shaders_compiler_status.helper_active = c.helper_active;
    shaders_compiler_status.driver_exclusive = c.driver_exclusive;
    EXPECT_STREQ(shaders_crash_prefix(), c.prefix) << c.helper_active << c.driver_exclusive;
  }
}

TEST_F(CrashRecords, RecordHoldsTheSourcesUnderTheModesPrefix) {
  shaders_write_crash_record(0xab, "vertex text", "fragment text");
  EXPECT_EQ(host_test_read_file("shader_cache/crash_00000000000000ab.txt"),
            "// this program crashed the video driver. delete this file to try it again\n"
            "vertex text\n// ----\nfragment text");
  shaders_compiler_status.driver_exclusive = 1;
  // A null second text drops the separator line too. The key has its top bit set, so it must be
  // printed as an unsigned 64-bit value.
  shaders_write_crash_record(0xfedcba9876543210ull, "separable", nullptr);
  EXPECT_EQ(host_test_read_file("shader_cache/crashx_fedcba9876543210.txt"),
            "// this program crashed the video driver. delete this file to try it again\nseparable");
}

TEST_F(CrashRecords, RecordIsSkippedWhenTheFolderCannotBeWritten) {
  // A file where the folder should be.
  FILE* f = fopen("shader_cache", "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  shaders_write_crash_record(0xab, "v", "f");
  EXPECT_TRUE(std::filesystem::is_regular_file("shader_cache"));
}

TEST_F(CrashRecords, SkipListKeepsSixtyFourGoodKeysOfTheCurrentPrefix) {
  // Gives 65 distinct keys, 0x1001 to 0x41041, one more than the list holds. All are above 0xcd,
  // 0xef and 0x12, so the checks for those keys below cannot hit a good one.
  for (int i = 1; i <= 65; i++) {
    char name[64];
    snprintf(name, sizeof(name), "crash_%016x.txt", i * 0x1001);
    plant(name);
  }
  // Names that hold no key, or a zero one, or belong to another mode.
  for (const char* bad : {"crash_zz.txt", "crash_0000000000000000.txt", "crash_-12.txt", "crash_ 12.txt",
                          "crash_0x12.txt", "crash_1234567890abcdef0.txt", "crash_.txt", "crashx_00000000000000cd.txt",
                          "crashp_00000000000000ef.txt"})
    plant(bad);
  LogCapture log;
  shaders_crash_list_load();
  EXPECT_EQ(shaders_crash_list_count(), 64);
  EXPECT_EQ(log.text(),
            "shaders: 64 shader(s) crashed the video driver before and will be skipped (shader_cache/crash_*.txt)\n");
  EXPECT_EQ(shaders_crash_list_has(0xcd), 0);
  EXPECT_EQ(shaders_crash_list_has(0xef), 0);
  // A lenient hex parse such as strtoull would read both " 12" and "0x12" as this key.
  EXPECT_EQ(shaders_crash_list_has(0x12), 0);
  EXPECT_EQ(shaders_crash_list_has(0), 0);
  int listed = 0;
  // Sums the hits instead of naming the key that was left out, so the test does not depend on the
  // order in which the folder is read.
  for (int i = 1; i <= 65; i++) listed += shaders_crash_list_has(static_cast<u64>(i) * 0x1001);
  EXPECT_EQ(listed, 64);

  // Loaded once: a record made later counts in the next run only.
  plant("crash_0000000000000abc.txt");
  shaders_crash_list_load();
  EXPECT_EQ(shaders_crash_list_has(0xabc), 0);
}

TEST_F(CrashRecords, DriverExclusiveModeReadsOnlyItsOwnRecords) {
  plant("crash_00000000000000ab.txt");
  plant("crashx_00000000000000cd.txt");
  shaders_compiler_status.driver_exclusive = 1;
  // The prefix crash_ does not match crashx_ names, because the underscore is part of the
  // comparison.
  shaders_crash_list_load();
  EXPECT_EQ(shaders_crash_list_count(), 1);
  EXPECT_EQ(shaders_crash_list_has(0xcd), 1);
  EXPECT_EQ(shaders_crash_list_has(0xab), 0);
}

TEST_F(CrashRecords, NoFolderMeansAnEmptyListAndNoLine) {
  LogCapture log;
  shaders_crash_list_load();
  EXPECT_EQ(shaders_crash_list_count(), 0);
  EXPECT_EQ(log.text(), "");
}

}  // namespace
