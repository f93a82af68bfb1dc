#pragma once

#include "quorl/dispatch/dispatch_key.h"

namespace quorl {

/// Switches grad mode off on this thread for its lifetime.
class NoGradGuard {
 public:
  NoGradGuard() { autograd_set_enabled(false); }
  ~NoGradGuard() { autograd_set_enabled(was_enabled_); }
  NoGradGuard(const NoGradGuard&) = delete;
  NoGradGuard& operator=(const NoGradGuard&) = delete;

 private:
  bool was_enabled_ = autograd_is_enabled();
};

}  // namespace quorl
