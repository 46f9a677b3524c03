// set and set:sys.
#include "services/set/set.h"

#include <cstring>

#include "core/memory.h"
#include "core/settings.h"

// Answers a game's questions about language, region, firmware version and device name. Nearly all
// replies are constants; the current language is the exception, read from the settings at each
// request. set_handler and set_sys_handler either push a small value into the reply or write to
// output buffer 0 through the helpers below. The position of a code in this table is its language
// number, so entries cannot be reordered without changing what a stored setting means.
const char* const set_language_codes[set_language_count] = {
    "ja", "en-US", "fr",    "de",    "it",    "es",     "zh-CN",   "ko",      "nl",
    "pt", "ru",    "zh-TW", "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR",
};

namespace {

// GetAvailableLanguageCodes answers the first 15, the second form all 18.
constexpr u32 available_codes = 15;
// Sent without its terminating zero; the padding of the output buffer supplies the zeros after it.
constexpr char device_nickname[] = "Ambrelune";

// Writes up to `limit` codes into output buffer 0 and answers how many.
u32 available_language_codes(IpcRequest* r, u32 limit) {
  u64 address, size;
  ipc_get_out_buffer(r, 0, &address, &size);
  // Each code takes 8 bytes, so a 40-byte buffer gets five codes and the reply says 5. `limit`
  // must not exceed set_language_count, the length of the local array.
  const u32 n = static_cast<u32>(size / 8 < limit ? size / 8 : limit);
  u64 codes[set_language_count];
  for (u32 i = 0; i < n; i++) codes[i] = set_language_code(i);
  if (!ipc_copy_to_guest(address, codes, u64{n} * 8)) return result_invalid_address;
  hle_push_u32(r, n);
  return 0;
}

// Output buffer 0 zero-filled, then `bytes` at its start (cut to it).
u32 fill_out_buffer(IpcRequest* r, const void* bytes, u64 length) {
  u64 address, size;
  ipc_get_out_buffer(r, 0, &address, &size);
  return ipc_write_guest_padded(address, size, bytes, length) ? 0 : result_invalid_address;
}

}  // namespace

u64 set_language_code(u32 index) {
  // MakeLanguageCode passes the game's index straight in, so one past the table gives 0 instead of
  // a read beyond it.
  if (index >= set_language_count) return 0;
  u64 code = 0;
  // The longest code has 7 characters and so fits the 8 bytes; a longer one than 8 would write
  // past `code`. "ja" gives 0x616a, with the unused upper bytes left zero.
  std::memcpy(&code, set_language_codes[index], std::strlen(set_language_codes[index]));
  return code;
}

u64 set_current_language_code() {
  // Read atomically, since another thread may change the setting meanwhile. Relaxed order is
  // enough, as no other data depends on it.
  const i32 language = std::atomic_ref<i32>(settings.language).load(std::memory_order_relaxed);
  // Settings keep it in 0..14; a negative value from elsewhere still finds an entry.
  const i32 m = language % static_cast<i32>(set_language_count);
  // In C++ the remainder keeps the sign: -1 stays -1, and adding 18 gives index 17, "pt-BR".
  return set_language_code(static_cast<u32>(m < 0 ? m + static_cast<i32>(set_language_count) : m));
}

void set_firmware_record(u8 (&record)[set_firmware_record_size]) {
  // The zeros also end the texts, which are copied below without their terminators.
  std::memset(record, 0, sizeof record);
  // The version stands here as numbers and again in three of the texts, so they must be changed
  // together. Each text has to end before the next offset: the one at 0x68 has 24 bytes, its final
  // zero included.
  record[0] = 12;  // major
  record[1] = 1;   // minor
  record[2] = 0;   // micro
  record[4] = 12;  // revision major
  record[5] = 1;   // revision minor
  const struct {
    u32 offset;
    const char* text;
  } texts[] = {{0x08, "NintendoSDK Firmware for NX"},
               {0x28, "12.1.0-1.0"},
               {0x68, "12.1.0"},
               {0x80, "NintendoSDK Firmware for NX 12.1.0-1.0"}};
  for (const auto& t : texts) std::memcpy(record + t.offset, t.text, std::strlen(t.text));
}

IpcService* set_open_service() { return ipc_service_create("set", set_handler, 0); }
IpcService* set_sys_open_service() { return ipc_service_create("set:sys", set_sys_handler, 0); }

u32 set_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetLanguageCode
      hle_push_u64(r, set_current_language_code());
      return 0;
    case 1:  // GetAvailableLanguageCodes
      return available_language_codes(r, available_codes);
    case 2:  // MakeLanguageCode
      hle_push_u64(r, set_language_code(hle_read_u32(r, 0)));
      return 0;
    case 3:  // GetAvailableLanguageCodeCount
      // Must match the limit given for command 1, so that a buffer sized from this count receives
      // the full list.
      hle_push_u32(r, available_codes);
      return 0;
    case 4:  // GetRegionCode
      hle_push_u32(r, 1);
      return 0;
    case 5:  // GetAvailableLanguageCodes2
      return available_language_codes(r, set_language_count);
    case 6:  // GetAvailableLanguageCodeCount2
      hle_push_u32(r, set_language_count);
      return 0;
    case 7:  // GetKeyCodeMap
    case 9:  // GetKeyCodeMap2
      // With no source bytes, the whole output buffer becomes zeros.
      return fill_out_buffer(r, nullptr, 0);
    case 8:  // GetQuestFlag
      hle_push_u32(r, 0);
      return 0;
    case 11:  // GetDeviceNickName
      return fill_out_buffer(r, device_nickname, sizeof device_nickname - 1);
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 set_sys_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 3:    // GetFirmwareVersion
    case 4: {  // GetFirmwareVersion2
      u8 record[set_firmware_record_size];
      set_firmware_record(record);
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      // A smaller buffer gets the start of the record. Unlike fill_out_buffer, this leaves
      // anything beyond 256 bytes untouched.
      return ipc_copy_to_guest(address, record, size < sizeof record ? size : sizeof record) ? 0
                                                                                             : result_invalid_address;
    }
    case 23:
    case 38:
    case 62:
    case 90:
    case 91:
      hle_push_u32(r, 0);
      return 0;
    case 37: {
      const u32 result = fill_out_buffer(r, nullptr, 0);
      // The value is pushed only if the buffer could be written, so a failed request carries just
      // its error.
      if (result == 0) hle_push_u64(r, 0);
      return result;
    }
    default:
      // Unknown commands get an empty answer here, while set_handler passes its own to the stub
      // handler.
      return ipc_answer_empty(service, r);
  }
}
