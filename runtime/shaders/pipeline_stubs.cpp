// Stand-ins until the shader cache lands.
#include "shaders/pipeline.h"

void shaders_setup_compile_mode() {}
void shaders_setup_separable() {}
void shaders_pack_load() {}
void shaders_pack_precompile_step() {}
