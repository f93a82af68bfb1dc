// Fits y = 3x - 1 with one linear layer and plain gradient descent.
#include <cmath>
#include <cstdio>

#include "quorl/quorl.h"

// Takes 100 full-batch steps over 64 points and exits with 0 only when weight and bias end within
// 0.001 of 3 and -1, so a run doubles as a check.
int main() {
  using namespace quorl;
  const TensorProperties props(Shape{64}, device_t::CPU, dtype_t::Float32, 0);
  // Inputs run from -32/32 = -1 to 31/32 in steps of 1/32.
  const Tensor x = (Tensor::arange(-32, 32, 1, props) / 32.0f).reshape(Shape{64, 1});
  const Tensor y = x * 3.0f - 1.0f;

  LinearImpl model(1, 1);
  SGD optimizer(model.parameters(), 0.5f);
  for (int step = 0; step < 100; ++step) {
    optimizer.zero_grad();
    const Variable loss = MSE(model.forward(Variable(x, false)), Variable(y, false));
    loss.backward();
    optimizer.step();
  }
  const float weight = model.weights().data().item<float>();
  const float bias = model.bias().data().item<float>();
  std::printf("weight %.3f, bias %.3f\n", weight, bias);
  return std::abs(weight - 3) < 1e-3f && std::abs(bias + 1) < 1e-3f ? 0 : 1;
}
