#include "quorl/autograd/variable.h"

#include <algorithm>
#include <sstream>
#include <unordered_set>

namespace quorl {
namespace detail {
namespace {

// Never destroyed: other threads differentiate while the process exits.
const Shape& one_element = *new Shape{1};

bool is_floating(dtype_t dtype) { return dtype == dtype_t::Float32 || dtype == dtype_t::Float64; }

// Whether `tensor` is dense and of `like`'s shape, element type and device, so that it can be a gradient.
bool is_gradient_of(const Tensor& tensor, const Tensor& like) {
  const TensorProperties& props = tensor.properties();
  const TensorProperties& want = like.properties();
  return props.is_dense() && props.shape() == want.shape() && props.dtype() == want.dtype() &&
         props.device() == want.device() && props.device_id() == want.device_id();
}

// Whether `tensor` can become a gradient as it is: no other handle to it, and no other tensor over its
// elements, which a view of another gradient or of the incoming one would be.
bool held_alone(const Tensor& tensor) {
  return tensor.impl().use_count() == 1 && !tensor.impl()->shares_elements();
}

// Whether adding `tensor` into a tensor of shape `target` broadcasts it without changing the target's shape.
bool broadcasts_to(const Shape& shape, const Shape& target) {
  if (shape.rang() > target.rang()) return false;
  const long lead = target.rang() - shape.rang();
  for (long i = 0; i < shape.rang(); ++i) {
    const long size = shape.dims()[static_cast<std::size_t>(i)];
    if (size != 1 && size != target.dims()[static_cast<std::size_t>(i + lead)]) return false;
  }
  return true;
}

}  // namespace

VariableImpl::~VariableImpl() {
  // Nodes that only this one holds are taken apart here, one after the other, instead of each destroying
  // its parents from its own destructor.
  std::vector<std::shared_ptr<VariableImpl>> pending = std::move(parents);
  std::function<void(const Tensor&)> closure = std::move(backward_fn_);
  closure = nullptr;
  while (!pending.empty()) {
    std::shared_ptr<VariableImpl> node = std::move(pending.back());
    pending.pop_back();
    if (node.use_count() != 1) continue;
    for (auto& parent : node->parents) pending.push_back(std::move(parent));
    node->parents.clear();
    // The closure holds the same inputs as the parents, which `pending` keeps alive for now.
    node->backward_fn_ = nullptr;
  }
}

Tensor& VariableImpl::materialized_grad() {
  if (grad_owed) {
    grad = dense_zeros(data.shape(), data);
    grad_owed = false;
  }
  return grad;
}

Tensor& VariableImpl::grad_to_add() {
  if (!grad.defined()) grad_owed = true;
  return materialized_grad();
}

Tensor dense_zeros(const Shape& shape, const Tensor& like) {
  const TensorProperties& props = like.properties();
  const bool scalar = shape.rang() == 0;
  const Tensor zeros = Tensor::zeros(
      TensorProperties(scalar ? one_element : shape, props.device(), props.dtype(), props.device_id()));
  return scalar ? zeros.reshape(shape) : zeros;
}

Tensor dense_copy(const Tensor& tensor) {
  if (tensor.shape().rang() > 0) return tensor.clone();
  return tensor.reshape(one_element).clone().reshape(Shape());
}

Tensor reshaped(const Tensor& tensor, const Shape& shape) {
  if (tensor.shape() == shape) return tensor;
  return tensor.reshape(shape);
}

Tensor slice_of(const Tensor& tensor, long dim, long start, long size) {
  return Tensor(tensor.impl()->slice(dim, start, start + size, 1));
}

std::vector<VariableImpl*> graph_order(VariableImpl& root) {
  struct Frame {
    VariableImpl* node;
    std::size_t next_parent;
  };
  std::vector<VariableImpl*> order;
  std::unordered_set<VariableImpl*> visited{&root};
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next_parent < frame.node->parents.size()) {
      VariableImpl* parent = frame.node->parents[frame.next_parent++].get();
      if (visited.insert(parent).second) stack.push_back({parent, 0});
    } else {
      order.push_back(frame.node);
      stack.pop_back();
    }
  }
  std::reverse(order.begin(), order.end());
  return order;
}

void add_reduced(const Variable& input, Tensor gradient) {
  gradient = unbroadcast(gradient, input.data().shape());
  input.add_grad(std::move(gradient));
}

void sub_reduced(const Variable& input, const Tensor& gradient) {
  input.sub_grad(unbroadcast(gradient, input.data().shape()));
}

