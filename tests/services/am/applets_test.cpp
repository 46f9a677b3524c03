// The library applets through their accessors: fixed outputs, the foreground
// keyboard, and the inline keyboard's requests and typed replies, driven by a
// scripted window and a clock the test moves.
#include <iconv.h>

#include <cstring>
#include <random>
#include <string>

#include "core/settings.h"
#include "services/acc/acc.h"
#include "services/am/am.h"
#include "services/sm/sm.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// Time for the keyboard, in nanoseconds. It stands still unless a test moves it, so delays can be
// checked to the nanosecond and no test has to sleep.
u64 fake_now = 0;
u64 fake_clock() { return fake_now; }

// The window: what it was shown, and what it types (or -1).
std::u16string window_shown;
std::u16string window_types;
i32 window_answer = -1;
int window_calls = 0;
// Stands in for the keyboard window. It records the text it was offered even when it then cancels
// with -1. Otherwise it copies window_types, cut to max units, and returns the unit count without
// writing a terminator. Of window_answer only the sign counts; the length comes from window_types.
i32 scripted_window(const u16* initial, i32 length, u16* out, i32 max) {
  window_calls++;
  window_shown.assign(reinterpret_cast<const char16_t*>(initial), static_cast<size_t>(length));
  if (window_answer < 0) return -1;
  const i32 n = static_cast<i32>(window_types.size()) < max ? static_cast<i32>(window_types.size()) : max;
  std::memcpy(out, window_types.data(), static_cast<size_t>(n) * 2);
  return n;
}

// Gives the units in host byte order, two bytes each, which is how they lie in guest buffers.
std::vector<u8> utf16_bytes(const std::u16string& s) {
  std::vector<u8> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

// Opens a library applet creator through the proxy and puts the scripted clock and window in place
// of the real ones. Tests create an applet by id and mode, push requests into it as storages and
// poll for replies, which come back as storages too. The keyboard's state is global and outlives
// an accessor, so tests that loop over several cases reset it for each.
class Applets : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    hle_event_applet_msg = kernel_event_create("applet msg", 0);
    kernel_object_retain(&hle_event_applet_msg->header);
    applet_reset_for_test();
    applet_keyboard_reset_for_test();
    fake_now = 1000000000;
    applet_set_clock(fake_clock);
    applet_set_keyboard_window(scripted_window);
    window_shown.clear();
    window_types.clear();
    window_answer = -1;
    window_calls = 0;
    const u32 proxy = object(open(applet_oe_open_service()), 0);
    creator = object(proxy, 11);
  }
  void TearDown() override {
    applet_keyboard_reset_for_test();
    // Takes the scripted clock and window out again, so that code running after this suite does
    // not call into it.
    applet_set_clock(nullptr);
    applet_set_keyboard_window(nullptr);
    // The setting is global and several tests change it, while others count on the default text.
    settings.keyboard_text.set("Player", 63);
    ServiceTest::TearDown();
  }
  // Id 0x11 is the keyboard: mode 0 runs it in the foreground, mode 1 inline. The other ids finish
  // by themselves.
  u32 create(u32 id, u32 mode) { return object(creator, 0, u32_bytes(id) + u32_bytes(mode)); }
  std::vector<u8> storage_bytes(u32 storage) {
    const u32 accessor = object(storage, 0);
    const u64 size = call(accessor, 0).at<u64>(0);
    // The size comes from the service and decides how much is written into area, so it must not
    // exceed the region.
    EXPECT_LE(size, area_size);
    EXPECT_EQ(call(accessor, 11, u64_bytes(0), {{'B', area, size}}).result, 0u);
    close_handle(accessor);
    return read(area, size);
  }
  // A new storage holding `bytes`, as its session handle.
  u32 storage_of(const std::vector<u8>& bytes) {
    // The storage is created at its final size and filled through a short-lived accessor. The
    // session is left open for the caller, usually to be handed on by push.
    const u32 s = object(creator, 10, u64_bytes(bytes.size()));
    const u32 accessor = object(s, 0);
    write(area, bytes);
    EXPECT_EQ(call(accessor, 10, u64_bytes(0), {{'A', area, bytes.size()}}).result, 0u);
    close_handle(accessor);
    return s;
  }
  // PushInteractiveInData with the session as its input object.
  void push(u32 accessor, u32 storage) {
    // Built by hand because the request carries a session and no plain data. The handle is moved,
    // so it belongs to the receiver afterwards and the caller must not use it again.
    guest_ipc::Request q;
    q.command = 103;
    q.move_handles[0] = storage;
    q.move_count = 1;
    EXPECT_EQ(send(accessor, q).result, 0u);
  }
  static std::vector<u8> calc_request(u64 flags, const std::u16string& text, u8 utf8_byte = 0) {
    // A request of type 10 with only the fields that the tests need; the rest stays zero. In
    // flags, bit 0 asks for the init reply, 4 makes the keyboard appear, 8 lets it start from the
    // request's text, 32 goes with the UTF-8 byte at 1120, and 0x80 gives a type-1 reply. The text
    // must fit between 0x100 and the end of the 1200 bytes.
    std::vector<u8> r(1200, 0);
    const u32 type = 10;
    const u16 argument_size = 1000;
    std::memcpy(r.data(), &type, 4);
    std::memcpy(r.data() + 8, &argument_size, 2);
    std::memcpy(r.data() + 12, &flags, 8);
    std::memcpy(r.data() + 0x100, text.data(), text.size() * 2);
    r[1120] = utf8_byte;
    return r;
  }
  // The next reply: its bytes, or empty with 0x480.
  std::vector<u8> poll(u32 accessor) {
    // Polling is not passive: the inline keyboard counts polls as well as time, so an extra call
    // in a test can shift when the next reply is due.
    const ServiceAnswer a = call(accessor, 104);
    if (a.result != 0) {
      EXPECT_EQ(a.result, applet_result_no_data);
      return {};
    }
    const std::vector<u8> bytes = storage_bytes(a.move_handles[0]);
    close_handle(a.move_handles[0]);
    return bytes;
  }
  u32 creator = 0;
};

