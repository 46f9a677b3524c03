// am through its sessions: the proxy's interfaces and their fixed answers,
// the message queue, storages and their accessors, the launch parameter.
#include "services/am/am.h"

#include <cstring>

#include "core/settings.h"
#include "services/acc/acc.h"
#include "services/sm/sm.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// Each test starts from reset applet state with one open proxy session and works as a guest would:
// it asks the proxy for an interface by command number, calls that session, and compares result
// codes, bytes and handles. The events, the settings and the message queue are globals rather than
// session state, so SetUp puts the events in place and resets the rest before the first session
// opens, and TearDown puts back the two settings that tests change. Buffers pass through one
// scratch region of guest memory, area, which later calls overwrite.
class Am : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    KernelEvent** events[] = {&hle_event_applet_msg, &hle_event_launchable, &hle_event_res_change};
    const char* names[] = {"applet msg", "launchable", "res change"};
    for (u32 i = 0; i < 3; i++) {
      *events[i] = kernel_event_create(names[i], 0);
      // The global pointer gets a reference of its own, so closing the handles that commands give
      // out cannot take the last one.
      kernel_object_retain(&(*events[i])->header);
    }
    applet_reset_for_test();
    applet_keyboard_reset_for_test();
    appl = open(applet_oe_open_service());
    proxy = object(appl, 0);
  }
  void TearDown() override {
    settings.docked = 0;
    settings.language = 1;
    applet_reset_for_test();
    ServiceTest::TearDown();
  }
  u32 interface(u32 command) { return object(proxy, command); }
  // A storage's bytes through a new accessor.
  std::vector<u8> storage_bytes(u32 storage, u64 size) {
    // Command 0 on the storage opens the accessor. On the accessor, command 0 gives the size and
    // command 11 reads from an offset into the B buffer. The bytes land in area, so whatever a
    // test had put there is gone afterwards.
    const u32 accessor = object(storage, 0);
    EXPECT_EQ(call(accessor, 0).at<u64>(0), size);
    EXPECT_EQ(call(accessor, 11, u64_bytes(0), {{'B', area, size}}).result, 0u);
    close_handle(accessor);
    return read(area, size);
  }
  u32 appl = 0, proxy = 0;
};

TEST_F(Am, TheProxyHandsOutEachInterface) {
  const struct {
    u32 command;
    const char* name;
  } rows[] = {{0, "ICommonStateGetter"},          {1, "ISelfController"},       {2, "IWindowController"},
              {3, "IAudioController"},            {4, "IDisplayController"},    {10, "IProcessWindingController"},
              {11, "ILibraryAppletCreator"},      {20, "IApplicationFunctions"}, {1000, "IDebugFunctions"}};
  for (const auto& row : rows) {
    // Each command gives a new session handle, closed again once its object's name is checked.
    const u32 h = interface(row.command);
    EXPECT_STREQ(object_name(h), row.name);
    close_handle(h);
  }
  // The other service hands out a proxy of the same kind, so the command table above is checked
  // through one of them only.
  EXPECT_STREQ(object_name(object(open(applet_ae_open_service()), 0)), "IApplicationProxy");
  LogCapture log;
  // Commands without an answer of their own still succeed with no data. The proxy leaves a stub
  // line in the log for them, which is why the capture starts before these calls.
  run_cases(*this, proxy, {{"other", 7, {}, 0, {}}});
  run_cases(*this, appl, {{"other", 5, {}, 0, {}}});
  EXPECT_NE(log.text().find("[stub] IApplicationProxy cmd 7 -> ok"), std::string::npos);
  // Display and debug functions answer everything without a word.
  const u32 display = interface(4), debug = interface(1000);
  run_cases(*this, display, {{"any", 3, {}, 0, {}}});
  run_cases(*this, debug, {{"any", 12, {}, 0, {}}});
  EXPECT_EQ(log.text().find("IDisplayController"), std::string::npos);
  EXPECT_EQ(log.text().find("IDebugFunctions"), std::string::npos);
}

