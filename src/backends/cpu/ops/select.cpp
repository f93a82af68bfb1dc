#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <vector>

#include "backends/common/reduce_checks.h"
#include "backends/common/select_checks.h"
#include "backends/common/strided_walker.h"
#include "backends/cpu/access.h"
#include "backends/cpu/kernels.h"
#include "parallel.h"

namespace quorl::cpu {
namespace {

using Ptr = DeviceTensor::Ptr;

// Selections copy the bits of their elements, so one instance per width serves all element types.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;

Ptr new_tensor(const TensorProperties& props) { return detail::make_empty_tensor(props); }

// ---- gather

// The first index value outside [0, size) in row-major order, or `position` = count when there is none.
struct BadIndex {
  long position = 0;
  long value = 0;
};

template <class I>
void check_index_values(const TensorImpl& index, long size) {
  const TensorProperties& props = index.properties();
  const StridedWalker walker(props.shape(), props);
  const I* values = index.const_data_ptr<I>();
  const long step = walker.steps()[0];
  const long count = walker.numel();
  const auto scan = [&](long begin, long end, BadIndex found) {
    long position = begin;
    walker.for_each_run(begin, end, [&](const auto& at, long run) {
      for (long i = 0; i < run && found.position == count; ++i) {
        const long value = values[at[0] + i * step];
        if (value < 0 || value >= size) found = {position + i, value};
      }
      position += run;
    });
    return found;
  };
  const auto first = [](const BadIndex& a, const BadIndex& b) { return a.position <= b.position ? a : b; };
  const BadIndex bad = parallel_reduce(0, count, BadIndex{count, 0}, scan, first);
  if (bad.position < count) throw_gather_index(bad.value, size);
}

// out[i...] = input[i...] with the coordinate along `dim` read from `index`. The walker carries all three
// positions from element to element; the input's own stride along `dim` is left out of its layout and
// applied to the index value instead.
template <class T, class I>
void gather_elements(const TensorImpl& input, long dim, const TensorImpl& index, TensorImpl& out) {
  const Shape& shape = index.properties().shape();
  std::vector<long> strides = input.properties().strides();
  const long along = strides[dim];
  strides[dim] = 0;
  const TensorLayout source(shape, std::move(strides), input.properties().offset());
  const StridedWalker walker(shape, out.properties(), source, index.properties());
  const auto steps = walker.steps();

  const T* x = static_cast<const T*>(input.data());
  const I* positions = index.const_data_ptr<I>();
  T* y = static_cast<T*>(out.mutable_data());
  // The index, not the source's layout, moves along `dim`: it may reach every element of the input there.
  auto touched = walker.elements_reached();
  touched[1] *= along == 0 ? 1 : std::min(shape.dim(dim), input.properties().shape().dim(dim));
  const auto copy = [&](const auto& at, long count) {
    for (long i = 0; i < count; ++i) {
      y[at[0] + i * steps[0]] = x[at[1] + i * steps[1] + long{positions[at[2] + i * steps[2]]} * along];
    }
  };
  walker.template parallel_for_each_run<Writes<T>, Reads<T>, Reads<I>>(copy, touched);
}

// ---- masked selection

// Mask bytes per piece of the parallel count and copy.
constexpr long kMaskPiece = kGrainBytes;

// Where each piece of a mask starts among its true elements; the last entry is their count.
std::vector<long> true_starts(const unsigned char* flags, long n) {
  const long pieces = ceil_div(n, kMaskPiece);
  std::vector<long> starts(pieces + 1, 0);
  parallel_for(0, pieces, [&](long begin, long end) {
    for (long piece = begin; piece < end; ++piece) {
      const unsigned char* first = flags + piece * kMaskPiece;
      const unsigned char* last = flags + std::min(n, (piece + 1) * kMaskPiece);
      starts[piece + 1] = std::count_if(first, last, [](unsigned char flag) { return flag != 0; });
    }
  });
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  return starts;
}

// Calls `piece(first, last, selected)` for the pieces of a mask of n bytes, in parallel; `selected` is the
// number of true elements before `first`.
template <class Piece>
void for_each_mask_piece(const std::vector<long>& starts, long n, const Piece& piece) {
  parallel_for(0, std::ssize(starts) - 1, [&](long begin, long end) {
    for (long p = begin; p < end; ++p) piece(p * kMaskPiece, std::min(n, (p + 1) * kMaskPiece), starts[p]);
  });
}

// ---- ordering of topk and unique

// NaN ranks above every number, and NaNs rank alike; otherwise the element type's own order.
template <class T>
bool greater(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a)) return !std::isnan(b);
    if (std::isnan(b)) return false;
  }
  return a > b;
}

