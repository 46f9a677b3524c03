// aoc: no add-on content.
#include "core/recompiled_code.h"
#include "services/system/system.h"

// Reports zero add-on content, derives the add-on base id from the running program's id, and hands
// out events that nothing here signals. For example, a program id of 0x12345 is masked to 0x12000
// and gives 0x13000.
u64 aoc_add_on_base_id(u64 program_id) { return (program_id & ~u64{0xFFF}) + 0x1000; }

IpcService* aoc_open_service() { return ipc_service_create("aoc:u", aoc_handler, 0); }

u32 aoc_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:
    case 1:
    case 2:  // CountAddOnContent
    case 3:  // ListAddOnContent
      hle_push_u32(r, 0);
      return 0;
    case 5:  // GetAddOnContentBaseId
    case 6:
      hle_push_u64(r, aoc_add_on_base_id(code_module_program_id));
      return 0;
    case 8:  // GetAddOnContentListChangedEvent
    case 10:
      // Every request makes a separate event, so two callers never share one.
      system_push_new_event(r, "aoc");
      return 0;
    case 100:  // CreateEcPurchasedEventManager
    case 101:
      ipc_push_out_object(r, ipc_service_create("IPurchaseEventManager", aoc_purchase_event_manager_handler, 0));
      return 0;
    default:
      return 0;
  }
}

u32 aoc_purchase_event_manager_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 2:  // GetPurchasedEventReadableHandle
      system_push_new_event(r, "aoc purchase");
      return 0;
    case 3:
    case 4:
      // The two purchase commands fail with a fixed code, while unlisted commands succeed without
      // data.
      return aoc_result_purchase;
    default:
      return 0;
  }
}
