#pragma once

#include <any>
#include <array>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "quorl/dispatch/dispatch_key.h"

namespace quorl {

/// The implementations of one operation, by device, back end and grad mode.
class FunctionTable {
 public:
  explicit FunctionTable(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  /// Throws when `key` already has an implementation, and keeps that one.
  template <class Signature>
  void add_func(const dispatch_key_t& key, Signature* function) {
    static_assert(std::is_function_v<Signature>, "an implementation is a plain function");
    store(key, Slot{reinterpret_cast<ErasedFunction>(function), &typeid(Signature*)});
  }

  /// Calls the implementation for `key`, or else the one of its device and back end for any mode.
  /// Throws `std::bad_any_cast` when that one does not have the signature `R(Args...)`.
  template <class R, class... Args>
  R call(const dispatch_key_t& key, std::type_identity_t<Args>... args) const {
    using Function = R (*)(Args...);
    const Slot& slot = lookup(key);
    if (*slot.type != typeid(Function)) throw std::bad_any_cast();
    return reinterpret_cast<Function>(slot.function)(std::forward<Args>(args)...);
  }

  /// Whether `call` with `key` would find an implementation.
  bool has(const dispatch_key_t& key) const;

 private:
  // Any function pointer converts to this one and back unchanged; the type tag says which it was.
  using ErasedFunction = void (*)();
  struct Slot {
    ErasedFunction function = nullptr;
    const std::type_info* type = nullptr;
  };

  void store(const dispatch_key_t& key, const Slot& slot);
  /// Throws when neither the key's slot nor its `Any` slot is filled.
  const Slot& lookup(const dispatch_key_t& key) const;
  const Slot* find_slot(const dispatch_key_t& key) const;

  std::string name_;
  std::array<Slot, dispatch_key_t::kSlots> slots_{};
};

}  // namespace quorl
