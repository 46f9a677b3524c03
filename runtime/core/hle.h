#pragma once
// Hooks that replace guest library functions in the dispatch table.
void hle_install();
