#pragma once
// Starts a copy of the runtime as a player would and collects what it left.
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// How a run ended. A crash and the runner's own kill at the time limit are
// told apart: a test may accept the second, never the first.
enum class End {
  not_started,  // the program could not be spawned
  exited,       // it returned or called exit: see exit_code
  crashed,      // a signal it did not survive: see signal
  time_limit,   // still running when its time was up, killed by the runner
};

struct Run {
  End end = End::not_started;
  int exit_code = -1;  // when exited
  int signal = 0;      // when crashed
  std::string stderr_text;

  // "exit code 1", "crashed with signal 11 (Segmentation fault)", "killed at
  // the time limit", for failure messages.
  std::string describe() const;
  bool exited_with(int code) const { return end == End::exited && exit_code == code; }
};

// A fresh folder under the test temp dir.
std::string make_dir(const std::string& name);

// Copies the runtime binary into `dir` as `name`.
std::string install_runtime(const std::string& dir, const std::string& name);

// Runs `program` with `args` in `cwd`, headless (no display, no error box),
// killing it after `seconds` (End::time_limit). `env` entries "K=V" are
// added, replacing the runner's own of that name. `while_running`, when
// given, is called once the process has started, as a player acting on it;
// the process is killed when it returns (End::time_limit too), unless it
// ended by then.
Run run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
        int seconds, const std::vector<std::string>& env = {},
        const std::function<void()>& while_running = {});

// The same on the X server `display` (SDL's X11 driver), and once
// `while_running` returns the game has `linger_seconds` to end by itself.
Run run_on_display(const std::string& display, const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, int seconds, const std::function<void()>& while_running,
                   int linger_seconds);

// The sample game as a player has it: the runtime as "sample", the code
// module as "sample_code.so" and a freshly generated "sample_data/" in a new
// folder; `generator_flags` break the data folder on purpose.
struct Install {
  std::string dir;
  std::string program;
};
Install install_sample(const std::string& name, const char* code_module,
                       const std::vector<std::string>& generator_flags = {});

// Waits up to `seconds` for `text` to appear in the file; false when it never does.
bool wait_for_text(const std::string& path, const std::string& text, double seconds);

std::string read_file(const std::string& path);

}  // namespace e2e
