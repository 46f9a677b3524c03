// acc: the one user and its profile.
#include "services/acc/acc.h"

#include <cstring>

#include "core/memory.h"
#include "host/log.h"

namespace {

// Output buffer 0 zero-filled, with the user id at its start when it fits.
u32 write_user_list(IpcRequest* r) {
  // Both values are set by ipc_get_out_buffer, as seen from the checks made on them in command 131
  // of acc_handler.
  u64 address, size;
  ipc_get_out_buffer(r, 0, &address, &size);
  // A buffer shorter than 16 bytes gets a source length of 0, so an id is never cut in half. With
  // 128 bytes the id takes the first 16 and the other 112 are zero.
  return ipc_write_guest_padded(address, size, acc_user_id, size >= sizeof acc_user_id ? sizeof acc_user_id : 0)
             ? 0
             : result_invalid_address;
}

// The struct goes out as its raw 56 bytes, so its field order and sizes in the header are the
// reply layout itself.
void push_profile_base(IpcRequest* r) {
  const ProfileBase base = acc_profile_base();
  hle_push_bytes(r, &base, sizeof base);
}

u32 load_image(IpcRequest* r) {
  u64 address, size;
  ipc_get_out_buffer(r, 0, &address, &size);
  // The picture is cut to the buffer: 1000 bytes of room give 1000, 4096 give the full 1653. The
  // count pushed below is this cut length, and a failed copy returns before anything is pushed.
  const u32 n = size < acc_profile_picture_size ? static_cast<u32>(size) : acc_profile_picture_size;
  if (!ipc_copy_to_guest(address, acc_profile_picture, n)) return result_invalid_address;
  hle_push_u32(r, n);
  log_printf(1, "profile jpeg: %u bytes\n", n);
  return 0;
}

}  // namespace

ProfileBase acc_profile_base() {
  // Zeroing first is what pads the nickname; the copy below brings no terminator of its own.
  ProfileBase base{};
  std::memcpy(base.user_id, acc_user_id, sizeof base.user_id);
  base.last_edit_time = acc_last_edit_time;
  // Leaves out the literal's terminator: 6 bytes for "Player", with the remaining 26 of the 32
  // still zero.
  std::memcpy(base.nickname, acc_nickname, sizeof acc_nickname - 1);
  return base;
}

IpcService* acc_open_service() { return ipc_service_create("acc:u0", acc_handler, 0); }
IpcService* acc_manager_for_application_create() {
  return ipc_service_create("IManagerForApplication", acc_manager_for_application_handler, 0);
}

// The service argument only matters to the stub handler. No command reads its input here, so a
// user id sent by the game has no effect on the answer.
u32 acc_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetUserCount
      hle_push_u32(r, 1);
      return 0;
    case 1:  // GetUserExistence
      hle_push_u8(r, 1);
      return 0;
    case 2:  // ListAllUsers
    case 3:  // ListOpenUsers
      return write_user_list(r);
    case 4:   // GetLastOpenedUser
    case 51:  // TrySelectUserWithoutInteraction
      hle_push_bytes(r, acc_user_id, sizeof acc_user_id);
      return 0;
    case 5:  // GetProfile, whatever user is asked for
      ipc_push_out_object(r, ipc_service_create("IProfile", acc_profile_handler, 0));
      return 0;
    case 50:
    case 150:
      hle_push_u8(r, 0);
      return 0;
    case 60:
      hle_push_u32(r, 1);
      return 0;
    case 100:
    case 110:
    case 111:
    case 140:
      return 0;
    case 101:
    case 130:
      ipc_push_out_object(r, acc_manager_for_application_create());
      return 0;
    case 131: {
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      // The buffer is optional for this command: without one it still succeeds. write_user_list
      // fetches the buffer again for itself.
      return address && size ? write_user_list(r) : 0;
    }
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 acc_profile_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0: {  // Get: the user data buffer stays empty
      u64 address, size;
      ipc_get_out_buffer(r, 0, &address, &size);
      // Done before the base is pushed, so a bad buffer address fails with no reply data written.
      if (!ipc_fill_guest(address, size, 0)) return result_invalid_address;
      push_profile_base(r);
      return 0;
    }
    case 1:  // GetBase
      push_profile_base(r);
      return 0;
    case 10:  // GetImageSize
      // The same constant caps load_image, so a game that sizes its buffer from this answer gets
      // the whole picture.
      hle_push_u32(r, acc_profile_picture_size);
      return 0;
    case 11:  // LoadImage
      return load_image(r);
    default:
      return ipc_stub_handler(service, r);
  }
}

u32 acc_manager_for_application_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // CheckAvailability
      hle_push_u8(r, 0);
      return 0;
    case 1:  // GetAccountId
      hle_push_u64(r, acc_account_id);
      return 0;
    default:
      return ipc_stub_handler(service, r);
  }
}
