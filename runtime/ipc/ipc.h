#pragma once
// The services the game talks to: service objects, the sessions that name
// them (kernel objects), domains of objects behind one session, the registry
// of named services, the message codec and the request and reply helpers
// every handler uses.
//
// Handlers run synchronously on the sending guest thread, without the kernel
// lock, and touch a request only through the accessors below. Every reply
// goes through the bounded push helpers; guest buffers are reached only
// through the checked buffer copy.
#include <atomic>

#include "host/host.h"
#include "host/types.h"
#include "kernel/kernel.h"

struct GuestContext;
struct GuestThread;
struct IpcRequest;
struct IpcService;

using IpcHandler = u32 (*)(IpcService* service, IpcRequest* request);
using IpcDestroy = void (*)(IpcService* service);
using IpcFactory = IpcService* (*)();

// Results the IPC layer answers itself.
inline constexpr u32 ipc_result_invalid_domain_object = 0x1D60A;
// A reply that the message cannot carry (too many handles, objects or bytes).
inline constexpr u32 ipc_result_reply_too_big = 0xCE01;

inline constexpr u32 ipc_message_size = 0x100;
inline constexpr u32 ipc_max_items = 8;  // kept per kind, pushed per kind
inline constexpr u32 ipc_data_size = 256;

// One service or interface instance.
struct IpcService {
  const char* name;  // never freed here
  IpcHandler handler;
  IpcDestroy destroy;  // or null; runs once, when the last reference goes
  std::atomic<i32> refcount;
  void* state;  // zeroed, of the size asked for at creation; freed with the object
  u64 words[8];
};

// The objects behind a domain session, shared by its clones. Object id =
// slot + 1; id 1 is the converted session's own service.
struct IpcDomain {
  IpcService** objects;
  u32 count;
  i32 capacity;
  i32 refcount;  // changes under `lock`
  HostLock lock;
};

// Kernel object kind 3: what a service handle names.
struct IpcSession {
  KernelObject header;
  IpcService* service;  // one reference
  i32 is_domain;
  IpcDomain* domain;  // one reference, or null
};

struct IpcBuffer {
  u64 address;
  u64 size;
  u32 flags;  // A, B and W only
};

// First index of each descriptor kind in IpcRequest::buffers.
inline constexpr i32 ipc_buffers_a = 0;
inline constexpr i32 ipc_buffers_b = 8;
inline constexpr i32 ipc_buffers_w = 16;
inline constexpr i32 ipc_buffers_x = 24;
inline constexpr i32 ipc_buffers_c = 32;

// One parsed message and its reply under construction.
struct IpcRequest {
  GuestThread* caller;
  u32* message;  // where the reply goes (ipc_message_size bytes)
  u64 message_address;
  u32 type;
  u32 command;
  u32 token;
  const u8* data;  // into `raw`; handlers may read data_size bytes
  u32 data_size;   // always ipc_data_size
  u64 pid;
  u32 has_pid;
  u32 copy_handles[ipc_max_items];
  u32 move_handles[ipc_max_items];
  u32 copy_count;
  u32 move_count;
  IpcBuffer buffers[5 * ipc_max_items];
  i32 a_count, b_count, w_count, x_count, c_count;
  u32 x_counters[ipc_max_items];
  i32 domain_command;  // 0: no domain header; else its command byte + 1
  u32 domain_object_id;
  u32 domain_in_objects[ipc_max_items];
  u32 domain_in_count;
  u32 is_tipc;
  u32 result;
  u8 out_data[ipc_data_size];
  u32 out_size;
  u32 out_copy_handles[ipc_max_items];
  u32 out_move_handles[ipc_max_items];
  u32 out_copy_count;
  u32 out_move_count;
  IpcService* out_objects[ipc_max_items];
  i32 out_object_count;
  u64 out_pointer_address[ipc_max_items];
  u64 out_pointer_size[ipc_max_items];
  i32 out_pointer_count;
  IpcSession* session;
  IpcService* object;  // whose handler answers (the session's service or a domain object)
  // Set by a push that did not fit: the reply answers ipc_result_reply_too_big.
  u32 reply_refused;
  // The parser's copy of the message, zero past its 0x100 bytes, so no header
  // count can move a read outside it and `data` always has 256 bytes behind it.
  alignas(16) u8 raw[ipc_message_size + ipc_data_size + 16];
};

