// The game's modules: found in the data folder, mapped at the base they were
// translated for, unpacked from NSO (LZ4 segments) or NRO, and given the
// memory state of each segment.
#include "core/game_modules.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lz4.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/log.h"

namespace {

// The copy lets p sit at any alignment, which a cast to a u32 pointer would not; the bytes are
// taken in host order.
u32 read_u32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// [offset, offset + length) inside [0, limit).
bool range_inside(u64 offset, u64 length, u64 limit) { return offset <= limit && length <= limit - offset; }

// Covers every header field load_nso reads: the last one, the packed size of segment 2, ends at
// 0x6C.
constexpr u64 nso_header_size = 0x70;
constexpr u64 nro_header_min = 96;

enum LoadResult : i32 { load_ok = 0, load_failed = -1, load_build_id_differs = -2 };

// Callers must have checked that the file holds at least 0x60 bytes, where the build id ends,
// since no size is passed in.
bool build_id_matches(const GuestModule* module, const u8* file) {
  if (std::memcmp(file + module_build_id_offset, module->build_id, sizeof module->build_id) == 0) return true;
  log_printf(0, "WARNING: module %s is not the one that was recompiled (different build id).\n", module->name);
  return false;
}

// Segments are checked and unpacked one after another, so a failure at a later one leaves the
// earlier ones already written to guest memory.
i32 load_nso(const GuestModule* module, const char* path, const u8* file, u64 file_size) {
  if (file_size < nso_header_size) {
    log_printf(0, "%s: unknown format\n", path);
    return load_failed;
  }
  if (!build_id_matches(module, file)) return load_build_id_differs;
  const u32 flags = read_u32(file + 0x0C);
  u8* const base = mem_host_pointer(module->base);
  for (u32 segment = 0; segment < 3; segment++) {
    // Segment 1, for example, has its header at 0x20 and its packed size at 0x64, and bit 1 of
    // flags tells whether it is compressed.
    const u8* header = file + 0x10 + segment * 0x10;
    const u64 file_offset = read_u32(header);
    const u64 memory_offset = read_u32(header + 4);
    const u64 size = read_u32(header + 8);
    const u64 packed_size = read_u32(file + 0x60 + segment * 4);
    const bool compressed = flags & (1u << segment);
    // The headers are the file's word: both ranges are checked before use.
    if (!range_inside(file_offset, compressed ? packed_size : size, file_size) ||
        !range_inside(memory_offset, size, module->size)) {
      log_printf(0, "%s: unknown format\n", path);
      return load_failed;
    }
    if (compressed) {
      // Output of any length other than the header's size counts as a failure, so a partly filled
      // segment is not accepted.
      if (loader_lz4_decompress(file + file_offset, packed_size, base + memory_offset, size) != static_cast<i64>(size)) {
        log_printf(0, "LZ4 failed in %s\n", module->name);
        return load_failed;
      }
    } else {
      std::memcpy(base + memory_offset, file + file_offset, size);
    }
  }
  return load_ok;
}

// The image is copied in one piece, header included. The caller has already read this header
// successfully, so the result of the second read is not tested.
i32 load_nro(const GuestModule* module, const u8* file, u64 file_size) {
  if (!build_id_matches(module, file)) return load_build_id_differs;
  LoaderNroHeader header;
  loader_read_nro_header(file, file_size, &header);
  // The smallest of three sizes wins, so the copy neither reads past the file nor writes past the
  // module: image 0x5000, file 0x4800 and module 0x6000 copy 0x4800 bytes.
  u64 n = header.image_size;
  if (file_size < n) n = file_size;
  if (module->size < n) n = module->size;
  std::memcpy(mem_host_pointer(module->base), file, n);
  return load_ok;
}

// Sets the state of [offset, offset + size) of the module, kept inside it.
void set_segment(u64 base, u64 limit, u64 offset, u64 size, u32 state, u32 permission) {
  if (offset >= limit) return;
  // Compared by subtraction, as offset + size could wrap; the test above keeps limit - offset
  // positive.
  if (size > limit - offset) size = limit - offset;
  mem_set_state_perm(base + offset, mem_page_round_up(size), state, permission);
}

}  // namespace

bool loader_read_nro_header(const u8* bytes, u64 size, LoaderNroHeader* header) {
  // The size test comes first, so the magic is not read past the end; on false the header is left
  // untouched.
  if (size < nro_header_read_size || read_u32(bytes + nro_magic_offset) != nro_magic) return false;
  header->image_size = read_u32(bytes + nro_image_size_offset);
  header->text_offset = read_u32(bytes + 0x20);
  header->text_size = read_u32(bytes + 0x24);
  header->rodata_offset = read_u32(bytes + 0x28);
  header->rodata_size = read_u32(bytes + 0x2C);
  header->data_offset = read_u32(bytes + 0x30);
  std::memcpy(header->build_id, bytes + module_build_id_offset, sizeof header->build_id);
  return true;
}

