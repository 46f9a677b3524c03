#pragma once
// A buffer placed against an inaccessible page, so that any read or write
// past its end (or, placed the other way, before its start) faults at once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/types.h"

class GuardedBuffer {
 public:
  enum Side { guard_after, guard_before };

  GuardedBuffer(u64 size, Side side) : size_(size) {
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    const u64 body = (size + page - 1) / page * page;
    span_ = body + 2 * page;
    void* p = mmap(nullptr, span_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<u8*>(p);
    if (body && mprotect(base_ + page, body, PROT_READ | PROT_WRITE) != 0) std::abort();
    data_ = side == guard_after ? base_ + page + body - size : base_ + page;
  }
  ~GuardedBuffer() { munmap(base_, span_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  u8* data() { return data_; }
  u64 size() const { return size_; }
  void fill(const void* bytes, u64 n) {
    if (n) std::memcpy(data_, bytes, n);
  }

 private:
  u8* base_;
  u8* data_;
  u64 size_;
  u64 span_;
};
