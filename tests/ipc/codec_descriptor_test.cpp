// Every address, size, flag and counter bit of each descriptor kind: where
// the layout puts it, read back by the parser and written by the builder.
#include "ipc_fixture.h"

namespace {

enum Kind { kind_x, kind_a, kind_b, kind_w, kind_c };
enum Field { field_address, field_size, field_flags };

// Bits [first, first + count) of a field live in descriptor word `word` from
// bit `at` on.
struct Placement {
  Kind kind;
  Field field;
  u32 first;
  u32 count;
  u32 word;
  u32 at;
};

const Placement placements[] = {
    {kind_x, field_address, 0, 32, 1, 0},  {kind_x, field_address, 32, 4, 0, 12},
    {kind_x, field_address, 36, 3, 0, 6},  {kind_x, field_size, 0, 16, 0, 16},
    {kind_x, field_flags, 0, 6, 0, 0},     {kind_x, field_flags, 6, 3, 0, 9},  // the counter
    {kind_a, field_address, 0, 32, 1, 0},  {kind_a, field_address, 32, 4, 2, 28},
    {kind_a, field_address, 36, 3, 2, 2},  {kind_a, field_size, 0, 32, 0, 0},
    {kind_a, field_size, 32, 4, 2, 24},    {kind_a, field_flags, 0, 2, 2, 0},
    {kind_b, field_address, 36, 3, 2, 2},  {kind_b, field_size, 32, 4, 2, 24},
    {kind_w, field_address, 32, 4, 2, 28}, {kind_w, field_flags, 0, 2, 2, 0},
    {kind_c, field_address, 0, 32, 0, 0},  {kind_c, field_address, 32, 16, 1, 0},
    {kind_c, field_size, 0, 16, 1, 16},
};

const char* kind_name(Kind k) { return (const char*[]){"X", "A", "B", "W", "C"}[k]; }

// A message with one descriptor of the kind whose words are `words`.
Message with_descriptor(Kind kind, const u32* words) {
  Message m;
  const u32 shift = kind == kind_x ? 16 : kind == kind_a ? 20 : kind == kind_b ? 24 : 28;
  if (kind == kind_c) {
    m.words[0] = 4;
    m.words[1] = 8 | 2 << 10;  // 8 raw words from word 2, then one C descriptor
    m.words[10] = words[0];
    m.words[11] = words[1];
  } else {
    m.words[0] = 4 | 1u << shift;
    m.words[1] = 8;
    std::memcpy(m.words + 2, words, (kind == kind_x ? 2 : 3) * 4);
  }
  return m;
}

IpcBuffer parsed(Kind kind, const IpcRequest& r, u32* counter) {
  const i32 first[] = {ipc_buffers_x, ipc_buffers_a, ipc_buffers_b, ipc_buffers_w, ipc_buffers_c};
  *counter = r.x_counters[0];
  return r.buffers[first[kind]];
}

TEST(CodecDescriptors, EveryBitLandsWhereTheLayoutPutsIt) {
  for (const Placement& p : placements) {
    for (u32 bit = p.first; bit < p.first + p.count; bit++) {
      SCOPED_TRACE(testing::Message() << kind_name(p.kind) << " field " << p.field << " bit " << bit);
      u32 words[3] = {};
      words[p.word] = 1u << (p.at + bit - p.first);
      Message m = with_descriptor(p.kind, words);
      auto r = parse(m);
      u32 counter = 0;
      const IpcBuffer b = parsed(p.kind, *r, &counter);
      const u64 expected = u64{1} << bit;
      const u64 got = p.field == field_address ? b.address
                      : p.field == field_size  ? b.size
                      : p.kind == kind_x       ? counter
                                               : b.flags;
      EXPECT_EQ(got, expected);
      // Nothing else moved.
      EXPECT_EQ(b.address | b.size | (p.kind == kind_x ? counter : b.flags), expected);

      // The builder packs the same bit into the same place.
      guest_ipc::Buffer d = {};
      if (p.field == field_address) d.address = expected;
      if (p.field == field_size) d.size = expected;
      if (p.field == field_flags) d.flags = static_cast<u32>(expected);
      u32 packed[3] = {};
      if (p.kind == kind_x)
        guest_ipc::pack_x(packed, d);
      else if (p.kind == kind_c)
        guest_ipc::pack_c(packed, d);
      else
        guest_ipc::pack_abw(packed, d);
      EXPECT_EQ(std::memcmp(packed, words, sizeof packed), 0)
          << std::hex << packed[0] << " " << packed[1] << " " << packed[2];
    }
  }
}

}  // namespace
