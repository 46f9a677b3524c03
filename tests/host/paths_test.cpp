/*
 * Checks how a program path is split into a name and a folder, and how the data folder follows
 * from a setting or, without one, from that split. The results are read from exe_name, exe_dir and
 * data_dir, which a later call overwrites, so the checks come right after the call they judge. The
 * data folder test therefore splits a known path before it tries its settings.
 */
#include "host/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RuntimeExeName, SplitsArgv0IntoNameAndFolder) {
  struct Case {
    const char* argv0;
    const char* name;
    const char* dir;
  };
  const Case cases[] = {
      {"/opt/games/game", "game", "/opt/games/"},
      {"/opt/games/game.EXE", "game", "/opt/games/"},
      {"/opt/games/game.exe", "game", "/opt/games/"},
      {"/opt/games/game.Exe", "game.Exe", "/opt/games/"},  // only the two exact suffixes go
      {"game.exe.bak", "game.exe.bak", ""},
      {"a\\b/c.exe", "c", "a\\b/"},
      {"a/b\\c.exe", "c", "a/b\\"},  // whichever separator is further right
      {"game", "game", ""},           // a bare name: files land in the current folder
      {"", "", ""},
      {nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0 ? c.argv0 : "(null)");
    runtime_exe_name(c.argv0);
    EXPECT_STREQ(exe_name, c.name);
    EXPECT_STREQ(exe_dir, c.dir);
  }
}

TEST(RuntimeExeName, KeepsAtMost255CharactersOfTheName) {
  const std::string long_name(400, 'x');
  runtime_exe_name(("/d/" + long_name).c_str());
  EXPECT_EQ(std::string(exe_name), std::string(255, 'x'));
  EXPECT_STREQ(exe_dir, "/d/");
}

TEST(DataDir, EndsInASeparator) {
  struct Case {
    const char* setting;
    const char* expected;
  };
  // Sets the fallback: an empty or null setting yields exe_dir, then exe_name, then "_data/".
  runtime_exe_name("/opt/games/game");
  const Case cases[] = {
      {"/data", "/data/"},
      {"/data/", "/data/"},
      {"D:/data\\", "D:/data\\"},
      {"", "/opt/games/game_data/"},
      {nullptr, "/opt/games/game_data/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(null)");
    runtime_set_data_dir(c.setting);
    EXPECT_STREQ(data_dir, c.expected);
  }
}

}  // namespace
