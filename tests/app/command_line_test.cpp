/*
 * Checks how command line arguments reach the global settings, the log level and the window's
 * key/value callback. Each test goes through apply(), which builds an argv, runs the parser and
 * leaves the reported pairs in window_pairs. Settings and log level outlive a call, so the table
 * test resets them before each case.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "host/log.h"

namespace {

std::vector<std::pair<std::string, std::string>> window_pairs;
void record_window_pair(const char* key, const char* value) { window_pairs.emplace_back(key, value); }

void apply(std::vector<std::string> args) {
  // The name goes in before the pointers below are taken, since inserting can move the strings;
  // args stays alive until the parser returns.
  args.insert(args.begin(), "game");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  window_pairs.clear();
  runtime_apply_command_line(static_cast<int>(argv.size()), argv.data(), record_window_pair);
}

TEST(CommandLine, AppliesDockedFpsLimitAudioSlowdownAndVerbose) {
  struct Case {
    std::vector<std::string> args;
    i32 docked, fps_limit, audio_slowdown, log;
  };
  const Case cases[] = {
      {{"--docked=1", "--fps_limit=45"}, 1, 60, 1, 1},
      {{"--docked=2"}, 1, 1, 1, 1},   // docked is 0 or 1, as in the settings file
      {{"--docked=-3"}, 0, 1, 1, 1},
      {{"--fps_limit=30"}, 0, 30, 1, 1},
      {{"--fps_limit=-5"}, 0, 60, 1, 1},
      {{"--fps_limit=0"}, 0, 0, 1, 1},
      {{"--fps_limit=144"}, 0, 144, 1, 1},
      {{"--fps_limit"}, 0, 1, 1, 1},  // no "=": ignored
      {{"--audio_slowdown=0"}, 0, 1, 0, 1},
      {{"--audio_slowdown=9"}, 0, 1, 1, 1},  // any other number turns it on
      {{"-v", "-v"}, 0, 1, 1, 2},
      {{"-verbose", "v", "docked=1"}, 0, 1, 1, 1},  // not the exact forms
      {{"--shader-helper=1"}, 0, 1, 1, 1},           // not argv[1] exactly: an ignored key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    settings.docked = 0;
    // No case that sets a limit expects 1, so a 1 afterwards shows that the argument left the
    // limit alone.
    settings.fps_limit = 1;
    settings.audio_slowdown = 1;
    log_set_level(1);
    apply(c.args);
    EXPECT_EQ(settings.docked, c.docked);
    EXPECT_EQ(settings.fps_limit, c.fps_limit);
    EXPECT_EQ(settings.audio_slowdown, c.audio_slowdown);
    EXPECT_EQ(log_level(), c.log);
  }
}

TEST(CommandLine, HandsEveryPairToTheWindowCutAtTheFirstEquals) {
  apply({"--fullscreen=0", "--script=a=b", "--docked=1", "plain"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"fullscreen", "0"}, {"script", "a=b"}, {"docked", "1"}};
  EXPECT_EQ(window_pairs, expected);
}

TEST(CommandLine, KeepsAt255CharactersOfAPair) {
  apply({"--" + std::string(300, 'k') + "=1"});  // the "=" lies past what is kept
  EXPECT_TRUE(window_pairs.empty());
  apply({"--key=" + std::string(300, 'v')});
  ASSERT_EQ(window_pairs.size(), 1u);
  // The limit counts the key and the "=" but not the dashes: "key=" takes 4 of the 255, which
  // leaves 251 of the 300 characters.
  EXPECT_EQ(window_pairs[0].second.size(), 255u - 4u);
}

}  // namespace
