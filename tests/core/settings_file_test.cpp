// Writing the settings file, the 128-pair store and the live reload.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/settings.h"
#include "settings_test_support.h"

namespace {

// The committed reference: the file as written with every default.
std::string golden_defaults() {
  std::string here = __FILE__;
  return host_test_read_file(here.substr(0, here.rfind('/') + 1) + "settings_golden.ini");
}

TEST_F(SettingsTest, AMissingFileIsWrittenWithEveryDefault) {
  settings_init(path.c_str());
  const std::string golden = golden_defaults();
  ASSERT_NE(golden, "<missing>");
  EXPECT_EQ(read_file(), golden);
  EXPECT_EQ(host_test_read_file(path + ".tmp"), "<missing>");
  EXPECT_EQ(golden.find("[Other]"), std::string::npos);  // no unknown key stored
}

TEST_F(SettingsTest, RewriteRenamesOldKeysAndKeepsUnknownOnesUnderOther) {
  write_file(
      "; an old file\n"
      "modo_tv=1\n"
      "vsync=1\n"
      "loop_limit=100\n"
      "fps_limit=30\n"
      "controles=1\n");
  settings_init(path.c_str());

  // The golden file with docked and fps_limit changed, and [Other] at the end
  // in the order the keys were stored.
  std::string expected = golden_defaults();
  expected.replace(expected.find("\ndocked=0\n"), 10, "\ndocked=1\n");
  expected.replace(expected.find("\nfps_limit=1\n"), 13, "\nfps_limit=30\n");
  expected += "\n[Other]\nloop_limit=100\ntouch_controls=1\n";
  EXPECT_EQ(read_file(), expected);
}

TEST_F(SettingsTest, TheHeaderNamesTheGameOnceItsCodeIsLoaded) {
  settings_init(path.c_str());
  EXPECT_NE(read_file().find(";  game - Ambrelune settings\n"), std::string::npos);

  hooked_title = "Some Title";
  settings_write();
  EXPECT_NE(read_file().find(";  Some Title - Ambrelune settings\n"), std::string::npos);
}

TEST_F(SettingsTest, BeyondOneHundredTwentyEightPairsKeysAreAppliedButNotStored) {
  std::string text;
  for (int i = 0; i < 128; i++) text += "unknown_" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  text += "shadows=0\n";       // the 129th key
  text += "unknown_5=five\n";  // a stored key still changes
  write_file(text);
  settings_init(path.c_str());

  EXPECT_EQ(settings.shadows, 0);
  const std::string written = read_file();
  EXPECT_NE(written.find("\nshadows=1\n"), std::string::npos);  // the default, not the file's 0
  EXPECT_NE(written.find("\nunknown_127=127\n"), std::string::npos);
  EXPECT_NE(written.find("\nunknown_5=five\n"), std::string::npos);
  EXPECT_EQ(lookup("shadows"), "(none)");
}

TEST_F(SettingsTest, AFailedReplaceKeepsTheOldFileAndRemovesTheTemporaryOne) {
  // A folder where the file should be: the rename cannot replace it.
  ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
  settings_init(path.c_str());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(host_test_read_file(path + ".tmp"), "<missing>");
  rmdir(path.c_str());
}

TEST_F(SettingsTest, FileTimeIsWholeSecondsAndZeroWithoutAFile) {
  EXPECT_EQ(settings_file_time(path.c_str()), 0);
  write_file("x=1\n");
  set_mtime(1700000000);
  EXPECT_EQ(settings_file_time(path.c_str()), 1700000000);
}

TEST_F(SettingsTest, ReloadReadsAChangedFileOnceAndNotItsOwnWrite) {
  write_file("shadows=0\nunknown=1\n");
  settings_init(path.c_str());
  const i64 written_at = settings_file_time(path.c_str());
  ASSERT_NE(written_at, 0);

  {  // Unchanged time: nothing is read.
    LogCapture log;
    settings.shadows = 7;
    settings_reload();
    EXPECT_EQ(settings.shadows, 7);
    EXPECT_EQ(log.text(), "");
  }

  // The user saves the file in an editor (a later second).
  write_file("log=2\nfps_limit=45\n");
  set_mtime(written_at + 10);
  {
    LogCapture log;
    settings_reload();
    EXPECT_EQ(log.text(), "settings: " + path + " reloaded\n");
  }
  EXPECT_EQ(log_level(), 2);
  EXPECT_EQ(settings.fps_limit, 60);
  EXPECT_EQ(settings.shadows, 7);  // not in the file any more: the field keeps its value
  const std::string rewritten = read_file();
  EXPECT_NE(rewritten.find("; Log detail: 1 = normal, 2 = everything (slow)\nlog=2\n"),
            std::string::npos);
  EXPECT_NE(rewritten.find("\nshadows=1\n"), std::string::npos);  // the store was emptied
  EXPECT_EQ(rewritten.find("[Other]"), std::string::npos);

  {  // The rewrite changed the file's time; that is not a change to react to.
    LogCapture log;
    log_set_level(1);
    settings_reload();
    EXPECT_EQ(log_level(), 1);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(SettingsTest, MenuChangesAreWrittenOnTheNextTickWithoutReading) {
  settings_init(path.c_str());
  const i64 written_at = settings_file_time(path.c_str());

  // An edit lands in the same tick as the menu change: the menu wins.
  write_file("shadows=0\n");
  set_mtime(written_at + 10);
  settings_set_from_menu("fps_limit", "0");
  {
    LogCapture log;
    settings_reload();
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_EQ(settings.shadows, 1);  // nothing read
  EXPECT_EQ(settings.fps_limit, 1);  // the menu's caller applies, the store only keeps
  const std::string written = read_file();
  EXPECT_NE(written.find("\nfps_limit=0\n"), std::string::npos);
  EXPECT_NE(written.find("\nshadows=1\n"), std::string::npos);

  // The flag is consumed and the write remembered: the next tick does nothing.
  settings.shadows = 5;
  settings_reload();
  EXPECT_EQ(settings.shadows, 5);
}

TEST_F(SettingsTest, AFileRemovedLaterIsNeitherReadNorWritten) {
  settings_init(path.c_str());
  const i64 written_at = settings_file_time(path.c_str());
  ASSERT_EQ(unlink(path.c_str()), 0);
  settings_reload();
  EXPECT_EQ(read_file(), "<missing>");

  // It comes back: read at the next tick.
  write_file("docked=1\n");
  set_mtime(written_at + 10);
  settings_reload();
  EXPECT_EQ(settings.docked, 1);
  EXPECT_NE(read_file().find("\ndocked=1\n"), std::string::npos);
}

TEST_F(SettingsTest, NothingIsWrittenWithoutAPath) {
  settings_init("");
  settings_reload();
  settings_write();
  EXPECT_EQ(read_file(), "<missing>");
  EXPECT_EQ(host_test_read_file(".tmp"), "<missing>");
}

}  // namespace
