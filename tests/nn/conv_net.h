#pragma once

#include <memory>
#include <vector>

#include "quorl/quorl.h"
#include "support/tensors.h"

namespace quorl::test {

/// A small network of every kind of layer that keeps state: convolution, batch normalization, pooling. It
/// takes images of `side` × `side`, turned into `channels` channels, and gives `classes` logits.
class ConvNet : public Module {
 public:
  explicit ConvNet(long channels = 3, long side = 6, long classes = 4)
      : Module("ConvNet"),
        conv_(std::make_shared<Conv2dImpl>(Conv2dOptions{1, channels, 3, 1, 1, 1, true, 1})),
        norm_(std::make_shared<BarchNorm2dImpl>(channels)),
        pool_(std::make_shared<MaxPool2dImpl>(MaxPool2dOptions{2, 2, 0, 1})),
        fc_(std::make_shared<LinearImpl>(channels * (side / 2) * (side / 2), classes)) {
    register_module("conv", conv_);
    register_module("norm", norm_);
    register_module("pool", pool_);
    register_module("fc", fc_);
  }

  Variable forward(const Variable& x) {
    const Variable features = pool_->forward(relu(norm_->forward(conv_->forward(x))));
    return fc_->forward(features.flatten(1));
  }

 private:
  std::shared_ptr<Conv2dImpl> conv_;
  std::shared_ptr<BarchNorm2dImpl> norm_;
  std::shared_ptr<MaxPool2dImpl> pool_;
  std::shared_ptr<LinearImpl> fc_;
};

struct Batch {
  Tensor images;
  Tensor labels;
};

/// `count` batches of five 6×6 images with Int32 labels of four classes.
inline std::vector<Batch> fixed_batches(int count) {
  std::vector<Batch> batches;
  for (int i = 0; i < count; ++i) {
    Values labels;
    for (int j = 0; j < 5; ++j) labels.push_back((i + j) % 4);
    batches.push_back({make_tensor(Shape({5, 1, 6, 6}), random_values(5 * 36)),
                       make_tensor(Shape({5, 1}), labels, dtype_t::Int32)});
  }
  return batches;
}

}  // namespace quorl::test
