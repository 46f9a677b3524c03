// The fault signals, the recovery slot, the abort and exit notes, the
// executable's image and the bounded locks of the crash path.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "host/crash.h"
#include "host/format.h"
#include "host/log.h"
#include "host/sampler.h"

// Turns a fault signal into either a jump back to the thread's recovery record or a crash report
// and the end of the process. With a record set, on_fault counts, logs and jumps; otherwise the
// first thread to claim crash_owner logs the registers and calls the report hook while others
// pause. fault_depth marks a thread inside a handler, and nested faults and host_crash_lock go by
// it. host_install_crash_handlers prepares the image, alternate stack and stack bounds before a
// handler needs them.
volatile u32 driver_exception_count = 0;

namespace {

std::atomic<bool> installed{false};
// Atomic because a fault on any thread may read the hooks while they are being set.
std::atomic<void (*)(u64, u64, i32)> report_hook{nullptr};
std::atomic<void (*)()> driver_crash_hook{nullptr};
// The thread writing the crash report; any other thread that faults waits.
std::atomic<pid_t> crash_owner{0};
// Per thread, so a fault on one thread does not switch the others to bounded locks.
thread_local int fault_depth = 0;
thread_local u64 stack_low = 0, stack_high = 0, stack_guard = 0;

HostImage image{};
// Stored with release after the image is filled, so a reader that sees true also sees the whole
// image.
std::atomic<bool> image_known{false};

// Locks the crash thread waited for in vain: not tried again.
constexpr int max_given_up = 8;
HostLock* given_up[max_given_up];
int given_up_count = 0;

constexpr u32 report_seconds = 20;

// Called for one loaded object after another until it returns 1. The start values let the first
// PT_LOAD segment replace both low and high; high still at 0 means there was none, and the walk
// goes on. Without an executable segment the code start falls back to the base.
int find_image(dl_phdr_info* info, size_t, void* out) {
  auto* found = static_cast<HostImage*>(out);
  u64 low = ~0ull, code = ~0ull, high = 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const u64 start = info->dlpi_addr + ph.p_vaddr;
    if (start < low) low = start;
    if ((ph.p_flags & PF_X) && start < code) code = start;
    if (start + ph.p_memsz > high) high = start + ph.p_memsz;
  }
  if (high == 0) return 0;
  *found = {low, code == ~0ull ? low : code, high};
  return 1;  // the first object is the executable itself
}

// The install calls this early, so a fault handler finds the image known and need not walk the
// loader's list, which takes a lock.
void find_executable_image() {
  if (image_known.load(std::memory_order_acquire)) return;
  HostImage found{};
  dl_iterate_phdr(find_image, &found);
  image = found;
  image_known.store(true, std::memory_order_release);
}

// A line straight to the log's descriptor and standard error, for the places
// where even the log's crash path may not be safe (a fault inside it).
void raw_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void raw_note(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  const u64 n = host_vformat(text, sizeof text, format, args);
  va_end(args);
  const int fd = log_descriptor();
  if (fd >= 0) host_write_all(fd, text, n);
  host_write_all(2, text, n);
}

// Ends a report that hangs, for example on a lock inside a library.
void on_report_timeout(int) {
  raw_note("\n*** The crash report did not finish in time ***\n");
  _exit(1);
}

void arm_report_timer(u32 seconds) {
  struct sigaction action{};
  action.sa_handler = on_report_timeout;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(seconds);
}

// An address just below the stack suggests an overflow. At least 64 KiB count, even when the guard
// is a single page or unknown: with stack_low 0x500000 the range is 0x4f0000 up to but not
// including 0x500000.
bool in_stack_guard(u64 address) {
  if (!stack_low) return false;
  const u64 guard = stack_guard > 0x10000 ? stack_guard : 0x10000;
  return address < stack_low && address >= stack_low - guard;
}

