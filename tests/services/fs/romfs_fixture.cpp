/*
 * Builds RomFS images from lists of files and reads such images back, giving tests a second
 * opinion on the runtime's own. write_image first sorts the paths into folder and file lists, then
 * fixes the table offset of each entry, and only then writes, because entries link to one another
 * by offset. Reader loads the 80-byte header once through its ReadFn and finds the tables from it,
 * fetching the rest on demand. Lookups go through the hash buckets while walks follow child and
 * sibling links, so damage to one kind of link shows even when the other is intact.
 */
#include "services/fs/romfs_fixture.h"

#include <cstring>

namespace romfs_test {

namespace {

// Ends a chain and marks an empty bucket or list. 0 can't serve, being the offset of the root
// folder and of the first file.
constexpr u32 none = 0xFFFFFFFF;

// Grows the image with zeros when needed, so parts can be written in any order and skipped padding
// reads as zero. Numbers are copied in the host's byte order, which matches the format on a
// little-endian host.
void put(Bytes& b, u64 at, const void* v, size_t n) {
  if (b.size() < at + n) b.resize(at + n, '\0');
  std::memcpy(&b[at], v, n);
}
void put32(Bytes& b, u64 at, u32 v) { put(b, at, &v, 4); }
void put64(Bytes& b, u64 at, u64 v) { put(b, at, &v, 8); }
u64 pad4(u64 n) { return (n + 3) / 4 * 4; }

// parent, children and files are indexes into the writer's lists; offset is the entry's byte
// position in its table, the form the image stores.
struct Dir {
  std::string name;
  u32 parent;
  std::vector<u32> children{}, files{};
  u32 offset = 0;
};
struct File {
  std::string name;
  u32 parent;
  Bytes bytes;
  u32 offset = 0;
  // Relative to the start of the data region, not to the image.
  u64 data = 0;
};

// The entry offset of the sibling after `self` in its parent's list, or none.
template <typename T>
u32 next_sibling(const std::vector<T>& all, const std::vector<u32>& siblings, const T& self) {
  for (size_t i = 0; i + 1 < siblings.size(); i++)
    if (&all[siblings[i]] == &self) return all[siblings[i + 1]].offset;
  return none;
}

}  // namespace

u32 hash(u32 parent, const std::string& name) {
  u32 h = parent ^ 123456789u;
  // Rotates right by 5, then mixes in the byte. For parent 0 and "a", 0x075BCD15 becomes
  // 0xA83ADE68, and XOR 0x61 gives 0xA83ADE09. The unsigned type keeps bytes above 0x7F from being
  // sign-extended.
  for (unsigned char c : name) h = ((h >> 5) | (h << 27)) ^ c;
  return h;
}

Bytes write_image(const Files& input) {
  // The root has an empty name and is its own parent, at index 0 and offset 0.
  std::vector<Dir> dirs = {{"", 0}};
  std::map<std::string, u32> dir_index = {{"", 0}};
  std::vector<File> files;
  for (const auto& [path, bytes] : input) {
    u32 parent = 0;
    std::string prefix;
    // Skips the leading slash, which the paths must have.
    size_t start = 1;
    // Each part before the last slash is a folder: "/a/b/c.bin" adds "/a" and "/a/b" and leaves
    // "c.bin" as the file. Looking up the full prefix keeps folders of one name under different
    // parents apart.
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      const std::string name = path.substr(start, slash - start);
      prefix += "/" + name;
      auto it = dir_index.find(prefix);
      if (it == dir_index.end()) {
        dirs.push_back({name, parent});
        dirs[parent].children.push_back(static_cast<u32>(dirs.size() - 1));
        it = dir_index.emplace(prefix, static_cast<u32>(dirs.size() - 1)).first;
      }
      parent = it->second;
    }
    files.push_back({path.substr(start), parent, bytes});
    dirs[parent].files.push_back(static_cast<u32>(files.size() - 1));
  }
  u32 dir_size = 0, file_size = 0;
  for (Dir& d : dirs) {
    d.offset = dir_size;
    // 24 fixed bytes and the padded name: the root takes 24, a following "dir" 28, so the next
    // folder is at 52.
    dir_size += static_cast<u32>(24 + pad4(d.name.size()));
  }
  for (File& f : files) {
    f.offset = file_size;
    file_size += static_cast<u32>(32 + pad4(f.name.size()));
  }
  // The extra bucket also keeps the count above zero when there are no files.
  const u32 dir_buckets = static_cast<u32>(dirs.size() + 1), file_buckets = static_cast<u32>(files.size() + 1);
  // The parts follow one another after the header. For a lone "/dir/file.bin" there are 3 folder
  // and 2 file buckets: dir_hash 80, dir_table 92, file_hash 144, file_table 152, and the data at
  // 192.
  const u64 dir_hash = 80, dir_table = dir_hash + 4 * dir_buckets, file_hash = dir_table + dir_size;
  const u64 file_table = file_hash + 4 * file_buckets, data = (file_table + file_size + 15) / 16 * 16;

