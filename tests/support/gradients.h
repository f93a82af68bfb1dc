#pragma once

#include <gtest/gtest.h>

#include "quorl/autograd/variable.h"

namespace quorl::test {

/// Whether every gradient of the graph below `root`, the root's and the leaves' included, has elements of its
/// own: writing into one changes no other. Each is restored afterwards.
testing::AssertionResult gradients_are_separate(const Variable& root);

}  // namespace quorl::test
