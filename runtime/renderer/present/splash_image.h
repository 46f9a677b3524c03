#pragma once
// The stored splash picture (splash_image.cpp, made by scripts/make-splash.py).
#include <cstddef>

#include "host/types.h"

extern const u8 gpu_splash_pairs[];
extern const size_t gpu_splash_pair_count;
