// bcat: a delivery cache with nothing delivered.
#include "core/memory.h"
#include "services/system/system.h"

namespace {

constexpr u32 progress_done = 9;

// The state size of 0 means these objects keep nothing between requests, so each handler answers
// from the command id alone.
void push_object(IpcRequest* r, const char* name, IpcHandler handler) {
  ipc_push_out_object(r, ipc_service_create(name, handler, 0));
}

// Output buffer 0 zeroed, with the done state and no error when it holds them.
u32 write_progress(IpcRequest* r) {
  u64 address, size;
  ipc_get_out_buffer(r, 0, &address, &size);
  // The first word is the state and the second the error, so the pair takes 8 bytes.
  const u32 progress[2] = {progress_done, 0};
  // A buffer too small for both words gets a source length of 0 and so only padding: 4 bytes
  // become 4 zeros, while 64 bytes become the pair followed by 56 zeros.
  return ipc_write_guest_padded(address, size, progress, size >= sizeof progress ? sizeof progress : 0)
             ? 0
             : result_invalid_address;
}

}  // namespace

IpcService* bcat_open_service() { return ipc_service_create("bcat", bcat_handler, 0); }

u32 bcat_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // CreateBcatService
      push_object(r, "IBcatService", bcat_service_handler);
      return 0;
    case 1:  // CreateDeliveryCacheStorageService
    case 2:  // CreateDeliveryCacheStorageServiceWithApplicationId
      push_object(r, "IDeliveryCacheStorageService", bcat_delivery_cache_storage_service_handler);
      return 0;
    default:
      return 0;
  }
}

u32 bcat_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 10100:
    case 10101:
    case 20100:
    case 20101:
    case 20300:
    case 20301:
      // All six commands lead to the same progress object, which already reports completion, so a
      // caller has nothing to wait for.
      push_object(r, "IDeliveryCacheProgressService", bcat_delivery_cache_progress_service_handler);
      return 0;
    default:
      return 0;
  }
}

u32 bcat_delivery_cache_storage_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // CreateFileService
      push_object(r, "IDeliveryCacheFileService", bcat_delivery_cache_file_service_handler);
      return 0;
    case 1:  // CreateDirectoryService
      push_object(r, "IDeliveryCacheDirectoryService", bcat_delivery_cache_directory_service_handler);
      return 0;
    case 10:  // EnumerateDeliveryCacheDirectory
      // Only the count is returned; the caller's output buffer is left untouched, so a count of
      // zero must be respected.
      hle_push_u32(r, 0);
      return 0;
    default:
      return 0;
  }
}

u32 bcat_delivery_cache_progress_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetEvent
      // Created signaled because the progress is final from the start: a wait on an unsignaled
      // event would not end, as nothing here signals it later.
      system_push_new_event(r, "bcat progress", true);
      return 0;
    case 1:  // GetImpl
      return write_progress(r);
    default:
      return 0;
  }
}

u32 bcat_delivery_cache_file_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // Open
      // Every open fails, whatever name is asked for, which agrees with the zero counts from the
      // directory commands.
      return bcat_result_not_found;
    case 1:  // Read
    case 2:  // GetSize
      // Both replies are a 64-bit zero, unlike the 32-bit counts of the directory object.
      hle_push_u64(r, 0);
      return 0;
    case 3: {  // GetDigest
      const u8 digest[16] = {};
      hle_push_bytes(r, digest, sizeof digest);
      return 0;
    }
    default:
      return 0;
  }
}

u32 bcat_delivery_cache_directory_service_handler(IpcService*, IpcRequest* r) {
  if (r->command == 1 || r->command == 2) hle_push_u32(r, 0);  // Read, GetCount
  return 0;
}
