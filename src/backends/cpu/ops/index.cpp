/*
 * Copies and writes elements through strided layouts: tiling a tensor, writing values into a
 * sliced region, and scattering values to positions given by an index tensor. Tiling and slice
 * writes only work out shapes, strides and offsets, then leave the moving of elements to
 * copy_elements. Scattering walks target, index and source together, once to check positions and
 * once to write. The in-place operations pass operands through readable first, since an operand
 * may share the target's buffer.
 */
#include <type_traits>

#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/strided_copy.h"
#include "quorl/index_utils.h"
#include "quorl/math_utils.h"

namespace quorl::cpu {
namespace {

using Ptr = DeviceTensor::Ptr;

// Wraps around in the element's width, as integer tensors do.
template <class T>
T sum_of(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using Bits = std::make_unsigned_t<T>;
    // The addition is done in unsigned arithmetic because signed overflow is undefined. Types
    // narrower than int are promoted before adding, so the sum is cut back to the element's width
    // before the signed cast: 100 + 100 in 8 bits is 200, which comes back as -56.
    return static_cast<T>(static_cast<Bits>(static_cast<Bits>(a) + static_cast<Bits>(b)));
  } else {
    return a + b;
  }
}

// An operand read while the target is written: itself, unless the target could change it underneath.
Ptr readable(const TensorImpl& target, const DeviceTensor& operand) {
  const TensorImpl& impl = impl_of(operand);
  return same_buffer(target, impl) ? impl.contiguous()
                                   : std::make_shared<TensorImpl>(impl.properties(), impl.storage());
}

}  // namespace

Ptr TensorImpl::repeat(const Shape& repeats) const {
  const Shape& shape = props_.shape();
  // Either side may be shorter; missing leading sizes and counts stay 1. A shape [3] with repeats
  // [2, 2] becomes sizes [1, 3] and counts [2, 2], so the result is [2, 6].
  const long rank = std::max(shape.rang(), repeats.rang());
  // The source aligned with the result's rank, and the counts with its trailing dimensions.
  std::vector<long> sizes(rank, 1);
  std::vector<long> strides(rank, 0);
  std::vector<long> counts(rank, 1);
  for (long d = 0; d < shape.rang(); ++d) {
    sizes[rank - shape.rang() + d] = shape.dim(d);
    strides[rank - shape.rang() + d] = props_.strides()[d];
  }
  for (long d = 0; d < repeats.rang(); ++d) {
    // A count of zero passes and gives a result dimension of size 0.
    QUORL_CHECK(repeats.dim(d) >= 0, "repeat failed: counts must not be negative, got ", repeats);
    counts[rank - repeats.rang() + d] = repeats.dim(d);
  }
  std::vector<long> result_dims(rank);
  for (long d = 0; d < rank; ++d) {
    QUORL_CHECK(!__builtin_mul_overflow(counts[d], sizes[d], &result_dims[d]),
                "repeat failed: the result is too large, shape=", shape, ", repeats=", repeats);
  }
  const Shape result_shape(result_dims);
  std::shared_ptr<TensorImpl> result = detail::make_empty_tensor(props_.dense(result_shape));

  // Result dimension d, split into (count, size): the source ignores the first half of each pair.
  const std::vector<long> result_strides = make_continuous_strides(result_shape);
  // For shape [3] and repeats [2] the pair shape is [2, 3], the output strides are [3, 1] and the
  // input strides [0, 1]. The second pass over the count therefore writes positions 3 to 5 while
  // reading source elements 0 to 2 again.
  std::vector<long> pairs;
  std::vector<long> out_strides;
  std::vector<long> in_strides;
  for (long d = 0; d < rank; ++d) {
    pairs.insert(pairs.end(), {counts[d], sizes[d]});
    out_strides.insert(out_strides.end(), {sizes[d] * result_strides[d], result_strides[d]});
    in_strides.insert(in_strides.end(), {0, strides[d]});
  }
  const Shape pair_shape(pairs);
  // The new result starts at offset 0, whereas the source may be a view, so its own offset goes
  // into the layout.
  copy_elements(element_size(props_.dtype()), pair_shape, result->mutable_data(),
                TensorLayout(pair_shape, out_strides, 0), data(),
                TensorLayout(pair_shape, in_strides, props_.offset()));
  return result;
}

void TensorImpl::index_put(const std::vector<long>& dims, const std::vector<std::optional<long>>& starts,
                           const std::vector<std::optional<long>>& stops, const std::vector<long>& steps,
                           const DeviceTensor& values) {
  QUORL_CHECK(starts.size() == dims.size() && stops.size() == dims.size() && steps.size() == dims.size(),
              "index_put failed: ", dims.size(), " dims with ", starts.size(), " starts, ", stops.size(),
              " stops and ", steps.size(), " steps");
  TensorProperties sliced_props = props_;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // Each slice applies to the outcome of the ones before it, so a dimension listed twice is
    // sliced again within its first slice. Only the properties change here; no element is touched
    // yet.
    sliced_props = sliced_props.slice(dims[i], starts[i], stops[i], steps[i]);
  }
  const Shape& region = sliced_props.shape();
  // Only element counts have to agree, not shapes: a value of shape [6] fills a [2, 3] region row
  // by row.
  QUORL_CHECK(values.properties().shape().numel() == region.numel(), "index_put: value tensor numel ",
              values.properties().shape().numel(), " doesn't match sliced tensor numel ", region.numel());
  check_on_cpu(*this, values);
  // The pointer is dropped; asking for it as the target's type is what matters. copy_elements
  // knows only the element width, so it could not tell a 32-bit float from a 32-bit integer.
  DTYPE_SWITCH(sliced_props.dtype(), NumericTypes, [&]<class T>() { impl_of(values).const_data_ptr<T>(); });

  // The value's elements, in row-major order, laid over the region's shape.
  const Ptr value = impl_of(values).properties().contiguous() ? readable(*this, values) : values.contiguous();
  const TensorImpl& source = impl_of(*value);
  // The strides come from the region, not from the value's own shape, and the offset is kept
  // because a contiguous value may begin partway into its buffer.
  const TensorLayout source_layout(region, make_continuous_strides(region), source.properties().offset());
  copy_elements(element_size(props_.dtype()), region, mutable_data(), sliced_props, source.data(),
                source_layout);
}

