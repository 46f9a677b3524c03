// host1x video channels: buffer maps into the devices' address space, the
// host1x command parser, the register latch and the jobs it starts.
#include "gpu/nvdrv/video.h"

#include <algorithm>
#include <new>
#include <vector>

#include "gpu/nvdrv/nvdrv.h"
#include "gpu/nvdrv/nvdrv_internal.h"
#include "gpu/syncpoints.h"
#include "host/log.h"

namespace {

struct VideoIovaMapping {
  u32 iova;
  u32 size;
  u64 guest_address;
  u32 handle;
};

constexpr u32 mapping_capacity = 1024;
// At least this much address space stays unused after each mapping, so an access that runs past
// one buffer does not land in the next.
constexpr u32 iova_gap = 0x10000;
constexpr u32 max_command_words = 0x100000;
constexpr u32 max_increments = 64;
constexpr u32 register_job = 0xC0;
constexpr u32 register_codec = 0x80;
constexpr u32 register_picture_info = 0x101;
constexpr u32 register_status = 0x109;
constexpr u32 codec_vp8 = 5, codec_h265 = 7, codec_vp9 = 9;

// Held for the whole of each ioctl; it guards the channels, the mapping table and next_iova, which
// the functions below use without locking.
HostLock video_lock = {PTHREAD_MUTEX_INITIALIZER};
VideoChannel channels[2] = {{0, 0, {}, 0}, {1, 0, {}, 0}};
VideoIovaMapping mappings[mapping_capacity];
u32 mapping_count = 0;
u64 next_iova = video_iova_first;

std::atomic<u32> group_lines{0}, nr_lines{0}, submit_lines{0}, opcode_lines{0}, h264_lines{0}, codec_lines{0};

const char* channel_name(const VideoChannel* c) { return c->is_vic ? "vic" : "nvdec"; }

// The record a command-buffer word names: its handle, or the handle with that id.
u32 resolve_handle(u32 handle_or_id) {
  // A handle that has an address wins over an id with the same number. A number that matches
  // neither comes back unchanged, and its address of 0 makes run_command_buffer drop it.
  if (nvmap_handle_address(handle_or_id)) return handle_or_id;
  const u32 by_id = nvmap_handle_from_id(handle_or_id);
  return by_id ? by_id : handle_or_id;
}

// The words of one command buffer, cut at the end of its nvmap buffer.
void run_command_buffer(VideoChannel* channel, u32 handle_or_id, u32 offset, u32 words) {
  const u32 handle = resolve_handle(handle_or_id);
  const u64 guest = nvmap_handle_address(handle);
  const u64 buffer_size = nvmap_handle_size(handle);
  if (!guest || words == 0 || words > max_command_words || offset >= buffer_size) return;
  // Limits the words to those that fit: with a 0x1000-byte buffer and offset 0xFF0, 16 bytes are
  // left, so at most 4 words run even if 100 were asked for.
  const u64 count = std::min<u64>(words, (buffer_size - offset) / 4);
  std::vector<u32> copy;
  try {
    copy.resize(count);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (!ipc_copy_from_guest(copy.data(), guest + offset, count * 4)) return;
  video_host1x_parse(channel, copy.data(), count);
}

u32 submit(VideoChannel* channel, u8* b, u64 size) {
  const u32 buffers = nv_get32(b, 0), relocations = nv_get32(b, 4);
  const u32 increments = nv_get32(b, 8), fences = nv_get32(b, 12);
  // A 16-byte header is followed by 12 bytes for each command buffer, 20 for each relocation, 20
  // for each increment and 4 for each fence. One buffer, one increment and one fence put the
  // increments at 28 and the fences at 48, so 52 bytes are needed. The 64-bit products keep large
  // counts from wrapping.
  const u64 increments_at = 16 + 12ull * buffers + 20ull * relocations;
  const u64 fences_at = increments_at + 20ull * increments;
  // The fence slots are records too: the buffer must hold every one asked for.
  if (size < fences_at + 4ull * fences) return nv_result_refused;
  // Command buffers run before the increments, so any job status is in guest memory before these
  // increments can end the game's wait.
  for (u32 i = 0; i < buffers; i++) {
    const u64 at = 16 + 12ull * i;
    run_command_buffer(channel, nv_get32(b, at), nv_get32(b, at + 4), nv_get32(b, at + 8));
  }
  for (u32 i = 0; i < increments; i++) {
    const u64 at = increments_at + 20ull * i;
    const u32 given = nv_get32(b, at);
    const u32 id = (given ? given : channel->syncpoint) & 0xFF;
    const u32 count = std::min(nv_get32(b, at + 4), max_increments);
    for (u32 n = 0; n < count; n++) nvdrv_syncpoint_increment(id);
    // Fence i is the value of record i's syncpoint just after its increments, so it has already
    // been reached when the game waits on it.
    if (i < fences) nv_put32(b, fences_at + 4ull * i, nvdrv_syncpoint_read(id));
  }
  if (nv_log_first(submit_lines, 3))
    log_printf(1, "video: %s submit: %u command buffers, %u relocs, %u syncpoint increments, %u fences (%u bytes)\n",
               channel_name(channel), buffers, relocations, increments, fences, static_cast<u32>(size));
  return nv_result_ok;
}

void map_buffers(u8* b, u64 size) {
  const u32 count = nv_get32(b, 0);
  // Entries are 8 bytes, the handle at 12 + 8i and the device address written back at 16 + 8i. The
  // loop ends at the last entry that fits: a size of 36 holds three, even if the count is larger.
  for (u64 i = 0; i < count && i * 8 + 20 <= size; i++) nv_put32(b, 16 + 8 * i, video_map_buffer(nv_get32(b, 12 + 8 * i)));
}

void not_handled(const VideoChannel* channel, std::atomic<u32>& lines, u32 cmd) {
  if (nv_log_first(lines, 8)) log_printf(1, "video: %s ioctl %08x not handled\n", channel_name(channel), cmd);
}

bool read_guest_u32(u64 address, u32* value) { return address && ipc_copy_from_guest(value, address, 4); }

}  // namespace

VideoChannel* video_channel(u32 is_vic) { return &channels[is_vic ? 1 : 0]; }

u32 video_map_buffer(u32 handle) {
  u64 guest = nvmap_handle_address(handle);
  if (!guest) guest = nvmap_address_by_id(handle);
  if (!guest) return 0;
  // The same handle at the same guest address gets its earlier device address again, so repeated
  // maps use up no space. A handle that has moved gets a new mapping and the old one stays.
  for (u32 i = 0; i < mapping_count; i++)
    if (mappings[i].handle == handle && mappings[i].guest_address == guest) return mappings[i].iova;
  u32 size = nvmap_handle_size(handle);
  if (size == 0) size = 0x100000;
  const u64 iova = next_iova;
  // Device addresses are 32 bits: none is handed out past them.
  if (mapping_count == mapping_capacity || iova + size > 0x100000000ull) return 0;
  // Rounds the size up to 64 KiB and adds the gap. A first buffer of 0x12000 bytes at 0x10000000
  // takes 0x20000 plus 0x10000, so the next starts at 0x10030000.
  next_iova = iova + ((static_cast<u64>(size) + iova_gap - 1) & ~static_cast<u64>(iova_gap - 1)) + iova_gap;
  mappings[mapping_count++] = {static_cast<u32>(iova), size, guest, handle};
  return static_cast<u32>(iova);
}

u64 video_iova_to_guest(u64 iova, u64 size) {
  for (u32 i = 0; i < mapping_count; i++) {
    const VideoIovaMapping& m = mappings[i];
    if (m.iova <= iova && static_cast<u64>(m.iova) + m.size >= iova + size) return m.guest_address + (iova - m.iova);
  }
  return 0;
}

void video_host1x_parse(VideoChannel* channel, const u32* w, u64 n) {
  // The class is local, so each command buffer starts with the channel's own class; a class set in
  // one does not carry into the next.
  u32 engine_class = channel->is_vic ? video_class_vic : video_class_nvdec;
  u64 i = 0;
  while (i < n) {
    const u32 word = w[i++];
    const u32 opcode = word >> 28;
    // For example 0x10100002 is opcode 1, offset 16, count 2: the next word goes to method 16,
    // which latches a register number, and the one after to method 17, which writes that register.
    const u32 offset = (word >> 16) & 0xFFF;
    const u32 low = word & 0xFFFF;
    switch (opcode) {
      case 0: {  // set class, then a data word for each mask bit
        const u32 next_class = (low >> 6) & 0x3FF;
        for (u32 bit = 0; bit < 6; bit++) {
          if (!(low & (1u << bit))) continue;
          if (i >= n) return;
          video_method(channel, next_class, offset + bit, w[i++]);
        }
        engine_class = next_class;
        break;
      }
      case 1:  // incrementing
        for (u32 k = 0; k < low && i < n; k++) video_method(channel, engine_class, offset + k, w[i++]);
        break;
      case 2:  // non-incrementing
        for (u32 k = 0; k < low && i < n; k++) video_method(channel, engine_class, offset, w[i++]);
        break;
      case 3:  // mask
        for (u32 bit = 0; bit < 16; bit++) {
          if (!(low & (1u << bit))) continue;
          if (i >= n) return;
          video_method(channel, engine_class, offset + bit, w[i++]);
        }
        break;
      case 4:  // immediate
        video_method(channel, engine_class, offset, low);
        break;
      default:
        if (nv_log_first(opcode_lines, 6))
          log_printf(1, "video: host1x opcode %u not handled (word %08x)\n", opcode, word);
        // How many data words follow an unknown opcode is not known, so reading on could take data
        // for commands; the rest of the buffer is dropped.
        return;
    }
  }
}

void video_method(VideoChannel* channel, u32 engine_class, u32 method, u32 value) {
  if (engine_class == video_class_host1x) return;
  if (method == 16) channel->offset_latch = value;
  if (method == 17) video_write_register(channel, channel->offset_latch, value);
}

void video_write_register(VideoChannel* channel, u32 offset, u32 value) {
  if (offset >= video_register_count) return;
  channel->regs[offset] = value;
  // Any value written to this register starts the job, which reads the registers as they stand, so
  // the codec and addresses must be written before it.
  if (offset != register_job) return;
  if (channel->is_vic)
    video_vic_execute(channel);
  else
    video_nvdec_execute(channel);
}

void video_nvdec_execute(VideoChannel* channel) {
  const u32 codec = channel->regs[register_codec];
  if (codec == 0 || codec == 3)
    video_h264_missing();
  else
    video_report_unsupported_codec(channel->regs, codec);
}

// No decoded picture exists to convert: the output surface keeps its contents.
void video_vic_execute(VideoChannel*) {}

void video_h264_missing() {
  if (nv_log_first(h264_lines, 1)) log_printf(1, "video: this build has no H.264 decoder (the game's videos stay black)\n");
}

void video_report_unsupported_codec(const u32* regs, u32 codec) {
  // The register holds the address divided by 256: 0x100000 names 0x10000000, the first device
  // address handed out.
  const u64 info = video_iova_to_guest(static_cast<u64>(regs[register_picture_info]) * 256, 128);
  const u64 status = regs[register_status] ? video_iova_to_guest(static_cast<u64>(regs[register_status]) << 8, 16) : 0;
  u32 w = 0, h = 0, size_word;
  if (codec == codec_vp9 && read_guest_u32(info ? info + 96 : 0, &size_word)) {
    w = size_word & 0xFFFF;
    h = size_word >> 16;
  }
  if (status) {
    // Sizes round up to 16-pixel blocks: 1280x720 gives 80 * 45 = 3600. With the size unknown, 1
    // is reported.
    const u64 macroblocks = w && h ? static_cast<u64>((w + 15) / 16) * ((h + 15) / 16) : 1;
    const u64 record[2] = {macroblocks, 100000};
    ipc_copy_to_guest(status, record, sizeof record);
  }
  if (nv_log_first(codec_lines, 1)) {
    const char* name = codec == codec_vp9 ? "VP9" : codec == codec_vp8 ? "VP8" : codec == codec_h265 ? "H.265" : "non-H.264";
    log_printf(1, "video: the game plays an unsupported %s movie (%ux%u), it stays black\n", name, w, h);
  }
}

u32 video_channel_ioctl(u32 is_vic, u32 cmd, u8* b, u64 size) {
  VideoChannel* channel = video_channel(is_vic);
  host_lock(&video_lock);
  // 0 can mean not yet allocated because nvdrv_syncpoint_alloc hands out ids from 20 up.
  if (!channel->syncpoint) channel->syncpoint = nvdrv_syncpoint_alloc();
  const u32 group = (cmd >> 8) & 0xFF;
  u32 result = nv_result_ok;
  // This group and the unhandled ones all answer ok; only submit can be refused.
  if (group == 0x48) {
  } else if (group != 0) {
    not_handled(channel, group_lines, cmd);
  } else {
    switch (cmd & 0xFF) {
      case 1:
        result = submit(channel, b, size);
        break;
      case 2:  // syncpoint query
        nv_put32(b, 4, channel->syncpoint);
        break;
      case 3:  // wait base
        nv_put32(b, 4, 0);
        break;
      case 7:
      case 10:
        break;
      case 9:
        map_buffers(b, size);
        break;
      default:
        not_handled(channel, nr_lines, cmd);
        break;
    }
  }
  host_unlock(&video_lock);
  return result;
}

void video_reset_for_test() {
  host_lock(&video_lock);
  for (u32 i = 0; i < 2; i++) channels[i] = {i, 0, {}, 0};
  mapping_count = 0;
  next_iova = video_iova_first;
  for (std::atomic<u32>* c : {&group_lines, &nr_lines, &submit_lines, &opcode_lines, &h264_lines, &codec_lines})
    c->store(0, std::memory_order_relaxed);
  host_unlock(&video_lock);
}
