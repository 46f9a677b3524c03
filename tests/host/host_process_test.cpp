// Pipes, the spawn and the deadline-bounded reads and writes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/process.h"

namespace {

// Owns both ends. A test that closes an end early stores -1 in its place; otherwise the destructor
// would close that number again, and by then it may belong to another descriptor.
struct Pipe {
  i32 fds[2] = {-1, -1};
  // EXPECT rather than ASSERT, because ASSERT returns from its function and cannot be used in a
  // constructor.
  Pipe() { EXPECT_EQ(host_pipe_create(fds, 0x100000), 0); }
  ~Pipe() {
    host_fd_close(fds[0]);
    host_fd_close(fds[1]);
  }
  i32 read_end() const { return fds[0]; }
  i32 write_end() const { return fds[1]; }
};

// Deadlines are absolute times on the host_time_ns clock, so after_ms(150) is the current time
// plus 150000000.
u64 after_ms(int ms) { return host_time_ns() + static_cast<u64>(ms) * 1000000ull; }

// "SigBlk:", "SigIgn:" ... of /proc/<pid>/status.
std::string status_field(i64 pid, const std::string& name) {
  // Matches the label with its colon and skips the tab behind it, so the signal masks come back as
  // plain hexadecimal text.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size(), name) == 0) return line.substr(name.size() + 1);
  return "<none>";
}

TEST(HostPipe, EndsAreCloseOnExecAboveTheStandardStreamsAndGrown) {
  Pipe p;
  for (i32 fd : p.fds) {
    // The child's own streams take 0 to 2, so a pipe end with such a number would be in the way.
    EXPECT_GT(fd, 2);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(fcntl(p.write_end(), F_GETPIPE_SZ), 0x100000);
}

TEST(HostFdReadAll, DeadlineEndOfInputAndSplitWrites) {
  Pipe p;
  char buffer[8];
  // Nothing comes: 0 at the deadline, not before.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(host_fd_read_all(p.read_end(), buffer, 4, after_ms(150)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
  // Pieces are gathered until all bytes are there.
  ASSERT_EQ(write(p.write_end(), "ab", 2), 2);
  ASSERT_EQ(write(p.write_end(), "cd", 2), 2);
  EXPECT_EQ(host_fd_read_all(p.read_end(), buffer, 4, host_no_deadline), 1);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  // Some bytes, then the writer goes: broken, without waiting for the deadline.
  ASSERT_EQ(write(p.write_end(), "ef", 2), 2);
  // This was the only write end, so the reader meets end of input with 2 of the 4 bytes. There is
  // no deadline, so a call that kept waiting would hang the test.
  host_fd_close(p.fds[1]);
  p.fds[1] = -1;
  EXPECT_EQ(host_fd_read_all(p.read_end(), buffer, 4, host_no_deadline), 0);
}

TEST(HostFdWriteAll, FullPipeMeetsTheDeadlineAndAGoneReaderFails) {
  // Without this, writing to a pipe that has no reader would end the process by SIGPIPE instead of
  // failing with EPIPE.
  host_ignore_sigpipe();
  Pipe p;
  // A blocking write would stay in the kernel once the pipe is full, past the deadline.
  ASSERT_EQ(host_fd_set_nonblocking(p.write_end()), 0);
  // 3 MiB against a pipe of 1 MiB that nobody reads, so the write cannot finish.
  const std::vector<char> big(3 << 20, 'x');
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(host_fd_write_all(p.write_end(), big.data(), big.size(), after_ms(200)), 0);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(10));

  Pipe q;
  host_fd_close(q.fds[0]);
  q.fds[0] = -1;
  // Cleared so that the EPIPE below must come from this write.
  errno = 0;
  EXPECT_EQ(host_fd_write_all(q.write_end(), "abc", 3, host_no_deadline), 0);
  EXPECT_EQ(errno, EPIPE);
}

TEST(HostSpawn, ChildGetsOnlyItsStreamsAndDefaultSignals) {
  // What this process has that a child must not: an inheritable descriptor,
  // an ignored signal and a blocked one.
  const int stray = open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream, which the child has anyway, and would prove
  // nothing.
  ASSERT_GE(stray, 3);
  host_ignore_sigpipe();
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  // Blocked signals and ignored ones both survive an exec, so the spawn has to reset them for the
  // child. The mask is restored right after the spawn.
  pthread_sigmask(SIG_BLOCK, &block, &previous);

  Pipe in, out;
  char arg0[] = "/bin/cat";
  char* argv[] = {arg0, nullptr};
  const i64 pid = host_spawn("/bin/cat", argv, in.read_end(), out.write_end());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(stray);
  ASSERT_GT(pid, 0);

  // cat echoes once it runs: by then its descriptors are its own.
  ASSERT_EQ(write(in.write_end(), "ping", 4), 4);
  char echo[4];
  ASSERT_EQ(host_fd_read_all(out.read_end(), echo, 4, after_ms(10000)), 1);
  std::set<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(e.path().filename());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  // The spawn is given two streams only; standard error goes to /dev/null.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");
  // The standard signals; the C library keeps its own real-time ones.
  const u64 standard = (1ull << 31) - 1;
  // Signal n is bit n - 1 of the mask, so the low 31 bits are signals 1 to 31. SIGPIPE is 13, and
  // left ignored it would show as 0x1000 in "SigIgn:".
  EXPECT_EQ(std::stoull(status_field(pid, "SigBlk:"), nullptr, 16) & standard, 0u);
  EXPECT_EQ(std::stoull(status_field(pid, "SigIgn:"), nullptr, 16) & standard, 0u);

  // 0 means still running: cat waits for more input as long as the write end is open.
  EXPECT_EQ(host_process_try_reap(pid, nullptr), 0);
  host_process_kill(pid);
  EXPECT_EQ(host_process_try_reap(pid, nullptr), -1) << "killed and reaped";
}

TEST(HostSpawn, MissingProgramIsRefused) {
  Pipe in, out;
  char arg0[] = "/nonexistent/program";
  char* argv[] = {arg0, nullptr};
  // The caller learns of the failure from the result, not from a child that exits early.
  EXPECT_EQ(host_spawn(arg0, argv, in.read_end(), out.write_end()), -1);
}

TEST(HostExecutablePath, NamesThisProgramAndRefusesASmallBuffer) {
  char path[1024];
  ASSERT_GT(host_executable_path(path, sizeof(path)), 0);
  EXPECT_EQ(std::filesystem::path(path), std::filesystem::read_symlink("/proc/self/exe"));
  char small[4];
  // Four bytes cannot hold this path, and the answer is -1 rather than a cut name.
  EXPECT_EQ(host_executable_path(small, sizeof(small)), -1);
}

}  // namespace
