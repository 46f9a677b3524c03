#pragma once
// The host1x video channels behind "/dev/nvhost-nvdec" and "/dev/nvhost-vic".
// There is no decoder: command buffers are parsed, a job asked for by its
// register is answered with a finished status where the codec allows, and the
// syncpoint increments are always performed, so the game's waits end.
// Everything here runs under the video lock, which video_channel_ioctl takes.
#include "host/types.h"

inline constexpr u32 video_register_count = 1024;
inline constexpr u32 video_class_host1x = 1;
inline constexpr u32 video_class_vic = 0x5D;
inline constexpr u32 video_class_nvdec = 0xF0;
inline constexpr u32 video_iova_first = 0x10000000;

struct VideoChannel {
  u32 is_vic;
  u32 syncpoint;  // allocated at the channel's first ioctl
  u32 regs[video_register_count];
  u32 offset_latch;
};

// 0 nvdec, 1 vic.
VideoChannel* video_channel(u32 is_vic);
// The device address of the nvmap buffer (by handle or id), 0 when unknown
// or when no device address is left.
u32 video_map_buffer(u32 handle);
// The guest address behind [iova, iova + size) when one mapping holds all of
// it, else 0.
u64 video_iova_to_guest(u64 iova, u64 size);
void video_host1x_parse(VideoChannel* channel, const u32* words, u64 count);
void video_method(VideoChannel* channel, u32 engine_class, u32 method, u32 value);
void video_write_register(VideoChannel* channel, u32 offset, u32 value);
void video_nvdec_execute(VideoChannel* channel);
void video_vic_execute(VideoChannel* channel);
void video_report_unsupported_codec(const u32* regs, u32 codec);
void video_h264_missing();
