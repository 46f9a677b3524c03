// Save data folders by type, and the SD card folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/log.h"
#include "host/paths.h"
#include "services/fs/fs_host.h"

namespace {

bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Save folders used to be one: the first open of a per-type folder takes
// over what the game saved before.
void copy_system_folder(const std::string& save, const std::string& destination) {
  const std::string system = save + "system";
  if (is_folder(destination) || !is_folder(system)) return;
  log_printf(1, "fs: copying %s to %s (save folders are now separated by type)\n", system.c_str(), destination.c_str());
  const std::string partial = destination + ":copying";
  fs_delete_tree(partial);  // what a crash left of an earlier try
  if (fs_copy_tree(system, partial) != 0) {
    log_printf(0, "fs: copying %s to %s failed; starting empty\n", system.c_str(), destination.c_str());
    fs_delete_tree(partial);
    return;
  }
  if (renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    log_printf(0, "fs: cannot move the copy into %s: %s\n", destination.c_str(), strerror(errno));
    fs_delete_tree(partial);
  }
}

}  // namespace

const char* fs_save_type_word(u8 type) {
  switch (type) {
    case 0: return "system";
    case 1: return "user";
    case 2: return "bcat";
    case 3: return "device";
    case 5: return "cache";
    case 6: return "bcat";
    default: return "temp";
  }
}

FsHostFs* fs_open_save_data(u8 type) {
  const std::string save = std::string(data_dir) + "save/";
  const std::string folder = save + fs_save_type_word(type);
  if (type == 1 || type == 3) copy_system_folder(save, folder);
  return fs_host_fs_open(folder, true);
}

FsHostFs* fs_open_sd_card() { return fs_host_fs_open(std::string(data_dir) + "sdmc", false); }
