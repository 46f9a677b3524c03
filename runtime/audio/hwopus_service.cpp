// "hwopus" and IHardwareOpusDecoder: one packet per request, from the game's
// record straight into its PCM buffer.
#include <atomic>
#include <cstring>
#include <vector>

#include "audio/audio_services.h"
#include "audio/hwopus.h"
#include "audio/music.h"
#include "host/log.h"

namespace {

// The same figure answers all six size commands, whatever rate or channel count they ask about.
constexpr u32 work_buffer_size = 0x10000;
constexpr u64 parameter_max = 24 + 255;  // the later mapping place and the most channels

// Shared by all decoders: only the first four failures in the process are logged.
std::atomic<i32> decode_failures_logged{0};

HwopusDecoder* decoder_of(IpcService* service) { return static_cast<HwopusDecoder*>(service->state); }

// The service is handed out even when initialisation leaves its decoder null; decode_command then
// answers with silence. Zero for rate and channels leaves the choice to the parameter or the
// defaults.
IpcService* create_decoder(u32 rate, u32 channels, const u8* parameter, u64 parameter_size, bool mapping_at_24) {
  IpcService* service = ipc_service_create("IHardwareOpusDecoder", hwopus_decoder_handler, sizeof(HwopusDecoder));
  service->destroy = [](IpcService* s) { hwopus_decoder_destroy(decoder_of(s)); };
  hwopus_decoder_init(decoder_of(service), rate, channels, parameter, parameter_size, mapping_at_24);
  return service;
}

__attribute__((noinline)) u32 hwopus_command(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:
    case 4: ipc_push_out_object(r, create_decoder(hle_read_u32(r, 0), hle_read_u32(r, 4), nullptr, 0, false)); return 0;
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 9: hle_push_u32(r, work_buffer_size); return 0;
    case 2:
    case 6: {
      u64 address = 0, size = 0;
      ipc_get_in_buffer(r, 0, &address, &size);
      u8 parameter[parameter_max] = {};
      // Anything past 279 bytes is cut off. A mapping at 24 for 255 channels ends exactly there,
      // so a whole parameter fits.
      const u64 n = size < parameter_max ? size : parameter_max;
      // A parameter that is not there counts as absent.
      const bool present = address != 0 && size >= 16 && ipc_copy_from_guest(parameter, address, n);
      ipc_push_out_object(r, create_decoder(0, 0, present ? parameter : nullptr, n, r->command == 6));
      return 0;
    }
    default: return ipc_answer_empty(service, r);
  }
}

// The top byte is widened before its shift, because 0x80 << 24 would overflow a signed int.
u32 be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The callback of ipc_with_guest_buffer captures nothing, so the arguments travel through its void
// pointer and the result comes back the same way.
struct Decode {
  HwopusDecoder* decoder;
  const u8* packet;
  u32 length;
  u32 capacity;
  bool reset;
  i32 result;
};

// The record is an 8-byte header and then the packet. The header's first four bytes are the
// big-endian packet length; the other four are not read.
__attribute__((noinline)) u32 decode_command(IpcService* service, IpcRequest* r) {
  HwopusDecoder* d = decoder_of(service);
  // Commands from 4 up return a further u64, which is 0 here, and those from 6 up take a reset
  // flag from bit 0 of their first word.
  const bool extra = r->command >= 4;
  const bool reset = r->command >= 6 && (hle_read_u32(r, 0) & 1);
  u64 in_address = 0, in_size = 0, out_address = 0, out_size = 0;
  ipc_get_in_buffer(r, 0, &in_address, &in_size);
  ipc_get_out_buffer(r, 0, &out_address, &out_size);
  auto answer = [&](u32 consumed, u32 samples) {
    hle_push_u32(r, consumed);
    hle_push_u32(r, samples);
    if (extra) hle_push_u64(r, 0);
    return 0u;
  };
  if (in_address == 0 || in_size < 8) return answer(0, 0);

  u8 header[8];
  if (!ipc_copy_from_guest(header, in_address, sizeof header)) return hwopus_result_bad_packet;
  const u32 length = be32(header);
  // The sum is made in 64 bits so that a length near 0xFFFFFFFF cannot wrap past the check. It
  // comes before the allocation, which is thus bounded by the game's buffer: 108 bytes allow a
  // packet of at most 100.
  if (static_cast<u64>(length) + 8 > in_size) return hwopus_result_bad_packet;
  std::vector<u8> packet(length);
  if (!ipc_copy_from_guest(packet.data(), in_address + 8, length)) return hwopus_result_bad_packet;

  const u64 frame_bytes = static_cast<u64>(d->channels) * 2;
  u32 samples = 0;
  if (d->decoder) {
    // Stereo frames take 4 bytes, so a 3840-byte buffer has room for 960. Zero channels must not
    // reach the division.
    const u64 capacity = frame_bytes ? out_size / frame_bytes : 0;
    Decode job{d, packet.data(), length, static_cast<u32>(capacity < hwopus_max_frames ? capacity : hwopus_max_frames),
               reset, 0};
    const u64 bytes = job.capacity * frame_bytes;
    bool mapped = true;
    // With no room for a frame there is nothing to map; the decoder's own result still decides the
    // answer.
    if (bytes == 0) {
      i16 none[1];
      job.result = hwopus_decode(d, job.packet, length, none, 0, reset);
    } else {
      mapped = ipc_with_guest_buffer(
          out_address, bytes,
          [](u8* host, u64, void* arg) {
            Decode* j = static_cast<Decode*>(arg);
            j->result = hwopus_decode(j->decoder, j->packet, j->length, reinterpret_cast<i16*>(host), j->capacity,
                                      j->reset);
          },
          &job);
    }
    if (!mapped) return hwopus_result_bad_packet;
    if (job.result < 0) {
      if (decode_failures_logged.fetch_add(1) < 4)
        log_printf(1, "audio: opus packet of %u bytes failed to decode (%d)\n", length, job.result);
      return hwopus_result_bad_packet;
    }
    // Only real samples end the title's music; a failed or empty decode leaves it playing.
    if (job.result > 0) audio_music_disable();
    samples = static_cast<u32>(job.result);
  } else {
    // The packet's length still drives the game's timing. A 20 ms packet at 48000 Hz counts 960
    // samples, which in stereo clears 3840 bytes, or the whole output buffer if that is smaller.
    samples = hwopus_packet_samples(packet.data(), length, static_cast<u32>(d->sample_rate));
    const u64 bytes = static_cast<u64>(samples) * frame_bytes;
    if (out_address != 0 &&
        !ipc_with_guest_buffer(
            out_address, bytes < out_size ? bytes : out_size, [](u8* host, u64 n, void*) { std::memset(host, 0, n); },
            nullptr))
      return hwopus_result_bad_packet;
  }
  // The header counts as consumed, so a 100-byte packet moves the game on by 108 bytes.
  return answer(length + 8, samples);
}

}  // namespace

IpcService* hwopus_open_service() { return ipc_service_create("hwopus", hwopus_handler, 0); }

u32 hwopus_handler(IpcService* service, IpcRequest* r) {
  return audio_fp_scope([&] { return hwopus_command(service, r); });
}

u32 hwopus_decoder_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: return audio_fp_scope([&] { return decode_command(service, r); });
    default: return 0;
  }
}
