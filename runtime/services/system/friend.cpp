// friend: no friends service to reach.
#include "services/system/system.h"

// Gives the game friend and notification objects that report nothing. The root handler creates a
// fresh object per request, and later commands go to that object's own handler. None of the
// handlers here keeps state, so answers do not depend on earlier calls.
IpcService* friend_open_service() { return ipc_service_create("friend", friend_handler, 0); }

u32 friend_handler(IpcService* service, IpcRequest* r) {
  switch (r->command) {
    case 0:  // CreateFriendService
      ipc_push_out_object(r, ipc_service_create("IFriendService", friend_service_handler, 0));
      return 0;
    case 1:  // CreateNotificationService
      ipc_push_out_object(r, ipc_service_create("INotificationService", friend_notification_service_handler, 0));
      return 0;
    case 2:  // CreateDaemonSuspendSessionService
      ipc_push_out_object(r, hle_empty_service("IDaemonSuspendSessionService"));
      return 0;
    default:
      return ipc_answer_empty(service, r);
  }
}

u32 friend_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetCompletionEvent
      system_push_new_event(r, "friend");
      return 0;
    case 10100:
    case 10101:
    case 10102:
      // A zero count with success reads as an empty list rather than a failure.
      hle_push_u32(r, 0);
      return 0;
    default:
      return 0;
  }
}

u32 friend_notification_service_handler(IpcService*, IpcRequest* r) {
  switch (r->command) {
    case 0:  // GetEvent
      system_push_new_event(r, "friend notif");
      return 0;
    case 2:  // Pop
      // Pop fails rather than succeeding without data, so the caller cannot take an unfilled reply
      // for a notification.
      return friend_result_unavailable;
    default:
      return 0;
  }
}
