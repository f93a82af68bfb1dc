#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorl/exception.h"
#include "quorl/tensor.h"

namespace quorl {

/// One tensor per field, each stacking that field of the batch's items along a new leading dimension.
using Batch = std::vector<Tensor>;

namespace detail {

class ValidIterator;
class EndIterator;

/// The state of an `Iterator`, shared by its copies. Equality is a double dispatch on both concrete types.
class IteratorImpl {
 public:
  virtual ~IteratorImpl() = default;
  virtual void next() = 0;
  virtual Batch& get() = 0;
  virtual bool operator==(IteratorImpl& other) = 0;
  virtual bool operator==(ValidIterator& other) = 0;
  virtual bool operator==(EndIterator& other) = 0;
};

/// Fetches batches lazily: the first one at the first dereference, increment or comparison.
class ValidIterator final : public IteratorImpl {
 public:
  using Fetch = std::function<std::optional<Batch>()>;

  explicit ValidIterator(Fetch fetch) : fetch(std::move(fetch)) {}

  void next() override {
    ensure_fetched();
    QUORL_CHECK(current.has_value(), "Can't increment data iterator");
    current = fetch();
  }
  Batch& get() override {
    ensure_fetched();
    QUORL_CHECK(current.has_value(), "Can't get data iterator value");
    return *current;
  }
  bool operator==(IteratorImpl& other) override { return other.operator==(*this); }
  /// Equal only to itself.
  bool operator==(ValidIterator& other) override { return this == &other; }
  /// Equal to the end once exhausted.
  bool operator==(EndIterator&) override {
    ensure_fetched();
    return !current.has_value();
  }

 private:
  void ensure_fetched() {
    if (fetched) return;
    current = fetch();
    fetched = true;
  }

  Fetch fetch;
  std::optional<Batch> current;
  bool fetched = false;
};

/// The end of every loader; equal to each other and to exhausted iterators.
class EndIterator final : public IteratorImpl {
 public:
  void next() override { QUORL_THROW("Invalid data iterator increment"); }
  Batch& get() override { QUORL_THROW("Invalid data iterator dereference"); }
  bool operator==(IteratorImpl& other) override { return other.operator==(*this); }
  bool operator==(ValidIterator& other) override { return other.operator==(*this); }
  bool operator==(EndIterator&) override { return true; }
};

}  // namespace detail

/// An input iterator over batches; copies share one state, so advancing one advances all.
class Iterator {
 public:
  explicit Iterator(std::shared_ptr<detail::IteratorImpl> impl) : impl(std::move(impl)) {}

  Iterator& operator++() {
    impl->next();
    return *this;
  }
  Batch& operator*() const { return impl->get(); }
  bool operator==(const Iterator& other) const { return impl->operator==(*other.impl); }
  bool operator!=(const Iterator& other) const { return !(*this == other); }

 private:
  std::shared_ptr<detail::IteratorImpl> impl;
};

}  // namespace quorl
