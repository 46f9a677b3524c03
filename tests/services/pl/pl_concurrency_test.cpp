// First pl requests on several guest threads at once: the block is built
// once and every thread sees it whole.
#include <atomic>
#include <thread>
#include <vector>

#include "host/paths.h"
#include "pl_fixture.h"

namespace {

class PlConcurrency : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::memcpy(saved_data_dir, data_dir, sizeof data_dir);
    std::snprintf(data_dir, sizeof data_dir, "%s", folder.dir.path.c_str());
    pl_set_system_fonts_for_test(folder.system_fonts, 1);
  }
  void TearDown() override {
    pl_reset_for_test();
    pl_set_system_fonts_for_test(nullptr, 0);
    std::memcpy(data_dir, saved_data_dir, sizeof data_dir);
    ServiceTest::TearDown();
  }

  FontFolder folder;
  char saved_data_dir[sizeof data_dir];
};

TEST_F(PlConcurrency, FourFirstRequestsBuildOneBlock) {
  write_bytes(folder.font("FontStandard", ".bfttf"), scramble(fake_font(0x3001, 1), 0x5EED));
  write_bytes(folder.system_font, fake_font(0x801, 2));
  constexpr int threads = 4;
  ASSERT_EQ(mem_map(tls_address + 0x1000, 0x1000 * threads, mem_state_thread_local, mem_perm_rw), 0);
  for (int round = 0; round < 10; round++) {
    pl_reset_for_test();
    u32 sessions[threads];
    for (u32& s : sessions) s = open(pl_open_service());
    std::atomic<int> ready{0};
    KernelObject* memory[threads] = {};
    u32 sizes[threads] = {};
    int lines[threads] = {};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        LogCapture log;
        GuestContext c{};
        c.tpidrro_el0 = tls_address + 0x1000 * (t + 1);
        ready++;
        while (ready.load() < threads) {
        }
        // Half ask for a size first: it must already be the whole table's.
        if (t % 2) sizes[t] = call_on(&c, sessions[t], 2, u32_bytes(1)).at<u32>(0);
        const ServiceAnswer a = call_on(&c, sessions[t], 4);
        if (!(t % 2)) sizes[t] = call_on(&c, sessions[t], 2, u32_bytes(1)).at<u32>(0);
        memory[t] = a.copy_handles.empty() ? nullptr : kernel_handle_lookup(a.copy_handles[0]);
        for (const u32 h : a.copy_handles) kernel_handle_close(h);
        const std::string text = log.text();
        for (size_t at = text.find("pl: FontStandard <-"); at != std::string::npos; at = text.find("pl: Font", at + 1))
          lines[t]++;
      });
    }
    for (std::thread& t : pool) t.join();
    int total = 0;
    for (int t = 0; t < threads; t++) {
      ASSERT_NE(memory[t], nullptr);
      EXPECT_EQ(memory[t], memory[0]);
      EXPECT_EQ(sizes[t], 0x801u);
      total += lines[t];
    }
    EXPECT_EQ(total, 1) << "round " << round;
    const u8* backing = reinterpret_cast<SharedMemory*>(memory[0])->backing;
    EXPECT_EQ(std::memcmp(backing + 8, fake_font(0x3001, 1).data(), 0x3001), 0);
    for (const u32 s : sessions) close_handle(s);
  }
}

}  // namespace
