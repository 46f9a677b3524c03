#pragma once
// Runs a function in a forked child, so a crash, an abort or an exit ends
// only the child, bounded by a time limit. The child's process state starts
// as the parent's (nothing the parent installed is undone).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

struct ChildEnd {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool timed_out = false;

  std::string describe() const {
    if (timed_out) return "still running at the time limit";
    if (exited) return "exit code " + std::to_string(code);
    return "killed by signal " + std::to_string(signal);
  }
  bool exited_with(int expected) const { return exited && code == expected; }
};

// Crash and sampling tests run in the normal build only: the sanitizers own
// the fault signals and stand between the code and libc.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ABL_SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers own the fault signals"
#else
#define ABL_SKIP_UNDER_SANITIZERS() (void)0
#endif

// The child runs fn and then _exit(0) if fn returns.
inline ChildEnd run_in_child(const std::function<void()>& fn, int seconds) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  ChildEnd end;
  if (pid < 0) return end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      end.timed_out = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}
