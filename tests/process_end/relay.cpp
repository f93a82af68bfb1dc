// A library of the program that reaches the registry for it, so that the loader finalizes the registry after
// the libraries that quorl needs.

extern "C" void registry_add(void (*callback)(void*), void* argument);

extern "C" __attribute__((visibility("default"))) void relay_add(void (*callback)(void*), void* argument) {
  registry_add(callback, argument);
}
