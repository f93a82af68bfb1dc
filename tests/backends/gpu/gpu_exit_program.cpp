// The ends of a process that used the GPU, one per argument; each returns from main.
//   first           reads one result back, so the driver has built the shaders of the device's first use
//   pending         as first, then leaves work recorded that nothing reads
//   in-flight       as first, then leaves batches submitted and not waited for
//   fork            forks once the GPU is set up; the child returns from main at once
//   fork-call       forks once the GPU is set up; the child's GPU call must throw
//   fork-streams    forks once the GPU is set up; the child finds no GPU and writes a line to std::cout
//                   after sync_with_stdio(false), which its exit must not lose
//   fork-handlers   forks once the GPU is set up; the child's exit runs the handler registered after that
//   threads-2       two, then three threads compute on the GPU at once; each result must be that of a
//   threads-3       serial run
//   worker-only     only a joined thread uses the GPU; main returns without a GPU call or a sync
//   release-return  main returns while a detached thread loops GPU calls
//   release-call    main releases the devices while a detached thread loops GPU calls; that thread's calls,
//                   and main's read of a GPU tensor, must then throw that the devices were released
//   abandon         main abandons the devices while a detached thread loops GPU calls, then returns
//   abandon-unwritable-stream  as abandon, with a character in std::wcout's own buffer that the C locale
//                   can't convert
//   abandon-frees   as abandon, then frees many GPU tensors, each at once though the thread caught inside
//                   the driver keeps the GPU lock
//   abandon-at-exit main returns while a detached thread is inside a GPU call longer than the release waits
//   exit-on-worker  a thread writes "bye" and calls std::exit(3) while main runs one operation after another,
//                   the first use of each, whose shaders the driver compiles then; once the exit has
//                   released the devices, main's next call throws, and main waits for the exit to end
// The status is 0 when the process got as far as its end, but for exit-on-worker.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorl/exception.h"
#include "quorl/quorl.h"

namespace {

using quorl::device_t;
using quorl::Shape;
using quorl::Tensor;
using quorl::TensorProperties;

constexpr std::string_view kReleased = "The GPU devices were released at exit";

Tensor gpu_ones() { return Tensor::ones(TensorProperties(Shape{7, 5}, device_t::GPU)); }

// A square GPU tensor of distinct values, different for each `seed`.
Tensor gpu_square(long size, int seed) {
  std::vector<float> values(static_cast<std::size_t>(size * size));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7 + seed) % 13) * 0.25f;
  return Tensor::from_blob(values.data(), TensorProperties(Shape{size, size})).gpu();
}

std::vector<float> host_values(const Tensor& tensor) {
  const Tensor host = tensor.cpu();
  std::vector<float> values(static_cast<std::size_t>(host.shape().numel()));
  host.impl()->copy_to(values.data());
  return values;
}

// The work of one thread: a chain of elementwise steps, layout changes, products and reads back.
std::vector<float> chain(int seed) {
  Tensor t = gpu_square(16, seed);
  for (int i = 0; i < 30; ++i) {
    t = (t * 0.5f + 1.0f).transpose(0, 1).contiguous();
    if (i % 10 == 9) t = t.matmul(t) * 0.01f;
    t.cpu();
  }
  return host_values(t);
}

int first_use() { return host_values(gpu_ones() + gpu_ones())[34] == 2.0f ? 0 : 2; }

int child_calls_the_gpu(const Tensor& a) {
  try {
    (a + a).cpu();
  } catch (const quorl::Exception& error) {
    const bool named = std::string(error.what()).find("forked after the GPU was set up") != std::string::npos;
    return named ? 0 : 4;
  }
  return 5;
}

int child_writes_a_line() {
  if (quorl::gpu::is_available()) return 10;
  std::ios::sync_with_stdio(false);
  std::cout << "written by the child\n";
  return 0;
}

// Set in the child only.
bool in_child = false;

void report_the_childs_handler() {
  if (in_child) std::printf("handler of the child\n");
}

// The address sanitizer of this toolchain takes no lock of its allocator around a fork: a child forked while
// one of the driver's threads allocates may wait on that lock for good. There a fork waits, up to a minute,
// until every other thread of the process sleeps.
void wait_until_the_other_threads_sleep() {
#if defined(__SANITIZE_ADDRESS__)
  const std::string own = std::to_string(gettid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    bool asleep = true;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
      if (entry.path().filename() == own) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      const std::size_t name_end = std::getline(stat, line) ? line.rfind(')') : std::string::npos;
      if (name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'S') {
        asleep = false;
        break;
      }
    }
    if (asleep) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#endif
}

