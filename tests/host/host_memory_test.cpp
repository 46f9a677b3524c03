/*
 * Checks reserving, committing, decommitting and protecting guest pages, and judges the calls by
 * the permissions the kernel reports as well as by their results. The fixture reserves a block of
 * pages, registers its middle as the guest reservation and keeps host pages on both sides, so a
 * call that reaches too far shows up there. The registration outlives a single test, so the
 * fixture saves the earlier one first and puts it back at the end.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host.h"

namespace {

// The kernel's view of the page at `address`: "rw-p", "---p", ... from
// /proc/self/maps, or "unmapped".
std::string maps_permissions(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  FILE* maps = fopen("/proc/self/maps", "r");
  char line[512];
  std::string found = "unmapped";
  while (maps && fgets(line, sizeof(line), maps)) {
    // The kernel joins neighbouring pages with equal permissions into one line, so the address is
    // looked for inside [begin, end) and not compared with begin alone.
    unsigned long begin = 0, end = 0;
    char perms[5] = "";
    if (sscanf(line, "%lx-%lx %4s", &begin, &end, perms) == 3 && at >= begin && at < end) {
      found = perms;
      break;
    }
  }
  if (maps) fclose(maps);
  return found;
}

// 20 pages: 0 and 19 are host data (read-write, filled with 0x5A), 1 and 18
// are host pages without access, and 2..17 are the guest reservation.
class HostMemory : public testing::Test {
 protected:
  static constexpr int pages = 20;
  static constexpr int guest_first = 2;
  static constexpr int guest_pages = 16;

  void SetUp() override {
    host_get_guest_reservation(&saved_base, &saved_size);  // the guest space, when a test made it
    // The page size comes from the system, so no test may assume 4096 bytes.
    page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    base = static_cast<u8*>(host_reserve_memory(pages * page));
    ASSERT_NE(base, nullptr);
    for (int host_page : {0, pages - 1}) {
      ASSERT_EQ(mprotect(at(host_page), page, PROT_READ | PROT_WRITE), 0);
      memset(at(host_page), 0x5A, page);
    }
    host_set_guest_reservation(at(guest_first), guest_pages * page);
  }
  void TearDown() override {
    // The old registration goes back before the unmapping, so the registered range does not name
    // memory that is gone.
    host_set_guest_reservation(saved_base, saved_size);
    munmap(base, pages * page);
  }

  u8* at(int index) const { return base + index * page; }
  std::string perms(int index) const { return maps_permissions(at(index)); }
  // Reads the whole page, so a page that lost its access would fault here instead of giving false.
  bool host_data_intact(int index) const {
    for (u64 i = 0; i < page; i++)
      if (at(index)[i] != 0x5A) return false;
    return true;
  }

  u64 page = 0;
  u8* base = nullptr;
  void* saved_base = nullptr;
  u64 saved_size = 0;
};

TEST_F(HostMemory, ReserveCommitDecommitAndProtectAsTheKernelSeesThem) {
  EXPECT_EQ(perms(5), "---p");
  // Commits pages 4 to 6. Pages 3 and 7 are the neighbours that must stay without access.
  EXPECT_EQ(host_commit_memory(at(4), 3 * page), 0);
  EXPECT_EQ(perms(3), "---p");
  for (int i : {4, 5, 6}) EXPECT_EQ(perms(i), "rw-p") << i;
  EXPECT_EQ(perms(7), "---p");
  memset(at(4), 0x77, 3 * page);

  host_decommit_memory(at(5), page);
  EXPECT_EQ(perms(5), "---p");
  EXPECT_EQ(perms(4), "rw-p");
  EXPECT_EQ(at(6)[0], 0x77);  // neighbours keep their contents

  // The result is nonzero on success and 0 on refusal, the reverse of host_commit_memory with its
  // 0 and -1.
  EXPECT_NE(host_protect_readonly(at(4), page), 0);
  EXPECT_EQ(perms(4), "r--p");
  EXPECT_EQ(at(4)[page - 1], 0x77);

  host_decommit_memory(at(6), 0);  // nothing
  EXPECT_EQ(perms(6), "rw-p");
}

TEST_F(HostMemory, RangesCoverEveryPageTheyTouch) {
  // Two bytes, the last of page 8 and the first of page 9, so both pages get committed.
  EXPECT_EQ(host_commit_memory(at(8) + page - 1, 2), 0);
  EXPECT_EQ(perms(8), "rw-p");
  EXPECT_EQ(perms(9), "rw-p");
  EXPECT_EQ(perms(10), "---p");
  // A single byte in the middle of page 9 takes the whole page away.
  host_decommit_memory(at(9) + 10, 1);
  EXPECT_EQ(perms(9), "---p");
  EXPECT_EQ(perms(8), "rw-p");
}

TEST_F(HostMemory, DecommittedPagesReadZeroAfterRecommit) {
  ASSERT_EQ(host_commit_memory(at(10), 2 * page), 0);
  // A nonzero pattern, so bytes that survived the decommit would be seen below.
  memset(at(10), 0xC3, 2 * page);
  host_decommit_memory(at(10), 2 * page);
  ASSERT_EQ(host_commit_memory(at(10), 2 * page), 0);
  for (u64 i = 0; i < 2 * page; i++) ASSERT_EQ(at(10)[i], 0) << i;
  // Committing committed pages keeps what they hold.
  at(10)[5] = 9;
  ASSERT_EQ(host_commit_memory(at(10), page), 0);
  EXPECT_EQ(at(10)[5], 9);
}

TEST_F(HostMemory, NothingOutsideTheReservationIsTouched) {
  // All guest pages are committed first, so a "---p" afterwards proves that a decommit reached the
  // page.
  for (int i = guest_first; i < guest_first + guest_pages; i++) ASSERT_EQ(host_commit_memory(at(i), page), 0);
  // Straddling ranges act on their guest part only.
  host_decommit_memory(at(0), 4 * page);
  // Covers pages 16 to 19, of which 16 and 17 are guest pages. The call above covered 0 to 3, with
  // 2 and 3 as its guest part.
  host_decommit_memory(at(16), 4 * page);
  EXPECT_EQ(perms(0), "rw-p");
  EXPECT_EQ(perms(19), "rw-p");
  EXPECT_TRUE(host_data_intact(0));
  EXPECT_TRUE(host_data_intact(19));
  for (int i : {2, 3, 16, 17}) EXPECT_EQ(perms(i), "---p") << i;
  EXPECT_EQ(perms(15), "rw-p");

  // Commit does not clip as decommit does: page 2 is a guest page, but page 1 is not, so the whole
  // range is refused.
  EXPECT_EQ(host_commit_memory(at(1), 2 * page), -1);  // not wholly inside
  EXPECT_EQ(perms(1), "---p");
  EXPECT_EQ(host_commit_memory(at(18), page), -1);
  EXPECT_EQ(perms(18), "---p");
  EXPECT_EQ(host_protect_readonly(at(19), page), 0);
  EXPECT_EQ(perms(19), "rw-p");

  // Ranges that wrap around the address space are refused whole.
  EXPECT_EQ(host_commit_memory(at(3), ~0ull), -1);
  EXPECT_EQ(perms(3), "---p");
  // Decommit returns no result, so the refusal has to be read from page 10, which is still
  // committed from the loop above.
  host_decommit_memory(at(10), ~0ull - 100);
  EXPECT_EQ(perms(10), "rw-p");

  // Without a registered reservation nothing is touched at all.
  host_set_guest_reservation(nullptr, 0);
  EXPECT_EQ(host_commit_memory(at(3), page), -1);
  EXPECT_EQ(perms(3), "---p");
  host_decommit_memory(at(10), page);
  EXPECT_EQ(perms(10), "rw-p");
}

TEST_F(HostMemory, WriteToAReadOnlyRangeFaults) {
  ASSERT_EQ(host_commit_memory(at(12), page), 0);
  ASSERT_NE(host_protect_readonly(at(12), page), 0);
  // volatile keeps the compiler from dropping a store whose value nobody reads.
  volatile u8* target = at(12);
  // The write runs in a child process, so the fault ends that child and not the test run.
  EXPECT_DEATH(target[0] = 1, "");
}

TEST_F(HostMemory, WriteWatchIsNeverOn) {
  setenv("ABL_WW", "1", 1);
  void* watched = host_reserve_memory(page);
  // Unset before the first check that can leave the test, so the variable does not reach later
  // tests.
  unsetenv("ABL_WW");
  ASSERT_NE(watched, nullptr);
  EXPECT_EQ(write_watch_enabled, 0);
  // The scan must report -1 and must not call back, which FAIL would record.
  EXPECT_EQ(host_scan_written_pages(watched, page, [](u64) { FAIL(); }), -1);
  munmap(watched, page);
}

}  // namespace
