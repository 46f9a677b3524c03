#pragma once
// The shader pipeline's GL start-up choices and its shader pack, as the GPU
// thread calls them. Stand-ins until the shader cache lands: every program is
// compiled when first needed, and there is no pack to read.

// After the render scale is set: the compile mode, then separable programs.
void shaders_setup_compile_mode();
void shaders_setup_separable();
// Reads the shader pack at GL start-up.
void shaders_pack_load();
// Once per GPU-thread loop turn: the next step of precompiling the pack.
void shaders_pack_precompile_step();
