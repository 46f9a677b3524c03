/*
 * Derives the program's folder, base name and data folder, and leaves them in three fixed global
 * buffers that are written without a lock. runtime_exe_name must run before runtime_set_data_dir,
 * because the fallback there is built from exe_dir and exe_name.
 */
#include "host/paths.h"

#include <cstdio>
#include <cstring>

char exe_name[256];
char exe_dir[1024];
char data_dir[1024];

namespace {

// Copies at most size - 1 bytes of src[0, len) and terminates.
void copy_cut(char* dst, std::size_t size, const char* src, std::size_t len) {
  if (len >= size) len = size - 1;
  std::memcpy(dst, src, len);
  dst[len] = '\0';
}

}  // namespace

void runtime_exe_name(const char* argv0) {
  char path[1024];
  std::snprintf(path, sizeof path, "%s", argv0 ? argv0 : "");
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  const char* sep = slash > backslash ? slash : backslash;
  const char* name = sep ? sep + 1 : path;
  copy_cut(exe_name, sizeof exe_name, name, std::strlen(name));
  if (char* dot = std::strrchr(exe_name, '.'); dot && (!std::strcmp(dot, ".exe") || !std::strcmp(dot, ".EXE")))
    *dot = '\0';
  // The separator is kept: in "/opt/g/run.exe" the last one is at index 6, so the 7 bytes
  // "/opt/g/" are copied. Without a separator the folder is empty.
  copy_cut(exe_dir, sizeof exe_dir, path, sep ? static_cast<std::size_t>(sep - path) + 1 : 0);
}

void runtime_set_data_dir(const char* game_data_path) {
  if (game_data_path && game_data_path[0]) {
    const std::size_t n = std::strlen(game_data_path);
    const char last = game_data_path[n - 1];
    const bool has_sep = last == '/' || last == '\\';
    std::snprintf(data_dir, sizeof data_dir, "%s%s", game_data_path, has_sep ? "" : "/");
  } else {
    const int n = std::snprintf(data_dir, sizeof data_dir, "%s", exe_dir);
    // exe_dir holds at most 1023 characters, so n stays below the buffer size and at least the
    // terminator fits.
    std::snprintf(data_dir + n, sizeof data_dir - n, "%.*s_data/", 255, exe_name);
  }
}
