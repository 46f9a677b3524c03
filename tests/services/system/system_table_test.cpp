// Every small service's table through its sessions: the object a command
// answers, its data, result and handles, one row each.
#include "core/recompiled_code.h"
#include "services/system/system.h"
#include "support/log_capture.h"
#include "support/service_test.h"

namespace {

// A handle expected in the reply: a kernel object's kind and name, and for
// an event whether it starts signaled.
struct Handle {
  // Decides which further check run applies: an event is also held to signaled, a shared memory to
  // its size.
  u32 kind;
  const char* name;
  // Read only for events, so a shared-memory row can leave it out. {event, "nifm0", 1} expects an
  // event that is already signaled when it arrives.
  i32 signaled = 0;
};
constexpr u32 event = kernel_kind_event;
constexpr u32 memory = kernel_kind_shared_memory;

// Rows fill this aggregate by position, so the order of the fields is part of every table below.
// The last three have defaults, which lets a row that expects neither handles nor an object stop
// after data.
struct Row {
  const char* what;
  // Called anew for each row, so every row talks to a session of its own.
  IpcFactory open;
  // Sent in order, each to the object the one before it answered. With nifm_open_service, {5, 4}
  // asks the service for 5, then that IGeneralService for 4, and the command under test goes to
  // the resulting IRequest. Empty means the service itself is tested.
  std::vector<u32> path;  // commands that lead to the object under test
  u32 command;
  std::vector<u8> in;
  u32 result;
  std::vector<u8> data;
  // Copy handles in the order they must arrive. Leaving it empty is a check too: the answer may
  // then carry none.
  std::vector<Handle> handles = {};
  // Null demands that the answer moves no handle at all, so a plain row also proves that no object
  // was handed out.
  const char* object = nullptr;  // the name of the object answered, if any
  // Compared by pointer, and only when object is set as well; null skips the check.
  IpcHandler object_handler = nullptr;
};

std::vector<u8> bytes(std::initializer_list<u8> b) { return b; }

class SystemTable : public ServiceTest {
 protected:
  // Plays each row from a fresh service session: walk the path, send the command, compare result,
  // data, copy handles and moved object, then close everything the row opened. The trace names the
  // row in any failure.
  void run(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      // Holds the service session first and the deepest object last; the whole chain stays open
      // until the row is done.
      std::vector<u32> sessions = {open(row.open())};
      for (const u32 command : row.path) sessions.push_back(object(sessions.back(), command));
      const ServiceAnswer a = call(sessions.back(), row.command, row.in);
      EXPECT_EQ(a.result, row.result);
      // Rows list only the bytes they care about; padded brings them to the length an answer's
      // data has.
      EXPECT_EQ(a.data, padded(row.data));
      // Fatal because the loop below indexes the answer by the row's count. It returns from run,
      // so later rows of the same table are not played.
      ASSERT_EQ(a.copy_handles.size(), row.handles.size());
      for (size_t i = 0; i < row.handles.size(); i++) {
        KernelObject* o = handle_object(a.copy_handles[i]);
        // Fatal since the lines below read through the pointer.
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->kind, row.handles[i].kind);
        EXPECT_STREQ(o->name, row.handles[i].name);
        EXPECT_EQ(o->refcount.load(), 1);  // the handle's own: closing it frees the object
        // The kind must be known before the cast, as only an event has a signaled field to read.
        if (o->kind == event) {
          EXPECT_EQ(reinterpret_cast<KernelEvent*>(o)->signaled, row.handles[i].signaled);
        }
        if (o->kind == memory) {
          // One size serves the whole table because the irs rows are the only ones that expect a
          // shared memory. A row with a memory of another size would need the size in Handle.
          EXPECT_EQ(reinterpret_cast<SharedMemory*>(o)->size, 0x8000u);
        }
        // Must come after the last use of o: with a reference count of 1, this close frees the
        // object.
        close_handle(a.copy_handles[i]);
      }
      EXPECT_EQ(a.move_handles.size(), row.object ? 1u : 0u);
      // The count above is checked without stopping, so an answer that lacks its object still gets
      // here and must not be indexed.
      if (row.object && !a.move_handles.empty()) {
        EXPECT_STREQ(object_name(a.move_handles[0]), row.object);
        if (row.object_handler) {
          EXPECT_EQ(service_of(a.move_handles[0])->handler, row.object_handler);
        }
        close_handle(a.move_handles[0]);
      }
      // Newest first, so an object is closed before the session that answered it.
      for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) close_handle(*it);
    }
  }
};

