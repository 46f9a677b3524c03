// time through its sessions: the objects it hands out, the clocks bracketed
// by the PC's, the time zone against `date +%z`, snapshots and their spans,
// and the "time" shared memory.
#include <ctime>
#include <limits>

#include "core/guest_clock.h"
#include "services/time/time.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// The offset `date +%z` prints under that TZ, in seconds.
i64 date_offset(const char* tz) {
  // TZ is set for the child process alone. The single quotes keep the shell from taking the < and
  // > of a zone like <+0530>-5:30 as redirections.
  const std::string command = std::string("TZ='") + tz + "' date +%z";
  FILE* p = popen(command.c_str(), "r");
  // Zeroed so that a failed read leaves an empty string, which parses as offset 0 below.
  char text[16] = {};
  // Records the failure and goes on, because a fatal assertion cannot be used in a function that
  // returns a value.
  if (!p || !std::fgets(text, sizeof text, p)) ADD_FAILURE() << "date did not run";
  if (p) pclose(p);
  // Skips the sign and reads the four digits as one decimal number: "+0530" gives 530.
  const int hhmm = std::atoi(text + 1);
  // Splits that number again: 530 is 5 hours and 30 minutes, 18000 + 1800 = 19800 seconds.
  const i64 magnitude = hhmm / 100 * 3600 + hhmm % 100 * 60;
  // The sign is applied last so that it covers the minutes too: "-0330" is -12600, not -10800 +
  // 1800.
  return text[0] == '-' ? -magnitude : magnitude;
}

// Cut to whole seconds, like the steady clock values it brackets, so comparisons with it must
// allow equality.
u64 monotonic_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<u64>(t.tv_sec);
}

// Gives each test a "time" session under a known zone and puts the process's own TZ back
// afterwards. Tests that need another zone call use_tz before they ask for anything that depends
// on the offset.
class Time : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied, because the string getenv returns may not survive the setenv in use_tz.
    saved_tz = tz ? tz : "";
    // Tells an unset TZ from an empty one, which saved_tz alone cannot, so that TearDown restores
    // the right one of the two.
    had_tz = tz != nullptr;
    use_tz("UTC");
    service = open(time_open_service());
  }
  void TearDown() override {
    if (had_tz)
      setenv("TZ", saved_tz.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps its own copy of the zone and has to read the restored variable again.
    tzset();
    // Drops the offset taken under this test's zone, so the next test does not inherit it.
    time_reset_for_test();
    ServiceTest::TearDown();
  }
  // The PC's zone from now on; the service takes its offset again.
  void use_tz(const char* tz) {
    // The order matters: first the variable, then the C library's copy, and last the service's
    // offset, which is taken again from the new zone at the next need.
    setenv("TZ", tz, 1);
    tzset();
    time_reset_for_test();
  }
  // Returns the bytes command 400 writes for the given type. The buffer is filled with 0xCD first,
  // so a byte the service leaves out shows up as 0xCD instead of passing for a zero.
  std::vector<u8> snapshot(u8 type = 0) {
    fill(area, time_snapshot_size, 0xCD);
    EXPECT_EQ(call(service, 400, {type}, {{'B', area, time_snapshot_size}}).result, 0u);
    return read(area, time_snapshot_size);
  }

  std::string saved_tz;
  bool had_tz = false;
  u32 service = 0;
};

template <typename T>
T field(const std::vector<u8>& bytes, u32 offset) {
  // Copied out rather than cast, since the offset into a byte vector need not be aligned for T.
  // The caller must keep offset + sizeof(T) within the vector.
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}
// A vector, so that it compares directly with slices of answers and snapshots.
const std::vector<u8> source_id(time_clock_source_id, time_clock_source_id + 16);

