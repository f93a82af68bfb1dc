#include "backends/cpu/store_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "backends/cpu/simd/blocks.h"

namespace quorl::cpu {
namespace {

// Nanoseconds that a call takes.
using Timing = std::function<long(const StoreChoice::Call&)>;

Timing plain_and_streamed(long plain, long streamed) {
  return [=](const StoreChoice::Call& call) { return call.streams ? streamed : plain; };
}

// Runs `calls` calls of `bytes` that take `timing`, and gives whether each streamed.
std::vector<bool> run_calls(StoreChoice& choice, std::size_t bytes, long calls, const Timing& timing) {
  std::vector<bool> streamed;
  for (long k = 0; k < calls; ++k) {
    const StoreChoice::Call call = choice.begin(bytes);
    streamed.push_back(call.streams);
    choice.end(call, timing(call));
  }
  return streamed;
}

const std::vector<bool> kTrial = {false, false, true, true, false, false, true, true};

std::vector<bool> then(std::vector<bool> first, bool value, long count) {
  first.insert(first.end(), static_cast<std::size_t>(count), value);
  return first;
}

TEST(StoreChoice, KeepsTheStoresThatWereFasterInItsTrial) {
  struct Case {
    const char* name;
    Timing timing;
    bool streams;
  };
  const std::vector<Case> cases = {
      {"streaming faster", plain_and_streamed(300, 200), true},
      {"plain faster", plain_and_streamed(200, 300), false},
      {"a tie", plain_and_streamed(200, 200), false},
      // The first streamed call after plain ones is quick, since the result is still cached where it goes.
      {"the first call after a change is not counted",
       [](const StoreChoice::Call& call) { return call.streams ? (call.place % 2 == 0 ? 100 : 300) : 200; },
       false},
      {"the faster of two calls of each counts",
       [](const StoreChoice::Call& call) { return call.streams ? (call.place == 3 ? 900 : 200) : 250; },
       true},
  };
  const std::size_t bytes = 2 * detail::stream_threshold();
  for (const Case& c : cases) {
    StoreChoice choice;
    EXPECT_EQ(run_calls(choice, bytes, 64, c.timing), then(kTrial, c.streams, 56)) << c.name;
  }
}

TEST(StoreChoice, TriesAgainAtCallsFourTimesFartherApart) {
  StoreChoice choice;
  const std::size_t bytes = 2 * detail::stream_threshold();
  run_calls(choice, bytes, 64, plain_and_streamed(200, 300));
  // The machine changes: another trial turns the choice, and the next comes at call 256.
  EXPECT_EQ(run_calls(choice, bytes, 192, plain_and_streamed(300, 200)), then(kTrial, true, 184));
  EXPECT_EQ(run_calls(choice, bytes, 16, plain_and_streamed(200, 300)), then(kTrial, false, 8));
}

// Begins the calls of a trial at once, as threads would, ends them in `order` of their places, and gives
// whether the call after the trial streams.
bool streams_after_trial(StoreChoice& choice, std::size_t bytes,
                         const std::array<long, StoreChoice::kTrialCalls>& order, const Timing& timing) {
  std::array<StoreChoice::Call, StoreChoice::kTrialCalls> calls;
  for (StoreChoice::Call& call : calls) call = choice.begin(bytes);
  for (const long place : order) choice.end(calls[place], timing(calls[place]));
  return choice.begin(bytes).streams;
}

TEST(StoreChoice, ChoosesOnlyWhenTheLastTimedCallOfATrialHasEnded) {
  const std::size_t bytes = 2 * detail::stream_threshold();
  StoreChoice choice;
  EXPECT_FALSE(streams_after_trial(choice, bytes, {7, 6, 5, 4, 3, 2, 1, 0}, plain_and_streamed(200, 300)));
  // Every order in which the begun calls can end, with either store the faster.
  for (const bool streaming_faster : {false, true}) {
    const Timing timing = streaming_faster ? plain_and_streamed(300, 200) : plain_and_streamed(200, 300);
    std::array<long, StoreChoice::kTrialCalls> order = {0, 1, 2, 3, 4, 5, 6, 7};
    long wrong = 0;
    do {
      StoreChoice fresh;
      wrong += streams_after_trial(fresh, bytes, order, timing) != streaming_faster ? 1 : 0;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(wrong, 0) << (streaming_faster ? "streaming faster" : "plain faster");
  }
}

TEST(StoreChoice, ARetrialIsNotDecidedByACallLeftOverFromAnEarlierTrial) {
  StoreChoice choice;
  const std::size_t bytes = 2 * detail::stream_threshold();
  // The first trial's last call is still running when the retrial at call 64 begins.
  std::array<StoreChoice::Call, StoreChoice::kTrialCalls> first;
  for (StoreChoice::Call& call : first) call = choice.begin(bytes);
  for (long place = 0; place < 7; ++place) choice.end(first[place], 200);
  run_calls(choice, bytes, 56, plain_and_streamed(0, 0));
  std::array<StoreChoice::Call, StoreChoice::kTrialCalls> retrial;
  for (StoreChoice::Call& call : retrial) call = choice.begin(bytes);
  const Timing streaming_faster = plain_and_streamed(300, 200);
  for (long place = 0; place < 7; ++place) choice.end(retrial[place], streaming_faster(retrial[place]));
  choice.end(first[7], 100);
  EXPECT_FALSE(choice.begin(bytes).streams);
  choice.end(retrial[7], streaming_faster(retrial[7]));
  EXPECT_TRUE(choice.begin(bytes).streams);
}

TEST(StoreChoice, EachSizeLearnsByItself) {
  StoreChoice choice;
  const std::size_t threshold = detail::stream_threshold();
  run_calls(choice, threshold, 8, plain_and_streamed(300, 200));
  run_calls(choice, 4 * threshold, 8, plain_and_streamed(200, 300));
  EXPECT_EQ(run_calls(choice, threshold + threshold / 2, 2, plain_and_streamed(0, 0)),
            std::vector<bool>(2, true));
  EXPECT_EQ(run_calls(choice, 5 * threshold, 2, plain_and_streamed(0, 0)), std::vector<bool>(2, false));
  // Below the threshold a result fits in the caches, and is never streamed, not even to try.
  EXPECT_EQ(run_calls(choice, threshold - 1, 12, plain_and_streamed(300, 200)), std::vector<bool>(12, false));
}

}  // namespace
}  // namespace quorl::cpu
