#pragma once
// Entry of the shader-helper child process ("--shader-helper").

// Runs the helper until its parent goes away; the process exit code.
int shaders_helper_main(int argc, char** argv);
