// Hand-computed messages as literal words: the parser, the reply writer and
// the guest-side builder are each held to them, so a mistake made the same
// way in builder and parser still shows.
#include "ipc_fixture.h"

namespace {

using guest_ipc::sfci;
using guest_ipc::sfco;

// The whole word array is compared, not just the words a vector lists, so a stray value in padding
// or past the end of the payload fails the test as well.
void expect_words(const Message& got, const Message& expected) {
  EXPECT_EQ(std::memcmp(got.words, expected.words, sizeof got.words), 0)
      << "got:" << got.dump() << "\nexpected:" << expected.dump();
}

// ---- Requests ----

TEST(CodecVectors, NineCopyHandlesKeepEightAndTheRestIsStillFound) {
  // hd = 9 copies; handles in words 3-11; X at 12-13; raw data from word 14,
  // its payload at byte 64 (word 16).
  Message m{{0, 0x00010004}, {1, 0x80000007}, {2, 9 << 1}, {12, 0x00400000}, {13, 0x12345678},
            {16, sfci},      {18, 7},         {19, 0xAB},  {20, 0xDEADBEEF}};
  // The ninth handle, 0x108 in word 11, is the one the parser cannot keep. It still has to be
  // stepped over: 3 + 9 = 12 is where the X descriptor starts, and counting only the eight kept
  // handles would read it from word 11.
  for (u32 i = 0; i < 9; i++) m.words[3 + i] = 0x100 + i;
  auto r = parse(m);
  EXPECT_EQ(r->copy_count, 8u);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(r->copy_handles[i], 0x100 + i);
  ASSERT_EQ(r->x_count, 1);
  EXPECT_EQ(r->buffers[ipc_buffers_x].address, 0x12345678u);
  // The size is the top half of the descriptor's first word: 0x00400000 >> 16 = 0x40.
  EXPECT_EQ(r->buffers[ipc_buffers_x].size, 0x40u);
  // The X descriptor ends at byte 56, which rounds up to 64 for the payload. From there the
  // command is 8 bytes in (word 18), the token 12 (word 19) and the arguments 16 (word 20).
  EXPECT_EQ(r->command, 7u);
  EXPECT_EQ(r->token, 0xABu);
  EXPECT_EQ(hle_read_u32(r.get(), 0), 0xDEADBEEFu);
}

TEST(CodecVectors, CModeCountsDescriptorsAfterTheRawData) {
  // Raw data of 8 words from word 2: C descriptors from word 10.
  struct Case {
    u32 mode;
    i32 count;
  };
  // Modes 0 and 1 give no descriptors, and from 2 upwards the count is the mode minus 2, so 5
  // gives 3. All three descriptors are present in every message, so a parser that ignored the mode
  // would report too many.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{5, 3}}) {
    SCOPED_TRACE(c.mode);
    Message m{{0, 4},         {1, 8 | c.mode << 10}, {4, sfci},      {10, 0x1000}, {11, 0x01000000},
              {12, 0x2000}, {13, 0x02000001},      {14, 0x3000}, {15, 0x03000002}};
    auto r = parse(m);
    ASSERT_EQ(r->c_count, c.count);
    // The second word of a descriptor holds the size in its top half and the high address bits in
    // its low half. 0x02000001 therefore gives size 0x200 and high address 1, making 0x100002000
    // with the low word 0x2000.
    const u64 expected[3][2] = {{0x1000, 0x100}, {0x100002000, 0x200}, {0x200003000, 0x300}};
    for (i32 i = 0; i < c.count; i++) {
      EXPECT_EQ(r->buffers[ipc_buffers_c + i].address, expected[i][0]);
      EXPECT_EQ(r->buffers[ipc_buffers_c + i].size, expected[i][1]);
    }
  }
}

