#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "quorl/autograd/grad_guard.h"
#include "quorl/exception.h"
#include "quorl/scalar.h"
#include "quorl/shape.h"
#include "quorl/tensor.h"

namespace quorl {

class Variable;

namespace detail {

/// One node of the computation graph. References point only from a result to its inputs.
struct VariableImpl {
  /// A gradient is zeros of the data's shape, so a node that requires one refuses an undefined tensor.
  VariableImpl(const Tensor& data_, bool requires_grad_, std::string name_)
      : data(data_), requires_grad(requires_grad_), grad_owed(requires_grad_), name(std::move(name_)) {
    QUORL_CHECK(!requires_grad || data.defined(), "Tensor is not defined!");
  }
  /// Releases the nodes that only this one holds without recursing, so a graph of any depth can go.
  ~VariableImpl();
  VariableImpl(const VariableImpl&) = delete;
  VariableImpl& operator=(const VariableImpl&) = delete;

  /// The value, shared with whoever made it.
  Tensor data;
  /// Whether gradients are accumulated here.
  bool requires_grad;
  /// The accumulated gradient; while `grad_owed` it stands for zeros of the data's shape that are made on
  /// first read or replaced by the first contribution.
  Tensor grad;
  bool grad_owed;
  /// The inputs that required grad, in the operation's order; the backward pass walks them.
  std::vector<std::shared_ptr<VariableImpl>> parents;
  /// The operation, or "variable" for a leaf.
  std::string name;
  /// Empty when the node has nothing to propagate.
  std::function<void(const Tensor&)> backward_fn_;
  /// Run on the complete gradient before the closure, in registration order.
  std::vector<std::function<void(Tensor&)>> hooks;

  /// The gradient, with owed zeros made now.
  Tensor& materialized_grad();
  /// The gradient to add a contribution into: zeros are made now when it is owed, or when the flag was
  /// switched on after the node was made and nothing has arrived yet.
  Tensor& grad_to_add();
};

/// Zeros of `shape` as a new row-major tensor with offset 0 of `like`'s element type and device. A shape
/// without dimensions is one element viewed as [].
Tensor dense_zeros(const Shape& shape, const Tensor& like);
/// A row-major copy of `tensor` with offset 0, also of rank 0.
Tensor dense_copy(const Tensor& tensor);
/// `tensor` with the shape `shape` of the same element count, also of rank 0.
Tensor reshaped(const Tensor& tensor, const Shape& shape);
/// The view of `tensor` along `dim` over [start, start + size).
Tensor slice_of(const Tensor& tensor, long dim, long start, long size);

}  // namespace detail

/// A tensor that records how it was computed, so that gradients can flow back to it. Copies share the node.
/// Members of an empty handle throw "Variable is not defined!".
class Variable {
 public:
  /// An empty handle.
  Variable() = default;
  /// A leaf sharing `data`; with `requires_grad` it shows a zero gradient, and an undefined `data` throws
  /// "Tensor is not defined!".
  Variable(const Tensor& data, bool requires_grad);
  /// The result of operation `name` on `parents`. Keeps only the defined parents that require grad, and none
  /// while autograd is off. Refuses an undefined `data` as the leaf does.
  Variable(const Tensor& data, const std::vector<Variable>& parents, const std::string& name,
           bool requires_grad);

  /// Whether this handle holds a node.
  bool defined() const { return impl_ != nullptr; }
  /// The node itself.
  const std::shared_ptr<detail::VariableImpl>& impl() const { return impl_; }

  /// A leaf sharing the data, without gradient.
  Variable detach() const;
  /// Sets the flag; creates no gradient, which the first contribution makes.
  void requires_grad(bool requires_grad);
  bool requires_grad() const;
  /// The value.
  const Tensor& data() const;
  Tensor& data();
  /// The accumulated gradient, undefined when none was made.
  Tensor& grad();
  const Tensor& grad() const;
  /// Starts the gradient again from zeros when the flag is set; the previous tensor is not written.
  void zero_grad();
  /// Appends a hook that sees, and may change, this node's complete gradient once per backward pass.
  void register_hook(std::function<void(Tensor&)> hook);
  /// Adds `gradient` into the gradient in place; broadcasts as tensor addition does. A first contribution
  /// that no other handle or tensor reaches, of the data's shape, element type and device, row-major at
  /// offset 0, becomes the gradient itself; any other is copied, so no two gradients share elements.
  void add_grad(Tensor gradient) const;
  /// Adds `gradient` into the range of dimension `dim` of the gradient that starts at `start` and is as
  /// long as `gradient` is there; the rest of a first gradient is zeros.
  void add_grad(const Tensor& gradient, long dim, long start) const;
  /// Subtracts `gradient` from the gradient in place.
  void sub_grad(const Tensor& gradient) const;
  /// Installs the closure that adds the inputs' gradients, only while autograd is on and the flag is set.
  template <class Backward>
  void set_backward_fn(Backward&& backward) const;