// A changed-string or decided reply as the game reads it.
std::vector<u8> reply(u32 state, u32 type, const std::vector<u8>& text, u64 area, std::vector<i32> tail,
                      bool extra = false) {
  // The text area has a fixed size whatever the text, so the numbers after it stay at one offset.
  // A UTF-16 reply with four of them has 8 + 1004 + 16 = 1028 bytes, or 1029 with the extra byte.
  std::vector<u8> r = u32_bytes(state) + u32_bytes(type) + text;
  r.resize(8 + area, 0);
  for (const i32 v : tail) r = r + bytes_of(v);
  if (extra) r.push_back(0);
  return r;
}

TEST_F(Applets, OtherAppletsFinishAtOnceWithOneFixedOutput) {
  LogCapture log;
  const struct {
    u32 id;
    u64 size;
  } rows[] = {{0x10, 24}, {0x13, 4112}, {0x14, 4112}, {0x17, 4112}, {0x19, 4112}, {0x15, 16}, {0x0E, 16}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const u32 accessor = create(row.id, 0);
    EXPECT_STREQ(object_name(accessor), "ILibraryAppletAccessor");
    // IsCompleted is already 1 in the row before Start: these applets are done as soon as they are
    // created, and starting them changes nothing.
    run_cases(*this, accessor,
              {
                  {"state event", 0, {}, 0, {}, 1},
                  {"IsCompleted", 1, {}, 0, {1}},
                  {"Start", 10, {}, 0, {}},
                  {"pop event", 105, {}, 0, {}, 1},
                  {"interactive event", 106, {}, 0, {}, 1},
                  {"120", 120, {}, 0, u64_bytes(0)},
                  {"160", 160, {}, 0, u64_bytes(448)},
                  {"other", 100, {}, 0, {}},
              });
    const ServiceAnswer out = call(accessor, 101);
    ASSERT_EQ(out.result, 0u);
    std::vector<u8> expected(row.size, 0);
    // Only applet 0x10 fills in something: the user id at offset 8, which ends exactly at its 24
    // bytes.
    if (row.id == 0x10) std::memcpy(expected.data() + 8, acc_user_id, 16);
    EXPECT_EQ(storage_bytes(out.move_handles[0]), expected);
    // The single output is gone after the first pop. The interactive pop finds nothing either,
    // since both take from the same place here.
    EXPECT_EQ(call(accessor, 101).result, applet_result_no_data);
    EXPECT_EQ(call(accessor, 104).result, applet_result_no_data);  // interactive pops are plain pops
  }
  // The log prints the id in hexadecimal, so 0x10 appears as 10.
  EXPECT_NE(log.text().find("applet: library applet 10 created (cmd 0, mode 0)\n"), std::string::npos);
  EXPECT_NE(log.text().find("applet: library applet 10 closed right away (no applet UI here), 24 bytes of output\n"),
            std::string::npos);
  const ServiceAnswer state = call(create(0x10, 0), 0);
  // This accessor was never started, yet its event is signaled, so a game that waits on it before
  // looking at the output does not hang.
  EXPECT_EQ(reinterpret_cast<KernelEvent*>(handle_object(state.copy_handles[0]))->signaled, 1);
  EXPECT_EQ(window_calls, 0);
}

