#pragma once
// Guest memory tests: one reservation per process, an empty region map and
// default settings for every case; the map is printed when a case fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "core/recompiled_code.h"
#include "core/settings.h"

inline std::string memory_map_text() {
  std::string text;
  char line[160];
  for (i32 i = 0; i < mem_region_count(); i++) {
    const MemoryRegion& r = mem_regions()[i];
    std::snprintf(line, sizeof line, "  %010llx +%llx state %08x perm %u attr %u\n",
                  static_cast<unsigned long long>(r.base), static_cast<unsigned long long>(r.size), r.state,
                  r.permission, r.attribute);
    text += line;
  }
  return text.empty() ? "  (empty)\n" : text;
}

class MemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    mem_reserve_guest_space();
    // Another suite in this binary may have set the null trap (the setting
    // null_trap=1 protects the first 64 KiB): these cases write there.
    host_commit_memory(guest_memory_base, guest_low_commit_size);
    mem_reset_for_test();
    saved_settings_memory_gb = settings.memory_gb;
    saved_settings_heap_limit = settings.heap_limit;
    saved_layout = guest_layout;
    saved_descriptor = module_descriptor;
    saved_program_id = code_module_program_id;
  }
  void TearDown() override {
    if (HasFailure()) std::printf("region map:\n%s", memory_map_text().c_str());
    mem_reset_for_test();
    settings.memory_gb = saved_settings_memory_gb;
    settings.heap_limit = saved_settings_heap_limit;
    guest_layout = saved_layout;
    module_descriptor = saved_descriptor;
    code_module_program_id = saved_program_id;
  }

 public:
  // The region or gap as QueryMemory reports it to the guest.
  static MemoryInfo query_info(u64 address) {
    const MemoryRegion r = mem_query(address);
    return {r.base, r.size, r.state & 0xFF, r.attribute, r.permission & 7, r.ipc_refcount, r.device_refcount, 0};
  }

 protected:
  i32 saved_settings_memory_gb = 0;
  u64 saved_settings_heap_limit = 0;
  GuestLayout saved_layout = {};
  const ModuleDescriptor* saved_descriptor = nullptr;
  u64 saved_program_id = 0;
};
