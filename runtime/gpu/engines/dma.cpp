// The DMA copy engine: pitch-linear and block-linear copies and constant
// fills, done at LAUNCH in GPU memory, then the completion semaphore.
// Block-linear sides move in pieces that never cross a 16-byte boundary (the
// largest run that stays contiguous inside a GOB); a destination that lies
// contiguous in guest memory takes them as direct stores.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "host/log.h"
#include "core/memory.h"
#include "gpu/engines/engines.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"

namespace {

// One side of a copy. The pitch is used for linear sides, while the block and surface fields serve
// block-linear ones.
struct DmaSide {
  u64 address;
  u32 pitch;
  bool linear;
  u32 bh;
  u32 bd;
  u32 width;  // elements
  u32 height;
  u32 depth;
  u32 layer;
  // Slice inside a 3D surface. It stays 0 for other surfaces, whose layer is added to the address
  // in launch instead.
  u32 z;
  u32 origin;  // the origin register as written
  u32 x;       // elements
  u32 y;
};

// A launch decoded into plain values, so the copy routines need the raw registers only for the
// fill constant and the remap word.
struct DmaCopyRequest {
  u32 launch;
  u32 semaphore;
  bool multi_line;
  bool remap;
  u32 bpe;
  u64 length;  // bytes of one line
  u32 lines;
  DmaSide src;
  DmaSide dst;
};

struct LogCounters {
  u32 launches;
  u32 long_line;
};
LogCounters logged = {};
// Negative means not read yet; then 0 allows direct pointers and 1 forbids them.
i32 slow_switch = -1;  // ABL_DMA_SLOW, read at the first fast-pointer request

// The address is stored high word first, and the five registers after `block` hold width, height,
// depth, layer and origin. The depth shift is taken only for a block-linear side deeper than 1, so
// other sides keep bd at 0.
DmaSide decode_side(const u32* r, u32 address_high, u32 pitch, u32 block, bool linear) {
  DmaSide s = {};
  s.address = static_cast<u64>(r[address_high]) << 32 | r[address_high + 1];
  s.pitch = r[pitch];
  s.linear = linear;
  s.bh = (r[block] >> 4) & 0xF;
  s.width = r[block + 1];
  s.height = r[block + 2];
  s.depth = r[block + 3];
  s.layer = r[block + 4];
  s.origin = r[block + 5];
  // An origin of 0x00200010 gives x = 16 and y = 32.
  s.x = s.origin & 0xFFFF;
  s.y = s.origin >> 16;
  if (!linear && s.depth > 1) {
    s.z = s.layer;
    s.bd = (r[block] >> 8) & 0xF;
  }
  return s;
}

DmaCopyRequest decode(const u32* r, u32 launch) {
  DmaCopyRequest q = {};
  q.launch = launch;
  q.semaphore = (launch >> 3) & 3;
  q.multi_line = (launch >> 9) & 1;
  q.remap = (launch >> 10) & 1;
  // Two 2-bit fields, each plus one, are multiplied, giving 1 to 16 bytes: fields of 3 and 1 make
  // 4 * 2 = 8. Without remap an element is one byte.
  q.bpe = q.remap ? (((r[0x1C2] >> 16) & 3) + 1) * (((r[0x1C2] >> 20) & 3) + 1) : 1;
  // Widened before the multiplication, since a 32-bit element count times 16 would overflow 32
  // bits.
  q.length = static_cast<u64>(r[0x106]) * q.bpe;
  q.lines = q.multi_line ? r[0x107] : 1;
  q.src = decode_side(r, 0x100, 0x104, 0x1CA, (launch >> 7) & 1);
  q.dst = decode_side(r, 0x102, 0x105, 0x1C3, (launch >> 8) & 1);
  return q;
}

// Bytes of one layer, with rows rounded up to 64 bytes and the height to whole blocks. Width 100
// at 4 bytes gives 448, height 100 with bh = 1 gives 112, so a layer is 50176 bytes.
u64 layer_size(const DmaSide& s, u32 bpe) {
  const u64 row = (static_cast<u64>(s.width) * bpe + 63) & ~63ull;
  const u64 block_rows = 8ull << s.bh;
  return row * ((s.height + block_rows - 1) / block_rows * block_rows);
}

// `row` counts from the side's y origin, but x_bytes must already include the x origin.
u64 block_offset(const DmaSide& s, u64 x_bytes, u32 row, u32 bpe) {
  return gpu_block_linear_offset(static_cast<u32>(x_bytes), s.y + row, s.z, static_cast<u32>(s.width * u64{bpe}),
                                 s.height, s.bh, s.bd);
}

// Pieces of [0, length) that end at the 16-byte boundaries of start + o.
u64 piece_at(u64 start, u64 o, u64 length) { return std::min(16 - ((start + o) & 15), length - o); }

void fill(const DmaCopyRequest& q, const u32* r, std::vector<u8>& line) {
  const u32 constant = r[0x1C0];
  // The last step copies only what is left: a line of 10 bytes takes 4, 4 and 2. The pattern
  // starts afresh on every line.
  for (u64 o = 0; o < q.length; o += 4) std::memcpy(line.data() + o, &constant, std::min<u64>(4, q.length - o));
  for (u64 i = 0; i < q.lines; i++) gpu_write(q.dst.address + i * q.dst.pitch, line.data(), q.length);
}

void pitch_to_pitch(const DmaCopyRequest& q, std::vector<u8>& line) {
  if (!q.multi_line) {
    gpu_read(q.src.address, line.data(), q.length);
    gpu_write(q.dst.address, line.data(), q.length);
    return;
  }
  // Each line is read whole before it is written, so the two may overlap within a line. A later
  // line sees what earlier ones wrote.
  for (u64 i = 0; i < q.lines; i++) {
    gpu_read(q.src.address + i * q.src.pitch, line.data(), q.length);
    gpu_write(q.dst.address + i * q.dst.pitch, line.data(), q.length);
  }
}

u8* side_fast_pointer(const DmaSide& s, u32 bpe, u64* size) {
  return dma_fast_pointer(s.address, static_cast<u64>(s.width) * bpe, s.height, s.bh, s.z, s.bd, size);
}

void pitch_to_block(const DmaCopyRequest& q, std::vector<u8>& line) {
  const DmaSide& d = q.dst;
  // Stays 0 when there is no direct pointer, because dma_fast_pointer sets it only on success.
  u64 size = 0;
  u8* p = side_fast_pointer(d, q.bpe, &size);
  // With x = 5 and 4 bytes per element the line starts at byte 20, so the first piece is 12 bytes
  // and the following ones 16 until the line ends.
  const u64 start = static_cast<u64>(d.x) * q.bpe;
  for (u32 i = 0; i < q.lines; i++) {
    gpu_read(q.src.address + static_cast<u64>(i) * q.src.pitch, line.data(), q.length);
    for (u64 o = 0; o < q.length;) {
      const u64 piece = piece_at(start, o, q.length);
      const u64 off = block_offset(d, start + o, i, q.bpe);
      // The rectangle may reach past the surface size the pointer covers; such pieces go through
      // gpu_write instead.
      if (p && off + piece <= size)
        std::memcpy(p + off, line.data() + o, piece);
      else
        gpu_write(d.address + off, line.data() + o, piece);
      o += piece;
    }
  }
  // Direct stores bypass gpu_write, so the write is announced here, for the whole mapped range and
  // not just the rows touched.
  if (p) dma_notify_written(d.address, size);
}

// Gathers the pieces of a row in the line buffer, so the linear side gets one write per line.
void block_to_pitch(const DmaCopyRequest& q, std::vector<u8>& line) {
  const DmaSide& s = q.src;
  const u64 start = static_cast<u64>(s.x) * q.bpe;
  for (u32 i = 0; i < q.lines; i++) {
    for (u64 o = 0; o < q.length;) {
      const u64 piece = piece_at(start, o, q.length);
      gpu_read(s.address + block_offset(s, start + o, i, q.bpe), line.data() + o, piece);
      o += piece;
    }
    gpu_write(q.dst.address + static_cast<u64>(i) * q.dst.pitch, line.data(), q.length);
  }
}

void block_to_block(const DmaCopyRequest& q) {
  const DmaSide& s = q.src;
  const DmaSide& d = q.dst;
  u64 dst_size = 0, src_size = 0;
  u8* pd = side_fast_pointer(d, q.bpe, &dst_size);
  const u8* ps = side_fast_pointer(s, q.bpe, &src_size);
  // Direct moves need both pointers; with only one, every piece goes through the 16-byte buffer.
  const bool direct = pd && ps;
  const u64 src_start = static_cast<u64>(s.x) * q.bpe;
  const u64 dst_start = static_cast<u64>(d.x) * q.bpe;
  for (u32 i = 0; i < q.lines; i++) {
    for (u64 o = 0; o < q.length;) {
      // A piece ends at the nearest boundary of either side. Source start 4 and destination start
      // 8 give pieces of 8, then 4, then 12 bytes.
      const u64 piece = std::min(piece_at(src_start, o, q.length), 16 - ((dst_start + o) & 15));
      const u64 src_off = block_offset(s, src_start + o, i, q.bpe);
      const u64 dst_off = block_offset(d, dst_start + o, i, q.bpe);
      if (direct && src_off + piece <= src_size && dst_off + piece <= dst_size) {
        // Source and destination may be the same memory, which memcpy does not allow.
        std::memmove(pd + dst_off, ps + src_off, piece);
      } else {
        u8 bytes[16];
        gpu_read(s.address + src_off, bytes, piece);
        gpu_write(d.address + dst_off, bytes, piece);
      }
      o += piece;
    }
  }
  if (direct) dma_notify_written(d.address, dst_size);
}

void log_launch(const DmaCopyRequest& q, const u32* r) {
  log_printf(1,
             "dma: %s->%s src=%llx dst=%llx pitch %u/%u len=%llu lines=%u multi=%d remap=%d(%x) dst[bh=%u w=%u h=%u "
             "d=%u l=%u o=%x] src[bh=%u w=%u h=%u o=%x] launch=%x\n",
             q.src.linear ? "lin" : "bl", q.dst.linear ? "lin" : "bl",
             static_cast<unsigned long long>(q.src.address), static_cast<unsigned long long>(q.dst.address),
             q.src.pitch, q.dst.pitch, static_cast<unsigned long long>(q.length), q.lines, q.multi_line, q.remap,
             r[0x1C2], q.dst.bh, q.dst.width, q.dst.height, q.dst.depth, q.dst.layer, q.dst.origin, q.src.bh,
             q.src.width, q.src.height, q.src.origin, q.launch);
}

void copy(const DmaCopyRequest& q, const u32* r) {
  if (q.length == 0) return;
  // Checked before the line buffer is sized. Returning early skips only the copy: launch still
  // releases the semaphore, so a guest waiting on it goes on.
  if (q.length > dma_line_max) {
    if (gpu_log_first(logged.long_line, 6))
      log_printf(0, "dma: a line of %llu bytes is above 256 MiB; copy skipped\n",
                 static_cast<unsigned long long>(q.length));
    return;
  }
  // Block-linear to block-linear needs no line buffer, as its pieces pass through 16 bytes on the
  // stack.
  const bool block_block = !q.src.linear && !q.dst.linear;
  std::vector<u8> line;
  if (!block_block) {
    try {
      line.resize(q.length);
    } catch (const std::bad_alloc&) {
      log_printf(0, "dma: no memory for a line of %llu bytes; copy skipped\n",
                 static_cast<unsigned long long>(q.length));
      return;
    }
  }
  // Tested before the layout cases because a fill reads no source, so the source's layout must not
  // choose the routine.
  if (q.remap && (r[0x1C2] & 7) == 4 && q.dst.linear)
    fill(q, r, line);
  else if (q.src.linear && q.dst.linear)
    pitch_to_pitch(q, line);
  else if (q.src.linear)
    pitch_to_block(q, line);
  else if (q.dst.linear)
    block_to_pitch(q, line);
  else
    block_to_block(q);
}

// Mode 1 writes the 4-byte payload; mode 2 also writes an 8-byte timestamp 8 bytes further on.
// Other modes write nothing.
void release_semaphore(const DmaCopyRequest& q, const u32* r) {
  if (q.semaphore != 1 && q.semaphore != 2) return;
  const u64 va = static_cast<u64>(r[0x090]) << 32 | r[0x091];
  const u32 payload = r[0x092];
  gpu_semaphore_write(va, &payload, 4);
  if (q.semaphore == 2) {
    const u64 stamp = gpu_timestamp();
    gpu_semaphore_write(va + 8, &stamp, 8);
  }
}

void launch(GpuChannel* channel, u32 value) {
  const u32* r = channel->dma;
  DmaCopyRequest q = decode(r, value);
  // Moves a block-linear side that is not 3D to its layer. This has to come before the log, the
  // hooks and the copy, which all use the final address.
  for (DmaSide* s : {&q.src, &q.dst})
    if (!s->linear && s->depth <= 1 && s->layer != 0) s->address += s->layer * layer_size(*s, q.bpe);
  gpu_count(gpu_counters.dma_launches);
  if (gpu_log_first(logged.launches, 6)) log_launch(q, r);

  const GpuRendererHooks& hooks = gpu_renderer_hooks();
  const bool renderer = gpu_renderer_is_active();
  if (renderer) {
    if (hooks.trace_line) {
      char text[256];
      std::snprintf(text, sizeof text, "DMA %s %llx -> %s %llx len=%llu lines=%u remap=%d\n",
                    q.src.linear ? "lin" : "bl", static_cast<unsigned long long>(q.src.address),
                    q.dst.linear ? "lin" : "bl", static_cast<unsigned long long>(q.dst.address),
                    static_cast<unsigned long long>(q.length), q.lines, q.remap);
      hooks.trace_line(text);
    }
    // Called for both sides before the copy touches memory, while the reload hook runs after it,
    // for the destination only.
    if (hooks.rt_flush_to_memory) {
      hooks.rt_flush_to_memory(q.src.address);
      hooks.rt_flush_to_memory(q.dst.address);
    }
  }
  copy(q, r);
  if (renderer && hooks.rt_reload_from_memory) hooks.rt_reload_from_memory(q.dst.address);
  // Comes last, because a guest that sees the payload may take the copy as done.
  release_semaphore(q, r);
}

}  // namespace