// Only the third descriptor word is set, so each result comes from one field alone. Bits 28-31
// become address bits 32-35 and bits 24-27 become size bits 32-35; swapping the two fields would
// fail both halves of the test.
TEST(CodecVectors, AThirdWordCarriesTheHighAddressAndSizeBits) {
  Message address_bit{{0, 0x00100004}, {1, 8}, {4, 0x10000000}};
  Message size_bit{{0, 0x00100004}, {1, 8}, {4, 0x01000000}};
  auto a = parse(address_bit);
  auto s = parse(size_bit);
  ASSERT_EQ(a->a_count, 1);
  EXPECT_EQ(a->buffers[0].address, 0x100000000u);
  EXPECT_EQ(a->buffers[0].size, 0u);
  EXPECT_EQ(s->buffers[0].address, 0u);
  EXPECT_EQ(s->buffers[0].size, 0x100000000u);
}

// sm Initialize with a pid: the handle descriptor and pid end at word 5, so
// the CMIF header sits at byte 32 (word 8), not at word 6.
const Message initialize_request{{0, 4},      {1, 0x80000009}, {2, 1}, {3, 0x89ABCDEF}, {4, 0x01234567},
                                 {6, 0x5555}, {7, 0x6666},     {8, sfci}, {10, 0}, {11, 0x77}};

TEST(CodecVectors, InitializeWithPid) {
  Message m = initialize_request;
  auto r = parse(m);
  EXPECT_EQ(r->type, 4u);
  EXPECT_EQ(r->has_pid, 1u);
  // The low half of the pid is in word 3 and the high half in word 4.
  EXPECT_EQ(r->pid, 0x0123456789ABCDEFull);
  // Words 6 and 7 hold nonzero junk inside the alignment padding. The command comes from word 10
  // and the token from word 11, so a payload start that was not rounded up to byte 32 would give
  // other values here.
  EXPECT_EQ(r->command, 0u);
  EXPECT_EQ(r->token, 0x77u);
  // raw counts from the start of the message: 32 bytes to the CMIF header and 16 more for the
  // header itself.
  EXPECT_EQ(r->data, r->raw + 48);
  EXPECT_EQ(r->data_size, 256u);
}

// Each request is filled in first and built only in the loop at the end. The size in word 1
// includes the alignment padding: GetServiceHandle has 8 bytes of padding, a 16-byte header and 8
// argument bytes, which is 32 bytes or 8 words. Initialize needs 12 bytes of padding after its pid
// and so comes to 9 words.
TEST(CodecVectors, ABuilderWritesTheWorkedRequestsWordForWord) {
  // sm Initialize, GetServiceHandle("fsp-srv"), a control message, a domain
  // message to object 1 with 4 argument bytes, a domain close, TIPC sm 1.
  guest_ipc::Request init;
  init.send_pid = true;
  init.pid = 0x0123456789ABCDEFull;
  init.token = 0x77;
  const u64 zero = 0;
  // args is a pointer that build reads later, so the variables it points to must stay alive until
  // the loop has run.
  init.args = &zero;
  init.args_size = 8;
  // With no slack, the size in word 1 is exactly padding, headers and arguments, which is what the
  // expected words spell out.
  init.slack_words = 0;
  Message expected_init{{0, 4}, {1, 0x80000009}, {2, 1}, {3, 0x89ABCDEF}, {4, 0x01234567}, {8, sfci}, {11, 0x77}};

  guest_ipc::Request get;
  get.command = 1;
  get.token = 2;
  // Seven letters and the terminator fill the 8 bytes exactly. Read as little-endian words they
  // are 0x2D707366 ("fsp-") and 0x00767273 ("srv" and a zero).
  const char name[8] = "fsp-srv";
  get.args = name;
  get.args_size = 8;
  get.slack_words = 0;
  Message expected_get{{0, 4}, {1, 8}, {4, sfci}, {6, 1}, {7, 2}, {8, 0x2D707366}, {9, 0x00767273}};

  guest_ipc::Request control;
  control.type = guest_ipc::type_control;
  control.command = 3;
  control.slack_words = 0;
  // 8 bytes of padding and the CMIF header: 6 words of raw data.
  Message expected_control{{0, 5}, {1, 6}, {4, sfci}, {6, 3}};

  guest_ipc::Request domain;
  domain.domain = true;
  domain.object_id = 1;
  domain.command = 9;
  const u32 arg = 0xCAFE;
  domain.args = &arg;
  // The domain header gives the length of what follows it in its top half: a 16-byte CMIF header
  // and 4 argument bytes make 0x14. The close below has no arguments, so its length is 0x10.
  domain.args_size = 4;
  domain.slack_words = 0;
  Message expected_domain{{0, 4}, {1, 11}, {4, 0x00140001}, {5, 1}, {8, sfci}, {10, 9}, {12, 0xCAFE}};

  guest_ipc::Request close;
  close.domain = true;
  close.domain_command = guest_ipc::domain_close;
  close.object_id = 2;
  close.slack_words = 0;
  Message expected_close{{0, 4}, {1, 10}, {4, 0x00100002}, {5, 2}, {8, sfci}};

  guest_ipc::Request tipc;
  tipc.type = guest_ipc::type_tipc_base + 1;
  tipc.args = name;
  // TIPC puts the arguments straight after the two header words, with no padding, magic or token,
  // so 8 bytes count as just 2 words.
  tipc.args_size = 8;
  Message expected_tipc{{0, 17}, {1, 2}, {2, 0x2D707366}, {3, 0x00767273}};

  const struct {
    const char* what;
    const guest_ipc::Request& request;
    const Message& expected;
  } cases[] = {{"Initialize", init, expected_init},       {"GetServiceHandle", get, expected_get},
               {"control", control, expected_control},   {"domain message", domain, expected_domain},
               {"domain close", close, expected_close},  {"TIPC", tipc, expected_tipc}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Message built = build(c.request);
    expect_words(built, c.expected);
  }
}

