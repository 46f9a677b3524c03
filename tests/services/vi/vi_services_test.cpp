// vi's services as the game opens them: "vi:m", the display service and the
// objects it hands out, each command through SendSyncRequest.
#include "services/vi/vi_fixture.h"
#include "support/log_capture.h"

namespace {

// Reads eight bytes at the given byte offset of the reply. When the reply is too short the result
// is 0, not a failure, so an expected 0 cannot tell a zero answer from a missing one; tests for
// empty answers look at data_size instead.
u64 u64_of(const guest_ipc::Reply& r, u32 at) {
  u64 v = 0;
  if (at + 8 <= r.data_size) std::memcpy(&v, r.data + at, 8);
  return v;
}
u32 u32_of(const guest_ipc::Reply& r, u32 at) {
  u32 v = 0;
  if (at + 4 <= r.data_size) std::memcpy(&v, r.data + at, 4);
  return v;
}

// Gives the acquired reference back before returning, so the pointer serves to compare addresses
// while the handle or another owner keeps the object alive. Keeping the reference would upset the
// refcount of 1 that the event test expects.
KernelObject* object_of(u32 handle) {
  KernelObject* o = kernel_handle_acquire(handle, 0);
  kernel_object_release(o);
  return o;
}

}  // namespace

// Each test starts with an open session to the display service in display. Commands go out through
// call(), and object() opens the further services that the display service hands out. Guest
// buffers are passed by buffer_address and inspected through buffer().
class ViServices : public ViTest {
 protected:
  void SetUp() override {
    ViTest::SetUp();
    open_display_service();
  }
  // "vi:m", then GetDisplayService.
  void open_display_service() {
    const u32 vi = ipc_session_create(sm_create_service("vi:m"));
    const u32 one = 1;
    // The count is checked before the handle is read. From SetUp a failure here keeps the test
    // body from running; the docked test calls this function itself, to replace the session SetUp
    // opened.
    const guest_ipc::Reply r = send(vi, cmif(2, &one));
    ASSERT_EQ(r.move_count, 1u);
    display = r.move_handles[0];
  }
  // Copies the descriptors into the request's arrays, counting as it goes, with no check against
  // their capacity; the tests here pass at most one in each list. The a buffers carry input to the
  // service and the b buffers receive its output. args is stored as a pointer, which is enough
  // because send() runs before this returns.
  guest_ipc::Reply call(u32 on, u32 command, const void* args = nullptr, u32 size = 0,
                        std::initializer_list<guest_ipc::Buffer> a = {}, std::initializer_list<guest_ipc::Buffer> b = {}) {
    guest_ipc::Request q = cmif(command);
    q.args = args;
    q.args_size = size;
    for (const auto& d : a) q.a[q.a_count++] = d;
    for (const auto& d : b) q.b[q.b_count++] = d;
    return send(on, q);
  }
  // For commands that answer with one moved handle. EXPECT is used because ASSERT needs a function
  // that returns void.
  u32 object(u32 on, u32 command) {
    const guest_ipc::Reply r = call(on, command);
    EXPECT_EQ(r.move_count, 1u);
    return r.move_handles[0];
  }
  u8* buffer() { return mem_host_pointer(buffer_address); }

  u32 display = 0;
};

// Twelve fresh sessions, three names by commands 0 to 3. Command 4 is the first past the range and
// must hand out no handle.
TEST_F(ViServices, EveryGetDisplayServiceVariantOpensTheDisplayService) {
  for (const char* name : {"vi:u", "vi:s", "vi:m"})
    for (u32 command = 0; command < 4; command++) {
      const u32 vi = ipc_session_create(sm_create_service(name));
      EXPECT_EQ(call(vi, command).move_count, 1u) << name << " " << command;
    }
  const u32 vi = ipc_session_create(sm_create_service("vi:u"));
  EXPECT_EQ(call(vi, 4).move_count, 0u);
}

