// Checkpoint files from arbitrary bytes: opening and reading either works or throws `Exception`, and what
// is read agrees with the bytes of its record.
#include <cstring>
#include <map>
#include <string>

#include "memory_file.h"
#include "quorl/quorl.h"

using quorl::fuzz::fail;

namespace {

// Names that the seeds use, so that a record whose neighbour is broken is still read.
const char* const kNames[] = {"weight", "bias", "step", "rate", "flag", "linear.weight", "linear.bias"};

std::string bytes_of(const quorl::Tensor& tensor) {
  const quorl::Tensor dense = tensor.contiguous();
  const std::size_t n = static_cast<std::size_t>(dense.shape().numel()) * quorl::element_size(dense.dtype());
  std::string bytes(n, '\0');
  dense.impl()->copy_to(bytes.data());
  return bytes;
}

void read_each(quorl::FileInput& input, const std::string& name) {
  if (!input.contains(name)) return;
  quorl::Tensor fresh;
  try {
    input.read(name, fresh);
  } catch (const quorl::Exception&) {
    return;
  }
  const std::string expected = bytes_of(fresh);

  // In place into a dense tensor (of rank 0 too), and into a view whose storage has room on both sides.
  quorl::Tensor dense = quorl::detail::dense_zeros(fresh.shape(), fresh);
  input.read(name, dense);
  if (bytes_of(dense) != expected) fail("in-place read of " + name + " differs");
  const quorl::Shape& shape = fresh.shape();
  if (shape.rang() >= 2) {
    std::vector<long> order(static_cast<std::size_t>(shape.rang()));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<long>(order.size() - 1 - i);
    std::vector<long> reversed(shape.dims().rbegin(), shape.dims().rend());
    quorl::Tensor view =
        quorl::Tensor::zeros(fresh.properties().dense(quorl::Shape(reversed))).permute(order);
    input.read(name, view);
    if (bytes_of(view) != expected) fail("read into a view of " + name + " differs");
  }

  // A wrong target throws and leaves it alone.
  quorl::Tensor wrong = quorl::Tensor::full(7, quorl::TensorProperties(quorl::Shape{shape.numel() + 1}));
  const std::string before = bytes_of(wrong);
  try {
    input.read(name, wrong);
    fail("read of " + name + " into a tensor of another shape succeeded");
  } catch (const quorl::Exception&) {
  }
  if (bytes_of(wrong) != before) fail("failed read of " + name + " wrote its target");

  float value = 1.5f;
  try {
    input.read(name, value);
  } catch (const quorl::Exception&) {
    if (value != 1.5f) fail("failed scalar read of " + name + " changed the value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorl::fuzz::MemoryFile file(data, size);
  try {
    quorl::FileInput input(file.path());
    try {
      for (const auto& [name, tensor] : input.read_dict()) {
        if (!input.contains(name)) fail("read_dict gave a name that contains denies");
        if (tensor.shape().numel() * static_cast<long>(quorl::element_size(tensor.dtype())) >
            static_cast<long>(size))
          fail("record " + name + " holds more bytes than the file");
        read_each(input, name);
      }
    } catch (const quorl::Exception&) {
      for (const char* name : kNames) read_each(input, name);
    }

    // Loading a module reads into its own parameters, or throws.
    quorl::LinearImpl linear(3, 2);
    try {
      linear.load(input, "linear.");
    } catch (const quorl::Exception&) {
    }
  } catch (const quorl::Exception&) {
  }
  return 0;
}
