#pragma once
// Builds the one controller the game sees, once per main-loop tick.
void input_poll();