void TensorImpl::scatter(long dim, const DeviceTensor& index, const DeviceTensor& src) {
  scatter_impl(dim, index, src, false);
}

// Repeated positions accumulate, on top of what the target already holds: index [2, 0, 2] with src
// [1, 2, 3] turns [0, 0, 0] into [2, 0, 4].
void TensorImpl::scatter_add(long dim, const DeviceTensor& index, const DeviceTensor& src) {
  scatter_impl(dim, index, src, true);
}

void TensorImpl::scatter_impl(long dim, const DeviceTensor& index, const DeviceTensor& src, bool add) {
  const Shape& shape = props_.shape();
  const long rank = shape.rang();
  dim = wrap_dim(dim, rank);
  // A target of rank 0 cannot pass this check, so the code below can rely on having a dimension to
  // scatter along.
  QUORL_CHECK(dim >= 0 && dim < rank, "scatter_ failed: dim out of range, got dim=", dim, ", ndims=", rank);
  const Shape& index_shape = index.properties().shape();
  QUORL_CHECK(index_shape.rang() == rank, "scatter_ failed: index rank ", index_shape.rang(),
              " doesn't match self rank ", rank);
  QUORL_CHECK(src.properties().shape().rang() == rank, "scatter_ failed: src rank ",
              src.properties().shape().rang(), " doesn't match self rank ", rank);
  QUORL_CHECK(index.properties().dtype() == dtype_t::Int32, "scatter_ failed: index must be Int32, got ",
              index.properties().dtype());
  check_on_cpu(*this, index);
  check_dev_type_compatibility(src);
  QUORL_CHECK(src.properties().shape() == index_shape, "scatter_ failed: src shape ",
              src.properties().shape(), " doesn't match index shape ", index_shape);
  for (long d = 0; d < rank; ++d) {
    // The scatter dimension is exempt because the index's values, not its extent, choose the
    // position there; the index may be longer than the target along it.
    QUORL_CHECK(d == dim || index_shape.dim(d) <= shape.dim(d), "scatter_ failed: index shape ", index_shape,
                " is larger than self shape ", shape, " in dim ", d);
  }

  DTYPE_SWITCH(props_.dtype(), NumericTypes, [&]<class T>() {
    // The positions are read in both passes below, so they must not change between the check and
    // the last write.
    const Ptr positions = readable(*this, index);
    const Ptr values = readable(*this, src);
    const int* index_data = impl_of(*positions).const_data_ptr<int>();
    const T* source_data = impl_of(*values).const_data_ptr<T>();
    T* target_data = mutable_data_ptr<T>();

    // The target is walked with the index's shape; the scatter dimension's position comes from the index.
    std::vector<long> strides = props_.strides();
    // With its stride set to 0 the walk stands still along the scatter dimension, and the index
    // value supplies that part of the address. For a [2, 3] target with strides [3, 1] and dim 1,
    // row 1 with index value 2 lands at 3 + 2 * 1 = 5, whichever index column it came from.
    const long dim_stride = std::exchange(strides[dim], 0);
    const long dim_size = shape.dim(dim);
    // The order target, index, source fixes the meaning of steps()[0..2] and at[0..2] below.
    const StridedWalker walker(index_shape, TensorLayout(index_shape, strides, props_.offset()),
                               positions->properties(), values->properties());
    const long target_step = walker.steps()[0];
    const long index_step = walker.steps()[1];
    const long source_step = walker.steps()[2];
    // Every position is checked before the first write, so that a bad one leaves the target as it was.
    walker.for_each_run([&](const auto& at, long count) {
      for (long i = 0; i < count; ++i) {
        const long t = index_data[at[1] + i * index_step];
        // Negative positions are refused rather than counted from the end, unlike a negative dim.
        QUORL_CHECK(t >= 0 && t < dim_size, "scatter_ failed: index out of bounds, got index=", t,
                    ", dim_size=", dim_size);
      }
    });
    walker.for_each_run([&](const auto& at, long count) {
      for (long i = 0; i < count; ++i) {
        const long t = index_data[at[1] + i * index_step];
        T& target = target_data[at[0] + i * target_step + t * dim_stride];
        const T value = source_data[at[2] + i * source_step];
        target = add ? sum_of(target, value) : value;
      }
    });
  });
}

}  // namespace quorl::cpu