TEST_F(Applets, TheForegroundKeyboardAnswersTheWindowsTextOrTheDefault) {
  const struct {
    const char* what;
    const char* setting;
    i32 answer;
    std::u16string types;
    std::u16string shown, expected;
  } rows[] = {
      {"cancelled, empty setting", "", -1, u"", u"Player", u"Player"},
      {"cancelled, a setting", "Lune \xC3\xA9 \xF0\x9F\x8C\x99", -1, u"", u"Lune \u00e9 \U0001F319",
       u"Lune \u00e9 \U0001F319"},
      {"typed", "", 1, u"hey", u"Player", u"hey"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    settings.keyboard_text.set(row.setting, 63);
    window_answer = row.answer;
    window_types = row.types;
    LogCapture log;
    const ServiceAnswer out = call(create(0x11, 0), 101);
    ASSERT_EQ(out.result, 0u);
    // The output is 2008 bytes: a zero u32, the text from offset 4 on, and zeros to the end.
    std::vector<u8> expected(2008, 0);
    const std::vector<u8> text = utf16_bytes(row.expected);
    std::memcpy(expected.data() + 4, text.data(), text.size());
    EXPECT_EQ(storage_bytes(out.move_handles[0]), expected);
    EXPECT_EQ(window_shown, row.shown);
    // The log line tells typed text from a default, so it may appear only in the row where the
    // window answered.
    EXPECT_EQ(log.text().find("keyboard text typed") != std::string::npos, row.answer > 0);
  }
}

TEST_F(Applets, TheInlineKeyboardTypesItsTextOneUnitAtATime) {
  const struct {
    const char* what;
    bool v2;
    u8 utf8_byte;
    u32 changed, decided;
    u64 area;
  } rows[] = {
      {"UTF-16", false, 0, 2, 5, 1004},
      {"UTF-8", false, 1, 7, 9, 2004},
      {"V2, UTF-16", true, 0, 13, 5, 1004},
      {"V2, UTF-8", true, 1, 15, 9, 2004},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Drops what the row before left behind, so each row begins with an init reply and no old
    // text.
    applet_keyboard_reset_for_test();
    window_answer = 1;
    window_types = u"hey";
    const u32 keyboard = create(0x11, 1);
    ASSERT_EQ(call(keyboard, 10).result, 0u);  // Start
    // Start alone brings the init reply. The request pushed below has bit 0 set as well, but the
    // next poll returns text, so init is reported only once.
    EXPECT_EQ(poll(keyboard), u32_bytes(1) + u32_bytes(0) + std::vector<u8>{0});
    // A request of type 13 switches to the V2 replies and has to come before the text starts.
    if (row.v2) push(keyboard, storage_of(u32_bytes(13)));
    const u64 flags = 1 | 4 | 8 | (row.utf8_byte ? 32 : 0);
    push(keyboard, storage_of(calc_request(flags, u"abc", row.utf8_byte)));
    // The window already ran during the push, before any poll, and was offered the request's own
    // text.
    EXPECT_EQ(window_shown, u"abc");
    const auto text = [&](const char* ascii, u32 n) {
      // The text is plain ASCII, so a character is one unit in either encoding and the lengths in
      // the replies agree; only the bytes per character differ.
      return row.area == 1004 ? utf16_bytes(std::u16string(ascii, ascii + n))
                              : std::vector<u8>(ascii, ascii + n);
    };
    // The first unit at once; one more per 100 ms and 2 polls.
    EXPECT_EQ(poll(keyboard), reply(3, row.changed, text("h", 1), row.area, {1, -1, -1, 1}, row.v2));
    for (u32 n = 2; n <= 3; n++) {
      EXPECT_TRUE(poll(keyboard).empty());
      fake_now += 99999999;
      EXPECT_TRUE(poll(keyboard).empty());  // two polls, but not yet 100 ms
      // Completes the 100 ms exactly. Two polls have gone by too, so the next one delivers a
      // longer text, with the length and the last number both at n.
      fake_now += 1;
      const i32 len = static_cast<i32>(n);
      EXPECT_EQ(poll(keyboard), reply(3, row.changed, text("hey", n), row.area, {len, -1, -1, len}, row.v2));
    }
    // Decided after more than 1 s and 20 polls.
    fake_now += 1000000000;
    // At exactly 1 s, 19 polls stay empty. One more nanosecond and the 20th poll meet both
    // conditions together.
    for (int i = 0; i < 19; i++) EXPECT_TRUE(poll(keyboard).empty()) << i;
    fake_now += 1;
    EXPECT_EQ(poll(keyboard), reply(3, row.decided, text("hey", 3), row.area, {3}));
    EXPECT_TRUE(poll(keyboard).empty());
    // Finalize.
    EXPECT_EQ(call(keyboard, 1).data, padded({0}));
    // The event is fetched before the request that ends the keyboard, so the check below shows a
    // handle the game already holds being signaled.
    const ServiceAnswer state = call(keyboard, 0);
    push(keyboard, storage_of(u32_bytes(4)));
    EXPECT_EQ(call(keyboard, 1).data, padded({1}));
    EXPECT_EQ(reinterpret_cast<KernelEvent*>(handle_object(state.copy_handles[0]))->signaled, 1);
  }
}

TEST_F(Applets, TheRuntimeOpensAnInitOnlyKeyboardAfterOneAndAHalfSeconds) {
  settings.keyboard_text.set("", 63);
  const u32 keyboard = create(0x11, 1);
  // Bit 0 without 4: the keyboard is set up but never told to appear. The accessor was not started
  // either; a request is enough to make it answer.
  push(keyboard, storage_of(calc_request(1, u"")));
  EXPECT_EQ(poll(keyboard), u32_bytes(1) + u32_bytes(0) + std::vector<u8>{0});
  fake_now += 1500000000;
  // At exactly 1.5 s nothing happens yet. The limit has to be passed, and it takes a poll to
  // notice that.
  EXPECT_TRUE(poll(keyboard).empty());
  EXPECT_EQ(window_calls, 0);
  fake_now += 1;
  LogCapture log;
  EXPECT_TRUE(poll(keyboard).empty());  // cancelled: nothing is sent
  EXPECT_EQ(window_calls, 1);
  EXPECT_EQ(window_shown, u"Player");
  EXPECT_NE(log.text().find("applet: inline keyboard opened by the runtime, cancelled\n"), std::string::npos);
  fake_now += 5000000000;
  // Neither time nor more polls bring the window back after it was cancelled, so a player who
  // closed it is not asked over and over.
  for (int i = 0; i < 30; i++) EXPECT_TRUE(poll(keyboard).empty());
  EXPECT_EQ(window_calls, 1);  // once only
}

TEST_F(Applets, ACancelledAppearTypesTheInitialOrDefaultText) {
  const struct {
    const char* what;
    u64 flags;
    std::u16string field, typed;
    const char* line;
  } rows[] = {
      {"initial text", 1 | 4 | 8, u"abc", u"abc", "text entered: \"abc\" (3 characters, default, UTF-16)"},
      {"no initial text", 1 | 4, u"abc", u"Lune \u00e9 \U0001F319",
       "text entered: \"Lune ? ??\" (9 characters, default, UTF-16)"},
  };
  settings.keyboard_text.set("Lune \xC3\xA9 \xF0\x9F\x8C\x99", 63);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    applet_keyboard_reset_for_test();
    LogCapture log;
    // The window cancels here, as SetUp left it. Unlike a keyboard opened by the runtime, one the
    // game asked for still types a text, so the game is not left waiting for input.
    const u32 keyboard = create(0x11, 1);
    push(keyboard, storage_of(calc_request(row.flags, row.field)));
    EXPECT_NE(log.text().find(row.line), std::string::npos) << log.text();
    // The init reply is 9 bytes: two u32 words and one byte. It was queued first and must be taken
    // out before the text can be seen.
    EXPECT_EQ(poll(keyboard).size(), 9u);  // init finished
    const std::vector<u8> first = poll(keyboard);
    ASSERT_EQ(first.size(), 8 + 1004 + 16u);
    EXPECT_EQ(std::vector<u8>(first.begin() + 8, first.begin() + 10), utf16_bytes(row.typed.substr(0, 1)));
  }
}

