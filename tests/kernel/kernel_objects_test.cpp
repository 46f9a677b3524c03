// Kernel objects: the handle table with its generations, reference counts,
// events, shared memory and transfer memory.
#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "support/log_capture.h"

namespace {

using HandleTableTest = KernelTest;

// An object that counts its destroys; kind 3 stands in for an IPC session.
struct CountedObject {
  // Has to stay the first member: count_destroy casts the header's address straight back to the
  // whole object.
  KernelObject header;
  int destroyed = 0;
};
// Only counts and frees nothing, so a test can still read the counter after the last reference is
// gone.
void count_destroy(KernelObject* object) { reinterpret_cast<CountedObject*>(object)->destroyed++; }

// The new object starts without references and each handle adds one, so the refcount equals the
// number of open handles until something acquires or retains it.
CountedObject* counted(u32 kind = kernel_kind_session) {
  auto* o = new CountedObject{};
  kernel_object_init(&o->header, kind, "counted", count_destroy, nullptr);
  return o;
}

// A handle is generation << 15 | slot, so 0x8001 is slot 1 in generation 1. Slots are handed out
// in rising order, and a freed one waits until the cursor has passed the end of the table.
TEST_F(HandleTableTest, HandlesCarrySlotAndGenerationAndAreReusedOnceTheCursorComesRound) {
  // The fixture's own thread took 0x8001.
  EXPECT_EQ(self_handle, 0x8001u);
  CountedObject* o = counted();
  const u32 second = kernel_handle_create(&o->header);
  EXPECT_EQ(second, 0x8002u);
  // Slot 1 is free from here on, yet the next handle must take slot 3: a closed slot isn't reused
  // at once.
  EXPECT_EQ(kernel_handle_close(self_handle), 0u);
  // Slots 3..4095, then the cursor comes round to slot 1 with its next generation.
  std::vector<u32> rest;
  for (u32 slot = 3; slot < handle_table_size; slot++) rest.push_back(kernel_handle_create(&o->header));
  EXPECT_EQ(rest.front(), 0x8003u);
  EXPECT_EQ(rest.back(), 0x8FFFu);
  const u32 reused = kernel_handle_create(&o->header);
  // Slot 1 again, in generation 2: 2 << 15 | 1 = 0x10001.
  EXPECT_EQ(reused, 0x10001u);
  EXPECT_EQ(kernel_handle_lookup(0x8001), nullptr);  // the old handle stays stale
  EXPECT_EQ(kernel_handle_lookup(reused), &o->header);
  // The loop made 4093 handles (slots 3 to 4095); with second and reused that makes 4095
  // references.
  EXPECT_EQ(o->header.refcount.load(), static_cast<i32>(rest.size()) + 2);
  for (u32 h : rest) EXPECT_EQ(kernel_handle_close(h), 0u);
  EXPECT_EQ(kernel_handle_close(reused), 0u);
  EXPECT_EQ(o->destroyed, 0);
  EXPECT_EQ(kernel_handle_close(second), 0u);
  EXPECT_EQ(o->destroyed, 1);  // exactly once, at the last close
}

// The slot must be from 1 to 4095, the generation must match the slot's current one, and the two
// bits above the 15-bit generation must be clear. Each entry breaks one of these, apart from the
// process pseudo-handle, which has no object behind it but still closes with success.
TEST_F(HandleTableTest, MalformedAndStaleHandlesResolveToNothing) {
  CountedObject* o = counted();
  const u32 h = kernel_handle_create(&o->header);
  struct Case {
    const char* name;
    u32 handle;
  };
  const Case cases[] = {
      {"zero", 0},
      {"the process pseudo-handle", pseudo_handle_current_process},
      {"slot 0", 0x8000},
      {"slot 4096", 0x1000 | 1u << 15},
      {"bit 30 set on a valid handle", h | 1u << 30},
      {"bit 31 set on a valid handle", h | 1u << 31},
      {"another generation of the slot", (h & 0x7FFF) | 2u << 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kernel_handle_lookup(c.handle), nullptr);
    EXPECT_EQ(kernel_handle_acquire(c.handle, 0), nullptr);
    EXPECT_EQ(svcCloseHandle(c.handle), c.handle == pseudo_handle_current_process ? 0u : result_invalid_handle);
  }
  EXPECT_EQ(kernel_handle_lookup(h), &o->header);
  EXPECT_EQ(kernel_handle_lookup_kind(h, kernel_kind_event), nullptr);
  // Unlike the process pseudo-handle, this one resolves to a real object, the calling thread.
  EXPECT_EQ(kernel_handle_lookup(pseudo_handle_current_thread), &self->header);
  EXPECT_EQ(o->header.refcount.load(), 1);  // no lookup left a reference behind
  EXPECT_EQ(kernel_handle_close(h), 0u);
}

// After 0x7FFF the 15-bit generation restarts at 1. With generation 0 a handle would be the bare
// slot number, which the table doesn't accept as a handle.
TEST_F(HandleTableTest, GenerationsWrapFrom0x7FFFToOneNeverZero) {
  // Slot 1 is the only free one (its generation 1 spent by the fixture's
  // handle), so every new handle lands there.
  CountedObject* o = counted();
  kernel_handle_close(self_handle);
  std::vector<u32> held;
  // Occupies slots 2 to 4095 and holds them to the end, which also keeps the object referenced
  // while slot 1 is opened and closed over and over.
  for (u32 slot = 2; slot < handle_table_size; slot++) held.push_back(kernel_handle_create(&o->header));
  for (u32 generation = 2; generation <= 0x7FFF; generation++) {
    const u32 h = kernel_handle_create(&o->header);
    // An assertion, so the first wrong value ends the test instead of being reported for up to
    // 32766 rounds.
    ASSERT_EQ(h, generation << 15 | 1);
    kernel_handle_close(h);
  }
  const u32 wrapped = kernel_handle_create(&o->header);
  EXPECT_EQ(wrapped, 1u << 15 | 1);
  // The handle of the last round, 0x3FFF8001, names the same slot but must not resolve to its new
  // occupant.
  EXPECT_EQ(kernel_handle_lookup(0x7FFFu << 15 | 1), nullptr);
  kernel_handle_close(wrapped);
  for (u32 h : held) kernel_handle_close(h);
}

TEST_F(HandleTableTest, PseudoHandlesCloseNothingAndASecondCloseIsRefused) {
  EXPECT_EQ(svcCloseHandle(pseudo_handle_current_thread), 0u);
  EXPECT_EQ(svcCloseHandle(pseudo_handle_current_process), 0u);
  // Closing the current-thread pseudo-handle reported success without touching the thread's real
  // handle.
  EXPECT_EQ(kernel_handle_lookup(self_handle), &self->header);
  EXPECT_EQ(svcCloseHandle(self_handle), 0u);
  EXPECT_EQ(svcCloseHandle(self_handle), result_invalid_handle);
}

TEST_F(HandleTableTest, AnAcquiredObjectOutlivesTheCloseOfItsLastHandle) {
  CountedObject* o = counted();
  const u32 h = kernel_handle_create(&o->header);
  KernelObject* held = kernel_handle_acquire(h, kernel_kind_session);
  ASSERT_EQ(held, &o->header);
  // A kind mismatch must take no reference; one left behind would keep the release below from
  // destroying the object.
  EXPECT_EQ(kernel_handle_acquire(h, kernel_kind_event), nullptr);
  EXPECT_EQ(kernel_handle_close(h), 0u);
  EXPECT_EQ(o->destroyed, 0);
  kernel_object_release(held);
  EXPECT_EQ(o->destroyed, 1);
}

// A plain TEST, not the fixture, because the whole set-up has to happen inside the child that
// dies. Slot 0 is never given out, so 4095 handles fill the table. The marker printed before the
// last create proves that exactly that call was fatal and none before it.
TEST(HandleTableDeath, The4096thLiveHandleIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("ABL_NO_ERROR_BOX", "1", 1);
        kernel_reset_for_test();
        KernelEvent* e = kernel_event_create("e", 0);
        for (u32 i = 1; i < handle_table_size; i++) kernel_handle_create(&e->header);
        std::fprintf(stderr, "4095 handles live\n");
        kernel_handle_create(&e->header);
      },
      testing::ExitedWithCode(1), "4095 handles live\n(.|\n)*FATAL: no free handles");
}

