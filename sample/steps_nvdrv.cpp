// The GPU as a game reaches it through "nvdrv": the device files, nvmap
// buffers in the heap for a command buffer, a semaphore page and a 1280x720
// frame buffer, the GPU address space, a channel, one GPFIFO submission that
// uses every engine and whose fence is waited for, the frame checked byte by
// byte against the game's own block-linear arithmetic, clears that show
// which path cleared and what the renderer's clears do, a syncpoint event,
// and the two video devices' jobs.
#include <cstring>
#include <utility>

#include "guest_ipc.h"
#include "guest_nvdrv.h"
#include "sample_shaders.h"
#include "steps.h"
#include "steps_frame.h"
#include "steps_gpu.h"

namespace sample {
namespace {

constexpr u32 svc_send_sync_request = 0x21;

constexpr u64 heap_address = 0x100000000;
constexpr u64 heap_size = 0x800000;
// The game's buffers in its heap.
constexpr u64 command_address = heap_address;  // words, the pattern, the blit target, the QMD
constexpr u32 command_size = 0x100000;
constexpr u64 semaphore_address = heap_address + 0x100000;
constexpr u32 semaphore_size = 0x1000;
constexpr u64 frame_address = heap_address + 0x200000;  // 128 KiB aligned
constexpr u32 frame_size = 0x3C0000;                    // 1280x720 RGBA8, block height 16 GOBs
constexpr u64 video_address = heap_address + 0x600000;  // video command buffers, picture information, status
constexpr u32 video_size = 0x10000;
constexpr u64 args_address = heap_address + 0x700000;  // ioctl arguments, in and out
// Inside the command buffer.
constexpr u64 pattern_offset = 0x80000, blit_offset = 0x90000, qmd_offset = 0xA0000;
// Inside the video buffer.
constexpr u64 info_offset = 0x1000, status_offset = 0x2000, nvdec_words_offset = 0x3000, vic_words_offset = 0x4000;

constexpr u32 width = 1280, height = 720, bh = 4;
constexpr u32 pattern_w = 16, pattern_h = 8, pattern_x = 64, pattern_y = 32;
constexpr u32 blit_w = 32, blit_h = 16, blit_x = 56, blit_y = 28;
constexpr u32 frame_colour = 0xFFFF8000;  // (0, 0.5, 1, 1), the macro's clear
constexpr u32 event_slot = 1;
constexpr u32 nv_timed_out = 5;

// Kept from step to step.
u32 sm_session, nvdrv_session;
u32 nvmap_fd, as_fd, ctrl_fd, ctrl_gpu_fd, channel_fd, nvdec_fd, vic_fd;
u32 command_handle, semaphore_handle, frame_handle, video_handle;
u64 command_va, semaphore_va, frame_va;
u32 channel_syncpoint;
u32 next_token = 0x9000;

u32 get32(GuestContext* ctx, u64 address) {
  u32 v;
  std::memcpy(&v, guest(ctx, address), 4);
  return v;
}
u64 get64(GuestContext* ctx, u64 address) {
  u64 v;
  std::memcpy(&v, guest(ctx, address), 8);
  return v;
}
void put32(GuestContext* ctx, u64 address, u32 v) { std::memcpy(guest(ctx, address), &v, 4); }
void put64(GuestContext* ctx, u64 address, u64 v) { std::memcpy(guest(ctx, address), &v, 8); }

// The ioctl arguments at their offsets.
u32 arg32(GuestContext* ctx, u64 offset) { return get32(ctx, args_address + offset); }
u64 arg64(GuestContext* ctx, u64 offset) { return get64(ctx, args_address + offset); }
void set32(GuestContext* ctx, u64 offset, u32 v) { put32(ctx, args_address + offset, v); }
void set64(GuestContext* ctx, u64 offset, u64 v) { put64(ctx, args_address + offset, v); }
void clear_args(GuestContext* ctx, u32 size) { std::memset(guest(ctx, args_address), 0, size); }

struct Answer {
  bool ok;  // x0 0, "SFCO", result 0 and the token echoed
  guest_ipc::Reply reply;
  u32 data[4];  // the first data words, copied out of the message
};

Answer send(GuestContext* ctx, u32 handle, guest_ipc::Request q) {
  u32* message = reinterpret_cast<u32*>(guest(ctx, ctx->tpidrro_el0));
  q.token = next_token++;
  guest_ipc::build(q, message, guest_ipc::message_words);
  Answer a = {};
  const u64 x0 = call(ctx, svc_send_sync_request, handle);
  a.reply = guest_ipc::read_reply(message, false, false);
  a.ok = x0 == 0 && a.reply.magic == guest_ipc::sfco && a.reply.result == 0 && a.reply.token == q.token;
  for (u32 i = 0; i < 4 && 4 * i + 4 <= a.reply.data_size; i++) a.data[i] = guest_ipc::word_at(a.reply.data, 4 * i);
  return a;
}

guest_ipc::Request cmif(u32 command, const void* args = nullptr, u32 args_size = 0) {
  guest_ipc::Request q;
  q.command = command;
  q.args = args;
  q.args_size = args_size;
  return q;
}

// One Ioctl with `size` bytes of arguments at args_address going in and back:
// the nv result, or 0xFFFFFFFF when the reply itself is wrong.
u32 ioctl(GuestContext* ctx, u32 fd, u32 cmd, u32 size) {
  const u32 words[2] = {fd, cmd};
  guest_ipc::Request q = cmif(1, words, 8);
  q.a[q.a_count++] = {args_address, size, 0};
  q.b[q.b_count++] = {args_address, size, 0};
  const Answer a = send(ctx, nvdrv_session, q);
  return a.ok && a.reply.data_size == 4 ? a.data[0] : 0xFFFFFFFF;
}

u32 open(GuestContext* ctx, const char* path) {
  std::memset(guest(ctx, args_address), 0, 64);
  std::memcpy(guest(ctx, args_address), path, std::strlen(path));
  guest_ipc::Request q = cmif(0);
  q.a[q.a_count++] = {args_address, std::strlen(path), 0};
  const Answer a = send(ctx, nvdrv_session, q);
  return a.ok && a.reply.data_size == 8 && a.data[1] == 0 ? a.data[0] : 0;
}

u32 step_count();

void step_nvdrv_open(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  std::memcpy(guest(ctx, tls_text(ctx)), "sm:\0\0\0\0\0\0\0\0\0", 12);
  if (call(ctx, svc_connect_to_named_port, 0, tls_text(ctx)) != 0) {
    // A kernel without the IPC library (the kernel's own tests) has no "sm:".
    say(ctx, "ok no \"sm:\" port: the GPU steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  sm_session = static_cast<u32>(ctx->x[1]);
  // The heap holds the ioctl arguments and every buffer the GPU reads.
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  char name[8] = "nvdrv";
  const Answer service = send(ctx, sm_session, cmif(1, name, 8));
  nvdrv_session = service.reply.move_handles[0];
  const u32 zero = 0;
  const Answer initialized = send(ctx, nvdrv_session, cmif(3, &zero, 4));
  nvmap_fd = open(ctx, "/dev/nvmap");
  as_fd = open(ctx, "/dev/nvhost-as-gpu");
  ctrl_fd = open(ctx, "/dev/nvhost-ctrl");
  ctrl_gpu_fd = open(ctx, "/dev/nvhost-ctrl-gpu");
  channel_fd = open(ctx, "/dev/nvhost-gpu");
  nvdec_fd = open(ctx, "/dev/nvhost-nvdec");
  vic_fd = open(ctx, "/dev/nvhost-vic");
  if (!check(ctx, {{heap, "SetHeapSize 0x800000 for the GPU's buffers"},
                   {service.ok && service.reply.move_count == 1, "GetServiceHandle(nvdrv): a session"},
                   {initialized.ok && initialized.data[0] == 0, "nvdrv Initialize answers 0"},
                   {nvmap_fd == 1 && as_fd == 2 && ctrl_fd == 3 && ctrl_gpu_fd == 4 && channel_fd == 5 &&
                        nvdec_fd == 6 && vic_fd == 7,
                    "seven device files open as fds 1 to 7"}}))
    return;
  next_step(ctx, pc);
}

u32 nvmap_buffer(GuestContext* ctx, u32 size, u64 address, u32 alignment) {
  const auto io = [ctx](u32 fd, u32 cmd, u32 n) { return ioctl(ctx, fd, cmd, n); };
  return sample::nvmap_buffer(ctx, io, args_address, nvmap_fd, size, address, alignment);
}

void step_nvmap(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  command_handle = nvmap_buffer(ctx, command_size, command_address, 0x1000);
  semaphore_handle = nvmap_buffer(ctx, semaphore_size, semaphore_address, 0x1000);
  frame_handle = nvmap_buffer(ctx, frame_size, frame_address, 0x20000);
  video_handle = nvmap_buffer(ctx, video_size, video_address, 0x1000);
  clear_args(ctx, 12);
  set32(ctx, 0, frame_handle);
  set32(ctx, 4, 1);
  const bool size = ioctl(ctx, nvmap_fd, nv_cmd(3, 1, 9, 12), 12) == 0 && arg32(ctx, 8) == frame_size;
  if (!check(ctx, {{command_handle && semaphore_handle && frame_handle && video_handle,
                    "nvmap Create, Alloc and GetId: command buffer, semaphore page, frame buffer, video buffer"},
                   {size, "nvmap Param 1: the frame buffer's 0x3C0000 bytes"}}))
    return;
  next_step(ctx, pc);
}

// MapBufferEx of a whole buffer at an address of the device's choosing.
u64 map_buffer(GuestContext* ctx, u32 handle, u32 page_size) {
  clear_args(ctx, 40);
  set32(ctx, 8, handle);
  set32(ctx, 12, page_size);
  return ioctl(ctx, as_fd, nv_cmd(3, 0x41, 6, 40), 40) == 0 ? arg64(ctx, 32) : 0;
}

void step_address_space(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  clear_args(ctx, 40);
  const bool initialized = ioctl(ctx, as_fd, nv_cmd(1, 0x41, 9, 40), 40) == 0;  // big page field 0: 128 KiB
  clear_args(ctx, 24);
  set32(ctx, 0, 16);
  set32(ctx, 4, 0x10000);
  const bool reserved = ioctl(ctx, as_fd, nv_cmd(3, 0x41, 2, 24), 24) == 0 && arg64(ctx, 16) == 0x400000000;
  command_va = map_buffer(ctx, command_handle, 0);
  semaphore_va = map_buffer(ctx, semaphore_handle, 0);
  frame_va = map_buffer(ctx, frame_handle, 0x20000);
  clear_args(ctx, 64);
  const bool answered = ioctl(ctx, as_fd, nv_cmd(3, 0x41, 8, 64), 64) == 0;
  // {offset, page size, 0, pages} twice, the second with the 128 KiB big pages.
  const u8 regions[48] = {
      0x00, 0x00, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00, 0, 0, 0, 0, 0xFF, 0xBF, 0xFF, 0x03, 0, 0, 0, 0,
      0x00, 0x00, 0x00, 0x00, 4, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0xFF, 0xBF, 0x01, 0x00, 0, 0, 0, 0,
  };
  const bool regions_match = arg32(ctx, 8) == 48 && std::memcmp(guest(ctx, args_address + 16), regions, 48) == 0;
  if (!check(ctx, {{initialized, "InitializeEx with big page field 0"},
                   {reserved, "AllocSpace: 16 pages of 64 KiB at 0x400000000"},
                   {command_va == 0x400100000 && semaphore_va == 0x400200000 && frame_va == 0x400220000,
                    "MapBufferEx: the three buffers past the reserved space, the frame buffer 128 KiB aligned"},
                   {answered && regions_match, "GetVaRegions: its 48 bytes, 128 KiB big pages"}}))
    return;
  next_step(ctx, pc);
}

void step_channel(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  clear_args(ctx, 16);
  set32(ctx, 0, 0xB197);
  const bool object = ioctl(ctx, channel_fd, nv_cmd(3, 0x48, 9, 16), 16) == 0 && arg64(ctx, 8) == 0xB197;
  clear_args(ctx, 32);
  const bool allocated = ioctl(ctx, channel_fd, nv_cmd(3, 0x48, 26, 32), 32) == 0;
  channel_syncpoint = arg32(ctx, 24);
  const u32 value = arg32(ctx, 28);
  clear_args(ctx, 8);
  set64(ctx, 0, 0xAB1E5A3D1E000001);
  const bool set = ioctl(ctx, channel_fd, nv_cmd(1, 0x48, 20, 8), 8) == 0;
  clear_args(ctx, 8);
  const bool got = ioctl(ctx, channel_fd, nv_cmd(2, 0x48, 21, 8), 8) == 0 && arg64(ctx, 0) == 0xAB1E5A3D1E000001;
  if (!check(ctx, {{object, "AllocObjCtx 0xB197 answers its class"},
                   {allocated && channel_syncpoint >= 20 && channel_syncpoint < 192 && value == 0,
                    "channel ioctl 26: a syncpoint of its own at 0"},
                   {set && got, "SetUserData then GetUserData: the same 64 bits"}}))
    return;
  next_step(ctx, pc);
}

// The command words, written straight into the command buffer.
struct Pushbuffer {
  GuestContext* ctx;
  u32 count = 0;
  void word(u32 w) { put32(ctx, command_address + 4 * count++, w); }
  void batch(u32 mode, u32 sub, u32 method, std::initializer_list<u32> values) {
    word(method_header(mode, sub, method, static_cast<u32>(values.size())));
    for (u32 v : values) word(v);
  }
  void incrementing(u32 sub, u32 method, std::initializer_list<u32> values) { batch(1, sub, method, values); }
  void non_incrementing(u32 sub, u32 method, std::initializer_list<u32> values) { batch(3, sub, method, values); }
};

u32 pattern_value(u32 x, u32 y) { return 0xFF000000 | y << 8 | x; }

// Binds the five engines, clears render target 0 (the frame buffer), clears
// it again through a macro, writes the pattern with I2M, copies it into the
// frame with DMA, blits a region out with 2D, launches a compute job and
// releases a report, the DMA semaphore and the host semaphore.
u32 build_frame_commands(GuestContext* ctx) {
  const u64 pattern = command_va + pattern_offset, blit = command_va + blit_offset;
  const u64 qmd = command_va + qmd_offset, sem = semaphore_va;
  Pushbuffer pb{ctx};
  const u32 classes[] = {0xB197, 0xB1C0, 0xA140, 0x902D, 0xB0B5};
  for (u32 sub = 0; sub < 5; sub++) pb.incrementing(sub, 0, {classes[sub]});
  // Render enable: both predicates always true, as a game's start-up sets them.
  pb.incrementing(0, 0x4E, {1});
  pb.incrementing(0, 0x556, {1});
  pb.incrementing(0, 0x200, {hi(frame_va), lo(frame_va), width, height, 0xD5, bh << 4});
  pb.word(method_header(4, 0, 0x487, 1));  // one render target
  pb.incrementing(0, 0x360, {0x3F800000, 0x3F000000, 0x00000000, 0x3F800000});
  pb.word(method_header(4, 0, 0x674, 0x3C));
  // Macro 1: four colour words to 0x360-0x363, then the clear word to 0x674.
  const u32 macro[] = {
      0x1 | 2u << 4 | 0x1360u << 14,  0x1 | 3u << 4 | 1u << 8 | 1u << 11, 0x1 | 3u << 4 | 1u << 8 | 1u << 11,
      0x1 | 3u << 4 | 1u << 8 | 1u << 11, 0x1 | 4u << 4 | 1u << 11,    0x1 | 2u << 4 | 0x674u << 14,
      0x1 | 4u << 4 | 0x3Cu << 14 | 1u << 7, 0x1,
  };
  pb.incrementing(0, 0x45, {0x40});
  for (u32 w : macro) pb.non_incrementing(0, 0x46, {w});
  pb.incrementing(0, 0x47, {1, 0x40});
  pb.non_incrementing(0, 0xE00 + 2 * 1, {0, 0x3F000000, 0x3F800000, 0x3F800000});
  pb.incrementing(2, 0x60, {pattern_w * 4, pattern_h, hi(pattern), lo(pattern), pattern_w * 4});
  pb.incrementing(2, 0x6C, {1});
  pb.word(method_header(3, 2, 0x6D, pattern_w * pattern_h));
  for (u32 y = 0; y < pattern_h; y++)
    for (u32 x = 0; x < pattern_w; x++) pb.word(pattern_value(x, y));
  pb.incrementing(4, 0x100, {hi(pattern), lo(pattern), hi(frame_va), lo(frame_va), pattern_w * 4, 0, pattern_w,
                             pattern_h});
  pb.incrementing(4, 0x1C2, {3u << 16, bh << 4, width, height, 1, 0, pattern_y << 16 | pattern_x});
  pb.incrementing(4, 0x90, {hi(sem + 32), lo(sem + 32), 0xD0A});
  pb.incrementing(4, 0xC0, {1u << 3 | 1u << 7 | 1u << 9 | 1u << 10});  // semaphore, pitch source, lines, remap
  pb.incrementing(3, 0x80, {0xD5, 1, 0, 1, 0, blit_w * 4, blit_w, blit_h, hi(blit), lo(blit)});
  pb.incrementing(3, 0x8C, {0xD5, 0, bh << 4, 1, 0, 0, width, height, hi(frame_va), lo(frame_va)});
  pb.incrementing(3, 0x223, {1});
  pb.incrementing(3, 0x22C, {0, 0, blit_w, blit_h, 0, 1, 0, 1, 0, blit_x, 0, blit_y});
  pb.incrementing(1, 0xAD, {static_cast<u32>(qmd >> 8)});
  pb.incrementing(1, 0xAF, {0});
  pb.incrementing(0, 0x6C0, {hi(sem + 16), lo(sem + 16), 0x5EE, 1u << 4});
  pb.incrementing(0, 0x4, {hi(sem), lo(sem), 0x12345678, 0x01000002});
  return pb.count;
}

// SyncptWait with a 2 s limit: true when reached.
bool wait_for(GuestContext* ctx, u32 id, u32 threshold) {
  clear_args(ctx, 16);
  set32(ctx, 0, id);
  set32(ctx, 4, threshold);
  set32(ctx, 8, 2000);
  return ioctl(ctx, ctrl_fd, nv_cmd(3, 0, 22, 16), 16) == 0 && static_cast<i32>(arg32(ctx, 12) - threshold) >= 0;
}

u32 syncpoint_value(GuestContext* ctx, u32 id) {
  clear_args(ctx, 8);
  set32(ctx, 0, id);
  return ioctl(ctx, ctrl_fd, nv_cmd(3, 0, 20, 8), 8) == 0 ? arg32(ctx, 4) : 0xFFFFFFFF;
}

void step_submit(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 words = build_frame_commands(ctx);
  const u32 before = syncpoint_value(ctx, channel_syncpoint);
  clear_args(ctx, 32);
  set32(ctx, 8, 1);
  set32(ctx, 12, 2);  // two increments when done
  set64(ctx, 24, gpfifo_entry(command_va, words));
  const bool submitted = ioctl(ctx, channel_fd, nv_cmd(3, 0x48, 8, 32), 32) == 0;
  const u32 id = arg32(ctx, 16), fence = arg32(ctx, 20);
  if (!check(ctx, {{submitted && id == channel_syncpoint && fence == before + 2,
                    "SubmitGpfifo with flags 2: a fence two past the syncpoint"},
                   {wait_for(ctx, id, fence), "SyncptWait on the fence: reached"}}))
    return;
  next_step(ctx, pc);
}

u32 expected_pixel(u32 x, u32 y) {
  const bool in_pattern = x >= pattern_x && x < pattern_x + pattern_w && y >= pattern_y && y < pattern_y + pattern_h;
  return in_pattern ? pattern_value(x - pattern_x, y - pattern_y) : frame_colour;
}

void step_frame(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  u32 wrong = 0;
  for (u32 y = 0; y < height; y++)
    for (u32 x = 0; x < width; x++)
      wrong += get32(ctx, frame_address + block_linear(4 * x, y, 4 * width, bh)) != expected_pixel(x, y);
  u32 wrong_blit = 0;
  for (u32 y = 0; y < blit_h; y++)
    for (u32 x = 0; x < blit_w; x++)
      wrong_blit += get32(ctx, command_address + blit_offset + 4 * (y * blit_w + x)) !=
                    expected_pixel(blit_x + x, blit_y + y);
  if (!check(ctx, {{get32(ctx, semaphore_address) == 0x12345678, "the host semaphore's payload 0x12345678"},
                   {get32(ctx, semaphore_address + 16) == 0x5EE && get32(ctx, semaphore_address + 32) == 0xD0A,
                    "the report 0x5EE and the DMA semaphore 0xD0A"},
                   {wrong == 0, "all 921600 pixels of the frame: the macro's clear with the DMA's pattern at (64, 32)"},
                   {wrong_blit == 0, "the 2D blit's 32x16 pixels from (56, 28)"}}))
    return;
  next_step(ctx, pc);
}

// ---- Clears ----
// Targets and pitch buffers for the clear checks, inside the command buffer.
constexpr u64 probe_offset = 0xB0000, probe_out = 0xB1000;
constexpr u64 slot0_offset = 0xB2000, slot1_offset = 0xB3000, slot1_out = 0xB3800;
constexpr u64 int_bound_offset = 0xB4000, int_direct_offset = 0xB5000, int_bound_out = 0xB4800,
              int_direct_out = 0xB5800;
constexpr u64 resize_out = 0xB6000;
constexpr u64 rect_offset = 0xB8000, rect_out = 0xBC000;
constexpr u64 seed_offset = 0xC0000, seed_out = 0xC4000;

bool gpu_clears = false;  // the probe found the renderer's clears

u32 float_bits(float f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}

void colour_target(Pushbuffer& pb, u32 block, u64 va, u32 w, u32 h, u32 format, u32 bh_log2) {
  pb.incrementing(0, 0x200 + 16 * block, {hi(va), lo(va), w, h, format, bh_log2 << 4, 1});
}
void clear_colour(Pushbuffer& pb, float r, float g, float b, float a) {
  pb.incrementing(0, 0x360, {float_bits(r), float_bits(g), float_bits(b), float_bits(a)});
}
void clear(Pushbuffer& pb, u32 word) { pb.word(method_header(4, 0, 0x674, word)); }
void set(Pushbuffer& pb, u32 method, u32 value) { pb.incrementing(0, method, {value}); }
// A DMA copy of the top-left w x h RGBA8 pixels of a block-linear surface
// (surface_w x surface_h) into pitch rows.
void dma_to_pitch(Pushbuffer& pb, u64 src, u32 bh_log2, u32 surface_w, u32 surface_h, u32 w, u32 h, u64 dst) {
  pb.incrementing(4, 0x100, {hi(src), lo(src), hi(dst), lo(dst), w * 4, w * 4, w, h});
  pb.incrementing(4, 0x1C2, {3u << 16});
  pb.incrementing(4, 0x1CA, {bh_log2 << 4, surface_w, surface_h, 1, 0, 0});
  pb.incrementing(4, 0xC0, {1u << 8 | 1u << 9 | 1u << 10});  // pitch destination, lines, remap
}

// Submits the words and waits for them.
bool run_commands(GuestContext* ctx, u32 words) {
  clear_args(ctx, 32);
  set32(ctx, 8, 1);
  set32(ctx, 12, 2);  // the fence's increments
  set64(ctx, 24, gpfifo_entry(command_va, words));
  return ioctl(ctx, channel_fd, nv_cmd(3, 0x48, 8, 32), 32) == 0 && wait_for(ctx, arg32(ctx, 16), arg32(ctx, 20));
}

// Pixels of a pitch buffer equal to `expected(x, y)`.
template <typename Expected>
u32 matching(GuestContext* ctx, u64 offset, u32 w, u32 h, Expected expected) {
  u32 n = 0;
  for (u32 y = 0; y < h; y++)
    for (u32 x = 0; x < w; x++) n += get32(ctx, command_address + offset + 4 * (y * w + x)) == expected(x, y);
  return n;
}

// A red-only clear over a known pattern, read back by DMA: the renderer's
// clear keeps green, blue and alpha; the CPU clear of the no-renderer path
// ignores the masks.
void step_clear_probe(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  for (u32 i = 0; i < 16 * 8; i++) put32(ctx, command_address + probe_offset + 4 * i, 0xFF204060);
  Pushbuffer pb{ctx};
  colour_target(pb, 0, command_va + probe_offset, 16, 8, 0xD5, 0);
  set(pb, 0x487, 1);
  clear_colour(pb, 1, 0, 0, 1);
  clear(pb, 0x04);
  dma_to_pitch(pb, command_va + probe_offset, 0, 16, 8, 16, 8, command_va + probe_out);
  const bool ran = run_commands(ctx, pb.count);
  const auto all = [](u32 v) { return [v](u32, u32) { return v; }; };
  const u32 masked = matching(ctx, probe_out, 16, 8, all(0xFF2040FF));
  const u32 whole = matching(ctx, probe_out, 16, 8, all(0xFF0000FF));
  gpu_clears = masked == 128;
  say(ctx, gpu_clears ? "clears on the GPU" : "clears on the CPU (no renderer)");
  if (!check(ctx, {{ran && (masked == 128 || whole == 128),
                    "a red-only clear over a known pattern, read back by DMA: all 128 pixels as one path clears"}}))
    return;
  next_step(ctx, pc);
}

// What only the renderer's clears do, each read back through a DMA copy.
void step_gpu_clears(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!gpu_clears) {
    next_step(ctx, pc);
    return;
  }
  const auto all = [](u32 v) { return [v](u32, u32) { return v; }; };
  // Seeded from memory: a gradient the CPU wrote, block-linear at 4 GOBs a block.
  for (u32 y = 0; y < 32; y++)
    for (u32 x = 0; x < 64; x++)
      put32(ctx, command_address + seed_offset + block_linear(4 * x, y, 256, 2), pattern_value(x, y));

  Pushbuffer pb{ctx};
  // Slot 1 while the set binds slot 0 only.
  colour_target(pb, 0, command_va + slot0_offset, 16, 8, 0xD5, 0);
  colour_target(pb, 1, command_va + slot1_offset, 16, 8, 0xD5, 0);
  set(pb, 0x487, 1);
  clear_colour(pb, 0, 1, 0, 1);
  clear(pb, 0x3C | 1 << 6);
  dma_to_pitch(pb, command_va + slot1_offset, 0, 16, 8, 16, 8, command_va + slot1_out);
  // RGBA8I bound in slot 0 and cleared directly in slot 1.
  colour_target(pb, 0, command_va + int_bound_offset, 16, 8, 0xD8, 0);
  colour_target(pb, 1, command_va + int_direct_offset, 16, 8, 0xD8, 0);
  clear_colour(pb, 1.7f, -2.2f, 3.9f, 0);
  clear(pb, 0x3C);
  clear(pb, 0x3C | 1 << 6);
  dma_to_pitch(pb, command_va + int_bound_offset, 0, 16, 8, 16, 8, command_va + int_bound_out);
  dma_to_pitch(pb, command_va + int_direct_offset, 0, 16, 8, 16, 8, command_va + int_direct_out);
  // Black, then white in the clear rectangle (0, 0)-(32, 16) within the scissor (16, 0)-(64, 64).
  colour_target(pb, 0, command_va + rect_offset, 64, 32, 0xD5, 2);
  clear_colour(pb, 0, 0, 0, 1);
  clear(pb, 0x3C);
  clear_colour(pb, 1, 1, 1, 1);
  set(pb, 0x43E, 0x110);
  set(pb, 0x35B, 0 | 32 << 16);
  set(pb, 0x35C, 0 | 16 << 16);
  pb.incrementing(0, 0x380, {1, 16 | 64 << 16, 0 | 64 << 16});
  clear(pb, 0x3C);
  set(pb, 0x380, 0);
  dma_to_pitch(pb, command_va + rect_offset, 2, 64, 32, 64, 32, command_va + rect_out);
  // The seeded buffer, white in (0, 0)-(16, 8) only.
  colour_target(pb, 0, command_va + seed_offset, 64, 32, 0xD5, 2);
  set(pb, 0x43E, 0x10);
  set(pb, 0x35B, 0 | 16 << 16);
  set(pb, 0x35C, 0 | 8 << 16);
  clear(pb, 0x3C);
  set(pb, 0x43E, 0);
  dma_to_pitch(pb, command_va + seed_offset, 2, 64, 32, 64, 32, command_va + seed_out);
  // One address at 640x360 (magenta), 1280x720 (blue), then 640x360 again:
  // a clear of nothing binds it, and it still holds magenta.
  colour_target(pb, 0, frame_va, 640, 360, 0xD5, bh);
  clear_colour(pb, 1, 0, 1, 1);
  clear(pb, 0x3C);
  colour_target(pb, 0, frame_va, 1280, 720, 0xD5, bh);
  clear_colour(pb, 0, 0, 1, 1);
  clear(pb, 0x3C);
  colour_target(pb, 0, frame_va, 640, 360, 0xD5, bh);
  clear(pb, 0);
  dma_to_pitch(pb, frame_va, bh, 640, 360, 16, 8, command_va + resize_out);
  const bool ran = run_commands(ctx, pb.count);

  const u32 white = 0xFFFFFFFF, black = 0xFF000000;
  const u32 in_rect = matching(ctx, rect_out, 64, 32, [&](u32 x, u32 y) {
    return x >= 16 && x < 32 && y < 16 ? white : black;
  });
  const u32 seeded = matching(ctx, seed_out, 64, 32, [&](u32 x, u32 y) {
    return x < 16 && y < 8 ? white : pattern_value(x, y);
  });
  const u32 ints = 0x0003FE01;  // (1, -2, 3, 0) as bytes
  if (!check(ctx, {{ran, "the clear checks' submission: its fence reached"},
                   {matching(ctx, slot1_out, 16, 8, all(0xFF00FF00)) == 128,
                    "slot 1 cleared outside the set: its 16x8 pixels green"},
                   {matching(ctx, int_bound_out, 16, 8, all(ints)) == 128 &&
                        matching(ctx, int_direct_out, 16, 8, all(ints)) == 128,
                    "RGBA8I cleared to (1.7, -2.2, 3.9, 0) reads (1, -2, 3, 0), bound and direct"},
                   {in_rect == 64 * 32, "a clear rectangle within the scissor: (16, 0)-(32, 16) of 64x32"},
                   {seeded == 64 * 32, "a CPU-filled buffer seeded, then cleared in (0, 0)-(16, 8)"},
                   {matching(ctx, resize_out, 16, 8, all(0xFFFF00FF)) == 128,
                    "one address at 640x360, 1280x720, then 640x360 again: its first colour"}}))
    return;
  next_step(ctx, pc);
}

// Draws with the Maxwell programs of sample_shaders.h on the GPU path: a
// triangle over a 16 x 8 target coloured by constant bank 1, drawn again
// after the CPU rewrote the bank between submits, read back by DMA.
constexpr u64 program_offset = 0xD0000;
constexpr u32 fragment_offset = 0x400, colour_vertex_offset = 0x800, input_colour_offset = 0xC00,
              global_store_offset = 0x1000;
constexpr u64 bank0_offset = 0xDD000, storage_offset = 0xDE000;
constexpr u64 vertex_offset = 0xD8000, bank_offset = 0xD9000, draw_offset = 0xDA000, draw_out = 0xDB000;

constexpr u64 report_offset = 0xDC000;

u32 rgba8(float r, float g, float b, float a) {
  return static_cast<u32>(a * 255 + 0.5f) << 24 | static_cast<u32>(b * 255 + 0.5f) << 16 |
         static_cast<u32>(g * 255 + 0.5f) << 8 | static_cast<u32>(r * 255 + 0.5f);
}

// The 16 x 8 target at `target`, the two programs, the viewport over it,
// positions from `vertices` (`bytes` long) and bank 1 of the fragment stage.
void draw_state(Pushbuffer& pb, u64 target, u64 vertices, u32 bytes, u32 vertex_program = 0,
                u32 fragment_program = fragment_offset) {
  colour_target(pb, 0, target, 16, 8, 0xD5, 0);
  set(pb, 0x487, 1);
  const u64 code = command_va + program_offset;
  pb.incrementing(0, 0x582, {hi(code), lo(code)});
  pb.incrementing(0, 0x810, {1, vertex_program});
  pb.incrementing(0, 0x850, {1, fragment_program});
  pb.incrementing(0, 0x280, {float_bits(8), float_bits(4), float_bits(0.5f), float_bits(8), float_bits(4),
                             float_bits(0.5f)});
  set(pb, 0x680, 0x1111);
  set(pb, 0x458, 0x04u << 21 | 7u << 27);  // attribute 0: two floats from stream 0
  pb.incrementing(0, 0x700, {8 | 1u << 12, hi(vertices), lo(vertices)});
  pb.incrementing(0, 0x7C0, {hi(vertices + bytes - 1), lo(vertices + bytes - 1)});
  const u64 bank = command_va + bank_offset;
  pb.incrementing(0, 0x8E0, {256, hi(bank), lo(bank)});
  set(pb, 0x924, 1 | 1u << 4);  // fragment stage, bank 1
}
void draw_arrays(Pushbuffer& pb, u32 topology, u32 first, u32 count) {
  set(pb, 0x586, topology);
  pb.incrementing(0, 0x35D, {first, count});
  set(pb, 0x585, 0);
}
// size: 0 bytes, 1 shorts, 2 words.
void draw_indexed(Pushbuffer& pb, u32 topology, u64 indices, u32 size, u32 count) {
  pb.incrementing(0, 0x5F2, {hi(indices), lo(indices)});
  set(pb, 0x5F6, size);
  set(pb, 0x586, topology);
  pb.incrementing(0, 0x5F7, {0, count});
  set(pb, 0x585, 0);
}
// The bank's colour written by the CPU.
void bank_colour(GuestContext* ctx, float r, float g, float b, float a) {
  const float c[4] = {r, g, b, a};
  for (u32 i = 0; i < 4; i++) put32(ctx, command_address + bank_offset + 4 * i, float_bits(c[i]));
}
// Pixels of the target at `target` holding `expected`, read back by DMA.
u32 drawn_pixels(GuestContext* ctx, Pushbuffer& pb, u64 target, u64 out, u32 expected) {
  dma_to_pitch(pb, target, 0, 16, 8, 16, 8, command_va + out);
  if (!run_commands(ctx, pb.count)) return 0;
  return matching(ctx, out, 16, 8, [expected](u32, u32) { return expected; });
}

// A triangle over the target in `colour` after the extra register writes,
// which the draw's end sets back; the pixels that then hold `expected`.
u32 draw_bank_colour(GuestContext* ctx, float r, float g, float b, float a,
                     std::initializer_list<std::pair<u32, u32>> extra = {}, u32 expected = 0) {
  bank_colour(ctx, r, g, b, a);
  Pushbuffer pb{ctx};
  draw_state(pb, command_va + draw_offset, command_va + vertex_offset, 24);
  for (const auto& [method, value] : extra) set(pb, method, value);
  draw_arrays(pb, 4, 0, 3);
  for (const auto& [method, value] : extra) set(pb, method, 0);
  set(pb, 0x4E, 1);
  return drawn_pixels(ctx, pb, command_va + draw_offset, draw_out, expected ? expected : rgba8(r, g, b, a));
}

// A strip and a quad list over the whole target; two draws in one submit
// with an inline upload into the bank between them, into two targets.
void topologies_and_inline_upload(GuestContext* ctx, u32* strip, u32* quads, u32* uploaded) {
  const u64 strip_at = command_va + vertex_offset + 0x100, quads_at = command_va + vertex_offset + 0x200;
  const float strip_xy[8] = {-1, -1, 1, -1, -1, 1, 1, 1}, quad_xy[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
  for (u32 i = 0; i < 8; i++) {
    put32(ctx, command_address + vertex_offset + 0x100 + 4 * i, float_bits(strip_xy[i]));
    put32(ctx, command_address + vertex_offset + 0x200 + 4 * i, float_bits(quad_xy[i]));
  }
  bank_colour(ctx, 1, 1, 0, 1);
  Pushbuffer a{ctx};
  draw_state(a, command_va + draw_offset, strip_at, 32);
  draw_arrays(a, 5, 0, 4);
  *strip = drawn_pixels(ctx, a, command_va + draw_offset, draw_out, rgba8(1, 1, 0, 1));
  bank_colour(ctx, 0, 1, 1, 1);
  Pushbuffer b{ctx};
  draw_state(b, command_va + draw_offset, quads_at, 32);
  draw_arrays(b, 7, 0, 4);
  *quads = drawn_pixels(ctx, b, command_va + draw_offset, draw_out, rgba8(0, 1, 1, 1));
  // Within one submit: white into the first target, then magenta uploaded
  // inline (0x8E3 offset, 0x8E4 words) for the second.
  bank_colour(ctx, 1, 1, 1, 1);
  const u64 second = command_va + draw_offset + 0x800;
  Pushbuffer c{ctx};
  draw_state(c, command_va + draw_offset, quads_at, 32);
  draw_arrays(c, 7, 0, 4);
  colour_target(c, 0, second, 16, 8, 0xD5, 0);
  set(c, 0x8E3, 0);
  c.incrementing(0, 0x8E4, {float_bits(1), float_bits(0), float_bits(1), float_bits(1)});
  draw_arrays(c, 7, 0, 4);
  dma_to_pitch(c, command_va + draw_offset, 0, 16, 8, 16, 8, command_va + draw_out);
  const u32 first_white = drawn_pixels(ctx, c, second, draw_out + 0x800, rgba8(1, 0, 1, 1));
  *uploaded = first_white == 16 * 8 ? matching(ctx, draw_out, 16, 8, [](u32, u32) { return 0xFFFFFFFFu; }) : 0;
}

// Colours from attribute 1: per instance (two instances of one triangle,
// divisor 0, the second drawn over the first) and BGRA bytes per vertex.
void attribute_colours(GuestContext* ctx, u32* instanced, u32* bgra) {
  const u64 colours = command_va + vertex_offset + 0x600;
  const u32 per_instance[3] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
  for (u32 i = 0; i < 3; i++) put32(ctx, command_address + vertex_offset + 0x600 + 4 * i, per_instance[i]);
  const auto colour_stream = [&](Pushbuffer& pb, u32 stride, u32 format) {
    draw_state(pb, command_va + draw_offset, command_va + vertex_offset, 24, colour_vertex_offset,
               input_colour_offset);
    set(pb, 0x459, 1 | format);
    pb.incrementing(0, 0x704, {stride | 1u << 12, hi(colours), lo(colours), 0});
    pb.incrementing(0, 0x7C2, {hi(colours + 11), lo(colours + 11)});
  };
  Pushbuffer a{ctx};
  colour_stream(a, 4, 0x0Au << 21 | 2u << 27);
  set(a, 0x621, 1);  // stream 1 per instance
  draw_arrays(a, 4, 0, 3);
  draw_arrays(a, 4 | 1u << 26, 0, 3);  // the next instance: one draw of two
  set(a, 0x621, 0);
  *instanced = drawn_pixels(ctx, a, command_va + draw_offset, draw_out, 0xFF00FF00);
  // Bytes FF 00 00 FF read as blue, green, red, alpha: blue.
  for (u32 i = 0; i < 3; i++) put32(ctx, command_address + vertex_offset + 0x600 + 4 * i, 0xFF0000FF);
  Pushbuffer b{ctx};
  colour_stream(b, 4, 0x0Au << 21 | 2u << 27 | 1u << 31);
  draw_arrays(b, 4, 0, 3);
  *bgra = drawn_pixels(ctx, b, command_va + draw_offset, draw_out, 0xFFFF0000);
}

// A fragment program storing to global memory through the descriptor in
// bank 0: the stored word is there after the fence, the words around it keep
// what the CPU wrote.
bool global_store(GuestContext* ctx) {
  for (u32 i = 0; i < 16; i++) put32(ctx, command_address + storage_offset + 4 * i, 0xA0 + i);
  const u64 storage = command_va + storage_offset, bank0 = command_va + bank0_offset;
  put32(ctx, command_address + bank0_offset + 0x110, lo(storage));
  put32(ctx, command_address + bank0_offset + 0x114, hi(storage));
  put32(ctx, command_address + bank0_offset + 0x118, 64);
  Pushbuffer pb{ctx};
  draw_state(pb, command_va + draw_offset, command_va + vertex_offset, 24, 0, global_store_offset);
  pb.incrementing(0, 0x8E0, {0x200, hi(bank0), lo(bank0)});
  set(pb, 0x924, 1);  // fragment stage, bank 0
  draw_arrays(pb, 4, 0, 3);
  const u32 white = drawn_pixels(ctx, pb, command_va + draw_offset, draw_out, 0xFFFFFFFF);
  return white == 16 * 8 && get32(ctx, command_address + storage_offset + 8) == 0x600D &&
         get32(ctx, command_address + storage_offset + 4) == 0xA1 &&
         get32(ctx, command_address + storage_offset + 12) == 0xA3;
}

// The full-target quad as a triangle list of six indices of each size.
u32 indexed_sizes(GuestContext* ctx) {
  const u64 quads_at = command_va + vertex_offset + 0x200, indices = command_va + vertex_offset + 0x400;
  const u32 list[6] = {0, 1, 2, 0, 2, 3};
  u32 good = 0;
  for (u32 size = 0; size < 3; size++) {
    const u32 bytes = 1u << size;
    for (u32 i = 0; i < 6; i++)
      for (u32 k = 0; k < bytes; k++)
        guest(ctx, command_address + vertex_offset + 0x400)[i * bytes + k] = static_cast<u8>(list[i] >> (8 * k));
    const float g = 0.25f * static_cast<float>(size + 1);
    bank_colour(ctx, 0, g, 0, 1);
    Pushbuffer pb{ctx};
    draw_state(pb, command_va + draw_offset, quads_at, 32);
    draw_indexed(pb, 4, indices, size, 6);
    good += drawn_pixels(ctx, pb, command_va + draw_offset, draw_out, rgba8(0, g, 0, 1)) == 16 * 8;
  }
  return good;
}

void step_gpu_draws(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!gpu_clears) {
    next_step(ctx, pc);
    return;
  }
  for (u32 i = 0; i < sizeof vertex_program_words / 4; i++)
    put32(ctx, command_address + program_offset + 4 * i, vertex_program_words[i]);
  for (u32 i = 0; i < sizeof bank_colour_program_words / 4; i++)
    put32(ctx, command_address + program_offset + fragment_offset + 4 * i, bank_colour_program_words[i]);
  for (u32 i = 0; i < sizeof colour_vertex_program_words / 4; i++)
    put32(ctx, command_address + program_offset + colour_vertex_offset + 4 * i, colour_vertex_program_words[i]);
  for (u32 i = 0; i < sizeof input_colour_program_words / 4; i++)
    put32(ctx, command_address + program_offset + input_colour_offset + 4 * i, input_colour_program_words[i]);
  for (u32 i = 0; i < sizeof global_store_program_words / 4; i++)
    put32(ctx, command_address + program_offset + global_store_offset + 4 * i, global_store_program_words[i]);
  const float xy[6] = {-1, -1, 3, -1, -1, 3};
  for (u32 i = 0; i < 6; i++) put32(ctx, command_address + vertex_offset + 4 * i, float_bits(xy[i]));
  const u32 first = draw_bank_colour(ctx, 1, 0, 0, 1);
  const u32 second = draw_bank_colour(ctx, 0, 1, 0, 1);
  // Two counter reports of 1000: a predicate in mode 3 never finds them equal.
  Pushbuffer pb{ctx};
  const u64 reports = command_va + report_offset;
  pb.incrementing(0, 0x6C0, {hi(reports), lo(reports), 0, 2 | 5u << 23});
  pb.incrementing(0, 0x6C0, {hi(reports + 16), lo(reports + 16), 0, 2 | 5u << 23});
  const bool reported = run_commands(ctx, pb.count);
  const u32 predicated =
      draw_bank_colour(ctx, 1, 0, 0, 1, {{0x4C, hi(reports)}, {0x4D, lo(reports)}, {0x4E, 3}}, 0xFF00FF00);
  const u32 tess = draw_bank_colour(ctx, 0, 0, 1, 1, {{0x820, 1}});
  u32 strip = 0, quads = 0, uploaded = 0;
  topologies_and_inline_upload(ctx, &strip, &quads, &uploaded);
  const u32 sizes = indexed_sizes(ctx);
  u32 instanced = 0, bgra = 0;
  attribute_colours(ctx, &instanced, &bgra);
  const bool stored = global_store(ctx);
  if (!check(ctx, {{first == 16 * 8, "a triangle list coloured by constant bank 1 fills its target"},
                   {second == 16 * 8, "the bank the CPU rewrote between submits gives the new colour"},
                   {reported && predicated == 16 * 8, "a draw predicated in mode 3 on two reports of 1000 is skipped"},
                   {tess == 16 * 8, "a draw with TessCtrl enabled is drawn without it"},
                   {strip == 16 * 8 && quads == 16 * 8, "a triangle strip and a quad list fill their target"},
                   {uploaded == 16 * 8, "an inline upload into the bank between two draws of one submit"},
                   {sizes == 3, "indexed draws with u8, u16 and u32 indices"},
                   {instanced == 16 * 8, "two instances in one draw, the second's colour from a per-instance stream"},
                   {bgra == 16 * 8, "a BGRA colour attribute"},
                   {stored, "a fragment program's store to global memory, read by the CPU after the fence"}}))
    return;
  next_step(ctx, pc);
}

void step_event(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 query[2] = {ctrl_fd, 0x10000000 | event_slot};
  const Answer a = send(ctx, nvdrv_session, cmif(4, query, 8));
  const u32 event = a.reply.copy_handles[0];
  const u32 now = syncpoint_value(ctx, channel_syncpoint);
  clear_args(ctx, 16);
  set32(ctx, 0, channel_syncpoint);
  set32(ctx, 4, now + 1);
  set32(ctx, 8, 0);
  set32(ctx, 12, event_slot);
  const bool armed = ioctl(ctx, ctrl_fd, nv_cmd(3, 0, 29, 16), 16) == nv_timed_out &&
                     arg32(ctx, 12) == (event_slot | 0x10000000 | channel_syncpoint << 16);
  clear_args(ctx, 4);
  set32(ctx, 0, channel_syncpoint);
  const bool incremented = ioctl(ctx, ctrl_fd, nv_cmd(1, 0, 21, 4), 4) == 0;
  put32(ctx, tls_handles(ctx), event);
  const bool signalled = call(ctx, svc_wait_synchronization, 0, tls_handles(ctx), 1, 1000000000) == 0;
  const bool closed = call(ctx, svc_close_handle, event) == 0;
  if (!check(ctx, {{a.ok && a.reply.copy_count == 1 && a.data[0] == 0, "QueryEvent: a copy handle to the slot's event"},
                   {armed, "EventWait one past the syncpoint, time-out 0: 5 and the encoded slot"},
                   {incremented && signalled && closed, "SyncptIncr signals the event: WaitSynchronization answers"}}))
    return;
  next_step(ctx, pc);
}

// One host1x submit of `words` words at `offset` of the video buffer, with
// one increment of the channel's syncpoint and its fence: the fence, or
// 0xFFFFFFFF when refused.
u32 video_submit(GuestContext* ctx, u32 fd, u64 offset, u32 words) {
  clear_args(ctx, 52);
  set32(ctx, 0, 1);   // command buffers
  set32(ctx, 8, 1);   // increments
  set32(ctx, 12, 1);  // fences
  set32(ctx, 16, video_handle);
  set32(ctx, 20, static_cast<u32>(offset));
  set32(ctx, 24, words);
  set32(ctx, 28, 0);  // the channel's own syncpoint
  set32(ctx, 32, 1);
  return ioctl(ctx, fd, nv_cmd(3, 0, 1, 52), 52) == 0 ? arg32(ctx, 48) : 0xFFFFFFFF;
}

u32 video_map(GuestContext* ctx, u32 fd) {
  clear_args(ctx, 20);
  set32(ctx, 0, 1);
  set32(ctx, 12, video_handle);
  return ioctl(ctx, fd, nv_cmd(3, 0, 9, 20), 20) == 0 ? arg32(ctx, 16) : 0;
}

u32 video_syncpoint(GuestContext* ctx, u32 fd) {
  clear_args(ctx, 8);
  return ioctl(ctx, fd, nv_cmd(3, 0, 2, 8), 8) == 0 ? arg32(ctx, 4) : 0;
}

void step_vic(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 iova = video_map(ctx, vic_fd);
  // Method 16 latches register 0xC0, method 17 writes it: the job runs.
  const u32 latch[] = {0x00100001, 0x000000C0, 0x00110001, 0x00000001};
  std::memcpy(guest(ctx, video_address + vic_words_offset), latch, sizeof latch);
  const u32 id = video_syncpoint(ctx, vic_fd);
  const u32 fence = video_submit(ctx, vic_fd, vic_words_offset, 4);
  if (!check(ctx, {{iova == 0x10000000, "vic maps the video buffer at 0x10000000"},
                   {id != 0 && id != channel_syncpoint && fence == 1 && wait_for(ctx, id, fence),
                    "vic submit latching 0xC0: one increment, its fence reached"}}))
    return;
  next_step(ctx, pc);
}

void step_nvdec(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 iova = video_map(ctx, nvdec_fd);
  put32(ctx, video_address + info_offset + 96, 1920 | 1080u << 16);
  std::memset(guest(ctx, video_address + status_offset), 0xEE, 16);
  const u32 regs[4][2] = {{0x80, 9},  // VP9
                          {0x101, static_cast<u32>((iova + info_offset) >> 8)},
                          {0x109, static_cast<u32>((iova + status_offset) >> 8)},
                          {0xC0, 1}};
  for (u32 i = 0; i < 4; i++) {
    const u32 words[3] = {0x10100002, regs[i][0], regs[i][1]};  // methods 16 and 17
    std::memcpy(guest(ctx, video_address + nvdec_words_offset + 12 * i), words, sizeof words);
  }
  const u32 id = video_syncpoint(ctx, nvdec_fd);
  const u32 fence = video_submit(ctx, nvdec_fd, nvdec_words_offset, 12);
  const u8 status[16] = {0xE0, 0x1F, 0, 0, 0, 0, 0, 0, 0xA0, 0x86, 0x01, 0, 0, 0, 0, 0};  // 8160, 100000
  if (!check(ctx, {{iova == 0x10000000, "nvdec maps the same buffer at the same device address"},
                   {fence == 1 && wait_for(ctx, id, fence), "nvdec submit: its fence reached"},
                   {std::memcmp(guest(ctx, video_address + status_offset), status, 16) == 0,
                    "the VP9 job's status: 8160 macroblocks and 100000, byte for byte"}}))
    return;
  next_step(ctx, pc);
}

void step_nvdrv_close(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  bool closed = true;
  for (const u32 fd : {nvmap_fd, as_fd, ctrl_fd, ctrl_gpu_fd, channel_fd, nvdec_fd, vic_fd}) {
    const Answer a = send(ctx, nvdrv_session, cmif(2, &fd, 4));
    closed = closed && a.ok && a.data[0] == 0;
  }
  clear_args(ctx, 8);
  const bool gone = ioctl(ctx, ctrl_fd, nv_cmd(3, 0, 20, 8), 8) == 8;
  const bool handles = call(ctx, svc_close_handle, nvdrv_session) == 0 && call(ctx, svc_close_handle, sm_session) == 0;
  const bool released = call(ctx, svc_set_heap_size, 0, 0) == 0;
  if (!check(ctx, {{closed && gone, "Close of every fd: an ioctl on a closed fd answers 8"},
                   {handles && released, "the sessions closed, the heap given back"}}))
    return;
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_nvdrv_open,  step_nvmap,      step_address_space, step_channel,
                               step_submit,      step_frame,      step_clear_probe,   step_gpu_clears,
                               step_gpu_draws,   step_gpu_compute, step_event,       step_vic,        step_nvdec,         step_nvdrv_close};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

bool gpu_draws_frames() { return gpu_clears; }

constinit const StepGroup nvdrv_steps = step_group(steps);

GpuSession gpu_session() {
  return {command_address, command_va, semaphore_address, semaphore_va, gpu_clears};
}
bool gpu_submit_commands(GuestContext* ctx, u32 words, u32* id, u32* fence) {
  clear_args(ctx, 32);
  set32(ctx, 8, 1);
  set32(ctx, 12, 2);
  set64(ctx, 24, gpfifo_entry(command_va, words));
  if (ioctl(ctx, channel_fd, nv_cmd(3, 0x48, 8, 32), 32) != 0) return false;
  *id = arg32(ctx, 16);
  *fence = arg32(ctx, 20);
  return true;
}
bool gpu_wait_fence(GuestContext* ctx, u32 id, u32 fence) { return wait_for(ctx, id, fence); }

}  // namespace sample
