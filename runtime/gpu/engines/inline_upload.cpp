// Inline uploads: data words in the command stream written into GPU memory,
// pitch-linear or into a block-linear surface. The 3D, compute and
// inline-to-memory engines share it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host/log.h"
#include "gpu/engines/engines.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu_memory.h"

namespace {

// The limit itself is still accepted. It also keeps the byte count, with the buffer's 4 spare
// bytes, well within 32 bits.
constexpr u64 upload_max = 0x10000000;  // 256 MiB

u32 logged_too_large = 0;

void write_linear(const InlineUpload& u) {
  const u8* data = u.data;
  u64 extent = u.expected;
  // Separate row writes are needed when the pitch leaves a step other than the line length: 3
  // lines of 64 bytes at pitch 256 go to offsets 0, 256 and 512 from data offsets 0, 64 and 128.
  // Otherwise the rows are packed and one write does.
  if (u.line_count > 1 && u.pitch != 0 && u.pitch != u.line_length) {
    for (u64 j = 0; j < u.line_count; j++)
      gpu_write(u.destination + j * u.pitch, data + j * u.line_length, u.line_length);
  } else {
    gpu_write(u.destination, data, u.expected);
  }
  // The marked range includes the gaps between rows, 768 bytes in the example of 3 lines at pitch
  // 256.
  if (u.line_count > 1 && u.pitch != 0) extent = static_cast<u64>(u.pitch) * u.line_count;
  gpu_mark_written(u.destination, extent);
}

void write_block_linear(const InlineUpload& u) {
  const u32 rows = std::max(u.line_count, 1u);
  // A zero width or height register falls back to the size of the upload itself.
  const u32 surface_width = u.width ? u.width : u.line_length;
  const u32 surface_height = u.height ? u.height : rows;
  u64 extent = 0;
  for (u32 i = 0; i < rows; i++) {
    const u8* line = u.data + static_cast<u64>(i) * u.line_length;
    for (u32 o = 0; o < u.line_length;) {
      const u32 x = u.x + o;
      // Block-linear memory keeps 16 aligned bytes of a row together, so a piece stops at the next
      // multiple of 16. A 40-byte line starting at x 10 is split into 6, 16, 16 and 2.
      const u32 piece = std::min(16 - (x & 15), u.line_length - o);
      const u64 offset = gpu_block_linear_offset(x, u.y + i, u.z, surface_width, surface_height, u.bh, u.bd);
      gpu_write(u.destination + offset, line + o, piece);
      // Offsets do not rise steadily from row to row in this layout, so the furthest end reached
      // is tracked.
      extent = std::max(extent, offset + piece);
      o += piece;
    }
  }
  gpu_mark_written(u.destination, extent);
}

}  // namespace

void gpu_upload_begin(GpuChannel* channel, const u32* regs, u32 base) {
  InlineUpload& u = channel->upload;
  const u32* b = regs + base;
  // A line count of 0 counts as one line, and the product is taken in 64 bits so that it cannot
  // wrap past the limit check.
  const u64 expected = static_cast<u64>(b[0]) * std::max(b[1], 1u);
  // Until the size is accepted nothing is expected, which makes gpu_upload_data drop the words of
  // a refused upload.
  u.expected = 0;
  u.received = 0;
  if (expected > upload_max) {
    if (gpu_log_first(logged_too_large, 6))
      log_printf(0, "gpu: inline upload of %llu bytes is above 256 MiB; its data is ignored\n",
                 static_cast<unsigned long long>(expected));
  } else {
    u.expected = static_cast<u32>(expected);
  }
  u.destination = static_cast<u64>(b[2]) << 32 | b[3];
  u.linear = b[12] & 1;
  u.pitch = b[4];
  u.line_length = b[0];
  u.line_count = b[1];
  u.bh = (b[5] >> 4) & 0xF;
  u.bd = (b[5] >> 8) & 0xF;
  u.width = b[6];
  u.height = b[7];
  u.z = b[9];
  u.x = b[10];
  u.y = b[11];
  if (u.capacity < u.expected) {
    // The buffer stays with the channel and grows when a larger upload arrives. If realloc fails,
    // the old block remains valid and owned, so data and capacity are left as they were.
    u8* grown = static_cast<u8*>(std::realloc(u.data, u.expected + 4ull));
    if (!grown) {
      u.expected = 0;
      return;
    }
    u.data = grown;
    u.capacity = u.expected + 4;
  }
}

void gpu_upload_data(GpuChannel* channel, u32 value) {
  InlineUpload& u = channel->upload;
  if (u.received >= u.expected) return;
  // The last word may be used in part: 6 expected bytes take 4 from the first word and 2 from the
  // second.
  const u32 n = std::min(4u, u.expected - u.received);
  std::memcpy(u.data + u.received, &value, n);
  u.received += n;
  if (u.received < u.expected) return;
  // The copy to GPU memory happens once, when the last byte is in. A single line with no surface
  // width is written linearly even without the linear flag.
  if (u.linear || (u.line_count < 2 && u.width == 0))
    write_linear(u);
  else
    write_block_linear(u);
}

void gpu_i2m_method(GpuChannel* channel, u32 m, u32 v) {
  m &= 0x7F;
  // Stored before the dispatch because gpu_upload_begin reads its flag word back from the register
  // file, at 0x60 + 12, the very register that starts it.
  channel->i2m[m] = v;
  if (m == 0x6C)
    gpu_upload_begin(channel, channel->i2m, 0x60);
  else if (m == 0x6D)
    gpu_upload_data(channel, v);
}

void gpu_upload_reset_for_test() { logged_too_large = 0; }
