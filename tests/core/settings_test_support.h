#pragma once
// A settings fixture: a fresh folder with "game.ini", default RuntimeSettings,
// an empty store, and hooks that record what settings hand above themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "host/log.h"
#include "host/paths.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

using SettingPair = std::pair<std::string, std::string>;

inline std::vector<SettingPair> recorded_lsfg;
inline std::vector<SettingPair> recorded_window;
inline std::vector<std::string> recorded_volume;
inline const char* hooked_title = nullptr;  // what the title hook answers
inline i32 null_trap_calls = 0;

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    quiet.emplace();  // reloads log a line; keep it out of the log file
    dir.emplace();
    path = *dir / "game.ini";
    runtime_exe_name(path.substr(0, path.size() - 4).c_str());
    reset();
    settings_set_hooks({
        [](const char* k, const char* v) { recorded_window.emplace_back(k, v); },
        [](const char* k, const char* v) { recorded_lsfg.emplace_back(k, v); },
        [](const char* v) { recorded_volume.emplace_back(v); },
        [] { return hooked_title; },
        [] { null_trap_calls++; },
    });
  }

  void TearDown() override {
    settings_set_hooks({});
    settings_init("");  // forget the path: nothing is written from here on
    dir.reset();
    quiet.reset();
  }

  // Defaults, an empty store and no recorded calls.
  static void reset() {
    settings = RuntimeSettings{};
    log_set_level(1);
    settings_clear();
    recorded_lsfg.clear();
    recorded_window.clear();
    recorded_volume.clear();
    hooked_title = nullptr;
    null_trap_calls = 0;
  }

  void write_file(const std::string& text) const { host_test_write_file(path, text); }
  std::string read_file() const { return host_test_read_file(path); }

  // Sets the file's modification time explicitly (no sleeping for a new second).
  void set_mtime(i64 seconds) const {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::string lookup(const char* key) const {
    char value[1024];
    settings_lookup(key, "(none)", value, sizeof(value));
    return value;
  }

  std::optional<LogCapture> quiet;
  std::optional<HostTestDir> dir;
  std::string path;
};
