// Random chains of views against a model that knows nothing of strides: it keeps, for every element of the
// view in row-major order, the position of the base element that it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>

#include "quorl/operations.h"
#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

using indexing::Ellipsis;
using indexing::Index;
using indexing::Item;
using indexing::None;
using indexing::Slice;

// positions holds numel() entries, and the entry at ravel(dims, index) is the base element shown
// at index. Each apply_ function below returns a new Model that keeps to this. A 2 by 3 base
// transposed has dims {3, 2} and positions 0, 3, 1, 4, 2, 5.
struct Model {
  std::vector<long> dims;
  std::vector<long> positions;  // base positions, row-major over dims

  // The product starts from 1, so a model without dimensions still has one element.
  long numel() const { return std::accumulate(dims.begin(), dims.end(), 1L, std::multiplies<>()); }
};

// Every multi-index of `dims` in row-major order.
void for_each_index(const std::vector<long>& dims, const std::function<void(const std::vector<long>&)>& f) {
  // Empty dims give one call with an empty index, and a dimension of size 0 gives no call, because
  // count alone ends the loop.
  std::vector<long> index(dims.size(), 0);
  const long count = std::accumulate(dims.begin(), dims.end(), 1L, std::multiplies<>());
  for (long n = 0; n < count; ++n) {
    f(index);
    // Counts like an odometer: the last coordinate goes up, and one that reaches its size goes
    // back to 0 and carries to the left. With dims {2, 3}, {0, 2} becomes {0, 3}, then {0, 0},
    // then {1, 0}. The test d >= 0 has to come first, since the final index carries out of every
    // dimension.
    for (long d = std::ssize(dims) - 1; d >= 0 && ++index[d] == dims[d]; --d) index[d] = 0;
  }
}

// The inverse of for_each_index: the index of call n gives n. For dims {4, 3, 5} and index {1, 2,
// 3} flat goes 1, 5, 28. Nothing is range-checked, so callers must pass one valid coordinate for
// each dimension.
long ravel(const std::vector<long>& dims, const std::vector<long>& index) {
  long flat = 0;
  for (std::size_t d = 0; d < dims.size(); ++d) flat = flat * dims[d] + index[d];
  return flat;
}

// A new view whose element at `out` shows the element of `model` at `source(out)`.
Model remap(const Model& model, std::vector<long> dims,
            const std::function<std::vector<long>(const std::vector<long>&)>& source) {
  Model result{std::move(dims), {}};
  for_each_index(result.dims, [&](const std::vector<long>& out) {
    // for_each_index walks the new dims in row-major order, so appending is enough to put each
    // position at its place. source must return an index with the rank of the old model, not of
    // the new one.
    result.positions.push_back(model.positions[ravel(model.dims, source(out))]);
  });
  return result;
}

// The positions that a slice selects, by the documented rule, enumerated one by one.
std::vector<long> slice_positions(long n, std::optional<long> start, std::optional<long> stop, long step) {
  // step must not be 0, since the second loop would then never advance. Start and stop are clamped
  // differently for the two directions, so the branches can't be merged.
  std::vector<long> selected;
  if (step > 0) {
    // On five elements a start of -7 becomes -2 and is clamped to 0, while a start of 10 becomes 5
    // and selects nothing.
    long b = start ? (*start < 0 ? *start + n : *start) : 0;
    b = std::clamp(b, 0L, n);
    // e needs no lower clamp: a stop that is still negative after adding n just leaves the loop
    // without a turn.
    const long e = stop ? (*stop < 0 ? *stop + n : *stop) : n;
    for (long i = b; i < std::min(e, n); i += step) selected.push_back(i);
  } else {
    // Going down, a start beyond the end means the last element, so 7 on five elements becomes 4.
    long b = start ? (*start < 0 ? *start + n : std::min(*start, n - 1)) : n - 1;
    b = std::max(b, 0L);
    // A negative stop is not counted from the end here. It becomes -1, the place just before
    // element 0, so 3:-2:-1 on five elements selects 3, 2, 1, 0.
    const long e = stop ? (*stop >= n ? n - 1 : std::max(*stop, -1L)) : -1;
    for (long i = b; i > e; i += step) selected.push_back(i);
  }
  return selected;
}

