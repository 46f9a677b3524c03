#pragma once
// Starts a copy of the runtime as a player would and collects what it left.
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
// killing it after `seconds`. `env` entries "K=V" are added.
Run run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        int seconds, const std::vector<std::string>& env = {});

std::string read_file(const std::string& path);

}  // namespace e2e
