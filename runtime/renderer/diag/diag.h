#pragma once
// The GPU thread's statistics, frame trace and render-target dump.
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/diag/dump.h"
#include "renderer/diag/passes.h"
#include "renderer/diag/stats.h"
#include "renderer/diag/trace.h"  // trace_frame_end, gpu_trace_request_frame
