// The runner itself: every way a run ends is reported as what it was, so a
// crash can never pass for the runner's own kill at the time limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "e2e/run_binary.h"

namespace {

TEST(RunBinary, EachEndingIsReportedAsWhatItWas) {
  struct Case {
    const char* name;
    // Passed to /bin/sh -c, where $$ is the shell's own pid, so a kill hits the very process the
    // runner started.
    const char* script;
    int seconds;
    e2e::End end;
    // Stays at Run's default of -1 unless the program exited, just as signal stays 0 unless it
    // crashed; each row therefore also checks that the field that doesn't apply was left alone.
    int exit_code;
    int signal;
  };
  const Case cases[] = {
      {"exit", "exit 3", 20, e2e::End::exited, 3, 0},
      {"segfault", "kill -SEGV $$", 20, e2e::End::crashed, -1, SIGSEGV},
      {"abort", "kill -ABRT $$", 20, e2e::End::crashed, -1, SIGABRT},
      // Killed by someone else, the same signal the runner uses is a crash.
      {"killed by another", "kill -KILL $$", 20, e2e::End::crashed, -1, SIGKILL},
      {"still running", "exec sleep 30", 1, e2e::End::time_limit, -1, 0},
  };
  const std::string dir = e2e::make_dir("runner");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const e2e::Run run = e2e::run("/bin/sh", {"-c", c.script}, dir, c.seconds);
    EXPECT_EQ(run.end, c.end) << run.describe();
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.signal, c.signal);
    // Ten seconds is under both the 20 s limits and the 30 s sleep, so a run that waits either out
    // fails even if its ending is right.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(RunBinary, APlayerStoppingItIsTheTimeLimitUnlessItEndedFirst) {
  const std::string dir = e2e::make_dir("runner-player");
  // The empty callback returns at once, so the kill comes long before the sleep or the 60 s limit
  // is over.
  const e2e::Run stopped = e2e::run("/bin/sh", {"-c", "exec sleep 30"}, dir, 60, {}, [] {});
  EXPECT_EQ(stopped.end, e2e::End::time_limit) << stopped.describe();
  // The 500 ms let the shell end before the callback returns; a shell still running then would be
  // killed and give time_limit.
  const e2e::Run ended = e2e::run("/bin/sh", {"-c", "exit 4"}, dir, 60, {},
                                  [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  EXPECT_TRUE(ended.exited_with(4)) << ended.describe();
  const e2e::Run crashed = e2e::run("/bin/sh", {"-c", "kill -SEGV $$"}, dir, 60, {},
                                    [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
  EXPECT_EQ(crashed.end, e2e::End::crashed) << crashed.describe();
}

TEST(RunBinary, AProgramThatCannotBeSpawnedIsNotStarted) {
  const std::string dir = e2e::make_dir("runner-absent");
  const e2e::Run run = e2e::run(dir + "absent", {}, dir, 5);
  EXPECT_EQ(run.end, e2e::End::not_started) << run.describe();
  // exit_code is still -1 here, so only the check of end inside exited_with makes this false.
  EXPECT_FALSE(run.exited_with(-1));
}

}  // namespace
