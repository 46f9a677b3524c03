// nifm: a network that never connects.
#include "services/system/system.h"

namespace {

// A fixed id, so every run and every general service object gives the same answer.
constexpr u8 client_id[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

}  // namespace

IpcService* nifm_open_service() { return ipc_service_create("nifm", nifm_handler, 0); }

u32 nifm_handler(IpcService* service, IpcRequest* r) {
  if (r->command != 4 && r->command != 5) return ipc_answer_empty(service, r);
  // CreateGeneralServiceOld, CreateGeneralService
  ipc_push_out_object(r, ipc_service_create("IGeneralService", nifm_general_service_handler, 0));
  return 0;
}

u32 nifm_general_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 1:  // GetClientId
      hle_push_bytes(r, client_id, sizeof client_id);
      return 0;
    case 2:  // CreateScanRequest
      // Scan requests and ordinary requests differ only in name; both use nifm_request_handler, so
      // a change there affects both.
      ipc_push_out_object(r, ipc_service_create("IScanRequest", nifm_request_handler, 0));
      return 0;
    case 4:  // CreateRequest
      ipc_push_out_object(r, ipc_service_create("IRequest", nifm_request_handler, 0));
      return 0;
    case 5:   // GetCurrentNetworkProfile
    case 12:  // GetCurrentIpAddress
      // These fail outright, so the caller gets no profile or address to read.
      return nifm_result_no_connection;
    case 18:  // GetInternetConnectionStatus
      hle_push_u32(r, 0);
      return 0;
    case 21:  // IsWirelessCommunicationEnabled
    case 22:  // IsEthernetCommunicationEnabled
      // The two flags are single bytes, whereas the connection status above is 32 bits wide.
      hle_push_u8(r, 0);
      return 0;
    default:
      return 0;
  }
}

u32 nifm_request_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetRequestState
      // The state is constant because the object has none: no earlier command on the request can
      // move it on.
      hle_push_u32(r, 1);
      return 0;
    case 1:  // GetResult
      return nifm_result_no_connection;
    case 2:  // GetSystemEventReadableHandles
      // The reply carries two handles, and their order tells them apart. The first is already
      // signaled, so a wait on it returns at once and the caller can go on to GetResult, which
      // reports no connection.
      system_push_new_event(r, "nifm0", true);
      system_push_new_event(r, "nifm1");
      return 0;
    default:
      return 0;
  }
}
