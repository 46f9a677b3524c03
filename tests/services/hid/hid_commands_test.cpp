// "hid", its objects and "hid:sys" as the game calls them, through
// SendSyncRequest.
#include "services/hid/hid_fixture.h"
#include "support/log_capture.h"

namespace {

// Each test sends commands to a session on hid, on an object hid handed out or on hid:sys, then
// checks the result code, the reply bytes, the returned handles and the log. Handles are resolved
// to their kernel objects, because two handles with different numbers can name one object.
// object_of gives back the reference it took at once, so its pointer is borrowed and must not be
// used after the handle is closed. It also leaves reference counts as they were, which the style
// event test relies on.
KernelObject* object_of(u32 handle) {
  KernelObject* o = kernel_handle_acquire(handle, 0);
  kernel_object_release(o);  // the handle keeps it
  return o;
}

// The kind is checked before the cast, so a missing object or one that is no event counts as not
// signaled.
bool signaled(u32 handle) {
  KernelObject* o = object_of(handle);
  return o && o->kind == kernel_kind_event && reinterpret_cast<KernelEvent*>(o)->signaled;
}

}  // namespace

TEST_F(HidTest, FixedAnswersOfTheCommandTable) {
  const struct {
    u32 command;
    u32 size;         // reply data bytes
    u64 value;        // the first u64 of the reply (0 when shorter)
  } cases[] = {
      {55, 8, 0}, {59, 8, 0}, {68, 4, 1}, {82, 4, 1}, {205, 4, 1}, {211, 4, 1},
      {71, 8, 0}, {88, 8, 0}, {129, 4, 0}, {208, 4, 0}, {133, 4, 0}, {138, 4, 0},
      {400, 4, 0}, {1003, 4, 0}, {1, 0, 0}, {66, 0, 0}, {75, 0, 0}, {89, 0, 0},
      {124, 0, 0}, {300, 0, 0}, {317, 0, 0}, {1004, 0, 0},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const guest_ipc::Reply r = command(c.command);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data_size, c.size);
    // reply_u32 gives 0 when the reply has fewer than 4 bytes, so rows of size 0 pass with value
    // 0; their size is checked by the line above.
    EXPECT_EQ(c.size == 8 ? reply_u64(r) : reply_u32(r), c.value);
  }
  // This must come before the unknown command, which writes to the same capture.
  EXPECT_EQ(log.text(), "") << "fixed answers log nothing";
  // A command outside the table still succeeds, but leaves a stub line in the log.
  const guest_ipc::Reply unknown = command(9999);
  EXPECT_EQ(unknown.result, 0u);
  EXPECT_NE(log.text().find("[stub] hid cmd 9999"), std::string::npos) << log.text();
}

TEST_F(HidTest, SupportedStyleSetsChooseNpadZerosStyleAndSignalItsEvent) {
  const guest_ipc::Reply event = command_u32(106, 0);
  ASSERT_EQ(event.copy_count, 1u);
  // A set with bit 0 gives style 1 even when bit 2 is set too, as in 5 and 0x7F. Without bit 0,
  // bit 2 gives style 4, as in 4 and 6. The empty set falls back to style 1.
  const struct {
    u32 styles;
    u32 style, device;
  } cases[] = {{1, 1, 1}, {4, 4, 0x30}, {5, 1, 1}, {0x7F, 1, 1}, {0, 1, 1}, {6, 4, 0x30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.styles);
    // The event is cleared in each round, so the signal seen below must come from this round's
    // command 100.
    kernel_event_clear(reinterpret_cast<KernelEvent*>(object_of(event.copy_handles[0])));
    EXPECT_EQ(command_u32(100, c.styles).result, 0u);
    EXPECT_EQ(u32_at(hid_npad_offset_of(0) + hid_npad_style_field), c.style);
    EXPECT_EQ(u32_at(hid_npad_offset_of(0) + hid_npad_device_type_field), c.device);
    EXPECT_TRUE(signaled(event.copy_handles[0]));
    // Command 101 returns the set as it was given, not the style chosen from it.
    EXPECT_EQ(reply_u32(command(101)), c.styles);
  }
}

TEST_F(HidTest, StyleEventsAreOnePerIndexAndSignaledFromTheirCreation) {
  const guest_ipc::Reply first = command_u32(106, 32);
  const guest_ipc::Reply again = command_u32(106, 32);
  ASSERT_EQ(first.copy_count, 1u);
  ASSERT_EQ(again.copy_count, 1u);
  // Each request makes a new handle, but both lead to the same event, the one at index 8 for id
  // 32.
  EXPECT_NE(first.copy_handles[0], again.copy_handles[0]);
  EXPECT_EQ(object_of(first.copy_handles[0]), object_of(again.copy_handles[0]));
  EXPECT_EQ(object_of(first.copy_handles[0]), &hid_npad_style_event(8)->header);
  EXPECT_TRUE(signaled(first.copy_handles[0]));

  // Ids 32 and 16 have the indices 8 and 9 to themselves. The other ids here land on their low
  // three bits: 9 gives 1 and 0x10000 gives 0.
  const struct {
    u32 id, index;
  } ids[] = {{16, 9}, {0, 0}, {7, 7}, {9, 1}, {0x10000, 0}};
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    const guest_ipc::Reply r = command_u32(106, c.id);
    ASSERT_EQ(r.copy_count, 1u);
    EXPECT_EQ(object_of(r.copy_handles[0]), &hid_npad_style_event(c.index)->header);
  }
  // Closing every handle frees nothing: hid keeps its own reference.
  EXPECT_EQ(kernel_handle_close(first.copy_handles[0]), 0u);
  EXPECT_EQ(kernel_handle_close(again.copy_handles[0]), 0u);
  // One reference is left after both closes, so the event outlives the game's handles and can be
  // handed out again.
  EXPECT_EQ(hid_npad_style_event(8)->header.refcount.load(), 1);
}