int fork_and_wait(const Tensor& a, std::string_view mode) {
  if (mode == "fork-handlers") std::atexit(report_the_childs_handler);
  wait_until_the_other_threads_sleep();
  const pid_t pid = fork();
  if (pid < 0) return 6;
  if (pid == 0) {
    in_child = true;
    if (mode == "fork-call") return child_calls_the_gpu(a);
    if (mode == "fork-streams") return child_writes_a_line();
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 7;
  if (!WIFEXITED(status)) return 8;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  // The parent goes on as before.
  return host_values(a + a)[0] == 2.0f ? 0 : 9;
}

int threads_at_once(int count) {
  std::vector<std::vector<float>> serial(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) serial[i] = chain(i);
  std::vector<std::vector<float>> parallel(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) threads.emplace_back([&parallel, i] { parallel[i] = chain(i); });
  for (std::thread& thread : threads) thread.join();
  return parallel == serial ? 0 : 11;
}

int worker_only() {
  std::thread worker([] {
    const Tensor a = gpu_square(16, 1);
    Tensor x = a;
    for (int i = 0; i < 40; ++i) x = (x * x + a).transpose(0, 1).contiguous();
  });
  worker.join();
  return 0;
}

// What a detached thread that loops GPU calls saw: how many calls ended, and the first error.
struct Looper {
  std::atomic<long> calls{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string error;
};

// Leaked on purpose: the thread outlives main.
Looper& start_looping() {
  auto* looper = new Looper;
  std::thread([looper] {
    Tensor a = gpu_square(16, 3);
    for (;;) {
      try {
        a = (a * 1.0f + 1.0f).transpose(0, 1).contiguous();
        a.cpu();
        looper->calls.fetch_add(1);
      } catch (const std::exception& error) {
        const std::lock_guard lock(looper->mutex);
        if (!looper->failed.exchange(true)) looper->error = error.what();
      }
    }
  }).detach();
  while (looper->calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return *looper;
}

bool names_the_release(const std::string& text) { return text.find(kReleased) != std::string::npos; }

int release_while_another_thread_calls() {
  const Tensor kept = gpu_ones();
  Looper& looper = start_looping();
  quorl::gpu::release_devices();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!looper.failed.load()) {
    if (std::chrono::steady_clock::now() > deadline) return 12;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    const std::lock_guard lock(looper.mutex);
    if (!names_the_release(looper.error)) {
      std::fprintf(stderr, "the looping thread saw: %s\n", looper.error.c_str());
      return 13;
    }
  }
  try {
    kept.cpu();
  } catch (const quorl::Exception& error) {
    if (names_the_release(error.what())) return 0;
    std::fprintf(stderr, "the read saw: %s\n", error.what());
    return 14;
  }
  return 15;
}

// Outlives main, as the thread that sets it does.
std::atomic<bool> started{false};

// Leaked on purpose: the thread outlives main.
void start_a_long_read() {
  std::thread([] {
    const Tensor a = Tensor::ones(TensorProperties(Shape{3000, 3000}, device_t::GPU));
    for (;;) {
      try {
        const Tensor product = a.matmul(a);
        started.store(true);
        // Waits for the product, far longer than the release does.
        product.cpu();
      } catch (const std::exception&) {
      }
    }
  }).detach();
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Time for the thread to start its read, which the driver's threads, busy with the product, slow down.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

int abandon_at_exit() {
  start_a_long_read();
  return 0;
}

int free_after_abandon() {
  constexpr int kTensors = 200;
  auto tensors = std::make_unique<std::vector<Tensor>>();
  for (int i = 0; i < kTensors; ++i) tensors->push_back(gpu_ones());
  start_a_long_read();
  quorl::gpu::abandon_devices();
  const auto start = std::chrono::steady_clock::now();
  tensors.reset();
  // Waiting out the lock's poll for each would take two seconds.
  return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500) ? 0 : 16;
}

// The exit comes at a different point in each process, mostly while the driver compiles a shader.
[[noreturn]] void exit_on_worker() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + getpid() % 400));
    std::printf("bye\n");
    std::exit(3);
  }).detach();
  try {
    for (;;) {
      for (const quorl::dtype_t dtype : {quorl::dtype_t::Float32, quorl::dtype_t::Float64}) {
        const Tensor a = gpu_square(16, 2).to(dtype);
        for (const Tensor& result : {a.exp(), a.sqrt(), a.atan(), a.invsqrt(), a.softmax(1), a.sum(0),
                                     a.amax(1), a.argmin(0), a.matmul(a), a.pow(3.0f), a.maximum(a * 2.0f),
                                     a.clamp(0.5, 1.5), a.transpose(0, 1).contiguous(), a.mean(1)}) {
          result.cpu();
        }
      }
    }
  } catch (const quorl::Exception& error) {
    if (!names_the_release(error.what())) throw;
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "worker-only") return worker_only();
  if (mode == "abandon-at-exit") return abandon_at_exit();
  if (const int status = first_use(); status != 0 || mode == "first") return status;
  const Tensor a = gpu_ones();
  if (mode == "pending") {
    (a * a).cpu();
    a.transpose(0, 1).contiguous();
    return 0;
  }
  if (mode == "in-flight") {
    const Tensor b = gpu_square(7, 0);
    Tensor x = b;
    for (int i = 0; i < 40; ++i) x = (x * x * 0.1f + b).transpose(0, 1).contiguous();
    return 0;
  }
  if (mode == "fork" || mode == "fork-call" || mode == "fork-streams" || mode == "fork-handlers") {
    return fork_and_wait(a, mode);
  }
  if (mode == "exit-on-worker") exit_on_worker();
  if (mode == "threads-2") return threads_at_once(2);
  if (mode == "threads-3") return threads_at_once(3);
  if (mode == "release-return") {
    start_looping();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 0;
  }
  if (mode == "release-call") return release_while_another_thread_calls();
  if (mode == "abandon") {
    start_looping();
    quorl::gpu::abandon_devices();
    return 0;
  }
  if (mode == "abandon-unwritable-stream") {
    start_looping();
    std::ios::sync_with_stdio(false);
    std::wcout << L"\u00e9\n";
    quorl::gpu::abandon_devices();
    return 0;
  }
  if (mode == "abandon-frees") return free_after_abandon();
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 3;
}