void loader_set_segments(u64 base, u64 size, u64 text_offset, u64 text_size, u64 rodata_offset, u64 rodata_size,
                         u64 data_offset) {
  set_segment(base, size, text_offset, text_size, mem_state_code, mem_perm_rx);
  set_segment(base, size, rodata_offset, rodata_size, mem_state_code, mem_perm_r);
  // Data has no size of its own and takes the rest of the module. Without the test, size -
  // data_offset would wrap.
  if (data_offset < size) set_segment(base, size, data_offset, size - data_offset, mem_state_code_data, mem_perm_rw);
}

u8* loader_read_file(const char* path, u64* size) {
  FILE* f = std::fopen(path, "rbe");
  if (!f) return nullptr;
  u8* buffer = nullptr;
  struct stat st;
  // Only a regular file has a size to read whole (a folder opens too).
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto n = static_cast<u64>(st.st_size);
    // malloc(0) may return null, which would make an empty file look like a failed read.
    buffer = static_cast<u8*>(std::malloc(n ? n : 1));
    if (buffer && std::fread(buffer, 1, n, f) != n) {
      std::free(buffer);
      buffer = nullptr;
    }
    if (buffer) *size = n;
  }
  std::fclose(f);
  return buffer;
}

i32 loader_load_module(const GuestModule* module, const char* data_dir) {
  // The kind only chooses the names tried; the file's magic picks the format.
  const bool nro_names = module->kind != 0;
  const char* const folders[2] = {"exefs/", ""};
  const char* const name = module->name ? module->name : "";
  char path[1400];
  u8* file = nullptr;
  u64 file_size = 0;
  // The order is exefs/name, exefs/name.nro, name, name.nro; the first file read wins, and kind 0
  // skips the two .nro names.
  for (int i = 0; i < 4 && !file; i++) {
    const bool nro = i % 2;
    if (nro && !nro_names) continue;
    std::snprintf(path, sizeof path, "%s%s%s%s", data_dir, folders[i / 2], name, nro ? ".nro" : "");
    file = loader_read_file(path, &file_size);
  }
  if (!file) {
    log_printf(0, "Cannot find module %s in %sexefs/\n", name, data_dir);
    return load_failed;
  }
  // mem_map rounds the base down and the size up on its own, so from an
  // unaligned base the module's last bytes would lie past what it maps; and it
  // takes any base for an empty range.
  if (module->base % guest_page_size != 0 || !mem_guest_range_ok(module->base, module->size) ||
      mem_map(module->base, module->size, mem_state_code, mem_perm_rw) != 0) {
    log_printf(0, "could not map %s at %llx\n", module->name, static_cast<unsigned long long>(module->base));
    std::free(file);
    return load_failed;
  }

  i32 result;
  // The length test guards the read of the magic, which sits at offset 0 here but at 0x10 in an
  // NRO.
  if (file_size >= 4 && read_u32(file) == nso_magic)
    result = load_nso(module, path, file, file_size);
  else if (LoaderNroHeader header; file_size > nro_header_min && loader_read_nro_header(file, file_size, &header))
    result = load_nro(module, file, file_size);
  else {
    log_printf(0, "%s: unknown format\n", path);
    result = load_failed;
  }
  std::free(file);
  // On failure the range stays mapped, and the segment states are given only after a full load.
  if (result != load_ok) return result;

  loader_set_segments(module->base, module->size, module->text_offset, module->text_size, module->rodata_offset,
                      module->rodata_size, module->data_offset);
  log_printf(1, "module %-8s at %010llx (%.1f MB)\n", module->name, static_cast<unsigned long long>(module->base),
             module->size / 1048576.0);
  return load_ok;
}

i32 loader_load_modules(const char* data_dir) {
  const ModuleDescriptor* d = module_descriptor;
  // A count of 0 is accepted even with a null array, and the call then succeeds with nothing
  // loaded.
  if (!d || (d->module_count && !d->modules)) return -1;
  for (u32 i = 0; i < d->module_count; i++) {
    if (d->modules[i].kind == 2) continue;
    // Both error codes become -1 here, and modules loaded before the failing one stay mapped.
    if (loader_load_module(&d->modules[i], data_dir) != 0) return -1;
  }
  return 0;
}