TEST_F(Time, HandsOutItsObjectsAndAnswersItsFixedCommands) {
  // Three commands answer an object named ISystemClock; only the name is checked here, not which
  // clock it reads.
  const struct {
    u32 command;
    const char* object;
  } objects[] = {{0, "ISystemClock"}, {1, "ISystemClock"},     {4, "ISystemClock"},
                 {2, "ISteadyClock"}, {3, "ITimeZoneService"}, {5, "IEphemeralNetworkSystemClock"}};
  for (const auto& o : objects) {
    const u32 h = object(service, o.command);
    EXPECT_STREQ(object_name(h), o.object) << o.command;
    close_handle(h);
  }
  // A snapshot takes 208 bytes. With 207 the command still answers 0 but must leave the whole area
  // at 0xCD. The span commands without their snapshots answer a zero span, not an error.
  run_cases(*this, service,
            {
                {"100", 100, {}, 0, {1}},
                {"101", 101, {}, 0, {1}},
                {"200", 200, {}, 0, {1}},
                {"snapshot into 207 bytes writes nothing", 400, {}, 0, {}, 0, 0, 207, std::vector<u8>(208, 0xCD)},
                {"span without snapshots", 500, {}, 0, u64_bytes(0)},
                {"span of one snapshot", 501, {}, 0, u64_bytes(0)},
            });
  LogCapture log;
  call(service, 6);
  EXPECT_NE(log.text().find("[stub] time cmd 6 -> ok"), std::string::npos);

  const u32 steady = object(service, 2);
  run_cases(*this, steady,
            {
                {"2", 2, {}, 0, u64_bytes(0)},
                {"3", 3, {}, 0, u64_bytes(0)},
                {"100", 100, {}, 0, u64_bytes(0)},
                {"300", 300, {}, 0, u64_bytes(0)},
                {"200", 200, {}, 0, u64_bytes(0) + u64_bytes(0)},
            });
  const u32 zone = object(service, 3);
  // Zero-filled to the full answer size, so the comparison also covers the bytes after the text.
  std::vector<u8> utc(36, 0), version(16, 0);
  std::memcpy(utc.data(), "UTC", 3);
  std::memcpy(version.data(), "2021a", 5);
  // The rule case expects 0x100 zeros followed by four bytes still at 0xCD, which shows the write
  // ends with the buffer. ToPosixTime relies on the UTC zone from SetUp: 2000-03-01 is 951868800
  // with nothing taken off. Given 4 bytes for an 8-byte time, the command still reports a count of
  // 1 but writes nothing.
  run_cases(*this, zone,
            {
                {"GetDeviceLocationName", 0, {}, 0, utc},
                {"SetDeviceLocationName", 1, {}, 0, {}},
                {"GetTotalLocationNameCount", 2, {}, 0, u32_bytes(1)},
                {"LoadLocationNameList", 3, {}, 0, u32_bytes(1)},
                {"LoadTimeZoneRule", 4, {}, 0, {}, 0, 0, 0x100, std::vector<u8>(0x100, 0) + std::vector<u8>(4, 0xCD)},
                {"GetTimeZoneRuleVersion", 5, {}, 0, version},
                {"ToPosixTime", 201, bytes_of(CalendarTime{2000, 3, 1, 0, 0, 0, 0}), 0, u32_bytes(1), 0, 0, 8,
                 u64_bytes(951868800)},
                {"ToPosixTimeWithMyRule into 4 bytes", 202, bytes_of(CalendarTime{2000, 3, 1, 0, 0, 0, 0}), 0,
                 u32_bytes(1), 0, 0, 4, std::vector<u8>(8, 0xCD)},
            });
}

