// The buffer accessors' choice between descriptor kinds, and where pushes land.
#include "ipc_fixture.h"

namespace {

// The tables fill these lists by position, in the order A, B, X, C, so swapping two members would
// silently change what the cases mean.
struct Descriptors {
  std::initializer_list<guest_ipc::Buffer> a, b, x, c;
};

std::unique_ptr<IpcRequest> request_with(const Descriptors& d, Message* m) {
  guest_ipc::Request q;
  for (const auto& v : d.a) q.a[q.a_count++] = v;
  for (const auto& v : d.b) q.b[q.b_count++] = v;
  for (const auto& v : d.x) q.x[q.x_count++] = v;
  // The request has no count for C: the mode carries it. None gives 0, one gives 2, and from two
  // on it is the count plus 2, so two descriptors give mode 4.
  u32 c = 0;
  for (const auto& v : d.c) q.c[c++] = v;
  q.c_mode = c == 0 ? 0 : c == 1 ? 2 : c + 2;
  *m = build(q);
  return parse(*m);
}

// The accessor's return value, 1 or 0, and what it must leave in its two outputs; a miss has to
// zero both.
struct Expect {
  i32 found;
  u64 address, size;
};

struct AccessorCase {
  const char* what;
  Descriptors d;
  i32 index;
  Expect want;
};

using Accessor = i32 (*)(const IpcRequest*, i32, u64*, u64*);

void expect_cases(Accessor accessor, std::initializer_list<AccessorCase> cases) {
  for (const AccessorCase& c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    auto r = request_with(c.d, &m);
    // Starts from a value no case expects, so an accessor that returns 0 without clearing its
    // outputs fails the checks below.
    u64 address = 99, size = 99;
    EXPECT_EQ(accessor(r.get(), c.index, &address, &size), c.want.found);
    EXPECT_EQ(address, c.want.address);
    EXPECT_EQ(size, c.want.size);
  }
}

// An A counts as empty when either its address or its size is 0, while an X needs only an address.
// With A {0, 0x10} and X {0, 0x20} neither qualifies, and the answer is still found, with A's 0
// and 0x10.
TEST(Accessors, InBufferTakesAThenXThenAnEmptyA) {
  expect_cases(ipc_get_in_buffer, {
      {"A with address and size", {{{0x1000, 0x10, 0}}, {}, {{0x2000, 0x20, 0}}, {}}, 0, {1, 0x1000, 0x10}},
      {"A without size: X", {{{0x1000, 0, 0}}, {}, {{0x2000, 0x20, 0}}, {}}, 0, {1, 0x2000, 0x20}},
      {"A without address: X", {{{0, 0x10, 0}}, {}, {{0x2000, 0x20, 0}}, {}}, 0, {1, 0x2000, 0x20}},
      {"X with address, no size", {{}, {}, {{0x2000, 0, 0}}, {}}, 0, {1, 0x2000, 0}},
      {"empty A, X without address: the empty A", {{{0, 0x10, 0}}, {}, {{0, 0x20, 0}}, {}}, 0, {1, 0, 0x10}},
      {"nothing at that index", {{{0x1000, 0x10, 0}}, {}, {{0x2000, 0x20, 0}}, {}}, 1, {0, 0, 0}},
      {"second X", {{}, {}, {{0x2000, 0x20, 0}, {0x3000, 0x30, 0}}, {}}, 1, {1, 0x3000, 0x30}},
      {"negative index", {{{0x1000, 0x10, 0}}, {}, {}, {}}, -1, {0, 0, 0}},
  });
}

// A lone C serves index 0 only. For an empty B at index 1 that C still decides the result: if it
// has an address the answer is not found, if it has none the empty B is returned as found with 0
// and 0.
TEST(Accessors, OutBufferTakesBThenCThenAnEmptyB) {
  expect_cases(ipc_get_out_buffer, {
      {"B with address and size", {{}, {{0x1000, 0x10, 0}}, {}, {{0x2000, 0x20, 0}}}, 0, {1, 0x1000, 0x10}},
      {"B without size: C", {{}, {{0x1000, 0, 0}}, {}, {{0x2000, 0x20, 0}}}, 0, {1, 0x2000, 0x20}},
      {"C alone", {{}, {}, {}, {{0x2000, 0x20, 0}}}, 0, {1, 0x2000, 0x20}},
      {"one B and one C, index 1", {{}, {{0x1000, 0x10, 0}}, {}, {{0x2000, 0x20, 0}}}, 1, {0, 0, 0}},
      {"empty B, C without address: the empty B", {{}, {{0, 0x10, 0}}, {}, {{0, 0x20, 0}}}, 0, {1, 0, 0x10}},
      {"second C with two", {{}, {}, {}, {{0x2000, 0x20, 0}, {0x3000, 0x30, 0}}}, 1, {1, 0x3000, 0x30}},
      {"empty second B beside a lone C", {{}, {{0x1000, 0x10, 0}, {0, 0, 0}}, {}, {{0x2000, 0x20, 0}}}, 1, {0, 0, 0}},
      {"empty second B beside a lone empty C", {{}, {{0x1000, 0x10, 0}, {0, 0, 0}}, {}, {{0, 0x20, 0}}}, 1, {1, 0, 0}},
      {"nothing", {{}, {}, {}, {}}, 0, {0, 0, 0}},
  });
}

TEST(Accessors, KindAccessorsAnswerTheirOwnDescriptorsOnly) {
  Message m;
  auto r = request_with({{{0x1000, 0x10, 0}}, {{0x2000, 0x20, 0}}, {{0x3000, 0x30, 0}}, {{0x4000, 0x40, 0}}}, &m);
  u64 address, size;
  // Must keep the order A, B, X, C: entry k expects address 0x1000 * (k + 1) and size 0x10 * (k +
  // 1), so an answer taken from another kind's descriptor shows as a wrong multiple.
  const Accessor accessors[] = {ipc_get_a_buffer, ipc_get_b_buffer, ipc_get_x_buffer, ipc_get_c_buffer};
  for (u32 k = 0; k < 4; k++) {
    EXPECT_EQ(accessors[k](r.get(), 0, &address, &size), 1);
    EXPECT_EQ(address, 0x1000u * (k + 1));
    EXPECT_EQ(size, 0x10u * (k + 1));
    EXPECT_EQ(accessors[k](r.get(), 1, &address, &size), 0);
    EXPECT_EQ(address | size, 0u);
  }
}

TEST(Accessors, PushesAppendAndU64AlignsToEight) {
  auto r = std::make_unique<IpcRequest>();
  hle_push_u32(r.get(), 0xAABBCCDD);
  hle_push_u64(r.get(), 0x1122334455667788ull);
  // The u32 ends at 4, the u64 moves up to 8 and ends at 16.
  EXPECT_EQ(r->out_size, 16u);
  u64 at8;
  std::memcpy(&at8, r->out_data + 8, 8);
  EXPECT_EQ(at8, 0x1122334455667788ull);
  // The four bytes skipped for the alignment must be zero in the reply.
  EXPECT_EQ(r->out_data[4] | r->out_data[5] | r->out_data[6] | r->out_data[7], 0);
  // The byte goes to 16 and the three characters to 17 through 19, so the u32 after them ends at
  // 24.
  hle_push_u8(r.get(), 0x99);
  hle_push_bytes(r.get(), "abc", 3);
  hle_push_u32(r.get(), 0x01020304);  // no alignment: at 20
  EXPECT_EQ(r->out_size, 24u);
  EXPECT_EQ(r->out_data[16], 0x99);
  EXPECT_EQ(std::memcmp(r->out_data + 17, "abc", 3), 0);
  // Lowest byte first: 0x01020304 begins with 0x04.
  EXPECT_EQ(r->out_data[20], 0x04);
  EXPECT_EQ(r->reply_refused, 0u);
}

}  // namespace
