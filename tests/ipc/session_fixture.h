#pragma once
// Requests through the kernel calls themselves, to services of the tests' own.
#include "ipc_fixture.h"

class SessionTest : public IpcSessionTest {};

// A service whose command 1 answers its argument + 1 and the object's
// calls so far, command 2 answers a new interface of the same kind, command 3
// answers the id of its first input object's words[1], and command 4 answers
// the Horizon result 0xE401.
struct EchoService {
  static inline std::atomic<int> destroyed{0};
  static u32 handler(IpcService* s, IpcRequest* r) {
    const u64 calls = std::atomic_ref<u64>(s->words[0]).fetch_add(1) + 1;
    switch (r->command) {
      case 1:
        hle_push_u32(r, hle_read_u32(r, 0) + 1);
        hle_push_u32(r, static_cast<u32>(calls));
        return 0;
      case 2:
        ipc_push_out_object(r, make(hle_read_u32(r, 0)));
        return 0;
      case 3: {
        IpcService* in = ipc_get_in_object(r, 0);
        hle_push_u32(r, in ? static_cast<u32>(in->words[1]) : 0xFFFFFFFF);
        ipc_service_release(in);
        return 0;
      }
      case 4:
        return 0xE401;
      default:
        return ipc_stub_handler(s, r);
    }
  }
  static IpcService* make(u32 tag = 0) {
    IpcService* s = ipc_service_create("echo", handler, 0);
    s->words[1] = tag;
    s->destroy = [](IpcService*) { destroyed++; };
    return s;
  }
};