template <class T>
struct Entry {
  T value;
  long position;
};

// Entries of equal rank keep their order of position, so that every order below is strict and total.
template <class T>
bool descending(const Entry<T>& a, const Entry<T>& b) {
  return greater(a.value, b.value) || (!greater(b.value, a.value) && a.position < b.position);
}

template <class T>
bool ascending(const Entry<T>& a, const Entry<T>& b) {
  return greater(b.value, a.value) || (!greater(a.value, b.value) && a.position < b.position);
}

// The first k entries in order: a linear selection, then a sort of those alone.
template <class T, class Before>
void select_first(std::vector<Entry<T>>& entries, long k, const Before& before) {
  if (k < std::ssize(entries))
    std::nth_element(entries.begin(), entries.begin() + (k - 1), entries.end(), before);
  std::sort(entries.begin(), entries.begin() + k, before);
}

template <class T>
void topk_slices(const T* x, T* values, int* positions, const Slices& g, long k, bool largest) {
  parallel_for<Reads<T>>(0, g.outer * g.inner, g.size, [&](long begin, long end) {
    std::vector<Entry<T>> entries(g.size);
    long outer = begin / g.inner;
    long column = begin % g.inner;
    for (long slice = begin; slice < end; ++slice) {
      const T* in = x + outer * g.size * g.inner + column;
      for (long i = 0; i < g.size; ++i) entries[i] = {in[i * g.inner], i};
      if (largest) {
        select_first(entries, k, descending<T>);
      } else {
        select_first(entries, k, ascending<T>);
      }
      const long out = outer * k * g.inner + column;
      for (long j = 0; j < k; ++j) {
        values[out + j * g.inner] = entries[j].value;
        positions[out + j * g.inner] = stored_position(entries[j].position);
      }
      if (++column == g.inner) {
        column = 0;
        ++outer;
      }
    }
  });
}

}  // namespace

Tensor gather_fwd(const Tensor& input, long dim, const Tensor& index) {
  dim = check_gather(input, dim, index);
  const TensorImpl& in = impl_of(input);
  const TensorImpl& at = impl_of(index);
  const long size = input.shape().dim(dim);
  return DTYPE_SWITCH(index.dtype(), IntegerTypes, [&]<class I>() {
    check_index_values<I>(at, size);
    const Ptr out = new_tensor(input.properties().dense(index.shape()));
    DTYPE_SWITCH(input.dtype(), NumericTypes,
                 [&]<class T>() { gather_elements<Bits<T>, I>(in, dim, at, impl_of(*out)); });
    return Tensor(out);
  });
}

Tensor masked_select_fwd(const Tensor& input, const Tensor& mask) {
  const Tensor flags = materialize_mask(input, mask);
  const Tensor cont_input = row_major(input);
  const long n = input.shape().numel();
  const unsigned char* selected = elements<unsigned char>(flags);
  const std::vector<long> starts = true_starts(selected, n);
  QUORL_CHECK(starts.back() > 0, "masked_select failed: mask has no true elements, result is empty");

  Tensor out(new_tensor(input.properties().dense(Shape{starts.back()})));
  DTYPE_SWITCH(input.dtype(), NumericTypes, [&]<class T>() {
    const T* x = elements<T>(cont_input);
    T* y = mutable_elements<T>(out);
    for_each_mask_piece(starts, n, [&](long first, long last, long j) {
      for (long i = first; i < last; ++i) {
        if (selected[i] != 0) y[j++] = x[i];
      }
    });
  });
  return out;
}

