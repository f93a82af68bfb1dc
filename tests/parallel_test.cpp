#include "parallel.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backends/cpu/access.h"
#include "backends/cpu/optimizer.h"
#include "cache_topology.h"
#include "quorl/operations.h"
#include "quorl/tensor.h"
#include "support/child_wait.h"
#include "support/errors.h"

namespace quorl {
namespace {

struct Piece {
  long begin;
  long end;
  bool operator<(const Piece& other) const { return begin < other.begin; }
};

long now_in_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// When the pieces of a loop ran: the loop began before the first started and ended after the last ended.
struct Span {
  long first_start = std::numeric_limits<long>::max();
  long last_end = 0;
};

// Every piece that a loop hands out, in order of position.
template <class Loop>
std::vector<Piece> pieces_of(const Loop& loop, Span* span = nullptr) {
  std::mutex mutex;
  std::vector<Piece> pieces;
  loop([&](long begin, long end) {
    const long start = now_in_nanoseconds();
    const std::lock_guard lock(mutex);
    pieces.push_back({begin, end});
    if (span != nullptr) *span = {std::min(span->first_start, start), now_in_nanoseconds()};
  });
  std::sort(pieces.begin(), pieces.end());
  return pieces;
}

// Whether a loop certainly followed the one before while the pool was awake, as it then takes its spread.
// The thread that calls them may wait its turn between them for longer on a busy machine.
bool followed_awake(const Span& before, const Span& loop) {
  return loop.first_start - before.last_end < detail::kPoolAwakeNanoseconds;
}

// The pieces are non-empty, disjoint and cover [begin, end) exactly.
void expect_cover(const std::vector<Piece>& pieces, long begin, long end) {
  long next = begin;
  for (const Piece& piece : pieces) {
    EXPECT_EQ(piece.begin, next);
    EXPECT_LT(piece.begin, piece.end);
    next = piece.end;
  }
  EXPECT_EQ(next, end);
}

TEST(ParallelFor, SplitsOnlyRangesAboveOneGrain) {
  struct Case {
    long begin, end;
    bool single;
  };
  // 8192 floats fill one grain of 32 KiB.
  for (const Case& c :
       {Case{0, 8192, true}, Case{5, 8197, true}, Case{0, 8193, false}, Case{0, 1 << 20, false}}) {
    const auto pieces =
        pieces_of([&](const auto& body) { parallel_for<Reads<float>>(c.begin, c.end, body); });
    expect_cover(pieces, c.begin, c.end);
    EXPECT_EQ(pieces.size() == 1, c.single) << c.end;
    // A range is cut in proportion to the threads on each side of the cut, never worse than one to two.
    for (const Piece& piece : pieces) EXPECT_GT(piece.end - piece.begin, 8192 / 3);
  }
}

TEST(ParallelFor, GrainFollowsTheElementSize) {
  const auto doubles = pieces_of([](const auto& body) { parallel_for<Reads<double>>(0, 4097, body); });
  EXPECT_GT(doubles.size(), 1u);
  const auto bytes = pieces_of([](const auto& body) { parallel_for<Reads<unsigned char>>(0, 32768, body); });
  EXPECT_EQ(bytes.size(), 1u);
}

TEST(ParallelFor, RowFormCountsTheBytesOfARow) {
  // Rows of 1000 floats: 8 rows to a grain.
  EXPECT_EQ(pieces_of([](const auto& body) { parallel_for<Reads<float>>(0, 8, 1000, body); }).size(), 1u);
  EXPECT_GT(pieces_of([](const auto& body) { parallel_for<Reads<float>>(0, 9, 1000, body); }).size(), 1u);
  // A row longer than a grain is still a grain of one row, not zero.
  const auto long_rows = pieces_of([](const auto& body) { parallel_for<Reads<float>>(0, 64, 100000, body); });
  expect_cover(long_rows, 0, 64);
  EXPECT_GT(long_rows.size(), 1u);
}

TEST(ParallelFor, ItemFormCanSplitDownToSingleItems) {
  const auto pieces = pieces_of([](const auto& body) { parallel_for(0, 2, body); });
  expect_cover(pieces, 0, 2);
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_EQ(pieces.size(), 2u);
  }
}

TEST(ParallelFor, EmptyAndReversedRangesCallNothing) {
  for (const Piece range : {Piece{0, 0}, Piece{10, 3}}) {
    const long begin = range.begin;
    const long end = range.end;
    EXPECT_TRUE(pieces_of([&](const auto& body) { parallel_for<Reads<float>>(begin, end, body); }).empty());
    EXPECT_TRUE(
        pieces_of([&](const auto& body) { parallel_for<Reads<float>>(begin, end, 7, body); }).empty());
    EXPECT_TRUE(pieces_of([&](const auto& body) { parallel_for(begin, end, body); }).empty());
    EXPECT_EQ(parallel_reduce<long>(
                  begin, end, 42, [](long, long, long v) { return v + 1; }, std::plus<>{}),
              42);
  }
}

TEST(ParallelFor, ExceptionReachesTheCallerUnchanged) {
  EXPECT_ERROR(parallel_for<Reads<float>>(0, 1 << 20,
                                          [](long begin, long end) {
                                            if (begin <= 500000 && 500000 < end)
                                              QUORL_THROW("piece ", 500000);
                                          }),
               "piece 500000");
  EXPECT_THROW(parallel_for(0, 4, [](long, long) { throw std::length_error("x"); }), std::length_error);
}

// One share per thread, the same on every call while the pool is busy: what keeps a thread's data in its own
// cache. The first loop after a pause is balanced, and a balanced loop may cut the range differently from one
// call to the next.
TEST(ParallelFor, FixedLoopsCutTheRangeAlikeOnEveryCall) {
  // 8 MiB of floats: the least that takes fixed shares, where the caches keep it.
  if (!takes_fixed_shares(std::size_t{8} << 20)) GTEST_SKIP() << "this machine's caches keep no share of it";
  const auto loop = [](const auto& body) { parallel_for<Reads<float>>(0, 1 << 21, body); };
  Span before;
  expect_cover(pieces_of(loop, &before), 0, 1 << 21);
  // Twenty calls that followed the one before awake, ten of them after a pause and a balanced loop, each
  // compared with the first. Calls that came too late after the one before are left out, up to a bound.
  std::vector<Piece> first;
  int compared = 0;
  bool paused = false;
  for (int call = 0; call < 1000 && compared < 20; ++call) {
    if (compared == 10 && !paused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      expect_cover(pieces_of(loop, &before), 0, 1 << 21);
      paused = true;
      continue;
    }
    Span span;
    const auto again = pieces_of(loop, &span);
    expect_cover(again, 0, 1 << 21);
    if (followed_awake(before, span)) {
      if (first.empty()) first = again;
      ASSERT_EQ(again.size(), first.size()) << call;
      for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].begin, first[i].begin) << call;
      ++compared;
    }
    before = span;
  }
  EXPECT_EQ(compared, 20) << "calls that followed the one before awake";
  EXPECT_LE(first.size(), static_cast<std::size_t>(default_concurrency()));
  const auto balanced = pieces_of([](const auto& body) { parallel_for(0, 1000, body, Spread::Balanced); });
  expect_cover(balanced, 0, 1000);
}

