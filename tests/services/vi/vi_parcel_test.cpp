// Binder parcels: the reply of every transaction code, byte for byte, and
// requests that lie about their sizes, read against a guard page.
#include "services/vi/vi_fixture.h"
#include "support/guarded_buffer.h"
#include "support/log_capture.h"

using ViParcel = ViTest;

TEST_F(ViParcel, EveryTransactionCodeAnswersItsGoldenReply) {
  set_buffer(0);
  constexpr u32 none = 0xFFFFFFFF;
  const struct {
    const char* name;
    u32 code;
    std::vector<u32> request;
    std::vector<u32> reply;  // data words, status last
  } cases[] = {
      {"RequestBuffer of a set slot", 1, {0}, {}},  // checked below: it carries the payload
      {"RequestBuffer of an empty slot", 1, {1}, {0, 0}},
      {"RequestBuffer out of range", 1, {64}, {0, 0}},
      {"SetBufferCount", 2, {3}, {0}},
      {"DequeueBuffer", 3, {0, 1280, 720, 1, 0}, {0, 1, 36, 0, 0, none, 0, none, 0, none, 0, none, 0, 0}},
      {"CancelBuffer", 8, {0}, {0}},
      {"Query width", 9, {0}, {1280, 0}},
      {"Query height", 9, {1}, {720, 0}},
      {"Query 2", 9, {2}, {1, 0}},
      {"Query 3", 9, {3}, {1, 0}},
      {"Query 7", 9, {7}, {0, 0}},
      {"Connect", 10, {0, 2, 0}, {1280, 720, 0, 0, 0}},
      {"Disconnect", 11, {2}, {0}},
      {"SetSidebandStream", 12, {}, {0}},
      {"AllocateBuffers", 13, {}, {0}},
      {"GetBufferHistory", 17, {}, {0, 0}},
      {"QueueBuffer", 7, {0, 0, 0}, {1280, 720, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel p;
    for (u32 w : c.request) p.word(w);
    const std::vector<u32> reply = transact(c.code, p);
    if (c.reply.empty()) {
      const std::vector<u8> payload = GraphicBuffer{}.payload();
      ASSERT_EQ(reply.size(), 3 + 364 / 4 + 1u);
      EXPECT_EQ(reply[0], 1u);
      EXPECT_EQ(reply[1], 364u);
      EXPECT_EQ(reply[2], 0u);
      EXPECT_EQ(std::memcmp(reply.data() + 3, payload.data(), 364), 0);
      EXPECT_EQ(reply.back(), 0u);
      continue;
    }
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(ViParcel, CodesWithoutATransactionLogAndAnswerStatus) {
  for (const u32 code : {0u, 4u, 5u, 6u, 15u, 16u, 18u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    LogCapture log;
    EXPECT_EQ(transact(code, Parcel{}), std::vector<u32>{0});
    EXPECT_NE(log.text().find("binder: code " + std::to_string(code) + " not implemented\n"), std::string::npos);
  }
}

TEST_F(ViParcel, TheNativeWindowParcelNamesDispdrv) {
  u8 parcel[vi_native_window_size];
  std::memset(parcel, 0xCC, sizeof parcel);
  vi_native_window_parcel(parcel);
  const u8 golden[60] = {
      40, 0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 56, 0, 0, 0,                // header
      2,  0, 0, 0, 1,  0, 0, 0, 1, 0, 0, 0, 0,  0, 0, 0,                // 2, 1, binder id 1, 0
      0,  0, 0, 0, 0,  0, 0, 0, 'd', 'i', 's', 'p', 'd', 'r', 'v', 0,  // "dispdrv"
      0,  0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,                             // zeros and the object bytes
  };
  EXPECT_EQ(std::memcmp(parcel, golden, sizeof golden), 0);
}

TEST_F(ViParcel, AReplyThatDoesNotFitWritesNothing) {
  const std::vector<u8> request = Parcel{}.word(2).build();
  u8 out[20];
  std::memset(out, 0xEE, sizeof out);
  // Query: 8 data bytes and the 16-byte header need 24.
  EXPECT_EQ(vi_transact_parcel(9, request.data(), request.size(), out, sizeof out), 0u);
  for (u8 b : out) ASSERT_EQ(b, 0xEE);
  u8 exact[24];
  EXPECT_EQ(vi_transact_parcel(9, request.data(), request.size(), exact, sizeof exact), 24u);
  EXPECT_EQ(reply_words(exact, 24), (std::vector<u32>{1, 0}));
}

// Each request sits against a guard page, so a read past its end faults.
TEST_F(ViParcel, RequestsThatLieAboutTheirSizesReadZerosAndNeverPastTheirBytes) {
  // Slot 5 is set and slot 0 is not: a RequestBuffer that reads its slot
  // from past the data (a zero) answers "no buffer".
  set_buffer(5);
  auto run = [](u32 code, const std::vector<u8>& bytes) {
    GuardedBuffer g(bytes.size(), GuardedBuffer::guard_after);
    g.fill(bytes.data(), bytes.size());
    u8 reply[2048 + 16];
    const u32 n = vi_transact_parcel(code, g.data(), g.size(), reply, sizeof reply);
    return reply_words(reply, n);
  };
  const std::vector<u32> no_buffer = {0, 0};

  std::vector<u8> truncated = Parcel{}.word(5).build();
  truncated.resize(10);  // not even a whole header
  EXPECT_EQ(run(1, truncated), no_buffer);

  // A token length near 2^32: its skip, (2n + 5) & ~3, needs 64 bits; it
  // ends at the data's end, so the slot word after it is never read.
  Parcel huge(false);
  huge.words({0x100, 0xFFFFFFFF, 5, 5, 5, 5});
  EXPECT_EQ(run(1, huge.build()), no_buffer);

  std::vector<u8> far = Parcel{}.word(5).build();
  const u32 offset_past = 0x1000;
  std::memcpy(far.data() + 4, &offset_past, 4);
  EXPECT_EQ(run(1, far), no_buffer);

  // A data size far beyond the bytes: the reads stop at the last byte.
  std::vector<u8> oversized = Parcel{}.word(5).build();
  const u32 size_past = 0x7FFFFFF0;
  std::memcpy(oversized.data(), &size_past, 4);
  const std::vector<u32> found = run(1, oversized);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], 1u);

  // A GraphicBuffer that claims 364 bytes and brings 100: the fields past
  // them read as 0, and so does the rest of the kept copy.
  Parcel cut;
  cut.words({9, 1}).flattened(GraphicBuffer{}.payload(100), 364);
  EXPECT_EQ(run(14, cut.build()), std::vector<u32>{0});
  const VideoBufferSlot s = vi_slot(9);
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.nvmap_handle, 7u);
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.height, 720u);
  EXPECT_EQ(s.colour_format, 0u);  // at 100: past the bytes
  EXPECT_EQ(s.layout, 0u);
  EXPECT_EQ(s.pitch, 0u);
  EXPECT_EQ(s.block_height_log2, 0u);
  EXPECT_EQ(s.buffer_length, 364u);
  for (u32 i = 100; i < 364; i++) ASSERT_EQ(s.buffer_copy[i], 0) << i;

  // A QueueBufferInput that claims 84 bytes and brings 40: crop only, the
  // fence count reads 0, so nothing is waited for.
  Parcel queue;
  queue.word(64).flattened(queue_input(40, 1, 2, 3, 4, 0, 0), 84);
  EXPECT_EQ(run(7, queue.build()), (std::vector<u32>{1280, 720, 0, 0, 0}));
  EXPECT_TRUE(FenceWaits::waits.empty());
  EXPECT_EQ(vi_present_crop().right, 3);
}
