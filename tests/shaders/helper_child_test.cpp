// The real executable as the shader helper, spoken to over its pipes.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "shaders/helper.h"
#include "shaders/helper_harness.h"
#include "support/gl_context.h"

namespace {

const std::string good_vs = "#version 430 core\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
const std::string good_fs = "#version 430 core\nout vec4 color;\nvoid main() { color = vec4(1.0); }\n";
// The missing semicolon after vec4(0.0) is a syntax error in any stage, so this one text serves as
// the failing vertex and the failing fragment source.
const std::string broken = "#version 430 core\nvoid main() { gl_Position = vec4(0.0) }\n";

// The test's own driver id, as the game would build it.
std::string own_driver_id() {
  // glGetString answers only with a current context, so callers depend on the check in SetUp
  // having passed.
  char id[helper_driver_id_size];
  shaders_driver_id(id, sizeof(id), testgl::fn<PFNGLGETSTRINGPROC>("glGetString"));
  return id;
}

class HelperChild : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so no helper is spawned without a context
  // to compare against.
  void SetUp() override {
    // The context sets Mesa's cache folder, which the helper inherits.
    if (!testgl::context_ready()) GTEST_SKIP() << "no OpenGL 4.3 core context";
  }
};

// Descriptor numbers of a process as text, read from /proc. A folder that can't be opened gives an
// empty set, which fails the comparison with 0, 1 and 2 instead of passing unnoticed.
std::set<std::string> open_descriptors(i64 pid) {
  std::set<std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return fds;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  closedir(d);
  return fds;
}

TEST_F(HelperChild, HandshakeNamesTheSameDriverAndTheHelperInheritsNoDescriptor) {
  // A descriptor of the test's own left inheritable: the spawn must not pass it on.
  const int stray = open("/dev/null", O_RDONLY);
  // At 3 or above the descriptor can't be mistaken for a standard stream; if inherited it would be
  // an extra entry in the set compared below. A failed open (-1) stops here too.
  ASSERT_GE(stray, 3);
  HelperHarness helper(ABL_RUNTIME_BINARY);
  // Closed only after the spawn: closing it earlier would leave nothing to inherit, and the check
  // would prove nothing.
  close(stray);
  ASSERT_GT(helper.pid, 0);
  i32 formats = -1;
  EXPECT_EQ(helper.handshake(&formats), own_driver_id());
  EXPECT_EQ(formats, 1);
  EXPECT_NE(own_driver_id().find("llvmpipe"), std::string::npos);
  // Looked at after the handshake, when the child is surely running its own code, and before its
  // input closes, while its /proc entry still exists.
  EXPECT_EQ(open_descriptors(helper.pid), (std::set<std::string>{"0", "1", "2"}));
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(), 0);
}

TEST_F(HelperChild, GoodPairGivesABinaryThatLinksHere) {
  HelperHarness helper(ABL_RUNTIME_BINARY);
  i32 formats = 0;
  ASSERT_NE(helper.handshake(&formats), "<none>");
  ASSERT_TRUE(helper.request(0, 0, good_vs, good_fs));
  HelperReply reply;
  std::string binary;
  ASSERT_TRUE(helper.reply(&reply, &binary));
  // On failure the payload is the error text rather than a program binary, hence its use as the
  // message.
  ASSERT_EQ(reply.ok, 1) << binary;
  EXPECT_EQ(reply.binary_format, 0x875Fu);
  ASSERT_GT(binary.size(), 0u);

  auto create_program = testgl::fn<PFNGLCREATEPROGRAMPROC>("glCreateProgram");
  auto program_binary = testgl::fn<PFNGLPROGRAMBINARYPROC>("glProgramBinary");
  auto get_programiv = testgl::fn<PFNGLGETPROGRAMIVPROC>("glGetProgramiv");
  auto delete_program = testgl::fn<PFNGLDELETEPROGRAMPROC>("glDeleteProgram");
  const GLuint program = create_program();
  // The driver reports a binary it refuses through the link status, so that is what shows whether
  // the helper's output is usable in this process.
  program_binary(program, reply.binary_format, binary.data(), static_cast<GLsizei>(binary.size()));
  GLint linked = 0;
  get_programiv(program, GL_LINK_STATUS, &linked);
  EXPECT_EQ(linked, GL_TRUE);
  delete_program(program);

  // The helper serves the next request on the same pipes.
  ASSERT_TRUE(helper.request(1, GL_FRAGMENT_SHADER, good_fs, ""));
  ASSERT_TRUE(helper.reply(&reply, &binary));
  EXPECT_EQ(reply.ok, 1) << binary;
}

