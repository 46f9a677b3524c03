// Host folders as the game's file systems, confined to their roots.
#include "services/fs/fs_host.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "host/log.h"

struct FsHostFs {
  std::atomic<i32> refcount;
  std::string root;
  int root_fd;
  bool save;
  HostLock files_lock;
  std::vector<FsHostFile*> files;  // save files open for writing
};

struct FsHostFile {
  FsHostFs* fs;  // one reference
  HostLock lock;
  int fd;  // the file, or its private copy once written
  bool writable;
  std::string path;  // the guest's, for the log
  // Save files open for writing: the folder that holds the file, its name
  // there, and the private copy's name while it holds unpublished writes.
  int dir_fd = -1;
  std::string name;
  std::string copy;
};

struct FsHostDir {
  FsHostFs* fs;  // one reference
  DIR* dir;
  std::string rel;
  u32 filter;
  bool ended;
};

namespace {

// Private copies are named with ":", which no guest path can hold.
constexpr char copy_prefix[] = ".abl-save:";
std::atomic<u64> copy_counter{0};

std::atomic<i32> not_found_count{0};

// Save roots whose leftover copies this process has removed, by device and inode.
HostLock cleaned_lock = {PTHREAD_MUTEX_INITIALIZER};
std::set<std::pair<dev_t, ino_t>> cleaned_roots;

bool is_separator(char c) { return c == '/' || c == '\\'; }

template <typename Fn>
void for_each_component(std::string_view path, Fn fn) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !is_separator(path[end])) end++;
    fn(path.substr(start, end - start));
    start = end + 1;
  }
}

// Opens the path beneath the root: no absolute path, no ".." and no link may
// lead outside it. "" is the root itself.
int open_beneath(const FsHostFs* fs, const std::string& rel, u64 flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();
  for (;;) {
    // glibc 2.36 has no wrapper for openat2.
    const long fd = syscall(SYS_openat2, fs->root_fd, path, &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

// The checked relative form of a guest path; false when it is unsafe or its
// host form would not fit PATH_MAX.
bool checked_path(const FsHostFs* fs, const char* path, std::string* rel) {
  if (fs_path_is_unsafe(path)) return false;
  *rel = fs_relative_path(path);
  return fs->root.size() + 1 + rel->size() < PATH_MAX;
}

// The folder holding a path's last component, opened beneath the root, and
// that component, which the *at calls then use without following it.
struct Leaf {
  int dir_fd = -1;
  std::string name;
  Leaf() = default;
  Leaf(const Leaf&) = delete;
  Leaf& operator=(const Leaf&) = delete;
  ~Leaf() {
    if (dir_fd >= 0) close(dir_fd);
  }
};

// `rel` is not the root.
bool open_leaf(const FsHostFs* fs, const std::string& rel, Leaf* leaf) {
  const size_t slash = rel.rfind('/');
  leaf->name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  leaf->dir_fd = open_beneath(fs, slash == std::string::npos ? "" : rel.substr(0, slash), O_RDONLY | O_DIRECTORY);
  return leaf->dir_fd >= 0;
}

std::string join(const std::string& rel, const char* name) { return rel.empty() ? name : rel + "/" + name; }

// The names of a folder's entries, "." and ".." left out.
std::vector<std::string> list_names(int dir_fd) {
  std::vector<std::string> names;
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return names;
  }
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  return names;
}

// Visits everything below the folder, never entering a folder through a link:
// `entry`(folder fd, name, its lstat) for each entry that is no folder, and
// `folder_done`(folder fd, name) for each sub-folder once it was walked.
template <typename Entry, typename FolderDone>
void walk_below(int dir_fd, const Entry& entry, const FolderDone& folder_done) {
  for (const std::string& name : list_names(dir_fd)) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      entry(dir_fd, name, st);
      continue;
    }
    const int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      walk_below(sub, entry, folder_done);
      close(sub);
    }
    folder_done(dir_fd, name);
  }
}

