/* The smallest macOS library: built for other CPUs and newer macOS releases. */
int fixture_answer(void) { return 42; }
