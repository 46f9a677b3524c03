// ro in guest memory: NRO images written by the sample's writer into a
// source area, a code module that lists one of them as translated, and the
// map read back through QueryMemory's view of the regions.
#include "services/ro/ro.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/code_module.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "sample/nro_writer.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// Loads and unloads NRO images, both by direct calls and through the service's commands 0 and 1,
// and checks where they land. The fixture points the global module table and code_end at values of
// its own. An image that matches the table's one module goes to that module's base while the base
// is free; otherwise it goes to free space above code_end. A refused load must leave the memory
// map as it was.
constexpr u64 source = 0x20000000;
constexpr u64 source_size = 0x100000;
constexpr u64 translated_base = 0x8200000;
constexpr u64 image_size = 0x4000;  // text 0x2000, rodata 0x1000, data 0x1000
constexpr u64 bss_size = 0x3000;

class Ro : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ro_reset_for_test();
    ASSERT_EQ(mem_map(source, source_size, mem_state_normal, mem_perm_rw), 0);
    module = {};
    module.name = "nro";
    module.base = translated_base;
    module.size = image_size + bss_size;
    for (int i = 0; i < 32; i++) module.build_id[i] = static_cast<u8>(0xA0 + i);
    module.kind = 2;
    descriptor = {};
    descriptor.module_count = 1;
    descriptor.modules = &module;
    // From here on the globals point into this fixture object, so TearDown has to put the old
    // values back before the object goes away.
    saved_descriptor = module_descriptor;
    saved_code_end = code_end;
    module_descriptor = &descriptor;
    // Images without a place of their own go above this address: 0x8210000 rounded up to a 2 MiB
    // step is 0x8400000, the first free place the tests expect.
    code_end = translated_base + 0x10000;
    // Comes after the module is filled in, since the image's header copies its build id.
    write_image(source, image_size);
  }
  void TearDown() override {
    module_descriptor = saved_descriptor;
    code_end = saved_code_end;
    ro_reset_for_test();
    ServiceTest::TearDown();
  }

 public:
  // An image of `size` bytes at `at`, with the translated module's build id.
  void write_image(u64 at, u64 size, u32 text = 0x2000, u32 rodata_at = 0x2000, u32 data_at = 0x3000) {
    u8* out = guest_bytes(at);
    for (u64 i = 0; i < size; i++) out[i] = static_cast<u8>(i * 7 + 1);
    sample::NroHeader h{};
    h.image_size = static_cast<u32>(size);
    h.text_offset = 0;
    h.text_size = text;
    h.rodata_offset = rodata_at;
    h.rodata_size = 0x1000;
    h.data_offset = data_at;
    // With data_at past the image this wraps: 0x4000 - 0x8000 gives 0xFFFFC000, and adding the
    // offset back in 32 bits gives 0x4000, exactly the image's end. The row "data past the end"
    // therefore needs a bounds check whose sum does not overflow.
    h.data_size = static_cast<u32>(size) - data_at;
    h.bss_size = static_cast<u32>(bss_size);
    std::memcpy(h.build_id, module.build_id, 32);
    sample::nro_write_header(out, h);
  }
  std::vector<u8> load_args(u64 address, u64 size, u64 bss) {
    return u64_bytes(0) + u64_bytes(address) + u64_bytes(size) + u64_bytes(0) + u64_bytes(bss);
  }
  // The map as (base, size, state, permission) rows from `low` on.
  static std::vector<u64> map_from(u64 low, u64 high) {
    std::vector<u64> rows;
    for (u64 at = low; at < high;) {
      const MemoryRegion r = mem_query(at);
      rows.insert(rows.end(), {r.base, r.size, r.state, r.permission});
      // A region of size zero, or one whose end wraps past the top of the address space, would not
      // move `at` forward, so the walk stops instead of looping forever.
      if (r.base + r.size <= at) break;
      at = r.base + r.size;
    }
    return rows;
  }

  GuestModule module{};
  ModuleDescriptor descriptor{};
  const ModuleDescriptor* saved_descriptor = nullptr;
  u64 saved_code_end = 0;
};

