// time: clocks, the time zone, calendar conversion, snapshots and the
// "time" shared memory.
#include "services/time/time.h"

#include <cstring>
#include <limits>
#include <mutex>

#include "core/guest_clock.h"
#include "core/memory.h"
#include "host/log.h"
#include "kernel/kernel.h"

// Answers the game's time services from the PC's clocks: IPC handlers read the request, call the
// clock and calendar functions, and push the result back. time_handler hands out sub-service
// objects whose handlers follow it, and serves snapshots and the shared memory itself. Times are
// Unix seconds, and the UTC offset is added just before a calendar conversion and taken off on the
// way back. The offset and the shared memory are the state kept between calls, each set up once on
// first use.
const u8 time_clock_source_id[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

namespace {

constexpr i64 seconds_per_day = 86400;
constexpr u64 ns_per_second = 1'000'000'000;

// First uses race between guest threads; the tests replace the flags.
std::once_flag* offset_once = new std::once_flag;
// Written inside the call_once of time_utc_offset, so it is read through that function; a direct
// read could see 0 before the first call.
i64 utc_offset = 0;
std::once_flag* shmem_once = new std::once_flag;
SharedMemory* time_shmem = nullptr;

// Division that rounds down, for times before 1970: floor_div(-1, 86400) is 0 - 1 = -1, where
// plain division gives 0. b must not be 0.
i64 floor_div(i64 a, i64 b) { return a / b - (a % b != 0 && (a % b < 0) != (b < 0)); }

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit to return.
i64 saturating_add(i64 a, i64 b) {
  i64 sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
}
// Guest offsets plus the steady clock: two's complement, as the console's
// own 64-bit arithmetic.
i64 wrapping_add(i64 a, i64 b) { return static_cast<i64>(static_cast<u64>(a) + static_cast<u64>(b)); }

// Copies bytes instead of casting the pointer, since the byte arrays promise no alignment for T.
template <typename T>
void put(u8* at, const T& value) {
  std::memcpy(at, &value, sizeof value);
}
template <typename T>
T get(const u8* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

SystemClockContext context_of(i64 offset, i64 time_point) {
  SystemClockContext c{};
  c.offset = offset;
  c.time_point.time_point = time_point;
  std::memcpy(c.time_point.source_id, time_clock_source_id, 16);
  return c;
}

// Takes UTC seconds and adds the offset itself, so callers must not add it first. The reply is the
// 8-byte calendar followed by the 24-byte info, in that order.
void push_calendar(IpcRequest* r, i64 seconds) {
  const i64 offset = time_utc_offset();
  CalendarTime calendar;
  CalendarAdditionalInfo info;
  time_to_calendar(saturating_add(seconds, offset), offset, &calendar, &info);
  hle_push_bytes(r, &calendar, sizeof calendar);
  hle_push_bytes(r, &info, sizeof info);
}

// time_shmem is set last, after the fill, and call_once holds back other threads until then, so no
// caller gets half-filled memory.
SharedMemory* shared_memory() {
  std::call_once(*shmem_once, [] {
    SharedMemory* shmem = kernel_shmem_create(time_shmem_size, "time");
    kernel_object_retain(&shmem->header);  // kept for the process, whatever the game closes
    time_shmem_fill(*reinterpret_cast<u8(*)[time_shmem_size]>(shmem->backing));
    time_shmem = shmem;
  });
  return time_shmem;
}

// A snapshot out of input buffer i, when it holds one whole.
enum class Read { ok, short_or_missing, refused };
// The size is checked before the copy, so a short buffer is never read; refused means the guest
// address itself could not be copied from.
Read read_snapshot(IpcRequest* r, i32 i, u8 (&snapshot)[time_snapshot_size]) {
  u64 address, size;
  if (!ipc_get_in_buffer(r, i, &address, &size) || !address || size < time_snapshot_size) return Read::short_or_missing;
  return ipc_copy_from_guest(snapshot, address, time_snapshot_size) ? Read::ok : Read::refused;
}

// A refused copy fails the command, while a short or missing buffer still succeeds with a span of
// 0. Both snapshots are read before either result is judged.
u32 snapshot_span(IpcRequest* r, bool steady_or_network) {
  u8 first[time_snapshot_size], second[time_snapshot_size];
  const Read a = read_snapshot(r, 0, first), b = read_snapshot(r, 1, second);
  if (a == Read::refused || b == Read::refused) return result_invalid_address;
  hle_push_u64(r, a == Read::ok && b == Read::ok ? time_snapshot_span(first, second, steady_or_network) : 0);
  return 0;
}

// With contexts, the request data holds the type byte at 0, the user context at 8 and the network
// context at 8 + 32 = 40. Without them the two locals stay unset, which is why null is passed on
// in their place.
u32 write_snapshot(IpcRequest* r, bool with_contexts) {
  u64 address, size;
  ipc_get_out_buffer(r, 0, &address, &size);
  // With no room for a whole snapshot the command succeeds and writes nothing.
  if (!address || size < time_snapshot_size) return 0;
  SystemClockContext user, network;
  if (with_contexts) {
    std::memcpy(&user, r->data + 8, sizeof user);
    std::memcpy(&network, r->data + 40, sizeof network);
  }
  u8 snapshot[time_snapshot_size];
  time_build_snapshot(snapshot, hle_read_u8(r, 0), with_contexts ? &user : nullptr, with_contexts ? &network : nullptr);
  return ipc_copy_to_guest(address, snapshot, sizeof snapshot) ? 0 : result_invalid_address;
}

void push_object(IpcRequest* r, const char* name, IpcHandler handler) {
  ipc_push_out_object(r, ipc_service_create(name, handler, 0));
}

}  // namespace

i64 time_utc_offset() {
  std::call_once(*offset_once, [] {
    utc_offset = host_utc_offset_seconds();
    log_printf(1, "time: PC time zone UTC%+.1f\n", static_cast<double>(utc_offset) / 3600.0);
  });
  return utc_offset;
}

i64 time_wall() { return host_wall_time(); }
i64 time_steady() { return static_cast<i64>(host_time_ns() / ns_per_second); }

i64 time_days_from_civil(i64 year, i64 month, i64 day) {
  // The year must be carried before the month is reduced, as both use the original month. Month 14
  // of 2020 gives a carry of 1, so February 2021; month 0 gives a carry of -1, so December of the
  // year before.
  year += floor_div(month - 1, 12);
  month -= 12 * floor_div(month - 1, 12);
  // Years start in March, so the leap day ends one.
  year -= month <= 2;
  const i64 era = floor_div(year, 400);
  const i64 year_of_era = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 155 /
  // 5 = 31 for April, 308 / 5 = 61 for May.
  const i64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const i64 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 is the days in 400 years, and 719468 moves day 0 to 1970-01-01. That date counts as
  // year 1969 here: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

// `seconds` must already include `offset`, which is only recorded in the info. For -1 second, days
// is -1 and second_of_day 86399, giving 23:59:59 on 31 December 1969.
void time_to_calendar(i64 seconds, i64 offset, CalendarTime* calendar, CalendarAdditionalInfo* info) {
  const i64 days = floor_div(seconds, seconds_per_day);
  // From the remainder: days x 86400 itself leaves the 64-bit range near its ends.
  const i64 remainder = seconds % seconds_per_day;
  const i64 second_of_day = remainder < 0 ? remainder + seconds_per_day : remainder;

  const i64 z = days + 719468;
  const i64 era = floor_div(z, 146097);
  const i64 day_of_era = z - era * 146097;
  // The divisions take out the leap days so that 365 divides evenly into years. On the last day of
  // an era, (146096 - 100 + 4 - 1) / 365 is 399; without the last term it would be 400, a year too
  // far.
  const i64 year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const i64 day_of_march_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const i64 month_from_march = (5 * day_of_march_year + 2) / 153;
  const i64 day = day_of_march_year - (153 * month_from_march + 2) / 5 + 1;
  const i64 month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  // January and February belong to the March-based year before, so they get one added back.
  const i64 year = year_of_era + era * 400 + (month <= 2);

  *calendar = {};
  // The record holds 16 bits of year: years beyond them wrap.
  calendar->year = static_cast<i16>(static_cast<u16>(static_cast<u64>(year) & 0xFFFF));
  calendar->month = static_cast<u8>(month);
  calendar->day = static_cast<u8>(day);
  calendar->hour = static_cast<u8>(second_of_day / 3600);
  calendar->minute = static_cast<u8>(second_of_day / 60 % 60);
  calendar->second = static_cast<u8>(second_of_day % 60);

  *info = {};
  // days % 7 lies in -6..6, and adding 11 keeps it positive while making day 0 a Thursday: 11 % 7
  // = 4. Day -1 gives 10 % 7 = 3, Wednesday.
  info->day_of_week = static_cast<u32>((days % 7 + 11) % 7);
  // Uses the full 64-bit year, not calendar->year, whose wrapped value would give a wrong day
  // count.
  info->day_of_year = static_cast<u32>(days - time_days_from_civil(year, 1, 1));
  std::memcpy(info->zone_name, "UTC", 3);
  info->utc_offset = static_cast<i32>(offset);
}

// Undoes time_to_calendar: the fields are local time, so the offset comes off. 02:00 on 1970-01-01
// at offset 7200 gives 0. Fields are not range-checked; excess simply carries over.
i64 time_from_calendar(const CalendarTime& c, i64 offset) {
  return time_days_from_civil(c.year, c.month, c.day) * seconds_per_day + i64{c.hour} * 3600 + i64{c.minute} * 60 +
         c.second - offset;
}

void time_build_snapshot(u8 (&s)[time_snapshot_size], u8 type, const SystemClockContext* user,
                         const SystemClockContext* network) {
  const i64 offset = time_utc_offset();
  const i64 steady = time_steady();
  const i64 wall = time_wall();
  // Offset plus steady time gives back the wall time, so a default context passes through the same
  // sum below as one from the game.
  const SystemClockContext fallback = context_of(wall - steady, steady);
  const SystemClockContext* contexts[2] = {user ? user : &fallback, network ? network : &fallback};

  std::memset(s, 0, sizeof s);
  for (u32 i = 0; i < 2; i++) {
    const SystemClockContext& c = *contexts[i];
    put(s + 0x20 * i, c);
    // An offset means something only against the steady clock it was taken from; a context with
    // another source id gets the PC's wall time instead.
    const bool steady_based = std::memcmp(c.time_point.source_id, time_clock_source_id, 16) == 0;
    const i64 time = steady_based ? wrapping_add(c.offset, steady) : wall;
    put(s + 0x40 + 8 * i, time);
    CalendarTime calendar;
    CalendarAdditionalInfo info;
    // `time` may be near the 64-bit limits, as the game chooses the context's offset; saturating
    // keeps the zone offset from wrapping it to the other end.
    time_to_calendar(saturating_add(time, offset), offset, &calendar, &info);
    put(s + 0x50 + 8 * i, calendar);
    put(s + 0x60 + 0x18 * i, info);
  }
  put(s + 0x90, steady);
  std::memcpy(s + 0x98, time_clock_source_id, 16);
  std::memcpy(s + 0xA8, "UTC", 3);
  s[0xCC] = 1;  // automatic correction on
  s[0xCD] = type;
}

// Both pointers must reach whole snapshots. The subtraction is unsigned, so a second snapshot 3 s
// older than the first yields -3'000'000'000 in two's complement.
u64 time_snapshot_span(const u8* first, const u8* second, bool steady_or_network) {
  u32 at = 0x40;
  // 0x98 holds the steady clock's source id, 0x90 its time point and 0x48 the network time, as
  // time_build_snapshot lays them out.
  if (steady_or_network) at = std::memcmp(first + 0x98, second + 0x98, 16) == 0 ? 0x90 : 0x48;
  return (get<u64>(second + at) - get<u64>(first + at)) * ns_per_second;
}

void time_shmem_fill(u8 (&m)[time_shmem_size]) {
  std::memset(m, 0, sizeof m);
  const u64 start = clock_start_ns();  // first: its first call takes the time now
  const u64 now = host_time_ns();
  const i64 since_start = static_cast<i64>((now > start ? now - start : 0) / ns_per_second);
  // The offset is the wall time at which the guest clock started: with a wall time of 1000 and 40
  // s since the start it is 960, and adding the seconds elapsed since then gives the current time.
  const SystemClockContext context = context_of(time_wall() - since_start, 0);
  for (const u32 at : {0x08u, 0x20u}) std::memcpy(m + at + 8, time_clock_source_id, 16);
  for (const u32 at : {0x40u, 0x60u, 0x88u, 0xA8u}) put(m + at, context);
  m[0xCC] = 1;
  m[0xCD] = 1;
  for (const u32 at : {0xD8u, 0x120u}) {
    std::memcpy(m + at + 0x20, time_clock_source_id, 16);
    std::memcpy(m + at + 0x38, time_clock_source_id, 16);
  }
}

IpcService* time_open_service() { return ipc_service_create("time", time_handler, 0); }

u32 time_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    // These clocks share one handler, so user, network and local time all read as the PC's wall
    // time.
    case 0:  // GetStandardUserSystemClock
    case 1:  // GetStandardNetworkSystemClock
    case 4:  // GetStandardLocalSystemClock
      push_object(r, "ISystemClock", time_system_clock_handler);
      return 0;
    case 2:  // GetStandardSteadyClock
      push_object(r, "ISteadyClock", time_steady_clock_handler);
      return 0;
    case 3:  // GetTimeZoneService
      push_object(r, "ITimeZoneService", time_zone_service_handler);
      return 0;
    case 5:  // GetEphemeralNetworkSystemClock
      push_object(r, "IEphemeralNetworkSystemClock", time_system_clock_handler);
      return 0;
    case 20:  // GetSharedMemoryNativeHandle
      ipc_push_copy_handle(r, hle_handle_create(&shared_memory()->header));
      return 0;
    case 100:
    case 101:
    case 200:
      hle_push_u8(r, 1);
      return 0;
    case 300:
      hle_push_u64(r, static_cast<u64>(time_wall()));
      return 0;
    case 400:  // GetClockSnapshot
    case 401:  // GetClockSnapshotFromSystemClockContext
      return write_snapshot(r, r->command == 401);
    case 500:  // CalculateStandardUserSystemClockDifferenceByUser
    case 501:  // CalculateSpanBetween
      return snapshot_span(r, r->command == 501);
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 time_system_clock_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetCurrentTime
      hle_push_u64(r, static_cast<u64>(time_wall()));
      return 0;
    // Accepted but not stored, so a later GetCurrentTime still gives the PC's time.
    case 1:  // SetCurrentTime
    case 3:  // SetSystemClockContext
      return 0;
    case 2: {  // GetSystemClockContext
      // The source id stays zero and so differs from time_clock_source_id. If the game hands this
      // context back with command 401, the snapshot takes the wall time rather than adding the
      // offset to steady time.
      SystemClockContext c{};
      c.offset = time_wall();
      hle_push_bytes(r, &c, sizeof c);
      return 0;
    }
    case 4:  // GetOperationEventReadableHandle
      ipc_push_copy_handle(r, hle_handle_create(&kernel_event_create("clock op", 0)->header));
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 time_steady_clock_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetCurrentTimePoint
      // Seconds, then the 16-byte id: the same 24 bytes as a SteadyClockTimePoint.
      hle_push_u64(r, static_cast<u64>(time_steady()));
      hle_push_bytes(r, time_clock_source_id, 16);
      return 0;
    case 2:
    case 3:
    case 100:
    case 300:
      hle_push_u64(r, 0);
      return 0;
    case 200:
      hle_push_u64(r, 0);
      hle_push_u64(r, 0);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 time_zone_service_handler(IpcService* service, IpcRequest* r) {
  const i64 offset = time_utc_offset();
  switch (r->command) {
    case 0: {  // GetDeviceLocationName
      char name[36] = "UTC";
      hle_push_bytes(r, name, sizeof name);
      return 0;
    }
    case 1:  // SetDeviceLocationName
      return 0;
    case 2:  // GetTotalLocationNameCount
    case 3:  // LoadLocationNameList
      hle_push_u32(r, 1);
      return 0;
    case 4: {  // LoadTimeZoneRule
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      // The rule can be all zeros because the conversions below use the PC's offset and never read
      // a rule.
      return ipc_fill_guest(address, size, 0) ? 0 : result_invalid_address;
    }
    case 5: {  // GetTimeZoneRuleVersion
      char version[16] = "2021a";
      hle_push_bytes(r, version, sizeof version);
      return 0;
    }
    case 100:  // ToCalendarTime
    case 101:  // ToCalendarTimeWithMyRule
      push_calendar(r, static_cast<i64>(hle_read_u64(r, 0)));
      return 0;
    case 201:    // ToPosixTime
    case 202: {  // ToPosixTimeWithMyRule
      CalendarTime calendar;
      std::memcpy(&calendar, r->data, sizeof calendar);
      const i64 posix = time_from_calendar(calendar, offset);
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      // Without a buffer of 8 bytes the time is dropped and the command still reports one result;
      // only a failed copy is an error.
      if (address && size >= 8 && !ipc_copy_to_guest(address, &posix, 8)) return result_invalid_address;
      hle_push_u32(r, 1);
      return 0;
    }
    default:
      return ipc_stub_handler(service, r);
  }
}

// A once_flag cannot be rearmed, so new ones take their place. The release gives back the
// reference shared_memory() retained. No other thread may be using this state meanwhile.
void time_reset_for_test() {
  offset_once = new std::once_flag;
  shmem_once = new std::once_flag;
  if (time_shmem) kernel_object_release(&time_shmem->header);
  time_shmem = nullptr;
}
