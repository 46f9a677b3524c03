#pragma once
// The command line after the settings file: "-v" and "--key=value". Its values
// are applied but never stored, so a reload of a changed file overrides them.

using CommandLineSetter = void (*)(const char* key, const char* value);

// Arguments 1 .. argc-1 in order; every --key=value pair also goes to
// `window_apply` (the frontend's keys), "docked", "fps_limit" and
// "audio_slowdown" are taken here.
void runtime_apply_command_line(int argc, char** argv, CommandLineSetter window_apply);
