#pragma once
// The shader pipeline's GL start-up choices and its shader pack, as the GPU
// thread calls them.

// After the render scale is set: the compile mode, then separable programs.
void shaders_setup_compile_mode();
void shaders_setup_separable();
// Reads the shader pack at GL start-up.
void shaders_pack_load();
// Once per GPU-thread loop turn: the next step of precompiling the pack.
void shaders_pack_precompile_step();

// The compile state: 1 while compiler threads take jobs, -1 when everything
// is compiled on the GPU thread. Always -1 until compiler threads land.
int shaders_compile_state();
// Tests: the state the cache sees (to reach the queued paths).
void shaders_set_compile_state_for_test(int state);
