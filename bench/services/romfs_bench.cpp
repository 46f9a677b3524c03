// Reads of whole files through the RomFS folder source (metadata lookup, the
// open-file cache and its lock) against pread of the same bytes from files
// kept open. With more files than the cache holds, the folder source reopens
// a file on every read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/log.h"
#include "host/paths.h"
#include "services/fs/fs.h"
#include "services/fs/romfs.h"

namespace {

constexpr u64 file_size = 16 << 10;

struct Range {
  u64 offset;
  u64 size;
  int fd;  // the host file, for the baseline
};

// A data folder of its own with `count` files in "romfs/many/", its image
// built; removed by the caller.
std::vector<Range> make_romfs(int count, std::string* folder_out) {
  char folder[] = "/tmp/abl_bench_romfs_XXXXXX";
  if (!mkdtemp(folder)) std::abort();
  *folder_out = folder;
  const std::string many = std::string(folder) + "/romfs/many/";
  mkdir((std::string(folder) + "/romfs").c_str(), 0755);
  mkdir(many.c_str(), 0755);
  std::vector<char> bytes(file_size);
  for (int i = 0; i < count; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d", i);
    for (u64 b = 0; b < file_size; b++) bytes[b] = static_cast<char>(b * 7 + i);
    FILE* f = std::fopen((many + name).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  std::snprintf(data_dir, sizeof data_dir, "%s/", folder);
  fs_romfs_reset_for_test();
  fs_romfs_init();

  // The file entries in table order are the names in order.
  u64 header[10];
  fs_romfs_read(0, header, sizeof header);
  std::vector<Range> ranges;
  for (u64 at = 0; at < header[8];) {
    u8 entry[32];
    fs_romfs_read(header[7] + at, entry, sizeof entry);
    u64 offset, size;
    u32 name_length;
    std::memcpy(&offset, entry + 8, 8);
    std::memcpy(&size, entry + 16, 8);
    std::memcpy(&name_length, entry + 28, 4);
    std::string name(name_length, '\0');
    fs_romfs_read(header[7] + at + 32, name.data(), name_length);
    const int fd = open((many + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || size != file_size) std::abort();
    ranges.push_back({header[9] + offset, size, fd});
    at += 32 + (name_length + 3) / 4 * 4;
  }
  return ranges;
}

void quiet_log() {
  static FILE* null_file = std::fopen("/dev/null", "w");
  log_redirect = null_file;
}

// Every file read whole in turn, `count` files in the folder.
template <typename ReadOne>
void read_every_file(benchmark::State& state, ReadOne read_one) {
  quiet_log();
  std::string folder;
  const std::vector<Range> ranges = make_romfs(static_cast<int>(state.range(0)), &folder);
  std::vector<u8> buffer(file_size);
  for (auto _ : state) {
    for (const Range& r : ranges) {
      if (!read_one(r, buffer.data())) state.SkipWithError("short read");
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * ranges.size() * file_size));
  for (const Range& r : ranges) close(r.fd);
  fs_romfs_reset_for_test();
  std::filesystem::remove_all(folder);
}

void BM_RomfsFolderRead(benchmark::State& state) {
  read_every_file(state, [](const Range& r, u8* out) { return fs_romfs_read(r.offset, out, r.size) == 0; });
}

void BM_PlainPread(benchmark::State& state) {
  read_every_file(state, [](const Range& r, u8* out) {
    return pread(r.fd, out, r.size, 0) == static_cast<ssize_t>(r.size);
  });
}

// 32 files fit the open-file cache, 200 do not.
BENCHMARK(BM_RomfsFolderRead)->Arg(32)->Arg(200);
BENCHMARK(BM_PlainPread)->Arg(32)->Arg(200);

}  // namespace
