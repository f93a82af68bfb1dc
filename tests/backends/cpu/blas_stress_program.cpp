// Products under load that the library's copy of OpenBLAS must bear. The first argument names the trial:
//   threads N              N threads multiply at once, each product's bits against one thread's;
//   fork-while-multiplying 16 threads loop small products while 1,000 children are forked, each making one;
//   fork-at-first-calls S U [F]  8 threads make the process's first S² products while F children (6) are
//                          forked U µs apart, each making one and calling `exit`;
//   fork-beside-new-threads F  threads start and end, each making one pooled product, while F children are
//                          forked, each making one and calling `exit`;
//   cancel N               N threads looping 1024² products are cancelled while they multiply;
//   product                one product, or the library's error.
// Prints what it saw ("wrong: 0 hung: 0") and returns 0 where all held, 1 otherwise.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorl/quorl.h"
#include "support/child_wait.h"

namespace {

using quorl::Tensor;
using Clock = std::chrono::steady_clock;

// Whether this thread's keys are set slowly (`fork_beside_new_threads`).
thread_local bool slow_keys = false;

// A child that has not ended within this long waits for good.
constexpr auto kChildBound = std::chrono::seconds(20);

// One product: its side, element type and whether the right factor is read transposed.
struct Case {
  long side;
  quorl::dtype_t type;
  bool transposed;
};

// The values of a factor, made without the library.
struct Factors {
  Factors(long side, double phase) : values(static_cast<std::size_t>(side * side)) {
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = std::sin(static_cast<double>(i) * 0.37 + phase);
  }
  std::vector<double> values;
};

Tensor factor(long side, quorl::dtype_t type, const Factors& factors) {
  const Tensor doubles = Tensor::from_blob(
      factors.values.data(),
      quorl::TensorProperties(quorl::Shape{side, side}, quorl::device_t::CPU, quorl::dtype_t::Float64));
  return doubles.to(type);
}

// The bytes of a·b, with b read transposed where the case says so; the factors' values may be made before.
std::string product(const Case& c, const Factors& a_values, const Factors& b_values) {
  const Tensor a = factor(c.side, c.type, a_values);
  const Tensor b = factor(c.side, c.type, b_values);
  const Tensor result = a.matmul(c.transposed ? b.transpose2d() : b);
  std::string bytes(static_cast<std::size_t>(result.shape().numel()) * quorl::element_size(result.dtype()),
                    '\0');
  result.impl()->copy_to(bytes.data());
  return bytes;
}

std::string product(const Case& c) { return product(c, Factors(c.side, 0.0), Factors(c.side, 1.0)); }

std::uint64_t hash(const std::string& bytes) {
  std::uint64_t value = 1469598103934665603ULL;
  for (const char byte : bytes) value = (value ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
  return value;
}

int report(int wrong, int hung) {
  std::printf("wrong: %d hung: %d\n", wrong, hung);
  return wrong == 0 && hung == 0 ? 0 : 1;
}

int threads_at_once(int threads) {
  std::vector<Case> cases;
  for (const long side : {64L, 256L}) {
    for (const quorl::dtype_t type : {quorl::dtype_t::Float32, quorl::dtype_t::Float64}) {
      for (const bool transposed : {false, true}) cases.push_back({side, type, transposed});
    }
  }
  // These hold their buffers long enough that most threads hold one at once.
  for (const bool transposed : {false, true}) cases.push_back({1024, quorl::dtype_t::Float64, transposed});
  std::vector<std::string> expected;
  expected.reserve(cases.size());
  for (const Case& c : cases) expected.push_back(product(c));
  std::atomic<int> wrong{0};
  std::barrier start(threads);
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::size_t which = (i + static_cast<std::size_t>(t)) % cases.size();
        if (product(cases[which]) != expected[which]) ++wrong;
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  return report(wrong, 0);
}

// Children forked while others run: each makes the product of `c`, writes its hash to a pipe and exits.
// Reaps them all within the bound, killing the rest; counts those hung and those whose hash differs.
class Children {
 public:
  template <class Product>
  void fork_one(const Product& make) {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(ends[0]);
      const std::uint64_t value = hash(make());
      const bool sent = write(ends[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
      std::exit(sent ? 0 : 1);
    }
    close(ends[1]);
    children_.push_back({pid, ends[0]});
  }

  // Waits for every child and reports; `expected` is the parent's hash of the same product.
  int reap(std::uint64_t expected) {
    int wrong = 0;
    int hung = 0;
    const auto deadline = Clock::now() + kChildBound;
    for (const Child& child : children_) {
      const std::optional<int> ended = quorl::test::wait_for_child(child.pid, deadline);
      if (!ended) ++hung;
      const int status = ended.value_or(0);
      std::uint64_t value = 0;
      const bool read_all = read(child.result, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
      close(child.result);
      const bool killed = !ended || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      const bool right =
          ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_all && value == expected;
      if (!right && !killed) ++wrong;
    }
    children_.clear();
    return report(wrong, hung);
  }

 private:
  struct Child {
    pid_t pid;
    int result;
  };
  std::vector<Child> children_;
};

// Forks `forks` children 1 ms apart, each making the product of `make`, while `threads` threads do `work`
// over and over; then reaps them against the parent's own product.
template <class Product>
int fork_while_working(int threads, const std::function<void()>& work, const Product& make, int forks) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  running.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      while (!stop.load()) work();
    });
  }
  Children children;
  for (int i = 0; i < forks; ++i) {
    children.fork_one(make);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread& thread : running) thread.join();
  return children.reap(hash(make()));
}

