#pragma once
// "time:u", "time:a" and "time:s": the PC's wall and steady clocks, its UTC
// offset as the one time-zone rule, calendar conversion, clock snapshots and
// the "time" shared memory.
#include "ipc/ipc.h"

struct SteadyClockTimePoint {
  i64 time_point;
  u8 source_id[16];
};
struct SystemClockContext {
  i64 offset;
  SteadyClockTimePoint time_point;
};
struct CalendarTime {
  i16 year;
  u8 month;  // 1..12
  u8 day;
  u8 hour;
  u8 minute;
  u8 second;
  u8 reserved;
};
struct CalendarAdditionalInfo {
  u32 day_of_week;  // 0 = Sunday
  u32 day_of_year;  // 0 = 1 January
  char zone_name[8];
  u32 daylight_saving;
  i32 utc_offset;
};
static_assert(sizeof(SystemClockContext) == 32 && sizeof(CalendarTime) == 8 && sizeof(CalendarAdditionalInfo) == 24);

inline constexpr u32 time_snapshot_size = 208;
inline constexpr u32 time_shmem_size = 0x1000;
// The clock source id: 01 02 ... 10.
extern const u8 time_clock_source_id[16];

// The PC's offset east of UTC in seconds, taken once (daylight saving
// included) and logged "time: PC time zone UTC%+.1f".
i64 time_utc_offset();
// Unix seconds of the PC, and whole seconds of the host's monotonic clock.
i64 time_wall();
i64 time_steady();

// Proleptic Gregorian calendar of Unix seconds (floor division); the year
// wraps to 16 bits. The additional info carries `utc_offset`.
void time_to_calendar(i64 seconds, i64 utc_offset, CalendarTime* calendar, CalendarAdditionalInfo* info);
// Days since 1970-01-01; months outside 1..12 carry into the year, and every
// field counts on past its range as timegm's do.
i64 time_days_from_civil(i64 year, i64 month, i64 day);
// Unix seconds of a calendar time at that offset.
i64 time_from_calendar(const CalendarTime& calendar, i64 utc_offset);
// A ClockSnapshot; null contexts take the default one.
void time_build_snapshot(u8 (&snapshot)[time_snapshot_size], u8 type, const SystemClockContext* user,
                         const SystemClockContext* network);
// The span of commands 500 (user times) and 501 (steady points when both
// carry the same source, else network times), in ns, wrapping in 64 bits.
u64 time_snapshot_span(const u8* first, const u8* second, bool steady_or_network);
// The "time" memory's contents.
void time_shmem_fill(u8 (&memory)[time_shmem_size]);

IpcService* time_open_service();
u32 time_handler(IpcService* service, IpcRequest* request);
u32 time_system_clock_handler(IpcService* service, IpcRequest* request);
u32 time_steady_clock_handler(IpcService* service, IpcRequest* request);
u32 time_zone_service_handler(IpcService* service, IpcRequest* request);

// Tests only: the offset is taken again, the "time" memory made again.
void time_reset_for_test();
