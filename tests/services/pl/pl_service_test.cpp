// pl through its sessions: the commands over a block built on the first
// request from a test data folder, a font too big for the block, and no
// font at all.
#include "pl_fixture.h"

namespace {

// Checks the pl commands as a client sees them, through a session opened on the service. The font
// block is not built until the first request, so a test writes its font files and picks its system
// fonts before it makes a call, and later calls answer from that same block. The fixture resets
// the service before and after each test, so one test's fonts do not reach the next.
class PlService : public PlServiceTest {};

std::vector<u8> words(std::initializer_list<u32> values) {
  std::vector<u8> b;
  for (const u32 v : values) b = b + u32_bytes(v);
  return b;
}

TEST_F(PlService, AnswersFromTheBlockBuiltOnTheFirstRequest) {
  write_bytes(folder.font("FontStandard", ".ttf"), fake_font(1001, 1));
  write_bytes(folder.system_font, fake_font(600, 2));
  const u32 pl = open(pl_open_service());
  // 1001 bytes take 1004 when padded to whole words. With the 8-byte header they end at 1012, so
  // the next header goes to 1024, the next multiple of 16, and its data starts at 1032.
  const u32 second_offset = (8 + 1004 + 15) / 16 * 16 + 8;
  // Types 1 to 5 have no file of their own here, so they share the system font: type 4 gives the
  // offset and type 5 the size of that one copy.
  run_cases(*this, pl,
            {
                {"RequestLoad", 0, u32_bytes(0), 0, {}},
                {"GetLoadState", 1, u32_bytes(0), 0, u32_bytes(1)},
                {"GetSize 0", 2, u32_bytes(0), 0, u32_bytes(1001)},
                {"GetSize 1", 2, u32_bytes(1), 0, u32_bytes(600)},
                {"GetSize 5", 2, u32_bytes(5), 0, u32_bytes(600)},
                {"GetSize 9 reads as 0", 2, u32_bytes(9), 0, u32_bytes(1001)},
                {"GetSize without input", 2, {}, 0, u32_bytes(1001)},
                {"GetSharedMemoryAddressOffset 0", 3, u32_bytes(0), 0, u32_bytes(8)},
                {"GetSharedMemoryAddressOffset 4", 3, u32_bytes(4), 0, u32_bytes(second_offset)},
                {"GetSharedMemoryNativeHandle", 4, {}, 0, {}, 1},
            });
  LogCapture log;
  call(pl, 7);
  EXPECT_NE(log.text().find("[stub] pl:u cmd 7 -> ok"), std::string::npos);

  // Each request hands out a new handle to the same memory object, so the handle numbers differ
  // while the object behind them does not.
  const ServiceAnswer a = call(pl, 4), b = call(pl, 4);
  ASSERT_EQ(a.copy_handles.size(), 1u);
  EXPECT_NE(a.copy_handles[0], b.copy_handles[0]);
  auto* shmem = reinterpret_cast<SharedMemory*>(handle_object(a.copy_handles[0]));
  ASSERT_EQ(shmem->header.kind, kernel_kind_shared_memory);
  EXPECT_STREQ(shmem->header.name, "font");
  EXPECT_EQ(shmem->size, pl_font_memory_size);
  EXPECT_EQ(handle_object(b.copy_handles[0]), &shmem->header);
  EXPECT_EQ(be32_at(shmem->backing), pl_header_magic);
  EXPECT_EQ(std::memcmp(shmem->backing + 8, fake_font(1001, 1).data(), 1001), 0);
  close_handle(a.copy_handles[0]);
  close_handle(b.copy_handles[0]);
  // Reading shmem after both closes is valid only because the service still holds a reference of
  // its own.
  EXPECT_EQ(shmem->header.refcount.load(), 1);  // the service keeps it
}

TEST_F(PlService, FontsInOrderOfPriorityFillWhatEachBufferHolds) {
  write_bytes(folder.font("FontStandard", ".ttf"), fake_font(1001, 1));
  write_bytes(folder.system_font, fake_font(600, 2));
  const u32 pl = open(pl_open_service());
  const u32 o = (8 + 1004 + 15) / 16 * 16 + 8;
  // Two little-endian words, 1 and 6. The 6 counts all the fonts, even when the buffers have room
  // for only two.
  const std::vector<u8> reply = {1, 0, 0, 0, 6, 0, 0, 0};
  for (const u32 command : {5u, 6u}) {
    SCOPED_TRACE(command);
    fill(area, 0x300, 0xCD);
    const ServiceAnswer small =
        call(pl, command, u64_bytes(0x10001), {{'B', area, 8}, {'B', area + 0x100, 8}, {'B', area + 0x200, 8}});
    EXPECT_EQ(small.result, 0u);
    EXPECT_EQ(small.data, reply);
    EXPECT_EQ(read(area, 12), words({0, 1, 0xCDCDCDCD}));
    EXPECT_EQ(read(area + 0x100, 12), words({8, o, 0xCDCDCDCD}));
    EXPECT_EQ(read(area + 0x200, 12), words({1001, 600, 0xCDCDCDCD}));

    // Room for sixteen words still gets six, and 26 bytes hold six whole words with two bytes to
    // spare.
    const ServiceAnswer whole =
        call(pl, command, {}, {{'B', area, 64}, {'B', area + 0x100, 24}, {'B', area + 0x200, 26}});
    EXPECT_EQ(whole.data, reply);
    EXPECT_EQ(read(area, 28), words({0, 1, 2, 3, 4, 5, 0xCDCDCDCD}));
    EXPECT_EQ(read(area + 0x100, 24), words({8, o, o, o, o, o}));
    EXPECT_EQ(read(area + 0x200, 24), words({1001, 600, 600, 600, 600, 600}));
  }
  // Only the first 8 of this buffer's 24 bytes are mapped. The command must fail before it writes
  // them, not halfway through.
  const u64 start = unmapped - 8;
  fill(start, 8, 0xCD);
  EXPECT_EQ(call(pl, 5, {}, {{'B', area, 24}, {'B', start, 24}, {'B', area, 24}}).result, result_invalid_address);
  EXPECT_EQ(read(start, 8), std::vector<u8>(8, 0xCD));
}

TEST_F(PlService, AFontLargerThanTheBlockDoesNotFitAndTheNextOneDoes) {
  const std::string big = folder.font("FontStandard", ".ttf");
  write_bytes(big, {0, 1, 0, 0});
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(pl_font_memory_size + 1)), 0);  // sparse
  write_bytes(folder.font("FontChineseSimplified", ".ttf"), fake_font(300, 3));
  write_bytes(folder.system_font, fake_font(40, 4));
  LogCapture log;
  const u32 pl = open(pl_open_service());
  EXPECT_EQ(call(pl, 2, u32_bytes(0)).data, u32_bytes(0));
  EXPECT_EQ(call(pl, 3, u32_bytes(0)).data, u32_bytes(0));
  EXPECT_EQ(call(pl, 2, u32_bytes(1)).data, u32_bytes(300));
  // The skipped font takes no space, so type 1 gets the first place in the block.
  EXPECT_EQ(call(pl, 3, u32_bytes(1)).data, u32_bytes(8));
  EXPECT_NE(log.text().find("pl: font FontStandard does not fit\n"), std::string::npos);
}

TEST_F(PlService, WithoutAnyFontEveryCommandStillAnswers) {
  // Replaces the fixture's count of 1, and has to come before the first request builds the block.
  pl_set_system_fonts_for_test(folder.system_fonts, 0);
  LogCapture log;
  const u32 pl = open(pl_open_service());
  for (u32 command = 0; command < 7; command++) EXPECT_EQ(call(pl, command, u32_bytes(0)).result, 0u) << command;
  EXPECT_EQ(call(pl, 2, u32_bytes(0)).data, u32_bytes(0));
  EXPECT_EQ(call(pl, 3, u32_bytes(3)).data, u32_bytes(0));
  EXPECT_EQ(call(pl, 4).copy_handles.size(), 1u);
  const std::string line = "pl: no TTF font found; system text will not be shown\n";
  EXPECT_NE(log.text().find(line), std::string::npos);
  EXPECT_EQ(log.text().find(line), log.text().rfind(line));
}

}  // namespace
