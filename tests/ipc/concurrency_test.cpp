// Guest threads at once on one domain session and on the log limiters.
#include <atomic>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace {

class Concurrency : public SessionTest {};

TEST_F(Concurrency, TwoThreadsOnOneDomainSessionOpenSendAndClose) {
  EchoService::destroyed = 0;
  const u32 handle = ipc_session_create(EchoService::make());
  send(handle, control(0));
  // The clone shares the domain table, so both threads add to and remove from one set of ids while
  // using different sessions.
  const u32 twin = send(handle, control(2)).move_handles[0];
  // The two pages hold one message area per worker, at 0x1000 and 0x2000 past tls_address, so
  // neither thread overwrites the other's request or reply.
  ASSERT_EQ(mem_map(tls_address + 0x1000, 0x2000, mem_state_thread_local, mem_perm_rw), 0);

  constexpr int rounds = 1500;
  int opened[2] = {};
  auto worker = [&](int index) {
    LogCapture log;  // this thread's "invalid domain object" lines
    GuestContext c{};
    c.tpidrro_el0 = tls_address + 0x1000 * (index + 1);
    const u32 session = index ? twin : handle;
    u32 last = 0;
    for (int i = 0; i < rounds; i++) {
      const u32 tag = static_cast<u32>(i);
      const guest_ipc::Reply o = send_on(&c, session, domain(1, 2, &tag));
      if (o.result != 0 || o.object_count != 1) {
        ADD_FAILURE() << "open " << i << " answered " << std::hex << o.result;
        return;
      }
      opened[index]++;
      // The second target is a guess at an id the other thread may hold: one past this thread's
      // previous id. It may be live, closed or never used, so both success and the invalid-object
      // result are accepted.
      const u32 id = o.objects[0];
      // The other thread's newest object may be closed at any time.
      const u32 other = last ? last + 1 : id;
      for (const u32 target : {id, other}) {
        const u32 result = send_on(&c, session, domain(target, 1, &tag)).result;
        if (result != 0 && result != ipc_result_invalid_domain_object) ADD_FAILURE() << std::hex << result;
      }
      send_on(&c, session, domain_close(id));
      last = id;
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(opened[0] + opened[1], 2 * rounds);
  // The root is not counted yet, as both handles still keep it alive. Closing the two adds the
  // last one, 3001 in all.
  EXPECT_EQ(EchoService::destroyed, 2 * rounds);  // every closed object went, once
  close_handle(handle);
  close_handle(twin);
  EXPECT_EQ(EchoService::destroyed, 2 * rounds + 1);
}

TEST_F(Concurrency, TheLimiterTablesTakeManyThreadsAtOnce) {
  constexpr int threads = 4;
  std::vector<std::thread> pool;
  int allowed[threads] = {};
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([t, &allowed] {
      LogCapture log;
      IpcService* s = hle_empty_service("busy");
      auto r = std::make_unique<IpcRequest>();
      char name[16];
      for (u32 i = 0; i < 400; i++) {
        std::snprintf(name, sizeof name, "n%u", i);
        // The four threads use the same names, so each pair is asked for four times and refused
        // once. Which thread is refused depends on timing; only the sum, 1200 of 1600, is fixed.
        allowed[t] += ipc_stub_should_log(name, 0) ? 1 : 0;
        r->command = i;
        ipc_answer_empty(s, r.get());
      }
      ipc_service_release(s);
    });
  }
  for (std::thread& t : pool) t.join();
  // 400 pairs fit the 512-entry table: each pair is allowed 3 times in all.
  EXPECT_EQ(allowed[0] + allowed[1] + allowed[2] + allowed[3], 400 * 3);
}

TEST_F(Concurrency, ACopyAndAnUnmapOnAnotherThreadNeverMeetHalfway) {
  constexpr u64 page = 0x10100000;
  std::atomic<bool> stop{false};
  std::thread mapper([&] {
    for (int i = 0; i < 2000; i++) {
      mem_map(page, 0x10000, mem_state_normal, mem_perm_rw);
      mem_unmap(page, 0x10000);
    }
    // Set only after the last unmap, so the copying loop overlaps the whole run of maps and
    // unmaps.
    stop = true;
  });
  // Static, because 64 KiB is a lot to put on a thread's stack.
  static u8 out[0x10000];
  int copied = 0;
  while (!stop) copied += ipc_copy_from_guest(out, page, sizeof out) ? 1 : 0;
  mapper.join();
  // Either answer is right at any moment; the host never faults.
  RecordProperty("copies_mapped", copied);
}

}  // namespace
