#pragma once

#include <optional>
#include <variant>

/// The items of an index list: `t.index({Index{0}, Ellipsis{}, Slice{1, 4}})`.
namespace quorl::indexing {

/// One position, counted from the end when negative. Reading removes its dimension.
struct Index {
  long position;
};

/// Every `step`-th position from `start` up to, but without, `stop`. `Slice{}` is the whole dimension.
struct Slice {
  std::optional<long> start = std::nullopt;
  std::optional<long> stop = std::nullopt;
  long step = 1;
};

/// As many whole dimensions as the other items leave over.
struct Ellipsis {};

/// A new dimension of size 1.
struct None {};

using Item = std::variant<Index, Slice, Ellipsis, None>;

}  // namespace quorl::indexing
