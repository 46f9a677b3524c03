// The parent's side against a fake helper that misbehaves on request, with
// the time-outs shortened.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "shaders/helper.h"

namespace {

// Tests starting, asking and replacing helpers from the game's side, using a fake helper whose
// behaviour is chosen by two environment variables. A helper sees these as they were at its
// launch, so fake must come before the start or request that launches it, and a running helper
// keeps its old mode until it is killed. Helpers sit in numbered slots shared by the whole
// process, and a pid of 0 marks an empty one. A request on an empty slot launches a helper there.
// TearDown empties the slots and checks that no child process remains.
class HelperParent : public ::testing::Test {
 protected:
  void SetUp() override {
    shaders_helper_set_program(ABL_FAKE_HELPER);
    HelperTimeouts t;
    t.handshake_ms = 300;
    t.handshake_text_ms = 300;
    t.reply_ms = 500;
    t.data_ms = 500;
    shaders_helper_set_timeouts(t);
    // The default is a well-behaved helper with the id the tests pass to start.
    fake("echo", "Mesa|llvmpipe|4.5");
  }
  void TearDown() override {
    for (i32 slot = 0; slot < helper_slot_count; slot++) shaders_helper_kill(slot);
    shaders_helper_set_program(nullptr);
    shaders_helper_set_timeouts(HelperTimeouts{});
    unsetenv("ABL_TEST_FAKE_MODE");
    unsetenv("ABL_TEST_FAKE_ID");
    // Every helper was reaped: no child of this process is left, not even a zombie.
    errno = 0;
    // With WNOHANG a child still running gives 0 and a zombie gives its pid, so -1 with ECHILD
    // proves there is none.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  static void fake(const char* mode, const char* id) {
    setenv("ABL_TEST_FAKE_MODE", mode, 1);
    setenv("ABL_TEST_FAKE_ID", id, 1);
  }
  // One request on the slot; the binary (or the error text) in `out`.
  static i32 request(i32 slot, const std::string& source1, const char* source2, std::string* out,
                     u64 error_size = 256) {
    u32 format = 0, length = 0;
    void* binary = nullptr;
    // Filled with 0xff bytes so that a missing terminator shows up in the text instead of passing
    // as an empty string.
    std::string error(error_size, '\xff');
    const i32 result = shaders_helper_request(slot, source2 ? 0 : 1, GL_FRAGMENT_SHADER, source1.c_str(), source2,
                                              &format, &binary, &length, error.data(), error_size);
    if (result == 1) {
      EXPECT_EQ(format, 0x1234u);
      out->assign(static_cast<const char*>(binary), length);
      free(binary);
    } else if (result == 0) {
      out->assign(error.c_str());
    }
    if (result != 1) {
      EXPECT_EQ(binary, nullptr);
    }
    return result;
  }
};

// Result -3 is a helper that answered but cannot be used, -2 one that gave no valid handshake.
TEST_F(HelperParent, StartChecksTheHandshake) {
  struct Case {
    const char* mode;
    const char* id;
    i32 expected;
  } cases[] = {
      {"echo", "Mesa|llvmpipe|4.5", 0},
      {"echo", "Mesa|llvmpipe|4.6", -3},  // another driver
      {"noformats", "Mesa|llvmpipe|4.5", -3},
      {"silent", "", -2},  // no handshake within the time-out
      {"badmagic", "Mesa|llvmpipe|4.5", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.id);
    fake(c.mode, c.id);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(shaders_helper_slot(0).pid != 0, c.expected == 0);
    // The next case needs a fresh launch to take up its own mode.
    shaders_helper_kill(0);
  }
}

TEST_F(HelperParent, RequestSendsBothSourcesAndReturnsTheReply) {
  ASSERT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), 0);
  std::string out;
  EXPECT_EQ(request(0, "void main() {}", "fragment", &out), 1);
  // The fake echoes the separable flag, the stage (35632 is GL_FRAGMENT_SHADER) and both sources;
  // a missing second source arrives empty.
  EXPECT_EQ(out, "0 35632|void main() {}|fragment");
  EXPECT_EQ(request(0, "separable", nullptr, &out), 1);
  EXPECT_EQ(out, "1 35632|separable|");
  // Slots 1-3 start with their first request, each its own helper.
  EXPECT_EQ(request(3, "three", nullptr, &out), 1);
  EXPECT_NE(shaders_helper_slot(3).pid, shaders_helper_slot(0).pid);
  EXPECT_EQ(request(4, "four", nullptr, &out), -2);
  EXPECT_EQ(request(-1, "minus one", nullptr, &out), -2);
}