void on_fault(int signal, siginfo_t* info, void* raw) {
  auto* context = static_cast<ucontext_t*>(raw);
  const u64 pc = static_cast<u64>(context->uc_mcontext.gregs[REG_RIP]);
  const u64 address = reinterpret_cast<u64>(info->si_addr);
  // A second fault on this thread means the handler's own work failed. Going through the log again
  // could fault or block once more, so a raw line and _exit end it.
  if (fault_depth > 0) {
    raw_note("\n*** Fault inside the crash report (signal %d at %p, access to %p) ***\n", signal,
             reinterpret_cast<void*>(pc), info->si_addr);
    _exit(1);
  }
  // Raised before anything is logged, so the log and the locks already take their non-blocking
  // forms.
  fault_depth++;

  if (auto* record = static_cast<EscapeRecord*>(host_get_recovery_point())) {
    if (auto hook = driver_crash_hook.load(std::memory_order_acquire)) hook();
    // Cleared before the jump, so a later fault outside a driver call is not sent back to an old
    // frame.
    host_set_recovery_point(nullptr);
    __atomic_add_fetch(&driver_exception_count, 1, __ATOMIC_RELAXED);
    log_printf(0, "  (signal %d at %p inside the video driver, recovered: only that effect is missing)\n", signal,
               reinterpret_cast<void*>(pc));
    // siglongjmp does not return, so the depth must drop first; left at 1, the thread's next fault
    // would count as nested and end the process.
    fault_depth--;
    siglongjmp(record->env, 1);
  }

  pid_t expected = 0;
  const pid_t self = gettid();
  if (!crash_owner.compare_exchange_strong(expected, self))
    for (;;) pause();  // another thread's report ends the process
  arm_report_timer(report_seconds);

  if (in_stack_guard(address)) {
    log_printf(0, "\n*** Shutdown: signal %d at %p (stack/heap) ***\n", signal, reinterpret_cast<void*>(pc));
    shutdown_flag = 1;
  }
  host_log_fault_registers(context);
  if (auto hook = driver_crash_hook.load(std::memory_order_acquire)) hook();
  shutdown_flag = 1;
  if (auto report = report_hook.load(std::memory_order_acquire)) report(pc, address, signal);
  // Reached when no report hook is set, as the hook must not return.
  log_printf(0, host_crash_without_report, signal, reinterpret_cast<void*>(pc), info->si_addr);
  _exit(1);
}

void on_abort(int signal) {
  if (fault_depth > 0) {
    raw_note("\n*** abort() inside the crash report ***\n");
    _exit(1);
  }
  // abort() may come from code that holds a lock, so the log call runs with the depth raised and
  // does not wait for it without limit.
  fault_depth++;
  log_printf(0, "\n*** Shutdown: abort() (signal %d), probably the video driver or out of memory ***\n", signal);
  fault_depth--;
  // The default action once this handler returns (the signal is blocked until then).
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGABRT, &fallback, nullptr);
  raise(SIGABRT);
}

// Setting the flag also keeps note_unexpected_exit quiet.
void on_exit_note() {
  shutdown_flag = 1;
  log_printf(0, "program shutdown\n");
}

// A library's exit() runs destructors; the runtime's own ends use _exit.
__attribute__((destructor)) void note_unexpected_exit() {
  if (!installed.load(std::memory_order_acquire) || shutdown_flag) return;
  // Written straight to the descriptor, because other destructors may already have run. The size
  // leaves out the terminator.
  static constexpr char note[] =
      "\n*** Shutdown: ExitProcess was called outside the game's own exit (a driver or library ended the process) "
      "***\n";
  const int fd = log_descriptor();
  if (fd >= 0) host_write_all(fd, note, sizeof note - 1);
}

}  // namespace

void host_install_crash_handlers() {
  if (installed.load(std::memory_order_acquire)) return;
  // This comes before the sigaction calls because SA_ONSTACK needs the alternate stack in place
  // and on_fault reads the cached image and bounds.
  find_executable_image();
  host_install_signal_stack();
  host_cache_stack_bounds();
  host_current_thread_handle();

  struct sigaction fault{};
  fault.sa_sigaction = on_fault;
  // SA_NODEFER: a fault inside the report comes back here and ends at once
  // instead of the kernel killing the process without a word.
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&fault.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &fault, nullptr);

  struct sigaction abort_action{};
  abort_action.sa_handler = on_abort;
  abort_action.sa_flags = SA_ONSTACK;
  sigemptyset(&abort_action.sa_mask);
  sigaction(SIGABRT, &abort_action, nullptr);

  host_install_sample_handler();
  // Exit handlers run in the order registered, so the shutdown is flagged before any registered
  // later run.
  host_register_exit_handler(on_exit_note);
  // Stored last: from here on host_set_recovery_point accepts records, and a fault must then find
  // its handler.
  installed.store(true, std::memory_order_release);
}

