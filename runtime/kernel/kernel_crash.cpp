// The crash report, the guest crash dump with its backtrace, code windows and
// memory behind registers, and the unresolved imports. It may run inside a
// fault handler: nothing here allocates, the log takes its crash path, and
// every guest word is read through mem_read_checked.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/hle.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "host/crash.h"
#include "host/format.h"
#include "host/log.h"
#include "kernel/kernel.h"
#include "kernel/kernel_internal.h"
#include "kernel/kernel_reports.h"

namespace {

// Turns a host fault into a log report. crash_report describes the faulting address and host pc,
// then hands the guest context of the current thread to kernel_dump_guest_crash, which goes from
// registers and the frame chain to code, memory behind registers and the latest kernel and IPC
// calls. Register values may be garbage here, so they pass a range test before they are followed,
// and a failed read skips or ends that part instead of the whole report. The hooks are the state
// kept here; while they are null, their parts print nothing.
std::atomic<void (*)()> gpu_report_hook{nullptr};
std::atomic<u32 (*)()> ipc_count_hook{nullptr};
std::atomic<void (*)(u32, char*)> ipc_read_hook{nullptr};

using ull = unsigned long long;

// A read cut short counts as a failure, so callers do not use a half-filled value.
bool read64(u64 address, u64* out) { return mem_read_checked(address, out, 8) == 8; }
bool read32(u64 address, u32* out) { return mem_read_checked(address, out, 4) == 4; }

bool readable(u64 address) { return address < guest_space_size && mem_region_readable(mem_query(address)); }

// Lines of 16 words from start to end (exclusive): "  code %llx:" and the
// words. A line that cannot be read whole is skipped, or ends the dump when
// stop_at_gap is set.
void log_code_lines(u64 start, u64 end, bool stop_at_gap) {
  // Each step is 64 bytes, the 16 words of one line. The text needs at most 24 characters for the
  // address and 16 * 9 for the words, 168 in all, so it fits the buffer.
  for (u64 at = start; at < end; at += 64) {
    u32 words[16];
    if (mem_read_checked(at, words, sizeof words) != sizeof words) {
      if (stop_at_gap) return;
      continue;
    }
    char line[200];
    u64 n = host_format(line, sizeof line, "  code %llx:", static_cast<ull>(at));
    for (u32 w : words) n += host_format(line + n, sizeof line - n, " %08x", w);
    log_printf(0, "%s\n", line);
  }
}

}  // namespace

void kernel_set_report_hooks(const KernelReportHooks& hooks) {
  // The three stores are separate, so a reader can see one new hook and one old; each reader
  // therefore tests what it loaded. Release pairs with the acquire loads below.
  gpu_report_hook.store(hooks.gpu_report_threads, std::memory_order_release);
  ipc_count_hook.store(hooks.ipc_trace_count, std::memory_order_release);
  ipc_read_hook.store(hooks.ipc_trace_read, std::memory_order_release);
}

// Shared with the thread report (kernel_report.cpp).
void kernel_run_gpu_report() {
  if (auto hook = gpu_report_hook.load(std::memory_order_acquire)) hook();
}

void kernel_log_ipc_lines(int level) {
  auto count_of = ipc_count_hook.load(std::memory_order_acquire);
  auto read = ipc_read_hook.load(std::memory_order_acquire);
  // The count and the reader are useful only together, so either one missing means no lines.
  if (!count_of || !read) return;
  const u32 count = count_of();
  const u32 shown = count < kernel_ipc_trace_slots ? count : kernel_ipc_trace_slots;
  // The count runs on past the ring size and the modulo finds the slot. With 100 calls and a ring
  // of 32, i goes from 68 to 99, oldest first.
  for (u32 i = count - shown; i != count; i++) {
    char line[80];
    read(i % kernel_ipc_trace_slots, line);
    // The hook fills a buffer of 80 bytes; the forced terminator bounds the text whatever it
    // wrote.
    line[79] = '\0';
    log_printf(level, "    %s\n", line);
  }
}

