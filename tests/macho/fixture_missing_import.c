/* A macOS library that needs a libSystem function the runner does not give. */
void* xpc_connection_create(const char* name, void* queue);

void* fixture_connect(void) { return xpc_connection_create("org.example.fixture", 0); }