TEST(CodecVectors, DomainHeadersAreReadOnlyOnADomainSessionForTypes4And6) {
  // A payload that looks like a domain header: {1, 1 object, 0x14, id 2},
  // then a CMIF header with command 9 whose input object id 5 follows.
  Message m{{0, 4}, {1, 12}, {4, 0x00140101}, {5, 2}, {8, sfci}, {10, 9}, {11, 0x33}, {12, 0xCAFE}, {13, 5}};
  // Without a domain the payload at word 4 is taken as the CMIF header itself, so the command is
  // read from word 6 and the token from word 7, both zero. The parse gives these values even
  // though word 4 is not the magic.
  LooseSession plain;
  auto not_domain = parse(m, &plain.session);
  EXPECT_EQ(not_domain->domain_command, 0);
  EXPECT_EQ(not_domain->command, 0u);  // word 6 of the message
  EXPECT_EQ(not_domain->token, 0u);

  LooseSession domain(true);
  auto read = parse(m, &domain.session);
  EXPECT_EQ(read->domain_command, 2);
  EXPECT_EQ(read->domain_object_id, 2u);
  // Word 4 is 0x00140101: command 1, one input object, and 0x14 bytes of CMIF message. The object
  // ids follow those bytes, so the id is at byte 32 + 0x14 = 52, which is word 13.
  ASSERT_EQ(read->domain_in_count, 1u);
  EXPECT_EQ(read->domain_in_objects[0], 5u);
  EXPECT_EQ(read->command, 9u);
  EXPECT_EQ(read->token, 0x33u);
  EXPECT_EQ(hle_read_u32(read.get(), 0), 0xCAFEu);

  // TIPC and control messages on the domain session: no domain header.
  for (const u32 type : {5u, 16u + 3}) {
    SCOPED_TRACE(type);
    Message other = m;
    other.words[0] = type;
    auto r = parse(other, &domain.session);
    EXPECT_EQ(r->domain_command, 0);
  }
  Message tipc = m;
  tipc.words[0] = 16 + 3;
  auto t = parse(tipc, &domain.session);
  EXPECT_EQ(t->is_tipc, 1u);
  // The TIPC command is the message type minus 16, here 19 - 16 = 3; no header in the payload
  // carries it.
  EXPECT_EQ(t->command, 3u);
  EXPECT_EQ(t->data, t->raw + 8);  // right after the header words, no alignment
}

// ---- Replies ----

