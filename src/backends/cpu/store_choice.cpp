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
bool timed_at(long place) { return place % 2 == 1; }
constexpr long kTimedCalls = StoreChoice::kTrialCalls / 2;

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
  const long call = of_size.calls.fetch_add(1, std::memory_order_relaxed);
  const long place = trial_place(call);
  if (place < 0) return {of_size.streams.load(std::memory_order_relaxed), size, place, -1, bytes, 0};
  return {streams_at(place), size, place, call - place, bytes, now_in_nanoseconds()};
}

void StoreChoice::end(const Call& call) {
  if (call.place >= 0) end(call, now_in_nanoseconds() - call.started);
}

void StoreChoice::end(const Call& call, long nanoseconds) {
  if (call.place < 0 || !timed_at(call.place)) return;
  const auto per_mebibyte =
      static_cast<long>(static_cast<double>(nanoseconds) * (1 << 20) / static_cast<double>(call.bytes));
  Size& of_size = sizes_[call.size];
  const std::lock_guard lock(of_size.trial_mutex);
  Trial& trial = of_size.trial;
  // A later trial has begun to end its calls: this one's count would make that one choose early.
  if (call.trial < trial.first_call) return;
  if (call.trial > trial.first_call) {
    trial = {call.trial, {std::numeric_limits<long>::max(), std::numeric_limits<long>::max()}, 0};
  }
  long& fastest = trial.fastest[call.streams ? 1 : 0];
  fastest = std::min(fastest, per_mebibyte);
  // Whichever call ends last chooses: with calls from several threads, that need not be the last to begin.
  if (++trial.timed_ended == kTimedCalls) {
    of_size.streams.store(trial.fastest[1] < trial.fastest[0], std::memory_order_relaxed);
  }
}

}  // namespace quorl::cpu
