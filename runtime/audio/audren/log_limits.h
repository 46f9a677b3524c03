#pragma once
// The renderer's process-wide limits on repeated diagnostic lines (inside
// the renderer only).
#include <atomic>

#include "core/types.h"

struct AudrenLogLimits {
  std::atomic<i32> strides_logged{0};  // once
  std::atomic<i32> counts_logged{0};   // once
  std::atomic<i32> unsupported_lines{0};  // 8
  std::atomic<i32> start_lines{0};        // 128
  std::atomic<i32> signal_lines{0};       // 128
  std::atomic<i32> unmapped_lines{0};     // 8
};
extern AudrenLogLimits audren_log_limits;
