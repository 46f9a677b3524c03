// Crashes in forked children: each case installs the handlers with the
// kernel's report, faults its own way, and must end with exit 1 in time,
// leaving its lines in the log (and the hints saved where the report could).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/crash.h"
#include "host/log.h"
#include "kernel/kernel.h"
#include "kernel/kernel_reports.h"
#include "support/child_process.h"
#include "support/host_test_dir.h"

namespace {

// A single test walks a table of cases and gives each a forked child and a fresh directory. The
// child redirects standard error, then sets up log, guest memory, kernel, descriptor and hints,
// and only then the handlers and hooks, because the report draws on all of these. The crash runs
// last. The parent sees nothing but the exit status and the files left in the directory. What a
// case changes, such as this offset, the held locks or the current thread, dies with its child, so
// no case affects the next.
volatile u64 fault_offset = 0x10;

// A "translated function" of the fake descriptor: writes at guest fault_offset.
__attribute__((noinline)) void translated_write(GuestContext*, u64) {
  *reinterpret_cast<volatile u32*>(guest_memory_base + fault_offset) = 1;
}

// Paired by index with guest_addresses: entry 0 maps the host code of translated_write to guest
// 0x8000000, which is how the report can name "game function 8000000" from a host pc.
void* const host_entries[] = {reinterpret_cast<void*>(translated_write)};
const u64 guest_addresses[] = {0x8000000};
ModuleDescriptor fake_descriptor() {
  ModuleDescriptor d{};
  d.version = 1;
  d.function_count = 1;
  d.guest_addresses = guest_addresses;
  d.host_entries = host_entries;
  return d;
}

// The volatile array and the addition after the call keep every level's frame on the stack, so
// this can't become a loop. At 512 bytes or more a level, even 64 MiB runs out before 131072
// levels, long before depth could overflow.
__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack runs out first
  return recurse(depth + 1) + frame[0];
}

// Parks a thread whose helper does the crashing or holds a lock. pause() returns after a handled
// signal, hence the loop; returning from here would let the child go on to its exit 99.
[[noreturn]] void wait_forever() {
  for (;;) pause();
}

// Must run on the very thread that will crash, since the report names the current thread. The
// expected "thread 80" relies on this being the first thread created after kernel_reset_for_test.
GuestThread* become_guest_thread() {
  GuestThread* t = kernel_thread_create(0, 0, 0, 44, 0);
  std::strcpy(t->name, "crasher");
  kernel_set_current_thread(t);
  return t;
}

struct Case {
  const char* name;
  void (*crash)();
  // Substrings looked for one by one, so their order in the log is not checked. The first one is
  // also searched in standard error, so the list can't be empty.
  std::vector<const char*> lines;
  std::vector<const char*> absent;
  bool hints_saved = true;
};

void null_trap_write_at(u64 offset) {
  mem_protect_null_page();
  become_guest_thread();
  // translated_write reads the offset from this global and ignores its arguments, so it has to be
  // set before the call.
  fault_offset = offset;
  GuestContext ctx{};
  translated_write(&ctx, 0x8000000);
}