// Past every cache that the kernel reports, a thread that has ended its share takes the rest of another's:
// here the piece at the start of the range waits until the middle of the first share is done, which with
// shares taken only by their own threads never comes.
TEST(ParallelFor, SharesOfAThreadHeldUpGoToTheOthers) {
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  if (!past_last_level(machine_caches(), default_concurrency(), kBytes)) GTEST_SKIP() << "one thread";
  constexpr long kLength = 1 << 21;
  const long middle = kLength / default_concurrency() / 2;
  std::atomic<bool> middle_done = false;
  std::atomic<bool> gave_up = false;
  // Each piece is noted as it starts, for the time that its loop began.
  const auto loop = [&](const auto& body) {
    detail::parallel_for_grain(
        0, kLength, grain_rows<float>(1),
        [&](long begin, long end) {
          body(begin, end);
          if (begin <= middle && middle < end) middle_done = true;
          if (begin != 0) return;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!middle_done && !gave_up) {
            gave_up = std::chrono::steady_clock::now() > deadline;
            std::this_thread::yield();
          }
        },
        Spread::Fixed, kBytes);
  };
  // Each call follows a loop without a pause, which would make it balanced; those that came too late after
  // it are left out, up to a bound.
  int awake_calls = 0;
  for (int call = 0; call < 1000 && awake_calls < 5 && !gave_up; ++call) {
    Span before;
    Span span;
    pieces_of([](const auto& body) { parallel_for<Reads<float>>(0, kLength, body); }, &before);
    middle_done = false;
    pieces_of(loop, &span);
    awake_calls += static_cast<int>(followed_awake(before, span));
  }
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(awake_calls, 5);
}

