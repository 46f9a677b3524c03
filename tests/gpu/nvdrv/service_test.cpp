// The service's commands, the file table and the buffering of ioctls.
#include <chrono>

#include "kernel/kernel.h"
#include "nvdrv_fixture.h"
#include "support/log_capture.h"

namespace {

// Checks the service layer around the devices: opening and closing files, copying ioctl arguments
// in and out, logging, and event queries. Requests go through the guest message interface, and the
// outcome is read from the reply, from the file and event tables, or from captured log text. File
// numbers and nvmap handles count up from 1 in these tests, so the next number handed out also
// shows whether an earlier request had an effect.
bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST_F(NvdrvTest, OpensDevicesByTheirExactPath) {
  LogCapture log;
  struct Case {
    const char* path;
    u32 kind;
  };
  // The last two paths are one character longer and one shorter than real device names, so a
  // prefix comparison in either direction would give them the wrong kind. Unknown paths still get
  // a file, of kind other.
  const Case cases[] = {
      {"/dev/nvhost-ctrl", nvdrv_kind_ctrl},     {"/dev/nvhost-ctrl-gpu", nvdrv_kind_ctrl_gpu},
      {"/dev/nvmap", nvdrv_kind_nvmap},          {"/dev/nvhost-as-gpu", nvdrv_kind_as_gpu},
      {"/dev/nvhost-gpu", nvdrv_kind_channel},   {"/dev/nvhost-nvdec", nvdrv_kind_nvdec},
      {"/dev/nvhost-vic", nvdrv_kind_vic},       {"/dev/foo", nvdrv_kind_other},
      {"/dev/nvmap2", nvdrv_kind_other},         {"/dev/nvhost-ctr", nvdrv_kind_other},
  };
  u32 expected_fd = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const u32 fd = open(c.path);
    EXPECT_EQ(fd, expected_fd++);
    ASSERT_NE(nvdrv_file(fd), nullptr);
    EXPECT_EQ(nvdrv_file(fd)->kind.load(), c.kind);
  }
  EXPECT_TRUE(has(log.text(), "nvdrv: open /dev/nvhost-ctrl -> 1\n")) << log.text();
  EXPECT_TRUE(has(log.text(), "nvdrv: open /dev/nvhost-ctrl-gpu -> 2\n")) << log.text();
}

TEST_F(NvdrvTest, APathIsCutAt63Bytes) {
  // The path is 10 + 80 = 90 bytes long. The log must show its first 63, and the open still
  // succeeds.
  const std::string long_path = "/dev/nvmap" + std::string(80, 'x');
  LogCapture log;
  EXPECT_EQ(open(long_path.c_str()), 1u);
  EXPECT_TRUE(has(log.text(), "nvdrv: open " + long_path.substr(0, 63) + " -> 1\n")) << log.text();
}

TEST_F(NvdrvTest, AFullTableAnswersMinusOneAndCloseFreesTheSlot) {
  LogCapture log;
  // Slot 0 is not handed out, so the table holds nvdrv_file_count - 1 open files.
  for (u32 i = 1; i < nvdrv_file_count; i++) ASSERT_EQ(open("/dev/nvmap"), i);
  EXPECT_EQ(open("/dev/nvmap"), 0xFFFFFFFFu);
  EXPECT_TRUE(has(log.text(), "nvdrv: open /dev/nvmap -> -1\n"));

  const u32 fd = 17;
  guest_ipc::Request close = cmif(2, &fd);
  const guest_ipc::Reply r = send(session, close);
  EXPECT_EQ(r.data_size, 4u);
  EXPECT_EQ(guest_ipc::word_at(r.data, 0), 0u);
  EXPECT_EQ(nvdrv_file(17), nullptr);
  // The lowest free slot is the one just closed. Opening a different device in it shows that the
  // kind is set anew and not left over from nvmap.
  EXPECT_EQ(open("/dev/nvhost-ctrl"), 17u);
  EXPECT_EQ(nvdrv_file(17)->kind.load(), nvdrv_kind_ctrl);
}

TEST_F(NvdrvTest, IoctlsOnFilesThatAreNotOpenAnswer8) {
  const u32 closed_fd = open("/dev/nvmap");
  const u32 fd = closed_fd;
  send(session, cmif(2, &fd));
  // Three ways of not being open: a number that was closed, one that was not handed out, and 0,
  // which open does not give.
  for (const u32 bad : {closed_fd, 300u, 0u}) {
    SCOPED_TRACE(bad);
    const NvReply r = ioctl_io(bad, nv_cmd(3, 1, 1, 8), NvArgs(8).u32_at(0, 0x1000));
    EXPECT_EQ(r.nv, nv_result_not_open);
    // A create would put its handle in this word, so 0 means the request did not reach nvmap.
    EXPECT_EQ(r.u32_at(4), 0u);
  }
  // Nothing was created meanwhile: the first handle is still 1.
  const u32 nvmap = open("/dev/nvmap");
  EXPECT_EQ(ioctl_io(nvmap, nv_cmd(3, 1, 1, 8), NvArgs(8).u32_at(0, 0x1000)).u32_at(4), 1u);
}

