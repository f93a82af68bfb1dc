#pragma once

#include <vector>

#include "quorl/tensor.h"

namespace quorl {

/// An indexable source of items, each item a fixed number of tensors (its fields). `item` returns exactly
/// `item_size()` tensors in the same field order for every index, and a field has one shape in all items.
class Dataset {
 public:
  virtual ~Dataset() = default;
  /// The number of items.
  virtual long size() = 0;
  /// The fields of the item at `index`, 0 to `size()` - 1.
  virtual std::vector<Tensor> item(long index) = 0;
  /// The number of fields of every item.
  virtual long item_size() const = 0;
};

}  // namespace quorl
