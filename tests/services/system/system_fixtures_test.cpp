// The small services' behaviour beyond their tables: lm's packets, nfp's
// state machine and events, csrng against an independent xorshift64, mii's
// record and its log, the buffers they fill, and fatal:u's end.
#include "services/system/system.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// An lm packet: the 24-byte header, then (key, length, bytes) fields.
struct Packet {
  // Filled with 0xEE instead of zeros, so a reader that began inside the header would meet a key
  // and length of 0xEE and not the first field, which starts at offset 24.
  std::vector<u8> bytes = std::vector<u8>(24, 0xEE);
  // The length is one byte, so text may be at most 255 bytes; 256 would be stored as 0. Returning
  // the packet lets calls be chained, and callers copy bytes out before the temporary packet is
  // gone.
  Packet& field(u8 key, const std::string& text) {
    bytes.push_back(key);
    bytes.push_back(static_cast<u8>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
};

class SystemFixtures : public ServiceTest {
 protected:
  // What logging the packet from an A buffer (or X) logs.
  std::string log_packet(const std::vector<u8>& packet, char kind = 'A', u64 size = 0) {
    // The logger is opened once, on first use, and before the capture starts, so that opening it
    // adds nothing to the text. A size of 0 means the packet's own size; a larger one claims
    // memory beyond the packet.
    if (!logger) logger = object(open(lm_open_service()), 0);
    write(area, packet);
    LogCapture log;
    EXPECT_EQ(call(logger, 0, {}, {{kind, area, size ? size : packet.size()}}).result, 0u);
    return log.text();
  }
  u32 logger = 0;
};

TEST_F(SystemFixtures, LmLogsTheTextFieldsOfAPacket) {
  // Three of these make 750 bytes. A fourth would make 1000, which is not below the limit, so it
  // is dropped whole, and the tail after it still joins: 754 bytes.
  const std::string letters_250(250, 'x');
  const struct {
    const char* what;
    std::vector<u8> packet;
    std::string line;  // "" when nothing is logged
  } cases[] = {
      {"one field of five letters", Packet().field(2, "hello").bytes, "[game lm] hello\n"},
      {"other keys are skipped", Packet().field(1, "file.cpp").field(2, "text").field(4, "main").bytes,
       "[game lm] text\n"},
      {"two text fields join", Packet().field(2, "foo").field(2, "bar").bytes, "[game lm] foobar\n"},
      {"a text ending in a line feed", Packet().field(2, "done\n").bytes, "[game lm] done\n"},
      {"a field running past the buffer ends it",
       [] {
         // The last field says 4 bytes but 3 remain once the buffer is cut, so it is dropped whole
         // and the text before it is still logged.
         auto b = Packet().field(2, "ab").field(2, "cdef").bytes;
         b.resize(b.size() - 1);
         return b;
       }(),
       "[game lm] ab\n"},
      {"text stays below 1000 bytes",
       Packet()
           .field(2, letters_250)
           .field(2, letters_250)
           .field(2, letters_250)
           .field(2, letters_250)
           .field(2, "tail")
           .bytes,
       "[game lm] " + std::string(750, 'x') + "tail\n"},
      {"24 bytes: the header alone", std::vector<u8>(24, 2), ""},
      {"no text field", Packet().field(1, "only a file").bytes, ""},
      {"fewer than 3 bytes after the header",
       [] {
         auto b = std::vector<u8>(24, 0);
         b.push_back(2);
         b.push_back(0);
         return b;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = log_packet(c.packet);
    EXPECT_EQ(text.find("[game lm]") == std::string::npos ? "" : text.substr(text.find("[game lm]")), c.line);
  }
  // Through an X buffer too.
  EXPECT_NE(log_packet(Packet().field(2, "pointer").bytes, 'X').find("[game lm] pointer\n"), std::string::npos);
}

TEST_F(SystemFixtures, LmReadsAtMost64KiBOfAPacket) {
  // A text field before the 64 KiB mark and one across it.
  ASSERT_EQ(mem_map(unmapped, 0x10000, mem_state_normal, mem_perm_rw), 0);
  Packet p;
  p.field(2, "early");
  while (p.bytes.size() < 0x10000 - 100) p.field(1, std::string(200, 'f'));
  // The header and first field take 31 bytes, and 324 fillers of 202 bring the packet to 65479.
  // This field therefore starts below the mark at 65536 and ends at 65681, across it.
  p.field(2, std::string(200, 'L'));
  ASSERT_GT(p.bytes.size(), 0x10000u);
  const std::string text = log_packet(p.bytes, 'A', 0x18000);
  EXPECT_NE(text.find("[game lm] early\n"), std::string::npos);
  // Not one L may appear: 55 of them lie below the mark, so a field that was cut there instead of
  // dropped would be seen.
  EXPECT_EQ(text.find('L'), std::string::npos);
  // A packet running into unmapped memory is refused whole.
  write(area, Packet().field(2, "lost").bytes);
  LogCapture log;
  EXPECT_EQ(call(logger, 0, {}, {{'A', area + 0x18000, 0x9000}}).result, result_invalid_address);
  EXPECT_EQ(log.text().find("[game lm]"), std::string::npos);
}

TEST_F(SystemFixtures, NfpUserMovesBetweenItsStates) {
  const u32 user = object(open(nfp_open_service()), 0);
  // The rows are one sequence on one user object, so each depends on those before it. Commands
  // sent in the wrong state still succeed: StartDetection before Initialize leaves the device
  // state at 6, and a second Initialize takes it from detecting, 1, back to 0.
  const struct {
    const char* what;
    u32 command;
    std::vector<u8> data;
  } steps[] = {
      {"GetDeviceState before Initialize", 20, u32_bytes(6)},
      {"GetState before Initialize", 19, u32_bytes(0)},
      {"StartDetection before Initialize", 3, {}},
      {"GetDeviceState still", 20, u32_bytes(6)},
      {"Initialize", 0, {}},
      {"GetState", 19, u32_bytes(1)},
      {"GetDeviceState initialised", 20, u32_bytes(0)},
      {"StartDetection", 3, {}},
      {"GetDeviceState detecting", 20, u32_bytes(1)},
      {"StopDetection", 4, {}},
      {"GetDeviceState stopped", 20, u32_bytes(0)},
      {"StartDetection again", 3, {}},
      {"Initialize again ends detection", 0, {}},
      {"GetDeviceState reinitialised", 20, u32_bytes(0)},
      {"Finalize", 1, {}},
      {"GetState finalised", 19, u32_bytes(0)},
      {"GetDeviceState finalised", 20, u32_bytes(6)},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const ServiceAnswer a = call(user, s.command);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.data, s.data);
  }
  for (u32 c = 5; c <= 16; c++) EXPECT_EQ(call(user, c).result, 0x8073u) << c;
  EXPECT_EQ(call(user, 24).result, 0x8073u);
  EXPECT_EQ(call(user, 21).data, u32_bytes(0));
  EXPECT_EQ(call(user, 22).data, u32_bytes(0));
  EXPECT_EQ(call(user, 25).data.size(), 0u);

  // ListDevices: one device once initialised, into a buffer of 8 bytes or more.
  fill(area, 16, 0xCD);
  EXPECT_EQ(call(user, 2, {}, {{'B', area, 16}}).data, u32_bytes(0));  // not initialised
  call(user, 0);
  // Seven bytes can't hold the 8-byte entry, so the count is 0 and the buffer keeps its filler;
  // with 16 bytes only the first 8 change.
  EXPECT_EQ(call(user, 2, {}, {{'B', area, 7}}).data, u32_bytes(0));
  EXPECT_EQ(read(area, 16), std::vector<u8>(16, 0xCD));
  EXPECT_EQ(call(user, 2, {}, {{'B', area, 16}}).data, u32_bytes(1));
  EXPECT_EQ(read(area, 16), std::vector<u8>(8, 0) + std::vector<u8>(8, 0xCD));
  EXPECT_EQ(call(user, 2, {}, {{'B', unmapped - 4, 16}}).result, result_invalid_address);
}

TEST_F(SystemFixtures, NfpEventSlotsAreMadeOnceAndHeldByTheUser) {
  const u32 user = object(open(nfp_open_service()), 0);
  KernelObject* slots[3];
  const u32 commands[3] = {17, 18, 23};
  for (int i = 0; i < 3; i++) {
    const ServiceAnswer first = call(user, commands[i]), again = call(user, commands[i]);
    ASSERT_EQ(first.copy_handles.size(), 1u);
    EXPECT_NE(first.copy_handles[0], again.copy_handles[0]);
    // handle_object lends the pointer without taking a reference, as the count of 3 below shows.
    // It stays good after both handles close because the user still holds the event.
    slots[i] = handle_object(first.copy_handles[0]);
    EXPECT_EQ(handle_object(again.copy_handles[0]), slots[i]);
    EXPECT_EQ(slots[i]->kind, kernel_kind_event);
    EXPECT_STREQ(slots[i]->name, "nfp");
    EXPECT_EQ(slots[i]->refcount.load(), 3);  // the user's and two handles
    close_handle(first.copy_handles[0]);
    close_handle(again.copy_handles[0]);
    EXPECT_EQ(slots[i]->refcount.load(), 1);
  }
  EXPECT_NE(slots[0], slots[1]);
  EXPECT_NE(slots[1], slots[2]);
}

// The generator as its description gives it, written here on its own.
struct Xorshift64 {
  u64 state = csrng_seed;
  // The state advances before its low byte is taken, so the first byte comes from one step past
  // the seed. A state of zero would stay zero for good.
  u8 next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<u8>(state);
  }
};

TEST_F(SystemFixtures, CsrngHandsOutTheGeneratorsBytesInOrder) {
  // The generator is shared by the process, so bytes drawn by another test would shift the whole
  // stream.
  csrng_reset_for_test();
  Xorshift64 reference;
  // One step gives one byte, and the four requests fill adjacent ranges at offsets 0, 16, 24 and
  // 32, so a single read of 20513 bytes checks that the stream goes on unbroken between calls.
  std::vector<u8> expected(16 + 8 + 8 + 0x5001);
  for (u8& b : expected) b = reference.next();
  const u32 csrng = open(csrng_open_service());
  EXPECT_EQ(call(csrng, 0, {}, {{'B', area, 16}}).result, 0u);
  EXPECT_EQ(call(csrng, 0, {}, {{'B', area + 16, 8}}).result, 0u);
  EXPECT_EQ(call(csrng, 0, {}, {{'B', area + 24, 8}}).result, 0u);
  EXPECT_EQ(call(csrng, 0, {}, {{'B', area + 32, 0x5001}}).result, 0u);  // over more than one chunk
  EXPECT_EQ(read(area, expected.size()), expected);
  // A refused buffer takes no bytes from the generator.
  EXPECT_EQ(call(csrng, 0, {}, {{'B', unmapped - 8, 16}}).result, result_invalid_address);
  EXPECT_EQ(csrng_next_byte(), reference.next());
  EXPECT_EQ(call(csrng, 1, {}, {{'B', area, 16}}).data.size(), 0u);  // others silent
}

TEST_F(SystemFixtures, MiiAnswersItsDefaultRecordAndLogsEachCommandOnce) {
  mii_reset_for_test();
  const u32 db = object(open(mii_open_service()), 0);
  LogCapture log;
  const ServiceAnswer a = call(db, 6), b = call(db, 7);
  call(db, 6);
  // 134 modulo 128 is 6, and command 6 has been logged already, so this call adds no line.
  call(db, 134);  // the same id modulo 128
  const std::vector<u8> record(mii_default_record, mii_default_record + mii_record_size);
  EXPECT_EQ(a.data, record);
  EXPECT_EQ(b.data, record);
  EXPECT_EQ(std::vector<u8>(record.begin(), record.begin() + 4), (std::vector<u8>{0x5B, 0x3E, 0x11, 0x9A}));
  const char16_t expected_name[11] = u"no name";
  EXPECT_EQ(std::memcmp(record.data() + 16, expected_name, 22), 0);
  EXPECT_EQ(record[38 + 3], 0x40);
  EXPECT_EQ(record[38 + 49], 0x00);
  EXPECT_EQ(record[38 + 48], 0x14);
  const std::string text = log.text();
  for (const char* line : {"mii: IDatabaseService cmd 6\n", "mii: IDatabaseService cmd 7\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
    // The first and last match are at one place only if the line occurs once, though command 6 was
    // sent twice.
    EXPECT_EQ(text.find(line), text.rfind(line)) << line;
  }
  EXPECT_EQ(text.find("cmd 134"), std::string::npos);
}

TEST_F(SystemFixtures, BuffersTheyFillAndRefuse) {
  const u32 spl = open(spl_open_service());
  fill(area, 40, 0xCD);
  EXPECT_EQ(call(spl, 7, {}, {{'B', area, 32}}).result, 0u);
  EXPECT_EQ(read(area, 40), std::vector<u8>(32, 0x5A) + std::vector<u8>(8, 0xCD));

  const u32 progress = object(object(open(bcat_open_service()), 0), 10101);
  fill(area, 20, 0xCD);
  EXPECT_EQ(call(progress, 1, {}, {{'B', area, 16}}).result, 0u);
  EXPECT_EQ(read(area, 20), u32_bytes(9) + u32_bytes(0) + std::vector<u8>(8, 0) + std::vector<u8>(4, 0xCD));
  fill(area, 8, 0xCD);
  EXPECT_EQ(call(progress, 1, {}, {{'B', area, 6}}).result, 0u);  // too small for the state: zeros
  EXPECT_EQ(read(area, 8), std::vector<u8>(6, 0) + std::vector<u8>(2, 0xCD));

  // ngc Mask: the input back, the smaller size, overlapping or not.
  const u32 ngc = open(ngc_open_service());
  const std::string text = "a word to mask";
  write(area, std::vector<u8>(text.begin(), text.end()));
  fill(area + 0x100, 0x20, 0xCD);
  EXPECT_EQ(call(ngc, 2, {}, {{'A', area, text.size()}, {'B', area + 0x100, 6}}).data, u32_bytes(0));
  EXPECT_EQ(read(area + 0x100, 8), std::vector<u8>({'a', ' ', 'w', 'o', 'r', 'd', 0xCD, 0xCD}));
  // The output starts two bytes into the input. A plain forward byte copy would read its own
  // output and repeat the first two bytes to the end, so the copy has to allow for overlap. All 14
  // bytes arrive, ending at offset 16.
  EXPECT_EQ(call(ngc, 2, {}, {{'A', area, text.size()}, {'B', area + 2, 0x100}}).data, u32_bytes(0));
  EXPECT_EQ(read(area, 16),
            std::vector<u8>({'a', ' ', 'a', ' ', 'w', 'o', 'r', 'd', ' ', 't', 'o', ' ', 'm', 'a', 's', 'k'}));
  EXPECT_EQ(call(ngc, 2, {}, {{'A', 0, 8}, {'B', area, 8}}).data, u32_bytes(0));  // no input: nothing

  // Outputs that reach an unmapped page write nothing.
  const u64 start = unmapped - 0x10;
  fill(start, 0x10, 0xCD);
  EXPECT_EQ(call(spl, 7, {}, {{'B', start, 0x20}}).result, result_invalid_address);
  EXPECT_EQ(call(progress, 1, {}, {{'B', start, 0x20}}).result, result_invalid_address);
  EXPECT_EQ(call(ngc, 2, {}, {{'A', area, 0x20}, {'B', start, 0x20}}).result, result_invalid_address);
  EXPECT_EQ(read(start, 0x10), std::vector<u8>(0x10, 0xCD));
}

TEST_F(SystemFixtures, FatalEndsTheProgramWithTheGamesCode) {
  // This style starts the test program afresh for the child process, where a plain fork would copy
  // a process that may have other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const u32 fatal = open(fatal_open_service());
  // The statement runs in the child, so neither the environment change nor the exit reaches this
  // process. The code is printed in hexadecimal without a prefix, 0x1234 as 1234, and the text is
  // matched as a regular expression, hence the escaped brackets.
  EXPECT_EXIT(
      {
        setenv("ABL_NO_ERROR_BOX", "1", 1);
        call(fatal, 1, u32_bytes(0x1234) + u64_bytes(0));
      },
      testing::ExitedWithCode(1), "FATAL: The game called fatal:u \\(code 1234\\)\n");
}

}  // namespace