  /// Computes the gradients of the whole graph from this one-element result. Throws while autograd is off.
  void backward() const;

  /// Shape operations; the result may share the data.
  Variable squeeze(long dim) const;
  Variable unsqueeze(long dim) const;
  Variable reshape(Shape shape) const;
  Variable flatten(long start_dim = 0, long end_dim = -1) const;
  Variable expand(const Shape& shape) const;
  Variable transpose(long dim0, long dim1) const;
  Variable permute(const std::vector<long>& dims) const;

  /// A copy that requires grad as this one does.
  Variable clone() const;
  /// Move data and gradient to another device in place.
  void cpu();
  void gpu(long device_id = 0);
  void to(device_t device, long device_id = 0);

  /// The free functions `chunk`, `split` and `softmax` on this Variable.
  std::vector<Variable> chunk(long n, long dim = 0) const;
  std::vector<Variable> split(long split_size, long dim = 0) const;
  std::vector<Variable> split(const std::vector<long>& sizes, long dim = 0) const;
  Variable softmax(long dim) const;

  /// What `operator<<` writes.
  std::string to_string() const;

 private:
  detail::VariableImpl& node() const {
    QUORL_CHECK(impl_ != nullptr, "Variable is not defined!");
    return *impl_;
  }
  Variable shape_result(const char* name, const Tensor& result) const;

