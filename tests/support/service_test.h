#pragma once
// The service families as the game reaches them: a session on a service
// object, requests built with the guest-side builder and sent through
// SendSyncRequest, replies read back, and a mapped guest area for the
// buffers with an unmapped page after it. Link abl_test_ipc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/ipc_session.h"

// One buffer descriptor of a request: kind 'A', 'B', 'X' or 'C'.
struct ServiceBuffer {
  char kind;
  u64 address;
  u64 size;
};

// What a reply carried.
struct ServiceAnswer {
  u32 result = 0;
  std::vector<u8> data;  // as the reply's words hold it (rounded up to 4 bytes)
  std::vector<u32> copy_handles;
  std::vector<u32> move_handles;  // output objects arrive as sessions

  template <typename T>
  T at(u32 offset) const {
    T v{};
    if (offset + sizeof v <= data.size()) std::memcpy(&v, data.data() + offset, sizeof v);
    return v;
  }
  std::string text(u32 offset, u32 length) const {
    std::string s(reinterpret_cast<const char*>(data.data()) + offset, length);
    return s.substr(0, s.find('\0'));
  }
};

// Bytes of a value, for inputs and expected data.
template <typename T>
std::vector<u8> bytes_of(const T& value) {
  std::vector<u8> b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}
inline std::vector<u8> u32_bytes(u32 v) { return bytes_of(v); }
inline std::vector<u8> u64_bytes(u64 v) { return bytes_of(v); }
inline std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ServiceTest : public IpcSessionTest {
 public:
  // 64 KiB of guest memory for buffers; the page after it is unmapped.
  static constexpr u64 area = 0x10100000;
  static constexpr u64 area_size = 0x10000;
  static constexpr u64 unmapped = area + area_size;

 protected:
  void SetUp() override {
    IpcSessionTest::SetUp();
    ASSERT_EQ(mem_map(area, area_size, mem_state_normal, mem_perm_rw), 0);
  }

 public:
  // Runs fn(context, index) on `threads` threads started together, each a
  // guest context with a TLS page of its own.
  template <typename Fn>
  void on_threads(int threads, Fn fn) {
    for (; thread_pages < threads; thread_pages++)
      ASSERT_EQ(mem_map(tls_address + 0x1000 * (thread_pages + 1), 0x1000, mem_state_thread_local, mem_perm_rw), 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
        GuestContext c{};
        c.tpidrro_el0 = tls_address + 0x1000 * (t + 1);
        ready++;
        while (ready.load() < threads) {
        }
        fn(&c, t);
      });
    }
    for (std::thread& t : pool) t.join();
  }

  // A session on the object (its reference passes to the session).
  u32 open(IpcService* service) { return ipc_session_create(service); }

  u8* guest_bytes(u64 address) { return mem_host_pointer(address); }
  void fill(u64 address, u64 size, u8 value) { std::memset(guest_bytes(address), value, size); }
  void write(u64 address, const std::vector<u8>& bytes) {
    std::memcpy(guest_bytes(address), bytes.data(), bytes.size());
  }
  std::vector<u8> read(u64 address, u64 size) {
    return std::vector<u8>(guest_bytes(address), guest_bytes(address) + size);
  }

  ServiceAnswer call_on(GuestContext* c, u32 handle, u32 command, const std::vector<u8>& args = {},
                        std::initializer_list<ServiceBuffer> buffers = {}) {
    guest_ipc::Request q;
    q.command = command;
    q.token = 0x77;
    q.args = args.data();
    q.args_size = static_cast<u32>(args.size());
    u32 c_count = 0;
    for (const ServiceBuffer& b : buffers) {
      const guest_ipc::Buffer d{b.address, b.size, 0};
      switch (b.kind) {
        case 'A':
          q.a[q.a_count++] = d;
          break;
        case 'B':
          q.b[q.b_count++] = d;
          break;
        case 'X':
          q.x[q.x_count] = {b.address, b.size, q.x_count};
          q.x_count++;
          break;
        case 'C':
          q.c[c_count++] = d;
          break;
        default:
          ADD_FAILURE() << "buffer kind " << b.kind;
      }
    }
    q.c_mode = c_count == 0 ? 0 : c_count == 1 ? 2 : c_count + 2;
    const guest_ipc::Reply reply = send_on(c, handle, q);
    ServiceAnswer a;
    EXPECT_EQ(reply.magic, guest_ipc::sfco);
    a.result = reply.result;
    a.data.assign(reply.data, reply.data + reply.data_size);
    a.copy_handles.assign(reply.copy_handles, reply.copy_handles + reply.copy_count);
    a.move_handles.assign(reply.move_handles, reply.move_handles + reply.move_count);
    return a;
  }
  ServiceAnswer call(u32 handle, u32 command, const std::vector<u8>& args = {},
                     std::initializer_list<ServiceBuffer> buffers = {}) {
    return call_on(&ctx, handle, command, args, buffers);
  }

  // The session of the object a command answers.
  u32 object(u32 handle, u32 command, const std::vector<u8>& args = {}) {
    const ServiceAnswer a = call(handle, command, args);
    EXPECT_EQ(a.result, 0u);
    EXPECT_EQ(a.move_handles.size(), 1u) << "command " << command << " answers no object";
    return a.move_handles.empty() ? 0 : a.move_handles[0];
  }

  // The object behind a session handle, without a reference.
  static IpcService* service_of(u32 handle) {
    KernelObject* o = kernel_handle_lookup_kind(handle, kernel_kind_session);
    return o ? reinterpret_cast<IpcSession*>(o)->service : nullptr;
  }
  static const char* object_name(u32 handle) {
    IpcService* s = service_of(handle);
    return s ? s->name : "<none>";
  }
  static KernelObject* handle_object(u32 handle) { return kernel_handle_lookup(handle); }

 private:
  int thread_pages = 0;
};

// One command of a table: its input, the answer expected, and the bytes of
// the output buffer (a B buffer of `out_size` bytes at the area's start,
// filled with 0xCD first) when `out` is not empty.
struct CommandCase {
  const char* what;
  u32 command;
  std::vector<u8> in;
  u32 result;
  std::vector<u8> data;
  u32 copy_handles = 0;
  u32 objects = 0;
  u32 out_size = 0;
  std::vector<u8> out = {};
};

inline std::vector<u8> padded(std::vector<u8> bytes) {
  bytes.resize((bytes.size() + 3) & ~size_t{3});
  return bytes;
}

// Runs each case on the session and checks everything it names.
inline void run_cases(ServiceTest& t, u32 handle, std::initializer_list<CommandCase> cases) {
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.what);
    t.fill(ServiceTest::area, 0x1000, 0xCD);
    const ServiceAnswer a = c.out_size ? t.call(handle, c.command, c.in, {{'B', ServiceTest::area, c.out_size}})
                                       : t.call(handle, c.command, c.in);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.data, padded(c.data));
    EXPECT_EQ(a.copy_handles.size(), c.copy_handles);
    EXPECT_EQ(a.move_handles.size(), c.objects);
    if (!c.out.empty()) {
      EXPECT_EQ(t.read(ServiceTest::area, c.out.size()), c.out);
    }
    for (const u32 h : a.copy_handles) t.close_handle(h);
    for (const u32 h : a.move_handles) t.close_handle(h);
  }
}