// Stands for "no data expected". Rows write {} for an empty path or request and none for empty
// data, which keeps the positional columns apart.
const std::vector<u8> none = {};
const std::vector<u8> u8_0 = {0}, u8_1 = {1};
const std::vector<u8> u32_0 = u32_bytes(0), u32_1 = u32_bytes(1);

// Rows labelled "other" send a command outside the handled ones and expect result 0 with no data,
// no handles and no object. The same label may occur twice with different paths, as for pctl,
// where {} asks the service and {0} its object.
TEST_F(SystemTable, LogParentalControlsNetworkFriendsAndApplications) {
  // The exact sixteen bytes GetClientId has to answer, 1 to 16 in order.
  const std::vector<u8> client_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The nifm rows reach three levels: {} is the service, {5} its IGeneralService and {5, 4} the
  // IRequest made there. GetSystemEventReadableHandles depends on order and state: "nifm0" comes
  // first and signaled, "nifm1" second and unsignaled.
  run({
      {"lm OpenLogger", lm_open_service, {}, 0, {}, 0, none, {}, "ILogger"},
      {"lm other", lm_open_service, {}, 1, {}, 0, none},
      {"ILogger other", lm_open_service, {0}, 3, {}, 0, none},
      {"pctl 0", pctl_open_service, {}, 0, {}, 0, none, {}, "IParentalControlService"},
      {"pctl 1", pctl_open_service, {}, 1, {}, 0, none, {}, "IParentalControlService"},
      {"pctl other", pctl_open_service, {}, 2, {}, 0, none},
      {"pctl 1018", pctl_open_service, {0}, 1018, {}, 0, u8_1},
      {"pctl 1065", pctl_open_service, {0}, 1065, {}, 0, u8_1},
      {"pctl 1031", pctl_open_service, {0}, 1031, {}, 0, u8_0},
      {"pctl 1403", pctl_open_service, {0}, 1403, {}, 0, u8_0},
      {"pctl 1453", pctl_open_service, {0}, 1453, {}, 0, u8_0},
      {"pctl 1473", pctl_open_service, {0}, 1473, {}, 0, u8_0},
      {"pctl 1032", pctl_open_service, {0}, 1032, {}, 0, u32_0},
      {"pctl 1039", pctl_open_service, {0}, 1039, {}, 0, u32_0},
      {"pctl 1432", pctl_open_service, {0}, 1432, {}, 0, none, {{event, "pctl ev"}}},
      {"pctl 1433", pctl_open_service, {0}, 1433, {}, 0, none, {{event, "pctl ev"}}},
      {"pctl 1434", pctl_open_service, {0}, 1434, {}, 0, none, {{event, "pctl ev"}}},
      {"pctl 1457", pctl_open_service, {0}, 1457, {}, 0, none, {{event, "pctl ev"}}},
      {"pctl other", pctl_open_service, {0}, 1001, {}, 0, none},
      {"nifm 4", nifm_open_service, {}, 4, {}, 0, none, {}, "IGeneralService"},
      {"nifm 5", nifm_open_service, {}, 5, {}, 0, none, {}, "IGeneralService"},
      {"nifm other", nifm_open_service, {}, 1, {}, 0, none},
      {"GetClientId", nifm_open_service, {5}, 1, {}, 0, client_id},
      {"CreateScanRequest", nifm_open_service, {5}, 2, {}, 0, none, {}, "IScanRequest", nifm_request_handler},
      {"CreateRequest", nifm_open_service, {5}, 4, {}, 0, none, {}, "IRequest", nifm_request_handler},
      {"GetCurrentNetworkProfile", nifm_open_service, {5}, 5, {}, 0x2586E, none},
      {"GetCurrentIpAddress", nifm_open_service, {5}, 12, {}, 0x2586E, none},
      {"GetInternetConnectionStatus", nifm_open_service, {5}, 18, {}, 0, u32_0},
      {"IsWirelessCommunicationEnabled", nifm_open_service, {5}, 21, {}, 0, u8_0},
      {"IsEthernetCommunicationEnabled", nifm_open_service, {5}, 22, {}, 0, u8_0},
      {"IGeneralService other", nifm_open_service, {5}, 3, {}, 0, none},
      {"GetRequestState", nifm_open_service, {5, 4}, 0, {}, 0, u32_1},
      {"GetResult", nifm_open_service, {5, 4}, 1, {}, 0x2586E, none},
      {"GetSystemEventReadableHandles",
       nifm_open_service,
       {5, 4},
       2,
       {},
       0,
       none,
       {{event, "nifm0", 1}, {event, "nifm1", 0}}},
      {"IRequest other", nifm_open_service, {5, 4}, 3, {}, 0, none},
      {"friend 0", friend_open_service, {}, 0, {}, 0, none, {}, "IFriendService"},
      {"friend 1", friend_open_service, {}, 1, {}, 0, none, {}, "INotificationService"},
      {"friend 2", friend_open_service, {}, 2, {}, 0, none, {}, "IDaemonSuspendSessionService", ipc_answer_empty},
      {"friend other", friend_open_service, {}, 3, {}, 0, none},
      {"IFriendService 0", friend_open_service, {0}, 0, {}, 0, none, {{event, "friend"}}},
      {"IFriendService 10100", friend_open_service, {0}, 10100, {}, 0, u32_0},
      {"IFriendService 10101", friend_open_service, {0}, 10101, {}, 0, u32_0},
      {"IFriendService 10102", friend_open_service, {0}, 10102, {}, 0, u32_0},
      {"IFriendService other", friend_open_service, {0}, 10110, {}, 0, none},
      {"INotificationService 0", friend_open_service, {1}, 0, {}, 0, none, {{event, "friend notif"}}},
      {"INotificationService 2", friend_open_service, {1}, 2, {}, 0x1E79, none},
      {"INotificationService other", friend_open_service, {1}, 1, {}, 0, none},
  });
  // Each of these ids must answer an object of the same name and handler. The command varies, so
  // each id gets a one-row table.
  for (const u32 c : {7988u, 7989u, 7991u, 7994u, 7995u, 7996u, 7997u, 7998u, 7999u})
    run({{"ns", ns_open_service, {}, c, {}, 0, none, {}, "ns:sub", ipc_answer_empty}});
  // The ids around the handled ones: 7987 and 8000 lie just outside the range, 7990, 7992 and 7993
  // are the gaps within it. All must answer without an object.
  for (const u32 c : {0u, 7987u, 7990u, 7992u, 7993u, 8000u}) run({{"ns other", ns_open_service, {}, c, {}, 0, none}});
}