TEST_F(Ro, ATranslatedModuleGoesToItsBaseWithItsSegmentsAndZeroedBss) {
  LogCapture log;
  fill(source + image_size, 0x3000, 0xEE);  // the game's bytes after the image are not the bss
  const u64 at = ro_load_nro(source, image_size, bss_size);
  ASSERT_EQ(at, translated_base);
  EXPECT_EQ(read(at, image_size), read(source, image_size));
  EXPECT_EQ(read(at + image_size, bss_size), std::vector<u8>(bss_size, 0));
  // The bss runs from 0x4000 to 0x7000, so the row at 0x6000 checks its last page, which must be
  // mapped like the data before it.
  const struct {
    u64 offset;
    u32 state, permission;
  } rows[] = {{0, mem_state_code, mem_perm_rx},
              {0x2000, mem_state_code, mem_perm_r},
              {0x3000, mem_state_code_data, mem_perm_rw},
              {0x6000, mem_state_code_data, mem_perm_rw}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    const MemoryRegion r = mem_query(at + row.offset);
    EXPECT_EQ(r.state, row.state);
    EXPECT_EQ(r.permission, row.permission);
  }
  EXPECT_EQ(mem_query(at + image_size + bss_size).state, mem_state_free);
  EXPECT_NE(log.text().find("ro: module a0a1a2a3... mapped at 8200000 (0.0 MB, recompiled)\n"), std::string::npos);
}

TEST_F(Ro, ASecondCopyGoesToFreeSpaceAndUnloadThenReloadReturnsToTheBase) {
  const u32 ro = open(ro_open_service());
  ASSERT_EQ(call(ro, 0, load_args(source, image_size, bss_size)).data, u64_bytes(translated_base));
  LogCapture log;
  const ServiceAnswer second = call(ro, 0, load_args(source, image_size, bss_size));
  ASSERT_EQ(second.result, 0u);
  const u64 other = second.at<u64>(0);
  EXPECT_EQ(other, 0x8400000u);  // the first 2 MiB step above the translated code
  EXPECT_EQ(read(other, image_size), read(source, image_size));
  EXPECT_EQ(read(other + image_size, bss_size), std::vector<u8>(bss_size, 0));
  EXPECT_EQ(mem_query(other).permission, mem_perm_rx);
  EXPECT_NE(log.text().find("mapped at 8400000 (0.0 MB, interpreted, not in the recompiled code)"),
            std::string::npos);

  // ro_unload_nro returns false for an address that ro has not mapped, but the command answers 0
  // all the same, as the repeated unload shows.
  run_cases(*this, ro,
            {
                {"unload the base", 1, u64_bytes(0) + u64_bytes(translated_base), 0, {}},
                {"unload the copy", 1, u64_bytes(0) + u64_bytes(other), 0, {}},
                {"unload again: nothing", 1, u64_bytes(0) + u64_bytes(other), 0, {}},
                {"2", 2, {}, 0, {}},
                {"3", 3, {}, 0, {}},
                {"4", 4, {}, 0, {}},
                {"10", 10, {}, 0, {}},
            });
  EXPECT_EQ(mem_query(translated_base).state, mem_state_free);
  EXPECT_EQ(mem_query(other).state, mem_state_free);
  EXPECT_EQ(call(ro, 0, load_args(source, image_size, bss_size)).data, u64_bytes(translated_base));
}

TEST_F(Ro, UnloadsOfAddressesRoDidNotMapChangeNothing) {
  const std::vector<u64> before = map_from(ServiceTest::area, source + source_size);
  EXPECT_FALSE(ro_unload_nro(source));
  EXPECT_FALSE(ro_unload_nro(ServiceTest::area));
  EXPECT_FALSE(ro_unload_nro(0));
  EXPECT_EQ(map_from(ServiceTest::area, source + source_size), before);
}