// Removes everything in the folder; links are removed themselves.
void delete_contents(int dir_fd) {
  walk_below(
      dir_fd, [](int fd, const std::string& name, const struct stat&) { unlinkat(fd, name.c_str(), 0); },
      [](int fd, const std::string& name) { unlinkat(fd, name.c_str(), AT_REMOVEDIR); });
}

// Removes the private copies a crash left below the folder.
void remove_copies(int dir_fd) {
  walk_below(
      dir_fd,
      [](int fd, const std::string& name, const struct stat& st) {
        if (S_ISREG(st.st_mode) && name.compare(0, sizeof copy_prefix - 1, copy_prefix) == 0)
          unlinkat(fd, name.c_str(), 0);
      },
      [](int, const std::string&) {});
}

u64 read_fully(int fd, u8* out, u64 size, u64 offset) {
  u64 done = 0;
  while (done < size && offset + done <= static_cast<u64>(INT64_MAX)) {
    const ssize_t got = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<u64>(got);
  }
  return done;
}

bool write_fully(int fd, const u8* in, u64 size, u64 offset) {
  u64 done = 0;
  while (done < size) {
    const ssize_t put = pwrite(fd, in + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<u64>(put);
  }
  return true;
}

bool copy_range(int in, int out, u64 from, u64 to) {
  // On the heap, not in thread-local storage: 64 KiB of static TLS leaves no
  // room on the small stacks some libraries give their threads.
  std::vector<u8> buffer;
  while (from < to) {
    loff_t in_at = static_cast<loff_t>(from), out_at = static_cast<loff_t>(from);
    const ssize_t n = copy_file_range(in, &in_at, out, &out_at, to - from, 0);
    if (n > 0) {
      from += static_cast<u64>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;  // the source shrank meanwhile
    // Not between these file systems: plain reads and writes.
    if (buffer.empty()) buffer.resize(65536);
    const u64 want = std::min<u64>(buffer.size(), to - from);
    const u64 got = read_fully(in, buffer.data(), want, from);
    if (got == 0 || !write_fully(out, buffer.data(), got, from)) return false;
    from += got;
  }
  return true;
}

// The first `size` bytes of `in` into the empty `out`; holes stay holes.
bool copy_contents(int in, int out, u64 size) {
  if (ftruncate(out, static_cast<off_t>(size)) != 0) return false;
  u64 at = 0;
  while (at < size) {
    const off_t data = lseek(in, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // only a hole remains
      return copy_range(in, out, at, size);  // no hole information
    }
    if (static_cast<u64>(data) >= size) return true;
    const off_t hole = lseek(in, data, SEEK_HOLE);
    const u64 end = hole < 0 ? size : std::min<u64>(static_cast<u64>(hole), size);
    if (!copy_range(in, out, static_cast<u64>(data), end)) return false;
    at = end;
  }
  return true;
}

void log_write_failure(const FsHostFile* file, const char* what) {
  log_printf(0, "fs: %s %s in %s failed: %s\n", what, file->path.c_str(), file->fs->root.c_str(), strerror(errno));
}

// Save files take their writes into a private copy of themselves, made at the
// first write after opening or after each publication.
bool ensure_copy(FsHostFile* file) {
  if (!file->fs->save || !file->copy.empty()) return true;
  char name[64];
  snprintf(name, sizeof name, "%s%d-%llu", copy_prefix, static_cast<int>(getpid()),
           static_cast<unsigned long long>(copy_counter.fetch_add(1)));
  struct stat st;
  if (fstat(file->fd, &st) != 0) return false;
  const int copy =
      openat(file->dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (copy < 0) return false;
  if (!copy_contents(file->fd, copy, static_cast<u64>(st.st_size))) {
    const int saved = errno;
    close(copy);
    unlinkat(file->dir_fd, name, 0);
    errno = saved;
    return false;
  }
  close(file->fd);
  file->fd = copy;
  file->copy = name;
  return true;
}

// Puts the private copy in the file's place: its data reach the disk before
// the rename, the rename before the folder is synced, so a crash at any
// point leaves either the old file or the new one whole.
u32 publish(FsHostFile* file) {
  if (file->copy.empty()) return 0;
  if (fsync(file->fd) != 0 || renameat(file->dir_fd, file->copy.c_str(), file->dir_fd, file->name.c_str()) != 0) {
    log_write_failure(file, "saving");
    return fs_result_write_failed;
  }
  file->copy.clear();
  if (fsync(file->dir_fd) != 0) {
    log_write_failure(file, "syncing the folder");
    return fs_result_write_failed;
  }
  return 0;
}

// Classifies a listed entry as the game sees it: a folder (0) or a regular
// file (1); false for anything else, or a link that leads outside the root.
bool classify(const FsHostDir* dir, const char* name, u8* type, u64* size) {
  struct stat st;
  if (fstatat(dirfd(dir->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    const int fd = open_beneath(dir->fs, join(dir->rel, name), O_PATH);
    if (fd < 0) return false;
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    if (!ok) return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *type = 0;
    *size = 0;
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  *type = 1;
  *size = static_cast<u64>(st.st_size);
  return true;
}

bool passes(u32 filter, u8 type) { return type == 0 ? (filter & 1) : (filter & 2); }

// The next listed entry, skipping what a guest path cannot name.
const dirent* next_entry(const FsHostDir* dir, DIR* listing, u8* type, u64* size) {
  while (const dirent* e = readdir(listing)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..") || std::strchr(e->d_name, ':')) continue;
    if (classify(dir, e->d_name, type, size)) return e;
  }
  return nullptr;
}

}  // namespace

// ---- Paths ----

bool fs_path_from_buffer(const u8* bytes, u64 size, std::string* out) {
  const u64 limit = std::min<u64>(size, fs_max_path + 1);
  const void* end = std::memchr(bytes, 0, limit);
  if (!end) return false;
  out->assign(reinterpret_cast<const char*>(bytes), static_cast<const u8*>(end) - bytes);
  return true;
}

bool fs_path_is_unsafe(std::string_view path) {
  bool unsafe = false;
  for_each_component(path, [&](std::string_view c) {
    unsafe = unsafe || c == ".." || c.find(':') != std::string_view::npos;
  });
  return unsafe;
}

std::string fs_relative_path(std::string_view guest_path) {
  std::string rel;
  for_each_component(guest_path, [&](std::string_view c) {
    if (c.empty() || c == ".") return;
    if (!rel.empty()) rel += '/';
    rel += c;
  });
  return rel;
}

void fs_log_not_found(const char* operation, const char* path) {
  if (not_found_count.fetch_add(1, std::memory_order_relaxed) < 40)
    log_printf(1, "fs: %s %s -> not found\n", operation, path);
}

void fs_log_not_found_reset_for_test() { not_found_count.store(0); }

// ---- File systems ----

FsHostFs* fs_host_fs_open(const std::string& root, bool save) {
  std::string path = root;
  while (path.size() > 1 && is_separator(path.back())) path.pop_back();
  fs_mkdirs(path);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    log_printf(0, "fs: cannot open the folder %s: %s\n", path.c_str(), strerror(errno));
    return nullptr;
  }
  FsHostFs* fs = new FsHostFs{};
  fs->refcount.store(1);
  fs->root = path;
  fs->root_fd = fd;
  fs->save = save;
  host_lock_init(&fs->files_lock);
  struct stat st;
  if (save && fstat(fd, &st) == 0) {
    // Only the first open in this process: later ones may have copies in use.
    host_lock(&cleaned_lock);
    if (cleaned_roots.insert({st.st_dev, st.st_ino}).second) remove_copies(fd);
    host_unlock(&cleaned_lock);
  }
  return fs;
}

void fs_host_fs_retain(FsHostFs* fs) { fs->refcount.fetch_add(1, std::memory_order_relaxed); }

void fs_host_fs_release(FsHostFs* fs) {
  if (!fs || fs->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  close(fs->root_fd);
  delete fs;
}

const std::string& fs_host_fs_root(const FsHostFs* fs) { return fs->root; }

u32 fs_host_create_file(FsHostFs* fs, const char* path, u64 size) {
  std::string rel;
  if (!checked_path(fs, path, &rel)) return fs_result_path_not_found;
  if (rel.empty()) return fs_result_path_already_exists;
  Leaf leaf;
  if (!open_leaf(fs, rel, &leaf)) return fs_result_path_not_found;
  const int fd = openat(leaf.dir_fd, leaf.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? fs_result_path_already_exists : fs_result_path_not_found;
  // Sparse: a large size costs nothing until written.
  const bool sized = size == 0 || (size <= static_cast<u64>(INT64_MAX) && ftruncate(fd, static_cast<off_t>(size)) == 0);
  const int saved = errno;
  close(fd);
  if (sized) return 0;
  log_printf(0, "fs: creating %s/%s of %llu bytes failed: %s\n", fs->root.c_str(), rel.c_str(),
             static_cast<unsigned long long>(size), strerror(saved));
  unlinkat(leaf.dir_fd, leaf.name.c_str(), 0);
  return fs_result_write_failed;
}

u32 fs_host_delete_file(FsHostFs* fs, const char* path) {
  std::string rel;
  if (!checked_path(fs, path, &rel) || rel.empty()) return fs_result_path_not_found;
  Leaf leaf;
  if (!open_leaf(fs, rel, &leaf)) return fs_result_path_not_found;
  struct stat st;
  if (fstatat(leaf.dir_fd, leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fs_result_path_not_found;
  if (S_ISLNK(st.st_mode)) {
    // A link to a file inside the root is a file; the link itself goes.
    const int fd = open_beneath(fs, rel, O_PATH);
    const bool is_file = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (fd >= 0) close(fd);
    if (!is_file) return fs_result_path_not_found;
  } else if (!S_ISREG(st.st_mode)) {
    return fs_result_path_not_found;
  }
  return unlinkat(leaf.dir_fd, leaf.name.c_str(), 0) == 0 ? 0 : fs_result_path_not_found;
}

u32 fs_host_create_directory(FsHostFs* fs, const char* path) {
  std::string rel;
  if (!checked_path(fs, path, &rel)) return fs_result_path_not_found;
  if (rel.empty()) return fs_result_path_already_exists;
  Leaf leaf;
  if (!open_leaf(fs, rel, &leaf)) return fs_result_path_not_found;
  if (mkdirat(leaf.dir_fd, leaf.name.c_str(), 0777) == 0) return 0;
  return errno == EEXIST ? fs_result_path_already_exists : fs_result_path_not_found;
}

u32 fs_host_delete_directory(FsHostFs* fs, const char* path) {
  std::string rel;
  if (!checked_path(fs, path, &rel)) return fs_result_path_not_found;
  if (rel.empty()) {
    delete_contents(fs->root_fd);
    return 0;
  }
  Leaf leaf;
  struct stat st;
  if (!open_leaf(fs, rel, &leaf) || fstatat(leaf.dir_fd, leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISLNK(st.st_mode)) {
    unlinkat(leaf.dir_fd, leaf.name.c_str(), 0);
  } else if (S_ISDIR(st.st_mode)) {
    const int fd = openat(leaf.dir_fd, leaf.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      delete_contents(fd);
      close(fd);
    }
    unlinkat(leaf.dir_fd, leaf.name.c_str(), AT_REMOVEDIR);
  }
  return 0;
}

u32 fs_host_clean_directory(FsHostFs* fs, const char* path) {
  std::string rel;
  if (!checked_path(fs, path, &rel)) return fs_result_path_not_found;
  const int fd = open_beneath(fs, rel, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    delete_contents(fd);
    close(fd);
  }
  return 0;
}

u32 fs_host_rename(FsHostFs* fs, const char* from, const char* to) {
  std::string from_rel, to_rel;
  if (!checked_path(fs, from, &from_rel) || !checked_path(fs, to, &to_rel) || from_rel.empty())
    return fs_result_path_not_found;
  if (to_rel.empty()) return fs_result_path_already_exists;
  Leaf a, b;
  if (!open_leaf(fs, from_rel, &a) || !open_leaf(fs, to_rel, &b)) return fs_result_path_not_found;
  // POSIX rename would replace the target silently, losing it.
  if (renameat2(a.dir_fd, a.name.c_str(), b.dir_fd, b.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno == EEXIST ? fs_result_path_already_exists : fs_result_path_not_found;
}

u32 fs_host_entry_type(FsHostFs* fs, const char* path, u32* type) {
  std::string rel;
  if (!checked_path(fs, path, &rel)) return fs_result_path_not_found;
  if (rel.empty()) {
    *type = 0;
    return 0;
  }
  const int fd = open_beneath(fs, rel, O_PATH);
  struct stat st;
  const bool found = fd >= 0 && fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
  if (fd >= 0) close(fd);
  if (!found) {
    fs_log_not_found("GetEntryType", path);
    return fs_result_path_not_found;
  }
  *type = S_ISDIR(st.st_mode) ? 0 : 1;
  return 0;
}

u32 fs_host_commit(FsHostFs* fs) {
  u32 result = 0;
  host_lock(&fs->files_lock);
  for (FsHostFile* file : fs->files) {
    host_lock(&file->lock);
    const u32 r = publish(file);
    host_unlock(&file->lock);
    if (r && !result) result = r;
  }
  host_unlock(&fs->files_lock);
  return result;
}

// ---- Files ----

u32 fs_host_open_file(FsHostFs* fs, const char* path, u32 mode, FsHostFile** out) {
  std::string rel;
  if (!checked_path(fs, path, &rel)) return fs_result_path_not_found;
  const bool writable = mode & 2;
  // A save file is never written in place; non-blocking so a FIFO cannot hang the game.
  const int fd = rel.empty() ? -1 : open_beneath(fs, rel, (writable && !fs->save ? O_RDWR : O_RDONLY) | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    fs_log_not_found("OpenFile", path);
    return fs_result_path_not_found;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FsHostFile* file = new FsHostFile{};
  host_lock_init(&file->lock);
  file->fd = fd;
  file->writable = writable;
  file->path = path;
  if (writable && fs->save) {
    Leaf leaf;
    if (!open_leaf(fs, rel, &leaf)) {
      close(fd);
      delete file;
      return fs_result_path_not_found;
    }
    file->dir_fd = std::exchange(leaf.dir_fd, -1);
    file->name = leaf.name;
    host_lock(&fs->files_lock);
    fs->files.push_back(file);
    host_unlock(&fs->files_lock);
  }
  fs_host_fs_retain(fs);
  file->fs = fs;
  *out = file;
  return 0;
}

void fs_file_close(FsHostFile* file) {
  FsHostFs* fs = file->fs;
  if (file->dir_fd >= 0) {
    host_lock(&fs->files_lock);
    fs->files.erase(std::remove(fs->files.begin(), fs->files.end(), file), fs->files.end());
    host_unlock(&fs->files_lock);
    host_lock(&file->lock);
    publish(file);  // a failure is logged; the copy goes at the next open
    host_unlock(&file->lock);
    close(file->dir_fd);
  }
  close(file->fd);
  delete file;
  fs_host_fs_release(fs);
}

u32 fs_file_read(FsHostFile* file, u64 offset, u8* destination, u64 size, u64* done) {
  host_lock(&file->lock);
  *done = read_fully(file->fd, destination, size, offset);
  host_unlock(&file->lock);
  return 0;
}

u32 fs_file_write(FsHostFile* file, u64 offset, const u8* source, u64 size) {
  if (!file->writable) {
    errno = EBADF;
    log_write_failure(file, "writing (opened for reading)");
    return fs_result_write_failed;
  }
  if (size == 0) return 0;
  if (offset > static_cast<u64>(INT64_MAX) || size > static_cast<u64>(INT64_MAX) - offset) {
    errno = EFBIG;
    log_write_failure(file, "writing");
    return fs_result_write_failed;
  }
  host_lock(&file->lock);
  const bool ok = ensure_copy(file) && write_fully(file->fd, source, size, offset);
  if (!ok) log_write_failure(file, "writing");
  host_unlock(&file->lock);
  return ok ? 0 : fs_result_write_failed;
}

// Writes go straight to the host file, with nothing buffered here.
u32 fs_file_flush(FsHostFile*) { return 0; }

u32 fs_file_set_size(FsHostFile* file, u64 size) {
  if (!file->writable || size > static_cast<u64>(INT64_MAX)) {
    errno = file->writable ? EFBIG : EBADF;
    log_write_failure(file, "resizing");
    return fs_result_write_failed;
  }
  host_lock(&file->lock);
  // ftruncate keeps the bytes below the size and grows with a hole.
  const bool ok = ensure_copy(file) && ftruncate(file->fd, static_cast<off_t>(size)) == 0;
  if (!ok) log_write_failure(file, "resizing");
  host_unlock(&file->lock);
  return ok ? 0 : fs_result_write_failed;
}

u32 fs_file_get_size(FsHostFile* file, u64* size) {
  host_lock(&file->lock);
  struct stat st;
  *size = fstat(file->fd, &st) == 0 ? static_cast<u64>(st.st_size) : 0;
  host_unlock(&file->lock);
  return 0;
}

// ---- Directories ----

u32 fs_host_open_directory(FsHostFs* fs, const char* path, u32 filter, FsHostDir** out) {
  std::string rel;
  if (!checked_path(fs, path, &rel)) return fs_result_path_not_found;
  const int fd = open_beneath(fs, rel, O_RDONLY | O_DIRECTORY);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!listing) {
    if (fd >= 0) close(fd);
    fs_log_not_found("OpenDirectory", path);
    return fs_result_path_not_found;
  }
  fs_host_fs_retain(fs);
  *out = new FsHostDir{fs, listing, rel, filter ? filter : 3, false};
  return 0;
}

void fs_dir_close(FsHostDir* dir) {
  closedir(dir->dir);
  fs_host_fs_release(dir->fs);
  delete dir;
}

u32 fs_dir_read(FsHostDir* dir, FsDirectoryEntry* entries, u32 capacity) {
  u32 count = 0;
  while (count < capacity && !dir->ended) {
    u8 type;
    u64 size;
    const dirent* e = next_entry(dir, dir->dir, &type, &size);
    if (!e) {
      dir->ended = true;
      break;
    }
    if (!passes(dir->filter, type)) continue;
    FsDirectoryEntry& out = entries[count++];
    std::memset(&out, 0, sizeof out);
    std::strncpy(out.name, e->d_name, fs_max_path);
    out.type = type;
    out.size = size;
  }
  return count;
}

u64 fs_dir_count(FsHostDir* dir) {
  const int fd = openat(dirfd(dir->dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!listing) {
    if (fd >= 0) close(fd);
    return 0;
  }
  u64 count = 0;
  u8 type;
  u64 size;
  while (next_entry(dir, listing, &type, &size)) count += passes(dir->filter, type) ? 1 : 0;
  closedir(listing);
  return count;
}

// ---- Host folders ----

void fs_mkdirs(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0777);
  mkdir(path.c_str(), 0777);
}

namespace {

i32 copy_tree_at(int from, int to) {
  i32 result = 0;
  for (const std::string& name : list_names(from)) {
    struct stat st;
    if (fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      mkdirat(to, name.c_str(), 0777);
      const int in = openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int out = openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0 || out < 0 || copy_tree_at(in, out) != 0) result = -1;
      if (in >= 0) close(in);
      if (out >= 0) close(out);
    } else if (S_ISREG(st.st_mode)) {
      const int in = openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (in < 0) continue;  // unreadable files are left behind
      const int out = openat(to, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
      if (out < 0 || !copy_contents(in, out, static_cast<u64>(st.st_size)) || fsync(out) != 0) result = -1;
      if (out >= 0) close(out);
      close(in);
    }
  }
  return result;
}

}  // namespace

i32 fs_copy_tree(const std::string& source, const std::string& destination) {
  const int from = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0) return -1;
  fs_mkdirs(destination);
  const int to = open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const i32 result = to >= 0 ? copy_tree_at(from, to) : -1;
  if (to >= 0) {
    fsync(to);
    close(to);
  }
  close(from);
  return result;
}

void fs_delete_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    delete_contents(fd);
    close(fd);
  }
  rmdir(path.c_str());
}
