#pragma once
// A settings fixture: a fresh folder with "game.ini", default RuntimeSettings,
// an empty store, and hooks that record every pair handed above the core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/code_loader.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "host_test_dir.h"

using SettingPair = std::pair<std::string, std::string>;

inline std::vector<SettingPair> recorded_lsfg;
inline std::vector<SettingPair> recorded_window;
inline std::vector<std::string> recorded_volume;

// The log lines the calling thread writes while it lives.
struct LogCapture {
  FILE* file = std::tmpfile();
  FILE* previous = log_redirect;
  LogCapture() { log_redirect = file; }
  ~LogCapture() {
    log_redirect = previous;
    std::fclose(file);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const {
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char buffer[512];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) out.append(buffer, got);
    return out;
  }
};

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    quiet.emplace();  // reloads log a line; keep it out of the log file
    dir.emplace();
    path = *dir / "game.ini";
    runtime_exe_name(path.substr(0, path.size() - 4).c_str());
    module_descriptor = nullptr;
    reset();
    settings_set_hooks({
        [](const char* k, const char* v) { recorded_window.emplace_back(k, v); },
        [](const char* k, const char* v) { recorded_lsfg.emplace_back(k, v); },
        [](const char* v) { recorded_volume.emplace_back(v); },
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
    settings_clear();
    recorded_lsfg.clear();
    recorded_window.clear();
    recorded_volume.clear();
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
