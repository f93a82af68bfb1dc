#pragma once

#include <gmock/gmock.h>

#include "quorl/exception.h"

/// Expects `statement` to throw an `Exception` whose text contains `message`.
#define EXPECT_ERROR(statement, message) \
  EXPECT_THAT([&] { statement; }, ::testing::ThrowsMessage<::quorl::Exception>(::testing::HasSubstr(message)))
