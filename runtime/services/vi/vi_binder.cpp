// The binder buffer queue: parcels in and out, and the transactions on the
// 64 slots.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "host/log.h"
#include "services/vi/vi.h"
#include "services/vi/vi_internal.h"

namespace {

constexpr u32 reply_area_size = 2048;
constexpr u32 parcel_header_size = 16;
constexpr i64 dequeue_wait_ns = 16000000;
constexpr i64 fence_wait_ns = 100000000;
constexpr u32 no_syncpoint = 0xFFFFFFFF;
constexpr u32 max_fences_waited = 4;

// Reads a request parcel's data. Everything the game sent is outside input:
// the data lies where the header says only as far as the bytes exist, and a
// read outside it gives 0.
class ParcelReader {
 public:
  ParcelReader(const u8* parcel, u64 size) {
    if (size < parcel_header_size) return;
    u32 header[2];
    std::memcpy(header, parcel, sizeof header);
    const u64 data_size = header[0], data_offset = header[1];
    if (data_offset >= size) return;
    data_ = parcel + data_offset;
    size_ = std::min<u64>(data_size, size - data_offset);
  }

  u32 u32_at(u64 at) const {
    u32 v = 0;
    if (at <= size_ && size_ - at >= 4) std::memcpy(&v, data_ + at, 4);
    return v;
  }
  // Bytes from `at` into out; the part outside the data is zero.
  void bytes_at(u64 at, u8* out, u32 n) const {
    std::memset(out, 0, n);
    if (at < size_) std::memcpy(out, data_ + at, std::min<u64>(n, size_ - at));
  }
  u32 read_u32() {
    const u32 v = u32_at(pos_);
    pos_ += 4;
    return v;
  }
  // The interface token: strict-mode word, a length in UTF-16 units, then
  // the string with its terminator, padded.
  void skip_token() {
    read_u32();
    const u64 n = read_u32();
    if (n > 0) pos_ = std::min<u64>(pos_ + ((2 * n + 5) & ~u64{3}), size_);
  }
  u64 position() const { return pos_; }

 private:
  const u8* data_ = nullptr;
  u64 size_ = 0;
  u64 pos_ = 0;
};

// A flattened object in the request: u32 length, u32 fd count, then its
// payload; the reader's position ends up after the two words.
struct Flattened {
  u32 length;
  u32 fd_count;
  u64 payload;  // position of the payload in the data
};
Flattened read_flattened(ParcelReader& p) {
  Flattened f;
  f.length = p.read_u32();
  f.fd_count = p.read_u32();
  f.payload = p.position();
  return f;
}

class ReplyWriter {
 public:
  void u32_word(u32 v) { bytes(&v, 4); }
  // Raw bytes; the position moves on by the length rounded up to 4.
  void bytes(const void* src, u32 n) {
    const u32 padded = (n + 3) & ~3u;
    if (padded > reply_area_size - length_) {
      overflow_ = true;  // never happens with the transactions below
      return;
    }
    std::memcpy(area_ + length_, src, n);
    length_ += padded;
  }
  void flattened(const void* src, u32 n) {
    u32_word(n);
    u32_word(0);
    bytes(src, n);
  }
  void status() { u32_word(0); }

  // The reply parcel; 0 (nothing written) when it does not fit.
  u32 finish(u8* out, u64 capacity) const {
    const u64 total = u64{length_} + parcel_header_size;
    if (overflow_ || capacity < total) return 0;
    const u32 header[4] = {length_, parcel_header_size, 0, length_ + parcel_header_size};
    std::memcpy(out, header, sizeof header);
    std::memcpy(out + parcel_header_size, area_, length_);
    return static_cast<u32>(total);
  }

