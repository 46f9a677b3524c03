// lm: the game's own log packets, into the runtime's log.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/memory.h"
#include "host/log.h"
#include "services/system/system.h"

namespace {

constexpr u64 packet_header_size = 24;
constexpr u32 field_text = 2;
// More of a packet than this is never read.
constexpr u64 packet_limit = 0x10000;

u32 log_packet(IpcRequest* r) {
  u64 address, size;
  ipc_get_in_buffer(r, 0, &address, &size);
  // A packet of 24 bytes or fewer has no room for a field after the header, so it succeeds with
  // nothing logged.
  if (!address || size <= packet_header_size) return 0;
  size = std::min(size, packet_limit);
  std::unique_ptr<u8[]> packet(new u8[size]);
  // Parsing works on a host copy, so guest writes cannot change a length after it is checked.
  if (!ipc_copy_from_guest(packet.get(), address, size)) return result_invalid_address;
  char text[lm_text_limit + 1];
  const u32 length = lm_parse_packet(packet.get(), size, text);
  if (length) log_printf(1, "[game lm] %s%s", text, text[length - 1] == '\n' ? "" : "\n");
  return 0;
}

}  // namespace

u32 lm_parse_packet(const u8* packet, u64 size, char* text) {
  u32 length = 0;
  // The caller must pass at least 24 bytes, or the unsigned subtraction wraps. The check on field
  // below keeps at from passing size.
  for (u64 at = packet_header_size; size - at >= 3;) {
    const u8 key = packet[at];
    const u8 field = packet[at + 1];
    if (field > size - at - 2) break;  // runs past the packet
    // Text that does not fit is skipped whole: with 900 bytes held, a 100-byte field is dropped,
    // but a later 50-byte one is still added.
    if (key == field_text && length + field < lm_text_limit) {
      std::memcpy(text + length, packet + at + 2, field);
      length += field;
    }
    at += u64{field} + 2;
  }
  text[length] = 0;
  return length;
}

IpcService* lm_open_service() { return ipc_service_create("lm", lm_handler, 0); }

u32 lm_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 0) return ipc_answer_empty(service, r);
  ipc_push_out_object(r, ipc_service_create("ILogger", lm_logger_handler, 0));  // OpenLogger
  return 0;
}

u32 lm_logger_handler(IpcService*, IpcRequest* r) { return r->command == 0 ? log_packet(r) : 0; }
