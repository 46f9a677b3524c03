// "sm:" as the game reaches it: ConnectToNamedPort, then its commands in
// their CMIF and TIPC forms, over a registry of the test's own.
#include "services/sm/sm.h"

#include "support/ipc_session.h"
#include "support/log_capture.h"

namespace {

// Talks to sm: the way a guest does and checks the replies, the objects behind the returned
// handles and the exact log text. SetUp fills the registry, connects to the named port and keeps
// the session handle; get_service then sends a lookup over it, and object_of follows a returned
// handle to the host object, so a test can see which factory made it. The log limit for unknown
// services outlasts the sessions that reach them.
int count_of(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  return n;
}

class SmTest : public IpcSessionTest {
 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    sm_register_service("sm:", sm_open_service);
    sm_register_service("fsp-srv", [] { return ipc_service_create("fsp-srv", ipc_stub_handler, 0); });
    sm_register_service("nfp:user", [] { return ipc_service_create("nfp:user", ipc_stub_handler, 0); });
    // The object is called apm while its registered name is apm:am, so a lookup that matched
    // prefixes would give apm for apm: and be noticed.
    sm_register_service("apm:am", [] { return ipc_service_create("apm", ipc_stub_handler, 0); });
    std::memcpy(mem_host_pointer(buffer_address), "sm:\0\0\0\0\0\0\0\0\0", 12);
    ctx.x[1] = buffer_address;
    svc(svc_connect_to_named_port);
    ASSERT_EQ(ctx.x[0], 0u);
    sm = static_cast<u32>(ctx.x[1]);
  }

  // GetServiceHandle (CMIF command 1, or TIPC type 17) with up to 8 name bytes.
  guest_ipc::Reply get_service(const char* name, bool tipc = false) {
    // Starts as zeros, so a short name is padded. A name of eight characters fills it and has no
    // terminator.
    char bytes[8] = {};
    std::memcpy(bytes, name, std::min<size_t>(std::strlen(name), 8));
    guest_ipc::Request q = cmif(1);
    if (tipc) q.type = guest_ipc::type_tipc_base + 1;
    q.args = bytes;
    q.args_size = 8;
    return send(sm, q);
  }

  // The service object behind a session handle.
  IpcService* object_of(u32 handle) {
    // The reference taken here is given back before returning, so the pointer is borrowed: it is
    // good only while the session behind the handle stays open.
    KernelObject* o = kernel_handle_acquire(handle, kernel_kind_session);
    EXPECT_NE(o, nullptr);
    IpcService* s = o ? reinterpret_cast<IpcSession*>(o)->service : nullptr;
    kernel_object_release(o);
    return s;
  }

  u32 sm = 0;
};

TEST_F(SmTest, InitializeWithAPidAnswersSuccessWithNoData) {
  guest_ipc::Request q = cmif(0, nullptr, 0xBEEF);
  q.send_pid = true;
  const u64 zero = 0;
  q.args = &zero;
  q.args_size = 8;
  const guest_ipc::Reply r = send(sm, q);
  EXPECT_EQ(r.w0, 0u);
  EXPECT_EQ(r.w1, 10u);
  EXPECT_EQ(r.magic, guest_ipc::sfco);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.token, 0xBEEFu);
}

TEST_F(SmTest, GetServiceHandleGivesANewSessionAndObjectEveryTime) {
  LogCapture log;
  const guest_ipc::Reply first = get_service("fsp-srv");
  const guest_ipc::Reply second = get_service("fsp-srv");
  for (const guest_ipc::Reply* r : {&first, &second}) {
    // Bit 31 of this header word announces a handle descriptor, and the low bits give the data
    // size in words: 8 here, 1 in the TIPC reply.
    EXPECT_EQ(r->w1, 0x80000008u);
    EXPECT_EQ(r->result, 0u);
    ASSERT_EQ(r->move_count, 1u);
  }
  EXPECT_NE(first.move_handles[0], second.move_handles[0]);
  IpcService* a = object_of(first.move_handles[0]);
  IpcService* b = object_of(second.move_handles[0]);
  EXPECT_NE(a, b);
  EXPECT_STREQ(a->name, "fsp-srv");
  EXPECT_EQ(log.text(), "sm: GetServiceHandle(fsp-srv)\nsm: GetServiceHandle(fsp-srv)\n");
}