TEST_F(Time, ClocksFollowThePcsClocks) {
  const u32 user = object(service, 0);
  const u32 steady = object(service, 2);
  // The PC's clocks are read before and after the calls, so each answer must fall between two
  // readings however slowly the test runs.
  const i64 wall_before = std::time(nullptr);
  const u64 mono_before = monotonic_seconds();
  const i64 current = call(user, 0).at<i64>(0);
  const i64 time300 = call(service, 300).at<i64>(0);
  const ServiceAnswer context = call(user, 2);
  const ServiceAnswer point = call(steady, 0);
  const u64 mono_after = monotonic_seconds();
  const i64 wall_after = std::time(nullptr);

  for (const i64 t : {current, time300, context.at<i64>(0)}) {
    EXPECT_GE(t, wall_before);
    EXPECT_LE(t, wall_after);
  }
  EXPECT_EQ(context.data.size(), 32u);
  // The context is the 8-byte offset followed by a time point that is all zero, source id
  // included.
  EXPECT_EQ(std::vector<u8>(context.data.begin() + 8, context.data.end()), std::vector<u8>(24, 0));
  // Fatal because the slice below starts at byte 8.
  ASSERT_EQ(point.data.size(), 24u);
  EXPECT_GE(point.at<u64>(0), mono_before);
  EXPECT_LE(point.at<u64>(0), mono_after);
  EXPECT_EQ(std::vector<u8>(point.data.begin() + 8, point.data.end()), source_id);

  // The operation event is new on each call and owned by its handle alone.
  const ServiceAnswer first = call(user, 4), second = call(user, 4);
  ASSERT_EQ(first.copy_handles.size(), 1u);
  KernelObject* event = handle_object(first.copy_handles[0]);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->kind, kernel_kind_event);
  EXPECT_STREQ(event->name, "clock op");
  EXPECT_EQ(event->refcount.load(), 1);
  // Both handles are still open here, so a reused address cannot make two events look like one.
  EXPECT_NE(event, handle_object(second.copy_handles[0]));
  for (const u32 succeeds : {1u, 3u}) EXPECT_EQ(call(user, succeeds).result, 0u);
}

TEST_F(Time, TheTimeZoneIsThePcsOffsetTakenOnce) {
  // Covers zero, a zone with daylight saving, a negative offset with a half hour, and a rule
  // string in place of a zone name. Asking date for the expected value keeps the test right in
  // summer and winter.
  for (const char* tz : {"UTC", "Europe/Berlin", "America/St_Johns", "<+0530>-5:30"}) {
    SCOPED_TRACE(tz);
    use_tz(tz);
    const i64 expected = date_offset(tz);
    // Must start before the first request under this zone, or the single log line would be missed.
    LogCapture log;
    const u32 zone = object(service, 3);
    call(zone, 1);
    char line[64];
    // One decimal with the sign always shown: 19800 / 3600 prints as UTC+5.5 and zero as UTC+0.0.
    std::snprintf(line, sizeof line, "time: PC time zone UTC%+.1f\n", static_cast<double>(expected) / 3600);
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("time:"), log.text().rfind("time:"));  // once

    // ToCalendarTime of 0: the epoch at that offset.
    const ServiceAnswer a = call(zone, 100, u64_bytes(0));
    ASSERT_EQ(a.data.size(), 32u);
    CalendarTime expected_calendar;
    CalendarAdditionalInfo expected_info;
    // The offset goes in twice: once as the time, being 0 + offset, and once as the offset the
    // info reports.
    time_to_calendar(expected, expected, &expected_calendar, &expected_info);
    EXPECT_EQ(a.at<CalendarTime>(0).hour, expected_calendar.hour);
    // The 8 bytes of the calendar time come first and the 24 of the additional info follow at byte
    // 8.
    EXPECT_EQ(std::memcmp(a.data.data(), &expected_calendar, 8), 0);
    EXPECT_EQ(std::memcmp(a.data.data() + 8, &expected_info, 24), 0);
    EXPECT_EQ(a.at<i32>(8 + 20), expected);
    close_handle(zone);
  }
}