// ---- Events ----

using EventTest = KernelTest;

// Each handle holds its own reference, so the event survives the close of the writable one. The
// remaining handle can still signal it, although it was returned as the readable one.
TEST_F(EventTest, CreateEventGivesTwoHandlesOfOneEventThatOutlivesEither) {
  u32 writable = 0, readable = 0;
  ASSERT_EQ(CreateEvent(&writable, &readable), 0u);
  EXPECT_NE(writable, readable);
  KernelObject* event = kernel_handle_lookup_kind(writable, kernel_kind_event);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(kernel_handle_lookup(readable), event);
  EXPECT_STREQ(event->name, "user event");
  EXPECT_EQ(svcCloseHandle(writable), 0u);
  EXPECT_EQ(SignalEvent(readable), 0u);
  EXPECT_EQ(wait_on({readable}, 0), 0u);
  EXPECT_EQ(svcCloseHandle(readable), 0u);
}

// The steps share one event and run in order, each starting from the state the previous one left.
// ResetSignal refuses an event that is already cleared, while ClearEvent accepts it. Both accept a
// session and do nothing to the event; SignalEvent rejects the session.
TEST_F(EventTest, ClearAndResetAnswerByKindAndState) {
  u32 w = 0, r = 0;
  CreateEvent(&w, &r);
  CountedObject* session = counted(kernel_kind_session);
  const u32 s = kernel_handle_create(&session->header);
  struct Step {
    const char* name;
    u32 (*call)(u32);
    u32 handle;
    u32 result;
    // Zero means the event is signaled, result_timed_out that it is cleared. The wait itself
    // doesn't clear it: the reset after the first step still finds it signaled.
    u32 wait_after;  // a timeout-0 wait on the event afterwards
  };
  const Step steps[] = {
      {"signal", SignalEvent, w, 0, 0},
      {"reset a signaled event", ResetSignal, r, 0, result_timed_out},
      {"reset a cleared event", ResetSignal, r, result_invalid_state, result_timed_out},
      {"signal again", SignalEvent, w, 0, 0},
      {"signal a signaled event", SignalEvent, w, 0, 0},
      {"clear", ClearEvent, r, 0, result_timed_out},
      {"clear a cleared event", ClearEvent, r, 0, result_timed_out},
      {"clear a session", ClearEvent, s, 0, result_timed_out},
      {"reset a session", ResetSignal, s, 0, result_timed_out},
      {"signal a session", SignalEvent, s, result_invalid_handle, result_timed_out},
      {"clear an invalid handle", ClearEvent, 0x7001, result_invalid_handle, result_timed_out},
      {"reset an invalid handle", ResetSignal, 0x7001, result_invalid_handle, result_timed_out},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call(step.handle), step.result);
    EXPECT_EQ(wait_on({r}, 0), step.wait_after);
  }
  EXPECT_EQ(session->destroyed, 0);
}

