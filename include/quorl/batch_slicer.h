#pragma once

#include <type_traits>

#include "quorl/tensor.h"

namespace quorl {

/// Locates the items of a dense [N, C, H, W] tensor. Any other tensor is one item that every index yields.
class BatchOffsetSlicer {
 public:
  explicit BatchOffsetSlicer(const Tensor& tensor) {
    if (tensor.defined() && tensor.shape().rang() == 4)
      item_size_ = tensor.shape().numel() / tensor.shape().dim(0);
  }

  /// The position of the item's first element.
  long batch_offset(long index) const { return index * item_size_; }

 private:
  long item_size_ = 0;
};

/// `BatchOffsetSlicer` for a tensor in host memory, whose implementation is an `Impl`.
/// It does not keep the tensor alive.
template <class T, class Impl>
class BatchSlicer {
 public:
  explicit BatchSlicer(const Tensor& tensor) : offsets_(tensor) {
    if (!tensor.defined()) return;
    auto& impl = static_cast<Impl&>(*tensor.impl());
    if constexpr (std::is_const_v<T>) {
      data_ = impl.template const_data_ptr<std::remove_const_t<T>>();
    } else {
      data_ = impl.template mutable_data_ptr<T>();
    }
  }

  /// The item's first element; null for an undefined tensor.
  T* batch_data(long index) const { return data_ + offsets_.batch_offset(index); }

 private:
  BatchOffsetSlicer offsets_;
  T* data_ = nullptr;
};

}  // namespace quorl
