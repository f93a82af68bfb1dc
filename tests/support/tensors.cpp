/*
 * Builds tensors from plain lists of doubles, reads them back and compares them, working out
 * element addresses here from offset, shape and strides. Values go in through make_tensor and come
 * out through values_of, which brings the data to the CPU and walks the view in row-major order.
 * with_layout joins the two: it places the elements where a view of the wanted layout will look
 * for them, builds that storage and takes the view again.
 */
#include "support/tensors.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "backends/cpu/access.h"

namespace quorl::test {
namespace {

using indexing::Ellipsis;
using indexing::Slice;

// The oracle's own addressing, independent of the library's walker.
long position_of(const TensorLayout& layout, long element) {
  // Peels coordinates off the row-major number, last dimension first. A {3, 2} view with strides
  // {1, 3} and offset 0 has element 3 at 3 % 2 * 3 = 3 plus 3 / 2 % 3 * 1 = 1, so at position 4. A
  // size of 0 would divide by zero, but callers loop over numel() and do not get here for an empty
  // view.
  long position = layout.offset();
  for (long dim = layout.shape().rang() - 1; dim >= 0; --dim) {
    position += element % layout.shape().dim(dim) * layout.strides()[dim];
    element /= layout.shape().dim(dim);
  }
  return position;
}

// The shape of the storage under a view of `shape`.
Shape base_shape(const Shape& shape, Layout layout) {
  // Must match the slices in view_of, which have to give back exactly `shape`. For {2, 3}, Offset
  // needs {4, 3} and Stepped {2, 7}. Changing the front or back needs at least one dimension.
  std::vector<long> dims = shape.dims();
  if (layout == Layout::Transposed) std::reverse(dims.begin(), dims.end());
  if (layout == Layout::Offset) dims.front() += 2;
  if (layout == Layout::Stepped) dims.back() = 2 * dims.back() + 1;
  if (layout == Layout::Expanded) dims.front() = 1;
  return dims;
}

Tensor view_of(const Tensor& base, const Shape& shape, Layout layout) {
  std::vector<long> reversed_dims(shape.rang());
  std::iota(reversed_dims.rbegin(), reversed_dims.rend(), 0);
  switch (layout) {
    case Layout::Transposed: return base.permute(reversed_dims);
    case Layout::Offset: return base.index({Slice{1, -1}});
    // A last size of 3 is stored as 7 and the slice takes 1, 3 and 5, so each element has a gap on
    // both sides.
    case Layout::Stepped: return base.index({Ellipsis{}, Slice{.start = 1, .step = 2}});
    case Layout::Reversed: return base.index({Ellipsis{}, Slice{.step = -1}});
    case Layout::Expanded: return base.expand(shape);
    default: return base;
  }
}

bool is_close(double actual, double expected, double tolerance) {
  if (std::isnan(expected)) return std::isnan(actual);
  // The difference of two equal infinities is NaN and would fail below, while a finite value would
  // pass there under a positive tolerance, as the limit is infinite too.
  if (std::isinf(expected)) return actual == expected;
  return std::abs(actual - expected) <= tolerance * std::max(1.0, std::abs(expected));
}

}  // namespace

Tensor make_tensor(const Shape& shape, const Values& values, dtype_t dtype, device_t device) {
  QUORL_CHECK(shape.numel() == std::ssize(values), values.size(), " values for the shape ", shape);
  return DTYPE_SWITCH(dtype, AllTypes, [&]<class T>() {
    std::vector<T> elements;
    elements.reserve(values.size());
    // For Bool any nonzero value counts as true, so 0.5 is stored as 1.
    for (const double value : values)
      elements.push_back(dtype == dtype_t::Bool ? T(value != 0) : convert_number<T>(value));
    // from_blob copies the bytes, so `elements` may go out of scope here.
    return Tensor::from_blob(elements.data(), TensorProperties(shape, device, dtype));
  });
}

Values values_of(const Tensor& tensor) {
  const Tensor host = tensor.device() == device_t::CPU ? tensor : tensor.cpu();
  // Addresses must come from `host`, since a copy may be laid out otherwise than `tensor`.
  const TensorProperties& props = host.properties();
  Values values(props.shape().numel());
  DTYPE_SWITCH(host.dtype(), AllTypes, [&]<class T>() {
    const T* buffer = cpu::impl_of(host).const_data_ptr<T>();
    for (long i = 0; i < std::ssize(values); ++i) values[i] = buffer[position_of(props, i)];
  });
  return values;
}

double stored_as(double value, dtype_t dtype) { return scalar_cast<double>(make_scalar(value, dtype)); }

Values iota(long count, double first) {
  Values values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

Values random_values(long count, double low, double high) {
  thread_local std::mt19937 generator;
  thread_local const testing::TestInfo* seeded_for = nullptr;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  // Seeds anew when the running test has changed, so the numbers do not depend on which tests ran
  // before. Later calls in the same test go on with the sequence.
  if (std::exchange(seeded_for, test) != test) generator.seed();

  std::uniform_real_distribution<double> distribution(low, high);
  Values values(count);
  for (double& value : values) value = distribution(generator);
  return values;
}

std::ostream& operator<<(std::ostream& stream, Layout layout) {
  // Indexed by the enum value, so the order must follow that of Layout.
  constexpr const char* kNames[] = {"dense", "transposed", "offset", "stepped", "reversed", "expanded"};
  return stream << kNames[static_cast<int>(layout)];
}

Tensor with_layout(const Tensor& tensor, Layout layout) {
  // The gaps hold a value that shows when they are read by mistake.
  constexpr double kGap = 101;
  const Shape& shape = tensor.shape();
  const Shape storage_shape = base_shape(shape, layout);
  const Tensor probe = view_of(Tensor::empty(TensorProperties(storage_shape)), shape, layout);

  const Values values = values_of(tensor);
  Values stored(storage_shape.numel(), kGap);
  // Runs backwards so that the first slice wins where an Expanded view maps several elements to
  // one position: for {2, 3}, elements 5, 4, 3 go to positions 2, 1, 0 and are then overwritten by
  // elements 2, 1, 0.
  for (long i = shape.numel() - 1; i >= 0; --i) stored[position_of(probe.properties(), i)] = values[i];
  return view_of(make_tensor(storage_shape, stored, tensor.dtype(), tensor.device()), shape, layout);
}

long broadcast_source(const Shape& to, const Shape& from, long position) {
  long source = 0;
  long stride = 1;
  // Matches dimensions from the back. `back` is already raised when `position` is divided, hence
  // the + 1. With `to` {2, 3} and `from` {2, 1}, position 4 adds nothing for the size 1, becomes 4
  // / 3 = 1 and gives source 1.
  for (long back = 1; back <= to.rang(); ++back, position /= to.dim(-back + 1)) {
    if (back > from.rang()) continue;
    const long size = from.dim(-back);
    if (size > 1) source += position % to.dim(-back) * stride;
    stride *= size;
  }
  return source;
}

std::vector<long> positions_of(const TensorLayout& layout) {
  std::vector<long> result(layout.shape().numel());
  for (long i = 0; i < std::ssize(result); ++i) {
    long position = layout.offset();
    for (long d = layout.shape().rang() - 1, rest = i; d >= 0; --d) {
      position += rest % layout.shape().dim(d) * layout.strides()[d];
      rest /= layout.shape().dim(d);
    }
    result[i] = position;
  }
  return result;
}

testing::AssertionResult has_values(const Tensor& actual, const Values& expected, double tolerance) {
  const Values values = values_of(actual);
  if (values.size() != expected.size()) {
    return testing::AssertionFailure()
           << "shape " << actual.shape() << " for " << expected.size() << " values";
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!is_close(values[i], expected[i], tolerance)) {
      return testing::AssertionFailure() << "element " << i << " of " << actual.dtype() << actual.shape()
                                         << " is " << values[i] << ", not " << expected[i];
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult has_values(const Tensor& actual, const Shape& shape, const Values& expected,
                                    double tolerance) {
  if (actual.shape() != shape)
    return testing::AssertionFailure() << "shape " << actual.shape() << ", not " << shape;
  return has_values(actual, expected, tolerance);
}

testing::AssertionResult matches(const Tensor& actual, const Tensor& expected, double tolerance) {
  // Both sides become doubles below, where an Int32 1 equals a Float32 1, so the types are
  // compared first.
  if (actual.dtype() != expected.dtype()) {
    return testing::AssertionFailure() << "element type " << actual.dtype() << ", not " << expected.dtype();
  }
  return has_values(actual, expected.shape(), values_of(expected), tolerance);
}

}  // namespace quorl::test
