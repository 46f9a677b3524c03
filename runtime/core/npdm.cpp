#include "core/npdm.h"

#include <cstdio>
#include <cstring>

u64 npdm_system_resource_size = 0;

namespace {

// Reads the first `size` bytes of the npdm; false when it is missing, short or not META.
bool read_meta_header(const char* dir, u8* out, std::size_t size) {
  char path[1200];
  std::snprintf(path, sizeof path, "%sexefs/main.npdm", dir);
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  const bool ok = std::fread(out, 1, size, f) == size && std::memcmp(out, "META", 4) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

i32 npdm_wants_36bit(const char* dir) {
  u8 header[16];
  return read_meta_header(dir, header, sizeof header) && ((header[12] >> 1) & 7) == 1;
}

u64 npdm_read_system_resource_size(const char* dir) {
  u8 header[32];
  if (!read_meta_header(dir, header, sizeof header)) return 0;
  u32 size;
  std::memcpy(&size, header + 0x14, sizeof size);
  return size;
}
