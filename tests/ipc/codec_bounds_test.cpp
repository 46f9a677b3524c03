// What the header claims never moves a read or a write past the message:
// maximal counts against a guard page, replies too big for the message, and
// pushes past the reply's arrays.
#include "support/guarded_buffer.h"
#include "ipc_fixture.h"

namespace {

TEST(CodecBounds, MaximalCountsAgainstAGuardPageDoNotReadPastTheMessage) {
  GuardedBuffer buffer(ipc_message_size, GuardedBuffer::guard_after);
  // 15 descriptors of every kind, 1023 raw words, C mode 15, 15 handles of
  // each kind and a pid; a domain header claiming 255 objects after 0xFFFF bytes.
  u32 words[64];
  for (u32& w : words) w = 0xFFFFFFFF;
  words[0] = 0xFFFF0004;
  const struct {
    const char* what;
    u32 w1;
  } shapes[] = {{"everything", 0xFFFFFFFF}, {"no handle descriptor", 0x7FFFFFFF}, {"C mode 15 only", 0x3C00}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    words[1] = shape.w1;
    buffer.fill(words, sizeof words);
    for (const bool domain : {false, true}) {
      LooseSession session(domain);
      auto r = std::make_unique<IpcRequest>();
      r->message = reinterpret_cast<u32*>(buffer.data());
      r->session = &session.session;
      ipc_parse_request(r.get());
      EXPECT_LE(r->copy_count, 8u);
      EXPECT_LE(r->move_count, 8u);
      EXPECT_EQ(r->x_count, 8);
      EXPECT_EQ(r->c_count, 8);
      EXPECT_LE(r->domain_in_count, 8u);
      // The handler's view: 256 bytes behind data, all inside the request.
      ASSERT_GE(r->data, r->raw);
      ASSERT_LE(r->data + r->data_size, r->raw + sizeof r->raw);
      // What lies past the message reads as zero.
      const u32 inside = static_cast<u32>(r->raw + ipc_message_size - r->data);
      for (u32 i = inside; i < r->data_size; i++) ASSERT_EQ(hle_read_u8(r.get(), i), 0) << i;
    }
  }
}

TEST(CodecBounds, ADomainPayloadSizePastTheMessageReadsZeroIds) {
  // Input object ids claimed at byte 16 + 16 + 0xFFFF: outside, so 0.
  Message m{{0, 4}, {1, 12}, {4, 0xFFFF0301}, {5, 1}, {8, guest_ipc::sfci}};
  LooseSession domain(true);
  auto r = parse(m, &domain.session);
  ASSERT_EQ(r->domain_in_count, 3u);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(r->domain_in_objects[i], 0u);
}

// The reply's message in a guarded buffer: the writer never reaches the guard.
struct GuardedReply {
  GuardedBuffer buffer{ipc_message_size, GuardedBuffer::guard_after};
  std::unique_ptr<IpcRequest> r = std::make_unique<IpcRequest>();
  GuardedReply() {
    r->message = reinterpret_cast<u32*>(buffer.data());
    r->token = 0x77;
  }
  guest_ipc::Reply written(bool domain = false) {
    ipc_write_response(r.get());
    return guest_ipc::read_reply(r->message, domain, r->is_tipc != 0);
  }
};

TEST(CodecBounds, RepliesTooBigForTheMessageAreAnsweredWithAnErrorAlone) {
  ipc_fallback_reset_for_test();
  struct Case {
    const char* what;
    u32 data_bytes;
    u32 copies, moves, pointers, objects;
    bool domain, tipc, fits;
  };
  const Case cases[] = {
      {"224 data bytes: exactly 0x100", 224, 0, 0, 0, 0, false, false, true},
      {"228 data bytes", 228, 0, 0, 0, 0, false, false, false},
      {"TIPC 244 data bytes: exactly 0x100", 244, 0, 0, 0, 0, false, true, true},
      {"TIPC 248 data bytes", 248, 0, 0, 0, 0, false, true, false},
      {"8 copies, 8 moves, 8 pointers, 256 bytes", 256, 8, 8, 8, 0, false, false, false},
      {"8 moves and 8 objects: 16 for a 4-bit count", 0, 0, 8, 0, 8, false, false, false},
      {"8 moves and 7 objects: 15", 0, 0, 8, 0, 7, false, false, true},
      {"domain: 8 objects and 160 data bytes", 160, 0, 0, 0, 8, true, false, true},
      {"domain: 8 objects and 196 data bytes", 196, 0, 0, 0, 8, true, false, false},
  };
  u32 command = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LooseSession domain(true);
    GuardedReply g;
    g.r->command = command++;  // a pair of its own: each is logged
    g.r->is_tipc = c.tipc;
    if (c.domain) {
      g.r->session = &domain.session;
      g.r->domain_command = 2;
    }
    CountingService::destroyed = 0;
    for (u32 i = 0; i < c.data_bytes; i++) hle_push_u8(g.r.get(), static_cast<u8>(i));
    for (u32 i = 0; i < c.copies; i++) ipc_push_copy_handle(g.r.get(), 0);  // 0: no handle to close
    for (u32 i = 0; i < c.moves; i++) ipc_push_move_handle(g.r.get(), 0);
    for (u32 i = 0; i < c.pointers; i++) ipc_push_out_pointer(g.r.get(), 0x1000, 0x10);
    // Objects of a plain reply would become sessions: only the refused ones here.
    if (c.domain || !c.fits)
      for (u32 i = 0; i < c.objects; i++) ipc_push_out_object(g.r.get(), CountingService::make());
    ASSERT_EQ(g.r->reply_refused, 0u);  // every push itself was in bounds
    LogCapture log;
    const guest_ipc::Reply reply = g.written(c.domain);
    if (c.fits) {
      EXPECT_EQ(reply.result, 0u);
      EXPECT_EQ(reply.data_size, (c.data_bytes + 3) & ~3u);
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_EQ(reply.result, ipc_result_reply_too_big);
      EXPECT_EQ(reply.data_size, 0u);
      EXPECT_EQ(reply.copy_count + reply.move_count + reply.pointer_count + reply.object_count, 0u);
      EXPECT_EQ(CountingService::destroyed, static_cast<int>(c.objects));  // released, not leaked
      EXPECT_EQ(count_of(log.text(), "does not fit the message"), 1) << log.text();
      if (!c.tipc) {
        EXPECT_EQ(reply.magic, guest_ipc::sfco);
        EXPECT_EQ(reply.token, 0x77u);
      }
    }
  }
}

