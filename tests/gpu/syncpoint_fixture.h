#pragma once
// Syncpoint tests: every syncpoint at 0, no renderer, and a stand-in event in
// every slot that counts what is done to it (always under the event lock).
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "gpu/syncpoints.h"

struct FakeEvent {
  i32 signaled;
  i32 signals;
  i32 clears;
};

class SyncpointTest : public testing::Test {
 protected:
  static inline FakeEvent events[nv_event_slot_count];

  void SetUp() override {
    nvdrv_syncpoints_reset_for_test();
    gpu_set_renderer_hooks({});
    for (FakeEvent& e : events) e = {};
    nvdrv_events_set_ops({.signal =
                              [](void* e) {
                                static_cast<FakeEvent*>(e)->signaled = 1;
                                static_cast<FakeEvent*>(e)->signals++;
                              },
                          .clear =
                              [](void* e) {
                                static_cast<FakeEvent*>(e)->signaled = 0;
                                static_cast<FakeEvent*>(e)->clears++;
                              }});
    for (u32 i = 0; i < nv_event_slot_count; i++) nvdrv_event_set(i, &events[i]);
  }
  void TearDown() override {
    nvdrv_syncpoints_reset_for_test();
    gpu_set_renderer_hooks({});
  }
};
