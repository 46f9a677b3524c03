// The display as a game opens it: "vi:m", the display service and the relay
// (binder) service, the default display and its size, a layer's native
// window, the vsync event and the buffer queue's Connect; then the frame
// loop on a guest thread of its own, which waits for each vsync and logs
// every change of npad 0's buttons. Once the GPU's own steps ran (they count
// on a GPU no one else uses), two block-linear frame buffers of the game's
// own memory go into the queue as nvmap buffers, and from then on each
// vsync the loop dequeues a buffer, draws its frame into it (on the GPU when
// the renderer clears, in the same submission; see steps_frame.h), submits a
// GPFIFO entry for a fence and queues the buffer with that fence (Y held
// turns the frame by 180 degrees).
#include <atomic>
#include <cstring>

#include "guest_calls.h"
#include "guest_gpu.h"
#include "guest_nvdrv.h"
#include "steps.h"
#include "steps_frame.h"
#include "steps_hid.h"

namespace sample {
namespace {

// The display's memory, mapped in the alias region apart from the heap
// (later steps resize the heap while the frame loop runs): the parcels, the
// ioctl arguments, the command page and the two frame buffers.
constexpr u64 vi_memory = 0x340000000;
constexpr u64 layer_buffer = vi_memory;
constexpr u64 request_parcel = vi_memory + 0x1000;
constexpr u64 reply_parcel = vi_memory + 0x2000;
constexpr u64 nv_args = vi_memory + 0x3000;
// Two pushbuffers (one per frame parity), the semaphore, the frames' GPU data.
constexpr u64 command_page = vi_memory + 0x10000;
constexpr u32 command_page_size = 0x10000;
constexpr u64 pushbuffer_size = 0x1000, semaphore_offset = 0x2000, copy_offset = 0x3000, gpu_data_offset = 0x4000;
static_assert(gpu_data_offset + frame_gpu_data_size <= command_page_size);
constexpr u64 frame_buffers = vi_memory + 0x20000;  // 128 KiB aligned
constexpr u32 frame_size = 0x3C0000;                // 1280x720 RGBA8, block height 16 GOBs
constexpr u32 frame_buffer_count = 2;
// The textured panels' memory, past the frame buffers.
constexpr u64 frame_textures = frame_buffers + u64{frame_buffer_count} * frame_size;
constexpr u64 vi_memory_size = 0x20000 + u64{frame_buffer_count} * frame_size + frame_textures_size;

constexpr u32 colour_format = 0x532120;  // logged by vi only
constexpr u64 one_second = 1000000000;
constexpr u32 frames = 180;
constexpr u64 full_key_lifo = 0x9A00 + 0x28;

u32 sm_handle = 0, display = 0, relay = 0, vsync = 0;
u32 frame_loop = 0;  // the thread's handle once it runs
u32 width = 0, height = 0;
// The GPU the frame loop submits to.
u32 nvdrv = 0, nvmap_fd = 0, as_fd = 0, ctrl_fd = 0, channel_fd = 0;
u32 command_handle = 0, frame_handles[frame_buffer_count] = {}, textures_handle = 0;
u64 command_va = 0, frame_vas[frame_buffer_count] = {}, textures_va = 0;
// Set once the buffers are in the queue: the frame loop presents from then on.
std::atomic<bool> buffers_ready{false};

u32 step_count();

FrameGpuData frame_gpu_data() {
  return {command_page + gpu_data_offset, command_va + gpu_data_offset, frame_textures, textures_va};
}

u32 word(GuestContext* ctx, u64 address) {
  u32 v;
  std::memcpy(&v, guest(ctx, address), 4);
  return v;
}

// A request parcel as the game's library writes it: the header, the
// interface token, then the transaction's words.
u32 write_parcel(GuestContext* ctx, u64 at, const u32* words, u32 count) {
  u8* p = guest(ctx, at);
  const char* name = "android.gui.IGraphicBufferProducer";
  const u32 n = static_cast<u32>(std::strlen(name));
  const u32 token_bytes = (2 * n + 5) & ~3u;
  const u32 data_size = 8 + token_bytes + 4 * count;
  const u32 header[4] = {data_size, 16, 0, 16 + data_size};
  std::memcpy(p, header, 16);
  const u32 strict[2] = {0x100, n};
  std::memcpy(p + 16, strict, 8);
  std::memset(p + 24, 0, token_bytes);
  for (u32 i = 0; i < n; i++) p[24 + 2 * i] = static_cast<u8>(name[i]);
  std::memcpy(p + 24 + token_bytes, words, 4 * count);
  return 16 + data_size;
}

// TransactParcel on the relay service: the binder id 1 and the code, the
// request parcel in an A buffer, the reply in a B buffer.
Sent transact(GuestContext* ctx, u32 code, const u32* words, u32 count) {
  const u32 size = write_parcel(ctx, request_parcel, words, count);
  std::memset(guest(ctx, reply_parcel), 0xCC, 0x400);
  const u32 args[3] = {1, code, 0};
  guest_ipc::Request q = cmif(0, args, sizeof args);
  q.a[q.a_count++] = {request_parcel, size, 0};
  q.b[q.b_count++] = {reply_parcel, 0x400, 0};
  return send(ctx, relay, q);
}

void step_vi_display(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm_handle)) {
    say(ctx, "ok no \"sm:\" port: the vi steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const Sent vi = get_service(ctx, sm_handle, "vi:m");
  const u32 one = 1;
  const Sent service = send(ctx, vi.reply.move_handles[0], cmif(2, &one, 4));
  display = service.reply.move_handles[0];
  const Sent relay_service = send(ctx, display, cmif(100));
  relay = relay_service.reply.move_handles[0];
  char name[64] = "Default";
  const Sent opened = send(ctx, display, cmif(1010, name, sizeof name));
  const u64 display_id = 1;
  const Sent size = send(ctx, display, cmif(1102, &display_id, 8));
  width = size.reply.data_size >= 16 ? guest_ipc::word_at(size.reply.data, 0) : 0;
  height = size.reply.data_size >= 16 ? guest_ipc::word_at(size.reply.data, 8) : 0;
  const bool handheld = width == 1280 && height == 720, docked = width == 1920 && height == 1080;
  if (!check(ctx, {{answered_handle(vi) && answered_handle(service) && answered_handle(relay_service),
                    "vi: vi:m, the display service and the relay service"},
                   {answered(opened, 10 + 2) && opened.data0 == 1, "vi: OpenDisplay(Default) is display 1"},
                   {handheld || docked, docked ? "vi: the display is 1920 x 1080 (docked)"
                                               : "vi: the display is 1280 x 720 (handheld)"}}))
    return;
  next_step(ctx, pc);
}

void step_vi_layer(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const bool memory = call(ctx, svc_map_physical_memory, vi_memory, vi_memory_size) == 0;
  struct {
    char name[64] = "Default";
    u64 layer = 0;
    u64 applet_resource_user = 0;
  } args;
  std::memset(guest(ctx, layer_buffer), 0xCC, 0x200);
  guest_ipc::Request q = cmif(2020, &args, sizeof args);
  q.b[q.b_count++] = {layer_buffer, 0x200, 0};
  const Sent layer = send(ctx, display, q);
  const u8 native_window[60] = {40, 0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 56, 0, 0, 0, 2, 0, 0, 0,
                                1,  0, 0, 0, 1,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0,
                                'd', 'i', 's', 'p', 'd', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool cleared = true;
  for (u32 i = 60; i < 256; i++) cleared = cleared && guest(ctx, layer_buffer)[i] == 0;
  const u64 display_id = 1;
  const Sent event = send(ctx, display, cmif(5202, &display_id, 8));
  vsync = event.reply.copy_handles[0];
  if (!check(ctx, {{memory, "vi: MapPhysicalMemory for the parcels and the frame buffers"},
                   {answered(layer, 10 + 2) && layer.data0 == 60 &&
                        std::memcmp(guest(ctx, layer_buffer), native_window, 60) == 0 && cleared,
                    "vi: OpenLayer writes the 60-byte native window parcel, byte for byte"},
                   {answered(event, 0x80000008) && event.reply.copy_count == 1 && wait_one(ctx, vsync, one_second),
                    "vi: the vsync event comes"}}))
    return;
  next_step(ctx, pc);
}

void step_vi_connect(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 connect[3] = {0, 2, 0};  // no listener, the CPU's API, no producer's controlled by app
  const Sent s = transact(ctx, 10, connect, 3);
  const u32 expected[9] = {20, 16, 0, 36, width, height, 0, 0, 0};
  bool reply = true;
  for (u32 i = 0; i < 9; i++) reply = reply && word(ctx, reply_parcel + 4 * i) == expected[i];
  if (!check(ctx, {{answered(s, 10) && reply, "vi: Connect answers the display's size"}})) return;
  next_step(ctx, pc);
}

// ---- The GPU behind the frame buffers ----

// One Ioctl with `size` bytes of arguments at nv_args going in and back.
u32 ioctl(GuestContext* ctx, u32 fd, u32 cmd, u32 size) {
  NvdrvDevices d;
  d.session = nvdrv;
  d.args = nv_args;
  return nvdrv_ioctl(ctx, d, fd, cmd, size);
}
u32 arg(GuestContext* ctx, u64 offset) { return word(ctx, nv_args + offset); }
void set_arg(GuestContext* ctx, u64 offset, u32 v) { std::memcpy(guest(ctx, nv_args + offset), &v, 4); }
void clear_args(GuestContext* ctx) { std::memset(guest(ctx, nv_args), 0, 64); }

u32 nvmap_buffer(GuestContext* ctx, u32 size, u64 address, u32 alignment) {
  const auto io = [ctx](u32 fd, u32 cmd, u32 n) { return ioctl(ctx, fd, cmd, n); };
  return sample::nvmap_buffer(ctx, io, nv_args, nvmap_fd, size, address, alignment);
}

// The graphic buffer a game's library flattens for SetPreallocatedBuffer.
constexpr u32 graphic_buffer_words = 91;  // 364 bytes
void graphic_buffer(u32 nvmap_id, u32* out) {
  std::memset(out, 0, 4 * graphic_buffer_words);
  out[16 / 4] = 1;  // RGBA 8888
  out[44 / 4] = nvmap_id;
  out[92 / 4] = frame_width;
  out[96 / 4] = frame_height;
  out[100 / 4] = colour_format;
  out[108 / 4] = 3;  // block-linear
  out[112 / 4] = frame_pitch;
  out[120 / 4] = 0;  // the image starts the buffer
  out[128 / 4] = frame_bhl;
}

// The frame loop's GPU: a session of its own, the devices, the command page
// and the two frame buffers as nvmap buffers over the display's memory, the
// command page in the GPU's address space, a channel; then both buffers in
// the queue's slots 0 and 1.
void step_vi_buffers(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!frame_loop) {
    say(ctx, "ok no frame loop: no frame buffers");
    next_step(ctx, pc);
    return;
  }
  NvdrvDevices d;
  const bool opened = nvdrv_open_devices(ctx, sm_handle, nv_args, &d);
  nvdrv = d.session;
  nvmap_fd = d.nvmap;
  as_fd = d.as;
  ctrl_fd = d.ctrl;
  channel_fd = d.channel;
  command_handle = nvmap_buffer(ctx, command_page_size, command_page, 0x1000);
  for (u32 i = 0; i < frame_buffer_count; i++)
    frame_handles[i] = nvmap_buffer(ctx, frame_size, frame_buffers + u64{i} * frame_size, 0x20000);
  clear_args(ctx);
  const bool space = ioctl(ctx, as_fd, nv_cmd(1, 0x41, 9, 40), 40) == 0;
  clear_args(ctx);
  set_arg(ctx, 8, command_handle);
  const bool mapped = ioctl(ctx, as_fd, nv_cmd(3, 0x41, 6, 40), 40) == 0;
  command_va = u64{arg(ctx, 36)} << 32 | arg(ctx, 32);
  for (u32 i = 0; i < frame_buffer_count; i++) {
    clear_args(ctx);
    set_arg(ctx, 8, frame_handles[i]);
    set_arg(ctx, 12, 0x20000);
    const bool frame_mapped = ioctl(ctx, as_fd, nv_cmd(3, 0x41, 6, 40), 40) == 0;
    frame_vas[i] = frame_mapped ? u64{arg(ctx, 36)} << 32 | arg(ctx, 32) : 0;
  }
  textures_handle = nvmap_buffer(ctx, frame_textures_size, frame_textures, 0x20000);
  clear_args(ctx);
  set_arg(ctx, 8, textures_handle);
  set_arg(ctx, 12, 0x20000);
  textures_va = textures_handle && ioctl(ctx, as_fd, nv_cmd(3, 0x41, 6, 40), 40) == 0
                    ? u64{arg(ctx, 36)} << 32 | arg(ctx, 32)
                    : 0;
  if (command_va) frame_gpu_data_write(ctx, frame_gpu_data());
  const bool channel = nvdrv_channel(ctx, d);
  bool queued = true;
  for (u32 i = 0; i < frame_buffer_count; i++) {
    u32 words[4 + graphic_buffer_words] = {i, 1, 4 * graphic_buffer_words, 0};
    graphic_buffer(frame_handles[i], words + 4);
    const Sent set = transact(ctx, 14, words, 4 + graphic_buffer_words);
    queued = queued && answered(set, 10) && word(ctx, reply_parcel) == 4 && word(ctx, reply_parcel + 16) == 0;
  }
  // The queue gives back what it was given.
  const u32 slot = 1;
  transact(ctx, 1, &slot, 1);
  u32 expected[graphic_buffer_words];
  graphic_buffer(frame_handles[1], expected);
  const bool requested = word(ctx, reply_parcel + 16) == 1 && word(ctx, reply_parcel + 20) == sizeof expected &&
                         std::memcmp(guest(ctx, reply_parcel + 28), expected, sizeof expected) == 0;
  if (!check(ctx, {{opened, "vi: a session of nvdrv for the frames, its four devices open"},
                   {command_handle && frame_handles[0] && frame_handles[1] && space && mapped && command_va &&
                        frame_vas[0] && frame_vas[1] && textures_va,
                    "vi: nvmap buffers over the display's memory, the command page, the frame buffers and the "
                    "textures in the GPU's address space"},
                   {channel, "vi: a channel for the frames' submissions"},
                   {queued, "vi: SetPreallocatedBuffer: the two 1280x720 block-linear buffers in slots 0 and 1"},
                   {requested, "vi: RequestBuffer(1) gives back the graphic buffer as it was given"}}))
    return;
  buffers_ready.store(true, std::memory_order_release);
  next_step(ctx, pc);
}

void step_vi_frame_loop(GuestContext* ctx, u64 pc);

const GuestFunction steps[] = {step_vi_display, step_vi_layer, step_vi_connect, step_vi_frame_loop};
const GuestFunction buffer_steps[] = {step_vi_buffers};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

// ---- The frame loop ----

u64 newest_buttons(GuestContext* ctx) {
  if (!hid_mapped) return 0;
  const u64 lifo = hid_mapped + full_key_lifo;
  const u64 index =
      std::atomic_ref<u64>(*reinterpret_cast<u64*>(guest(ctx, lifo + 16))).load(std::memory_order_acquire) % 17;
  u64 buttons;
  std::memcpy(&buttons, guest(ctx, lifo + 32 + index * 0x30 + 16), 8);
  return buttons;
}

// DequeueBuffer: the slot, or 0xFFFFFFFF when the reply is not the one
// with an empty fence.
u32 dequeue(GuestContext* ctx) {
  const u32 args[5] = {0, frame_width, frame_height, 1, 0xB00};  // sync, size, RGBA 8888, usage
  const Sent s = transact(ctx, 3, args, 5);
  const bool fence = word(ctx, reply_parcel + 24) == 36 && word(ctx, reply_parcel + 32) == 0 &&
                     word(ctx, reply_parcel + 36) == 0xFFFFFFFF;
  return answered(s, 10) && word(ctx, reply_parcel) == 56 && fence ? word(ctx, reply_parcel + 16) : 0xFFFFFFFF;
}

struct Fence {
  u32 id, value;
};
// Submits the frame's pushbuffer, `m`'s words (drawing on the GPU path) then
// the release of the frame's number into the semaphore: its fence {id,
// value}, or {0, 0} when refused.
Fence submit(GuestContext* ctx, u32 frame, Methods& m) {
  const u64 semaphore_va = command_va + semaphore_offset;
  m.set(0, 0x4, {hi(semaphore_va), lo(semaphore_va), frame + 1, 0x01000002});
  clear_args(ctx);
  set_arg(ctx, 8, 1);
  set_arg(ctx, 12, 2);  // two increments when done
  const u64 entry = gpfifo_entry(command_va + (m.at - command_page), m.count);
  set_arg(ctx, 24, lo(entry));
  set_arg(ctx, 28, hi(entry));
  if (ioctl(ctx, channel_fd, nv_cmd(3, 0x48, 8, 32), 32) != 0) return {0, 0};
  return {arg(ctx, 16), arg(ctx, 20)};
}

// QueueBuffer with the whole frame as crop, the transform and the fence.
bool queue(GuestContext* ctx, u32 slot, u32 transform, Fence fence) {
  u32 words[3 + 21] = {slot, 84, 0};
  u32* input = words + 3;
  input[12 / 4 + 2] = frame_width;
  input[12 / 4 + 3] = frame_height;
  input[32 / 4] = transform;
  input[44 / 4] = 1;  // swap interval
  input[48 / 4] = 1;
  input[52 / 4] = fence.id;
  input[56 / 4] = fence.value;
  const Sent s = transact(ctx, 7, words, 3 + 21);
  return answered(s, 10) && word(ctx, reply_parcel + 16) == width && word(ctx, reply_parcel + 20) == height;
}

// SyncptWait with a 2 s limit: true when reached.
bool fence_reached(GuestContext* ctx, Fence fence) {
  clear_args(ctx);
  set_arg(ctx, 0, fence.id);
  set_arg(ctx, 4, fence.value);
  set_arg(ctx, 8, 2000);
  return ioctl(ctx, ctrl_fd, nv_cmd(3, 0, 22, 16), 16) == 0;
}

#ifdef SAMPLE_STAYS
constexpr bool loop_stays = true;
#else
constexpr bool loop_stays = false;
#endif

// Every vsync: the buttons; once the buffers are in the queue, a frame.
void entry_frame_loop(GuestContext* ctx, u64) {
  u64 shown = 0;
  Fence last = {};
  bool on_gpu = false;
  for (u32 frame = 0; loop_stays || frame < frames;) {
    if (!wait_one(ctx, vsync, bounded)) {
      check(ctx, {{false, "vi: the vsync event stopped"}});
      return;
    }
    call(ctx, svc_reset_signal, vsync);
    const u64 buttons = newest_buttons(ctx);
    if (buttons != shown) say(ctx, "buttons %llx", static_cast<unsigned long long>(buttons));
    shown = buttons;
    if (!buffers_ready.load(std::memory_order_acquire)) continue;
    if (frame == 0) {
      on_gpu = gpu_draws_frames();
      say(ctx, on_gpu ? "frames drawn on the GPU: bars and bands by clears, the marker by shaders"
                      : "frames drawn on the CPU (no renderer)");
    }
    const u32 slot = dequeue(ctx);
    if (slot >= frame_buffer_count) {
      check(ctx, {{false, "vi: DequeueBuffer answers slot 0 or 1"}});
      return;
    }
    const FrameState state{frame, buttons};
    Methods m{ctx, command_page + (frame % 2) * pushbuffer_size};
    const u64 frame_address = frame_buffers + u64{slot} * frame_size;
    if (on_gpu) {
      frame_gpu_commands(m, frame_gpu_data(), frame_vas[slot], state);
      if (frame == 0 || frame == textures_check_frame)
        frame_gpu_copy_out(m, frame_vas[slot], command_va + copy_offset);
    } else {
      draw_frame_cpu(ctx, frame_address, state);
    }
    last = submit(ctx, frame, m);
    if (!last.id || !queue(ctx, slot, buttons & button_y ? 3 : 0, last)) {
      check(ctx, {{false, "vi: the frame's submission and QueueBuffer"}});
      return;
    }
    // The first frame the GPU drew, put in memory for the copy.
    if (on_gpu && frame == 0) {
      bool copied = fence_reached(ctx, last);
      for (u32 i = 0; i < 16 * 8; i++)
        copied = copied && word(ctx, command_page + copy_offset + 4 * i) == bar_colours[0];
      if (!check(ctx, {{copied && frame_matching_pixels(ctx, frame_address, state) == frame_width * frame_height,
                        "vi: the first frame drawn on the GPU, in memory after a DMA copy: all 921600 pixels where "
                        "the picture puts them"}}))
        return;
      say(ctx, "textures: %u panels drawn, frame %u", frame_textured_drawn(), frame);
    }
    // A later frame: the GPU has read the animated texture again since the
    // CPU moved its band.
    if (on_gpu && frame == textures_check_frame &&
        !check(ctx, {{fence_reached(ctx, last) &&
                          frame_matching_pixels(ctx, frame_address, state) == frame_width * frame_height,
                      "vi: frame 89 in memory, every pixel where the picture puts it: the band the CPU moved at frame 60 "
                      "shows"}}))
      return;
    // Once a second, which frame the GPU drew last: its marker is where
    // marker_x puts it, the rest of the picture is the same every frame.
    if (on_gpu && frame % 60 == 0) say(ctx, "bands: frame %u", frame);
    frame++;
    stall_once_for_statistics(ctx);
  }
  const bool released = fence_reached(ctx, last) && word(ctx, command_page + semaphore_offset) == frames;
  if (!check(ctx, {{released, "vi: 180 frames drawn and queued, each after its submission (the last released 180)"}}))
    return;
  call(ctx, svc_exit_thread, 0);
  ctx->pc = 0;
}

const GuestFunction entries[] = {entry_frame_loop};
constexpr u64 entries_base = entry_area + step_stride * 16;  // past the kernel steps' entries

void step_vi_frame_loop(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 stack = shared_address - 0x400 * 16;
  const bool created = call6(ctx, svc_create_thread, 0, entries_base, 0, stack, 44, static_cast<u64>(-2)) == 0;
  const u32 thread = static_cast<u32>(ctx->x[1]);
  const bool started = created && call(ctx, svc_start_thread, thread) == 0;
  if (!check(ctx, {{started, "vi: the frame loop runs on a thread of its own"}})) return;
  frame_loop = thread;
  next_step(ctx, pc);
}

}  // namespace

constinit const StepGroup vi_steps = step_group(steps);
constinit const StepGroup vi_buffer_steps = step_group(buffer_steps);
constinit const EntryGroup vi_entries = entry_group(entries_base, entries);

bool join_frame_loop(GuestContext* ctx) {
  if (!frame_loop) return true;
  return check(ctx, {{wait_one(ctx, frame_loop, bounded), "vi: the frame loop ended"}});
}

}  // namespace sample