// Prints the newest entries, oldest first. A limit above svc_trace_size would print slots twice,
// so callers keep it within the ring.
void kernel_log_svc_trace(int level, u32 limit) {
  const u32 count = svc_trace_count.load(std::memory_order_relaxed);
  const u32 shown = count < limit ? count : limit;
  for (u32 i = count - shown; i != count; i++) {
    SvcTrace& e = svc_trace[i % svc_trace_size];
    // The fields are loaded one by one while other threads may go on recording, so a line can mix
    // two calls. That is acceptable in a report, where taking a lock could hang.
    auto get = [](auto& field) { return kernel_load(field); };
    log_printf(level, "    %02x %llx %llx %llx %llx -> %x %llx  lr=%llx\n", get(e.svc), static_cast<ull>(get(e.x0)),
               static_cast<ull>(get(e.x1)), static_cast<ull>(get(e.x2)), static_cast<ull>(get(e.x3)), get(e.result),
               static_cast<ull>(get(e.x1_after)), static_cast<ull>(get(e.lr)));
  }
}

bool kernel_looks_like_data_pointer(u64 v) {
  // The upper bound is 64 bytes short of 0x2000000000, so the 64-byte table read in the dump stays
  // below that limit. Only the region of v itself is tested; reads through it must still be
  // checked.
  return v >= 0x10000 && v < 0x1FFFFFFFC0ull && v % 8 == 0 && readable(v);
}

// Stricter at the low end than the data pointer test. Both frame chain walks apply it to every
// link before following it.
bool kernel_frame_pointer_ok(u64 v) { return v >= 0x8000000 && v < 0x2000000000ull && v % 8 == 0 && readable(v); }

// Leaves *target unwritten when the word is not a BL. For example, 0x94000002 gives address + 8,
// and 0x97FFFFFF has the immediate -1 and gives address - 4.
bool kernel_decode_bl(u32 word, u64 address, u64* target) {
  if ((word >> 26) != 0b100101) return false;
  // The 26-bit immediate, sign-extended, counts words.
  const i64 imm = static_cast<i64>(static_cast<u64>(word & 0x3FFFFFF) << 38) >> 38;
  *target = address + static_cast<u64>(imm * 4);
  return true;
}

// Prints up to 112 words: 96 before the address and 16 from it on. A caller that wants code from a
// function's start passes that start plus 384.
void kernel_log_code_window(u64 address) {
  if (address >= guest_space_size) return;
  const MemoryRegion r = mem_query(address);
  if (!mem_region_readable(r) || !(r.permission & 1)) return;
  u64 start = address >= 384 ? (address - 384) & ~3ull : 0;
  // The window stays within the region of the address, since the memory below may be a gap or
  // something other than this code.
  if (start < r.base) start = r.base;
  const u64 end = mem_region_end(r);
  char line[1400];
  u64 n = host_format(line, sizeof line, "    code %llx:", static_cast<ull>(start));
  for (u32 i = 0; i < 112 && start + 4 * u64{i} + 4 <= end; i++) {
    u32 word;
    if (!read32(start + 4 * u64{i}, &word)) break;
    n += host_format(line + n, sizeof line - n, "%s%08x", i % 16 == 0 ? "\n     " : " ", word);
  }
  log_printf(1, "%s\n", line);
}

