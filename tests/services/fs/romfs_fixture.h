#pragma once
// A RomFS writer and reader of the tests' own, written from the image format
// alone: the writer makes "romfs.bin" images from (path, bytes) lists, and the
// reader finds files as a game does (components through the directory
// buckets, then the file buckets) and walks the tree through its child and
// sibling links.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/types.h"

namespace romfs_test {

using Bytes = std::string;  // byte strings compare and print well
using Files = std::vector<std::pair<std::string, Bytes>>;  // "/dir/name" -> bytes

u32 hash(u32 parent, const std::string& name);

// Folders in order of first appearance, files in the given order, children
// appended at the end of their sibling chains, one bucket per entry plus one.
Bytes write_image(const Files& files);

// Reads [offset, offset + size) of the image under test.
using ReadFn = std::function<void(u64 offset, u8* out, u64 size)>;
ReadFn read_from(const Bytes& image);

struct Header {
  u64 field[10];
  u64 dir_hash() const { return field[1]; }
  u64 dir_hash_size() const { return field[2]; }
  u64 dir_table() const { return field[3]; }
  u64 file_hash() const { return field[5]; }
  u64 file_hash_size() const { return field[6]; }
  u64 file_table() const { return field[7]; }
  u64 file_table_size() const { return field[8]; }
  u64 data() const { return field[9]; }
};

class Reader {
 public:
  explicit Reader(ReadFn read);
  const Header& header() const { return header_; }
  // The file's bytes by its path ("/a/b.bin"); false when no bucket chain
  // leads to it.
  bool find(const std::string& path, Bytes* out) const;
  // The entry's absolute data offset and size.
  bool locate(const std::string& path, u64* offset, u64* size) const;
  // Every file reached through the links, path -> bytes.
  std::map<std::string, Bytes> walk() const;
  // Folder paths in table order, and file paths in table order.
  std::vector<std::string> folder_order() const;
  std::vector<std::string> file_order() const;

 private:
  u32 u32_at(u64 offset) const;
  u64 u64_at(u64 offset) const;
  std::string name_at(u64 offset, u32 length) const;
  bool lookup(bool files, u32 parent, const std::string& name, u32* out) const;
  void walk_dir(u32 dir, const std::string& path, std::map<std::string, Bytes>* out) const;
  ReadFn read_;
  Header header_;
};

}  // namespace romfs_test