TEST(CodecBounds, ARefusedReplyIsLoggedOncePerServiceAndCommand) {
  ipc_fallback_reset_for_test();
  IpcService* service = CountingService::make("bulky");
  LogCapture log;
  for (const u32 command : {5u, 5u, 6u}) {
    GuardedReply g;
    g.r->object = service;
    g.r->command = command;
    for (u32 i = 0; i < 57; i++) hle_push_u32(g.r.get(), i);
    g.written();
  }
  EXPECT_EQ(count_of(log.text(), "ipc: the reply of bulky cmd 5 does not fit the message"), 1) << log.text();
  EXPECT_EQ(count_of(log.text(), "ipc: the reply of bulky cmd 6 does not fit the message"), 1) << log.text();
  ipc_service_release(service);
}

TEST(CodecBounds, APushPastItsBoundStoresNothingAndRefusesTheReply) {
  struct Case {
    const char* what;
    void (*fill)(IpcRequest*);  // fills the kind to its bound
    void (*push)(IpcRequest*);  // one more
  };
  const Case cases[] = {
      {"ninth copy handle", [](IpcRequest* r) { for (int i = 0; i < 8; i++) ipc_push_copy_handle(r, 0); },
       [](IpcRequest* r) { ipc_push_copy_handle(r, 0); }},
      {"ninth move handle", [](IpcRequest* r) { for (int i = 0; i < 8; i++) ipc_push_move_handle(r, 0); },
       [](IpcRequest* r) { ipc_push_move_handle(r, 0); }},
      {"ninth pointer", [](IpcRequest* r) { for (int i = 0; i < 8; i++) ipc_push_out_pointer(r, 1, 1); },
       [](IpcRequest* r) { ipc_push_out_pointer(r, 1, 1); }},
      {"ninth object", [](IpcRequest* r) { for (int i = 0; i < 8; i++) ipc_push_out_object(r, CountingService::make()); },
       [](IpcRequest* r) { ipc_push_out_object(r, CountingService::make()); }},
      {"byte 257", [](IpcRequest* r) { for (int i = 0; i < 256; i++) hle_push_u8(r, 1); },
       [](IpcRequest* r) { hle_push_u8(r, 1); }},
      {"u32 at 254", [](IpcRequest* r) { for (int i = 0; i < 254; i++) hle_push_u8(r, 1); },
       [](IpcRequest* r) { hle_push_u32(r, 1); }},
      {"u64 aligned to 256", [](IpcRequest* r) { for (int i = 0; i < 249; i++) hle_push_u8(r, 1); },
       [](IpcRequest* r) { hle_push_u64(r, 1); }},
      {"bytes past 256", [](IpcRequest* r) { hle_push_bytes(r, std::string(200, 'x').data(), 200); },
       [](IpcRequest* r) { hle_push_bytes(r, std::string(57, 'y').data(), 57); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = std::make_unique<IpcRequest>();
    c.fill(r.get());
    ASSERT_EQ(r->reply_refused, 0u);
    auto before = std::make_unique<IpcRequest>(*r);
    CountingService::destroyed = 0;
    c.push(r.get());
    EXPECT_EQ(r->reply_refused, 1u);
    r->reply_refused = 0;
    EXPECT_EQ(std::memcmp(r.get(), before.get(), sizeof *r), 0) << "the refused push changed the request";
    // The ninth object's reference is the reply's, and the reply cannot take it.
    if (std::string(c.what) == "ninth object") {
      EXPECT_EQ(CountingService::destroyed, 1);
    }
    for (i32 i = 0; i < r->out_object_count; i++) ipc_service_release(r->out_objects[i]);
  }
}

TEST(CodecBounds, ReadsOfTheRequestDataStopAtItsSize) {
  Message m{{0, 4}, {1, 8}, {4, guest_ipc::sfci}, {8, 0x11223344}, {9, 0x55667788}};
  auto r = parse(m);
  EXPECT_EQ(hle_read_u8(r.get(), 0), 0x44);
  EXPECT_EQ(hle_read_u32(r.get(), 1), 0x88112233u);
  EXPECT_EQ(hle_read_u64(r.get(), 0), 0x5566778811223344ull);
  EXPECT_EQ(hle_read_u8(r.get(), 256), 0);
  EXPECT_EQ(hle_read_u32(r.get(), 253), 0u);   // no partial read
  EXPECT_EQ(hle_read_u64(r.get(), 249), 0u);
  EXPECT_EQ(hle_read_u32(r.get(), 0xFFFFFFFE), 0u);  // no wrap
}

}  // namespace
