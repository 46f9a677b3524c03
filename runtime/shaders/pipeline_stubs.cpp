// Stand-in until compiler threads land: every program is compiled on the GPU
// thread.
#include "shaders/pipeline.h"

namespace {
int compile_state = -1;
}

void shaders_setup_compile_mode() {}
int shaders_compile_state() { return compile_state; }
void shaders_set_compile_state_for_test(int state) { compile_state = state; }
