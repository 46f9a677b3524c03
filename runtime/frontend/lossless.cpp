/*
 * Logs one line when the `lossless_scaling` setting is nonzero, and otherwise does nothing.
 */
#include "frontend/lossless.h"

#include <atomic>

#include "frontend/window_settings.h"
#include "host/log.h"

void lossless_app_launch() {
  if (std::atomic_ref<i32>(lossless_scaling).load(std::memory_order_relaxed) != 0)
    log_printf(1, "lossless scaling: not available on Linux\n");
}