 private:
  u8 area_[reply_area_size] = {};  // zeroed: padding bytes are zero
  u32 length_ = 0;
  bool overflow_ = false;
};

void wake_slot_waiters(u32 slot) {
  host_lock(&vi_state.lock);
  if (slot < vi_slot_count) vi_state.slots[slot].busy = 0;
  host_cond_broadcast(&vi_state.buffer_cond);
  host_unlock(&vi_state.lock);
}

i32 find_free_slot() {
  for (u32 i = 0; i < vi_slot_count; i++)
    if (vi_state.slots[i].valid && !vi_state.slots[i].busy) return static_cast<i32>(i);
  return -1;
}

u32 dequeue_buffer() {
  host_lock(&vi_state.lock);
  i32 slot = find_free_slot();
  while (slot < 0) {
    // A game that holds every slot gets the lowest valid one back after one
    // wait; with no valid slot it waits in steps until one becomes valid.
    host_cond_wait_ns(&vi_state.buffer_cond, &vi_state.lock, dequeue_wait_ns);
    for (VideoBufferSlot& s : vi_state.slots) s.busy = 0;
    slot = find_free_slot();
  }
  vi_state.slots[slot].busy = 1;
  host_unlock(&vi_state.lock);
  return static_cast<u32>(slot);
}

void queue_buffer(ParcelReader& p) {
  const u32 slot = p.read_u32();
  const Flattened input = read_flattened(p);
  if (input.length >= 84) {
    const u32 fences = std::min(p.u32_at(input.payload + 48), max_fences_waited);
    for (u32 i = 0; i < fences; i++) {
      const u32 id = p.u32_at(input.payload + 52 + 8 * i);
      const u32 value = p.u32_at(input.payload + 56 + 8 * i);
      // A fence that never comes costs 100 ms; the frame is shown anyway.
      if (id != no_syncpoint) vi_state.platform.syncpoint_wait(id, value, fence_wait_ns);
    }
  }
  if (input.length >= 40) {
    PresentCrop crop;
    crop.left = static_cast<i32>(p.u32_at(input.payload + 12));
    crop.top = static_cast<i32>(p.u32_at(input.payload + 16));
    crop.right = static_cast<i32>(p.u32_at(input.payload + 20));
    crop.bottom = static_cast<i32>(p.u32_at(input.payload + 24));
    crop.transform = p.u32_at(input.payload + 32);
    vi_crop_update(crop);
  }
  // The slot stays busy while its frame is shown and the game is paced.
  if (slot < vi_slot_count) vi_present_slot(slot);
  wake_slot_waiters(slot);
  kernel_event_signal(vi_state.buffer);
}

void log_graphic_buffer(const ParcelReader& p, const Flattened& f) {
  char line[400];
  int n = std::snprintf(line, sizeof line, "graphicbuffer len=%x:", f.length);
  for (u32 i = 0; i < 24 && n > 0 && n < static_cast<int>(sizeof line); i++)
    n += std::snprintf(line + n, sizeof line - n, " %x", p.u32_at(f.payload + 4 * i));
  log_printf(1, "%s\n", line);
}

void set_preallocated_buffer(ParcelReader& p) {
  const u32 slot = p.read_u32();
  if (slot >= vi_slot_count) return;
  const u32 has_buffer = p.read_u32();
  VideoBufferSlot s{};
  if (has_buffer) {
    const Flattened f = read_flattened(p);
    if (log_level() > 1) log_graphic_buffer(p, f);
    s.buffer_length = std::min(f.length, vi_buffer_copy_size);
    p.bytes_at(f.payload, s.buffer_copy, s.buffer_length);
    s.pixel_format = p.u32_at(f.payload + 16);
    s.nvmap_handle = p.u32_at(f.payload + 44);
    s.width = p.u32_at(f.payload + 92);
    s.height = p.u32_at(f.payload + 96);
    s.colour_format = p.u32_at(f.payload + 100);
    s.layout = p.u32_at(f.payload + 108);
    s.pitch = p.u32_at(f.payload + 112);
    s.offset = p.u32_at(f.payload + 120);
    s.block_height_log2 = p.u32_at(f.payload + 128);
    s.valid = 1;
  }
  // A slot set again while busy is free afterwards.
  host_lock(&vi_state.lock);
  vi_state.slots[slot] = s;
  host_unlock(&vi_state.lock);
  if (s.valid)
    log_printf(1, "vi: buffer %u  %ux%u pitch=%u layout=%u bhl=%u fmt=%x nvmap=%u\n", slot, s.width, s.height,
               s.pitch, s.layout, s.block_height_log2, s.colour_format, s.nvmap_handle);
}

}  // namespace

VideoBufferSlot vi_slot(u32 slot) {
  VideoBufferSlot s{};
  if (slot >= vi_slot_count) return s;
  host_lock(&vi_state.lock);
  s = vi_state.slots[slot];
  host_unlock(&vi_state.lock);
  return s;
}

void vi_present_slot(u32 slot) {
  const VideoBufferSlot s = vi_slot(slot);
  if (s.valid)
    vi_present(s.nvmap_handle, s.offset, s.width, s.height, s.pitch, s.layout, s.block_height_log2, s.pixel_format);
}

u32 vi_transact_parcel(u32 code, const u8* request, u64 request_size, u8* reply, u64 reply_capacity) {
  ParcelReader p(request, request_size);
  p.skip_token();
  ReplyWriter w;
  switch (code) {
    case 1: {  // RequestBuffer
      const VideoBufferSlot s = vi_slot(p.read_u32());
      w.u32_word(s.valid ? 1 : 0);
      if (s.valid) w.flattened(s.buffer_copy, s.buffer_length);
      break;
    }
    case 3: {  // DequeueBuffer
      w.u32_word(dequeue_buffer());
      w.u32_word(1);
      u32 fence[9] = {0};
      for (u32 i = 0; i < 4; i++) fence[1 + 2 * i] = no_syncpoint;
      w.flattened(fence, sizeof fence);
      break;
    }
    case 7:  // QueueBuffer
      queue_buffer(p);
      [[fallthrough]];
    case 10:  // Connect
      w.u32_word(vi_display_width);
      w.u32_word(vi_display_height);
      w.u32_word(0);
      w.u32_word(0);
      break;
    case 8:  // CancelBuffer
      wake_slot_waiters(p.read_u32());
      break;
    case 9: {  // Query
      const u32 what = p.read_u32();
      w.u32_word(what == 0 ? vi_display_width : what == 1 ? vi_display_height : what == 2 || what == 3 ? 1 : 0);
      break;
    }
    case 14:  // SetPreallocatedBuffer
      set_preallocated_buffer(p);
      break;
    case 17:  // GetBufferHistory
      w.u32_word(0);
      break;
    case 2:   // SetBufferCount
    case 11:  // Disconnect
    case 12:  // SetSidebandStream
    case 13:  // AllocateBuffers
      break;
    default:
      log_printf(0, "binder: code %u not implemented\n", code);
      break;
  }
  w.status();
  return w.finish(reply, reply_capacity);
}

void vi_native_window_parcel(u8 (&out)[vi_native_window_size]) {
  std::memset(out, 0, sizeof out);
  const u32 header[4] = {40, 16, 4, 56};
  const u32 words[4] = {2, 1, 1, 0};  // binder id 1
  std::memcpy(out, header, sizeof header);
  std::memcpy(out + 16, words, sizeof words);
  std::memcpy(out + 16 + 24, "dispdrv", 8);
}