void kernel_log_backtrace(const GuestContext* ctx) {
  const u64 fp = ctx->x[29], lr = ctx->x[30];
  log_printf(0, "  pc=%llx lr=%llx sp=%llx fp=%llx\n", static_cast<ull>(ctx->pc), static_cast<ull>(lr),
             static_cast<ull>(ctx->sp), static_cast<ull>(fp));
  const char* x16 = "";
  u64 target;
  // AArch64 import stubs leave the address of their GOT slot in x16 and the loaded target in x17,
  // so the slot is read to name the import. The upper bound leaves room for the 8 bytes.
  if (ctx->x[16] > 0xFFFF && ctx->x[16] < 0x1FFFFFFFF8ull && read64(ctx->x[16], &target)) x16 = hle_symbolize(target);
  log_printf(0, "  pc%s  lr%s  x16->%s  x17%s\n", hle_symbolize(ctx->pc), hle_symbolize(lr), x16,
             hle_symbolize(ctx->x[17]));
  u64 frame = fp;
  // A frame record holds the caller's frame pointer at +0 and the return address at +8. The cap of
  // 24 also ends a damaged chain that loops back on itself.
  for (int i = 0; i < 24 && kernel_frame_pointer_ok(frame); i++) {
    u64 ret = 0, next = 0;
    if (!read64(frame + 8, &ret) || !read64(frame, &next)) break;
    log_printf(0, "   #%d %llx%s\n", i, static_cast<ull>(ret), hle_symbolize(ret));
    frame = next;
  }
}

void kernel_report_unresolved_imports() {
  const ModuleDescriptor* d = module_descriptor;
  if (!d || !d->modules) return;
  int listed = 0;
  for (u32 m = 0; m < d->module_count; m++) {
    const GuestModule& module = d->modules[m];
    HleDynamic dyn;
    if (!hle_read_dynamic(module, &dyn) || !dyn.has_symtab || !dyn.has_strtab) continue;
    const u64 tables[2][2] = {{dyn.jmprel, dyn.pltrelsz}, {dyn.rela, dyn.relasz}};
    for (const auto& table : tables) {
      if (table[0] >= dyn.end - dyn.base) continue;
      const u64 start = dyn.base + table[0];
      // The size is cut to what remains of the module, so a bad table size cannot carry the walk
      // past its end.
      const u64 size = table[1] < dyn.end - start ? table[1] : dyn.end - start;
      for (u64 at = start; at + 24 <= start + size; at += 24) {
        u64 rel[3];
        if (!hle_read_inside(dyn.base, dyn.end, at, rel, sizeof rel)) break;
        // The second word of a 24-byte relocation entry packs the symbol index in its high half
        // and the type in its low half. Index 0 names no symbol.
        const u64 index = rel[1] >> 32;
        const u32 type = static_cast<u32>(rel[1]);
        if (index == 0 || (type != 1026 && type != 1025 && type != 257)) continue;
        // Starts non-zero, so only a slot that was really read as 0 counts as unresolved.
        u64 slot = 1;
        if (rel[0] >= dyn.end - dyn.base || !read64(dyn.base + rel[0], &slot) || slot != 0) continue;
        u8 symbol[24];
        if (index > (dyn.end - dyn.base) / 24 ||
            !hle_read_inside(dyn.base, dyn.end, dyn.base + dyn.symtab + index * 24, symbol, sizeof symbol))
          continue;
        u32 name_offset;
        std::memcpy(&name_offset, symbol, 4);
        // The high four bits of this byte are the ELF binding, where 2 means weak. Weak imports
        // may stay unfilled, and those starting with two underscores are left out of the list.
        const bool weak = (symbol[4] >> 4) == 2;
        char name[151];
        hle_read_text(dyn.base + dyn.strtab + name_offset, dyn.end, name, sizeof name);
        if (weak && name[0] == '_' && name[1] == '_') continue;
        // Counts every hit but prints only the first 80: with 95 found, 80 lines appear and the
        // total still says 95.
        if (listed++ < 80)
          log_printf(0, "  unresolved in %s: %s%s (GOT %llx)\n", module.name ? module.name : "?", name,
                     weak ? " [weak]" : "", static_cast<ull>(dyn.base + rel[0]));
      }
    }
  }
  if (listed) log_printf(0, "  %d unresolved imports in total\n", listed);
}