TEST_F(ViServices, DisplayAnswers) {
  EXPECT_EQ(u64_of(call(display, 1010), 0), 1u);
  EXPECT_EQ(u64_of(call(display, 1011), 0), 1u);
  const guest_ipc::Reply size = call(display, 1102);
  EXPECT_EQ(u64_of(size, 0), 1280u);
  EXPECT_EQ(u64_of(size, 8), 720u);
  // data_size is compared here because u64_of would give 0 for an empty reply as well as for a
  // zero.
  for (const u32 id : {1020u, 1101u, 2021u, 2031u, 2101u}) EXPECT_EQ(call(display, id).data_size, 0u) << id;
  const u32 two = 2, three = 3;
  EXPECT_EQ(u64_of(call(display, 2102, &two, 4), 0), 1u);
  EXPECT_EQ(u64_of(call(display, 2102, &three, 4), 0), 0u);

  // The 0xCC fill makes bytes the service wrote, zeros included, distinguishable from bytes it
  // left alone.
  std::memset(buffer(), 0xCC, 0x200);
  const guest_ipc::Reply list = call(display, 1000, nullptr, 0, {}, {{buffer_address, 0x200, 0}});
  EXPECT_EQ(u64_of(list, 0), 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(buffer()), "Default");
  // "Default" takes bytes 0 to 6, so the rest of the 64-byte name field, terminator included, must
  // be zero.
  for (u32 i = 7; i < 64; i++) ASSERT_EQ(buffer()[i], 0);
  EXPECT_EQ(buffer()[64], 1);
  u64 record[3];
  // The three 64-bit values start at 72 and end at 96, which is the size of the whole record.
  std::memcpy(record, buffer() + 72, 24);
  EXPECT_EQ(record[0], 1u);
  EXPECT_EQ(record[1], 1280u);
  EXPECT_EQ(record[2], 720u);
  EXPECT_EQ(buffer()[96], 0xCC) << "one 96-byte record";
  // A smaller buffer takes what fits.
  std::memset(buffer(), 0xCC, 0x200);
  // With room for five bytes the name is cut to "Defau" without a terminator, and byte 5 keeps its
  // fill.
  call(display, 1000, nullptr, 0, {}, {{buffer_address, 5, 0}});
  EXPECT_EQ(std::memcmp(buffer(), "Defau", 5), 0);
  EXPECT_EQ(buffer()[5], 0xCC);
}

TEST_F(ViServices, LayersAnswerTheNativeWindowAndIdsFromTheirCounters) {
  u8 expected[vi_native_window_size];
  vi_native_window_parcel(expected);
  std::memset(buffer(), 0xCC, 0x400);
  // The buffer is larger than the 256 bytes that get cleared, so both ends show: 60 bytes of
  // parcel, zeros up to 255, then the untouched fill from 256 on.
  const guest_ipc::Reply open = call(display, 2020, nullptr, 0, {}, {{buffer_address, 0x400, 0}});
  EXPECT_EQ(u64_of(open, 0), 60u);
  EXPECT_EQ(std::memcmp(buffer(), expected, 60), 0);
  for (u32 i = 60; i < 256; i++) ASSERT_EQ(buffer()[i], 0) << "cleared up to 256 bytes";
  EXPECT_EQ(buffer()[256], 0xCC);

  // Command 2030 puts the new id first and the parcel size at offset 8, whereas 2020 has the size
  // at offset 0. Ids rise by one a call from 200.
  for (const u64 id : {200u, 201u, 202u}) {
    const guest_ipc::Reply stray = call(display, 2030, nullptr, 0, {}, {{buffer_address, 0x100, 0}});
    EXPECT_EQ(u64_of(stray, 0), id);
    EXPECT_EQ(u64_of(stray, 8), 60u);
  }
  const u32 manager = object(display, 102);
  // These ids start at 100 although three stray layers were just made, so the two kinds count
  // separately.
  for (const u64 id : {100u, 101u}) EXPECT_EQ(u64_of(call(manager, 2010), 0), id);
  EXPECT_EQ(call(manager, 6000).data_size, 0u);
}