TEST_F(SystemTable, SocketsPowerAndTheQuietOnes) {
  i32 percent = 0, on_ac = 0;
  // Taken before the table is built, since the two psm rows use these figures as their expected
  // data. The charger row reduces on_ac to 1 or 0, whatever nonzero value the host reports.
  host_battery_status(&percent, &on_ac);
  // The bsd rows 2 and 3 expect two little-endian words, -1 and then 106 (0x6A), while the result
  // itself stays 0.
  run({
      {"bsd RegisterClient", bsd_open_service, {}, 0, {}, 0, u32_0},
      {"bsd StartMonitoring", bsd_open_service, {}, 1, {}, 0, none},
      {"bsd 2", bsd_open_service, {}, 2, {}, 0, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x6A, 0, 0, 0})},
      {"bsd 3", bsd_open_service, {}, 3, {}, 0, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x6A, 0, 0, 0})},
      {"ssl 0", ssl_open_service, {}, 0, {}, 0, none, {}, "ISslContext", ipc_answer_empty},
      {"ssl other", ssl_open_service, {}, 1, {}, 0, none},
      {"prepo", prepo_open_service, {}, 10101, u64_bytes(1), 0, none},
      {"caps", caps_open_service, {}, 0, {}, 0, none},
      {"ectx", ectx_open_service, {}, 1, {}, 0, none},
      {"psm percent", psm_open_service, {}, 0, {}, 0, u32_bytes(static_cast<u32>(percent))},
      {"psm charger", psm_open_service, {}, 1, {}, 0, u32_bytes(on_ac ? 1 : 0)},
      {"psm 4", psm_open_service, {}, 4, {}, 0, u8_0},
      {"psm 5", psm_open_service, {}, 5, {}, 0, u8_0},
      {"psm OpenSession", psm_open_service, {}, 7, {}, 0, none, {}, "IPsmSession"},
      {"psm other", psm_open_service, {}, 2, {}, 0, none},
      {"IPsmSession 0", psm_open_service, {7}, 0, {}, 0, none, {{event, "psm"}}},
      {"IPsmSession other", psm_open_service, {7}, 1, {}, 0, none},
      {"mm 4", mm_open_service, {}, 4, {}, 0, u32_1},
      {"mm 6", mm_open_service, {}, 6, {}, 0, u32_1},
      {"mm other", mm_open_service, {}, 5, {}, 0, none},
  });
}

