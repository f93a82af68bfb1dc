#pragma once

#include <concepts>

#include "quorl/exception.h"

namespace quorl {

/// The integers from `start` up to, but without, `stop`.
template <std::integral T>
struct IntRange {
  struct Iterator {
    T value;

    T operator*() const { return value; }
    Iterator& operator++() {
      ++value;
      return *this;
    }
    bool operator==(const Iterator& other) const = default;
  };

  T start;
  T stop;

  Iterator begin() const { return {start}; }
  Iterator end() const { return {stop}; }
};

/// The range [begin, end) for a range-based loop. Throws when it is empty.
template <std::integral T>
IntRange<T> irange(T begin, T end) {
  QUORL_CHECK(begin < end, "invalid arguments for irange ", begin, " < ", end);
  return {begin, end};
}

}  // namespace quorl
