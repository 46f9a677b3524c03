// Stand-ins until compute dispatch and the held writes land.
#include <GL/glcorearb.h>

#include <vector>

#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "gpu/syncpoints.h"
#include "renderer/draw/compute.h"

void gpu_write_tracking_step() {}
void gpu_compute_finish_before_wait() {}
void gpu_compute_sync() {}

void gpu_hold_syncpoint_increments(u32 syncpoint, u32 increments) {
  for (u32 i = 0; i < increments; i++) nvdrv_syncpoint_increment(syncpoint);
}

i32 gpu_cs_readback_pending() { return 0; }
void gpu_compute_readback_finish(i32) {}
void gpu_cs_readback_timeout() {}

void gpu_compute_queue_readback(u32 buffer, u32 size, u64 address, u32 mask_buffer, u32 mask_first) {
  const u32 words = size / 4;
  std::vector<u32> data(words);
  gl_api.glBindBuffer(GL_COPY_READ_BUFFER, buffer);
  gl_api.glGetBufferSubData(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(words) * 4, data.data());
  if (!mask_buffer) {
    gpu_write(address, data.data(), static_cast<u64>(words) * 4);
    return;
  }
  std::vector<u32> mask((words + 31) / 32);
  gl_api.glBindBuffer(GL_COPY_READ_BUFFER, mask_buffer);
  gl_api.glGetBufferSubData(GL_COPY_READ_BUFFER, static_cast<GLintptr>(mask_first) * 4,
                            static_cast<GLsizeiptr>(mask.size()) * 4, mask.data());
  // Runs of marked words, so words the program left alone keep what the
  // guest wrote there meanwhile.
  for (u32 w = 0; w < words;) {
    if (!(mask[w >> 5] >> (w & 31) & 1)) {
      w++;
      continue;
    }
    u32 end = w + 1;
    while (end < words && (mask[end >> 5] >> (end & 31) & 1)) end++;
    gpu_write(address + static_cast<u64>(w) * 4, &data[w], static_cast<u64>(end - w) * 4);
    w = end;
  }
}
