// The control device (syncpoints and events) and the GPU-control device
// (fixed facts about the GPU).
#include <algorithm>
#include <cstddef>

#include "core/guest_clock.h"
#include "core/memory.h"
#include "gpu/nvdrv/nvdrv.h"
#include "gpu/nvdrv/nvdrv_internal.h"
#include "gpu/syncpoints.h"
#include "host/log.h"

namespace {

// Answers the ioctls of two devices. nvdrv_ctrl_ioctl hands syncpoint and event requests to the
// syncpoint code, while nvdrv_ctrl_gpu_ioctl mostly copies out constants. Both switch on the low
// byte of the command and write answers into the buffer that holds the arguments, so an argument
// must be read before its field is overwritten. Some answers also go to the extra buffer through
// to_extra, which does nothing when there is none. The only state that changes here is this
// counter, which limits a log line.
std::atomic<u32> signal_lines{0};

// Little-endian on the wire, as the host is.
struct GpuCharacteristics {
  u32 architecture = 0x120;
  u32 implementation = 0xB;
  u32 revision = 0xA1;
  u32 gpc_count = 1;
  u64 l2_cache_size = 0x40000;
  u64 on_board_memory_size = 0;
  u32 tpcs_per_gpc = 2;
  u32 bus_type = 0x20;
  u32 big_page_size = 0x20000;
  u32 compression_page_size = 0x20000;
  u32 page_directory_coverage_bits = 27;
  // 0x10000 | 0x20000: the two big page sizes that the address-space device accepts.
  u32 available_big_page_sizes = 0x30000;
  u32 gpc_mask = 1;
  u32 sm_arch_version = 0x503;
  u32 sm_arch_spa_version = 0x503;
  u32 warp_count = 128;
  // Must agree with gpu_va_space_size, which is 1 << 40.
  u32 gpu_va_bits = 40;
  // Fills the four bytes before the 8-byte `flags`, so that no hidden padding is needed to reach
  // offset 80.
  u32 reserved = 0;
  u64 flags = 0x55;
  u32 class_2d = 0x902D;
  u32 class_3d = 0xB197;
  u32 class_compute = 0xB1C0;
  u32 class_gpfifo = 0xB06F;
  u32 class_inline_to_memory = 0xA140;
  u32 class_dma_copy = 0xB0B5;
  u32 max_fbp_count = 1;
  u32 fbp_enable_mask = 0;
  u32 max_ltc_per_fbp = 2;
  u32 max_lts_per_ltc = 1;
  u32 max_tex_per_tpc = 0;
  u32 max_gpc_count = 1;
  u32 rop_l2_enable_mask0 = 0x21D70;
  u32 rop_l2_enable_mask1 = 0;
  char chip_name[8] = "gm20b";
  u64 compression_bit_store_base = 0;
};
static_assert(sizeof(GpuCharacteristics) == gpu_characteristics_size);
// The record goes out byte for byte, so a field added, dropped or widened shifts what the game
// reads after it. The two offsets catch changes that cancel out in the total size.
static_assert(offsetof(GpuCharacteristics, flags) == 80 && offsetof(GpuCharacteristics, chip_name) == 144);

const GpuCharacteristics characteristics;

// Any negative timeout becomes -1. Widened before the multiply, since 5000 ms are 5,000,000,000 ns
// and do not fit in 32 bits.
i64 timeout_ns(i32 ms) { return ms < 0 ? -1 : static_cast<i64>(ms) * 1000000; }

u32 syncpoint_wait(u8* b, u64 size) {
  const u32 id = nv_get32(b, 0);
  const i32 reached = nvdrv_syncpoint_wait(id, nv_get32(b, 4), timeout_ns(static_cast<i32>(nv_get32(b, 8))));
  // The field at +12 is filled only when the ioctl is at least 16 bytes long. The value is read
  // after the wait, so it may already be past the threshold.
  if (size > 15) nv_put32(b, 12, nvdrv_syncpoint_read(id));
  return reached ? nv_result_ok : nv_result_timed_out;
}

u32 event_wait(u8* b, i32 may_block) {
  const NvEventWaitAnswer a = nvdrv_event_wait(nv_get32(b, 0), nv_get32(b, 4), static_cast<i32>(nv_get32(b, 8)),
                                               nv_get32(b, 12), may_block);
  // The word at +12 is an argument first and the answer afterwards; it is written whatever the
  // result is.
  nv_put32(b, 12, a.word);
  return a.nv_result;
}

// At most `limit` bytes of `bytes` into the extra buffer, when there is one.
void to_extra(NvExtraBuffer extra, const void* bytes, u64 limit) {
  // extra.size is the game's number, so `limit` must be the size of the source: a 0x1000-byte
  // buffer gets just the 160 bytes of the characteristics record.
  if (extra.address) ipc_copy_to_guest(extra.address, bytes, std::min(extra.size, limit));
}

}  // namespace

