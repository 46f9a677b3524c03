// The renderer's mixer state: made on first use, effect records copied and
// ordered once per update, freed with the renderer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/audren/audren.h"

// Keeps the mixer state that hangs off a renderer, created zero-filled on first request and null
// if memory runs out. Each update hands over its effect records through audren_mixer_set_effects
// and announces its number of quanta through audren_mixer_begin. audren_mixer_free releases the
// state and clears the pointer.
AudioMixerState* audren_mixer_state(AudioRenderer* renderer) {
  if (!renderer->mixer) renderer->mixer = static_cast<AudioMixerState*>(std::calloc(1, sizeof(AudioMixerState)));
  return renderer->mixer;
}

void audren_mixer_begin(AudioRenderer* renderer, u32 quanta) {
  AudioMixerState* state = audren_mixer_state(renderer);
  if (!state) return;
  state->quanta_remaining = quanta;
  state->update_counter++;
}

void audren_mixer_set_effects(AudioRenderer* renderer, const u8* records, u32 count, u32 stride) {
  // A rejected call leaves the effects of the previous update in force.
  if (count > audren_max_effects || (count > 0 && (!records || stride < audren_effect_stride))) return;
  AudioMixerState* state = audren_mixer_state(renderer);
  if (!state) return;
  // A changed count replaces both arrays with zeroed ones, so each effect loses its filter history
  // and message flag. With the same count, state carries over by record position.
  if (count != state->effect_count) {
    AudioEffectState* effects = nullptr;
    AudioEffectState** order = nullptr;
    if (count) {
      effects = static_cast<AudioEffectState*>(std::calloc(count, sizeof(AudioEffectState)));
      order = static_cast<AudioEffectState**>(std::calloc(count, sizeof(AudioEffectState*)));
      // The old arrays are freed only after both allocations succeed, so a failure keeps a
      // matching pair.
      if (!effects || !order) {
        std::free(effects);
        std::free(order);
        return;
      }
    }
    std::free(state->effects);
    std::free(state->effect_order);
    state->effects = effects;
    state->effect_order = order;
    state->effect_count = count;
  }
  for (u32 i = 0; i < count; i++) {
    AudioEffectState& e = state->effects[i];
    const auto rec = audren_load<AudrenEffectRecord>(records + static_cast<u64>(i) * stride);
    // A new effect, or one that changed its kind or switched, starts from silence.
    if (rec.is_new || rec.type != e.record.type || rec.enabled != e.record.enabled) {
      std::memset(e.history, 0, sizeof e.history);
    }
    e.record = rec;
    // Refilled in record order before each sort, so equal keys keep that order: processing orders
    // 2, 0, 2 run as records 1, 0, 2.
    state->effect_order[i] = &e;
  }
  std::stable_sort(state->effect_order, state->effect_order + count,
                   [](const AudioEffectState* a, const AudioEffectState* b) {
                     return a->record.processing_order < b->record.processing_order;
                   });
}

void audren_mixer_free(AudioRenderer* renderer) {
  AudioMixerState* state = renderer->mixer;
  if (!state) return;
  std::free(state->mix_buffers);
  std::free(state->effects);
  std::free(state->effect_order);
  std::free(state);
  renderer->mixer = nullptr;
}
