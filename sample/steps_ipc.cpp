// The service manager and IPC as a game meets them first: the "sm:" port,
// Initialize, GetServiceHandle of known and unknown names, the control
// commands, domains, clones, every descriptor kind, TIPC, the game's own
// message buffer, a handle that names no session, and closing. Messages are
// built in the thread's TLS page with the guest-side builder; every reply is
// read word by word.
#include <cstring>

#include "guest_calls.h"
#include "guest_ipc.h"
#include "steps.h"

namespace sample {
namespace {

// Drives a service manager session from connection to closing, one step at a time, and compares
// the reply words with fixed expectations. A step whose check fails returns before next_step, so
// the later steps can rely on the handles it stored. Those handles travel in file-level variables:
// step_sm opens the first session, step_get_service and later steps obtain others, and step_close
// gives them all back. The order matters beyond the handles too, because step_control turns the
// test session into the domain that step_domain then addresses.
constexpr u32 invalid_domain_object = 0x1D60A;
constexpr u32 invalid_address = 0xCC01;
constexpr u32 invalid_handle = 0xE401;
constexpr u32 not_found = 0xF201;

// Handles kept from step to step.
u32 sm_handle, fsp_first, fsp_second, test_handle, twin_handle, tipc_handle;

// The steps' own place in the TLS page, past the kernel steps' places.
u64 tls_scratch(GuestContext* ctx) { return ctx->tpidrro_el0 + 0x800; }

// Only the message type differs from an ordinary request, so control(3) asks for the pointer
// buffer size while cmif(3) on the same session is command 3 of the service.
guest_ipc::Request control(u32 command) {
  guest_ipc::Request q = cmif(command);
  q.type = guest_ipc::type_control;
  return q;
}
guest_ipc::Request to_object(u32 object, u32 command, u8 domain_command = guest_ipc::domain_send) {
  guest_ipc::Request q = cmif(command);
  q.domain = true;
  q.object_id = object;
  q.domain_command = domain_command;
  return q;
}

Sent get_service(GuestContext* ctx, const char* name) { return sample::get_service(ctx, sm_handle, name); }

// Declared ahead because step_sm needs the length of a table that itself contains step_sm.
u32 step_count();

void step_sm(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  // Three characters and nine zeros make exactly 12 bytes, so nothing left in the scratch place
  // can lengthen the name.
  std::memcpy(guest(ctx, tls_scratch(ctx)), "sm:\0\0\0\0\0\0\0\0\0", 12);
  const u64 connected = call(ctx, svc_connect_to_named_port, 0, tls_scratch(ctx));
  sm_handle = static_cast<u32>(ctx->x[1]);
  if (connected == not_found) {
    // A kernel without the IPC library (the kernel's own tests) has no "sm:".
    say(ctx, "ok no \"sm:\" port: the IPC steps are skipped");
    // This step is entry 0 of a table of eight, so pc plus eight strides is the address just past
    // step_close. The skip overshoots if step_sm stops being the first entry.
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  guest_ipc::Request init = cmif(0);
  init.send_pid = true;
  const u64 reserved = 0;
  // The request holds a pointer, so reserved has to stay alive until send returns.
  init.args = &reserved;
  init.args_size = 8;
  const Sent s = send(ctx, sm_handle, init);
  if (!check(ctx, {{connected == 0 && sm_handle != 0, "ConnectToNamedPort(sm:) gives a session"},
                   {answered(s, 10) && s.reply.data_size == 0, "sm Initialize with a pid: w0 0, w1 10, SFCO, 0, token"}}))
    return;
  next_step(ctx, pc);
}

void step_get_service(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const Sent first = get_service(ctx, "fsp-srv");
  const Sent second = get_service(ctx, "fsp-srv");
  // Read before the check, so these values mean something only once it passes; a failure ends the
  // step before any later one uses them.
  fsp_first = first.reply.move_handles[0];
  fsp_second = second.reply.move_handles[0];
  const Sent test = get_service(ctx, "abl:test");
  test_handle = test.reply.move_handles[0];
  if (!check(ctx, {{answered_handle(first) && first.words[2] == 0x20, "GetServiceHandle(fsp-srv): one move handle"},
                   {answered_handle(second) && fsp_first != fsp_second,
                    "GetServiceHandle(fsp-srv) again: another handle"},
                   {answered_handle(test), "GetServiceHandle(abl:test): a session for a name nobody serves"}}))
    return;
  bool all = true;
  // The && stops further sends after the first bad answer, and repeating the command shows that
  // the session survives being used.
  for (int i = 0; i < 4; i++) all = all && answered(send(ctx, test_handle, cmif(3)), 10);
  if (!check(ctx, {{all, "abl:test cmd 3 four times: success, no data"}})) return;
  next_step(ctx, pc);
}

// The expected w1 counts data words: 10 for an empty reply, 11 when one u32 follows. The second
// conversion must answer the same object 1, not make a new one.
void step_control(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const Sent query = send(ctx, test_handle, control(3));
  const Sent first = send(ctx, test_handle, control(0));
  const Sent second = send(ctx, test_handle, control(0));
  if (!check(ctx, {{answered(query, 11) && query.data0 == 0x8000, "QueryPointerBufferSize: 0x8000"},
                   {answered(first, 11) && first.data0 == 1 && answered(second, 11) && second.data0 == 1,
                    "ConvertCurrentObjectToDomain twice: object 1 both times"}}))
    return;
  next_step(ctx, pc);
}

// Order carries the proof: the clone must reach object 1 before the close, and lose it after a
// close sent through the other handle. That shows one shared object table, not a copy. The
// expected w1 rises from 10 to 14 because a domain reply has a 16-byte header of its own, four
// words.
void step_domain(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const Sent one = send(ctx, test_handle, to_object(1, 3));
  const Sent two = send(ctx, test_handle, to_object(2, 3));
  const Sent clone = send(ctx, test_handle, control(2));
  twin_handle = clone.reply.move_handles[0];
  const Sent through_twin = send(ctx, twin_handle, to_object(1, 3));
  const Sent closed = send(ctx, test_handle, to_object(1, 0, guest_ipc::domain_close));
  const Sent gone = send(ctx, twin_handle, to_object(1, 3));
  if (!check(ctx, {{answered(one, 14) && one.reply.object_count == 0, "domain message to object 1: a domain reply"},
                   {answered(two, 14, invalid_domain_object), "domain message to object 2: 0x1D60A"},
                   {answered_handle(clone) && answered(through_twin, 14),
                    "CloneCurrentObject: the clone reaches object 1 of the same domain"},
                   {answered(closed, 14) && answered(gone, 14, invalid_domain_object),
                    "domain close of object 1: the clone's object 1 answers 0x1D60A"}}))
    return;
  next_step(ctx, pc);
}

void step_descriptors(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  guest_ipc::Request q = cmif(1);  // SetCurrentProcess: success, no data
  q.a[q.a_count++] = {tls_scratch(ctx), 0x10, 0};
  q.b[q.b_count++] = {guest_space_end, 0x100, 0};  // past the guest space
  q.x[q.x_count++] = {tls_scratch(ctx) + 0x100, 0x20, 0};
  q.c_mode = 2;
  q.c[0] = {tls_scratch(ctx) + 0x200, 0x40, 0};
  const Sent s = send(ctx, fsp_first, q);
  guest_ipc::Request tipc;
  tipc.type = guest_ipc::type_tipc_base + 1;
  tipc.args = "fsp-srv";
  // Seven characters and the terminating zero fill the 8-byte name.
  tipc.args_size = 8;
  const Sent t = send(ctx, sm_handle, tipc);
  // TIPC has no SFCO header, so the words are read directly: w1 has bit 31 for the handle
  // descriptor and a count of one data word, w2 announces one move handle, w3 is that handle and
  // w4 the result.
  tipc_handle = t.words[3];
  const u32* w = t.words;
  if (!check(ctx, {{answered(s, 10), "A, B, X and C descriptors (B past the guest space): answered"},
                   {t.x0 == 0 && w[0] == 0 && w[1] == 0x80000001 && w[2] == 0x20 && tipc_handle != 0 && w[4] == 0,
                    "TIPC GetServiceHandle(fsp-srv): w1 0x80000001, one move handle, result 0"}}))
    return;
  next_step(ctx, pc);
}

void step_user_buffer(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const bool heap = call(ctx, svc_set_heap_size, 0, 0x200000) == 0 && ctx->x[1] == heap_address;
  const Sent own = send(ctx, fsp_second, cmif(5), heap_address + 0x1000);
  // A snapshot of the message area, so the comparison after the refused call can show that no
  // reply was written there.
  std::memcpy(guest(ctx, tls_scratch(ctx)), tls(ctx), 0x100);
  // The buffer starts 0x80 bytes before the end and is 0x100 long, so its second half lies outside
  // the guest space.
  const u64 refused = call(ctx, svc_send_sync_request_with_user_buffer, guest_space_end - 0x80, 0x100, fsp_second);
  const bool tls_untouched = std::memcmp(guest(ctx, tls_scratch(ctx)), tls(ctx), 0x100) == 0;
  const bool released = call(ctx, svc_set_heap_size, 0, 0) == 0;
  if (!check(ctx, {{heap && answered(own, 10), "SendSyncRequestWithUserBuffer from a heap page: answered there"},
                   {refused == invalid_address && tls_untouched,
                    "SendSyncRequestWithUserBuffer past the guest space: 0xCC01"},
                   {released, "SetHeapSize 0 after the buffer"}}))
    return;
  next_step(ctx, pc);
}

// The event handle is valid but of the wrong kind, and must give the same error as a handle that
// does not exist. Both closes answering 0 prove that it was a live handle.
void step_not_a_session(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const bool created = call(ctx, svc_create_event, 0) == 0;
  const u32 writable = static_cast<u32>(ctx->x[1]);
  const u32 readable = static_cast<u32>(ctx->x[2]);
  const Sent s = send(ctx, readable, cmif(0));
  const bool closed = call(ctx, svc_close_handle, writable) == 0 && call(ctx, svc_close_handle, readable) == 0;
  if (!check(ctx, {{created && s.x0 == invalid_handle && closed, "SendSyncRequest on an event handle: x0 0xE401"}}))
    return;
  next_step(ctx, pc);
}

void step_close(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  guest_ipc::Request close;
  close.type = guest_ipc::type_close;
  // The close message ends the session but leaves the handle open: the loop below still expects 0
  // when it closes fsp_first.
  const Sent s = send(ctx, fsp_first, close);
  bool all = true;
  for (const u32 h : {fsp_first, fsp_second, test_handle, twin_handle, tipc_handle, sm_handle})
    all = all && call(ctx, svc_close_handle, h) == 0;
  const u64 after = call(ctx, svc_close_handle, fsp_first);
  if (!check(ctx, {{s.x0 == 0, "a type-2 close message: x0 0"},
                   {all && after == invalid_handle, "CloseHandle on every session, then the handle is gone"}}))
    return;
  next_step(ctx, pc);
}

// Reordering breaks the handle flow, and step_close must stay last because it closes the sessions
// the others use.
const GuestFunction steps[] = {step_sm,          step_get_service,   step_control, step_domain, step_descriptors,
                               step_user_buffer, step_not_a_session, step_close};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup ipc_steps = step_group(steps);

}  // namespace sample
