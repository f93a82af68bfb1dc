// A program that multiplies through the process's libopenblas.so.0 beside the library, which multiplies on a
// copy of its own. The program raises its BLAS's thread count after the library's first products: the
// library's products keep their bits, and the program's own product and thread count stay as it made them.
// Prints what it saw and returns 0 where all held, 1 otherwise.

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "quorl/quorl.h"

namespace {

using quorl::Tensor;

// The bytes of the library's products of each pair of factors.
std::string products(const std::vector<Tensor>& factors) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < factors.size(); i += 2) {
    const Tensor c = factors[i].matmul(factors[i + 1]);
    const std::size_t start = bytes.size();
    bytes.resize(start + static_cast<std::size_t>(c.shape().numel()) * quorl::element_size(c.dtype()));
    c.impl()->copy_to(bytes.data() + start);
  }
  return bytes;
}

// The largest difference of a product through the process's BLAS from a plain loop.
double program_product_error(int size) {
  std::vector<double> a(static_cast<std::size_t>(size) * size);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(static_cast<double>(i) * 0.37);
  std::vector<double> c(a.size());
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, size, size, size, 1.0, a.data(), size, a.data(),
              size, 0.0, c.data(), size);
  double error = 0;
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      double sum = 0;
      for (int k = 0; k < size; ++k) sum += a[i * size + k] * a[k * size + j];
      error = std::max(error, std::abs(sum - c[i * size + j]));
    }
  }
  return error;
}

}  // namespace

int main() {
  constexpr int kRaised = 8;
  std::vector<Tensor> factors;
  for (const long size : {256L, 1024L}) {
    for (const quorl::dtype_t type : {quorl::dtype_t::Float32, quorl::dtype_t::Float64}) {
      const quorl::TensorProperties props(quorl::Shape{size, size}, quorl::device_t::CPU, type);
      factors.push_back(Tensor::uniform(-1.0, 1.0, props));
      factors.push_back(Tensor::uniform(-1.0, 1.0, props));
    }
  }
  const std::string before = products(factors);
  openblas_set_num_threads(kRaised);
  const double error = program_product_error(300);
  const bool same = products(factors) == before;
  const int threads = openblas_get_num_threads();
  const bool right = error < 1e-9;
  std::printf("library's products the same: %s\nprogram's product right: %s\nBLAS threads: %d\n",
              same ? "yes" : "no", right ? "yes" : "no", threads);
  return same && right && threads == kRaised ? 0 : 1;
}