TEST_F(EventTest, SignalWakesAWaiterOnAnotherThread) {
  KernelEvent* e = kernel_event_create("service event", 0);
  // This reference plus the handle's makes two, so closing the handle at the end must leave
  // exactly one.
  kernel_object_retain(&e->header);  // a service keeps its own reference
  const u32 h = kernel_handle_create(&e->header);
  // Starts at a value other than success, as index starts outside the list, so a wait that never
  // wrote its results can't pass.
  u32 result = 1;
  i32 index = -1;
  const Worker w = spawn([&](GuestContext* ctx) {
    // The handle list goes into the worker's own TLS page, as wait_on does for the test's thread,
    // so the two can't overwrite each other.
    const u64 at = ctx->tpidrro_el0 + 0x100;
    mem_write32(at, pseudo_handle_current_thread);  // itself: never signaled while it waits
    mem_write32(at + 4, h);
    result = WaitSynchronization(at, 2, -1, &index);
  });
  // Signaling only once the worker is asleep makes this a test of the wake-up; an earlier signal
  // would let the wait return at once.
  ASSERT_TRUE(until_waiting(w.thread, wait_objects));
  kernel_event_signal(e);
  ASSERT_TRUE(wait_exit(w));
  EXPECT_EQ(result, 0u);
  // The event is second in the list, so the wait must report position 1.
  EXPECT_EQ(index, 1);
  // A finished wait has to take itself off the objects it waited on.
  EXPECT_EQ(e->header.waiter_count, 0);
  kernel_handle_close(h);
  EXPECT_EQ(e->header.refcount.load(), 1);
}

// ---- Shared and transfer memory ----

using SharedMemoryTest = KernelTest;