// An unknown device does nothing, so what comes back is exactly what was
// buffered: the bytes copied in, then zeros, for as many bytes as go back.
TEST_F(NvdrvTest, BufferingCopiesInAndBackWhatTheSizesSay) {
  // The size field sits in the command word, while in_size and out_size are the lengths of the two
  // buffers. In each row `back` equals out_size: {24, 24, 40000} returns 40000 bytes although the
  // command says 24, and {0x100, 8, 4} returns only 4.
  struct Case {
    u32 size_field;
    u64 in_size, out_size;
    u64 back;  // bytes written into the output buffer
  };
  const Case cases[] = {
      {0, 8, 8, 8},            {24, 24, 40000, 40000}, {0x100, 8, 4, 4},  {0, 20000, 20000, 20000},
      {0, 0, 16, 16},          {0x3FFF, 16, 0x5000, 0x5000},               {0, 64, 0, 0},
  };
  const u32 fd = open("/dev/foo");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size_field << ", " << c.in_size << ", " << c.out_size);
    // The filler tells a zero written by the service from a byte left alone. It covers 0x10000
    // bytes, more than the largest output of 40000, so the guard byte at out[c.back] holds filler
    // in each row.
    std::memset(guest(out_area), 0xEE, 0x10000);
    NvArgs in(c.in_size);
    for (u64 i = 0; i < c.in_size; i++) in.bytes[i] = static_cast<u8>(i * 7 + 1);
    const NvReply r = ioctl(fd, nv_cmd(3, 0, 1, c.size_field), in, c.out_size);
    EXPECT_EQ(r.nv, 0u);
    const u8* out = guest(out_area);
    u64 wrong = 0;
    // Mismatches are summed so that a broken copy gives one failure per row instead of thousands.
    // Past in_size the expected byte is 0, which also catches stale data from an earlier, larger
    // ioctl.
    for (u64 i = 0; i < c.back; i++) wrong += out[i] != (i < c.in_size ? in.bytes[i] : 0);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(out[c.back], 0xEE) << "written past the output size";
  }
}

TEST_F(NvdrvTest, EachIoctlOfEachDeviceIsLoggedTheFirstTimeOnly) {
  const u32 unknown = open("/dev/foo");
  const u32 nvmap = open("/dev/nvmap");
  LogCapture log;
  // Three equal ioctls on one device must give one line, and the same command on another device a
  // line of its own. The disp value is not the file number: the unknown device is file 1 and logs
  // 8, nvmap is file 2 and logs 1.
  for (int i = 0; i < 3; i++) ioctl(unknown, nv_cmd(3, 0, 1, 24), NvArgs(24), 40000);
  ioctl(nvmap, nv_cmd(3, 0, 1, 24), NvArgs(24), 40000);
  const std::string text = log.text();
  const std::string line = "nvdrv: ioctl c0180001 (disp 8, ipc 1, in 24 out 40000 extra 0)\n";
  // Equal first and last positions mean at most one match, since both are npos when the line is
  // missing. The next check rules that case out.
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;
  EXPECT_TRUE(has(text, line)) << text;
  EXPECT_TRUE(has(text, "nvdrv: ioctl c0180001 (disp 1, ipc 1, in 24 out 40000 extra 0)\n")) << text;
  EXPECT_TRUE(has(text, "nvdrv: ioctl c0180001 to unknown device\n")) << text;
}

TEST_F(NvdrvTest, ArgumentsOutsideGuestMemoryReachNoDevice) {
  const u32 nvmap = open("/dev/nvmap");
  LogCapture log;
  // The input past the mapped area: refused, and no handle is created.
  NvArgs in(8);
  in.u32_at(0, 0x1000);
  std::memcpy(guest(in_area), in.bytes.data(), 8);
  const u32 words[2] = {nvmap, nv_cmd(3, 1, 1, 8)};
  guest_ipc::Request q = cmif(1, nullptr);
  q.args = words;
  q.args_size = 8;
  // Eight bytes that begin four before the end of the argument area, so only the first half is
  // mapped. Checking the start address alone would let this through.
  q.a[q.a_count++] = {args_area + args_area_size - 4, 8, 0};
  q.b[q.b_count++] = {out_area, 8, 0};
  const guest_ipc::Reply r = send(session, q);
  EXPECT_EQ(guest_ipc::word_at(r.data, 0), nv_result_refused);
  EXPECT_TRUE(has(log.text(), "is not guest memory")) << log.text();
  // An output that cannot be written back: the device still answers.
  const NvReply created = ioctl(nvmap, nv_cmd(3, 1, 1, 8), in, 8, 1, 0, in_area, 0x40000000);
  EXPECT_EQ(created.nv, 0u);
  // Handle 2 proves both halves: the refused request created nothing and the one with the lost
  // output created exactly one buffer.
  EXPECT_EQ(ioctl_io(nvmap, nv_cmd(3, 1, 1, 8), in).u32_at(4), 2u);
}

