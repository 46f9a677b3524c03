#pragma once
// The kernel calls with their Horizon names, in typed form: the SVC table's
// handlers read the registers and call these. Every one answers a Horizon
// result code; the calling guest thread is kernel_current_thread().
#include "host/types.h"

struct GuestContext;

// ---- Memory (0x01-0x06, 0x2C, 0x2D) ----
u32 SetHeapSize(u64 size, u64* out_address);
u32 SetMemoryPermission(u64 address, u64 size, u32 permission);
u32 SetMemoryAttribute(u64 address, u64 size, u32 mask, u32 value);
u32 MapMemory(u64 destination, u64 source, u64 size);
u32 UnmapMemory(u64 destination, u64 source, u64 size);
// Writes the MemoryInfo of the address at the guest pointer; page info is 0.
u32 QueryMemory(u64 info_address, u64 address, u32* out_page_info);
u32 MapPhysicalMemory(u64 address, u64 size);
u32 UnmapPhysicalMemory(u64 address, u64 size);

// ---- Objects (0x11-0x17, 0x45) ----
u32 SignalEvent(u32 handle);
// 0 for any valid handle (only events change); 0xE401 for an invalid one.
u32 ClearEvent(u32 handle);
// As ClearEvent, but 0xFA01 when the event was not signaled.
u32 ResetSignal(u32 handle);
u32 CreateTransferMemory(u64 address, u64 size, u32 permission, u32* out_handle);
// The pseudo-handles answer 0 and close nothing.
u32 svcCloseHandle(u32 handle);
// Two handles (write end, read end) of one event.
u32 CreateEvent(u32* out_writable, u32* out_readable);
u32 MapSharedMemory(u32 handle, u64 address, u64 size, u32 permission);
u32 UnmapSharedMemory(u32 handle, u64 address, u64 size);

// ---- Threads (0x07-0x10, 0x25, 0x32, 0x33) ----
[[noreturn]] void svcExitProcess();
u32 svcCreateThread(u64 entry, u64 argument, u64 stack_top, i32 priority, i32 core, u32* out_handle);
u32 StartThread(u32 handle);
[[noreturn]] void svcExitThread();
// Records the call for the hang report, then sleeps (0 or less yields); x0 stays.
void SleepThread(GuestContext* ctx, i64 ns);
u32 GetThreadPriority(u32 handle, i32* out_priority);
u32 svcSetThreadPriority(u32 handle, i32 priority);
u32 GetThreadCoreMask(u32 handle, i32* out_ideal_core, u64* out_mask);
u32 SetThreadCoreMask(u32 handle, i32 ideal_core, u64 mask);
u32 GetCurrentProcessorNumber();
// Never fails: a handle that is not a thread gives the caller's own id.
u32 svcGetThreadId(u32 handle, u64* out_id);
// The 800-byte Horizon thread context at the guest pointer.
u32 GetThreadContext3(u64 pointer, u32 handle);
inline constexpr u64 thread_context3_size = 800;

// ---- Synchronisation (0x18-0x1D, 0x34, 0x35) ----
inline constexpr u32 wait_max_handles = 64;
// *out_index: the signaled object's index, 0 on any other outcome.
u32 WaitSynchronization(u64 handles_address, u64 count, i64 timeout_ns, i32* out_index);
u32 CancelSynchronization(u32 handle);
inline constexpr u32 mutex_has_waiters = 0x40000000;
u32 ArbitrateLock(u32 owner_handle, u64 address, u32 tag);
u32 ArbitrateUnlock(u64 address);
u32 WaitProcessWideKeyAtomic(u64 mutex_address, u64 key_address, u32 tag, i64 timeout_ns);
u32 SignalProcessWideKey(u64 key_address, i32 count);
u32 WaitForAddress(u64 address, u32 type, i32 value, i64 timeout_ns);
u32 SignalToAddress(u64 address, u32 type, i32 value, i32 count);

// ---- In-place calls of the dispatcher ----
u32 ConnectToNamedPort(u64 name_address, u32* out_handle);
// Bit 31 of the reason: a notice, answered 0. Otherwise the report and the
// fatal stop.
u32 svcBreak(GuestContext* ctx, u32 reason, u64 info, u64 size);
inline constexpr u64 debug_string_max = 4096;
u32 OutputDebugString(u64 address, u64 length);
// Always 0; the first query of each type below 64 is logged.
u32 GetInfo(u32 type, u32 handle, u64 sub_type, u64* out_value);
u32 kernel_get_info_value(u32 type, u32 handle, u64 sub_type, u64* out_value);
u32 svcGetSystemInfo(u32 type, u32 handle, u64 sub_type, u64* out_value);
// The resource-limit tables by Horizon resource type.
u64 kernel_resource_limit(u64 resource);
u64 kernel_resource_current(u64 resource);
