// The RomFS source: "romfs.bin" served as it is, or an image built in memory
// over a "romfs" folder whose file data is read from the host files on demand.
#include "services/fs/romfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "host/log.h"
#include "host/paths.h"
#include "services/fs/fs.h"
#include "services/fs/romfs_build.h"

// Held while reads touch the descriptor cache, the image file or the "logged" flags. The total
// size and the metadata are read without it, so fs_romfs_init must have finished before the first
// reader starts.
HostLock romfs_lock = {PTHREAD_MUTEX_INITIALIZER};

namespace {

// A stretch of the image backed by one host file. Empty files get no record here, so no two
// records share an offset.
struct RomfsHostFile {
  std::string host_path;
  u64 offset;  // absolute image offset of its data
  u64 size;
  bool logged;  // its first read has been logged
};

struct RomfsCacheEntry {
  // Points into RomfsSource::files, so that vector must not grow or be sorted while the cache
  // holds entries.
  const RomfsHostFile* file = nullptr;
  int fd = -1;  // also when it failed to open
  u64 stamp = 0;  // 0: unused
};

// Written at start-up only; the image file's reads and the cache change under romfs_lock.
struct RomfsSource {
  // Zero or above selects the image file for all reads; the metadata and file list then stay
  // empty.
  int image_fd = -1;
  bool image_short_logged = false;
  u64 total_size = 0;
  std::vector<u8> metadata;
  std::vector<RomfsHostFile> files;  // sorted by offset
  // The cut keeps the leading "/": with the folder "data/romfs" (10 characters),
  // "data/romfs/a/b.bin" becomes "/a/b.bin".
  size_t folder_prefix = 0;  // host path minus this is the RomFS path
  RomfsCacheEntry cache[romfs_open_file_cache_size];
  u64 use_counter = 0;
};

RomfsSource romfs;
// Atomic because reads load it while another thread may be setting it.
std::atomic<FsMusicHook> music_hook{nullptr};


// Takes no lock itself; the caller must hold romfs_lock.
void cache_clear() {
  for (RomfsCacheEntry& e : romfs.cache) {
    if (e.fd >= 0) close(e.fd);
    e = RomfsCacheEntry{};
  }
  romfs.use_counter = 0;
}

// ---- Building from a folder ----

struct ScanDir {
  std::string name;
  u32 parent;
  // Links are indices while scanning, because table offsets are known only once every name has
  // been collected. build_from_folder turns them into offsets through offset_of.
  u32 sibling = romfs_none, child = romfs_none, file = romfs_none;  // indices
  u64 offset = 0;
};
struct ScanFile {
  std::string name;
  u32 parent;
  u32 sibling = romfs_none;  // index
  u64 size;
  std::string host_path;
  u64 offset = 0;
};

// Both vectors grow during the recursion, so entries are reached by index; a reference kept across
// scan_folder could dangle.
struct Scan {
  std::vector<ScanDir> dirs;
  std::vector<ScanFile> files;
};

struct FolderEntry {
  std::string name;
  u64 size;
};

// One folder: its sub-folders first, each scanned at once, then its files, so
// folders are numbered in pre-order and a folder's files follow those of its
// sub-folders. A link to a folder is not followed: a loop would never end.
void scan_folder(Scan& scan, const std::string& path, u32 dir_index) {
  // The caller has already added this folder's entry, so one that cannot be listed stays in the
  // image as an empty folder.
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    log_printf(0, "RomFS: cannot list %s: %s\n", path.c_str(), strerror(errno));
    return;
  }
  std::vector<FolderEntry> folders, files;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // PATH_MAX counts the terminator, hence ">=": a path of exactly PATH_MAX characters would not
    // fit.
    if (path.size() + 1 + name.size() >= PATH_MAX) {
      log_printf(0, "RomFS: %s/%s is too long a path, left out\n", path.c_str(), name.c_str());
      continue;
    }
    struct stat st;
    // Looks at the entry itself, not at a link's target, so that links can be told apart. An entry
    // that has vanished since it was listed is skipped.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    struct stat target;
    if (S_ISLNK(st.st_mode) && fstatat(dirfd(dir), entry->d_name, &target, 0) == 0) {
      if (S_ISDIR(target.st_mode)) {
        log_printf(1, "RomFS: %s/%s links to a folder, left out\n", path.c_str(), name.c_str());
        continue;
      }
      st = target;  // a file link is followed
    }
    if (S_ISDIR(st.st_mode))
      folders.push_back({name, 0});
    else
      files.push_back({name, S_ISREG(st.st_mode) ? static_cast<u64>(st.st_size) : 0});
  }
  // Closed before the recursion, so a deep tree holds no more than one folder descriptor at a
  // time.
  closedir(dir);
  // std::string compares bytes as unsigned: names of 0x80 and above sort last.
  auto by_name = [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; };
  std::sort(folders.begin(), folders.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);

  // The last entry added at this level. The first becomes the folder's child and each later one
  // the sibling of the one before, so the chains run in name order.
  u32 previous = romfs_none;
  for (const FolderEntry& f : folders) {
    const u32 index = static_cast<u32>(scan.dirs.size());
    scan.dirs.push_back({f.name, dir_index});
    if (previous == romfs_none)
      scan.dirs[dir_index].child = index;
    else
      scan.dirs[previous].sibling = index;
    previous = index;
    // The sub-folder's own folders take the next indices. For a root with "a" (holding "b") and
    // "c", the indices are a 1, b 2, c 3, so the sibling of "a" is 3, not 2.
    scan_folder(scan, path + "/" + f.name, index);
  }
  previous = romfs_none;
  for (const FolderEntry& f : files) {
    const u32 index = static_cast<u32>(scan.files.size());
    scan.files.push_back({f.name, dir_index, romfs_none, f.size, path + "/" + f.name});
    if (previous == romfs_none)
      scan.dirs[dir_index].file = index;
    else
      scan.files[previous].sibling = index;
    previous = index;
  }
}

