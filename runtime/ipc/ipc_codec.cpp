// The message codec: HIPC framing, CMIF and TIPC payloads, domain headers.
// The parser reads only its own bounded copy of the message; the writer sizes
// the reply before it writes a word of it.
#include <cstring>

#include "host/log.h"
#include "ipc/ipc.h"
#include "ipc/ipc_internal.h"

namespace {

constexpr u32 sfco_magic = 0x4F434653;  // "SFCO"

// Rounds up to a multiple of 16: 20 gives 32, and 32 stays 32.
u64 align16(u64 offset) { return (offset + 15) & ~u64{15}; }

// Reads of the copy: whatever lies past the message's 0x100 bytes reads as 0.
u32 raw_u32(const IpcRequest* r, u64 offset) {
  // The last readable word starts at 252; one that straddles the end reads as 0 as well.
  if (offset > ipc_message_size - 4) return 0;
  u32 v;
  std::memcpy(&v, r->raw + offset, 4);
  return v;
}
// The index is tested before it is multiplied, so a huge one cannot wrap back into range.
u32 raw_word(const IpcRequest* r, u64 index) { return index < ipc_message_size / 4 ? raw_u32(r, index * 4) : 0; }
u8 raw_u8(const IpcRequest* r, u64 offset) { return offset < ipc_message_size ? r->raw[offset] : 0; }

// A pointer into the copy that always has ipc_data_size bytes behind it.
const u8* raw_data(const IpcRequest* r, u64 offset) {
  // An offset past the message is clamped to 256, where the zeroed tail of `raw` still supplies
  // ipc_data_size bytes.
  return r->raw + (offset < ipc_message_size ? offset : ipc_message_size);
}

// The counter and the upper address bits are interleaved in w0. With w0 = 0x00401001 and w1 =
// 0x2000 the counter is 1, the size 0x40 and the address 0x100002000.
IpcBuffer decode_x(u32 w0, u32 w1, u32* counter) {
  *counter = (w0 & 0x3F) | ((w0 >> 9) & 7) << 6;
  return {w1 | u64{(w0 >> 12) & 0xF} << 32 | u64{(w0 >> 6) & 7} << 36, w0 >> 16, 0};
}
// Sizes have 36 bits and addresses 39: w2 carries size bits 32-35 in its bits 24-27, address bits
// 32-35 in bits 28-31 and address bits 36-38 in bits 2-4.
IpcBuffer decode_abw(u32 w0, u32 w1, u32 w2) {
  return {w1 | u64{w2 >> 28} << 32 | u64{(w2 >> 2) & 7} << 36, w0 | u64{(w2 >> 24) & 0xF} << 32, w2 & 3};
}
IpcBuffer decode_c(u32 w0, u32 w1) { return {w0 | u64{w1 & 0xFFFF} << 32, w1 >> 16, 0}; }

u32 kept(u32 count) { return count < ipc_max_items ? count : ipc_max_items; }

// Reads `count` three-word descriptors at *pos into one kind's slots.
i32 read_abw(IpcRequest* r, u64* pos, u32 count, i32 first) {
  // The cursor also moves past descriptors that are not stored. A count of 10 stores 8 but
  // advances 30 words, so the next kind is read from its right place.
  for (u32 i = 0; i < count; i++, *pos += 3)
    if (i < ipc_max_items) r->buffers[first + i] = decode_abw(raw_word(r, *pos), raw_word(r, *pos + 1), raw_word(r, *pos + 2));
  return static_cast<i32>(kept(count));
}

// Only requests on a converted session carry one; TIPC and control never.
bool reads_domain_header(const IpcRequest* r) {
  return r->session && ipc_session_domain(r->session) && (r->type == 4 || r->type == 6);
}

}  // namespace

