/*
 * Implements reading and assigning by index for tensors. `parse_index` sorts a Python index into
 * basic items (ints and slices) and at most one index tensor, which may stand only in front. It
 * runs with the interpreter lock held; its result holds only C++ values, so both entry points
 * release the lock right after it. Reading selects rows and then applies the basic items, while
 * assignment applies the basic items first and scatters the rows into what they select.
 */
#include <algorithm>

#include "helpers_py.h"
#include "quorl/exception.h"
#include "quorl/tensor_props.h"
#include "tensor_py.h"

namespace quorl::python {
namespace {

// An empty list passes, since `all_of` holds for no items; `value_to_tensor` then throws for it. A
// list with any other content, such as floats, is not advanced and is refused as an unsupported
// index type.
bool is_advanced(py::handle item) {
  if (py::isinstance<Tensor>(item)) return true;
  if (!PyList_Check(item.ptr())) return false;
  const auto list = py::reinterpret_borrow<py::list>(item);
  return std::all_of(list.begin(), list.end(), [](py::handle x) { return PyBool_Check(x.ptr()); }) ||
         std::all_of(list.begin(), list.end(), [](py::handle x) { return PyLong_Check(x.ptr()); });
}

/// A classified index: the basic items, and the leading index tensor when there is one.
struct ParsedIndex {
  std::vector<indexing::Item> rest;
  // Left undefined for a purely basic index, which is how both callers tell the two cases apart.
  Tensor leading;
};

ParsedIndex parse_index(const Tensor& self, const py::object& index, const char* leading_only_message) {
  const std::vector<py::object> items = index_items(index);
  const auto advanced = std::find_if(items.begin(), items.end(), is_advanced);
  ParsedIndex parsed;
  if (advanced == items.end()) {
    for (const auto& item : items) parsed.rest.push_back(index_item_from_object(item));
    return parsed;
  }
  QUORL_CHECK(advanced == items.begin(), leading_only_message);
  // The leading index selects along the first dimension, which a tensor of rank 0 lacks.
  if (self.shape().rang() == 0)
    throw py::index_error("Too many indices for tensor of dimension 0, got a tensor index");
  // A second tensor or list is refused here, because `index_item_from_object` takes only ints and
  // slices.
  for (auto item = items.begin() + 1; item != items.end(); ++item)
    parsed.rest.push_back(index_item_from_object(*item));
  parsed.leading = value_to_tensor(items.front());
  const long device_id = self.properties().device_id();
  if (parsed.leading.device() != self.device() || parsed.leading.properties().device_id() != device_id) {
    parsed.leading = parsed.leading.to(self.device(), device_id);
  }
  return parsed;
}

/// `rest` behind one whole slice per leading dimension that a selection of the rows leaves.
std::vector<indexing::Item> behind_leading(long leading_dims, const std::vector<indexing::Item>& rest) {
  std::vector<indexing::Item> items(static_cast<std::size_t>(leading_dims), indexing::Slice{});
  items.insert(items.end(), rest.begin(), rest.end());
  return items;
}

}  // namespace

// For a tensor of shape [4, 5], `x[mask, 1]` with two true entries first gives [2, 5], then takes
// `[:, 1]` and leaves [2]. An integer index of shape [2, 3] gives [2, 3, 5] first, so the 1 goes
// behind two slices and leaves [2, 3].
Tensor tensor_getitem(Tensor& self, const py::object& index) {
  const ParsedIndex parsed =
      parse_index(self, index, "tensor indexing is only supported in the leading position");
  GilRelease release;
  if (!parsed.leading.defined()) return self.index(parsed.rest);
  const bool mask = parsed.leading.dtype() == dtype_t::Bool;
  Tensor result = mask ? self.mask_select_leading(parsed.leading) : self.index_select_leading(parsed.leading);
  if (parsed.rest.empty()) return result;
  // A mask leaves one dimension of rows, an integer index one per dimension of its own.
  return result.index(behind_leading(mask ? 1 : parsed.leading.shape().rang(), parsed.rest));
}

Tensor tensor_setitem(Tensor& self, const py::object& index, Tensor& value) {
  const ParsedIndex parsed =
      parse_index(self, index, "tensor-indexed assignment is only supported in the leading position");
  GilRelease release;
  if (!parsed.leading.defined()) {
    self.index_put_(parsed.rest, value);
    return self;
  }
  // The whole slice in front keeps dimension 0 as the rows of `self`, so the positions computed
  // below still count the right rows.
  Tensor target = parsed.rest.empty() ? self : self.index(behind_leading(1, parsed.rest));
  Tensor positions;
  if (parsed.leading.dtype() == dtype_t::Bool) {
    const long rows = self.shape().dim(0);
    QUORL_CHECK(parsed.leading.shape().rang() == 1 && parsed.leading.shape().dim(0) == rows,
                "mask assignment supports only a 1-D leading mask");
    const TensorProperties props(Shape({rows}), self.device(), dtype_t::Int32, self.properties().device_id());
    // Turns the mask into row numbers: over 3 rows, [true, false, true] picks 0 and 2 out of 0, 1,
    // 2. Both kinds of index then share the scatter below.
    positions = Tensor::arange(Scalar{static_cast<int>(rows)}, props).mask_select_leading(parsed.leading);
  } else {
    positions = parsed.leading.to(dtype_t::Int32);
    QUORL_CHECK(positions.shape().rang() == 1, "integer-tensor assignment supports only a 1-D index");
  }
  // One row of the value per position: anything else would be spread over the rows by broadcasting.
  std::vector<long> expected = target.shape().dims();
  // For a target of [4, 5] and 2 positions, the value must be exactly [2, 5].
  expected.front() = positions.shape().dim(0);
  QUORL_CHECK(value.shape().dims() == expected, "tensor-indexed assignment: value shape ", value.shape(),
              " doesn't match indexed shape ", Shape(expected));
  // The scatter needs a row number for every element of `value`. Positions of shape [2] become [2,
  // 1] and expand to [2, 5], repeating each row number across its row.
  for (long d = 1; d < target.shape().rang(); ++d) positions = positions.unsqueeze(-1);
  target.scatter_(0, positions.expand(value.shape()), value);
  return self;
}

}  // namespace quorl::python