const Case cases[] = {
    {"a null-trap write at guest 0x10",
     [] { null_trap_write_at(0x10); },
     {"\n*** Crash (signal 11) at host pc=0x", "(game address 10) ***\n", "  memory: heap 0 MB",
      "  the address is a null pointer plus an offset", "  inside the recompiled code of game function 8000000 (+",
      "  thread 80 (crasher)\n", "  x0 =0000000000000000", "  last SVCs (num args -> result out1, called from):\n",
      "FATAL: The game crashed (invalid memory access). See the .log.\n"},
     {"program shutdown"}},
    {"a null-trap write at guest 0",
     [] { null_trap_write_at(0); },
     {"(game address 0) ***\n", "  thread 80 (crasher)\n"},
     {"null pointer plus an offset"}},
    {"a host fault off the guest threads",
     [] { *static_cast<volatile int*>(nullptr) = 1; },
     {"\n*** Crash (signal 11)", "  in the runtime itself (exe offset +",
      "thread of the runtime (GPU, audio or window)\n", "FATAL: The game crashed"},
     {"  thread 8", "null pointer plus an offset"}},
    {"an illegal instruction", [] { __builtin_trap(); }, {"\n*** Crash (signal 4)", "FATAL: The game crashed"}, {}},
    {"a division by zero",
     [] {
       // Both operands are volatile so that the division happens at run time, where the processor
       // traps it, and is not folded away.
       volatile int zero = 0;
       volatile int one = 1;
       one = one / zero;
     },
     {"\n*** Crash (signal 8)", "FATAL: The game crashed"},
     {}},
    {"a bus error",
     [] {
       char path[] = "/tmp/abl_bus_XXXXXX";
       const int fd = mkstemp(path);
       // The open descriptor keeps the file alive; removing the name now means the crash leaves
       // nothing behind in /tmp.
       unlink(path);
       auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
       p[0] = 1;  // past the end of an empty file
     },
     {"\n*** Crash (signal 7)", "FATAL: The game crashed"},
     {}},
    {"a stack overflow on a host thread",
     [] {
       host_thread_start([](void*) { recurse(0); }, nullptr, 0);
       wait_forever();
     },
     {" (stack/heap) ***\n", "\n*** Crash (signal 11)", "FATAL: The game crashed"},
     {"  thread 8"}},
    {"a stack overflow on a 64 MiB guest stack",
     [] {
       host_thread_start(
           [](void*) {
             // The new thread registers itself, because it is the one that overflows and has to
             // appear in the report as the crasher.
             become_guest_thread();
             recurse(0);
           },
           nullptr, guest_thread_stack_size);
       wait_forever();
     },
     {" (stack/heap) ***\n", "  thread 80 (crasher)\n", "FATAL: The game crashed"},
     {}},
    {"a crash holding the log's lock",
     [] {
       // The report runs on the thread that already owns this lock, so waiting for it would never
       // end; the lines must reach the log all the same.
       host_lock(log_lock_for_test());
       *static_cast<volatile int*>(nullptr) = 1;
     },
     {"\n*** Crash (signal 11)", "FATAL: The game crashed"},
     {}},
    {"a crash while another thread keeps the log's lock",
     [] {
       // Static, because the lambda has to convert to a plain function pointer and so can't
       // capture a local.
       static std::atomic<bool> held{false};
       host_thread_start(
           [](void*) {
             host_lock(log_lock_for_test());
             // Set only after the lock is taken, so the main thread can't fault while the lock is
             // still free.
             held = true;
             wait_forever();
           },
           nullptr, 0);
       while (!held) host_sleep_ns(1000000);
       *static_cast<volatile int*>(nullptr) = 1;
     },
     {"\n*** Crash (signal 11)", "FATAL: The game crashed"},
     {}},
    {"a crash holding the hints lock",
     [] {
       host_lock(runtime_hints_lock_for_test());
       *static_cast<volatile int*>(nullptr) = 1;
     },
     {"\n*** Crash (signal 11)", "hints: not saved (their lock is held)\n", "FATAL: The game crashed"},
     {},
     false},
    {"a crash holding the region lock on a guest thread",
     [] {
       become_guest_thread()->context.x[0] = 0x10000000;  // a pointer the dump would follow
       host_lock(&mem_region_lock);
       *static_cast<volatile int*>(nullptr) = 1;
     },
     {"\n*** Crash (signal 11)", "  (the memory map is busy: guest memory is not shown)\n", "  thread 80 (crasher)\n",
      "FATAL: The game crashed"},
     {}},
    {"a fault inside the report",
     [] {
       // Replaces the hook the test installed. This one logs a line, then faults again, so the
       // handler is entered a second time: no FATAL line may follow and no hints are saved, yet
       // the exit code is still 1.
       host_set_crash_hooks({.crash_report =
                                 [](u64, u64, i32) {
                                   log_printf(0, "reporting\n");
                                   *static_cast<volatile int*>(nullptr) = 2;
                                 },
                             .driver_crash = nullptr});
       *static_cast<volatile int*>(nullptr) = 1;
     },
     {"reporting\n", "\n*** Fault inside the crash report (signal 11 at 0x"},
     {"FATAL"},
     false},
};

TEST(CrashReport, EachCrashEndsWithExit1AndItsLines) {
  ABL_SKIP_UNDER_SANITIZERS();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HostTestDir dir;
    const ChildEnd end = run_in_child(
        [&] {
          // Exit codes tell the failures apart: 90 for a failed redirect, 99 for a crash function
          // that returned, 1 for the expected end.
          if (!freopen((dir / "stderr.txt").c_str(), "w", stderr)) _exit(90);
          log_set_path(dir.path.c_str(), "t");
          mem_reserve_guest_space();
          mem_reset_for_test();
          kernel_reset_for_test();
          static const ModuleDescriptor descriptor = fake_descriptor();
          module_descriptor = &descriptor;
          runtime_hints_init((dir / "t.hints").c_str());
          // Gives the hints something to save: address 0x1234 must come back as the line "1234" in
          // t.hints.
          runtime_interpreter_entry(0x1234);
          host_install_crash_handlers();
          host_set_crash_hooks({.crash_report = crash_report, .driver_crash = nullptr});
          k.crash();
          _exit(99);
        },
        30);
    EXPECT_TRUE(end.exited_with(1)) << end.describe();
    const std::string log = host_test_read_file(dir / "t.log");
    for (const char* line : k.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    for (const char* line : k.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\nin:\n" << log;
    // Checked both ways: where hints_saved is false, the file must not hold that line.
    EXPECT_EQ(host_test_read_file(dir / "t.hints") == "1234\n", k.hints_saved) << log;
    // Level 0 reaches standard error as well.
    EXPECT_NE(host_test_read_file(dir / "stderr.txt").find(k.lines.front()), std::string::npos);
  }
}

}  // namespace