TEST(ParallelFor, NestedLoopsCoverTheirRanges) {
  std::atomic<long> count = 0;
  parallel_for(0, 8, [&](long begin, long end) {
    for (long item = begin; item < end; ++item)
      parallel_for<Reads<float>>(0, 50000, [&](long b, long e) { count += e - b; });
  });
  EXPECT_EQ(count, 8 * 50000);
}

// A loop past every cache that the kernel reports takes shares that threads may take from each other. Its
// pieces still cover the range, and no two that run at once share a thread's place, from several calling
// threads at once.
TEST(ParallelFor, LoopsPastTheCachesCoverTheirRanges) {
  constexpr std::size_t kBytes = std::size_t{1} << 30;
  if (!past_last_level(machine_caches(), default_concurrency(), kBytes)) GTEST_SKIP() << "one thread";
  const auto caller = [&](long first_length) {
    std::vector<std::atomic<bool>> running(static_cast<std::size_t>(loop_threads()));
    std::atomic<long> shared_places = 0;
    for (int call = 0; call < 60; ++call) {
      const long length = first_length + call % 4 * 4096;
      const auto pieces = pieces_of([&](const auto& body) {
        detail::parallel_for_grain(
            0, length, grain_rows<float>(1),
            [&](long begin, long end) {
              auto& place = running.at(static_cast<std::size_t>(loop_thread_index()));
              if (place.exchange(true)) ++shared_places;
              body(begin, end);
              place = false;
            },
            Spread::Fixed, kBytes);
      });
      expect_cover(pieces, 0, length);
    }
    EXPECT_EQ(shared_places, 0);
  };
  std::vector<std::thread> callers;
  for (const long first_length : {100000L, 100001L, 100002L}) callers.emplace_back(caller, first_length);
  for (std::thread& thread : callers) thread.join();
}

// A piece knows it runs inside a loop, nested or not, and the mark goes with the piece, also when it throws.
TEST(ParallelFor, PiecesKnowThatTheyRunInsideALoop) {
  EXPECT_FALSE(inside_parallel_piece());
  std::atomic<long> outside = 0;
  parallel_for(0, 64, [&](long, long) {
    if (!inside_parallel_piece()) ++outside;
    parallel_for(0, 4, [&](long, long) {
      if (!inside_parallel_piece()) ++outside;
    });
  });
  EXPECT_EQ(outside, 0);
  EXPECT_FALSE(inside_parallel_piece());
  EXPECT_THROW(parallel_for(0, 4, [](long, long) { throw std::length_error("x"); }), std::length_error);
  EXPECT_FALSE(inside_parallel_piece());
}

