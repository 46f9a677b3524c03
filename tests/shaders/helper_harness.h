#pragma once
// Starts a shader helper (the real executable, or the fake one) on two pipes
// and speaks the protocol with it from the test's side.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/host.h"
#include "host/process.h"
#include "shaders/helper.h"

struct HelperHarness {
  i64 pid = -1;
  i32 to_child = -1;
  i32 from_child = -1;

  explicit HelperHarness(const char* program) {
    i32 request[2], reply[2];
    if (host_pipe_create(request, 0x100000) != 0 || host_pipe_create(reply, 0x100000) != 0) return;
    char arg1[] = "--shader-helper";
    char* argv[] = {const_cast<char*>(program), arg1, nullptr};
    pid = host_spawn(program, argv, request[0], reply[1]);
    host_fd_close(request[0]);
    host_fd_close(reply[1]);
    to_child = request[1];
    from_child = reply[0];
  }
  ~HelperHarness() {
    close_input();
    host_fd_close(from_child);
    if (pid > 0) host_process_kill(pid);
  }
  HelperHarness(const HelperHarness&) = delete;
  HelperHarness& operator=(const HelperHarness&) = delete;

  void close_input() {
    host_fd_close(to_child);
    to_child = -1;
  }
  bool send(const void* data, u64 length) { return host_fd_write_all(to_child, data, length, deadline(20)); }
  bool receive(void* data, u64 length, int seconds = 20) {
    return host_fd_read_all(from_child, data, length, deadline(seconds)) == 1;
  }

  // The handshake's id, or "<none>" (the format count in `formats`).
  std::string handshake(i32* formats) {
    HelperHandshake h;
    if (!receive(&h, sizeof(h)) || std::string(h.magic, 4) != "ABLH" || h.length >= 512) return "<none>";
    std::string id(h.length, 0);
    if (!receive(id.data(), id.size())) return "<none>";
    *formats = h.binary_formats;
    return id;
  }

  bool request(u32 separable, u32 type, const std::string& source1, const std::string& source2) {
    HelperRequest r = {{'A', 'B', 'L', 'H'}, separable, type, static_cast<u32>(source1.size()),
                       static_cast<u32>(source2.size())};
    return send(&r, sizeof(r)) && send(source1.data(), source1.size()) && send(source2.data(), source2.size());
  }

  // The reply and its data; false when none came.
  bool reply(HelperReply* r, std::string* data) {
    if (!receive(r, sizeof(*r))) return false;
    data->assign(r->length, 0);
    return receive(data->data(), r->length);
  }

  // The exit code (or 128 + signal) once it ends, -1 when still running after `seconds`.
  int wait_exit(int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      i32 status = 0;
      if (host_process_try_reap(pid, &status) == 1) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  static u64 deadline(int seconds) { return host_time_ns() + static_cast<u64>(seconds) * 1000000000ull; }
};
