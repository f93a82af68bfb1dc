// The ends of a process while other threads compute on the CPU, one per argument:
//   return-on-main  main writes "bye" and returns 10 while a detached thread loops small arithmetic
//   exit-on-worker  a thread writes "bye" and calls std::exit(5) while main loops products
//   fork            a child forked after a loop writes to a global log and returns 3; its exit must run every
//                   exit handler and static destructor, whose lines the log's own destructor writes out
//   handler         an exit handler registered before the first call uses the library while a detached
//                   thread loops products
// Anything else returns 2.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <thread>

#include "quorl/quorl.h"

namespace {

using quorl::Shape;
using quorl::Tensor;
using quorl::TensorProperties;

// Set in the child of `fork` only, whose lines go to the log; the parent writes none.
bool in_child = false;

// Written out when its destructor runs, after every exit handler registered in main.
std::ofstream log_file("/dev/stdout");

struct LastWords {
  LastWords() = default;
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;
  ~LastWords() {
    if (in_child) log_file << "static destructor\n";
  }
};
// Made after the log, so destroyed before it.
const LastWords last_words;

Tensor square(long size) { return Tensor::ones(TensorProperties(Shape{size, size})); }

[[noreturn]] void loop_products_for_good() {
  Tensor a = square(512);
  for (;;) a = (a.matmul(a) * 0.001f).exp();
}

int return_on_main() {
  std::thread([] {
    Tensor a = square(64);
    for (;;) a = a * 0.5f + 0.25f;
  }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::printf("bye\n");
  return 10;
}

// The exit comes at a different point of the loop in each process.
[[noreturn]] void exit_on_worker() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + getpid() % 400));
    std::printf("bye\n");
    std::exit(5);
  }).detach();
  loop_products_for_good();
}

int fork_after_a_loop() {
  std::atexit([] {
    if (in_child) log_file << "handler before\n";
  });
  const Tensor sum = square(512) + square(512);
  std::atexit([] {
    if (in_child) log_file << "handler after\n";
  });
  const pid_t child = fork();
  if (child == 0) {
    in_child = true;
    log_file << "child line\n";
    return 3;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status) == 3 && sum.sum().item<float>() == 2 * 512 * 512 ? 0 : 1;
}

int handler_uses_the_library() {
  std::atexit([] {
    const Tensor product = square(256).matmul(square(256));
    std::printf("handler %g\n", static_cast<double>(product.sum().item<float>()));
  });
  std::thread(loop_products_for_good).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "return-on-main") return return_on_main();
  if (mode == "exit-on-worker") exit_on_worker();
  if (mode == "fork") return fork_after_a_loop();
  if (mode == "handler") return handler_uses_the_library();
  return 2;
}