TEST_F(HelperChild, CompileAndLinkErrorsNameTheStageThatFailed) {
  // Valid by itself, but good_vs writes no such output, so only linking the two can fail.
  const std::string unmatched_fs =
      "#version 430 core\nin vec4 never_written;\nout vec4 color;\nvoid main() { color = never_written; }\n";
  // A pair has separable 0, type 0 and vertex then fragment source; a separable case names its
  // stage in type and leaves source2 empty.
  struct Case {
    const char* name;
    u32 separable, type;
    std::string source1, source2;
    std::string prefix;  // the error text starts with it
  } cases[] = {
      {"pair, vertex fails", 0, 0, broken, good_fs, "VS: "},
      {"pair, fragment fails", 0, 0, good_vs, broken, "FS: "},
      {"separable fragment fails", 1, GL_FRAGMENT_SHADER, broken, "", "FS: "},
      {"separable vertex fails", 1, GL_VERTEX_SHADER, broken, "", "VS: "},
  };
  // One helper takes all the cases in turn, so each also shows that the failure before it did not
  // end the process.
  HelperHarness helper(ABL_RUNTIME_BINARY);
  i32 formats = 0;
  ASSERT_NE(helper.handshake(&formats), "<none>");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(helper.request(c.separable, c.type, c.source1, c.source2));
    HelperReply reply;
    std::string text;
    ASSERT_TRUE(helper.reply(&reply, &text));
    EXPECT_EQ(reply.ok, 0);
    EXPECT_EQ(reply.binary_format, 0u);
    EXPECT_EQ(text.compare(0, c.prefix.size(), c.prefix), 0) << text;
    EXPECT_GT(text.size(), c.prefix.size()) << "the driver's log follows";
  }
  // Both shaders compile, the link fails: the program's own log, no stage.
  ASSERT_TRUE(helper.request(0, 0, good_vs, unmatched_fs));
  HelperReply reply;
  std::string text;
  ASSERT_TRUE(helper.reply(&reply, &text));
  EXPECT_EQ(reply.ok, 0);
  EXPECT_NE(text.find("never_written"), std::string::npos) << text;
  EXPECT_NE(text.compare(0, 4, "VS: "), 0);
  EXPECT_NE(text.compare(0, 4, "FS: "), 0);
}

TEST_F(HelperChild, OversizedSourceEndsItWithoutAReply) {
  HelperHarness helper(ABL_RUNTIME_BINARY);
  i32 formats = 0;
  ASSERT_NE(helper.handshake(&formats), "<none>");
  // Only the header is sent, with a first length one past the limit. The helper has to refuse on
  // the length alone, as no source bytes follow.
  const HelperRequest r = {{'A', 'B', 'L', 'H'}, 0, 0, helper_source_limit + 1, 0};
  ASSERT_TRUE(helper.send(&r, sizeof(r)));
  EXPECT_EQ(helper.wait_exit(), 0);
  HelperReply reply;
  EXPECT_FALSE(helper.receive(&reply, sizeof(reply), 1));
}

TEST_F(HelperChild, ClosedInputOrABadMagicEndsItWithZero) {
  {
    // The handshake is left unread here; end of input alone must lead to a clean exit.
    HelperHarness helper(ABL_RUNTIME_BINARY);
    helper.close_input();
    EXPECT_EQ(helper.wait_exit(), 0);
  }
  HelperHarness helper(ABL_RUNTIME_BINARY);
  // Only the last magic letter differs (X for H), and the length of 4 is small, so the magic is
  // what ends the helper. The four source bytes are never sent.
  const HelperRequest r = {{'A', 'B', 'L', 'X'}, 0, 0, 4, 0};
  ASSERT_TRUE(helper.send(&r, sizeof(r)));
  EXPECT_EQ(helper.wait_exit(), 0);
}

TEST_F(HelperChild, ReplyToAGoneParentEndsItWithZeroNotBySignal) {
  HelperHarness helper(ABL_RUNTIME_BINARY);
  i32 formats = 0;
  ASSERT_NE(helper.handshake(&formats), "<none>");
  // Nobody reads the reply: its write fails (EPIPE, the spawn having reset SIGPIPE).
  host_fd_close(helper.from_child);
  // The descriptor is closed before the request goes out; otherwise the reply could fit in the
  // pipe's buffer and the write would succeed. The -1 marks it as gone, since its number may be
  // reused by a later open.
  helper.from_child = -1;
  ASSERT_TRUE(helper.request(0, 0, good_vs, good_fs));
  EXPECT_EQ(helper.wait_exit(), 0);
}

TEST_F(HelperChild, CrashSwitchTakesTheCrashPath) {
  const std::string precise_vs =
      "#version 430 core\nprecise out float p;\nvoid main() { p = 1.0; gl_Position = vec4(p); }\n";
  // The child takes its environment at the spawn, so the switch is set just around it and does not
  // reach helpers started later.
  setenv("ABL_SHP_CRASH_TEST", "1", 1);
  HelperHarness helper(ABL_RUNTIME_BINARY);
  unsetenv("ABL_SHP_CRASH_TEST");
  i32 formats = 0;
  ASSERT_NE(helper.handshake(&formats), "<none>");
  // Without "precise " the switch at 1 leaves the request alone.
  ASSERT_TRUE(helper.request(0, 0, good_vs, good_fs));
  HelperReply reply;
  std::string data;
  ASSERT_TRUE(helper.reply(&reply, &data));
  EXPECT_EQ(reply.ok, 1);
  ASSERT_TRUE(helper.request(0, 0, precise_vs, good_fs));
  EXPECT_EQ(helper.wait_exit(), shaders_helper_crash_code);

  // At 2 the same pair that got a reply at 1 ends the helper, with no "precise " in either source.
  setenv("ABL_SHP_CRASH_TEST", "2", 1);
  HelperHarness every(ABL_RUNTIME_BINARY);
  unsetenv("ABL_SHP_CRASH_TEST");
  ASSERT_NE(every.handshake(&formats), "<none>");
  ASSERT_TRUE(every.request(0, 0, good_vs, good_fs));
  EXPECT_EQ(every.wait_exit(), shaders_helper_crash_code);
}

TEST_F(HelperChild, NoOpenGL43GivesThree) {
  // Mesa then reports 3.3, below the 4.3 the helper needs. The test's own context already exists
  // from SetUp and is not affected.
  setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 1);
  HelperHarness helper(ABL_RUNTIME_BINARY);
  unsetenv("MESA_GL_VERSION_OVERRIDE");
  EXPECT_EQ(helper.wait_exit(), 3);
  HelperHandshake h;
  // Read after the exit, when anything the helper had written would already be in the pipe.
  EXPECT_FALSE(helper.receive(&h, sizeof(h), 1)) << "nothing written";
}

}  // namespace
