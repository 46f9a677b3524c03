/*
 * Splits a row loop between the calling thread and long-lived workers. textures_decode_parallel
 * publishes a batch from its own stack under the pool lock, raises the generation to wake the
 * workers, takes chunks as they do, then withdraws the batch and waits for the last worker to
 * leave it. Rows are handed out by an atomic counter, so the lock covers just joining and leaving
 * a batch. The two row callbacks turn a row range of one TextureDecodeJob into a decoder call.
 */
#include "renderer/cache/decode_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "host/host.h"
#include "host/log.h"
#include "texdec/astc.h"
#include "texdec/bcn.h"

namespace {

struct DecodeBatch {
  TextureRowCallback callback;
  void* user_data;
  u32 total;
  u32 chunk;
  // Workers inside the batch; the caller is not counted.
  u32 active;  // under the pool lock
  std::atomic<u32> next_row;
};

struct TextureDecodePool {
  std::mutex lock;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  DecodeBatch* current = nullptr;
  // Compared with each worker's last seen value, so no worker joins one batch twice.
  u32 generation = 0;
  i32 workers = 0;
  i32 started = 0;
};
// Never destroyed: workers still wait on it while the process exits.
TextureDecodePool& pool = *new TextureDecodePool;

void textures_decode_job_run(DecodeBatch* batch) {
  for (;;) {
    // With total 10 and chunk 4 the claims are 0-4, 4-8 and 8-10; the next one starts at 12 and
    // ends the loop.
    const u32 first = batch->next_row.fetch_add(batch->chunk, std::memory_order_seq_cst);
    if (first >= batch->total) return;
    batch->callback(batch->user_data, first, std::min(first + batch->chunk, batch->total));
  }
}

void textures_decode_worker(void*) {
  u32 seen = 0;
  for (;;) {
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.work_ready.wait(hold, [&] { return pool.generation != seen; });
    seen = pool.generation;
    DecodeBatch* batch = pool.current;
    if (!batch) continue;  // ended before this worker woke
    batch->active++;
    hold.unlock();
    textures_decode_job_run(batch);
    hold.lock();
    if (--batch->active == 0) pool.work_done.notify_all();
  }
}

void start_pool() {
  pool.started = 1;
  const i32 wanted = textures_decode_workers_wanted(host_cpu_count(), std::getenv("ABL_DECODE_THREADS"));
  for (i32 i = 0; i < wanted; i++)
    if (host_thread_start(textures_decode_worker, nullptr, 0x100000) == 0) pool.workers++;
  log_printf(1, "textures: %d thread(s) decode and deswizzle texture loads\n", pool.workers + 1);
}

}  // namespace

i32 textures_decode_workers_wanted(i32 cpus, const char* threads_switch) {
  if (threads_switch) {
    // The switch counts the caller too: "4" gives three workers, "1" or text without a number
    // none.
    const i32 n = static_cast<i32>(std::strtol(threads_switch, nullptr, 10));
    return std::clamp(n - 1, 0, 15);
  }
  return std::clamp(cpus - 1, 0, 7);
}

i32 textures_decode_workers() { return pool.workers; }

void textures_decode_parallel(TextureRowCallback callback, void* user_data, u32 n, u32 threshold) {
  if (!pool.started) start_pool();
  if (pool.workers == 0 || n < threshold) {
    callback(user_data, 0, n);
    return;
  }
  DecodeBatch batch;
  batch.callback = callback;
  batch.user_data = user_data;
  batch.total = n;
  // About four chunks a thread, so a slow one holds up little: 1080 rows and 7 workers give 33
  // rows a chunk.
  batch.chunk = std::max(n / ((static_cast<u32>(pool.workers) + 1) * 4), 1u);
  batch.active = 0;
  batch.next_row.store(0);
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.current = &batch;
    pool.generation++;
  }
  pool.work_ready.notify_all();
  textures_decode_job_run(&batch);
  std::unique_lock<std::mutex> hold(pool.lock);
  // Cleared before the wait, so a worker that wakes late finds null and cannot join a batch about
  // to go away.
  pool.current = nullptr;
  // The batch lives on this stack: no worker may still be inside it.
  pool.work_done.wait(hold, [&] { return batch.active == 0; });
}

void textures_decode_astc_rows(void* user, u32 first, u32 end) {
  const TextureDecodeJob* job = static_cast<const TextureDecodeJob*>(user);
  textures_astc_decode_rows(job->blocks, job->width, job->height, static_cast<int>(job->block_width),
                            static_cast<int>(job->block_height), job->out, first, end);
}

void textures_decode_bcn_rows(void* user, u32 first, u32 end) {
  const TextureDecodeJob* job = static_cast<const TextureDecodeJob*>(user);
  const u64 y0 = u64{first} * 4;
  // The last block row may be partial: at height 10, block row 2 covers texel rows 8 and 9.
  const u64 y1 = std::min<u64>(u64{end} * 4, job->height);
  if (y0 >= y1) return;
  const u64 blocks_across = (u64{job->width} + 3) / 4;
  textures_decode_bcn(static_cast<i32>(job->bcn_format), job->blocks + first * blocks_across * job->bytes_per_block,
                      static_cast<int>(job->width), static_cast<int>(y1 - y0), job->out + y0 * job->width);
}
