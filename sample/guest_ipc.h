#pragma once
// The guest's side of a service request: builds request messages as the
// console's libraries lay them out (HIPC header, handle descriptor, the five
// descriptor kinds, CMIF with or without a domain header, TIPC) and reads the
// replies. Header-only and written from the message layout alone, so the
// sample game and the tests can check the runtime's codec against it.
#include <cstring>

#include "host/types.h"

namespace guest_ipc {

inline constexpr u32 sfci = 0x49434653;  // "SFCI", a request's CMIF magic
inline constexpr u32 sfco = 0x4F434653;  // "SFCO", a reply's
inline constexpr u32 message_words = 0x40;

// Message types.
inline constexpr u32 type_close = 2;
inline constexpr u32 type_request = 4;
inline constexpr u32 type_control = 5;
inline constexpr u32 type_tipc_base = 16;
// Domain commands.
inline constexpr u8 domain_send = 1;
inline constexpr u8 domain_close = 2;

inline constexpr u32 max_items = 15;  // what the header's 4-bit counts can say

struct Buffer {
  u64 address;
  u64 size;
  u32 flags;  // A, B, W: the 2-bit mode; X: the 9-bit counter
};

struct Request {
  u32 type = type_request;  // TIPC: type_tipc_base + command
  u32 command = 0;          // CMIF only
  u32 token = 0;
  bool send_pid = false;
  u64 pid = 0;
  u32 copy_handles[max_items] = {};
  u32 copy_count = 0;
  u32 move_handles[max_items] = {};
  u32 move_count = 0;
  Buffer x[max_items] = {};
  u32 x_count = 0;
  Buffer a[max_items] = {};
  u32 a_count = 0;
  Buffer b[max_items] = {};
  u32 b_count = 0;
  Buffer w[max_items] = {};
  u32 w_count = 0;
  u32 c_mode = 0;  // 0, 1: none; 2: one; n > 2: n - 2
  Buffer c[max_items] = {};
  bool domain = false;  // a domain header before the CMIF header
  u8 domain_command = domain_send;
  u32 object_id = 0;
  u32 in_objects[max_items] = {};
  u32 in_object_count = 0;
  const void* args = nullptr;
  u32 args_size = 0;        // bytes
  u32 slack_words = 4;      // after the payload, as the console's libraries leave
};

inline u32 c_count(u32 c_mode) { return c_mode < 2 ? 0 : c_mode == 2 ? 1 : c_mode - 2; }

inline void pack_x(u32* out, const Buffer& d) {
  const u64 a = d.address;
  const u32 counter = d.flags;
  out[0] = (counter & 0x3F) | static_cast<u32>((a >> 36) & 7) << 6 | ((counter >> 6) & 7) << 9 |
           static_cast<u32>((a >> 32) & 0xF) << 12 | static_cast<u32>(d.size & 0xFFFF) << 16;
  out[1] = static_cast<u32>(a);
}
inline void pack_abw(u32* out, const Buffer& d) {
  const u64 a = d.address;
  out[0] = static_cast<u32>(d.size);
  out[1] = static_cast<u32>(a);
  out[2] = (d.flags & 3) | static_cast<u32>((a >> 36) & 7) << 2 | static_cast<u32>((d.size >> 32) & 0xF) << 24 |
           static_cast<u32>((a >> 32) & 0xF) << 28;
}
inline void pack_c(u32* out, const Buffer& d) {
  out[0] = static_cast<u32>(d.address);
  out[1] = static_cast<u32>((d.address >> 32) & 0xFFFF) | static_cast<u32>(d.size & 0xFFFF) << 16;
}

// Writes the request into `out`; the number of words written, or 0 (nothing
// written) when it needs more than `capacity` words.
inline u32 build(const Request& q, u32* out, u32 capacity) {
  u32 m[1024] = {};
  u32 n = 2;
  const bool tipc = q.type >= type_tipc_base;
  const bool has_handles = q.send_pid || q.copy_count || q.move_count;
  if (has_handles) {
    m[n++] = (q.send_pid ? 1 : 0) | (q.copy_count & 0xF) << 1 | (q.move_count & 0xF) << 5;
    if (q.send_pid) {
      m[n++] = static_cast<u32>(q.pid);
      m[n++] = static_cast<u32>(q.pid >> 32);
    }
    for (u32 i = 0; i < q.copy_count; i++) m[n++] = q.copy_handles[i];
    for (u32 i = 0; i < q.move_count; i++) m[n++] = q.move_handles[i];
  }
  for (u32 i = 0; i < q.x_count; i++, n += 2) pack_x(m + n, q.x[i]);
  for (u32 i = 0; i < q.a_count; i++, n += 3) pack_abw(m + n, q.a[i]);
  for (u32 i = 0; i < q.b_count; i++, n += 3) pack_abw(m + n, q.b[i]);
  for (u32 i = 0; i < q.w_count; i++, n += 3) pack_abw(m + n, q.w[i]);

  const u32 raw_start = n;
  const u32 args_words = (q.args_size + 3) / 4;
  u32 raw_words;
  if (tipc) {
    if (q.args_size) std::memcpy(m + n, q.args, q.args_size);
    raw_words = args_words;
  } else if (q.type == type_close) {
    raw_words = 0;
  } else {
    u32 p = (n + 3) & ~3u;  // the payload starts 16-byte aligned
    const u32 payload_words = 4 + args_words;
    if (q.domain) {
      u8* h = reinterpret_cast<u8*>(m + p);
      h[0] = q.domain_command;
      h[1] = static_cast<u8>(q.in_object_count);
      const u16 payload_size = static_cast<u16>(16 + q.args_size);
      std::memcpy(h + 2, &payload_size, 2);
      std::memcpy(h + 4, &q.object_id, 4);
      p += 4;
    }
    m[p] = sfci;
    m[p + 1] = 0;
    m[p + 2] = q.command;
    m[p + 3] = q.token;
    if (q.args_size) std::memcpy(m + p + 4, q.args, q.args_size);
    u32 end = p + payload_words;
    if (q.domain) {
      // After the payload's declared size, which counts whole argument bytes.
      u8* ids = reinterpret_cast<u8*>(m + p) + 16 + q.args_size;
      for (u32 i = 0; i < q.in_object_count; i++) std::memcpy(ids + 4 * i, &q.in_objects[i], 4);
      end = (static_cast<u32>(ids - reinterpret_cast<u8*>(m)) + 4 * q.in_object_count + 3) / 4;
    }
    raw_words = end - raw_start + q.slack_words;
  }
  n = raw_start + raw_words;
  for (u32 i = 0; i < c_count(q.c_mode); i++, n += 2) pack_c(m + n, q.c[i]);

  m[0] = (q.type & 0xFFFF) | (q.x_count & 0xF) << 16 | (q.a_count & 0xF) << 20 | (q.b_count & 0xF) << 24 |
         (q.w_count & 0xF) << 28;
  m[1] = (raw_words & 0x3FF) | (q.c_mode & 0xF) << 10 | (has_handles ? 0x80000000u : 0);
  if (n > capacity) return 0;
  std::memcpy(out, m, 4 * n);
  return n;
}

// A reply as the runtime writes it.
struct Reply {
  u32 w0, w1;
  u32 copy_count, move_count;
  u32 copy_handles[max_items], move_handles[max_items];
  u32 pointer_count;
  Buffer pointers[max_items];
  u32 magic;  // CMIF
  u32 result;
  u32 token;  // CMIF
  const u8* data;
  u32 data_size;     // bytes
  u32 object_count;  // domain replies
  u32 objects[max_items];
};

inline u32 word_at(const u8* bytes, u32 offset) {
  u32 v;
  std::memcpy(&v, bytes + offset, 4);
  return v;
}

// Reads a reply; `domain` for the answer to a domain message, `tipc` for a
// TIPC request's. Counts past what one message holds are cut.
inline Reply read_reply(const u32* message, bool domain, bool tipc) {
  Reply r = {};
  const u8* bytes = reinterpret_cast<const u8*>(message);
  r.w0 = message[0];
  r.w1 = message[1];
  u32 n = 2;
  if (r.w1 >> 31) {
    const u32 hd = message[n++];
    r.copy_count = (hd >> 1) & 0xF;
    r.move_count = (hd >> 5) & 0xF;
    for (u32 i = 0; i < r.copy_count && n < message_words; i++) r.copy_handles[i] = message[n++];
    for (u32 i = 0; i < r.move_count && n < message_words; i++) r.move_handles[i] = message[n++];
  }
  r.pointer_count = (r.w0 >> 16) & 0xF;
  for (u32 i = 0; i < r.pointer_count && n + 1 < message_words; i++, n += 2) {
    const u32 a = message[n], b = message[n + 1];
    r.pointers[i] = {b | static_cast<u64>((a >> 12) & 0xF) << 32 | static_cast<u64>((a >> 6) & 7) << 36, a >> 16,
                     (a & 0x3F) | ((a >> 9) & 7) << 6};
  }
  const u32 raw_words = r.w1 & 0x3FF;
  if (tipc) {
    r.result = n < message_words ? message[n] : 0;
    r.data = bytes + 4 * (n + 1);
    r.data_size = raw_words ? 4 * (raw_words - 1) : 0;
    return r;
  }
  u32 at = (4 * n + 15) & ~15u;
  const u32 padding = at - 4 * n;
  if (domain) {
    r.object_count = word_at(bytes, at);
    at += 16;
  }
  if (at + 16 > 4 * message_words) return r;
  r.magic = word_at(bytes, at);
  r.result = word_at(bytes, at + 8);
  r.token = word_at(bytes, at + 12);
  at += 16;
  r.data = bytes + at;
  const u32 domain_bytes = domain ? 16 + 4 * r.object_count : 0;
  const u32 used = padding + 16 + domain_bytes;
  r.data_size = 4 * raw_words >= 16 + used ? 4 * raw_words - 16 - used : 0;
  for (u32 i = 0; i < r.object_count && i < max_items && at + r.data_size + 4 * i + 4 <= 4 * message_words; i++)
    r.objects[i] = word_at(bytes, at + r.data_size + 4 * i);
  return r;
}

}  // namespace guest_ipc