TEST_F(SmTest, NamesMatchExactlyOverEightBytes) {
  LogCapture log;
  IpcService* nfp = object_of(get_service("nfp:user").move_handles[0]);
  EXPECT_STREQ(nfp->name, "nfp:user");
  EXPECT_EQ(nfp->handler, ipc_stub_handler);
  // A prefix of a registered name is another name.
  IpcService* apm = object_of(get_service("apm:").move_handles[0]);
  EXPECT_STREQ(apm->name, "apm:");
  EXPECT_EQ(apm->handler, hle_generic_handler);
  // Bytes past the eighth are never read.
  IpcService* cut = object_of(get_service("fsp-srv-and-more").move_handles[0]);
  // The cut leaves fsp-srv-, whose eighth byte is a dash where the registered fsp-srv has a zero,
  // so it is a different name.
  EXPECT_STREQ(cut->name, "fsp-srv-");
  EXPECT_EQ(log.text(),
            "sm: GetServiceHandle(nfp:user)\n"
            "sm: service 'apm:' does not exist in Ambrelune: using a stub\nsm: GetServiceHandle(apm:)\n"
            "sm: service 'fsp-srv-' does not exist in Ambrelune: using a stub\nsm: GetServiceHandle(fsp-srv-)\n");
}

TEST_F(SmTest, AnUnknownServiceAnswersEveryCommandAndLogsThreeCallsOfEach) {
  LogCapture log;
  const u32 first = get_service("xyz:u").move_handles[0];
  const u32 second = get_service("xyz:u").move_handles[0];
  EXPECT_EQ(count_of(log.text(), "sm: service 'xyz:u' does not exist in Ambrelune: using a stub\n"), 2);
  for (int i = 0; i < 4; i++) {
    // Four calls alternate between two sessions, yet three lines appear, so the limit is counted
    // across sessions and not for each one. Command 4 has a count of its own.
    const guest_ipc::Reply r = send(i % 2 ? second : first, cmif(3));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data_size, 0u);
  }
  send(first, cmif(4));
  EXPECT_EQ(count_of(log.text(), "  [not implemented] xyz:u cmd 3 -> ok\n"), 3);
  EXPECT_EQ(count_of(log.text(), "  [not implemented] xyz:u cmd 4 -> ok\n"), 1);
  // Closed, its name goes with its state; the log limit stays.
  close_handle(first);
  close_handle(second);
  const u32 third = get_service("xyz:u").move_handles[0];
  send(third, cmif(3));
  EXPECT_EQ(count_of(log.text(), "cmd 3 -> ok"), 3);
}

TEST_F(SmTest, RegisterUnregisterAndDetachAreSilentAndOtherCommandsAreStubs) {
  LogCapture log;
  for (const u32 command : {2u, 3u, 4u}) {
    const guest_ipc::Reply r = send(sm, cmif(command));
    EXPECT_EQ(r.result, 0u) << command;
    EXPECT_EQ(r.data_size, 0u) << command;
  }
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(send(sm, cmif(5)).result, 0u);
  EXPECT_EQ(log.text(), "  [stub] sm: cmd 5 -> ok\n");
}

TEST_F(SmTest, TipcFormsAnswerTheSame) {
  LogCapture log;
  const guest_ipc::Reply get = get_service("fsp-srv", true);
  EXPECT_EQ(get.w0, 0u);
  EXPECT_EQ(get.w1, 0x80000001u);
  ASSERT_EQ(get.move_count, 1u);
  EXPECT_STREQ(object_of(get.move_handles[0])->name, "fsp-srv");
  EXPECT_EQ(get.result, 0u);
  guest_ipc::Request init;
  // A TIPC type carries the command itself: the base alone is command 0, and base + 1 is command
  // 1.
  init.type = guest_ipc::type_tipc_base;
  const guest_ipc::Reply r = send(sm, init);
  EXPECT_EQ(r.w1, 1u);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(log.text(), "sm: GetServiceHandle(fsp-srv)\n");
}

TEST(SmGeneric, TheNameIsKeptToFifteenCharacters) {
  IpcService* s = hle_generic_service("0123456789abcdefghij");
  EXPECT_STREQ(s->name, "0123456789abcde");
  // Compares addresses, not text: the name is stored at the start of the state, so it lives only
  // as long as the state does and must not be read after the release.
  EXPECT_EQ(s->name, s->state);
  ipc_service_release(s);
}

}  // namespace
