// csrng on several guest threads at once: each step is atomic, so together
// they hand out the generator's first bytes, each exactly once.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "services/system/system.h"
#include "support/service_test.h"

namespace {

class SystemConcurrency : public ServiceTest {};

TEST_F(SystemConcurrency, CsrngOnFourThreadsHandsOutTheGeneratorsFirstBytes) {
  constexpr int threads = 4, requests = 200;
  constexpr u32 size = 24;
  ASSERT_EQ(mem_map(tls_address + 0x1000, 0x1000 * threads, mem_state_thread_local, mem_perm_rw), 0);
  csrng_reset_for_test();
  const u32 csrng = open(csrng_open_service());
  std::vector<u8> got[threads];
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      GuestContext c{};
      c.tpidrro_el0 = tls_address + 0x1000 * (t + 1);
      const u64 buffer = area + 0x1000 * t;
      ready++;
      while (ready.load() < threads) {
      }
      for (int i = 0; i < requests; i++) {
        if (call_on(&c, csrng, 0, {}, {{'B', buffer, size}}).result != 0) ADD_FAILURE();
        const std::vector<u8> bytes = read(buffer, size);
        got[t].insert(got[t].end(), bytes.begin(), bytes.end());
      }
    });
  }
  for (std::thread& t : pool) t.join();

  std::vector<u8> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  u64 state = csrng_seed;
  std::vector<u8> expected(all.size());
  for (u8& b : expected) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<u8>(state);
  }
  // The steps are the generator's first ones, so the next byte follows them.
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  EXPECT_EQ(csrng_next_byte(), static_cast<u8>(state));
}

}  // namespace
