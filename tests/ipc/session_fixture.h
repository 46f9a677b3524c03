#pragma once
// Requests through the kernel calls themselves, on a plain GuestContext whose
// TLS page and a buffer of its own are mapped guest memory.
#include "core/code_module.h"
#include "core/memory.h"
#include "ipc_fixture.h"
#include "kernel/kernel.h"

class SessionTest : public testing::Test {
 public:
  static constexpr u64 tls_address = 0x10000000;
  static constexpr u64 buffer_address = 0x10010000;
  static constexpr u32 svc_connect_to_named_port = 0x1F;
  static constexpr u32 svc_send_sync_request = 0x21;
  static constexpr u32 svc_send_sync_request_with_user_buffer = 0x22;
  static constexpr u32 svc_close_handle = 0x16;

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

// A service whose command 1 answers its argument + 1 and the object's
// calls so far, command 2 answers a new interface of the same kind, command 3
// answers the id of its first input object's words[1], and command 4 answers
// the Horizon result 0xE401.
struct EchoService {
  static inline std::atomic<int> destroyed{0};
  static u32 handler(IpcService* s, IpcRequest* r) {
    const u64 calls = std::atomic_ref<u64>(s->words[0]).fetch_add(1) + 1;
    switch (r->command) {
      case 1:
        hle_push_u32(r, hle_read_u32(r, 0) + 1);
        hle_push_u32(r, static_cast<u32>(calls));
        return 0;
      case 2:
        ipc_push_out_object(r, make(hle_read_u32(r, 0)));
        return 0;
      case 3: {
        IpcService* in = ipc_get_in_object(r, 0);
        hle_push_u32(r, in ? static_cast<u32>(in->words[1]) : 0xFFFFFFFF);
        ipc_service_release(in);
        return 0;
      }
      case 4:
        return 0xE401;
      default:
        return ipc_stub_handler(s, r);
    }
  }
  static IpcService* make(u32 tag = 0) {
    IpcService* s = ipc_service_create("echo", handler, 0);
    s->words[1] = tag;
    s->destroy = [](IpcService*) { destroyed++; };
    return s;
  }
};
