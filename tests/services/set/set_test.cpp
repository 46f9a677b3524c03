// set and set:sys through their sessions: every listed command, the
// language table, buffers cut to their size, and refused buffers.
#include "services/set/set.h"

#include "core/settings.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// Checks the replies of set and set:sys byte for byte, with each service opened as a session and
// called by command number. The helpers build the expected bytes: text padded with zeros to a
// fixed size, and 0xCD filler that shows where a service stopped writing. The language setting is
// shared by the whole process, so tests change it freely and the fixture puts it back to 1
// afterwards.
std::vector<u8> code(const char* text) {
  std::vector<u8> b(8, 0);
  std::memcpy(b.data(), text, std::strlen(text));
  return b;
}
std::vector<u8> codes(u32 first, u32 count) {
  std::vector<u8> all;
  for (u32 i = first; i < first + count; i++) all = all + code(set_language_codes[i]);
  return all;
}
// Text longer than size is cut with no terminator, and shorter text is padded: Ambrelune fills 9
// of 16 bytes and leaves 7 zeros, while size 4 keeps just Ambr.
std::vector<u8> text_bytes(const char* text, u32 size) {
  std::vector<u8> b(size, 0);
  std::memcpy(b.data(), text, std::min<size_t>(size, std::strlen(text)));
  return b;
}
std::vector<u8> cd_bytes(u32 n) { return std::vector<u8>(n, 0xCD); }

class Set : public ServiceTest {
 protected:
  void TearDown() override {
    settings.language = 1;
    ServiceTest::TearDown();
  }
};

TEST_F(Set, AnswersEachCommand) {
  settings.language = 2;
  const u32 set = open(set_open_service());
  // A buffer takes as many 8-byte codes as fit whole: 64 bytes take 8 and 7 bytes take none. 256
  // bytes could take 32, so the list's own length decides: 15 for command 1 and 18 for command 5.
  // Index 18 is one past the last entry and answers eight zero bytes, not an error.
  run_cases(
      *this, set,
      {
          {"GetLanguageCode", 0, {}, 0, code("fr")},
          {"GetAvailableLanguageCodes into 64 bytes", 1, {}, 0, u32_bytes(8), 0, 0, 64, codes(0, 8) + cd_bytes(8)},
          {"GetAvailableLanguageCodes into 256 bytes", 1, {}, 0, u32_bytes(15), 0, 0, 256, codes(0, 15) + cd_bytes(8)},
          {"GetAvailableLanguageCodes into 7 bytes", 1, {}, 0, u32_bytes(0), 0, 0, 7, cd_bytes(8)},
          {"MakeLanguageCode 17", 2, u32_bytes(17), 0, code("pt-BR")},
          {"MakeLanguageCode 18", 2, u32_bytes(18), 0, u64_bytes(0)},
          {"GetAvailableLanguageCodeCount", 3, {}, 0, u32_bytes(15)},
          {"GetRegionCode", 4, {}, 0, u32_bytes(1)},
          {"GetAvailableLanguageCodes2", 5, {}, 0, u32_bytes(18), 0, 0, 256, codes(0, 18) + cd_bytes(8)},
          {"GetAvailableLanguageCodeCount2", 6, {}, 0, u32_bytes(18)},
          {"GetKeyCodeMap", 7, {}, 0, {}, 0, 0, 20, std::vector<u8>(20, 0) + cd_bytes(4)},
          {"GetQuestFlag", 8, {}, 0, u32_bytes(0)},
          {"GetKeyCodeMap2", 9, {}, 0, {}, 0, 0, 12, std::vector<u8>(12, 0) + cd_bytes(4)},
          {"GetDeviceNickName", 11, {}, 0, {}, 0, 0, 16, text_bytes("Ambrelune", 16) + cd_bytes(4)},
          {"GetDeviceNickName cut", 11, {}, 0, {}, 0, 0, 4, text_bytes("Ambr", 4) + cd_bytes(4)},
      });
  LogCapture log;
  for (const u32 stubbed : {10u, 12u}) {
    EXPECT_EQ(call(set, stubbed).data.size(), 0u);
    EXPECT_NE(log.text().find("[stub] set cmd " + std::to_string(stubbed) + " -> ok"), std::string::npos);
  }
}