bool host_crash_handlers_installed() { return installed.load(std::memory_order_acquire); }

void host_set_crash_hooks(const HostCrashHooks& hooks) {
  report_hook.store(hooks.crash_report, std::memory_order_release);
  driver_crash_hook.store(hooks.driver_crash, std::memory_order_release);
}

bool host_on_crash_thread() { return fault_depth > 0; }

// The caller may unlock only after true. On the crash thread a busy lock costs 100 tries with 1 ms
// pauses, about 0.1 s, and is then remembered and refused at once. Once eight are remembered, a
// further busy lock is waited for on each call.
bool host_crash_lock(HostLock* lock) {
  if (!host_on_crash_thread()) {
    host_lock(lock);
    return true;
  }
  for (int i = 0; i < given_up_count; i++)
    if (given_up[i] == lock) return false;
  // The holder may be this very thread, or one that never lets go.
  for (int attempt = 0; attempt < 100; attempt++) {
    if (pthread_mutex_trylock(&lock->mutex) == 0) return true;
    const timespec pause_time{0, 1000000};
    nanosleep(&pause_time, nullptr);
  }
  if (given_up_count < max_given_up) given_up[given_up_count++] = lock;
  return false;
}

void host_log_fault_registers(const ucontext_t* context) {
  const greg_t* r = context->uc_mcontext.gregs;
  const u64 rip = static_cast<u64>(r[REG_RIP]);
  const u64 rsp = static_cast<u64>(r[REG_RSP]);
  const HostImage& exe = host_executable_image();
  if (host_in_executable(rip))
    log_printf(0, "  runtime fault registers: +%llx rcx=%p rdx=%p r8=%llx rsp=%p\n",
               static_cast<unsigned long long>(rip - exe.base), reinterpret_cast<void*>(r[REG_RCX]),
               reinterpret_cast<void*>(r[REG_RDX]), static_cast<unsigned long long>(r[REG_R8]),
               reinterpret_cast<void*>(rsp));
  // Stack words from the faulting stack pointer up to the stack's base
  // (known only for threads that cached it).
  if (!stack_high || rsp >= stack_high) return;
  // After an overflow rsp can lie below stack_low, so the scan starts at the low end instead of in
  // the guard. Rounding up aligns the reads: 0x1003 becomes 0x1008.
  u64 at = ((rsp > stack_low ? rsp : stack_low) + 7) & ~7ull;
  char line[256];
  u64 length = 0;
  int found = 0;
  for (; at + 8 <= stack_high && found < 8; at += 8) {
    const u64 word = *reinterpret_cast<const u64*>(at);
    // Any word in this range counts, so leftover return addresses or pointers to data can be among
    // the eight listed.
    if (word <= exe.code_start || word >= exe.end) continue;
    if (found++ == 0) length = host_format(line, sizeof line, "  called from the runtime at");
    length += host_format(line + length, sizeof line - length, " +%llx", static_cast<unsigned long long>(word - exe.base));
  }
  if (found) log_printf(0, "%s (exe offsets)\n", line);
}

const HostImage& host_executable_image() {
  find_executable_image();
  return image;
}

// The executable is recognised by its base, not its file name. On 0 the buffer and offset stay
// untouched; offset may be null.
i32 host_describe_code_address(u64 address, char* buffer, u64 size, u64* offset) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_fbase) return 0;
  const u64 base = reinterpret_cast<u64>(info.dli_fbase);
  const char* name = info.dli_fname ? info.dli_fname : "";
  if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
  if (base == host_executable_image().base) name = "runtime";
  host_format(buffer, size, "%s", name);
  if (offset) *offset = address - base;
  return 1;
}

// Done ahead of time because pthread_getattr_np is not for signal handlers: for the main thread
// glibc reads the process's memory map. On failure the bounds stay 0, which turns off the guard
// test and the stack scan.
void host_cache_stack_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0, guard = 0;
  if (pthread_attr_getstack(&attr, &low, &size) == 0) {
    stack_low = reinterpret_cast<u64>(low);
    stack_high = stack_low + size;
  }
  if (pthread_attr_getguardsize(&attr, &guard) == 0) stack_guard = guard;
  pthread_attr_destroy(&attr);
}

void host_stack_bounds(u64* low, u64* high) {
  *low = stack_low;
  *high = stack_high;
}
