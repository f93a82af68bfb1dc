// A program linked against the library, as a user's is, that counts its threads on the first line of main:
// none of those that loading the library and its dependencies may start is left, so the signal mask that main
// sets before it starts threads of its own holds for all of them. It then multiplies through BLAS, which must
// start none either, and prints the counts with the libopenblas.so.0 that the loader took, if any: the
// library's BLAS is its own, whatever the system's default build.
//
// Returns 0 when it found one thread both times, 1 otherwise.

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <string>

#include "quorl/quorl.h"

namespace {

// The threads of this process, from /proc/self/task, which holds a folder for each besides "." and "..".
int thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The file of the loaded libopenblas.so.0: RTLD_NOLOAD finds it by that name and loads nothing.
std::string blas_file() {
  void* blas = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_NOLOAD);
  link_map* map = nullptr;
  if (blas == nullptr || dlinfo(blas, RTLD_DI_LINKMAP, &map) != 0) return "none";
  return map->l_name;
}

}  // namespace

int main() {
  const int at_start = thread_count();

  // Small enough for one call to BLAS on this thread, without the library's pool.
  const quorl::TensorProperties props(quorl::Shape{64, 64});
  const float sum = quorl::Tensor::ones(props).matmul(quorl::Tensor::ones(props)).sum().item<float>();
  const int after_product = thread_count();

  std::printf(
      "threads at the start of main: %d\nthreads after a product through BLAS: %d (sum %g)\n"
      "libopenblas.so.0: %s\n",
      at_start, after_product, sum, blas_file().c_str());
  return at_start == 1 && after_product == 1 && sum == 64.0f * 64 * 64 ? 0 : 1;
}