// Turns a scan index into the offset stored in the image and keeps "none" as it is. The cast is
// exact because build_from_folder refuses tables that outgrow 32 bits.
u32 offset_of(const std::vector<ScanDir>& dirs, u32 index) {
  return index == romfs_none ? romfs_none : static_cast<u32>(dirs[index].offset);
}
u32 offset_of(const std::vector<ScanFile>& files, u32 index) {
  return index == romfs_none ? romfs_none : static_cast<u32>(files[index].offset);
}

void build_from_folder(const std::string& folder) {
  Scan scan;
  // The root is index 0 with an empty name and is its own parent. scan_folder needs it in place to
  // hang the first entries on.
  scan.dirs.push_back({"", 0});
  scan_folder(scan, folder, 0);

  // Entry offsets are u32 within their table; 0xFFFFFFFF stands for none.
  u64 dir_table_size = 0, file_table_size = 0;
  // All offsets are set before anything is written, since an entry may point to a sibling or child
  // that comes later in the table.
  for (ScanDir& d : scan.dirs) {
    d.offset = dir_table_size;
    dir_table_size += romfs_dir_entry_size + fs_align(d.name.size(), 4);
  }
  for (ScanFile& f : scan.files) {
    f.offset = file_table_size;
    file_table_size += romfs_file_entry_size + fs_align(f.name.size(), 4);
  }
  // Leaves before anything is stored, so the total size stays 0 and the game sees no RomFS. Past
  // this point every offset fits in a u32 and none equals the "none" marker.
  if (dir_table_size >= romfs_none || file_table_size >= romfs_none) {
    log_printf(0, "RomFS: %s holds too many entries for one image, left out\n", folder.c_str());
    return;
  }
  const u32 dir_buckets = fs_romfs_hash_table_size(static_cast<u32>(scan.dirs.size()));
  const u32 file_buckets = fs_romfs_hash_table_size(static_cast<u32>(scan.files.size()));
  const u64 dir_hash = romfs_header_size;
  // The parts follow one another: header, folder buckets, folder table, file buckets, file table,
  // then file data. Each bucket is one u32, and the 64-bit factor keeps the sum from wrapping.
  const u64 dir_table = dir_hash + 4ull * dir_buckets;
  const u64 file_hash = dir_table + dir_table_size;
  const u64 file_table = file_hash + 4ull * file_buckets;
  const u64 data_offset = fs_align(file_table + file_table_size, 512);

  std::vector<u8>& meta = romfs.metadata;
  // Filled with zeros, so the padding after names and before the data needs no writing of its own.
  meta.assign(data_offset, 0);
  const u64 header[10] = {romfs_header_size, dir_hash, 4ull * dir_buckets, dir_table, dir_table_size,
                          file_hash, 4ull * file_buckets, file_table, file_table_size, data_offset};
  for (int i = 0; i < 10; i++) fs_put64(meta, 8ull * i, header[i]);
  // Bytes of 0xFF mark every bucket as empty. This must precede the linking below, which copies
  // the old bucket head into each entry as the end of its chain.
  std::memset(meta.data() + dir_hash, 0xFF, 4ull * dir_buckets);
  std::memset(meta.data() + file_hash, 0xFF, 4ull * file_buckets);

  // Counted from the start of the file data. After a first file of 100 bytes the next one starts
  // at 112, the next multiple of 16.
  u64 position = 0;
  for (const ScanFile& f : scan.files) {
    position = fs_align(position, 16);
    const u64 at = file_table + f.offset;
    const u32 parent = static_cast<u32>(scan.dirs[f.parent].offset);
    fs_put32(meta, at + 0, parent);
    fs_put32(meta, at + 4, offset_of(scan.files, f.sibling));
    fs_put64(meta, at + 8, position);
    fs_put64(meta, at + 16, f.size);
    fs_put32(meta, at + 28, static_cast<u32>(f.name.size()));
    std::memcpy(meta.data() + at + romfs_file_entry_size, f.name.data(), f.name.size());
    // The hash takes the parent's table offset, not its scan index. The field for the next entry
    // in the bucket sits at 24 in a file entry and at 16 in a folder entry.
    fs_romfs_link_bucket(meta, file_hash, file_buckets, parent, f.name, at + 24, static_cast<u32>(f.offset));
    // An empty file has its table entry but no host record: it could share its offset with the
    // file after it, and the search by offset needs one answer.
    if (f.size > 0) romfs.files.push_back({f.host_path, data_offset + position, f.size, false});
    position += f.size;
  }
  for (u32 i = 0; i < scan.dirs.size(); i++) {
    const ScanDir& d = scan.dirs[i];
    const u64 at = dir_table + d.offset;
    const u32 parent = i == 0 ? 0 : static_cast<u32>(scan.dirs[d.parent].offset);
    fs_put32(meta, at + 0, parent);
    fs_put32(meta, at + 4, offset_of(scan.dirs, d.sibling));
    fs_put32(meta, at + 8, offset_of(scan.dirs, d.child));
    fs_put32(meta, at + 12, offset_of(scan.files, d.file));
    fs_put32(meta, at + 20, static_cast<u32>(d.name.size()));
    std::memcpy(meta.data() + at + romfs_dir_entry_size, d.name.data(), d.name.size());
    fs_romfs_link_bucket(meta, dir_hash, dir_buckets, parent, d.name, at + 16, static_cast<u32>(d.offset));
  }
  // Ends with the last file's last byte; no padding follows it.
  romfs.total_size = data_offset + position;
  // read_folder_data searches this list by halves and relies on ascending offsets.
  std::sort(romfs.files.begin(), romfs.files.end(),
            [](const RomfsHostFile& a, const RomfsHostFile& b) { return a.offset < b.offset; });
  romfs.folder_prefix = folder.size();
  log_printf(1, "RomFS: %d folders, %d files, %.1f MB\n", static_cast<int>(scan.dirs.size()),
             static_cast<int>(scan.files.size()), romfs.total_size / 1048576.0);
}