TEST_F(Applets, MoreThanSixteenRepliesDropTheNewest) {
  const u32 keyboard = create(0x11, 1);
  // Nothing is polled in between and the clock stands still, so the replies pile up with no timed
  // ones among them. Of the 20, 16 are kept.
  for (int i = 0; i < 20; i++) push(keyboard, storage_of(calc_request(0x80, u"")));  // bit 7: a type-1 reply
  int replies = 0;
  while (!poll(keyboard).empty()) replies++;
  EXPECT_EQ(replies, 16);
}

TEST_F(Applets, ADestroyedAccessorIsNeverCurrentAndOnlyStoragesAreRead) {
  u32 keyboard = create(0x11, 1);
  ASSERT_EQ(call(keyboard, 10).result, 0u);
  close_handle(keyboard);
  keyboard = create(0x11, 1);  // may reuse the address: it inherits nothing
  // An object that is not a storage is not read as one.
  push(keyboard, create(0x10, 0));
  // Not current: its interactive pop is a plain pop, not the old accessor's reply.
  EXPECT_EQ(poll(keyboard).size(), 2008u);
  // Start makes the new accessor the current one, and it begins with an init reply of its own.
  ASSERT_EQ(call(keyboard, 10).result, 0u);
  EXPECT_EQ(poll(keyboard), u32_bytes(1) + u32_bytes(0) + std::vector<u8>{0});
  // A request shorter than a type is ignored.
  push(keyboard, storage_of({10, 0}));
  EXPECT_TRUE(poll(keyboard).empty());
}

