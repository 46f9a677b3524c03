// apm through its sessions: the performance mode follows `docked` at each
// call; sessions answer their configuration.
#include "services/apm/apm.h"

#include "core/settings.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

class Apm : public ServiceTest {
 protected:
  // The mode loop ends with docked at 1 and settings outlives the test, so without this reset
  // later tests would start docked.
  void TearDown() override {
    settings.docked = 0;
    ServiceTest::TearDown();
  }
};

TEST_F(Apm, ThePerformanceModeFollowsDockedAtEachCall) {
  const u32 apm = open(apm_open_service());
  // The session is opened before the loop and the values go back and forth, so a mode remembered
  // from the first call would fail on the second.
  for (const i32 docked : {1, 0, 1}) {
    settings.docked = docked;
    EXPECT_EQ(call(apm, 1).data, u32_bytes(static_cast<u32>(docked)));
  }
  run_cases(*this, apm,
            {
                {"OpenSession", 0, {}, 0, {}, 0, 1},
                {"IsCpuOverclockEnabled", 6, {}, 0, {0}},
            });
  LogCapture log;
  call(apm, 2);
  EXPECT_NE(log.text().find("[stub] apm cmd 2 -> ok"), std::string::npos);

  // The log captured above stays active through these session calls, which is what lets the last
  // check show that none was logged.
  const u32 session = object(apm, 0);
  EXPECT_STREQ(object_name(session), "apm:ISession");
  run_cases(*this, session,
            {
                {"GetPerformanceConfiguration", 1, u32_bytes(0x10001), 0, u32_bytes(0x20003)},
                {"SetPerformanceConfiguration", 0, u32_bytes(0x10001) + u32_bytes(0x20003), 0, {}},
                {"other", 9, {}, 0, {}},
            });
  EXPECT_EQ(log.text().find("apm:ISession"), std::string::npos);  // never logged
}

}  // namespace
