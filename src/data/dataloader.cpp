/*
 * Serves a dataset in shuffled batches. The sampler keeps a permutation of the indices and hands
 * out consecutive slices of it; the loader fetches those items and stacks them field by field, one
 * tensor per field. The position lives in the loader's sampler, so iterators from one loader
 * advance together, and begin() reshuffles for all of them.
 */
#include "quorl/data/dataloader.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "quorl/exception.h"

namespace quorl {
namespace detail {

namespace {
// A fixed seed makes the sequence of shuffles the same in every run for a given dataset size.
constexpr std::mt19937::result_type kSamplerSeed = 42;
}  // namespace

RandomSampler::RandomSampler(long n) : gen(kSamplerSeed), indices(static_cast<std::size_t>(n)) {
  std::iota(indices.begin(), indices.end(), 0L);
  reset();
}

std::optional<std::vector<long>> RandomSampler::next(long batch) {
  const long length = static_cast<long>(indices.size());
  if (pos >= length) return std::nullopt;
  // The last group may be short: 10 indices in batches of 4 come out as 4, 4 and 2.
  const long taken = std::clamp(batch, 0L, length - pos);
  std::vector<long> group(indices.begin() + pos, indices.begin() + pos + taken);
  pos += taken;
  return group;
}

void RandomSampler::reset() {
  // Shuffles the order left by the previous epoch with a generator that is never reseeded, so an
  // epoch's order depends on how many resets came before it.
  std::shuffle(indices.begin(), indices.end(), gen);
  pos = 0;
}

}  // namespace detail

namespace {

// The dataset of a loader made from a raw pointer belongs to the caller.
void keep_dataset(Dataset*) {}

}  // namespace

DataLoader::DataLoader(Dataset* dataset, long batch_size)
    : dataset(dataset, keep_dataset), batch_size(batch_size) {
  QUORL_CHECK(dataset != nullptr, "Dataloader can't be initialized with nullptr dataset");
  QUORL_CHECK(batch_size >= 1, "Dataloader batch size must be at least 1, got ", batch_size);
  sampler = std::make_unique<detail::RandomSampler>(dataset->size());
}

DataLoader::DataLoader(std::shared_ptr<Dataset> dataset, long batch_size)
    : dataset(std::move(dataset)), batch_size(batch_size) {
  // `this->` is needed: the parameter hides the member and has been moved from.
  QUORL_CHECK(this->dataset != nullptr, "Dataloader can't be initialized with nullptr dataset");
  QUORL_CHECK(batch_size >= 1, "Dataloader batch size must be at least 1, got ", batch_size);
  sampler = std::make_unique<detail::RandomSampler>(this->dataset->size());
}

// Counts full batches: 10 items in batches of 4 give 2, while next() also yields the remaining 2
// items.
long DataLoader::size() const { return dataset->size() / batch_size; }

Iterator DataLoader::begin() {
  reset();
  // The callback captures `this`, so the loader must outlive the iterator and stay where it is.
  return Iterator(std::make_shared<detail::ValidIterator>([this] { return next(); }));
}

Iterator DataLoader::end() const { return Iterator(std::make_shared<detail::EndIterator>()); }

std::optional<Batch> DataLoader::next() {
  const std::optional<std::vector<long>> group = sampler->next(batch_size);
  if (!group) return std::nullopt;
  const long fields = dataset->item_size();
  std::vector<std::vector<Tensor>> columns(static_cast<std::size_t>(fields));
  for (auto& column : columns) column.reserve(group->size());
  for (const long index : *group) {
    std::vector<Tensor> item = dataset->item(index);
    // Guards the indexing of `item[j]` below; tensors beyond `fields` are ignored.
    QUORL_CHECK(static_cast<long>(item.size()) >= fields, "Dataloader got ", item.size(),
                " tensors for item ", index, " of a dataset whose items have ", fields);
    for (std::size_t j = 0; j < columns.size(); ++j) columns[j].push_back(std::move(item[j]));
  }
  Batch batch;
  batch.reserve(columns.size());
  for (const auto& column : columns) batch.push_back(Tensor::stack(column, 0));
  return batch;
}

void DataLoader::reset() { sampler->reset(); }

}  // namespace quorl