// A request shell whose reply goes into `m`.
std::unique_ptr<IpcRequest> reply_into(Message& m, u32 token = 0x1234) {
  auto r = std::make_unique<IpcRequest>();
  // The request only points at the caller's words, so the reply is written straight into `m`,
  // which has to outlive the request.
  r->message = m.words;
  r->token = token;
  std::memset(m.words, 0xEE, sizeof m.words);  // the writer must zero it
  return r;
}

TEST(CodecVectors, PlainReplies) {
  {
    SCOPED_TRACE("8 data bytes");
    Message m;
    auto r = reply_into(m);
    hle_push_u64(r.get(), 0x1122334455667788ull);
    ipc_write_response(r.get());
    // A reply's size counts four words more than its contents. Here 8 bytes of padding, 16 of
    // header and 8 of data make 8 words, and the extra four give 12.
    const Message expected{{1, 12}, {4, sfco}, {7, 0x1234}, {8, 0x55667788}, {9, 0x11223344}};
    expect_words(m, expected);
  }
  {
    SCOPED_TRACE("one move handle and 4 data bytes");
    Message m;
    auto r = reply_into(m);
    ipc_push_move_handle(r.get(), 0xABCD);
    hle_push_u32(r.get(), 0x99);
    r->result = 0x1234;
    ipc_write_response(r.get());
    // Bit 31 of word 1 announces the handle descriptor, and 0x20 in word 2 is a move count of one,
    // starting at bit 5. Descriptor and handle end the header words at byte 16, so there is no
    // padding, and the size is 5 words for 20 bytes plus four.
    const Message expected{{1, 0x80000009}, {2, 0x20}, {3, 0xABCD}, {4, sfco}, {6, 0x1234}, {7, 0x1234}, {8, 0x99}};
    expect_words(m, expected);
  }
  {
    SCOPED_TRACE("Initialize: no data");
    Message m;
    auto r = reply_into(m);
    ipc_write_response(r.get());
    const Message expected{{1, 10}, {4, sfco}, {7, 0x1234}};
    expect_words(m, expected);
  }
  {
    SCOPED_TRACE("ConvertCurrentObjectToDomain: u32 1");
    Message m;
    auto r = reply_into(m);
    ipc_push_u32(r.get(), 1);
    ipc_write_response(r.get());
    const Message expected{{1, 11}, {4, sfco}, {7, 0x1234}, {8, 1}};
    expect_words(m, expected);
  }
  {
    SCOPED_TRACE("a copy and a move handle, an output pointer");
    Message m;
    auto r = reply_into(m);
    // In the message, copy handles come before move handles: 0x11 lands in word 3 and 0x22 in word
    // 4. The descriptor is also 0x22, one copy (1 << 1) and one move (1 << 5).
    ipc_push_copy_handle(r.get(), 0x11);
    ipc_push_move_handle(r.get(), 0x22);
    ipc_push_out_pointer(r.get(), 0x7123456789ull, 0x40);
    ipc_write_response(r.get());
    // Header words end at byte 28: 4 bytes of padding. X counter 0: address bits 36-38 (7) at 6, bits 32-35 (1) at 12, size at 16.
    const Message expected{{0, 0x10000}, {1, 0x80000000 | ((4 + 16 + 3) / 4 + 4)}, {2, 0x22}, {3, 0x11}, {4, 0x22},
                           {5, 0x004011C0}, {6, 0x23456789}, {8, sfco}, {11, 0x1234}};
    expect_words(m, expected);
  }
}

TEST(CodecVectors, TipcReplies) {
  Message m;
  auto r = reply_into(m);
  r->is_tipc = 1;
  hle_push_u32(r.get(), 0x4444);
  r->result = 0x2A;
  ipc_write_response(r.get());
  // A TIPC reply has the result first and the data right behind it. Its size is exact, without the
  // four extra words of a CMIF reply.
  const Message expected{{1, 2}, {2, 0x2A}, {3, 0x4444}};
  expect_words(m, expected);

  Message h;
  auto with_handle = reply_into(h);
  with_handle->is_tipc = 1;
  ipc_push_move_handle(with_handle.get(), 0x8001);
  ipc_write_response(with_handle.get());
  // The descriptor and the handle push the result to word 4. The size counts the result alone, so
  // it is 1 even though the message is five words long.
  const Message expected_handle{{1, 0x80000001}, {2, 0x20}, {3, 0x8001}, {4, 0}};
  expect_words(h, expected_handle);
}

