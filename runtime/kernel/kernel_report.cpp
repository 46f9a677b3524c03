// The thread report and the hang report, the sampling of running guest
// threads, and the address-arbiter history they print.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/crash.h"
#include "host/format.h"
#include "host/log.h"
#include "host/sampler.h"
#include "kernel/kernel.h"
#include "kernel/kernel_internal.h"
#include "kernel/kernel_reports.h"

namespace {

using ull = unsigned long long;

// Guards arbiter_slots. It is also held while records are logged, so code that runs under it must
// not call anything that takes it again.
HostLock arbiter_lock = {PTHREAD_MUTEX_INITIALIZER};
ArbiterTraceSlot arbiter_slots[arbiter_trace_slots];

// One report at a time (the main loop's and F5's).
std::mutex report_lock;
// Set and read only while report_lock is held, so a plain bool is enough. It tells dump_threads to
// sample running threads.
bool sampling_mode = false;

// What the report prints of a thread, copied under kernel_lock when it can be
// had within a moment (a hung kernel must not hang the report).
struct ThreadView {
  GuestThread* thread;
  u64 id;
  char name[32];
  i32 priority, core, run_state, wait_kind, is_main;
  u64 wait_address;
  const char* object_name;
  i64 timeout;
  u64 x[31];
  u64 sp, pc;
};
// Shared by the snapshot and the functions that print from it, so it is used only under
// report_lock. Just the first entries, as many as snapshot_threads returned, belong to the current
// report; later ones may be left from an earlier one.
ThreadView views[thread_list_size];

// Tries the lock 200 times with 1 ms of sleep between tries, so it gives up after roughly 200 ms.
// On true the caller owns the lock and must unlock it.
bool lock_kernel_briefly() {
  for (int attempt = 0; attempt < 200; attempt++) {
    if (pthread_mutex_trylock(&kernel_lock.mutex) == 0) return true;
    host_sleep_ns(1000000);
  }
  return false;
}

// A partial read counts as a failure, so callers use the value only after true.
bool read64(u64 address, u64* out) { return mem_read_checked(address, out, 8) == 8; }

// The range check comes before the query. An unreadable region still fills *out, but an address
// beyond the guest space leaves it untouched, so callers look at the region only after true.
bool readable_region(u64 address, MemoryRegion* out) {
  if (address >= guest_space_size) return false;
  *out = mem_query(address);
  return mem_region_readable(*out);
}

bool executable(u64 address) {
  MemoryRegion r;
  return readable_region(address, &r) && (r.permission & 4);
}

// Not the opposite of executable(): for an unreadable address both return false.
bool data_not_code(u64 address) {
  MemoryRegion r;
  return readable_region(address, &r) && !(r.permission & 4);
}

const char* state_word(i32 kind) {
  switch (kind) {
    case wait_objects: return "objects";
    case wait_mutex: return "mutex";
    case wait_condition: return "condvar";
    case wait_arbiter: return "address";
    default: return "running/in svc";
  }
}

// The name of the object a handle names now: "?" for a nameless one,
// "(closed)" when it no longer resolves.
const char* handle_name(u32 handle, bool kernel_usable) {
  // kernel_usable says that the kernel lock could be had during the snapshot, not that it is held
  // now. Without it no handle is looked up.
  if (!kernel_usable) return "?";
  KernelObject* object = kernel_handle_acquire(handle, 0);
  if (!object) return "(closed)";
  const char* name = object->name ? object->name : "?";
  kernel_object_release(object);
  return name;
}

// The frame-pointer chain from fp: up to `limit` return addresses.
u32 frame_returns(u64 fp, u64* out, u32 limit) {
  u32 n = 0;
  // An AArch64 frame record holds the caller's frame pointer at fp and the return address at fp +
  // 8. Both must be readable before the address counts. The limit also ends a chain that loops
  // back on itself, and the range and alignment tests stop at a null or garbage pointer.
  while (n < limit && fp >= 0x8000000 && fp < 0x2000000000ull && fp % 8 == 0) {
    u64 ret, next;
    if (!read64(fp + 8, &ret) || !read64(fp, &next)) break;
    out[n++] = ret;
    fp = next;
  }
  return n;
}

// "<prefix>" then the u64 words from address within its region, `per_line`
// to a line with `break_text` between lines.
void log_words(const char* prefix, u64 address, u32 limit, u32 per_line, const char* break_text) {
  MemoryRegion r;
  if (!readable_region(address, &r)) return;
  const u64 end = mem_region_end(r);
  // The longest request is 72 words in rows of 8: at most 1152 digits and 112 separator
  // characters, so with a short prefix it fits here and in one log call.
  char line[2000];
  u64 n = host_format(line, sizeof line, "%s", prefix);
  // A word must lie wholly inside the region: with 20 bytes left, two words are printed and the
  // last 4 bytes are dropped.
  for (u32 i = 0; i < limit && address + 8 * u64{i} + 8 <= end; i++) {
    u64 v;
    if (!read64(address + 8 * u64{i}, &v)) break;
    n += host_format(line + n, sizeof line - n, "%s%llx", i > 0 && i % per_line == 0 ? break_text : " ",
                     static_cast<ull>(v));
  }
  log_printf(1, "%s\n", line);
}

// Up to `limit` instruction words of the region from address, 16 to a line.
void log_code_words(const char* prefix, u64 address, u32 limit) {
  MemoryRegion r;
  if (!readable_region(address, &r)) return;
  const u64 end = mem_region_end(r);
  // One log call per row of 16: 256 words would pass the log's 2048
  // characters, cut the text and run the next line on.
  char line[200];
  u64 n = host_format(line, sizeof line, "%s", prefix);
  for (u32 i = 0; i < limit && address + 4 * u64{i} + 4 <= end; i++) {
    u32 w;
    if (mem_read_checked(address + 4 * u64{i}, &w, 4) != 4) break;
    // The full row goes out without a newline, because the next word's own separator begins with
    // one. Resetting n makes that word overwrite the buffer from its start. A full row is 149
    // characters, which leaves room for the prefix on the first.
    if (i % 16 == 0 && i > 0) {
      log_printf(1, "%s", line);
      n = 0;
    }
    n += host_format(line + n, sizeof line - n, "%s%08x", i % 16 == 0 ? "\n     " : " ", w);
  }
  log_printf(1, "%s\n", line);
}

void log_regs(const u64* regs) {
  char line[1000];
  u64 n = host_format(line, sizeof line, "    regs:");
  for (int i = 0; i < 31; i++)
    n += host_format(line + n, sizeof line - n, "%s x%d=%llx", i % 6 == 0 ? "\n     " : "", i, static_cast<ull>(regs[i]));
  log_printf(1, "%s\n", line);
}

// format_head must take the call number, x0 to x3, the result, the repeat count and lr, in that
// order and with those widths.
void log_history(GuestThread* t, const char* format_head, bool names, bool kernel_usable) {
  const u32 count = kernel_load(t->svc_history_count);
  const u32 shown = std::min(count, svc_history_size);
  // The history is a ring indexed by the running count, so this walks from the oldest kept entry
  // to the newest. Since shown is at most count, the start cannot wrap below zero. Fields are
  // loaded one at a time, so an entry rewritten meanwhile can print mixed values.
  for (u32 i = count - shown; i != count; i++) {
    SvcHistoryEntry& e = t->svc_history[i % svc_history_size];
    const u32 svc = kernel_load(e.svc);
    char line[400];
    u64 n = host_format(line, sizeof line, format_head, svc, static_cast<ull>(kernel_load(e.x0)),
                        static_cast<ull>(kernel_load(e.x1)), static_cast<ull>(kernel_load(e.x2)),
                        static_cast<ull>(kernel_load(e.x3)), kernel_load(e.result), kernel_load(e.repeat),
                        static_cast<ull>(kernel_load(e.lr)));
    // The handle comes from a different place for each call: 0x18 has its first handle recorded
    // separately, while 0x21 carries it in the low 32 bits of x0. A zero first handle prints
    // nothing.
    if (names && svc == 0x18 && kernel_load(e.first_handle)) {
      const u32 h = kernel_load(e.first_handle);
      n += host_format(line + n, sizeof line - n, "  waits on: %x=%s", h, handle_name(h, kernel_usable));
    } else if (names && svc == 0x21) {
      const u32 h = static_cast<u32>(kernel_load(e.x0));
      n += host_format(line + n, sizeof line - n, "  session: %s", handle_name(h, kernel_usable));
    }
    log_printf(1, "%s\n", line);
  }
}

void log_sleep_loop(const ThreadView& v, bool kernel_usable) {
  GuestThread* t = v.thread;
  u64 regs[31];
  // These are the registers published at the thread's last SleepThread, not the snapshot's; the
  // snapshot's x29 is used only for the frame chain at the end.
  for (int i = 0; i < 31; i++) regs[i] = kernel_load(t->sleep_regs[i]);
  const u64 sleep_lr = kernel_load(t->sleep_lr);
  log_printf(1, "thread %llu looping on SleepThread (%llu times) from lr=%llx\n", static_cast<ull>(v.id),
             static_cast<ull>(kernel_load(t->sleep_count)), static_cast<ull>(sleep_lr));
  log_regs(regs);
  for (int i = 0; i < 31; i++) {
    // Clearing the low three bits lets a pointer into the middle of a word still be dumped as
    // whole words: 0x8001235 becomes 0x8001230.
    const u64 p = regs[i] & ~7ull;
    MemoryRegion r;
    if (p <= 0x7FFFFFF || p >= 0x2000000000ull || !readable_region(p, &r)) continue;
    char prefix[64];
    host_format(prefix, sizeof prefix, "    mem x%d [%llx]:", i, static_cast<ull>(p));
    log_words(prefix, p, 8, 8, " ");
  }
  // x19 to x23 are callee-saved in the AArch64 calling convention, so a loop can keep its objects
  // there across calls. They get 24 words instead of 8.
  for (int i = 19; i <= 23; i++) {
    const u64 p = regs[i] & ~7ull;
    MemoryRegion r;
    if (p <= 0x7FFFFFF || p >= 0x2000000000ull || !readable_region(p, &r)) continue;
    char prefix[64];
    host_format(prefix, sizeof prefix, "    obj x%d [%llx]:", i, static_cast<ull>(p));
    log_words(prefix, p, 24, 8, "\n      ");
    // Only x19 has its fields followed, which keeps the report bounded: its first 12 words, each
    // with up to 44 words of what it points to.
    if (i != 19) continue;
    for (u32 k = 0; k < 12; k++) {
      u64 field;
      if (p + 8 * u64{k} + 8 > mem_region_end(r) || !read64(p + 8 * u64{k}, &field)) break;
      const u64 target = field & ~7ull;
      // Fields that point at code or at nothing readable are skipped, and the walk goes on with
      // the next field.
      if (!data_not_code(target)) continue;
      host_format(prefix, sizeof prefix, "      [x19+%#x] -> %llx:", k * 8, static_cast<ull>(target));
      log_words(prefix, target, 44, 8, "\n        ");
    }
  }
  log_printf(1, "    thread %llu own SVCs (oldest first):\n", static_cast<ull>(v.id));
  log_history(t, "      %x %llx %llx %llx %llx -> %x  x%u  lr=%llx", true, kernel_usable);
  const u64 lr = sleep_lr & ~3ull;
  MemoryRegion r;
  // The lower bound keeps lr - 128 from wrapping below zero.
  if (lr >= 128 && readable_region(lr, &r) && (r.permission & 4)) {
    // Looks at the 32 instructions before the return address for direct calls, to show what the
    // loop calls besides the sleep.
    for (u64 at = lr - 128; at < lr; at += 4) {
      u32 word;
      u64 target;
      // The window can begin before lr's region, so words below the region's base are passed over
      // rather than ending the search.
      if (at < r.base || mem_read_checked(at, &word, 4) != 4 || !kernel_decode_bl(word, at, &target)) continue;
      log_printf(1, "    loop calls %llx (from %llx)\n", static_cast<ull>(target), static_cast<ull>(at));
      // The code window starts 384 bytes below the address it is given, so adding 384 makes it
      // start at the called function's first instruction.
      kernel_log_code_window(target + 384);
    }
  }
  kernel_log_code_window(sleep_lr);
  u64 returns[3];
  const u32 n = frame_returns(v.x[29], returns, 3);
  for (u32 i = 0; i < n; i++) kernel_log_code_window(returns[i]);
}

// The guest's word at the address, read as the guest's atomics write it
// (0 when misaligned or unmapped).
u32 read_word_now(u64 address) {
  // An atomic_ref<u32> needs a 4-byte aligned object, so a misaligned address must be turned away
  // before the load.
  if (address % 4) return 0;
  u8* p = mem_mapped_pointer(address, 4);
  return p ? std::atomic_ref<u32>(*reinterpret_cast<u32*>(p)).load(std::memory_order_relaxed) : 0;
}

void log_arbiter_details(const ThreadView& v, u32 view_count) {
  const u64 address = v.wait_address;
  // The memory around the word and the virtual tables in it.
  const u64 start = (address & ~7ull) - 512;
  MemoryRegion r;
  u64 words[72];
  u32 word_count = 0;
  // The dump begins 512 bytes below the aligned address and has 72 words, so 64 bytes lie from
  // that address on. An address under 512 would wrap, so it gets no dump; word_count then stays 0
  // and no tables are searched for.
  if (address >= 512 && readable_region(start, &r)) {
    const u64 end = mem_region_end(r);
    while (word_count < 72 && start + 8 * u64{word_count} + 8 <= end && read64(start + 8 * u64{word_count}, &words[word_count]))
      word_count++;
    char prefix[48];
    host_format(prefix, sizeof prefix, "    mem [%llx]:", static_cast<ull>(start));
    log_words(prefix, start, 72, 8, "\n     ");
  }
  kernel_log_code_window(v.x[30]);
  // Covers all the live waiters on this address, the thread v itself included.
  for (u32 i = 0; i < view_count; i++) {
    const ThreadView& w = views[i];
    if (w.run_state == thread_exited || w.wait_kind != wait_arbiter || w.wait_address != address) continue;
    log_printf(1, "    thread %llu last SVCs:\n", static_cast<ull>(w.id));
    log_history(w.thread, "      %02x %llx %llx %llx %llx -> %x  x%u  lr=%llx", false, false);
  }
  int tables = 0;
  for (u32 i = 0; i < word_count && tables < 2; i++) {
    const u64 value = words[i];
    u64 first;
    // A word passes as a virtual table when it is an aligned pointer to readable data whose first
    // word points to executable memory. Only the first two such words are printed, to bound the
    // output.
    if (value % 8 || value < 0x8000000 || value >= 0x2000000000ull || !data_not_code(value) || !read64(value, &first) ||
        !executable(first))
      continue;
    tables++;
    char prefix[80];
    host_format(prefix, sizeof prefix, "    vtable %llx (at %llx):", static_cast<ull>(value),
                static_cast<ull>(start + 8 * u64{i}));
    log_words(prefix, value, 8, 8, " ");
    for (u32 k = 0; k < 6; k++) {
      u64 entry;
      // A bad entry is skipped instead of ending the table, so k remains the true slot number.
      if (!read64(value + 8 * u64{k}, &entry) || entry % 4 || !executable(entry)) continue;
      host_format(prefix, sizeof prefix, "    vfunc %u %llx:", k, static_cast<ull>(entry));
      log_code_words(prefix, entry, 64);
    }
  }
}

void log_arbiter_addresses(u32 view_count) {
  const ThreadView* main_view = nullptr;
  for (u32 i = 0; i < view_count; i++)
    if (views[i].is_main && views[i].run_state != thread_exited) main_view = &views[i];
  u64 seen[64];
  u32 seen_count = 0;
  for (u32 i = 0; i < view_count && seen_count < 64; i++) {
    const ThreadView& v = views[i];
    if (v.run_state == thread_exited || v.wait_kind != wait_arbiter) continue;
    const u64 address = v.wait_address;
    // Threads waiting on one address share one entry, printed for the first of them in the
    // snapshot.
    if (std::find(seen, seen + seen_count, address) != seen + seen_count) continue;
    seen[seen_count++] = address;
    host_lock(&arbiter_lock);
    // Looking up without claim keeps the report from taking or evicting a slot. An address with no
    // slot still gets its heading, with a count of 0.
    ArbiterTraceSlot* slot = kernel_arbiter_trace_slot(address, false);
    const i32 count = slot ? slot->count : 0;
    log_printf(1, "  address %llx (now %x), %u arbiter calls (last 8):\n", static_cast<ull>(address),
               read_word_now(address), static_cast<u32>(count));
    // Prints oldest first. With a count of 11, n runs from 3 to 10 and reads records 3 to 7, then
    // 0 to 2.
    for (i32 n = count > 8 ? count - 8 : 0; slot && n < count; n++) {
      const ArbiterTrace& a = slot->records[n & 7];
      log_printf(1, "    %c thread %llu type %u value %d arg %lld -> %x  mem %d->%d waiters %u  lr=%llx\n", a.operation,
                 static_cast<ull>(a.thread_id), static_cast<u32>(a.type), a.value, static_cast<long long>(a.argument),
                 static_cast<u32>(a.result), a.memory_before, a.memory_after, a.waiters, static_cast<ull>(a.lr));
    }
    host_unlock(&arbiter_lock);
    // Counts the live arbiter waiters with the same return address, v included, so it is at least
    // 1.
    u32 same_caller = 0;
    for (u32 k = 0; k < view_count; k++)
      same_caller += views[k].run_state != thread_exited && views[k].wait_kind == wait_arbiter && views[k].x[30] == v.x[30];
    // Subtracting the smaller address from the larger keeps the unsigned distance from wrapping.
    // Main's own wait address has distance 0 and so counts as near.
    const bool main_near = main_view && main_view->wait_kind == wait_arbiter &&
                           (main_view->wait_address > address ? main_view->wait_address - address
                                                              : address - main_view->wait_address) < 1024;
    // The long details are left out when more than three threads wait from the same caller, unless
    // the main thread is the waiter or waits within 1024 bytes.
    if (v.is_main || main_near || same_caller <= 3) log_arbiter_details(v, view_count);
  }
}

// Packs the listed threads into views and returns how many there are; null list entries are
// skipped, so this can be less than thread_count. If the lock cannot be had, the copy goes on
// without it, and a view may then mix values from different moments.
u32 snapshot_threads(bool* kernel_usable) {
  *kernel_usable = lock_kernel_briefly();
  const u32 count = std::min(kernel_load(thread_count), thread_list_size);
  u32 n = 0;
  for (u32 i = 0; i < count; i++) {
    GuestThread* t = kernel_load(thread_list[i]);
    if (!t) continue;
    // A thread's last SleepThread publishes the registers it wrote before.
    std::atomic_ref<u64>(t->sleep_count).load(std::memory_order_acquire);
    ThreadView& v = views[n++];
    v.thread = t;
    v.id = t->id;
    std::memcpy(v.name, t->name, sizeof v.name);
    v.name[sizeof v.name - 1] = '\0';
    v.priority = t->priority;
    v.core = t->current_core;
    v.run_state = t->run_state;
    v.wait_kind = t->wait_kind;
    v.is_main = t->is_main;
    v.wait_address = t->wait_address;
    v.object_name = t->wait_object_name;
    v.timeout = t->wait_timeout;
    std::memcpy(v.x, t->context.x, sizeof v.x);
    v.sp = t->context.sp;
    v.pc = t->context.pc;
  }
  // Released before anything is printed, so the slow logging works from the copies and does not
  // hold up the kernel.
  if (*kernel_usable) host_unlock(&kernel_lock);
  return n;
}

void dump_threads() {
  log_printf(1, "---- game thread state ----\n");
  bool kernel_usable = false;
  const u32 count = snapshot_threads(&kernel_usable);
  for (u32 i = 0; i < count; i++) {
    const ThreadView& v = views[i];
    if (v.run_state == thread_exited) continue;
    // A kind outside the known range is treated as not waiting. This relies on wait_objects to
    // wait_arbiter being consecutive values.
    const i32 kind = v.wait_kind >= wait_objects && v.wait_kind <= wait_arbiter ? v.wait_kind : wait_none;
    char line[600];
    u64 n = host_format(line, sizeof line, "thread %llu '%s' prio %d core %d: %s", static_cast<ull>(v.id), v.name,
                        v.priority, v.core, state_word(kind));
    // A negative timeout means a wait without one, so 0 still prints "with timeout".
    if (kind == wait_objects)
      n += host_format(line + n, sizeof line - n, " [%s%s]", v.object_name ? v.object_name : "?",
                       v.timeout >= 0 ? " with timeout" : "");
    else if (kind != wait_none)
      n += host_format(line + n, sizeof line - n, " [addr %llx value %x]", static_cast<ull>(v.wait_address),
                       read_word_now(v.wait_address));
    log_printf(1, "%s  lr=%llx pc=%llx sp=%llx\n", line, static_cast<ull>(v.x[30]), static_cast<ull>(v.pc),
               static_cast<ull>(v.sp));
    u64 returns[10];
    const u32 frames = frame_returns(v.x[29], returns, 10);
    n = host_format(line, sizeof line, "    stack:");
    for (u32 f = 0; f < frames; f++) n += host_format(line + n, sizeof line - n, " %llx", static_cast<ull>(returns[f]));
    log_printf(1, "%s\n", line);
  }
  // Main threads go first so that others cannot use up the four places. Each sampling sleeps 64
  // times for 2 ms, so four of them add about half a second to the report.
  if (sampling_mode) {
    u32 sampled = 0;
    const auto qualifies = [](const ThreadView& v) { return v.run_state == thread_started && v.wait_kind == wait_none; };
    for (u32 i = 0; i < count && sampled < 4; i++)
      if (views[i].is_main && qualifies(views[i])) kernel_sample_thread(views[i].thread), sampled++;
    for (u32 i = 0; i < count && sampled < 4; i++)
      if (!views[i].is_main && qualifies(views[i])) kernel_sample_thread(views[i].thread), sampled++;
  }
  for (u32 i = 0; i < count; i++) {
    const ThreadView& v = views[i];
    if (v.run_state != thread_exited && v.wait_kind == wait_none && kernel_load(v.thread->sleep_count))
      log_sleep_loop(v, kernel_usable);
  }
  for (u32 i = 0; i < count; i++) {
    if (!views[i].is_main || views[i].run_state == thread_exited) continue;
    u64 returns[4];
    const u32 n = frame_returns(views[i].x[29], returns, 4);
    for (u32 f = 0; f < n; f++) kernel_log_code_window(returns[f]);
  }
  log_arbiter_addresses(count);
  log_printf(1, "  last SVCs:\n");
  kernel_log_svc_trace(1, 40);
  log_printf(1, "  last IPCs:\n");
  kernel_log_ipc_lines(1);
  log_printf(1, "---------------------------------------\n");
  // A null argument flushes all open output streams, so the report is not left in a buffer if the
  // process is killed next.
  std::fflush(nullptr);
}

// The translated functions by host entry, with the code range's limits.
struct CodeRange {
  std::vector<std::pair<u64, u64>> entries;  // {host entry, guest address}
  // The highest value is where the last function begins, not where it ends.
  u64 lowest = 0, highest = 0;
  // Empty when the host could not name the module; lookups then go by the address range alone.
  char module[64] = "";
};
// The table is built on the first call and kept for the life of the process, an empty one
// included, so module_descriptor must be set before then. Initialization of the local static is
// thread-safe.
CodeRange* code_range() {
  static CodeRange* range = [] {
    auto* r = new CodeRange;
    const ModuleDescriptor* d = module_descriptor;
    if (!d || !d->host_entries || !d->guest_addresses) return r;
    for (u32 i = 0; i < d->function_count; i++)
      r->entries.push_back({reinterpret_cast<u64>(d->host_entries[i]), d->guest_addresses[i]});
    // The lookup's binary search needs this order. Functions that share a host entry keep their
    // descriptor order, and the lookup then picks the last of them.
    std::stable_sort(r->entries.begin(), r->entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (r->entries.empty()) return r;
    r->lowest = r->entries.front().first;
    r->highest = r->entries.back().first;
    u64 offset;
    if (!host_describe_code_address(r->lowest, r->module, sizeof r->module, &offset)) r->module[0] = '\0';
    return r;
  }();
  return range;
}

}  // namespace

// ---- The arbiter history ----

u32 kernel_arbiter_word(u64 address) { return read_word_now(address); }

void kernel_arbiter_trace_lock() { host_lock(&arbiter_lock); }
void kernel_arbiter_trace_unlock() { host_unlock(&arbiter_lock); }

// Open addressing over at most 16 slots. The returned pointer is good only while the lock is held,
// since a later claim may hand the slot to another address.
ArbiterTraceSlot* kernel_arbiter_trace_slot(u64 address, bool claim) {
  const u32 start = kernel_arbiter_probe_start(address);
  for (u32 i = 0; i < 16; i++) {
    // The mask wraps the probe and must match the 4096 slots: a start of 4090 tries 4090 to 4095,
    // then 0 to 9.
    ArbiterTraceSlot& s = arbiter_slots[(start + i) & 0xFFF];
    if (s.address == address) return &s;
    // Slots are freed only by clearing the whole table, so a free one proves the address is not
    // further along.
    if (s.address == 0) {
      if (!claim) return nullptr;
      s.address = address;
      s.count = 0;
      return &s;
    }
  }
  if (!claim) return nullptr;
  // With all 16 probes taken, the first one's history is given up. The slot stays occupied, so
  // probe chains that run through it still hold, and the zero count hides its old records.
  ArbiterTraceSlot& first = arbiter_slots[start];
  first.address = address;
  first.count = 0;
  return &first;
}

void kernel_trace_arbiter_call(char operation, GuestThread* thread, u64 address, i32 type, i32 value, u64 argument,
                               i32 result, i32 memory_before, u32 waiters) {
  const i32 memory_after = static_cast<i32>(read_word_now(address));
  host_lock(&arbiter_lock);
  ArbiterTraceSlot* slot = kernel_arbiter_trace_slot(address, true);
  // The count grows with each record while the low three bits choose the place, so the ninth
  // record overwrites the first.
  ArbiterTrace& a = slot->records[slot->count++ & 7];
  a.thread_id = thread ? thread->id : 0;
  a.address = address;
  a.lr = thread ? thread->context.x[30] : 0;
  a.argument = argument;
  a.type = type;
  a.result = result;
  a.value = value;
  // A misaligned address gets 0 here to match memory_after, which read_word_now also reports as 0.
  a.memory_before = address % 4 == 0 ? memory_before : 0;
  a.memory_after = memory_after;
  a.operation = operation;
  // Clamped because the field is one byte: 300 waiters show as 255 instead of wrapping to 44.
  a.waiters = static_cast<u8>(waiters > 255 ? 255 : waiters);
  host_unlock(&arbiter_lock);
}

// ---- Sampling ----

i32 host_pc_to_game_function(u64 host_address, u64* guest_address, u64* offset) {
  const CodeRange* r = code_range();
  // The last function's end is not recorded, so 0x100000 bytes after its entry are accepted for
  // its body. The lower bound also guarantees that the search below has an entry to step back to.
  if (r->entries.empty() || host_address < r->lowest || host_address >= r->highest + 0x100000) return 0;
  // Within that margin the address may belong to another module, so the module names must match
  // too.
  if (r->module[0]) {
    char module[64];
    u64 unused;
    if (!host_describe_code_address(host_address, module, sizeof module, &unused) || std::strcmp(module, r->module) != 0)
      return 0;
  }
  // Finds the first entry above the address; the one before it holds it. With entries at 0x1000
  // and 0x1400, 0x1410 gives the second function and offset 0x10.
  const auto it = std::upper_bound(r->entries.begin(), r->entries.end(), host_address,
                                   [](u64 a, const std::pair<u64, u64>& e) { return a < e.first; });
  const auto& e = *(it - 1);
  *guest_address = e.second;
  *offset = host_address - e.first;
  return 1;
}

void kernel_sample_thread(GuestThread* thread) {
  HostThreadHandle* handle = thread->host_handle.load(std::memory_order_acquire);
  if (!handle) return;
  struct Group {
    bool game;
    u64 key;  // guest function, or the offset in the module (low 6 bits cleared)
    char module[64];
    u32 count;
    u64 low, high;
  };
  Group groups[16];
  u32 group_count = 0;
  int taken = 0;
  for (int i = 0; i < 64; i++) {
    u64 pc;
    // A failed sample is left out of taken but still waits its 2 ms, so the loop's length does not
    // depend on failures.
    if (host_sample_thread_pc(handle, &pc)) {
      taken++;
      Group g{};
      u64 offset = 0;
      if (host_pc_to_game_function(pc, &g.key, &offset)) {
        g.game = true;
      } else if (host_describe_code_address(pc, g.module, sizeof g.module, &offset)) {
        // Rounding down to 64 bytes gathers nearby addresses in one group: offsets 0x1204 and
        // 0x1234 both become 0x1200.
        g.key = offset & ~63ull;
      } else {
        host_format(g.module, sizeof g.module, "?");
        g.key = pc;
      }
      u32 k = 0;
      while (k < group_count &&
             !(groups[k].game == g.game && groups[k].key == g.key && (g.game || !std::strcmp(groups[k].module, g.module))))
        k++;
      // Once 16 groups exist, a sample from a new place is dropped but still counts in taken, so
      // the percentages can add up to less than 100.
      if (k == group_count && group_count < 16) {
        groups[group_count++] = g;
        groups[k].low = groups[k].high = offset;
      }
      if (k < group_count) {
        groups[k].count++;
        groups[k].low = std::min(groups[k].low, offset);
        groups[k].high = std::max(groups[k].high, offset);
      }
    }
    host_sleep_ns(2000000);
  }
  log_printf(1, "    thread %llu: where it runs (%d samples, 2 ms apart):\n", static_cast<ull>(thread->id), taken);
  // Most frequent first, so the first game group met below is the hottest guest function. Pointers
  // into the array may be taken only after this sort.
  std::stable_sort(groups, groups + group_count, [](const Group& a, const Group& b) { return a.count > b.count; });
  const Group* top_game = nullptr;
  for (u32 i = 0; i < group_count; i++) {
    const Group& g = groups[i];
    // Rounds down, so 3 of 64 samples print as 4%. With no samples the division is avoided.
    const int percent = taken ? static_cast<int>(g.count * 100 / static_cast<u32>(taken)) : 0;
    if (g.game) {
      if (!top_game) top_game = &g;
      log_printf(1, "      %3d%%  game function %llx (recompiled code +%llx..+%llx)\n", percent, static_cast<ull>(g.key),
                 static_cast<ull>(g.low), static_cast<ull>(g.high));
    } else {
      log_printf(1, "      %3d%%  %s+%llx\n", percent, g.module, static_cast<ull>(g.key));
    }
  }
  u64 regs[31];
  // Loaded from the thread's context after sampling, so these values need not match any one of the
  // samples.
  for (int i = 0; i < 31; i++) regs[i] = kernel_load(thread->context.x[i]);
  log_regs(regs);
  if (top_game && executable(top_game->key)) {
    char prefix[48];
    host_format(prefix, sizeof prefix, "    code %llx:", static_cast<ull>(top_game->key));
    log_code_words(prefix, top_game->key, 256);
  }
}

// ---- The reports ----

void kernel_dump_threads() {
  std::lock_guard<std::mutex> hold(report_lock);
  dump_threads();
}

void kernel_report_hang() {
  // Runs before report_lock is taken, so a slow GPU report does not block another thread report.
  kernel_run_gpu_report();
  std::lock_guard<std::mutex> hold(report_lock);
  sampling_mode = true;
  dump_threads();
  sampling_mode = false;
}

void kernel_reset_reports_for_test() {
  host_lock(&arbiter_lock);
  // All zeros is the empty state: address 0 marks each slot free, and the counts start again from
  // 0.
  std::memset(arbiter_slots, 0, sizeof arbiter_slots);
  host_unlock(&arbiter_lock);
}
