// csrng on several guest threads at once: each step is atomic, so together
// they hand out the generator's first bytes, each exactly once.
#include <algorithm>
#include <vector>

#include "services/system/system.h"
#include "support/service_test.h"

namespace {

class SystemConcurrency : public ServiceTest {};

u64 step(u64 state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

TEST_F(SystemConcurrency, CsrngOnFourThreadsHandsOutTheGeneratorsFirstBytes) {
  constexpr int threads = 4, requests = 200;
  constexpr u32 size = 24;
  csrng_reset_for_test();
  const u32 csrng = open(csrng_open_service());
  std::vector<u8> got[threads];
  on_threads(threads, [&](GuestContext* c, int t) {
    const u64 buffer = area + 0x1000 * t;
    for (int i = 0; i < requests; i++) {
      if (call_on(c, csrng, 0, {}, {{'B', buffer, size}}).result != 0) ADD_FAILURE();
      const std::vector<u8> bytes = read(buffer, size);
      got[t].insert(got[t].end(), bytes.begin(), bytes.end());
    }
  });

  std::vector<u8> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  u64 state = csrng_seed;
  std::vector<u8> expected(all.size());
  for (u8& b : expected) b = static_cast<u8>(state = step(state));
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  // Exactly that many steps were taken: the next byte follows them.
  EXPECT_EQ(csrng_next_byte(), static_cast<u8>(step(state)));
}

}  // namespace
