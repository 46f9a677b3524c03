// hid's shared memory as the game reads it: the rings at their offsets, the
// first samples, the ring's wrap, npad 0's fields and the stick directions.
#include "services/hid/hid_fixture.h"

namespace {

// Checks the bytes that hid_init and hid_update leave in the shared memory, mostly in the live
// buffer and in the last test through the game's mapped address. A ring is a 32-byte header and 17
// entries, and an entry is a sequence word of twice the sampling number followed by the state.
// Start-up already writes samples 1 and 2, so the first hid_update of a test is sample 3. The
// table of rings gives its offsets as plain numbers, so a changed layout constant shows up as a
// failure. offset is where a ring's header starts, and sampling_at counts from the start of the
// state.
struct Lifo {
  const char* name;
  u64 offset;
  u32 entry_size;
  u32 sampling_at;  // where the state keeps its sampling number
};

constexpr u64 npad(u32 n) { return hid_npad_offset_of(n); }

// Every ring hid_update fills.
const Lifo written[] = {
    {"debug pad", 0x0000, 0x28, 0},
    {"touch screen", 0x0400, 0x298, 0},
    {"mouse", 0x3400, 0x30, 0},
    {"keyboard", 0x3800, 0x38, 0},
    {"npad 0 full key", 0x9A00 + 0x28, 0x30, 0},
    {"npad 0 handheld", 0x9A00 + 0x378, 0x30, 0},
    {"npad 0 joy dual", 0x9A00 + 0x6C8, 0x30, 0},
    {"npad 0 six-axis full key", 0x9A00 + 0x1758, 0x68, 8},
    {"npad 0 six-axis joy left", 0x9A00 + 0x2568, 0x68, 8},
    {"npad 0 six-axis joy right", 0x9A00 + 0x2C70, 0x68, 8},
    {"npad 1 full key", 0x9A00 + 0x5000 + 0x28, 0x30, 0},
    {"npad 7 full key", 0x9A00 + 7 * 0x5000 + 0x28, 0x30, 0},
    {"npad 9 full key", 0x9A00 + 9 * 0x5000 + 0x28, 0x30, 0},
};

// Checks the header, then finds the newest entry by its index. For a six-axis ring at index 2 the
// entry starts at 32 + 2 * 0x68 = 240; its sequence word is there, and its sampling number is at
// 240 + 8 + 8 = 256.
void expect_newest(const Lifo& l, u64 index, u64 count, u64 sample) {
  SCOPED_TRACE(l.name);
  EXPECT_EQ(u64_at(l.offset + hid_lifo_capacity_offset), 17u);
  EXPECT_EQ(u64_at(l.offset + hid_lifo_index_offset), index);
  EXPECT_EQ(u64_at(l.offset + hid_lifo_count_offset), count);
  const u64 entry = l.offset + 32 + index * l.entry_size;
  EXPECT_EQ(u64_at(entry), 2 * sample);
  EXPECT_EQ(u64_at(entry + 8 + l.sampling_at), sample);
}

}  // namespace

TEST_F(HidTest, StartUpLeavesTwoSamplesInEveryRing) {
  // The first sample goes to entry 1 and the second to entry 2, so index, count and sampling
  // number are all 2 here.
  for (const Lifo& l : written) expect_newest(l, 2, 2, 2);
  // The entries before the newest hold sample 1; npad 8 is never written.
  EXPECT_EQ(u64_at(npad(0) + 0x28 + 32 + 1 * 0x30), 2u);
  // A count of 0 shows that start-up skips this ring, though npads 7 and 9 on either side are
  // filled.
  EXPECT_EQ(count(npad(8) + 0x28), 0u);
}

TEST_F(HidTest, TheRingWrapsAfterSeventeenEntriesAndCountsAtMostSixteen) {
  for (int i = 0; i < 20; i++) hid_update(ControllerState{});
  // With the two from start-up this is sample 22, at index 22 % 17 = 5. The count stops at 16, one
  // below the capacity, so the entry that the next push overwrites is not among those counted.
  for (const Lifo& l : written) expect_newest(l, (2 + 20) % 17, 16, 22);
}

