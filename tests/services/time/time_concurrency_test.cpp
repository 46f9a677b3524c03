// First requests on several guest threads at once: one "time" memory, one
// UTC offset, one log line.
#include "services/time/time.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

class TimeConcurrency : public ServiceTest {
 protected:
  void TearDown() override {
    time_reset_for_test();
    ServiceTest::TearDown();
  }
};

TEST_F(TimeConcurrency, FirstRequestsOnFourThreadsShareOneMemoryAndOneOffset) {
  constexpr int threads = 4;
  for (int round = 0; round < 20; round++) {
    time_reset_for_test();
    u32 sessions[threads];
    for (u32& s : sessions) s = open(time_open_service());
    KernelObject* memory[threads] = {};
    int lines[threads] = {};
    on_threads(threads, [&](GuestContext* c, int t) {
      LogCapture log;
      // Half ask for the memory first, half for a snapshot (which takes the offset).
      const ServiceAnswer shm = t % 2 ? call_on(c, sessions[t], 20) : ServiceAnswer{};
      call_on(c, sessions[t], 400, {}, {{'B', area + 0x100 * t, time_snapshot_size}});
      const ServiceAnswer later = t % 2 ? shm : call_on(c, sessions[t], 20);
      memory[t] = later.copy_handles.empty() ? nullptr : kernel_handle_lookup(later.copy_handles[0]);
      for (const u32 h : later.copy_handles) kernel_handle_close(h);
      const std::string text = log.text();
      for (size_t at = text.find("time: PC time zone"); at != std::string::npos; at = text.find("time:", at + 1))
        lines[t]++;
    });
    int total = 0;
    for (int t = 0; t < threads; t++) {
      EXPECT_NE(memory[t], nullptr);
      EXPECT_EQ(memory[t], memory[0]);
      total += lines[t];
    }
    EXPECT_EQ(total, 1) << "round " << round;
    for (const u32 s : sessions) close_handle(s);
  }
}

}  // namespace