TEST_F(Applets, TheInitialTextIsTheLongestPrintableRun) {
  const struct {
    const char* what;
    std::u16string a, b;
    std::u16string expected;
  } rows[] = {
      {"the longer run", u"ab", u"xyz", u"xyz"},
      {"equal runs: the first", u"abc", u"xyz", u"abc"},
      {"a run of 64 is not used", std::u16string(64, u'q'), u"", u"Player"},
      {"control units split runs", u"a\u0085b", u"", u"a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    applet_keyboard_reset_for_test();
    const u32 keyboard = create(0x11, 1);
    std::vector<u8> r = calc_request(1 | 4 | 8, row.a);
    // Puts the second text far behind the first. The zeros between them end the first run, so the
    // two are never read as one.
    std::memcpy(r.data() + 0x300, row.b.data(), row.b.size() * 2);
    push(keyboard, storage_of(r));
    EXPECT_EQ(window_shown, row.expected);
  }
}

std::string iconv_convert(const char* from, const char* to, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  // Four output bytes for each input byte, and some spare, are more than these conversions need,
  // so iconv cannot stop for lack of room.
  std::string out(in.size() * 4 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  char* dst = out.data();
  size_t in_left = in.size(), out_left = out.size();
  EXPECT_NE(iconv(cd, &src, &in_left, &dst, &out_left), static_cast<size_t>(-1));
  iconv_close(cd);
  // iconv lowers out_left by what it wrote, so the difference is the length of the result.
  out.resize(out.size() - out_left);
  return out;
}

TEST(AppletText, RandomTextMatchesIconvBothWays) {
  // The seed is fixed, so a failing round fails again on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::u32string cps;
    for (int i = 0; i < 20; i++) {
      // One band for each UTF-8 length, from one to four bytes, picked evenly. Drawing from the
      // whole range would give almost nothing but four-byte characters.
      const u32 bands[4][2] = {{0x20, 0x7E}, {0x80, 0x7FF}, {0x800, 0xFFFD}, {0x10000, 0x10FFFF}};
      const auto& band = bands[rng() % 4];
      u32 cp = band[0] + rng() % (band[1] - band[0] + 1);
      // Surrogates are not characters and iconv would refuse them, so they are swapped for an
      // ordinary three-byte one.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x4E00;
      cps.push_back(static_cast<char32_t>(cp));
    }
    const std::string utf32(reinterpret_cast<const char*>(cps.data()), cps.size() * 4);
    const std::string utf8 = iconv_convert("UTF-32LE", "UTF-8", utf32);
    // The byte order is named so that iconv writes no byte order mark, which would not match the
    // converter's output.
    const std::string utf16 = iconv_convert("UTF-32LE", "UTF-16LE", utf32);
    // 20 characters take at most 40 units and 80 bytes, so neither buffer's cap plays a part here.
    u16 units[128];
    const i32 n = applet_utf8_to_utf16(utf8.c_str(), units, 128);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(units), static_cast<size_t>(n) * 2), utf16);
    char bytes[256];
    const i32 m = applet_utf16_to_utf8(units, n, bytes, 256);
    ASSERT_EQ(std::string(bytes, static_cast<size_t>(m)), utf8);
  }
}