Shape batched_product_shape(const Shape& a, const Shape& b) {
  const long rank = std::max(a.rang(), b.rang());
  std::vector<long> dims(static_cast<std::size_t>(rank));
  for (long i = 0; i < rank - 2; ++i) {
    const long from_a = i - (rank - a.rang());
    const long from_b = i - (rank - b.rang());
    const long size_a = from_a >= 0 ? a.dims()[static_cast<std::size_t>(from_a)] : 1;
    const long size_b = from_b >= 0 ? b.dims()[static_cast<std::size_t>(from_b)] : 1;
    dims[static_cast<std::size_t>(i)] = size_a == 1 ? size_b : size_a;
  }
  dims[static_cast<std::size_t>(rank - 2)] = a.dim(-2);
  dims[static_cast<std::size_t>(rank - 1)] = b.dim(-1);
  return Shape(dims);
}

Shape kept_shape(const Shape& shape, long dim) {
  std::vector<long> dims = shape.dims();
  dims.at(static_cast<std::size_t>(dim)) = 1;
  return Shape(dims);
}

}  // namespace detail

Variable::Variable(const Tensor& data, const std::vector<Variable>& parents, const std::string& name,
                   bool requires_grad)
    : impl_(std::make_shared<detail::VariableImpl>(data, requires_grad, name)) {
  // Without autograd nothing will walk back, so inference holds no activations through its results.
  if (!autograd_is_enabled()) return;
  impl_->parents.reserve(parents.size());
  for (const Variable& parent : parents)
    if (parent.defined() && parent.impl_->requires_grad) impl_->parents.push_back(parent.impl_);
}

void Variable::add_grad(Tensor gradient) const {
  detail::VariableImpl& self = node();
  // Owed zeros leave the gradient undefined, as does switching the flag on after the node was made.
  const bool first = !self.grad.defined();
  if (first && gradient.defined() && detail::held_alone(gradient) &&
      detail::is_gradient_of(gradient, self.data)) {
    self.grad = std::move(gradient);
    self.grad_owed = false;
    return;
  }
  if (first && gradient.defined() && gradient.dtype() == self.data.dtype() &&
      gradient.device() == self.data.device() && detail::broadcasts_to(gradient.shape(), self.data.shape())) {
    // The first contribution, copied once instead of added to fresh zeros.
    const Shape& shape = self.data.shape();
    self.grad = gradient.shape().numel() == shape.numel()
                    ? detail::reshaped(detail::dense_copy(gradient), shape)
                    : gradient.expand(shape).contiguous();
    self.grad_owed = false;
    return;
  }
  detail::lifted(self.grad_to_add()) += detail::lifted(gradient);
}

void Variable::add_grad(const Tensor& gradient, long dim, long start) const {
  detail::VariableImpl& self = node();
  const long size = gradient.shape().dim(dim);
  detail::slice_of(self.grad_to_add(), dim, start, size).add_(gradient);
}

void Variable::sub_grad(const Tensor& gradient) const {
  detail::VariableImpl& self = node();
  if (!self.grad.defined() && gradient.defined() && detail::is_floating(gradient.dtype()) &&
      gradient.dtype() == self.data.dtype() && gradient.device() == self.data.device() &&
      gradient.shape() == self.data.shape() && gradient.shape().rang() > 0) {
    self.grad = -gradient;
    self.grad_owed = false;
    return;
  }
  detail::lifted(self.grad_to_add()) -= detail::lifted(gradient);
}

Tensor unbroadcast(const Tensor& grad, const Shape& target) {
  Tensor result = grad;
  while (result.shape().rang() > target.rang()) result = result.sum(0, false);
  for (long i = 0; i < result.shape().rang(); ++i)
    if (target.dims().at(static_cast<std::size_t>(i)) == 1 &&
        result.shape().dims()[static_cast<std::size_t>(i)] > 1)
      result = result.sum(i, true);
  return result;
}

std::ostream& operator<<(std::ostream& stream, const Variable& variable) {
  if (!variable.defined()) return stream;
  detail::VariableImpl& node = *variable.impl();
  // Formed whole first, so that a tensor that refuses to print leaves the stream as it was.
  std::ostringstream text;
  text.copyfmt(stream);
  if (!node.name.empty()) text << "op: " << node.name << "\n";
  text << "requires grad: " << (node.requires_grad ? "true" : "false") << "\n";
  const bool has_grad = node.grad.defined() || node.grad_owed;
  if (node.data.defined()) text << "data shape: " << node.data.shape() << "\n";
  if (has_grad) text << "grad shape: " << node.materialized_grad().shape() << "\n";
  if (node.data.defined()) text << "data: " << node.data << "\n";
  if (has_grad) text << "grad: " << node.grad << "\n";
  return stream << text.str();
}

std::string Variable::to_string() const {
  std::ostringstream stream;
  stream << *this;
  return stream.str();
}

}  // namespace quorl