TEST_F(HidTest, NpadZeroCarriesTheControllerAndTheOthersAreDisconnected) {
  ControllerState c{};
  c.buttons = controller_a | controller_dpad_down;
  // The left stick stays within the direction threshold and adds no button bits. The right stick
  // is beyond it on both axes and adds right and down to the buttons checked below.
  c.left_x = 123;
  c.left_y = -456;
  c.right_x = 32767;
  c.right_y = -32767;
  hid_update(c);
  // The same state goes to all three of these rings, whichever style the game reads.
  for (const u32 lifo : {hid_npad_full_key_lifo, hid_npad_handheld_lifo, hid_npad_joy_dual_lifo}) {
    HidNpadState s;
    std::memcpy(&s, hid_memory() + newest_entry(npad(0) + lifo, hid_npad_entry) + 8, sizeof s);
    EXPECT_EQ(s.sampling_number, 3u);
    EXPECT_EQ(s.buttons, controller_a | controller_dpad_down | controller_right_stick_right |
                             controller_right_stick_down);
    EXPECT_EQ(s.left_x, 123);
    EXPECT_EQ(s.left_y, -456);
    EXPECT_EQ(s.right_x, 32767);
    EXPECT_EQ(s.right_y, -32767);
    EXPECT_EQ(s.attributes, 1u);
  }
  // A disconnected npad still gets every sample, so its number moves on while its buttons and
  // attributes stay 0.
  HidNpadState other;
  std::memcpy(&other, hid_memory() + newest_entry(npad(3) + hid_npad_full_key_lifo, hid_npad_entry) + 8, sizeof other);
  EXPECT_EQ(other.sampling_number, 3u);
  EXPECT_EQ(other.buttons, 0u);
  EXPECT_EQ(other.attributes, 0u);

  HidSixAxisState still;
  std::memcpy(&still, hid_memory() + newest_entry(npad(0) + hid_npad_full_key_six_axis_lifo, hid_six_axis_entry) + 8,
              sizeof still);
  EXPECT_EQ(still.delta_time, 3u);
  EXPECT_EQ(still.acceleration[2], -1.0f);
  // Indices 0, 4 and 8 are the diagonal of a 3 by 3 matrix, so the direction is the identity: no
  // rotation.
  for (int i = 0; i < 9; i++) EXPECT_EQ(still.direction[i], i % 4 == 0 ? 1.0f : 0.0f);
  EXPECT_EQ(still.attributes, 1u);
}

TEST_F(HidTest, NpadZeroHasItsConstantFieldsAndTheOthersKeepZeros) {
  // Offsets count from the start of an npad's block. npad 1 must hold zeros at each of them,
  // although its rings are filled.
  const struct {
    u32 offset;
    u32 value;
  } fields[] = {{0x0000, 1},          {0x0004, 0},          {0x0008, 1},          {0x000C, 0xFF323232},
                {0x0010, 0xFF0A0A0A}, {0x0014, 1},          {0x0018, 0xFF3C3C3C}, {0x001C, 0xFF0A0A0A},
                {0x0020, 0xFF3C3C3C}, {0x0024, 0xFF0A0A0A}, {0x4188, 1},          {0x4190, 0x180F},
                {0x4194, 0},          {0x419C, 4},          {0x41A0, 4},          {0x41A4, 4},
                {0x41A8, 0}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.offset);
    EXPECT_EQ(u32_at(npad(0) + f.offset), f.value);
    EXPECT_EQ(u32_at(npad(1) + f.offset), 0u);
  }
  // This field is checked as a single byte, so it stays out of the table of 32-bit words.
  EXPECT_EQ(hid_memory()[npad(0) + 0x41AC], 3);
  EXPECT_EQ(hid_memory()[npad(1) + 0x41AC], 0);
}

