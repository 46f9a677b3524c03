// The code module: loading, the runtime services it calls, the dispatch table
// and the hints file.
#include "core/recompiled_code.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/guest_clock.h"
#include "core/settings.h"
#include "host/crash.h"
#include "host/format.h"
#include "host/host.h"
#include "host/log.h"
#include "host/paths.h"

const ModuleDescriptor* module_descriptor = nullptr;
u64 code_module_program_id = 0;
i32 code_module_is_tcc = 0;

void** dispatch_table = nullptr;
u64 code_start = 0;
u64 code_end = 0;
GuestFunction fallback_entry = nullptr;

namespace {

// The compiler line of an ELF file's .comment section ("GCC: (...) 12.2.0"),
// or false when the file has none. Every offset is checked against the file.
bool elf_compiler_line(const char* path, char* out, std::size_t capacity) {
  FILE* f = std::fopen(path, "rbe");
  if (!f) return false;
  bool found = false;
  Elf64_Ehdr eh;
  if (std::fread(&eh, sizeof eh, 1, f) == 1 && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shstrndx < eh.e_shnum &&
      std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > 0) {
    const u64 size = static_cast<u64>(std::ftell(f));
    auto read_at = [&](u64 offset, void* dst, u64 n) {
      return offset <= size && n <= size - offset && host_file_read_at(f, dst, n, offset) == static_cast<i64>(n);
    };
    Elf64_Shdr names;
    if (read_at(eh.e_shoff + u64{eh.e_shstrndx} * sizeof(Elf64_Shdr), &names, sizeof names)) {
      for (u32 i = 0; i < eh.e_shnum && !found; i++) {
        Elf64_Shdr sh;
        char name[16] = {};
        if (!read_at(eh.e_shoff + u64{i} * sizeof sh, &sh, sizeof sh)) break;
        if (sh.sh_name >= names.sh_size) continue;
        const u64 name_len = names.sh_size - sh.sh_name < sizeof name - 1 ? names.sh_size - sh.sh_name : sizeof name - 1;
        if (!read_at(names.sh_offset + sh.sh_name, name, name_len) || std::strcmp(name, ".comment") != 0) continue;
        // The section holds NUL-separated lines; the first is the compiler.
        const u64 n = sh.sh_size < capacity - 1 ? sh.sh_size : capacity - 1;
        if (n > 0 && read_at(sh.sh_offset, out, n)) {
          out[n] = '\0';
          found = out[0] != '\0';
        }
      }
    }
  }
  std::fclose(f);
  return found;
}

[[noreturn]] void bad_descriptor(const char* what) {
  fatal_error("The recompiled code is damaged (%s).", what);
}

HintsList hints;
HostLock hints_lock;
char hints_path[1200];
bool hints_ready = false;

void save_hints_at_exit() { runtime_write_hints(); }

}  // namespace

i32 runtime_load_code_module(const char* exe_dir, const char* exe_name) {
  char name[1300];
  const char* configured = settings.game_code_path.get();
  if (configured[0])
    std::snprintf(name, sizeof name, "%s", configured);
  else
    std::snprintf(name, sizeof name, "%s%s_code.so", exe_dir, exe_name);
  // dlopen searches the library path for a name without a separator.
  char path[sizeof name + 2];
  std::snprintf(path, sizeof path, "%s%s", std::strchr(name, '/') ? "" : "./", name);

  void* library = host_load_library(path);
  if (!library) {
    log_printf(0, "Cannot find the recompiled code: %s\n", path);
    if (const char* why = dlerror()) log_printf(1, "code: %s\n", why);
    return -1;
  }
  auto entry = reinterpret_cast<AblModuleFn>(host_get_symbol(library, code_module_export));
  if (!entry) {
    log_printf(0, "%s is not a Ambrelune module\n", path);
    return -1;
  }
  code_module_is_tcc = 0;
  char compiler[128];
  if (elf_compiler_line(path, compiler, sizeof compiler))
    log_printf(1, "code: %s_code.so compiled with %s\n", exe_name, compiler);
  const ModuleDescriptor* descriptor = entry();
  if (!descriptor) {
    log_printf(0, "%s is not a Ambrelune module\n", path);
    return -1;
  }
  module_descriptor = descriptor;
  return 0;
}

