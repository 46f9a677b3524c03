/*
 * Checks what is left behind when the process ends through a fatal error, an ordinary exit or a
 * termination. Each ending runs in a child process, and the parent then looks at the exit code and
 * at the files the child wrote to the fixture's folder. Exit handlers and the error box hook take
 * no state of their own, so they find that folder through the environment.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "host/host.h"
#include "host/log.h"
#include "support/host_test_dir.h"

namespace {

// Appends to "<fresh dir>handlers.txt"; a handler has no arguments, so the
// folder comes from the environment the fixture set.
void append_mark(const char* mark) {
  // Opened for appending and closed after each mark, so the file shows the order of the handlers
  // and keeps a mark even if the process ends in the next step.
  FILE* f = fopen((std::string(getenv("ABL_TEST_FRESH_DIR")) + "handlers.txt").c_str(), "a");
  fputs(mark, f);
  fclose(f);
}

using FatalError = FreshProcessTest;

TEST_F(FatalError, LogsTheMessageRunsEachExitHandlerOnceInOrderAndExitsWith1) {
  EXPECT_EXIT(
      {
        log_set_path(dir.c_str(), "t");
        host_register_exit_handler([] { append_mark(shutdown_flag ? "a(flag) " : "a "); });
        // A handler that fails itself ends the process at once: nothing runs twice.
        host_register_exit_handler([] {
          append_mark("b ");
          fatal_error("nested");
        });
        host_register_exit_handler([] { append_mark("c "); });
        fatal_error("disk %d is gone", 7);
      },
      testing::ExitedWithCode(1), "FATAL: disk 7 is gone\n");
  // The handlers run in order of registration, with shutdown_flag already set for the first. The
  // second fails and ends the process, so "c " is missing and "a" does not appear again.
  EXPECT_EQ(file("handlers.txt"), "a(flag) b ");
  const std::string log = file("t.log");
  // The "[" after the newline shows that the next message began a line of its own with a prefix.
  EXPECT_NE(log.find("] FATAL: disk 7 is gone\n["), std::string::npos) << log;
  EXPECT_NE(log.find("] FATAL: nested\n"), std::string::npos) << log;
}

struct BoxCase {
  const char* name;
  // An empty string is a set but empty variable, which the last case expects to count as no
  // display.
  const char* display;  // null: unset
  const char* wayland;
  bool no_box_switch;
  bool shown;
};

// Lets the test framework print a case by name instead of as raw bytes.
void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class FatalErrorBox : public FreshProcessTest, public testing::WithParamInterface<BoxCase> {
 protected:
  // In the fresh process: the case's display and switch, and a box hook that
  // writes "box.txt".
  void prepare(const BoxCase& c) const {
    // Standard error goes to a file from here on, which is why the exit checks below match an
    // empty text.
    redirect_stderr();
    // Each variable is either set or removed, so the desktop the tests run on does not influence
    // the case.
    c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
    c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    // Set to an empty string: its presence alone switches the box off.
    c.no_box_switch ? setenv("ABL_NO_ERROR_BOX", "", 1) : unsetenv("ABL_NO_ERROR_BOX");
    log_set_path(dir.c_str(), "t");
    log_set_error_box_hook([](const char* text) {
      host_test_write_file(std::string(getenv("ABL_TEST_FRESH_DIR")) + "box.txt", text);
    });
  }
};

TEST_P(FatalErrorBox, ShowsTheBoxOnlyWithADisplayAndWithoutTheSwitch) {
  const BoxCase& c = GetParam();
  EXPECT_EXIT(
      {
        prepare(GetParam());
        fatal_error("%s", std::string(5000, 'x').c_str());
      },
      testing::ExitedWithCode(1), "");
  // The box gets the 4096-byte text, the log line its 2048-byte cut.
  EXPECT_EQ(file("box.txt"), c.shown ? std::string(4095, 'x') : "<missing>");
  // "FATAL: " is 7 characters and 2040 more make 2047, which with the terminator fills 2048 bytes.
  // The cut takes the newline too.
  EXPECT_EQ(file("stderr.txt"), "FATAL: " + std::string(2040, 'x'));
}

// The warning's box follows the same rules, and the process goes on after it.
TEST_P(FatalErrorBox, TheWarningBoxFollowsTheSameRulesAndTheProcessGoesOn) {
  const BoxCase& c = GetParam();
  EXPECT_EXIT(
      {
        prepare(GetParam());
        log_error_box("disk %d is slow", 7);
        log_printf(1, "after\n");
        host_terminate_process(5);
      },
      testing::ExitedWithCode(5), "");
  EXPECT_EQ(file("box.txt"), c.shown ? "disk 7 is slow" : "<missing>");
  // Standard error gets a newline after the warning that the box text does not have. The "after"
  // line and exit code 5 show that the process went on.
  EXPECT_EQ(file("stderr.txt"), "disk 7 is slow\nafter\n");
  EXPECT_EQ(file("t.log").find("FATAL"), std::string::npos);
}

// The last argument names each test after its case, so the names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Displays, FatalErrorBox,
                         testing::Values(BoxCase{"x11", ":99", nullptr, false, true},
                                         BoxCase{"wayland", nullptr, "wayland-0", false, true},
                                         BoxCase{"switch", ":99", "wayland-0", true, false},
                                         BoxCase{"no_display", nullptr, nullptr, false, false},
                                         BoxCase{"empty_display", "", "", false, false}),
                         [](const testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

using HostExit = FreshProcessTest;

TEST_F(HostExit, RunsTheExitHandlers) {
  EXPECT_EXIT(
      {
        host_register_exit_handler([] { append_mark("h"); });
        host_exit_process(3);
      },
      testing::ExitedWithCode(3), "");
  // One mark: an ordinary exit runs the handler, and runs it once.
  EXPECT_EQ(file("handlers.txt"), "h");
}

TEST_F(HostExit, TerminateRunsNoHandlerButFlushesTheStreams) {
  EXPECT_EXIT(
      {
        host_register_exit_handler([] { append_mark("h"); });
        FILE* f = fopen((dir + "buffered.txt").c_str(), "w");
        fputs("kept", f);
        host_terminate_process(4);
      },
      testing::ExitedWithCode(4), "");
  EXPECT_EQ(file("handlers.txt"), "<missing>");
  // The stream was not closed, so "kept" was still in its buffer and reached the file through the
  // flush on termination.
  EXPECT_EQ(file("buffered.txt"), "kept");
}

}  // namespace
