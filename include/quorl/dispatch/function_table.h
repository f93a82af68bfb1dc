#pragma once

#include <any>
#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "quorl/dispatch/dispatch_key.h"

namespace quorl {

/// The implementations of one operation, by device, back end and grad mode.
class FunctionTable {
 public:
  explicit FunctionTable(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  /// Throws when `key` already has an implementation.
  template <class Signature>
  void add_func(const dispatch_key_t& key, Signature* function) {
    store(key, function);
  }

  /// Calls the implementation for `key`, or else the one for any mode.
  /// Throws `std::bad_any_cast` when it does not have the signature `R(Args...)`.
  template <class R, class... Args>
  R call(const dispatch_key_t& key, std::type_identity_t<Args>... args) const {
    return std::any_cast<R (*)(Args...)>(lookup(key))(std::forward<Args>(args)...);
  }

 private:
  void store(const dispatch_key_t& key, std::any function);
  const std::any& lookup(const dispatch_key_t& key) const;

  std::string name_;
  std::array<std::any, dispatch_key_t::kSlots> slots_;
};

}  // namespace quorl
