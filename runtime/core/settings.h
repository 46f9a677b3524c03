#pragma once
// The settings file "<exe_dir><exe_name>.ini": the table of known keys, the
// store of pairs it is written from, the setter that turns each pair into the
// RuntimeSettings globals, and the live reload when the user edits the file.
#include <atomic>

#include "host/types.h"

// A text setting that other threads read while a reload may replace it. Each
// value is an immutable string kept for the life of the process, so the
// pointer get() returns stays valid and never changes under the reader: take
// it once and use that.
struct SettingText {
  std::atomic<const char*> text;

  constexpr SettingText(const char* initial) : text(initial) {}
  SettingText(const SettingText& other) : text(other.get()) {}
  SettingText& operator=(const SettingText& other) {
    text.store(other.get(), std::memory_order_release);
    return *this;
  }

  const char* get() const { return text.load(std::memory_order_acquire); }
  // Publishes a copy of `value` cut to `max_chars`; an equal text keeps the
  // current copy, so reloads of an unchanged file allocate nothing.
  void set(const char* value, u64 max_chars);
  // Copies the current text into `out` (always terminated when size > 0).
  void copy(char* out, u64 size) const;
};

// Copies `text` into `out`, cut to fit and terminated (nothing when size is 0).
void setting_copy_text(char* out, u64 size, const char* text);

// Written by settings_apply (main thread, and the window thread's reload);
// read by every thread without a lock: each numeric field is one aligned word.
// Initial values equal the table's defaults.
struct RuntimeSettings {
  i32 docked = 0;
  i32 language = 1;
  SettingText keyboard_text{"Player"};  // 63 characters
  SettingText game_code_path{""};       // 1199 characters
  SettingText game_data_path{""};       // 1199 characters
  i32 aspect_mode = 0;  // 0 fit, 1 stretch, 2 crop
  i32 diag = 0;
  i32 audio_slowdown = 1;  // the output slows live audio when its ring runs dry
  i32 smooth_recording = 1;
  i32 recording_fps = 60;  // 15..60
  i32 fps_limit = 1;       // 0 unlimited, 30, else 60 or more (1 reads as 60)
  float resolution = 1.0f;  // 0.25..4
  i32 shadows = 1;
  i32 vulkan_aa = 0;
  i32 sharpen = 0;     // 0..100
  i32 anisotropy = 0;  // 0, 2, 4, 8 or 16
  i32 frame_skip = 0;  // key fps_target: 0 none, 1 every 2nd frame drawn, 2 every 3rd
  i32 profile = 0;
  i32 low_priority_shader_compiler = 1;
  i32 dynamic_resolution = 0;
  float dynamic_resolution_min = 0.6f;  // 0.25..1
  i32 forced_vsync = 0;
  i32 game_dynamic_resolution = 0;
  i32 shader_thread = 1;
  i32 driver_exclusive = -1;  // -1 auto
  i32 loop_limit = 16384;     // at least 64
  i32 shader_process = -1;    // -1 auto
  i32 null_trap = 0;
  i32 memory_gb = 0;
  u64 heap_limit = 0x180000000ull;  // key heap_max_mb
};

extern RuntimeSettings settings;

// Stores a numeric setting as one atomic word for the threads that read it.
template <class T>
inline void setting_publish(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// The clamps of the setters; a value that is not a number gives the lower bound.
inline double setting_clamp(double value, double low, double high) {
  if (!(value >= low)) return low;
  return value > high ? high : value;
}
inline i32 setting_clamp(i32 value, i32 low, i32 high) {
  return value < low ? low : value > high ? high : value;
}

// The docked rule, shared with the command line: 0 or 1, as apm, am and vi
// all read it.
i32 settings_docked(const char* value);
// The fps_limit rule, shared with the command line: values other than 0 and
// 30 that are below 60 become 60.
i32 settings_fps_limit(const char* value);

// "<exe_dir><exe_name>.ini"; empty until settings_init.
extern char ini_path[1400];

// What settings reach above themselves: the other subsystems' setters, and
// in the core the code module's title and guest memory's null trap. Start-up
// fills the table before settings_init; a null entry is skipped.
struct SettingsHooks {
  void (*window_apply)(const char* key, const char* value);  // every pair
  void (*lsfg_apply)(const char* key, const char* value);    // every pair
  void (*music_volume)(const char* value);                   // zev_music_volume
  // The file's header names the game: this title, else (null) exe_name.
  const char* (*title)();
  // null_trap=1: protects guest page zero once the guest space exists.
  void (*null_trap)();
};
void settings_set_hooks(const SettingsHooks& hooks);

// Keeps the path, reads the file (every pair stored and applied), writes it back.
void settings_init(const char* path);
// Reads the file; a missing file changes nothing.
void settings_read(const char* path);
// The current name of an old key, else the key itself.
const char* settings_alias(const char* key);
// Replaces a stored key's value or appends the pair; beyond 128 pairs a new
// key is dropped.
void settings_store(const char* key, const char* value);
// Empties the store (a reload does this before re-reading the file).
void settings_clear();
// Sets the key's field, then hands the pair to the frame-generation and
// window setters whatever the key.
void settings_apply(const char* key, const char* value);
// Rewrites the file with every key ("<ini>.tmp", then an atomic rename).
void settings_write();
// Copies the stored value, else `fallback`, into `out` (terminated when size > 0).
void settings_lookup(const char* key, const char* fallback, char* out, u64 size);
// 1 when the key is in the settings table.
i32 settings_is_known_key(const char* key);
// The file's modification time in whole seconds, 0 when it cannot be read.
i64 settings_file_time(const char* path);
// The controls window and F4: stores the pair (already applied by the
// caller) for the next reload tick to write.
void settings_set_from_menu(const char* key, const char* value);
// The settings tick (every 60 main-loop ticks, and before a restart): writes
// the menu's changes, or re-reads the file when its time changed.
void settings_reload();