  Bytes image;
  const u64 header[10] = {80, dir_hash, 4ull * dir_buckets, dir_table, dir_size, file_hash, 4ull * file_buckets,
                          file_table, file_size, data};
  for (int i = 0; i < 10; i++) put64(image, 8 * i, header[i]);
  std::vector<u32> dir_heads(dir_buckets, none), file_heads(file_buckets, none);
  for (const Dir& d : dirs) {
    const u64 at = dir_table + d.offset;
    const u32 parent = dirs[d.parent].offset;
    // The hash takes the parent's table offset, not its index, as a reader only knows offsets.
    const u32 b = hash(parent, d.name) % dir_buckets;
    const u32 next = next_sibling(dirs, dirs[d.parent].children, d);
    // The old bucket head becomes this entry's next link, and the entry becomes the head below, so
    // a chain runs from the last entry added to the first.
    const u32 fields[6] = {parent, next, d.children.empty() ? none : dirs[d.children[0]].offset,
                           d.files.empty() ? none : files[d.files[0]].offset, dir_heads[b],
                           static_cast<u32>(d.name.size())};
    for (int i = 0; i < 6; i++) put32(image, at + 4 * i, fields[i]);
    put(image, at + 24, d.name.data(), d.name.size());
    dir_heads[b] = d.offset;
  }
  u64 position = 0;
  for (size_t i = 0; i < files.size(); i++) {
    File& f = files[i];
    f.data = position;
    // 17 bytes at 0 move the next file to 32; an empty file leaves the position alone and shares
    // its offset with the next.
    position = (position + f.bytes.size() + 15) / 16 * 16;
  }
  for (File& f : files) {
    const u64 at = file_table + f.offset;
    const u32 parent = dirs[f.parent].offset;
    const u32 b = hash(parent, f.name) % file_buckets;
    const u32 next = next_sibling(files, dirs[f.parent].files, f);
    put32(image, at, parent);
    put32(image, at + 4, next);
    put64(image, at + 8, f.data);
    put64(image, at + 16, f.bytes.size());
    put32(image, at + 24, file_heads[b]);
    put32(image, at + 28, static_cast<u32>(f.name.size()));
    put(image, at + 32, f.name.data(), f.name.size());
    file_heads[b] = f.offset;
    put(image, data + f.data, f.bytes.data(), f.bytes.size());
  }
  // Written last, since the heads are final only once the entries are linked.
  for (u32 i = 0; i < dir_buckets; i++) put32(image, dir_hash + 4 * i, dir_heads[i]);
  for (u32 i = 0; i < file_buckets; i++) put32(image, file_hash + 4 * i, file_heads[i]);
  image.resize(data + position, '\0');
  return image;
}

// The function keeps a reference, so the image must outlive it. Bytes past the end read as 0.
ReadFn read_from(const Bytes& image) {
  return [&image](u64 offset, u8* out, u64 size) {
    for (u64 i = 0; i < size; i++) out[i] = offset + i < image.size() ? static_cast<u8>(image[offset + i]) : 0;
  };
}

Reader::Reader(ReadFn read) : read_(std::move(read)) { read_(0, reinterpret_cast<u8*>(header_.field), 80); }

u32 Reader::u32_at(u64 offset) const {
  u32 v;
  read_(offset, reinterpret_cast<u8*>(&v), 4);
  return v;
}
u64 Reader::u64_at(u64 offset) const {
  u64 v;
  read_(offset, reinterpret_cast<u8*>(&v), 8);
  return v;
}
std::string Reader::name_at(u64 offset, u32 length) const {
  std::string s(length, '\0');
  read_(offset, reinterpret_cast<u8*>(s.data()), length);
  return s;
}

