// A library of the program that knows nothing of quorl: a registry of callbacks that its global's destructor
// runs, as a logger's or a plugin registry's does. The loader may finalize it after quorl's libraries.

#include <utility>
#include <vector>

namespace {

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry() {
    for (const auto& [callback, argument] : callbacks_) callback(argument);
  }
  void add(void (*callback)(void*), void* argument) { callbacks_.emplace_back(callback, argument); }

 private:
  std::vector<std::pair<void (*)(void*), void*>> callbacks_;
};

Registry registry;

}  // namespace

extern "C" __attribute__((visibility("default"))) void registry_add(void (*callback)(void*), void* argument) {
  registry.add(callback, argument);
}
