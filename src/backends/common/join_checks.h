#pragma once

#include <vector>

#include "quorl/tensor.h"

// The argument checks of concatenation and stacking, shared by every device. They read shapes and types
// only, and run before anything is allocated.
namespace quorl {

/// How the defined entries of a concatenation join: along `dim`, into a row-major result of `result`'s
/// properties (those of the first defined entry, with the sizes along `dim` summed).
struct CatPlan {
  long dim = 0;
  TensorProperties result;
};

/// Throws unless the device joins tensors of `reference`'s element type along `dim`.
using CatTypeCheck = void (*)(long dim, const Tensor& reference);

/// The defined entries must share rank, sizes off `dim` and an element type that `check_type` passes for
/// the first (Bool entries may join a UInt8 result). Undefined entries are skipped; with none defined the
/// rank is 0 and every `dim` throws.
CatPlan check_cat(CatTypeCheck check_type, const std::vector<Tensor>& tensors, long dim);

/// Every entry must be defined and have the first one's properties, strides and offset included. Gives the
/// position of the new dimension, counted from the front.
long check_stack(const std::vector<Tensor>& tensors, long dim);

}  // namespace quorl
