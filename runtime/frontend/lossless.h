#pragma once
// The Lossless Scaling app is a Windows program that scales other windows
// through Windows' own capture; it cannot run here, nor see our window under
// Wine. Its two settings keys stay, and asking for it says so once.

// Window thread, once after the window exists.
void lossless_app_launch();
