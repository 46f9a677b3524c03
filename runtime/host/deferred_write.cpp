// The deferred file writer: a FIFO of owned copies under one lock, worked
// off by one background thread that sleeps on a condition variable.
#include "host/deferred_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace {

struct DeferredWrite {
  DeferredWrite* next;
  char* path;  // whole, owned
  u8* data;    // owned, at least one byte
  u64 size;
  i32 append;
};

enum WriterMode : i32 { mode_undecided = 0, mode_thread = 1, mode_sync = 2 };

struct WriterQueue {
  HostLock lock;
  HostCond wake;     // a node was queued
  HostCond drained;  // the queue ran empty with nothing being written
  DeferredWrite* head = nullptr;
  DeferredWrite* tail = nullptr;
  i32 writing = 0;  // the thread holds a node it took off the queue
  i32 mode = mode_undecided;
  i32 thread_running = 0;
  WriterQueue() {
    host_lock_init(&lock);
    host_cond_init(&wake);
    host_cond_init(&drained);
  }
};

WriterQueue& queue() {
  static WriterQueue* q = new WriterQueue();
  return *q;
}

DeferredThreadStart thread_start = nullptr;

// Close-on-exec: a child the runtime starts (the shader helper) must not
// inherit a half-written pack.
void write_now(const char* path, const void* data, u64 size, i32 append) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = open(path, flags, 0644);
  if (fd < 0) return;
  const u8* p = static_cast<const u8*>(data);
  u64 left = size;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<u64>(n);
  }
  close(fd);
}

void free_node(DeferredWrite* node) {
  std::free(node->path);
  std::free(node->data);
  std::free(node);
}

}  // namespace

void gl_file_writer_thread(void*) {
  host_thread_set_background_priority();
  WriterQueue& q = queue();
  for (;;) {
    host_lock(&q.lock);
    while (!q.head) {
      q.writing = 0;
      host_cond_broadcast(&q.drained);
      host_cond_wait_ns(&q.wake, &q.lock, -1);
    }
    DeferredWrite* node = q.head;
    q.head = node->next;
    if (!q.head) q.tail = nullptr;
    q.writing = 1;
    host_unlock(&q.lock);
    write_now(node->path, node->data, node->size, node->append);
    free_node(node);
  }
}

void gl_write_file_deferred(const char* path, const void* data, u64 size, i32 append) {
  if (!path || (!data && size)) return;
  WriterQueue& q = queue();
  host_lock(&q.lock);
  if (q.mode == mode_undecided) {
    if (thread_start) {
      // A test's start decides alone (it only ever fails).
      q.mode = thread_start(gl_file_writer_thread, nullptr, 0) == 0 ? mode_thread : mode_sync;
    } else if (q.thread_running) {
      q.mode = mode_thread;
    } else {
      q.mode = host_thread_start(gl_file_writer_thread, nullptr, 0) == 0 ? mode_thread : mode_sync;
      q.thread_running = q.mode == mode_thread;
    }
  }
  if (q.mode == mode_sync) {
    host_unlock(&q.lock);
    write_now(path, data, size, append);
    return;
  }
  host_unlock(&q.lock);

  auto* node = static_cast<DeferredWrite*>(std::calloc(1, sizeof(DeferredWrite)));
  char* path_copy = strdup(path);
  u8* copy = static_cast<u8*>(std::malloc(size ? size : 1));
  if (!node || !path_copy || !copy) {
    // Without memory for the copy the write is done now rather than lost.
    std::free(node);
    std::free(path_copy);
    std::free(copy);
    write_now(path, data, size, append);
    return;
  }
  if (size) std::memcpy(copy, data, size);
  node->path = path_copy;
  node->data = copy;
  node->size = size;
  node->append = append;

  host_lock(&q.lock);
  if (q.tail)
    q.tail->next = node;
  else
    q.head = node;
  q.tail = node;
  q.writing = 1;
  host_cond_signal(&q.wake);
  host_unlock(&q.lock);
}

i32 gl_write_file_drain(u64 timeout_ns) {
  WriterQueue& q = queue();
  const u64 start = host_time_ns();
  host_lock(&q.lock);
  while (q.mode == mode_thread && (q.head || q.writing)) {
    const u64 spent = host_time_ns() - start;
    if (spent >= timeout_ns) break;
    host_cond_wait_ns(&q.drained, &q.lock, static_cast<i64>(timeout_ns - spent));
  }
  const i32 empty = !(q.mode == mode_thread && (q.head || q.writing));
  host_unlock(&q.lock);
  return empty;
}

void gl_file_writer_set_thread_start_for_test(DeferredThreadStart start) { thread_start = start; }

void gl_file_writer_reset_for_test() {
  gl_write_file_drain(10'000'000'000ull);
  WriterQueue& q = queue();
  host_lock(&q.lock);
  q.mode = mode_undecided;
  host_unlock(&q.lock);
}
