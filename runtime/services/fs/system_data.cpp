// System data: two archives the game asks for, synthesised as flat RomFS
// images, and one shared empty image for every other id.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "services/fs/romfs.h"
#include "services/fs/romfs_build.h"

namespace {


// "^verybadword$" and a line feed in UTF-16 big-endian after its byte-order mark.
constexpr u8 word_list[30] = {0xFE, 0xFF, 0, '^', 0, 'v', 0, 'e', 0, 'r', 0, 'y', 0, 'b', 0,
                              'a',  0,    'd', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0, '$', 0, '\n'};
// Like word_list, these bytes outlive every build: the file list only points at them, and
// fs_romfs_build_flat copies them into the image.
constexpr u8 version_0806[4] = {0x00, 0x00, 0x00, 0x20};

// A gzip member named "acraw" whose deflate data expand to 256 zero bytes.
constexpr u8 empty_table[30] = {0x1F, 0x8B, 0x08, 0x08, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF,
                                0x61, 0x63, 0x72, 0x61, 0x77, 0x00, 0x63, 0x60, 0x18, 0xD9,
                                0x00, 0x00, 0x58, 0x85, 0x96, 0x0D, 0x00, 0x01, 0x00, 0x00};
constexpr u8 version_0823[4] = {0x00, 0x00, 0x00, 0x1A};

// Builds 18 files: "0.txt" to "15.txt" and "common.txt", all holding word_list, then version.dat.
std::vector<u8> build_0806() {
  std::vector<std::string> names;
  for (int i = 0; i < 16; i++) names.push_back(std::to_string(i) + ".txt");
  names.push_back("common.txt");
  std::vector<SystemDataFile> files;
  // The c_str() pointers are borrowed from `names`, so this loop may start only once `names` is
  // complete: a later push_back could reallocate the strings and leave the pointers dangling.
  for (const std::string& n : names) files.push_back({n.c_str(), word_list, sizeof word_list});
  files.push_back({"version.dat", version_0806, sizeof version_0806});
  return fs_romfs_build_flat(files.data(), static_cast<u32>(files.size()));
}

std::vector<u8> build_0823() {
  std::vector<std::string> names;
  const char* kinds[3] = {"b1", "b2", "not_b"};
  // 16 numbers times 3 kinds gives 48 names; the common and the unnumbered sets add 3 each, so
  // with version.dat the image has 55 files.
  for (int n = 0; n < 16; n++)
    for (const char* kind : kinds) names.push_back("ac_" + std::to_string(n) + "_" + kind + "_nx");
  for (const char* kind : kinds) names.push_back(std::string("ac_common_") + kind + "_nx");
  for (const char* kind : kinds) names.push_back(std::string("ac_") + kind + "_nx");
  std::vector<SystemDataFile> files;
  for (const std::string& n : names) files.push_back({n.c_str(), empty_table, sizeof empty_table});
  files.push_back({"version.dat", version_0823, sizeof version_0823});
  return fs_romfs_build_flat(files.data(), static_cast<u32>(files.size()));
}

}  // namespace

// Works in two passes: the first sums the table and data sizes so the image is allocated once, the
// second writes the entries. Both must pad names to 4 and data to 16 alike, or the writes leave
// the space reserved for them.
std::vector<u8> fs_romfs_build_flat(const SystemDataFile* files, u32 count) {
  const u32 buckets = std::max(count, 1u);
  // 80 bytes of header, 4 for the single directory bucket and 24 for the root entry, which has no
  // name.
  const u64 file_hash = 108;
  const u64 file_table = file_hash + 4ull * buckets;
  u64 table_size = 0, data_size = 0;
  for (u32 i = 0; i < count; i++) {
    table_size += romfs_file_entry_size + fs_align(std::strlen(files[i].name), 4);
    data_size += fs_align(files[i].size, 16);
  }
  // For a single file "version.dat" of 4 bytes: the file table starts at 112 and takes 32 + 12
  // bytes, so the data begin at 156 rounded up to 160 and the image is 176 bytes long.
  const u64 data_offset = fs_align(file_table + table_size, 16);
  std::vector<u8> image(data_offset + data_size, 0);
  const u64 header[10] = {romfs_header_size, 80, 4, 84, romfs_dir_entry_size, file_hash, 4ull * buckets,
                          file_table, table_size, data_offset};
  for (int i = 0; i < 10; i++) fs_put64(image, 8ull * i, header[i]);
  fs_put32(image, 80, 0);  // the root's bucket
  // The root is its own parent at offset 0, and its first file is the entry at offset 0 unless the
  // list is empty.
  const u32 root[6] = {0, romfs_none, romfs_none, count ? 0 : romfs_none, romfs_none, 0};
  for (int i = 0; i < 6; i++) fs_put32(image, 84 + 4ull * i, root[i]);
  // Sets every bucket head to romfs_none. This has to come before the linking below, since a head
  // left at 0 would point at the first file entry.
  std::memset(image.data() + file_hash, 0xFF, 4ull * buckets);

  u64 entry = 0, position = 0;
  for (u32 i = 0; i < count; i++) {
    const SystemDataFile& f = files[i];
    const u64 name_length = std::strlen(f.name);
    const u64 next = entry + romfs_file_entry_size + fs_align(name_length, 4);
    const u64 at = file_table + entry;
    fs_put32(image, at + 0, 0);
    // Siblings are chained in list order by table offset; the last one ends the chain.
    fs_put32(image, at + 4, i + 1 < count ? static_cast<u32>(next) : romfs_none);
    fs_put64(image, at + 8, position);
    fs_put64(image, at + 16, f.size);
    fs_romfs_link_bucket(image, file_hash, buckets, 0, f.name, at + 24, static_cast<u32>(entry));
    fs_put32(image, at + 28, static_cast<u32>(name_length));
    std::memcpy(image.data() + at + romfs_file_entry_size, f.name, name_length);
    // An empty file may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (f.size) std::memcpy(image.data() + data_offset + position, f.data, f.size);
    position += fs_align(f.size, 16);
    entry = next;
  }
  return image;
}

std::vector<u8> fs_system_data_image(u64 data_id) {
  if (data_id == fs_system_data_0806) return build_0806();
  if (data_id == fs_system_data_0823) return build_0823();
  return {};
}

const u8* fs_empty_system_image() {
  // Built once, on the first call.
  static const std::vector<u8> image = [] {
    std::vector<u8> b(fs_empty_system_image_size, 0);
    // The same layout fs_romfs_build_flat gives for no files, with an empty file table at 112,
    // except that the data offset is the image's end at 512 instead of 112.
    const u64 header[10] = {romfs_header_size, 80, 4, 84, romfs_dir_entry_size, 108, 4, 112, 0,
                            fs_empty_system_image_size};
    for (int i = 0; i < 10; i++) fs_put64(b, 8ull * i, header[i]);
    fs_put32(b, 80, 0);
    const u32 root[6] = {0, romfs_none, romfs_none, romfs_none, romfs_none, 0};
    for (int i = 0; i < 6; i++) fs_put32(b, 84 + 4ull * i, root[i]);
    fs_put32(b, 108, romfs_none);
    return b;
  }();
  return image.data();
}

void fs_image_read(const u8* image, u64 image_size, u64 offset, u8* destination, u64 size) {
  // Comparing before subtracting avoids computing offset + size, which could overflow. With a
  // 512-byte image, offset 500 and size 20, 12 bytes are copied and 8 zeroed.
  const u64 inside = offset < image_size ? std::min(size, image_size - offset) : 0;
  if (inside) std::memcpy(destination, image + offset, inside);
  std::memset(destination + inside, 0, size - inside);
}