TEST_F(Time, ToCalendarTimeAtUtcPlusOne) {
  // A TZ rule counts the other way round, so -1 here is one hour ahead of UTC.
  use_tz("<+01>-1");
  const u32 zone = object(service, 3);
  const ServiceAnswer a = call(zone, 101, u64_bytes(0));
  const CalendarTime c = a.at<CalendarTime>(0);
  const CalendarAdditionalInfo info = a.at<CalendarAdditionalInfo>(8);
  EXPECT_EQ(c.year, 1970);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 1);
  EXPECT_EQ(c.minute, 0);
  EXPECT_EQ(info.day_of_week, 4u);
  EXPECT_EQ(info.day_of_year, 0u);
  EXPECT_EQ(info.utc_offset, 3600);
  // ToPosixTime takes the same offset off.
  EXPECT_EQ(call(zone, 201, bytes_of(c), {{'B', area, 8}}).result, 0u);
  // 01:00 local is 3600 seconds, less the offset of 3600 gives 0 again.
  EXPECT_EQ(read(area, 8), u64_bytes(0));
  // An extreme time saturates rather than overflows.
  const ServiceAnswer late = call(zone, 100, u64_bytes(std::numeric_limits<i64>::max()));
  // Adding 3600 to the largest i64 would leave its range; only the result is checked, not the
  // date.
  EXPECT_EQ(late.result, 0u);
}

TEST_F(Time, SnapshotsCarryTheClocksAtTheirOffsets) {
  use_tz("<+0530>-5:30");
  const i64 wall_before = std::time(nullptr);
  const u64 mono_before = monotonic_seconds();
  const std::vector<u8> s = snapshot(7);
  const u64 mono_after = monotonic_seconds();
  const i64 wall_after = std::time(nullptr);

  // The user time is at 0x40 and the network time at 0x48; by default both follow the wall clock.
  for (const u32 at : {0x40u, 0x48u}) {
    EXPECT_GE(field<i64>(s, at), wall_before);
    EXPECT_LE(field<i64>(s, at), wall_after);
  }
  const i64 steady = field<i64>(s, 0x90);
  EXPECT_GE(static_cast<u64>(steady), mono_before);
  EXPECT_LE(static_cast<u64>(steady), mono_after);
  EXPECT_EQ(std::vector<u8>(s.begin() + 0x98, s.begin() + 0xA8), source_id);
  // The default contexts: offset wall - steady, at the steady point.
  EXPECT_EQ(field<i64>(s, 0x00) + steady, field<i64>(s, 0x40));
  EXPECT_EQ(field<i64>(s, 0x08), steady);
  EXPECT_EQ(std::vector<u8>(s.begin() + 0x10, s.begin() + 0x20), source_id);
  // The user context fills the first 32 bytes and the network context the next 32.
  EXPECT_EQ(std::memcmp(s.data(), s.data() + 0x20, 32), 0);
  // Calendars at the offset.
  CalendarTime c;
  CalendarAdditionalInfo info;
  // The time is shifted by 5.5 hours before the conversion, while the stored times at 0x40 and
  // 0x48 stay in UTC.
  time_to_calendar(field<i64>(s, 0x40) + 19800, 19800, &c, &info);
  EXPECT_EQ(std::memcmp(s.data() + 0x50, &c, 8), 0);
  EXPECT_EQ(std::memcmp(s.data() + 0x60, &info, 24), 0);
  // The first info runs from 0x60 to 0x78, so this is the offset field of the second one, for the
  // network time.
  EXPECT_EQ(field<i32>(s, 0x78 + 20), 19800);
  EXPECT_STREQ(reinterpret_cast<const char*>(s.data() + 0xA8), "UTC");
  // The zone name has 36 bytes from 0xA8 to 0xCC: three letters and 33 zeros.
  EXPECT_EQ(std::vector<u8>(s.begin() + 0xAB, s.begin() + 0xCC), std::vector<u8>(0x21, 0));
  EXPECT_EQ(s[0xCC], 1);
  // The type byte from the request comes back here.
  EXPECT_EQ(s[0xCD], 7);
  EXPECT_EQ(s[0xCE], 0);
  EXPECT_EQ(s[0xCF], 0);
}

