#pragma once
// Starts a copy of the runtime as a player would and collects what it left.
#include <functional>
#include <string>
#include <vector>

namespace e2e {

struct Run {
  int exit_code = -1;   // -1 when it had to be killed at the time limit
  std::string stderr_text;
};

// A fresh folder under the test temp dir.
std::string make_dir(const std::string& name);

// Copies the runtime binary into `dir` as `name`.
std::string install_runtime(const std::string& dir, const std::string& name);

// Runs `program` with `args` in `cwd`, headless (no display, no error box),
// killing it after `seconds`. `env` entries "K=V" are added. `while_running`,
// when given, is called once the process has started, as a player acting on
// it; the process is stopped when it returns.
Run run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        int seconds, const std::vector<std::string>& env = {},
        const std::function<void()>& while_running = {});

// Waits up to `seconds` for `text` to appear in the file; false when it never does.
bool wait_for_text(const std::string& path, const std::string& text, double seconds);

std::string read_file(const std::string& path);

}  // namespace e2e
