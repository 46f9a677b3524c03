// Crash records: one file per program that crashed the video driver, and the
// list of them read at start-up so those programs are skipped.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "host/log.h"
#include "shaders/compiler_status.h"

namespace {

constexpr const char* cache_folder = "shader_cache";

// Loaded once on the GPU thread before any compiler thread runs; read-only after.
u64 crash_keys[shaders_crash_list_capacity];
i32 crash_key_count = -1;

// The hex key at the start of `digits` (1 to 16 digits); 0 when there is none.
// No sign, space or "0x" is taken, unlike "%llx".
u64 parse_key(const char* digits) {
  u64 key = 0;
  int n = 0;
  for (; n < 17; n++) {
    const char c = digits[n];
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else break;
    if (n == 16) return 0;  // more digits than a key has
    key = key << 4 | static_cast<u64>(v);
  }
  return key;
}

}  // namespace

void shaders_write_crash_record_as(const char* prefix, u64 key, const char* source1, const char* source2) {
  host_mkdir(cache_folder);
  char path[128];
  snprintf(path, sizeof(path), "%s/%s%016" PRIx64 ".txt", cache_folder, prefix, key);
  FILE* f = fopen(path, "we");
  if (!f) return;
  fputs("// this program crashed the video driver. delete this file to try it again\n", f);
  if (source1) fputs(source1, f);
  if (source2) {
    fputs("\n// ----\n", f);
    fputs(source2, f);
  }
  fclose(f);
}

void shaders_write_crash_record(u64 key, const char* source1, const char* source2) {
  shaders_write_crash_record_as(shaders_crash_prefix(), key, source1, source2);
}

void shaders_crash_list_load() {
  if (crash_key_count >= 0) return;
  crash_key_count = 0;
  const char* prefix = shaders_crash_prefix();
  const u64 prefix_length = strlen(prefix);
  HostDirList list;
  if (host_dir_open(&list, cache_folder) != 0) return;
  while (host_dir_next(&list)) {
    if (strncmp(list.name, prefix, prefix_length) != 0) continue;
    const u64 key = parse_key(list.name + prefix_length);
    if (key == 0) continue;
    if (crash_key_count < shaders_crash_list_capacity) crash_keys[crash_key_count++] = key;
  }
  host_dir_close(&list);
  if (crash_key_count > 0)
    log_printf(1, "shaders: %d shader(s) crashed the video driver before and will be skipped (shader_cache/crash_*.txt)\n",
               crash_key_count);
}

i32 shaders_crash_list_has(u64 key) {
  for (i32 i = 0; i < crash_key_count; i++)
    if (crash_keys[i] == key) return 1;
  return 0;
}

i32 shaders_crash_list_count() { return crash_key_count; }

void shaders_crash_list_reset() { crash_key_count = -1; }
