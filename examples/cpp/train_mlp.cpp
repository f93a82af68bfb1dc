// Trains a 784-256-128-10 ReLU network with Adam on the MNIST-format IDX files in a folder, printing the
// training loss and the test accuracy after each epoch, and saves the model and optimizer to a checkpoint.
//
//   train_mlp <folder> [epochs=3] [checkpoint=train_mlp.ckpt]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "quorl/quorl.h"

namespace {

// Checks the arguments, then repeats one step per training batch: clear the gradients, run the
// network, take the loss, go backward, let Adam update. After each epoch the same model is scored
// on the test images without recording a graph. The checkpoint is written only after the last
// epoch. Rejected arguments exit with 2, an exception during loading, training or saving with 1.
constexpr long kInputs = 784;
constexpr long kHidden1 = 256;
constexpr long kHidden2 = 128;
constexpr long kClasses = 10;
constexpr long kBatchSize = 64;
constexpr long kTestBatchSize = 1000;
constexpr float kLearningRate = 1e-3f;
constexpr int kDefaultEpochs = 3;
constexpr int kMaxEpochs = 1000;

class Mlp : public quorl::Module {
 public:
  Mlp()
      : quorl::Module("Mlp"),
        fc1_(std::make_shared<quorl::LinearImpl>(kInputs, kHidden1)),
        fc2_(std::make_shared<quorl::LinearImpl>(kHidden1, kHidden2)),
        fc3_(std::make_shared<quorl::LinearImpl>(kHidden2, kClasses)) {
    register_module("fc1", fc1_);
    register_module("fc2", fc2_);
    register_module("fc3", fc3_);
  }

  // Returns raw logits: the loss takes logits, and argmax gives the same class without a softmax.
  quorl::Variable forward(const quorl::Variable& x) {
    return fc3_->forward(quorl::relu(fc2_->forward(quorl::relu(fc1_->forward(x)))));
  }

 private:
  std::shared_ptr<quorl::LinearImpl> fc1_;
  std::shared_ptr<quorl::LinearImpl> fc2_;
  std::shared_ptr<quorl::LinearImpl> fc3_;
};

// The share of test images whose largest logit is their label.
double accuracy(Mlp& model, quorl::MNISTDataset& test) {
  // Grad mode is off until this function returns, so results keep no parents or closures; the
  // guard then restores the earlier mode for the next epoch.
  quorl::NoGradGuard no_grad;
  quorl::DataLoader loader(&test, kTestBatchSize);
  double correct = 0;
  double seen = 0;
  for (quorl::Batch& batch : loader) {
    const quorl::Tensor logits = model.forward(quorl::Variable(batch[0], false)).data();
    // Keeping the reduced dimension leaves one predicted class per row as a column. The hits are
    // ones and zeros, so a float holds their sum over a batch of this size exactly.
    const quorl::Tensor hits = logits.argmax(1, true).eq_(batch[1]).to(quorl::dtype_t::Float32).sum();
    correct += hits.item<float>();
    // Counts the rows actually delivered, so a batch shorter than kTestBatchSize doesn't skew the
    // share.
    seen += static_cast<double>(batch[1].shape().dim(0));
  }
  return correct / seen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder of IDX files> [epochs] [checkpoint]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  int epochs = kDefaultEpochs;
  if (argc > 2) {
    char* end = nullptr;
    const long parsed = std::strtol(argv[2], &end, 10);
    // Rejects text without digits, trailing characters as in "3x", and values out of range. An
    // overflowing number comes back from strtol as the largest or smallest long and fails the
    // range test too, so the cast below can't truncate.
    if (end == argv[2] || *end != '\0' || parsed < 1 || parsed > kMaxEpochs) {
      std::fprintf(stderr, "train_mlp: epochs must be a whole number from 1 to %d, not '%s'\n", kMaxEpochs,
                   argv[2]);
      return 2;
    }
    epochs = static_cast<int>(parsed);
  }
  const std::string checkpoint = argc > 3 ? argv[3] : "train_mlp.ckpt";
  try {
    quorl::MNISTDataset train(folder + "/train-images-idx3-ubyte", folder + "/train-labels-idx1-ubyte", true);
    quorl::MNISTDataset test(folder + "/t10k-images-idx3-ubyte", folder + "/t10k-labels-idx1-ubyte", true);
    Mlp model;
    quorl::Adam adam(model.parameters(), kLearningRate);
    quorl::DataLoader loader(&train, kBatchSize);

    for (int epoch = 1; epoch <= epochs; ++epoch) {
      const auto start = std::chrono::steady_clock::now();
      double loss_sum = 0;
      long batches = 0;
      for (quorl::Batch& batch : loader) {
        // Must come before backward, which adds to the gradients already held by the parameters.
        adam.zero_grad();
        const quorl::Variable loss = quorl::cross_entropy_with_logits(
            model.forward(quorl::Variable(batch[0], false)), quorl::Variable(batch[1], false));
        loss.backward();
        adam.step();
        loss_sum += loss.data().item<float>();
        ++batches;
      }
      // Read before accuracy runs, so the printed seconds cover training alone.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("epoch %d: loss %.4f, test accuracy %.2f%%, %.1f s\n", epoch, loss_sum / batches,
                  100 * accuracy(model, test), seconds);
      // Shows each epoch at once even when stdout is a pipe or a file, which is usually fully
      // buffered.
      std::fflush(stdout);
    }

    quorl::FileOutput out(checkpoint);
    model.save(out);
    // Model and optimizer share one file; the prefix marks the optimizer's entries.
    out.write_dict(adam.state_dict(), "adam_");
    std::printf("saved %s\n", checkpoint.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "train_mlp: %s\n", error.what());
    return 1;
  }
  return 0;
}
