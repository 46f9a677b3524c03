#pragma once
// Frame generation: its settings, and the hook in presentation that would
// hand each frame to a backend making in-between frames shown at evenly
// spaced times. No backend exists in this build: the entries report it
// absent, so every frame is presented normally and the queue stays empty.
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

// What a backend implements.
struct LsfgBackend {
  i32 (*gl_init)();                // once, during GL start-up
  i32 (*available)();              // 0: no backend
  i32 (*init)(u32 width, u32 height);  // 0: not ready
  u32 (*input_texture)();          // the GL texture that receives the real frame
  void (*enable)();                // generation switched on
  i32 (*generate)(i32 count, u32* textures);  // frames made
  void (*debug_textures)(u32* previous, u32* generated, u32* current, u32* width, u32* height);
};
// The entries of this build.
extern const LsfgBackend lsfg_stub_backend;
void lsfg_set_backend(const LsfgBackend& backend);
i32 lsfg_gl_init();

// Called by presentation before it draws: non-zero when the hook presented
// the frame itself.
i32 lsfg_present(u32 texture, const float xf[4], u32 width, u32 height);
// Presents the queued frames whose time has come.
void lsfg_present_due();
// Presents every queued frame at once and empties the queue.
void lsfg_present_queued();
// Frames queued, and the host time the first is due (0 when none).
i32 lsfg_queued_count();
u64 lsfg_first_due_ns();

// Tests: the clock the hook reads (host_time_ns without one), and the state
// back to its start.
void lsfg_set_clock(u64 (*now_ns)());
void lsfg_reset_for_test();
