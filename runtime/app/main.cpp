// Program entry: the shader-helper child, or the game.
#include <cstdlib>
#include <cstring>

#include "shaders/helper.h"

[[noreturn]] void runtime_main(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--shader-helper") == 0) return shaders_helper_main(argc, argv);
  // In the game process the GPU thread drives OpenGL itself and compiles
  // shaders synchronously, whatever the parent's environment said.
  setenv("ABL_NO_GLQ", "1", 1);
  setenv("ABL_SYNC_SHADERS", "1", 1);
  runtime_main(argc, argv);
}