Model apply_index(const Model& model, const std::vector<Item>& items) {
  // Counts the items that use up a dimension of the input. None adds one and Ellipsis covers what
  // is left over, so neither counts.
  long consumed = 0;
  for (const Item& item : items)
    consumed += std::holds_alternative<Index>(item) || std::holds_alternative<Slice>(item);
  Model current = model;
  // The dimension of current that the next item applies to. It moves on after a Slice or a None
  // but stays after an Index, because the erase brings the next dimension to the same place.
  long d = 0;
  for (const Item& item : items) {
    if (std::holds_alternative<Ellipsis>(item)) {
      // Uses the rank of the original model, as current has already lost or gained dimensions
      // through earlier items. With four dimensions and the items Index, Ellipsis, Slice, consumed
      // is 2 and the Ellipsis skips two.
      d += std::ssize(model.dims) - consumed;
    } else if (const auto* slice = std::get_if<Slice>(&item)) {
      const std::vector<long> selected =
          slice_positions(current.dims[d], slice->start, slice->stop, slice->step);
      std::vector<long> dims = current.dims;
      dims[d] = std::ssize(selected);
      current = remap(current, dims, [&](std::vector<long> out) {
        // The coordinate in the result is a place in the selection. With selected {4, 2, 0},
        // coordinate 1 reads element 2.
        out[d] = selected[out[d]];
        return out;
      });
      ++d;
    } else if (const auto* index = std::get_if<Index>(&item)) {
      const long position = index->position < 0 ? index->position + current.dims[d] : index->position;
      std::vector<long> dims = current.dims;
      dims.erase(dims.begin() + d);
      current = remap(current, dims, [&](std::vector<long> out) {
        // The result has no coordinate for this dimension, so the fixed position is put back to
        // address the old model.
        out.insert(out.begin() + d, position);
        return out;
      });
    } else {
      std::vector<long> dims = current.dims;
      // The new dimension has size 1 and its coordinate is always 0, so the source index simply
      // drops it.
      dims.insert(dims.begin() + d, 1);
      current = remap(current, dims, [&](std::vector<long> out) {
        out.erase(out.begin() + d);
        return out;
      });
      ++d;
    }
  }
  // Dimensions after the last item have not been touched and stay whole.
  return current;
}

// Dimension i of the result is dimension order[i] of the model. order must name each dimension
// once, with no negative values.
Model apply_permute(const Model& model, const std::vector<long>& order) {
  std::vector<long> dims;
  dims.reserve(order.size());
  for (const long d : order) dims.push_back(model.dims[d]);
  return remap(model, dims, [&](const std::vector<long>& out) {
    std::vector<long> in(out.size());
    // Runs the order backwards to find the source. With order {2, 0, 1}, the result index {1, 2,
    // 0} reads the old index {2, 0, 1}.
    for (std::size_t i = 0; i < order.size(); ++i) in[order[i]] = out[i];
    return in;
  });
}

Model apply_expand(const Model& model, const std::vector<long>& target) {
  // Shapes are aligned at their last dimensions, so lead is the number of new dimensions in front.
  // target must have at least the rank of the model.
  const long lead = std::ssize(target) - std::ssize(model.dims);
  return remap(model, target, [&](const std::vector<long>& out) {
    // Drops the new leading coordinates, then sends every coordinate of a size 1 dimension to its
    // only element. From {3, 1} to {2, 3, 4}, the index {1, 2, 3} reads {2, 0}, so positions
    // repeat in the result.
    std::vector<long> in(out.begin() + lead, out.end());
    for (std::size_t d = 0; d < in.size(); ++d)
      if (model.dims[d] == 1) in[d] = 0;
    return in;
  });
}

// The dimension must have size 1: the source fills in coordinate 0, and elements at other
// coordinates would be lost.
Model apply_squeeze(const Model& model, long dim) {
  std::vector<long> dims = model.dims;
  dims.erase(dims.begin() + dim);
  return remap(model, dims, [&](std::vector<long> out) {
    out.insert(out.begin() + dim, 0);
    return out;
  });
}