void kernel_dump_guest_crash(GuestContext* ctx) {
  if (!ctx) return;
  // A pc in the first page suggests a call through an empty import slot, which is when the list
  // helps. The environment variable asks for it on any crash.
  if (ctx->pc < 4096 || std::getenv("ABL_UNRES")) kernel_report_unresolved_imports();
  for (int i = 0; i < 32; i += 4) {
    // Number 31 is the stack pointer, which has its own field, so the last column of the last row
    // shows sp.
    auto reg = [&](int n) { return static_cast<ull>(n == 31 ? ctx->sp : ctx->x[n]); };
    log_printf(0, "  x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx x%-2d=%016llx\n", i, reg(i), i + 1, reg(i + 1), i + 2,
               reg(i + 2), i + 3, reg(i + 3));
  }
  kernel_log_backtrace(ctx);

  const u64 lr = ctx->x[30] & ~3ull;
  // The bound keeps lr - 192 from wrapping below zero.
  if (lr > 0x100 && readable(lr)) {
    log_code_lines(lr - 192, lr + 64, false);
    const MemoryRegion r = mem_query(lr);
    if (r.permission & 4) {
      int shown = 0;
      // Looks through the 16 instructions before the return address for direct calls and shows the
      // start of up to four callees.
      for (u64 at = lr - 64; at < lr && shown < 4; at += 4) {
        u32 word;
        u64 target;
        if (at < r.base || !read32(at, &word) || !kernel_decode_bl(word, at, &target)) continue;
        log_printf(0, "  calls %llx (from %llx):\n", static_cast<ull>(target), static_cast<ull>(at));
        kernel_log_code_window(target + 384);
        shown++;
      }
    }
  }

  for (int i = 0; i <= 28; i++) {
    const u64 v = ctx->x[i];
    u64 words[4];
    if (!kernel_looks_like_data_pointer(v) || mem_read_checked(v, words, sizeof words) != sizeof words) continue;
    log_printf(0, "  mem x%d %llx: %llx %llx %llx %llx\n", i, static_cast<ull>(v), static_cast<ull>(words[0]),
               static_cast<ull>(words[1]), static_cast<ull>(words[2]), static_cast<ull>(words[3]));
    // The first word of a C++ object is often its vtable pointer, so it is followed one level and
    // its entries are looked up as symbols.
    const u64 u = words[0];
    if (!kernel_looks_like_data_pointer(u)) continue;
    char line[1200];
    u64 n = 0;
    line[0] = '\0';
    // Stopping above 1000 leaves nearly 200 bytes of the buffer for one more symbol.
    for (int k = 0; k < 8 && n <= 1000; k++) {
      u64 entry;
      if (!read64(u + 8 * static_cast<u64>(k), &entry)) break;
      const char* symbol = hle_symbolize(entry);
      if (symbol[0]) n += host_format(line + n, sizeof line - n, " [%d]%s", k, symbol);
    }
    if (n) log_printf(0, "    vtable:%s\n", line);
    u64 table[8];
    if (mem_read_checked(u, table, sizeof table) == sizeof table)
      log_printf(0, "    -> %llx: %llx %llx %llx %llx %llx %llx %llx %llx\n", static_cast<ull>(u),
                 static_cast<ull>(table[0]), static_cast<ull>(table[1]), static_cast<ull>(table[2]),
                 static_cast<ull>(table[3]), static_cast<ull>(table[4]), static_cast<ull>(table[5]),
                 static_cast<ull>(table[6]), static_cast<ull>(table[7]));
  }

  log_printf(0, "  last SVCs (num args -> result out1, called from):\n");
  kernel_log_svc_trace(0, 40);
  log_printf(0, "  last IPC calls:\n");
  kernel_log_ipc_lines(0);

  // Code around the callers of the last kernel calls.
  u64 callers[4];
  int caller_count = 0;
  const u32 count = svc_trace_count.load(std::memory_order_relaxed);
  // Goes back from the newest entry through at most 12 calls and keeps up to four different
  // callers, so a loop on one call does not fill the list.
  for (u32 back = 0; back < 12 && back < count && back < svc_trace_size && caller_count < 4; back++) {
    const u64 caller = kernel_load(svc_trace[(count - 1 - back) % svc_trace_size].lr);
    bool seen = false;
    for (int i = 0; i < caller_count; i++) seen |= callers[i] == caller;
    if (!seen) callers[caller_count++] = caller;
  }
  for (int i = 0; i < caller_count; i++)
    if (callers[i] >= 256) log_code_lines(callers[i] - 256, callers[i] + 256, true);

  u64 frame = ctx->x[29];
  for (int i = 0; i < 8 && kernel_frame_pointer_ok(frame); i++) {
    u64 ret = 0, next = 0;
    if (!read64(frame + 8, &ret) || !read64(frame, &next)) break;
    // Shows 80 instructions before the return address and 16 from it on, six lines per frame. The
    // bound keeps the subtraction from wrapping.
    if (ret >= 320 && readable(ret - 96)) log_code_lines(ret - 320, ret + 64, false);
    frame = next;
  }
}

