#pragma once

namespace quorl {

/// Whether operations on this thread record how to differentiate them. Every thread starts with true.
bool autograd_is_enabled();
void autograd_set_enabled(bool enabled);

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
