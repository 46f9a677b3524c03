// A running game's descriptors: every one it opened is closed on exec, so a
// process it starts (the shader helper) inherits none of them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "e2e/run_binary.h"

namespace {

// The pid of the process running `program`, or 0.
std::string pid_running(const std::string& program) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == program) return e.path().filename();
  }
  return "0";
}

// "fd -> target" of every descriptor above the standard streams without
// O_CLOEXEC, but those in `inherited`.
std::string inheritable_descriptors(const std::string& pid, const std::string& inherited = "") {
  std::string found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    const std::string fd = e.path().filename();
    if (std::stoi(fd) <= 2) continue;
    std::ifstream info("/proc/" + pid + "/fdinfo/" + fd);
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;  // closed meanwhile
    if (std::stoul(flags, nullptr, 8) & 02000000) continue;
    std::error_code link_ec;
    const std::string line = fd + " -> " + std::filesystem::read_symlink(e.path(), link_ec).string() + "\n";
    if (inherited.find(line) == std::string::npos) found += line;
  }
  return found;
}

TEST(Descriptors, EveryDescriptorOfARunningGameIsClosedOnExec) {
  const e2e::Install in = e2e::install_sample("descriptors", ABL_STAYS_CODE_MODULE);
  // What the test itself was given to pass on is not the game's.
  const std::string inherited = inheritable_descriptors(std::to_string(getpid()));
  bool ran = false;
  std::string pid = "0", inheritable;
  e2e::run(in.program, {}, in.dir, 120, {}, [&] {
    ran = e2e::wait_for_text(in.dir + "sample.log", "] [game] ok all checks passed\n", 60);
    pid = pid_running(in.program);
    if (ran && pid != "0") inheritable = inheritable_descriptors(pid, inherited);
  });
  ASSERT_TRUE(ran) << e2e::read_file(in.dir + "sample.log");
  ASSERT_NE(pid, "0");
  EXPECT_EQ(inheritable, "");
}

}  // namespace