// dim may equal the rank, which puts the new dimension last.
Model apply_unsqueeze(const Model& model, long dim) {
  std::vector<long> dims = model.dims;
  dims.insert(dims.begin() + dim, 1);
  return remap(model, dims, [&](std::vector<long> out) {
    out.erase(out.begin() + dim);
    return out;
  });
}

// Both the base and the expected values come from here, so they agree on what the dtype can hold.
// Positions reach 119999 in the largest base, more than a one-byte type can store, hence
// stored_as.
double base_value(long position, dtype_t dtype) {
  // Bool holds only two values; a period of three still tells neighbours apart.
  return dtype == dtype_t::Bool ? double(position % 3 == 1) : stored_as(double(position), dtype);
}

// view and model must change together in each step. steps collects the text that SCOPED_TRACE
// shows when a check fails.
struct Chain {
  Tensor view;
  Model model;
  bool writable = true;
  std::string steps;
};

// One random view step on the tensor and the model alike.
void random_step(Chain& chain, std::mt19937& random, long max_numel) {
  // The limits below use the rank from before the step. A case that returns early has changed
  // neither tensor nor model and adds no text.
  const long rank = std::ssize(chain.model.dims);
  // Both ends are included, so every call needs low <= high.
  const auto pick = [&](long low, long high) {
    return std::uniform_int_distribution<long>(low, high)(random);
  };
  std::ostringstream step;
  switch (pick(0, 5)) {
    case 0: {  // index
      std::vector<Item> items;
      bool ellipsis = false;
      for (long d = 0; d < rank; ++d) {
        const long n = chain.model.dims[d];
        const long kind = pick(0, 9);
        // At most one Ellipsis, and not on the last dimension, so that it covers at least one
        // dimension and an item still follows it.
        if (kind == 0 && !ellipsis && d + 1 < rank) {
          ellipsis = true;
          items.push_back(Ellipsis{});
          step << "... ";
          d = rank - 2;  // the Ellipsis stands for all but the last dimension
          continue;
        }
        if (kind <= 2) {
          // The whole valid range, negative positions included. It needs n >= 1, which holds
          // because no step leaves a dimension of size 0.
          const long position = pick(-n, n - 1);
          items.push_back(Index{position});
          step << position << " ";
        } else if (kind == 3 && rank < 5) {
          items.push_back(None{});
          // None uses up no dimension, so a full Slice goes with it to cover dimension d.
          items.push_back(Slice{});
          step << "None : ";
        } else {
          std::optional<long> start, stop;
          // Bounds reach one past the valid range on both sides, to bring the clamping into play.
          if (pick(0, 1)) start = pick(-n - 1, n + 1);
          if (pick(0, 1)) stop = pick(-n - 1, n + 1);
          const long step_size = std::array{-3L, -2L, -1L, 1L, 2L, 3L}[pick(0, 5)];
          // A slice that selects nothing is an error for the tensor, so both bounds are opened.
          // With n >= 1 an open slice selects at least one element in either direction.
          if (slice_positions(n, start, stop, step_size).empty()) {
            start.reset();
            stop.reset();
          }
          items.push_back(Slice{start, stop, step_size});
          step << (start ? std::to_string(*start) : "") << ":" << (stop ? std::to_string(*stop) : "") << ":"
               << step_size << " ";
        }
      }
      if (rank < 5 && pick(0, 3) == 0) items.push_back(None{});
      chain.view = chain.view.index(items);
      chain.model = apply_index(chain.model, items);
      chain.steps += "index[" + step.str() + "] ";
      return;
    }
    case 1: {
      std::vector<long> order(rank);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), random);
      chain.view = chain.view.permute(order);
      chain.model = apply_permute(chain.model, order);
      chain.steps += "permute ";
      return;
    }
    case 2: {
      if (rank < 2) return;
      const long a = pick(0, rank - 1), b = pick(0, rank - 1);
      std::vector<long> order(rank);
      std::iota(order.begin(), order.end(), 0);
      // A transpose is a permutation with two entries swapped, so the model needs no function of
      // its own. a and b may be equal, which changes nothing.
      std::swap(order[a], order[b]);
      chain.view = chain.view.transpose(a, b);
      chain.model = apply_permute(chain.model, order);
      chain.steps += "transpose(" + std::to_string(a) + "," + std::to_string(b) + ") ";
      return;
    }
    case 3: {
      std::vector<long> target = chain.model.dims;
      // Only dimensions of size 1 may grow, so the target is always one that expand accepts.
      for (long& size : target)
        if (size == 1 && pick(0, 1)) size = pick(2, 3);
      if (rank < 5 && pick(0, 2) == 0) target.insert(target.begin(), 2);
      const long numel = std::accumulate(target.begin(), target.end(), 1L, std::multiplies<>());
      // Tested before the view changes. From 120000 elements a doubling to 240000 passes the limit
      // of 400000, but a second one to 480000 is dropped.
      if (numel > max_numel) return;
      chain.view = chain.view.expand(Shape(target));
      chain.model = apply_expand(chain.model, target);
      // Stride 0 shows elements more than once, so writes through it are not compared.
      chain.writable = false;
      chain.steps += "expand ";
      return;
    }
    case 4: {
      std::vector<long> ones;
      for (long d = 0; d < rank; ++d)
        if (chain.model.dims[d] == 1) ones.push_back(d);
      // Squeezing a single dimension would leave none, so rank 1 is left alone.
      if (ones.empty() || rank == 1) return;
      const long dim = ones[pick(0, std::ssize(ones) - 1)];
      chain.view = chain.view.squeeze(dim);
      chain.model = apply_squeeze(chain.model, dim);
      chain.steps += "squeeze(" + std::to_string(dim) + ") ";
      return;
    }
    default: {
      if (rank >= 6) return;
      // rank itself is a valid choice and puts the new dimension last.
      const long dim = pick(0, rank);
      chain.view = chain.view.unsqueeze(dim);
      chain.model = apply_unsqueeze(chain.model, dim);
      chain.steps += "unsqueeze(" + std::to_string(dim) + ") ";
      return;
    }
  }
}

