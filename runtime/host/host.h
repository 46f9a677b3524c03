#pragma once
// The platform layer: everything the runtime asks of the operating system.
#include <pthread.h>

#include <cstdio>

#include "host/types.h"

// Exclusive locks and condition variables.
struct HostLock {
  pthread_mutex_t mutex;
};
struct HostCond {
  pthread_cond_t cond;  // on CLOCK_MONOTONIC
};

void host_lock_init(HostLock* lock);
void host_lock(HostLock* lock);
void host_unlock(HostLock* lock);
void host_cond_init(HostCond* cond);
void host_cond_signal(HostCond* cond);
void host_cond_broadcast(HostCond* cond);
// Time-outs round up to whole milliseconds (0 polls, 1 ns waits 1 ms);
// negative waits forever. 1 when the wait timed out, 0 when woken.
i32 host_cond_wait_ns(HostCond* cond, HostLock* lock, i64 timeout_ns);

// Threads: detached, with a stack of at least 8 MiB and an alternate signal
// stack of `host_signal_stack_size` so a stack overflow can still be reported.
using HostThreadFn = void (*)(void* arg);
inline constexpr u64 host_min_stack_size = 0x800000;
inline constexpr u64 host_signal_stack_size = 0x10000;
// 0, or -1 when the thread cannot be created.
i32 host_thread_start(HostThreadFn fn, void* arg, u64 stack_reserve);
[[noreturn]] void host_thread_exit();
void host_yield();
void host_thread_set_background_priority();
void host_thread_set_high_priority();
i32 host_cpu_count();

// Time.
u64 host_time_ns();
// Sleeps at least `ns` (0 or less yields); the thread's timer slack becomes 1 ns.
void host_sleep_ns(i64 ns);
u64 host_thread_cpu_time_ns();
u64 host_process_cpu_time_ns();
i64 host_wall_time();
i64 host_utc_offset_seconds();

// Virtual memory. Ranges cover every page they touch.
// Null when the range cannot be reserved. Reserved pages have no access.
void* host_reserve_memory(u64 size);
// The guest reservation. Commit, decommit and protect act only on the part of
// a range inside it (on Linux a stray range would silently replace host
// memory); a range that wraps, or any range before this is set, is refused.
void host_set_guest_reservation(void* base, u64 size);
void host_get_guest_reservation(void** base, u64* size);
// Read-write, zero-filled on first touch. 0, or -1 when the range was not
// wholly inside the reservation or the system refused.
i32 host_commit_memory(void* address, u64 size);
// Non-zero on success.
i32 host_protect_readonly(void* address, u64 size);
// Drops the contents (a later commit reads zeros) and removes access.
void host_decommit_memory(void* address, u64 size);
// Write watch has no equivalent here: stays 0, and the scan answers -1.
extern i32 write_watch_enabled;
using HostWrittenPageFn = void (*)(u64 offset);
i32 host_scan_written_pages(void* base, u64 size, HostWrittenPageFn callback);

// Libraries. The path is used as given: a name without "/" is searched for on
// the library path.
void* host_load_library(const char* path);
void* host_get_symbol(void* module, const char* name);

// Files and folders.
struct HostDirList {
  void* handle;
  i32 first_pending;
  char name[512];
  i32 is_directory;
  u64 size;
  char path[1100];
};
// 0, or -1 when it fails, also when the folder exists.
i32 host_mkdir(const char* path);
i32 host_is_directory(const char* path);
// Lists the folder itself; -1 when it cannot be listed or its path does not
// fit `path`. Entries "." and ".." are skipped.
i32 host_dir_open(HostDirList* list, const char* path);
// 1 with the next entry in the record, 0 at the end.
i32 host_dir_next(HostDirList* list);
void host_dir_close(HostDirList* list);
// 0 when the file does not exist.
u64 host_file_size(const char* path);
// Reads through the stream's descriptor, bypassing its buffer and leaving its
// position alone. Bytes read, or -1.
i64 host_file_read_at(FILE* stream, void* buffer, u64 length, u64 offset);

// Ending the process.
// Exit handlers of the runtime, run once, in the order registered, by the
// process exits that run handlers (fatal_error, the game's own exit). C++
// static destructors never run while other threads still work.
using ExitHandler = void (*)();
void host_register_exit_handler(ExitHandler handler);

// Runs the exit handlers (once), flushes every stream and ends with `code`.
[[noreturn]] void host_exit_process(int code);

// Flushes every stream and ends with `code` without running any handler.
[[noreturn]] void host_terminate_process(int code);

// Other.
// 100 and 1 unless a system battery reports its charge.
void host_battery_status(i32* percent, i32* on_ac);
// The same from a power-supply folder laid out as /sys/class/power_supply.
void host_battery_status_at(const char* power_supply_dir, i32* percent, i32* on_ac);
// The calling thread's escape record (null clears it); nothing is stored
// before host_install_crash_handlers (host/crash.h).
void host_set_recovery_point(void* record);
void* host_get_recovery_point();
