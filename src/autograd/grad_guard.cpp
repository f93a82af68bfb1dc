/*
 * Keeps one grad-mode flag per thread, initially on; a switch affects the calling thread alone.
 */
#include "quorl/autograd/grad_guard.h"

namespace quorl {
namespace {

thread_local bool autograd_enabled = true;

}  // namespace

bool autograd_is_enabled() { return autograd_enabled; }

void autograd_set_enabled(bool enabled) { autograd_enabled = enabled; }

}  // namespace quorl
