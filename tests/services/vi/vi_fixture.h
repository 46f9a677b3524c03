#pragma once
// vi over a fresh kernel and registry, with binder parcels built as the
// game builds them and the fence waits recorded instead of waited for.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "core/settings.h"
#include "services/vi/vi.h"
#include "support/ipc_session.h"

// Every fence wait vi asks for, answered "reached" at once.
struct FenceWaits {
  struct Wait {
    u32 id, value;
    i64 timeout_ns;
  };
  static inline std::mutex lock;
  static inline std::vector<Wait> waits;
  static i32 wait(u32 id, u32 value, i64 timeout_ns) {
    std::lock_guard<std::mutex> hold(lock);
    waits.push_back({id, value, timeout_ns});
    return 1;
  }
};

// A request parcel: the interface token the game's library writes, then the
// transaction's words and bytes.
class Parcel {
 public:
  explicit Parcel(bool token = true) {
    if (!token) return;
    word(0x100);
    const char* name = "android.gui.IGraphicBufferProducer";
    const u32 n = static_cast<u32>(std::strlen(name));
    word(n);
    std::vector<u8> utf16((2 * n + 5) & ~3u, 0);
    for (u32 i = 0; i < n; i++) utf16[2 * i] = static_cast<u8>(name[i]);
    bytes(utf16.data(), static_cast<u32>(utf16.size()));
  }
  Parcel& word(u32 v) { return bytes(&v, 4); }
  Parcel& words(std::initializer_list<u32> vs) {
    for (u32 v : vs) word(v);
    return *this;
  }
  Parcel& bytes(const void* p, u32 n) {
    const u8* b = static_cast<const u8*>(p);
    data_.insert(data_.end(), b, b + n);
    return *this;
  }
  // A flattened object: length, fd count 0, the payload.
  Parcel& flattened(const std::vector<u8>& payload, u32 length_word) {
    word(length_word);
    word(0);
    return bytes(payload.data(), static_cast<u32>(payload.size()));
  }
  // Header {data size, 16, 0, 16 + data size} and the data.
  std::vector<u8> build() const {
    std::vector<u8> out(16);
    const u32 size = static_cast<u32>(data_.size());
    const u32 header[4] = {size, 16, 0, 16 + size};
    std::memcpy(out.data(), header, 16);
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }

 private:
  std::vector<u8> data_;
};

// A GraphicBuffer payload with the fields vi reads at their offsets.
struct GraphicBuffer {
  u32 format = 1, nvmap = 7, width = 1280, height = 720, colour = 0x5A, layout = 3, pitch = 5120, offset = 0,
      bhl = 4;
  std::vector<u8> payload(u32 size = 364) const {
    std::vector<u8> p(size, 0);
    const std::pair<u32, u32> fields[] = {{16, format}, {44, nvmap}, {92, width},  {96, height}, {100, colour},
                                          {108, layout}, {112, pitch}, {120, offset}, {128, bhl}};
    for (const auto& [at, v] : fields)
      if (at + 4 <= size) std::memcpy(p.data() + at, &v, 4);
    for (u32 i = 132; i + 4 <= size; i += 4) p[i] = static_cast<u8>(i);  // the rest is the game's own
    return p;
  }
};

// A QueueBufferInput payload: crop, transform, fences.
inline std::vector<u8> queue_input(u32 length, i32 l, i32 t, i32 r, i32 b, u32 transform, u32 fence_count,
                                   std::initializer_list<std::pair<u32, u32>> fences = {}) {
  std::vector<u8> p(length, 0);
  const i32 crop[4] = {l, t, r, b};
  if (length >= 28) std::memcpy(p.data() + 12, crop, 16);
  if (length >= 36) std::memcpy(p.data() + 32, &transform, 4);
  if (length >= 52) std::memcpy(p.data() + 48, &fence_count, 4);
  u32 at = 52;
  for (const auto& [id, value] : fences) {
    if (at + 8 > length) break;
    std::memcpy(p.data() + at, &id, 4);
    std::memcpy(p.data() + at + 4, &value, 4);
    at += 8;
  }
  return p;
}

// Reply data words (the 16-byte header checked against them).
inline std::vector<u32> reply_words(const u8* reply, u32 size) {
  std::vector<u32> w;
  if (size < 16) return w;
  u32 header[4];
  std::memcpy(header, reply, 16);
  EXPECT_EQ(header[0] + 16, size);
  EXPECT_EQ(header[1], 16u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_EQ(header[3], header[0] + 16);
  w.resize(header[0] / 4);
  std::memcpy(w.data(), reply + 16, header[0] / 4 * 4);
  return w;
}

class ViTest : public IpcSessionTest {
 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    settings.docked = 0;
    vi_reset_for_test();
    vi_init();
    ViPlatform platform = vi_default_platform();
    platform.syncpoint_wait = FenceWaits::wait;
    vi_set_platform(platform);
    FenceWaits::waits.clear();
  }
  void TearDown() override {
    vi_reset_for_test();
    settings.docked = 0;
    IpcSessionTest::TearDown();
  }

  // A transaction's reply words.
  static std::vector<u32> transact(u32 code, const Parcel& p) {
    const std::vector<u8> request = p.build();
    u8 reply[2048 + 16];
    const u32 n = vi_transact_parcel(code, request.data(), request.size(), reply, sizeof reply);
    return reply_words(reply, n);
  }
  static void set_buffer(u32 slot, const GraphicBuffer& g = {}) {
    Parcel p;
    p.words({slot, 1}).flattened(g.payload(), 364);
    transact(14, p);
  }
};
