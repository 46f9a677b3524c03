#pragma once
// What the frontend's SDL-facing files share: the window and the controller
// events. SDL is started and pumped by the window thread alone.
#include <SDL.h>

#include "frontend/input.h"
#include "host/types.h"

// The game window, null before it exists or when there is none.
SDL_Window* window_sdl_window();
// Whether the window was made with OpenGL.
bool window_sdl_has_gl();
// True on an X server that no window manager serves.
bool window_manager_missing(SDL_Window* window);
// The title shown now (copied under a lock: any thread).
void window_copy_title(char* out, u64 size);

// Window thread: controller arrivals, removals, buttons and axes.
void input_pad_event(const SDL_Event& event);
// The state of one controller in the pad layout, up positive.
PadState input_read_pad(SDL_GameController* controller);