TEST_F(Set, TheLanguageSettingPicksItsEntryModuloTheTable) {
  // The table has 18 entries, so 20 picks 2 and -1 picks 17. C++'s % keeps the sign, giving -1 for
  // -1, so a negative remainder has to be moved back into 0 to 17 before it can index the table.
  const struct {
    i32 language;
    const char* code;
  } cases[] = {{0, "ja"}, {14, "es-419"}, {17, "pt-BR"}, {20, "fr"}, {-1, "pt-BR"}, {-18, "ja"}};
  for (const auto& c : cases) {
    settings.language = c.language;
    u64 expected = 0;
    std::memcpy(&expected, c.code, std::strlen(c.code));
    EXPECT_EQ(set_current_language_code(), expected) << c.language;
  }
}

TEST_F(Set, FirmwareVersionIsTheRecordCutToTheBuffer) {
  u8 record[set_firmware_record_size];
  set_firmware_record(record);
  const std::vector<u8> whole(record, record + sizeof record);
  EXPECT_EQ(record[0], 12);
  EXPECT_EQ(record[1], 1);
  EXPECT_EQ(record[2], 0);
  EXPECT_EQ(record[4], 12);
  EXPECT_EQ(record[5], 1);
  EXPECT_STREQ(reinterpret_cast<char*>(record + 0x08), "NintendoSDK Firmware for NX");
  EXPECT_STREQ(reinterpret_cast<char*>(record + 0x28), "12.1.0-1.0");
  EXPECT_STREQ(reinterpret_cast<char*>(record + 0x68), "12.1.0");
  EXPECT_STREQ(reinterpret_cast<char*>(record + 0x80), "NintendoSDK Firmware for NX 12.1.0-1.0");
  // Catches stray bytes outside the fields checked above: 4 version bytes at offsets 0, 1, 4 and 5
  // plus the four string lengths make 85.
  u32 nonzero = 0;
  for (const u8 b : record) nonzero += b != 0;
  EXPECT_EQ(nonzero, 4u + 27 + 10 + 6 + 38);  // micro is 0

  const std::vector<u8> first_100(whole.begin(), whole.begin() + 100);
  const u32 sys = open(set_sys_open_service());
  run_cases(*this, sys,
            {
                {"GetFirmwareVersion", 3, {}, 0, {}, 0, 0, 0x200, whole + cd_bytes(0x100)},
                {"GetFirmwareVersion2 into 100 bytes", 4, {}, 0, {}, 0, 0, 100, first_100 + cd_bytes(4)},
                {"23", 23, {}, 0, u32_bytes(0)},
                {"37", 37, {}, 0, u64_bytes(0), 0, 0, 8, std::vector<u8>(8, 0)},
                {"38", 38, {}, 0, u32_bytes(0)},
                {"62", 62, {}, 0, u32_bytes(0)},
                {"90", 90, {}, 0, u32_bytes(0)},
                {"91", 91, {}, 0, u32_bytes(0)},
            });
  LogCapture log;
  EXPECT_EQ(call(sys, 1).data.size(), 0u);
  EXPECT_NE(log.text().find("ipc: set:sys cmd 1 answered empty"), std::string::npos);
}

TEST_F(Set, ABufferReachingAnUnmappedPageIsRefusedUntouched) {
  const u32 set = open(set_open_service());
  const u32 sys = open(set_sys_open_service());
  const u64 start = unmapped - 0x20;  // 32 bytes mapped, the rest not
  const struct { u32 handle, command; } cases[] = {{set, 1}, {set, 5}, {set, 7}, {set, 11}, {sys, 3}, {sys, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Every case uses the same 32 bytes, so they are refilled each time. The whole 0x100 range has
    // to be checked before the first write, or a partial answer would show up here.
    fill(start, 0x20, 0xCD);
    const ServiceAnswer a = call(c.handle, c.command, {}, {{'B', start, 0x100}});
    EXPECT_EQ(a.result, result_invalid_address);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(read(start, 0x20), cd_bytes(0x20));
  }
}

}  // namespace
