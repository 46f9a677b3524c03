#pragma once
// "acc:u0", "acc:u1" and "acc:su": the console's one user, with a name and
// a picture, and the application's account manager.
#include "ipc/ipc.h"

// The user id, as the console lays it out (two little-endian u64:
// 0x0123456789ABCDEF, 0xFEDCBA9876543210).
inline constexpr u8 acc_user_id[16] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                                       0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
inline constexpr u64 acc_account_id = 0x0123456789ABCDEF;
inline constexpr char acc_nickname[] = "Player";
inline constexpr u64 acc_last_edit_time = 1600000000;

inline constexpr u32 acc_profile_picture_size = 1653;
extern const u8 acc_profile_picture[acc_profile_picture_size];  // a JPEG

struct ProfileBase {
  u8 user_id[16];
  u64 last_edit_time;
  char nickname[32];  // zero-padded
};
static_assert(sizeof(ProfileBase) == 56);
ProfileBase acc_profile_base();

IpcService* acc_open_service();
u32 acc_handler(IpcService* service, IpcRequest* request);
u32 acc_profile_handler(IpcService* service, IpcRequest* request);
IpcService* acc_manager_for_application_create();
u32 acc_manager_for_application_handler(IpcService* service, IpcRequest* request);
