// The parent's side of the shader helper: one helper per compiler thread,
// started on demand, killed and reaped on any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/process.h"
#include "shaders/helper.h"

namespace {

constexpr u32 pipe_buffer_size = 0x100000;

// Each compiler thread touches only its own slot. The expected id, the
// program and the time-outs are set before any compiler thread runs.
HelperSlot slots[helper_slot_count] = {{0, -1, -1}, {0, -1, -1}, {0, -1, -1}, {0, -1, -1}};
char expected_id[helper_driver_id_size];
char program_path[1024];
HelperTimeouts timeouts;

bool slot_valid(i32 slot) { return slot >= 0 && slot < helper_slot_count; }

u64 deadline_after_ms(i32 ms) { return host_time_ns() + static_cast<u64>(ms > 0 ? ms : 0) * 1000000ull; }

// The helper's executable: this one unless a test named another.
const char* helper_program() {
  if (!program_path[0] && host_executable_path(program_path, sizeof(program_path)) < 0) program_path[0] = 0;
  return program_path;
}

}  // namespace

void shaders_helper_set_program(const char* path) {
  snprintf(program_path, sizeof(program_path), "%s", path ? path : "");
}

void shaders_helper_set_timeouts(const HelperTimeouts& t) { timeouts = t; }

HelperSlot shaders_helper_slot(i32 slot) { return slot_valid(slot) ? slots[slot] : HelperSlot{0, -1, -1}; }

void shaders_helper_kill(i32 slot) {
  if (!slot_valid(slot)) return;
  HelperSlot& s = slots[slot];
  host_process_kill(s.pid);
  host_fd_close(s.request_fd);
  host_fd_close(s.reply_fd);
  s = {0, -1, -1};
}

i32 shaders_helper_read(i32 slot, void* buffer, u64 length, i32 timeout_ms) {
  if (!slot_valid(slot) || slots[slot].reply_fd < 0) return 0;
  return host_fd_read_all(slots[slot].reply_fd, buffer, length, deadline_after_ms(timeout_ms));
}

i32 shaders_helper_spawn(i32 slot) {
  if (!slot_valid(slot)) return -2;
  shaders_helper_kill(slot);
  const char* program = helper_program();
  if (!program[0]) return -2;
  i32 request[2], reply[2];
  if (host_pipe_create(request, pipe_buffer_size) != 0) return -2;
  if (host_pipe_create(reply, pipe_buffer_size) != 0) {
    host_fd_close(request[0]);
    host_fd_close(request[1]);
    return -2;
  }
  char arg0[sizeof(program_path)];
  char arg1[] = "--shader-helper";
  snprintf(arg0, sizeof(arg0), "%s", program);
  char* argv[] = {arg0, arg1, nullptr};
  const i64 pid = host_spawn(program, argv, request[0], reply[1]);
  host_fd_close(request[0]);
  host_fd_close(reply[1]);
  // The request is written without blocking, so a helper that stops reading
  // cannot hold the writer past its deadline.
  if (pid < 0 || host_fd_set_nonblocking(request[1]) != 0) {
    host_process_kill(pid);
    host_fd_close(request[1]);
    host_fd_close(reply[0]);
    return -2;
  }
  slots[slot] = {pid, request[1], reply[0]};

  HelperHandshake handshake;
  if (!shaders_helper_read(slot, &handshake, sizeof(handshake), timeouts.handshake_ms) ||
      memcmp(handshake.magic, helper_magic, 4) != 0 || handshake.length >= helper_driver_id_size) {
    shaders_helper_kill(slot);
    return -2;
  }
  char id[helper_driver_id_size];
  if (!shaders_helper_read(slot, id, handshake.length, timeouts.handshake_text_ms)) {
    shaders_helper_kill(slot);
    return -2;
  }
  id[handshake.length] = 0;
  if (handshake.binary_formats == 0 || strcmp(id, expected_id) != 0) {
    shaders_helper_kill(slot);
    return -3;
  }
  return 0;
}

i32 shaders_helper_start(const char* driver_id) {
  snprintf(expected_id, sizeof(expected_id), "%s", driver_id ? driver_id : "");
  host_ignore_sigpipe();
  return shaders_helper_spawn(0);
}

i32 shaders_helper_request(i32 slot, i32 separable, u32 shader_type, const char* source1, const char* source2,
                           u32* format, void** binary, u32* length, char* error, u64 error_size) {
  if (!slot_valid(slot)) return -2;
  *binary = nullptr;
  // A helper that ended while idle (killed from outside) did not fail on
  // this program: reap it and start another rather than report a crash.
  if (slots[slot].pid && host_process_try_reap(slots[slot].pid, nullptr) != 0) {
    slots[slot].pid = 0;
    shaders_helper_kill(slot);
  }
  if (!slots[slot].pid && shaders_helper_spawn(slot) < 0) return -2;

  const u64 length1 = source1 ? strlen(source1) : 0;
  const u64 length2 = source2 ? strlen(source2) : 0;
  if (length1 > helper_source_limit || length2 > helper_source_limit) {
    // The helper would end on a source this long: the same result, without
    // sending 16 MiB first.
    shaders_helper_kill(slot);
    return -1;
  }
  HelperRequest request;
  memcpy(request.magic, helper_magic, 4);
  request.separable = separable ? 1 : 0;
  request.shader_type = shader_type;
  request.length1 = static_cast<u32>(length1);
  request.length2 = static_cast<u32>(length2);

  const i32 fd = slots[slot].request_fd;
  const u64 write_deadline = deadline_after_ms(timeouts.reply_ms);
  HelperReply reply;
  char* data = nullptr;
  const bool sent = host_fd_write_all(fd, &request, sizeof(request), write_deadline) &&
                    host_fd_write_all(fd, source1, length1, write_deadline) &&
                    (length2 == 0 || host_fd_write_all(fd, source2, length2, write_deadline));
  bool received = sent && shaders_helper_read(slot, &reply, sizeof(reply), timeouts.reply_ms) &&
                  reply.length <= helper_reply_limit;
  if (received) {
    data = static_cast<char*>(malloc(static_cast<u64>(reply.length) + 1));
    received = data && (reply.length == 0 || shaders_helper_read(slot, data, reply.length, timeouts.data_ms));
  }
  if (!received) {
    free(data);
    shaders_helper_kill(slot);
    return -1;
  }
  if (reply.ok == 1) {
    *format = reply.binary_format;
    *binary = data;
    *length = reply.length;
    return 1;
  }
  data[reply.length] = 0;
  if (error && error_size > 0) snprintf(error, error_size, "%s", data);
  free(data);
  return 0;
}
