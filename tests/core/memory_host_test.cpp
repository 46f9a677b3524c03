// Guest memory on the host side: commitment, the null trap, the bounds of
// the reservation and the guest-range check.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "memory_fixture.h"

namespace {

using MemoryHostTest = MemoryTest;

TEST_F(MemoryHostTest, FirstPagesAreCommitted) {
  ASSERT_NE(guest_memory_base, nullptr);
  mem_write64(0x8000, 0x1122334455667788ull);
  EXPECT_EQ(mem_read64(0x8000), 0x1122334455667788ull);
  EXPECT_EQ(mem_read32(0xFFFC), 0u);
  mem_write64(0x8000, 0);
}

TEST_F(MemoryHostTest, DecommitThenRecommitReadsZeros) {
  const u64 a = 0x10000000;
  ASSERT_EQ(mem_map(a, 0x20000, mem_state_normal, mem_perm_rw), 0);
  std::memset(mem_host_pointer(a), 0xA5, 0x20000);
  mem_unmap(a + 0x1000, 0x1000);
  ASSERT_EQ(mem_map(a + 0x1000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  EXPECT_EQ(mem_read64(a + 0x1000), 0u);
  EXPECT_EQ(mem_read64(a + 0x1FF8), 0u);
  // Its neighbours keep their bytes.
  EXPECT_EQ(mem_read32(a + 0xFFC), 0xA5A5A5A5u);
  EXPECT_EQ(mem_read32(a + 0x2000), 0xA5A5A5A5u);
}

TEST_F(MemoryHostTest, NullTrapKillsOnWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mem_reserve_guest_space();
        mem_protect_null_page();
        // Reads still work; the write faults.
        if (mem_read32(0x100) != 0) std::exit(0);
        mem_write32(0x100, 1);
        std::exit(0);
      },
      "");
}

// The permissions of the host mapping holding the address ("r", "w" in
// /proc/self/maps), or "" when nothing is mapped there.
std::string host_mapping_at(const void* address) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  std::string found;
  char line[512];
  const auto a = reinterpret_cast<unsigned long long>(address);
  while (maps && std::fgets(line, sizeof line, maps)) {
    unsigned long long begin = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%llx-%llx %7s", &begin, &end, perms) == 3 && begin <= a && a < end) found = perms;
  }
  if (maps) std::fclose(maps);
  return found;
}

TEST_F(MemoryHostTest, NothingLeavesTheReservation) {
  // Canary pages just past the reservation's end: whatever host mapping is
  // there, or pages of our own when the place is free.
  u8* past = guest_memory_base + guest_space_size;
  constexpr u64 canary_size = 0x2000;
  void* own = nullptr;
  if (host_mapping_at(past).empty()) {
    own = mmap(past, canary_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(own, past);
    std::memset(own, 0xC3, canary_size);
  }
  const std::string perms = host_mapping_at(past);
  if (perms.size() < 2 || perms[0] != 'r' || host_mapping_at(past + canary_size - 1) != perms)
    GTEST_SKIP() << "the host mapping past the reservation is not readable: " << perms;
  std::vector<u8> before(past, past + canary_size);
  ASSERT_EQ(mem_map(0x1FFFFFF000, 0x1000, mem_state_normal, mem_perm_rw), 0);

  mem_unmap(0x1FFFFFF000, 0x100000);
  mem_unmap(0x1FFFFFF000, ~0ull - 0x1FFFFFF000);  // wraps once rounded
  mem_unmap(0x2000000000, 0x2000);
  mem_unmap(0x1FFFFFFFFF, 0x10000);
  mem_unmap(~0ull - 0xFFF, 0x2000);
  EXPECT_EQ(mem_map(0x1FFFFFF000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  mem_unmap(0x1FFFFFF000, 0x100000);

  // Still mapped as before, still holding its bytes.
  EXPECT_EQ(host_mapping_at(past), perms);
  EXPECT_EQ(std::memcmp(before.data(), past, canary_size), 0);
  if (own) munmap(own, canary_size);
}

TEST_F(MemoryHostTest, UnmapBelowTheMappableStartKeepsTheFirstPages) {
  mem_write32(0x2000, 0xDEADBEEF);
  mem_unmap(0, 0x8001000);
  mem_unmap(0, 0x10000);
  EXPECT_EQ(mem_read32(0x2000), 0xDEADBEEFu);
  mem_write32(0x2000, 0);
}

struct RangeCase {
  u64 address;
  u64 size;
  bool ok;
};

TEST_F(MemoryHostTest, GuestRangeCheck) {
  const RangeCase cases[] = {
      {0, 0, true},
      {0, guest_space_size, true},
      {0, guest_space_size + 1, false},
      {guest_space_size, 0, true},  // empty, at the end
      {guest_space_size, 1, false},
      {guest_space_size - 1, 1, true},
      {guest_space_size - 8, 9, false},
      {1, ~0ull, false},
      {~0ull, 2, false},  // wraps
      {~0ull - 7, 8, false},
      {0x8000000000000000ull, 0x8000000000000000ull, false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " +" << c.size);
    EXPECT_EQ(mem_guest_range_ok(c.address, c.size), c.ok);
    EXPECT_EQ(mem_guest_pointer(c.address, c.size) != nullptr, c.ok);
  }
  EXPECT_EQ(mem_guest_pointer(0x1234, 4), guest_memory_base + 0x1234);
}

TEST_F(MemoryHostTest, WordsOutsideTheGuestSpaceAreRefused) {
  ASSERT_EQ(mem_map(0x1FFFFFF000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  mem_write64(0x1FFFFFFFF8, 0x0102030405060708ull);
  EXPECT_EQ(mem_read64(0x1FFFFFFFF8), 0x0102030405060708ull);
  EXPECT_EQ(mem_read32(0x1FFFFFFFFC), 0x01020304u);
  // Straddling the end or far away: no access at all.
  mem_write64(0x1FFFFFFFFC, ~0ull);
  mem_write32(~0ull - 1, 1);
  EXPECT_EQ(mem_read64(0x1FFFFFFFFC), 0u);
  EXPECT_EQ(mem_read32(~0ull - 1), 0u);
  EXPECT_EQ(mem_read64(0x1FFFFFFFF8), 0x0102030405060708ull);
}

}  // namespace
