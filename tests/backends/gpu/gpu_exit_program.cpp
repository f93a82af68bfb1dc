// The ends of a process that used the GPU, one per argument; each returns from main.
//   first     reads one result back, so the driver has built the shaders of the device's first use
//   pending   as first, then leaves work recorded that nothing reads
//   in-flight as first, then leaves batches submitted and not waited for
//   fork      forks once the GPU is set up; the child returns from main at once
//   fork-call forks once the GPU is set up; the child's GPU call must throw
// The status is 0 when the process got as far as its end.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "quorl/exception.h"
#include "quorl/quorl.h"

namespace {

using quorl::Tensor;

Tensor gpu_ones() { return Tensor::ones(quorl::TensorProperties(quorl::Shape{7, 5}, quorl::device_t::GPU)); }

int child_calls_the_gpu(const Tensor& a) {
  try {
    (a + a).cpu();
  } catch (const quorl::Exception& error) {
    const bool named = std::string(error.what()).find("forked after the GPU was set up") != std::string::npos;
    return named ? 0 : 4;
  }
  return 5;
}

int fork_and_wait(const Tensor& a, bool call) {
  const pid_t pid = fork();
  if (pid < 0) return 6;
  if (pid == 0) return call ? child_calls_the_gpu(a) : 0;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 7;
  if (!WIFEXITED(status)) return 8;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  // The parent goes on as before.
  return (a + a).cpu().impl()->get_float32_at({0, 0}) == 2.0f ? 0 : 9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const Tensor a = gpu_ones();
  if ((a + a).cpu().impl()->get_float32_at({6, 4}) != 2.0f) return 2;
  if (mode == "first") return 0;
  if (mode == "pending") {
    (a * a).cpu();
    a.transpose(0, 1).contiguous();
    return 0;
  }
  if (mode == "in-flight") {
    Tensor x = a;
    for (int i = 0; i < 40; ++i) x = (x * x + a).transpose(0, 1).contiguous();
    return 0;
  }
  if (mode == "fork" || mode == "fork-call") return fork_and_wait(a, mode == "fork-call");
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 3;
}
