#pragma once

#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "quorl/backends/device_tensor.h"
#include "quorl/indexing.h"

namespace quorl {

/// A shared handle to an n-dimensional array on some device. Copying the handle copies no elements.
///
/// A default-constructed tensor is undefined, and using it throws. Two operands must have the same device
/// and element type. A negative `dim` counts from the end.
class Tensor {
 public:
  Tensor() = default;
  explicit Tensor(std::shared_ptr<DeviceTensor> impl) : impl_(std::move(impl)) {}

  /// New row-major tensors with the shape, element type and device of `props`.
  static Tensor empty(const TensorProperties& props);
  static Tensor zeros(const TensorProperties& props);
  static Tensor ones(const TensorProperties& props);
  static Tensor full(const Scalar& value, const TensorProperties& props);
  /// Random values from this thread's generator, which always starts from the same seed.
  static Tensor uniform(const Scalar& low, const Scalar& high, const TensorProperties& props);
  static Tensor normal(const Scalar& mean, const Scalar& std, const TensorProperties& props);
  /// Evenly spaced values below `end`, in one dimension; the shape of `props` is ignored.
  static Tensor arange(const Scalar& end, const TensorProperties& props);
  static Tensor arange(const Scalar& start, const Scalar& end, const Scalar& step,
                       const TensorProperties& props);
  /// A copy of packed row-major host memory.
  static Tensor from_blob(const void* data, const TensorProperties& props);
  /// Opens the segment that another tensor's `share_filename()` names, and shares its elements.
  static Tensor from_shared_mem_file(const std::string& name, const TensorProperties& props);

  /// Joins tensors along a new dimension, or along one that they have.
  static Tensor stack(const std::vector<Tensor>& tensors, long dim = 0);
  static Tensor cat(const std::vector<Tensor>& tensors, long dim = 0);

  bool defined() const { return impl_ != nullptr; }
  /// Null for an undefined tensor.
  const std::shared_ptr<DeviceTensor>& impl() const { return impl_; }

  /// The references last until the tensor goes, or grows by in-place arithmetic.
  const TensorProperties& properties() const { return checked().properties(); }
  const Shape& shape() const { return properties().shape(); }
  dtype_t dtype() const { return properties().dtype(); }
  device_t device() const { return properties().device(); }
  long storage_offset() const { return properties().offset(); }
  /// Whether the elements are row-major and begin at the start of the storage.
  bool is_contiguous() const { return checked().is_contiguous(); }
  bool is_shape_aligned() const { return checked().is_shape_aligned(); }

  /// The only element of a CPU tensor. `T` must be its element type: nothing is converted.
  template <class T>
  T item() const;

  /// A row-major copy that shares nothing with this tensor.
  Tensor clone() const;
  /// These return this very tensor when it already is what is asked for, and a copy otherwise.
  Tensor contiguous() const;
  Tensor to(dtype_t dtype) const;
  Tensor to(device_t device, long device_id = 0) const;
  Tensor cpu() const;
  Tensor gpu(long device_id = 0) const;

  /// Copies elements between tensors of one device.
  void copy_from(const Tensor& src);
  void copy_to(const Tensor& dst) const;

  /// Views: they share this tensor's storage.
  Tensor squeeze(long dim) const;
  Tensor unsqueeze(long dim) const;
  Tensor expand(const Shape& shape) const;
  Tensor expand_as(const Tensor& other) const;
  Tensor transpose2d() const;
  Tensor transpose(long dim_a, long dim_b) const;
  Tensor permute(const std::vector<long>& dims) const;
  Tensor index(const std::vector<indexing::Item>& items) const;
  Tensor index(std::initializer_list<indexing::Item> items) const;
  std::vector<Tensor> chunk(long n, long dim = 0) const;
  std::vector<Tensor> split(long split_size, long dim = 0) const;
  std::vector<Tensor> split(const std::vector<long>& sizes, long dim = 0) const;

