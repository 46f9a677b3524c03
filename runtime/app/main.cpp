// Program entry; start-up and the main loop arrive with the core.
int main() { return 1; }