// ---- Reading ----

// Bytes read before the end of the file or an error.
u64 read_fully(int fd, u8* out, u64 size, u64 offset) {
  u64 done = 0;
  while (done < size) {
    // Keeps the cast to the signed off_t below from turning an offset negative.
    if (offset + done > static_cast<u64>(INT64_MAX)) break;
    const ssize_t got = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    // A signal may interrupt the read before any byte arrives; that is no error, so it is tried
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<u64>(got);
  }
  return done;
}

// The caller must hold romfs_lock and use the descriptor only under it: the cache owns it, and a
// later call may close it to make room.
int open_cached(const RomfsHostFile* file) {
  RomfsCacheEntry* victim = &romfs.cache[0];
  for (RomfsCacheEntry& e : romfs.cache) {
    if (e.file == file) {
      e.stamp = ++romfs.use_counter;
      return e.fd;
    }
    // Picks the entry used longest ago. Unused ones have stamp 0, so they are taken before any
    // open file is closed.
    if (e.stamp < victim->stamp) victim = &e;
  }
  if (victim->fd >= 0) close(victim->fd);
  // Non-blocking: a file replaced by a FIFO since start-up must not hang the game.
  victim->fd = open(file->host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Recorded even when the open failed, so later reads get -1 at once instead of trying again
  // until the entry is replaced.
  victim->file = file;
  victim->stamp = ++romfs.use_counter;
  return victim->fd;
}

i32 read_image(u64 offset, u8* out, u64 size) {
  host_lock(&romfs_lock);
  const u64 got = read_fully(romfs.image_fd, out, size, offset);
  const bool short_read = got < size;
  if (short_read) {
    // The destination is always filled completely; the -1 returned is the only sign that part of
    // it is padding.
    std::memset(out + got, 0, size - got);
    if (!romfs.image_short_logged) {
      romfs.image_short_logged = true;
      log_printf(0, "RomFS: the image gave %llu of %llu bytes at %llu (changed since start-up?); the rest reads as zeros\n",
                 static_cast<unsigned long long>(got), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(offset));
    }
  }
  host_unlock(&romfs_lock);
  return short_read ? -1 : 0;
}

// Fills a range beyond the metadata piece by piece. With A at 512 (100 bytes) and B at 624, 20
// bytes from 608 are 4 of A, 12 zeros of padding and 4 of B. The caller has already cut the range
// to the image.
void read_folder_data(u64 offset, u8* out, u64 size) {
  std::vector<RomfsHostFile>& files = romfs.files;
  host_lock(&romfs_lock);
  while (size > 0) {
    // The last file that starts at or before the offset.
    auto next = std::upper_bound(files.begin(), files.end(), offset,
                                 [](u64 at, const RomfsHostFile& f) { return at < f.offset; });
    if (next == files.begin()) {
      std::memset(out, 0, size);
      break;
    }
    RomfsHostFile& file = *(next - 1);
    u64 piece;
    // Subtracting first cannot wrap, since the file starts at or before the offset.
    if (offset - file.offset < file.size) {
      piece = std::min(size, file.size - (offset - file.offset));
      const char* romfs_path = file.host_path.c_str() + romfs.folder_prefix;
      if (!file.logged) {
        file.logged = true;
        log_printf(1, "romfs: %s (%.1f KB)\n", romfs_path, file.size / 1024.0);
      }
      const int fd = open_cached(&file);
      // A partial read is thrown away: the whole piece becomes zeros, so the game never gets a mix
      // of data and stale bytes.
      if (fd < 0 || read_fully(fd, out, piece, offset - file.offset) < piece) {
        std::memset(out, 0, piece);  // vanished or shrunk since start-up
      } else if (offset == file.offset && piece == file.size) {
        // Called only when one read covers the whole file, with the bytes already in place. It
        // runs under romfs_lock, so the hook must not read the RomFS itself: the mutex is not
        // recursive.
        if (FsMusicHook hook = music_hook.load(std::memory_order_acquire)) hook(romfs_path, out, piece);
      }
    } else {
      // Padding up to the next file, or the end of the image.
      const u64 end = next != files.end() ? next->offset : romfs.total_size;
      piece = end > offset ? std::min(size, end - offset) : size;
      std::memset(out, 0, piece);
    }
    out += piece;
    offset += piece;
    size -= piece;
  }
  host_unlock(&romfs_lock);
}

}  // namespace

