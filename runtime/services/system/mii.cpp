// mii: one default character, and a line for each command the game tries.
#include <atomic>

#include "host/log.h"
#include "services/system/system.h"

const u8 mii_default_record[mii_record_size] = {
    // create id
    0x5B,
    0x3E,
    0x11,
    0x9A,
    0x2C,
    0x47,
    0x4D,
    0x0E,
    0x9F,
    0x31,
    0x6A,
    0x52,
    0x8E,
    0x07,
    0xC4,
    0x21,
    // "no name" in UTF-16, 11 units
    'n',
    0,
    'o',
    0,
    ' ',
    0,
    'n',
    0,
    'a',
    0,
    'm',
    0,
    'e',
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // the character's looks
    0x00,
    0x00,
    0x00,
    0x40,
    0x40,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x21,
    0x01,
    0x00,
    0x02,
    0x00,
    0x04,
    0x03,
    0x04,
    0x02,
    0x0C,
    0x06,
    0x01,
    0x04,
    0x03,
    0x06,
    0x02,
    0x0A,
    0x01,
    0x04,
    0x09,
    0x17,
    0x00,
    0x04,
    0x03,
    0x0D,
    0x00,
    0x00,
    0x00,
    0x04,
    0x0A,
    0x00,
    0x00,
    0x04,
    0x0A,
    0x00,
    0x04,
    0x02,
    0x14,
    0x00,
};

namespace {

// One bit per command id (mod 128): set once its line is logged.
std::atomic<u64> logged[2];

}  // namespace

void mii_reset_for_test() {
  logged[0].store(0);
  logged[1].store(0);
}

IpcService* mii_open_service() { return ipc_service_create("mii:u", mii_handler, 0); }

u32 mii_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 0) return ipc_answer_empty(service, r);
  ipc_push_out_object(r,
                      ipc_service_create("IDatabaseService", mii_database_service_handler, 0));  // GetDatabaseService
  return 0;
}

u32 mii_database_service_handler(IpcService*, IpcRequest* r) {
  const u32 id = r->command % 128;
  const u64 bit = u64{1} << (id % 64);
  if (!(logged[id / 64].fetch_or(bit, std::memory_order_relaxed) & bit))
    log_printf(1, "mii: IDatabaseService cmd %u\n", r->command);
  switch (r->command) {
    case 0:  // IsUpdated
    case 2:  // GetCount
    case 3:
      hle_push_u32(r, 0);
      return 0;
    case 1:  // IsFullDatabase
      hle_push_u8(r, 0);
      return 0;
    case 6:  // BuildRandom
    case 7:  // BuildDefault
      hle_push_bytes(r, mii_default_record, mii_record_size);
      return 0;
    default:
      return 0;
  }
}
