#pragma once
// The shader pipeline's GL start-up choices and its shader pack, as the GPU
// thread calls them.

// After the render scale is set: the compile mode (driver-exclusive mode, the
// helper process, the skip list, the compiler threads or none, reading the GL
// strings through gl_api), then separable programs.
void shaders_setup_compile_mode();
void shaders_setup_separable();
// Reads the shader pack at GL start-up.
void shaders_pack_load();
// Once per GPU-thread loop turn: the next step of precompiling the pack.
void shaders_pack_precompile_step();

// The compile state: 1 while compiler threads take jobs, -1 when everything
// is compiled on the GPU thread, 0 before the compile mode is settled.
int shaders_compile_state();
// Tests: the state the cache sees (to reach the queued paths).
void shaders_set_compile_state_for_test(int state);
