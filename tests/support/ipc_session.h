#pragma once
// Service requests as the game makes them: messages built with the sample's
// guest-side builder (sample/guest_ipc.h), sent through the kernel calls on
// a plain GuestContext whose TLS page and a buffer of its own are mapped
// guest memory, and their replies read back. Link abl_test_ipc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "core/code_module.h"
#include "core/memory.h"
#include "guest_ipc.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"

// One 0x100-byte message as words.
struct Message {
  alignas(16) u32 words[guest_ipc::message_words] = {};

  Message() = default;
  Message(std::initializer_list<std::pair<u32, u32>> at) {
    for (const auto& [index, value] : at) words[index] = value;
  }
  std::string dump() const {
    std::string text;
    char line[32];
    for (u32 i = 0; i < guest_ipc::message_words; i++) {
      std::snprintf(line, sizeof line, "%s%08x", i % 8 ? " " : "\n  ", words[i]);
      text += line;
    }
    return text;
  }
};

inline Message build(const guest_ipc::Request& q) {
  Message m;
  EXPECT_NE(guest_ipc::build(q, m.words, guest_ipc::message_words), 0u) << "does not fit one message";
  return m;
}

class IpcSessionTest : public testing::Test {
 public:
  static constexpr u64 tls_address = 0x10000000;
  static constexpr u64 buffer_address = 0x10010000;
  static constexpr u32 svc_connect_to_named_port = 0x1F;
  static constexpr u32 svc_send_sync_request = 0x21;
  static constexpr u32 svc_send_sync_request_with_user_buffer = 0x22;

 protected:
  void SetUp() override {
    mem_reserve_guest_space();
    mem_reset_for_test();
    kernel_reset_for_test();
    ASSERT_EQ(mem_map(tls_address, 0x1000, mem_state_thread_local, mem_perm_rw), 0);
    ASSERT_EQ(mem_map(buffer_address, 0x1000, mem_state_normal, mem_perm_rw), 0);
    ipc_init();
    ipc_fallback_reset_for_test();
    sm_registry_reset_for_test();
    ctx.tpidrro_el0 = tls_address;
    ctx.memory_base = guest_memory_base;
    ctx.pc = 0x8001234;
  }
  void TearDown() override {
    sm_registry_reset_for_test();
    kernel_reset_for_test();
    mem_reset_for_test();
  }

 public:
  GuestContext ctx{};

  static void svc_on(GuestContext* c, u32 number) { kernel_svc_dispatch(c, number); }
  void svc(u32 number) { svc_on(&ctx, number); }

  u32* tls() { return tls_of(&ctx); }
  static u32* tls_of(GuestContext* c) { return reinterpret_cast<u32*>(mem_host_pointer(c->tpidrro_el0)); }

  // Sends `q` on the session from the context's TLS page and reads the reply
  // (x0 in *x0).
  static guest_ipc::Reply send_on(GuestContext* c, u32 handle, const guest_ipc::Request& q, u64* x0 = nullptr) {
    const Message m = build(q);
    std::memcpy(tls_of(c), m.words, sizeof m.words);
    c->x[0] = handle;
    svc_on(c, svc_send_sync_request);
    if (x0) *x0 = c->x[0];
    EXPECT_EQ(c->x[0], 0u) << "SendSyncRequest on handle " << std::hex << handle;
    return guest_ipc::read_reply(tls_of(c), q.domain, q.type >= guest_ipc::type_tipc_base);
  }
  guest_ipc::Reply send(u32 handle, const guest_ipc::Request& q, u64* x0 = nullptr) { return send_on(&ctx, handle, q, x0); }

  // A CMIF request of `command` with one u32 argument.
  static guest_ipc::Request cmif(u32 command, const u32* arg = nullptr, u32 token = 0x5151) {
    guest_ipc::Request q;
    q.command = command;
    q.token = token;
    q.args = arg;
    q.args_size = arg ? 4 : 0;
    return q;
  }
  static guest_ipc::Request control(u32 command) {
    guest_ipc::Request q = cmif(command);
    q.type = guest_ipc::type_control;
    return q;
  }
  static guest_ipc::Request domain(u32 object, u32 command, const u32* arg = nullptr) {
    guest_ipc::Request q = cmif(command, arg);
    q.domain = true;
    q.object_id = object;
    return q;
  }
  static guest_ipc::Request domain_close(u32 object) {
    guest_ipc::Request q = domain(object, 0);
    q.domain_command = guest_ipc::domain_close;
    return q;
  }

  void close_handle(u32 handle) { EXPECT_EQ(kernel_handle_close(handle), 0u); }
};