const char* runtime_game_title() {
  return module_descriptor && module_descriptor->title ? module_descriptor->title : exe_name;
}

void runtime_build_function_table() {
  const ModuleDescriptor* d = module_descriptor;
  if (!d) bad_descriptor("no descriptor");
  if (d->module_count == 0 || !d->modules) bad_descriptor("no modules");
  if (d->function_count != 0 && (!d->guest_addresses || !d->host_entries)) bad_descriptor("no function table");
  if (!d->fallback_entry) bad_descriptor("no fallback entry");
  if (d->code_end < d->code_start) bad_descriptor("code range ends before it starts");

  // One slot per started 4 bytes: a range that is no multiple of 4 still has
  // a slot for every address inside it (and a range under 4 bytes has one).
  const u64 range = d->code_end - d->code_start;
  const u64 slots = range < 4 ? 1 : range / 4 + (range % 4 != 0);
  void** table = slots <= SIZE_MAX / sizeof(void*) ? static_cast<void**>(std::calloc(slots, sizeof(void*))) : nullptr;
  if (!table)
    fatal_error("Not enough memory for the table of recompiled functions (%llu MB).",
                static_cast<unsigned long long>(slots / (1048576 / sizeof(void*))));
  for (u32 i = 0; i < d->function_count; i++) {
    const u64 address = d->guest_addresses[i];
    if (address >= d->code_start && address < d->code_end) table[(address - d->code_start) / 4] = d->host_entries[i];
  }
  std::free(dispatch_table);  // only a rebuild (tests) has an old one
  dispatch_table = table;
  code_start = d->code_start;
  code_end = d->code_end;
  fallback_entry = d->fallback_entry;
}

u32 runtime_fpcr_to_mxcsr(u32 fpcr, u32 mxcsr) {
  constexpr u32 rc_mask = 3u << 13, ftz = 1u << 15, daz = 1u << 6;
  // FPCR.RMode: nearest, +inf, -inf, zero; MXCSR.RC has the two middle ones swapped.
  static constexpr u32 rc_of_rmode[4] = {0, 2, 1, 3};
  u32 out = mxcsr & ~(rc_mask | ftz | daz);
  out |= rc_of_rmode[(fpcr >> 22) & 3] << 13;
  if (fpcr & (1u << 24)) out |= ftz | daz;
  return out;
}

void runtime_set_fpcr(GuestContext* ctx) { _mm_setcsr(runtime_fpcr_to_mxcsr(ctx->fpcr, _mm_getcsr())); }

namespace {

std::atomic<GuestCrashHook> guest_crash_hook{nullptr};

// What every stop in guest code does before its fatal error: the guest dump
// at the stopping pc, and the hints saved so that none gathered is lost.
void prepare_guest_stop(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (GuestCrashHook hook = guest_crash_hook.load(std::memory_order_acquire)) hook(ctx);
  runtime_write_hints();
}

}  // namespace

void runtime_set_guest_crash_hook(GuestCrashHook hook) { guest_crash_hook.store(hook, std::memory_order_release); }

void runtime_unsupported_instruction(GuestContext* ctx, u64 pc, u32 word) {
  const auto at = static_cast<unsigned long long>(pc);
  log_printf(0, "\nUnsupported instruction %08x at %llx\n", word, at);
  prepare_guest_stop(ctx, pc);
  fatal_error("Unsupported instruction %08x at %llx", word, at);
}

void runtime_interpreter_entry(u64 guest_address) {
  host_lock(&hints_lock);
  const i32 added = hints_add(&hints, guest_address);
  host_unlock(&hints_lock);
  if (added && log_level() >= 2)
    log_printf(2, "interpreter: entering %llx (not recompiled)\n", static_cast<unsigned long long>(guest_address));
}

u64 runtime_system_tick() { return static_cast<u64>(static_cast<double>(clock_now_ns()) * 0.0192); }

