// Sessions (kernel objects of kind 3), the control commands and the kernel
// calls that carry a message to a service.
#include <cstring>

#include "core/code_module.h"
#include "core/memory.h"
#include "host/log.h"
#include "ipc/ipc.h"
#include "ipc/ipc_internal.h"

namespace {

// Carries a guest's message to a service and back. ConnectToNamedPort creates a session for a
// service; the two send calls copy the message in, parse it, run either a control command or the
// service's handler, and write the reply over the same buffer. A session owns one reference to its
// service and, once converted, one to a domain, which its clones share. For the length of a call
// the session is held by a reference of its own, so closing the handle on another thread cannot
// free it midway.
constexpr u32 svc_number_connect_to_named_port = 0x1F;
constexpr u32 svc_number_send_sync_request = 0x21;
constexpr u32 svc_number_send_sync_request_with_user_buffer = 0x22;
constexpr u32 pointer_buffer_size = 0x8000;

// A session's domain is set once, by the first conversion, while requests on
// other threads read it: published with release, read with acquire.
HostLock convert_lock = {PTHREAD_MUTEX_INITIALIZER};

void session_destroy(KernelObject* object) {
  // The cast relies on the header being the session's first member.
  IpcSession* s = reinterpret_cast<IpcSession*>(object);
  ipc_service_release(s->service);
  ipc_domain_release(s->domain);
  kernel_object_free_waiters(object);
  delete s;
}

// A new session (its domain retained when given); its handle, which holds
// the session's only reference. Sessions are not waitable.
u32 session_open(IpcService* service, IpcDomain* domain) {
  IpcSession* s = new IpcSession{};
  kernel_object_init(&s->header, kernel_kind_session, service && service->name ? service->name : "session",
                     session_destroy, nullptr);
  s->service = service;
  if (domain) {
    ipc_domain_retain(domain);
    s->domain = domain;
    s->is_domain = 1;
  }
  return kernel_handle_create(&s->header);
}

void convert_to_domain(IpcSession* s) {
  host_lock(&convert_lock);
  if (!s->domain) {
    IpcDomain* d = ipc_domain_create();
    // The domain's slot needs a reference of its own, since the session keeps and later releases
    // the one it has.
    ipc_service_retain(s->service);
    ipc_domain_add_object(d, s->service);
    // Stored before the domain pointer, whose release store comes last: a thread that loads the
    // domain with acquire also sees the flag and the object inside.
    std::atomic_ref<i32>(s->is_domain).store(1, std::memory_order_relaxed);
    std::atomic_ref<IpcDomain*>(s->domain).store(d, std::memory_order_release);
  }
  host_unlock(&convert_lock);
}

void control(IpcRequest* r) {
  IpcSession* s = r->session;
  switch (r->command) {
    case 0:  // ConvertCurrentObjectToDomain
      convert_to_domain(s);
      // The id of the session's own service: first into an empty domain, it gets slot 0 and so id
      // 1. Converting again keeps the domain and gives the same answer.
      ipc_push_u32(r, 1);
      break;
    case 2:  // CloneCurrentObject
    case 4:  // CloneCurrentObjectEx
      ipc_service_retain(s->service);
      // With a domain the clone shares it, so an id obtained through one session works in the
      // other. Without one the clone is a plain session.
      ipc_push_move_handle(r, session_open(s->service, ipc_session_domain(s)));
      break;
    case 3:  // QueryPointerBufferSize
      ipc_push_u32(r, pointer_buffer_size);
      break;
    default:
      log_printf(0, "control %u\n", r->command);
      break;
  }
  // Unknown commands also report success; the log line is their only trace.
  r->result = 0;
}

void request(IpcRequest* r) {
  IpcSession* s = r->session;
  if (r->domain_command == 3) {  // close virtual handle
    ipc_domain_close_object(ipc_session_domain(s), r->domain_object_id);
    r->result = 0;
    return;
  }
  // Not retained: the session's reference covers it for the call. A domain object comes back
  // retained instead, and send_sync_request releases it.
  IpcService* object = s->service;
  if (r->domain_command) {
    object = ipc_domain_get_object(s, r->domain_object_id);
    if (!object) {
      log_printf(0, "invalid domain object %u\n", r->domain_object_id);
      r->result = ipc_result_invalid_domain_object;
      return;
    }
  }
  r->object = object;
  if (log_level() >= 2) log_printf(2, "IPC %s cmd %u\n", object->name, r->command);
  r->result = object->handler(object, r);
  // Comes after the handler because the line includes its result.
  ipc_trace_add(object->name, r->command, r, r->result);
}

// The message at `address` (the TLS page, or the game's own buffer) to the
// session of `handle`.
void send_sync_request(GuestContext* ctx, u32 handle, u64 address) {
  // The kind is checked here, which makes the cast to IpcSession below valid.
  KernelObject* object = kernel_handle_acquire(handle, kernel_kind_session);
  if (!object) {
    ctx->x[0] = kernel_not_a_session(ctx, handle);
    return;
  }
  // Works on a private copy, so a guest thread writing to the buffer during the call cannot change
  // what was parsed.
  u32 message[ipc_message_size / 4];
  if (!ipc_copy_from_guest(message, address, sizeof message)) {
    kernel_object_release(object);
    ctx->x[0] = result_invalid_address;
    return;
  }
  // The braces zero the request; the reply counters, the refusal flag and the padding in out_data
  // depend on it.
  IpcRequest* r = new IpcRequest{};
  r->caller = ctx->thread;
  r->message = message;
  r->message_address = address;
  r->session = reinterpret_cast<IpcSession*>(object);
  ipc_parse_request(r);
  // x0 reports only that the message was delivered. A service's own error stays in r->result.
  ctx->x[0] = 0;
  // These two types reach no handler and get no reply, and the guest's buffer is left as it was.
  // Only the reference taken above is dropped; the session lives until its handle is closed.
  const bool close = r->type == 2 || r->type == 15;
  if (!close) {
    if (r->type == 5 || r->type == 7)
      control(r);
    else
      request(r);
    ipc_write_response(r);
    // The buffer may have gone meanwhile: then the reply has nowhere to go.
    ipc_copy_to_guest(address, message, sizeof message);
  }
  // Matches the retain in ipc_domain_get_object and waits until the response is written. r->object
  // is still null when the id was invalid or the request was a close.
  if (r->domain_command && r->object) ipc_service_release(r->object);
  delete r;
  // Comes last: if the handle was closed meanwhile, this destroys the session and drops its
  // service.
  kernel_object_release(object);
}

void SendSyncRequest(GuestContext* ctx) {
  send_sync_request(ctx, static_cast<u32>(ctx->x[0]), ctx->tpidrro_el0);
}

void SendSyncRequestWithUserBuffer(GuestContext* ctx) {
  // Here x0 is the message address and x2 the handle, whereas the plain call has the handle in x0.
  send_sync_request(ctx, static_cast<u32>(ctx->x[2]), ctx->x[0]);
}

void ConnectToNamedPort(GuestContext* ctx) {
  char name[16];
  if (const u32 result = kernel_read_port_name(ctx->x[1], name)) {
    ctx->x[0] = result;
    return;
  }
  // "sm:" is the one named port; without its registration there is none.
  IpcService* service = std::strcmp(name, "sm:") == 0 ? sm_create_service(name) : nullptr;
  if (!service) {
    ctx->x[0] = kernel_unknown_port(name);
    return;
  }
  // The session takes over the factory's reference. x1 held the name's address until now, and on
  // failure it is left unchanged.
  ctx->x[1] = ipc_session_create(service);
  ctx->x[0] = 0;
}

}  // namespace

