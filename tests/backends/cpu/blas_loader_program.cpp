// A program that knows nothing of the library and multiplies through the process's libopenblas.so.0 on one
// thread while main loads the library with dlopen: the load waits for no such thread, and leaves the
// process's BLAS with the thread count it had. Prints what it saw and returns 0 where both held, 1 otherwise.

#include <cblas.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <library>\n", argv[0]);
    return 2;
  }
  constexpr int kSize = 1200;
  std::vector<double> a(std::size_t{kSize} * kSize);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(static_cast<double>(i) * 0.37);
  std::vector<double> c(a.size());
  std::atomic<bool> stop{false};
  std::atomic<long> products{0};
  std::thread worker([&] {
    while (!stop.load()) {
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kSize, kSize, kSize, 1.0, a.data(), kSize,
                  a.data(), kSize, 0.0, c.data(), kSize);
      products.fetch_add(1);
    }
  });
  // Load while a product is in progress on the worker, with the BLAS threads busy.
  while (products.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int threads_before = openblas_get_num_threads();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  const int threads_after = openblas_get_num_threads();
  stop.store(true);
  worker.join();
  std::printf("loaded: %s\nBLAS threads before and after: %d %d\n", library != nullptr ? "yes" : dlerror(),
              threads_before, threads_after);
  return library != nullptr && threads_before == threads_after ? 0 : 1;
}
