// Sessions through SendSyncRequest: control commands, domains, closes, the
// invalid-handle path, user buffers and reference counting.
#include "session_fixture.h"

namespace {

// The handle is valid but names an event, so the check has to cover the object's kind and not just
// whether the handle exists.
TEST_F(SessionTest, AHandleThatIsNoSessionAnswersE401WithoutAParse) {
  KernelEvent* event = kernel_event_create("not a session", 0);
  const u32 handle = kernel_handle_create(&event->header);
  // Each of the 64 words gets its own value, so a reply or a cleared message anywhere in the 0x100
  // bytes shows up below.
  for (u32 i = 0; i < 64; i++) tls()[i] = 0xA0 + i;
  LogCapture log;
  ctx.x[0] = handle;
  svc(svc_send_sync_request);
  EXPECT_EQ(ctx.x[0], 0xE401u);
  for (u32 i = 0; i < 64; i++) ASSERT_EQ(tls()[i], 0xA0 + i) << "the message was touched";
  char line[96];
  std::snprintf(line, sizeof line, "SendSyncRequest to invalid handle %x (pc=8001234)\n", handle);
  EXPECT_EQ(log.text(), line);
  close_handle(handle);
}

TEST_F(SessionTest, AHandlersResultTravelsInTheReplyAndX0StaysZero) {
  const u32 handle = ipc_session_create(EchoService::make());
  const u32 arg = 41;
  const guest_ipc::Reply echo = send(handle, cmif(1, &arg));
  EXPECT_EQ(echo.w0, 0u);
  // Two u32 answers are 8 data bytes: 8 words with padding and header, plus the four extra words
  // of a reply.
  EXPECT_EQ(echo.w1, 12u);
  EXPECT_EQ(echo.magic, guest_ipc::sfco);
  EXPECT_EQ(echo.result, 0u);
  EXPECT_EQ(echo.token, 0x5151u);
  EXPECT_EQ(guest_ipc::word_at(echo.data, 0), 42u);

  // Preset to 1, so a zero afterwards must have come from the call. The same number, 0xE401, means
  // a bad handle when it is in x0, and here it is only the service's own answer.
  u64 x0 = 1;
  const guest_ipc::Reply e401 = send(handle, cmif(4), &x0);
  EXPECT_EQ(x0, 0u);
  EXPECT_EQ(e401.result, 0xE401u);
  close_handle(handle);
}

TEST_F(SessionTest, ControlCommands) {
  const u32 handle = ipc_session_create(EchoService::make());
  LogCapture log;
  const guest_ipc::Reply query = send(handle, control(3));
  // One u32 of data: 28 bytes make 7 words, plus four.
  EXPECT_EQ(query.w1, 11u);
  EXPECT_EQ(guest_ipc::word_at(query.data, 0), 0x8000u);

  // A control command that is not known is answered with success and no data, and leaves a log
  // line.
  const guest_ipc::Reply nine = send(handle, control(9));
  EXPECT_EQ(nine.result, 0u);
  EXPECT_EQ(nine.data_size, 0u);
  EXPECT_EQ(log.text(), "control 9\n");

  // Converted twice: id 1 both times, one domain.
  const guest_ipc::Reply first = send(handle, control(0));
  // Acquiring takes a reference, which keeps the session in place while its fields are read; it is
  // given back before the handle is closed.
  KernelObject* object = kernel_handle_acquire(handle, kernel_kind_session);
  ASSERT_NE(object, nullptr);
  IpcDomain* domain = reinterpret_cast<IpcSession*>(object)->domain;
  const guest_ipc::Reply second = send(handle, control(0));
  EXPECT_EQ(guest_ipc::word_at(first.data, 0), 1u);
  EXPECT_EQ(guest_ipc::word_at(second.data, 0), 1u);
  EXPECT_EQ(reinterpret_cast<IpcSession*>(object)->domain, domain);
  // A second conversion must neither replace the table, which would lose the open objects, nor add
  // the root to it again.
  EXPECT_EQ(domain->count, 1u);
  kernel_object_release(object);
  close_handle(handle);
}

TEST_F(SessionTest, DomainMessagesReachTheirObjectsAndBadIdsAnswer1D60A) {
  EchoService::destroyed = 0;
  const u32 handle = ipc_session_create(EchoService::make(10));
  send(handle, control(0));
  const u32 arg = 6;
  const guest_ipc::Reply root = send(handle, domain(1, 1, &arg));
  EXPECT_EQ(root.result, 0u);
  // Object 1 is the service the session was created with, and it adds one to its argument: 6 + 1.
  EXPECT_EQ(guest_ipc::word_at(root.data, 0), 7u);
  EXPECT_EQ(root.object_count, 0u);

  // An interface from a domain message becomes object 2, not a handle.
  const u32 tag = 20;
  const guest_ipc::Reply opened = send(handle, domain(1, 2, &tag));
  EXPECT_EQ(opened.move_count, 0u);
  ASSERT_EQ(opened.object_count, 1u);
  EXPECT_EQ(opened.objects[0], 2u);
  // Command 3 finds object 2 as its input object.
  guest_ipc::Request with_input = domain(1, 3);
  with_input.in_objects[0] = 2;
  with_input.in_object_count = 1;
  // The answer is the tag in the input object's words[1], so 20 shows that id 2 was resolved to
  // the object opened above.
  EXPECT_EQ(guest_ipc::word_at(send(handle, with_input).data, 0), 20u);

  LogCapture log;
  // Zero, the first id past the two in use, and a very large one: below, just beyond and far
  // outside the table.
  for (const u32 id : {0u, 3u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(id);
    const guest_ipc::Reply bad = send(handle, domain(id, 1, &arg));
    EXPECT_EQ(bad.result, ipc_result_invalid_domain_object);
    // The error still travels in a complete domain reply with its magic, and the call itself
    // succeeds.
    EXPECT_EQ(bad.magic, guest_ipc::sfco);
    EXPECT_EQ(bad.object_count, 0u);
  }
  EXPECT_EQ(log.text(), "invalid domain object 0\ninvalid domain object 3\ninvalid domain object 2147483647\n");

  // Closed, object 2 answers 0x1D60A, and its slot is the next add's.
  const guest_ipc::Reply closed = send(handle, domain_close(2));
  EXPECT_EQ(closed.w1, 14u);
  EXPECT_EQ(closed.result, 0u);
  EXPECT_EQ(EchoService::destroyed, 1);
  EXPECT_EQ(send(handle, domain(2, 1, &arg)).result, ipc_result_invalid_domain_object);
  // The freed id goes to a different object, so an old id can reach a new interface once its slot
  // is taken again.
  EXPECT_EQ(send(handle, domain(1, 2, &tag)).objects[0], 2u);

  // Object 1 can be closed too; slot 0 is never reused.
  send(handle, domain_close(1));
  EXPECT_EQ(send(handle, domain(1, 1, &arg)).result, ipc_result_invalid_domain_object);
  // Ids 1 and 2 are the first two slots. Slot 0 is free now, yet the new object gets 3. It is
  // opened through object 2, because the root no longer answers.
  EXPECT_EQ(send(handle, domain(2, 2, &tag)).objects[0], 3u);
  close_handle(handle);
  // The closed object 2, its replacement, object 3 and the root.
  EXPECT_EQ(EchoService::destroyed, 4);
}

TEST_F(SessionTest, AnInterfaceOnAPlainSessionIsANewSessionHandle) {
  const u32 handle = ipc_session_create(EchoService::make());
  const u32 tag = 30;
  const guest_ipc::Reply opened = send(handle, cmif(2, &tag));
  // Bit 31 announces the handle. Descriptor and handle reach byte 16, so there is no padding, and
  // the size is the 4-word header plus four.
  EXPECT_EQ(opened.w1, 0x80000008u);
  ASSERT_EQ(opened.move_count, 1u);
  const u32 child = opened.move_handles[0];
  const u32 arg = 1;
  EXPECT_EQ(guest_ipc::word_at(send(child, cmif(1, &arg)).data, 0), 2u);
  // The child as a move handle: the input object of command 3.
  guest_ipc::Request with_handle = cmif(3);
  with_handle.move_handles[0] = child;
  with_handle.move_count = 1;
  // The parent service turns the handle back into the child's object and reads its tag, 30, which
  // shows that a handle works as an input object on a plain session.
  EXPECT_EQ(guest_ipc::word_at(send(handle, with_handle).data, 0), 30u);
  close_handle(child);
  close_handle(handle);
}

TEST_F(SessionTest, ACloneSharesTheDomainTable) {
  EchoService::destroyed = 0;
  const u32 handle = ipc_session_create(EchoService::make(1));
  send(handle, control(0));
  const guest_ipc::Reply clone = send(handle, control(2));
  ASSERT_EQ(clone.move_count, 1u);
  const u32 twin = clone.move_handles[0];
  const u32 tag = 40;
  // Added through the clone, reached through the original, and the other way.
  ASSERT_EQ(send(twin, domain(1, 2, &tag)).objects[0], 2u);
  const u32 arg = 0;
  EXPECT_EQ(send(handle, domain(2, 1, &arg)).result, 0u);
  EXPECT_EQ(send(handle, domain(1, 2, &tag)).objects[0], 3u);
  EXPECT_EQ(send(twin, domain(3, 1, &arg)).result, 0u);
  // CloneCurrentObjectEx is the same.
  const u32 third = send(handle, control(4)).move_handles[0];
  EXPECT_EQ(send(third, domain(3, 1, &arg)).result, 0u);

  close_handle(handle);
  close_handle(third);
  EXPECT_EQ(EchoService::destroyed, 0);  // the twin still holds the table
  close_handle(twin);
  // The root and the two objects opened through different sessions go together with the last
  // handle.
  EXPECT_EQ(EchoService::destroyed, 3);
}

TEST_F(SessionTest, ACloneOfAPlainSessionIsPlain) {
  const u32 handle = ipc_session_create(EchoService::make());
  const u32 twin = send(handle, control(2)).move_handles[0];
  KernelObject* object = kernel_handle_acquire(twin, kernel_kind_session);
  ASSERT_NE(object, nullptr);
  IpcSession* s = reinterpret_cast<IpcSession*>(object);
  EXPECT_EQ(s->is_domain, 0);
  EXPECT_EQ(s->domain, nullptr);
  // The clone's kernel object carries the name of the service behind it.
  EXPECT_STREQ(s->header.name, "echo");
  kernel_object_release(object);
  close_handle(twin);
  close_handle(handle);
}

TEST_F(SessionTest, DestroyRunsOnceWhenTheLastReferenceGoes) {
  CountingService::destroyed = 0;
  IpcService* service = CountingService::make();
  const u32 handle = ipc_session_create(service);
  const u32 twin = send(handle, control(2)).move_handles[0];
  // A type-2 close is answered with nothing and leaves the handle working.
  for (u32 i = 0; i < 64; i++) tls()[i] = 0xC0 + i;
  // Only the two header words are set, so the pattern from word 2 onwards must survive. A reply
  // would overwrite it.
  tls()[0] = guest_ipc::type_close;
  tls()[1] = 0;
  ctx.x[0] = handle;
  svc(svc_send_sync_request);
  EXPECT_EQ(ctx.x[0], 0u);
  for (u32 i = 2; i < 64; i++) ASSERT_EQ(tls()[i], 0xC0 + i) << "a close wrote a reply";
  // The session still answers after the close message. Only closing the handle gives up its
  // reference.
  EXPECT_EQ(send(handle, cmif(7)).result, 0u);

  close_handle(handle);
  EXPECT_EQ(CountingService::destroyed, 0);
  close_handle(twin);
  EXPECT_EQ(CountingService::destroyed, 1);
  // A second close of the same handle must fail without dropping another reference, so the destroy
  // count stays at 1.
  EXPECT_EQ(kernel_handle_close(twin), result_invalid_handle);
  EXPECT_EQ(CountingService::destroyed, 1);
}

TEST_F(SessionTest, AUserBufferMustBeMappedGuestMemory) {
  const u32 handle = ipc_session_create(EchoService::make());
  const u32 arg = 99;
  const Message m = build(cmif(1, &arg));
  // The request is placed in ordinary guest memory instead of the thread's message area. The call
  // takes its address in x0, its size in x1 and the handle in x2.
  std::memcpy(mem_host_pointer(buffer_address), m.words, sizeof m.words);
  ctx.x[0] = buffer_address;
  ctx.x[1] = 0x100;
  ctx.x[2] = handle;
  svc(svc_send_sync_request_with_user_buffer);
  EXPECT_EQ(ctx.x[0], 0u);
  // The reply overwrites the request in the same buffer.
  const guest_ipc::Reply reply = guest_ipc::read_reply(reinterpret_cast<u32*>(mem_host_pointer(buffer_address)), false, false);
  EXPECT_EQ(guest_ipc::word_at(reply.data, 0), 100u);

  const struct {
    const char* what;
    u64 address;
  } bad[] = {{"unmapped", buffer_address + 0x10000},
             {"running off the mapped page", buffer_address + 0xF80},
             {"past the guest space", 0x2000000000ull - 0x80},
             {"wrapping", ~0ull - 0x7F}};
  // Each buffer is 0x100 bytes long. From 0xF80 it runs 0x80 bytes past the 0x1000-byte page; 0x80
  // below 0x2000000000 it ends the same distance beyond it. The last one starts at
  // 0xFFFFFFFFFFFFFF80, so its end wraps round to 0x80, and a check comparing only the end would
  // let it through.
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    // x0 is also where the result comes back, so the address is set again for every call.
    ctx.x[0] = b.address;
    ctx.x[2] = handle;
    svc(svc_send_sync_request_with_user_buffer);
    EXPECT_EQ(ctx.x[0], 0xCC01u);
  }
  // The handle is checked first.
  ctx.x[0] = 0x2000000000ull;
  // Both the address and the handle are bad here, and the handle's error must be the one reported.
  ctx.x[2] = 0x1234;
  LogCapture log;
  svc(svc_send_sync_request_with_user_buffer);
  EXPECT_EQ(ctx.x[0], 0xE401u);
  close_handle(handle);
}

TEST_F(SessionTest, ConnectToNamedPortGivesAnSmSessionOnlyWhenSmIsRegistered) {
  std::memcpy(mem_host_pointer(buffer_address), "sm:\0", 4);
  ctx.x[1] = buffer_address;
  LogCapture log;
  svc(svc_connect_to_named_port);
  EXPECT_EQ(ctx.x[0], 0xF201u);
  EXPECT_EQ(log.text(), "ConnectToNamedPort(sm:) unknown\n");

  sm_register_service("sm:", [] { return EchoService::make(77); });
  // The name's address is still in x1 from the failed call. Success replaces it with the new
  // handle, which is why x1 is set again further down.
  svc(svc_connect_to_named_port);
  ASSERT_EQ(ctx.x[0], 0u);
  const u32 handle = static_cast<u32>(ctx.x[1]);
  const u32 arg = 1;
  EXPECT_EQ(guest_ipc::word_at(send(handle, cmif(1, &arg)).data, 0), 2u);
  close_handle(handle);

  // Twelve bytes at most, all of them mapped.
  std::memcpy(mem_host_pointer(buffer_address), "fsp-srv:abcdefgh", 16);
  ctx.x[1] = buffer_address;
  svc(svc_connect_to_named_port);
  EXPECT_EQ(ctx.x[0], 0xF201u);
  // The name with its terminator would fit in the 8 bytes left on the page, but all twelve have to
  // be readable, so the call fails on the pointer before any lookup and logs nothing.
  std::memcpy(mem_host_pointer(buffer_address + 0xFF8), "sm:", 4);
  ctx.x[1] = buffer_address + 0xFF8;
  svc(svc_connect_to_named_port);
  EXPECT_EQ(ctx.x[0], result_invalid_pointer);
  EXPECT_EQ(log.text(), "ConnectToNamedPort(sm:) unknown\nConnectToNamedPort(fsp-srv:abcd) unknown\n");
}

TEST_F(SessionTest, EachHandledRequestLeavesATraceLine) {
  const u32 handle = ipc_session_create(EchoService::make());
  const u32 arg = 0xAB;
  // The count so far is also the index of the next line, so reading line `before` gives the one
  // this request leaves.
  const u32 before = ipc_trace_count();
  send(handle, cmif(1, &arg));
  ASSERT_EQ(ipc_trace_count(), before + 1);
  char line[ipc_trace_line_size];
  ipc_trace_read(before, line);
  // The line shows the first two argument words in hexadecimal: 0xAB, and 0 for the one that was
  // not sent.
  EXPECT_STREQ(line, "echo cmd 1 (in ab 0) -> 0");
  send(handle, control(3));  // control commands reach no handler
  EXPECT_EQ(ipc_trace_count(), before + 1);
  close_handle(handle);
}

}  // namespace
