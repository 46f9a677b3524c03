#pragma once
// Frame generation's settings. The backend is absent in this build, so the
// values are only kept; the presentation hook reads the multiplier, the
// generation height and the target.
#include "core/settings.h"
#include "host/types.h"

extern i32 lsfg_enabled;       // "lsfg"
extern float lsfg_target;      // frames per second, at least 30
extern i32 lsfg_multiplier;    // 2..4
extern float lsfg_flow;        // 0.25..1
extern i32 lsfg_resolution;    // generation height, 240..2160
extern SettingText lsfg_dll;   // 1023 characters

// Takes the frame-generation keys; every other key is ignored.
void lsfg_apply_setting(const char* key, const char* value);