TEST(CodecVectors, DomainReplies) {
  LooseSession domain(true);
  ipc_domain_add_object(domain.session.domain, CountingService::make());  // id 1
  {
    SCOPED_TRACE("close: no object, no data");
    Message m;
    auto r = reply_into(m);
    r->session = &domain.session;
    r->domain_command = 3;
    ipc_write_response(r.get());
    // The domain header takes the first 16 bytes of the payload and moves the CMIF header to word
    // 8. That makes 8 + 16 + 16 = 40 bytes, or 10 words, plus the four extra.
    const Message expected{{1, 14}, {4, 0}, {8, sfco}, {11, 0x1234}};
    expect_words(m, expected);
  }
  {
    SCOPED_TRACE("4 data bytes and one output object");
    Message m;
    auto r = reply_into(m);
    r->session = &domain.session;
    r->domain_command = 2;
    hle_push_u32(r.get(), 0x5A5A);
    ipc_push_out_object(r.get(), CountingService::make());
    ipc_write_response(r.get());
    // Objects travel as ids (2, after the root), not handles.
    const Message expected{{1, (8 + 4 + 16 + 20 + 3) / 4 + 4}, {4, 1}, {8, sfco}, {11, 0x1234}, {12, 0x5A5A}, {13, 2}};
    // The object id follows the data, in word 13. The contents are 48 bytes, so the size is 12 + 4
    // = 16.
    expect_words(m, expected);
    // Answering with an object has also entered it in the session's domain table, beside the root.
    EXPECT_EQ(domain.session.domain->count, 2u);
  }
}

TEST(CodecVectors, TheReaderReadsTheWorkedReplies) {
  const Message get_service{{1, 0x80000008}, {2, 0x20}, {3, 0x8123}, {4, sfco}, {6, 0}, {7, 2}};
  // The two flags tell the reader whether to expect a domain header or the TIPC layout, and the
  // caller has to pass them to match the request it sent.
  const guest_ipc::Reply g = guest_ipc::read_reply(get_service.words, false, false);
  EXPECT_EQ(g.move_count, 1u);
  EXPECT_EQ(g.move_handles[0], 0x8123u);
  EXPECT_EQ(g.magic, sfco);
  EXPECT_EQ(g.token, 2u);
  // The size of 8 words is the 4 of the CMIF header plus the four extra, so the reader has to take
  // those off or it would report data that is not there.
  EXPECT_EQ(g.data_size, 0u);

  const Message domain_reply{{1, 16}, {4, 1}, {8, sfco}, {10, 0x1D60A}, {11, 5}, {12, 0x5A5A}, {13, 7}};
  const guest_ipc::Reply d = guest_ipc::read_reply(domain_reply.words, true, false);
  EXPECT_EQ(d.result, 0x1D60Au);
  // Of 16 words, four are extra. The other 48 bytes less 8 of padding, 32 of headers and 4 for the
  // object id leave 4 of data.
  EXPECT_EQ(d.data_size, 4u);
  EXPECT_EQ(guest_ipc::word_at(d.data, 0), 0x5A5Au);
  ASSERT_EQ(d.object_count, 1u);
  EXPECT_EQ(d.objects[0], 7u);

  const Message tipc{{1, 0x80000002}, {2, 0x20}, {3, 0x8001}, {4, 0x2A}, {5, 0x4444}};
  const guest_ipc::Reply t = guest_ipc::read_reply(tipc.words, false, true);
  EXPECT_EQ(t.move_handles[0], 0x8001u);
  EXPECT_EQ(t.result, 0x2Au);
  // Two words less the 4-byte result leave 4 bytes.
  EXPECT_EQ(t.data_size, 4u);
  EXPECT_EQ(guest_ipc::word_at(t.data, 0), 0x4444u);
}

}  // namespace
