#pragma once
// The shader-helper process: a second instance of this executable, started
// with "--shader-helper", that compiles and links GLSL for its parent and
// answers with program binaries, so a driver crash ends only the helper.
// The records below cross the pipes as they lie in memory (little-endian).
#include <GL/glcorearb.h>

#include "host/types.h"

inline constexpr char helper_magic[4] = {'A', 'B', 'L', 'H'};
inline constexpr u32 helper_source_limit = 0x1000000;
inline constexpr u32 helper_reply_limit = 0x4000000;
inline constexpr u32 helper_driver_id_size = 512;
inline constexpr i32 helper_slot_count = 4;

// Child to parent, once, then `length` bytes of driver id.
struct HelperHandshake {
  char magic[4];
  i32 binary_formats;
  u32 length;
};
static_assert(sizeof(HelperHandshake) == 12);

// Parent to child, one per job, then the sources without terminators.
struct HelperRequest {
  char magic[4];
  u32 separable;    // 1 one separable program of `shader_type`, 0 a vertex + fragment pair
  u32 shader_type;  // of source 1 when separable
  u32 length1;
  u32 length2;      // 0 without source 2 (always a fragment shader)
};
static_assert(sizeof(HelperRequest) == 20);

// Child to parent, one per request, then `length` bytes: the binary (ok 1)
// or the error text.
struct HelperReply {
  i32 ok;
  u32 binary_format;
  u32 length;
};
static_assert(sizeof(HelperReply) == 12);

// ---- The child ----

// The whole child: 0 when the conversation ends (input closed or bad, a
// failed write), 3 without an OpenGL 4.3 core context; a fault ends it with
// shaders_helper_crash_code.
int shaders_helper_main(int argc, char** argv);
// 0xC0DE cut to the 8 bits an exit code has.
inline constexpr int shaders_helper_crash_code = 0xDE;

// "%s|%s|%s" of GL_VENDOR, GL_RENDERER and GL_VERSION (an absent string is
// empty), cut to `size`.
void shaders_driver_id(char* buffer, u64 size, PFNGLGETSTRINGPROC get_string);

// ---- Both ends ----

// Blocking: 1 when all bytes went (came), 0 when the pipe failed or closed.
i32 shaders_pipe_write_all(i32 fd, const void* data, u64 length);
i32 shaders_pipe_read_all(i32 fd, void* data, u64 length);

// ---- The parent ----

// One per compiler thread (slot i belongs to thread i); pid 0 when no helper runs.
struct HelperSlot {
  i64 pid;
  i32 request_fd;  // write end of the request pipe (non-blocking)
  i32 reply_fd;    // read end of the reply pipe
};

// Keeps the expected driver id and starts slot 0: 0 started, -3 the helper
// sees another GPU or driver or has no binary formats, -2 it did not start.
// On the GPU thread, before any compiler thread runs.
i32 shaders_helper_start(const char* driver_id);
// Same results as shaders_helper_start, for one slot.
i32 shaders_helper_spawn(i32 slot);
// Kills the slot's helper, reaps it and closes its pipes.
void shaders_helper_kill(i32 slot);
// Reads `length` bytes from the slot's helper within `timeout_ms` for the
// whole read: 1 all read, 0 time-out or broken pipe.
i32 shaders_helper_read(i32 slot, void* buffer, u64 length, i32 timeout_ms);
// One compile: 1 a binary (malloc'd, the caller frees it), 0 a compile or link
// error (its text cut into `error`), -1 the helper failed and was killed
// (the next request starts a new one), -2 no helper could be had.
i32 shaders_helper_request(i32 slot, i32 separable, u32 shader_type, const char* source1, const char* source2,
                           u32* format, void** binary, u32* length, char* error, u64 error_size);

// The slot's state, for reports and tests.
HelperSlot shaders_helper_slot(i32 slot);

// Test seams: the program started as the helper (null: this executable, as
// in the game) and the time-outs in milliseconds.
struct HelperTimeouts {
  i32 handshake_ms = 20000;
  i32 handshake_text_ms = 5000;
  i32 reply_ms = 20000;  // the request's writes and the reply's header
  i32 data_ms = 10000;
};
void shaders_helper_set_program(const char* path);
void shaders_helper_set_timeouts(const HelperTimeouts& timeouts);
