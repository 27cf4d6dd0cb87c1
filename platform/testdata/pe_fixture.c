/* Gives the linker a minimal entry point that returns zero. */
int start(void) { return 0; }