int fork_while_multiplying() {
  const Case small{64, quorl::dtype_t::Float32, false};
  const auto make = [&] { return product(small); };
  return fork_while_working(
      16, [&] { static_cast<void>(make()); }, make, 1000);
}

// Threads that start and end all the time while children are forked, each making one product whose tiles
// run on the pool. oneTBB's allocator sets a new or ending thread's key under a spin lock; the key is set
// slowly in these threads, so that most forks find that lock held, as they did when the pool's threads
// were starting, and a child that ran the allocator's exit handler would wait on it for good.
int fork_beside_new_threads(int forks) {
  const Case pooled{256, quorl::dtype_t::Float64, false};
  const Factors a_values(pooled.side, 0.0);
  const Factors b_values(pooled.side, 1.0);
  const auto make = [&] { return product(pooled, a_values, b_values); };
  // The forking thread's own share of the allocator, which a child's exit would give back.
  static_cast<void>(make());
  const auto new_thread = [&] {
    std::thread([&] {
      slow_keys = true;
      static_cast<void>(make());
    }).join();
  };
  return fork_while_working(8, new_thread, make, forks);
}

constexpr int kForksAtFirstCalls = 6;

int fork_at_first_calls(long side, std::chrono::microseconds spacing, int forks) {
  constexpr int kThreads = 8;
  const Case first{side, quorl::dtype_t::Float32, false};
  // Made first, so that the threads' first calls and the forks begin together.
  const Factors a_values(side, 0.0);
  const Factors b_values(side, 1.0);
  const auto make = [&] { return product(first, a_values, b_values); };
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  running.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    running.emplace_back([&] {
      while (!go.load()) {
      }
      static_cast<void>(make());
    });
  }
  Children children;
  go = true;
  for (int i = 0; i < forks; ++i) {
    children.fork_one(make);
    std::this_thread::sleep_for(spacing);
  }
  const int ended = children.reap(hash(make()));
  for (std::thread& thread : running) thread.join();
  return ended;
}

// Threads that loop large products, whose tiles run on the pool, cancelled while they multiply; a product
// is no cancellation point, so each ends at the test between its products.
int cancel_threads(int threads) {
  const Case large{1024, quorl::dtype_t::Float64, false};
  const Factors a_values(large.side, 0.0);
  const Factors b_values(large.side, 1.0);
  const std::string expected = product(large, a_values, b_values);
  std::atomic<int> multiplying{0};
  std::vector<pthread_t> running(static_cast<std::size_t>(threads));
  std::function<void()> loop = [&] {
    multiplying.fetch_add(1);
    for (;;) {
      static_cast<void>(product(large, a_values, b_values));
      pthread_testcancel();
    }
  };
  const auto start = [](void* body) -> void* {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
  };
  for (pthread_t& thread : running) {
    if (pthread_create(&thread, nullptr, start, &loop) != 0) std::abort();
  }
  while (multiplying.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const pthread_t thread : running) pthread_cancel(thread);
  for (const pthread_t thread : running) pthread_join(thread, nullptr);
  return report(product(large, a_values, b_values) == expected ? 0 : 1, 0);
}

int one_product() {
  try {
    static_cast<void>(product({64, quorl::dtype_t::Float32, false}));
    std::printf("product made\n");
    return 0;
  } catch (const quorl::Exception& error) {
    std::printf("%s\n", error.what());
    return 1;
  }
}

}  // namespace

// Every key of the process is set here first; the threads that `slow_keys` marks wait 0.2 ms before.
extern "C" int pthread_setspecific(pthread_key_t key, const void* value) {
  using Set = int (*)(pthread_key_t, const void*);
  static const auto set = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "pthread_setspecific"));
  if (slow_keys) {
    const timespec pause{0, 200'000};
    nanosleep(&pause, nullptr);
  }
  return set(key, value);
}

int main(int argc, char** argv) {
  const std::string trial = argc > 1 ? argv[1] : "";
  if (trial == "threads" && argc > 2) return threads_at_once(std::atoi(argv[2]));
  if (trial == "fork-while-multiplying") return fork_while_multiplying();
  if (trial == "fork-at-first-calls" && argc > 3) {
    return fork_at_first_calls(std::atol(argv[2]), std::chrono::microseconds(std::atol(argv[3])),
                               argc > 4 ? std::atoi(argv[4]) : kForksAtFirstCalls);
  }
  if (trial == "fork-beside-new-threads" && argc > 2) return fork_beside_new_threads(std::atoi(argv[2]));
  if (trial == "product") return one_product();
  if (trial == "cancel" && argc > 2) return cancel_threads(std::atoi(argv[2]));
  std::fprintf(stderr, "unknown trial\n");
  return 2;
}
