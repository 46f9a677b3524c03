// The checked buffer copy: only wholly mapped guest ranges are touched.
#include "session_fixture.h"

namespace {

class BufferCopy : public SessionTest {};

TEST_F(BufferCopy, OnlyWhollyMappedRangesAreCopied) {
  const u64 page = buffer_address;  // one mapped page, nothing mapped after it
  // In the wrapping case address plus size comes to 8, so comparing only the sum with a limit
  // would accept it. The case past the page's end has 0x10 bytes mapped and 0x10 not.
  const struct {
    const char* what;
    u64 address, size;
    bool ok;
  } cases[] = {
      {"inside the page", page + 0x10, 0x20, true},
      {"the whole page", page, 0x1000, true},
      {"running past its end", page + 0xFF0, 0x20, false},
      {"starting before it", page - 0x10, 0x20, false},
      {"unmapped", page + 0x2000, 0x10, false},
      {"below the map", 0x1000, 0x10, false},
      {"ending at the guest space's end", 0x2000000000ull - 0x10, 0x10, false},
      {"past the guest space", 0x2000000000ull, 0x10, false},
      {"wrapping", ~0ull - 0x7, 0x10, false},
      {"a 36-bit size", page, 0xFFFFFFFFFull, false},
      {"size 0 anywhere", 0x7FFFFFFFFFull, 0, true},
  };
  u8* host = mem_host_pointer(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool reached = false;
    EXPECT_EQ(ipc_with_guest_buffer(
                  c.address, c.size, [](u8*, u64, void* arg) { *static_cast<bool*>(arg) = true; }, &reached),
              c.ok);
    // Size 0 succeeds even at an unmapped address, but the callback is not run, as there is no
    // memory to hand it.
    EXPECT_EQ(reached, c.ok && c.size != 0);
    // The arrays below hold 0x1000 bytes, so the huge size is tried only with the callback above.
    if (c.size > 0x1000) continue;
    // Filled again for each case, because a successful copy to the guest leaves 0x55 behind.
    for (u32 i = 0; i < 0x1000; i++) host[i] = static_cast<u8>(i * 7);
    u8 out[0x1000];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(ipc_copy_from_guest(out, c.address, c.size), c.ok);
    if (c.ok && c.size) {
      EXPECT_EQ(std::memcmp(out, mem_host_pointer(c.address), c.size), 0);
    } else {
      EXPECT_EQ(out[0], 0xAA);  // nothing copied
    }
    u8 in[0x1000];
    std::memset(in, 0x55, sizeof in);
    EXPECT_EQ(ipc_copy_to_guest(c.address, in, c.size), c.ok);
    // An accepted write may change the page; after a refused one it must still hold the pattern.
    if (c.ok) continue;
    for (u32 i = 0; i < 0x1000; i++) ASSERT_EQ(host[i], static_cast<u8>(i * 7)) << "written at " << i;
  }
}

}  // namespace