  std::shared_ptr<detail::VariableImpl> impl_;
};

/// The name, flag, shapes, data and gradient; nothing for an empty handle. Data or a gradient on the GPU
/// throws before anything is written.
std::ostream& operator<<(std::ostream& stream, const Variable& variable);

/// The one way to make a differentiable result: data `data` computed from `parents` by operation `name`,
/// requiring grad, with `backward` (called with the result's gradient) installed while autograd is on. A
/// layer lists its input and then its weight and bias; an undefined parent (an absent bias) is skipped.
template <class Backward>
Variable make_result(const std::string& name, const Tensor& data, const std::vector<Variable>& parents,
                     Backward&& backward) {
  Variable result(data, parents, name, true);
  result.set_backward_fn(std::forward<Backward>(backward));
  return result;
}

/// `grad` summed over the dimensions that broadcasting to `target` added or widened; the same handle when
/// there are none.
Tensor unbroadcast(const Tensor& grad, const Shape& target);

/// Elementwise arithmetic; two Variables broadcast, and each gradient is summed back to its input's shape.
Variable operator+(const Variable& a, const Variable& b);
Variable operator+(const Variable& x, const Scalar& s);
Variable operator-(const Variable& a, const Variable& b);
Variable operator-(const Variable& x, const Scalar& s);
Variable operator-(const Scalar& s, const Variable& x);
Variable operator*(const Variable& a, const Variable& b);
Variable operator*(const Variable& x, const Scalar& s);
Variable operator/(const Variable& a, const Variable& b);
Variable operator/(const Variable& x, const Scalar& s);
Variable operator/(const Scalar& s, const Variable& x);

/// e^x elementwise.
Variable exp(const Variable& x);
/// x^p elementwise.
Variable pow(const Variable& x, const Scalar& p);
/// The sum over all elements, or over `dim`.
Variable sum(const Variable& x, const std::optional<long>& dim = std::nullopt, bool keepdim = false);
/// The matrix product, with 1-D operands as a row (left) or a column (right) and batches broadcast.
Variable matmul(const Variable& a, const Variable& b);

/// Softmax along `dim`, counted from the end when negative.
Variable softmax(const Variable& x, long dim);
/// Arctangent elementwise.
Variable atan(const Variable& x);
/// The elements of `x` where `mask` (broadcast to x's shape) is true, as one dimension.
Variable masked_select(const Variable& x, const Variable& mask);
/// The elements of `x` picked along `dim` by `index`.
Variable gather(const Variable& x, long dim, const Variable& index);
/// The gradient of gather: zeros of `shape` into which `grad` is added where `index` points along `dim`.
Tensor gather_bwd(const Tensor& index, long dim, const Shape& shape, const Tensor& grad);

/// `x` limited to [min, max]; the one-sided forms leave the other side open.
Variable clamp(const Variable& x, const Scalar& min, const Scalar& max);
Variable clamp_min(const Variable& x, const Scalar& min);
Variable clamp_max(const Variable& x, const Scalar& max);

/// Elementwise extrema; ties and NaN in `b` send the gradient to `a`, NaN in `a` to `b`.
Variable minimum(const Variable& a, const Variable& b);
Variable maximum(const Variable& a, const Variable& b);

/// Joins along an existing dimension, or along a new one.
Variable cat(const std::vector<Variable>& inputs, long dim);
Variable stack(const std::vector<Variable>& inputs, long dim);
/// Cuts `x` along `dim` into pieces of the given sizes, of `split_size` (the last may be shorter), or into at
/// most `n` pieces of equal size but the last.
std::vector<Variable> split(const Variable& x, const std::vector<long>& sizes, long dim);
std::vector<Variable> split(const Variable& x, long split_size, long dim);
std::vector<Variable> chunk(const Variable& x, long n, long dim);

// ---------------------------------------------------------------------------------------------------------

template <class Backward>
void Variable::set_backward_fn(Backward&& backward) const {
  detail::VariableImpl& self = node();
  if (autograd_is_enabled() && self.requires_grad) self.backward_fn_ = std::forward<Backward>(backward);
}

namespace detail {

/// The nodes reachable from `root`, each after every node computed from it; `root` first.
std::vector<VariableImpl*> graph_order(VariableImpl& root);
/// Adds `gradient` summed back to `input`'s shape.
void add_reduced(const Variable& input, Tensor gradient);
void sub_reduced(const Variable& input, const Tensor& gradient);
/// The shape of the product of operands of rank 2 or more: the broadcast batch, then rows and columns.
Shape batched_product_shape(const Shape& a, const Shape& b);
/// `tensor` with its last two dimensions swapped, as a view.
inline Tensor transpose_last(const Tensor& tensor) {
  const long rank = tensor.shape().rang();
  return tensor.transpose(rank - 2, rank - 1);
}
/// `shape` with dimension `dim` (already in range) of size 1.
Shape kept_shape(const Shape& shape, long dim);

/// `tensor` viewed with one dimension when it has none, since kernels allocate no results of rank 0.
inline Tensor lifted(const Tensor& tensor) {
  return tensor.shape().rang() == 0 ? tensor.reshape(Shape{1}) : tensor;
}
/// `op` of the lifted operands, viewed as [] again when every operand had rank 0.
template <class Op>
Tensor elementwise(const Tensor& a, const Tensor& b, Op op) {
  const Tensor result = op(lifted(a), lifted(b));
  return a.shape().rang() == 0 && b.shape().rang() == 0 ? result.reshape(Shape()) : result;
}
template <class Op>
Tensor elementwise(const Tensor& a, Op op) {
  const Tensor result = op(lifted(a));
  return a.shape().rang() == 0 ? result.reshape(Shape()) : result;
}

}  // namespace detail

// Members and operations that every client compiles.

inline Variable::Variable(const Tensor& data, bool requires_grad)
    : impl_(std::make_shared<detail::VariableImpl>(data, requires_grad, "variable")) {}

inline Variable Variable::detach() const { return Variable(node().data, false); }
inline void Variable::requires_grad(bool requires_grad) { node().requires_grad = requires_grad; }
inline bool Variable::requires_grad() const { return node().requires_grad; }
inline const Tensor& Variable::data() const { return node().data; }
inline Tensor& Variable::data() { return node().data; }
inline Tensor& Variable::grad() { return node().materialized_grad(); }
inline const Tensor& Variable::grad() const { return node().materialized_grad(); }

inline void Variable::zero_grad() {
  detail::VariableImpl& self = node();
  if (!self.requires_grad) return;
  self.grad = Tensor();
  self.grad_owed = true;
}

inline void Variable::register_hook(std::function<void(Tensor&)> hook) {
  node().hooks.push_back(std::move(hook));
}

inline void Variable::backward() const {
  detail::VariableImpl& root = node();
  QUORL_CHECK(autograd_is_enabled(), "Variable::backward failed: auto gradient is disabled");
  QUORL_CHECK(root.data.shape().numel() == 1,
              "Variable::backward failed: grad can be implicitly created only for scalar outputs");
  const std::vector<detail::VariableImpl*> order = detail::graph_order(root);
  // Every pass computes the gradients of the inner nodes afresh; only nodes without a closure accumulate.
  for (detail::VariableImpl* node : order) {
    if (node == &root || !node->backward_fn_ || !node->requires_grad) continue;
    node->grad = Tensor();
    node->grad_owed = true;
  }
  const TensorProperties& props = root.data.properties();
  root.grad = Tensor::ones(TensorProperties(Shape{1, 1}, props.device(), props.dtype(), props.device_id()));
  root.grad_owed = false;
  for (detail::VariableImpl* node : order) {
    if (!node->requires_grad || (!node->grad.defined() && !node->grad_owed)) continue;
    // Nothing arrived and no hook can change that: the closure would only add zeros.
    if (node->grad_owed && node->hooks.empty()) continue;
    node->materialized_grad();
    // A copy: a hook may register another one, which runs from the next pass on.
    const std::vector<std::function<void(Tensor&)>> hooks = node->hooks;
    for (const auto& hook : hooks) hook(node->grad);
    if (!node->backward_fn_) continue;
    if (node == &root)
      node->backward_fn_(detail::reshaped(node->grad, node->data.shape()));
    else
      node->backward_fn_(node->grad);
  }
}

inline Variable Variable::shape_result(const char* name, const Tensor& result) const {
  return Variable(result, {*this}, name, true);
}

inline Variable Variable::squeeze(long dim) const {
  const Shape before = node().data.shape();
  Variable result = shape_result("squeeze", impl_->data.squeeze(dim));
  if (impl_->requires_grad)
    result.set_backward_fn([x = *this, before](const Tensor& g) { x.add_grad(detail::reshaped(g, before)); });
  return result;
}

inline Variable Variable::unsqueeze(long dim) const {
  const Shape before = node().data.shape();
  Variable result = shape_result("unsqueeze", impl_->data.unsqueeze(dim));
  if (impl_->requires_grad)
    result.set_backward_fn([x = *this, before](const Tensor& g) { x.add_grad(detail::reshaped(g, before)); });
  return result;
}

inline Variable Variable::reshape(Shape shape) const {
  const Shape before = node().data.shape();
  for (const long size : shape.dims()) {
    if (size < 0) {
      shape = before.transform(shape.dims());
      break;
    }
  }
  Variable result = shape_result("reshape", detail::reshaped(impl_->data, shape));
  if (impl_->requires_grad)
    result.set_backward_fn([x = *this, before](const Tensor& g) { x.add_grad(detail::reshaped(g, before)); });
  return result;
}

inline Variable Variable::flatten(long start_dim, long end_dim) const {
  const Shape before = node().data.shape();
  Variable result = shape_result("flatten", impl_->data.flatten(start_dim, end_dim));
  if (impl_->requires_grad)
    result.set_backward_fn([x = *this, before](const Tensor& g) { x.add_grad(detail::reshaped(g, before)); });
  return result;
}

inline Variable Variable::expand(const Shape& shape) const {
  const Shape before = node().data.shape();
  Variable result = shape_result("expand", impl_->data.expand(shape));
  if (impl_->requires_grad)
    result.set_backward_fn([x = *this](const Tensor& g) {
      if (x.requires_grad()) detail::add_reduced(x, g);
    });
  return result;
}

inline Variable Variable::transpose(long dim0, long dim1) const {
  Variable result = shape_result("transpose", node().data.transpose(dim0, dim1));
  if (impl_->requires_grad)
    result.set_backward_fn([x = *this, dim0, dim1](const Tensor& g) { x.add_grad(g.transpose(dim0, dim1)); });
  return result;
}

inline Variable Variable::permute(const std::vector<long>& dims) const {
  const long rank = node().data.shape().rang();
  QUORL_CHECK(static_cast<long>(dims.size()) == rank, "permute failed: number of dims (", dims.size(),
              ") must match tensor rank (", rank, ")");
  std::vector<long> normalized(dims);
  std::vector<long> inverse(dims.size(), -1);
  for (std::size_t i = 0; i < dims.size(); ++i) {
    long& dim = normalized[i];
    if (dim < 0) dim += rank;
    QUORL_CHECK(dim >= 0 && dim < rank, "permute failed: dim out of range, rang=", rank, ", dim=", dims[i]);
    QUORL_CHECK(inverse[static_cast<std::size_t>(dim)] < 0, "permute failed: dim ", dims[i],
                " appears more than once");
    inverse[static_cast<std::size_t>(dim)] = static_cast<long>(i);
  }
  Variable result = shape_result("permute", impl_->data.permute(normalized));
  if (impl_->requires_grad)
    result.set_backward_fn([x = *this, inverse](const Tensor& g) { x.add_grad(g.permute(inverse)); });
  return result;
}

inline Variable Variable::clone() const {
  const detail::VariableImpl& self = node();
  Variable result(detail::dense_copy(self.data), {*this}, "clone", self.requires_grad);
  result.set_backward_fn([x = *this](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(g);
  });
  return result;
}

inline void Variable::cpu() {
  detail::VariableImpl& self = node();
  if (self.data.defined()) self.data = self.data.cpu();
  if (self.grad.defined()) self.grad = self.grad.cpu();
}

inline void Variable::gpu(long device_id) {
  detail::VariableImpl& self = node();
  if (self.data.defined()) self.data = self.data.gpu(device_id);
  if (self.grad.defined()) self.grad = self.grad.gpu(device_id);
}

inline void Variable::to(device_t device, long device_id) {
  node();
  if (device == device_t::CPU) return cpu();
  if (device == device_t::GPU) return gpu(device_id);
  QUORL_THROW("Variable::to got unsuported device type!");
}

inline Variable operator+(const Variable& a, const Variable& b) {
  const Tensor& left = a.data();
  const Tensor& right = b.data();
  return make_result("+", detail::elementwise(left, right, std::plus<>()), {a, b}, [a, b](const Tensor& g) {
    if (a.requires_grad()) detail::add_reduced(a, g);
    if (b.requires_grad()) detail::add_reduced(b, g);
  });
}

inline Variable operator+(const Variable& x, const Scalar& s) {
  return make_result("+", detail::elementwise(x.data(), [&s](const Tensor& t) { return t + s; }), {x},
                     [x](const Tensor& g) {
                       if (x.requires_grad()) x.add_grad(g);
                     });
}

inline Variable operator-(const Variable& a, const Variable& b) {
  const Tensor& left = a.data();
  const Tensor& right = b.data();
  return make_result("-", detail::elementwise(left, right, std::minus<>()), {a, b}, [a, b](const Tensor& g) {
    if (a.requires_grad()) detail::add_reduced(a, g);
    if (b.requires_grad()) detail::sub_reduced(b, g);
  });
}

inline Variable operator-(const Variable& x, const Scalar& s) {
  return make_result("-", detail::elementwise(x.data(), [&s](const Tensor& t) { return t - s; }), {x},
                     [x](const Tensor& g) {
                       if (x.requires_grad()) x.add_grad(g);
                     });
}

inline Variable operator-(const Scalar& s, const Variable& x) {
  const Tensor result = detail::elementwise(x.data(), [&s](const Tensor& t) {
    Tensor negated = -t;
    negated.add_(s);
    return negated;
  });
  return make_result("-", result, {x}, [x](const Tensor& g) {
    if (x.requires_grad()) x.sub_grad(g);
  });
}

inline Variable operator*(const Variable& a, const Variable& b) {
  const Tensor& left = a.data();
  const Tensor& right = b.data();
  return make_result("*", detail::elementwise(left, right, std::multiplies<>()), {a, b},
                     [a, b](const Tensor& g) {
                       if (a.requires_grad())
                         detail::add_reduced(a, detail::elementwise(g, b.data(), std::multiplies<>()));
                       if (b.requires_grad())
                         detail::add_reduced(b, detail::elementwise(g, a.data(), std::multiplies<>()));
                     });
}

inline Variable operator*(const Variable& x, const Scalar& s) {
  const auto times = [s](const Tensor& t) { return t * s; };
  return make_result("*", detail::elementwise(x.data(), times), {x}, [x, times](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(detail::elementwise(g, times));
  });
}

inline Variable operator/(const Variable& a, const Variable& b) {
  const Tensor& left = a.data();
  const Tensor& right = b.data();
  // Dividing twice by b, never by b·b, which overflows or underflows where the gradient is finite.
  return make_result("/", detail::elementwise(left, right, std::divides<>()), {a, b},
                     [a, b](const Tensor& g) {
                       if (a.requires_grad())
                         detail::add_reduced(a, detail::elementwise(g, b.data(), std::divides<>()));
                       if (b.requires_grad()) {
                         const Tensor divisor = detail::lifted(b.data());
                         Tensor t = detail::lifted(g) * detail::lifted(a.data());
                         t.div_(divisor);
                         t.div_(divisor);
                         detail::sub_reduced(b, t);
                       }
                     });
}

inline Variable operator/(const Variable& x, const Scalar& s) {
  const auto over = [s](const Tensor& t) { return t / s; };
  return make_result("/", detail::elementwise(x.data(), over), {x}, [x, over](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(detail::elementwise(g, over));
  });
}

inline Variable operator/(const Scalar& s, const Variable& x) {
  const Tensor result = detail::elementwise(x.data(), [&s](const Tensor& t) {
    Tensor quotient = Tensor::full(s, t.properties().dense());
    quotient.div_(t);
    return quotient;
  });
  return make_result("/", result, {x}, [x, s](const Tensor& g) {
    if (!x.requires_grad()) return;
    const Tensor divisor = detail::lifted(x.data());
    Tensor t = detail::lifted(g) * s;
    t.div_(divisor);
    t.div_(divisor);
    detail::sub_reduced(x, t);
  });
}

inline Variable exp(const Variable& x) {
  const Tensor out = detail::elementwise(x.data(), [](const Tensor& t) { return t.exp(); });
  return make_result("exp", out, {x}, [x, out](const Tensor& g) {
    if (x.requires_grad()) x.add_grad(detail::elementwise(g, out, std::multiplies<>()));
  });
}

inline Variable pow(const Variable& x, const Scalar& p) {
  const double exponent = scalar_cast<double>(p);
  const Tensor result = detail::elementwise(x.data(), [&p](const Tensor& t) { return t.pow(p); });
  return make_result("pow", result, {x}, [x, p, exponent](const Tensor& g) {
    // p = 0 is constant, also where x = 0 would make p·x^(p-1) 0·inf.
    if (!x.requires_grad() || exponent == 0) return;
    Tensor t = detail::lifted(x.data()).pow(exponent - 1);
    t.mul_(p);
    t.mul_(detail::lifted(g));
    detail::add_reduced(x, std::move(t));
  });
}

inline Variable sum(const Variable& x, const std::optional<long>& dim, bool keepdim) {
  const Tensor& data = x.data();
  const Tensor result = dim ? data.sum(*dim, keepdim) : detail::lifted(data).sum();
  return make_result("sum", result, {x}, [x, dim, keepdim](const Tensor& g) {
    if (!x.requires_grad()) return;
    if (!dim || keepdim) return x.add_grad(g);
    const Shape& shape = x.data().shape();
    x.add_grad(detail::reshaped(g, detail::kept_shape(shape, *dim < 0 ? *dim + shape.rang() : *dim)));
  });
}

inline Variable matmul(const Variable& a, const Variable& b) {
  const Tensor& left = a.data();
  const Tensor& right = b.data();
  const bool a_vector = left.shape().rang() == 1;
  const bool b_vector = right.shape().rang() == 1;
  return make_result("dot", left.matmul(right), {a, b}, [a, b, a_vector, b_vector](const Tensor& g) {
    if (!a.requires_grad() && !b.requires_grad()) return;
    // A vector is a row on the left and a column on the right; batches are summed back per operand.
    const Tensor left = a_vector ? a.data().unsqueeze(0) : a.data();
    const Tensor right = b_vector ? b.data().unsqueeze(1) : b.data();
    const Tensor grad = detail::reshaped(g, detail::batched_product_shape(left.shape(), right.shape()));
    if (a.requires_grad()) {
      Tensor da = unbroadcast(grad.matmul(detail::transpose_last(right)), left.shape());
      if (a_vector) da = detail::reshaped(da, a.data().shape());
      a.add_grad(std::move(da));
    }
    if (b.requires_grad()) {
      // A matrix shared by a batch takes one product over all its rows instead of one per batch and a sum.
      const long k = left.shape().dim(-1);
      Tensor db =
          right.shape().rang() == 2 && left.shape().rang() > 2
              ? detail::transpose_last(left.reshape({left.shape().numel() / k, k}))
                    .matmul(grad.reshape({grad.shape().numel() / grad.shape().dim(-1), grad.shape().dim(-1)}))
              : unbroadcast(detail::transpose_last(left).matmul(grad), right.shape());
      if (b_vector) db = detail::reshaped(db, b.data().shape());
      b.add_grad(std::move(db));
    }
  });
}

}  // namespace quorl