TEST_F(Ro, HostileImagesAreRefusedWithTheMapUnchanged) {
  const u32 ro = open(ro_open_service());
  // The range covers the translated base, the free space above the code and the source area, so a
  // mapping left behind by a refused load would show up.
  const std::vector<u64> before = map_from(0x8000000, 0x30000000);
  const struct {
    const char* what;
    // In the wrapping row the bss is 0xFFFFFFFFFFFFF000, which is page-aligned and so passes an
    // alignment check. Adding the image's 0x4000 wraps to 0x3000, a sum that looks small enough to
    // map.
    u64 address, size, bss;
    // Takes the fixture as a Ro&, which is why write_image is public: a test class derived from Ro
    // cannot reach protected members through a reference to the base.
    void (*prepare)(Ro&);
  } rows[] = {
      {"size 0x1001", source, 0x1001, 0, nullptr},
      {"size 127", source, 127, 0, nullptr},
      {"size 0", source, 0, 0, nullptr},
      {"misaligned address", source + 0x10, image_size, 0, nullptr},
      {"misaligned bss", source, image_size, 0x800, nullptr},
      {"size and bss wrap", source, image_size, ~u64{0} - 0xFFF, nullptr},
      {"the source runs past mapped memory", source + source_size - 0x2000, image_size, 0, nullptr},
      {"an unmapped source", 0x30000000, image_size, 0, nullptr},
      {"no magic", source, image_size, 0, [](Ro& t) { t.guest_bytes(source)[0x10] = 'X'; }},
      {"text past the end", source, image_size, 0, [](Ro& t) { t.write_image(source, image_size, 0x9000); }},
      {"rodata before text ends", source, image_size, 0,
       [](Ro& t) { t.write_image(source, image_size, 0x2000, 0x1000, 0x3000); }},
      {"data past the end", source, image_size, bss_size,
       [](Ro& t) { t.write_image(source, image_size, 0x2000, 0x2000, 0x8000); }},
      {"data before rodata ends", source, image_size, 0,
       [](Ro& t) { t.write_image(source, image_size, 0x2000, 0x2000, 0x2800); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts each row from a good image, so that the damage done by one row's prepare cannot be
    // the reason the next row is refused.
    write_image(source, image_size);
    if (row.prepare) row.prepare(*this);
    const ServiceAnswer a = call(ro, 0, load_args(row.address, row.size, row.bss));
    EXPECT_EQ(a.result, ro_result_refused);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(map_from(0x8000000, 0x30000000), before);
  }
}

TEST_F(Ro, ATakenBaseOrAnUnknownImageGoesToFreeSpace) {
  ASSERT_EQ(mem_map(translated_base, 0x1000, mem_state_normal, mem_perm_rw), 0);
  // None of these loads is unloaded, so each one takes the next 2 MiB step: 0x8400000, 0x8600000,
  // then 0x8800000.
  EXPECT_EQ(ro_load_nro(source, image_size, bss_size), 0x8400000u);
  // The image in the source area keeps the id written in SetUp, so one flipped bit here makes the
  // two differ. The same XOR further down restores the match.
  module.build_id[5] ^= 1;
  EXPECT_EQ(ro_load_nro(source, image_size, bss_size), 0x8600000u);
  // A module too small for image + bss is not the image's.
  module.build_id[5] ^= 1;
  module.size = image_size;
  EXPECT_EQ(ro_load_nro(source, image_size, bss_size), 0x8800000u);
}

TEST_F(Ro, SixtyFiveLoadsAllUnload) {
  std::vector<u64> at;
  // Nothing is unloaded until all 65 are in place, so ro has to keep track of them all at once.
  for (int i = 0; i < 65; i++) {
    at.push_back(ro_load_nro(source, image_size, 0));
    ASSERT_NE(at.back(), 0u) << i;
  }
  for (const u64 a : at) EXPECT_TRUE(ro_unload_nro(a));
  for (const u64 a : at) EXPECT_EQ(mem_query(a).state, mem_state_free);
}

using RoConcurrent = Ro;

TEST_F(RoConcurrent, LoadsOnFourThreadsGetDistinctPlacesAndAllUnload) {
  std::vector<u64> at(4 * 8);
  on_threads(4, [&](GuestContext*, int t) {
    for (int i = 0; i < 8; i++) at[static_cast<size_t>(t * 8 + i)] = ro_load_nro(source, image_size, 0);
  });
  // Sorting puts equal addresses side by side for adjacent_find and brings a failed load's 0 to
  // the front. The translated base lies below the free space, so it must come first, and being
  // distinct it went to just one load.
  std::sort(at.begin(), at.end());
  EXPECT_NE(at.front(), 0u);
  EXPECT_EQ(std::adjacent_find(at.begin(), at.end()), at.end());
  EXPECT_EQ(at.front(), translated_base);
  // After the sort a thread's eight slots need not hold the addresses it loaded itself, so images
  // are also unloaded from other threads.
  on_threads(4, [&](GuestContext*, int t) {
    for (int i = 0; i < 8; i++) EXPECT_TRUE(ro_unload_nro(at[static_cast<size_t>(t * 8 + i)]));
  });
}

}  // namespace