// Walks the header with one word cursor, `pos`, so each part must be consumed in message order.
// Fields of absent parts (has_pid, the handle counts, domain_command, is_tipc) are not written, so
// the caller has to hand in a zeroed request.
void ipc_parse_request(IpcRequest* r) {
  // Everything below decodes this single copy, so a guest that changes its message meanwhile
  // cannot make two reads disagree.
  std::memcpy(r->raw, r->message, ipc_message_size);
  std::memset(r->raw + ipc_message_size, 0, sizeof r->raw - ipc_message_size);

  const u32 w0 = raw_word(r, 0);
  const u32 w1 = raw_word(r, 1);
  r->type = w0 & 0xFFFF;
  const u32 x_count = (w0 >> 16) & 0xF;
  const u32 a_count = (w0 >> 20) & 0xF;
  const u32 b_count = (w0 >> 24) & 0xF;
  const u32 w_count = w0 >> 28;
  const u32 raw_words = w1 & 0x3FF;
  const u32 c_mode = (w1 >> 10) & 0xF;

  u64 pos = 2;
  if (w1 >> 31) {
    const u32 hd = raw_word(r, pos++);
    r->has_pid = hd & 1;
    const u32 copies = (hd >> 1) & 0xF;
    const u32 moves = (hd >> 5) & 0xF;
    if (r->has_pid) {
      r->pid = raw_word(r, pos) | u64{raw_word(r, pos + 1)} << 32;
      pos += 2;
    }
    for (u32 i = 0; i < copies; i++, pos++)
      if (i < ipc_max_items) r->copy_handles[i] = raw_word(r, pos);
    for (u32 i = 0; i < moves; i++, pos++)
      if (i < ipc_max_items) r->move_handles[i] = raw_word(r, pos);
    r->copy_count = kept(copies);
    r->move_count = kept(moves);
  }

  for (u32 i = 0; i < x_count; i++, pos += 2)
    if (i < ipc_max_items) r->buffers[ipc_buffers_x + i] = decode_x(raw_word(r, pos), raw_word(r, pos + 1), &r->x_counters[i]);
  r->x_count = static_cast<i32>(kept(x_count));
  r->a_count = read_abw(r, &pos, a_count, ipc_buffers_a);
  r->b_count = read_abw(r, &pos, b_count, ipc_buffers_b);
  r->w_count = read_abw(r, &pos, w_count, ipc_buffers_w);

  const u64 raw_start = pos;
  // Modes 0 and 1 mean no C descriptor, 2 means one, and from 3 on the count is the mode less 2:
  // mode 5 gives 3.
  const u32 c_count = c_mode < 2 ? 0 : c_mode == 2 ? 1 : c_mode - 2;
  // C descriptors follow the raw data section, whose length counts from the unaligned end of the
  // other descriptors.
  u64 c_pos = raw_start + raw_words;
  for (u32 i = 0; i < kept(c_count); i++, c_pos += 2)
    r->buffers[ipc_buffers_c + i] = decode_c(raw_word(r, c_pos), raw_word(r, c_pos + 1));
  r->c_count = static_cast<i32>(kept(c_count));

  if (r->type >= 16) {
    r->is_tipc = 1;
    r->command = r->type - 16;
    // TIPC data starts right behind the descriptors, without the 16-byte alignment used below.
    r->data = raw_data(r, raw_start * 4);
  } else {
    u64 payload = align16(raw_start * 4);
    if (reads_domain_header(r)) {
      const u32 payload_size = raw_u8(r, payload + 2) | u32{raw_u8(r, payload + 3)} << 8;
      // Stored plus 1 so that 0 can mean no domain header, even for a command byte of 0.
      r->domain_command = raw_u8(r, payload) + 1;
      r->domain_object_id = raw_u32(r, payload + 4);
      r->domain_in_count = kept(raw_u8(r, payload + 1));
      // Object ids lie behind the payload, so their place needs the size from the domain header,
      // read before `payload` moves on.
      for (u32 i = 0; i < r->domain_in_count; i++)
        r->domain_in_objects[i] = raw_u32(r, payload + 16 + payload_size + 4 * u64{i});
      payload += 16;
    }
    r->command = raw_u32(r, payload + 8);
    r->token = raw_u32(r, payload + 12);
    r->data = raw_data(r, payload + 16);
  }
  r->data_size = ipc_data_size;
}

namespace {

struct ReplyShape {
  bool domain;
  u32 object_handles;  // output objects sent as handles (plain replies)
  u32 handles;
  u32 header_words;
  u32 data_bytes;
  u64 total_bytes;  // what is written, from the message's start
};

// Measures the reply without writing anything. A plain reply with one object and 8 data bytes has
// 4 header words (2 fixed, the handle descriptor, one handle), so it takes 16 + 16 + 8 = 40 bytes.
ReplyShape reply_shape(const IpcRequest* r) {
  ReplyShape s{};
  s.domain = r->domain_command != 0 && !r->is_tipc;
  s.object_handles = s.domain ? 0 : static_cast<u32>(r->out_object_count);
  s.handles = r->out_copy_count + r->out_move_count + s.object_handles;
  s.header_words = 2 + (s.handles ? 1 + s.handles : 0) + 2 * static_cast<u32>(r->out_pointer_count);
  s.data_bytes = (r->out_size + 3) & ~3u;
  const u64 header_bytes = u64{s.header_words} * 4;
  if (r->is_tipc)
    s.total_bytes = header_bytes + 4 + s.data_bytes;
  else
    s.total_bytes = align16(header_bytes) + (s.domain ? 16 : 0) + 16 + s.data_bytes +
                    (s.domain ? 4 * static_cast<u64>(r->out_object_count) : 0);
  return s;
}

bool reply_fits(const IpcRequest* r, const ReplyShape& s) {
  // The handle descriptor's counts have 4 bits.
  return !r->reply_refused && r->out_copy_count <= 15 && r->out_move_count + s.object_handles <= 15 &&
         s.total_bytes <= ipc_message_size;
}

void put(u32* m, u64 index, u32 value) { m[index] = value; }

}  // namespace

