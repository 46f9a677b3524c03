#pragma once
// nvdrv as the game reaches it: requests built with the sample's guest-side
// builder and sent on a session of the service, ioctl arguments in a mapped
// guest area, nvmap buffers over a second one that GPU addresses map onto.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "gpu/gpfifo.h"
#include "gpu/gpu.h"
#include "gpu/gpu_memory.h"
#include "gpu/nvdrv/nvdrv.h"
#include "gpu/syncpoints.h"
#include "support/ipc_session.h"

// The ioctl command word: direction bits 30-31 (1 write, 2 read), size, group, number.
inline constexpr u32 nv_cmd(u32 direction, u32 group, u32 nr, u32 size) {
  return direction << 30 | (size & 0x3FFF) << 16 | (group & 0xFF) << 8 | (nr & 0xFF);
}

// Ioctl arguments laid out by byte offset.
struct NvArgs {
  std::vector<u8> bytes;
  explicit NvArgs(u64 size = 0) : bytes(size) {}
  NvArgs& u32_at(u64 offset, u32 v) { return put(offset, &v, 4); }
  NvArgs& u64_at(u64 offset, u64 v) { return put(offset, &v, 8); }
  NvArgs& put(u64 offset, const void* v, u64 n) {
    if (bytes.size() < offset + n) bytes.resize(offset + n);
    std::memcpy(bytes.data() + offset, v, n);
    return *this;
  }
};

struct NvReply {
  u32 nv;  // the nv result word, 0xFFFFFFFF when the reply has none
  std::vector<u8> out;
  guest_ipc::Reply reply;
  u32 u32_at(u64 offset) const {
    u32 v = 0;
    if (offset + 4 <= out.size()) std::memcpy(&v, out.data() + offset, 4);
    return v;
  }
  u64 u64_at(u64 offset) const {
    u64 v = 0;
    if (offset + 8 <= out.size()) std::memcpy(&v, out.data() + offset, 8);
    return v;
  }
};

class NvdrvTest : public IpcSessionTest {
 public:
  // Ioctl arguments in and out, and the extra buffer.
  static constexpr u64 args_area = 0x20000000;
  static constexpr u64 args_area_size = 0x200000;
  static constexpr u64 in_area = args_area;
  static constexpr u64 out_area = args_area + 0x80000;
  static constexpr u64 extra_area = args_area + 0x100000;
  static constexpr u64 path_area = args_area + 0x1F0000;
  // Memory the game gives its nvmap buffers.
  static constexpr u64 heap_area = 0x30000000;
  static constexpr u64 heap_area_size = 0x1000000;

 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    gpu_memory_reset_for_test();
    gpu_command_reset_for_test();
    gpu_set_renderer_hooks({});
    mem_set_gpu_release_hook(gpu_mmu_release_guest);
    nvdrv_reset_for_test();
    ASSERT_EQ(mem_map(args_area, args_area_size, mem_state_normal, mem_perm_rw), 0);
    ASSERT_EQ(mem_map(heap_area, heap_area_size, mem_state_normal, mem_perm_rw), 0);
    session = ipc_session_create(nvdrv_open_service());
  }
  void TearDown() override {
    gpu_set_renderer_hooks({});
    nvdrv_reset_for_test();
    gpu_command_reset_for_test();
    gpu_memory_reset_for_test();
    IpcSessionTest::TearDown();
  }

 public:
  static u8* guest(u64 address) { return mem_host_pointer(address); }

  // Command 0 with the path as input buffer 0: the fd answered.
  u32 open(const char* path) {
    std::memset(guest(path_area), 0, 0x100);
    std::memcpy(guest(path_area), path, std::strlen(path));
    guest_ipc::Request q = cmif(0);
    q.a[q.a_count++] = {path_area, std::strlen(path), 0};
    const guest_ipc::Reply r = send(session, q);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data_size, 8u);
    return guest_ipc::word_at(r.data, 0);
  }

  // An Ioctl (command 1, or 11/12 with the extra buffer) with `in` as input
  // buffer 0 and `out_size` bytes of output buffer 0; the output area keeps
  // what was there unless the reply writes it.
  NvReply ioctl(u32 fd, u32 cmd, const NvArgs& in, u64 out_size, u32 command = 1, u64 extra_size = 0,
                u64 in_address = in_area, u64 out_address = out_area) {
    if (!in.bytes.empty()) std::memcpy(guest(in_address), in.bytes.data(), in.bytes.size());
    const u32 words[2] = {fd, cmd};
    guest_ipc::Request q = cmif(command);
    q.args = words;
    q.args_size = 8;
    q.a[q.a_count++] = {in.bytes.empty() ? 0 : in_address, in.bytes.size(), 0};
    q.b[q.b_count++] = {out_size ? out_address : 0, out_size, 0};
    if (command == 11) q.a[q.a_count++] = {extra_area, extra_size, 0};
    if (command == 12) q.b[q.b_count++] = {extra_area, extra_size, 0};
    NvReply r;
    r.reply = send(session, q);
    EXPECT_EQ(r.reply.result, 0u);
    r.nv = r.reply.data_size >= 4 ? guest_ipc::word_at(r.reply.data, 0) : 0xFFFFFFFF;
    if (out_size <= 0x100000 && mem_range_is_mapped(out_address, out_size))
      r.out.assign(guest(out_address), guest(out_address) + out_size);
    return r;
  }
  // The same for arguments that are read and written back (in and out the same size).
  NvReply ioctl_io(u32 fd, u32 cmd, const NvArgs& in, u32 command = 1, u64 extra_size = 0) {
    return ioctl(fd, cmd, in, in.bytes.size(), command, extra_size);
  }

  // nvmap Create then Alloc over guest memory at `address`: the handle.
  u32 nvmap_buffer(u32 nvmap_fd, u32 size, u64 address) {
    const NvReply created = ioctl_io(nvmap_fd, nv_cmd(3, 1, 1, 8), NvArgs(8).u32_at(0, size));
    EXPECT_EQ(created.nv, 0u);
    const u32 handle = created.u32_at(4);
    const NvReply allocated = ioctl_io(
        nvmap_fd, nv_cmd(3, 1, 4, 32),
        NvArgs(32).u32_at(0, handle).u32_at(4, 1).u32_at(8, 0).u32_at(12, 0x1000).u64_at(24, address));
    EXPECT_EQ(allocated.nv, 0u);
    return handle;
  }

  u32 session = 0;
};
