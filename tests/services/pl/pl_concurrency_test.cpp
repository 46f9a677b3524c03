// First pl requests on several guest threads at once: the block is built
// once and every thread sees it whole.
#include "pl_fixture.h"

namespace {

class PlConcurrency : public PlServiceTest {};

TEST_F(PlConcurrency, FourFirstRequestsBuildOneBlock) {
  write_bytes(folder.font("FontStandard", ".bfttf"), scramble(fake_font(0x3001, 1), 0x5EED));
  write_bytes(folder.system_font, fake_font(0x801, 2));
  constexpr int threads = 4;
  for (int round = 0; round < 10; round++) {
    pl_reset_for_test();
    u32 sessions[threads];
    for (u32& s : sessions) s = open(pl_open_service());
    KernelObject* memory[threads] = {};
    u32 sizes[threads] = {};
    int lines[threads] = {};
    on_threads(threads, [&](GuestContext* c, int t) {
      LogCapture log;
      // Half ask for a size first: it must already be the whole table's.
      if (t % 2) sizes[t] = call_on(c, sessions[t], 2, u32_bytes(1)).at<u32>(0);
      const ServiceAnswer a = call_on(c, sessions[t], 4);
      if (!(t % 2)) sizes[t] = call_on(c, sessions[t], 2, u32_bytes(1)).at<u32>(0);
      memory[t] = a.copy_handles.empty() ? nullptr : kernel_handle_lookup(a.copy_handles[0]);
      for (const u32 h : a.copy_handles) kernel_handle_close(h);
      const std::string text = log.text();
      for (size_t at = text.find("pl: FontStandard <-"); at != std::string::npos; at = text.find("pl: Font", at + 1))
        lines[t]++;
    });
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
