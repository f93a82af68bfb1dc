#pragma once

#include <algorithm>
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
    static const FunctionTable& table = Dispatcher::instance().find(Name.text);
    return Dispatcher::instance().call<R, Args...>(table, std::forward<Args>(args)...);
  }

  /// Registers an implementation. One of another signature does not compile.
  void implement(Dispatcher& dispatcher, const dispatch_key_t& key, Signature* function) const {
    dispatcher.get_func_table(Name.text).add_func(key, function);
  }
};

}  // namespace quorl