void crash_report(u64 pc, u64 address, i32 signal) {
  // Meaningful only for an access inside guest memory; a host address below the base wraps to a
  // huge value.
  const u64 game_address = address - reinterpret_cast<u64>(guest_memory_base);
  log_printf(0, "\n*** Crash (signal %d) at host pc=%p, access to %p (game address %llx) ***\n", signal,
             reinterpret_cast<void*>(pc), reinterpret_cast<void*>(address), static_cast<ull>(game_address));
  char summary[200];
  mem_summary(summary, sizeof summary);
  log_printf(0, "  memory: %s\n", summary);
  GuestThread* thread = kernel_current_thread();
  if (host_in_executable(pc))
    log_printf(0, "  in the runtime itself (exe offset +%llx), thread %s\n",
               static_cast<ull>(pc - host_executable_image().base),
               thread ? "of the game" : "of the runtime (GPU, audio or window)");
  if (game_address >= 1 && game_address <= 0xFFFFFF)
    log_printf(0,
               "  the address is a null pointer plus an offset: the game probably got NULL from its allocator (out of "
               "memory?). If the game needs more memory than the console's 3.2 GB (Tears of the Kingdom), try "
               "memory_gb=6 in the .ini; older games can break with it, so leave it at 0 for those\n");
  if (const ModuleDescriptor* d = module_descriptor; d && d->host_entries && d->guest_addresses) {
    i64 best = -1;
    for (u32 i = 0; i < d->function_count; i++) {
      const u64 entry = reinterpret_cast<u64>(d->host_entries[i]);
      // Keeps the highest entry not above pc, so the table needs no order. With entries 0x1000,
      // 0x3000 and 0x2000, a pc of 0x2040 picks the third, at +40.
      if (entry <= pc && (best < 0 || entry > reinterpret_cast<u64>(d->host_entries[best]))) best = i;
    }
    // The nearest entry can still be far below a pc in unrelated host code, so a distance of 1 MB
    // or more names no function.
    if (best >= 0 && pc - reinterpret_cast<u64>(d->host_entries[best]) < 0x100000)
      log_printf(0, "  inside the recompiled code of game function %llx (+%llx on the host)\n",
                 static_cast<ull>(d->guest_addresses[best]),
                 static_cast<ull>(pc - reinterpret_cast<u64>(d->host_entries[best])));
  }
  // Threads of the runtime have no guest thread and so no guest registers to dump.
  if (thread) {
    log_printf(0, "  thread %llu (%s)\n", static_cast<ull>(thread->id), thread->name);
    kernel_dump_guest_crash(&thread->context);
  }
  runtime_write_hints();
  fatal_error("The game crashed (invalid memory access). See the .log.");
}
