#pragma once
// Hooks of an optional second renderer; this build always draws with OpenGL,
// so they do nothing.
#include "host/types.h"

void vk_init();
// 0: the native Vulkan renderer never runs.
i32 vk_is_active();
void vk_frame_tick(i32 tick);
void vk_shutdown();
void vk_memory_release_begin(u64 guest_address, u64 size);
void vk_memory_release_end(u64 guest_address, u64 size, i32 flag);
void vk_gpu_map_begin(u64 gpu_address, u64 size);
void vk_gpu_map_end(u64 gpu_address, u64 size);
void vk_syncpoint_hook();
void vk_setting(const char* key, const char* value);
void vk_renderer_setting(const char* value);