TEST_F(HidTest, LedPatternsVibrationAndKeptValues) {
  // Ids 0 to 7 give a single bit, 1 shifted left by the id: 3 gives 8 and 7 gives 0x80. Ids 8 and
  // 32 give no bit.
  const struct {
    u32 id;
    u64 pattern;
  } leds[] = {{0, 1}, {3, 8}, {7, 0x80}, {8, 0}, {32, 0}};
  for (const auto& c : leds) EXPECT_EQ(reply_u64(command_u32(108, c.id)), c.pattern) << c.id;

  // The second reply word depends on bits 16 to 23 of the input. They hold 3 here and give 2; in
  // 0xFF00FFFF they are the only zero bits and give 1.
  const guest_ipc::Reply joined = command_u32(200, 0x00030000);
  EXPECT_EQ(reply_u32(joined, 0), 1u);
  EXPECT_EQ(reply_u32(joined, 4), 2u);
  const guest_ipc::Reply plain = command_u32(200, 0xFF00FFFF);
  EXPECT_EQ(reply_u32(plain, 4), 1u);

  const guest_ipc::Reply actual = command(202);
  ASSERT_EQ(actual.data_size, 16u);
  const float value[] = {0.0f, 160.0f, 0.0f, 320.0f};
  EXPECT_EQ(std::memcmp(actual.data, value, 16), 0);

  const struct {
    u32 set, get;
    u64 value;
  } pairs[] = {{120, 121, 0x1122334455667788ull}, {127, 128, 2}, {1000, 1001, 5}};
  // The getters must read 0 before anything is set, so the values found later come from the
  // setters.
  for (const auto& p : pairs) EXPECT_EQ(reply_u64(command(p.get)), 0u) << p.get;
  for (const auto& p : pairs) {
    const u64 args[2] = {0xDEAD, p.value};  // the value sits at input 8
    EXPECT_EQ(command(p.set, args, sizeof args).data_size, 0u);
  }
  // Reading back starts only after all the values are set, so two commands sharing one slot would
  // show.
  for (const auto& p : pairs) EXPECT_EQ(reply_u64(command(p.get)), p.value) << p.get;
}

TEST_F(HidTest, ObjectsEventsAndSharedMemoriesItHandsOut) {
  const guest_ipc::Reply resource = command(0);
  ASSERT_EQ(resource.move_count, 1u);
  // The object's own command 0 goes to the session handle just received, not to hid.
  const guest_ipc::Reply memory = command(0, nullptr, 0, resource.move_handles[0]);
  ASSERT_EQ(memory.copy_count, 1u);
  EXPECT_EQ(object_of(memory.copy_handles[0]), &hid_shared_memory()->header);
  EXPECT_EQ(hid_shared_memory()->size, 0x40000u);
  EXPECT_STREQ(hid_shared_memory()->header.name, "hid");
  LogCapture log;
  EXPECT_EQ(command(5, nullptr, 0, resource.move_handles[0]).result, 0u);
  EXPECT_NE(log.text().find("[stub] IAppletResource cmd 5"), std::string::npos) << log.text();

  const guest_ipc::Reply xpad = command(40);
  ASSERT_EQ(xpad.copy_count, 1u);
  EXPECT_STREQ(object_of(xpad.copy_handles[0])->name, "xpad id");
  // Unlike the style events, this one is not signaled when it is created.
  EXPECT_FALSE(signaled(xpad.copy_handles[0]));

  for (const u32 id : {58u, 62u}) {
    const guest_ipc::Reply lifo = command(id);
    ASSERT_EQ(lifo.copy_count, 1u);
    KernelObject* o = object_of(lifo.copy_handles[0]);
    ASSERT_EQ(o->kind, kernel_kind_shared_memory);
    EXPECT_EQ(reinterpret_cast<SharedMemory*>(o)->size, 0x1000u);
    EXPECT_STREQ(o->name, "hid lifo");
  }

  const guest_ipc::Reply vibration = command(203);
  ASSERT_EQ(vibration.move_count, 1u);
  // Ids need not be known to the object: even 77 succeeds with no data, and the last check shows
  // that none of them is logged.
  for (const u32 id : {0u, 1u, 2u, 77u}) {
    const guest_ipc::Reply r = command(id, nullptr, 0, vibration.move_handles[0]);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data_size, 0u);
  }
  EXPECT_EQ(log.text().find("IActiveVibrationDeviceList"), std::string::npos);
}

TEST_F(HidTest, HidSysAnswersEverythingQuietly) {
  ASSERT_NE(sm_registry_count(), 0);
  // The fixture takes a session of 0 to mean hid, so this handle must be a real one for the
  // commands to reach hid:sys.
  const u32 sys = ipc_session_create(sm_create_service("hid:sys"));
  LogCapture log;
  for (const u32 id : {0u, 1u, 300u, 65535u}) {
    const guest_ipc::Reply r = command(id, nullptr, 0, sys);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.data_size, 0u);
  }
  EXPECT_EQ(log.text(), "");
}
