// Frame generation's settings setter: every key's clamp.
#include <gtest/gtest.h>

#include <string>

#include "renderer/present/lsfg.h"

namespace {

// Feeds key and value strings to lsfg_apply_setting and reads the settings globals back, one table
// row for each clamp. The globals keep their values between calls, so the second test first sets a
// multiplier of 3 and then shows that near-miss keys leave it alone.
struct LsfgCase {
  const char* key;
  const char* value;
  double (*field)();
  double expected;
};

// Widening to double lets one table check integer and float settings. The fractions expected
// (0.25, 0.75, 120.5) are exact in binary, so float storage does not upset the comparison.
double flow() { return lsfg_flow; }
double multiplier() { return lsfg_multiplier; }
double resolution() { return lsfg_resolution; }
double target() { return lsfg_target; }
double enabled() { return lsfg_enabled; }

TEST(LsfgApplySetting, ClampsEachKey) {
  const LsfgCase cases[] = {
      {"lsfg", "0", enabled, 0},
      {"lsfg", "7", enabled, 7},  // any integer
      {"lsfg_flow", "0.1", flow, 0.25},
      {"lsfg_flow", "0.75", flow, 0.75},
      {"lsfg_flow", "3", flow, 1},
      {"lsfg_flow", "nan", flow, 0.25},
      {"lsfg_multiplier", "1", multiplier, 2},
      {"lsfg_multiplier", "3", multiplier, 3},
      {"lsfg_multiplier", "9", multiplier, 4},
      {"lsfg_resolution", "100", resolution, 240},
      {"lsfg_resolution", "1080", resolution, 1080},
      {"lsfg_resolution", "4320", resolution, 2160},
      {"lsfg_target", "20", target, 30},
      {"lsfg_target", "abc", target, 30},
      {"lsfg_target", "144", target, 144},
      {"lsfg_target", "120.5", target, 120.5},
  };
  for (const LsfgCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    lsfg_apply_setting(c.key, c.value);
    EXPECT_DOUBLE_EQ(c.field(), c.expected);
  }
}

TEST(LsfgApplySetting, KeepsTheLibraryPathCutAndIgnoresOtherKeys) {
  const std::string long_path(1500, 'd');
  lsfg_apply_setting("lsfg_dll", long_path.c_str());
  EXPECT_EQ(std::string(lsfg_dll.get()), long_path.substr(0, 1023));

  lsfg_apply_setting("lsfg_multiplier", "3");
  // 4 is itself a valid multiplier, so a key matched without regard to case or trailing space
  // would turn the 3 into 4.
  for (const char* key : {"lsfg_objetivo", "LSFG_MULTIPLIER", "fps_target", "lsfg_multiplier "})
    lsfg_apply_setting(key, "4");
  EXPECT_EQ(lsfg_multiplier, 3);
}

}  // namespace