TEST_F(SystemTable, NfcDeliveryCachesAddOnsCameraMiiWirelessAndTheMonitor) {
  // Has to be set before the rows run, because the answers to aoc 5 and 6 follow from it.
  code_module_program_id = 0x0100D3A7052C4000;
  // The program id plus 0x1000: ...4000 becomes ...5000.
  const u64 add_on_base = 0x0100D3A7052C5000;
  // In the bcat rows {0, 10100} leads through IBcatService to the progress object, {1, 0} through
  // the storage service to a file and {1, 1} to a directory. An unopened file still answers Read
  // and GetSize with result 0 and a zero size, though Open itself fails.
  run({
      {"nfp 0", nfp_open_service, {}, 0, {}, 0, none, {}, "IUser"},
      {"nfp other", nfp_open_service, {}, 1, {}, 0, none},
      {"bcat 0", bcat_open_service, {}, 0, {}, 0, none, {}, "IBcatService"},
      {"bcat 1", bcat_open_service, {}, 1, {}, 0, none, {}, "IDeliveryCacheStorageService"},
      {"bcat 2", bcat_open_service, {}, 2, {}, 0, none, {}, "IDeliveryCacheStorageService"},
      {"bcat other", bcat_open_service, {}, 3, {}, 0, none},
      {"IBcatService other", bcat_open_service, {0}, 10102, {}, 0, none},
      {"IDeliveryCacheStorageService 0", bcat_open_service, {1}, 0, {}, 0, none, {}, "IDeliveryCacheFileService"},
      {"IDeliveryCacheStorageService 1", bcat_open_service, {1}, 1, {}, 0, none, {}, "IDeliveryCacheDirectoryService"},
      {"IDeliveryCacheStorageService 10", bcat_open_service, {1}, 10, {}, 0, u32_0},
      {"IDeliveryCacheStorageService other", bcat_open_service, {1}, 2, {}, 0, none},
      {"progress GetEvent", bcat_open_service, {0, 10100}, 0, {}, 0, none, {{event, "bcat progress", 1}}},
      {"progress other", bcat_open_service, {0, 10100}, 2, {}, 0, none},
      {"file Open", bcat_open_service, {1, 0}, 0, {}, 0x47A, none},
      {"file Read", bcat_open_service, {1, 0}, 1, {}, 0, u64_bytes(0)},
      {"file GetSize", bcat_open_service, {1, 0}, 2, {}, 0, u64_bytes(0)},
      {"file GetDigest", bcat_open_service, {1, 0}, 3, {}, 0, std::vector<u8>(16, 0)},
      {"file other", bcat_open_service, {1, 0}, 4, {}, 0, none},
      {"directory Read", bcat_open_service, {1, 1}, 1, {}, 0, u32_0},
      {"directory GetCount", bcat_open_service, {1, 1}, 2, {}, 0, u32_0},
      {"directory other", bcat_open_service, {1, 1}, 0, {}, 0, none},
      {"aoc 0", aoc_open_service, {}, 0, {}, 0, u32_0},
      {"aoc 1", aoc_open_service, {}, 1, {}, 0, u32_0},
      {"aoc 2", aoc_open_service, {}, 2, {}, 0, u32_0},
      {"aoc 3", aoc_open_service, {}, 3, {}, 0, u32_0},
      {"aoc 5", aoc_open_service, {}, 5, {}, 0, u64_bytes(add_on_base)},
      {"aoc 6", aoc_open_service, {}, 6, {}, 0, u64_bytes(add_on_base)},
      {"aoc 8", aoc_open_service, {}, 8, {}, 0, none, {{event, "aoc"}}},
      {"aoc 10", aoc_open_service, {}, 10, {}, 0, none, {{event, "aoc"}}},
      {"aoc 100", aoc_open_service, {}, 100, {}, 0, none, {}, "IPurchaseEventManager"},
      {"aoc 101", aoc_open_service, {}, 101, {}, 0, none, {}, "IPurchaseEventManager"},
      {"aoc other", aoc_open_service, {}, 7, {}, 0, none},
      {"purchase 2", aoc_open_service, {100}, 2, {}, 0, none, {{event, "aoc purchase"}}},
      {"purchase 3", aoc_open_service, {100}, 3, {}, 0x320A4, none},
      {"purchase 4", aoc_open_service, {100}, 4, {}, 0x320A4, none},
      {"purchase other", aoc_open_service, {100}, 0, {}, 0, none},
      {"irs 303", irs_open_service, {}, 303, {}, 0, none, {{memory, "irs"}}},
      {"irs 304", irs_open_service, {}, 304, {}, 0, none, {{memory, "irs"}}},
      {"irs 311", irs_open_service, {}, 311, {}, 0, u32_0},
      {"irs other", irs_open_service, {}, 302, {}, 0, none},
      {"mii 0", mii_open_service, {}, 0, {}, 0, none, {}, "IDatabaseService"},
      {"mii other", mii_open_service, {}, 1, {}, 0, none},
      {"IDatabaseService 0", mii_open_service, {0}, 0, {}, 0, u32_0},
      {"IDatabaseService 1", mii_open_service, {0}, 1, {}, 0, u8_0},
      {"IDatabaseService 2", mii_open_service, {0}, 2, {}, 0, u32_0},
      {"IDatabaseService 3", mii_open_service, {0}, 3, {}, 0, u32_0},
      {"IDatabaseService other", mii_open_service, {0}, 4, {}, 0, none},
      {"ldn 0", ldn_open_service, {}, 0, {}, 0, none, {}, "IUserLocalCommunicationService", ipc_answer_empty},
      {"ldn other", ldn_open_service, {}, 1, {}, 0, none},
      {"spl GetConfig", spl_open_service, {}, 0, u32_bytes(5), 0, u64_bytes(0)},
      {"spl other", spl_open_service, {}, 1, {}, 0, none},
      {"ngc 0", ngc_open_service, {}, 0, {}, 0, u32_1},
      {"ngc Check", ngc_open_service, {}, 1, {}, 0, u32_0},
      {"ngc other", ngc_open_service, {}, 3, {}, 0, none},
  });
  // The low twelve bits of the id must not reach the base: ...4FFF gives ...5000, not ...5FFF.
  EXPECT_EQ(aoc_add_on_base_id(0x0100D3A7052C4FFF), add_on_base);
  // The id is global and would carry over into later tests. A fatal failure inside run returns
  // only from run, so this line is still reached.
  code_module_program_id = 0;
}