Values expected_values(const Model& model, dtype_t dtype) {
  Values values;
  for (const long position : model.positions) values.push_back(base_value(position, dtype));
  return values;
}

// The view read element by element through the tensor's own getters.
Values read_elements(const Tensor& view, const Model& model) {
  Values values;
  for_each_index(model.dims, [&](const std::vector<long>& index) {
    // for_dtype supplies the element type that get_at needs. Going through double lets one list
    // hold the values of every dtype.
    for_dtype(view.dtype(), [&]<class T>() { values.push_back(double(view.impl()->get_at<T>(index))); });
  });
  return values;
}

void check_chain(const Chain& chain, const Tensor& base, dtype_t dtype) {
  SCOPED_TRACE(chain.steps);
  const Values expected = expected_values(chain.model, dtype);
  // This must stop the function: the element reads below walk the model's dims and would use wrong
  // indices on a view of another shape.
  ASSERT_EQ(chain.view.shape(), Shape(chain.model.dims));
  EXPECT_EQ(read_elements(chain.view, chain.model), expected);

  const Tensor dense = chain.view.contiguous();
  EXPECT_TRUE(dense.is_contiguous());
  EXPECT_TRUE(has_values(dense, chain.model.dims, expected));
  const Tensor copy = chain.view.clone();
  EXPECT_TRUE(copy.is_contiguous());
  EXPECT_TRUE(has_values(copy, chain.model.dims, expected));
  // A clone needs its own implementation object. contiguous() is not held to that above.
  EXPECT_NE(copy.impl(), chain.view.impl());

  // The view's properties may carry strides and an offset, and a new tensor made from them must
  // drop both.
  const Tensor fresh = Tensor::zeros(chain.view.properties());
  EXPECT_TRUE(fresh.is_contiguous());
  EXPECT_EQ(fresh.storage_offset(), 0);
  EXPECT_EQ(fresh.shape(), chain.view.shape());

  if (!chain.writable) return;
  // Writes through the view reach exactly its own elements of the base.
  const Tensor before = base.clone();
  Tensor view = chain.view;
  fill(view, Scalar{static_cast<unsigned char>(1)});
  // Starts from the snapshot taken before the fill, so a write outside the view shows up as a
  // difference from the old value.
  Values base_expected = values_of(before);
  for (const long position : chain.model.positions) base_expected[position] = 1;
  EXPECT_EQ(values_of(base), base_expected);

  if (dtype == dtype_t::Bool) return;  // the element copies refuse Bool
  const Values source = iota(chain.model.numel(), 2);
  // Element i of the dense source must land on positions[i]. Without an expand no position appears
  // twice, so the order of the writes doesn't matter.
  view.copy_from(make_tensor(Shape(chain.model.dims), source, dtype));
  for (std::size_t i = 0; i < source.size(); ++i)
    base_expected[chain.model.positions[i]] = stored_as(source[i], dtype);
  EXPECT_EQ(values_of(base), base_expected);
}

