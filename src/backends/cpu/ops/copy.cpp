#include <cstdint>
#include <cstring>

#include "backends/cpu/access.h"
#include "backends/cpu/strided_copy.h"
#include "backends/strided_walker.h"

namespace quorl::cpu {
namespace {

using Ptr = DeviceTensor::Ptr;
using Walker = StridedWalker<2>;
constexpr std::size_t kOut = 0;
constexpr std::size_t kIn = 1;

// Square blocks of a transpose, small enough that the lines of both sides stay in the first-level cache.
constexpr long kTile = 32;

// One side is dense along the inner dimension and the other along the outer one: walking rows would touch a
// new cache line per element on that other side, so copy square tiles instead.
bool is_transpose(const Walker& walker) {
  const auto dims = walker.dims();
  if (dims.size() < 2 || dims[0].size < kTile || dims[1].size < kTile) return false;
  const auto& inner = dims[0].strides;
  const auto& outer = dims[1].strides;
  return (inner[kOut] == 1 && outer[kIn] == 1) || (inner[kIn] == 1 && outer[kOut] == 1);
}

// One side of a tile: element (row, column) at row * outer + column * inner.
template <class T>
struct TileSide {
  T* at;
  long inner;
  long outer;
};

// Each side is walked along its dense direction through a block on the stack. Walking one side across its
// lines instead would keep a line of every row in flight, and rows a power of two apart share cache sets.
template <class T>
void copy_tile(const TileSide<const T>& in, const TileSide<T>& out, long rows, long columns) {
  T block[kTile][kTile];
  if (in.inner == 1) {
    for (long r = 0; r < rows; ++r)
      for (long c = 0; c < columns; ++c) block[r][c] = in.at[r * in.outer + c];
  } else {
    for (long c = 0; c < columns; ++c)
      for (long r = 0; r < rows; ++r) block[r][c] = in.at[c * in.inner + r * in.outer];
  }
  if (out.inner == 1) {
    for (long r = 0; r < rows; ++r)
      for (long c = 0; c < columns; ++c) out.at[r * out.outer + c] = block[r][c];
  } else {
    for (long c = 0; c < columns; ++c)
      for (long r = 0; r < rows; ++r) out.at[c * out.inner + r * out.outer] = block[r][c];
  }
}

template <class T>
void copy_tiles(const Walker& walker, T* dst, const T* src) {
  const auto dims = walker.dims();
  const Walker::Dim& inner = dims[0];
  const Walker::Dim& outer = dims[1];
  const long row_tiles = ceil_div(outer.size, kTile);
  const long planes = walker.numel() / (inner.size * outer.size);

  parallel_for<T>(0, planes * row_tiles, kTile * inner.size, [&](long begin, long end) {
    for (long item = begin; item < end; ++item) {
      Walker::Offsets at = walker.origin();
      long rest = item / row_tiles;
      for (std::size_t d = 2; d < dims.size(); ++d) {
        const long index = rest % dims[d].size;
        rest /= dims[d].size;
        for (std::size_t k = 0; k < 2; ++k) at[k] += index * dims[d].strides[k];
      }
      const long row_begin = item % row_tiles * kTile;
      const long rows = std::min(kTile, outer.size - row_begin);
      for (long column = 0; column < inner.size; column += kTile) {
        copy_tile<T>({src + at[kIn] + row_begin * outer.strides[kIn] + column * inner.strides[kIn],
                      inner.strides[kIn], outer.strides[kIn]},
                     {dst + at[kOut] + row_begin * outer.strides[kOut] + column * inner.strides[kOut],
                      inner.strides[kOut], outer.strides[kOut]},
                     rows, std::min(kTile, inner.size - column));
      }
    }
  });
}

template <class T>
void copy_as(const Shape& shape, T* dst, const TensorLayout& dst_layout, const T* src,
             const TensorLayout& src_layout) {
  const Walker walker(shape, dst_layout, src_layout);
  const long out_step = walker.steps()[kOut];
  const long in_step = walker.steps()[kIn];
  const auto run = [&](const Walker::Offsets& at, long count) {
    T* out = dst + at[kOut];
    const T* in = src + at[kIn];
    if (out_step == 1 && in_step == 1) {
      std::memcpy(out, in, count * sizeof(T));
    } else {
      for (long i = 0; i < count; ++i) out[i * out_step] = in[i * in_step];
    }
  };
  if (walker.repeats(kOut)) {
    walker.for_each_run(run);
  } else if (is_transpose(walker)) {
    copy_tiles(walker, dst, src);
  } else {
    walker.parallel_for_each_run<T>(run);
  }
}

// Each copy is of the elements' bits, so one instance per width serves all element types.
template <class T>
void copy_with(const Shape& shape, void* dst, const TensorLayout& dst_layout, const void* src,
               const TensorLayout& src_layout) {
  copy_as(shape, static_cast<T*>(dst), dst_layout, static_cast<const T*>(src), src_layout);
}

// A shape without dimensions is copied as one element.
Shape copied_shape(const Shape& shape) { return shape.rang() == 0 ? Shape{1} : shape; }

void check_copyable(const TensorImpl& self, const DeviceTensor& other, const char* message) {
  self.check_dev_type_compatibility(other);
  QUORL_CHECK(copied_shape(self.properties().shape()) == copied_shape(other.properties().shape()), message);
  DTYPE_SWITCH_AS("props_.dtype()", self.properties().dtype(), NumericTypes, []<class T>() {});
}

// Reads the source before anything is written when both are views of one buffer.
void copy_between(TensorImpl& dst, const TensorImpl& src) {
  const TensorProperties& props = dst.properties();
  if (!same_buffer(dst, src)) {
    copy_elements(element_size(props.dtype()), copied_shape(props.shape()), dst.mutable_data(), props,
                  src.data(), src.properties());
  } else if (static_cast<const TensorLayout&>(props) != src.properties()) {
    const Ptr before = src.contiguous();
    copy_between(dst, impl_of(*before));
  }
}

}  // namespace

void copy_elements(std::size_t width, const Shape& shape, void* dst, const TensorLayout& dst_layout,
                   const void* src, const TensorLayout& src_layout) {
  switch (width) {
    case sizeof(std::uint8_t): return copy_with<std::uint8_t>(shape, dst, dst_layout, src, src_layout);
    case sizeof(std::uint32_t): return copy_with<std::uint32_t>(shape, dst, dst_layout, src, src_layout);
    case sizeof(std::uint64_t): return copy_with<std::uint64_t>(shape, dst, dst_layout, src, src_layout);
    default: QUORL_THROW("copy_elements failed: no copy for elements of ", width, " bytes");
  }
}

DeviceTensor::Ptr TensorImpl::contiguous() const {
  std::shared_ptr<TensorImpl> result = detail::make_result_tensor(props_);
  copy_elements(element_size(props_.dtype()), props_.shape(), result->mutable_data(), result->properties(),
                data(), props_);
  return result;
}

void TensorImpl::copy_to(void* destination) const {
  DTYPE_SWITCH(props_.dtype(), NumericTypes, []<class T>() {});
  const Shape shape = copied_shape(props_.shape());
  copy_elements(element_size(props_.dtype()), shape, destination, TensorLayout(shape), data(), props_);
}

void TensorImpl::copy_from(const void* source) {
  DTYPE_SWITCH(props_.dtype(), NumericTypes, []<class T>() {});
  const Shape shape = copied_shape(props_.shape());
  copy_elements(element_size(props_.dtype()), shape, mutable_data(), props_, source, TensorLayout(shape));
}

void TensorImpl::copy_to(DeviceTensor& destination) const {
  check_copyable(*this, destination, "TensorImpl::copy_to failed with different shapes");
  copy_between(impl_of(destination), *this);
}

void TensorImpl::copy_from(const DeviceTensor& source) {
  check_copyable(*this, source, "TensorImpl::copy_from failed with different shapes");
  copy_between(*this, impl_of(source));
}

}  // namespace quorl::cpu
