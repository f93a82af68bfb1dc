#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include "quorl/dispatch/dispatcher.h"

namespace quorl {

/// A string literal as a template argument.
template <std::size_t N>
struct OperationName {
  constexpr OperationName(const char (&literal)[N]) { std::copy_n(literal, N, text); }

  char text[N]{};
};

template <OperationName Name, class Signature>
struct Operation;

/// The name and signature of a dispatched operation. Calling it runs the implementation for its arguments.
template <OperationName Name, class R, class... Args>
struct Operation<Name, R(Args...)> {
  using Signature = R(Args...);

  R operator()(Args... args) const {
    const FunctionTable* table = table_.load(std::memory_order_acquire);
    if (table == nullptr) {
      table = &Dispatcher::instance().find(Name.text);
      table_.store(table, std::memory_order_release);
    }
    return Dispatcher::instance().call<R, Args...>(*table, std::forward<Args>(args)...);
  }

  /// Registers an implementation. One of another signature does not compile.
  void implement(Dispatcher& dispatcher, const dispatch_key_t& key, Signature* function) const {
    dispatcher.get_func_table(Name.text).add_func(key, function);
  }

 private:
  // Looked up as the program loads, and again at a call until found, never in a function-local static: a
  // child forked while another thread was making one would wait on it for good. Tables never move.
  inline static std::atomic<const FunctionTable*> table_{Dispatcher::instance().try_find(Name.text)};
};

}  // namespace quorl