TEST_F(Time, SnapshotFromContextsAndTheSpansBetweenSnapshots) {
  // A user context on this clock source, 1000 s ahead of the steady clock; a
  // network context from another source, which reads the wall.
  SystemClockContext user{};
  user.offset = 1000;
  // The matching source id makes the service count from the steady clock: user time = offset +
  // steady seconds.
  std::memcpy(user.time_point.source_id, time_clock_source_id, 16);
  SystemClockContext network{};
  network.time_point.source_id[0] = 0xEE;
  // The request is 72 bytes: the type in byte 0, the user context at 8 and the network context at
  // 40.
  std::vector<u8> in(72, 0);
  in[0] = 2;
  std::memcpy(in.data() + 8, &user, 32);
  std::memcpy(in.data() + 40, &network, 32);
  const i64 wall_before = std::time(nullptr);
  ASSERT_EQ(call(service, 401, in, {{'B', area, 0x100}}).result, 0u);
  const i64 wall_after = std::time(nullptr);
  const std::vector<u8> s = read(area, time_snapshot_size);
  EXPECT_EQ(field<i64>(s, 0x40), 1000 + field<i64>(s, 0x90));
  EXPECT_GE(field<i64>(s, 0x48), wall_before);
  EXPECT_LE(field<i64>(s, 0x48), wall_after);
  // The foreign context is stored as it was given, although its time was read from the wall clock.
  EXPECT_EQ(std::memcmp(s.data() + 0x20, &network, 32), 0);
  EXPECT_EQ(s[0xCD], 2);

  // Spans: 500 the user times, 501 the steady points of one source, else the
  // network times; each x 10^9, wrapping.
  auto span = [&](u32 command, std::vector<u8> a, std::vector<u8> b) {
    write(area, a);
    write(area + 0x100, b);
    return call(service, command, {}, {{'A', area, 208}, {'A', area + 0x100, 208}}).at<u64>(0);
  };
  // All zero, so the source ids at 0x98 agree until one of them is changed below.
  std::vector<u8> a(208, 0), b(208, 0);
  auto set64 = [](std::vector<u8>& v, u32 at, i64 value) { std::memcpy(v.data() + at, &value, 8); };
  // Gives each command its own difference: user 130 - 100 = 30, network 5 - 10 = -5, steady 3 - 1
  // = 2. A span taken from the wrong pair of fields would show.
  set64(a, 0x40, 100), set64(b, 0x40, 130);
  set64(a, 0x48, 10), set64(b, 0x48, 5);
  set64(a, 0x90, 1), set64(b, 0x90, 3);
  EXPECT_EQ(span(500, a, b), 30'000'000'000u);
  EXPECT_EQ(span(501, a, b), 2'000'000'000u);  // same source: zeros in both
  // One differing byte in the source id makes the steady points incomparable, so 501 turns to the
  // network times and yields -5 seconds.
  b[0x98] = 1;
  EXPECT_EQ(span(501, a, b), static_cast<u64>(-5'000'000'000));
  set64(a, 0x40, std::numeric_limits<i64>::min());
  set64(b, 0x40, std::numeric_limits<i64>::max());
  EXPECT_EQ(span(500, a, b), static_cast<u64>(-1'000'000'000));  // (2^64 - 1) x 10^9 mod 2^64
  // A short second snapshot answers 0.
  write(area, a);
  // One byte less than the 208 of a snapshot.
  EXPECT_EQ(call(service, 500, {}, {{'A', area, 208}, {'A', area + 0x100, 207}}).at<u64>(0), 0u);

  // Extreme contexts build a snapshot without overflow.
  user.offset = std::numeric_limits<i64>::max();
  std::memcpy(in.data() + 8, &user, 32);
  EXPECT_EQ(call(service, 401, in, {{'B', area, 0x100}}).result, 0u);
}

TEST_F(Time, TheTimeMemoryIsFilledOnceAndOutlivesItsHandles) {
  const i64 wall_before = std::time(nullptr);
  const ServiceAnswer first = call(service, 20);
  const i64 wall_after = std::time(nullptr);
  const ServiceAnswer second = call(service, 20);
  ASSERT_EQ(first.copy_handles.size(), 1u);
  ASSERT_EQ(second.copy_handles.size(), 1u);
  // Each call gives a handle of its own, while both lead to the same memory, as checked below.
  EXPECT_NE(first.copy_handles[0], second.copy_handles[0]);
  auto* shmem = reinterpret_cast<SharedMemory*>(handle_object(first.copy_handles[0]));
  ASSERT_EQ(shmem->header.kind, kernel_kind_shared_memory);
  EXPECT_STREQ(shmem->header.name, "time");
  EXPECT_EQ(shmem->size, time_shmem_size);
  EXPECT_EQ(reinterpret_cast<SharedMemory*>(handle_object(second.copy_handles[0])), shmem);

  const u8* m = shmem->backing;
  // The offset in this memory counts from the service's clock start, so the wall time is offset
  // plus the seconds since then.
  const i64 since_start = static_cast<i64>((host_time_ns() - clock_start_ns()) / 1'000'000'000);
  i64 offset;
  std::memcpy(&offset, m + 0x40, 8);
  // A second of slack on either side, since the times are cut to whole seconds separately.
  EXPECT_GE(offset + since_start, wall_before - 1);
  EXPECT_LE(offset + since_start, wall_after + 1);
  // Built with the offset just read, whose value was bracketed above; with that known, every other
  // byte can be compared exactly.
  SystemClockContext context{};
  context.offset = offset;
  std::memcpy(context.time_point.source_id, time_clock_source_id, 16);
  // Whatever is not filled in below must be zero in the memory as well.
  u8 expected[time_shmem_size] = {};
  for (const u32 at : {0x08u + 8, 0x20u + 8, 0xD8u + 0x20, 0xD8u + 0x38, 0x120u + 0x20, 0x120u + 0x38})
    std::memcpy(expected + at, time_clock_source_id, 16);
  for (const u32 at : {0x40u, 0x60u, 0x88u, 0xA8u}) std::memcpy(expected + at, &context, 32);
  expected[0xCC] = expected[0xCD] = 1;
  EXPECT_EQ(std::memcmp(m, expected, time_shmem_size), 0);

  close_handle(first.copy_handles[0]);
  close_handle(second.copy_handles[0]);
  // With one reference left after both handles are closed, the memory still exists and shmem may
  // be read.
  EXPECT_EQ(shmem->header.refcount.load(), 1);  // the service's own
}

TEST_F(Time, RefusedBuffersAreLeftUntouched) {
  const u32 zone = object(service, 3);
  // Only the first 0x40 bytes of a buffer starting here are mapped, so a 0x100-byte buffer begins
  // well and runs into the unmapped part.
  const u64 start = unmapped - 0x40;
  fill(start, 0x40, 0xCD);
  EXPECT_EQ(call(service, 400, {}, {{'B', start, 0x100}}).result, result_invalid_address);
  EXPECT_EQ(call(service, 500, {}, {{'A', start, 0x100}, {'A', area, 0x100}}).result, result_invalid_address);
  EXPECT_EQ(call(zone, 4, {}, {{'B', start, 0x100}}).result, result_invalid_address);
  // Eight bytes split in the middle: four mapped, four not.
  EXPECT_EQ(call(zone, 201, {}, {{'B', unmapped - 4, 8}}).result, result_invalid_address);
  // Shows that a buffer is checked over its whole length before the first byte is written. The
  // last four bytes also cover the ToPosixTime case.
  EXPECT_EQ(read(start, 0x40), std::vector<u8>(0x40, 0xCD));
}

}  // namespace