TEST_F(Am, TheCommonStateGetterAnswersItsTable) {
  const u32 getter = interface(0);
  // A row reads: name, command, input bytes, expected result, expected data, then how many copied
  // handles and how many moved handles come back. The last two default to none.
  run_cases(*this, getter,
            {
                {"GetEventHandle", 0, {}, 0, {}, 1},
                {"8", 8, {}, 0, {0}},
                {"100", 100, {}, 0, {0}},
                {"GetCurrentFocusState", 9, {}, 0, {1}},
                {"GetAcquiredSleepLockEvent", 13, {}, 0, {}, 1},
                {"resolution change event", 61, {}, 0, {}, 1},
                {"resolution change event 63", 63, {}, 0, {}, 1},
                {"300", 300, {}, 0, u32_bytes(0)},
                {"400", 400, {}, 0, {}, 1},
                {"401", 401, {}, 0, {}, 1},
                {"403", 403, {}, 0, {}, 1},
                {"10", 10, {}, 0, {}},
                {"55", 55, {}, 0, {}},
                {"900", 900, {}, 0, {}},
            });
  // The events are the long-lived ones.
  const ServiceAnswer msg = call(getter, 0), res = call(getter, 61);
  // Comparing addresses shows that the handle leads to the global event itself. A new event with
  // the same name would never be signaled by a pushed message.
  EXPECT_EQ(handle_object(msg.copy_handles[0]), &hle_event_applet_msg->header);
  EXPECT_EQ(handle_object(res.copy_handles[0]), &hle_event_res_change->header);
  const ServiceAnswer lock = call(getter, 13);
  EXPECT_STREQ(handle_object(lock.copy_handles[0])->name, "sleep lock");
  EXPECT_STREQ(handle_object(call(getter, 400).copy_handles[0])->name, "csg ev");
}

TEST_F(Am, TheModeAndResolutionFollowDockedAtEachCall) {
  const u32 getter = interface(0);
  // The third pass goes back to 0 on the same session, so a value remembered from the first or
  // second call would show up.
  for (const i32 docked : {0, 1, 0}) {
    SCOPED_TRACE(docked);
    settings.docked = docked;
    // Command 5 answers a single byte, compared with its padding; command 6 gives the same value
    // as a whole u32.
    EXPECT_EQ(call(getter, 5).data, padded({static_cast<u8>(docked)}));
    EXPECT_EQ(call(getter, 6).data, u32_bytes(static_cast<u32>(docked)));
    // Width comes first, then height: 1280 by 720 when docked is 0, 1920 by 1080 when it is 1.
    const std::vector<u8> resolution = docked ? u32_bytes(1920) + u32_bytes(1080) : u32_bytes(1280) + u32_bytes(720);
    EXPECT_EQ(call(getter, 60).data, resolution);
    EXPECT_EQ(call(getter, 62).data, resolution);
  }
}

TEST_F(Am, MessagesArriveInOrderThenNoMessageLeavesTheEventClear) {
  for (const u32 m : {15u, 1u, 30u, 31u}) applet_push_message(m);
  // The event acts as a level for "the queue is not empty": four pushes signal it once, and only
  // the pop that empties the queue clears it.
  EXPECT_EQ(hle_event_applet_msg->signaled, 1);
  const u32 getter = interface(0);
  LogCapture log;
  for (const u32 m : {15u, 1u, 30u}) {
    EXPECT_EQ(call(getter, 1).data, u32_bytes(m));
    EXPECT_EQ(hle_event_applet_msg->signaled, 1);  // still messages queued
  }
  // The fourth pop takes the last message and clears the event in the same call, so a guest
  // waiting on it does not wake for an empty queue.
  EXPECT_EQ(call(getter, 1).data, u32_bytes(31));
  EXPECT_EQ(hle_event_applet_msg->signaled, 0);
  // An empty queue is reported by the result code, with no data that could be mistaken for a
  // message number.
  const ServiceAnswer none = call(getter, 1);
  EXPECT_EQ(none.result, applet_result_no_message);
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(hle_event_applet_msg->signaled, 0);
  // The count in the log is taken after the pop: of four messages, three are left once 15 is out.
  EXPECT_NE(log.text().find("applet: message 15 delivered (3 left)\n"), std::string::npos);
  EXPECT_NE(log.text().find("applet: message 31 delivered (0 left)\n"), std::string::npos);
}

