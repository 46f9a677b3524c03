// Several guest threads in the service at once: buffer mappings made and
// undone side by side, and the first QueryEvent of a slot.
#include <set>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "nvdrv_fixture.h"
#include "support/log_capture.h"

namespace {

// Runs the service from several host threads at once to check that mappings and slot events stay
// consistent. Each thread has its own guest context, thread-local page and argument page, so what
// they share is the session, the open files and the service's own tables. The main thread joins
// the workers before it looks at the totals.
constexpr int threads = 4;

class NvdrvStress : public NvdrvTest {
 protected:
  void SetUp() override {
    NvdrvTest::SetUp();
    // One thread-local page per worker, placed after the page the fixture's own context uses.
    ASSERT_EQ(mem_map(tls_address + 0x1000, 0x1000 * threads, mem_state_thread_local, mem_perm_rw), 0);
  }

  // One ioctl from a thread's own context, its arguments in its own page.
  static NvReply thread_ioctl(GuestContext* c, u32 session_handle, u64 page, u32 fd, u32 cmd, const NvArgs& in) {
    std::memcpy(guest(page), in.bytes.data(), in.bytes.size());
    const u32 words[2] = {fd, cmd};
    guest_ipc::Request q = cmif(1);
    q.args = words;
    q.args_size = 8;
    q.a[q.a_count++] = {page, in.bytes.size(), 0};
    // Input and output share one page, so the reply overwrites the arguments.
    q.b[q.b_count++] = {page, in.bytes.size(), 0};
    NvReply r;
    r.reply = send_on(c, session_handle, q);
    r.nv = guest_ipc::word_at(r.reply.data, 0);
    // The bytes are copied out because the thread's next ioctl reuses the page.
    r.out.assign(guest(page), guest(page) + in.bytes.size());
    return r;
  }
  static GuestContext context(int index) {
    GuestContext c{};
    // The + 1 skips the first page: worker 0 gets tls_address + 0x1000 and worker 3 gets + 0x4000.
    c.tpidrro_el0 = tls_address + 0x1000 * (index + 1);
    c.memory_base = guest_memory_base;
    return c;
  }
};

TEST_F(NvdrvStress, MappingsMadeAndUndoneOnSeveralThreads) {
  const u32 nvmap = open("/dev/nvmap");
  const u32 as = open("/dev/nvhost-as-gpu");
  u32 handles[threads];
  // The buffers lie 0x100000 apart and are 0x20000 long, so a translated address tells whose
  // buffer it belongs to.
  for (int t = 0; t < threads; t++) handles[t] = nvmap_buffer(nvmap, 0x20000, heap_area + 0x100000 * t);
  constexpr int rounds = 300;
  std::vector<u64> vas[threads];
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      LogCapture log;
      GuestContext c = context(t);
      const u64 page = args_area + 0x1000 * t;
      for (int i = 0; i < rounds; i++) {
        NvArgs map(40);
        map.u32_at(8, handles[t]);
        const NvReply m = thread_ioctl(&c, session, page, as, nv_cmd(3, 0x41, 6, 40), map);
        const u64 va = m.u64_at(32);
        // 0x1F000 is the last page of the 0x20000 mapping, so a mapping only partly made fails
        // here.
        if (m.nv != 0 || gpu_mmu_translate(va + 0x1F000) != heap_area + 0x100000 * t + 0x1F000) {
          ADD_FAILURE() << "thread " << t << " round " << i;
          return;
        }
        // Each worker appends only to its own vector, so no lock is needed.
        vas[t].push_back(va);
        thread_ioctl(&c, session, page, as, nv_cmd(1, 0x41, 5, 8), NvArgs(8).u64_at(0, va));
      }
    });
  }
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(nvdrv_as_mapping_count(), 0u);
  std::set<u64> distinct;
  for (const std::vector<u64>& v : vas) distinct.insert(v.begin(), v.end());
  // 4 x 300 = 1200 different addresses: one that was unmapped is not handed out again during the
  // run.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(threads * rounds));
  GpuMappedRange left[4];
  EXPECT_EQ(gpu_mmu_ranges(left, 4), 0u);
}

TEST_F(NvdrvStress, TheFirstQueryEventsOfASlotShareOneEvent) {
  for (u32 slot = 0; slot < 16; slot++) {
    KernelObject* seen[threads] = {};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        GuestContext c = context(t);
        // Even threads use the 0x10000000 form and odd ones the plain slot number, so both ways
        // into the slot race to create its event. A second creation would leave some thread with
        // an event the slot does not hold.
        const u32 args[2] = {0, t % 2 ? slot : slot | 0x10000000};
        guest_ipc::Request q = cmif(4);
        q.args = args;
        q.args_size = 8;
        const guest_ipc::Reply r = send_on(&c, session, q);
        seen[t] = kernel_handle_lookup(r.copy_handles[0]);
      });
    }
    for (std::thread& t : pool) t.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(seen[t], nvdrv_event_get(slot)) << slot << " " << t;
  }
}

}  // namespace