u32 fs_romfs_hash(u32 parent, std::string_view name) {
  u32 hash = parent ^ 123456789u;
  // Rotates right by 5 bits, then mixes in one byte. The cast to u8 matters where char is signed:
  // a byte of 0x80 or above would otherwise flip the upper bits too.
  for (const char c : name) hash = ((hash >> 5) | (hash << 27)) ^ static_cast<u8>(c);
  return hash;
}

void fs_romfs_link_bucket(std::vector<u8>& image, u64 table, u32 buckets, u32 parent, std::string_view name,
                          u64 next_field_at, u32 entry_offset) {
  // The root of an image with one folder has parent 0 and no name, so its hash is 123456789;
  // modulo 3 buckets that is bucket 0.
  const u64 head_at = table + 4ull * (fs_romfs_hash(parent, name) % buckets);
  // The old head must be saved in the entry before the next line overwrites it. New entries thus
  // go to the front, and the first one linked ends the chain.
  fs_put32(image, next_field_at, fs_get32(image, head_at));
  fs_put32(image, head_at, entry_offset);
}

u32 fs_romfs_hash_table_size(u32 n) {
  // Never returns 0, so the modulo in fs_romfs_link_bucket is defined even without any files.
  if (n < 3) return 3;
  if (n < 19) return n | 1;
  // Looks for the next odd count that none of these primes divides. From 20 it passes 21
  // (divisible by 3) and 22 (even) and returns 23; 19 is returned as it is. Below 19 the count is
  // only made odd, so 10 gives 11.
  for (u32 count = n;; count++) {
    if (count % 2 == 0) continue;
    bool divisible = false;
    for (const u32 p : {3u, 5u, 7u, 11u, 13u, 17u}) divisible = divisible || count % p == 0;
    if (!divisible) return count;
  }
}