  /// Another shape for the same elements; one size may be -1.
  /// For a tensor that is not contiguous `view` throws, and `reshape` and `flatten` copy.
  Tensor view(Shape shape) const;
  Tensor reshape(Shape shape) const;
  Tensor flatten(long start_dim = 0, long end_dim = -1) const;

  /// A new tensor that tiles this one `sizes[i]` times along dimension `i`.
  Tensor repeat(const Shape& sizes) const;

  /// Arithmetic in place; the result is a handle to this same tensor. A scalar is first converted to the
  /// element type. A tensor operand broadcasts, which may grow this tensor onto a new storage.
  Tensor add_(const Tensor& other);
  Tensor add_(const Scalar& value);
  Tensor sub_(const Tensor& other);
  Tensor sub_(const Scalar& value);
  Tensor mul_(const Tensor& other);
  Tensor mul_(const Scalar& value);
  Tensor div_(const Tensor& other);
  Tensor div_(const Scalar& value);
  Tensor operator+=(const Tensor& other) { return add_(other); }
  Tensor operator+=(const Scalar& value) { return add_(value); }
  Tensor operator-=(const Tensor& other) { return sub_(other); }
  Tensor operator-=(const Scalar& value) { return sub_(value); }
  Tensor operator*=(const Tensor& other) { return mul_(other); }
  Tensor operator*=(const Scalar& value) { return mul_(value); }
  Tensor operator/=(const Tensor& other) { return div_(other); }
  Tensor operator/=(const Scalar& value) { return div_(value); }

  /// The same arithmetic on a clone.
  Tensor operator+(const Tensor& other) const;
  Tensor operator+(const Scalar& value) const;
  Tensor operator-(const Tensor& other) const;
  Tensor operator-(const Scalar& value) const;
  Tensor operator*(const Tensor& other) const;
  Tensor operator*(const Scalar& value) const;
  Tensor operator/(const Tensor& other) const;
  Tensor operator/(const Scalar& value) const;

  /// Elementwise math: in place with a trailing underscore, to a new tensor without.
  Tensor neg_();
  Tensor exp_();
  Tensor pow_(const Scalar& exponent);
  Tensor sqrt_();
  Tensor invsqrt_();
  Tensor atan_();
  Tensor& clamp_(const Scalar& min, const Scalar& max);
  /// A negated copy; `neg_()` negates in place.
  Tensor operator-() const;
  Tensor exp() const;
  Tensor pow(const Scalar& exponent) const;
  Tensor sqrt() const;
  Tensor invsqrt() const;
  Tensor atan() const;
  Tensor clamp(const Scalar& min, const Scalar& max) const;
  /// The open side of a floating-point tensor is infinite, of an integer one the type's limit.
  Tensor clamp_min(const Scalar& min) const;
  Tensor clamp_max(const Scalar& max) const;

  /// Comparisons, to a new Bool tensor: despite their names they do not work in place.
  Tensor eq_(const Tensor& other) const;
  Tensor ne_(const Tensor& other) const;
  Tensor gt_(const Scalar& value) const;
  Tensor ge_(const Scalar& value) const;
  Tensor lt_(const Scalar& value) const;
  Tensor le_(const Scalar& value) const;

  /// Broadcasting; ties and NaN give `other`.
  Tensor minimum(const Tensor& other) const;
  Tensor maximum(const Tensor& other) const;
  /// `input` where this condition holds and `other` elsewhere, all three broadcast.
  Tensor where(const Tensor& input, const Tensor& other) const;
  Tensor where(const Tensor& input, const Scalar& other) const;
  Tensor where(const Scalar& input, const Tensor& other) const;

  /// The product of vectors, matrices or stacks of matrices, in Float32 or Float64.
  Tensor matmul(const Tensor& other) const;
  Tensor softmax(long dim) const;
  Tensor softmax_last_dim() const;