// ---- Objects ----

// A new service with refcount 1 and `state_size` zeroed bytes of state (none for 0).
IpcService* ipc_service_create(const char* name, IpcHandler handler, u64 state_size);
void ipc_service_retain(IpcService* service);
// -1; at 0 destroy (when set), the state and the object go. Null is ignored.
void ipc_service_release(IpcService* service);

// A new session on the service (the caller's reference passes to it); its
// handle, the session's only reference.
u32 ipc_session_create(IpcService* service);

// A new empty domain with refcount 1.
IpcDomain* ipc_domain_create();
// Adds the service (the caller's reference passes to the domain): the id.
// A closed slot is reused, except slot 0.
u32 ipc_domain_add_object(IpcDomain* domain, IpcService* service);
// The object with that id, retained; null without a domain, for id 0, an id
// above the count or a closed slot.
IpcService* ipc_domain_get_object(IpcSession* session, u32 id);
// Empties the slot of that id; 1 when it held an object (released).
i32 ipc_domain_close_object(IpcDomain* domain, u32 id);
void ipc_domain_retain(IpcDomain* domain);
// -1; at 0 every object is released and the domain freed (after its lock).
void ipc_domain_release(IpcDomain* domain);

// ---- Registry (filled at start-up, then only read) ----

struct ServiceRegistration {
  char name[16];  // 15 characters kept
  IpcFactory factory;
};
inline constexpr i32 sm_registry_capacity = 256;

void sm_register_service(const char* name, IpcFactory factory);
// factory() of the first entry whose name equals `name`; null when none does.
IpcService* sm_create_service(const char* name);
i32 sm_registry_count();
const ServiceRegistration* sm_registry_entry(i32 index);
void sm_registry_reset_for_test();

// ---- The codec ----

// Copies request->message into request->raw and reads it; never fails.
// request->session decides whether a domain header is read.
void ipc_parse_request(IpcRequest* request);
// Zeroes the message's 0x100 bytes and writes the reply into it. Output
// objects become session handles, or ids in the session's domain for a domain
// reply. A reply that does not fit is answered ipc_result_reply_too_big alone.
void ipc_write_response(IpcRequest* request);

// ---- Request accessors (i from 0; 1 with the descriptor, 0 with 0/0) ----

i32 ipc_get_a_buffer(const IpcRequest* request, i32 i, u64* address, u64* size);
i32 ipc_get_b_buffer(const IpcRequest* request, i32 i, u64* address, u64* size);
i32 ipc_get_x_buffer(const IpcRequest* request, i32 i, u64* address, u64* size);
i32 ipc_get_c_buffer(const IpcRequest* request, i32 i, u64* address, u64* size);
// A i when it has an address and a size, else X i with an address, else A i
// (empty) when it exists.
i32 ipc_get_in_buffer(const IpcRequest* request, i32 i, u64* address, u64* size);
// B i when it has an address and a size, else C i with an address; none for
// i past the B descriptors or past a lone C descriptor; else B i (empty).
i32 ipc_get_out_buffer(const IpcRequest* request, i32 i, u64* address, u64* size);
// Input object i, retained: the domain's object of input id i for a domain
// message, else the service of the session of move handle i; null when none.
IpcService* ipc_get_in_object(IpcRequest* request, i32 i);

// Request data at a byte offset: 0 when the value does not fit in data_size.
u8 hle_read_u8(const IpcRequest* request, u32 offset);
u32 hle_read_u32(const IpcRequest* request, u32 offset);
u64 hle_read_u64(const IpcRequest* request, u32 offset);

// ---- Reply helpers ----
// Each checks its bound (8 handles, objects and pointers of each kind, 256
// data bytes); one that does not fit stores nothing and refuses the reply.

