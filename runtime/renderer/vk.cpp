/*
 * Keeps the Vulkan entry points callable while doing nothing: the hooks are empty and vk_is_active
 * returns 0. Only vk_renderer_setting acts, logging the use of OpenGL when asked for exactly
 * "vulkan_native"; null is ignored.
 */
#include "renderer/vk.h"

#include <cstring>

#include "host/log.h"

void vk_init() {}
i32 vk_is_active() { return 0; }
void vk_frame_tick(i32) {}
void vk_shutdown() {}
void vk_memory_release_begin(u64, u64) {}
void vk_memory_release_end(u64, u64, i32) {}
void vk_gpu_map_begin(u64, u64) {}
void vk_gpu_map_end(u64, u64) {}
void vk_syncpoint_hook() {}
void vk_setting(const char*, const char*) {}

void vk_renderer_setting(const char* value) {
  if (value && std::strcmp(value, "vulkan_native") == 0)
    log_printf(0,
               "renderer=vulkan_native: this build has no native Vulkan renderer "
               "(runtime/ablvk/libablvk.a): using OpenGL\n");
}
