// Stand-ins until audio output lands.
#include "audio/audout.h"

void audout_pump_frontend() {}