// Checks the size first, because creating sessions or domain entries hands over object references
// and cannot be undone halfway.
void ipc_write_response(IpcRequest* r) {
  ReplyShape s = reply_shape(r);
  if (!reply_fits(r, s)) {
    const char* name = r->object ? r->object->name : r->session && r->session->service ? r->session->service->name : "?";
    if (ipc_reply_refusal_first(name, r->command))
      log_printf(0, "ipc: the reply of %s cmd %u does not fit the message (%llu bytes, %u handles): answered %x\n",
                 name, r->command, static_cast<unsigned long long>(s.total_bytes), s.handles,
                 ipc_result_reply_too_big);
    ipc_reply_drop(r);
    r->result = ipc_result_reply_too_big;
    // Measured again, so that the counts used below describe the request as the drop left it.
    s = reply_shape(r);
  }

  u32* m = r->message;
  // Padding and the words not set below rely on this to read as 0.
  std::memset(m, 0, ipc_message_size);
  put(m, 0, (static_cast<u32>(r->out_pointer_count) & 0xF) << 16);
  const u32 handle_bit = s.handles ? 0x80000000u : 0;
  u64 pos = 2;
  if (s.handles) {
    // Objects sent as handles count as move handles and must follow the real ones.
    put(m, pos++, r->out_copy_count << 1 | (r->out_move_count + s.object_handles) << 5);
    for (u32 i = 0; i < r->out_copy_count; i++) put(m, pos++, r->out_copy_handles[i]);
    for (u32 i = 0; i < r->out_move_count; i++) put(m, pos++, r->out_move_handles[i]);
    for (u32 i = 0; i < s.object_handles; i++) {
      put(m, pos++, ipc_session_create(r->out_objects[i]));
      // The reference now belongs to the new session, so the request must not keep the pointer.
      r->out_objects[i] = nullptr;
    }
  }
  for (i32 i = 0; i < r->out_pointer_count; i++) {
    const u64 address = r->out_pointer_address[i];
    const u32 counter = static_cast<u32>(i);
    // The inverse of decode_x; the pointer's index serves as its counter.
    put(m, pos++, (counter & 0x3F) | static_cast<u32>((address >> 36) & 7) << 6 | ((counter >> 6) & 7) << 9 |
                      static_cast<u32>((address >> 32) & 0xF) << 12 | static_cast<u32>(r->out_pointer_size[i]) << 16);
    put(m, pos++, static_cast<u32>(address));
  }

  u8* bytes = reinterpret_cast<u8*>(m);
  if (r->is_tipc) {
    // The word count is the data plus one word for the result: 8 data bytes give 3.
    put(m, 1, (s.data_bytes / 4 + 1) | handle_bit);
    put(m, pos++, r->result);
    std::memcpy(bytes + pos * 4, r->out_data, r->out_size);
    return;
  }

  const u64 header_bytes = pos * 4;
  const u64 padding = align16(header_bytes) - header_bytes;
  const u32 domain_bytes = s.domain ? 16 + 4 * static_cast<u32>(r->out_object_count) : 0;
  // Counts the padding, the payload and 4 words more. With 8 header bytes, 8 of padding and 8 of
  // data in a plain reply, 35 / 4 + 4 gives 12.
  put(m, 1, static_cast<u32>((padding + s.data_bytes + 16 + domain_bytes + 3) / 4 + 4) | handle_bit);
  u64 at = header_bytes + padding;
  if (s.domain) {
    const u32 objects = static_cast<u32>(r->out_object_count);
    // Only the object count is filled in; the other 12 bytes of the domain header stay zero.
    std::memcpy(bytes + at, &objects, 4);
    at += 16;
  }
  const u32 header[4] = {sfco_magic, 0, r->result, r->token};
  std::memcpy(bytes + at, header, sizeof header);
  at += sizeof header;
  std::memcpy(bytes + at, r->out_data, r->out_size);
  // Advances by the rounded size, so the ids start on a word boundary: after 5 data bytes they
  // begin 8 bytes on.
  at += s.data_bytes;
  if (s.domain) {
    for (i32 i = 0; i < r->out_object_count; i++, at += 4) {
      // The object's reference passes to the domain, and the client receives the id instead of a
      // handle.
      const u32 id = ipc_domain_add_object(ipc_session_domain(r->session), r->out_objects[i]);
      r->out_objects[i] = nullptr;
      std::memcpy(bytes + at, &id, 4);
    }
  }
}