// Both addresses lie clear of the page range the fixture maps at words, so a case starts with them
// free.
constexpr u64 shmem_at = 0x20000000;
constexpr u64 elsewhere = 0x30000000;

TEST_F(SharedMemoryTest, HostWritesReachTheGameWhileMappedAndComeBackOnUnmap) {
  // The size is rounded up to whole 4 KiB pages: 0x3001 needs four of them, 0x4000 bytes.
  SharedMemory* shmem = kernel_shmem_create(0x3001, "hid");
  EXPECT_EQ(shmem->size, 0x4000u);
  const u32 h = kernel_handle_create(&shmem->header);
  kernel_shmem_data(shmem)[0] = 0x11;
  // A smaller size maps the object's full size.
  ASSERT_EQ(MapSharedMemory(h, shmem_at, 0x1000, 3), 0u);
  const MemoryRegion r = mem_query(shmem_at);
  EXPECT_EQ(r.base, shmem_at);
  EXPECT_EQ(r.size, 0x4000u);
  EXPECT_EQ(r.state, mem_state_shared);
  EXPECT_EQ(mem_read32(shmem_at) & 0xFF, 0x11u);  // copied in
  // Mapping moves the data pointer from the backing to the guest's view, and unmapping moves it
  // back. Host code must therefore ask for it again at each use and not keep an old one.
  EXPECT_EQ(kernel_shmem_data(shmem), mem_host_pointer(shmem_at));
  // The last byte of the fourth page, far beyond the 0x1000 asked for in the call, so it also
  // shows that the full size was mapped.
  kernel_shmem_data(shmem)[0x3FFF] = 0x22;  // the host writes straight into the game's view
  EXPECT_EQ(*mem_host_pointer(shmem_at + 0x3FFF), 0x22);
  *mem_host_pointer(shmem_at + 1) = 0x33;  // and the game's writes come back on unmap
  ASSERT_EQ(UnmapSharedMemory(h, shmem_at, 0x4000), 0u);
  EXPECT_EQ(mem_query(shmem_at).state, mem_state_free);
  EXPECT_EQ(kernel_shmem_data(shmem), shmem->backing);
  EXPECT_EQ(shmem->backing[1], 0x33);
  EXPECT_EQ(shmem->backing[0x3FFF], 0x22);
  kernel_handle_close(h);
}

// hid samples on the main loop while the game maps and unmaps: a write must
// land either before the copy or in the copy's destination, never in between.
TEST_F(SharedMemoryTest, AWriterOnAnotherThreadLosesNoWriteAcrossMapAndUnmap) {
  SharedMemory* shmem = kernel_shmem_create(0x1000, "hid");
  const u32 h = kernel_handle_create(&shmem->header);
  HostLock lock;
  host_lock_init(&lock);
  // Registers the lock the writer thread holds while it fetches the pointer and writes through it.
  // Fetching the pointer outside the lock would let a map or unmap switch the destination before
  // the write.
  kernel_shmem_set_writer_lock(shmem, &lock);
  std::atomic<bool> stop{false};
  std::atomic<u64> written{0};
  std::thread writer([&] {
    // Counting starts at 1, so a written value always differs from the zero the backing starts
    // with.
    for (u64 n = 1; !stop.load(std::memory_order_relaxed); n++) {
      host_lock(&lock);
      std::memcpy(kernel_shmem_data(shmem), &n, 8);
      host_unlock(&lock);
      written.store(n, std::memory_order_relaxed);
    }
  });
  // Each round ends unmapped, so after the loop the backing is where the last value has to be,
  // whichever side it was written to.
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(MapSharedMemory(h, shmem_at, 0x1000, 3), 0u);
    ASSERT_EQ(UnmapSharedMemory(h, shmem_at, 0x1000), 0u);
  }
  stop = true;
  // Joining first means no write is under way during the comparison and the final relaxed store to
  // written is visible.
  writer.join();
  u64 last = 0;
  std::memcpy(&last, shmem->backing, 8);
  EXPECT_EQ(last, written.load());
  kernel_handle_close(h);
}