const u8* nvdrv_gpu_characteristics() { return reinterpret_cast<const u8*>(&characteristics); }

u32 nvdrv_ctrl_ioctl(u32 cmd, u8* b, u64 size) {
  switch (cmd & 0xFF) {
    case 20:  // SyncptRead
      nv_put32(b, 4, nvdrv_syncpoint_read(nv_get32(b, 0)));
      return nv_result_ok;
    case 21:  // SyncptIncr
      nvdrv_syncpoint_increment(nv_get32(b, 0));
      return nv_result_ok;
    case 22:  // SyncptWait
    case 25:  // SyncptWaitEx
      return syncpoint_wait(b, size);
    case 26:  // SyncptReadMax
      nv_put32(b, 4, nvdrv_syncpoint_read_max(nv_get32(b, 0)));
      return nv_result_ok;
    case 27:  // GetConfig
      // Clears +65 to +129 whatever size the game gave, which relies on the buffer having at least
      // nvdrv_ioctl_stack_bytes.
      std::memset(b + 65, 0, 65);
      return nv_result_ok;
    case 28: {  // EventSignal
      const u32 event = nv_get32(b, 0);
      nvdrv_event_signal(event);
      if (nv_log_first(signal_lines, 2)) log_printf(1, "nvdrv: event %u signaled by the game\n", event);
      return nv_result_ok;
    }
    case 29:  // EventWait
      return event_wait(b, 1);
    case 30:  // EventWaitAsync
      return event_wait(b, 0);
    case 31:  // EventRegister
      // Called for its side effect: the slot gets an event if it has none, and registering it
      // again keeps the first.
      nvdrv_slot_event(nv_get32(b, 0), "nvhost event");
      return nv_result_ok;
    case 32:
    case 33:
      return nv_result_ok;
    default:
      log_printf(0, "ctrl ioctl %x\n", cmd);
      return nv_result_ok;
  }
}

u32 nvdrv_ctrl_gpu_ioctl(u32 cmd, u8* b, u64, NvExtraBuffer extra) {
  constexpr u32 zcull_info[10] = {0x20, 0x20, 0x400, 0x800, 0x20, 0x20, 0xC0, 0x20, 0x40, 0x10};
  constexpr u32 one_tpc_mask = 3;
  constexpr u32 gpu_flag_word = 0x1000000;
  switch (cmd & 0xFF) {
    case 1:  // ZcullGetCtxSize
      nv_put32(b, 0, 0x28000);
      return nv_result_ok;
    case 2:  // ZcullGetInfo
      std::memcpy(b, zcull_info, sizeof zcull_info);
      return nv_result_ok;
    case 3:
    case 4:
      return nv_result_ok;
    case 5:  // GetCharacteristics
      nv_put64(b, 0, gpu_characteristics_size);
      nv_put64(b, 8, 0xDEADBEEF);
      std::memcpy(b + 16, &characteristics, sizeof characteristics);
      to_extra(extra, &characteristics, sizeof characteristics);
      return nv_result_ok;
    case 6:  // GetTpcMasks
      nv_put32(b, 16, one_tpc_mask);
      // The mask is written whole or not at all, unlike the characteristics, which may be cut
      // short.
      if (extra.size >= 4) to_extra(extra, &one_tpc_mask, 4);
      return nv_result_ok;
    case 19:
      nv_put64(b, 0, 2);
      to_extra(extra, &gpu_flag_word, 4);
      return nv_result_ok;
    case 20:
      // The top two bits of the command choose the form. Unless both are set, the answer is a
      // 64-bit value inline; with both set, the flag word goes to the extra buffer or, without
      // one, to the guest address held at +0.
      if (cmd >> 30 != 3) {
        nv_put64(b, 0, 0x100000007);
      } else if (extra.address) {
        to_extra(extra, &gpu_flag_word, 4);
      } else {
        // Only onto a mapped guest page: the address is the game's.
        const u64 address = nv_get64(b, 0);
        // The upper bound leaves room for all four bytes. An address outside the range is skipped
        // and the ioctl still answers ok.
        if (address >= 0x10000 && address < guest_space_size - 4) ipc_copy_to_guest(address, &gpu_flag_word, 4);
      }
      return nv_result_ok;
    case 21:
      nv_put64(b, 0, 0x100000007);
      return nv_result_ok;
    case 28:  // GetGpuTime
      nv_put64(b, 0, clock_now_ns());
      return nv_result_ok;
    default:
      log_printf(0, "ctrl-gpu ioctl %x\n", cmd);
      return nv_result_ok;
  }
}

void nvdrv_ctrl_reset_for_test() { signal_lines.store(0, std::memory_order_relaxed); }
