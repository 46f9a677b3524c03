// The settings table's defaults against the fields' initial values: the
// first run (no file, the fields as initialised) and every later one (the
// written defaults read back) must see the same settings.
#include <cstdio>
#include <sstream>
#include <string>

#include "core/settings.h"
#include "host/log.h"
#include "settings_test_support.h"

namespace {

// Every field as text, and the log's level, which the log owns. The
// structured binding names each field of RuntimeSettings: a field added
// there stops this from compiling until it is added here too. fps_limit 1 is
// written as 60: the field starts at 1, its default "1" reads as 60, and
// every reader takes the two alike.
std::string fields_text(const RuntimeSettings& s, i32 log) {
  const auto& [docked, language, keyboard_text, game_code_path, game_data_path, aspect_mode, diag,
               audio_slowdown, smooth_recording, recording_fps, fps_limit, resolution, shadows, vulkan_aa, sharpen,
               anisotropy, frame_skip, profile, low_priority_shader_compiler, dynamic_resolution,
               dynamic_resolution_min, forced_vsync, game_dynamic_resolution, shader_thread, driver_exclusive,
               loop_limit, shader_process, null_trap, memory_gb, heap_limit] = s;
  std::ostringstream out;
  out << "docked=" << docked << " language=" << language << " keyboard_text=" << keyboard_text.get()
      << " game_code_path=" << game_code_path.get() << " game_data_path=" << game_data_path.get()
      << " aspect_mode=" << aspect_mode << " log=" << log << " diag=" << diag << " audio_slowdown=" << audio_slowdown
      << " smooth_recording=" << smooth_recording << " recording_fps=" << recording_fps << " fps_limit=" << (fps_limit == 1 ? 60 : fps_limit)
      << " resolution=" << resolution << " shadows=" << shadows << " vulkan_aa=" << vulkan_aa
      << " sharpen=" << sharpen << " anisotropy=" << anisotropy << " frame_skip=" << frame_skip
      << " profile=" << profile << " low_priority_shader_compiler=" << low_priority_shader_compiler
      << " dynamic_resolution=" << dynamic_resolution << " dynamic_resolution_min=" << dynamic_resolution_min
      << " forced_vsync=" << forced_vsync << " game_dynamic_resolution=" << game_dynamic_resolution
      << " shader_thread=" << shader_thread << " driver_exclusive=" << driver_exclusive
      << " loop_limit=" << loop_limit << " shader_process=" << shader_process << " null_trap=" << null_trap
      << " memory_gb=" << memory_gb << " heap_limit=" << heap_limit;
  return out.str();
}

TEST_F(SettingsTest, EveryDefaultInTheFileLeavesItsFieldAsInitialised) {
  settings_init(path.c_str());  // no file: every key written with its default
  const std::string initial = fields_text(RuntimeSettings{}, log_start_level);
  std::istringstream file(read_file());
  std::string last_key;
  for (std::string line; std::getline(file, line);) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == ';' || line[0] == '[' || equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    SCOPED_TRACE(line);
    settings = RuntimeSettings{};
    log_set_level(log_start_level);
    settings_apply(key.c_str(), value.c_str());
    EXPECT_EQ(fields_text(settings, log_level()), initial);
    last_key = key;
  }
  EXPECT_EQ(last_key, "game_data_path");  // the table's last key: all of it was read
  log_set_level(log_start_level);
}

}  // namespace
