#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>

#include "e2e/run_binary.h"

namespace {

// The runtime copied under another name into a folder with no code module.
TEST(Startup, WithoutACodeModuleLogsTheBannerWritesTheSettingsAndStops) {
  const std::string dir = e2e::make_dir("nomodule");
  const std::string game = e2e::install_runtime(dir, "game");
  const e2e::Run run = e2e::run(game, {"--fps_limit=45", "--docked=1"}, dir, 20);
  EXPECT_TRUE(run.exited_with(1)) << run.describe();

  const std::string log = e2e::read_file(dir + "game.log");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\[   0\.00\] Ambrelune - game \(runtime v190 test, built [A-Z][a-z]{2} [ 0-9]\d \d{4}\)\n)")))
      << log;
  EXPECT_NE(log.find("FATAL: Could not load the game's recompiled code.\n"), std::string::npos) << log;
  EXPECT_NE(run.stderr_text.find("FATAL: Could not load the game's recompiled code."), std::string::npos);

  // Written with every section, through a temporary file that is gone now;
  // the command line's values are not written back.
  const std::string ini = e2e::read_file(dir + "game.ini");
  for (const char* section : {"[Display]", "[Controls]", "[Graphics]", "[Performance]", "[Frame generation]",
                              "[Audio]", "[Recording]", "[Debug]"})
    EXPECT_NE(ini.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  EXPECT_EQ(ini.find("[Other]"), std::string::npos);
  EXPECT_NE(ini.find("\nfps_limit=1\n"), std::string::npos);
  EXPECT_NE(ini.find("\ndocked=0\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "game.ini.tmp"));
}

TEST(Startup, ShaderHelperModeRunsNoStartUp) {
  const std::string dir = e2e::make_dir("helper");
  const std::string game = e2e::install_runtime(dir, "game");
  // Its input is closed at once: the handshake, then the end of the conversation.
  const e2e::Run run = e2e::run("/bin/sh", {"-c", "exec ./game --shader-helper > handshake.bin"}, dir, 20);
  EXPECT_TRUE(run.exited_with(0)) << run.describe();
  const std::string handshake = e2e::read_file(dir + "handshake.bin");
  ASSERT_GE(handshake.size(), 12u);
  EXPECT_EQ(handshake.substr(0, 4), "ABLH");
  uint32_t length = 0;
  std::memcpy(&length, handshake.data() + 8, 4);
  EXPECT_EQ(handshake.size(), 12u + length);
  EXPECT_NE(handshake.find("|llvmpipe"), std::string::npos) << handshake.substr(12);
  EXPECT_FALSE(std::filesystem::exists(dir + "game.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir + "game.log"));
}

}  // namespace
