#pragma once
// Kernel tests: a fresh handle table, thread list and region map per case,
// with the test's own thread as a guest thread (so it can wait, lock and
// signal like any other) and scripted workers on real guest threads.
//
// Workers run through the real thread routine and dispatch loop: a fake
// code range whose one translated function runs the worker's script. Every
// wait of the test itself is bounded, so a lost wake-up fails the case
// instead of hanging it.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>

#include "core/memory.h"
#include "core/recompiled_code.h"
#include "kernel/kernel.h"
#include "kernel/kernel_calls.h"

using Script = std::function<void(GuestContext* ctx)>;

struct Worker {
  GuestThread* thread;
  u32 handle;
};

class KernelTest : public testing::Test {
 public:
  // The fake code range: one 4-byte slot per function, script_entry first.
  static constexpr u64 code_base = 0x8000000;
  static constexpr u64 script_entry = code_base;
  // A page of guest words for mutexes, keys and arbiters.
  static constexpr u64 words = 0x10000000;
  static constexpr i64 generous_ns = 20'000'000'000;  // only a lost wake-up takes this long

 protected:
  void SetUp() override {
    mem_reserve_guest_space();
    host_commit_memory(guest_memory_base, guest_low_commit_size);
    mem_reset_for_test();
    kernel_reset_for_test();
    saved_table = dispatch_table;
    saved_start = code_start;
    saved_end = code_end;
    saved_fallback = fallback_entry;
    std::memset(table, 0, sizeof table);
    table[0] = reinterpret_cast<void*>(run_script);
    dispatch_table = table;
    code_start = code_base;
    code_end = code_base + sizeof table / sizeof table[0] * 4;
    fallback_entry = unexpected_fallback;
    ASSERT_EQ(mem_map(words, 0x10000, mem_state_normal, mem_perm_rw), 0);
    self = kernel_thread_create(0, 0, 0, 44, 0);
    kernel_set_current_thread(self);
    self_handle = kernel_handle_create(&self->header);
  }

  void TearDown() override {
    // Every worker must be gone before the next case resets the kernel.
    for (const Worker& w : workers) EXPECT_TRUE(wait_exit(w)) << "worker " << w.thread->id << " still runs";
    kernel_set_current_thread(nullptr);
    dispatch_table = saved_table;
    code_start = saved_start;
    code_end = saved_end;
    fallback_entry = saved_fallback;
    mem_reset_for_test();
  }

  // A created worker (started unless asked not to) running the script.
  Worker spawn(Script script, i32 priority = 44, bool start = true) {
    u64 index;
    {
      std::lock_guard<std::mutex> hold(scripts_lock());
      scripts().push_back(std::move(script));
      index = scripts().size() - 1;
    }
    GuestThread* t = kernel_thread_create(script_entry, index, 0, priority, 0);
    const Worker w{t, kernel_handle_create(&t->header)};
    workers.push_back(w);
    if (start) kernel_thread_start(t);
    return w;
  }

  // WaitSynchronization by the test's thread, the handles in its TLS page.
  u32 wait_on(std::initializer_list<u32> handles, i64 timeout_ns, i32* index = nullptr) {
    const u64 at = self->tls_address + 0x100;
    u32 i = 0;
    for (u32 h : handles) mem_write32(at + 4 * u64{i++}, h);
    i32 got = -1;
    const u32 r = WaitSynchronization(at, handles.size(), timeout_ns, &got);
    if (index) *index = got;
    return r;
  }

  bool wait_exit(const Worker& w) {
    return wait_on({w.handle}, generous_ns) == 0 && w.thread->run_state == thread_exited;
  }

  // Polls until the thread sleeps in a wait of that kind (bounded).
  static bool until_waiting(GuestThread* t, i32 kind) {
    for (int i = 0; i < 20000; i++) {
      host_lock(&kernel_lock);
      const bool waiting = t->wait_kind == kind;
      host_unlock(&kernel_lock);
      if (waiting) return true;
      host_sleep_ns(1'000'000);
    }
    return false;
  }

  static u32 word(u64 address) { return std::atomic_ref<u32>(*reinterpret_cast<u32*>(mem_host_pointer(address))).load(); }
  static void set_word(u64 address, u32 value) {
    std::atomic_ref<u32>(*reinterpret_cast<u32*>(mem_host_pointer(address))).store(value);
  }

  GuestThread* self = nullptr;
  u32 self_handle = 0;
  std::deque<Worker> workers;

 private:
  static std::deque<Script>& scripts() {
    static std::deque<Script> all;
    return all;
  }
  static std::mutex& scripts_lock() {
    static std::mutex lock;
    return lock;
  }
  static void run_script(GuestContext* ctx, u64) {
    Script* script;
    {
      std::lock_guard<std::mutex> hold(scripts_lock());
      script = &scripts()[ctx->x[0]];
    }
    ctx->pc = 0;
    (*script)(ctx);
  }
  static void unexpected_fallback(GuestContext* ctx, u64 pc) {
    ADD_FAILURE() << "fallback entered at " << std::hex << pc;
    ctx->pc = 0;
  }

  void* table[16];
  void** saved_table = nullptr;
  u64 saved_start = 0, saved_end = 0;
  GuestFunction saved_fallback = nullptr;
};
