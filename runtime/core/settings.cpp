/*
 * Holds the runtime's settings as key and value text, mirrors them into typed fields and keeps an
 * ini file in step with both. Reading the file cuts each line into a pair, maps old key names to
 * current ones, puts the pair in the store and passes it to settings_apply, which converts the
 * text and calls the installed hooks. Writing goes the other way: the section tables give the
 * order, help text and fallbacks, and the store gives the values. One mutex covers the store, the
 * file and the reload state; helpers ending in _locked expect the caller to hold it. Hooks have to
 * be installed before settings_init if they are to see the values it reads.
 */
#include "core/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/log.h"
#include "host/paths.h"

// The typed side of the settings: settings_apply converts text into these fields, while the store
// below keeps the text that goes back to the file.
RuntimeSettings settings;
// Set by settings_init, cut to 1399 characters. While it is empty, write_locked and
// settings_reload do nothing.
char ini_path[1400];

namespace {

// One documented key. A key needs an entry to get a help line and a place in a named section, but
// not to be read, stored or applied.
struct SettingEntry {
  const char* key;
  // Written to the file when the store has no value for the key. Writing does not apply it; it
  // reaches settings_apply only when the file is next read.
  const char* fallback;
  // Printed after a single "; ", so text that continues after a line break must start its next
  // line with ";" itself. Otherwise read_locked would not skip that line and could take it for a
  // setting.
  const char* help;
};

struct SettingSection {
  const char* name;
  const SettingEntry* entries;
  i32 count;
};

const SettingEntry display_keys[] = {
    {"docked", "0", "1 = TV mode (1920x1080 / 1600x900 games), 0 = handheld mode (1280x720)"},
    {"fullscreen", "1", "1 = start in fullscreen (F11 or Alt+Enter toggles it in game)"},
    {"window_resolution", "1920x1080",
     "Window size: 1280x720, 1920x1080, 2560x1440, 3440x1440 (21:9), or 5120x1440 (32:9); "
     "fullscreen uses the monitor size"},
    {"aspect_mode", "fit",
     "fit keeps the whole 16:9 image; stretch fills the screen; crop fills without stretching "
     "and trims the edges"},
    {"language", "1",
     "Game language: 0 Japanese, 1 English (US), 2 French, 3 German, 4 Italian, 5 Spanish,\n"
     ";   6 Chinese, 7 Korean, 8 Dutch, 9 Portuguese, 10 Russian, 11 Taiwanese, 12 English (UK),\n"
     ";   13 French (Canada), 14 Spanish (Latin America)"},
    {"keyboard_text", "Player",
     "What the on-screen keyboard answers when a game asks for text (names...)"},
};

// None of these keys has a branch in settings_apply; their values leave through the lsfg_apply and
// window_apply hooks at its end, or through settings_lookup.
const SettingEntry controls_keys[] = {
    {"mouse_right_stick", "0", "Right stick: 0 = IJKL, 1 = mouse (change with F1)"},
    {"mouse_sensitivity", "1.00",
     "Mouse sensitivity: F1 10%..500% goes from 5x to 1250x speed, on a curve so 100% stays "
     "close to before"},
    {"mouse_invert", "0", "Mouse inversion: 0 = normal, 1 = horizontal, 2 = vertical, 3 = both"},
};

const SettingEntry graphics_keys[] = {
    {"resolution", "1",
     "Internal 3D resolution: 1 = native, 2 = double, 0.75 / 0.5 = faster (applies live)"},
    {"dynamic_resolution", "0",
     "1 = lower the resolution automatically when the GPU can't keep up (down to "
     "dynamic_resolution_min)"},
    {"dynamic_resolution_min", "0.6", "Lowest internal resolution allowed by dynamic_resolution"},
    {"game_dynamic_resolution", "0",
     "1 = let the game lower its own resolution like on the console (0 = always full "
     "resolution)"},
    {"shadows", "1", "0 = disable shadow maps (more FPS)"},
    {"anisotropy", "0",
     "OpenGL texture filtering: 0 = game setting, otherwise force 2x, 4x, 8x or 16x (restart to "
     "rebuild samplers)"},
    {"vulkan_aa", "0", "1 = FXAA post-process on the Vulkan renderer (0 = off)"},
    {"sharpen", "0", "Optional output sharpening on OpenGL and Vulkan: 0 = off, 1 to 100 = stronger"},
    {"renderer", "opengl",
     "opengl, or vulkan_native = the Vulkan renderer (v190 test, Windows; F1 switches it and "
     "restarts the game)"},
};

const SettingEntry performance_keys[] = {
    {"fps_target", "60",
     "Experimental: 30 or 20 = draw only every 2nd / 3rd frame, the game keeps its normal speed "
     "(less GPU work,\n"
     ";   effects updated on skipped frames can flicker). 120 = frame generation x2 (needs "
     "Lossless.dll, see lsfg). 60 = normal"},
    {"fps_limit", "1",
     "1 = 60 FPS, 30 = cap displayed frames at 30 while the game keeps its 60 Hz update rate, 0 = "
     "unlimited. F4 toggles between 60 and unlimited"},
    {"forced_vsync", "0", "1 = always wait for vsync (can lower FPS a lot on slow PCs)"},
    {"null_trap", "0",
     "1 = a write through a NULL pointer stops the game with a precise log (diagnostics; 0 = "
     "normal)"},
    {"memory_gb", "0",
     "Memory the game sees: 0 = automatic (3.2 GB like the console, more for games that need it,\n"
     ";   e.g. Tears of the Kingdom), 4 = console (3.2 GB), 6 or 8 = extended (like a console with "
     "an extended memory layout)"},
    {"driver_exclusive", "auto",
     "auto = on for intel on windows (its driver crashes when compiling and drawing at the same "
     "time),\n"
     ";   1 = always, 0 = never"},
    {"shader_thread", "1",
     "1 = compile shaders on a separate thread (no freezes), 0 = on the GPU thread (short "
     "freezes;\n"
     ";   try it if the game crashes inside the video driver)"},
    {"low_priority_shader_compiler", "1",
     "1 = compile shaders at low priority (less stutter on weak CPUs)"},
};

// Like the control keys, these have no branch in settings_apply and reach their users through the
// hooks or settings_lookup. An fps_target of 120 also sends three of them to the lsfg hook without
// changing the store.
const SettingEntry frame_generation_keys[] = {
    {"lsfg", "1",
     "In-game frame generation (LSFG). Uses Lossless.dll from an installed Lossless Scaling\n"
     ";   (copy it into this folder or set lsfg_dll). Only generates frames when the game is "
     "below lsfg_target"},
    {"lsfg_target", "60", "Target FPS for frame generation"},
    {"lsfg_multiplier", "2", "2 = x2, 3 = x3, 4 = x4"},
    {"lsfg_flow", "0.5",
     "Flow scale: 1 = best quality, 0.5 = faster (recommended on integrated GPUs)"},
    {"lsfg_resolution", "720", "Resolution (height) used for frame generation"},
    {"lsfg_dll", "", "Path to Lossless.dll (empty = search automatically)"},
    {"lossless_scaling", "0",
     "1 = also launch the Lossless Scaling app with the game (not needed when using lsfg)"},
    {"lossless_path", "", "Path to LosslessScaling.exe (empty = search in Steam)"},
};

const SettingEntry audio_keys[] = {
    {"audio_slowdown", "1",
     "1 = slow live audio smoothly when the PC cannot keep up; retain every queued sample (F1)"},
    {"zev_music_volume", "0.45",
     "Zephyr Evenkeel background music through the compatibility mixer (0.0 to 1.0)"},
};

const SettingEntry recording_keys[] = {
    {"smooth_recording", "1",
     "1 = F7 recordings are always smooth: the game runs in slow motion while recording\n"
     ";   if the PC can't keep up, but the exported video plays at normal speed with no stutter"},
    {"recording_fps", "60", "FPS of the exported video (constant)"},
};

const SettingEntry debug_keys[] = {
    {"log", "1", "Log detail: 1 = normal, 2 = everything (slow)"},
    {"diag", "0", "1 = automatic diagnostic dumps (F5 always works)"},
    {"profile", "0", "1 = write profile.txt every 10 seconds (CPU profiler)"},
    {"game_code_path", "",
     "Optional path to a recompiled code module DLL (advanced; normally leave empty)"},
    {"game_data_path", "",
     "Optional path to the game's _data folder (advanced; normally leave empty)"},
};

// Takes the entry count from the array type, so adding or removing a key cannot leave the count
// out of step.
template <i32 N>
constexpr SettingSection section(const char* name, const SettingEntry (&entries)[N]) {
  return {name, entries, N};
}

// The order here is the order of sections in the written file. Section names serve the human
// reader only: reading skips the bracketed lines, so a key works under whichever section it
// stands.
const SettingSection sections[] = {
    section("Display", display_keys),
    section("Controls", controls_keys),
    section("Graphics", graphics_keys),
    section("Performance", performance_keys),
    section("Frame generation", frame_generation_keys),
    section("Audio", audio_keys),
    section("Recording", recording_keys),
    section("Debug", debug_keys),
};

// Old key name first, current name second. read_locked stores the pair under the current name, so
// a file with "idioma=5" is written back as "language=5". A target without a table entry, such as
// touch_controls, is kept in the [Other] section.
const char* const aliases[][2] = {
    {"modo_tv", "docked"},
    {"idioma", "language"},
    {"resolucion", "resolution"},
    {"resolucion_dinamica", "dynamic_resolution"},
    {"resolucion_minima", "dynamic_resolution_min"},
    {"resolucion_dinamica_del_juego", "game_dynamic_resolution"},
    {"sombras", "shadows"},
    {"perfil", "profile"},
    {"compilador_prioridad_baja", "low_priority_shader_compiler"},
    {"vsync_forzado", "forced_vsync"},
    {"grabacion_fluida", "smooth_recording"},
    {"grabacion_fps", "recording_fps"},
    {"lsfg_objetivo", "lsfg_target"},
    {"lsfg_multiplicador", "lsfg_multiplier"},
    {"lsfg_flujo", "lsfg_flow"},
    {"lsfg_resolucion", "lsfg_resolution"},
    {"vulkan_sharpen", "sharpen"},
    {"lossless_ruta", "lossless_path"},
    {"controles", "touch_controls"},
    {"controles_opacidad", "touch_controls_opacity"},
};

// Counts known and unknown keys together. Once this many pairs are stored, new keys are dropped,
// while keys already present can still change.
constexpr i32 store_capacity = 128;
constexpr u64 store_key_size = 64;
constexpr u64 store_value_size = 1024;
constexpr u64 line_size = 1200;  // 1199 characters a piece

struct StoredPair {
  char key[store_key_size];
  char value[store_value_size];
};

// One lock for the store, the file and the reload state: the window thread
// (menu, reload before a restart) and the main thread both change them.
std::mutex store_lock;
// Only the first store_count pairs are live; emptying the store just resets the count. Keys are
// unique because store_locked looks for an existing pair before it adds one.
StoredPair store[store_capacity];
i32 store_count = 0;
i64 remembered_time = 0;  // the file's time as last written or read
// Set when the menu has put a value in the store that the file may not have yet. The next
// settings_reload then writes the store out instead of reading the file over it.
i32 menu_changed = 0;

// Each hook may be null and is tested before its call. They can run while store_lock is held, so a
// hook must not call back into a function here that takes the lock.
SettingsHooks hooks = {};

// Reads the leading number and ignores what follows: "60 fps" gives 60, and text without a number
// gives 0.
i32 integer(const char* value) { return std::atoi(value); }

// -1 stands for "auto", which keeps it apart from an explicit 0 or 1.
i32 auto_or_integer(const char* value) {
  return std::strcmp(value, "auto") == 0 ? -1 : integer(value);
}

// Text that is not a number reads as 0 before the clamp, so "abc" for resolution, with its range
// of 0.25 to 4, ends as 0.25.
float real_clamped(const char* value, double low, double high) {
  return static_cast<float>(setting_clamp(std::atof(value), low, high));
}

// Keys are compared as stored: cut to 63 characters.
StoredPair* find_stored(const char* key) {
  // The same cut as in store_locked. Without it a key of 64 or more characters would never match
  // its stored form, and each store would add another pair.
  char cut[store_key_size];
  setting_copy_text(cut, sizeof(cut), key);
  for (i32 i = 0; i < store_count; i++)
    if (std::strcmp(store[i].key, cut) == 0) return &store[i];
  return nullptr;
}

// Replaces the value of a key already stored, else appends a pair. The caller holds store_lock.
void store_locked(const char* key, const char* value) {
  StoredPair* pair = find_stored(key);
  if (!pair) {
    if (store_count >= store_capacity) return;
    pair = &store[store_count++];
    setting_copy_text(pair->key, sizeof(pair->key), key);
  }
  setting_copy_text(pair->value, sizeof(pair->value), value);
}

// The result may point into the store, so it is valid only while the caller holds store_lock;
// settings_lookup copies it out for that reason.
const char* lookup_locked(const char* key, const char* fallback) {
  const StoredPair* pair = find_stored(key);
  return pair ? pair->value : fallback;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Cuts [begin, end) to its text without surrounding spaces and tabs.
void trim(char*& begin, char*& end) {
  while (begin < end && is_space(*begin)) begin++;
  while (end > begin && is_space(end[-1])) end--;
  *end = 0;
}

// Merges the file into the store and applies each pair at once, in file order, so the last of
// several lines with the same key wins. A file that cannot be opened changes nothing. The caller
// holds store_lock.
void read_locked(const char* path) {
  // The "e" sets close-on-exec, so a program started by this process does not inherit the open
  // file.
  FILE* file = std::fopen(path, "re");
  if (!file) return;
  char line[line_size];
  while (std::fgets(line, sizeof(line), file)) {
    if (line[0] == ';' || line[0] == '#' || line[0] == '[') continue;
    // The first equals sign splits the line, so a value may contain more of them.
    char* equals = std::strchr(line, '=');
    if (!equals) continue;
    char* key = line;
    char* key_end = equals;
    char* value = equals + 1;
    // Stops at a carriage return too, so files with Windows line ends read the same, and at the
    // end of the text when the last line has no line break.
    char* value_end = value + std::strcspn(value, "\r\n");
    // trim ends the key by writing a zero at or before the equals sign; the value starts one past
    // it and is untouched. " docked = 1 " becomes "docked" and "1".
    trim(key, key_end);
    trim(value, value_end);
    // This key is neither stored nor applied, so it disappears from the file at the next write.
    if (std::strcmp(key, "vsync") == 0) continue;
    const char* name = settings_alias(key);
    store_locked(name, value);
    settings_apply(name, value);
  }
  std::fclose(file);
}

const char* header_title() {
  const char* title = hooks.title ? hooks.title() : nullptr;
  return title ? title : exe_name;
}

// Compares current names only, so an old name has to go through settings_alias first.
const SettingEntry* find_known(const char* key) {
  for (const SettingSection& s : sections)
    for (i32 i = 0; i < s.count; i++)
      if (std::strcmp(s.entries[i].key, key) == 0) return &s.entries[i];
  return nullptr;
}

// Writes the whole file anew under a temporary name and renames it over the old one, so a reader
// sees either the old file or the complete new one. On failure the old file and remembered_time
// stay as they were. The caller holds store_lock.
void write_locked() {
  if (!ini_path[0]) return;
  // Room for the longest ini_path, 1399 characters, plus ".tmp" and the ending zero.
  char tmp_path[1450];
  std::snprintf(tmp_path, sizeof(tmp_path), "%s.tmp", ini_path);
  FILE* file = std::fopen(tmp_path, "we");
  if (!file) return;

  std::fprintf(file,
               "; =====================================================================\n"
               ";  %s - Ambrelune settings\n"
               ";  Edit a value and save: most settings apply live while the game runs\n"
               ";  (docked, language, fullscreen and frame generation apply on restart).\n"
               ";  Keys in game: F1 help, F3 screenshot, F4 FPS limit, F5 trace,\n"
               ";  F7 record video, F8 full-res screenshot, F11 fullscreen.\n"
               "; =====================================================================\n",
               header_title());
  // Every table key is written, stored or not, so the file always shows the full set of documented
  // options.
  for (const SettingSection& s : sections) {
    std::fprintf(file, "\n[%s]\n", s.name);
    for (i32 i = 0; i < s.count; i++) {
      const SettingEntry& e = s.entries[i];
      std::fprintf(file, "; %s\n%s=%s\n", e.help, e.key, lookup_locked(e.key, e.fallback));
    }
  }
  // Stored keys without a table entry, such as loop_limit or heap_max_mb, go at the end so that a
  // rewrite does not lose them. The heading appears only when there is at least one.
  bool other = false;
  for (i32 i = 0; i < store_count; i++) {
    if (find_known(store[i].key)) continue;
    if (!other) std::fputs("\n[Other]\n", file);
    other = true;
    std::fprintf(file, "%s=%s\n", store[i].key, store[i].value);
  }

  // A short write (full disk) must not replace the good file.
  // A file system that cannot sync (EINVAL) still holds what was written.
  bool written = std::fflush(file) == 0 && !std::ferror(file) && (fsync(fileno(file)) == 0 || errno == EINVAL);
  // fclose stands first so that the file is closed even when an earlier step failed; its own
  // result counts because closing can still report a write error.
  written = std::fclose(file) == 0 && written;
  if (!written || std::rename(tmp_path, ini_path) != 0) {
    std::remove(tmp_path);
    return;
  }
  // Remembers the time of this write so that settings_reload does not take it for an edit by the
  // user.
  remembered_time = settings_file_time(ini_path);
}

}  // namespace

// Takes no lock and does not replay earlier values: a hook installed after settings_init misses
// what was read there.
void settings_set_hooks(const SettingsHooks& h) { hooks = h; }

// Reading has to come before writing: with the store still empty, the write would replace the
// user's values with the fallbacks. The write then adds missing keys and renames old ones. A null
// path leaves ini_path empty.
void settings_init(const char* path) {
  std::lock_guard<std::mutex> guard(store_lock);
  setting_copy_text(ini_path, sizeof(ini_path), path ? path : "");
  read_locked(ini_path);
  write_locked();
}

// Lays another file over the current store and applies it. ini_path and the remembered time stay
// unchanged, and nothing is written.
void settings_read(const char* path) {
  std::lock_guard<std::mutex> guard(store_lock);
  read_locked(path);
}

// Returns a constant from the table or the argument itself, so the result lasts only as long as
// the caller's key.
const char* settings_alias(const char* key) {
  for (const auto& alias : aliases)
    if (std::strcmp(alias[0], key) == 0) return alias[1];
  return key;
}

// Changes the stored text only. The caller has to use settings_apply for the typed value and
// settings_write for the file.
void settings_store(const char* key, const char* value) {
  std::lock_guard<std::mutex> guard(store_lock);
  store_locked(key, value);
}

// Empties the text store; fields already set by settings_apply keep their values.
void settings_clear() {
  std::lock_guard<std::mutex> guard(store_lock);
  store_count = 0;
}

i32 settings_docked(const char* value) { return setting_clamp(integer(value), 0, 1); }

// 0 and 30 pass through, as does 60 or more; everything else below 60 becomes 60. So 45 and -1
// both give 60, while 144 stays 144.
i32 settings_fps_limit(const char* value) {
  i32 v = integer(value);
  return v != 0 && v != 30 && v < 60 ? 60 : v;
}

// Converts one value and publishes it. It takes no lock, because read_locked calls it with
// store_lock held and the mutex is not recursive. Keys must already be current names; a key
// without a branch still reaches the hooks at the end.
void settings_apply(const char* key, const char* value) {
  RuntimeSettings& s = settings;
  const auto is = [key](const char* name) { return std::strcmp(key, name) == 0; };

  if (is("docked")) setting_publish(s.docked, settings_docked(value));
  else if (is("language")) setting_publish(s.language, setting_clamp(integer(value), 0, 14));
  else if (is("keyboard_text")) s.keyboard_text.set(value, 63);
  else if (is("game_code_path")) s.game_code_path.set(value, 1199);
  else if (is("game_data_path")) s.game_data_path.set(value, 1199);
  else if (is("aspect_mode"))
    setting_publish(s.aspect_mode, std::strcmp(value, "stretch") == 0 ? 1
                                   : std::strcmp(value, "crop") == 0  ? 2
                                                                      : 0);
  else if (is("log")) log_set_level(integer(value));
  else if (is("diag")) setting_publish(s.diag, integer(value));
  else if (is("audio_slowdown")) setting_publish(s.audio_slowdown, i32(integer(value) != 0));
  else if (is("zev_music_volume")) {
    if (hooks.music_volume) hooks.music_volume(value);
  } else if (is("smooth_recording")) setting_publish(s.smooth_recording, integer(value));
  else if (is("recording_fps")) setting_publish(s.recording_fps, setting_clamp(integer(value), 15, 60));
  else if (is("fps_limit")) setting_publish(s.fps_limit, settings_fps_limit(value));
  else if (is("resolution")) setting_publish(s.resolution, real_clamped(value, 0.25, 4));
  else if (is("shadows")) setting_publish(s.shadows, integer(value));
  else if (is("vulkan_aa")) setting_publish(s.vulkan_aa, i32(integer(value) != 0));
  else if (is("sharpen")) setting_publish(s.sharpen, setting_clamp(integer(value), 0, 100));
  else if (is("anisotropy")) {
    // Only the four listed factors count; 3 or 32 gives 0, which leaves the choice to the game.
    i32 v = integer(value);
    setting_publish(s.anisotropy, v == 2 || v == 4 || v == 8 || v == 16 ? v : 0);
  } else if (is("fps_target")) {
    // frame_skip is the number of frames left out after each drawn one: 30 gives 1, 20 gives 2,
    // and other values give 0. 120 skips nothing and instead switches on doubling through the lsfg
    // hook.
    i32 v = integer(value);
    setting_publish(s.frame_skip, v == 30 ? 1 : v == 20 ? 2 : 0);
    if (v == 120 && hooks.lsfg_apply) {
      hooks.lsfg_apply("lsfg", "1");
      hooks.lsfg_apply("lsfg_multiplier", "2");
      hooks.lsfg_apply("lsfg_target", "120");
    }
  } else if (is("profile")) setting_publish(s.profile, integer(value));
  else if (is("low_priority_shader_compiler"))
    setting_publish(s.low_priority_shader_compiler, integer(value));
  else if (is("dynamic_resolution")) setting_publish(s.dynamic_resolution, integer(value));
  else if (is("dynamic_resolution_min"))
    setting_publish(s.dynamic_resolution_min, real_clamped(value, 0.25, 1));
  else if (is("forced_vsync")) setting_publish(s.forced_vsync, integer(value));
  else if (is("game_dynamic_resolution"))
    setting_publish(s.game_dynamic_resolution, integer(value));
  else if (is("shader_thread")) setting_publish(s.shader_thread, integer(value));
  else if (is("driver_exclusive")) setting_publish(s.driver_exclusive, auto_or_integer(value));
  else if (is("loop_limit")) {
    // A value below 64 is ignored and the previous limit stays.
    i32 v = integer(value);
    if (v >= 64) setting_publish(s.loop_limit, v);
  } else if (is("shader_process")) setting_publish(s.shader_process, auto_or_integer(value));
  else if (is("null_trap")) {
    // Only exactly 1 turns it on; other numbers count as off.
    i32 on = integer(value) == 1;
    setting_publish(s.null_trap, on);
    // Once on, the trap stays until the process ends, as start-up sets it.
    if (on && hooks.null_trap) hooks.null_trap();
  } else if (is("memory_gb")) setting_publish(s.memory_gb, integer(value));
  else if (is("heap_max_mb"))
    setting_publish(s.heap_limit, static_cast<u64>(static_cast<i64>(integer(value)) * 0x100000));

  // These hooks get every key, including those handled above, and have to pick out their own.
  if (hooks.lsfg_apply) hooks.lsfg_apply(key, value);
  if (hooks.window_apply) hooks.window_apply(key, value);
}

void settings_write() {
  std::lock_guard<std::mutex> guard(store_lock);
  write_locked();
}

// Copies under the lock, since another thread may overwrite the pair as soon as it is released. A
// result that does not fit is cut to size - 1 characters.
void settings_lookup(const char* key, const char* fallback, char* out, u64 size) {
  std::lock_guard<std::mutex> guard(store_lock);
  setting_copy_text(out, size, lookup_locked(key, fallback));
}

i32 settings_is_known_key(const char* key) { return find_known(key) != nullptr; }

// The modification time in whole seconds, or 0 when the file cannot be examined; settings_reload
// takes 0 as nothing to read.
i64 settings_file_time(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return static_cast<i64>(st.st_mtime);
}

// Stores the value and marks it for the next settings_reload to write out. It does not apply the
// value.
void settings_set_from_menu(const char* key, const char* value) {
  std::lock_guard<std::mutex> guard(store_lock);
  store_locked(key, value);
  menu_changed = 1;
}

// Brings store and file together in one direction per call. Pending menu changes win: they are
// written and the file is not read. Otherwise the file is read only if its time differs from the
// remembered one, in either direction, so restoring an older copy also counts.
void settings_reload() {
  std::lock_guard<std::mutex> guard(store_lock);
  if (!ini_path[0]) return;
  if (menu_changed) {
    menu_changed = 0;
    write_locked();
    return;
  }
  i64 time = settings_file_time(ini_path);
  if (time == 0 || time == remembered_time) return;
  // Set before the read, so that if the write below fails, the same file is not reloaded on each
  // later call.
  remembered_time = time;
  // Starts from an empty store so that keys deleted from the file do not linger; the write below
  // puts documented ones back with their fallbacks.
  store_count = 0;
  read_locked(ini_path);
  log_printf(1, "settings: %s reloaded\n", ini_path);
  write_locked();
}