// Guards the order of the checks. If the service allocated, cleared or walked the stated length
// before finding the range unmapped, this request would take far longer than the two second limit
// or run out of memory.
TEST_F(NvdrvTest, HugeBuffersAnswerAtOnce) {
  const u32 fd = open("/dev/nvhost-ctrl");
  const auto start = std::chrono::steady_clock::now();
  const u32 words[2] = {fd, nv_cmd(3, 0, 20, 0)};
  guest_ipc::Request q = cmif(1);
  q.args = words;
  q.args_size = 8;
  q.a[q.a_count++] = {0x40000000, 0xFFFFFFFFFull, 0};  // 64 GiB, nowhere mapped
  q.b[q.b_count++] = {0x50000000, 0xFFFFFFFFFull, 0};
  const guest_ipc::Reply r = send(session, q);
  EXPECT_EQ(guest_ipc::word_at(r.data, 0), nv_result_refused);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(NvdrvTest, OtherCommandsAnswerZeroOrTheStub) {
  LogCapture log;
  // These commands answer with one zero word. The second group returns no data at all and leaves a
  // stub line in the log, and both groups report success to the caller.
  for (const u32 command : {3u, 5u, 6u, 8u, 9u, 10u, 13u}) {
    SCOPED_TRACE(command);
    const guest_ipc::Reply r = send(session, cmif(command));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data_size, 4u);
    EXPECT_EQ(guest_ipc::word_at(r.data, 0), 0u);
  }
  for (const u32 command : {7u, 14u, 99u}) {
    SCOPED_TRACE(command);
    const guest_ipc::Reply r = send(session, cmif(command));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data_size, 0u);
    EXPECT_TRUE(has(log.text(), "  [stub] nvdrv cmd " + std::to_string(command) + " -> ok\n")) << log.text();
  }
}

// Keeps the handle and the object behind it apart, because two queries may give different handles
// to the same event.
struct EventAnswer {
  u32 handle;
  KernelEvent* event;
};

class NvdrvEvents : public NvdrvTest {
 protected:
  // Sends command 4 and expects exactly one copied handle with a zero status word. The lookup is
  // limited to objects of the event kind, which is what the cast in the return relies on. Callers
  // test the pointer for null before using it.
  EventAnswer query(u32 id) {
    const u32 args[2] = {1, id};
    guest_ipc::Request q = cmif(4);
    q.args = args;
    q.args_size = 8;
    const guest_ipc::Reply r = send(session, q);
    EXPECT_EQ(r.copy_count, 1u);
    EXPECT_EQ(r.data_size, 4u);
    EXPECT_EQ(guest_ipc::word_at(r.data, 0), 0u);
    KernelObject* o = kernel_handle_lookup_kind(r.copy_handles[0], kernel_kind_event);
    return {r.copy_handles[0], reinterpret_cast<KernelEvent*>(o)};
  }
};

TEST_F(NvdrvEvents, QueryEventOfASlotGivesItsOneEvent) {
  const EventAnswer a = query(5);
  // Both 5 and 0x10000005 name slot 5 here, so the two handles differ while the event is the same.
  // 0x45 is no slot for a query and gets a separate event with another name.
  const EventAnswer b = query(0x10000005);
  const EventAnswer c = query(0x45);  // slot 5 only through the 0x1 form
  ASSERT_NE(a.event, nullptr);
  EXPECT_NE(a.handle, b.handle);
  EXPECT_EQ(a.event, b.event);
  EXPECT_STREQ(a.event->header.name, "nv event");
  EXPECT_EQ(nvdrv_event_get(5), a.event);
  ASSERT_NE(c.event, nullptr);
  EXPECT_NE(c.event, a.event);
  EXPECT_STREQ(c.event->header.name, "nv query");
  // The slot keeps its event when every handle to it is closed.
  close_handle(a.handle);
  close_handle(b.handle);
  EXPECT_EQ(query(5).event, a.event);
}

TEST_F(NvdrvEvents, EventRegisterCreatesTheSlotsEventFirst) {
  const u32 ctrl = open("/dev/nvhost-ctrl");
  // Registering reads 0x46 as slot 6, unlike a query, where 0x45 above did not reach slot 5. Since
  // no query came first, the event is made here and carries the register path's name.
  EXPECT_EQ(ioctl_io(ctrl, nv_cmd(1, 0, 31, 4), NvArgs(4).u32_at(0, 0x46)).nv, 0u);
  auto* registered = static_cast<KernelEvent*>(nvdrv_event_get(6));
  ASSERT_NE(registered, nullptr);
  EXPECT_STREQ(registered->header.name, "nvhost event");
  EXPECT_EQ(query(6).event, registered);
  // Registering again, now with the plain slot number, must keep the existing event, or handles
  // given out earlier would refer to an object the slot no longer uses.
  ioctl_io(ctrl, nv_cmd(1, 0, 31, 4), NvArgs(4).u32_at(0, 6));
  EXPECT_EQ(nvdrv_event_get(6), registered);
}

}  // namespace
