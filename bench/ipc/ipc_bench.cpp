// One CMIF request and its reply, as a game's thread sends it: the message
// built in the TLS page, SendSyncRequest through the kernel's table, a
// handler that reads a word and answers two, and the reply read back. The
// codec alone (parse and write on a plain buffer) is shown beside it.
// Reported in ns per request.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/code_module.h"
#include "core/memory.h"
#include "guest_ipc.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"

namespace {

constexpr u64 tls_address = 0x10000000;

u32 fixture_handler(IpcService*, IpcRequest* r) {
  hle_push_u32(r, hle_read_u32(r, 0) + 1);
  hle_push_u64(r, 0x1122334455667788ull);
  return 0;
}

u32 request_words[guest_ipc::message_words];

void build_request() {
  static const u32 arg = 41;
  guest_ipc::Request q;
  q.command = 1;
  q.token = 7;
  q.args = &arg;
  q.args_size = 4;
  guest_ipc::build(q, request_words, guest_ipc::message_words);
}

void BM_CmifRoundTrip(benchmark::State& state) {
  mem_reserve_guest_space();
  mem_reset_for_test();
  kernel_reset_for_test();
  if (mem_map(tls_address, 0x1000, mem_state_thread_local, mem_perm_rw) != 0) {
    state.SkipWithError("no TLS page");
    return;
  }
  ipc_init();
  build_request();
  const u32 handle = ipc_session_create(ipc_service_create("bench", fixture_handler, 0));
  GuestContext ctx{};
  ctx.tpidrro_el0 = tls_address;
  u32* tls = reinterpret_cast<u32*>(mem_host_pointer(tls_address));
  for (auto _ : state) {
    std::memcpy(tls, request_words, sizeof request_words);
    ctx.x[0] = handle;
    kernel_svc_dispatch(&ctx, 0x21);
    const guest_ipc::Reply reply = guest_ipc::read_reply(tls, false, false);
    benchmark::DoNotOptimize(reply.result);
  }
  kernel_handle_close(handle);
  state.counters["ns/request"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CmifRoundTrip);

void BM_CodecParseAndWrite(benchmark::State& state) {
  build_request();
  IpcService* service = ipc_service_create("bench", fixture_handler, 0);
  alignas(16) u32 message[guest_ipc::message_words];
  auto* r = new IpcRequest;
  for (auto _ : state) {
    std::memcpy(message, request_words, sizeof message);
    *r = IpcRequest{};
    r->message = message;
    ipc_parse_request(r);
    r->result = service->handler(service, r);
    ipc_write_response(r);
    benchmark::DoNotOptimize(message[1]);
  }
  delete r;
  ipc_service_release(service);
  state.counters["ns/request"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CodecParseAndWrite);

}  // namespace
