#pragma once
// Shared between the IPC library's own files.
#include "ipc/ipc.h"

// The session's domain (set once, by its first conversion; read from any thread).
IpcDomain* ipc_session_domain(IpcSession* session);
// True the first time a (name, command) pair's reply is refused (96 pairs).
bool ipc_reply_refusal_first(const char* name, u32 command);
// Takes everything out of a refused reply: objects released, handles closed.
void ipc_reply_drop(IpcRequest* request);
// Closes a handle made for a reply that could not carry it.
void ipc_reply_handle_close(u32 handle);
// Writes one line into the trace ring.
void ipc_trace_add(const char* name, u32 command, const IpcRequest* request, u32 result);
