/*
 * Checks what a log call writes to the log file, to standard error and to a thread's redirect
 * stream. Each test runs its calls in a child process, so the open file, the level and the prefix
 * clock start fresh, and the parent then compares the files left in the folder. Log lines carry a
 * time that varies from run to run, so helpers either read that time or strip it before the text
 * is compared.
 */
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "host/log.h"
#include "support/host_test_dir.h"

namespace {

// Each case logs in a fresh process, with the log "t.log" and standard error
// captured in its folder.
class LogPrintf : public FreshProcessTest {
 protected:
  template <class Steps>
  void run_logged(Steps steps) {
    // The child ends by _exit, which flushes no stream, so log text found afterwards was written
    // out by the log itself. A child that stops with another code fails the test.
    EXPECT_EXIT(
        {
          redirect_stderr();
          log_set_path(dir.c_str(), "t");
          steps();
          _exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
};

// The seconds in a line's "[%7.2f] " prefix, or -1.
double prefix_seconds(const std::string& line) {
  double seconds = -1;
  char close = 0;
  // The prefix is 10 characters: "[", seven for the number, "]" and a space. In "[   0.12] ghi"
  // the scan skips the blanks, reads 0.12 and then the "]".
  if (line.size() < 10 || line[0] != '[' || line[9] != ' ' || sscanf(line.c_str(), "[%lf%c", &seconds, &close) != 2 ||
      close != ']')
    return -1;
  return seconds;
}

// The log with the prefix of every line removed; "<bad prefix>" when a line
// has none.
std::string without_prefixes(const std::string& log) {
  std::string text;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // The end lies behind the newline, so the newline stays with its line. A last line without one
    // reaches to the end of the log.
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    if (prefix_seconds(line) < 0) return "<bad prefix>";
    text += line.substr(10);
    at = end;
  }
  return text;
}

TEST_F(LogPrintf, PrefixesLinesWithSecondsSinceTheFirstMessageAndContinuesUnfinishedOnes) {
  run_logged([] {
    // No newline, so the line stays open and "def" joins it without a second prefix.
    log_printf(1, "abc");
    log_printf(1, "def\n");
    usleep(120000);
    log_printf(1, "ghi %d\n", 7);
  });
  const std::string log = file("t.log");
  const size_t second = log.find('\n') + 1;
  EXPECT_EQ(log.substr(0, second), "[   0.00] abcdef\n");
  const std::string last = log.substr(second);
  EXPECT_EQ(last.substr(10), "ghi 7\n");
  EXPECT_GE(prefix_seconds(last), 0.12);
  // A wide limit that a slow machine still meets; it catches a clock that does not start at the
  // first message.
  EXPECT_LT(prefix_seconds(last), 30.0);
  EXPECT_EQ(file("stderr.txt"), "abcdef\nghi 7\n");  // no prefix there
}

TEST_F(LogPrintf, FileTakesEveryLevelAndStandardErrorFollowsTheLevelRule) {
  // Checks inside the child report through its exit code: 3 is not the 0 that run_logged expects.
  run_logged([] {
    // The default level is 1.
    if (log_level() != 1) _exit(3);
    for (int level = 0; level < 3; level++) log_printf(level, "default %d\n", level);
    for (int setting = 0; setting < 4; setting++) {
      log_set_level(setting);
      for (int level = 0; level < 3; level++) log_printf(level, "log=%d level %d\n", setting, level);
    }
  });
  std::string want_file, want_err;
  // Builds both expected texts from one list of messages: the file takes each of them, standard
  // error just those the rule lets through.
  auto expect = [&](const std::string& text, bool to_stderr) {
    want_file += text;
    if (to_stderr) want_err += text;
  };
  for (int level = 0; level < 3; level++) expect("default " + std::to_string(level) + "\n", level < 2);
  // Levels 0 and 1 reach standard error at any setting tried here, even 0. Level 2 needs a setting
  // of 2 or more.
  for (int setting = 0; setting < 4; setting++)
    for (int level = 0; level < 3; level++)
      expect("log=" + std::to_string(setting) + " level " + std::to_string(level) + "\n", level < 2 || setting >= 2);
  EXPECT_EQ(file("stderr.txt"), want_err);
  EXPECT_EQ(without_prefixes(file("t.log")), want_file);
}

TEST_F(LogPrintf, RedirectTakesTheCallingThreadsTextVerbatimAndNothingElse) {
  run_logged([this] {
    // The redirect belongs to the calling thread, so the line from the second thread goes to the
    // log and standard error as usual.
    log_redirect = fopen((dir + "threads.txt").c_str(), "w");
    log_printf(0, "r1 ");
    log_printf(2, "r2\n");
    usleep(100000);  // redirected text does not start the prefix clock
    std::thread([] { log_printf(1, "other\n"); }).join();
    fclose(log_redirect);
    // Reset at once, or the next message would go to a closed stream.
    log_redirect = nullptr;
    log_printf(1, "back\n");
  });
  // "r2" has level 2 and arrives at the default level of 1, so the level rule does not apply to
  // redirected text.
  EXPECT_EQ(file("threads.txt"), "r1 r2\n");
  EXPECT_EQ(file("stderr.txt"), "other\nback\n");
  const std::string log = file("t.log");
  EXPECT_EQ(log.substr(0, 10), "[   0.00] ");
  EXPECT_EQ(without_prefixes(log), "other\nback\n");
}

TEST_F(LogPrintf, CutsTextAt2047CharactersAndTheNextMessageContinuesTheLine) {
  run_logged([] {
    log_printf(1, "%s\n", std::string(3000, 'a').c_str());
    log_printf(1, "z\n");
  });
  // Of the 3000 characters 2047 remain, and the cut loses the newline as well. The line is
  // therefore still open, and "z" follows without a prefix.
  const std::string cut = std::string(2047, 'a') + "z\n";
  EXPECT_EQ(file("t.log"), "[   0.00] " + cut);
  EXPECT_EQ(file("stderr.txt"), cut);
}

TEST_F(LogPrintf, RetriesTheOpenAtTheNextMessage) {
  run_logged([this] {
    // The folder does not exist yet, so the first message cannot open the log.
    log_set_path((dir + "later/").c_str(), "t");
    log_printf(0, "one\n");
    usleep(50000);
    mkdir((dir + "later").c_str(), 0777);
    log_printf(0, "two\n");
  });
  EXPECT_EQ(file("stderr.txt"), "one\ntwo\n");
  const std::string log = file("later/t.log");
  // The first message went to standard error alone; it is not added to the file once the open
  // succeeds.
  EXPECT_EQ(log.substr(10), "two\n");
  EXPECT_GE(prefix_seconds(log), 0.05);  // the clock started at the first message
}

TEST_F(LogPrintf, EmptyNameLogsToAmbrelune) {
  run_logged([this] {
    log_set_path(dir.c_str(), "");
    log_printf(1, "x\n");
  });
  EXPECT_EQ(file("ambrelune.log"), "[   0.00] x\n");
  // The empty name is replaced, not used as it stands, which would give ".log".
  EXPECT_EQ(file(".log"), "<missing>");
}

// A restarted process empties the log; the old one's late lines land after
// the new text instead of over it.
TEST_F(LogPrintf, OpensEmptiedAndOnlyAppends) {
  // Longer than the new text, so a file opened without emptying it would still show the old
  // ending.
  host_test_write_file(dir + "t.log", "an earlier run's text, longer than what follows\n");
  run_logged([this] {
    log_printf(1, "new\n");
    // Another writer (the restarted process) adds to the file meanwhile.
    FILE* other = fopen((dir + "t.log").c_str(), "a");
    fputs("other\n", other);
    fclose(other);
    // The log's own stream was opened before "other" was added. Without append mode this line
    // would land at the old position and overwrite it.
    log_printf(1, "late\n");
  });
  const std::string log = file("t.log");
  EXPECT_EQ(log.find("earlier"), std::string::npos) << log;
  EXPECT_EQ(log.substr(0, 1), "[") << log;
  EXPECT_NE(log.find("] new\nother\n["), std::string::npos) << log;
  // "] late\n" is 7 characters, so this compares the very end of the file.
  EXPECT_EQ(log.substr(log.size() - 7), "] late\n") << log;
}

}  // namespace
