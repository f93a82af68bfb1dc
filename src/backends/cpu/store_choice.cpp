#include "backends/cpu/store_choice.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>

#include "backends/cpu/simd/blocks.h"

namespace quorl::cpu {
namespace {

// A trial comes again at this call of a size, and then at each call four times as far.
constexpr long kFirstRetrial = 64;

// A call's place in a trial, or -1 outside one.
long trial_place(long call) {
  if (call < StoreChoice::kTrialCalls) return call;
  if (call < kFirstRetrial) return -1;
  // The largest power of four at most `call`.
  const long start = 1L << ((std::bit_width(static_cast<unsigned long>(call)) - 1) & ~1);
  return call - start < StoreChoice::kTrialCalls ? call - start : -1;
}

// Two calls of each store in turn: the first after a change pays for what the other left in the caches, so
// only the second is counted.
bool streams_at(long place) { return place / 2 % 2 == 1; }

long now_in_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StoreChoice::Call StoreChoice::begin(std::size_t bytes) {
  const std::size_t threshold = detail::stream_threshold();
  if (bytes < threshold) return {};
  const int size = std::min(static_cast<int>(std::bit_width(bytes / threshold)) - 1, kSizes - 1);
  Size& of_size = sizes_[size];
  const long place = trial_place(of_size.calls.fetch_add(1, std::memory_order_relaxed));
  if (place < 0) return {of_size.streams.load(std::memory_order_relaxed), size, place, bytes, 0};
  if (place == 0) {
    for (auto& fastest : of_size.fastest)
      fastest.store(std::numeric_limits<long>::max(), std::memory_order_relaxed);
  }
  return {streams_at(place), size, place, bytes, now_in_nanoseconds()};
}

void StoreChoice::end(const Call& call) {
  if (call.place >= 0) end(call, now_in_nanoseconds() - call.started);
}

void StoreChoice::end(const Call& call, long nanoseconds) {
  if (call.place < 0) return;
  Size& of_size = sizes_[call.size];
  if (call.place % 2 == 1) {
    const auto per_mebibyte =
        static_cast<long>(static_cast<double>(nanoseconds) * (1 << 20) / static_cast<double>(call.bytes));
    std::atomic<long>& fastest = of_size.fastest[call.streams ? 1 : 0];
    long seen = fastest.load(std::memory_order_relaxed);
    while (per_mebibyte < seen &&
           !fastest.compare_exchange_weak(seen, per_mebibyte, std::memory_order_relaxed)) {
    }
  }
  if (call.place == kTrialCalls - 1) {
    of_size.streams.store(of_size.fastest[1].load(std::memory_order_relaxed) <
                              of_size.fastest[0].load(std::memory_order_relaxed),
                          std::memory_order_relaxed);
  }
}

}  // namespace quorl::cpu
