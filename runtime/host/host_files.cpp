// Libraries, files, folders and the battery on POSIX.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

// ---- Libraries ----

void* host_load_library(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

// The null check matters because dlsym takes a null handle as RTLD_DEFAULT on Linux and would
// search the whole process instead of failing.
void* host_get_symbol(void* module, const char* name) { return module ? dlsym(module, name) : nullptr; }

// ---- Files and folders ----

i32 host_mkdir(const char* path) { return mkdir(path, 0777) == 0 ? 0 : -1; }

// stat follows links, so a link to a folder counts as one; a failed lookup gives 0.
i32 host_is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// Reads the next entry of any name into the record; false at the end.
static bool dir_read_entry(HostDirList* list) {
  DIR* dir = static_cast<DIR*>(list->handle);
  const dirent* entry = readdir(dir);
  if (!entry) return false;
  snprintf(list->name, sizeof(list->name), "%s", entry->d_name);
  // d_type may be DT_UNKNOWN, and a link should report what it points to.
  struct stat st;
  // Looking up relative to the open folder avoids building a joined path, and uses the full entry
  // name even when the copy in the record was cut. A dangling link fails here and falls back to
  // d_type with size 0.
  if (fstatat(dirfd(dir), entry->d_name, &st, 0) == 0) {
    list->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    list->size = S_ISREG(st.st_mode) ? static_cast<u64>(st.st_size) : 0;
  } else {
    list->is_directory = entry->d_type == DT_DIR ? 1 : 0;
    list->size = 0;
  }
  return true;
}

// Reads one entry ahead, so the record is already filled on return; first_pending makes
// host_dir_next hand that entry out before reading another. On failure the handle stays null,
// which host_dir_next and host_dir_close both accept.
i32 host_dir_open(HostDirList* list, const char* path) {
  list->handle = nullptr;
  list->first_pending = 0;
  list->name[0] = 0;
  // A cut path names another folder: refuse rather than list that one.
  const int length = snprintf(list->path, sizeof(list->path), "%s", path);
  if (length < 0 || static_cast<u64>(length) >= sizeof(list->path)) return -1;
  DIR* dir = opendir(list->path);
  if (!dir) return -1;
  list->handle = dir;
  list->first_pending = dir_read_entry(list) ? 1 : 0;
  return 0;
}

i32 host_dir_next(HostDirList* list) {
  if (!list->handle) return 0;
  for (;;) {
    if (list->first_pending) {
      list->first_pending = 0;
    } else if (!dir_read_entry(list)) {
      return 0;
    }
    // The entry read ahead by host_dir_open passes through this filter too, so the record may hold
    // "." after opening, but a 1 from here never stands for it.
    if (strcmp(list->name, ".") != 0 && strcmp(list->name, "..") != 0) return 1;
  }
}

void host_dir_close(HostDirList* list) {
  if (list->handle) closedir(static_cast<DIR*>(list->handle));
  list->handle = nullptr;
  list->first_pending = 0;
}

// A result of 0 means either an empty file or a failed stat.
u64 host_file_size(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<u64>(st.st_size) : 0;
}

// pread leaves the descriptor's position alone and goes past the stdio buffer. The result is short
// at the end of the file, and -1 only when nothing was read: 100 bytes wanted at offset 40 of a
// 60-byte file give 20.
i64 host_file_read_at(FILE* stream, void* buffer, u64 length, u64 offset) {
  const int fd = fileno(stream);
  if (fd < 0 || offset > static_cast<u64>(INT64_MAX)) return -1;
  u64 done = 0;
  while (done < length) {
    const u64 at = offset + done;
    if (at > static_cast<u64>(INT64_MAX)) break;
    const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done ? static_cast<i64>(done) : -1;
    if (got == 0) break;
    done += static_cast<u64>(got);
  }
  return static_cast<i64>(done);
}

// ---- Battery ----

// The first line of "<dir>/<entry>/<file>", or false.
static bool read_supply_value(const char* dir, const char* entry, const char* file, char* out, int size) {
  char path[1400];
  const int length = snprintf(path, sizeof(path), "%s/%s/%s", dir, entry, file);
  if (length < 0 || length >= static_cast<int>(sizeof(path))) return false;
  FILE* f = fopen(path, "re");
  if (!f) return false;
  const bool ok = fgets(out, size, f) != nullptr;
  fclose(f);
  // fgets keeps the line ending, which would make the callers' strcmp tests fail.
  if (ok) out[strcspn(out, "\r\n")] = 0;
  return ok;
}

// The outputs start as 100 percent on mains, and stay so when the folder cannot be opened or no
// usable battery turns up. A battery at 57 with no mains online gives 57 and 0.
void host_battery_status_at(const char* power_supply_dir, i32* percent, i32* on_ac) {
  *percent = 100;
  *on_ac = 1;
  DIR* dir = opendir(power_supply_dir);
  if (!dir) return;
  i32 battery = -1;
  i32 mains_online = 0;
  char value[64];
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (!read_supply_value(power_supply_dir, entry->d_name, "type", value, sizeof(value))) continue;
    if (strcmp(value, "Mains") == 0) {
      if (read_supply_value(power_supply_dir, entry->d_name, "online", value, sizeof(value)) && atoi(value) == 1)
        mains_online = 1;
      continue;
    }
    // The type is tested before the reads below because they overwrite value. The first battery
    // with a usable capacity wins.
    if (strcmp(value, "Battery") != 0 || battery >= 0) continue;
    // Pads and mice report their batteries here too, with the scope "Device".
    if (read_supply_value(power_supply_dir, entry->d_name, "scope", value, sizeof(value)) &&
        strcmp(value, "Device") == 0)
      continue;
    // A supply without a readable "present" file is taken as present.
    if (read_supply_value(power_supply_dir, entry->d_name, "present", value, sizeof(value)) && atoi(value) == 0)
      continue;
    if (!read_supply_value(power_supply_dir, entry->d_name, "capacity", value, sizeof(value))) continue;
    const int capacity = atoi(value);
    // An out-of-range capacity leaves battery at -1, so a later supply can still fill it.
    if (capacity >= 0 && capacity <= 100) battery = capacity;
  }
  closedir(dir);
  if (battery < 0) return;
  *percent = battery;
  *on_ac = mains_online;
}

void host_battery_status(i32* percent, i32* on_ac) {
  host_battery_status_at("/sys/class/power_supply", percent, on_ac);
}
