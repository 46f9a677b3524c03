#pragma once
// hid over a fresh kernel and registry: hid_init's shared memory (not mapped,
// so its backing buffer is the live contents) and a session on "hid".
#include <gtest/gtest.h>

#include <cstring>

#include "services/hid/hid.h"
#include "support/ipc_session.h"

// Words of the live contents.
inline u64 u64_at(u64 offset) {
  u64 v;
  std::memcpy(&v, hid_memory() + offset, 8);
  return v;
}
inline u32 u32_at(u64 offset) {
  u32 v;
  std::memcpy(&v, hid_memory() + offset, 4);
  return v;
}
inline u64 newest_index(u64 lifo) { return u64_at(lifo + hid_lifo_index_offset); }
inline u64 count(u64 lifo) { return u64_at(lifo + hid_lifo_count_offset); }
// The newest entry's first byte.
inline u64 newest_entry(u64 lifo, u32 entry_size) {
  return lifo + hid_lifo_header_size + newest_index(lifo) * entry_size;
}

class HidTest : public IpcSessionTest {
 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    hid_reset_for_test();
    hid_init();
    hid = ipc_session_create(hid_open_service());
  }
  void TearDown() override {
    hid_reset_for_test();
    IpcSessionTest::TearDown();
  }

  guest_ipc::Reply command(u32 id, const void* args = nullptr, u32 size = 0, u32 on = 0) {
    guest_ipc::Request q = cmif(id);
    q.args = args;
    q.args_size = size;
    return send(on ? on : hid, q);
  }
  // A command with a u32 at input 0.
  guest_ipc::Reply command_u32(u32 id, u32 value) { return command(id, &value, 4); }

  u32 hid = 0;
};

inline u64 reply_u64(const guest_ipc::Reply& r, u32 offset = 0) {
  u64 v = 0;
  if (offset + 8 <= r.data_size) std::memcpy(&v, r.data + offset, 8);
  return v;
}
inline u32 reply_u32(const guest_ipc::Reply& r, u32 offset = 0) {
  u32 v = 0;
  if (offset + 4 <= r.data_size) std::memcpy(&v, r.data + offset, 4);
  return v;
}