TEST_F(Am, ASeventeenthMessageIsDroppedButStillSignals) {
  // Messages 100 to 115 fill the 16 places. Popping 100 makes room for 116, and from there on the
  // queue is full again.
  for (u32 m = 100; m < 116; m++) applet_push_message(m);
  u32 drained = 0;
  ASSERT_TRUE(applet_pop_message(&drained));
  applet_push_message(116);  // room again
  applet_push_message(117);  // the 17th: dropped
  // Cleared by hand so that the next push alone can account for the signal, although it stores
  // nothing.
  kernel_event_clear(hle_event_applet_msg);
  applet_push_message(118);  // dropped too, but the event is signaled again
  EXPECT_EQ(hle_event_applet_msg->signaled, 1);
  std::vector<u32> got;
  u32 m = 0;
  while (applet_pop_message(&m)) got.push_back(m);
  // What remains is 101 to 116: the oldest went out through the pop, and 117 and 118 never got in.
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front(), 101u);
  EXPECT_EQ(got.back(), 116u);
  EXPECT_EQ(hle_event_applet_msg->signaled, 0);
}

TEST_F(Am, TheSelfWindowAndAudioControllersAnswerTheirTables) {
  const u32 self = interface(1);
  // Command 40 counts up with each call, so its three rows have to stay in this order and no
  // earlier call in the test may use it. Command 44 answers two ids at once, here 1 and 2.
  run_cases(*this, self,
            {
                {"launchable event", 9, {}, 0, {}, 1},
                {"layer 1", 40, {}, 0, u64_bytes(1)},
                {"layer 2", 40, {}, 0, u64_bytes(2)},
                {"layer 3", 40, {}, 0, u64_bytes(3)},
                {"41", 41, {}, 0, u64_bytes(0)},
                {"90", 90, {}, 0, u64_bytes(0)},
                {"44", 44, {}, 0, u64_bytes(1) + u64_bytes(2)},
                {"63", 63, {}, 0, u32_bytes(0)},
                {"69", 69, {}, 0, {0}},
                {"suspend event", 91, {}, 0, {}, 1},
                {"62", 62, {}, 0, {}},
                {"120", 120, {}, 0, {}},
            });
  EXPECT_EQ(handle_object(call(self, 9).copy_handles[0]), &hle_event_launchable->header);
  EXPECT_STREQ(handle_object(call(self, 91).copy_handles[0])->name, "suspend");
  LogCapture log;
  run_cases(*this, self, {{"other", 13, {}, 0, {}}});
  // An unlisted command succeeds with no data here as well, but this interface words its log line
  // differently from the proxy's stub line.
  EXPECT_NE(log.text().find("ipc: ISelfController cmd 13 answered empty"), std::string::npos);

  run_cases(*this, interface(2),
            {
                {"GetAppletResourceUserId", 1, {}, 0, u64_bytes(0x1234)},
                {"10", 10, {}, 0, {}},
                {"12", 12, {}, 0, {}},
            });
  // Volumes are floats. Command 1 answers one of them and command 2 a pair, so the answers are 4
  // and 8 bytes long.
  const std::vector<u8> one = bytes_of(1.0f);
  run_cases(*this, interface(3),
            {
                {"one volume", 1, {}, 0, one},
                {"two volumes", 2, {}, 0, one + one},
                {"other", 9, {}, 0, {}},
            });
}

TEST_F(Am, ExitEndsTheGameWithCodeZero) {
  const u32 self = interface(1);
  // The call ends the process, so the death test runs it in a child process and checks the exit
  // code there; the test program itself goes on.
  EXPECT_EXIT(call(self, 0), testing::ExitedWithCode(0), "");
}

TEST_F(Am, ApplicationFunctionsAnswerTheirTable) {
  const u32 functions = interface(20);
  std::vector<u8> version(16, 0);
  // Only the five characters are copied. The zeros already in the 16-byte field end the string and
  // fill the rest.
  std::memcpy(version.data(), "1.0.0", 5);
  // Command 10 shows both outcomes of creating a storage: 32 bytes come back as one moved session,
  // while the largest u64 is refused with an error and no handle.
  run_cases(*this, functions,
            {
                {"EnsureSaveData", 20, {}, 0, u64_bytes(0)},
                {"GetDisplayVersion", 23, {}, 0, version},
                {"ExtendSaveData", 25, {}, 0, u64_bytes(0)},
                {"GetSaveDataSize", 26, {}, 0, u64_bytes(0x4000000) + u64_bytes(0x4000000)},
                {"40", 40, {}, 0, {0}},
                {"170", 170, {}, 0, {0}},
                {"GetPseudoDeviceId", 50, {}, 0, u64_bytes(0x1111222233334444) + u64_bytes(0x5555666677778888)},
                {"110", 110, {}, 0, u32_bytes(0)},
                {"130", 130, {}, 0, {}, 1},
                {"210", 210, {}, 0, {}, 1},
                {"141", 141, {}, applet_result_no_data, {}},
                {"151", 151, {}, applet_result_no_data, {}},
                {"22", 22, {}, 0, {}},
                {"124", 124, {}, 0, {}},
                {"a storage", 10, u64_bytes(32), 0, {}, 0, 1},
                {"a storage too big", 10, u64_bytes(~u64{0}), applet_result_out_of_bounds, {}},
            });
  EXPECT_STREQ(handle_object(call(functions, 160).copy_handles[0])->name, "appfn ev");
}

