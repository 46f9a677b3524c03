#pragma once
// A session of nvdrv as a game's graphics library opens one: the service,
// its four devices, ioctls with their arguments at one guest address, and a
// channel of the 3D class.
#include <cstring>

#include "guest_calls.h"
#include "guest_nvdrv.h"

namespace sample {

struct NvdrvDevices {
  u32 session = 0;
  u64 args = 0;  // where each ioctl's arguments go in and come back
  u32 nvmap = 0, as = 0, ctrl = 0, channel = 0;
};

// One Ioctl with `size` bytes of arguments: the nv result, or 0xFFFFFFFF when
// the reply itself is wrong.
inline u32 nvdrv_ioctl(GuestContext* ctx, const NvdrvDevices& d, u32 fd, u32 cmd, u32 size) {
  const u32 words[2] = {fd, cmd};
  guest_ipc::Request q = cmif(1, words, 8);
  q.a[q.a_count++] = {d.args, size, 0};
  q.b[q.b_count++] = {d.args, size, 0};
  const Sent s = send(ctx, d.session, q);
  return answered(s, 10 + 1) ? s.data0 : 0xFFFFFFFF;
}

// Open of a device file: its fd, or 0.
inline u32 nvdrv_open_device(GuestContext* ctx, const NvdrvDevices& d, const char* path) {
  const u32 length = static_cast<u32>(std::strlen(path));
  std::memcpy(guest(ctx, d.args), path, length);
  guest_ipc::Request q = cmif(0);
  q.a[q.a_count++] = {d.args, length, 0};
  const Sent s = send(ctx, d.session, q);
  return answered(s, 10 + 2) && guest_ipc::word_at(s.reply.data, 4) == 0 ? s.data0 : 0;
}

// GetServiceHandle(nvdrv), Initialize, then nvmap, the address space, ctrl
// and a GPU channel's device: true when every step answered.
inline bool nvdrv_open_devices(GuestContext* ctx, u32 sm, u64 args, NvdrvDevices* d) {
  const Sent service = get_service(ctx, sm, "nvdrv");
  d->session = service.reply.move_handles[0];
  d->args = args;
  const u32 zero = 0;
  const Sent initialized = send(ctx, d->session, cmif(3, &zero, 4));
  d->nvmap = nvdrv_open_device(ctx, *d, "/dev/nvmap");
  d->as = nvdrv_open_device(ctx, *d, "/dev/nvhost-as-gpu");
  d->ctrl = nvdrv_open_device(ctx, *d, "/dev/nvhost-ctrl");
  d->channel = nvdrv_open_device(ctx, *d, "/dev/nvhost-gpu");
  return answered_handle(service) && answered(initialized, 10 + 1) && d->nvmap && d->as && d->ctrl && d->channel;
}

// The channel's 3D object and its GPFIFO: true when both answered.
inline bool nvdrv_channel(GuestContext* ctx, const NvdrvDevices& d) {
  u8* a = guest(ctx, d.args);
  std::memset(a, 0, 32);
  const u32 class_3d = 0xB197;
  std::memcpy(a, &class_3d, 4);
  const bool object = nvdrv_ioctl(ctx, d, d.channel, nv_cmd(3, 0x48, 9, 16), 16) == 0;
  std::memset(a, 0, 32);
  return object && nvdrv_ioctl(ctx, d, d.channel, nv_cmd(3, 0x48, 26, 32), 32) == 0;
}

}  // namespace sample
