#include <sstream>

#include "quorl/tensor.h"

namespace quorl {
namespace {

// Numbers as a stream writes them; 8-bit integers too, which a stream would write as raw bytes.
template <class T>
void write_element(std::ostream& stream, T value) {
  if constexpr (std::is_same_v<T, signed char>) {
    stream << static_cast<int>(value);
  } else if constexpr (std::is_same_v<T, unsigned char>) {
    stream << static_cast<unsigned>(value);
  } else {
    stream << value;
  }
}

// Writes dimension `dim` of the sub-array that `index` selects. Siblings are separated by a comma and a line
// feed, or a blank line above the innermost level, and their brackets stand in one column.
template <class T>
void print_dim(std::ostream& stream, const DeviceTensor& tensor, long dim, bool last,
               std::vector<long>& index) {
  const Shape& shape = tensor.properties().shape();
  const long size = shape.dim(dim);
  const bool innermost = dim == shape.rang() - 1;
  stream << '[';
  if (innermost) {
    index.push_back(0);
    for (long i = 0; i < size; ++i) {
      index.back() = i;
      write_element(stream, tensor.get_at<T>(index));
      if (i + 1 < size) stream << ", ";
    }
    index.pop_back();
  } else {
    index.push_back(0);
    for (long i = 0; i < size; ++i) {
      index.back() = i;
      print_dim<T>(stream, tensor, dim + 1, i + 1 == size, index);
    }
    index.pop_back();
  }
  stream << ']';
  if (!last) stream << (innermost ? ",\n" : ",\n\n") << std::string(dim, ' ');
}

}  // namespace

std::ostream& operator<<(std::ostream& stream, const Tensor& tensor) {
  if (!tensor.defined()) return stream;
  const DeviceTensor& impl = *tensor.impl();
  const TensorProperties& props = impl.properties();
  // The elements are read one by one, which only the CPU serves; refused before anything is written.
  QUORL_CHECK(props.device() == device_t::CPU, "Can't print a GPU tensor: print its copy from cpu()");
  stream << props;
  if (props.shape().rang() > 0 && props.shape().numel() > 0) {
    std::vector<long> index;
    index.reserve(props.shape().rang());
    for_dtype(props.dtype(), [&]<class T>() { print_dim<T>(stream, impl, 0, true, index); });
  }
  stream << '\n';
  return stream.flush();
}

std::string Tensor::to_string() const {
  std::ostringstream stream;
  stream << *this;
  return stream.str();
}

}  // namespace quorl