TEST_F(Am, TheDesiredLanguageComesFromFifteenCodes) {
  const u32 functions = interface(20);
  const struct {
    i32 language;
    const char* code;
  } rows[] = {{0, "ja"}, {1, "en-US"}, {14, "es-419"}, {15, "ja"}, {16, "en-US"}, {-1, "es-419"}, {-15, "ja"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    settings.language = row.language;
    // The answer is 8 bytes wide, the code followed by zeros, so the longest code here, six
    // characters, still has a zero after it.
    std::vector<u8> code(8, 0);
    std::memcpy(code.data(), row.code, std::strlen(row.code));
    EXPECT_EQ(call(functions, 21).data, code);
  }
}

TEST_F(Am, ThePreselectedUserIsGivenOnce) {
  const u32 functions = interface(20);
  // Asking for kind 1 finds nothing and must not use up the user, because kind 2 still gets it on
  // the next line.
  EXPECT_EQ(call(functions, 1, u32_bytes(1)).result, applet_result_no_data);
  const u32 storage = object(functions, 1, u32_bytes(2));
  EXPECT_STREQ(object_name(storage), "IStorage");
  // Two u32 words, then the 16-byte user id at offset 8. That makes 24 bytes, and the other 112 of
  // the 136 are zero.
  std::vector<u8> expected = u32_bytes(0xC79497CA) + u32_bytes(1) + std::vector<u8>(acc_user_id, acc_user_id + 16);
  expected.resize(136, 0);
  EXPECT_EQ(storage_bytes(storage, 136), expected);
  EXPECT_EQ(call(functions, 1, u32_bytes(2)).result, applet_result_no_data);
}

TEST_F(Am, AccessorsCheckTheirBoundsBySubtraction) {
  const u32 creator = interface(11);
  const u32 storage = object(creator, 10, u64_bytes(16));
  const u32 accessor = object(storage, 0);
  write(area, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  const struct {
    const char* what;
    u32 command;
    u64 offset;
    u64 size;
    // Offset and size are tested apart. An offset above 16 is refused even for size 0; a write
    // must then fit in 16 - offset, so 8 bytes at 9 fail against a remainder of 7. Adding the two
    // would wrap: the largest u64 plus 1 is 0, which looks in range. Reads share the offset rule,
    // but a long size is cut instead of refused.
    u32 result;
  } rows[] = {
      {"write 8 at 8", 10, 8, 8, 0},
      {"write 8 at 9", 10, 9, 8, applet_result_out_of_bounds},
      {"write 9 at 8", 10, 8, 9, applet_result_out_of_bounds},
      {"write 0 at 16", 10, 16, 0, 0},
      {"write at 17", 10, 17, 0, applet_result_out_of_bounds},
      {"write at the top", 10, ~u64{0}, 1, applet_result_out_of_bounds},
      {"read at 17", 11, 17, 4, applet_result_out_of_bounds},
      {"read at the top", 11, ~u64{0}, 4, applet_result_out_of_bounds},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Writes take their bytes from an A buffer, reads deliver into a B buffer.
    const char kind = row.command == 10 ? 'A' : 'B';
    EXPECT_EQ(call(accessor, row.command, u64_bytes(row.offset), {{kind, area, row.size}}).result, row.result);
  }
  // A read at the end copies nothing; one past the remainder copies the rest.
  fill(area + 0x100, 32, 0xEE);
  EXPECT_EQ(call(accessor, 11, u64_bytes(16), {{'B', area + 0x100, 8}}).result, 0u);
  EXPECT_EQ(read(area + 0x100, 8), std::vector<u8>(8, 0xEE));
  EXPECT_EQ(call(accessor, 11, u64_bytes(4), {{'B', area + 0x100, 32}}).result, 0u);
  // Only the first row wrote anything: 1 to 8 at offset 8. Reading from 4 therefore gives four
  // zeros and those eight bytes, 12 in all, and the other 20 bytes of the buffer keep their 0xEE.
  std::vector<u8> expected = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  expected.resize(32, 0xEE);
  EXPECT_EQ(read(area + 0x100, 32), expected);
  // Unmapped buffers are refused and change nothing.
  EXPECT_EQ(call(accessor, 10, u64_bytes(0), {{'A', unmapped, 4}}).result, applet_result_out_of_bounds);
  // This buffer starts two bytes before the unmapped address and runs into it, so the whole range
  // has to be checked and not just its start.
  EXPECT_EQ(call(accessor, 11, u64_bytes(0), {{'B', unmapped - 2, 4}}).result, applet_result_out_of_bounds);
  EXPECT_EQ(storage_bytes(storage, 16), (std::vector<u8>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // An empty storage has room for nothing but reads of nothing.
  const u32 empty = object(creator, 11, u64_bytes(0));
  // Command 1 on a storage opens an accessor too, just as command 0 does elsewhere.
  const u32 empty_accessor = object(empty, 1);
  run_cases(*this, empty_accessor, {{"GetSize", 0, {}, 0, u64_bytes(0)}});
  EXPECT_EQ(call(empty_accessor, 11, u64_bytes(0), {{'B', area, 4}}).result, 0u);
  EXPECT_EQ(call(empty_accessor, 10, u64_bytes(0), {{'A', area, 1}}).result, applet_result_out_of_bounds);
}

TEST_F(Am, AnAccessorKeepsItsStorageAlive) {
  const u32 creator = interface(11);
  const u32 storage = object(creator, 10, u64_bytes(64));
  const u32 accessor = object(storage, 0);
  write(area, {9, 8, 7});
  ASSERT_EQ(call(accessor, 10, u64_bytes(60), {{'A', area, 3}}).result, 0u);
  // Only the storage's session goes away. The accessor holds on to the storage itself, so the
  // bytes and the size must still be there.
  close_handle(storage);
  // Wipes the source bytes from area, so 9, 8 and 7 can only come back out of the storage.
  fill(area, 4, 0);
  // Asks for 8 bytes at 60 of a 64-byte storage and gets the 4 that exist.
  EXPECT_EQ(call(accessor, 11, u64_bytes(60), {{'B', area, 8}}).result, 0u);
  EXPECT_EQ(read(area, 4), (std::vector<u8>{9, 8, 7, 0}));
  EXPECT_EQ(call(accessor, 0).data, u64_bytes(64));
}

TEST_F(Am, StoragesAboveGuestMemoryAreRefused) {
  LogCapture log;
  EXPECT_EQ(applet_storage_create(mem_total_size() + 1), nullptr);
  EXPECT_NE(log.text().find("applet: storage of"), std::string::npos);
  // The initial data is longer than the storage, so it is cut to the storage's 4 bytes and does
  // not run past them.
  IpcService* s = applet_storage_create(4, "abcdef", 6);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::memcmp(applet_storage_data(s)->bytes, "abcd", 4), 0);
  ipc_service_release(s);
  // Only a storage is read as one.
  IpcService* other = ipc_service_create("IStorage", ipc_stub_handler, sizeof(AppletStorageData));
  EXPECT_EQ(applet_storage_data(other), nullptr);
  ipc_service_release(other);
}

using AmMessages = Am;

// The alias gives this test a suite name of its own, so a filter can pick it out, with the same
// fixture behind it.
TEST_F(AmMessages, PushesAndReceivesOnManyThreadsLoseNothing) {
  const u32 getter = interface(0);
  std::atomic<u32> received{0};
  // Threads 0 and 1 push 200 messages each while threads 2 and 3 poll 200 times each, all against
  // one queue and one event. The counter is atomic because both pollers raise it.
  on_threads(4, [&](GuestContext* c, int t) {
    for (int i = 0; i < 200; i++) {
      if (t < 2) {
        applet_push_message(static_cast<u32>(t * 1000 + i));
      } else if (call_on(c, getter, 1).result == 0) {
        received++;
      }
    }
  });
  u32 m = 0, left = 0;
  while (applet_pop_message(&m)) left++;
  EXPECT_LE(left, applet_message_capacity);
  // 400 is a ceiling and not an exact sum, since pushes into a full queue are dropped. A total
  // above it would mean that some message was delivered twice.
  EXPECT_LE(received.load() + left, 400u);
  // After the drain the event must be clear, whatever order the pushes and pops ran in.
  EXPECT_EQ(hle_event_applet_msg->signaled, 0);
}

}  // namespace
