// Stand-ins until the captures land.
#include "renderer/present/capture.h"

u64 gpu_present_hash(const char*) { return 0; }