// Follows the bucket chain of (parent, name) in the folder or the file tables.
bool Reader::lookup(bool files, u32 parent, const std::string& name, u32* out) const {
  const u64 hash_at = files ? header_.file_hash() : header_.dir_hash();
  const u64 table = files ? header_.file_table() : header_.dir_table();
  const u32 buckets = static_cast<u32>((files ? header_.file_hash_size() : header_.dir_hash_size()) / 4);
  const u32 fixed = files ? 32 : 24;  // the entry before its name
  // The last two words before the name are the next entry in the bucket and the name length, at 16
  // and 20 for folders, 24 and 28 for files, so one loop serves both. The parent is compared too,
  // as equal names in different folders can share a bucket.
  for (u32 e = u32_at(hash_at + 4 * (hash(parent, name) % buckets)); e != none;) {
    const u64 at = table + e;
    if (u32_at(at) == parent && name_at(at + fixed, u32_at(at + fixed - 4)) == name) {
      *out = e;
      return true;
    }
    e = u32_at(at + fixed - 8);
  }
  return false;
}

bool Reader::locate(const std::string& path, u64* offset, u64* size) const {
  // Offset 0 is the root; each folder found replaces it as the parent of the next part. The
  // outputs are set only when the whole path is found.
  u32 dir = 0;
  size_t start = 1;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
    if (!lookup(false, dir, path.substr(start, slash - start), &dir)) return false;
  u32 file;
  if (!lookup(true, dir, path.substr(start), &file)) return false;
  const u64 at = header_.file_table() + file;
  *offset = header_.data() + u64_at(at + 8);
  *size = u64_at(at + 16);
  return true;
}

bool Reader::find(const std::string& path, Bytes* out) const {
  u64 offset, size;
  if (!locate(path, &offset, &size)) return false;
  out->assign(size, '\0');
  read_(offset, reinterpret_cast<u8*>(out->data()), size);
  return true;
}

void Reader::walk_dir(u32 dir, const std::string& path, std::map<std::string, Bytes>* out) const {
  const u64 at = header_.dir_table() + dir;
  // Offset 12 of a folder entry links its first file and offset 8 its first sub-folder; offset 4
  // of either kind links the next sibling.
  for (u32 f = u32_at(at + 12); f != none;) {
    const u64 fat = header_.file_table() + f;
    Bytes bytes(u64_at(fat + 16), '\0');
    read_(header_.data() + u64_at(fat + 8), reinterpret_cast<u8*>(bytes.data()), bytes.size());
    (*out)[path + "/" + name_at(fat + 32, u32_at(fat + 28))] = bytes;
    f = u32_at(fat + 4);
  }
  for (u32 c = u32_at(at + 8); c != none;) {
    const u64 cat = header_.dir_table() + c;
    walk_dir(c, path + "/" + name_at(cat + 24, u32_at(cat + 20)), out);
    c = u32_at(cat + 4);
  }
}

std::map<std::string, Bytes> Reader::walk() const {
  std::map<std::string, Bytes> out;
  walk_dir(0, "", &out);
  return out;
}

std::vector<std::string> Reader::folder_order() const {
  std::vector<std::string> paths;
  std::map<u32, std::string> path_of = {{0, ""}};
  // field[4] is the size of the folder table. Entries are taken one after another without links,
  // so a parent has to come before its children for its path to be known.
  for (u64 e = 0; e < header_.field[4];) {
    const u64 at = header_.dir_table() + e;
    const u32 length = u32_at(at + 20);
    const std::string path = e == 0 ? "/" : path_of[u32_at(at)] + "/" + name_at(at + 24, length);
    // The root is listed as "/" but stored as "", or its children would start with two slashes.
    path_of[static_cast<u32>(e)] = e == 0 ? "" : path;
    paths.push_back(path);
    e += 24 + pad4(length);
  }
  return paths;
}

std::vector<std::string> Reader::file_order() const {
  std::map<u32, std::string> dir_path = {{0, ""}};
  // File entries name their folder only by offset, so the folder paths are collected first. The
  // root is skipped because it is its own parent.
  for (u64 e = 0; e < header_.field[4];) {
    const u64 at = header_.dir_table() + e;
    const u32 length = u32_at(at + 20);
    if (e) dir_path[static_cast<u32>(e)] = dir_path[u32_at(at)] + "/" + name_at(at + 24, length);
    e += 24 + pad4(length);
  }
  std::vector<std::string> paths;
  for (u64 e = 0; e < header_.file_table_size();) {
    const u64 at = header_.file_table() + e;
    const u32 length = u32_at(at + 28);
    paths.push_back(dir_path[u32_at(at)] + "/" + name_at(at + 32, length));
    e += 32 + pad4(length);
  }
  return paths;
}

}  // namespace romfs_test