// Covers both kinds of service: those that log a line for a command answered empty, and those that
// stay quiet.
TEST_F(SystemTable, AnsweredEmptyLinesNameTheServiceAndCommandOnce) {
  LogCapture log;
  // The second round opens new sessions, so a service that remembered its logged commands per
  // session would print the line again and fail.
  for (int i = 0; i < 2; i++) {
    for (IpcFactory f : {lm_open_service, pctl_open_service, nifm_open_service, friend_open_service, ssl_open_service,
                         nfp_open_service, mii_open_service, ldn_open_service}) {
      const u32 s = open(f());
      // The answer is not looked at here; the call only provokes the log line.
      call(s, 999);
      close_handle(s);
    }
  }
  // These are the names the log prints, in the order of the factories above; some carry a suffix,
  // such as "nfp:user".
  for (const char* name : {"lm", "pctl", "nifm", "friend", "ssl", "nfp:user", "mii:u", "ldn:u"}) {
    const std::string line = std::string("ipc: ") + name + " cmd 999 answered empty\n";
    // Needed beside the next check, which would also hold if the line were missing, as both
    // searches would then return npos.
    EXPECT_NE(log.text().find(line), std::string::npos) << name;
    // The first and the last match are at the same place, so the line occurs once in two rounds.
    EXPECT_EQ(log.text().find(line), log.text().rfind(line)) << name;
  }
  // The silent ones say nothing.
  for (IpcFactory f :
       {ns_open_service, bsd_open_service, prepo_open_service, caps_open_service, ectx_open_service, psm_open_service,
        mm_open_service, bcat_open_service, aoc_open_service, irs_open_service, spl_open_service, ngc_open_service}) {
    // Uses 998 instead of 999, so that the lines already captured from the first loop cannot match
    // the search below.
    const u32 s = open(f());
    call(s, 998);
    close_handle(s);
  }
  EXPECT_EQ(log.text().find("998"), std::string::npos);
}

}  // namespace