// The address decides what an unmap does: elsewhere, the range is just freed; at the object's own
// mapping, the contents are also copied back and the data pointer returns to the backing.
TEST_F(SharedMemoryTest, UnmappingAnotherPlaceUnmapsItButCopiesNothingBack) {
  SharedMemory* shmem = kernel_shmem_create(0x1000, "pl");
  kernel_object_retain(&shmem->header);
  const u32 h = kernel_handle_create(&shmem->header);
  ASSERT_EQ(MapSharedMemory(h, shmem_at, 0x1000, 1), 0u);
  ASSERT_EQ(mem_map(elsewhere, 0x1000, mem_state_normal, mem_perm_rw), 0);
  *mem_host_pointer(shmem_at) = 0x44;
  EXPECT_EQ(UnmapSharedMemory(h, elsewhere, 0x1000), 0u);
  EXPECT_EQ(mem_query(elsewhere).state, mem_state_free);
  EXPECT_EQ(shmem->backing[0], 0);
  EXPECT_EQ(kernel_shmem_data(shmem), mem_host_pointer(shmem_at));  // still mapped where it was
  EXPECT_EQ(UnmapSharedMemory(h, shmem_at, 0x1000), 0u);
  EXPECT_EQ(shmem->backing[0], 0x44);
  kernel_handle_close(h);
}

TEST_F(SharedMemoryTest, MapRefusals) {
  SharedMemory* shmem = kernel_shmem_create(0x2000, "hid");
  const u32 h = kernel_handle_create(&shmem->header);
  u32 w = 0, r = 0;
  CreateEvent(&w, &r);
  // Only the second page is taken, so the case below finds its first page free and must still be
  // refused for the overlap.
  ASSERT_EQ(mem_map(elsewhere + 0x1000, 0x1000, mem_state_normal, mem_perm_rw), 0);
  struct Case {
    const char* name;
    u32 handle;
    u64 address;
    u64 size;
    u32 result;
  };
  // Each entry has one thing wrong, so the expected result doesn't depend on the order of the
  // checks. The last one starts a page before the end of the guest space and would run one page
  // past it.
  const Case cases[] = {
      {"an event", w, shmem_at, 0x2000, result_invalid_handle},
      {"an invalid handle", 0x7001, shmem_at, 0x2000, result_invalid_handle},
      {"a misaligned address", h, shmem_at + 8, 0x2000, result_invalid_address},
      {"a misaligned size", h, shmem_at, 0x2008, result_invalid_address},
      {"an empty size", h, shmem_at, 0, result_invalid_address},
      {"a place taken", h, elsewhere, 0x2000, result_invalid_current_memory},
      {"past the guest space", h, guest_space_size - 0x1000, 0x2000, result_invalid_current_memory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapSharedMemory(c.handle, c.address, c.size, 3), c.result);
    // A refused map must leave the object as it was, with host writes still going to the backing.
    EXPECT_EQ(kernel_shmem_data(shmem), shmem->backing);
  }
  EXPECT_EQ(UnmapSharedMemory(w, shmem_at, 0x2000), result_invalid_handle);
  kernel_handle_close(h);
}

// The close drops the last reference, and destroying the object restores read-write access
// whatever the range had before, here none. The range stays mapped as normal memory and comes back
// as one region of the full 0x4000 bytes.
TEST_F(SharedMemoryTest, ClosingTransferMemoryGivesItsRangeBackReadWrite) {
  ASSERT_EQ(mem_map(elsewhere, 0x4000, mem_state_normal, mem_perm_rw), 0);
  ASSERT_EQ(SetMemoryPermission(elsewhere, 0x4000, mem_perm_none), 0u);  // as the game does before lending it
  u32 h = 0;
  ASSERT_EQ(CreateTransferMemory(elsewhere, 0x4000, mem_perm_none, &h), 0u);
  KernelObject* tmem = kernel_handle_lookup_kind(h, kernel_kind_transfer_memory);
  ASSERT_NE(tmem, nullptr);
  EXPECT_STREQ(tmem->name, "tmem");
  EXPECT_EQ(mem_query(elsewhere).permission, mem_perm_none);  // creation changes nothing
  EXPECT_EQ(wait_on({h}, 0), result_invalid_handle);          // not waitable
  EXPECT_EQ(svcCloseHandle(h), 0u);
  const MemoryRegion r = mem_query(elsewhere);
  EXPECT_EQ(r.permission, mem_perm_rw);
  EXPECT_EQ(r.state, mem_state_normal);
  EXPECT_EQ(r.size, 0x4000u);
}

}  // namespace