  /// Reductions of all elements, to shape [1, 1].
  Tensor max() const;
  Tensor min() const;
  Tensor sum() const;
  Tensor mean() const;

  /// Reductions along `dim`. Positions are Int32; a pair is the values and their positions.
  Tensor sum(long dim, bool keepdim = false) const;
  Tensor mean(long dim, bool keepdim = false) const;
  Tensor amax(long dim, bool keepdim = false) const;
  Tensor amin(long dim, bool keepdim = false) const;
  Tensor argmax(long dim, bool keepdim = false) const;
  Tensor argmin(long dim, bool keepdim = false) const;
  std::tuple<Tensor, Tensor> max(long dim, bool keepdim = false) const;
  std::tuple<Tensor, Tensor> min(long dim, bool keepdim = false) const;
  std::tuple<Tensor, Tensor> max_last_dim() const;
  std::tuple<Tensor, Tensor> topk(long k, long dim = 0, bool largest = true) const;

  /// The distinct values in ascending order, each element's position among them, and their counts.
  /// A part not asked for is undefined.
  std::tuple<Tensor, Tensor, Tensor> unique(bool return_inverse = false, bool return_counts = false) const;

  /// A new tensor of `index`'s shape, read at the positions along `dim` that `index` holds.
  Tensor gather(long dim, const Tensor& index) const;
  /// The slices along `dim` that a one-dimensional `index` lists.
  Tensor index_select(long dim, const Tensor& index) const;
  /// The rows that an `index` of any shape lists, or that a Bool `mask` over the leading dimensions marks.
  Tensor index_select_leading(const Tensor& index) const;
  Tensor mask_select_leading(const Tensor& mask) const;

  /// Writes `value`, which must have as many elements, into the part that `items` selects.
  Tensor& index_put_(const std::vector<indexing::Item>& items, const Tensor& value);
  Tensor& index_put_(std::initializer_list<indexing::Item> items, const Tensor& value);
  /// Writes or adds at the positions along `dim` that the Int32 `index` holds: the reverse of `gather`.
  Tensor& scatter_(long dim, const Tensor& index, const Tensor& src);
  Tensor& scatter_(long dim, const Tensor& index, const Scalar& value);
  Tensor& scatter_add_(long dim, const Tensor& index, const Tensor& src);
  Tensor& scatter_add_(long dim, const Tensor& index, const Scalar& value);
  Tensor& masked_fill_(const Tensor& mask, const Scalar& value);

  /// Moves a CPU tensor into a named shared-memory segment. Earlier views keep the old elements.
  void share_memory();
  bool is_shared() const { return checked().is_shared(); }
  /// These throw for a tensor that is not shared. The count keeps the segment alive on its way to another
  /// process.
  const std::string& share_filename() const;
  void inc_shared_refcounter();
  void dec_shared_refcounter();

  /// The properties line and then every element, as `operator<<` writes them with default formatting.
  /// Empty for an undefined tensor; throws for a GPU tensor, whose elements cannot be read one by one.
  std::string to_string() const;

 private:
  /// The implementation; throws `message` when there is none.
  DeviceTensor& checked(const char* message = "Tensor is not defined!") const {
    QUORL_CHECK(defined(), message);
    return *impl_;
  }
  DeviceTensor& as_operand() const { return checked("operand Tensor is not defined!"); }
  DeviceTensor& checked_shared() const;

  std::shared_ptr<DeviceTensor> impl_;
};

/// Writes the properties and then every element of a CPU tensor, in nested brackets, and flushes.
/// Writes nothing for an undefined tensor, and throws for a GPU tensor before writing anything.
std::ostream& operator<<(std::ostream& stream, const Tensor& tensor);

template <class T>
T Tensor::item() const {
  QUORL_CHECK(shape().numel() == 1, "item() requires a single-element tensor, got ", shape());
  return impl_->get_at<T>(std::vector<long>(shape().rang(), 0));
}

}  // namespace quorl
