#pragma once
// Messages as plain word arrays, parsed and answered without a kernel call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "host/log.h"
#include "ipc/ipc.h"
#include "support/ipc_session.h"
#include "support/log_capture.h"

inline std::unique_ptr<IpcRequest> parse(Message& m, IpcSession* session = nullptr) {
  auto r = std::make_unique<IpcRequest>();
  r->message = m.words;
  r->session = session;
  ipc_parse_request(r.get());
  return r;
}

// A session object for the codec alone: no handle, no kernel.
struct LooseSession {
  IpcSession session{};
  LooseSession() = default;
  explicit LooseSession(bool domain) {
    if (!domain) return;
    session.domain = ipc_domain_create();
    session.is_domain = 1;
  }
  ~LooseSession() { ipc_domain_release(session.domain); }
  LooseSession(const LooseSession&) = delete;
  LooseSession& operator=(const LooseSession&) = delete;
};

// A service that counts its handler's calls and its destroy.
struct CountingService {
  static inline std::atomic<int> destroyed{0};
  static u32 handler(IpcService* s, IpcRequest*) {
    s->words[0]++;
    return 0;
  }
  static IpcService* make(const char* name = "counting") {
    IpcService* s = ipc_service_create(name, handler, 0);
    s->destroy = [](IpcService*) { destroyed++; };
    return s;
  }
};

inline int count_of(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
  return n;
}