TEST(HidNpadState, StickDirectionsSetOnlyStrictlyBeyondSixteenThousand) {
  // Bits 16 to 19 are left, up, right and down of the left stick, and 20 to 23 the same for the
  // right one. A value of 16000 sets nothing and 16001 sets the bit, with the same limit below
  // zero. The last row has both axes at their extremes and sets two bits at once.
  const struct {
    i32 lx, ly, rx, ry;
    u64 bits;
  } cases[] = {
      {-16000, 0, 0, 0, 0},         {-16001, 0, 0, 0, 1u << 16},  {0, 16000, 0, 0, 0},
      {0, 16001, 0, 0, 1u << 17},   {16000, 0, 0, 0, 0},          {16001, 0, 0, 0, 1u << 18},
      {0, -16000, 0, 0, 0},         {0, -16001, 0, 0, 1u << 19},  {0, 0, -16000, 0, 0},
      {0, 0, -16001, 0, 1u << 20},  {0, 0, 0, 16000, 0},          {0, 0, 0, 16001, 1u << 21},
      {0, 0, 16000, 0, 0},          {0, 0, 16001, 0, 1u << 22},   {0, 0, 0, -16000, 0},
      {0, 0, 0, -16001, 1u << 23},  {-32768, 32767, 0, 0, 3u << 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lx << "," << c.ly << "," << c.rx << "," << c.ry);
    ControllerState in{};
    in.buttons = controller_x | controller_zr | (1ull << 40);  // passed through, whatever the bit
    in.left_x = c.lx;
    in.left_y = c.ly;
    in.right_x = c.rx;
    in.right_y = c.ry;
    // The state is computed from its arguments alone, so no hid memory is set up; the sampling
    // number is simply the 7 passed in.
    const HidNpadState s = hid_npad_state(in, 7);
    EXPECT_EQ(s.buttons, (controller_x | controller_zr | (1ull << 40)) | c.bits);
    EXPECT_EQ(s.sampling_number, 7u);
    EXPECT_EQ(s.left_x, c.lx);
    EXPECT_EQ(s.right_y, c.ry);
  }
}

TEST(HidLifo, AGarbledIndexFromTheGameStillWritesInsideTheRing) {
  // Room for the header, 17 entries of 0x28 bytes and a 64-byte guard. The alignment lets the
  // header's 64-bit words be accessed in place.
  alignas(8) u8 lifo[32 + 17 * 0x28 + 64] = {};
  const u64 garbage = 0xFFFFFFFFFFFFFFF0ull;
  std::memcpy(lifo + 16, &garbage, 8);
  // The guard pattern must survive the push; a write running past the last entry would change it.
  std::memset(lifo + 32 + 17 * 0x28, 0xAB, 64);
  const u8 state[0x20] = {1, 2, 3};
  hid_lifo_push(lifo, 0x28, state, sizeof state, 5);
  u64 index;
  std::memcpy(&index, lifo + 16, 8);
  // The index is reduced modulo 17 after adding 1, which gives 3 here. Used as it stood, it would
  // put the entry far outside the ring.
  EXPECT_EQ(index, (garbage + 1) % 17);
  for (int i = 0; i < 64; i++) ASSERT_EQ(lifo[32 + 17 * 0x28 + i], 0xAB);
}

TEST_F(HidTest, TheGameSeesEachTickThroughItsMappedView) {
  // What the game does: CreateAppletResource, GetSharedMemoryHandle, map.
  const guest_ipc::Reply created = command(0);
  ASSERT_EQ(created.move_count, 1u);
  const guest_ipc::Reply shared = command(0, nullptr, 0, created.move_handles[0]);
  ASSERT_EQ(shared.copy_count, 1u);
  constexpr u64 address = 0x20000000;
  // x0 to x3 carry the handle, the address, the size and the permission; the call puts its result
  // back in x0.
  ctx.x[0] = shared.copy_handles[0];
  ctx.x[1] = address;
  ctx.x[2] = hid_shared_memory_size;
  ctx.x[3] = 1;
  svc(0x13);  // MapSharedMemory
  ASSERT_EQ(ctx.x[0], 0u);
  // After the mapping hid writes straight to guest memory, so a pointer taken from hid_memory()
  // before it no longer leads to the live contents.
  EXPECT_EQ(hid_memory(), mem_host_pointer(address));

  ControllerState c{};
  c.buttons = controller_b;
  hid_update(c);
  const u64 lifo = address + hid_npad_offset_of(0) + hid_npad_full_key_lifo;
  const u64 index = mem_read64(lifo + hid_lifo_index_offset);
  // The index goes on from start-up's 2 and does not restart, so the ring's earlier contents came
  // along into the mapped view.
  EXPECT_EQ(index, 3u);
  // Past the 32-byte header and the earlier entries, the first 8 skips the sequence word and the
  // second the sampling number, which leads to the buttons.
  EXPECT_EQ(mem_read64(lifo + 32 + index * hid_npad_entry + 8 + 8), controller_b);
}
