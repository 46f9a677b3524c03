// Stand-in until the helper process lands: a helper that cannot serve.
#include "shaders/helper.h"

int shaders_helper_main(int, char**) { return 1; }