TEST_F(ViServices, SystemDisplayServiceAnswers) {
  const u32 system = object(display, 101);
  EXPECT_EQ(u64_of(call(system, 1200), 0), 1u);
  for (const u32 id : {1202u, 1203u}) {
    const guest_ipc::Reply r = call(system, id);
    EXPECT_EQ(u64_of(r, 0), 1280u);
    EXPECT_EQ(u64_of(r, 8), 720u);
  }
  // The mode is 16 bytes: width and height as 32-bit values, the refresh rate as a float at 8, and
  // a zero word at 12.
  const guest_ipc::Reply mode = call(system, 3200);
  ASSERT_EQ(mode.data_size, 16u);
  EXPECT_EQ(u32_of(mode, 0), 1280u);
  EXPECT_EQ(u32_of(mode, 4), 720u);
  float refresh;
  std::memcpy(&refresh, mode.data + 8, 4);
  EXPECT_EQ(refresh, 60.0f);
  EXPECT_EQ(u32_of(mode, 12), 0u);
  // Capture starts right before the call, so the empty text speaks for command 2207 alone.
  LogCapture log;
  EXPECT_EQ(call(system, 2207).data_size, 0u);
  EXPECT_EQ(log.text(), "");
}

// The sizes fit four bytes a pixel, with the height rounded up to 128 rows and the total to
// 131072. 1280x720 gives 5120 * 768 = 3932160, already a multiple; 1920x1080 gives 7680 * 1152 =
// 8847360, rounded up to 8912896. A zero side or a width of 8193 gets the smallest size, while
// 8192 is still accepted.
TEST_F(ViServices, ImageMemorySizes) {
  const struct {
    u64 w, h, size;
  } cases[] = {{1280, 720, 3932160}, {0, 720, 131072}, {1280, 0, 131072}, {8193, 720, 131072},
               {8192, 8192, 268435456}, {1, 1, 131072}, {1920, 1080, 8912896}};
  for (const auto& c : cases) {
    const u64 args[2] = {c.w, c.h};
    const guest_ipc::Reply r = call(display, 2460, args, sizeof args);
    EXPECT_EQ(u64_of(r, 0), c.size) << c.w << "x" << c.h;
    EXPECT_EQ(u64_of(r, 8), 4096u);
  }
}

namespace {
// At namespace scope because the hook that fills it is a lambda without captures.
std::vector<u64> tracked;
}

TEST_F(ViServices, TheImageMapIsZeroedAndReportedToWriteTracking) {
  // The size is no multiple of 0x10000 and ends inside the 0x30000 mapping, so the last partial
  // step is exercised and the byte after the range can be read.
  constexpr u64 map = 0x30000000, size = 0x25000;
  ASSERT_EQ(mem_map(map, 0x30000, mem_state_normal, mem_perm_rw), 0);
  tracked.clear();
  write_tracking_page_written = [](u64 address) { tracked.push_back(address); };
  for (const u32 command : {2450u, 2451u}) {
    SCOPED_TRACE(command);
    tracked.clear();
    std::memset(mem_host_pointer(map), 0xAB, 0x30000);
    const guest_ipc::Reply r = call(display, command, nullptr, 0, {}, {{map, size, 0}});
    EXPECT_EQ(r.data_size, 16u);
    for (u64 i = 0; i < size; i++) ASSERT_EQ(mem_host_pointer(map)[i], 0) << i;
    EXPECT_EQ(mem_host_pointer(map)[size], 0xAB);
    // One address per 0x10000 step, then the last byte at map + 0x24FFF, reported even though it
    // lies in the step that began at map + 0x20000.
    EXPECT_EQ(tracked, (std::vector<u64>{map, map + 0x10000, map + 0x20000, map + size - 1}));
  }
  // Above 64 MiB nothing is touched.
  tracked.clear();
  std::memset(mem_host_pointer(map), 0xAB, 16);
  // One byte more than 64 MiB, and far more than is mapped, so a clear that went ahead would run
  // off the mapping.
  call(display, 2450, nullptr, 0, {}, {{map, 0x4000001, 0}});
  EXPECT_EQ(mem_host_pointer(map)[0], 0xAB);
  EXPECT_TRUE(tracked.empty());
  write_tracking_page_written = nullptr;
}

