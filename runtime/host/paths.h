#pragma once
// Every path of the runtime derives from the executable's own name and folder.
#include "host/types.h"

extern char exe_name[256];  // base name without the folder and a ".exe"/".EXE"
extern char exe_dir[1024];  // folder with its trailing separator, or empty
extern char data_dir[1024];  // the game's data folder, always ending in "/"

// Fills exe_name and exe_dir from argv[0] (null reads as "").
void runtime_exe_name(const char* argv0);

// data_dir from the `game_data_path` setting ("/" appended when it ends in
// neither "/" nor "\\"), else "<exe_dir><exe_name>_data/".
void runtime_set_data_dir(const char* game_data_path);
