/*
 * Checks sleeping, CPU time and the UTC offset against independent measures: the host clock, a
 * counted amount of spinning and the system's date command. Sleeps are held to lower bounds, since
 * a busy machine can only make them longer. Tests that change a signal handler or TZ put the old
 * state back, because the whole process shares both.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/host.h"

namespace {

i64 elapsed_ns_since(u64 start) { return static_cast<i64>(host_time_ns() - start); }

TEST(HostSleep, SleepsAtLeastTheTimeAskedAndYieldsForZeroOrLess) {
  for (const i64 ns : {i64{50}, i64{2000000}, i64{20000000}}) {
    SCOPED_TRACE(ns);
    const u64 start = host_time_ns();
    host_sleep_ns(ns);
    EXPECT_GE(elapsed_ns_since(start), ns);
  }
  // A hidden 1 ms sleep would make every pair take 2 ms; the fastest of 100
  // shows it without counting on a quiet machine for all of them.
  i64 fastest = INT64_MAX;
  for (int i = 0; i < 100; i++) {
    const u64 start = host_time_ns();
    host_sleep_ns(0);
    host_sleep_ns(-1000000000);
    fastest = std::min(fastest, elapsed_ns_since(start));
  }
  EXPECT_LT(fastest, 1000000);
}

TEST(HostSleep, SetsTheThreadsTimerSlackTo1ns) {
  int slack = -1;
  std::thread([&] {
    // Timer slack belongs to a thread, so it has to be read by the thread that slept.
    host_sleep_ns(1000);
    slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  }).join();
  EXPECT_EQ(slack, 1);
}

TEST(HostSleep, SignalsDoNotCutTheSleepShort) {
  struct sigaction action {};
  action.sa_handler = [](int) {};  // no SA_RESTART: the sleep sees EINTR
  struct sigaction previous;
  // Installed before the interrupter starts, because the default action of SIGUSR1 ends the
  // process.
  sigaction(SIGUSR1, &action, &previous);
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  // A signal about every 5 ms interrupts the 60 ms sleep many times, so the sleep has to go on for
  // the rest of its time after each one.
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const u64 start = host_time_ns();
  host_sleep_ns(60000000);
  const i64 slept = elapsed_ns_since(start);
  // Set before the join, or the loop would not end. The old handler returns only after the join,
  // when no more signals are sent.
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(slept, 60000000);
}

TEST(HostCpuTime, CountsRunningNotSleeping) {
  const u64 thread_before = host_thread_cpu_time_ns();
  host_sleep_ns(30000000);
  // The sleep takes 30 ms of real time, so a clock that counted it would exceed this limit of 15
  // ms.
  EXPECT_LT(host_thread_cpu_time_ns() - thread_before, 15000000u);
  const u64 process_before = host_process_cpu_time_ns();
  // Read after process_before, so the process span encloses the whole spin and must come to at
  // least its 20 ms.
  const u64 spin_start = host_thread_cpu_time_ns();
  volatile u64 sink = 0;
  while (host_thread_cpu_time_ns() - spin_start < 20000000) sink = sink + 1;
  EXPECT_GE(host_process_cpu_time_ns() - process_before, 20000000u);
}

// `date +%z` ("+0530") in seconds east of UTC.
i64 date_utc_offset(const char* tz) {
  // The quotes keep the shell from reading "<" and ">" in zone names as redirections.
  const std::string command = std::string("TZ='") + tz + "' date +%z";
  FILE* pipe = popen(command.c_str(), "r");
  char text[16] = "";
  if (!pipe || !fgets(text, sizeof(text), pipe)) ADD_FAILURE() << "date failed";
  if (pipe) pclose(pipe);
  const int sign = text[0] == '-' ? -1 : 1;
  // "-0330" gives sign -1 and value 330, so 3 hours and 30 minutes: -(10800 + 1800) = -12600.
  const int value = atoi(text + 1);
  return sign * ((value / 100) * 3600 + (value % 100) * 60);
}

TEST(HostUtcOffset, MatchesDateUnderTheSameZone) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Later, saved is only tested for
  // null.
  const std::string restore = saved ? saved : "";
  // POSIX rules need no zone database; the named zones use it.
  const char* zones[] = {"UTC0",          "EST5EDT,M3.2.0,M11.1.0", "IST-5:30",        "<+1245>-12:45",
                         "<-0330>3:30",   "America/New_York",       "Asia/Kolkata",    "Australia/Lord_Howe",
                         "Pacific/Chatham"};
  for (const char* tz : zones) {
    SCOPED_TRACE(tz);
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ. POSIX rules count west as positive, so "IST-5:30"
    // lies east of UTC, at +19800 seconds.
    tzset();
    EXPECT_EQ(host_utc_offset_seconds(), date_utc_offset(tz));
  }
  saved ? setenv("TZ", restore.c_str(), 1) : unsetenv("TZ");
  tzset();
}

}  // namespace