// The threads that run pieces of another thread's loop are the pool's, in a piece while they run one; the
// thread that begins a loop is not.
TEST(ParallelFor, KnowsThePoolsThreadsAndWhetherTheyRunAPiece) {
  const long caller = gettid();
  std::atomic<long> helper{0};
  std::atomic<int> misjudged{0};
  // Workers also under a mask of one CPU.
  const tbb::global_control workers(tbb::global_control::max_allowed_parallelism, 4);
  tbb::task_arena arena(4);
  arena.execute([&] {
    for (int round = 0; round < 100 && helper.load() == 0; ++round) {
      parallel_for(0, 64, [&](long, long) {
        const long self = gettid();
        if (self != caller) helper.store(self);
        const PoolThread seen = pool_thread(self);
        if (seen != (self == caller ? PoolThread::None : PoolThread::InPiece)) ++misjudged;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    }
  });
  ASSERT_NE(helper.load(), 0) << "no thread of the pool ran a piece";
  EXPECT_EQ(misjudged.load(), 0);
  EXPECT_EQ(pool_thread(helper.load()), PoolThread::Idle);
  EXPECT_EQ(pool_thread(caller), PoolThread::None);
}

// The partition judges a loop by all that it reads and writes, each operand by its own elements however often
// the loop comes back to them: an update counts twice, a broadcast row or a single element once, a reduction
// its results beside what it reads, and a gather's source what its index can reach.
TEST(ParallelFor, LoopsReportEveryByteTheyTouch) {
  constexpr long kSide = 256;
  constexpr std::size_t kElements = kSide * kSide;
  constexpr long kLong = 1L << 20;
  const auto numbers = [](const Shape& shape) { return Tensor::uniform(-1, 1, TensorProperties(shape)); };
  const Tensor a = numbers({kSide, kSide});
  const Tensor b = numbers({kSide, kSide});
  const Tensor m = numbers({kSide, kSide});
  const Tensor v = Tensor::uniform(0, 1, TensorProperties(Shape{kSide, kSide}));
  const Tensor one = numbers({1});
  const Tensor other_one = numbers({1});
  const Tensor pair = numbers({2, 1});
  const Tensor row = numbers({kSide});
  const Tensor col = numbers({kSide, 1});
  const Tensor narrow = numbers({kSide, 4});
  const Tensor two_rows = numbers({2, kLong});
  const Tensor long_row = numbers({kLong});
  const Tensor two_columns = numbers({kLong, 2});
  const Tensor long_col = numbers({kLong, 1});
  // Rows of `columns` positions 0, 1, 2, ... wrapped at `size`.
  const auto positions = [](long rows, long columns, long size) {
    std::vector<int> values(static_cast<std::size_t>(rows * columns));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i % columns % size);
    return Tensor::from_blob(values.data(),
                             TensorProperties(Shape{rows, columns}, device_t::CPU, dtype_t::Int32));
  };
  const Tensor eight = positions(kSide, 8, kSide);
  const Tensor sixteen = positions(kSide, 16, 4);
  const Tensor down = positions(8, kSide, 1);
  const Tensor zeros = positions(kSide, 8, 1);
  const cpu::AdamUpdate adam{0.9f, 0.999f, 1e-8f, 0.5, 1e-3};
  struct Case {
    const char* name;
    std::function<void()> run;
    std::size_t bytes;
  };
  const std::vector<Case> cases = {
      {"a += 2", [&] { Tensor(a) += 2; }, 8 * kElements},
      {"a += b", [&] { Tensor(a) += b; }, 12 * kElements},
      {"transposed a += b", [&] { a.transpose2d() += b; }, 12 * kElements},
      {"a + b", [&] { (void)(a + b); }, 12 * kElements},
      {"relu", [&] { (void)relu_fwd(a); }, 8 * kElements},
      {"relu gradient", [&] { (void)relu_bwd(a, b); }, 12 * kElements},
      {"a == b", [&] { (void)a.eq_(b); }, 9 * kElements},
      {"Adam", [&] { EXPECT_TRUE(cpu::adam_update(a, b, m, v, adam)); }, 28 * kElements},
      {"SGD",
       [&] {
         EXPECT_TRUE(cpu::sgd_update(a, b, Tensor(), {1e-3f, 0, 0}));
       },
       12 * kElements},
      {"SGD with momentum",
       [&] {
         EXPECT_TRUE(cpu::sgd_update(a, b, m, {1e-3f, 0.9f, 0}));
       },
       20 * kElements},
      // Broadcasts: the operand of fewer elements counts each of them once.
      {"a + [1]", [&] { (void)(a + one); }, 8 * kElements + 4},
      {"[1] + [1]", [&] { (void)(one + other_one); }, 12},
      {"a += row", [&] { Tensor(a) += row; }, 8 * kElements + 4 * kSide},
      {"a += [1, 256]", [&] { Tensor(a) += row.unsqueeze(0); }, 8 * kElements + 4 * kSide},
      {"a += col", [&] { Tensor(a) += col; }, 8 * kElements + 4 * kSide},
      {"col + a", [&] { (void)(col + a); }, 8 * kElements + 4 * kSide},
      {"[2, 1] + [1]", [&] { (void)(pair + one); }, 20},
      {"a folded into an expanded col",
       [&] {
         col.expand({kSide, kSide}) += a;
       },
       8 * kSide + 4 * kElements},
      {"[2, M] += [M]", [&] { Tensor(two_rows) += long_row; }, 20'971'520},
      {"[M, 2] + [M, 1]", [&] { (void)(two_columns + long_col); }, 20'971'520},
      // Reductions: what they read, and each result they write.
      {"a.sum(0)", [&] { (void)a.sum(0); }, 4 * kElements + 4 * kSide},
      {"a.sum(1)", [&] { (void)a.sum(1); }, 4 * kElements + 4 * kSide},
      {"[2, M].sum(0)", [&] { (void)two_rows.sum(0); }, 12'582'912},
      {"[M, 2].sum(1)", [&] { (void)two_columns.sum(1); }, 12'582'912},
      {"a.amax(0)", [&] { (void)a.amax(0); }, 4 * kElements + 4 * kSide},
      {"a.argmax(0)", [&] { (void)a.argmax(0); }, 4 * kElements + 4 * kSide},
      {"a.max(0)", [&] { (void)a.max(0); }, 4 * kElements + 8 * kSide},
      {"a.max_last_dim()", [&] { (void)a.max_last_dim(); }, 4 * kElements + 8 * kSide},
      // Gathers: the source counts the elements that the index can reach, at most its own.
      {"a.gather(1, [256, 8])", [&] { (void)a.gather(1, eight); }, 12 * kSide * 8},
      {"[256, 4].gather(1, [256, 16])", [&] { (void)narrow.gather(1, sixteen); },
       8 * kSide * 16 + 4 * kSide * 4},
      {"a.gather(0, [8, 256])", [&] { (void)a.gather(0, down); }, 12 * 8 * kSide},
      {"col.gather(1, [256, 8])", [&] { (void)col.gather(1, zeros); }, 8 * kSide * 8 + 4 * kSide},
  };
  for (const Case& c : cases) {
    detail::latest_loop_bytes = 1;
    c.run();
    EXPECT_EQ(detail::latest_loop_bytes, c.bytes) << c.name;
  }
}

TEST(ParallelReduce, FoldsEveryPositionOnceWithLowerPartsFirst) {
  const long n = 3'000'001;
  // Concatenating ranges only works when join keeps their order.
  struct Span {
    long first = -1, last = -1;
    bool ok = true;
  };
  const Span span = parallel_reduce<Span>(
      0, n, Span{},
      [](long begin, long end, Span acc) {
        if (acc.first < 0) return Span{begin, end, acc.ok};
        return Span{acc.first, end, acc.ok && acc.last == begin};
      },
      [](Span left, Span right) {
        if (left.first < 0) return right;
        if (right.first < 0) return left;
        return Span{left.first, right.last, left.ok && right.ok && left.last == right.first};
      });
  EXPECT_TRUE(span.ok);
  EXPECT_EQ(span.first, 0);
  EXPECT_EQ(span.last, n);

  const auto sum = [](long begin, long end, long acc) {
    for (long i = begin; i < end; ++i) acc += i;
    return acc;
  };
  EXPECT_EQ(parallel_reduce<long>(0, n, 0L, sum, std::plus<>{}), n * (n - 1) / 2);
  EXPECT_EQ(parallel_reduce<long>(0, 100, 0L, sum, std::plus<>{}), 4950);
}

// The pieces of a reduction follow the range alone, so its grouping is the same on any number of threads.
TEST(ParallelReduce, FloatingPointResultRepeatsBitForBitOnAnyThreadCount) {
  const auto body = [](long begin, long end, double acc) {
    for (long i = begin; i < end; ++i) acc += 1.0 / (1.0 + static_cast<double>(i));
    return acc;
  };
  const auto sum = [&] { return parallel_reduce<double>(0, 2'000'000, 0.0, body, std::plus<>{}); };
  const double everywhere = sum();
  for (int run = 0; run < 5; ++run) EXPECT_EQ(sum(), everywhere);
  for (const int threads : {1, 2, 3, 15}) {
    tbb::task_arena arena(threads);
    EXPECT_EQ(arena.execute(sum), everywhere) << threads << " threads";
  }
}

// The exit code of `child`, which counts what it found wrong, within `seconds`; -1 where it hung (it is
// killed then) or died.
int outcome_of(pid_t child, int seconds) {
  const std::optional<int> status =
      quorl::test::wait_for_child(child, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// The address sanitizer of this toolchain takes no lock of its allocator around a fork: a child forked while
// another thread held one waits for good in its first allocation (seen 1 in about 2,000 forks under load).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kForkBetweenCalls = true;
#else
constexpr bool kForkBetweenCalls = false;
#endif

// A child forked while three threads keep the pool busy has the forking thread alone: its loops run there,
// with the parent's bits. Half of the children leave through `std::exit`, which runs the releases at exit.
// The threads run many short loops, so that a fork often finds the pool between tasks; under the address
// sanitizer it always does, as each fork waits until no thread is inside a call.
TEST(ParallelFor, ChildrenForkedUnderLoadFinishWithTheParentsBits) {
  constexpr int kForks = 100;
  const Tensor a = Tensor::uniform(-1, 1, TensorProperties(Shape{512, 2048}));
  const Tensor small = Tensor::uniform(-1, 1, TensorProperties(Shape{128, 2048}));
  const Tensor b = Tensor::uniform(-1, 1, TensorProperties(Shape{2048, 32}));
  // The bytes of each result, compared whole: element by element would take seconds in an unoptimised test.
  const auto results = [&] {
    std::vector<std::vector<char>> all;
    for (const Tensor& t : {a.sum(0), a.softmax(1), a.transpose2d().contiguous(), a.matmul(b)}) {
      const auto* first = reinterpret_cast<const char*>(cpu::elements<float>(cpu::impl_of(t)));
      all.emplace_back(first, first + t.shape().numel() * long{sizeof(float)});
    }
    return all;
  };
  const auto expected = results();
  std::atomic<bool> stop = false;
  // Under the address sanitizer: whether a fork is waiting, and the threads inside a call meanwhile.
  std::atomic<bool> forking = false;
  std::atomic<int> calling = 0;
  std::vector<std::thread> load;
  load.reserve(3);
  for (int i = 0; i < 3; ++i) {
    load.emplace_back([&] {
      while (!stop) {
        if (kForkBetweenCalls) {
          ++calling;
          if (forking) {
            --calling;
            std::this_thread::yield();
            continue;
          }
        }
        (void)small.softmax(1);
        (void)small.transpose2d().contiguous();
        if (kForkBetweenCalls) --calling;
      }
    });
  }
  int hung = 0;
  int wrong = 0;
  for (int fork_number = 0; fork_number < kForks; ++fork_number) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fork_number % 5));
    std::fflush(nullptr);  // else the child prints the parent's buffered output again
    if (kForkBetweenCalls) {
      forking = true;
      while (calling > 0) std::this_thread::yield();
    }
    const pid_t child = fork();
    forking = false;
    if (child == 0) {
      const auto got = results();
      int differing = 0;
      for (std::size_t i = 0; i < got.size(); ++i) differing += static_cast<int>(got[i] != expected[i]);
      fork_number % 2 == 0 ? _exit(differing) : std::exit(differing);
    }
    // A child takes well under a second; one that hangs, hangs for good.
    const int outcome = outcome_of(child, 60);
    hung += static_cast<int>(outcome < 0);
    wrong += static_cast<int>(outcome > 0);
  }
  stop = true;
  for (std::thread& thread : load) thread.join();
  EXPECT_EQ(hung, 0) << "of " << kForks;
  EXPECT_EQ(wrong, 0) << "of " << kForks;
}

TEST(DefaultConcurrency, IsTheMachinesThreadCount) {
  EXPECT_GE(default_concurrency(), 1);
  EXPECT_LE(default_concurrency(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace quorl
