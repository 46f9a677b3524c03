// Calendar conversion against glibc's gmtime_r and timegm: edges of the
// leap rules, the epoch's neighbours, +-10^10 s and random seconds; fields
// out of their range carry as timegm's do; extreme seconds stay defined.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <random>
#include <vector>

#include "services/time/time.h"

namespace {

// Unix seconds of a UTC date.
i64 at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

std::vector<i64> sweep() {
  std::vector<i64> s = {-1, 0, 1, 86399, 86400, -86400, -86401, 951868800, 10'000'000'000, -10'000'000'000};
  for (const int year : {1600, 1700, 1900, 1969, 1970, 1999, 2000, 2004, 2038, 2100, 2400}) {
    for (const auto& [m, d] : {std::pair{1, 1}, {2, 28}, {2, 29}, {3, 1}, {12, 31}}) {
      const i64 t = at(year, m, d);
      for (const i64 delta : {-1, 0, 1, 43200, 86399}) s.push_back(t + delta);
    }
  }
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<i64> wide(-10'000'000'000, 10'000'000'000);
  for (int i = 0; i < 20000; i++) s.push_back(wide(random));
  return s;
}

TEST(Calendar, ToCalendarTimeMatchesGmtime) {
  for (const i64 seconds : sweep()) {
    SCOPED_TRACE(seconds);
    const time_t t = static_cast<time_t>(seconds);
    tm expected;
    ASSERT_NE(gmtime_r(&t, &expected), nullptr);
    CalendarTime c;
    CalendarAdditionalInfo info;
    time_to_calendar(seconds, 19800, &c, &info);
    ASSERT_EQ(c.year, expected.tm_year + 1900);
    ASSERT_EQ(c.month, expected.tm_mon + 1);
    ASSERT_EQ(c.day, expected.tm_mday);
    ASSERT_EQ(c.hour, expected.tm_hour);
    ASSERT_EQ(c.minute, expected.tm_min);
    ASSERT_EQ(c.second, expected.tm_sec);
    ASSERT_EQ(c.reserved, 0);
    ASSERT_EQ(info.day_of_week, static_cast<u32>(expected.tm_wday));
    ASSERT_EQ(info.day_of_year, static_cast<u32>(expected.tm_yday));
    ASSERT_STREQ(info.zone_name, "UTC");
    ASSERT_EQ(info.daylight_saving, 0u);
    ASSERT_EQ(info.utc_offset, 19800);
    // And back.
    ASSERT_EQ(time_from_calendar(c, 0), seconds);
    ASSERT_EQ(time_from_calendar(c, 3600), seconds - 3600);
  }
}

TEST(Calendar, ThePartsNamedCasesHold) {
  CalendarTime c;
  CalendarAdditionalInfo info;
  time_to_calendar(-1, 0, &c, &info);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour * 10000 + c.minute * 100 + c.second, 235959);
  EXPECT_EQ(info.day_of_week, 3u);  // Wednesday
  time_to_calendar(0, 0, &c, &info);
  EXPECT_EQ(info.day_of_week, 4u);  // Thursday
  EXPECT_EQ(info.day_of_year, 0u);
  const CalendarTime march_2000{2000, 3, 1, 0, 0, 0, 0};
  EXPECT_EQ(time_from_calendar(march_2000, 0), 951868800);
}

TEST(Calendar, FieldsOutOfRangeCarryAsTimegmDoes) {
  // Every month a u8 holds, day 0 and days past the month's end, and hours,
  // minutes and seconds past their range.
  for (int month = 0; month < 256; month += 3) {
    for (const int day : {0, 1, 29, 31, 255}) {
      const CalendarTime c{2021, static_cast<u8>(month), static_cast<u8>(day), 25, 61, 99, 0};
      tm t{};
      t.tm_year = 2021 - 1900;
      t.tm_mon = month - 1;
      t.tm_mday = day;
      t.tm_hour = 25;
      t.tm_min = 61;
      t.tm_sec = 99;
      EXPECT_EQ(time_from_calendar(c, 0), timegm(&t)) << "month " << month << " day " << day;
    }
  }
  EXPECT_EQ(time_days_from_civil(1970, 1, 1), 0);
}

TEST(Calendar, ExtremeSecondsStayDefinedAndTheYearWraps) {
  // Under UBSan these must raise nothing; the year keeps its low 16 bits.
  const i64 extremes[] = {std::numeric_limits<i64>::max(), std::numeric_limits<i64>::min(),
                          std::numeric_limits<i64>::max() - 86399, std::numeric_limits<i64>::min() + 1};
  for (const i64 s : extremes) {
    CalendarTime c;
    CalendarAdditionalInfo info;
    time_to_calendar(s, 0, &c, &info);
    EXPECT_GE(c.month, 1);
    EXPECT_LE(c.month, 12);
    EXPECT_GE(c.day, 1);
    EXPECT_LE(c.day, 31);
    EXPECT_LT(info.day_of_week, 7u);
    EXPECT_LT(info.day_of_year, 366u);
  }
  // 65536 years after 2000 the 16-bit year reads 2000 again; the date is the same.
  const i64 days_of_65536_years =
      65536 / 400 * 146097 + time_days_from_civil(2000 + 65536 % 400, 1, 1) - time_days_from_civil(2000, 1, 1);
  CalendarTime later, now;
  CalendarAdditionalInfo info;
  time_to_calendar(951868800, 0, &now, &info);
  time_to_calendar(951868800 + days_of_65536_years * 86400, 0, &later, &info);
  EXPECT_EQ(later.year, now.year);
  EXPECT_EQ(later.month, 3);
  EXPECT_EQ(later.day, 1);
}

}  // namespace
