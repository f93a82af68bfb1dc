// A host that knows nothing of quorl and loads a plugin linked against it with dlopen in main; the plugin is
// stopped, and its worker joined, by what the host registered before the load:
//   global   the destructor of a global made before main
//   atexit   an atexit handler registered before the load
// main writes "bye" and returns 10; the stop writes "stopped".

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void (*stop_plugin)() = nullptr;

void stop() {
  if (stop_plugin == nullptr) return;
  stop_plugin();
  std::printf("stopped\n");
  std::fflush(stdout);
}

struct StopAtExit {
  StopAtExit() = default;
  StopAtExit(const StopAtExit&) = delete;
  StopAtExit& operator=(const StopAtExit&) = delete;
  ~StopAtExit() {
    if (by_global) stop();
  }
  bool by_global = false;
};
StopAtExit stop_at_exit;

}  // namespace

int main(int argc, char** argv) {
  const std::string_view way = argc > 2 ? argv[2] : "";
  if (way == "global") {
    stop_at_exit.by_global = true;
  } else if (way == "atexit") {
    std::atexit(stop);
  } else {
    std::fprintf(stderr, "usage: %s <plugin> global|atexit\n", argv[0]);
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW);
  if (plugin == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  stop_plugin = reinterpret_cast<void (*)()>(dlsym(plugin, "plugin_stop"));
  reinterpret_cast<void (*)()>(dlsym(plugin, "plugin_start"))();
  std::printf("bye\n");
  std::fflush(stdout);
  return 10;
}