TEST_F(HelperParent, ErrorRepliesAreResultZeroWithTheTextCut) {
  fake("error", "Mesa|llvmpipe|4.5");
  ASSERT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), 0);
  std::string out;
  EXPECT_EQ(request(0, "x", "y", &out), 0);
  EXPECT_EQ(out, "FS: 0:1(1): error: syntax error");
  // Five bytes hold four characters and the terminator, so the text is cut to "FS: ".
  EXPECT_EQ(request(0, "x", "y", &out, 5), 0);
  EXPECT_EQ(out, "FS: ");
  EXPECT_NE(shaders_helper_slot(0).pid, 0) << "an error is not a failure of the helper";
  shaders_helper_kill(0);
  fake("error0", "Mesa|llvmpipe|4.5");
  EXPECT_EQ(request(0, "x", "y", &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(HelperParent, OversizedReplyKillsTheHelperAndTheNextRequestStartsAnother) {
  fake("oversize", "Mesa|llvmpipe|4.5");
  ASSERT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), 0);
  std::string out;
  // -1 means a running helper failed and was killed, unlike -2, where there was none to ask.
  EXPECT_EQ(request(0, "x", "y", &out), -1);
  EXPECT_EQ(shaders_helper_slot(0).pid, 0);
  fake("echo", "Mesa|llvmpipe|4.5");
  EXPECT_EQ(request(0, "x", "y", &out), 1);
  EXPECT_EQ(out, "0 35632|x|y");
}

TEST_F(HelperParent, HelperThatNeverReadsFailsWithinTheDeadline) {
  // Two pipe buffers' worth: the write cannot finish while nobody reads.
  fake("noread", "Mesa|llvmpipe|4.5");
  ASSERT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), 0);
  const std::string big(2 << 20, 'a');
  std::string out;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(request(0, big, nullptr, &out), -1);
  const auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the write really waited for its 500 ms deadline, with some slack.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(shaders_helper_slot(0).pid, 0);
}

TEST_F(HelperParent, HelperDyingMidRequestLeavesTheParentAlive) {
  // SIGPIPE at its default would end this process on the write after the death.
  fake("diemid", "Mesa|llvmpipe|4.5");
  ASSERT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), 0);
  // Far more than a pipe holds, so the parent is still writing when the helper dies.
  const std::string big(4 << 20, 'a');
  std::string out;
  EXPECT_EQ(request(0, big, big.c_str(), &out), -1);
  EXPECT_EQ(shaders_helper_slot(0).pid, 0);
}

TEST_F(HelperParent, HelperEndedWhileIdleIsReplacedWithoutAFailure) {
  ASSERT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), 0);
  const i64 first = shaders_helper_slot(0).pid;
  kill(static_cast<pid_t>(first), SIGKILL);
  // Ended, and left for the next request to notice and reap.
  siginfo_t info = {};
  // Waits for the death, so the request cannot run too early, while WNOWAIT leaves the zombie and
  // its exit status to the helper code.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
  std::string out;
  EXPECT_EQ(request(0, "x", "y", &out), 1);
  EXPECT_NE(shaders_helper_slot(0).pid, first);
}

TEST_F(HelperParent, NoProgramMeansNoHelper) {
  shaders_helper_set_program("/nonexistent/helper");
  EXPECT_EQ(shaders_helper_start("Mesa|llvmpipe|4.5"), -2);
  std::string out;
  // Slot 1 would launch on its first request, and fails the same way as start.
  EXPECT_EQ(request(1, "x", "y", &out), -2);
  EXPECT_EQ(shaders_helper_slot(1).pid, 0);
}

}  // namespace
