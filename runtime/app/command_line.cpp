/*
 * Splits each --key=value argument in a local buffer and offers the pair to the window setter,
 * then to three keys of the global settings; other arguments, apart from -v, are skipped silently.
 */
#include "app/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "host/log.h"

void runtime_apply_command_line(int argc, char** argv, CommandLineSetter window_apply) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-v") == 0) {
      log_set_level(2);
      continue;
    }
    if (std::strncmp(arg, "--", 2) != 0 || !std::strchr(arg, '=')) continue;
    char pair[256];
    std::snprintf(pair, sizeof pair, "%.255s", arg + 2);
    // Only the first = splits: --a=b=c gives key a, value b=c. Both point into pair, which the
    // next argument overwrites.
    char* eq = std::strchr(pair, '=');
    if (!eq) continue;  // the "=" fell beyond the 255 characters kept
    *eq = '\0';
    const char* key = pair;
    const char* value = eq + 1;
    if (window_apply) window_apply(key, value);
    if (std::strcmp(key, "docked") == 0) settings.docked = settings_docked(value);
    if (std::strcmp(key, "fps_limit") == 0) settings.fps_limit = settings_fps_limit(value);
    if (std::strcmp(key, "audio_slowdown") == 0) settings.audio_slowdown = std::atoi(value) != 0;
  }
}
