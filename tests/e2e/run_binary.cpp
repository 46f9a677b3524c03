/*
 * Gives each test a directory of its own and runs a program in it as a child process, with its
 * standard error captured in a file there. install_sample prepares such a directory and fills it
 * by running the data generator through run itself. run and run_on_display differ in the
 * environment they build; both hand over to spawn_and_wait, which starts the child, waits for it
 * or kills it, and sorts its ending into a Run. Paths are joined by plain concatenation, so
 * directory arguments must end in a slash, as those from make_dir do.
 */
#include "e2e/run_binary.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace e2e {

namespace {

// A test's folders hold a copy of the runtime and whatever the game wrote:
// they go when the test passed and stay for a look when it failed.
class DirectoryCleaner : public testing::EmptyTestEventListener {
 public:
  void add(const std::string& dir) { dirs_.push_back(dir); }
  // The list is emptied whatever the result, so a later test that passes can't delete the folders
  // a failed one left. The error code keeps a failed removal from throwing inside the listener.
  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Passed()) {
      std::error_code ignored;
      for (const std::string& dir : dirs_) std::filesystem::remove_all(dir, ignored);
    }
    dirs_.clear();
  }

 private:
  std::vector<std::string> dirs_;
};

// The first call registers the cleaner, later ones return the same object. It must not be deleted
// here, since Append hands it over to the test framework.
DirectoryCleaner& directory_cleaner() {
  static DirectoryCleaner* cleaner = [] {
    auto* c = new DirectoryCleaner;  // the listener list owns it
    testing::UnitTest::GetInstance()->listeners().Append(c);
    return c;
  }();
  return *cleaner;
}

}  // namespace

// The process id keeps test programs running at the same time apart. Two calls with one name in
// the same process give the same path, and the second wipes what the first one held.
std::string make_dir(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/abl-e2e-" + std::to_string(getpid()) + "-" + name + "/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  directory_cleaner().add(dir);
  return dir;
}

std::string install_runtime(const std::string& dir, const std::string& name) {
  const std::string target = dir + name;
  std::filesystem::copy_file(ABL_RUNTIME_BINARY, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

// A file that can't be opened reads as an empty string, so callers may poll a log before the child
// has created it.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text is looked for before the clock is checked, so even a limit of 0 seconds gets one look.
bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (read_file(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// The runner's environment without any display, with no error box and no
// sound device, then `extra`.
std::vector<std::string> headless_env(const std::vector<std::string>& extra) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) == 0 || std::strncmp(*e, "WAYLAND_DISPLAY=", 16) == 0 ||
        std::strncmp(*e, "SDL_VIDEODRIVER=", 16) == 0)
      continue;
    envs.emplace_back(*e);
  }
  envs.emplace_back("ABL_NO_ERROR_BOX=1");
  envs.emplace_back("SDL_AUDIODRIVER=dummy");
  envs.insert(envs.end(), extra.begin(), extra.end());
  return envs;
}

// The environment is taken by value because posix_spawn wants pointers to mutable characters.
// Neither string vector may change once its pointers are collected.
Run spawn_and_wait(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   int seconds, std::vector<std::string> envs, const std::function<void()>& while_running,
                   int linger_seconds) {
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string err_path = cwd + "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  Run result;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  if (while_running) {
    // The callback runs on this thread and no time limit applies until it returns. Then the linger
    // time replaces the first deadline: with 120 and 20 seconds, the child gets 20 more from that
    // moment.
    while_running();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(linger_seconds);
  }
  int status = 0;
  bool killed = false;
  for (;;) {
    // Polled before the deadline is checked, so a child that has already ended is not killed even
    // with a linger time of 0.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // This blocking wait reaps the killed child and fills in the status read below.
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A process that ended on its own just before the kill keeps its own ending.
  if (WIFEXITED(status)) {
    result.end = End::exited;
    result.exit_code = WEXITSTATUS(status);
  } else if (killed && WTERMSIG(status) == SIGKILL) {
    result.end = End::time_limit;
  } else {
    // A SIGKILL that this function did not send also lands here, as a crash.
    result.end = End::crashed;
    result.signal = WTERMSIG(status);
  }
  // Read only after the child is reaped, so all it wrote itself is in the file.
  result.stderr_text = read_file(err_path);
  return result;
}

}  // namespace

Run run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd, int seconds,
        const std::vector<std::string>& env, const std::function<void()>& while_running) {
  std::vector<std::string> envs = headless_env({"SDL_VIDEODRIVER=offscreen"});
  // A variable given here replaces the runner's own.
  for (const std::string& e : env) {
    // The key keeps its "=", so "SDL_VIDEODRIVER=dummy" removes the offscreen entry but no
    // variable whose name is merely longer. Entries need that "=": without it npos + 1 wraps to 0,
    // and the empty key matches every variable.
    const std::string key = e.substr(0, e.find('=') + 1);
    std::erase_if(envs, [&](const std::string& have) { return have.compare(0, key.size(), key) == 0; });
    envs.push_back(e);
  }
  return spawn_and_wait(program, args, cwd, seconds, envs, while_running, 0);
}

Run run_on_display(const std::string& display, const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, int seconds, const std::function<void()>& while_running,
                   int linger_seconds) {
  const std::vector<std::string> envs = headless_env({"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"});
  return spawn_and_wait(program, args, cwd, seconds, envs, while_running, linger_seconds);
}

Install install_sample(const std::string& name, const char* code_module,
                       const std::vector<std::string>& generator_flags) {
  Install in;
  in.dir = make_dir(name);
  in.program = install_runtime(in.dir, "sample");
  std::filesystem::copy_file(code_module, in.dir + "sample_code.so");
  std::vector<std::string> args = {in.dir + "sample_data"};
  args.insert(args.end(), generator_flags.begin(), generator_flags.end());
  // The generator's stderr.txt lies in the same directory, so the next run there overwrites it;
  // its text is therefore reported right here.
  const Run made = run(ABL_MAKE_SAMPLE_DATA, args, in.dir, 20);
  EXPECT_TRUE(made.exited_with(0)) << made.describe() << "\n" << made.stderr_text;
  return in;
}

std::string Run::describe() const {
  switch (end) {
    case End::not_started:
      return "not started";
    case End::exited:
      return "exit code " + std::to_string(exit_code);
    case End::crashed:
      return "crashed with signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    case End::time_limit:
      return "killed at the time limit";
  }
  return "?";
}

}  // namespace e2e
