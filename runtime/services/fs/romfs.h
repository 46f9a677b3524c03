#pragma once
// The level-3 RomFS image (little-endian): an 80-byte header of ten u64
// (header size, then offset and size of the directory hash table, directory
// entries, file hash table and file entries, then the file data offset),
// u32 bucket heads, and entries linked by their byte offsets within their
// table (0xFFFFFFFF: none).
//   directory entry: u32 parent, next sibling, first child, first file,
//                    next in bucket, name length; the name padded to 4
//   file entry:      u32 parent, next sibling; u64 data offset (from the
//                    file data offset), u64 size; u32 next in bucket,
//                    name length; the name padded to 4
// The game parses the image itself; the runtime builds it and serves bytes.
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/types.h"

inline constexpr u32 romfs_none = 0xFFFFFFFF;
inline constexpr u64 romfs_header_size = 80;
inline constexpr u32 romfs_dir_entry_size = 24;   // before the name
inline constexpr u32 romfs_file_entry_size = 32;  // before the name
inline constexpr i32 romfs_open_file_cache_size = 48;

// The bucket of (parent directory offset, name): the parent XOR 123456789,
// then per name byte (unsigned) a rotation right by 5 and an XOR.
u32 fs_romfs_hash(u32 parent, std::string_view name);
// Buckets for n entries of the folder builder.
u32 fs_romfs_hash_table_size(u32 n);

// Serialises the image file's reads, the open-file cache and the folder
// source's host reads.
extern HostLock romfs_lock;

// Copies [offset, offset + size) of the image into `destination`. Bytes the
// image does not hold (padding, past its end, a vanished or short host file)
// read as zeros. 0, or -1 when the image file gave fewer bytes than asked
// (the rest is zero-filled and the first such read is logged).
i32 fs_romfs_read(u64 offset, void* destination, u64 size);
// The image's total size: 0 without a RomFS.
u64 fs_romfs_total_size();

// Forgets the source (closing what it opened) so a test can choose again.
void fs_romfs_reset_for_test();

// One file of a flat image (every file in the root).
struct SystemDataFile {
  const char* name;
  const u8* data;
  u32 size;
};
// The flat image of these files: one directory bucket, max(count, 1) file
// buckets, file data from the end of the file entries rounded to 16, each
// file's data rounded to 16.
std::vector<u8> fs_romfs_build_flat(const SystemDataFile* files, u32 count);

inline constexpr u64 fs_system_data_0806 = 0x0100000000000806;
inline constexpr u64 fs_system_data_0823 = 0x0100000000000823;
// The image synthesised for a system data id, built anew; empty for an id
// the runtime does not synthesise.
std::vector<u8> fs_system_data_image(u64 data_id);
// The shared 512-byte image of a RomFS with nothing in it; built by the
// first call.
const u8* fs_empty_system_image();
inline constexpr u64 fs_empty_system_image_size = 512;

// Copies [offset, offset + size) of an in-memory image; bytes at or past its
// end are written as zeros.
void fs_image_read(const u8* image, u64 image_size, u64 offset, u8* destination, u64 size);
