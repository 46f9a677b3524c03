#pragma once
// A step's service requests: built in the calling thread's TLS page (or a
// buffer of the game's own) with the guest-side builder, sent through
// SendSyncRequest, and their replies read back.
#include <atomic>
#include <cstring>

#include "guest_ipc.h"
#include "steps.h"

namespace sample {

inline u32* tls(GuestContext* ctx) { return reinterpret_cast<u32*>(guest(ctx, ctx->tpidrro_el0)); }

// Tokens count up across every request of the game, from any of its threads.
inline std::atomic<u32> next_token{0x4000};

inline guest_ipc::Request cmif(u32 command, const void* args = nullptr, u32 args_size = 0) {
  guest_ipc::Request q;
  q.command = command;
  q.token = next_token++;
  q.args = args;
  q.args_size = args_size;
  return q;
}

// What came back, kept: the next request overwrites the message.
struct Sent {
  u64 x0;
  guest_ipc::Reply reply;  // its data pointer is dead once another request is sent
  u32 token;
  u32 words[8];  // the reply's first words
  u32 data0;     // its first data word, 0xFFFFFFFF without one
};

// The request into `message` (the TLS page unless given), the kernel call,
// and its reply read back from the same place.
inline Sent send(GuestContext* ctx, u32 handle, const guest_ipc::Request& q, u64 user_buffer = 0) {
  u32* message = user_buffer ? reinterpret_cast<u32*>(guest(ctx, user_buffer)) : tls(ctx);
  guest_ipc::build(q, message, guest_ipc::message_words);
  Sent s = {};
  s.x0 = user_buffer ? call(ctx, svc_send_sync_request_with_user_buffer, user_buffer, 0x100, handle)
                     : call(ctx, svc_send_sync_request, handle);
  s.reply = guest_ipc::read_reply(message, q.domain, q.type >= guest_ipc::type_tipc_base);
  s.token = q.token;
  std::memcpy(s.words, message, sizeof s.words);
  s.data0 = s.reply.data_size >= 4 ? guest_ipc::word_at(s.reply.data, 0) : 0xFFFFFFFF;
  return s;
}

// A CMIF reply, word by word: w0, w1, "SFCO", the result and the echoed token.
inline bool answered(const Sent& s, u32 w1, u32 result = 0) {
  const guest_ipc::Reply& r = s.reply;
  return s.x0 == 0 && r.w0 == 0 && r.w1 == w1 && r.magic == guest_ipc::sfco && r.result == result && r.token == s.token;
}
// A CMIF reply to the request with result 0, whatever it carries.
inline bool succeeded(const Sent& s) {
  return s.x0 == 0 && s.reply.magic == guest_ipc::sfco && s.reply.result == 0 && s.reply.token == s.token;
}
// The same with one move handle (the handle descriptor word 0x20) and no data.
inline bool answered_handle(const Sent& s) {
  return answered(s, 0x80000008) && s.reply.copy_count == 0 && s.reply.move_count == 1 && s.reply.move_handles[0];
}

// A session on "sm:" into *sm; false when the runtime has no such port (the
// kernel's own tests run the game without the IPC library).
inline bool connect_sm(GuestContext* ctx, u32* sm) {
  const u64 name = ctx->tpidrro_el0 + 0x800;
  std::memcpy(guest(ctx, name), "sm:\0\0\0\0\0", 8);
  const u64 result = call(ctx, svc_connect_to_named_port, 0, name);
  *sm = static_cast<u32>(ctx->x[1]);
  return result == 0;
}

// sm's Initialize, with the process id as the console's libraries send it.
inline bool initialize_sm(GuestContext* ctx, u32 sm) {
  const u64 zero = 0;
  guest_ipc::Request q = cmif(0, &zero, 8);
  q.send_pid = true;
  const Sent s = send(ctx, sm, q);
  return s.x0 == 0 && s.reply.magic == guest_ipc::sfco && s.reply.result == 0;
}

// GetServiceHandle on "sm:".
inline Sent get_service(GuestContext* ctx, u32 sm, const char* name) {
  char bytes[8] = {};
  std::memcpy(bytes, name, std::strlen(name));
  return send(ctx, sm, cmif(1, bytes, 8));
}

// WaitSynchronization on one handle (a service's event); true when it was
// signaled in time.
inline bool wait_one(GuestContext* ctx, u32 handle, u64 timeout_ns) {
  *reinterpret_cast<u32*>(guest(ctx, tls_handles(ctx))) = handle;
  return call(ctx, svc_wait_synchronization, 0, tls_handles(ctx), 1, timeout_ns) == 0;
}

}  // namespace sample