TEST(AppletText, CapsNeverSplitACharacterAndBadBytesBecomeReplacements) {
  u16 units[4];
  // After the a one unit is left, but the moon needs two, so the conversion stops at 1 and does
  // not store half a pair.
  EXPECT_EQ(applet_utf8_to_utf16("a\xF0\x9F\x8C\x99", units, 2), 1);  // no room for the pair
  EXPECT_EQ(applet_utf8_to_utf16("ab\xF0\x9F\x8C\x99", units, 4), 4);
  // U+1F319 less 0x10000 is 0xF319. Its upper ten bits, 0x3C, give 0xD83C, and its lower ten,
  // 0x319, give 0xDF19.
  EXPECT_EQ(units[2], 0xD83C);
  EXPECT_EQ(units[3], 0xDF19);
  char bytes[8];
  const u16 moon[] = {'a', 0xD83C, 0xDF19};
  // The same rule in bytes: the a and the moon need 1 + 4. A cap of 4 keeps only the a, and a cap
  // of 5 is filled to the last byte, so no place is held back for a terminator.
  EXPECT_EQ(applet_utf16_to_utf8(moon, 3, bytes, 4), 1);
  EXPECT_EQ(applet_utf16_to_utf8(moon, 3, bytes, 5), 5);
  const u16 lone[] = {0xDC00, 'x'};
  // A lone surrogate becomes U+FFFD, three bytes in UTF-8, and the x after it is kept: four bytes
  // in all.
  EXPECT_EQ(applet_utf16_to_utf8(lone, 2, bytes, 8), 4);
  EXPECT_EQ(std::string(bytes, 4), "\xEF\xBF\xBDx");
  // Malformed UTF-8, as Python's decode("utf-8", "replace") reads it.
  const struct {
    const char* in;
    std::u16string out;
  } rows[] = {
      {"\x80", u"\uFFFD"},
      {"a\xC3", u"a\uFFFD"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82x", u"\uFFFDx"},
      {"\xFF", u"\uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    u16 out[16];
    const i32 n = applet_utf8_to_utf16(row.in, out, 16);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out), static_cast<size_t>(n)), row.out);
  }
}

}  // namespace
