// Stand-ins until the pass statistics land.
#include "renderer/draw/draw.h"

void gpu_pass_begin(Surface*) {}
