#pragma once
// "appletOE" and "appletAE": the application proxy and its interfaces, the
// applet message queue, the storages that carry data to and from applets,
// and the library applets the game may start.
#include "ipc/ipc.h"

// Results of the applet manager.
inline constexpr u32 applet_result_no_message = 0x680;
inline constexpr u32 applet_result_no_data = 0x480;
inline constexpr u32 applet_result_out_of_bounds = 0x3EE80;

inline constexpr u32 applet_message_capacity = 16;

IpcService* applet_oe_open_service();
IpcService* applet_ae_open_service();

// Queues a message id (dropped when 16 are queued) and signals "applet msg"
// in every case.
void applet_push_message(u32 message);
// Takes the oldest message; clears "applet msg" when the queue is left empty.
// `left` (or null) gets the count still queued.
bool applet_pop_message(u32* message, i32* left = nullptr);

// The private state of an "IStorage".
struct AppletStorageData {
  u8* bytes;  // max(size, 1) zeroed bytes
  u64 size;
};
// A new "IStorage" of `size` zeroed bytes, the first `length` of them copied
// from `bytes` (when not null); null when the size is refused or the
// allocation fails.
IpcService* applet_storage_create(u64 size, const void* bytes = nullptr, u64 length = 0);
// The storage's data when the object is an "IStorage", else null.
AppletStorageData* applet_storage_data(IpcService* object);

u32 applet_oe_handler(IpcService* service, IpcRequest* request);
u32 applet_application_proxy_handler(IpcService* service, IpcRequest* request);
u32 applet_common_state_getter_handler(IpcService* service, IpcRequest* request);
u32 applet_self_controller_handler(IpcService* service, IpcRequest* request);
u32 applet_window_controller_handler(IpcService* service, IpcRequest* request);
u32 applet_audio_controller_handler(IpcService* service, IpcRequest* request);
u32 applet_library_applet_creator_handler(IpcService* service, IpcRequest* request);
u32 applet_application_functions_handler(IpcService* service, IpcRequest* request);
u32 applet_storage_handler(IpcService* service, IpcRequest* request);
u32 applet_storage_accessor_handler(IpcService* service, IpcRequest* request);
u32 applet_library_applet_accessor_handler(IpcService* service, IpcRequest* request);

// A new "ILibraryAppletAccessor" for an applet id and mode (`command` is the
// creator's, for its log line).
IpcService* applet_library_applet_create(u32 applet_id, u32 mode, u32 command);

// UTF-8 to UTF-16 (surrogate pairs; U+FFFD for each invalid byte): at most
// `max` units, a pair never split, terminated when room is left; the count.
i32 applet_utf8_to_utf16(const char* text, u16* out, i32 max);
// UTF-16 to UTF-8 (U+FFFD for a lone surrogate): at most `max` bytes, a
// character never split, terminated when room is left; the byte count.
i32 applet_utf16_to_utf8(const u16* text, i32 length, char* out, i32 max);

// The text the keyboards give when no window takes one: the setting
// `keyboard_text`, or "Player" when it is empty, in at most `max` units.
i32 applet_default_text(u16* out, i32 max);

// The keyboard window, which the frontend draws: start-up fills this. It
// shows `initial` and answers the count of units typed into `out` (at most
// `max`), or -1 when cancelled or when no window can be made. Null is -1.
using AppletKeyboardWindowFn = i32 (*)(const u16* initial, i32 initial_length, u16* out, i32 max);
void applet_set_keyboard_window(AppletKeyboardWindowFn fn);
// The inline keyboard's clock (host_time_ns; null restores it).
using AppletClockFn = u64 (*)();
void applet_set_clock(AppletClockFn fn);

// Test hooks: the queue, the launch parameter, the layer counter and the
// number of creation log lines start again.
void applet_reset_for_test();
// The inline keyboard's state and the applets' log limits start again.
void applet_keyboard_reset_for_test();