class ViewChains : public testing::TestWithParam<dtype_t> {};

TEST_P(ViewChains, MatchTheModel) {
  const dtype_t dtype = GetParam();
  // Each dtype has its own fixed seed, so runs repeat. The chains of one dtype share the
  // generator, so changing one of them alters those after it.
  std::mt19937 random(1234 + static_cast<int>(dtype));
  struct Start {
    std::vector<long> dims;
    int chains;
  };
  // The large one makes the copies run in several pieces.
  for (const Start& start :
       {Start{{4, 3, 5}, 60}, Start{{2, 1, 3, 2}, 40}, Start{{7}, 30}, Start{{60, 50, 40}, 3}}) {
    Model model{start.dims, {}};
    // Needs dims set first, as numel() gives the size. The base shows itself, so position i is i.
    model.positions.resize(model.numel());
    std::iota(model.positions.begin(), model.positions.end(), 0);
    const Values base_values = expected_values(model, dtype);
    for (int c = 0; c < start.chains; ++c) {
      // Each chain gets a fresh base, because check_chain writes into it.
      const Tensor base = make_tensor(Shape(start.dims), base_values, dtype);
      Chain chain{base, model, true, ""};
      const long steps = std::uniform_int_distribution<long>(1, 5)(random);
      for (long s = 0; s < steps; ++s) {
        random_step(chain, random, 400000);
        // Tensors without dimensions can be views but not copies; keep one dimension.
        if (chain.model.dims.empty()) {
          // Rank 0 comes about when an Index falls on every dimension.
          chain.view = chain.view.unsqueeze(0);
          chain.model = apply_unsqueeze(chain.model, 0);
        }
      }
      check_chain(chain, base, dtype);
      // A failed ASSERT only leaves check_chain, so the loops have to be stopped here.
      if (HasFailure()) return;
    }
  }
}

// The empty first argument leaves the test names without a prefix.
INSTANTIATE_TEST_SUITE_P(, ViewChains, testing::ValuesIn(kAllTypes), testing::PrintToStringParamName());

// Ties the model to positions written out by hand, so that the model and the tensor can't agree on
// the same mistake.
TEST(SliceModel, FollowsTheWorkedSlices) {
  // The worked cases of the slicing rule on five elements, as the model enumerates them.
  struct Case {
    std::optional<long> start, stop;
    long step;
    std::vector<long> positions;
  };
  for (const Case& c : std::vector<Case>{{1, 4, 1, {1, 2, 3}},
                                         {std::nullopt, std::nullopt, -2, {4, 2, 0}},
                                         {3, 0, -1, {3, 2, 1}},
                                         {3, -2, -1, {3, 2, 1, 0}},
                                         {7, std::nullopt, -1, {4, 3, 2, 1, 0}},
                                         {-7, 2, 1, {0, 1}}}) {
    EXPECT_EQ(slice_positions(5, c.start, c.stop, c.step), c.positions);
    const Tensor t = make_tensor({5}, iota(5), dtype_t::Int32);
    // The tensor holds its own positions as values, so the selected positions are also the
    // expected values.
    Values expected(c.positions.begin(), c.positions.end());
    EXPECT_TRUE(has_values(t.index({Slice{c.start, c.stop, c.step}}), expected));
  }
}

}  // namespace
}  // namespace quorl::test