void runtime_brk(GuestContext* ctx, u64 pc, u32 imm) {
  const auto at = static_cast<unsigned long long>(pc);
  log_printf(0, "\nBRK #%u at %llx\n", imm, at);
  prepare_guest_stop(ctx, pc);
  fatal_error("The game executed BRK at %llx", at);
}

void runtime_fpcr_changed(GuestContext* ctx) { runtime_set_fpcr(ctx); }

void runtime_nop() {}

void runtime_yield() { host_yield(); }

namespace {

bool hints_append(HintsList* list, u64 address) {
  if (list->count == list->capacity) {
    if (list->capacity > INT32_MAX / 2) return false;
    const i32 capacity = list->capacity ? list->capacity * 2 : 256;
    auto* grown = static_cast<u64*>(std::realloc(list->entries, sizeof(u64) * static_cast<std::size_t>(capacity)));
    if (!grown) return false;  // a hint is diagnostics: dropping one beats stopping the game
    list->entries = grown;
    list->capacity = capacity;
  }
  list->entries[list->count++] = address;
  return true;
}

}  // namespace

i32 hints_add(HintsList* list, u64 address) {
  // The newest entries first: a loop leaving translated code repeats them.
  const i32 recent = list->count < 64 ? 0 : list->count - 64;
  for (i32 i = list->count - 1; i >= recent; i--)
    if (list->entries[i] == address) return 0;
  for (i32 i = 0; i < recent; i++)
    if (list->entries[i] == address) return 0;
  if (!hints_append(list, address)) return 0;
  list->dirty = 1;
  return 1;
}

i32 hints_read_file(HintsList* list, const char* path) {
  FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  char line[64];
  while (std::fgets(line, sizeof line, f)) {
    const u64 address = std::strtoull(line, nullptr, 16);
    // The file is taken as it is: no dedup, and reading it changes nothing.
    if (address != 0 && !hints_append(list, address)) break;
  }
  std::fclose(f);
  return 0;
}

i32 hints_write_file(HintsList* list, const char* path) {
  if (!list->dirty) return 0;
  // open, write and rename only: the crash report saves the hints from a
  // signal handler.
  char tmp[1300];
  if (host_format(tmp, sizeof tmp, "%s.tmp", path) + 1 >= sizeof tmp) return -1;
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = true;
  char buffer[4096];
  u64 used = 0;
  for (i32 i = 0; i < list->count && ok; i++) {
    if (used + 24 > sizeof buffer) {
      ok = host_write_all_checked(fd, buffer, used);
      used = 0;
    }
    used += host_format(buffer + used, sizeof buffer - used, "%llx\n", static_cast<unsigned long long>(list->entries[i]));
  }
  if (ok && used) ok = host_write_all_checked(fd, buffer, used);
  ok = close(fd) == 0 && ok;
  // The old file stays whole until the new one is complete.
  if (!ok || rename(tmp, path) != 0) {
    unlink(tmp);
    return -1;
  }
  list->dirty = 0;
  return 0;
}

void hints_free(HintsList* list) {
  std::free(list->entries);
  *list = HintsList{};
}

void runtime_hints_init(const char* path) {
  std::snprintf(hints_path, sizeof hints_path, "%s", path);
  if (hints_ready) return;
  host_lock_init(&hints_lock);
  hints_ready = true;
  host_register_exit_handler(save_hints_at_exit);
}

void runtime_read_hints() {
  if (!hints_ready) return;
  host_lock(&hints_lock);
  const i32 before = hints.count;
  const bool found = hints_read_file(&hints, hints_path) == 0;
  const i32 read = hints.count - before;
  host_unlock(&hints_lock);
  if (found) log_printf(1, "hints: %d addresses read from %s\n", read, hints_path);
}

HostLock* runtime_hints_lock_for_test() { return &hints_lock; }

void runtime_write_hints() {
  if (!hints_ready) return;
  // A crash while the lock is held (on this thread or another) skips the save.
  if (!host_crash_lock(&hints_lock)) {
    log_printf(0, "hints: not saved (their lock is held)\n");
    return;
  }
  hints_write_file(&hints, hints_path);
  host_unlock(&hints_lock);
}
