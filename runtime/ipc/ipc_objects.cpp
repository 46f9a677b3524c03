// Service objects, domains and the registry of named services.
#include <cstdlib>
#include <cstring>

#include "host/log.h"
#include "ipc/ipc.h"

// Keeps services alive by atomic reference counts and hands them out in two ways: by numeric id
// inside a domain, or by name through a registry of factories. A domain is a growable array of
// service pointers under its own lock. Each filled slot owns one reference, and a lookup adds
// another for its caller. Registry entries stay in registration order, and creating a service by
// name calls the factory of the first match.
IpcService* ipc_service_create(const char* name, IpcHandler handler, u64 state_size) {
  IpcService* s = new IpcService{};
  // The pointer is kept, not the text, so the name must outlive the service.
  s->name = name;
  s->handler = handler;
  s->refcount.store(1, std::memory_order_relaxed);
  if (state_size) {
    s->state = std::calloc(1, state_size);
    if (!s->state) fatal_error("Out of memory for a service's state (%llu bytes).", static_cast<unsigned long long>(state_size));
  }
  return s;
}

void ipc_service_retain(IpcService* s) { s->refcount.fetch_add(1, std::memory_order_relaxed); }

void ipc_service_release(IpcService* s) {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference.
  // Acquire-release makes the other threads' writes visible before the teardown.
  if (!s || s->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Runs before the state is freed, so the hook can still read it.
  if (s->destroy) s->destroy(s);
  std::free(s->state);
  delete s;
}

// ---- Domains ----

IpcDomain* ipc_domain_create() {
  IpcDomain* d = new IpcDomain{};
  d->refcount = 1;
  host_lock_init(&d->lock);
  return d;
}

// Takes over the caller's reference: a caller that keeps using the service retains it first. Ids
// are slot + 1, so 0 never names an object.
u32 ipc_domain_add_object(IpcDomain* d, IpcService* service) {
  host_lock(&d->lock);
  u32 slot = d->count;
  // Starts at 1, so slot 0 is never refilled and id 1 cannot come to name a later object. With
  // count 4 and slot 2 empty, the new object gets id 3.
  for (u32 i = 1; i < d->count; i++) {
    if (!d->objects[i]) {
      slot = i;
      break;
    }
  }
  if (slot == d->count) {
    if (d->count == static_cast<u32>(d->capacity)) {
      const i32 capacity = d->capacity ? d->capacity * 2 : 16;
      void* grown = std::realloc(d->objects, sizeof(IpcService*) * static_cast<u64>(capacity));
      if (!grown) fatal_error("Out of memory for a domain of %d objects.", capacity);
      d->objects = static_cast<IpcService**>(grown);
      d->capacity = capacity;
    }
    d->count++;
  }
  d->objects[slot] = service;
  host_unlock(&d->lock);
  return slot + 1;
}

IpcService* ipc_domain_get_object(IpcSession* session, u32 id) {
  IpcDomain* d = session ? session->domain : nullptr;
  if (!d) return nullptr;
  host_lock(&d->lock);
  IpcService* s = id >= 1 && id <= d->count ? d->objects[id - 1] : nullptr;
  // Retained under the lock: a close on another thread cannot free it first.
  if (s) ipc_service_retain(s);
  host_unlock(&d->lock);
  return s;
}

// Returns 1 only when the id named an object; a second close of the same id finds null and returns
// 0.
i32 ipc_domain_close_object(IpcDomain* d, u32 id) {
  host_lock(&d->lock);
  IpcService* s = nullptr;
  if (id >= 1 && id <= d->count) {
    s = d->objects[id - 1];
    d->objects[id - 1] = nullptr;
  }
  host_unlock(&d->lock);
  // A destroy may take locks of its own: never under the domain's.
  ipc_service_release(s);
  return s ? 1 : 0;
}

void ipc_domain_retain(IpcDomain* d) {
  host_lock(&d->lock);
  d->refcount++;
  host_unlock(&d->lock);
}

void ipc_domain_release(IpcDomain* d) {
  if (!d) return;
  host_lock(&d->lock);
  const bool last = --d->refcount == 0;
  host_unlock(&d->lock);
  if (!last) return;
  // The last reference is gone, so no lock is taken. Slots emptied by a close are null, which the
  // release ignores.
  for (u32 i = 0; i < d->count; i++) ipc_service_release(d->objects[i]);
  std::free(d->objects);
  delete d;
}

// ---- Registry ----

namespace {
ServiceRegistration registry[sm_registry_capacity];
i32 registry_count = 0;
}  // namespace

void sm_register_service(const char* name, IpcFactory factory) {
  if (registry_count == sm_registry_capacity) {
    log_printf(0, "sm: registry full, %s not registered\n", name);
    return;
  }
  ServiceRegistration& r = registry[registry_count++];
  // Zeroed first, so a name cut by strncpy still ends in a zero.
  std::memset(r.name, 0, sizeof r.name);
  std::strncpy(r.name, name, sizeof r.name - 1);
  r.factory = factory;
}

IpcService* sm_create_service(const char* name) {
  for (i32 i = 0; i < registry_count; i++)
    if (std::strcmp(registry[i].name, name) == 0) return registry[i].factory();
  return nullptr;
}

i32 sm_registry_count() { return registry_count; }
const ServiceRegistration* sm_registry_entry(i32 index) {
  return index >= 0 && index < registry_count ? &registry[index] : nullptr;
}
void sm_registry_reset_for_test() { registry_count = 0; }