// Null removes the hook. The release order pairs with the acquire in read_folder_data, so what was
// prepared before this call is visible to the hook.
void fs_set_music_hook(FsMusicHook hook) { music_hook.store(hook, std::memory_order_release); }

u64 fs_romfs_total_size() { return romfs.total_size; }

i32 fs_romfs_read(u64 offset, void* destination, u64 size) {
  u8* out = static_cast<u8*>(destination);
  // Only what lies inside the image is read; no sum below can wrap.
  const u64 inside = offset < romfs.total_size ? std::min(size, romfs.total_size - offset) : 0;
  std::memset(out + inside, 0, size - inside);
  if (inside == 0) return 0;
  if (romfs.image_fd >= 0) return read_image(offset, out, inside);
  u64 done = 0;
  const u64 metadata_size = romfs.metadata.size();
  // A folder image is served in two parts: the tables from memory, without the lock, and the rest
  // from host files. A read across the border takes both steps.
  if (offset < metadata_size) {
    done = std::min(inside, metadata_size - offset);
    std::memcpy(out, romfs.metadata.data() + offset, done);
  }
  if (done < inside) read_folder_data(offset + done, out + done, inside - done);
  return 0;
}

void fs_romfs_init() {
  const std::string image_path = std::string(data_dir) + "romfs.bin";
  const std::string folder = std::string(data_dir) + "romfs";
  // Non-blocking, so a FIFO in its place cannot hang start-up; only a
  // regular file is an image (a folder opens for reading too).
  const int fd = open(image_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // Stays open for later reads. Returning here gives "romfs.bin" precedence over the folder,
      // which is looked at only when no usable image was found.
      romfs.image_fd = fd;
      romfs.total_size = static_cast<u64>(st.st_size);
      log_printf(1, "RomFS: image %s (%.1f MB)\n", image_path.c_str(), romfs.total_size / 1048576.0);
      return;
    }
    close(fd);
    log_printf(0, "RomFS: %s is not a regular file, ignored\n", image_path.c_str());
  }
  struct stat st;
  // stat follows links, so the "romfs" folder itself may be a link, unlike the folders inside it.
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    build_from_folder(folder);
    return;
  }
  log_printf(1, "RomFS: none (folder %s)\n", folder.c_str());
  const std::string nro = std::string(data_dir) + "exefs/main.nro";
  // A non-empty exefs/main.nro is enough to skip the message box; the RomFS then stays empty with
  // only the log line above.
  if (stat(nro.c_str(), &st) == 0 && st.st_size > 0) return;
  log_error_box(
      "The game's romfs is missing (the data: models, textures, sound).\n\nExtract it with hactool "
      "(--romfsdir=romfs) and copy the folder to:\n%s\n\nThe game will close when it tries to read its data.",
      folder.c_str());
}

void fs_romfs_reset_for_test() {
  host_lock(&romfs_lock);
  // Comes before the file list is cleared, because cache entries point into that list. The music
  // hook is left installed.
  cache_clear();
  if (romfs.image_fd >= 0) close(romfs.image_fd);
  romfs.image_fd = -1;
  romfs.image_short_logged = false;
  romfs.total_size = 0;
  romfs.metadata.clear();
  romfs.files.clear();
  romfs.folder_prefix = 0;
  host_unlock(&romfs_lock);
}