TEST_F(ViServices, VsyncAndBufferEventsAreTheLongLivedOnes) {
  for (const u32 id : {5202u, 5203u}) {
    const guest_ipc::Reply r = call(display, id);
    ASSERT_EQ(r.copy_count, 1u);
    EXPECT_EQ(object_of(r.copy_handles[0]), &vi_vsync_event()->header);
    // Each copied handle is closed so that the refcount of 1 below shows the event outliving the
    // handles given to the guest.
    EXPECT_EQ(kernel_handle_close(r.copy_handles[0]), 0u);
  }
  EXPECT_EQ(vi_vsync_event()->header.refcount.load(), 1);
  EXPECT_EQ(vi_vsync_event()->signaled, 0);
  vi_signal_vsync();
  EXPECT_EQ(vi_vsync_event()->signaled, 1);

  const u32 relay = object(display, 100);
  const guest_ipc::Reply native = call(relay, 2);
  ASSERT_EQ(native.copy_count, 1u);
  EXPECT_EQ(object_of(native.copy_handles[0]), &vi_buffer_event()->header);
  EXPECT_EQ(vi_buffer_event()->signaled, 1) << "signaled from the start";
  EXPECT_EQ(call(relay, 1).result, 0u);
}

TEST_F(ViServices, TransactParcelCarriesTheParcelsThroughGuestBuffers) {
  for (const u32 command : {0u, 3u}) {
    SCOPED_TRACE(command);
    const u32 relay = object(display, command == 0 ? 100 : 103);
    const std::vector<u8> request = Parcel{}.words({0, 2, 0}).build();
    std::memcpy(buffer(), request.data(), request.size());
    // The reply goes 0x800 bytes behind the request in the same guest buffer, so the two do not
    // overlap.
    const u64 out = buffer_address + 0x800;
    std::memset(buffer() + 0x800, 0xCC, 0x100);
    const u32 args[2] = {1, 10};  // binder id 1, Connect
    EXPECT_EQ(call(relay, command, args, 8, {{buffer_address, request.size(), 0}}, {{out, 0x100, 0}}).result, 0u);
    // The reply is 36 bytes, a 16-byte header and five words; the next byte must keep its fill.
    EXPECT_EQ(reply_words(buffer() + 0x800, 36), (std::vector<u32>{1280, 720, 0, 0, 0}));
    EXPECT_EQ(buffer()[0x800 + 36], 0xCC);

    // An 8-byte reply does not fit 20 bytes: the buffer stays as it was.
    const u32 query[2] = {1, 9};
    const std::vector<u8> what = Parcel{}.word(2).build();
    std::memcpy(buffer(), what.data(), what.size());
    std::memset(buffer() + 0x800, 0xCC, 0x100);
    // Header and two words make 24 bytes against room for 20. Nothing is written, not even a part,
    // and the command still returns 0.
    EXPECT_EQ(call(relay, command, query, 8, {{buffer_address, what.size(), 0}}, {{out, 20, 0}}).result, 0u);
    for (u32 i = 0; i < 0x100; i++) ASSERT_EQ(buffer()[0x800 + i], 0xCC);
  }
}

// The docked setting is changed between the reset and vi_init so that initialization sees it, and
// then the display service is opened anew.
TEST_F(ViServices, ADockedStartAnswersFullHdEverywhere) {
  vi_reset_for_test();
  settings.docked = 1;
  vi_init();
  open_display_service();
  const guest_ipc::Reply size = call(display, 1102);
  EXPECT_EQ(u64_of(size, 0), 1920u);
  EXPECT_EQ(u64_of(size, 8), 1080u);
  const u32 system = object(display, 101);
  EXPECT_EQ(u32_of(call(system, 3200), 0), 1920u);
  EXPECT_EQ(u64_of(call(system, 1203), 8), 1080u);
  call(display, 1000, nullptr, 0, {}, {{buffer_address, 96, 0}});
  u64 wh[2];
  // Offset 80 skips the record's first 64-bit value at 72 and lands on width and height.
  std::memcpy(wh, buffer() + 80, 16);
  EXPECT_EQ(wh[0], 1920u);
  EXPECT_EQ(wh[1], 1080u);
  EXPECT_EQ(transact(10, Parcel{}), (std::vector<u32>{1920, 1080, 0, 0, 0}));
  Parcel q;
  q.word(1);
  EXPECT_EQ(transact(9, q), (std::vector<u32>{1080, 0}));
}