// Registers keep their value between launches. Only 0x0C0 starts a copy, so the registers
// describing it must be written before.
void dma_method(GpuChannel* channel, u32 m, u32 v) {
  m &= 0x1FF;
  channel->dma[m] = v;
  if (m == 0x0C0) launch(channel, v);
}

u8* dma_fast_pointer(u64 va, u64 row_bytes, u32 height, u32 bh, u32 z, u32 bd, u64* size) {
  if (slow_switch < 0) slow_switch = std::getenv("ABL_DMA_SLOW") != nullptr;
  if (slow_switch) return nullptr;
  // The product of 32-bit sizes taken from registers can exceed 64 bits, so it is formed in 128
  // bits and a wrapped value cannot slip under the limit below.
  const unsigned __int128 block_rows = 8ull << bh;
  // Covers every slice up to the end of the block that holds z: z = 5 with bd = 2 gives 4 * 2 = 8
  // slices.
  const unsigned __int128 bytes = ((static_cast<unsigned __int128>(row_bytes) + 63) & ~static_cast<unsigned __int128>(63)) *
                                  ((height + block_rows - 1) / block_rows * block_rows) * (1ull << bd) *
                                  (z / (1ull << bd) + 1);
  // A zero width or height ends here as well, leaving *size untouched.
  if (bytes == 0 || bytes > dma_line_max) return nullptr;
  u8* p = gpu_pointer(va, static_cast<u64>(bytes));
  if (p) *size = static_cast<u64>(bytes);
  return p;
}

// The page hook is optional and takes offsets from guest_memory_base, one call per 64 KiB step: a
// size of 0x18000 gives two calls. gpu_mark_written runs whether or not a hook is set.
void dma_notify_written(u64 va, u64 size) {
  if (PageWrittenHook hook = write_tracking_page_written) {
    if (const u8* p = gpu_pointer(va, size)) {
      const u64 guest = static_cast<u64>(p - guest_memory_base);
      for (u64 o = 0; o < size; o += 0x10000) hook(guest + o);
    }
  }
  gpu_mark_written(va, size);
}

void dma_reset_for_test() {
  logged = {};
  // Makes the next pointer request read the environment variable again.
  slow_switch = -1;
}