Tensor masked_select_bwd(const Tensor& mask, const Tensor& grad) {
  QUORL_CHECK(mask.dtype() == dtype_t::Bool, "masked_select failed: mask must have Bool dtype, got ",
              mask.dtype());
  const Tensor flags = row_major(mask);
  const Tensor grad_c = row_major(grad);
  const long n = mask.shape().numel();
  const unsigned char* selected = elements<unsigned char>(flags);
  const std::vector<long> starts = true_starts(selected, n);

  return DTYPE_SWITCH(grad_c.dtype(), NumericTypes, [&]<class T>() {
    QUORL_CHECK(grad_c.shape().numel() >= starts.back(), "masked_select_bwd: grad holds ",
                grad_c.shape().numel(), " elements, fewer than the mask's ", starts.back(), " true ones");
    Tensor out(new_tensor(mask.properties().dense(mask.shape(), grad_c.dtype())));
    const T* g = elements<T>(grad_c);
    T* dx = mutable_elements<T>(out);
    for_each_mask_piece(starts, n, [&](long first, long last, long j) {
      for (long i = first; i < last; ++i) dx[i] = selected[i] != 0 ? g[j++] : T(0);
    });
    return out;
  });
}

std::tuple<Ptr, Ptr> TensorImpl::topk(long k, long dim, bool largest) const {
  dim = check_topk(props_, k, dim);
  const Tensor cont_input = row_major(*this);
  const Shape& shape = cont_input.shape();
  Shape kept = shape;
  kept.update_dim(dim, k);

  return DTYPE_SWITCH_AS(
      "cont_input->properties().dtype()", cont_input.dtype(), NumericTypes, [&]<class T>() {
        const Ptr values = new_tensor(props_.dense(kept));
        const Ptr positions = new_tensor(props_.dense(kept, dtype_t::Int32));
        topk_slices(elements<T>(cont_input), mutable_elements<T>(impl_of(*values)),
                    mutable_elements<int>(impl_of(*positions)), slices_around(shape, dim), k, largest);
        return std::tuple<Ptr, Ptr>{values, positions};
      });
}

std::tuple<Ptr, Ptr, Ptr> TensorImpl::unique(bool return_inverse, bool return_counts) const {
  check_unique(props_);
  const Tensor cont_input = row_major(*this);
  const long n = cont_input.shape().numel();

  return DTYPE_SWITCH_AS("cont_input->properties().dtype()", cont_input.dtype(), AllTypes, [&]<class T>() {
    const T* x = elements<T>(cont_input);
    std::vector<Entry<T>> entries(n);
    for (long p = 0; p < n; ++p) entries[p] = {x[p], p};
    // NaNs sort last and, never equal to anything, each make a group of their own.
    std::sort(entries.begin(), entries.end(), ascending<T>);
    const auto opens_group = [&](long i) { return i == 0 || entries[i].value != entries[i - 1].value; };
    long groups = 0;
    for (long i = 0; i < n; ++i) groups += opens_group(i);

    const Ptr values = new_tensor(props_.dense(Shape{groups}));
    const Ptr inverse = return_inverse ? new_tensor(props_.dense(props_.shape(), dtype_t::Int32)) : nullptr;
    const Ptr counts = return_counts ? new_tensor(props_.dense(Shape{groups}, dtype_t::Int32)) : nullptr;
    T* distinct = mutable_elements<T>(impl_of(*values));
    int* where = inverse ? mutable_elements<int>(impl_of(*inverse)) : nullptr;
    int* tally = counts ? mutable_elements<int>(impl_of(*counts)) : nullptr;
    long group = -1;
    for (long i = 0; i < n; ++i) {
      if (opens_group(i)) {
        distinct[++group] = entries[i].value;
        if (tally) tally[group] = 0;
      }
      if (tally) ++tally[group];
      if (where) where[entries[i].position] = stored_position(group);
    }
    return std::tuple<Ptr, Ptr, Ptr>{values, inverse, counts};
  });
}

}  // namespace quorl::cpu
