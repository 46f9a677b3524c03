/*
 * Holds the frame-generation settings and parses one text key and value at a time into them,
 * clamping the numeric ranges before a value is published.
 */
#include "renderer/lsfg.h"

#include <cfloat>
#include <cstdlib>
#include <cstring>

i32 lsfg_enabled = 1;
float lsfg_target = 60.0f;
i32 lsfg_multiplier = 2;
float lsfg_flow = 0.5f;
i32 lsfg_resolution = 720;
SettingText lsfg_dll{""};

void lsfg_apply_setting(const char* key, const char* value) {
  const auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };
  if (is("lsfg")) {
    // Text that is not a number parses as 0 and so switches this off.
    setting_publish(lsfg_enabled, std::atoi(value));
  } else if (is("lsfg_dll")) {
    // No backend library is ever loaded here, so there is none to forget.
    lsfg_dll.set(value, 1023);
  } else if (is("lsfg_flow")) {
    setting_publish(lsfg_flow, static_cast<float>(setting_clamp(std::atof(value), 0.25, 1.0)));
  } else if (is("lsfg_multiplier")) {
    setting_publish(lsfg_multiplier, setting_clamp(std::atoi(value), 2, 4));
  } else if (is("lsfg_resolution")) {
    setting_publish(lsfg_resolution, setting_clamp(std::atoi(value), 240, 2160));
  } else if (is("lsfg_target")) {
    // The upper bound only keeps the conversion from double to float in range.
    setting_publish(lsfg_target, static_cast<float>(setting_clamp(std::atof(value), 30.0, double(FLT_MAX))));
  }
}
