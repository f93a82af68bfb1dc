/*
 * Runs DataLoader over a small dataset whose items carry their own index, so that the contents of
 * a batch reveal which items went into it and in what order. The helper epoch() turns one pass
 * over a loader into lists of indices, and the tests use those to check coverage, batch lengths
 * and the shuffle order. Iterator misuse, empty datasets, bad arguments and items with too few
 * fields are checked directly.
 */
#include "quorl/data/dataloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "support/errors.h"
#include "support/tensors.h"

namespace quorl::test {
namespace {

// Item i is the Float32 pair [i, -i] and the Int32 [i], so every batch row names its item.
class CountingDataset : public Dataset {
 public:
  // With fields_returned below 2, item() yields fewer tensors than item_size() promises, which is
  // how the short-item case is made.
  explicit CountingDataset(long count, long fields_returned = 2)
      : count_(count), returned_(fields_returned) {}
  long size() override { return count_; }
  std::vector<Tensor> item(long index) override {
    std::vector<Tensor> fields = {make_tensor({2}, {double(index), -double(index)}),
                                  make_tensor({1}, {double(index)}, dtype_t::Int32)};
    // Drops fields from the end, so a count of 1 keeps only the Float32 pair.
    fields.resize(static_cast<std::size_t>(returned_));
    return fields;
  }
  long item_size() const override { return 2; }

 private:
  long count_;
  long returned_;
};

// The indices of each batch of one epoch, after checking that both fields agree on them.
std::vector<std::vector<long>> epoch(DataLoader& loader) {
  std::vector<std::vector<long>> batches;
  // The loop calls begin(), which reshuffles, so each call of epoch() on a loader sees a new
  // order.
  for (const Batch& batch : loader) {
    EXPECT_EQ(batch.size(), 2u);
    const Values ids = values_of(batch[1]);
    const long k = static_cast<long>(ids.size());
    // k items of shape {1} are stacked along a new first dimension, giving {k, 1}.
    EXPECT_EQ(batch[1].shape(), (Shape{k, 1}));
    Values pairs;
    for (const double id : ids) pairs.insert(pairs.end(), {id, -id});
    EXPECT_TRUE(has_values(batch[0], {k, 2}, pairs));
    batches.emplace_back(ids.begin(), ids.end());
  }
  return batches;
}

std::vector<long> flattened(const std::vector<std::vector<long>>& batches) {
  std::vector<long> all;
  for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
  return all;
}

TEST(DataLoader, BatchesCoverAnEpochAndTheLastOneIsShort) {
  const struct {
    long items, batch_size, size;
    // size() counts full batches only: 10 items in fours give 2 although three batches arrive, and
    // 3 items in fives give 0 although one does.
    std::vector<std::size_t> batch_lengths;
  } cases[] = {
      {10, 4, 2, {4, 4, 2}}, {10, 3, 3, {3, 3, 3, 1}}, {8, 4, 2, {4, 4}}, {3, 5, 0, {3}}, {0, 2, 0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.items << " items in batches of " << c.batch_size);
    CountingDataset dataset(c.items);
    DataLoader loader(&dataset, c.batch_size);
    EXPECT_EQ(loader.size(), c.size);
    const auto batches = epoch(loader);
    std::vector<std::size_t> lengths;
    lengths.reserve(batches.size());
    for (const auto& batch : batches) lengths.push_back(batch.size());
    EXPECT_EQ(lengths, c.batch_lengths);
    std::vector<long> all = flattened(batches);
    // Batches arrive shuffled, so sorting is needed before comparing with 0 to items - 1; a lost
    // or repeated item would still show.
    std::sort(all.begin(), all.end());
    std::vector<long> expected(static_cast<std::size_t>(c.items));
    std::iota(expected.begin(), expected.end(), 0L);
    EXPECT_EQ(all, expected);
  }
}

TEST(DataLoader, EpochsAreShuffledFromSeed42) {
  auto dataset = std::make_shared<CountingDataset>(50);
  DataLoader loader(dataset, 7);
  const std::vector<long> first = flattened(epoch(loader));
  const std::vector<long> second = flattened(epoch(loader));
  EXPECT_NE(first, second);

  // The constructor shuffles once, and every begin() again, from one engine.
  std::vector<long> order(50);
  std::iota(order.begin(), order.end(), 0L);
  std::mt19937 engine(42);
  std::shuffle(order.begin(), order.end(), engine);
  std::shuffle(order.begin(), order.end(), engine);
  EXPECT_EQ(first, order);
  std::shuffle(order.begin(), order.end(), engine);
  EXPECT_EQ(second, order);

  // Another loader with batches of 3 instead of 7 gives the same first epoch, so the order does
  // not depend on the batch size.
  DataLoader fresh(std::make_shared<CountingDataset>(50), 3);
  EXPECT_EQ(flattened(epoch(fresh)), first);
}

TEST(DataLoader, IteratorsFetchLazilyAndReportMisuse) {
  CountingDataset dataset(3);
  DataLoader loader(&dataset, 2);
  Iterator it = loader.begin();
  EXPECT_FALSE(it == loader.end());
  EXPECT_EQ((*it)[0].shape(), (Shape{2, 2}));
  ++it;
  EXPECT_EQ((*it)[0].shape(), (Shape{1, 2}));
  EXPECT_TRUE(it != loader.end());
  ++it;
  EXPECT_TRUE(it == loader.end());
  EXPECT_TRUE(loader.end() == it);
  EXPECT_TRUE(it == it);
  // The new begin() holds a batch again, but `it` stays exhausted, as the two errors below
  // confirm.
  EXPECT_FALSE(it == loader.begin());
  EXPECT_ERROR(*it, "Can't get data iterator value");
  EXPECT_ERROR(++it, "Can't increment data iterator");

  Iterator end = loader.end();
  EXPECT_TRUE(end == loader.end());
  // An end() iterator reports misuse with other messages than one that ran out.
  EXPECT_ERROR(*end, "Invalid data iterator dereference");
  EXPECT_ERROR(++end, "Invalid data iterator increment");

  CountingDataset empty(0);
  DataLoader nothing(&empty, 1);
  EXPECT_TRUE(nothing.begin() == nothing.end());
  EXPECT_FALSE(nothing.next().has_value());
}

TEST(DataLoader, BadArgumentsAndShortItems) {
  // The cast selects the raw-pointer constructor; the check after it covers the shared_ptr one.
  EXPECT_ERROR(DataLoader(static_cast<Dataset*>(nullptr), 1),
               "Dataloader can't be initialized with nullptr dataset");
  EXPECT_ERROR(DataLoader(std::shared_ptr<Dataset>(), 1),
               "Dataloader can't be initialized with nullptr dataset");
  CountingDataset dataset(4);
  for (const long batch_size : {0L, -1L}) {
    EXPECT_ERROR(DataLoader(&dataset, batch_size), "batch size must be at least 1");
    EXPECT_ERROR(DataLoader(std::make_shared<CountingDataset>(4), batch_size),
                 "batch size must be at least 1");
  }
  // Construction accepts this dataset; the mismatch of 1 field against item_size() 2 appears only
  // when a batch is fetched.
  CountingDataset short_items(4, 1);
  DataLoader loader(&short_items, 2);
  EXPECT_ERROR(loader.next(), "Dataloader got 1 tensors for item");
}

}  // namespace
}  // namespace quorl::test
