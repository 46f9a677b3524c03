#pragma once
// Host folders handed to the game as file systems (save data, the SD card).
// The game's paths are outside input: every operation is resolved beneath an
// open descriptor of the file system's root, so no path and no link reaches
// outside it. Save file systems publish written files atomically: writes go
// into a private copy beside the file, which Commit or the file's release
// renames over it.
//
// Functions that face the game return Horizon results.
#include <dirent.h>

#include <string>
#include <string_view>

#include "host/host.h"
#include "host/types.h"

inline constexpr u32 fs_result_path_not_found = 0x202;
inline constexpr u32 fs_result_path_already_exists = 0x402;
inline constexpr u32 fs_result_target_not_found = 0x7D202;
inline constexpr u32 fs_result_out_of_range = 0x2EE202;
inline constexpr u32 fs_result_unsupported = 0x313802;
// A host write that failed: the answer the console gives when the card has
// no room, which games handle.
inline constexpr u32 fs_result_write_failed = 0x3C02;

// A guest path has at most this many characters before its terminator.
inline constexpr u64 fs_max_path = 768;

// The path in a guest buffer: its bytes up to a zero, which must come within
// the buffer and within fs_max_path characters; false without one.
bool fs_path_from_buffer(const u8* bytes, u64 size, std::string* out);
// True when a component (between "/" or "\" separators) is ".." or holds ":".
bool fs_path_is_unsafe(std::string_view path);
// The path below the root: separators become "/", empty and "." components
// go, so "" is the root itself.
std::string fs_relative_path(std::string_view guest_path);

// Logs "fs: <operation> <path> -> not found" for the first 40 calls in all.
void fs_log_not_found(const char* operation, const char* path);
void fs_log_not_found_reset_for_test();

struct FsHostFs;
struct FsHostFile;
struct FsHostDir;

// A file system rooted at `root` (trailing separators dropped), which is made
// with its missing parents. A save file system removes the private copies a
// crash left, on its first open in the process. Null when the root cannot be
// opened as a folder.
FsHostFs* fs_host_fs_open(const std::string& root, bool save);
void fs_host_fs_retain(FsHostFs* fs);
void fs_host_fs_release(FsHostFs* fs);
const std::string& fs_host_fs_root(const FsHostFs* fs);

u32 fs_host_create_file(FsHostFs* fs, const char* path, u64 size);
u32 fs_host_delete_file(FsHostFs* fs, const char* path);
u32 fs_host_create_directory(FsHostFs* fs, const char* path);
// Removes the folder and all it holds (a link is removed itself, never
// followed); the root keeps its folder.
u32 fs_host_delete_directory(FsHostFs* fs, const char* path);
// Removes what the folder holds and keeps it.
u32 fs_host_clean_directory(FsHostFs* fs, const char* path);
// Never replaces: 0x402 when `to` exists.
u32 fs_host_rename(FsHostFs* fs, const char* from, const char* to);
// 0 folder, 1 file.
u32 fs_host_entry_type(FsHostFs* fs, const char* path, u32* type);
// Publishes every written file of the file system.
u32 fs_host_commit(FsHostFs* fs);

// Mode bit 1: for writing. The file system stays alive while the file does.
u32 fs_host_open_file(FsHostFs* fs, const char* path, u32 mode, FsHostFile** out);
// Publishes what it wrote (save file systems) and closes it.
void fs_file_close(FsHostFile* file);
// Reads up to `size` bytes at `offset`; `*done` is the count read (0 after a
// failed read, which still succeeds).
u32 fs_file_read(FsHostFile* file, u64 offset, u8* destination, u64 size, u64* done);
u32 fs_file_write(FsHostFile* file, u64 offset, const u8* source, u64 size);
u32 fs_file_flush(FsHostFile* file);
u32 fs_file_set_size(FsHostFile* file, u64 size);
u32 fs_file_get_size(FsHostFile* file, u64* size);

// The record IDirectory Read writes, as the game reads it.
struct FsDirectoryEntry {
  char name[769];  // zero-terminated
  u8 reserved0[3];
  u8 type;  // 0 folder, 1 file
  u8 reserved1[3];
  u64 size;  // 0 for a folder
};
static_assert(sizeof(FsDirectoryEntry) == 784);

// Filter bit 0: folders, bit 1: files (0 means both). The listing starts at once.
u32 fs_host_open_directory(FsHostFs* fs, const char* path, u32 filter, FsHostDir** out);
void fs_dir_close(FsHostDir* dir);
// Up to `capacity` next entries of the listing; the count written. After the
// end every call gives 0.
u32 fs_dir_read(FsHostDir* dir, FsDirectoryEntry* entries, u32 capacity);
// The entries that pass the filter, counted afresh; the listing is left alone.
u64 fs_dir_count(FsHostDir* dir);

// Host folders outside any file system (the save folders' one-time copy).
// Creates every folder along the path; failures are ignored.
void fs_mkdirs(const std::string& path);
// Copies the folder's files and sub-folders into `destination` (made when
// missing); links are skipped, never followed. 0, or -1 when a part failed.
i32 fs_copy_tree(const std::string& source, const std::string& destination);
// Removes the folder and all it holds, never through a link.
void fs_delete_tree(const std::string& path);

// ---- Save data and the SD card, under the data folder ----

// The folder word of a save data type (the byte in the save data attribute).
const char* fs_save_type_word(u8 type);
// "<data_dir>save/<word>". The first open of "user" or "device" while only
// "system" exists copies "system" into it (kept); the copy is made beside it
// and renamed into place, so a crash cannot leave half of it.
FsHostFs* fs_open_save_data(u8 type);
// "<data_dir>sdmc".
FsHostFs* fs_open_sd_card();
