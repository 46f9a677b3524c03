// The request accessors and the bounded reply helpers every handler uses.
#include <cstring>

#include "ipc/ipc.h"
#include "ipc/ipc_internal.h"

namespace {

// Gives handlers checked access to a request's buffers and input data, and collects their reply in
// fixed-size arrays. Reads outside the request yield zeros. A push that does not fit sets
// reply_refused, and from then on every later push is refused too, so a reply is never continued
// after a gap. Objects and handles pushed belong to the reply; when it cannot take them they are
// released or closed on the spot.
i32 get_buffer(const IpcRequest* r, i32 first, i32 count, i32 i, u64* address, u64* size) {
  if (i < 0 || i >= count) {
    *address = 0;
    *size = 0;
    return 0;
  }
  *address = r->buffers[first + i].address;
  *size = r->buffers[first + i].size;
  return 1;
}

i32 none(u64* address, u64* size) {
  *address = 0;
  *size = 0;
  return 0;
}

// Stores `length` bytes at `offset` of the output, or refuses the reply.
void store(IpcRequest* r, u32 offset, const void* bytes, u32 length) {
  // The offset is tested first, so the subtraction cannot wrap.
  if (r->reply_refused || offset > ipc_data_size || length > ipc_data_size - offset) {
    r->reply_refused = 1;
    return;
  }
  // An empty push may come with a null pointer, which memcpy must not be given.
  if (length) std::memcpy(r->out_data + offset, bytes, length);
  // Callers pass an offset at or past out_size, so the output only grows.
  r->out_size = offset + length;
}

// A slot of one of the reply's arrays, or null (the reply refused) when full.
template <typename T, typename N>
T* slot(IpcRequest* r, T (&array)[ipc_max_items], N& count) {
  // A negative count is caught before the cast; count is a template type because the arrays'
  // counters differ in signedness.
  if (r->reply_refused || count < 0 || static_cast<u32>(count) >= ipc_max_items) {
    r->reply_refused = 1;
    return nullptr;
  }
  return &array[count++];
}

template <typename T>
T read_data(const IpcRequest* r, u32 offset) {
  T v = 0;
  // The value must fit whole: with data_size 6, a u32 at offset 4 has 2 bytes left and reads as 0.
  // memcpy allows any alignment.
  if (r->data && offset <= r->data_size && sizeof(T) <= r->data_size - offset) std::memcpy(&v, r->data + offset, sizeof v);
  return v;
}

}  // namespace

i32 ipc_get_a_buffer(const IpcRequest* r, i32 i, u64* address, u64* size) {
  return get_buffer(r, ipc_buffers_a, r->a_count, i, address, size);
}
i32 ipc_get_b_buffer(const IpcRequest* r, i32 i, u64* address, u64* size) {
  return get_buffer(r, ipc_buffers_b, r->b_count, i, address, size);
}
i32 ipc_get_x_buffer(const IpcRequest* r, i32 i, u64* address, u64* size) {
  return get_buffer(r, ipc_buffers_x, r->x_count, i, address, size);
}
i32 ipc_get_c_buffer(const IpcRequest* r, i32 i, u64* address, u64* size) {
  return get_buffer(r, ipc_buffers_c, r->c_count, i, address, size);
}

// Prefers a filled A buffer, then an X buffer with an address, then the A buffer even if empty. An
// empty A buffer thus still counts as present and returns 1.
i32 ipc_get_in_buffer(const IpcRequest* r, i32 i, u64* address, u64* size) {
  if (ipc_get_a_buffer(r, i, address, size) && *address && *size) return 1;
  if (ipc_get_x_buffer(r, i, address, size) && *address) return 1;
  // Read again because the X attempt has overwritten address and size.
  if (ipc_get_a_buffer(r, i, address, size)) return 1;
  return none(address, size);
}

// The same order as for input, with B and C: a filled B buffer, then a C buffer with an address,
// then B as it is.
i32 ipc_get_out_buffer(const IpcRequest* r, i32 i, u64* address, u64* size) {
  if (ipc_get_b_buffer(r, i, address, size) && *address && *size) return 1;
  if (ipc_get_c_buffer(r, i, address, size) && *address) return 1;
  if (i < 0 || i >= r->b_count) return none(address, size);
  // A lone C buffer with an address serves index 0 only. At index 1 an empty B buffer is then
  // reported as absent, not as present with size 0.
  if (r->c_count == 1 && r->buffers[ipc_buffers_c].address && i > 0) return none(address, size);
  return ipc_get_b_buffer(r, i, address, size);
}

u8 hle_read_u8(const IpcRequest* r, u32 offset) { return read_data<u8>(r, offset); }
u32 hle_read_u32(const IpcRequest* r, u32 offset) { return read_data<u32>(r, offset); }
u64 hle_read_u64(const IpcRequest* r, u32 offset) { return read_data<u64>(r, offset); }

void hle_push_u8(IpcRequest* r, u8 value) { store(r, r->out_size, &value, 1); }
void hle_push_u32(IpcRequest* r, u32 value) { store(r, r->out_size, &value, 4); }
void hle_push_u64(IpcRequest* r, u64 value) {
  // The skipped bytes were never written: out_data starts zeroed.
  store(r, (r->out_size + 7) & ~7u, &value, 8);
}
void hle_push_bytes(IpcRequest* r, const void* bytes, u32 length) { store(r, r->out_size, bytes, length); }

// A handle the reply cannot carry is closed: it was made for this reply.
void ipc_push_copy_handle(IpcRequest* r, u32 handle) {
  if (u32* s = slot(r, r->out_copy_handles, r->out_copy_count))
    *s = handle;
  else
    ipc_reply_handle_close(handle);
}
void ipc_push_move_handle(IpcRequest* r, u32 handle) {
  if (u32* s = slot(r, r->out_move_handles, r->out_move_count))
    *s = handle;
  else
    ipc_reply_handle_close(handle);
}
void ipc_push_out_object(IpcRequest* r, IpcService* service) {
  if (IpcService** s = slot(r, r->out_objects, r->out_object_count))
    *s = service;
  else
    ipc_service_release(service);  // the reply cannot carry it
}
void ipc_push_out_pointer(IpcRequest* r, u64 address, u64 size) {
  // Read before slot() raises the count, so address and size land at the same index.
  const i32 index = r->out_pointer_count;
  if (slot(r, r->out_pointer_address, r->out_pointer_count)) {
    r->out_pointer_address[index] = address;
    r->out_pointer_size[index] = size;
  }
}