void hle_push_u8(IpcRequest* request, u8 value);
void hle_push_u32(IpcRequest* request, u32 value);
// Rounds the output up to 8 bytes first.
void hle_push_u64(IpcRequest* request, u64 value);
void hle_push_bytes(IpcRequest* request, const void* bytes, u32 length);
inline void ipc_push_u32(IpcRequest* request, u32 value) { hle_push_u32(request, value); }
void ipc_push_copy_handle(IpcRequest* request, u32 handle);
void ipc_push_move_handle(IpcRequest* request, u32 handle);
// The caller's reference passes to the reply (released if it is refused).
void ipc_push_out_object(IpcRequest* request, IpcService* service);
void ipc_push_out_pointer(IpcRequest* request, u64 address, u64 size);
// A new handle for a kernel object (events, shared memory).
u32 hle_handle_create(KernelObject* object);

// ---- The checked buffer copy ----
// A guest range given by the game (a descriptor, a pointer in its data) is
// reached only here: the whole range must lie in mapped guest memory, else
// nothing is touched and the call answers false (the handler then answers an
// error). The copy runs under the region map's lock, so no unmap can take the
// pages away meanwhile. A size of 0 touches nothing and answers true.

bool ipc_copy_from_guest(void* destination, u64 address, u64 size);
bool ipc_copy_to_guest(u64 address, const void* source, u64 size);
// Runs fn on the range's host pointer under the same lock; fn must not call
// anything that takes the region map's lock, and the pointer is dead after it.
using IpcGuestBufferFn = void (*)(u8* host, u64 size, void* arg);
bool ipc_with_guest_buffer(u64 address, u64 size, IpcGuestBufferFn fn, void* arg);

// The same for ranges of any size the game gives: the whole range is tested
// first, so a refused one is never half written; then the bytes go through
// one fixed host chunk at a time, so no host buffer follows a guest size and
// no single copy holds the region map's lock for long.
inline constexpr u64 ipc_chunk_size = 0x4000;
// Fills with `value`.
bool ipc_fill_guest(u64 address, u64 size, u8 value);
// Zero-fills, then the first min(length, size) bytes of `bytes` at the start.
bool ipc_write_guest_padded(u64 address, u64 size, const void* bytes, u64 length);
// Fills from `fn`, called for each chunk in order.
using IpcChunkFn = void (*)(u8* chunk, u64 size, void* arg);
bool ipc_generate_to_guest(u64 address, u64 size, IpcChunkFn fn, void* arg);
// Copies `size` bytes from one guest range to another, overlapping or not;
// both ranges are tested first.
bool ipc_move_in_guest(u64 destination, u64 source, u64 size);

// ---- Fallbacks ----

// Success without data; "  [stub] %s cmd %u -> ok" while the limiter allows.
u32 ipc_stub_handler(IpcService* service, IpcRequest* request);
// True for the first 3 calls of a (name, command) pair, and for every pair
// that no longer finds room in the 512-entry table.
i32 ipc_stub_should_log(const char* name, u32 command);
// Success without data; "ipc: %s cmd %u answered empty" once per pair, for
// the first 96 pairs.
u32 ipc_answer_empty(IpcService* service, IpcRequest* request);
// A service whose every command is answered by ipc_answer_empty.
IpcService* hle_empty_service(const char* name);
void ipc_fallback_reset_for_test();

// ---- The trace ring: one line per handled request ----

inline constexpr u32 ipc_trace_slots = 32;
inline constexpr u32 ipc_trace_line_size = 80;
// Requests traced so far; slot (n & 31) holds request n's line.
u32 ipc_trace_count();
// The line of a slot (zero-terminated, at most 79 characters).
void ipc_trace_read(u32 slot, char out[ipc_trace_line_size]);

// ---- Kernel calls ----

// Registers ConnectToNamedPort and both SendSyncRequest forms with the
// kernel's SVC table. Start-up calls it after kernel_init.
void ipc_init();