u32 ipc_session_create(IpcService* service) { return session_open(service, nullptr); }

IpcDomain* ipc_session_domain(IpcSession* s) {
  return std::atomic_ref<IpcDomain*>(s->domain).load(std::memory_order_acquire);
}

// Finds a service passed as an argument: by object id in a domain request, otherwise through a
// moved session handle. The result is retained and the caller must release it; null means a bad
// index, id or handle.
IpcService* ipc_get_in_object(IpcRequest* r, i32 i) {
  if (i < 0) return nullptr;
  if (r->domain_command) {
    if (static_cast<u32>(i) >= r->domain_in_count) return nullptr;
    return ipc_domain_get_object(r->session, r->domain_in_objects[i]);
  }
  if (static_cast<u32>(i) >= r->move_count) return nullptr;
  KernelObject* object = kernel_handle_acquire(r->move_handles[i], kernel_kind_session);
  if (!object) return nullptr;
  IpcService* service = reinterpret_cast<IpcSession*>(object)->service;
  // Retained before the session is released, as that release may be the last and would take the
  // service with it.
  if (service) ipc_service_retain(service);
  kernel_object_release(object);
  return service;
}

u32 hle_handle_create(KernelObject* object) { return kernel_handle_create(object); }

void ipc_reply_handle_close(u32 handle) { kernel_handle_close(handle); }

void ipc_reply_drop(IpcRequest* r) {
  for (i32 i = 0; i < r->out_object_count; i++) ipc_service_release(r->out_objects[i]);
  for (u32 i = 0; i < r->out_copy_count; i++) ipc_reply_handle_close(r->out_copy_handles[i]);
  for (u32 i = 0; i < r->out_move_count; i++) ipc_reply_handle_close(r->out_move_handles[i]);
  // Zeroed counts make a second drop harmless and leave an empty reply. Pointers own nothing, so
  // clearing their count is enough.
  r->out_object_count = 0;
  r->out_copy_count = 0;
  r->out_move_count = 0;
  r->out_pointer_count = 0;
  r->out_size = 0;
}

void ipc_init() {
  kernel_svc_register(svc_number_connect_to_named_port, ConnectToNamedPort);
  kernel_svc_register(svc_number_send_sync_request, SendSyncRequest);
  kernel_svc_register(svc_number_send_sync_request_with_user_buffer, SendSyncRequestWithUserBuffer);
}
